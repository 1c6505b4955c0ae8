/*
 * Checks the conductivity plan against motion simple enough to solve by hand. Synthetic frames go
 * through run_plan, and the lag series that comes back is compared with tau squared times the
 * prefactor, or with ratios between its own columns. The checks repeat over several lag modes,
 * which must agree. The last test skips the plan and holds the Fourier cross term against a direct
 * sum.
 */
#include "sylo/engine/plans/analysis/conductivity/conductivity.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "transport_test_support.hpp"

namespace conductivity_test {

using namespace sylo;
using namespace sylo::engine;
using transporttest::make_system;
using transporttest::run_plan;
using transporttest::sel;
using transporttest::TFrame;

namespace {

ConductivityPlan plan_of(std::vector<double> q, LagMode mode, GroupBy by = GroupBy::Atom) {
  ConductivityPlan p;
  p.spec = GroupSpec{sel({0, 1}), std::nullopt, by};
  p.charges = std::move(q);
  p.lag.lag_mode = mode;
  p.lag.max_lag = 8;
  return p;
}

// Atom 0 moves +1 A in x per frame (wrapped into a box of 10), atom 1 rests.
std::vector<TFrame> moving(int n, core::FrameBox box = core::FrameBox::orthorhombic(10, 10, 10)) {
  std::vector<TFrame> f;
  // fmod folds x back to 0 at frame 10, so a longer run has to unwrap that jump; read raw, it
  // would look like a step of -9.
  for (int i = 0; i < n; ++i)
    f.push_back(TFrame{{{std::fmod(float(i), 10.0f), 0, 0, 1}, {5, 5, 5, 1}}, box, std::nullopt});
  return f;
}

TEST(Conductivity, OneMovingChargeEveryMode) {
  const core::System sys = make_system(2);
  const double p =
      2.5669697465567227e-38 / (300 * 8.283892878000001e-23 * 1e-27);  // 1000 A^3 = 1e-27 m^3
  // The third argument is the size of 1 A in the volume's length unit. At 0.1, a volume of 1 is (1
  // / 0.1)^3 = 1000 A^3, so both calls agree.
  EXPECT_DOUBLE_EQ(conductivity_prefactor(300, 1000, 1.0), p);
  EXPECT_DOUBLE_EQ(conductivity_prefactor(300, 1.0, 0.1), p);  // 1 nm^3
  for (LagMode mode : {LagMode::Ring, LagMode::MultiTau, LagMode::Fft}) {
    for (bool transference : {false, true}) {
      ConductivityPlan plan = plan_of({1.0, 0.0}, mode);
      plan.transference = transference;
      auto out = run_plan(plan, sys, moving(14));
      ASSERT_TRUE(out) << out.error().to_string();
      const auto& ts = std::get<out::TimeSeries>(*out);
      // With transference on, the single type gives one pair column plus the total, and both hold
      // the same value.
      ASSERT_EQ(ts.cols, transference ? 2u : 1u);
      for (std::size_t r = 0; r < 8; ++r) {
        // A unit charge moving 1 A per frame has a squared displacement of tau^2. The lag is read
        // from the output, so the check does not assume which lags a mode reports.
        const double tau = ts.time[r];
        for (std::size_t c = 0; c < ts.cols; ++c)
          EXPECT_NEAR(ts.data[r * ts.cols + c], tau * tau * p, 1e-5 * tau * tau * p)
              << int(mode) << " " << r;
      }
    }
  }
}

TEST(Conductivity, TransferenceTypesAndNeutralGroups) {
  // Cation (+1) moves +x, anion (-1) moves -x: the type pair terms and the total.
  const core::System sys = make_system(3);
  std::vector<TFrame> frames;
  for (int i = 0; i < 6; ++i)
    frames.push_back(TFrame{{{float(i), 0, 0, 1}, {-float(i), 0, 0, 1}, {1, 1, 1, 1}},
                            core::FrameBox::orthorhombic(100, 100, 100),
                            std::nullopt});
  for (LagMode mode : {LagMode::Ring, LagMode::Fft}) {
    ConductivityPlan plan;
    plan.spec = GroupSpec{sel({0, 1, 2}), std::vector<std::uint64_t>{0, 1, 2}, GroupBy::Atom};
    plan.charges = {1.0, -1.0, 0.0};
    plan.transference = true;
    plan.lag.lag_mode = mode;
    plan.lag.max_lag = 3;
    auto out = run_plan(plan, sys, frames);
    ASSERT_TRUE(out);
    const auto& ts = std::get<out::TimeSeries>(*out);
    // Three types give 3 * 3 pair columns, at index 3 * first + second, and the total in column 9.
    ASSERT_EQ(ts.cols, 10u);
    const float* row = ts.data.data() + ts.cols;  // lag 2: each type's charge moves 2 in x
    const float unit = row[0];
    // Without this, a series of zeros would pass the ratio checks below.
    EXPECT_GT(unit, 0.0f);
    EXPECT_FLOAT_EQ(row[4], unit);         // (1, 1)
    EXPECT_FLOAT_EQ(row[1], unit);         // (0, 1): (+2)(+2) since q*dx = +2 for both
    EXPECT_FLOAT_EQ(row[3], unit);         // (1, 0)
    EXPECT_EQ(row[2], 0.0f);               // the neutral type
    EXPECT_FLOAT_EQ(row[9], 4.0f * unit);  // total: |2 + 2|^2
  }
}

TEST(Conductivity, ErrorsAndEmptyRuns) {
  const core::System sys = make_system(2);
  ConductivityPlan plan = plan_of({1.0}, LagMode::Ring);
  EXPECT_EQ(run_plan(plan, sys, moving(3)).error().to_string(),
            "mismatch: charges length does not match atom count");
  plan = plan_of({1.0, 0.0}, LagMode::Ring);
  // NaN compares false with everything, so a test for t <= 0 alone would let it through; infinity
  // is refused as well.
  for (double t : {0.0, -1.0, double(INFINITY), double(NAN)}) {
    plan.temperature = t;
    EXPECT_EQ(run_plan(plan, sys, moving(3)).error().to_string(),
              "mismatch: conductivity requires a positive temperature");
  }
  plan.temperature = 300;
  // A single frame has no lag, so the run succeeds with no rows and the missing box does not
  // matter.
  auto one = run_plan(plan, sys, moving(1, core::FrameBox::none()));
  ASSERT_TRUE(one);
  EXPECT_EQ(std::get<out::TimeSeries>(*one).rows, 0u);
  // The same cell as box vectors gives the same series; a run with no
  // volume, or a box with a zero edge, is refused, naming the frame.
  auto ortho = run_plan(plan, sys, moving(3));
  auto tric = run_plan(plan, sys, moving(3, core::FrameBox::triclinic({10, 0, 0, 0, 10, 0, 0, 0, 10})));
  ASSERT_TRUE(ortho && tric);
  EXPECT_EQ(std::get<out::TimeSeries>(*tric).data, std::get<out::TimeSeries>(*ortho).data);
  EXPECT_EQ(run_plan(plan, sys, moving(3, core::FrameBox::none())).error().to_string(),
            "mismatch: conductivity requires a box: no frame read has one that spans a volume");
  auto flat = moving(3);
  flat[2].box = core::FrameBox::orthorhombic(10, 10, 0);
  EXPECT_EQ(run_plan(plan, sys, flat).error().to_string(),
            "mismatch: conductivity: frame 2's box edge lengths 10, 10 and 0 Å make no cell: each "
            "must exceed 1e-06 Å");
  auto frames = moving(4);
  // Times 0, 1, 4 and 9 have gaps of 1, 3 and 5.
  for (int i = 0; i < 4; ++i) frames[i].time = float(i * i);
  EXPECT_EQ(run_plan(plan, sys, frames).error().to_string(),
            "mismatch: conductivity requires uniform frame spacing for lag-time output");
}

TEST(Conductivity, CrossMsdMatchesDirectSum) {
  std::mt19937 rng(2);
  std::normal_distribution<double> d(0, 1);
  const std::size_t n = 40;
  std::vector<double> a(3 * n), b(3 * n);
  // Two random walks stored as xyz triples, so i - 3 is the same component one frame earlier. The
  // starts near 100 and -50 must cancel, since only differences count.
  for (std::size_t i = 0; i < 3 * n; ++i) {
    a[i] = (i >= 3 ? a[i - 3] : 100.0) + d(rng);
    b[i] = (i >= 3 ? b[i - 3] : -50.0) + d(rng);
  }
  auto s = fft_cross_msd(a, b, n);
  // Lag tau sits at index tau - 1 as a sum, not a mean. Lag 39 = n - 1 has a single pair of
  // frames.
  for (std::size_t tau : {1u, 7u, 39u}) {
    double want = 0;
    for (std::size_t i = 0; i + tau < n; ++i)
      for (int k = 0; k < 3; ++k)
        want += (a[3 * (i + tau) + k] - a[3 * i + k]) * (b[3 * (i + tau) + k] - b[3 * i + k]);
    EXPECT_NEAR(s[tau - 1], want, 1e-9 * (1 + std::fabs(want)) + 1e-8);
  }
}

}  // namespace
}  // namespace conductivity_test
