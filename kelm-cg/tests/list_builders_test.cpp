/*
 * Checks the helpers that turn atom lists into bead edges and bead radii. The edge cases compare
 * exact lists, so order and repeats matter. The radius cases first work from names alone, then
 * from a small PDB written to a temporary directory and loaded as a system.
 */
#include "kelm/cg/mapped/list_builders.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kelm/structure/projection.hpp"
#include "sylo/core/system.hpp"

namespace list_builders_test {

using namespace kelm::cg;
using Edges = std::vector<IndexEdge>;

TEST(ListBuilders, EdgesAndPairs) {
  EXPECT_EQ(chain_edges_from_indices({5, 2, 9}), (Edges{{2, 5}, {2, 9}}));
  EXPECT_EQ(chain_edges_from_indices({3, 4, 3}), (Edges{{3, 4}, {3, 4}}));
  EXPECT_TRUE(chain_edges_from_indices({7}).empty());
  EXPECT_TRUE(chain_edges_from_indices({}).empty());
  const std::map<std::uint64_t, std::uint64_t> beads{{0, 4}, {1, 1}, {2, 3}, {3, 3}, {5, 1}};
  // Atoms 2 and 3 share bead 3, and atom 9 has no bead, so both bonds drop out. The other three
  // become {1, 4}, low bead first, with repeats kept.
  EXPECT_EQ(bead_pairs_from_atom_bonds({{0, 1}, {2, 3}, {0, 9}, {5, 0}, {1, 0}}, beads),
            (Edges{{1, 4}, {1, 4}, {1, 4}}));
}

TEST(ListBuilders, BeadRadii) {
  // Case is ignored, but the whole name must match: "C1" takes the fallback, not carbon's radius.
  auto names = bead_radii_from_names({"C", "cl", "C1", "PO4"}, 0.235);
  EXPECT_DOUBLE_EQ(names[0], 0.17);
  EXPECT_DOUBLE_EQ(names[1], 0.175);
  EXPECT_DOUBLE_EQ(names[2], 0.235);
  EXPECT_DOUBLE_EQ(names[3], 0.235);

  char tmpl[] = "/tmp/cg_radii_XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  const std::string pdb = (dir / "r.pdb").string();
  std::ofstream(pdb)
      << "ATOM      1  C1  MOL A   1       0.000   0.000   0.000  1.00  0.00           C\n"
         "ATOM      2  C2  MOL A   1       1.000   0.000   0.000  1.00  0.00           C\n"
         "ATOM      3  Q1  MOL A   1       2.000   0.000   0.000  1.00  0.00          Xx\n"
         "ATOM      4  Q2  MOL A   1       3.000   0.000   0.000  1.00  0.00          Xx\n"
         "END\n";
  auto sys = kelm::structure::system_from_structure_file(pdb, std::nullopt);
  ASSERT_TRUE(sys);
  // Radii combine by volume: two 0.17 atoms give the cube root of 2 * 0.17^3, about 0.214. An
  // empty group gets the fallback itself.
  auto r = bead_radii_from_atoms({{0}, {0, 1}, {2, 3}, {}, {2}}, *sys, 0.2);
  EXPECT_NEAR(r[0], 0.17, 1e-12);
  EXPECT_NEAR(r[1], 0.17 * std::cbrt(2.0), 1e-12);
  EXPECT_NEAR(r[2], 0.2 * std::cbrt(2.0), 1e-12);  // unknown atoms take the fallback each
  EXPECT_DOUBLE_EQ(r[3], 0.2);
  EXPECT_DOUBLE_EQ(bead_radii_from_atoms({{2, 3}}, *sys, 0.0)[0], 0.0);
  std::filesystem::remove_all(dir);
}
}  // namespace list_builders_test
