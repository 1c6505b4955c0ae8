/*
 * Follows which ions are paired over time and checks the correlation at each lag. A system that
 * never moves must read 1 everywhere, and one partner switch gives fractions that can be counted
 * by hand. Ring and multi-tau modes are both run, while the fft mode is refused. Expected values
 * index a table with one row per lag and six columns.
 */
#include "sylo/engine/plans/analysis/ion_pair/ion_pair.hpp"

#include <gtest/gtest.h>

#include "transport_test_support.hpp"

namespace ion_pair_test {

using namespace sylo;
using namespace sylo::engine;
using transporttest::make_system;
using transporttest::run_plan;
using transporttest::sel;
using transporttest::TFrame;

namespace {

IonPairCorrelationPlan plan_of(std::vector<std::uint64_t> types, LagMode mode = LagMode::Ring) {
  IonPairCorrelationPlan p;
  p.spec = GroupSpec{sel({0, 1, 2, 3}), std::move(types), GroupBy::Atom};
  p.rclust_cat = p.rclust_ani = 2.0;
  p.lag.lag_mode = mode;
  p.lag.max_lag = 3;
  return p;
}

TEST(IonPair, SignatureAndFrozenSystem) {
  EXPECT_EQ(cluster_signature({}), 0x14650fb0739d0383ull);
  const std::uint32_t one[] = {7};
  // The id is folded in by xor and multiply, and the number of ids is xored in last. For an empty
  // list that number is 0, which leaves the start value unchanged.
  EXPECT_EQ(cluster_signature(one), 1ull ^ ((0x14650fb0739d0383ull ^ 7ull) * 0x100000001b3ull));
  // Cation 0 with anion 1, cation 2 alone, a neutral group 3: frozen, every lag reads 1.
  const core::System sys = make_system(4);
  // Five frames reach lag 4, so it is max_lag that ends the table at lag 3.
  std::vector<TFrame> frames(
      5, TFrame{{{0, 0, 0, 1}, {1, 0, 0, 1}, {10, 0, 0, 1}, {20, 0, 0, 1}}, {}, std::nullopt});
  for (LagMode mode : {LagMode::Ring, LagMode::MultiTau}) {
    IonPairCorrelationPlan p = plan_of({0, 1, 0, 2}, mode);
    auto out = run_plan(p, sys, frames);
    ASSERT_TRUE(out) << out.error().to_string();
    const auto& ts = std::get<out::TimeSeries>(*out);
    EXPECT_EQ(ts.cols, 6u);
    EXPECT_EQ(ts.rows, 4u);  // lag 0, then every reached lag up to max_lag 3
    for (float v : ts.data) EXPECT_EQ(v, 1.0f);
  }
}

TEST(IonPair, PartnerSwitchAndErrors) {
  const core::System sys = make_system(4);
  // The anion moves from cation 0 to cation 2 after two frames.
  std::vector<TFrame> frames;
  // At x = 1 the anion is 1 from cation 0, and at x = 9 it is 1 from cation 2, so it has exactly
  // one partner in every frame.
  for (int f = 0; f < 4; ++f)
    frames.push_back(
        TFrame{{{0, 0, 0, 1}, {f < 2 ? 1.0f : 9.0f, 0, 0, 1}, {10, 0, 0, 1}, {20, 0, 0, 1}},
               {},
               std::nullopt});
  IonPairCorrelationPlan p = plan_of({0, 1, 0, 2});
  auto ts = std::get<out::TimeSeries>(*run_plan(p, sys, frames));
  // Lag 1: pairs (0,1), (1,2), (2,3); the anion's partner changes in one of three.
  EXPECT_FLOAT_EQ(ts.data[6 + 2], 2.0f / 3.0f);
  // Two cations over three frame pairs make 6 comparisons, of which 2 differ.
  EXPECT_FLOAT_EQ(ts.data[6 + 1], 4.0f / 6.0f);  // both cations change partner-state once
  // Cations and anion together: 4 + 2 matches out of 3 ions x 3 frame pairs. The neutral group is
  // not counted.
  EXPECT_FLOAT_EQ(ts.data[6 + 0], (4.0f + 2.0f) / (3.0f * 3.0f));
  // One frame has no later partner to compare with, so only lag 0 remains.
  auto one = std::get<out::TimeSeries>(*run_plan(p, sys, {frames[0]}));
  EXPECT_EQ(one.rows, 1u);
  // All four groups are cations, so no pair could ever form and the run is refused.
  p = plan_of({0, 0, 0, 0});
  EXPECT_EQ(run_plan(p, sys, frames).error().to_string(),
            "mismatch: ion pair correlation requires both cation and anion groups");
  p = plan_of({0, 1, 0, 2}, LagMode::Fft);
  EXPECT_EQ(run_plan(p, sys, frames).error().to_string(),
            "unsupported: ion_pair_corr has no fft lag mode: partners are compared, not "
            "multiplied; use \"ring\" or \"multi_tau\"");
}

}  // namespace
}  // namespace ion_pair_test
