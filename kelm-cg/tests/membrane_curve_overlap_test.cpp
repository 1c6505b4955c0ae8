/*
 * Compares computed overlap areas of two ellipses inside a box with a brute-force count of sample
 * points, and the specialised routines with one another. The sampling reference shares no code
 * with the routines under test, so agreement is real evidence, but it is coarse and needs a loose
 * tolerance. Closed-form areas and exact zeros cover what sampling cannot pin down. The last test
 * fixes the tie and crossing rules of the boundary curves.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "kelm/cg/geometry/curve_overlap.hpp"

namespace kelm::cg::membrane_curve_overlap_test {
namespace {

// Order is low x, high x, low y, high y, as brute reads it.
const Rect4f kBox{-20, 20, -20, 20};

// Turns the offset by minus the rotation into the ellipse's own axes. The rim counts as inside.
// Both semi-axes must be nonzero because the code divides by their squares.
bool in_ellipse(const EllipseShape& e, double x, double y) {
  const double t = e.rotate_degrees * M_PI / 180.0;
  const double dx = x - e.cx, dy = y - e.cy;
  const double u = dx * std::cos(t) + dy * std::sin(t), v = -dx * std::sin(t) + dy * std::cos(t);
  return u * u / (double(e.a) * e.a) + v * v / (double(e.b) * e.b) <= 1.0;
}

// Midpoint-rule overlap inside the box, as an independent reference.
double brute(const EllipseShape& e1, const EllipseShape& e2, const Rect4f& box) {
  // For kBox a cell is 40 / 1500, about 0.027 wide, and each test costs 2.25 million samples.
  const int n = 1500;
  const double lx = box[0], ly = box[2], sx = (box[1] - box[0]) / double(n),
               sy = (box[3] - box[2]) / double(n);
  long hits = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      // Sampling at cell centres rather than corners avoids a bias towards the low edges.
      const double x = lx + (i + 0.5) * sx, y = ly + (j + 0.5) * sy;
      hits += in_ellipse(e1, x, y) && in_ellipse(e2, x, y);
    }
  return hits * sx * sy;
}

TEST(CurveOverlap, AxisAlignedPairsAgainstSampling) {
  const struct {
    EllipseShape e1, e2;
    Rect4f box;
  } cases[] = {
      {{0, 0, 4, 2}, {0, 0, 4, 2}, kBox},          // identical
      {{0, 0, 4, 2}, {3, 1, 2, 3}, kBox},          // crossing
      {{0, 0, 4, 2}, {0, 0, 8, 8}, kBox},          // inside a larger circle
      {{0, 20, 5, 5}, {0, 17, 3, 2.5f}, kBox},     // circle capped by the top edge
      {{-18, -18, 5, 3}, {-17, -19, 3, 4}, kBox},  // cut by two edges
  };
  for (const auto& c : cases) {
    const float got = axis_aligned_ellipse_pair_overlap_area(
        c.e1.cx, c.e1.cy, c.e1.a, c.e1.b, c.e2.cx, c.e2.cy, c.e2.a, c.e2.b, c.box);
    const double ref = brute(c.e1, c.e2, c.box);
    // The tolerance covers the sampling error: about 0.06 for the identical pair, whose area is 8
    // pi or 25.13.
    EXPECT_NEAR(got, ref, 0.01 + 2e-3 * ref) << c.e2.cx << "," << c.e2.cy;
    // The circle routine takes one radius, so it applies just where the first shape's semi-axes
    // match. That is the fourth row, with 5 and 5.
    if (c.e1.a == c.e1.b) {
      EXPECT_FLOAT_EQ(circle_axis_aligned_ellipse_clipped_overlap_area(
                          c.e1.cx, c.e1.cy, c.e1.a, c.e2.cx, c.e2.cy, c.e2.a, c.e2.b, c.box),
                      got);
    }
    // At zero rotation the general routine must match far more tightly than sampling allows.
    EXPECT_NEAR(rotated_ellipse_pair_overlap_area(c.e1, c.e2, c.box), got, 1e-4 * (got + 1));
  }
  EXPECT_NEAR(axis_aligned_ellipse_pair_overlap_area(0, 0, 4, 2, 0, 0, 4, 2, kBox), M_PI * 8,
              1e-5 * M_PI * 8);
  // No point of the ellipse is farther than 4 + sqrt(2), about 5.41, from the circle's centre, so
  // the overlap is the whole ellipse.
  EXPECT_NEAR(circle_axis_aligned_ellipse_overlap_area(0, 0, 8, 1, 1, 4, 2), M_PI * 8, 1e-4);
}

TEST(CurveOverlap, RotatedPairsAgainstSampling) {
  const struct {
    EllipseShape e1, e2;
  } cases[] = {
      {{0, 0, 6, 2, 30}, {0, 0, 6, 2, 30}},
      {{0, 0, 6, 2, 30}, {1, 0, 6, 2, 120}},
      {{0, 0, 6, 2, 45}, {3, 2, 4, 1, -20}},
      {{17, 17, 6, 3, 60}, {18, 15, 5, 2, 10}},  // cut by the box corner
  };
  for (const auto& c : cases) {
    const double ref = brute(c.e1, c.e2, kBox);
    EXPECT_NEAR(rotated_ellipse_pair_overlap_area(c.e1, c.e2, kBox), ref, 0.01 + 2e-3 * ref)
        << c.e2.cx << "," << c.e2.cy;
  }
}

TEST(CurveOverlap, DegenerateInputsGiveZero) {
  // These comparisons with zero are exact: a tiny leftover area would fail.
  EXPECT_EQ(axis_aligned_ellipse_pair_overlap_area(0, 0, 1, 1, 5, 0, 1, 1, kBox),
            0.0f);  // x-ranges apart
  EXPECT_EQ(axis_aligned_ellipse_pair_overlap_area(30, 0, 1, 1, 30, 0, 1, 1, kBox),
            0.0f);  // outside the box
  EXPECT_EQ(axis_aligned_ellipse_pair_overlap_area(0, 0, 0, 1, 0, 0, 1, 1, kBox), 0.0f);
  EXPECT_EQ(circle_axis_aligned_ellipse_clipped_overlap_area(0, 0, 0, 0, 0, 1, 1, kBox), 0.0f);
  EXPECT_EQ(rotated_ellipse_pair_overlap_area({0, 0, 0, 1, 30}, {0, 0, 1, 1, 0}, kBox), 0.0f);
  // Neither ellipse reaches more than 2 from its centre and the centres are 10 apart.
  EXPECT_EQ(rotated_ellipse_pair_overlap_area({0, 0, 2, 1, 30}, {10, 0, 2, 1, 30}, kBox), 0.0f);
}

TEST(CurveOverlap, PicksAndCrossings) {
  const BoundaryCurve a{BoundaryCurve::Kind::Line, {1, 0, 0, 0}},
      b{BoundaryCurve::Kind::Line, {1, 0, 0, 0}}, c{BoundaryCurve::Kind::Line, {0, 0, 0, 0}};
  const CurveTriple t{a, b, c};
  // Addresses are compared because a and b are equal in value; the picks must therefore return
  // references into the triple.
  EXPECT_EQ(&curve_pick_highest(t, 0), &t[1]);  // ties go to the later curve
  const CurveTriple u{c, a, c};
  EXPECT_EQ(&curve_pick_lowest(u, 0), &u[0]);  // and to the earlier one here
  // A unit circle meets the line y = 0.5 at x = ±sqrt(0.75).
  std::vector<float> xs;
  curve_crossings(xs, {BoundaryCurve::Kind::CircleUpper, {0, 0, 1, 0}},
                  {BoundaryCurve::Kind::Line, {0.5f}}, -1, 1);
  // Stops here on a wrong count, since the next lines index both entries. The roots are expected
  // in ascending order.
  ASSERT_EQ(xs.size(), 2u);
  EXPECT_NEAR(xs[0], -std::sqrt(0.75f), 1e-6f);
  EXPECT_NEAR(xs[1], std::sqrt(0.75f), 1e-6f);
}

}  // namespace
}  // namespace kelm::cg::membrane_curve_overlap_test
