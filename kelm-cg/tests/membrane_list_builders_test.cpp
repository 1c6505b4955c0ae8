/*
 * Exercises the small geometry and selection helpers that turn regions, proteins and points into
 * lists for later steps. Inputs are tiny, so each expected value can be worked out by hand. Two
 * results, the region list and the hole list, hold pointers to the caller's objects, which
 * therefore have to stay alive while the lists are in use.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kelm/cg/geometry/list_builders.hpp"
#include "kelm/common/json_read.hpp"

namespace kelm::cg::membrane_list_builders_test {
namespace {

// The size is the full width and height, not half of it: a height of 4 around y = 0 gives the -2
// to 2 expected below.
RegionGeometry rect(float cx, float cy, float w, float h, float deg) {
  RegionGeometry g;
  g.shape = RegionGeometry::Shape::Rectangle;
  g.center_angstrom = {cx, cy};
  g.size_angstrom = {w, h};
  g.rotate_degrees = deg;
  return g;
}

TEST(ListBuilders, ClippedAxisAlignedRectangles) {
  const AxisBox box{-2, 2, -10, 10};
  // Only the first yields a box: its x range of -5 to 5 is cut to -2 to 2 and its y range stays.
  // The ones turned by 90 and 179.9999 degrees yield none, and the one at x = 10 lies outside the
  // box.
  const std::vector<RegionGeometry> gs{rect(0, 0, 10, 4, 180), rect(0, 0, 10, 4, 90),
                                       rect(10, 0, 2, 2, 0), rect(3, 0, 2, 2, -180),
                                       rect(0, 0, 1, 1, 179.9999f)};
  RegionList list;
  // The list stores addresses of elements of gs, so gs must not grow or go away before the call.
  for (const auto& g : gs) list.push_back(&g);
  const auto boxes = collect_clipped_axis_aligned_rectangles(list, box);
  ASSERT_EQ(boxes.size(), 1u);  // the one at x = 3 only touches the right edge
  EXPECT_EQ(boxes[0].min_x, -2.0f);
  EXPECT_EQ(boxes[0].max_x, 2.0f);
  EXPECT_EQ(boxes[0].min_y, -2.0f);
  EXPECT_EQ(boxes[0].max_y, 2.0f);
}

TEST(ListBuilders, SelectionsQuotasAndPoints) {
  const auto regions =
      *common::json_parse(R"([{"role": "hole"}, {"role": "patch"}, {"role": "Hole"}])");
  // Roles are compared with case, so "Hole" is passed over. The address check below shows that the
  // result points into regions and is not a copy.
  const auto holes = collect_hole_regions(regions);
  ASSERT_EQ(holes.size(), 1u);
  EXPECT_EQ(holes[0], &std::get<common::JsonArray>(regions.storage())[0]);
  // Each quota is rounded down: 10 * 1 / 3 gives 3 per group, 9 in all, and the unit left over is
  // not handed out here. An empty group gets 0.
  EXPECT_EQ(spatial_group_floor_quotas({1, 1, 1}, 10, 3), (std::vector<std::uint64_t>{3, 3, 3}));
  EXPECT_EQ(spatial_group_floor_quotas({0, 5}, 4, 5), (std::vector<std::uint64_t>{0, 4}));
  const std::vector<Point2f> pts{{3, 4}, {-1, 2}};
  EXPECT_EQ(scale_rotate_polygon_points(pts, {1, 1}, {1, 1}, 1, 0), pts);
  // A quarter turn about (1, 1) takes the offset (1, 0) to (0, 1), so (2, 1) lands on (1, 2). The
  // cosine of a float near pi / 2 is not quite zero, hence the tolerance.
  const auto turned = scale_rotate_polygon_points({{2, 1}}, {1, 1}, {1, 1}, std::cos(1.5707964f),
                                                  std::sin(1.5707964f));
  EXPECT_NEAR(turned[0][0], 1.0f, 1e-6f);
  EXPECT_NEAR(turned[0][1], 2.0f, 1e-6f);
  const auto prots = *common::json_parse(R"([{"name": "a"}, {"name": "b"}, {"name": "a"}])");
  EXPECT_EQ(select_boundary_proteins(prots, std::nullopt).size(), 3u);
  EXPECT_EQ(select_boundary_proteins(prots, "a").size(), 2u);
  // A name that matches nothing selects nothing; only a missing name selects all proteins.
  EXPECT_TRUE(select_boundary_proteins(prots, "c").empty());
  EXPECT_EQ(radial_distances_from_centre({{3, 4}, {0, 0}}, {0, 0}), (std::vector<float>{5, 0}));
}

TEST(ListBuilders, HullCandidatesAndSpacings) {
  const std::vector<Point2f> pts{{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  std::vector<char> on{1, 1, 0, 0};
  auto c = concave_hull_candidates(pts, 0, 4, on, 0, 2, 1, 0.0f);
  ASSERT_EQ(c.size(), 2u);  // the first hull point waits for a third
  EXPECT_EQ(c[0].index, 2u);
  EXPECT_FLOAT_EQ(c[0].distance_sq, 2.0f);
  // From point 1 at (1, 0) to point 2 at (0, 1) the direction is 3 pi / 4 = 2.356, and the key is
  // a full turn less that angle, about 3.927.
  EXPECT_NEAR(c[0].turn_key, 6.2831855f - 2.3561945f, 1e-6f);
  on[2] = 1;
  c = concave_hull_candidates(pts, 0, 4, on, 0, 3, 2, 0.0f);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].index, 0u);
  // A neighbour 1e-6 away counts as the same point and is skipped, so the first two spacings are 3
  // and not 1e-6. Points left without a real neighbour add no entry, which is why the result can
  // be empty or shorter than the input.
  const auto s = nearest_neighbour_spacings({{0, 0}, {1e-6f, 0}, {3, 0}});
  ASSERT_EQ(s.size(), 3u);
  EXPECT_NEAR(s[0], 3.0f, 1e-5f);
  EXPECT_NEAR(s[1], 3.0f, 1e-5f);
  EXPECT_NEAR(s[2], 3.0f - 1e-6f, 1e-5f);
  EXPECT_TRUE(nearest_neighbour_spacings({{1, 1}}).empty());
  EXPECT_TRUE(nearest_neighbour_spacings({{1, 1}, {1, 1.000001f}}).empty());
}

}  // namespace
}  // namespace kelm::cg::membrane_list_builders_test
