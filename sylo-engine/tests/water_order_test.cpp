/*
 * Runs a water-orientation plan over hand-placed atoms, checking the per-slice order, dipole and
 * count for one frame, then reusing the same plan and frame with other boxes and a bad index to
 * check bounds and error texts.
 */
#include "sylo/engine/plans/analysis/water_order.hpp"

#include <gtest/gtest.h>

#include "plan_test_support.hpp"

namespace water_order_test {

using namespace sylo;
using namespace sylo::engine;
using plantest::Float4;
using plantest::Frame;
using plantest::run;

namespace {
// Each water's charges sum to zero, so its dipole does not depend on the origin chosen.
WaterOrderPlan two_waters() {
  WaterOrderPlan p;
  p.oxygen_indices = {0, 3};
  p.hydrogen1_indices = {1, 4};
  p.hydrogen2_indices = {2, 5};
  p.charges = {-0.8, 0.4, 0.4, -0.8, 0.4, 0.4};
  p.n_slices = 2;
  return p;
}
}  // namespace

TEST(WaterOrder, MinimumImageDipolesAndTriclinicBoxes) {
  auto sys = sylo::engine::testing::system_of(6);
  // Water 0 points its hydrogens up across the top face of a 10 A box; water 1 has a vanishing dipole.
  Frame f{{Float4{1, 1, 9.5f, 1}, Float4{1.5f, 1, 0.2f, 1}, Float4{0.5f, 1, 0.2f, 1},
           Float4{1, 1, 2, 1}, Float4{1, 1, 2, 1}, Float4{1, 1, 2, 1}},
          core::FrameBox::orthorhombic(10, 10, 10)};
  auto plan = two_waters();
  auto r = run(plan, sys, {f});
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& o = std::get<out::WaterOrder>(*r);
  ASSERT_EQ(o.order.size(), 2u);
  EXPECT_FLOAT_EQ(o.order[1], 1.0f);  // dipole along +z through the boundary
  // Across the boundary each hydrogen is 0.2 - 9.5 + 10 = 0.7 A above the oxygen; the x offsets of
  // +0.5 and -0.5 cancel, leaving 2 * 0.4 * 0.7 = 0.56 e*A along z.
  EXPECT_NEAR(o.dipole[3 + 2], 0.8 * 0.7 * kDebyePerENm * 0.1, 1e-5);  // e*A to Debye
  EXPECT_EQ(o.order[0], 0.0f);
  EXPECT_EQ(o.counts[0], 1u);  // still counted

  Frame tri = f;
  tri.box = core::FrameBox::triclinic({10, 0, 0, 0, 10, 0, 2, 0, 8});
  auto t = run(plan, sys, {tri});
  ASSERT_TRUE(t);
  EXPECT_TRUE(std::get<out::WaterOrder>(*t).used_box);
  // The upper bound is the z component of the tilted third box vector, not its length.
  EXPECT_FLOAT_EQ(std::get<out::WaterOrder>(*t).bounds[1], 8.0f);
  Frame none = f;
  none.box = core::FrameBox::none();
  // One boxless frame after a valid one is enough to fail the run.
  auto bad = run(plan, sys, {f, none});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "mismatch: h2order currently requires orthorhombic or triclinic boxes when box "
            "metadata is present");
  // With six atoms, 6 is the first invalid index.
  plan.hydrogen2_indices = {2, 6};
  auto oob = run(plan, sys, {f});
  ASSERT_FALSE(oob);
  EXPECT_EQ(oob.error().to_string(), "mismatch: h2order water atom index out of bounds");
}
}  // namespace water_order_test
