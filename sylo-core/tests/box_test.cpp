#include <gtest/gtest.h>

#include <cmath>

#include "sylo/core/box.hpp"

namespace box_test {

using namespace sylo::core;

namespace {

void expect_vec(const Vec3d& got, const Vec3d& want, double tol = 1e-9) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << "axis " << i;
}

const FrameBox kTric = FrameBox::triclinic({30, 0, 0, 5, 40, 0, 3, 4, 50});

}  // namespace

TEST(BoxGeometry, OrthorhombicMinimumImage) {
  const Vec3d l{10, 10, 10};
  expect_vec(minimum_image_orthorhombic({1, 1, 1}, {9, 1, 6}, l), {-2, 0, -5});
  expect_vec(minimum_image_orthorhombic({1, 1, 1}, {6, 1, 1}, l), {-5, 0, 0});  // round(0.5) = 1
  expect_vec(minimum_image_orthorhombic({0, 0, 0}, {9, 9, 9}, Vec3d{10, 0, -1}), {-1, 9, 9});
  expect_vec(minimum_image_orthorhombic({0, 0, 0}, {9, 9, 9}, std::nullopt), {9, 9, 9});
}

TEST(BoxGeometry, MinimumImageVectorCases) {
  struct Case {
    FrameBox box;
    Vec3d d;
    double scale;
    Vec3d want;
  };
  const Case cases[] = {
      {FrameBox::orthorhombic(10, 0, 10), {9, 9, 9}, 1.0, {-1, 9, -1}},
      {FrameBox::none(), {99, 99, 99}, 1.0, {99, 99, 99}},
      {kTric, {29, 1, 1}, 1.0, {-1, 1, 1}},
      {kTric, {16, 21, 26}, 1.0, {13, 17, -24}},
      {kTric, {29, 1, 1}, 2.0, {29, 1, 1}},
      {kTric, {29, 1, 1}, 0.1, {-1, 1, 1}},
  };
  for (const auto& c : cases) {
    auto r = minimum_image_vector(c.d, c.box, c.scale);
    ASSERT_TRUE(r);
    expect_vec(*r, c.want);
  }
  auto r = minimum_image_displacement({1, 0, 0}, {30, 1, 1}, kTric, 1.0);
  ASSERT_TRUE(r);
  expect_vec(*r, {-1, 1, 1});
}

TEST(BoxGeometry, BoxErrors) {
  struct Case {
    FrameBox box;
    const char* cells;    // box_cell_matrices
    const char* lengths;  // box_orthorhombic_lengths
  };
  const Case cases[] = {
      {FrameBox::none(), "mismatch: box vectors required",
       "mismatch: orthorhombic box required for PBC"},
      {FrameBox::orthorhombic(10, 0, 10), "mismatch: image requires nonzero box lengths", nullptr},
      {FrameBox::triclinic({1, 2, 3, 1, 2, 3, 0, 0, 1}), "mismatch: box matrix not invertible",
       "mismatch: orthorhombic box required for PBC"},
  };
  for (const auto& c : cases) {
    auto m = box_cell_matrices(c.box);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().to_string(), c.cells);
    auto l = box_orthorhombic_lengths(c.box);
    if (c.lengths) {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().to_string(), c.lengths);
    } else {
      EXPECT_TRUE(l);
    }
  }
  auto bad = minimum_image_vector({1, 1, 1}, FrameBox::triclinic({1, 2, 3, 1, 2, 3, 0, 0, 1}), 1.0);
  ASSERT_FALSE(bad);
  // Negative and NaN lengths are not rejected.
  EXPECT_TRUE(box_cell_matrices(FrameBox::orthorhombic(-1, NAN, 2)));
}

TEST(BoxGeometry, CellMatrixInverse) {
  auto cm = box_cell_matrices(kTric);
  ASSERT_TRUE(cm);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double acc = 0;
      for (int k = 0; k < 3; ++k) acc += cm->h[i][k] * cm->h_inv[k][j];
      EXPECT_NEAR(acc, i == j ? 1.0 : 0.0, 1e-12);
    }
}

TEST(BoxGeometry, Angles) {
  EXPECT_FLOAT_EQ(vector_angle({1, 0, 0}, {0, 2, 0}, true), 90.0f);
  EXPECT_FLOAT_EQ(vector_angle({1, 0, 0}, {-3, 0, 0}, false), float(M_PI));
  EXPECT_EQ(vector_angle({0, 0, 0}, {0, 2, 0}, true), 0.0f);
  EXPECT_EQ(vector_angle({1, 0, 0}, {0, 0, 0}, true), 0.0f);
  EXPECT_TRUE(std::isnan(vector_angle({NAN, 0, 0}, {1, 0, 0}, true)));

  const Vec3d b1{1, 0, 0}, b2{0, 1, 0}, b3{0, 0, 1};
  EXPECT_FLOAT_EQ(dihedral_angle(b1, b2, b3, true, false), -90.0f);
  EXPECT_FLOAT_EQ(dihedral_angle(b1, b2, b3, true, true), 270.0f);
  EXPECT_FLOAT_EQ(dihedral_angle(b1, b2, b3, false, true), float(1.5 * M_PI));
  EXPECT_FLOAT_EQ(dihedral_angle(b1, b2, {0, 0, -1}, true, false), 90.0f);
  EXPECT_EQ(dihedral_angle(b1, {0, 0, 0}, b3, true, true), 0.0f);
}
}  // namespace box_test
