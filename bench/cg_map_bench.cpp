// Maps an all-atom trajectory onto the beads of an NDX file and writes the
// mapped trajectory: the whole workflow from file, for bench_cg_map.py.
//
//     cg_map_bench <trajectory> <index.ndx> <output> [topology]
//
// With a topology the bead centres are mass-weighted. Surface off.
#include <cstdio>
#include <string>

#include "kelm/cg/mapped/extract.hpp"
#include "sylo/io/ndx_mapping.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: cg_map_bench <trajectory> <index.ndx> <output> [topology]\n");
    return 2;
  }
  auto ndx = sylo::io::cg_read_ndx_mapping(std::string_view(argv[2]));
  if (!ndx) {
    std::fprintf(stderr, "%s\n", ndx.error().message.c_str());
    return 1;
  }
  kelm::cg::CgBeadMapping mapping;
  mapping.bead_names = ndx->bead_names;
  for (const auto& b : ndx->bead_atoms) mapping.bead_atoms.emplace_back(b.begin(), b.end());
  kelm::cg::MappedTrajectorySettings s;
  s.path = argv[1];
  s.sasa.n_sphere_points = 0;
  if (argc > 4) {
    s.topology = argv[4];
    s.mass_weighted = true;
  }
  auto r = kelm::cg::cg_map_trajectory(s.path, std::string(argv[3]), mapping, s, {});
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  std::printf("%llu %llu\n", static_cast<unsigned long long>(r->frames_read),
              static_cast<unsigned long long>(r->frames_written));
  return 0;
}
