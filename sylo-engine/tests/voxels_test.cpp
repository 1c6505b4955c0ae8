/*
 * Checks three voxel-grid plans (water counts, density and free volume) against a few hand-placed
 * atoms. Each test builds a plan, runs it over one or two frames and reads the per-voxel
 * statistics from an out::Grid. Its arrays are flat with x fastest, so voxel (x, y, z) is at x +
 * nx * (y + ny * z). Some bad input is refused when the plan is built and some only when it runs,
 * and the tests pin down which.
 */
#include "sylo/engine/plans/analysis/voxels.hpp"

#include <gtest/gtest.h>

#include "plan_test_support.hpp"

namespace voxels_test {

using namespace sylo;
using namespace sylo::engine;
using plantest::Float4;
using plantest::Frame;
using plantest::run;
using plantest::sel;

namespace {
Frame at(std::vector<Float4> p) { return Frame{std::move(p), core::FrameBox::none()}; }
Float4 p3(float x, float y, float z) { return Float4{x, y, z, 1.0f}; }

}  // namespace

TEST(WaterCount, GridEdgesAndStatistics) {
  // Atom 0 is the centre (origin); 1-3 probe the faces of a 10 x 10 x 10 region.
  auto sys = sylo::engine::testing::system_of(4);
  // The grid starts at the centre atom rather than being centred on it. With atom 0 at 5, x = 14.5
  // has offset 9.5 and lands in voxel 9, while 15 gives 10.0, one past the end.
  auto plan = water_count_plan_new(sel({1, 2, 3}), sel({0}), {1, 1, 1}, {10, 10, 10});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->stats.dims, (std::array<std::uint64_t, 3>{10, 10, 10}));
  // Frame 1: 9.5 counts in voxel 9; exactly 10.0 and -0.01 are outside the grid.
  // Frame 2: all three in voxel (0, 0, 0).
  auto r =
      run(*plan, sys,
          {at({p3(5, 5, 5), p3(14.5f, 5, 5), p3(15, 5, 5), p3(4.99f, 5, 5)}),
           at({p3(0, 0, 0), p3(0.5f, 0.5f, 0.5f), p3(0.1f, 0.1f, 0.1f), p3(0.2f, 0.2f, 0.2f)})});
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& g = std::get<out::Grid>(*r);
  const std::size_t v9 = 9, v0 = 0;
  EXPECT_EQ(g.first[v9], 1u);
  EXPECT_EQ(g.first[v0], 0u);
  EXPECT_EQ(g.last[v0], 3u);
  EXPECT_EQ(g.min[v0], 0u);
  EXPECT_EQ(g.max[v0], 3u);
  EXPECT_FLOAT_EQ(g.mean[v0], 1.5f);
  // The counts are 0 and 3, so the population form gives 1.5; dividing by n - 1 would give about
  // 2.12.
  EXPECT_FLOAT_EQ(g.std[v0], 1.5f);
  EXPECT_FLOAT_EQ(g.mean[v9], 0.5f);
}

TEST(WaterCount, ShiftScaleAndErrors) {
  auto sys = sylo::engine::testing::system_of(2);
  // length_scale 0.1, region 2, shift 10 (stored units): the centroid sits mid-region.
  auto plan = water_count_plan_new(sel({1}), sel({0}), {1, 1, 1}, {2, 2, 2});
  ASSERT_TRUE(plan);
  plan->shift = {10, 10, 10};
  plan->length_scale = 0.1;
  auto r = run(*plan, sys, {at({p3(30, 30, 30), p3(30, 30, 30)})});
  ASSERT_TRUE(r);
  // The atom is on the centroid, so its offset is just the shift: 10 * 0.1 = 1, voxel 1 on each
  // axis, flat index 7 of 8.
  EXPECT_EQ(std::get<out::Grid>(*r).first[1 + 2 * (1 + 2 * 1)], 1u);

  // The same plan has just succeeded, so this also shows that frames counted in an earlier run do
  // not carry over.
  auto none = run(*plan, sys, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "mismatch: no frames processed");
  EXPECT_FALSE(water_count_plan_new(sel({1}), sel({0}), {0, 1, 1}, {2, 2, 2}));
  EXPECT_FALSE(water_count_plan_new(sel({1}), sel({0}), {NAN, 1, 1}, {2, 2, 2}));
  EXPECT_FALSE(
      water_count_plan_new(sel({1}), sel({0}), {1e-4, 1e-4, 1e-4}, {10, 10, 10}));  // 10^15 voxels
  // An index beyond the system passes construction, which is given no system to compare with, and
  // is reported by the run.
  auto bad = water_count_plan_new(sel({5}), sel({0}), {1, 1, 1}, {2, 2, 2});
  ASSERT_TRUE(bad);
  auto rb = run(*bad, sys, {at({p3(0, 0, 0), p3(0, 0, 0)})});
  ASSERT_FALSE(rb);
  EXPECT_EQ(rb.error().to_string(),
            "mismatch: selection index 5 out of bounds for trajectory with 2 atoms");
}

TEST(Volmap, DividesByTheVoxelVolumeAndRefusesNegativeUnits) {
  auto sys = sylo::engine::testing::system_of(2);
  auto v = volmap_plan_configure(sel({1}), sel({}), {0.5, 0.5, 0.5}, {1, 1, 1}, "density");
  ASSERT_TRUE(v);
  auto r = run(*v, sys, {at({p3(0, 0, 0), p3(0.1f, 0.1f, 0.1f)})});
  ASSERT_TRUE(r);
  const auto& g = std::get<out::Grid>(*r);
  // One atom in a voxel of 0.5^3 = 0.125 gives a density of 8. The first-frame value below stays a
  // raw count.
  EXPECT_FLOAT_EQ(g.mean[0], 8.0f);
  EXPECT_EQ(g.first[0], 1u);
  // The first unit has two negative sides, so its volume is +1; checking the sign of the product
  // alone would let it through.
  for (Vec3d unit : {Vec3d{-1, -1, 1}, Vec3d{-1, 1, 1}}) {
    auto neg = volmap_plan_configure(sel({1}), sel({}), unit, {1, 1, 1}, "density");
    ASSERT_TRUE(neg);
    auto rn = run(*neg, sys, {at({p3(0, 0, 0), p3(0, 0, 0)})});
    ASSERT_FALSE(rn);
    EXPECT_EQ(rn.error().to_string(), "mismatch: density requires positive voxel volume");
  }
}

TEST(FreeVolume, ProbeMarksVoxelCentresAndGridIsCentred) {
  auto sys = sylo::engine::testing::system_of(2);
  // Region 4 around atom 0, unit 1: 4 voxels per axis, the centroid at offset 2.
  auto plan = free_volume_plan_new(sel({1}), sel({0}), std::nullopt, Vec3d{4, 4, 4});
  auto r = run(plan, sys, {at({p3(0, 0, 0), p3(0, 0, 0)})});
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& g = std::get<out::Grid>(*r);
  EXPECT_EQ(g.dims, (std::array<std::size_t, 3>{4, 4, 4}));
  std::size_t occupied = 0;
  // In this grid 1 means free and 0 means occupied, so the zeros are counted.
  for (auto v : g.first) occupied += v == 0;
  EXPECT_EQ(occupied, 1u);
  // The atom sits on the centroid, at offset 2 on each axis, hence voxel (2, 2, 2).
  EXPECT_EQ(g.first[2 + 4 * (2 + 4 * 2)], 0u);

  // Probe 0.9 around the corner point shared by 8 voxel centres at distance sqrt(0.75).
  plan.probe_radius = 0.9;
  auto rp = run(plan, sys, {at({p3(0, 0, 0), p3(0, 0, 0)}), at({p3(0, 0, 0), p3(50, 0, 0)})});
  ASSERT_TRUE(rp);
  const auto& gp = std::get<out::Grid>(*rp);
  occupied = 0;
  for (auto v : gp.first) occupied += v == 0;
  EXPECT_EQ(occupied, 8u);
  EXPECT_FLOAT_EQ(gp.mean[1 + 4 * (1 + 4 * 1)], 0.5f);  // free in the second frame only

  // Same grid in nanometres: still centred.
  auto nm = free_volume_plan_new(sel({1}), sel({0}), Vec3d{0.1, 0.1, 0.1}, Vec3d{0.4, 0.4, 0.4});
  nm.length_scale = 0.1;
  auto rn = run(nm, sys, {at({p3(0, 0, 0), p3(0.5f, 0.5f, 0.5f)})});
  ASSERT_TRUE(rn);
  // 0.5 stored units become 0.05, plus half the region 0.2 gives 0.25, which is voxel 2 at a unit
  // of 0.1.
  EXPECT_EQ(std::get<out::Grid>(*rn).first[2 + 4 * (2 + 4 * 2)], 0u);

  auto auto_region = free_volume_plan_new(sel({1}), sel({0}), std::nullopt, std::nullopt);
  auto ra = run(auto_region, sys, {at({p3(0, 0, 0), p3(0, 0, 0)})});
  ASSERT_FALSE(ra);
  EXPECT_EQ(ra.error().to_string(),
            "mismatch: free_volume could not auto-detect region_size: no positions available. "
            "Please provide "
            "region_size explicitly or ensure the system has initial coordinates.");
  // The region now comes from these positions, not from the frames, which put both atoms at the
  // origin. The extents 10 and 2 grow by a factor of 1.2, 2.4 is cut to 2 voxels, and the flat z
  // axis still gets one.
  sys.positions0 = std::vector<Float4>{p3(0, 0, 0), p3(10, 2, 0)};
  auto with_pos = free_volume_plan_new(sel({1}), sel({0, 1}), std::nullopt, std::nullopt);
  ASSERT_TRUE(run(with_pos, sys, {at({p3(0, 0, 0), p3(0, 0, 0)})}));
  EXPECT_EQ(with_pos.stats.dims, (std::array<std::uint64_t, 3>{12, 2, 1}));  // 12, 2.4, 1.0
}
}  // namespace voxels_test
