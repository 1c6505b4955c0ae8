/*
 * Covers the steps between raw atoms and a bead mapping: atoms are grouped into residues, beads
 * are checked for centroid, bonds and connectivity, and beads are linked along the chain. Further
 * tests compare bead counts with the expectation for each residue role and write the role template
 * that a later replay can read. Atoms and beads are referred to by index throughout, so the order
 * of the vectors built here is part of each expected result.
 */
#include "kelm/cg/source/residues.hpp"

#include <gtest/gtest.h>

#include "kelm/cg/records/request.hpp"
#include "kelm/cg/source/mapping_result.hpp"
#include "kelm/cg/source/selection.hpp"

namespace source_residues_test {

using namespace kelm::cg;
using kelm::structure::StructureAtom;

namespace {

StructureAtom atom(std::string name, std::string resname, char32_t chain, int resid, float x = 0,
                   float y = 0, float z = 0) {
  StructureAtom a;
  a.name = std::move(name);
  a.resname = std::move(resname);
  a.chain = chain;
  a.resid = resid;
  a.coords = {x, y, z};
  return a;
}

}  // namespace

TEST(SourceResidues, Grouping) {
  // Residues are keyed by trimmed name, chain and number, in order of first appearance. Atom 3 has
  // a blank chain, which reads as A, so it joins residue 0 even though GLY lies between. Atom 4
  // has no residue name and becomes MOL, which keeps it apart from atom 5 in the same chain and
  // position.
  auto r = group_source_residues({atom("N", "ALA", U'A', 1), atom("CA", " ALA ", U'A', 1),
                                  atom("N", "GLY", U'A', 2), atom("C", "ALA", U' ', 1),
                                  atom("X", "", U'B', 1), atom("Y", "ALA", U'B', 1)});
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], (SourceResidue{"ALA", {0, 1, 3}, U'A', 1}));
  EXPECT_EQ(r[1].name, "GLY");
  EXPECT_EQ(r[2], (SourceResidue{"MOL", {4}, U'B', 1}));
  EXPECT_EQ(r[3].atom_indices, std::vector<std::uint64_t>{5});
  EXPECT_TRUE(group_source_residues({}).empty());
}

TEST(SourceResidues, GroupOperations) {
  std::vector<StructureAtom> atoms{atom(" C1", "M", U'A', 1, 0, 0, 0),
                                   atom("C2", "M", U'A', 1, 2, 4, 6), atom("C3", "M", U'A', 1),
                                   atom("C", "M", U'A', 1)};
  // An empty group has no mean, so the origin stands in and no division by zero takes place.
  EXPECT_EQ(bead_centroid({}, atoms), (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(bead_centroid({0, 1}, atoms), (std::array<float, 3>{1, 2, 3}));
  std::vector<kelm::structure::BondPair> bonds{{0, 1}, {1, 0}, {1, 2}, {2, 3}, {3, 0}};
  using NamePair = std::pair<std::string, std::string>;
  // The bond is listed in both directions but reported once, and 1-2 is left out because atom 2 is
  // outside the group.
  EXPECT_EQ(bonds_within_atom_group({0, 1}, atoms, bonds), (std::vector<NamePair>{{"C1", "C2"}}));
  EXPECT_EQ(bonds_within_atom_group({0, 3}, atoms, bonds), (std::vector<NamePair>{{"C", "C1"}}));
  const std::vector<StructureAtom> named{atom(" C2 ", "R", U'A', 1), atom("C10", "R", U'A', 1),
                                         atom("X", "R", U'A', 1)};
  // Names are trimmed and put in text order, where "C10" comes before "C2". Either direction of a
  // bond therefore gives the same pair and can be compared directly.
  EXPECT_EQ(bond_name_pair({0, 1}, named, {1, 0}), (NamePair{"C10", "C2"}));
  EXPECT_EQ(bond_name_pair({0, 1}, named, {0, 1}), bond_name_pair({0, 1}, named, {1, 0}));
  // Atom 2 is not in the group, so the bond has no pair.
  EXPECT_EQ(bond_name_pair({0, 1}, named, {1, 2}), std::nullopt);
  // Index 3 is one past the last of three atoms and yields nothing instead of reading out of
  // bounds.
  EXPECT_EQ(selected_atom_copy(named, 3), std::nullopt);
  EXPECT_EQ(selected_atom_copy(named, 2)->name, "X");
  EXPECT_TRUE(atom_group_is_connected({0, 1, 2}, bonds));
  // without the middle bond: 2 reaches 0 only through atom 3 outside the group
  EXPECT_FALSE(atom_group_is_connected({0, 1, 2}, {{0, 1}, {2, 3}, {3, 0}}));
  // A single atom counts as connected without bonds, which lets one-atom beads pass connectivity
  // checks.
  EXPECT_TRUE(atom_group_is_connected({2}, {}));
}

TEST(SourceResidues, BeadConnections) {
  using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // atoms 0-1 bead 0, atom 2 bead 1, atom 3 bead 2; atom 9 in no bead
  const std::map<std::uint64_t, std::uint64_t> atom_bead{{0, 0}, {1, 0}, {2, 1}, {3, 2}};
  // The bond 0-1 lies inside bead 0 and adds nothing; both links come from consecutive beads in
  // the residue's list.
  EXPECT_EQ(cg_bead_connections({{0, 1}}, atom_bead, {{0, 1, 2}}), (Pairs{{0, 1}, {1, 2}}));
  // Atoms 3 and 0 lie in beads 2 and 0, giving one link {0, 2}, lower index first, however often
  // the bond is listed. The bond to atom 9 is dropped because that atom has no bead.
  EXPECT_EQ(cg_bead_connections({{3, 0}, {0, 3}, {1, 9}}, atom_bead, {{0, 1, 2}}),
            (Pairs{{0, 1}, {0, 2}, {1, 2}}));
  // Neighbouring residues are joined from the last bead of one to the first bead of the next, here
  // 1 to 2.
  EXPECT_EQ(cg_bead_connections({}, {}, {{0, 1}, {2, 3}}), (Pairs{{0, 1}, {1, 2}, {2, 3}}));
  // A residue without beads is stepped over, so beads 0 and 1 are still linked across it.
  EXPECT_EQ(cg_bead_connections({}, {}, {{0}, {}, {1}}), (Pairs{{0, 1}}));
  EXPECT_TRUE(cg_bead_connections({}, {}, {}).empty());
}

TEST(SourceResidues, BeadCountsPerRole) {
  auto request = [](std::string_view mapping) {
    std::string text =
        R"({"schema_version":"kelm-cg.agent.v1","name":"m")" + std::string(mapping) + "}";
    auto r = cg_read_request(text);
    EXPECT_TRUE(r) << text;
    return *r;
  };
  const std::vector<SourceResidue> one{{"LIG", {0, 1}, U'A', 1}};
  std::vector<kelm::common::JsonValue> w;
  // Without an expectation in the request there is nothing to compare, so the check passes.
  EXPECT_TRUE(cg_check_bead_counts(request(""), one, {{0, 1}}, false, w));
  EXPECT_TRUE(
      cg_check_bead_counts(request(R"(,"mapping":{"expected_beads_per_role":{"standalone":3}})"),
                           one, {{0, 1, 2}}, false, w));
  EXPECT_TRUE(w.empty());
  // A mismatch is an error unless the request says "warn", and the error text is itself a compact
  // JSON record.
  auto fail =
      cg_check_bead_counts(request(R"(,"mapping":{"expected_beads_per_role":{"standalone":3}})"),
                           one, {{0, 1}}, false, w);
  ASSERT_FALSE(fail);
  EXPECT_EQ(
      fail.error(),
      R"({"actual_bead_count":2,"chain":"A","code":"kelm_cg.bead_count_mismatch","expected_bead_count":3,)"
      R"("message":"mapped bead count does not match mapping.expected_beads_per_role","resid":1,"residue_index":0,)"
      R"("resname":"LIG","role":"standalone","severity":"error"})");
  // polymer roles, warn: every mismatch in order; roles without expectation skipped
  const std::vector<SourceResidue> chain{
      {"A", {}, U'A', -1}, {"B", {}, U'A', 2}, {"C", {}, U'A', 3}};
  auto warn = request(
      R"(,"mapping":{"expected_beads_per_role":{"head":1,"tail":2},"on_bead_count_mismatch":"warn"})");
  // The bead list has one entry for three residues; the others count as zero beads. The head has 2
  // instead of 1 and the tail 0 instead of 2, while the middle has no expectation, which makes two
  // warnings.
  ASSERT_TRUE(cg_check_bead_counts(warn, chain, {{0, 1}}, true, w));
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(std::get<std::string>(w[0].find("role")->storage()), "head");
  EXPECT_EQ(kelm::common::json_write_compact(*w[1].find("actual_bead_count")), "0");
  // In a chain of one, the residue is both first and last, and head takes precedence.
  EXPECT_EQ(cg_residue_role(0, 1, true), "head");
  EXPECT_EQ(cg_residue_role(1, 3, true), "middle");
  EXPECT_EQ(cg_residue_role(2, 3, false), "standalone");
}

TEST(SourceResidues, RoleTemplate) {
  std::vector<StructureAtom> atoms{atom("OG", "SER", U'A', 1), atom("1HB", "SER", U'A', 1),
                                   atom("CB", "SER", U'A', 1)};
  // Just this atom has its element set; the H and C in the expected output are derived from the
  // names 1HB and CB.
  atoms[0].element = "O";
  std::vector<SourceBead> beads(2);
  beads[0] = {0, "SC1", "P1", {"hydroxyl"}, {0, 1}, {"OG", "1HB"}, "SER", 1, U'A', 0, {}};
  beads[1] = {1, "BB", "P2", {}, {2}, {"CB"}, "SER", 1, U'A', 0, {}};
  // Beads are written in the order of the index list, so bead 1 comes first, and index 7 is
  // skipped because there are two beads. The bond 2-0 runs between beads, so it is no local bond
  // and leaves atoms 0 and 1 disconnected.
  auto t = cg_residue_role_template("head", "SER", {1, 0, 7}, beads, atoms, {{2, 0}});
  EXPECT_EQ(
      kelm::common::json_write_compact(t),
      R"({"beads":[{"atom_names":["CB"],"bead_type":"P2","connected":true,"elements":["C"],"features":[],)"
      R"("formal_charge":0,"local_bonds":[],"name":"BB"},{"atom_names":["OG","1HB"],"bead_type":"P1",)"
      R"("connected":false,"elements":["O","H"],"features":["hydroxyl"],"formal_charge":0,"local_bonds":[],)"
      R"("name":"SC1"}],"resname":"SER","role":"head"})");
  // Bond 1-0 lies inside the bead, so it is now connected, and the pair is written in text order.
  auto bonded = cg_residue_role_template("tail", "SER", {0}, beads, atoms, {{1, 0}});
  EXPECT_NE(
      kelm::common::json_write_compact(bonded).find(
          R"("connected":true,"elements":["O","H"],"features":["hydroxyl"],"formal_charge":0,"local_bonds":[["1HB","OG"]])"),
      std::string::npos);
  EXPECT_EQ(kelm::common::json_write_compact(
                cg_residue_role_template("middle", "X", {}, beads, atoms, {})),
            R"({"beads":[],"resname":"X","role":"middle"})");
}
}  // namespace source_residues_test
