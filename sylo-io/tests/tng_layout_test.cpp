// The frames of gmx mdrun's TNG files placed at their steps: a frame whose
// box no written slot holds reads no value from the box block.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tng_layout.hpp"

namespace tng_layout_test {

using namespace sylo::io::tng;

// One frame set of frames 0-9 from `gmx mdrun -o`: positions every 2 steps
// (5 slots), a box block of `box_slots` slots at the same steps.
Scan mdrun_file(std::int64_t box_slots) {
  Scan scan;
  scan.program = "gmx mdrun 2022";
  ScannedSet set;
  set.first_frame = 0, set.n_frames = 10, set.has_times = false;
  set.blocks[kPosBlock] = BlockFrames{0, 2, 5};
  set.blocks[kBoxBlock] = BlockFrames{0, 2, box_slots};
  scan.sets.push_back(set);
  return scan;
}

TEST(TngLayout, AFrameWhoseBoxWasLostTakesTheBoxOfTheStepBefore) {
  Scan whole = mdrun_file(5);
  ASSERT_TRUE(place_mdrun_frames(whole));
  EXPECT_TRUE(whole.layout_notices.empty());
  for (std::int64_t step = 0; step <= 8; step += 2)
    EXPECT_EQ(whole.sets[0].blocks[kBoxBlock].slot(step), step / 2) << step;

  // The box writes of steps 6 and 8 fall past the block's last slot.
  Scan scan = mdrun_file(3);
  ASSERT_TRUE(place_mdrun_frames(scan));
  const BlockFrames& box = scan.sets[0].blocks[kBoxBlock];
  EXPECT_EQ(scan.sets[0].blocks[kPosBlock].slot(8), 4);
  EXPECT_EQ(box.slot(4), 2);
  EXPECT_EQ(box.slot(6), 2);
  EXPECT_EQ(box.slot(8), 2);
  EXPECT_EQ(box.slot(5), -1);
  ASSERT_EQ(scan.layout_notices.size(), 1u);
  EXPECT_NE(scan.layout_notices[0].find("stored no box for steps 6 and 8 of this run"), std::string::npos)
      << scan.layout_notices[0];
  EXPECT_NE(scan.layout_notices[0].find("take the box of the latest step before them"), std::string::npos);
}

}  // namespace tng_layout_test
