/*
 * Checks, on literals small enough to verify by hand, the helpers that drop already listed bonded
 * terms, name single-term classes, count aromatic rings, remap index pairs and choose hull points
 * and rings. The cases share no state. Where a result depends on direction, order or a limit,
 * inputs come in pairs that differ in just that one respect.
 */
#include "kelm/cg/source/term_helpers.hpp"

#include <gtest/gtest.h>

namespace term_helpers_test {

using namespace kelm::cg;

TEST(TermHelpers, RemoveListedByCanonicalMembers) {
  MemberListSet bonds_set{{1, 2}};
  EXPECT_EQ(cg_remove_listed_bonds({{1, 2}, {2, 1}, {2, 3}}, bonds_set),
            (std::vector<BondTerm>{{2, 3}}));
  MemberListSet angles_set{{1, 2, 3}};
  EXPECT_EQ(cg_remove_listed_angles({{1, 2, 3}, {3, 2, 1}, {0, 2, 3}}, angles_set),
            (std::vector<AngleTerm>{{0, 2, 3}}));
  // The set must hold the canonical spelling. Both terms are looked up as {1,2,3}, so an entry
  // stored as {3,2,1} matches neither and both stay.
  MemberListSet reversed_only{{3, 2, 1}};
  EXPECT_EQ(cg_remove_listed_angles({{1, 2, 3}, {3, 2, 1}}, reversed_only).size(), 2u);
  MemberListSet dih{{0, 1, 2, 3}};
  EXPECT_EQ(cg_remove_listed_dihedrals({{3, 2, 1, 0}, {0, 1, 2, 4}}, dih),
            (std::vector<DihedralTerm>{{0, 1, 2, 4}}));
  EXPECT_EQ(cg_remove_listed_bonds({{4, 5}}, {}).size(), 1u);
}

TEST(TermHelpers, PerTermClasses) {
  std::vector<kelm::cg::BondedTermGroup> out;
  cg_per_term_angle_classes({{5, 2, 9}}, out);
  cg_per_term_dihedral_classes({{0, 1, 2, 3}}, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "angle_5_2_9");
  EXPECT_EQ(out[0].members, (std::vector<std::vector<std::size_t>>{{5, 2, 9}}));
  EXPECT_EQ(out[1].name, "dihedral_0_1_2_3");
}

TEST(TermHelpers, AromaticSixRings) {
  auto count = [](std::string_view smiles) {
    auto g = molecule_graph_from_smiles(smiles);
    EXPECT_TRUE(g);
    return cg_count_aromatic_six_rings(*g, find_rings(*g, 6));
  };
  EXPECT_EQ(count("c1ccccc1"), 1u);
  EXPECT_EQ(count("C1CCCCC1"), 0u);
  // The two fused rings share a bond, and each still counts.
  EXPECT_EQ(count("c1ccc2ccccc2c1"), 2u);
  EXPECT_EQ(count("c1ccncc1"), 1u);
  EXPECT_EQ(count("C1=CC=CC=C1"), 0u);
  // five carbons and an oxygen never count
  EXPECT_EQ(count("c1cc[o+]cc1"), 0u);
  // a saturated ring counts through an aromatic bond leaving it
  EXPECT_EQ(count("C1CCCCC1:C"), 1u);
  // The joining bond is single, so the saturated ring gains nothing from its aromatic neighbour.
  EXPECT_EQ(count("C1CCCCC1c1ccccc1"), 1u);
}

TEST(TermHelpers, RemapAndLargestRing) {
  // Index 4 has no mapping, so the whole pair {1,4} is dropped.
  EXPECT_EQ(cg_remap_index_pairs({{0, 1}, {1, 4}}, {{0, 10}, {1, 11}}),
            (std::vector<IndexPair>{{10, 11}}));
  EXPECT_TRUE(cg_remap_index_pairs({{0, 1}}, {}).empty());

  PlanarRing square{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  PlanarRing big_triangle{{0, 0}, {10, 0}, {0, 10}};
  // Vertex count outranks area: four corners of area 1 beat three of area 50.
  EXPECT_EQ(cg_pick_largest_ring({big_triangle, square}), square);
  EXPECT_EQ(cg_pick_largest_ring({square, big_triangle}), square);
  PlanarRing square2{{5, 5}, {6, 5}, {6, 6}, {5, 6}};
  // On a full tie the later ring wins.
  EXPECT_EQ(cg_pick_largest_ring({square, square2}), square2);
  PlanarRing larger{{0, 0}, {2, 0}, {2, 2}, {0, 2}};
  EXPECT_EQ(cg_pick_largest_ring({larger, square}), larger);
  EXPECT_TRUE(cg_pick_largest_ring({}).empty());
}

TEST(TermHelpers, HullCandidate) {
  const std::vector<std::array<float, 2>> pts{{0, 0}, {2, 0}, {2, 2}, {0, 2}};
  const float reach_sq = 4.0f;  // u = 1
  std::vector<std::uint8_t> used{1, 1, 0, 0};
  EXPECT_TRUE(hull_candidate_in_reach(1, 0, used, 2, pts, reach_sq, 2));   // exactly 2u away
  EXPECT_FALSE(hull_candidate_in_reach(1, 0, used, 2, pts, reach_sq, 1));  // itself
  // Point 0 is within reach (squared distance 4), so the hull length of 2 is what rejects it.
  EXPECT_FALSE(hull_candidate_in_reach(1, 0, used, 2, pts, reach_sq, 0));  // start, hull too short
  used = {1, 1, 1, 1};
  EXPECT_TRUE(hull_candidate_in_reach(3, 0, used, 4, pts, reach_sq, 0));   // closes on the start
  EXPECT_FALSE(hull_candidate_in_reach(3, 0, used, 4, pts, reach_sq, 2));  // used, not the start
  EXPECT_FALSE(hull_candidate_in_reach(2, 0, used, 4, pts, 1.0f, 0));      // start out of reach
}
}  // namespace term_helpers_test
