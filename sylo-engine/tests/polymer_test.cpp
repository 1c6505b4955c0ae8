// Chain layout, chain measures, bond histograms, persistence length and
// hydrogen-bond counts over small in-memory trajectories.
#include <gtest/gtest.h>

#include <cmath>

#include "plan_test_support.hpp"
#include "sylo/engine/plans/analysis/hbond.hpp"
#include "sylo/engine/plans/polymer/polymer.hpp"

namespace polymer_test {

namespace {

using namespace sylo::engine;
using plantest::Float4;
using plantest::Frame;
using plantest::run;
using plantest::sel;

Frame frame(std::vector<std::array<float, 3>> p) {
  Frame f;
  for (auto& q : p) f.coords.push_back(Float4{q[0], q[1], q[2], 1.0f});
  return f;
}

// Atoms given as (chain id, resid).
sylo::core::System chained(std::vector<std::pair<std::uint32_t, std::int32_t>> atoms) {
  auto s = sylo::engine::testing::system_of(atoms.size());
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    s.atoms.chain[i] = atoms[i].first;
    s.atoms.resid[i] = atoms[i].second;
  }
  return s;
}

std::string error_of(const sylo::core::TrajResult<PlanOutput>& r) {
  return r ? "" : r.error().to_string();
}

TEST(ChainLayout, GroupsByChainIdThenResidueAndIndex) {
  // Chain id 7 comes before id 9 whatever the atom order; within a chain
  // residue order, ties by atom index.
  auto s = chained({{9, 1}, {7, 3}, {7, 1}, {9, 2}, {7, 1}});
  auto l = build_chain_layout(s, sel({0, 1, 2, 3, 4}));
  ASSERT_TRUE(l);
  ASSERT_EQ(l->chains.size(), 2u);
  EXPECT_EQ(l->chains[0], (std::vector<std::size_t>{2, 4, 1}));
  EXPECT_EQ(l->chains[1], (std::vector<std::size_t>{0, 3}));
  EXPECT_EQ(l->bonds, (std::vector<std::uint32_t>{2, 4, 4, 1, 0, 3}));
  EXPECT_EQ(l->angles, (std::vector<std::uint32_t>{2, 4, 1}));
  EXPECT_EQ(build_chain_layout(s, sel({})).error().to_string(),
            "mismatch: empty selection for polymer analysis");
  EXPECT_EQ(build_chain_layout(s, sel({5})).error().to_string(),
            "mismatch: selection index 5 out of bounds for trajectory with 5 atoms");
}

TEST(ChainMeasures, EndToEndContourAndRgPerChain) {
  // Chain A: (0,0,0) (3,0,0) (3,4,0); chain B: one atom.
  auto s = chained({{0, 1}, {0, 2}, {0, 3}, {1, 1}});
  std::vector<Frame> frames{frame({{0, 0, 0}, {3, 0, 0}, {3, 4, 0}, {5, 5, 5}}),
                            frame({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {1, 1, 1}})};
  EndToEndPlan e;
  e.selection = sel({0, 1, 2, 3});
  auto r = run(e, s, frames, 1);
  ASSERT_TRUE(r) << error_of(r);
  auto m = std::get<out::Matrix>(*r);
  EXPECT_EQ(m.rows, 2u);
  EXPECT_EQ(m.cols, 2u);
  EXPECT_EQ(m.data, (std::vector<float>{5, 0, 2, 0}));
  ContourLengthPlan c;
  c.selection = sel({0, 1, 2, 3});
  m = std::get<out::Matrix>(*run(c, s, frames));
  EXPECT_EQ(m.data, (std::vector<float>{7, 0, 2, 0}));
  ChainRgPlan g;
  g.selection = sel({0, 1, 2, 3});
  m = std::get<out::Matrix>(*run(g, s, frames));
  EXPECT_NEAR(m.data[2], std::sqrt(2.0 / 3.0), 1e-6);
  EXPECT_EQ(m.data[1], 0.0f);
  // A second run starts afresh; no frames give 0 rows and the chain columns.
  m = std::get<out::Matrix>(*run(g, s, {}));
  EXPECT_EQ(m.rows, 0u);
  EXPECT_EQ(m.cols, 2u);
}

TEST(BondHistograms, BinsEdgesAndRepeatRuns) {
  auto s = chained({{0, 1}, {0, 2}, {0, 3}, {0, 4}});
  // Bonds 0.5, 1.0, 2.0 (the last at r_max, dropped); angles 90 and 180.
  std::vector<Frame> frames{frame({{0, 0, 0}, {0.5, 0, 0}, {0.5, 1, 0}, {0.5, 3, 0}})};
  auto lengths = bond_length_distribution_plan_new(sel({0, 1, 2, 3}), 4, 2.0f);
  for (int pass = 0; pass < 2; ++pass) {
    auto h = std::get<out::Histogram>(*run(lengths, s, frames));
    EXPECT_EQ(h.centers, (std::vector<float>{0.25f, 0.75f, 1.25f, 1.75f}));
    EXPECT_EQ(h.counts, (std::vector<std::uint64_t>{0, 1, 1, 0}));
  }
  auto angles = bond_angle_distribution_plan_new(sel({0, 1, 2, 3}), 2, true);
  auto h = std::get<out::Histogram>(*run(angles, s, frames));
  EXPECT_EQ(h.counts, (std::vector<std::uint64_t>{0, 1}));  // 90 in [90, 180); 180 dropped
  auto one = bond_angle_distribution_plan_new(sel({0, 1, 2}), 0, false);
  EXPECT_EQ(std::get<out::Histogram>(*run(one, s, {})).centers,
            (std::vector<float>{std::numbers::pi_v<float> / 2}));
  // Coincident atoms give no angle.
  auto h2 = std::get<out::Histogram>(
      *run(angles, s, {frame({{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {2, 1, 1}})}));
  EXPECT_EQ(h2.counts, (std::vector<std::uint64_t>{0, 0}));
  auto pair = bond_angle_distribution_plan_new(sel({0, 1}), 2, true);
  EXPECT_EQ(error_of(run(pair, s, frames)), "mismatch: no angles in selection");
}

TEST(PersistenceLength, StraightAndBentChainsAndErrors) {
  auto s = chained({{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 1}, {1, 2}, {1, 3}, {1, 4}});
  PersistenceLengthPlan p;
  p.selection = sel({0, 1, 2, 3, 4, 5, 6, 7});
  std::vector<Frame> straight{frame(
      {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {0, 5, 0}, {0, 5, 2}, {0, 5, 4}, {0, 5, 6}})};
  auto o = std::get<out::PersistenceLength>(*run(p, s, straight));
  EXPECT_EQ(o.bond_autocorrelation, (std::vector<float>{1, 1, 1}));
  EXPECT_FLOAT_EQ(o.lb, 1.5f);
  EXPECT_EQ(o.lp, 0.0f);
  EXPECT_EQ(o.kuhn_length, 0.0f);
  EXPECT_EQ(o.fit, (std::vector<float>{0, 0, 0}));
  // Both chains bend by 60 degrees at every joint in one plane.
  const float c = 0.5f, h = std::sqrt(3.0f) / 2;
  std::vector<Frame> bent{frame({{0, 0, 0},
                                 {1, 0, 0},
                                 {1 + c, h, 0},
                                 {1 + c - c, 2 * h, 0},
                                 {0, 9, 0},
                                 {1, 9, 0},
                                 {1 + c, 9 + h, 0},
                                 {1 + c - c, 9 + 2 * h, 0}})};
  o = std::get<out::PersistenceLength>(*run(p, s, bent));
  EXPECT_NEAR(o.bond_autocorrelation[1], 0.5, 1e-6);
  EXPECT_NEAR(o.bond_autocorrelation[2], -0.5, 1e-6);  // left out of the fit
  EXPECT_NEAR(o.lp, 1.0 / std::log(2.0), 1e-5);        // ln C falls by ln 2 per unit length
  EXPECT_NEAR(o.kuhn_length, 2 * o.lp, 1e-6);
  EXPECT_NEAR(o.fit[1], 0.5, 1e-6);
  // No frames: zeros.
  o = std::get<out::PersistenceLength>(*run(p, s, {}));
  EXPECT_EQ(o.bond_autocorrelation, (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(o.lb, 0.0f);

  const std::pair<std::vector<std::uint32_t>, const char*> cases[] = {
      {{0, 1, 2, 4, 5}, "mismatch: all polymer chains must have same length"},
      {{0, 4, 5}, "mismatch: polymer chain must have at least 2 atoms"},
      {{0, 1, 4}, "mismatch: polymer chain must have at least 2 atoms"},
      {{}, "mismatch: empty selection for polymer analysis"},
  };
  for (const auto& [idx, msg] : cases) {
    PersistenceLengthPlan q;
    q.selection = sel(idx);
    EXPECT_EQ(error_of(run(q, s, straight)), msg);
  }
}

TEST(Hbond, AngleAtHydrogenAndDistanceRules) {
  // Donor 0 at the origin, hydrogen 1 on +x, acceptors: 2 straight beyond
  // the hydrogen (D-H...A 180 degrees), 3 at 20 degrees, 4 behind the donor
  // (0 degrees).
  auto s = sylo::engine::testing::system_of(5);
  const double t = 160.0 * M_PI / 180.0;
  std::vector<Frame> frames{
      frame({{0, 0, 0},
             {1, 0, 0},
             {3, 0, 0},
             {static_cast<float>(1 + std::cos(t)), static_cast<float>(std::sin(t)), 0},
             {-2, 0, 0}})};
  HbondPlan p;
  p.donors = sel({0});
  p.acceptors = sel({2, 3, 4});
  p.dist_cutoff = 3.0;
  auto ts = std::get<out::TimeSeries>(*run(p, s, frames));
  EXPECT_EQ(ts.data, (std::vector<float>{3}));  // distance only: 3.0 exactly is counted
  hbond_plan_configure(p, sel({1}), 150.0);
  ts = std::get<out::TimeSeries>(*run(p, s, frames));
  EXPECT_EQ(ts.data, (std::vector<float>{1}));  // only the straight acceptor: 180 >= 150
  EXPECT_EQ(ts.time, (std::vector<float>{0}));
  // Hydrogen on its donor: the donor counts nothing.
  ts = std::get<out::TimeSeries>(
      *run(p, s, {frame({{0, 0, 0}, {0, 0, 0}, {3, 0, 0}, {1, 0, 0}, {0, 1, 0}})}));
  EXPECT_EQ(ts.data, (std::vector<float>{0}));
  // Donor and acceptor roles: two atoms that are both form two pairs.
  HbondPlan both;
  both.donors = sel({0, 2});
  both.acceptors = sel({0, 2});
  both.dist_cutoff = 3.0;
  ts = std::get<out::TimeSeries>(*run(both, s, frames));
  EXPECT_EQ(ts.data, (std::vector<float>{2}));
  // No frames: empty.
  ts = std::get<out::TimeSeries>(*run(both, s, {}));
  EXPECT_EQ(ts.rows, 0u);
  EXPECT_EQ(ts.cols, 0u);
  hbond_plan_configure(both, sel({1}), 30.0);
  EXPECT_EQ(error_of(run(both, s, frames)),
            "mismatch: hydrogen selection must match donor selection length");
  HbondPlan far;
  far.donors = sel({0});
  far.acceptors = sel({7});
  EXPECT_EQ(error_of(run(far, s, frames)),
            "mismatch: selection index 7 out of bounds for trajectory with 5 atoms");
}

}  // namespace
}  // namespace polymer_test
