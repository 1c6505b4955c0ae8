// libFuzzer target for the DCD reader: the input is opened as a DCD file and
// read to the end through every reading path (chunks with boxes, selected
// atoms, skips and the flat fast path), with a rewind between them.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sylo/io/dcd.hpp"

namespace io = sylo::io;

namespace {

// The input as a file without touching the disk.
struct MemFile {
  int fd = -1;
  std::string path;
  MemFile(const std::uint8_t* data, std::size_t size) {
    fd = memfd_create("dcd-fuzz", 0);
    if (fd < 0) return;
    std::size_t off = 0;
    while (off < size) {
      const ssize_t w = write(fd, data + off, size - off);
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  ~MemFile() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemFile file(data, size);
  if (file.fd < 0) return 0;
  auto opened = io::io_dcd_open(file.path, 10.0f);
  if (!opened) return 0;
  io::DcdReader& r = **opened;
  if (r.n_atoms() > (1u << 20))
    return 0;  // the reader never allocates past the file; keep the harness quick

  auto b = io::FrameChunkBuilder::with_capacity(r.n_atoms(), 4);
  for (int i = 0; i < 64; ++i) {
    auto n = r.read_chunk(4, b);
    if (!n || *n == 0) break;
    auto c = b.finish();
    if (!c) break;
    b.recycle(std::move(*c));
  }
  if (!io::io_dcd_rewind(r)) return 0;
  const std::uint32_t sel[] = {0, static_cast<std::uint32_t>(r.n_atoms() - 1), 0};
  b.include_box = false;
  for (int i = 0; i < 16; ++i) {
    auto n = r.read_chunk_selected(2, sel, b);
    if (!n || *n == 0) break;
  }
  if (!io::io_dcd_rewind(r)) return 0;
  (void)r.skip_frames(3);
  std::vector<float> out(3 * r.n_atoms() * 2);
  for (int i = 0; i < 16; ++i) {
    auto n = io::io_dcd_read_into_buffer(r, 2, out);
    if (!n || *n == 0) break;
  }
  return 0;
}

#ifdef SYLO_FUZZ_STANDALONE
// A small mutation driver for toolchains without libFuzzer support for this
// code (clang 14 cannot compile libstdc++'s <expected>): seeds from the
// command line, then random flips, overwrites with marker-like values,
// truncations and splices, for a given number of seconds, with a fixed seed.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s seconds seed-file...\n", argv[0]);
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  std::vector<std::vector<std::uint8_t>> seeds;
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::mt19937_64 rng(12345);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::size_t runs = 0;
  const std::uint32_t interesting[] = {0,  4,  6,   12,          20,          24,
                                       48, 84, 164, 0xffffffffu, 0x7fffffffu, 0x80000000u};
  while (std::chrono::steady_clock::now() < end) {
    auto input = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !input.empty(); ++e) {
      const std::size_t at = rng() % input.size();
      switch (rng() % 5) {
        case 0:
          input[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          break;
        case 1:
          input[at] = static_cast<std::uint8_t>(rng());
          break;
        case 2: {
          const std::uint32_t v = interesting[rng() % std::size(interesting)];
          for (int k = 0; k < 4 && at + k < input.size(); ++k)
            input[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
          break;
        }
        case 3:
          input.resize(at);
          break;
        default: {
          const auto& other = seeds[rng() % seeds.size()];
          if (!other.empty()) {
            const std::size_t from = rng() % other.size();
            input.insert(input.begin() + static_cast<long>(at),
                         other.begin() + static_cast<long>(from),
                         other.begin() + static_cast<long>(std::min(other.size(), from + 64)));
          }
        }
      }
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
    ++runs;
  }
  std::printf("%zu inputs, no faults\n", runs);
  return 0;
}
#endif
