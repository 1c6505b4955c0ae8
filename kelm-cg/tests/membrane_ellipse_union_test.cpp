/*
 * Exercises two shortcuts for the area of a union of ellipses: one for ellipses of the same aspect
 * and orientation, one for ellipses whose bounding boxes do not overlap. Each returns an empty
 * optional when its conditions fail, which is different from an area of zero, so the tests check
 * refusals as carefully as values.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kelm/cg/geometry/ellipse_union.hpp"

namespace kelm::cg::membrane_ellipse_union_test {
namespace {

const Rect4f kBox{-50, 50, -50, 50};
constexpr float kPi = 3.1415927f;

RegionGeometry ellipse(float x, float y, float rx, float ry, float deg) {
  RegionGeometry g;
  g.shape = RegionGeometry::Shape::Ellipse;
  g.center_angstrom = {x, y};
  g.radius_angstrom = {rx, ry};
  g.rotate_degrees = deg;
  return g;
}

// The pointers refer to the caller's elements, so the vector must outlive them. A braced temporary
// lives to the end of the full expression, which is enough when the result goes straight into a
// call.
std::vector<const RegionGeometry*> ptrs(const std::vector<RegionGeometry>& gs) {
  std::vector<const RegionGeometry*> p;
  for (const auto& g : gs) p.push_back(&g);
  return p;
}

TEST(EllipseUnion, SimilarOriented) {
  const struct {
    const char* name;
    std::vector<RegionGeometry> gs;
    // Empty means the shortcut must decline. For example 4.00002 / 2 differs from 4 / 2 by 1e-5
    // and is refused, while angles of 10 and 190 degrees describe the same ellipse and are
    // accepted.
    std::optional<float> area;
  } cases[] = {
      {"apart", {ellipse(-20, 0, 4, 2, 30), ellipse(20, 0, 4, 2, 30)}, 2 * kPi * 8},
      {"identical", {ellipse(3, 3, 4, 2, 30), ellipse(3, 3, 4, 2, 30)}, kPi * 8},
      {"10 vs 190", {ellipse(-20, 0, 4, 2, 10), ellipse(20, 0, 4, 2, 190)}, 2 * kPi * 8},
      {"0 vs -1e-6", {ellipse(0, 0, 4, 2, 0), ellipse(0, 0, 4, 2, -0.000001f)}, kPi * 8},
      {"aspect differs", {ellipse(-20, 0, 4, 2, 0), ellipse(20, 0, 4.00002f, 2, 0)}, std::nullopt},
      {"crosses the box", {ellipse(49, 0, 4, 2, 0)}, std::nullopt},
      {"crossed", {ellipse(0, 0, 4, 2, 0), ellipse(0, 0, 4, 2, 90)}, std::nullopt},
      {"zero axis only", {ellipse(0, 0, 0, 2, 0)}, 0.0f},
      {"empty", {}, 0.0f},
  };
  for (const auto& c : cases) {
    const auto a = region_try_similar_oriented_ellipse_union_area(ptrs(c.gs), kBox);
    // Checked before the value is read, so an unexpected refusal stops the test.
    ASSERT_EQ(a.has_value(), c.area.has_value()) << c.name;
    if (a) {
      EXPECT_NEAR(*a, *c.area, 2e-6f * (*c.area + 1)) << c.name;
    }
  }
  // Half-overlapping copies shifted along their shared major axis: the
  // union is the circle union scaled back by the aspect ratio.
  const float r = 2.0f;
  // Overlap of two circles of radius r whose centres are r apart, about 4.914 for r = 2.
  const double lens = r * r * (2.0 * M_PI / 3.0 - std::sqrt(3.0) / 2.0);
  const auto a = region_try_similar_oriented_ellipse_union_area(
      ptrs({ellipse(0, 0, 2 * r, r, 90), ellipse(0, 2 * r, 2 * r, r, 90)}), kBox);
  // Squeezing the major axis by 2 turns the shift of 2r into r. The circle union is 25.133 - 4.914
  // = 20.219, and doubling it gives 40.438.
  EXPECT_NEAR(*a, 2.0 * (2 * M_PI * r * r - lens), 1e-4);
}

TEST(EllipseUnion, Disjoint) {
  EXPECT_NEAR(*region_try_disjoint_ellipse_union_area(
                  ptrs({ellipse(-20, 0, 4, 2, 30), ellipse(20, 0, 4, 2, 30)}), kBox),
              2 * kPi * 8, 1e-4f);
  // Clipped by the box edge through the kernel: an axis-aligned ellipse
  // centred on x = 50 keeps half its area.
  EXPECT_NEAR(*region_try_disjoint_ellipse_union_area(
                  ptrs({ellipse(50, 0, 4, 2, 0), ellipse(0, 0, 4, 2, 0)}), kBox),
              kPi * 8 * 1.5f, 1e-3f);
  // Crossed ellipses share a centre, so their boxes overlap and the shortcut declines.
  EXPECT_FALSE(region_try_disjoint_ellipse_union_area(
      ptrs({ellipse(0, 0, 4, 2, 0), ellipse(0, 0, 4, 2, 90)}), kBox));
  // Touching bounding boxes are separated.
  EXPECT_TRUE(region_try_disjoint_ellipse_union_area(
      ptrs({ellipse(0, 0, 4, 2, 0), ellipse(8, 0, 4, 2, 0)}), kBox));
  // Equal radii are not enough: the shape tag decides, and both shortcuts refuse a circle.
  RegionGeometry circ = ellipse(0, 0, 1, 1, 0);
  circ.shape = RegionGeometry::Shape::Circle;
  EXPECT_FALSE(region_try_disjoint_ellipse_union_area(ptrs({circ}), kBox));
  EXPECT_FALSE(region_try_similar_oriented_ellipse_union_area(ptrs({circ}), kBox));
}

}  // namespace
}  // namespace kelm::cg::membrane_ellipse_union_test
