// Whole-frame XTC decode speed and a digest of the decoded floats.
//   xtc_decode_bench FILE [ROUNDS]
// Reads every frame ROUNDS times (page cache) into a 3-float-per-atom array
// scaled to Angstrom, prints frames per CPU second, ns per atom and an FNV-1a
// digest of every decoded float's bits (also of the 4-lane layout), so that
// two builds of the decoder can be compared for speed and identity.
// Built with -DSYLO_BUILD_BENCH=ON; bench/make_bench_traj.py makes the file.
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "xdr/xtc_codec.hpp"

namespace x = sylo::io::xdr;

namespace {

std::uint64_t fnv(std::uint64_t h, const float* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t b;
    std::memcpy(&b, p + i, 4);
    for (int k = 0; k < 4; ++k) {
      h ^= (b >> (8 * k)) & 0xffu;
      h *= 1099511628211ull;
    }
  }
  return h;
}

double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Decodes every frame; returns frames read, or -1 on error.
long pass(const char* path, std::size_t stride, bool set_w, std::uint64_t* digest, double* atoms) {
  auto f = x::XdrFile::open(path, x::XdrFile::Mode::Read);
  if (!f) return -1;
  x::XtcCodec codec;
  x::XtcHeader h;
  std::vector<float> buf;
  long frames = 0;
  int st;
  while ((st = codec.read_header(*f, h)) == x::kOk) {
    buf.resize(stride * static_cast<std::size_t>(h.natoms));
    if (codec.read_coords(*f, h.natoms, x::CoordOut{buf.data(), stride, 10.0f, set_w}) != x::kOk)
      return -1;
    if (digest) *digest = fnv(*digest, buf.data(), buf.size());
    *atoms += h.natoms;
    ++frames;
  }
  return st == x::kEndOfFile ? frames : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::uint64_t d3 = 1469598103934665603ull, d4 = d3;
  double atoms = 0;
  if (pass(argv[1], 3, false, &d3, &atoms) < 0 || pass(argv[1], 4, true, &d4, &atoms) < 0) {
    std::fprintf(stderr, "%s: cannot decode\n", argv[1]);
    return 1;
  }
  std::printf("digest3 %016llx digest4 %016llx\n", static_cast<unsigned long long>(d3),
              static_cast<unsigned long long>(d4));
  for (int r = 0; r < rounds; ++r) {
    atoms = 0;
    const double t0 = cpu_seconds();
    const long frames = pass(argv[1], 3, false, nullptr, &atoms);
    const double s = cpu_seconds() - t0;
    std::printf("round %d: %ld frames %.1f frames/s %.2f ns/atom\n", r, frames, frames / s,
                1e9 * s / atoms);
  }
  return 0;
}
