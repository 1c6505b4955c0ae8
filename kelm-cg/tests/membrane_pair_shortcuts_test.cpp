// The cheap pair settlements against the measured pair proof: seeded random
// pairs of every kind, placed from deep overlap through touching to apart,
// with boxes cutting them, must be settled as the exact pair union settles
// them, and most of them must be settled cheaply.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "../src/membrane/pair_shortcuts.hpp"
#include "kelm/cg/membrane/exact_union.hpp"

namespace kelm::cg::membrane_pair_shortcuts_test {
namespace {

using Shape = RegionGeometry::Shape;

// SplitMix64, so the draw is the same everywhere.
struct Draw {
    std::uint64_t s;
    double unit() {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<double>((z ^ (z >> 31)) >> 11) * 0x1.0p-53;
    }
    float in(double lo, double hi) { return static_cast<float>(lo + (hi - lo) * unit()); }
    int pick(int n) { return std::min(static_cast<int>(unit() * n), n - 1); }
};

RegionGeometry random_shape(Draw& d, float x, float y) {
    RegionGeometry g;
    g.center_angstrom = {x, y};
    const float turn = d.pick(3) == 0 ? 90.0f * static_cast<float>(d.pick(3)) : d.in(-180, 180);
    switch (d.pick(4)) {
        case 0:
            g.shape = Shape::Circle;
            g.radius_angstrom = {d.in(1, 8), 0};
            break;
        case 1:
            g.shape = Shape::Ellipse;
            g.radius_angstrom = {d.in(1, 8), d.in(1, 8)};
            g.rotate_degrees = turn;
            break;
        case 2:
            g.shape = Shape::Rectangle;
            g.size_angstrom = {d.in(1, 14), d.in(1, 14)};
            g.rotate_degrees = turn;
            break;
        default: {
            // Star-shaped about the centre: convex or concave, now and then
            // with two corners swapped so that it crosses itself.
            g.shape = Shape::Polygon;
            const int n = 3 + d.pick(6);
            std::vector<double> angles;
            for (int i = 0; i < n; ++i) angles.push_back(d.unit() * 6.283185307179586);
            std::sort(angles.begin(), angles.end());
            for (double a : angles) {
                const double r = d.in(1.5, 7);
                g.points_angstrom.push_back({x + static_cast<float>(r * std::cos(a)), y + static_cast<float>(r * std::sin(a))});
            }
            if (n > 4 && d.pick(6) == 0) std::swap(g.points_angstrom[1], g.points_angstrom[3]);
            g.rotate_degrees = d.pick(2) ? 0.0f : d.in(-180, 180);
            break;
        }
    }
    return g;
}

// The proof by measurement: both clipped areas, a pair method, and the
// overlap within the tolerance.
bool measured_disjoint(const RegionGeometry& a, const RegionGeometry& b, const AxisBox& box) {
    const auto x = region_clipped_area(a, box), y = region_clipped_area(b, box);
    if (!x || !y) return false;
    const auto u = region_pair_union_exact_area(a, b, box);
    if (!u) return false;
    const float s = *x + *y;
    return std::max(s - *u, 0.0f) <= std::max(s, 1.0f) * 1e-5f;
}

TEST(PairShortcuts, SettleRandomPairsAsTheirUnionDoes) {
    Draw d{45};
    int settled = 0, apart = 0, overlapping = 0, pairs = 0;
    for (int i = 0; i < 3000; ++i) {
        const RegionGeometry a = random_shape(d, d.in(-6, 6), d.in(-6, 6));
        // The second shape's centre from on top of the first to well clear.
        const double t = d.unit() * 6.283185307179586, reach = d.in(0, 18);
        const RegionGeometry b = random_shape(d, a.center_angstrom[0] + static_cast<float>(reach * std::cos(t)),
                                              a.center_angstrom[1] + static_cast<float>(reach * std::sin(t)));
        // Boxes from roomy to cutting through both shapes.
        const float h = d.in(4, 25);
        const AxisBox box{-h, h * d.in(0.5, 1.2), -h * d.in(0.5, 1.2), h};
        const bool truth = measured_disjoint(a, b, box);
        ++pairs;
        const auto fa = pair_shortcuts::region_facts(a, box), fb = pair_shortcuts::region_facts(b, box);
        if (const auto s = pair_shortcuts::settle_pair(fa, fb, box)) {
            ++settled;
            (*s ? apart : overlapping) += 1;
            EXPECT_EQ(*s, truth) << i;
            EXPECT_EQ(regions_proven_disjoint(a, b, box), *s) << i;
        }
        if (region_pair_surely_unmeasured(a, b, box)) {
            EXPECT_FALSE(region_pair_union_exact_area(a, b, box)) << i;
        }
        if (region_surely_without_clipped_area(a, box)) {
            EXPECT_FALSE(region_clipped_area(a, box)) << i;
        }
    }
    // The cheap tests answer for the bulk, both ways.
    EXPECT_GT(settled, pairs * 8 / 10);
    EXPECT_GT(apart, pairs / 10);
    EXPECT_GT(overlapping, pairs / 10);
}

TEST(PairShortcuts, PlainCases) {
    const AxisBox box{-10, 10, -10, 10};
    // Settled cheaply, and as the pair union settles it.
    const auto settle = [&](const RegionGeometry& a, const RegionGeometry& b) {
        const auto s = pair_shortcuts::settle_pair(pair_shortcuts::region_facts(a, box),
                                                   pair_shortcuts::region_facts(b, box), box);
        EXPECT_EQ(s, measured_disjoint(a, b, box));
        return s;
    };
    RegionGeometry c1, c2, e1, e2, r1;
    c1.shape = c2.shape = Shape::Circle;
    c1.radius_angstrom = c2.radius_angstrom = {2, 0};
    c2.center_angstrom = {5, 0};
    EXPECT_EQ(settle(c1, c2), true);  // a clear gap
    c2.center_angstrom = {3, 0};
    EXPECT_EQ(settle(c1, c2), false);  // a lens of about 2.5 Å²
    // Two circles whose overlap lies beyond the box's edge are apart in it.
    c1.center_angstrom = {13.5f, -3}, c2.center_angstrom = {13.5f, 3};
    c1.radius_angstrom = c2.radius_angstrom = {4, 0};
    EXPECT_EQ(settle(c1, c2), true);
    // A turned and an unturned ellipse whose bounds meet: no two-region
    // method takes them.
    e1.shape = e2.shape = Shape::Ellipse;
    e1.radius_angstrom = e2.radius_angstrom = {3, 1};
    e2.center_angstrom = {0, 2.5f};
    e2.rotate_degrees = 30;
    EXPECT_EQ(settle(e1, e2), false);
    EXPECT_TRUE(region_pair_surely_unmeasured(e1, e2, box));
    // Rectangles meeting at a small corner overlap (0.3 × 0.6 Å²).
    r1.shape = Shape::Rectangle;
    r1.size_angstrom = {4, 4};
    RegionGeometry r2 = r1;
    r2.center_angstrom = {3.7f, 3.4f};
    EXPECT_EQ(settle(r1, r2), false);
    // A concave polygon across the box's edge has no clipped area.
    RegionGeometry p;
    p.shape = Shape::Polygon;
    p.points_angstrom = {{8, 0}, {14, 0}, {14, 4}, {11, 1}, {8, 4}};
    EXPECT_TRUE(region_surely_without_clipped_area(p, box));
    EXPECT_EQ(settle(p, r1), false);
}

}  // namespace
}  // namespace kelm::cg::membrane_pair_shortcuts_test
