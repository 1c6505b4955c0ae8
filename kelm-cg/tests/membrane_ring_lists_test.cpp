// Ring nesting, outer-ring projection, ellipse frames, spacings, hull
// candidates and region sweep lists.
#include <gtest/gtest.h>

#include <cmath>

#include "kelm/cg/geometry/ring_lists.hpp"

namespace membrane_ring_lists_test {

using namespace kelm::cg;

namespace {
VertexRing square(float lo, float hi) { return {{lo, lo}, {hi, lo}, {hi, hi}, {lo, hi}}; }
}  // namespace

TEST(RingLists, NestingAndOuterPoint) {
  // The squares nest, so each lies one deeper. The two-point ring gets 1, since its points are
  // inside the first square but outside the second. An empty ring gets 0 and keeps its slot.
  const std::vector<VertexRing> rings = {
      square(0, 10), square(2, 8), square(4, 6), {{1, 1}, {1.5f, 1}}, {}};
  EXPECT_EQ(ring_nesting_depths(rings), (std::vector<std::uint64_t>{0, 1, 2, 1, 0}));
  EXPECT_TRUE(ring_nesting_depths({}).empty());

  const std::vector<VertexRing> three = {square(0, 10), square(2, 8), square(4, 6)};
  // Even depths mark outer rings and odd ones holes, so the middle square is passed over.
  const auto depths = ring_nesting_depths(three);
  // From (5, 5) the innermost square (depth 2, outer) is closest.
  const auto p = closest_outer_ring_point({5.0f, 5.5f}, three, depths);
  EXPECT_FLOAT_EQ(p[0], 5.0f);
  EXPECT_FLOAT_EQ(p[1], 6.0f);
  // Ties keep the earlier ring.
  const std::vector<VertexRing> twins = {square(0, 2), square(0, 2)};
  EXPECT_EQ(closest_outer_ring_point({1, 3}, twins, {0, 0}), (Point2f{1, 2}));
  // Only holes: the query itself.
  EXPECT_EQ(closest_outer_ring_point({7, 7}, three, {1, 1, 1}), (Point2f{7, 7}));
}

TEST(RingLists, EllipseFramesAndSpacing) {
  // Undoes centre, rotation and radii in turn: (10, 2) minus (10, 0) is (0, 2), turned back by 90
  // degrees it is (2, 0), and divided by the radii 2 and 1 it is (1, 0). The empty ring stays in
  // the output, so indices still match the input.
  const auto out =
      ellipse_unit_frame_points({{{10, 2}, {11, 0}}, {}}, {{10, 0}, 90.0f, 2.0f, 1.0f});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NEAR(out[0][0][0], 1.0f, 1e-6f);
  EXPECT_NEAR(out[0][0][1], 0.0f, 1e-6f);
  EXPECT_NEAR(out[0][1][0], 0.0f, 1e-6f);
  EXPECT_NEAR(out[0][1][1], -1.0f, 1e-6f);
  EXPECT_TRUE(out[1].empty());

  const auto q = region_points_to_ellipse_frame({{1, 4}}, {1, 2}, 2.0f, 1.0f, 90.0f);
  EXPECT_NEAR(q[0][0], 1.0f, 1e-6f);
  EXPECT_NEAR(q[0][1], 0.0f, 1e-6f);

  // Coincident points do not count as neighbours of each other, so the two at the origin report 5,
  // not 0.
  EXPECT_EQ(nearest_in_plane_spacing({{0, 0}, {0, 0}, {3, 4}}), (std::vector<float>{5, 5, 5}));
  EXPECT_TRUE(nearest_in_plane_spacing({{1, 1}}).empty());
}

TEST(RingLists, HullCandidates) {
  const std::vector<Point2f> pts = {{0, 0}, {0, 1}, {0, -1}, {0, 2}, {0, 2.1f}};
  const std::vector<bool> used = {true, false, false, false, false};
  // The candidates stand in index order, not by distance or turn. The reference angle is 0 and (0,
  // 1) lies at pi / 2, so its turn is -pi / 2 wrapped to 3 pi / 2.
  auto c = hull_next_vertex_candidates(pts, 0, 0, used, 2, 1.0f, 0.0f);
  ASSERT_EQ(c.size(), 3u);  // (0, 2) lies exactly at 2r, (0, 2.1) beyond it
  EXPECT_EQ(c[0].index, 1u);
  EXPECT_NEAR(c[0].turn, 3.0f * 3.14159265f / 2.0f, 1e-5f);
  EXPECT_NEAR(c[1].turn, 3.14159265f / 2.0f, 1e-5f);
  EXPECT_FLOAT_EQ(c[1].dist2, 1.0f);
  EXPECT_EQ(c[2].index, 3u);
  // The used start point returns once the hull holds three points.
  c = hull_next_vertex_candidates(pts, 1, 0, {true, true, false, false, false}, 2, 1.0f, 0.0f);
  EXPECT_EQ(c.front().index, 2u);
  c = hull_next_vertex_candidates(pts, 1, 0, {true, true, false, false, false}, 3, 1.0f, 0.0f);
  EXPECT_EQ(c.front().index, 0u);
  EXPECT_EQ(hull_ring_points({2, 0}, pts), (std::vector<Point2f>{{0, -1}, {0, 0}}));
}

TEST(RingLists, RegionSweepsAndPolygons) {
  const std::vector<AxisRect> rects = {{0, 2, 0, 1}, {1, 3, 5, 6}};
  // Two edges per rectangle in input order, not sorted.
  EXPECT_EQ(region_rectangle_x_edges(rects), (std::vector<float>{0, 2, 1, 3}));
  // x = 2 is the right edge of the first rectangle and still counts; 2.5 is past it.
  EXPECT_EQ(region_rectangle_y_intervals_at(rects, 2.0f),
            (std::vector<std::pair<float, float>>{{0, 1}, {5, 6}}));
  EXPECT_EQ(region_rectangle_y_intervals_at(rects, 2.5f),
            (std::vector<std::pair<float, float>>{{5, 6}}));

  const std::vector<Point2f> corners = {{-1, -2}, {1, -2}, {1, 2}, {-1, 2}};
  EXPECT_EQ(region_rectangle_corners_rotated(corners, {10, 10}, 0.0f),
            (std::vector<Point2f>{{9, 8}, {11, 8}, {11, 12}, {9, 12}}));
  const auto poly = region_ellipse_polygon_points({1, 2}, 3.0f, 1.0f, 30.0f, 0, 256);
  ASSERT_EQ(poly.size(), 256u);
  // The first point is the tip of the long axis, turned by the 30 degrees that are converted to
  // radians here.
  const float a = 30.0f * 0.017453292f;
  EXPECT_FLOAT_EQ(poly[0][0], 1.0f + std::cos(a) * 3.0f);
  EXPECT_FLOAT_EQ(poly[0][1], 2.0f + std::sin(a) * 3.0f);
}
}  // namespace membrane_ring_lists_test
