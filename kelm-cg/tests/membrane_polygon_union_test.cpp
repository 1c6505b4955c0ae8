/*
 * Pins down the areas that several polygon and rectangle union methods give for small shapes whose
 * answers can be worked out by hand. The builders turn corner lists or centres into regions, which
 * are handed over as a list of pointers together with a clipping box. Where methods overlap in
 * scope, the same input goes through more than one, so that they check each other. An empty result
 * means that a method declines the input, which the tests keep apart from an area of zero.
 */
#include <gtest/gtest.h>

#include "kelm/cg/geometry/polygon_union.hpp"

namespace kelm::cg::membrane_polygon_union_test {
namespace {

const AxisBox kBox{-10, 10, -10, 10};

RegionGeometry polygon(VertexRing pts) {
  RegionGeometry g;
  g.shape = RegionGeometry::Shape::Polygon;
  g.points_angstrom = std::move(pts);
  return g;
}

// Placed by its centre, whereas square() is placed by its lower-left corner: rect(0.5, 0.5, 1, 1)
// covers the same ground as square(0, 0).
RegionGeometry rect(float cx, float cy, float w, float h) {
  RegionGeometry g;
  g.shape = RegionGeometry::Shape::Rectangle;
  g.center_angstrom = {cx, cy};
  g.size_angstrom = {w, h};
  return g;
}

// The list points into gs, so gs must outlive it. A temporary passed within a call lasts until the
// end of the full expression, which is long enough for the calls below.
RegionList ptrs(const std::vector<RegionGeometry>& gs) {
  RegionList p;
  for (const auto& g : gs) p.push_back(&g);
  return p;
}

VertexRing square(float x, float y, float s = 1) {
  return {{x, y}, {x + s, y}, {x + s, y + s}, {x, y + s}};
}

TEST(PolygonUnion, OverlappingSquaresByEveryMethod) {
  // The squares share a 0.5 × 0.5 corner, so the union is 1 + 1 - 0.25 = 1.75.
  const std::vector<RegionGeometry> two{polygon(square(0, 0)), polygon(square(0.5f, 0.5f))};
  EXPECT_FLOAT_EQ(*region_try_convex_polygon_union_area(ptrs(two), kBox), 1.75f);
  EXPECT_FLOAT_EQ(*region_try_simple_polygon_union_area(ptrs(two), kBox), 1.75f);
  EXPECT_FLOAT_EQ(*simple_polygon_union_area({square(0, 0), square(0.5f, 0.5f)}, kBox), 1.75f);
  EXPECT_FALSE(region_try_disjoint_simple_polygon_union_area(ptrs(two), kBox));
  const std::vector<RegionGeometry> mixed{rect(0.5f, 0.5f, 1, 1), polygon(square(0.5f, 0.5f))};
  EXPECT_FLOAT_EQ(*region_try_rectangle_simple_polygon_union_area(ptrs(mixed), kBox), 1.75f);
  // Two rectangles without a polygon, or a lone rectangle, are declined even though their area
  // would be easy to find.
  EXPECT_FALSE(region_try_rectangle_simple_polygon_union_area(
      ptrs({rect(0, 0, 1, 1), rect(3, 3, 1, 1)}), kBox));
  EXPECT_FALSE(region_try_rectangle_simple_polygon_union_area(ptrs({rect(0, 0, 1, 1)}), kBox));
}

TEST(PolygonUnion, ApplicabilityAndLimits) {
  // For a shape wholly outside the box the convex method answers 0, while the simple-polygon
  // method gives no answer.
  const std::vector<RegionGeometry> outside{polygon(square(20, 20))};
  EXPECT_EQ(*region_try_convex_polygon_union_area(ptrs(outside), kBox), 0.0f);
  EXPECT_FALSE(region_try_simple_polygon_union_area(ptrs(outside), kBox));
  // Both sides of the count limits: the convex method takes 12 polygons and declines 13, the
  // simple one takes 24 and declines 25. The copies coincide, so 24 of them must still measure 1.
  EXPECT_FALSE(region_try_convex_polygon_union_area(
      ptrs(std::vector<RegionGeometry>(13, polygon(square(0, 0)))), kBox));
  EXPECT_TRUE(region_try_convex_polygon_union_area(
      ptrs(std::vector<RegionGeometry>(12, polygon(square(0, 0)))), kBox));
  EXPECT_FALSE(region_try_simple_polygon_union_area(
      ptrs(std::vector<RegionGeometry>(25, polygon(square(0, 0)))), kBox));
  EXPECT_FLOAT_EQ(*region_try_simple_polygon_union_area(
                      ptrs(std::vector<RegionGeometry>(24, polygon(square(0, 0)))), kBox),
                  1.0f);

  // An L of 2 × 1 plus 1 × 1, area 3; its inward corner at (1, 1) rules out the convex method.
  const std::vector<RegionGeometry> ell{polygon({{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}})};
  EXPECT_FLOAT_EQ(*region_try_simple_polygon_union_area(ptrs(ell), kBox), 3.0f);
  EXPECT_FALSE(region_try_convex_polygon_union_area(ptrs(ell), kBox));

  const std::vector<RegionGeometry> bowtie{polygon({{0, 0}, {2, 2}, {2, 0}, {0, 2}})};
  EXPECT_FALSE(region_try_simple_polygon_union_area(ptrs(bowtie), kBox));
  // A self-crossing ring has no shoelace answer (its lobes would cancel).
  EXPECT_FALSE(region_try_disjoint_simple_polygon_union_area(ptrs(bowtie), kBox));

  // Sharing the edge x = 1 still counts as disjoint, but an overlap 0.001 wide does not.
  EXPECT_FLOAT_EQ(*region_try_disjoint_simple_polygon_union_area(
                      ptrs({polygon(square(0, 0)), polygon(square(1, 0))}), kBox),
                  2.0f);
  EXPECT_FALSE(region_try_disjoint_simple_polygon_union_area(
      ptrs({polygon(square(0, 0)), polygon(square(0.999f, 0))}), kBox));
}

TEST(PolygonUnion, AxisAlignedRectangles) {
  EXPECT_FLOAT_EQ(region_try_axis_aligned_rectangle_union_area({{0, 2, 0, 1}, {1, 3, 0, 1}}), 3.0f);
  EXPECT_FLOAT_EQ(region_try_axis_aligned_rectangle_union_area({{0, 1, 0, 1}, {0, 1, 1, 2}}), 2.0f);
  EXPECT_EQ(region_try_axis_aligned_rectangle_union_area({}), 0.0f);
}

TEST(PolygonUnion, SweepClipsEdgesCrossingTheBox) {
  // The triangle's sides cross y = 10 at x = 5 and 15: the part inside the
  // box is a trapezoid of area 150.
  const AxisBox box{0, 40, 0, 10};
  EXPECT_FLOAT_EQ(*simple_polygon_union_area({{{0, 0}, {20, 0}, {10, 20}}}, box), 150.0f);
  // Convex clipping agrees.
  const std::vector<RegionGeometry> tri{polygon({{0, 0}, {20, 0}, {10, 20}})};
  EXPECT_FLOAT_EQ(*region_try_convex_polygon_union_area(ptrs(tri), box), 150.0f);
  EXPECT_FLOAT_EQ(*region_try_simple_polygon_union_area(ptrs(tri), box), 150.0f);
  // A diamond crossing both box lines and a square overlapping it.
  const AxisBox band{-10, 10, -1, 1};
  // Within |y| ≤ 1 the diamond covers 10; the square adds 1 less the 0.75 they share, so both
  // methods should come to about 10.25.
  const float a =
      *simple_polygon_union_area({{{0, -3}, {3, 0}, {0, 3}, {-3, 0}}, square(2, -0.5f)}, band);
  const std::vector<RegionGeometry> both{polygon({{0, -3}, {3, 0}, {0, 3}, {-3, 0}}),
                                         polygon(square(2, -0.5f))};
  EXPECT_NEAR(a, *region_try_convex_polygon_union_area(ptrs(both), band), 1e-4f);
}

}  // namespace
}  // namespace kelm::cg::membrane_polygon_union_test
