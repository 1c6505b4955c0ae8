/*
 * Runs the dipole plans on frames of a few point charges and compares moments, alignment,
 * dielectric constant and the joint current result with known values. The dielectric tests work
 * mostly by relation: the same random dimers are run again with a larger box, a molecule split
 * over the boundary or another length unit, and the result has to scale or stay put accordingly.
 */
#include "sylo/engine/plans/analysis/dipole.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "transport_test_support.hpp"

namespace dipole_test {

using namespace sylo;
using namespace sylo::engine;
using transporttest::make_system;
using transporttest::run_plan;
using transporttest::sel;
using transporttest::TFrame;

namespace {

TEST(DipoleMoment, PerAtomDipolesAndRunningTimes) {
  const core::System sys = make_system(2);
  DipoleMomentPlan p;
  p.spec = GroupSpec{sel({0, 1}), std::nullopt, GroupBy::Atom};
  p.charges = {2.0, -1.0};
  p.length_scale = 0.1;
  std::vector<TFrame> frames;
  for (int i = 0; i < 5; ++i)
    frames.push_back(TFrame{{{1, 2, 3, 1}, {float(i), 0, 0, 1}}, {}, std::nullopt});
  // Two frames per chunk: the times must run on from 0 to 4 over the chunk boundaries, not
  // restart.
  auto out = run_plan(p, sys, frames, 2);
  ASSERT_TRUE(out);
  const auto& ts = std::get<out::TimeSeries>(*out);
  EXPECT_EQ(ts.rows, 5u);
  EXPECT_EQ(ts.cols, 6u);
  EXPECT_EQ(ts.time, (std::vector<float>{0, 1, 2, 3, 4}));
  // Columns are x, y, z for each atom: 2 * 1 * 0.1 = 0.2 and 2 * 3 * 0.1 = 0.6. The last check
  // reads frame 4, atom 1, x: -1 * 4 * 0.1 = -0.4.
  EXPECT_FLOAT_EQ(ts.data[0], 0.2f);
  EXPECT_FLOAT_EQ(ts.data[2], 0.6f);
  EXPECT_FLOAT_EQ(ts.data[4 * 6 + 3], -0.4f);
  p.charges = {1.0};
  EXPECT_EQ(run_plan(p, sys, frames).error().to_string(),
            "mismatch: charges length does not match atom count");
}

TEST(DipoleAlignment, ColumnsAndEmptyTypes) {
  const core::System sys = make_system(2);
  DipoleAlignmentPlan p;
  p.spec = GroupSpec{sel({0, 1}), std::nullopt, GroupBy::Atom};
  p.charges = {1.0, -1.0};
  std::vector<TFrame> frames{TFrame{{{0, 0, 2, 1}, {3, 0, 0, 1}}, {}, std::nullopt}};
  auto out = run_plan(p, sys, frames);
  ASSERT_TRUE(out);
  auto ts = std::get<out::TimeSeries>(*out);
  // One type and the total, each with three S and three Q values. All S columns come first, and
  // type and total match because the one type holds both atoms.
  ASSERT_EQ(ts.cols, 12u);
  // Unit dipoles (0, 0, 1) and (-1, 0, 0): S = (-0.5, 0, 0.5), Q = (0.5, 0, 0.5).
  EXPECT_EQ(std::vector<float>(ts.data.begin(), ts.data.begin() + 6),
            (std::vector<float>{-0.5f, 0, 0.5f, -0.5f, 0, 0.5f}));
  EXPECT_EQ(std::vector<float>(ts.data.begin() + 6, ts.data.end()),
            (std::vector<float>{0.5f, 0, 0.5f, 0.5f, 0, 0.5f}));
  // Types run from 0 to the largest number given, so {0, 2} makes three types plus the total, (3 +
  // 1) * 6 = 24 columns. The S values of type 2 start at column 6.
  p.spec.group_types = std::vector<std::uint64_t>{0, 2};
  ts = std::get<out::TimeSeries>(*run_plan(p, sys, frames));
  ASSERT_EQ(ts.cols, 24u);
  EXPECT_TRUE(std::isnan(ts.data[3]));  // type 1 carries no group
  EXPECT_FLOAT_EQ(ts.data[6], -1.0f);   // type 2: (-1, 0, 0)
  auto none = run_plan(p, sys, {});
  EXPECT_EQ(std::get<out::TimeSeries>(*none).cols, 0u);
}

// Two "molecules" (+q, -q pairs) rotating randomly in a box.
std::vector<TFrame> rotating_dimers(int n, float box, float scale_box = 1.0f, bool split = false) {
  // Seeded inside the function so that calls with the same n draw the same angles, which the
  // comparisons between runs depend on.
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> ang(0.0f, 6.2831853f);
  std::vector<TFrame> out;
  for (int f = 0; f < n; ++f) {
    TFrame fr{{},
              core::FrameBox::orthorhombic(box * scale_box, box * scale_box, box * scale_box),
              std::nullopt};
    for (float cx : {2.0f, 5.0f}) {
      const float a = ang(rng);
      fr.coords.push_back({cx, 3, 3, 1});
      fr.coords.push_back({cx + std::cos(a), 3 + std::sin(a), 3, 1});
    }
    // A shift by a whole edge describes the same periodic atom but, read raw, would change the
    // dipole by 0.5 * 10 = 5 for a box of 10.
    if (split) fr.coords[0].x += box * scale_box;  // first atom one box over
    out.push_back(fr);
  }
  return out;
}

DielectricPlan dielectric_of(double s = 1.0) {
  DielectricPlan p;
  // With the resids {1, 1, 2, 2} used below, grouping by residue makes each dimer one neutral
  // molecule.
  p.spec = GroupSpec{sel({0, 1, 2, 3}), std::nullopt, GroupBy::Resid};
  p.charges = {0.5, -0.5, 0.5, -0.5};
  p.length_scale = s;
  return p;
}

TEST(Dielectric, FluctuationScalingAndWholeness) {
  const core::System sys = make_system(4, {1, 1, 2, 2});
  DielectricPlan p = dielectric_of();
  // Identical frames: no fluctuation.
  std::vector<TFrame> same(4, rotating_dimers(1, 10)[0]);
  auto out = run_plan(p, sys, same);
  ASSERT_TRUE(out);
  EXPECT_FLOAT_EQ(std::get<out::Dielectric>(*out).dielectric_total, 1.0f);

  auto base = std::get<out::Dielectric>(*run_plan(p, sys, rotating_dimers(30, 10)));
  EXPECT_GT(base.dielectric_rot, 1.0f);
  EXPECT_FLOAT_EQ(base.dielectric_rot, base.dielectric_total);  // neutral molecules
  EXPECT_EQ(base.trans_sq[3], 0.0f);
  EXPECT_NEAR(base.mu_avg, 0.5 * 4.803206083390294, 1e-4);  // |0.5 e x 1 A| in Debye
  // Only the box grows; the dimers keep their size. Twice the edge is 8 times the volume, so the
  // part above 1 falls to an eighth.
  auto doubled = std::get<out::Dielectric>(*run_plan(p, sys, rotating_dimers(30, 10, 2.0f)));
  EXPECT_NEAR(doubled.dielectric_rot - 1.0, (base.dielectric_rot - 1.0) / 8.0,
              1e-5 * base.dielectric_rot);
  auto split = std::get<out::Dielectric>(*run_plan(p, sys, rotating_dimers(30, 10, 1.0f, true)));
  EXPECT_FLOAT_EQ(split.dielectric_rot, base.dielectric_rot);
  // The constant and mu_avg do not depend on the length unit.
  DielectricPlan nm = dielectric_of(0.1);
  auto scaled = std::get<out::Dielectric>(*run_plan(nm, sys, rotating_dimers(30, 10)));
  EXPECT_NEAR(scaled.dielectric_rot, base.dielectric_rot, 1e-5 * base.dielectric_rot);
  EXPECT_NEAR(scaled.mu_avg, base.mu_avg, 1e-5);
  // Squared dipoles do carry the length unit, so a factor of 0.1 shows up as 0.01.
  EXPECT_NEAR(scaled.rot_sq[0], base.rot_sq[0] * 0.01f, 1e-6);

  p.temperature = 0;
  EXPECT_EQ(run_plan(p, sys, same).error().to_string(),
            "mismatch: dielectric requires a positive temperature");
  p.temperature = 300;
  // One frame without a box is enough to fail the run.
  same[2].box = core::FrameBox::none();
  EXPECT_EQ(run_plan(p, sys, same).error().to_string(),
            "mismatch: dielectric requires orthorhombic or triclinic box metadata");
  EXPECT_EQ(std::get<out::Dielectric>(*run_plan(p, sys, {})).time.size(), 0u);
}

TEST(Dielectric, TriclinicWholeness) {
  const core::System sys = make_system(4, {1, 1, 2, 2});
  DielectricPlan p = dielectric_of();
  auto frames = rotating_dimers(20, 10);
  for (auto& f : frames) f.box = core::FrameBox::triclinic({10, 0, 0, 2, 10, 0, 1, 1, 10});
  auto whole = std::get<out::Dielectric>(*run_plan(p, sys, frames));
  // The b vector leans, so undoing this shift along y alone would leave x off by 2.
  for (auto& f : frames) {  // shift atom 0 by the b vector
    f.coords[0].x += 2;
    f.coords[0].y += 10;
  }
  auto split = std::get<out::Dielectric>(*run_plan(p, sys, frames));
  EXPECT_NEAR(split.dielectric_rot, whole.dielectric_rot, 1e-5 * whole.dielectric_rot);
}

TEST(Current, JoinsConductivityAndDielectric) {
  const core::System sys = make_system(4, {1, 1, 2, 2});
  CurrentPlan p = current_plan_new(sel({0, 1, 2, 3}), GroupBy::Atom, {0.5, -0.5, 0.5, -0.5}, 300.0);
  // The conductivity follows single atoms, while the dielectric part is switched to residues so
  // that its dipoles belong to whole molecules.
  p.dielectric.spec.group_by = GroupBy::Resid;
  p.conductivity.lag.lag_mode = LagMode::Ring;
  p.conductivity.lag.max_lag = 4;
  auto out = run_plan(p, sys, rotating_dimers(10, 10));
  ASSERT_TRUE(out) << out.error().to_string();
  const auto& c = std::get<out::Current>(*out);
  // Ten frames could give nine lags; max_lag cuts them to 4.
  EXPECT_EQ(c.conductivity_rows, 4u);
  EXPECT_EQ(c.conductivity_cols, 1u);
  ASSERT_TRUE(c.conductivity_static);
  EXPECT_EQ(*c.conductivity_static, c.conductivity.back());
  EXPECT_EQ(c.md_sq.size(), 10u);
  // One frame has no lag, so there is no last row to take the static value from.
  auto one = run_plan(p, sys, rotating_dimers(1, 10));
  EXPECT_FALSE(std::get<out::Current>(*one).conductivity_static);
  // Only the conductivity part is given bad charges; its error has to come out of the joint run.
  p.conductivity.charges = {1.0};
  EXPECT_EQ(run_plan(p, sys, rotating_dimers(2, 10)).error().to_string(),
            "mismatch: charges length does not match atom count");
}

}  // namespace
}  // namespace dipole_test
