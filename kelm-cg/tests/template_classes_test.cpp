/*
 * Checks how bonds, and the angles derived from them, are sorted into named classes that can share
 * parameters. Each bead is described by role, name and residue ordinal; a term is first oriented
 * by comparing these descriptions, then named from its kind, roles and bead labels. Terms with the
 * same name fall into one group while keeping the bead order they came in.
 */
#include "kelm/cg/source/template_classes.hpp"

#include <gtest/gtest.h>

namespace template_classes_test {

using namespace kelm::cg;
using kelm::cg::BondedTermGroup;

namespace {

std::vector<std::string> labels(const std::vector<BondedTermGroup>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g.name);
  return out;
}

}  // namespace

TEST(TemplateClasses, HeadTailExample) {
  const TemplateDescriptors d{{"head", "BB", 0}, {"head", "SC1", 0}, {"tail", "BB", 1}};
  // The two bonds share bead 0, so one angle 1-0-2 follows from them. No path runs over four
  // beads, hence no dihedral.
  auto t = template_bonded_class_keys(3, {{0, 1}, {0, 2}}, d);
  EXPECT_EQ(labels(t.bond_groups),
            (std::vector<std::string>{"bond.head.H_BB__H_SC1", "bond.head_tail.H_BB__T_BB"}));
  ASSERT_EQ(t.angle_groups.size(), 1u);
  EXPECT_EQ(t.angle_groups[0].name, "angle.head_tail.H_SC1__H_BB__T_BB");
  EXPECT_EQ(t.angle_groups[0].members, (std::vector<std::vector<std::size_t>>{{1, 0, 2}}));
  EXPECT_TRUE(t.dihedral_groups.empty());
  EXPECT_TRUE(t.constraint_groups.empty());
  EXPECT_TRUE(t.virtual_sites.empty());

  // both directions of one bond share a key and keep their input orientation
  auto both = template_bonded_class_keys(3, {{0, 1}, {1, 0}, {0, 9}}, d);
  ASSERT_EQ(both.bond_groups.size(), 1u);
  EXPECT_EQ(both.bond_groups[0].members, (std::vector<std::vector<std::size_t>>{{0, 1}, {1, 0}}));
  // reversed key, stored as given
  auto rev = template_bonded_class_keys(3, {{1, 0}}, d);
  EXPECT_EQ(rev.bond_groups[0].name, "bond.head.H_BB__H_SC1");
  EXPECT_EQ(rev.bond_groups[0].members[0], (std::vector<std::size_t>{1, 0}));

  auto empty = template_bonded_class_keys(3, {}, d);
  EXPECT_EQ(empty, kelm::cg::BondedTermGroups{});
}

TEST(TemplateClasses, MiddleOrdinalsUnknownMembersAndTokens) {
  TemplateDescriptors d(11);
  for (std::uint64_t k = 0; k < 11; ++k) d[k] = {"middle", "BB", k};
  // Middle labels count from the smallest ordinal in the term: ordinals 1 and 2 become M0 and M1,
  // so the same bond further along the chain gets the same class.
  EXPECT_EQ(bonded_class_key("bond", orient_bonded_term({1, 2}, d), d), "bond.middle.M0_BB__M1_BB");
  // "middle:10:BB" sorts before "middle:9:BB": read reversed
  EXPECT_EQ(orient_bonded_term({9, 10}, d), (std::vector<std::uint64_t>{10, 9}));
  // Subtracting the smallest ordinal, 9, turns 10 into M1 and 9 into M0, in the reversed reading
  // order.
  EXPECT_EQ(bonded_class_key("bond", orient_bonded_term({9, 10}, d), d),
            "bond.middle.M1_BB__M0_BB");

  const TemplateDescriptors h{{"tail", "BB", 5}, {"head", "C 1+", 0}, {"Linker#2", "X", 3}};
  EXPECT_EQ(bonded_member_label(0, 0, h), "T_BB");
  EXPECT_EQ(bonded_member_label(1, 0, h), "H_C_1");
  // A role other than head, middle or tail is written out in full, with unsuitable characters
  // replaced.
  EXPECT_EQ(bonded_member_label(2, 0, h), "Linker_2_X");
  EXPECT_EQ(bonded_member_label(7, 0, h), "U0_B7");
  // an unknown member: role "unknown", left out of the minimum ordinal
  EXPECT_EQ(bonded_class_key("bond", {2, 7}, h), "bond.Linker#2_unknown.Linker_2_X__U0_B7");
  EXPECT_EQ(orient_bonded_term({7, 0}, h),
            (std::vector<std::uint64_t>{0, 7}));  // "tail:5:BB" < "unknown:7"
  // The bead count of 8 decides what is in range, not the three descriptors, so bead 7 is kept as
  // unknown.
  auto t = template_bonded_class_keys(8, {{0, 7}}, h);
  EXPECT_EQ(t.bond_groups[0].name, "bond.tail_unknown.T_BB__U0_B7");

  // A run of unsupported bytes becomes one underscore, underscores at the ends are stripped, and
  // an empty result becomes "bead". The literal is split before b because a hex escape would
  // otherwise take it in as another digit.
  const std::pair<std::string_view, std::string_view> tokens[] = {{"C 1+", "C_1"},
                                                                  {"***", "bead"},
                                                                  {"__X__", "X"},
                                                                  {"", "bead"},
                                                                  {"a\xC3\xA9\xC3\xA9"
                                                                   "b",
                                                                   "a_b"},
                                                                  {"B-1.x", "B-1.x"}};
  for (auto [in, out] : tokens) EXPECT_EQ(sanitize_label_token(in), out) << in;
}

TEST(TemplateClasses, MemberKeys) {
  const TemplateDescriptors d{{"head", "B1", 0}, {"middle", "B1", 2}, {"tail", "C", 3}};
  EXPECT_EQ(collect_bonded_class_keys({1, 5}, d),
            (std::vector<std::string>{"middle:2:B1", "unknown:5"}));
}
}  // namespace template_classes_test
