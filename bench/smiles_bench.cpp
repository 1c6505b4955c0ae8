// Reads SMILES lines from a file and builds each into a molecular graph with
// ring flags, `repeat` times over; prints the molecule and atom counts, or,
// with "counts", each molecule's atom and ring-atom counts on a line.
//   smiles_bench SMILES_FILE REPEAT [counts]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kelm/cg/graph/molecule_graph.hpp"

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "counts") == 0)) {
    std::fprintf(stderr, "usage: %s SMILES_FILE REPEAT [counts]\n", argv[0]);
    return 2;
  }
  const bool each = argc == 4;
  std::ifstream in(argv[1]);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  const int repeat = std::atoi(argv[2]);
  std::size_t molecules = 0, atoms = 0, ring_atoms = 0;
  for (int r = 0; r < repeat; ++r)
    for (const auto& s : lines) {
      auto g = kelm::cg::molecule_graph_from_smiles(s);
      if (!g) {
        std::fprintf(stderr, "%s\n", g.error().c_str());
        return 1;
      }
      std::size_t rings = 0;
      for (const auto& a : g->atoms()) rings += a.in_ring;
      ++molecules;
      atoms += g->atoms().size();
      ring_atoms += rings;
      if (each) std::printf("%zu %zu\n", g->atoms().size(), rings);
    }
  if (!each) std::printf("%zu molecules, %zu atoms, %zu ring atoms\n", molecules, atoms, ring_atoms);
  return 0;
}
