/*
 * Checks how molecules cut by the periodic boundary are put back together. Connection pairs come
 * first, taken from a topology file, from a plain chain of neighbours, or from the bonded terms of
 * a bead model. The walk then uses such pairs and the box to shift coordinates next to their
 * partners. Pairs are zero-based, with the smaller index first and the list sorted, and the
 * expected values depend on that form.
 */
#include "kelm/cg/mapped/whole.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace mapped_whole_test {

using namespace kelm::cg;
using sylo::core::FrameBox;

namespace {

// Owns its directory and deletes it in the destructor, which also runs when a failed ASSERT leaves
// the test early. A copy would delete the same directory, so pass it by reference.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/cg_whole_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string write(const std::string& name, const std::string& text) const {
    auto p = path / name;
    // The temporary stream closes at the end of this statement, so the file is complete when its
    // path is returned.
    std::ofstream(p) << text;
    return p.string();
  }
};

// The bonds are listed out of order and one is reversed, to show that the result is normalised.
// Atom 4 has no bond.
const char* kPdb =
    "ATOM      1  O   HOH A   1       0.000   0.000   0.000  1.00  0.00           O\n"
    "ATOM      2  H1  HOH A   1       0.957   0.000   0.000  1.00  0.00           H\n"
    "ATOM      3  H2  HOH A   1      -0.240   0.927   0.000  1.00  0.00           H\n"
    "ATOM      4  O   HOH A   2       5.000   0.000   0.000  1.00  0.00           O\n"
    "CONECT    3    1\n"
    "CONECT    1    2\n"
    "END\n";

const char* kGro =
    "t\n    3\n    1SOL     OW    1   0.000   0.000   0.000\n    1SOL    HW1    2   0.100   0.000  "
    " 0.000\n"
    "    1SOL    HW2    3   0.000   0.100   0.000\n   1.00000   1.00000   1.00000\n";

}  // namespace

TEST(WholeMolecules, AtomConnectionsFromTopologyOrChain) {
  TempDir dir;
  const std::string pdb = dir.write("w.pdb", kPdb);
  auto bonds = cg_atom_connection_pairs({pdb, std::nullopt, std::nullopt}, 4);
  ASSERT_TRUE(bonds) << bonds.error();
  EXPECT_EQ(*bonds, (std::vector<ConnectionPair>{{0, 1}, {0, 2}}));
  // Two atoms allow indices 0 and 1, so bond 0-1 fits and 0-2 does not.
  auto too_few = cg_atom_connection_pairs({pdb, std::nullopt, std::nullopt}, 2);
  ASSERT_FALSE(too_few);
  EXPECT_EQ(too_few.error(), "topology bond 0-2 exceeds trajectory atom count 2");

  // no bonds in the file, an unknown format or no format: chain
  const std::string gro = dir.write("W.GRO", kGro);
  const std::vector<ConnectionPair> chain3{{0, 1}, {1, 2}};
  struct Row {
    AtomConnectionSource source;
    std::vector<ConnectionPair> want;
  };
  // Without a topology there are no pairs at all, not even a chain. With selected atoms the chain
  // links them in trajectory numbering: 2 then 0 gives the pair 0-2, and a single atom has no
  // partner.
  const Row rows[] = {
      {{std::nullopt, std::nullopt, std::nullopt}, {}},
      {{gro, std::nullopt, std::nullopt}, chain3},
      {{gro, std::string("   "), std::nullopt}, chain3},
      {{pdb, std::string("xyz"), std::nullopt}, chain3},
      {{dir.write("noext", "x"), std::nullopt, std::nullopt}, chain3},
      {{gro, std::nullopt, std::vector<std::uint64_t>{2, 0}}, {{0, 2}}},
      {{gro, std::nullopt, std::vector<std::uint64_t>{1}}, {}},
  };
  for (const auto& r : rows) {
    auto got = cg_atom_connection_pairs(r.source, 3);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, r.want) << r.source.topology.value_or("<none>");
  }
  auto bad_index =
      cg_atom_connection_pairs({gro, std::nullopt, std::vector<std::uint64_t>{0, 3}}, 3);
  EXPECT_EQ(bad_index.error(),
            "trajectory_source.atom_indices contains index 3 but trajectory has 3 atoms");
  // A topology that cannot be read is an error and does not fall back to the chain, unlike an
  // unknown format.
  auto bad_top =
      cg_atom_connection_pairs({dir.path.string() + "/absent.top", std::nullopt, std::nullopt}, 3);
  ASSERT_FALSE(bad_top);
  EXPECT_TRUE(bad_top.error().starts_with("failed to read prmtop topology bonds: "))
      << bad_top.error();
  auto missing =
      cg_atom_connection_pairs({dir.path.string() + "/none.pdb", std::nullopt, std::nullopt}, 3);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("failed to read topology bonds: ")) << missing.error();
}

TEST(WholeMolecules, BeadConnections) {
  kelm::cg::BondedTermGroups t;
  t.bond_groups = {{{{1, 0}}, ""}};
  t.constraint_groups = {{{{2, 1}}, ""}};
  // A virtual site is tied to each bead that defines it, so site 4 adds 0-4, 1-4 and 2-4.
  t.virtual_sites = {{"3", 4, 1, {0, 1, 2}, {0.5, 0.5}}};
  EXPECT_EQ(cg_bead_connection_pairs(t),
            (std::vector<ConnectionPair>{{0, 1}, {0, 4}, {1, 2}, {1, 4}, {2, 4}}));
}

TEST(WholeMolecules, Walk) {
  const auto box = std::optional<FrameBox>(FrameBox::orthorhombic(10, 10, 10));
  const std::vector<std::array<float, 3>> chain{
      {9.5f, 1, 1}, {0.5f, 1, 1}, {1.5f, 1, 1}, {5, 5, 5}};
  // Both orders must give the same result: going from 9.5 to 0.5 crosses the boundary, so bead 1
  // moves to 10.5 and bead 2 has to follow to 11.5 even when its pair comes first. Bead 3 has no
  // pair and stays put.
  for (const auto& pairs :
       {std::vector<ConnectionPair>{{0, 1}, {1, 2}}, std::vector<ConnectionPair>{{1, 2}, {0, 1}}}) {
    auto w = make_molecules_whole(chain, pairs, box);
    ASSERT_TRUE(w);
    EXPECT_FLOAT_EQ((*w)[0][0], 9.5f);
    EXPECT_FLOAT_EQ((*w)[1][0], 10.5f);
    EXPECT_FLOAT_EQ((*w)[2][0], 11.5f);
    EXPECT_EQ((*w)[3], chain[3]);
  }
  EXPECT_EQ(*make_molecules_whole(chain, {{0, 1}}, std::nullopt), chain);
  EXPECT_EQ(*make_molecules_whole(chain, {}, box), chain);
  auto bad =
      make_molecules_whole({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {{3, 7}}, box);
  EXPECT_EQ(bad.error(), "whole-trajectory connection 3-7 exceeds coordinate count 5");

  // triclinic box; the fourth lane of frame atoms is carried through
  const auto tric = std::optional<FrameBox>(FrameBox::triclinic({10, 0, 0, 5, 10, 0, 0, 0, 10}));
  // Four floats per atom. The y difference of -9 calls for the second box vector (5, 10, 0), which
  // also moves x from 1 to 6.
  const std::vector<float> atoms{1, 9.5f, 1, 7, 1, 0.5f, 1, 8};
  auto fw = make_frame_atoms_whole(atoms, {{0, 1}}, tric);
  ASSERT_TRUE(fw);
  EXPECT_FLOAT_EQ((*fw)[4], 6.0f);
  EXPECT_FLOAT_EQ((*fw)[5], 10.5f);
  EXPECT_EQ((*fw)[3], 7.0f);
  EXPECT_EQ((*fw)[7], 8.0f);
}
}  // namespace mapped_whole_test
