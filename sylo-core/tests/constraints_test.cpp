/*
 * Checks geometric constraints by worked numbers: the penalty with its gradient and violation, the
 * validation messages, point containment, periodic wrapping, and the conversion between Euler
 * angles and quaternions. The shapes declared first are shared by the penalty, validation and
 * containment tests, so changing one shifts expected values in several places. Containment and
 * satisfaction are separate questions: the first asks about a shape alone, the second applies a
 * mode to a set of points, optionally wrapped into a box first.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "sylo/core/constraints.hpp"

namespace constraints_test {

using namespace sylo::core;
using M = ConstraintMode;

namespace {

// One point against one constraint. The gradient is that of value with respect to the point, while
// violation is a separate measure and not always the root of value.
struct PenaltyCase {
  const char* what;
  ConstraintSpec spec;
  Vec3f p;
  float value;
  Vec3f gradient;
  float violation;  // NAN: not checked
};

const ShapeSpec kBox = ShapeSpec::Box{{0, 0, 0}, {10, 10, 10}};
// Centre and side give 0 to 10 on each axis, the same region as kBox, so both must score alike.
const ShapeSpec kCube = ShapeSpec::Cube{{5, 5, 5}, 10};
const ShapeSpec kSphere = ShapeSpec::Sphere{{0, 0, 0}, 2};
const ShapeSpec kEllipsoid = ShapeSpec::Ellipsoid{{0, 0, 0}, {2, 4, 8}};
// Base at the origin, axis along z, radius 3 and height 10. The axis has length 2 on purpose: the
// expected values hold only if it is normalised.
const ShapeSpec kCylinder = ShapeSpec::Cylinder{{0, 0, 0}, {0, 0, 2}, 3, 10};
// Passes through z = 1. Unlike the cylinder's axis, the normal's length of 2 scales the result: at
// z = 3 the signed distance counts as 4, which gives 16.
const ShapeSpec kPlane = ShapeSpec::Plane{{0, 0, 1}, {0, 0, 2}};
// A surface over the xy plane with base height 1, amplitude 2 and sigmas 1 and 2: its height is 3
// at the origin and falls to 1 far away.
const ShapeSpec kGauss = ShapeSpec::XyGauss{{0, 0}, {1, 2}, 1, 2};

}  // namespace

TEST(ConstraintPenalty, WorkedCases) {
  const PenaltyCase cases[] = {
      {"inside box low x", {kBox, M::Inside}, {-1, 5, 5}, 1, {-2, 0, 0}, 1},
      {"inside box two axes", {kBox, M::Inside}, {12, -2, 5}, 8, {4, -4, 0}, 2},
      {"inside box three axes", {kBox, M::Inside}, {11, 11, 13}, 11, {2, 2, 6}, 3},
      {"inside cube = box", {kCube, M::Inside}, {11, 11, 13}, 11, {2, 2, 6}, 3},
      {"inside box satisfied", {kBox, M::Inside}, {5, 5, 5}, 0, {0, 0, 0}, 0},
      {"outside box centre", {kBox, M::Outside}, {5, 5, 5}, 15, {1, 1, 1}, 5},
      {"outside box near faces", {kBox, M::Outside}, {1, 2, 9}, 4, {1, 1, -1}, 2},
      {"outside box x high", {kBox, M::Outside}, {9, 5, 5}, 11, {-1, 1, 1}, NAN},
      {"outside box on face", {kBox, M::Outside}, {0, 5, 5}, 0, {0, 0, 0}, 0},
      {"outside box beyond", {kBox, M::Outside}, {12, 5, 5}, 0, {0, 0, 0}, 0},
      {"inside sphere", {kSphere, M::Inside}, {3, 0, 0}, 0.25f, {0.6f, 0, 0}, std::sqrt(5.0f)},
      {"outside sphere", {kSphere, M::Outside}, {1, 0, 0}, 0.09f, {-0.12f, 0, 0}, std::sqrt(3.0f)},
      {"inside ellipsoid", {kEllipsoid, M::Inside}, {4, 0, 0}, 0.09f, {0.12f, 0, 0}, 3},
      {"outside ellipsoid",
       {kEllipsoid, M::Outside},
       {1, 0, 0},
       9.0f / 1600,
       {-3.0f / 400, 0, 0},
       0.75f},
      {"inside cylinder", {kCylinder, M::Inside}, {5, 0, -2}, 0.08f, {0.04f, 0, -0.04f}, 2},
      {"inside cylinder top", {kCylinder, M::Inside}, {0, 0, 12}, 0.04f, {0, 0, 0.04f}, 2},
      {"outside cylinder", {kCylinder, M::Outside}, {1, 0, 5}, 0.04f, {-0.04f, 0, 0}, 2},
      {"outside cylinder below base", {kCylinder, M::Outside}, {0, 0, -2}, 0, {0, 0, 0}, 0},
      {"plane above", {kPlane, M::Above}, {0, 0, 0}, 4, {0, 0, -8}, 2},
      {"plane over", {kPlane, M::Over}, {0, 0, 0}, 4, {0, 0, -8}, 2},
      {"plane inside = above", {kPlane, M::Inside}, {0, 0, 0}, 4, {0, 0, -8}, 2},
      {"plane below", {kPlane, M::Below}, {0, 0, 3}, 16, {0, 0, 16}, 4},
      {"plane outside = below", {kPlane, M::Outside}, {0, 0, 3}, 16, {0, 0, 16}, 4},
      {"gauss above", {kGauss, M::Above}, {0, 0, 0}, 9, {0, 0, -6}, 3},
      {"gauss above far", {kGauss, M::Above}, {30, 0, 0.5f}, 0.25f, {0, 0, -1}, 0.5f},
      {"gauss below", {kGauss, M::Below}, {0, 0, 5}, 4, {0, 0, 4}, 2},
      {"below on a sphere", {kSphere, M::Below}, {9, 9, 9}, 0, {0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = constraint_penalty_gradient(c.p, c.spec);
    EXPECT_NEAR(r.value, c.value, 1e-6f);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(r.gradient[i], c.gradient[i], 1e-6f) << i;
    if (!std::isnan(c.violation)) {
      EXPECT_NEAR(r.violation, c.violation, 1e-6f);
    }
  }
}

// Comparisons with NaN are false, so a penalty applied only where the distance compares as wrong
// would return 0 here and hide the bad coordinate.
TEST(ConstraintPenalty, NanDistanceCountsAsViolated) {
  const auto r = constraint_penalty_gradient({0, 0, NAN}, {kPlane, M::Above});
  EXPECT_TRUE(std::isnan(r.value));
  const auto g = constraint_penalty_gradient({0, 0, NAN}, {kGauss, M::Below});
  EXPECT_TRUE(std::isnan(g.value));
}

TEST(ConstraintShapes, Validation) {
  struct Case {
    ConstraintSpec spec;
    const char* message;  // nullptr: valid
  };
  // Some rows fix borders and order: a NaN bound is accepted, a cylinder axis of length 1e-7
  // counts as zero, and a cylinder with both zero radius and zero axis reports the radius first.
  const Case cases[] = {
      {{kBox, M::Above}, "invalid: above/below/over constraints require plane or xygauss shape"},
      {{kSphere, M::Over}, "invalid: above/below/over constraints require plane or xygauss shape"},
      {{kPlane, M::Below}, nullptr},
      {{kGauss, M::Inside}, nullptr},
      {{ShapeSpec::Box{{0, 0, 5}, {1, 1, 5}}, M::Inside},
       "invalid: box constraint requires max > min"},
      {{ShapeSpec::Box{{0, 0, NAN}, {1, 1, 5}}, M::Inside}, nullptr},
      {{ShapeSpec::Cube{{0, 0, 0}, 0}, M::Outside}, "invalid: cube constraint side must be > 0"},
      {{ShapeSpec::Sphere{{0, 0, 0}, -1}, M::Inside},
       "invalid: sphere constraint radius must be > 0"},
      {{ShapeSpec::Ellipsoid{{0, 0, 0}, {1, 0, 1}}, M::Inside},
       "invalid: ellipsoid constraint radii must be > 0"},
      {{ShapeSpec::Cylinder{{0, 0, 0}, {0, 0, 0}, 0, 1}, M::Inside},
       "invalid: cylinder constraint radius/height must be > 0"},
      {{ShapeSpec::Cylinder{{0, 0, 0}, {0, 0, 1e-7f}, 1, 1}, M::Inside},
       "invalid: cylinder constraint axis must be non-zero"},
      {{ShapeSpec::Plane{{0, 0, 0}, {0, 0, 0}}, M::Above},
       "invalid: plane constraint normal must be non-zero"},
      {{ShapeSpec::XyGauss{{0, 0}, {1, 0}, 0, 1}, M::Above},
       "invalid: xygauss constraint sigma values must be > 0"},
      {{ShapeSpec::XyGauss{{0, 0}, {1, 1}, 0, 0}, M::Above},
       "invalid: xygauss constraint amplitude must be non-zero"},
  };
  for (const auto& c : cases) {
    auto r = shape_spec_validate(c.spec);
    if (c.message) {
      ASSERT_FALSE(r) << c.message;
      EXPECT_EQ(r.error().to_string(), c.message);
    } else {
      EXPECT_TRUE(r);
    }
  }
}

TEST(ConstraintShapes, ContainmentAndSatisfaction) {
  EXPECT_TRUE(shape_contains_point(kBox, {10, 0, 5}));  // bounds inclusive
  EXPECT_FALSE(shape_contains_point(kBox, {10.01f, 0, 5}));
  EXPECT_TRUE(shape_contains_point(kCube, {0, 10, 5}));
  EXPECT_TRUE(shape_contains_point(kSphere, {0, 2, 0}));
  EXPECT_TRUE(shape_contains_point(kEllipsoid, {0, 0, 8}));
  // Each coordinate is within its own radius, but the scaled squares add up to 1 + 1 = 2, beyond
  // the limit of 1.
  EXPECT_FALSE(shape_contains_point(kEllipsoid, {2, 4, 0}));
  // On the rim of the top cap, so both the radius and the height are inclusive.
  EXPECT_TRUE(shape_contains_point(kCylinder, {3, 0, 10}));
  EXPECT_FALSE(shape_contains_point(kCylinder, {0, 0, 10.5f}));
  EXPECT_TRUE(shape_contains_point(kPlane, {0, 0, 1}));
  // The surface encloses no volume for this test, which is why Inside fails and Outside holds for
  // it further down.
  EXPECT_FALSE(shape_contains_point(kGauss, {0, 0, 100}));

  const ConstraintSpec below{ShapeSpec::Plane{{0, 0, 0}, {0, 0, 1}}, M::Below};
  // The point lies 5e-7 on the wrong side, within the tolerance that satisfaction allows.
  const Vec3f near[] = {{0, 0, 5e-7f}};
  EXPECT_TRUE(constraints_satisfied(near, std::nullopt, std::span(&below, 1)));
  const Vec3f far[] = {{0, 0, -1}, {0, 0, 1}};
  // One point on the wrong side fails the whole set, though the other one satisfies the
  // constraint.
  EXPECT_FALSE(constraints_satisfied(far, std::nullopt, std::span(&below, 1)));

  const ConstraintSpec gauss_in{kGauss, M::Inside}, gauss_out{kGauss, M::Outside};
  const Vec3f any[] = {{0, 0, 0}};
  EXPECT_FALSE(constraints_satisfied(any, std::nullopt, std::span(&gauss_in, 1)));
  EXPECT_TRUE(constraints_satisfied(any, std::nullopt, std::span(&gauss_out, 1)));
  // With no points there is nothing to violate, even for a constraint that the origin fails.
  EXPECT_TRUE(constraints_satisfied({}, std::nullopt, std::span(&gauss_in, 1)));
  const ConstraintSpec gauss_above{kGauss, M::Above};
  // The surface is 3 high at the origin, so 3.5 lies above it.
  const Vec3f high[] = {{0, 0, 3.5f}};
  EXPECT_TRUE(constraints_satisfied(high, std::nullopt, std::span(&gauss_above, 1)));

  // Points are wrapped into the periodic box before testing.
  const ConstraintSpec in_box{ShapeSpec::Box{{0, 0, 0}, {5, 5, 5}}, M::Inside};
  // In a box of 10 this wraps to (2, 1, 2), which lies inside the 0 to 5 box; unwrapped it is
  // outside.
  const Vec3f outside[] = {{12, 1, -8}};
  auto pbc = pbc_check_box_size({10, 10, 10});
  ASSERT_TRUE(pbc);
  EXPECT_FALSE(constraints_satisfied(outside, std::nullopt, std::span(&in_box, 1)));
  EXPECT_TRUE(constraints_satisfied(outside, *pbc, std::span(&in_box, 1)));
}

TEST(ConstraintShapes, PeriodicBox) {
  auto b = pbc_check_bounds({-5, 0, 1}, {5, 10, 3});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->length, (Vec3f{10, 10, 2}));
  // A single flat axis, here y, is enough for refusal.
  auto bad = pbc_check_bounds({0, 0, 0}, {1, 0, 1});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid: pbc bounds must have max > min");
  auto bad_size = pbc_check_box_size({1, -1, 1});
  ASSERT_FALSE(bad_size);
  EXPECT_EQ(bad_size.error().to_string(), "invalid: pbc box size must be positive");

  // The upper bound wraps onto the lower one: in the first point y = 10 becomes 0 and z = 3
  // becomes 1, while x = -6 moves up by 10 to 4. In the second, y = 25 drops by two lengths to 5.
  const Vec3f pts[] = {{-6, 10, 3}, {4.5f, 25, 0.5f}};
  auto w = pbc_wrap_points(pts, *b);
  EXPECT_EQ(w[0], (Vec3f{4, 0, 1}));
  EXPECT_EQ(w[1], (Vec3f{4.5f, 5, 2.5f}));
  // Filled in directly, without pbc_check_bounds, to get a zero length on x; the wrapped x must
  // then be NaN.
  PbcBox zero{{0, 0, 0}, {0, 0, 0}, {0, 1, 1}};
  EXPECT_TRUE(std::isnan(pbc_wrap_points(pts, zero)[0][0]));
}

TEST(ConstraintShapes, OrientationAngles) {
  // The identity shows the component order: the scalar part comes last.
  EXPECT_EQ(euler_to_quaternion(0, 0, 0), (Quaternion{0, 0, 0, 1}));
  // The scalar part is cos(0.7 / 2) * cos((0.3 + 0.5) / 2), about 0.87, so the third angle is the
  // tilt and the first two enter here by their sum.
  const auto q = euler_to_quaternion(0.3f, 0.5f, 0.7f);
  EXPECT_NEAR(q[0], -0.34f, 0.01f);
  EXPECT_NEAR(q[1], 0.03f, 0.01f);
  EXPECT_NEAR(q[2], -0.37f, 0.01f);
  EXPECT_NEAR(q[3], 0.87f, 0.01f);
  const auto a = quaternion_to_euler(q);
  EXPECT_NEAR(a[0], 0.3f, 1e-5f);
  EXPECT_NEAR(a[1], 0.5f, 1e-5f);
  EXPECT_NEAR(a[2], 0.7f, 1e-5f);

  // A rotation about z alone has no tilt, so only the sum of the first two angles is determined.
  // The second is set to exactly 0 and the first carries the whole turn of 0.8, with its sign
  // reversed.
  const auto z = quaternion_to_euler({0, 0, std::sin(0.4f), std::cos(0.4f)});
  EXPECT_NEAR(z[0], -0.8f, 1e-6f);
  EXPECT_EQ(z[1], 0.0f);
  EXPECT_NEAR(z[2], 0.0f, 1e-3f);

  // At a3 = pi the in-plane angle keeps its sign (rotation by pi about an
  // axis in the xy plane).
  for (float a1 : {0.6f, 1.2f}) {
    const float h = a1 / 2.0f;
    // The scalar part is zero, which makes this a rotation by pi.
    const Quaternion q{std::cos(h), std::sin(h), 0.0f, 0.0f};
    const auto e = quaternion_to_euler(q);
    const auto back = euler_to_quaternion(e[0], e[1], e[2]);
    const float dot = q[0] * back[0] + q[1] * back[1] + q[2] * back[2] + q[3] * back[3];
    // A quaternion and its negative are the same rotation, so the absolute dot product is compared
    // with 1 instead of the components.
    EXPECT_NEAR(std::fabs(dot), 1.0f, 1e-5f) << a1;
  }

  // Round trip over the branches of the trace method.
  for (float a1 : {-3.0f, -1.0f, 0.4f, 2.9f})
    for (float a2 : {-2.5f, 0.1f, 3.0f})
      for (float a3 : {0.2f, 1.6f, 3.0f}) {
        // The tilts stay between 0 and pi, where the three angles are unique; at either end only a
        // combination of the first two could be recovered and this comparison would not hold.
        const auto back = quaternion_to_euler(euler_to_quaternion(a1, a2, a3));
        EXPECT_NEAR(back[0], a1, 2e-3f);
        EXPECT_NEAR(back[1], a2, 2e-3f);
        EXPECT_NEAR(back[2], a3, 2e-3f);
      }
}
}  // namespace constraints_test
