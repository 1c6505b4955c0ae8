/*
 * Checks the solvent orientation plan on one hand-made frame of a solute atom and two solvent
 * triplets, then the function that bins the angle between two vectors. The expected sizes follow
 * from the bin widths, the distance window and the box, so a changed default shows up here.
 */
#include "sylo/engine/plans/analysis/solvent_orientation.hpp"

#include <gtest/gtest.h>

#include "plan_test_support.hpp"

namespace solvent_orientation_test {

using namespace sylo;
using namespace sylo::engine;
using plantest::Float4;
using plantest::Frame;
using plantest::run;

namespace {
// Entry i of the three lists together names triplet i, here atoms (1, 2, 3) and (4, 5, 6), so the
// lists must stay equally long.
SolventOrientationPlan plan_for(std::vector<std::uint32_t> solute) {
  SolventOrientationPlan p;
  p.solute_selection = core::selection_from_indices("solute", std::move(solute));
  p.atom1_indices = {1, 4};
  p.atom2_indices = {2, 5};
  p.atom3_indices = {3, 6};
  return p;
}
}  // namespace

TEST(SolventOrientation, BinCountsFromBoxOrWindow) {
  auto sys = sylo::engine::testing::system_of(7);
  // Triplet 1 is linear (bisector vanishes) at 0.5 from the solute; triplet 2 sits on the solute.
  Frame f{{Float4{0, 0, 0, 1}, Float4{0.5f, 0, 0, 1}, Float4{0.75f, 0, 0, 1},
           Float4{0.25f, 0, 0, 1}, Float4{0, 0, 0, 1}, Float4{0, 1, 0, 1}, Float4{0, 0, 1, 1}},
          core::FrameBox::none()};
  auto p = plan_for({0});
  p.r_max = 0.6;  // window [0, 0.6): the linear triplet at 0.5 is inside
  auto r = run(p, sys, {f});
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& o = std::get<out::SolventOrientation>(*r);
  EXPECT_EQ(o.r.size(), 300u);  // 10 x r_max in bins of 0.02
  EXPECT_EQ(o.cos_theta1.size(), 100u);
  EXPECT_EQ(o.abs_cos_theta2.size(), 50u);
  EXPECT_EQ(o.window_count, 1u);  // the triplet at distance 0 is skipped
  // The linear triplet has no normal either, so its cosine counts as 0 and 3 * 0 - 1 gives -1.
  EXPECT_FLOAT_EQ(o.window_mean_p2_theta2, -1.0f);
  EXPECT_FLOAT_EQ(o.window_mean_cos_theta1, 0.0f);

  auto d = plan_for({0});
  auto rd = run(d, sys, {f});
  ASSERT_TRUE(rd);
  EXPECT_EQ(std::get<out::SolventOrientation>(*rd).r.size(),
            250u);  // default window: 10 x 0.5 / 0.02
  EXPECT_EQ(std::get<out::SolventOrientation>(*rd).window_count, 0u);  // 0.5 is outside [0, 0.5)

  f.box = core::FrameBox::orthorhombic(30, 40, 50);
  auto pb = plan_for({0});
  pb.r_max = 0.6;
  auto rb = run(pb, sys, {f});
  ASSERT_TRUE(rb);
  // With a box the profile ends just below half the shortest side, 15: 743 bins of 0.02 reach
  // 14.86.
  EXPECT_EQ(std::get<out::SolventOrientation>(*rb).r.size(), 743u);
  EXPECT_FLOAT_EQ(std::get<out::SolventOrientation>(*rb).r_profile_max, 14.86f);

  auto one = plan_for({0});
  // A bin of 3 is wider than the whole cosine range of 2, yet one bin must remain.
  one.cbin = 3.0;
  auto r1 = run(one, sys, {f});
  ASSERT_TRUE(r1);
  EXPECT_EQ(std::get<out::SolventOrientation>(*r1).cos_theta1.size(), 1u);

  auto bad = plan_for({});
  auto rbad = run(bad, sys, {f});
  ASSERT_FALSE(rbad);
  EXPECT_EQ(rbad.error().to_string(), "mismatch: sorient requires a non-empty solute selection");
}

TEST(OrientationBin, ParallelAntiparallelPerpendicularZero) {
  // Bins run over the cosine from -1 to 1, whatever the vector lengths. Cosine 0 gives (0 + 1) / 2
  // * 12 = 6; cosine 1 would give 12 and is held in the last bin, 11. A zero vector has no
  // direction and so no bin.
  EXPECT_EQ(orientation_bin({1, 0, 0}, {2, 0, 0}, 12), 11u);
  EXPECT_EQ(orientation_bin({1, 0, 0}, {-2, 0, 0}, 12), 0u);
  EXPECT_EQ(orientation_bin({1, 0, 0}, {0, 3, 0}, 12), 6u);
  EXPECT_FALSE(orientation_bin({0, 0, 0}, {0, 3, 0}, 12));
}
}  // namespace solvent_orientation_test
