// A PDB read into a System, its phases timed apart, for bench_structure.py.
// Prints the atom count, then the CPU seconds of the whole read
// (system_from_pdb_file, which numbers molecules by the implied bonds), of
// the implied bonds alone and of the implied molecule ids (bonds and their
// components) on the System read; the parse is the whole less the molecule
// ids. Reading the file is inside the whole, as the peer's call reads it.
// The wall seconds of the whole and of the molecule ids follow.
// One untimed read comes first, as the peer is timed in a process that has
// run it before: its heap and the page cache are warm alike.
//
//     pdb_read_phases <file.pdb>
#include <cstdio>
#include <ctime>

#include "kelm/structure/projection.hpp"
#include "sylo/core/residue_bonds.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pdb_read_phases <file.pdb>\n");
    return 2;
  }
  const auto clock = [](clockid_t id) {
    timespec t{};
    clock_gettime(id, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  };
  const auto cpu = [&] { return clock(CLOCK_PROCESS_CPUTIME_ID); };
  const auto wall = [&] { return clock(CLOCK_MONOTONIC); };
  if (!kelm::structure::system_from_pdb_file(argv[1], false)) {
    std::fprintf(stderr, "%s does not read\n", argv[1]);
    return 1;
  }
  const double w0 = wall(), t0 = cpu();
  auto sys = kelm::structure::system_from_pdb_file(argv[1], false);
  const double t1 = cpu(), w1 = wall();
  if (!sys) {
    std::fprintf(stderr, "%s\n", sys.error().message().c_str());
    return 1;
  }
  const auto positions = sylo::core::system_positions0_view(*sys);
  const auto bonds = sylo::core::system_implied_bonds(*sys, positions);
  const double t2 = cpu(), w2 = wall();
  const auto molecules = sylo::core::system_molecules(*sys, positions);
  const double t3 = cpu(), w3 = wall();
  std::printf("atoms %zu\nwhole %.6f\nbonds %.6f\nmolecules %.6f\nwhole_wall %.6f\nmolecules_wall %.6f\n"
              "implied %zu %zu\n",
              sys->n_atoms(), t1 - t0, t2 - t1, t3 - t2, w1 - w0, w3 - w2, bonds.size(), molecules.size());
  return 0;
}
