/*
 * Checks the rotational autocorrelation plan on motions whose P1 and P2 curves are known in closed
 * form, and pins its error texts. Synthetic frames of two three-atom molecules go through
 * run_plan, and the time series that comes back is compared lag by lag. One set of expectations
 * serves the three lag modes, so the modes must agree with each other as well as with the formula.
 */
#include "sylo/engine/plans/analysis/rotational_autocorrelation/rotacf.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "transport_test_support.hpp"

namespace rotacf_test {

using namespace sylo;
using namespace sylo::engine;
using transporttest::make_system;
using transporttest::run_plan;
using transporttest::sel;
using transporttest::TFrame;

namespace {

// Grouping by residue splits the six atoms into the two molecules. Lag 6 needs at least seven
// frames, and the test of the modes supplies eight.
RotAcfPlan plan_of(OrientationSpec o, LagMode mode) {
  RotAcfPlan p;
  p.spec = GroupSpec{sel({0, 1, 2, 3, 4, 5}), std::nullopt, GroupBy::Resid};
  p.orientation = std::move(o);
  p.lag.lag_mode = mode;
  p.lag.max_lag = 6;
  return p;
}

// Two three-atom molecules; the first translates rigidly across a box face,
// the second spins about z by `spin` radians per frame.
std::vector<TFrame> frames(int n, float spin) {
  std::vector<TFrame> out;
  for (int f = 0; f < n; ++f) {
    // Atom 1 crosses the face first: in frame 1 x0 is 9 and atom 1 sits at 0, a raw difference of
    // -9 for a bond of +1. x0 follows in frame 3. Without the minimum image the vector would flip
    // in between.
    const float x0 = std::fmod(8.5f + 0.5f * f, 10.0f);
    const float a = spin * f;
    out.push_back(TFrame{{{x0, 1, 1, 1},
                          {std::fmod(x0 + 1.0f, 10.0f), 1, 1, 1},
                          {x0, 2, 1, 1},
                          {5, 5, 5, 1},
                          {5 + std::cos(a), 5 + std::sin(a), 5, 1},
                          {5 - std::sin(a), 5 + std::cos(a), 5, 1}},
                         core::FrameBox::orthorhombic(10, 10, 10),
                         std::nullopt});
  }
  return out;
}

TEST(RotAcf, RigidAndSpinningGroupsInEveryMode) {
  const core::System sys = make_system(6, {1, 1, 1, 2, 2, 2});
  for (LagMode mode : {LagMode::Ring, LagMode::Fft, LagMode::MultiTau}) {
    for (bool plane : {false, true}) {
      OrientationSpec o = plane ? OrientationSpec{OrientationSpec::Plane{{1, 2, 3}}}
                                : OrientationSpec{OrientationSpec::Vector{{1, 2}}};
      RotAcfPlan p = plan_of(o, mode);
      // One type per group gives the columns type 0, type 1 and total for P1, then the same three
      // for P2, six in all.
      p.spec.group_types = std::vector<std::uint64_t>{0, 1};
      const float spin = 0.3f;
      auto out = run_plan(p, sys, frames(8, spin));
      ASSERT_TRUE(out) << out.error().to_string();
      const auto& ts = std::get<out::TimeSeries>(*out);
      ASSERT_EQ(ts.cols, 6u);
      EXPECT_EQ(std::vector<float>(ts.data.begin(), ts.data.begin() + 6),
                std::vector<float>(6, 1.0f));
      for (std::size_t r = 1; r <= 6; ++r) {
        const float* row = ts.data.data() + r * 6;
        const double tau = ts.time[r];
        EXPECT_NEAR(row[0], 1.0,
                    1e-6);  // the translating molecule never turns, even across the face
        EXPECT_NEAR(row[3], 1.0, 1e-6);
        const double c =
            plane ? 1.0 : std::cos(spin * tau);  // the plane normal of the spinner stays put
        EXPECT_NEAR(row[1], c, 1e-5) << int(mode) << " lag " << tau;
        // P2 is 1.5 c^2 - 0.5. For the vector at lag 1, c = cos(0.3) = 0.9553, so P2 is about
        // 0.869.
        EXPECT_NEAR(row[4], 1.5 * c * c - 0.5, 1e-5);
        // The total averages the two molecules, and the first contributes a constant 1.
        EXPECT_NEAR(row[2], 0.5 * (1 + c), 1e-5);
      }
    }
  }
}

TEST(RotAcf, EdgesAndErrors) {
  const core::System sys = make_system(6, {1, 1, 1, 2, 2, 2});
  // Indices count from 1 within a group of three atoms, so 4 is past the end, and the 0 tried next
  // lies before the start.
  RotAcfPlan p = plan_of(OrientationSpec{OrientationSpec::Plane{{1, 2, 4}}}, LagMode::Ring);
  EXPECT_EQ(run_plan(p, sys, frames(3, 0)).error().to_string(),
            "mismatch: orientation index out of range");
  p = plan_of(OrientationSpec{OrientationSpec::Vector{{0, 2}}}, LagMode::Ring);
  EXPECT_EQ(run_plan(p, sys, frames(3, 0)).error().to_string(),
            "mismatch: orientation indices are 1-based and must be >= 1");
  // The second selection offers atom 1 to the first molecule but nothing to the second, which
  // holds atoms 3 to 5. Adding atom 4 completes the pair.
  p = plan_of(OrientationSpec{OrientationSpec::VectorSelections{{sel({0, 3}), sel({1})}}},
              LagMode::Ring);
  EXPECT_EQ(run_plan(p, sys, frames(3, 0)).error().to_string(),
            "mismatch: orientation selection missing atom in group");
  p = plan_of(OrientationSpec{OrientationSpec::VectorSelections{{sel({0, 3}), sel({1, 4})}}},
              LagMode::Ring);
  ASSERT_TRUE(run_plan(p, sys, frames(3, 0)));
  // A single frame offers no lag to report, so the series is empty but not an error.
  auto one = run_plan(p, sys, frames(1, 0));
  EXPECT_EQ(std::get<out::TimeSeries>(*one).rows, 0u);
  // A rejected lag keeps its row: P1 0 and P2 -0.5.
  p.dt_decimation = DtDecimation{1, 2, 100, 100};
  auto dec = std::get<out::TimeSeries>(*run_plan(p, sys, frames(6, 0)));
  // Row 3 of a four-column table: column 1 is P1 and column 3 is P2. With P1 at 0, P2 is 1.5 * 0 -
  // 0.5 = -0.5; with p2_legendre off the offset goes and 0 remains.
  EXPECT_EQ(dec.data[3 * 4 + 1], 0.0f);
  EXPECT_EQ(dec.data[3 * 4 + 3], -0.5f);
  p.p2_legendre = false;
  dec = std::get<out::TimeSeries>(*run_plan(p, sys, frames(6, 0)));
  EXPECT_EQ(dec.data[3 * 4 + 3], 0.0f);
  auto bad = frames(4, 0);
  // The times become 0, 1, 2, 5, so the last gap is 3 instead of 1.
  bad[3].time = 5.0f;
  for (int i = 0; i < 3; ++i) bad[i].time = float(i);
  EXPECT_EQ(run_plan(p, sys, bad).error().to_string(),
            "mismatch: rotacf requires uniform frame spacing for lag-time output");
}

}  // namespace
}  // namespace rotacf_test
