// Circle and ellipse outlines skip their 32-bit shoelace sum when a rounding
// bound already says how it comes out: wherever the bound answers, the sum
// must agree (an area above the threshold, counter-clockwise), from ordinary
// regions to tiny ones far from the origin, where the bound must step aside.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "kelm/cg/geometry/polygon_overlay.hpp"

namespace kelm::cg::membrane_region_outline_test {
namespace {

TEST(RegionOutline, RoundingBoundAgreesWithTheShoelaceSum) {
  std::uint64_t seed = 45;
  const auto uniform = [&seed](double lo, double hi) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return lo + (hi - lo) * static_cast<double>(seed >> 11) / 9007199254740992.0;
  };
  int answered = 0, ordinary = 0, ordinary_answered = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    // Radii from 1e-5 to 50 Å and centres out to 1e5 Å, on a log scale.
    const float a = static_cast<float>(std::pow(10.0, uniform(-5, 1.7)));
    const float b = trial % 3 == 0 ? a : static_cast<float>(a * std::pow(10.0, uniform(-2, 2)));
    const double reach = std::pow(10.0, uniform(-1, 5));
    const float cx = static_cast<float>(uniform(-reach, reach)),
                cy = static_cast<float>(uniform(-reach, reach));
    RegionGeometry g;
    g.shape = a == b && trial % 2 ? RegionGeometry::Shape::Circle : RegionGeometry::Shape::Ellipse;
    g.center_angstrom = {cx, cy};
    g.radius_angstrom = {a, b};
    g.rotate_degrees = static_cast<float>(uniform(-180, 180));
    const bool sure = outline_surely_counter_clockwise(cx, cy, a, b);
    const bool plain = a >= 2.0f && b >= 2.0f && std::fabs(cx) < 150.0f && std::fabs(cy) < 150.0f;
    ordinary += plain;
    if (!sure) continue;
    ++answered, ordinary_answered += plain;
    const VertexRing ring = region_outline(g);
    ASSERT_EQ(ring.size(), 256u);
    float s = 0.0f;
    for (std::size_t i = 0; i < ring.size(); ++i) {
      const auto &p = ring[i], &q = ring[(i + 1) % ring.size()];
      s += p[0] * q[1] - q[0] * p[1];
    }
    EXPECT_GT(s * 0.5f, 1e-8f) << a << ' ' << b << ' ' << cx << ' ' << cy;
  }
  // The bound answers for regions of a leaflet's usual sizes.
  EXPECT_EQ(ordinary_answered, ordinary);
  EXPECT_GT(ordinary, 300);
  EXPECT_LT(answered, 20000);
  // NaN and infinite values are left to the sum.
  EXPECT_FALSE(outline_surely_counter_clockwise(NAN, 0, 1, 1));
  EXPECT_FALSE(outline_surely_counter_clockwise(0, 0, INFINITY, 1));
}

}  // namespace
}  // namespace kelm::cg::membrane_region_outline_test
