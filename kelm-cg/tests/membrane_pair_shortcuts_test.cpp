// The cheap pair settlements against the measured pair proof: seeded random
// pairs of every kind, placed from deep overlap through touching to apart,
// with boxes cutting them, must be settled as the exact pair union settles
// them, and most of them must be settled cheaply. The component method, which
// stops early on what these settlements and the shapes' kinds tell it, must
// answer as the plain partition and measurement of every component do.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "../src/geometry/pair_shortcuts.hpp"
#include "kelm/cg/geometry/exact_union.hpp"
#include "kelm/cg/geometry/region_union.hpp"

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
        g.points_angstrom.push_back(
            {x + static_cast<float>(r * std::cos(a)), y + static_cast<float>(r * std::sin(a))});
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
    const RegionGeometry b =
        random_shape(d, a.center_angstrom[0] + static_cast<float>(reach * std::cos(t)),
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

// The component method without shortcuts: every component of regions whose
// clipped bounds meet and are not proven disjoint, found by a scan over all
// regions, then each one measured (a group as the whole union would measure
// it, exactly or not at all), the areas summed in component order.
std::optional<float> plain_components(const RegionList& regions, const AxisBox& box) {
  if (regions.size() < 3) return std::nullopt;
  std::vector<std::pair<const RegionGeometry*, AxisBox>> kept;
  for (const RegionGeometry* g : regions) {
    const auto bb = region_bounding_box(*g);
    if (!bb) continue;
    const AxisBox c{std::max(bb->min_x, box.min_x), std::min(bb->max_x, box.max_x),
                    std::max(bb->min_y, box.min_y), std::min(bb->max_y, box.max_y)};
    if (c.min_x < c.max_x && c.min_y < c.max_y) kept.push_back({g, c});
  }
  if (kept.size() < 3) return std::nullopt;
  const auto meet = [](const AxisBox& a, const AxisBox& b) {
    return a.min_x < b.max_x && b.min_x < a.max_x && a.min_y < b.max_y && b.min_y < a.max_y;
  };
  std::vector<bool> placed(kept.size(), false);
  std::vector<RegionList> components;
  for (std::size_t s = 0; s < kept.size(); ++s) {
    if (placed[s]) continue;
    RegionList comp;
    std::vector<std::size_t> stack{s};
    placed[s] = true;
    while (!stack.empty()) {
      const std::size_t t = stack.back();
      stack.pop_back();
      comp.push_back(kept[t].first);
      for (std::size_t j = 0; j < kept.size(); ++j)
        if (!placed[j] && meet(kept[t].second, kept[j].second) &&
            !regions_proven_disjoint(*kept[t].first, *kept[j].first, box)) {
          placed[j] = true;
          stack.push_back(j);
        }
    }
    components.push_back(std::move(comp));
  }
  if (components.size() < 2) return std::nullopt;
  float total = 0.0f;
  for (const RegionList& comp : components) {
    std::optional<float> a;
    if (comp.size() == 1) {
      a = region_clipped_area(*comp[0], box);
    } else if (const RegionAreaEstimate e = region_union_area(comp, box); e.is_exact) {
      a = e.area_angstrom2;
    }
    if (!a) return std::nullopt;
    total += *a;
  }
  return total;
}

TEST(PairShortcuts, ComponentMethodAnswersAsThePlainPartition) {
  Draw d{4545};
  int measured = 0, declined = 0;
  for (int i = 0; i < 1500; ++i) {
    // Clusters of 3 to 14 regions, now and then of one or two kinds, so
    // that groups of every make-up are measured or refused.
    const int n = 3 + d.pick(12), spread = 4 + d.pick(14);
    const int kinds = d.pick(3);
    const int only = d.pick(4), also = d.pick(4);
    std::vector<RegionGeometry> gs;
    if (i % 2 == 0) {
      // A star: one large shape with small circles, ellipses and
      // rectangles round its rim, apart from each other, and now and
      // then a lone shape elsewhere: the case of the methods led by one
      // region, whatever the counts of the other kinds.
      RegionGeometry lead = random_shape(d, 0, 0);
      lead.radius_angstrom = {5.5f, 4.5f};
      lead.size_angstrom = {10.0f, 9.0f};
      if (lead.shape == Shape::Polygon) {
        lead.points_angstrom.clear();
        for (int k = 0; k < 6; ++k)
          lead.points_angstrom.push_back(
              {static_cast<float>(5.5 * std::cos(1.0471975511965976 * k)),
               static_cast<float>(5.5 * std::sin(1.0471975511965976 * k))});
      }
      gs.push_back(lead);
      // Now and then a second, overlapping hexagon at the centre.
      if (lead.shape == Shape::Polygon && d.pick(2)) {
        for (auto& p : lead.points_angstrom) p[0] += 1.5f;
        gs.push_back(lead);
      }
      const int rim = 2 + d.pick(5);
      for (int k = 0; k < rim; ++k) {
        const double t = 6.283185307179586 * (k + 0.3 * d.unit()) / rim;
        RegionGeometry g = random_shape(d, static_cast<float>(6.5 * std::cos(t)),
                                        static_cast<float>(6.5 * std::sin(t)));
        if (g.shape == Shape::Polygon) g.shape = Shape::Circle;
        g.radius_angstrom = {d.in(1, 2), d.in(1, 2)};
        g.size_angstrom = {d.in(1.5, 3), d.in(1.5, 3)};
        gs.push_back(std::move(g));
      }
      if (d.pick(4)) gs.push_back(random_shape(d, d.in(15, 18), d.in(-8, 8)));
    }
    while (static_cast<int>(gs.size()) < n) {
      RegionGeometry g = random_shape(d, d.in(-spread, spread), d.in(-spread, spread));
      const int k = static_cast<int>(g.shape);
      if (kinds == 1 && k != only) continue;
      if (kinds == 2 && k != only && k != also) continue;
      gs.push_back(std::move(g));
    }
    RegionList list;
    for (const auto& g : gs) list.push_back(&g);
    const float h = d.in(6, 30);
    const AxisBox box = i % 2 == 0
                            ? AxisBox{-d.in(10, 30), d.in(12, 30), -d.in(10, 30), d.in(10, 30)}
                            : AxisBox{-h, h * d.in(0.5, 1.2), -h * d.in(0.5, 1.2), h};
    const auto want = plain_components(list, box);
    const DisjointProofScope proofs(box, list);
    const auto got = region_try_component_mixed_region_union_area(list, box);
    ASSERT_EQ(got.has_value(), want.has_value()) << i;
    if (got) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(*got), std::bit_cast<std::uint32_t>(*want)) << i;
      ++measured;
    } else {
      ++declined;
    }
  }
  EXPECT_GT(measured, 150);
  EXPECT_GT(declined, 300);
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
