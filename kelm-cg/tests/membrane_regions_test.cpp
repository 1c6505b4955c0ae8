/*
 * Checks the plane geometry of membrane regions on shapes small enough to work out by hand. Region
 * descriptions are first turned into bounds, convex rings and areas clipped to a box; bare rings
 * are then clipped, inset and measured, and last regions are repeated across a periodic box. A
 * result that may be absent is dereferenced where a value is expected and tested for truth where
 * the routine must decline.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "kelm/cg/geometry/regions.hpp"

namespace kelm::cg::membrane_regions_test {
namespace {

const VertexRing kUnit{{0, 0}, {1, 0}, {1, 1}, {0, 1}};

RegionGeometry rect(float w, float h, float deg) {
  RegionGeometry g;
  g.shape = RegionGeometry::Shape::Rectangle;
  g.size_angstrom = {w, h};
  g.rotate_degrees = deg;
  return g;
}

RegionGeometry polygon(VertexRing pts) {
  RegionGeometry g;
  g.shape = RegionGeometry::Shape::Polygon;
  g.points_angstrom = std::move(pts);
  return g;
}

TEST(RegionPrimitives, BoundsRingsAndClippedAreas) {
  // A quarter turn swaps the half extents 2 and 1, so x ends at 1 and y at 2.
  const auto b = *region_bounding_box(rect(4, 2, 90));
  EXPECT_NEAR(b.max_x, 1.0f, 1e-5f);
  EXPECT_NEAR(b.max_y, 2.0f, 1e-5f);
  const auto r = *region_convex_polygon(rect(4, 2, 90));
  EXPECT_GT(ring_area(r), 7.99f);
  auto cw = polygon({{0, 0}, {0, 2}, {2, 2}, {2, 0}});
  auto ring = *region_convex_polygon(cw);
  EXPECT_EQ(ring.front(), (Point2f{2, 0}));  // reversed to counter-clockwise
  // The turn at (1, 1) goes the other way from the rest, so there is no convex ring; three
  // collinear points have no such turn and pass.
  EXPECT_FALSE(region_convex_polygon(polygon({{0, 0}, {4, 0}, {1, 1}, {0, 4}})));
  EXPECT_TRUE(region_convex_polygon(polygon({{0, 0}, {1, 1}, {2, 2}})));

  const AxisBox box{0, 10, 0, 10};
  RegionGeometry e;
  e.shape = RegionGeometry::Shape::Ellipse;
  e.radius_angstrom = {2, 1};
  e.center_angstrom = {-20, -20};
  EXPECT_FALSE(region_clipped_area(e, box));
  e.center_angstrom = {2, 1};  // touching the box from inside
  EXPECT_FLOAT_EQ(*region_clipped_area(e, box), 2.0f * 3.1415927f);
  // Unlike the ellipse outside the box, which gives no value, a circle out there gives an area of
  // zero.
  RegionGeometry c;
  c.center_angstrom = {-20, -20};
  c.radius_angstrom = {1, 0};
  EXPECT_EQ(*region_clipped_area(c, box), 0.0f);
  // This concave outline dips 2e-5 below the box and so gets no value, while the next one, also
  // concave, stays inside and gives 8 / 2 = 4.
  EXPECT_FALSE(region_clipped_area(polygon({{0, 0}, {4, 0}, {1, 1}, {0, -2e-5f}}), box));
  EXPECT_FLOAT_EQ(*region_clipped_area(polygon({{0, 0}, {4, 0}, {1, 1}, {0, 4}}), box), 4.0f);
  EXPECT_TRUE(clip_polygon_by_convex({{20, 20}, {21, 20}, {21, 21}}, box_ring(box)).empty());
  EXPECT_TRUE(ring_as_axis_aligned_box({{1, 1}, {0, 0}, {1, 0}, {0, 1}}));
  EXPECT_FALSE(ring_as_axis_aligned_box({{1, 1}, {0, 0}, {1, 0}, {0, 1.00002f}}));
}

TEST(RegionPrimitives, OutlineRoutines) {
  EXPECT_EQ(polygon_pull_point_inside({2, 0.5f}, kUnit), (Point2f{0.9995f, 0.5f}));
  const Point2f w = polygon_point_with_clearance({0.05f, 0.5f}, kUnit, 0.2f);
  EXPECT_NEAR(w[0], 0.2f, 1e-6f);
  // No point of the unit square is more than 0.5 from its boundary, so 0.6 falls back to the
  // middle.
  EXPECT_EQ(polygon_point_with_clearance({0.05f, 0.5f}, kUnit, 0.6f), (Point2f{0.5f, 0.5f}));
  // All four edges tie at 0.5, and the first one wins.
  EXPECT_EQ(polygon_nearest_boundary_point({0.5f, 0.5f}, kUnit), (Point2f{0.5f, 0}));
  EXPECT_EQ(polygon_boundary_distance({3, 3}, {{1, 1}}), 0.0f);
  EXPECT_FLOAT_EQ(ring_area(polygon_clip_half_plane(kUnit, {0.5f, 0}, {0.5f, 1})), 0.5f);
  EXPECT_EQ(polygon_clip_half_plane(kUnit, {2, 0}, {2, 1}).size(), 4u);  // wholly on the left
  EXPECT_TRUE(polygon_clip_half_plane(kUnit, {2, 1}, {2, 0}).empty());   // wholly on the right
  EXPECT_FLOAT_EQ(*axis_aligned_rectangle_inset_area({{10, 0}, {0, 0}, {0, 4}, {10, 4}}, 1.0f),
                  16.0f);
  EXPECT_EQ(*axis_aligned_rectangle_inset_area(kUnit, 0.6f), 0.0f);
  EXPECT_FALSE(axis_aligned_rectangle_inset_area(kUnit, -1.0f));
  EXPECT_FALSE(
      axis_aligned_rectangle_inset_area({{0.5f, 0}, {1, 0.5f}, {0.5f, 1}, {0, 0.5f}}, 0.0f));
}

TEST(RegionPrimitives, RingTests) {
  EXPECT_TRUE(point_in_ring({0.5f, 1.0f}, kUnit));  // on the upper edge, through the boundary test
  EXPECT_FALSE(point_in_ring({0.5f, 1.002f}, kUnit));
  const VertexRing big{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  // A zero second argument switches the distance test off, so 0.1 from the edge passes despite the
  // 5. Otherwise the two lengths add up: 0.5 + 1 asks for 1.5, and exactly 1.5 is enough.
  EXPECT_TRUE(point_in_ring_with_clearance(big, 0.0f, {5, 0.1f}, 5.0f));
  EXPECT_FALSE(point_in_ring_with_clearance(big, 0.5f, {5, 1.4f}, 1.0f));
  EXPECT_TRUE(point_in_ring_with_clearance(big, 0.5f, {5, 1.5f}, 1.0f));
  const VertexRing hole{{4, 4}, {6, 4}, {6, 6}, {4, 6}};
  const std::vector<VertexRing> annulus{big, hole};
  EXPECT_FALSE(point_in_ring_set(annulus, 0, {5, 5}, 0));
  EXPECT_TRUE(point_in_ring_set(annulus, 0, {2, 2}, 0));
  // A point on the outer edge counts as inside, one on the edge of the hole does not.
  EXPECT_TRUE(point_in_ring_set(annulus, 0, {0, 5}, 0));
  EXPECT_FALSE(point_in_ring_set(annulus, 0, {4, 5}, 0));
  EXPECT_EQ(segment_distance({0, 0}, {1, 0}, {1, 0}, {2, 1}), 0.0f);
  EXPECT_FLOAT_EQ(ring_distance(kUnit, {{4, 0}, {5, 0}, {5, 1}, {4, 1}}), 3.0f);
  EXPECT_EQ(ring_distance(big, hole), 0.0f);
  EXPECT_FALSE(ring_min_nonadjacent_edge_distance({{0, 0}, {1, 0}, {0, 1}}));
  EXPECT_FLOAT_EQ(*ring_min_nonadjacent_edge_distance({{0, 0}, {10, 0}, {10, 1}, {0, 1}}), 1.0f);
  const auto inset = convex_ring_inset(big, 2.0f);
  ASSERT_TRUE(inset);
  EXPECT_NEAR(ring_area(*inset), 36.0f, 1e-3f);
  // Half the width leaves nothing, which is an empty ring; a concave ring gives no value at all.
  EXPECT_TRUE(convex_ring_inset(big, 5.0f)->empty());
  EXPECT_FALSE(convex_ring_inset({{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}, 0.1f));
  EXPECT_NEAR(*ring_inset_area_estimate(big, 2.0f), 36.0f, 1e-3f);
  EXPECT_FALSE(ring_inset_area_estimate({{0, 0}, {10, 0}, {0, 10}}, 1.0f));
}

TEST(RegionPrimitives, PeriodicImages) {
  RegionGeometry sq = polygon({{4, 4}, {6, 4}, {6, 6}, {4, 6}});
  const AxisBox box{0, 10, 0, 10};
  EXPECT_EQ(region_periodic_images(sq, {5, 5}, box, true, true, {}).size(), 25u);
  EXPECT_EQ(region_periodic_images(sq, {5, 5}, box, false, false, {}).size(), 1u);
  RegionGeometry circle;
  circle.center_angstrom = {1, 5};
  circle.radius_angstrom = {2, 0};
  // What comes back is the query shifted by one period, 9.5 - 10 = -0.5, not the circle's own edge
  // at x = -1.
  const Point2f near = region_nearest_boundary_image(circle, {9.5f, 5}, box, true, true, {});
  EXPECT_FLOAT_EQ(near[0], -0.5f);

  // The span in periods sizes the image search.
  EXPECT_EQ(region_periodic_span(sq, box, true, true, {}), (std::array<float, 2>{0.2f, 0.2f}));
  EXPECT_EQ(region_periodic_span(sq, box, true, false, {}), (std::array<float, 2>{0.2f, 0.0f}));
  circle.radius_angstrom = {50, 0};
  EXPECT_EQ(region_periodic_span(circle, box, true, true, {}),
            (std::array<float, 2>{10.0f, 10.0f}));
  // An oblique cell measures along its own edges: b leans by 45 degrees.
  const InPlaneCell cell{true, {0, 0}, {10, 0}, {10, 10}};
  // Along a the cell coordinate is (x - y) / 10, and x - y runs from -2 to 2 over the square,
  // hence 4 / 10. Along b it is y / 10, hence 2 / 10.
  const auto slanted = region_periodic_span(sq, box, true, true, cell);
  EXPECT_FLOAT_EQ(slanted[0], 0.4f);
  EXPECT_FLOAT_EQ(slanted[1], 0.2f);
}

}  // namespace
}  // namespace kelm::cg::membrane_regions_test
