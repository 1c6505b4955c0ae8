/*
 * Checks the membrane helpers that merge bonded classes, thin out near-equal values and points,
 * turn hole regions into exclusion zones and place sphingomyelin beads. The first two groups
 * change their arguments in place, so the tests inspect the containers after the call.
 */
#include "kelm/cg/membrane/toolkit_ops.hpp"

#include <gtest/gtest.h>

namespace toolkit_ops_test {

using namespace kelm::cg;
using kelm::cg::BondedTermGroup;

TEST(ToolkitOps, MergeTakeAndDedup) {
  std::vector<BondedTermGroup> classes{{{{0, 1}}, "bond.a"},
                                       {{{1, 2}}, "bond.b"},
                                       {{{2, 3}, {3, 4}}, "bond.c"},
                                       {{{5, 6}}, "bond.a", false}};
  std::vector<std::vector<std::size_t>> merged;
  std::set<std::string> taken;
  // Merged members follow the order of the classes, not of the requested names. The unlabelled
  // "bond.a" stays although its name was asked for.
  bonded_class_merge_take(classes, {"bond.c", "bond.a"}, merged, taken);
  ASSERT_EQ(classes.size(), 2u);
  EXPECT_EQ(classes[0].name, "bond.b");
  EXPECT_FALSE(classes[1].has_label);
  EXPECT_EQ(merged, (std::vector<std::vector<std::size_t>>{{0, 1}, {2, 3}, {3, 4}}));
  EXPECT_EQ(taken, (std::set<std::string>{"bond.a", "bond.c"}));
  bonded_class_merge_take(classes, {}, merged, taken);
  EXPECT_EQ(classes.size(), 2u);

  std::vector<float> values{0.0f, 5e-7f, 1.2e-6f, 1.0f};
  // 5e-7 counts as equal to 0, while 1.2e-6 does not.
  dedup_close_values(values);
  EXPECT_EQ(values, (std::vector<float>{0.0f, 1.2e-6f, 1.0f}));
  std::vector<Point2f> points{{0, 0}, {2e-5f, 0}, {2.5e-5f, 5e-6f}, {1, 1}};
  // Points get a wider tolerance: a step of 5e-6 on both axes merges, 2e-5 on one does not.
  dedup_close_points(points);
  EXPECT_EQ(points, (std::vector<Point2f>{{0, 0}, {2e-5f, 0}, {1, 1}}));
}

TEST(ToolkitOps, HoleZonesAndSphingomyelinBeads) {
  RegionGeometry circle;
  circle.center_angstrom = {1, 2};
  circle.radius_angstrom = {3, 0};
  RegionGeometry ellipse = circle;
  ellipse.shape = RegionGeometry::Shape::Ellipse;
  std::vector<ExclusionZone> zones{{"own", {0, 0}, 1}};
  // Only the circle whose kind is exactly "hole" adds a zone, with the first radius component as
  // its radius. The zone already present is kept.
  leaflet_hole_exclusion_zones({{"p", "patch", circle},
                                {"e", "hole", ellipse},
                                {std::nullopt, "hole", circle},
                                {"h", "Hole", circle}},
                               zones);
  EXPECT_EQ(zones, (std::vector<ExclusionZone>{{"own", {0, 0}, 1}, {std::nullopt, {1, 2}, 3}}));

  struct Row {
    const char* name;
    std::size_t slot;
    std::array<float, 3> at;
    float charge;
  };
  // Both tails run from 0 to -5, which fits one unit per slot: 13 - 8 = 19 - 14 = 5.
  const Row rows[] = {{"NC3", 3, {0, 0, 3}, 1},  {"PO4", 5, {0, 0, 2}, -1},
                      {"AM1", 6, {0, 0, 1}, 0},  {"AM2", 7, {0.5f, 0, 1}, 0},
                      {"C1A", 8, {0, 0, 0}, 0},  {"C4A", 13, {0, 0, -5}, 0},
                      {"C1B", 14, {1, 0, 0}, 0}, {"C4B", 19, {1, 0, -5}, 0}};
  for (const auto& r : rows) {
    auto b = sphingomyelin_template_bead(r.name, r.slot);
    // Stops the test on an empty result, since the next lines dereference it.
    ASSERT_TRUE(b) << r.name;
    EXPECT_EQ(b->name, r.name);
    EXPECT_EQ(b->offset_angstrom, r.at) << r.name;
    EXPECT_EQ(b->charge_e, r.charge) << r.name;
  }
  EXPECT_FALSE(sphingomyelin_template_bead(std::nullopt, 0));
  EXPECT_FALSE(sphingomyelin_template_bead("X", 20));
}
}  // namespace toolkit_ops_test
