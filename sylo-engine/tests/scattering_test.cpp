/*
 * Checks the structure factor and van Hove plans with atoms on the x axis, so that bins, counts
 * and normalisation can be worked out by hand. A run leaves its accumulated counts in the plan,
 * and the first test reads them there as well as in the returned output. Unusable settings and
 * boxes are expected as errors from run.
 */
#include "sylo/engine/plans/analysis/scattering.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "plan_test_support.hpp"

namespace scattering_test {

using namespace sylo;
using namespace sylo::engine;
using plantest::Float4;
using plantest::Frame;
using plantest::run;
using plantest::sel;

namespace {
Frame line(std::vector<float> x, core::FrameBox box = core::FrameBox::orthorhombic(10, 10, 10)) {
  Frame f;
  f.box = box;
  for (float v : x) f.coords.push_back(Float4{v, 0, 0, 1});
  return f;
}
}  // namespace

TEST(StructureFactor, PairsDensityAndSingleWaveNumber) {
  auto sys = sylo::engine::testing::system_of(2);
  auto plan = structure_factor_plan_new(sel({0, 1}), 10, 5.0, 1, 3.0, true);
  ASSERT_TRUE(plan);
  // Pair at 9.5 apart is 0.5 apart through the box; 5.0 exactly is not counted.
  auto r = run(*plan, sys, {line({0.25f, 9.75f}), line({0.0f, 5.0f})});
  ASSERT_TRUE(r) << r.error().to_string();
  // Ten bins up to 5.0 are 0.5 wide, so the pair at 0.5 falls in bin 1. One pair adds 2, once for
  // each of its atoms, and the total of 2 shows that the second frame added nothing.
  EXPECT_EQ(plan->counts[1], 2u);
  EXPECT_EQ(std::accumulate(plan->counts.begin(), plan->counts.end(), std::uint64_t{0}), 2u);
  const auto& o = std::get<out::StructureFactor>(*r);
  ASSERT_EQ(o.q.size(), 1u);
  EXPECT_EQ(o.q[0], 0.0f);
  // S(0) = 1 + 4 pi rho sum (g - 1) r^2 dr with rho = 2 / 1000.
  double t = 0.0;
  // At q = 0 the factor sin(qr) / (qr) is 1, which leaves a plain sum over shells at the bin
  // centres 0.25, 0.75 and so on.
  for (int m = 0; m < 10; ++m) {
    const double rm = (m + 0.5) * 0.5;
    t += (o.g_r[m] - 1.0) * rm * rm * 0.5;
  }
  EXPECT_NEAR(o.s_q[0], 1.0 + 12.566370614359172 * 0.002 * t, 1e-5);

  // One selected atom has no partner, so g_r must be zeros and not the NaN of 0 / 0.
  auto one = structure_factor_plan_new(sel({0}), 4, 2.0, 3, 1.0, false);
  auto r1 = run(*one, sys, {line({0, 1})});
  ASSERT_TRUE(r1);
  for (float g : std::get<out::StructureFactor>(*r1).g_r) EXPECT_EQ(g, 0.0f);
  // Zero bins are let through when the plan is built and refused when it runs.
  auto zero = structure_factor_plan_new(sel({0}), 0, 2.0, 3, 1.0, false);
  auto rz = run(*zero, sys, {line({0, 1})});
  ASSERT_FALSE(rz);
  EXPECT_EQ(rz.error().to_string(),
            "invalid selection: structure factor requires bins and q_bins > 0");
  auto nobox = structure_factor_plan_new(sel({0, 1}), 4, 2.0, 3, 1.0, true);
  auto rn = run(*nobox, sys, {line({0, 1}, core::FrameBox::none())});
  ASSERT_FALSE(rn);
  EXPECT_EQ(rn.error().to_string(), "mismatch: structure factor requires orthorhombic box for PBC");
}

TEST(VanHove, OneFrameTimeStepAndRows) {
  auto sys = sylo::engine::testing::system_of(2);
  VanHovePlan p;
  p.selection = sel({0, 1});
  auto r = run(p, sys, {line({1, 2})});
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& o = std::get<out::VanHove>(*r);
  ASSERT_EQ(o.rows, 1u);
  EXPECT_EQ(o.cols, 100u);
  // At lag 0 nothing has moved, so the whole weight sits in the first bin: 1 / 0.1 = 10. The count
  // below is 1 although two atoms are selected, so it counts pairs of frames, not atoms.
  EXPECT_FLOAT_EQ(o.matrix[0], 10.0f);  // 1 / r_bin
  EXPECT_EQ(o.counts, std::vector<std::uint64_t>{1});

  // Three frames span two gaps: 1.99998 / 2 = 0.99999, which must come out as exactly 1.
  EXPECT_DOUBLE_EQ(vanhove_time_step(3, true, 0.0, 1.99998, 1.0), 1.0);
  EXPECT_DOUBLE_EQ(vanhove_time_step(3, false, std::nullopt, std::nullopt, 2.5), 2.5);
  EXPECT_DOUBLE_EQ(vanhove_time_step(3, true, 1.0, 1.0, 2.0), 2.0);  // zero spacing counts as 1

  // sqrt_time_bin 1, no times (step 1): lags 1 and 2 in row 1, lag 3 in row 2.
  VanHovePlan s;
  s.selection = sel({0});
  s.sqrt_time_bin = 1.0;
  // The row is sqrt(lag) rounded to the nearest integer: 1 and 1.41 give 1, 1.73 gives 2. Four
  // frames make 4 pairs at lag 0, 3 + 2 = 5 at lags 1 and 2, and 1 at lag 3. Row 2 stands for time
  // (2 * 1)^2 = 4.
  auto rs = run(s, sys, {line({1, 0}), line({1.5f, 0}), line({2, 0}), line({2.5f, 0})});
  ASSERT_TRUE(rs);
  const auto& os = std::get<out::VanHove>(*rs);
  EXPECT_EQ(os.counts, (std::vector<std::uint64_t>{4, 5, 1}));
  EXPECT_FLOAT_EQ(os.time[2], 4.0f);
}

TEST(VanHove, JumpsAreUndoneAndEveryInputEnds) {
  auto sys = sylo::engine::testing::system_of(1);
  VanHovePlan p;
  p.selection = sel({0});
  p.r_bin = 1.0;
  p.r_max = 10.0;
  p.scale_to_average_box = false;
  // 9.8 -> 0.1 crosses the face: a step of 0.3 with unwrapping.
  auto r = run(p, sys, {line({9.8f}), line({0.1f})});
  ASSERT_TRUE(r);
  EXPECT_FLOAT_EQ(std::get<out::VanHove>(*r).matrix[1 * 10 + 0], 1.0f);
  // Without unwrapping the same move counts as 9.7 and lands in the last of the ten columns.
  p.remove_pbc_jumps = false;
  auto raw = run(p, sys, {line({9.8f}), line({0.1f})});
  ASSERT_TRUE(raw);
  EXPECT_FLOAT_EQ(std::get<out::VanHove>(*raw).matrix[1 * 10 + 9], 1.0f);

  // For a box of 10 the result lies in (-5, 5]: -5 turns into 5, 5 stays, and 35.5 becomes 35.5 -
  // 40 = -4.5. Infinity has to come back too, which a loop that takes off one box length at a time
  // would never manage.
  EXPECT_LE(std::fabs(unwrap_step(1e12 + 0.25, 0.0, 10.0)), 5.0);  // many box lengths at once
  EXPECT_TRUE(std::isnan(unwrap_step(NAN, 0.0, 10.0)));
  EXPECT_TRUE(std::isinf(unwrap_step(INFINITY, 0.0, 10.0)));
  EXPECT_DOUBLE_EQ(unwrap_step(-5.0, 0.0, 10.0), 5.0);
  EXPECT_DOUBLE_EQ(unwrap_step(5.0, 0.0, 10.0), 5.0);
  EXPECT_DOUBLE_EQ(unwrap_step(35.5, 0.0, 10.0), 5.5 - 10.0);

  VanHovePlan t;
  t.selection = sel({0});
  auto rt = run(t, sys, {line({1.0f}, core::FrameBox::triclinic({10, 0, 0, 1, 10, 0, 0, 0, 10}))});
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().to_string(),
            "unsupported: vanhove currently supports only orthorhombic boxes for PBC correction");
  VanHovePlan nb;
  nb.selection = sel({0});
  EXPECT_TRUE(
      run(nb, sys, {line({1.0f}, core::FrameBox::none()), line({2.0f}, core::FrameBox::none())}));
}
}  // namespace scattering_test
