/*
 * Feeds short synthetic trajectories to the mean-squared-displacement plan and checks the lag-time
 * series against values worked out by hand or by a direct sum. plan_of builds a plan, run_plan
 * drives it over a list of frames, and the tests read the resulting table as one row per lag and
 * one column per component and atom type. Several tests change fields on a plan and run it again,
 * so a run must not carry over results from the run before.
 */
#include "sylo/engine/plans/analysis/msd/msd.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "transport_test_support.hpp"

namespace msd_test {

using namespace sylo;
using namespace sylo::engine;
using transporttest::make_system;
using transporttest::run_plan;
using transporttest::sel;
using transporttest::TFrame;

namespace {

MsdPlan plan_of(core::Selection s, GroupBy by, LagMode mode) {
  MsdPlan p;
  p.spec = GroupSpec{std::move(s), std::nullopt, by};
  p.lag.lag_mode = mode;
  p.lag.max_lag = 30;
  return p;
}

// One atom moving +1 in x per frame (a second, unselected atom stays put).
std::vector<TFrame> linear_frames(int n, bool times = false) {
  // The displacement over lag k is k from every starting frame, so the expected average is exactly
  // k * k. The times are multiples of 0.5, which floats hold exactly, so the spacing is truly
  // uniform.
  std::vector<TFrame> f;
  for (int i = 0; i < n; ++i)
    f.push_back(TFrame{{{float(i), 0, 0, 1}, {0, 0, 0, 1}},
                       core::FrameBox::none(),
                       times ? std::optional<float>(0.5f * i) : std::nullopt});
  return f;
}

TEST(Msd, LinearMotionEveryMode) {
  const core::System sys = make_system(2);
  for (LagMode mode : {LagMode::Ring, LagMode::Fft, LagMode::MultiTau, LagMode::Auto}) {
    // With one selected atom a residue group has a single member, so grouping by residue must give
    // the same curve as grouping by atom.
    for (GroupBy by : {GroupBy::Atom, GroupBy::Resid}) {
      MsdPlan p = plan_of(sel({0}), by, mode);
      auto out = run_plan(p, sys, linear_frames(20));
      ASSERT_TRUE(out) << out.error().to_string();
      const auto& ts = std::get<out::TimeSeries>(*out);
      // Without an axis there are four components, x, y, z and total, each with one column for
      // type 0 and one for all atoms: 4 * 2 = 8. Columns 0, 1 are x and 6, 7 the total.
      ASSERT_EQ(ts.cols, 8u);
      ASSERT_GT(ts.rows, 5u);
      for (std::size_t r = 0; r < ts.rows; ++r) {
        // The frames carry no times, so tau counts frames: lag 3 must read 9.
        const float tau = ts.time[r];
        const float* row = ts.data.data() + r * ts.cols;
        if (tau >= 20) {  // lags never reached read 0
          EXPECT_EQ(row[7], 0.0f);
          continue;
        }
        const float want = tau * tau;
        // The tolerance is relative because the values grow with the square of the lag: at lag 19
        // it allows about 0.036 around 361.
        for (int c : {0, 1, 6, 7})
          EXPECT_NEAR(row[c], want, 1e-4 * want) << int(mode) << " lag " << tau;
        for (int c : {2, 3, 4, 5}) EXPECT_EQ(row[c], 0.0f);
      }
    }
  }
}

TEST(Msd, TimesAxisAndTypes) {
  const core::System sys = make_system(2);
  // Lag times follow the frame times (dt 0.5).
  MsdPlan p = plan_of(sel({0}), GroupBy::Atom, LagMode::Ring);
  auto out = run_plan(p, sys, linear_frames(5, true));
  ASSERT_TRUE(out);
  const auto& t = std::get<out::TimeSeries>(*out).time;
  ASSERT_EQ(t.size(), 4u);  // one row per lag with data: 5 frames, lags 1..4
  EXPECT_EQ(std::vector<float>(t.begin(), t.begin() + 4),
            (std::vector<float>{0.5f, 1.0f, 1.5f, 2.0f}));

  // Axis (0, 0, 2) becomes z; with two types, columns x0 x1 xa ... total.
  p = plan_of(sel({0, 1}), GroupBy::Atom, LagMode::Fft);
  // The projection needs a unit vector. With length 2 left in, a displacement of 2 would project
  // to 4 and give 16 instead of 4.
  p.axis = normalized_axis({0, 0, 2});
  // Atom 0 becomes type 0 and atom 1 type 1. The axis adds a fifth component, and each component
  // now has three columns, which makes the 15 checked below.
  msd_plan_configure(p, {0, 1});
  std::vector<TFrame> frames;
  for (int i = 0; i < 6; ++i)
    frames.push_back(
        TFrame{{{0, 0, float(i), 1}, {0, 0, 0, 1}}, core::FrameBox::none(), std::nullopt});
  out = run_plan(p, sys, frames);
  ASSERT_TRUE(out);
  const auto& ts = std::get<out::TimeSeries>(*out);
  ASSERT_EQ(ts.cols, 15u);
  // Rows start at lag 1, so the second row is lag 2, where the moving atom has gone 2 and its
  // square is 4.
  const float* row = ts.data.data() + ts.cols;  // lag 2
  EXPECT_NEAR(row[6], 4.0f, 1e-5);              // z, type 0
  // The column for all atoms averages the moving atom and the resting one: (4 + 0) / 2 = 2.
  EXPECT_NEAR(row[8], 2.0f, 1e-5);              // z, all
  EXPECT_NEAR(row[9], 4.0f, 1e-5);              // axis, type 0
  EXPECT_NEAR(row[12], 4.0f, 1e-5);             // total, type 0
  EXPECT_EQ(row[13], 0.0f);                     // total, type 1 (at rest)
}

TEST(Msd, EdgesAndErrors) {
  const core::System sys = make_system(2);
  MsdPlan p = plan_of(sel({0}), GroupBy::Atom, LagMode::Ring);
  auto one = run_plan(p, sys, linear_frames(1));
  ASSERT_TRUE(one);
  // A single frame has no pair of frames to compare, which counts as an empty result and not as an
  // error.
  EXPECT_EQ(std::get<out::TimeSeries>(*one).rows, 0u);

  std::vector<TFrame> frames = linear_frames(4, true);
  // The steps are now 0.5, 0.5 and 3, so one lag index no longer stands for one time.
  frames[3].time = 4.0f;  // 0, 0.5, 1, 4
  auto bad = run_plan(p, sys, frames);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "mismatch: msd requires uniform frame spacing for lag-time output");

  // A chunk of selected atoms handed to a plan grouped by residue.
  MsdPlan q = plan_of(sel({0}), GroupBy::Resid, LagMode::Ring);
  // The chunk is handed over directly, without run_plan, so init has to be called here first.
  ASSERT_TRUE(q.init(sys, Device::Cpu));
  core::FrameChunk chunk;
  // The system has two atoms but the chunk holds one, which only a plan grouped by atom can
  // accept.
  chunk.n_atoms = 1;
  chunk.n_frames = 1;
  chunk.coords = {{0, 0, 0, 1}};
  EXPECT_EQ(q.process_chunk(chunk, sys, Device::Cpu).error().to_string(),
            "mismatch: msd plan expected full-atom chunk for non-atom grouping");

  // With frame decimation (0, 2) and no times the unit is 2 frames.
  MsdPlan d = plan_of(sel({0}), GroupBy::Atom, LagMode::Ring);
  d.frame_decimation = FrameDecimation{0, 2};
  auto dec = run_plan(d, sys, linear_frames(9));
  ASSERT_TRUE(dec);
  const auto& ts = std::get<out::TimeSeries>(*dec);
  // Of the frames 0 to 8, those kept are 0, 2, 4, 6 and 8. Neighbours lie 2 apart, hence a first
  // lag of 2 and a value of 4.
  EXPECT_EQ(ts.time[0], 2.0f);
  EXPECT_NEAR(ts.data[0], 4.0f, 1e-6);
}

// The bytes a budget refusal says the run needs: "... needs <n> bytes ...".
std::uint64_t named_need(const core::TrajError& e) {
  const std::string text = e.to_string();
  const std::size_t at = text.find(" needs ");
  // The 7 skips the length of " needs ", and strtoull stops at the first character that is not a
  // digit. A message without that phrase gives 0, which the caller's check for a need above 0
  // catches.
  return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + 7, nullptr, 10);
}

TEST(Msd, AutoPicksFftWithinBudgetAndMultiTauOtherwise) {
  const core::System sys = make_system(2);
  MsdPlan p = plan_of(sel({0, 1}), GroupBy::Atom, LagMode::Auto);
  ASSERT_TRUE(run_plan(p, sys, linear_frames(4)));
  EXPECT_EQ(p.resolved_mode(), LagMode::Fft);
  ASSERT_TRUE(run_plan(p, sys, linear_frames(4), 3, false));
  EXPECT_EQ(p.resolved_mode(), LagMode::MultiTau);
  // What each strategy needs for 100 frames, as its refusal names it.
  auto need = [&](LagMode mode) {
    MsdPlan q = plan_of(sel({0, 1}), GroupBy::Atom, mode);
    // A budget of zero forces the refusal whose text names the need. A run that succeeded would
    // return 0 and fail the checks below.
    q.lag.memory_budget_bytes = 0;
    auto r = run_plan(q, sys, linear_frames(100));
    return r ? 0 : named_need(r.error());
  };
  const std::uint64_t fft = need(LagMode::Fft), multi_tau = need(LagMode::MultiTau);
  ASSERT_GT(multi_tau, 0u);
  // The order matters for the later steps: fft - 1 bytes must still be enough for multi-tau.
  ASSERT_GT(fft, multi_tau);
  // The limit is inclusive: a budget equal to the need still selects FFT, and one byte less
  // switches to multi-tau.
  p.lag.memory_budget_bytes = fft;
  ASSERT_TRUE(run_plan(p, sys, linear_frames(100)));
  EXPECT_EQ(p.resolved_mode(), LagMode::Fft);
  p.lag.memory_budget_bytes = fft - 1;
  ASSERT_TRUE(run_plan(p, sys, linear_frames(100)));
  EXPECT_EQ(p.resolved_mode(), LagMode::MultiTau);
  // Neither fits: multi-tau is refused before a frame is read.
  p.lag.memory_budget_bytes = multi_tau - 1;
  auto refused = run_plan(p, sys, linear_frames(100));
  ASSERT_FALSE(refused);
  // rfind with position 0 tests for a prefix. The refusal names multi_tau although the plan asked
  // for Auto, because that was the last strategy tried.
  EXPECT_EQ(refused.error().to_string().rfind("invalid: msd multi_tau needs ", 0), 0u);
  EXPECT_NE(refused.error().to_string().find(", more than memory_budget_bytes " +
                                             std::to_string(multi_tau - 1)),
            std::string::npos);
}

TEST(Msd, UnwrapsAcrossBoxAndMatchesAcrossModes) {
  // Random walkers in a periodic box of 10: ring, FFT and multi-tau level 0
  // agree, and FFT equals the direct sum over the unwrapped path.
  const std::size_t N = 6, F = 60;
  const core::System sys = make_system(N);
  std::mt19937 rng(11);
  // Unwrapping by nearest image needs steps shorter than half the box. That is 5 here, more than
  // seven standard deviations, and the fixed seed keeps the walk repeatable.
  std::normal_distribution<float> step(0.0f, 0.7f);
  std::vector<std::array<double, 3>> pos(N, {5, 5, 5});
  std::vector<std::vector<std::array<double, 3>>> path(F);
  std::vector<TFrame> frames;
  for (std::size_t f = 0; f < F; ++f) {
    TFrame fr{{}, core::FrameBox::orthorhombic(10, 10, 10), std::nullopt};
    for (std::size_t i = 0; i < N; ++i) {
      if (f)
        for (int c = 0; c < 3; ++c) pos[i][c] += step(rng);
      path[f].push_back(pos[i]);
      core::Float4 w{};
      // Wraps into the box while path keeps the unwrapped position: 10.3 becomes 0.3 and -0.4
      // becomes 9.6. The indexing relies on x, y and z lying next to each other in Float4.
      for (int c = 0; c < 3; ++c)
        (&w.x)[c] = static_cast<float>(pos[i][c] - 10.0 * std::floor(pos[i][c] / 10.0));
      fr.coords.push_back(w);
    }
    frames.push_back(fr);
  }
  std::vector<std::vector<float>> results;
  for (LagMode mode : {LagMode::Fft, LagMode::Ring, LagMode::MultiTau}) {
    MsdPlan p = plan_of(sel({0, 1, 2, 3, 4, 5}), GroupBy::Atom, mode);
    auto out = run_plan(p, sys, frames, 7);
    ASSERT_TRUE(out);
    const auto& ts = std::get<out::TimeSeries>(*out);
    std::vector<float> total;
    // Column 7 is the total over all atoms, and row r holds lag r + 1 in all three modes over
    // these 15 rows.
    for (std::size_t r = 0; r < 15; ++r) total.push_back(ts.data[r * ts.cols + 7]);
    results.push_back(total);
  }
  for (std::size_t lag = 1; lag <= 15; ++lag) {
    double s = 0;
    for (std::size_t f = 0; f + lag < F; ++f)
      for (std::size_t i = 0; i < N; ++i)
        for (int c = 0; c < 3; ++c) {
          const double d = path[f + lag][i][c] - path[f][i][c];
          s += d * d;
        }
    // Each lag averages over all start frames and atoms: lag 15 has (60 - 15) * 6 = 270 samples.
    const double want = s / static_cast<double>((F - lag) * N);
    for (const auto& r : results) EXPECT_NEAR(r[lag - 1], want, 2e-4 * want) << "lag " << lag;
  }
}

TEST(Msd, ProfileLineFollowsVariable) {
  const core::System sys = make_system(2);
  MsdPlan p = plan_of(sel({0}), GroupBy::Atom, LagMode::Ring);
  // The variable is changed between runs in one process, so it has to be read again for each run.
  // Set but empty counts as on.
  for (const char* v : {"0", "1", ""}) {
    ::setenv("KELM_MD_TRANSPORT_PROFILE", v, 1);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(run_plan(p, sys, linear_frames(4)));
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (std::string(v) == "0") {
      EXPECT_EQ(err, "");
    } else {
      // Only the fixed start and a later label are compared, since the timings differ from run to
      // run.
      EXPECT_EQ(err.rfind("[transport-profile] plan=msd chunks=2 frames=4 read_ms=", 0), 0u) << err;
      EXPECT_NE(err.find(" finalize_ms="), std::string::npos);
      EXPECT_EQ(err.back(), '\n');
    }
  }
  ::unsetenv("KELM_MD_TRANSPORT_PROFILE");
}

}  // namespace
}  // namespace msd_test
