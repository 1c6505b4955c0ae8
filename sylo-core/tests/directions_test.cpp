#include <cmath>

#include <gtest/gtest.h>

#include "sylo/core/directions.hpp"

namespace directions_test {

using namespace sylo::core;

namespace {
void expect_near(const Vec3f& got, const Vec3f& want) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-5f) << "component " << i;
}
}  // namespace

TEST(RotateBetweenDirections, TurnsAndSpecialCases) {
  // A quarter turn x -> y carries y to -x and leaves z.
  expect_near(rotate_between_directions({0, 1, 0}, {2, 0, 0}, {0, 3, 0}), {-1, 0, 0});
  expect_near(rotate_between_directions({0, 0, 1}, {1, 0, 0}, {0, 1, 0}), {0, 0, 1});
  // Parallel: unchanged.
  expect_near(rotate_between_directions({1, 2, 3}, {0, 0, 1}, {0, 0, 5}), {1, 2, 3});
  // Opposite along z: half-turn about x (h = x since |a.x| < 0.9): w = norm(z x x) = y.
  expect_near(rotate_between_directions({1, 2, 3}, {0, 0, 1}, {0, 0, -1}), {-1, 2, -3});
  // Opposite along x: h = y, w = x cross y = z.
  expect_near(rotate_between_directions({1, 2, 3}, {1, 0, 0}, {-1, 0, 0}), {-1, -2, 3});
  // Zero directions stand for x.
  expect_near(rotate_between_directions({0, 1, 0}, {0, 0, 0}, {0, 1, 0}), {-1, 0, 0});
  // A general turn keeps the length and carries a onto b.
  const Vec3f a{1, 2, -1}, b{-3, 0.5f, 2};
  Vec3f r = rotate_between_directions(a, a, b);
  float la = std::sqrt(1 + 4 + 1), lb = std::sqrt(9 + 0.25f + 4);
  expect_near(r, {b[0] * la / lb, b[1] * la / lb, b[2] * la / lb});
}
}  // namespace directions_test
