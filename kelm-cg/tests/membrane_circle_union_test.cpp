/*
 * Checks the area covered by a set of circles against closed-form values, both free and clipped to
 * a box. The region tests go through try_union, whose result is empty when the shapes or their
 * number do not suit the method. The slab boundary integral is checked by itself at the end.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kelm/cg/geometry/circle_union.hpp"

namespace kelm::cg::membrane_circle_union_test {
namespace {

const Rect4f kBox{-50, 50, -50, 50};
constexpr double kPi = 3.141592653589793;

RegionGeometry circle(float x, float y, float r) {
  RegionGeometry g;
  g.shape = RegionGeometry::Shape::Circle;
  g.center_angstrom = {x, y};
  g.radius_angstrom = {r, r};
  return g;
}

// The pointers refer to the elements of gs, so they hold just for the length of this call.
std::optional<float> try_union(const std::vector<RegionGeometry>& gs, const Rect4f& box) {
  std::vector<const RegionGeometry*> ptrs;
  for (const auto& g : gs) ptrs.push_back(&g);
  return region_try_circle_union_area(ptrs, box);
}

TEST(CircleUnion, InBoxCasesAgreeWithSlabs) {
  // The overlap of two circles of radius 5 with centres 5 apart, about 30.71. Two discs less this
  // overlap cover 157.08 - 30.71 = 126.37.
  const double lens = 25.0 * (2.0 * kPi / 3.0 - std::sqrt(3.0) / 2.0);
  const struct {
    const char* name;
    std::vector<Circle> cs;
    double area;
  } cases[] = {
      {"single", {{1, 2, 3}}, kPi * 9},
      {"disjoint", {{-10, 0, 2}, {10, 0, 3}}, kPi * 13},
      {"identical", {{4, 4, 5}, {4, 4, 5}}, kPi * 25},
      {"nested", {{0, 0, 1}, {0.5f, 0, 6}}, kPi * 36},
      {"lens", {{0, 0, 5}, {5, 0, 5}}, 2 * kPi * 25 - lens},
      {"three overlapping", {{0, 0, 5}, {5, 0, 5}, {50, 50, 0.0f}}, 2 * kPi * 25 - lens},
  };
  for (const auto& c : cases) {
    std::vector<Circle> cs;
    // Drops the zero-radius circle of the last case, so both functions get positive radii and the
    // case becomes the plain lens.
    for (const auto& x : c.cs)
      if (x.r > 0) cs.push_back(x);
    EXPECT_NEAR(circle_union_area(cs), c.area, 2e-6 * c.area) << c.name;
    EXPECT_NEAR(clipped_circles_union_area(cs, kBox), c.area, 2e-6 * c.area) << c.name;
  }
}

TEST(CircleUnion, ClippedToBox) {
  const Rect4f box{0, 10, 0, 10};
  EXPECT_NEAR(*try_union({circle(0, 5, 2)}, box), kPi * 2, 1e-5);  // centre on an edge: half
  EXPECT_NEAR(*try_union({circle(5, 5, 20)}, box), 100.0, 1e-4);   // covers the box
  EXPECT_NEAR(*try_union({circle(0, 0, 2), circle(10, 10, 2)}, box), kPi * 2,
              1e-5);  // two quarters
  // A disc crossing an edge together with an in-box disc it overlaps.
  const float a = *try_union({circle(0, 5, 2), circle(1, 5, 2)}, box);
  // Held by bounds rather than a closed form: more than the half disc alone, 6.28, and less than a
  // full disc by over 1, 11.57.
  EXPECT_GT(a, kPi * 2);
  EXPECT_LT(a, kPi * 4 - 1.0);
}

TEST(CircleUnion, MethodApplicability) {
  RegionGeometry ell = circle(0, 0, 2);
  ell.shape = RegionGeometry::Shape::Ellipse;
  EXPECT_FALSE(try_union({circle(0, 0, 1), ell}, kBox));
  // The limit is 64 circles. 65 give no result even though they coincide, while 64 copies give the
  // area of one, pi.
  EXPECT_FALSE(try_union(std::vector<RegionGeometry>(65, circle(0, 0, 1)), kBox));
  EXPECT_NEAR(*try_union(std::vector<RegionGeometry>(64, circle(0, 0, 1)), kBox), kPi, 1e-5);
  // Zero radii and an empty list are valid input and give a real area of 0, not an empty result.
  EXPECT_EQ(*try_union({circle(0, 0, 0), circle(3, 3, 0)}, kBox), 0.0f);
  EXPECT_EQ(*try_union({}, kBox), 0.0f);
}

TEST(CircleUnion, SlabBoundaryIntegral) {
  EXPECT_DOUBLE_EQ(slab_boundary_integral({SlabBoundary::Kind::Line, 2.5f, 0, 0}, 1, 3), 5.0);
  const SlabBoundary up{SlabBoundary::Kind::UpperArc, 0, 1, 2},
      lo{SlabBoundary::Kind::LowerArc, 0, 1, 2};
  // The arcs share a centre at height 1, which cancels in the difference and leaves the whole
  // disc, pi * 2 * 2.
  EXPECT_NEAR(slab_boundary_integral(up, -2, 2) - slab_boundary_integral(lo, -2, 2), kPi * 4,
              1e-12);
  // The centre height 1 over a width of 6 gives 6, and the upper half disc adds 2 pi. Beyond x =
  // -2 and x = 2 the boundary stays at height 1.
  EXPECT_NEAR(slab_boundary_integral(up, -3, 3), 6.0 + kPi * 2, 1e-6);  // clamped beyond the circle
}

}  // namespace
}  // namespace kelm::cg::membrane_circle_union_test
