/*
 * Bins one water's position and orientation on a voxel grid around a solute and checks counts,
 * layout, frame limits and errors. A plan has either a fixed origin and dims or a padded grid that
 * takes its dims from the solute during the run. The same plan objects are run repeatedly, and the
 * frame count starts afresh with each run.
 */
#include "sylo/engine/plans/analysis/gist/grid.hpp"

#include <gtest/gtest.h>

#include "plan_test_support.hpp"

namespace gist_grid_test {

using namespace sylo;
using namespace sylo::engine;
using plantest::Float4;
using plantest::Frame;
using plantest::run;
using plantest::sel;

namespace {
// Solute atom 0 at the origin; water 1-3 with its oxygen at (1.5, 0.5, 0.5), hydrogens pointing away.
Frame frame() {
  return Frame{{Float4{0, 0, 0, 1}, Float4{1.5f, 0.5f, 0.5f, 1}, Float4{2.5f, 0.5f, 0.5f, 1},
                Float4{2.5f, 1.5f, 0.5f, 1}},
               core::FrameBox::none()};
}
}  // namespace

TEST(GistGrid, VoxelOrderOrientationAndFrames) {
  auto sys = sylo::engine::testing::system_of(4);
  // The 2 x 3 x 4 voxels give 24 rows, each with one water count followed by the 12 orientation
  // bins.
  auto plan = gist_grid_plan_new({1}, {2}, {3}, {1}, sel({0}), {0, 0, 0}, {2, 3, 4}, 1.0, 12);
  ASSERT_TRUE(plan);
  auto r = run(*plan, sys, {frame(), frame(), frame(), frame()});
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& m = std::get<out::Matrix>(*r);
  EXPECT_EQ(m.rows, 24u);
  EXPECT_EQ(m.cols, 13u);
  // This is row 12, so its count sits at data[12 * 13] = data[156].
  const std::size_t v = 0 + 4 * (0 + 3 * 1);  // voxel (1, 0, 0), z fastest
  EXPECT_FLOAT_EQ(m.data[v * 13], 4.0f);
  float oriented = 0;
  // Each counted water falls into one bin, so the bins must add up to the count of 4.
  for (int b = 0; b < 12; ++b) oriented += m.data[v * 13 + 1 + b];
  EXPECT_FLOAT_EQ(oriented, 4.0f);
  EXPECT_GT(m.data[v * 13 + 12] + m.data[v * 13 + 11] + m.data[v * 13 + 10],
            0.0f);  // pointing away: high bins

  // The repeated index 1 counts once, leaving frames 1 and 3.
  gist_grid_plan_set_frame_indices(*plan, std::vector<std::uint64_t>{3, 1, 1});
  ASSERT_TRUE(run(*plan, sys, {frame(), frame(), frame(), frame()}));
  EXPECT_EQ(plan->n_frames, 2u);
  plan->max_frames = 1;
  ASSERT_TRUE(run(*plan, sys, {frame(), frame(), frame(), frame()}));
  EXPECT_EQ(plan->n_frames, 1u);

  auto padded = gist_grid_plan_new_padded({1}, {2}, {3}, {1}, sel({0}), 1.0, 0.0, 0);
  ASSERT_TRUE(padded);
  // With no frame read there is no solute extent to size the grid from, so dims stay 0 and the
  // matrix has no rows. Its 2 columns show that asking for 0 bins still leaves one beside the
  // count.
  padded->max_frames = 0;
  auto none = run(*padded, sys, {frame()});
  ASSERT_TRUE(none);
  EXPECT_EQ(std::get<out::Matrix>(*none).rows, 0u);
  EXPECT_EQ(std::get<out::Matrix>(*none).cols, 2u);
  EXPECT_EQ(padded->dims, (std::array<std::uint64_t, 3>{0, 0, 0}));
  padded->max_frames.reset();
  ASSERT_TRUE(run(*padded, sys, {frame()}));
  EXPECT_EQ(padded->dims, (std::array<std::uint64_t, 3>{1, 1, 1}));  // one solute atom, no padding

  EXPECT_EQ(gist_grid_plan_new({1}, {2}, {3}, {1}, sel({0}), {0, 0, 0}, {2, 0, 4}, 1.0, 12)
                .error()
                .to_string(),
            "parse error: gist dims must be positive");
  EXPECT_EQ(
      gist_grid_plan_new_padded({1}, {2}, {3}, {1}, sel({0}), 1.0, -1.0, 12).error().to_string(),
      "parse error: gist padding must be non-negative");
  // Index 9 passes construction because the atom count is known only once a system is given to the
  // run.
  auto bad = gist_grid_plan_new({9}, {2}, {3}, {1}, sel({0}), {0, 0, 0}, {2, 3, 4}, 1.0, 12);
  auto rb = run(*bad, sys, {frame()});
  ASSERT_FALSE(rb);
  EXPECT_EQ(rb.error().to_string(), "mismatch: gist oxygen index out of bounds");
}
}  // namespace gist_grid_test
