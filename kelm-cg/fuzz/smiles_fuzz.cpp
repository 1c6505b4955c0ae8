// libFuzzer target for the SMILES reader: the input is read as SMILES text;
// a parsed graph is walked for rings and checked for consistent indices.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelm/cg/graph/molecule_graph.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto g = kelm::cg::molecule_graph_from_smiles(text);
  if (!g) {
    if (!g.error().starts_with("SMILES parse error: ")) std::abort();
    return 0;
  }
  const std::size_t n = g->atoms().size();
  if (n == 0) std::abort();
  for (const auto& b : g->bonds())
    if (b.first >= n || b.second >= n) std::abort();
  for (const auto& ring : kelm::cg::find_rings(*g, 3))
    if (ring.size() < 3 || ring.size() > 6) std::abort();
  return 0;
}

#ifdef SYLO_FUZZ_STANDALONE
// A small mutation driver for toolchains without libFuzzer support for this
// code (clang 14 cannot compile libstdc++'s <expected>): seeds from the
// command line, then random character flips, SMILES-token inserts, deletions
// and splices, for a given number of seconds, with a fixed seed.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s seconds seed-file\n", argv[0]);
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  std::vector<std::string> seeds;
  std::ifstream in(argv[2]);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) seeds.push_back(line);
  if (seeds.empty()) return 2;
  static const char* tokens[] = {"(",       ")",  "[",  "]", "1", "%12", "=",    "#",      ":",
                                 "$",       "/",  "\\", ".", "c", "n",   "[nH]", "[NH4+]", "@@",
                                 "[13C@H]", "Cl", "Br", "*", "+", "-",   "H9",   "%",      "]["};
  std::mt19937_64 rng(12345);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::size_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::string input = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = input.empty() ? 0 : rng() % (input.size() + 1);
      switch (rng() % 5) {
        case 0:
          if (at < input.size()) input[at] = static_cast<char>(rng());
          break;
        case 1:
          input.insert(at, tokens[rng() % std::size(tokens)]);
          break;
        case 2:
          if (at < input.size()) input.erase(at, 1 + rng() % 3);
          break;
        case 3:
          input.resize(at);
          break;
        default: {
          const auto& other = seeds[rng() % seeds.size()];
          const std::size_t from = rng() % other.size();
          input.insert(at, other.substr(from, 16));
        }
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    ++runs;
  }
  std::printf("%zu inputs, no faults\n", runs);
  return 0;
}
#endif
