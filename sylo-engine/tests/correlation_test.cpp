/*
 * Feeds rigid translations and a resting atom to the correlation plans, where the sums can be done
 * by hand. Ring mode is checked against those numbers, and the Fourier mode against the numbers or
 * the ring's output for the same frames. Empty selections, runs too short for a lag and missing
 * reference positions are covered alongside.
 */
#include "sylo/engine/plans/analysis/correlation.hpp"

#include <gtest/gtest.h>

#include "transport_test_support.hpp"

namespace correlation_test {

using namespace sylo;
using namespace sylo::engine;
using transporttest::make_system;
using transporttest::run_plan;
using transporttest::sel;
using transporttest::TFrame;

namespace {

// Atoms 0 and 1 translate by (1, 0, 0) per frame; atom 2 stays at (3, 4, 0).
std::vector<TFrame> translating(int n, bool times = true) {
  std::vector<TFrame> f;
  for (int i = 0; i < n; ++i)
    f.push_back(TFrame{{{float(i), 0, 0, 1}, {float(i), 1, 0, 1}, {3, 4, 0, 1}},
                       core::FrameBox::none(),
                       times ? std::optional<float>(2.0f * i) : std::nullopt});
  return f;
}

// Returns a reference into r. With a temporary result it lasts only to the end of the full
// expression, so the callers that keep such a series copy it with plain auto.
const out::TimeSeries& ts_of(const core::TrajResult<PlanOutput>& r) {
  return std::get<out::TimeSeries>(*r);
}

// The transform's lags against the ring's sums.
template <typename Series>
void expect_same_series(const Series& fft, const Series& ring) {
  // Indexes fft by the ring's size, so a caller must first make sure that fft has as many rows.
  // Times must match exactly, values within a tolerance.
  EXPECT_EQ(fft.time, ring.time);
  for (std::size_t i = 0; i < ring.data.size(); ++i)
    EXPECT_NEAR(fft.data[i], ring.data[i], 1e-5 * std::fabs(ring.data[i]) + 1e-6) << i;
}

TEST(VelocityAutoCorr, UniformMotionNormalisedAndEdges) {
  const core::System sys = make_system(3);
  VelocityAutoCorrPlan p;
  p.selection = sel({0});
  p.include_zero = true;
  p.lag.lag_mode = LagMode::Ring;
  p.lag.max_lag = 5;
  // Eight frames give seven velocities, so lags 0 to 5 all have data and max_lag sets the end.
  auto out = run_plan(p, sys, translating(8, false));  // dt 1: v = (1, 0, 0)
  ASSERT_TRUE(out);
  EXPECT_EQ(ts_of(out).time, (std::vector<float>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(ts_of(out).data, (std::vector<float>{1, 1, 1, 1, 1, 1}));
  // Moving 1 in 2 ps is a velocity of 0.5, whose product with itself is 0.25.
  out = run_plan(p, sys, translating(8, true));  // dt 2 ps: v = 0.5, lags stay in frames
  EXPECT_FLOAT_EQ(ts_of(out).data[1], 0.25f);
  // Division by the lag 0 value turns 0.25 / 0.25 into 1. An atom at rest has 0 there, which must
  // not end in NaN.
  p.normalize = true;
  out = run_plan(p, sys, translating(8, true));
  EXPECT_FLOAT_EQ(ts_of(out).data[3], 1.0f);

  p.selection = sel({2});  // at rest: normalise keeps 0
  out = run_plan(p, sys, translating(4));
  EXPECT_EQ(ts_of(out).data[1], 0.0f);

  p.selection = sel({});
  out = run_plan(p, sys, translating(4));
  EXPECT_EQ(ts_of(out).rows, 0u);
  EXPECT_EQ(ts_of(out).cols, 1u);

  p.selection = sel({0});
  p.normalize = false;
  p.lag.lag_mode = LagMode::Fft;
  out = run_plan(p, sys, translating(8, true));  // fft: every lag up to max_lag, as the ring
  ASSERT_TRUE(out);
  EXPECT_EQ(ts_of(out).time, (std::vector<float>{0, 1, 2, 3, 4, 5}));
  for (float v : ts_of(out).data) EXPECT_NEAR(v, 0.25f, 1e-6f);
  p.lag.max_lag = 2;
  EXPECT_EQ(ts_of(run_plan(p, sys, translating(8))).time, (std::vector<float>{0, 1, 2}));
  p.include_zero = false;
  EXPECT_EQ(ts_of(run_plan(p, sys, translating(2))).rows, 0u);  // one velocity frame: no lag
  p.selection = sel({7});
  EXPECT_EQ(run_plan(p, sys, translating(3)).error().to_string(),
            "mismatch: selection index 7 out of bounds for trajectory with 3 atoms");
}

TEST(CrossCorrelation, Frame0RigidTranslation) {
  const core::System sys = make_system(3);
  CrossCorrelationPlan p = cross_correlation_plan_new(sel({0}), sel({1}), true, false);
  p.lag.lag_mode = LagMode::Ring;
  p.lag.max_lag = 4;
  const int F = 6;
  auto out = run_plan(p, sys, translating(F));
  ASSERT_TRUE(out);
  const auto& ts = ts_of(out);
  ASSERT_EQ(ts.rows, 4u);
  for (int tau = 1; tau <= 4; ++tau) {
    // Both atoms are t away from frame 0 at frame t, so lag tau averages (t + tau) * t over the F
    // - tau pairs. For tau = 4 that is (4 * 0 + 5 * 1) / 2 = 2.5.
    double s = 0;
    for (int t = 0; t + tau < F; ++t) s += double(t + tau) * t;
    EXPECT_FLOAT_EQ(ts.time[tau - 1], float(tau));
    EXPECT_FLOAT_EQ(ts.data[tau - 1], float(s / (F - tau)));
  }
  // Without reference positions "topology" fails; weighted atoms that weigh
  // nothing have no centre.
  CrossCorrelationPlan q = cross_correlation_plan_new(sel({0}), sel({1}), false, false);
  EXPECT_EQ(run_plan(q, sys, translating(3)).error().to_string(),
            "mismatch: no topology reference coords");
  core::System massless = make_system(3, {}, {0, 0, 0});
  CrossCorrelationPlan w = cross_correlation_plan_new(sel({0}), sel({1}), true, true);
  w.lag.lag_mode = LagMode::Ring;
  w.lag.max_lag = 2;
  EXPECT_EQ(run_plan(w, massless, translating(4)).error().to_string(),
            "invalid: xcorr: selection 't' weighs 0; pass mass_weighted=False");
  w.lag.lag_mode = LagMode::Fft;
  EXPECT_EQ(ts_of(run_plan(w, sys, translating(1))).rows, 0u);
  // Every lag through the transform equals the ring's sums.
  w.lag.max_lag = 10;
  const auto fft = ts_of(run_plan(w, sys, translating(6)));
  w.lag.lag_mode = LagMode::Ring;
  const auto ring = ts_of(run_plan(w, sys, translating(6)));
  // Six frames reach lag 5 at most, so max_lag 10 still gives 5 rows.
  ASSERT_EQ(fft.rows, 5u);
  expect_same_series(fft, ring);
}

TEST(AtomicCorrelation, ConstantDisplacementAndReference) {
  core::System sys = make_system(3);
  sys.positions0 = std::vector<core::Float4>{{0, 0, 0, 1}, {0, 0, 0, 1}, {1, 2, 2, 1}};
  AtomicCorrelationPlan p;
  p.selection = sel({2});
  p.lag.lag_mode = LagMode::Ring;
  p.lag.max_lag = 10;
  auto out = run_plan(p, sys, translating(5));  // atom 2 sits (2, 2, -2) from its reference
  ASSERT_TRUE(out);
  const auto& ts = ts_of(out);
  ASSERT_EQ(ts.rows, 4u);  // lags 5..10 never reached with 5 frames: no rows
  EXPECT_EQ(ts.time.back(), 4.0f);
  // The displacement is the same in every frame, so its product at any lag is 4 + 4 + 4 = 12.
  EXPECT_FLOAT_EQ(ts.data[0], 12.0f);
  EXPECT_FLOAT_EQ(ts.data[3], 12.0f);

  p.reference_frame0 = true;  // the first frame: the resting atom never moves
  // make_system(3) is given no reference positions, so this run works only because frame 0 takes
  // their place.
  out = run_plan(p, make_system(3), translating(5));
  ASSERT_TRUE(out);
  EXPECT_EQ(ts_of(out).data[0], 0.0f);
  p.reference_frame0 = false;
  EXPECT_EQ(run_plan(p, make_system(3), translating(2)).error().to_string(),
            "mismatch: no topology reference coords");
  p.reference_frame0 = true;
  // A moving and a resting atom together, so the comparison of modes covers more than one atom.
  p.selection = sel({0, 2});
  const auto ring = ts_of(run_plan(p, sys, translating(6)));
  p.lag.lag_mode = LagMode::Fft;
  const auto fft = ts_of(run_plan(p, sys, translating(6)));
  ASSERT_EQ(fft.rows, 5u);
  expect_same_series(fft, ring);
}

}  // namespace
}  // namespace correlation_test
