/*
 * Checks the water dipole analysis on one solute atom and one water small enough to work out by
 * hand. The same frame is run first without a box and then in a 3 x 4 x 5 box, so the box alone
 * accounts for the smaller histogram and for the molecule being made whole across the x face.
 */
#include "sylo/engine/plans/analysis/solvent_polarization.hpp"
#include "sylo/engine/plans/analysis/water_order.hpp"

#include <gtest/gtest.h>

#include "plan_test_support.hpp"

namespace solvent_polarization_test {

using namespace sylo;
using namespace sylo::engine;
using plantest::Float4;
using plantest::Frame;
using plantest::run;

TEST(SolventPolarization, HistogramSizeWindowAndSplitMolecules) {
  auto sys = sylo::engine::testing::system_of(4);
  const std::vector<std::uint32_t> o{1}, h1{2}, h2{3};
  auto plan = solvent_polarization_plan_new(core::selection_from_indices("s", {0}), o, h1, h2,
                                            {0.0, -0.8, 0.4, 0.4}, 0.0, 0.32, 0.01);
  ASSERT_TRUE(plan);
  // Water at 0.2 from the solute; its hydrogens lie across the x face of a 3 x 4 x 5 box.
  Frame f{{Float4{0.1f, 1, 1, 1}, Float4{0.1f, 1.2f, 1, 1}, Float4{2.95f, 1.3f, 1, 1},
           Float4{0.25f, 1.3f, 1, 1}},
          core::FrameBox::none()};
  auto r = run(*plan, sys, {f});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(std::get<out::SolventPolarization>(*r).shell_count.size(), 320u);
  f.box = core::FrameBox::orthorhombic(3, 4, 5);
  auto rb = run(*plan, sys, {f});
  ASSERT_TRUE(rb);
  const auto& o2 = std::get<out::SolventPolarization>(*rb);
  // 149 bins of 0.01 end at 1.49, just under 1.5, half the shortest edge of the box.
  EXPECT_EQ(o2.shell_count.size(), 149u);
  EXPECT_FLOAT_EQ(o2.r_hist_max, 1.49f);
  EXPECT_EQ(o2.window_count, 1u);
  // Whole molecule: mu = 0.4 * ((-0.15, 0.1, 0) + (0.15, 0.1, 0)) = (0, 0.08, 0) e*A, along n = +y.
  const double debye = 0.08 * kDebyePerENm * 0.1;  // e*A in Debye
  EXPECT_NEAR(o2.average_dipole, debye, 1e-5);
  EXPECT_NEAR(o2.average_radial_dipole, debye, 1e-5);
  // One oxygen with no first hydrogen to go with it, and no charges, must give no plan.
  EXPECT_FALSE(solvent_polarization_plan_new(core::selection_from_indices("s", {0}), o, {}, h2, {},
                                             0, 1, 1));
}
}  // namespace solvent_polarization_test
