/*
 * Checks the grouping of bonded terms along four routes: text of a molecule topology, an already
 * read topology, a bare list of bead bonds, and single text fields. In the text route, comments
 * and blank lines decide where a group begins and what it is called, while the other routes build
 * names from indices or a counter. Files count beads from 1 and group members count from 0, so
 * most expectations here also check that shift. Errors come back as strings, and their exact
 * wording is compared.
 */
#include <gtest/gtest.h>

#include "kelm/cg/topology/bonded_groups.hpp"

namespace bonded_groups_test {

using namespace kelm::cg;

namespace {

// Keeps the order of the groups, so one comparison checks naming, count and order together.
std::vector<std::string> names(const std::vector<BondedTermGroup>& g) {
  std::vector<std::string> out;
  for (const auto& x : g) out.push_back(x.name);
  return out;
}

const std::string kHead =
    "[ moleculetype ]\nCG 1\n[ atoms ]\n1 P 1 R A 1 0\n2 P 1 R B 1 0\n3 P 1 R C 1 0\n4 P 1 R D 1 "
    "0\n";

}  // namespace

TEST(BondedGroups, GroupsFromTheFileLayout) {
  // The comment before a term names its group, and a comment after a term on the same line does
  // not. The blank line ends "side chain", so the second 3 4 opens an unnamed group, numbered 3
  // because it is the third. The repeated header, matched whatever its case, opens the fourth. For
  // angles, a blank line between comment and term keeps the name, and of two comments in a row the
  // later one wins. Bonds of OTHER stay out.
  const std::string text = kHead +
                           "[ bonds ]\n; backbone\n1 2 1 0.3 1000\n2 3 1 0.3 1000 ; not a name\n; "
                           "side chain\n3 4 1 0.3 1000\n"
                           "\n3 4 1\n"
                           "[ BONDS ]\n1 4\n"
                           "[ angles ]\n; first\n\n1 2 3 2 120 25\n; a\n; b\n2 3 4 2 120 25\n"
                           "[ moleculetype ]\nOTHER 1\n[ bonds ]\n; elsewhere\n1 2\n";
  auto g = cg_parse_molecule_bonded_terms(text, "CG");
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(names(g->bond_groups),
            (std::vector<std::string>{"backbone", "side chain", "bond_group_3", "bond_group_4"}));
  // File beads 1 2 and 2 3 become 0 1 and 1 2.
  EXPECT_EQ(g->bond_groups[0].members, (std::vector<std::vector<std::size_t>>{{0, 1}, {1, 2}}));
  EXPECT_EQ(g->bond_groups[1].members, (std::vector<std::vector<std::size_t>>{{2, 3}}));
  EXPECT_EQ(names(g->angle_groups), (std::vector<std::string>{"first", "b"}));
  EXPECT_TRUE(g->constraint_groups.empty());
}

TEST(BondedGroups, PerTermFallbackAndErrors) {
  // The first field is the site and the second is not an atom: "4 1 1 2 3" gives site 3 built from
  // atoms 0, 1 and 2.
  const std::string vs = kHead + "[ virtual_sitesn ]\n4 1 1 2 3\n";
  auto g = cg_parse_molecule_bonded_terms(vs, "CG");
  ASSERT_TRUE(g) << g.error();
  EXPECT_TRUE(g->bond_groups.empty());
  ASSERT_EQ(g->virtual_sites.size(), 1u);
  EXPECT_EQ(g->virtual_sites[0].site, 3u);
  EXPECT_EQ(g->virtual_sites[0].defining_atoms, (std::vector<std::size_t>{0, 1, 2}));

  // Without a file layout each term becomes its own group. Its name keeps the topology's numbers
  // plus the function type, while the members are shifted down by one; the constraint's index 0
  // stays 0 instead of wrapping round.
  MoleculeTopology m;
  m.bonds = {{1, 2, 1, std::nullopt, std::nullopt}};
  m.dihedrals = {{1, 2, 3, 4, 9, std::nullopt, std::nullopt, std::nullopt}};
  m.constraints = {{0, 2, 1, std::nullopt}};
  auto per = convert_topology_bonded_terms(m);
  EXPECT_EQ(per.bond_groups[0], (BondedTermGroup{{{0, 1}}, "bond_1_2_f1"}));
  EXPECT_EQ(per.dihedral_groups[0].name, "dihedral_1_2_3_4_f9");
  EXPECT_EQ(per.constraint_groups[0], (BondedTermGroup{{{0, 1}}, "constraint_0_2_f1"}));

  // The topology reader sees a short line first.
  EXPECT_EQ(cg_parse_molecule_bonded_terms(kHead + "[ angles ]\n1 2\n", "CG").error(),
            "topology angles line 9 for molecule 'CG' has fewer than 3 fields");
  // Two fields satisfy the length check, so this entry gets as far as the index check and fails
  // there.
  EXPECT_EQ(cg_parse_molecule_bonded_terms(kHead + "[ bonds ]\n0 2\n", "CG").error(),
            "bond_group bead indices must start from 1");
  EXPECT_EQ(cg_parse_molecule_bonded_terms(kHead + "[ constraints ]\n1 x\n", "CG").error(),
            "topology line 9 for molecule 'CG' has invalid constraint atom j 'x': invalid digit "
            "found in string");
  EXPECT_EQ(cg_parse_molecule_bonded_terms(kHead, "NONE").error(),
            "molecule type 'NONE' was not found in topology");
}

TEST(BondedGroups, DerivedFromBeadBonds) {
  // An angle needs two bonds sharing a bead, a dihedral three bonds in a row, so four beads in a
  // line give two angles and one dihedral.
  auto chain = cg_bonded_groups_from_bonds(4, {{0, 1}, {1, 2}, {2, 3}});
  EXPECT_EQ(names(chain.bond_groups),
            (std::vector<std::string>{"bond_0_1", "bond_1_2", "bond_2_3"}));
  EXPECT_EQ(names(chain.angle_groups), (std::vector<std::string>{"angle_0_1_2", "angle_1_2_3"}));
  EXPECT_EQ(names(chain.dihedral_groups), std::vector<std::string>{"dihedral_0_1_2_3"});

  // Bead 0 is the centre, and its neighbours 1, 2 and 3 pair up into three angles. Bead 9 is
  // outside the four beads and adds none. No dihedral exists because every bond ends in a bead
  // with no further neighbour.
  auto star = cg_bonded_groups_from_bonds(4, {{0, 1}, {0, 2}, {0, 3}, {0, 9}});
  EXPECT_EQ(star.bond_groups.size(), 4u);  // a bond to a bead beyond n still has its group
  EXPECT_EQ(names(star.angle_groups),
            (std::vector<std::string>{"angle_1_0_2", "angle_1_0_3", "angle_2_0_3"}));
  EXPECT_TRUE(star.dihedral_groups.empty());
}

TEST(BondedGroups, BeadIndexFieldsAndPairTerms) {
  EXPECT_EQ(parse_bead_index("bond_group", "+7"), 6u);
  // The last entry has 21 digits and overflows 64 bits; it is refused rather than wrapped. An
  // empty field counts as invalid, whereas an absent one, tested below, counts as missing.
  for (std::string_view bad : {"-7", "+", "7a", "", "123456789012345678901"})
    EXPECT_EQ(parse_bead_index("bond_group", bad).error(),
              "bond_group has invalid bead index '" + std::string(bad) + "'");
  EXPECT_EQ(parse_bead_index("angle_group", "0").error(),
            "angle_group bead indices must start from 1");
  EXPECT_EQ(parse_bead_index("bond_group", std::nullopt).error(),
            "bond_group is missing bead index");

  std::vector<BondedTermGroup> groups;
  // The missing second field is found before a group is opened, so a failed call leaves the list
  // as it was.
  EXPECT_EQ(append_pair_term(groups, {"1"}, true, std::nullopt, "bond_group").error(),
            "bond_group is missing bead index");
  EXPECT_TRUE(groups.empty());
  ASSERT_TRUE(append_pair_term(groups, {"1", "2"}, true, std::nullopt, "bond_group"));
  // With the flag false the pair joins the last group, and a name passed along is ignored. The
  // third field plays no part in the pair.
  ASSERT_TRUE(append_pair_term(groups, {"2", "3", "1"}, false, std::nullopt, "bond_group"));
  ASSERT_TRUE(append_pair_term(groups, {"3", "4"}, false, std::string("ignored"), "bond_group"));
  ASSERT_TRUE(append_pair_term(groups, {"4", "5"}, true, std::nullopt, "bond_group"));
  EXPECT_EQ(names(groups), (std::vector<std::string>{"bond_group_1", "bond_group_2"}));
  // Pairs 1 2, 2 3 and 3 4 share the first group; 4 5 asked for a new one.
  EXPECT_EQ(groups[0].members.size(), 3u);
}
}  // namespace bonded_groups_test
