/*
 * Tests a free-volume estimate that drops seeded random points into the box and counts those that
 * no atom's sphere covers. Results are checked against pinned points, an analytic sphere volume
 * and a direct test of every point with every atom. Each frame yields six numbers: the total, the
 * occupied and free parts, the free fraction in column 3, a scaled fraction, and a density. Points
 * depend only on seed, frame number and point number, so results must not change with chunk size.
 */
#include "sylo/engine/plans/analysis/bondi_ffv.hpp"
#include "sylo/engine/plans/analysis/surface_typing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "plan_test_support.hpp"

namespace bondi_ffv_test {

using namespace sylo;
using namespace sylo::engine;
using plantest::Float4;
using plantest::Frame;
using plantest::run;
using plantest::sel;

namespace {

Frame cube(float edge, std::vector<Float4> atoms) {
  return Frame{std::move(atoms), core::FrameBox::orthorhombic(edge, edge, edge)};
}

// Atoms with the given names and element texts, unit masses.
core::System named(const std::vector<std::pair<const char*, const char*>>& atoms) {
  auto s = sylo::engine::testing::system_of(atoms.size());
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    s.atoms.name[i] = s.strings.intern(atoms[i].first);
    s.atoms.element[i] = s.strings.intern(atoms[i].second);
  }
  return s;
}

// The default of 1000 points per cubic nanometre is one per cubic ångström, so a 30 Å cube gets
// 27000 points.
BondiFfvPlan plan_of(std::vector<std::uint32_t> atoms, std::uint64_t ninsert = 1000) {
  BondiFfvPlan p;
  p.selection = sel(std::move(atoms));
  return bondi_ffv_plan_configure(std::move(p), ninsert);
}

// Returns a reference into the result, so the result must be kept in a variable that outlives it
// and must hold a value.
const out::TimeSeries& series(const core::TrajResult<PlanOutput>& r) {
  return std::get<out::TimeSeries>(*r);
}

}  // namespace

TEST(BondiFfv, FirstPointsFollowSplitMix64) {
  const std::array<double, 3> box{10, 10, 10};
  const auto p = bondi_ffv_point(0, 0, 0, box);
  // Pinned values: a change in the generator, or in the order of its draws, shows up here.
  EXPECT_NEAR(p[0], 8.83311, 1e-5);
  EXPECT_NEAR(p[1], 4.31528, 1e-5);
  EXPECT_NEAR(p[2], 0.26434, 1e-5);
  // Point k of frame F starts from (F * gamma) xor seed, advanced 3 draws per point.
  const std::uint64_t g = 0x9e3779b97f4a7c15ull,
                      seed = static_cast<std::uint64_t>(std::int64_t{-7});
  const auto a = bondi_ffv_point(seed, 2, 1, box);
  // Frame 0 contributes nothing to the starting state, so the state expected for frame 2, point 1
  // can be passed in as a plain seed. Unsigned arithmetic wraps, which makes the sum well defined.
  const auto b = bondi_ffv_point(((2 * g) ^ seed) + 3 * g, 0, 0, box);
  EXPECT_EQ(a, b);
  EXPECT_NE(bondi_ffv_point(seed, 3, 1, box), a);
}

TEST(BondiFfv, AtomImagesFarOutsideTheCellStillOccupy) {
  // One point per frame at (8.83, 4.32, 0.26) in a 10 Å box; an atom of
  // radius 0.5 sits on it, moved by whole boxes (3 and -2 along x, -1 along z).
  auto sys = sylo::engine::testing::system_of(1);
  sys.gb_radius = {0.5f};
  const float px = 8.83311f, py = 4.31528f, pz = 0.26434f;
  for (float shift : {0.0f, 30.0f, -20.0f}) {
    auto plan = plan_of({0}, 1);
    // With a single point the free fraction can only be 0 or 1, so a missed periodic image turns
    // the result from 0 to 1.
    auto r = run(plan, sys, {cube(10, {Float4{px + shift, py, pz - 10.0f, 1}})}, 1);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(series(r).data[3], 0.0f) << shift;
  }
  auto plan = plan_of({0}, 1);
  // Moved 1 Å along y, which is beyond the 0.5 Å radius, so the same point must now be free. This
  // rules out a search that marks everything as occupied.
  auto r = run(plan, sys, {cube(10, {Float4{px + 30.0f, py + 1.0f, pz, 1}})}, 1);
  EXPECT_EQ(series(r).data[3], 1.0f);
}

TEST(BondiFfv, ProbeGrownCarbonMatchesSphereVolume) {
  auto sys = named({{"CA", "C"}});
  auto plan = plan_of({0});
  plan.probe_radius = 3.3;  // 1.7 + 3.3 = 5 Å
  // The atom lies within 5 Å of a face along both x and z, so its sphere wraps through the box and
  // the expected volume is reached only if images are counted.
  auto r = run(plan, sys, {cube(30, {Float4{29, 15, 1, 1}})});
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& d = series(r).data;
  // The sphere takes 4/3 π 125 of 27000 cubic ångströms, about 0.0194, which leaves about 0.9806
  // free.
  const double expected = 1.0 - 4.0 * std::numbers::pi * 125.0 / 81000.0;
  // Standard deviation of a fraction estimated from 27000 independent points, about 0.0008. The
  // check allows four of them, about 0.0034.
  const double sigma = std::sqrt(expected * (1.0 - expected) / 27000.0);
  EXPECT_EQ(d[0], 27000.0f);
  EXPECT_NEAR(d[3], expected, 4 * sigma);
  EXPECT_FLOAT_EQ(d[2], d[0] * d[3]);
  EXPECT_FLOAT_EQ(d[1], d[0] - d[2]);
  EXPECT_FLOAT_EQ(d[4], static_cast<float>(1.0 - 1.3 * (1.0 - d[3])));
  EXPECT_FLOAT_EQ(d[5], static_cast<float>(1.6605390666 / 27000.0));
}

TEST(BondiFfv, CellSearchEqualsEveryPairAndChunkingDoesNotMatter) {
  // Random atoms of mixed radii, many outside the box, against a direct test
  // of every point with every atom.
  const std::size_t n = 300;
  auto sys = sylo::engine::testing::system_of(n);
  std::mt19937 rng(5);
  // Coordinates run from -25 to 45 while the edges are about 20, so some atoms lie more than one
  // box length away.
  std::uniform_real_distribution<float> u(-25.0f, 45.0f), rad(0.8f, 2.2f);
  for (std::size_t i = 0; i < n; ++i) sys.gb_radius.push_back(rad(rng));
  const std::array<float, 3> edge{20.0f, 17.0f, 23.0f};
  std::vector<Frame> frames(3);
  for (auto& f : frames) {
    f.box = core::FrameBox::orthorhombic(edge[0], edge[1], edge[2]);
    for (std::size_t i = 0; i < n; ++i) f.coords.push_back(Float4{u(rng), u(rng), u(rng), 1});
  }
  std::vector<std::uint32_t> atoms;
  // Only the even atoms are selected; the odd ones are there to show that unselected atoms take up
  // no space.
  for (std::uint32_t i = 0; i < n; i += 2) atoms.push_back(i);
  const double probe = 0.4;
  auto plan = plan_of(atoms, 400);
  plan.probe_radius = probe;
  plan.seed = 99;
  auto r1 = run(plan, sys, frames, 1);
  // Run again with all three frames in one chunk. The same plan object is used, so equal data also
  // shows that the second run starts again from frame 0.
  auto r3 = run(plan, sys, frames, 3);
  ASSERT_TRUE(r1 && r3);
  EXPECT_EQ(series(r1).data, series(r3).data);
  EXPECT_EQ(series(r1).time, (std::vector<float>{0, 1, 2}));
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const std::array<double, 3> len{edge[0], edge[1], edge[2]};
    // 400 points per cubic nanometre is 0.4 per cubic ångström: 0.4 * 20 * 17 * 23 = 3128 points.
    const std::uint64_t points =
        static_cast<std::uint64_t>(std::round(0.4 * len[0] * len[1] * len[2]));
    std::uint64_t free = 0;
    for (std::uint64_t k = 0; k < points; ++k) {
      const auto p = bondi_ffv_point(99, f, k, len);
      bool hit = false;
      for (std::uint32_t a : atoms) {
        const auto& c = frames[f].coords[a];
        const double x[3] = {c.x, c.y, c.z};
        double s = 0;
        for (int d = 0; d < 3; ++d) {
          // Shortest periodic distance along one axis. For an edge of 20, a difference of 38
          // leaves 18 after fmod, and the shorter way round is 2.
          double dd = std::fmod(std::fabs(x[d] - p[d]), len[d]);
          dd = std::min(dd, len[d] - dd);
          s += dd * dd;
        }
        const double reach = sys.gb_radius[a] + probe;
        hit = hit || reach * reach > s;
      }
      free += !hit;
    }
    // Exact equality holds because both sides divide the same whole counts, so even one misjudged
    // point fails the test.
    EXPECT_EQ(series(r1).data[6 * f + 3], static_cast<float>(static_cast<double>(free) / points))
        << f;
  }
}

TEST(BondiFfv, PointCountsEmptySelectionAndDensity) {
  // 5 Å box: 125 points by default, one with ninsert 1 (round(0.125) raised to 1).
  auto sys = sylo::engine::testing::system_of(2);
  sys.atoms.mass = {12.0f, 4.0f};
  for (auto [ninsert, points] : {std::pair{1000ull, 125.0}, std::pair{1ull, 1.0}}) {
    auto plan = plan_of({0}, ninsert);
    auto r = run(plan, sys, {cube(5, {Float4{1, 1, 1, 1}, Float4{3, 3, 3, 1}})});
    ASSERT_TRUE(r);
    const double f = series(r).data[3];
    EXPECT_NEAR(f * points, std::round(f * points), 1e-4) << ninsert;  // whole points only
    // Only the selected atom's mass of 12 counts; the other atom's 4 is left out.
    EXPECT_FLOAT_EQ(series(r).data[5], static_cast<float>(12.0 * 1.6605390666 / 125.0));
  }
  auto empty = plan_of({});
  auto r = run(empty, sys, {cube(5, {Float4{1, 1, 1, 1}, Float4{3, 3, 3, 1}})});
  ASSERT_TRUE(r);
  // With nothing selected the whole box is free: nothing occupied, both fractions 1 and density 0.
  EXPECT_EQ(series(r).data, (std::vector<float>{125, 0, 125, 1, 1, 0}));
}

// The free-volume spheres take the surface plans' generalised-Born radii.
std::vector<double> gb(const sylo::core::System& sys, const std::vector<std::uint32_t>& atoms) {
  return *assign_surface_radii(sys, atoms, std::nullopt, RadiiMode::Gb, 0.0);
}

TEST(BondiFfv, RadiiFromColumnElementOrName) {
  auto sys = named({{"CLA", ""},
                    {"MG1", ""},
                    {"HB", ""},
                    {"1HB", ""},
                    {" ob ", ""},
                    {"CA", "na"},
                    {"X", "Cl"},
                    {"C1", "F"},
                    {"", ""}});
  // The last index lies beyond the nine atoms and still gets a radius, 1.7, the same as the atom
  // with neither name nor element.
  const std::vector<std::uint32_t> atoms{0, 1, 2, 3, 4, 5, 6, 7, 8, 42};
  EXPECT_EQ(gb(sys, atoms),
            (std::vector<double>{1.75, 1.18, 1.2, 1.2, 1.52, 1.7, 1.75, 1.47, 1.7, 1.7}));
  // The column covers only atom 0, which takes 2.5 from it; atom 2 is past its end and falls back
  // to its name.
  sys.gb_radius = {2.5f};
  EXPECT_EQ(gb(sys, std::vector<std::uint32_t>{0, 2}), (std::vector<double>{2.5, 1.2}));
}

TEST(BondiFfv, ErrorsInOrder) {
  auto sys = sylo::engine::testing::system_of(2);
  const Frame boxed = cube(10, {Float4{1, 1, 1, 1}, Float4{2, 2, 2, 1}});
  struct Case {
    double length_scale, bondi_scale, probe;
    std::uint64_t ninsert;
    std::vector<std::uint32_t> atoms;
    const char* text;
  };
  const double nan = std::nan("");
  // Several cases carry more than one bad value, which fixes the order of the checks: the first
  // row is wrong in all four settings, but only length_scale is reported. NaN has to be refused as
  // well, while a probe of -0.0 counts as non-negative, so that row gets as far as the ninsert
  // check.
  const Case cases[] = {
      {0.0, 0.0, -1.0, 0, {0}, "mismatch: bondi_ffv requires a positive length_scale"},
      {nan, 1.0, 0.0, 1, {0}, "mismatch: bondi_ffv requires a positive length_scale"},
      {1.0, INFINITY, -1.0, 0, {0}, "mismatch: bondi_ffv requires a positive bondi_scale"},
      {1.0, 1.3, nan, 0, {0}, "mismatch: bondi_ffv requires a non-negative probe_radius"},
      {1.0, 1.3, -0.0, 0, {0}, "mismatch: bondi_ffv requires ninsert_per_nm3 >= 1"},
      {1.0,
       1.3,
       0.0,
       1,
       {0, 5},
       "mismatch: selection index 5 out of bounds for trajectory with 2 atoms"},
  };
  for (const auto& c : cases) {
    BondiFfvPlan p;
    p.selection = sel(c.atoms);
    p.length_scale = c.length_scale;
    p.bondi_scale = c.bondi_scale;
    p.probe_radius = c.probe;
    p.ninsert_per_nm3 = c.ninsert;
    auto r = run(p, sys, {boxed});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  std::array<float, 9> tri{10, 0, 0, 1, 10, 0, 0, 0, 10};
  const std::pair<core::FrameBox, const char*> boxes[] = {
      {core::FrameBox::none(), "mismatch: bondi_ffv requires box metadata"},
      {core::FrameBox::triclinic(tri),
       "unsupported: bondi_ffv currently requires an orthorhombic box"}};
  for (const auto& [box, text] : boxes) {
    auto p = plan_of({0}, 1);
    // A chunk size of 4 puts the valid frame and the bad one in the same chunk, so the error
    // arises partway through it.
    auto r = run(p, sys, {boxed, Frame{boxed.coords, box}}, 4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), text);
    // The frame before the bad one was kept; the counter did not move.
    EXPECT_EQ(p.times.size(), 1u);
    EXPECT_EQ(p.frames_seen, 0u);
  }
}
}  // namespace bondi_ffv_test
