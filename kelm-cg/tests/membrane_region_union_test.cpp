/*
 * Checks the area covered by a union of regions clipped to a box, from the dispatcher that picks a
 * method and names it down to the polygon overlay underneath. Small builders make the regions,
 * ptrs turns them into the pointer list the functions take, and answers are compared with
 * hand-worked areas, fine sampling or a second algorithm. A method that does not apply returns an
 * empty optional, which differs from an area of zero, and many checks exist to hold that
 * difference. Later tests feed seeded random rings to the fast union area and compare it with the
 * full overlay.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kelm/cg/geometry/exact_union.hpp"
#include "kelm/cg/geometry/polygon_overlay.hpp"
#include "kelm/cg/geometry/region_union.hpp"

namespace kelm::cg::membrane_region_union_test {
namespace {

using Shape = RegionGeometry::Shape;
// Order is min x, max x, min y, max y. The box is 20 by 20, with a perimeter of 80 that the grid
// error bound below relies on.
const AxisBox kBox{-10, 10, -10, 10};

RegionGeometry circle(float x, float y, float r) {
  RegionGeometry g;
  g.shape = Shape::Circle;
  g.center_angstrom = {x, y};
  g.radius_angstrom = {r, 0};
  return g;
}
RegionGeometry ellipse(float x, float y, float a, float b, float deg = 0) {
  RegionGeometry g;
  g.shape = Shape::Ellipse;
  g.center_angstrom = {x, y};
  g.radius_angstrom = {a, b};
  g.rotate_degrees = deg;
  return g;
}
// Placed by its centre, unlike square, which takes corners: rect(3, 0, 4, 2) covers x from 1 to 5
// and y from -1 to 1.
RegionGeometry rect(float x, float y, float w, float h, float deg = 0) {
  RegionGeometry g;
  g.shape = Shape::Rectangle;
  g.center_angstrom = {x, y};
  g.size_angstrom = {w, h};
  g.rotate_degrees = deg;
  return g;
}
// The ring stays open, with the first point not repeated; the overlay polygons made by closed
// further down do repeat it.
RegionGeometry polygon(VertexRing pts) {
  RegionGeometry g;
  g.shape = Shape::Polygon;
  g.points_angstrom = std::move(pts);
  return g;
}
// Gives a Polygon, not a Rectangle. The shape kind affects which union method answers, so swapping
// this for rect can change the expected label.
RegionGeometry square(float x0, float y0, float x1, float y1) {
  return polygon({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}});
}

// The list points into gs, so the vector has to stay alive and unchanged in size while the list is
// in use. That is why the tests keep their regions in named vectors.
RegionList ptrs(const std::vector<RegionGeometry>& gs) {
  RegionList p;
  for (const auto& g : gs) p.push_back(&g);
  return p;
}

// Fine sampling of the clipped union, the yardstick for exact answers.
float sampled(const std::vector<RegionGeometry>& gs, const AxisBox& box = kBox) {
  return region_union_grid_area(ptrs(gs), box, 0.02f);
}

TEST(RegionUnion, LabelsOfTheEarlyExits) {
  const auto e = region_union_area({}, kBox);
  EXPECT_EQ(e.method, "empty_region_union");
  EXPECT_TRUE(e.is_exact);
  EXPECT_FALSE(e.reported_error_bound_angstrom2);
  for (float cx : {25.0f, 15.0f}) {  // apart, and touching the box along x = 10
    const std::vector<RegionGeometry> gs{rect(cx, 0, 10, 10), rect(cx, 1, 10, 10)};
    const auto a = region_union_area(ptrs(gs), kBox);
    EXPECT_EQ(a.method, "empty_clipped_region_union") << cx;
    EXPECT_EQ(a.area_angstrom2, 0.0f);
  }
  const auto single = region_single_area(circle(30, 0, 2));
  EXPECT_EQ(single.method, "analytic_circle_buffered_64_segment");
  // The factor is the area of a 64-sided polygon in a unit circle, 32 * sin(2π / 64). This call
  // takes no box, so a circle centred at x = 30 keeps its whole area.
  EXPECT_FLOAT_EQ(single.area_angstrom2, 4 * 3.1365485f);
  EXPECT_FALSE(single.is_exact);
  // An inexact answer may come without a bound, so a missing bound must not be read as zero error.
  EXPECT_FALSE(single.reported_error_bound_angstrom2);
  EXPECT_EQ(region_single_area(square(0, 0, 2, 3)).area_angstrom2, 6.0f);
}

TEST(RegionUnion, AxisAlignedTestDecidesTheRectangleRoute) {
  struct Case {
    float deg;
    const char* label;
  };
  // Half turns count as axis-aligned, while angles just short of them do not. Near zero the sign
  // matters: -1e-7 takes the convex route although +1e-6 is accepted below. The area is the same
  // in all rows, x from -2 to 4 by 4 high, or 24.
  for (const Case c : {Case{180, "exact_axis_aligned_rectangle_union"},
                       Case{-180, "exact_axis_aligned_rectangle_union"},
                       Case{179.9999f, "exact_convex_polygon_union"},
                       Case{-1e-7f, "exact_convex_polygon_union"}}) {
    const std::vector<RegionGeometry> gs{rect(0, 0, 4, 4), rect(2, 0, 4, 4, c.deg)};
    const auto a = region_union_area(ptrs(gs), kBox);
    EXPECT_EQ(a.method, c.label) << c.deg;
    EXPECT_NEAR(a.area_angstrom2, 24.0f, 1e-3f);
    EXPECT_EQ(a.reported_error_bound_angstrom2, 0.0f);
  }
  EXPECT_TRUE(rotation_is_axis_aligned(1e-6f));
  EXPECT_FALSE(rotation_is_axis_aligned(1e-5f));
}

TEST(RegionUnion, ExactLabelsAndAreasAgreeWithSampling) {
  struct Case {
    std::vector<RegionGeometry> gs;
    const char* label;
  };
  // Overlap of two unit circles whose centres are 1 apart: 2.094 - 0.866 = 1.228. Their union is
  // then 6.283 - 1.228 = 5.055.
  const float lens = 2.0f * std::acos(0.5f) - 0.5f * std::sqrt(3.0f);
  // Small differences between rows select the method. Turning the rectangle by 30 degrees changes
  // the circle and rectangle label, an ellipse at 90 degrees still counts as rotated, and a circle
  // at x = 8 of radius 3 passes the box edge at 10 and gets the clipped label. In the last row two
  // overlapping circles and a distant concave polygon form separate components.
  const std::vector<Case> cases{
      {{circle(0, 0, 1), circle(1, 0, 1)}, "exact_circle_union"},
      {{circle(0, 0, 3), rect(3, 0, 4, 2)}, "exact_circle_axis_aligned_rectangle_union"},
      {{circle(0, 0, 3), rect(2, 1, 4, 2, 30)}, "exact_circle_rotated_rectangle_union"},
      {{circle(1, 8, 3), polygon({{0, 0}, {4, 1}, {2, 7}})}, "exact_circle_convex_polygon_union"},
      {{circle(0, 0, 3), polygon({{0, 0}, {5, 0}, {5, 5}, {3, 1}})},
       "exact_circle_simple_polygon_union"},
      {{ellipse(0, 0, 4, 2, 90), rect(2, 0, 4, 4)},
       "exact_rotated_ellipse_axis_aligned_rectangle_union"},
      {{ellipse(0, 0, 4, 2), rect(2, 0, 4, 4)},
       "exact_axis_aligned_ellipse_axis_aligned_rectangle_union"},
      {{ellipse(0, 0, 4, 2, 30), ellipse(2, 1, 3, 1, 70)}, "exact_rotated_ellipse_pair_union"},
      {{ellipse(0, 0, 4, 2), ellipse(2, 1, 3, 1)}, "exact_axis_aligned_ellipse_pair_union"},
      {{circle(0, 0, 3), ellipse(2, 1, 3, 1, 40)}, "exact_circle_oriented_ellipse_union"},
      {{circle(8, 0, 3), ellipse(7, 1, 3, 1, 40)}, "exact_clipped_circle_rotated_ellipse_union"},
      {{ellipse(0, 0, 4, 2, 20), rect(1, 1, 3, 2, 50)},
       "exact_oriented_ellipse_rotated_rectangle_union"},
      {{ellipse(0, 0, 4, 2, 20), square(0, 0, 6, 3)}, "exact_ellipse_convex_polygon_union"},
      {{ellipse(0, 0, 4, 2, 20), polygon({{0, 0}, {5, 0}, {5, 5}, {3, 1}})},
       "exact_ellipse_simple_polygon_union"},
      {{circle(0, 0, 3), rect(3, 0, 4, 2), rect(-3, 0, 4, 2)},
       "exact_circle_axis_aligned_rectangles_union"},
      {{circle(0, 0, 3), circle(3, 0, 2), rect(5, 8, 4, 6)},
       "exact_circles_axis_aligned_rectangle_union"},
      {{circle(0, 0, 3), circle(3, 0, 2), rect(3, 1, 4, 2), rect(-3, 0, 4, 2)},
       "exact_circles_axis_aligned_rectangles_union"},
      {{circle(0, 0, 3), rect(3, 0, 4, 2, 10), square(-5, -1, -2, 2)},
       "exact_circle_convex_polygons_union"},
      {{circle(-6, 0, 2), circle(6, 0, 2), square(-7, -1, 7, 1), square(-1, -5, 1, 5)},
       "exact_disjoint_circles_convex_polygons_union"},
      {{circle(0, 0, 3), polygon({{0, 0}, {4, 0}, {4, 4}, {2, 1}}),
        polygon({{0, 0}, {-2, 1}, {-4, 4}, {-4, 0}})},
       "exact_circle_simple_polygons_union"},
      {{ellipse(0, 0, 4, 2, 20), polygon({{0, 0}, {4, 0}, {4, 4}}),
        polygon({{0, 0}, {4, 4}, {0, 4}})},
       "exact_ellipse_simple_polygons_union"},
      {{ellipse(0, 0, 4, 2, 20), rect(3, 0, 4, 2), rect(-3, 0, 4, 2)},
       "exact_ellipse_axis_aligned_rectangles_union"},
      {{ellipse(-5, 0, 3, 2, 20), ellipse(5, 0, 3, 2, 70), rect(-4, 0, 4, 2), rect(4, 1, 4, 2)},
       "exact_disjoint_ellipses_axis_aligned_rectangles_union"},
      {{ellipse(0, 0, 4, 2, 20), rect(3, 0, 4, 2, 15), square(-5, -1, -2, 2)},
       "exact_ellipse_convex_polygons_union"},
      {{circle(0, 0, 3), ellipse(4, 0, 2, 1, 10), ellipse(-4, 0, 2, 1)},
       "exact_circle_disjoint_ellipses_union"},
      {{ellipse(0, 0, 4, 2, 10), circle(4, 0, 1), circle(-4, 0, 1)},
       "exact_ellipse_disjoint_circles_union"},
      {{circle(0, 0, 3), ellipse(4, 0, 2, 1, 10), rect(-3, 0, 3, 1, 10)},
       "exact_circle_disjoint_mixed_shapes_union"},
      {{circle(0, 0, 1), circle(1, 0, 1), polygon({{5, 5}, {8, 5}, {6, 6}, {8, 8}})},
       "exact_component_mixed_region_union"},
  };
  for (const auto& c : cases) {
    const auto a = region_union_area(ptrs(c.gs), kBox);
    EXPECT_EQ(a.method, c.label);
    EXPECT_TRUE(a.is_exact) << c.label;
    const float truth = sampled(c.gs);
    // The slack is one percent of the sampled area, but at least 0.01, so that small unions are
    // not held to less than the sampling can resolve.
    EXPECT_NEAR(a.area_angstrom2, truth, 0.01f * std::max(truth, 1.0f)) << c.label;
  }
  const std::vector<RegionGeometry> two{circle(0, 0, 1), circle(1, 0, 1)};
  EXPECT_NEAR(region_union_area(ptrs(two), kBox).area_angstrom2, 2 * 3.14159274f - lens, 1e-5f);
}

TEST(RegionUnion, LeadingCurveWithPolygonsAndDisjointShapes) {
  // The squares overlap the circle from either side, over x from 2 to 3 and -3 to -2, and stay
  // clear of each other.
  const RegionGeometry c = circle(0, 0, 3), p1 = square(2, -1, 5, 1), p2 = square(-5, -1, -2, 1);
  // Both shapes overlap the circle, whose radius is 3, but not the squares. "Disjoint" in the
  // labels therefore concerns the added shapes against the polygons, not against the leading
  // curve.
  const RegionGeometry top = ellipse(0, 3.5f, 2, 1), bottom = rect(0, -3.5f, 3, 1.5f);
  struct Case {
    std::vector<RegionGeometry> gs;
    const char* label;
  };
  const std::vector<Case> cases{
      {{c, p1, p2, top}, "exact_circle_convex_polygons_disjoint_ellipses_union"},
      {{c, p1, p2, top, bottom}, "exact_circle_convex_polygons_disjoint_mixed_shapes_union"},
      // The ellipse touching a square along its top edge still qualifies.
      {{c, p1, p2, ellipse(3.5f, 2, 1.5f, 1)},
       "exact_circle_convex_polygons_disjoint_ellipses_union"},
      {{ellipse(0, 0, 3, 2, 10), p1, p2, circle(0, 3.5f, 1)},
       "exact_ellipse_convex_polygons_disjoint_circles_union"},
  };
  for (const auto& k : cases) {
    const auto a = region_union_area(ptrs(k.gs), kBox);
    EXPECT_EQ(a.method, k.label);
    const float truth = sampled(k.gs);
    EXPECT_NEAR(a.area_angstrom2, truth, 0.01f * truth) << k.label;
  }
  // An ellipse outside the box is passed over as long as another one remains inside. If it is the
  // only ellipse, the method declines.
  const std::vector<RegionGeometry> outside{c, p1, p2, top, ellipse(30, 30, 2, 1)};
  EXPECT_TRUE(region_try_circle_convex_polygons_disjoint_ellipses_union_area(ptrs(outside), kBox));
  const std::vector<RegionGeometry> only_outside{c, p1, p2, ellipse(30, 30, 2, 1)};
  EXPECT_FALSE(
      region_try_circle_convex_polygons_disjoint_ellipses_union_area(ptrs(only_outside), kBox));
  // This ellipse spans x from 3 to 5 and runs through the right-hand square, which breaks the
  // disjointness the method needs.
  const std::vector<RegionGeometry> hits_polygon{c, p1, p2, ellipse(4, 0, 1, 2)};
  EXPECT_FALSE(
      region_try_circle_convex_polygons_disjoint_ellipses_union_area(ptrs(hits_polygon), kBox));
  // The notch at (-4, 0) makes this polygon concave, and the method takes convex ones.
  const std::vector<RegionGeometry> concave{
      c, p1, polygon({{-6, -1}, {-2, -1}, {-4, 0}, {-2, 1}, {-6, 1}}), top};
  EXPECT_FALSE(region_try_circle_convex_polygons_disjoint_ellipses_union_area(ptrs(concave), kBox));
  // The mixed method wants more than one kind of added shape. With two ellipses it declines, and
  // the method for ellipses answers instead.
  const std::vector<RegionGeometry> two_ellipses{c, p1, p2, top, ellipse(0, -3.5f, 2, 1)};
  EXPECT_FALSE(region_try_convex_polygons_disjoint_mixed_shapes_union_area(ptrs(two_ellipses), kBox,
                                                                           "circle"));
  EXPECT_TRUE(
      region_try_circle_convex_polygons_disjoint_ellipses_union_area(ptrs(two_ellipses), kBox));
  // A second circle makes the method decline even though it lies well away from everything else.
  const std::vector<RegionGeometry> two_circles{c, circle(0, 8, 1), p1, p2, top};
  EXPECT_FALSE(
      region_try_circle_convex_polygons_disjoint_ellipses_union_area(ptrs(two_circles), kBox));
}

TEST(RegionUnion, PrimaryAndDisjointMethodsDecline) {
  std::vector<RegionGeometry> many{circle(0, 0, 3)};
  // Centres are 1.1 apart and half-widths 0.4, so neighbours keep a gap of 0.3. All lie near y =
  // 8, clear of the circle.
  for (int i = 0; i < 17; ++i) many.push_back(ellipse(-9.5f + i * 1.1f, 8, 0.4f, 0.3f));
  EXPECT_FALSE(region_try_circle_disjoint_ellipses_union_area(ptrs(many), kBox));
  // Leaves the circle and 16 ellipses, with no two touching, for the general disjoint method.
  many.resize(17);
  EXPECT_TRUE(region_try_disjoint_mixed_region_union_area(ptrs(many), kBox));
  // Both added shapes are rectangles, so there is no mixture and the mixed method declines.
  const std::vector<RegionGeometry> one_kind{circle(0, 0, 3), rect(3, 0, 2, 2, 10),
                                             rect(-3, 0, 2, 2, 10)};
  EXPECT_FALSE(region_try_circle_disjoint_mixed_shapes_union_area(ptrs(one_kind), kBox));
  const std::vector<RegionGeometry> far{circle(30, 0, 1), square(20, 20, 25, 25),
                                        ellipse(-40, 0, 2, 1)};
  // Nothing reaches the box, and the answer is a real zero. An empty optional would fail this
  // comparison.
  EXPECT_EQ(region_try_disjoint_mixed_region_union_area(ptrs(far), kBox), 0.0f);
  // The outer centres are 2 apart with radii of 2, so all three overlap and there is just one
  // component, leaving nothing to split.
  const std::vector<RegionGeometry> three{circle(0, 0, 2), circle(1, 0, 2), circle(2, 0, 2)};
  EXPECT_FALSE(region_try_component_mixed_region_union_area(ptrs(three), kBox));
  // Side-by-side squares share an edge: bounds only touch, nothing measured.
  EXPECT_TRUE(regions_proven_disjoint(square(0, 0, 1, 1), square(1, 0, 2, 1), kBox));
  EXPECT_FALSE(regions_proven_disjoint(square(0, 0, 1, 1), square(0.5f, 0, 2, 1), kBox));
  // Pairs whose bounding boxes overlap: shapes sharing a good disc are
  // settled without a pair union, and the answers stay those of the union.
  const struct {
    RegionGeometry a, b;
    bool disjoint;
  } pairs[] = {
      {circle(0, 0, 2), circle(1, 0, 2), false},
      {circle(0, 0, 2), circle(3, 3, 2), true},  // diagonal neighbours
      {ellipse(0, 0, 6, 0.5f, 30), ellipse(0, 0, 6, 0.5f, -30), false},
      {ellipse(0, 0, 6, 0.5f, 45), rect(3, -3, 2, 2), true},
      {rect(0, 0, 8, 1, 20), polygon({{2, -3}, {5, -3}, {4, 3}}), false},
      {circle(-9, 0, 2), circle(-9, 0.5f, 2), false},  // overlapping across the box's edge
  };
  // The second pair shows why boxes are not enough: they overlap from 1 to 2 on both axes, yet the
  // centres are 4.24 apart and the radii add up to 4.
  for (const auto& p : pairs) EXPECT_EQ(regions_proven_disjoint(p.a, p.b, kBox), p.disjoint);
}

TEST(RegionUnion, CircleAndEllipseMethodEdges) {
  // Taking gs by value keeps the regions alive until the method has returned, so the pointers from
  // ptrs stay valid.
  const auto one = [](std::vector<RegionGeometry> gs, UnionMethod m) { return m(ptrs(gs), kBox); };
  // Radius 0: the rectangle's clipped area, whatever its rotation.
  EXPECT_NEAR(*one({circle(0, 0, 0), rect(0, 0, 2, 3, 30)},
                   region_try_circle_axis_aligned_rectangle_union_area),
              6, 1e-4);
  EXPECT_FALSE(one({circle(0, 0, 2), rect(30, 0, 2, 3)},
                   region_try_circle_axis_aligned_rectangle_union_area));
  // The rectangle starts exactly at x = 10. Touching the box from outside is treated like missing
  // it, as with the one at x = 30.
  EXPECT_FALSE(one({circle(0, 0, 2), rect(11, 0, 2, 3)},
                   region_try_circle_axis_aligned_rectangle_union_area));
  const RegionGeometry bow = polygon({{0, 0}, {2, 2}, {2, 0}, {0, 2}});
  EXPECT_FALSE(one({circle(0, 0, 2), bow}, region_try_circle_simple_polygon_union_area));
  EXPECT_FALSE(
      one({circle(0, 0, 2), square(20, 20, 22, 22)}, region_try_circle_simple_polygon_union_area));
  // Unlike the single-polygon method just above, this one accepts polygons that lie outside the
  // box and returns the circle's own area.
  EXPECT_NEAR(*one({circle(0, 0, 2), square(20, 20, 22, 22), square(-30, 0, -25, 2)},
                   region_try_circle_convex_polygons_union_area),
              4 * 3.14159274f, 1e-4);
  // Twelve polygons are accepted and a thirteenth is not. The extra square is convex and clear of
  // the others, so the count alone makes the difference.
  std::vector<RegionGeometry> twelve{circle(0, 0, 2)};
  for (int i = 0; i < 12; ++i) twelve.push_back(square(-9 + i * 1.5f, -1, -8 + i * 1.5f, 1));
  EXPECT_TRUE(region_try_circle_convex_polygons_union_area(ptrs(twelve), kBox));
  twelve.push_back(square(0, 5, 1, 6));
  EXPECT_FALSE(region_try_circle_convex_polygons_union_area(ptrs(twelve), kBox));
  // Tangent to the box edge counts as inside; crossing it does not.
  EXPECT_TRUE(
      one({circle(8, 0, 2), rect(0, 0, 2, 2, 30)}, region_try_circle_rotated_rectangle_union_area));
  // The circle now reaches x = 10.5, past the edge.
  EXPECT_FALSE(one({circle(8.5f, 0, 2), rect(0, 0, 2, 2, 30)},
                   region_try_circle_rotated_rectangle_union_area));
  // An ellipse without area leaves the polygon's clipped area.
  EXPECT_NEAR(
      *one({ellipse(0, 0, 2, 0), square(0, 0, 2, 2)}, region_try_ellipse_simple_polygon_union_area),
      4, 1e-5);
  EXPECT_NEAR(
      *one({ellipse(0, 0, 2, 0), square(0, 0, 2, 2)}, region_try_ellipse_convex_polygon_union_area),
      4, 1e-5);
  // With several rectangles an ellipse without area makes the method decline, where the two
  // polygon methods above return the polygon's area.
  EXPECT_FALSE(one({ellipse(0, 0, 2, 0), rect(0, 0, 2, 2), rect(3, 0, 2, 2)},
                   region_try_ellipse_axis_aligned_rectangles_union_area));
  // Inside the box only when rotated: the rotated route declines.
  EXPECT_FALSE(one({circle(0, 0, 1), ellipse(0, 5, 9, 1, 90)},
                   region_try_circle_oriented_ellipse_union_area));
  // The unrotated ellipse runs to x = 14, beyond the box, and is still measured. The one turned by
  // 90 degrees above reaches y = 14 and is declined.
  EXPECT_TRUE(
      one({circle(0, 0, 1), ellipse(5, 0, 9, 1)}, region_try_circle_oriented_ellipse_union_area));
  // A half turn leaves the rectangle axis-aligned, so the rotated-rectangle method declines it.
  EXPECT_FALSE(one({ellipse(0, 0, 2, 1, 30), rect(0, 0, 2, 2, 180)},
                   region_try_oriented_ellipse_rotated_rectangle_union_area));
  EXPECT_NEAR(*one({ellipse(0, 0, 2, 1, 30), square(20, 20, 22, 22), square(-30, 0, -25, 2)},
                   region_try_ellipse_convex_polygons_union_area),
              2 * 3.14159274f, 1e-3);
}

TEST(RegionUnion, SelfCrossingPolygonsGetNoShoelaceArea) {
  // Lobes of 1.5 and 13.5 Å² turning opposite ways: the shoelace sum would
  // give 12, the covered area is 15.
  const RegionGeometry bow = polygon({{0, 0}, {6, 6}, {6, 0}, {0, 2}});
  EXPECT_FALSE(region_clipped_area(bow, kBox));
  const std::vector<RegionGeometry> apart{bow, polygon({{-8, -8}, {-6, -8}, {-7, -6}})};
  // One ring that cannot be measured makes the whole sum decline, even though the triangle beside
  // it is fine. The dispatcher then falls back to an inexact route and gets 15 + 2.
  EXPECT_FALSE(region_try_disjoint_simple_polygon_union_area(ptrs(apart), kBox));
  const auto a = region_union_area(ptrs(apart), kBox);
  EXPECT_FALSE(a.is_exact);
  EXPECT_NEAR(a.area_angstrom2, 15.0f + 2.0f, 1e-4f);
}

TEST(RegionUnion, FallbacksReportTheirBounds) {
  const RegionGeometry l1 = polygon({{-6, -6}, {2, -6}, {2, -2}, {-2, -2}, {-2, 2}, {-6, 2}});
  // The same L moved by (2, 2). The two overlap each other and the circle, and no exact method
  // answers for this set.
  const RegionGeometry l2 = polygon({{-4, -4}, {4, -4}, {4, 0}, {0, 0}, {0, 4}, {-4, 4}});
  const std::vector<RegionGeometry> poly{l1, l2, circle(1, 1, 3)};
  const auto p = region_union_area(ptrs(poly), kBox);
  EXPECT_EQ(p.method, "geo_polygonized_boolean_region_union");
  EXPECT_FALSE(p.is_exact);
  EXPECT_LE(*p.reported_error_bound_angstrom2, 0.02f * std::max(p.area_angstrom2, 1.0f));
  EXPECT_NEAR(p.area_angstrom2, sampled(poly), 0.01f * p.area_angstrom2);
  std::vector<RegionGeometry> grid = poly;
  // Three points on one line enclose nothing. The polygonised union declines such a ring, which
  // pushes the dispatcher on to the grid.
  grid.push_back(polygon({{0, 0}, {1, 1}, {2, 2}}));
  const auto g = region_union_area(ptrs(grid), kBox);
  EXPECT_EQ(g.method, "adaptive_region_union_grid_fine_0.50A");
  // 0.25 is the area of a single 0.5 Å cell.
  EXPECT_GE(*g.reported_error_bound_angstrom2, 0.25f);
  // The flat polygon adds no area, so both routes measure the same union and may differ by no more
  // than the grid's own bound.
  EXPECT_NEAR(g.area_angstrom2, p.area_angstrom2, *g.reported_error_bound_angstrom2);
}

TEST(PolygonOverlay, PolygonisedUnionAndGrid) {
  const std::vector<RegionGeometry> one{circle(0, 0, 2)};
  // The factor is the area of a 256-sided polygon in a unit circle, 128 * sin(2π / 256), a little
  // below π.
  EXPECT_NEAR(*region_polygonized_union_area(ptrs(one), kBox), 3.1412773f * 4, 1e-4);
  const std::vector<RegionGeometry> twice{circle(0, 0, 2), circle(0, 0, 2)};
  EXPECT_NEAR(*region_polygonized_union_area(ptrs(twice), kBox), 3.1412773f * 4, 1e-4);
  const std::vector<RegionGeometry> outside{circle(30, 0, 2)};
  EXPECT_EQ(*region_polygonized_union_area(ptrs(outside), kBox), 0.0f);
  for (const auto& bad : {circle(0, 0, 0), ellipse(0, 0, 2, 0), rect(0, 0, 0, 2),
                          polygon({{0, 0}, {1, 1}, {2, 2}})}) {
    // One shape without area spoils the whole call, although the circle next to it could be
    // measured.
    const std::vector<RegionGeometry> gs{circle(0, 0, 2), bad};
    EXPECT_FALSE(region_polygonized_union_area(ptrs(gs), kBox));
  }
  // This box has no width.
  EXPECT_FALSE(region_polygonized_union_area(ptrs(one), {0, 0, -1, 1}));
  const AxisBox narrow{0, 1, 0, 1};
  const std::vector<RegionGeometry> big{rect(0, 0, 10, 10)};
  // The rectangle covers the whole box. A step of 2.5 puts the first centre at 1.25, outside the
  // box, so nothing is counted. With 1.5 the centre at 0.75 counts as a full cell of 2.25, more
  // than the box's area of 1.
  EXPECT_EQ(region_union_grid_area(ptrs(big), narrow, 2.5f), 0.0f);
  EXPECT_EQ(region_union_grid_area(ptrs(big), narrow, 1.5f), 2.25f);  // one column of centres
  // Half the diagonal of a 0.5 Å cell, about 0.354. With no regions the bound comes from the box
  // outline alone, whose length is 80.
  const float h = 0.5f * 1.4142135f * 0.5f;
  EXPECT_FLOAT_EQ(region_union_grid_error_bound({}, kBox, 0.5f), 3.1415927f * h * h + 2 * h * 80);
}

TEST(PolygonOverlay, InsetDifference) {
  const VertexRing sq{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  EXPECT_NEAR(*polygon_inset_difference_area(sq, {}, 1.0f), 64.0f, 1e-4);
  EXPECT_NEAR(*polygon_inset_difference_area(sq, {}, 1e-6f), 100.0f, 1e-4);
  // An inset of more than half the width leaves nothing. That is an area of zero, not a refusal;
  // refusals are for rings of fewer than three points, as at the end.
  EXPECT_EQ(*polygon_inset_difference_area(sq, {}, 6.0f), 0.0f);
  // A hole at the centre grown by 1 with rounded corners; the corners are
  // chords of 0.2 rad, a 32-gon short of the disc by 0.02.
  const VertexRing hole{{4, 4}, {6, 4}, {6, 6}, {4, 6}};
  const float grown = 4 + 4 * 2 + 3.14159274f;
  EXPECT_NEAR(*polygon_inset_difference_area(sq, {hole}, 1.0f), 64.0f - grown + 0.0202f, 1e-3f);
  EXPECT_FALSE(polygon_inset_difference_area({{0, 0}, {1, 1}}, {}, 1.0f));
  EXPECT_FALSE(polygon_inset_difference_area(sq, {{{0, 0}, {1, 1}}}, 1.0f));
}

// Overlay rings repeat their first point at the end, so a ring of n vertices holds n + 1 points.
// The rings must not be empty, since front is read.
OverlayPolygon closed(std::vector<Point2d> r, std::vector<std::vector<Point2d>> holes = {}) {
  r.push_back(r.front());
  for (auto& h : holes) h.push_back(h.front());
  return {std::move(r), std::move(holes)};
}
OverlayPolygon sq(double x0, double y0, double x1, double y1) {
  return closed({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}});
}

// The union's area within the box from the full overlay.
double overlay_area(const PolygonSet& set, const AxisBox& b) {
  // Merging comes first, so that ground covered by several polygons counts once when the result is
  // cut to the box.
  const PolygonSet u = polygon_overlay(set, {}, OverlayOp::Union);
  return polygon_set_area(
      polygon_overlay(u, {sq(b.min_x, b.min_y, b.max_x, b.max_y)}, OverlayOp::Intersection));
}

TEST(PolygonUnionArea, SharedEdgesTouchesAndHoles) {
  const AxisBox box{0, 10, 0, 10};
  // The outline is 8 by 8 and runs counter-clockwise, the hole is 4 by 4 and runs clockwise.
  const OverlayPolygon frame =
      closed({{1, 1}, {9, 1}, {9, 9}, {1, 9}}, {{{3, 3}, {3, 7}, {7, 7}, {7, 3}}});
  const struct {
    // The areas can be checked by hand. In "half-shared side" the squares share an edge but no
    // ground: 4 + 2 * 3 = 10. In "side on the box, inside" the second rectangle adds its 3 less
    // the 1 already covered. Filling half the hole returns 8 of its 16, leaving 64 - 8.
    const char* what;
    PolygonSet set;
    double area;
  } cases[] = {
      {"twice the same square", {sq(1, 1, 3, 3), sq(1, 1, 3, 3)}, 4},
      {"squares side by side", {sq(1, 1, 3, 3), sq(3, 1, 5, 3)}, 8},
      {"half-shared side", {sq(1, 1, 3, 3), sq(3, 2, 5, 5)}, 10},
      {"vertex on a side", {sq(1, 1, 3, 3), closed({{3, 2}, {5, 0.5}, {5, 3.5}})}, 4 + 3},
      {"side on the box, inside", {sq(0, 2, 3, 4), sq(1, 3, 2, 6)}, 6 + 2},
      {"side on the box, outside", {sq(-2, 2, 0, 4)}, 0},
      {"along the whole box", {sq(0, 0, 10, 5), sq(0, 5, 10, 10)}, 100},
      {"around the box", {sq(-5, -5, 15, 15)}, 100},
      {"crossing the box", {sq(-5, -5, 5, 5), sq(8, 8, 20, 9)}, 25 + 2},
      {"hole", {frame}, 64 - 16},
      {"hole half filled", {frame, sq(3, 3, 5, 7)}, 64 - 8},
      {"hole exactly filled", {frame, sq(3, 3, 7, 7)}, 64},
  };
  for (const auto& c : cases) {
    const auto a = polygon_union_area_in_box(c.set, box);
    ASSERT_TRUE(a) << c.what;
    EXPECT_NEAR(*a, c.area, 1e-12) << c.what;
    EXPECT_NEAR(*a, overlay_area(c.set, box), 1e-9) << c.what;
  }
  // The diagonals cross at (3, 3), so the union area is refused and the ring is reported as not
  // simple.
  const PolygonSet bow{closed({{1, 1}, {5, 5}, {5, 1}, {1, 5}})};
  EXPECT_FALSE(polygon_union_area_in_box(bow, box));
  EXPECT_FALSE(polygon_ring_is_simple(bow[0].exterior));
  EXPECT_TRUE(polygon_ring_is_simple(frame.exterior));
}

// Random stars and boxes on a half-Å lattice, so that edges and vertices
// often coincide, against the full overlay.
TEST(PolygonUnionArea, MatchesTheOverlay) {
  // A fixed seed repeats the same draws on every run. The multiplication wraps in unsigned
  // arithmetic, and the top 53 bits divided by 2^53 give a fraction from 0 up to but not including
  // 1.
  std::uint64_t seed = 45;
  const auto uniform = [&seed](double lo, double hi) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return lo + (hi - lo) * static_cast<double>(seed >> 11) / 9007199254740992.0;
  };
  // Doubling, rounding and halving snaps to steps of 0.5: 1.3 becomes 2.6, then 3, then 1.5.
  const auto lattice = [&](double lo, double hi) { return std::round(uniform(lo, hi) * 2) / 2; };
  for (int trial = 0; trial < 300; ++trial) {
    PolygonSet set;
    const int n = 1 + static_cast<int>(uniform(0, 8));
    for (int k = 0; k < n; ++k) {
      const double cx = lattice(-8, 8), cy = lattice(-8, 8);
      if (uniform(0, 1) < 0.4) {
        set.push_back(sq(cx, cy, cx + lattice(0.5, 8), cy + lattice(0.5, 8)));
        continue;
      }
      // Regular (convex) polygons of many sides, or stars of few.
      std::vector<Point2d> r;
      const int m = 3 + static_cast<int>(uniform(0, 40));
      const double r0 = uniform(0.5, 6);
      // Angles only increase around the centre, in steps of at most 120 degrees, so a ring cannot
      // cross itself whatever its radii. The check that an area is returned depends on this.
      for (int i = 0; i < m; ++i) {
        const double t = 6.283185307179586 * i / m, rad = m > 12 ? r0 : r0 * uniform(0.4, 1);
        r.push_back({cx + rad * std::cos(t), cy + rad * std::sin(t)});
      }
      set.push_back(closed(r));
    }
    // The lower limits are at most -2 and the upper at least 2, so the box is at least 4 Å wide
    // and high.
    const AxisBox box{static_cast<float>(lattice(-10, -2)), static_cast<float>(lattice(2, 10)),
                      static_cast<float>(lattice(-10, -2)), static_cast<float>(lattice(2, 10))};
    const auto a = polygon_union_area_in_box(set, box);
    ASSERT_TRUE(a) << trial;
    const double want = overlay_area(set, box);
    // The added constant covers sets that miss the box, where a purely relative tolerance would be
    // zero.
    EXPECT_NEAR(*a, want, 1e-9 * want + 1e-9) << trial;
  }
}

// Rings of thousands of points, whose crossings are searched in longer
// stretches: wavy discs against the overlay, and one vertex pulled across
// the ring makes it not simple.
TEST(PolygonUnionArea, LongRings) {
  // The radius swings by 5 percent in 37 waves, so the ring is concave in many places but does not
  // cross itself.
  const auto wavy = [](double cx, double cy, double r0, int m) {
    std::vector<Point2d> r;
    for (int i = 0; i < m; ++i) {
      const double t = 6.283185307179586 * i / m, rad = r0 * (1 + 0.05 * std::sin(37 * t));
      r.push_back({cx + rad * std::cos(t), cy + rad * std::sin(t)});
    }
    return r;
  };
  const AxisBox box{-9, 9, -8, 8};
  for (const int m : {300, 5000, 70000}) {
    const PolygonSet set{closed(wavy(-2, 0, 6, m)), closed(wavy(3, 1, 5, m / 3)), sq(-1, -9, 1, 9)};
    const auto a = polygon_union_area_in_box(set, box);
    ASSERT_TRUE(a) << m;
    const double want = overlay_area(set, box);
    EXPECT_NEAR(*a, want, 1e-9 * want) << m;
    auto r = wavy(0, 0, 5, m);
    EXPECT_TRUE(polygon_ring_is_simple(closed(r).exterior)) << m;
    // The vertex near 120 degrees moves out beyond the ring's left side, and its two edges cut
    // through the stretch in between. The ring is still open here, so no closing copy needs to
    // change with it.
    r[m / 3] = {-6, 0.01};
    EXPECT_FALSE(polygon_ring_is_simple(closed(r).exterior)) << m;
  }
}

// Facts handed in for the exteriors, and a workspace reused from other
// calls, give the bits of a fresh measure that looks at every ring itself.
// Smallest vertex triangle and convexity of a closed ring, one vertex at a
// time: the reference for the facts pass, which takes two at once.
std::pair<double, bool> plain_turn_facts(const std::vector<Point2d>& r) {
  // Leaves out the closing point, which repeats the first vertex.
  const std::size_t n = r.size() - 1;
  // Twice the signed area of the triangle a, b, p, positive when p lies to the left of the line
  // from a to b.
  const auto left_of = [](const Point2d& a, const Point2d& b, const Point2d& p) {
    return (b[0] - a[0]) * (p[1] - a[1]) - (p[0] - a[0]) * (b[1] - a[1]);
  };
  double lo = INFINITY;
  bool left = true;
  std::vector<int> signs;
  for (std::size_t i = 0; i < n; ++i) {
    const Point2d &p = r[(i + n - 1) % n], &q = r[i], &s = r[(i + 1) % n];
    // The comparison is strict, so a vertex in the middle of a straight side already makes the
    // ring not convex.
    left = left && left_of(p, q, s) > 0.0;
    const double area = std::fabs(left_of(p, q, i + 1 < n ? s : r[n])) * 0.5;
    if (area < lo) lo = area;
    // Records whether each edge heads right or left. Vertical edges have no such direction and are
    // skipped.
    if (s[0] != q[0]) signs.push_back(s[0] > q[0] ? 1 : -1);
  }
  int flips = 0;
  // Left turns alone do not prove convexity: a pentagram turns left at each point but goes round
  // twice, giving four changes of direction. A convex ring goes right once and left once, so it
  // has two.
  for (std::size_t i = 0; i < signs.size(); ++i) flips += signs[i] != signs[(i + 1) % signs.size()];
  return {lo, left && flips == 2};
}

TEST(PolygonUnionArea, RingFactsAndReuseKeepTheBits) {
  std::uint64_t seed = 4545;
  const auto uniform = [&seed](double lo, double hi) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return lo + (hi - lo) * static_cast<double>(seed >> 11) / 9007199254740992.0;
  };
  std::vector<std::pair<PolygonSet, AxisBox>> sets;
  for (int trial = 0; trial < 200; ++trial) {
    PolygonSet set;
    const int n = 1 + static_cast<int>(uniform(0, 10));
    for (int k = 0; k < n; ++k) {
      const double cx = uniform(-8, 8), cy = uniform(-8, 8), r0 = uniform(0.5, 6);
      // Regular polygons of many sides, stars, and now and then a
      // vertex doubled back onto a side (a triangle of no area).
      const int m = 3 + static_cast<int>(uniform(0, 60));
      const bool star = uniform(0, 1) < 0.4;
      std::vector<Point2d> r;
      for (int i = 0; i < m; ++i) {
        const double t = 6.283185307179586 * i / m, rad = star ? r0 * uniform(0.3, 1) : r0;
        r.push_back({cx + rad * std::cos(t), cy + rad * std::sin(t)});
      }
      // Inserts the midpoint of the first side as a vertex of its own, which gives a turn of
      // practically no area.
      if (m > 4 && uniform(0, 1) < 0.15)
        r.insert(r.begin() + 1, {(r[0][0] + r[1][0]) / 2, (r[0][1] + r[1][1]) / 2});
      set.push_back(closed(r));
    }
    const AxisBox box{static_cast<float>(uniform(-12, -2)), static_cast<float>(uniform(2, 12)),
                      static_cast<float>(uniform(-12, -2)), static_cast<float>(uniform(2, 12))};
    sets.push_back({std::move(set), box});
  }
  std::vector<std::optional<double>> fresh;
  // All sets are measured once before the comparison loop, so the later calls follow work on other
  // sets and anything carried over between calls would show up as different bits.
  for (const auto& [set, box] : sets) fresh.push_back(polygon_union_area_in_box(set, box));
  int convex = 0, flat = 0;
  for (std::size_t t = 0; t < sets.size(); ++t) {
    const auto& [set, box] = sets[t];
    // One entry for each polygon, in the order of the set, describing its exterior.
    std::vector<std::optional<RingFacts>> facts;
    for (const auto& p : set) {
      const RingFacts f = polygon_ring_facts(p.exterior);
      double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
      for (const auto& q : p.exterior)
        x0 = std::min(x0, q[0]), x1 = std::max(x1, q[0]), y0 = std::min(y0, q[1]),
        y1 = std::max(y1, q[1]);
      EXPECT_TRUE(f.finite && f.min_x == x0 && f.max_x == x1 && f.min_y == y0 && f.max_y == y1);
      // The smallest turn decides whether simplification drops a vertex.
      const bool drops = polygon_simplify(p, 1e-7).exterior.size() != p.exterior.size();
      EXPECT_EQ(f.min_turn_area < 1e-7, drops) << t;
      const auto [lo, is_convex] = plain_turn_facts(p.exterior);
      // Compared without tolerance, so the arithmetic in plain_turn_facts has to stay the same as
      // in the function it checks, down to the rounding.
      EXPECT_EQ(f.min_turn_area, lo) << t;
      EXPECT_EQ(f.convex, is_convex) << t;
      convex += f.convex, flat += drops;
      facts.push_back(f);
    }
    const auto with = polygon_union_area_in_box(set, box, facts);
    const auto again = polygon_union_area_in_box(set, box);
    // A set may be declined, and then all three calls have to decline it. Stopping here also makes
    // the dereferences below valid.
    ASSERT_EQ(with.has_value(), fresh[t].has_value()) << t;
    ASSERT_EQ(again.has_value(), fresh[t].has_value()) << t;
    if (fresh[t]) {
      EXPECT_EQ(*with, *fresh[t]) << t;
      EXPECT_EQ(*again, *fresh[t]) << t;
    }
  }
  // Guards the test itself: if the generator stopped producing convex or flat rings, the
  // comparisons above would pass without covering them.
  EXPECT_GT(convex, 100);
  EXPECT_GT(flat, 10);
  // A coordinate that is not finite, in either lane.
  for (std::size_t at = 1; at < 4; ++at) {
    // The loop spoils the y of point 1, the x of point 2 and the y of point 3 in turn. Point 0 is
    // left alone, as closed would copy it to the end.
    std::vector<Point2d> r{{0, 0}, {4, 0}, {5, 3}, {2, 5}, {-1, 3}};
    r[at][at % 2] = at == 3 ? INFINITY : NAN;
    EXPECT_FALSE(polygon_ring_facts(closed(r).exterior).finite) << at;
  }
}

}  // namespace
}  // namespace kelm::cg::membrane_region_union_test
