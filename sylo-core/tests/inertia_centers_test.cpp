/*
 * Checks inertia tensors, rotations between directions and group centres against small cases
 * worked by hand. The tests share two comparison helpers and no state, so they can run in any
 * order. Axes are compared up to sign, because an eigenvector and its negative are equally valid.
 * Group centres arrive as a result holding either a centre or an error, so each test asserts which
 * one it got before reading it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "sylo/core/centers.hpp"
#include "sylo/core/inertia.hpp"

namespace inertia_centers_test {

using namespace sylo::core;

namespace {

// |a . b| = 1 for unit vectors that agree up to sign.
void expect_axis(const Vec3d& a, const Vec3d& want) {
  const double d = a[0] * want[0] + a[1] * want[1] + a[2] * want[2];
  EXPECT_NEAR(std::fabs(d), 1.0, 1e-12) << a[0] << " " << a[1] << " " << a[2];
}

void expect_vec(const Vec3f& got, const Vec3f& want, float tol = 1e-6f) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << "axis " << i;
}

}  // namespace

TEST(PrincipalAxes, DiagonalTensor) {
  // The arguments run ixx, iyy, izz, ixy, ixz, iyz. Moments come back in ascending order and each
  // axis travels with its moment: 1 brings y, 2 brings z and 3 brings x.
  const auto p = principal_axes(3, 1, 2, 0, 0, 0);
  EXPECT_EQ(p.moments, (std::array<float, 3>{1, 2, 3}));
  expect_axis(p.axes[0], {0, 1, 0});
  expect_axis(p.axes[1], {0, 0, 1});
  expect_axis(p.axes[2], {1, 0, 0});
}

TEST(PrincipalAxes, FourMassesAndGeneralTensor) {
  // Unit masses at (+-1, 0, 0) and (0, +-2, 0), centred at the origin.
  const double pts[4][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 2, 0}, {0, -2, 0}};
  double ixx = 0, iyy = 0, izz = 0, ixy = 0, ixz = 0, iyz = 0;
  for (auto& r : pts) {
    ixx += r[1] * r[1] + r[2] * r[2];
    iyy += r[0] * r[0] + r[2] * r[2];
    izz += r[0] * r[0] + r[1] * r[1];
    // Products of inertia enter the tensor with a minus sign. For these points they cancel to
    // zero, leaving ixx = 4 + 4 = 8, iyy = 1 + 1 = 2 and izz = 1 + 1 + 4 + 4 = 10.
    ixy -= r[0] * r[1];
    ixz -= r[0] * r[2];
    iyz -= r[1] * r[2];
  }
  const auto p = principal_axes(ixx, iyy, izz, ixy, ixz, iyz);
  EXPECT_FLOAT_EQ(p.moments[0], 2);
  EXPECT_FLOAT_EQ(p.moments[1], 8);
  EXPECT_FLOAT_EQ(p.moments[2], 10);
  expect_axis(p.axes[0], {0, 1, 0});

  // A dense symmetric tensor: each pair satisfies M a = m a, axes orthonormal.
  const double m[3][3] = {{4, -1, 0.5}, {-1, 3, 0.25}, {0.5, 0.25, 1}};
  const auto q = principal_axes(m[0][0], m[1][1], m[2][2], m[0][1], m[0][2], m[1][2]);
  EXPECT_LE(q.moments[0], q.moments[1]);
  EXPECT_LE(q.moments[1], q.moments[2]);
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < 3; ++i) {
      double mv = 0;
      for (int j = 0; j < 3; ++j) mv += m[i][j] * q.axes[k][j];
      // The moments are floats, so their rounding alone exceeds the 1e-12 bound that the axes have
      // to meet below.
      EXPECT_NEAR(mv, double(q.moments[k]) * q.axes[k][i], 1e-6);
    }
    for (int l = 0; l < 3; ++l) {
      double d = 0;
      for (int i = 0; i < 3; ++i) d += q.axes[k][i] * q.axes[l][i];
      EXPECT_NEAR(d, k == l ? 1.0 : 0.0, 1e-12);
    }
  }
}

TEST(PrincipalAxes, NonFiniteInputIsNan) {
  const auto p = principal_axes(NAN, 1, 1, 0, 0, 0);
  for (float m : p.moments) EXPECT_TRUE(std::isnan(m));
  const auto q = principal_axes(INFINITY, 1, 1, 0, 0, 0);
  EXPECT_TRUE(std::isnan(q.axes[0][0]));
}

TEST(RotateBetweenDirections, WorkedCasesAndParallelThreshold) {
  struct Case {
    Vec3f v, from, to, want;
  };
  // Directions need not have unit length. In the third case (1, 0, 0) splits into (0.5, 0.5, 0),
  // which turns onto z with its length sqrt(2)/2, and (0.5, -0.5, 0), which lies on the rotation
  // axis and stays. Zero directions define no rotation, so the vector comes back as it was.
  const Case cases[] = {
      {{1, 2, 3}, {1, 0, 0}, {0, 1, 0}, {-2, 1, 3}},
      {{1, 2, 3}, {0, 1, 0}, {1, 0, 0}, {2, -1, 3}},
      {{1, 0, 0}, {1, 1, 0}, {0, 0, 2}, {0.5f, -0.5f, std::sqrt(2.0f) / 2}},
      {{1, 2, 3}, {0, 0, 0}, {0, 0, 0}, {1, 2, 3}},
  };
  for (const auto& c : cases) expect_vec(rotate_between_directions(c.v, c.from, c.to), c.want);

  const auto deg = [](float d) { return d * float(M_PI) / 180.0f; };
  const Vec3f v{0, 1, 0};
  // Below the threshold the vector is returned bit for bit, hence exact equality. It is
  // perpendicular to the starting direction and in the plane of rotation, so a turn of 0.1 degrees
  // does show, as about -0.0017 in x.
  EXPECT_EQ(
      rotate_between_directions(v, {1, 0, 0}, {std::cos(deg(0.08f)), std::sin(deg(0.08f)), 0}), v);
  EXPECT_NE(rotate_between_directions(v, {1, 0, 0}, {std::cos(deg(0.1f)), std::sin(deg(0.1f)), 0}),
            v);
}

TEST(GroupCentre, MassWeightedAndPlain) {
  const std::vector<Float4> recs{{0, 0, 0, 1}, {2, 0, 0, 1}, {9, 9, 9, 1}};
  const std::vector<float> masses{1, 3, 5};
  const std::uint32_t two[] = {0, 1};
  struct Case {
    std::vector<std::uint32_t> idx;
    std::vector<float> masses;
    bool use_mass;
    Vec3d want;
  };
  // With masses 1 and 3 the centre is (0 * 1 + 2 * 3) / 4 = 1.5. An empty group, or masses that
  // sum to zero, gives the origin instead of a division by zero.
  const Case cases[] = {
      {{0, 1}, masses, true, {1.5, 0, 0}},
      {{0, 1}, masses, false, {1, 0, 0}},
      {{}, masses, true, {0, 0, 0}},
      {{0, 1}, {0, 0}, true, {0, 0, 0}},
      {{0, 1}, {1, -1}, true, {0, 0, 0}},
      {{1, 1, 0}, masses, false, {4.0 / 3, 0, 0}},  // repeats count once per repetition
      {{0, 1}, {}, false, {1, 0, 0}},               // masses unused without the flag
  };
  for (const auto& c : cases) {
    auto r = group_centre_of_records(recs, c.idx, c.masses, c.use_mass);
    ASSERT_TRUE(r);
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ((*r)[i], c.want[i]);
  }

  FrameChunk chunk;
  chunk.n_atoms = 2;
  chunk.n_frames = 2;
  // Frames lie one after another, so frame 1 starts at record 2. Frame 0 is all zeros, and reading
  // it by mistake would give the origin.
  chunk.coords = {{0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, {2, 4, 6, 1}};
  auto r = group_centre_in_frame(chunk, 1, two, masses, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Vec3d{1.5, 3, 4.5}));
}

TEST(GroupCentre, OutOfRangeIsAnOrderlyError) {
  const std::vector<Float4> recs(2);
  const std::uint32_t bad[] = {0, 2};
  auto r = group_centre_of_records(recs, bad, {}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid: group centre atom index 2 out of range for 2 atoms");
  const std::uint32_t one[] = {1};
  const float m[] = {1};
  // Index 1 is valid for the two records but not for the single mass, which matters because the
  // mass flag is set.
  r = group_centre_of_records(recs, one, m, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid: group centre atom index 1 out of range for 1 masses");

  FrameChunk chunk;
  chunk.n_atoms = 2;
  chunk.n_frames = 1;
  chunk.coords.resize(2);
  r = group_centre_in_frame(chunk, 1, one, {}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "invalid: group centre frame 1 out of range for chunk with 1 frames");
}
}  // namespace inertia_centers_test
