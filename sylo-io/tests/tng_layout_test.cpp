// The frames of gmx mdrun's TNG files placed at their steps: a frame whose
// box no written slot holds reads no value from the box block; where the
// file's structure fits several layouts, the first frame set's values
// decide.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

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

// A continuation's part of `gmx mdrun -o`: its first frame set numbered
// from frame 0, positions every 2 steps, the part starting at a step no
// header names.
TEST(TngLayout, APartStartsWhereItsValuesShowTheFirstWrite) {
  const auto part = [] {
    Scan scan = mdrun_file(5);
    scan.sets[0].n_frames = 20;
    scan.sets[0].blocks[kPosBlock].count = 10;
    scan.sets[0].blocks[kBoxBlock] = BlockFrames{};
    return scan;
  };
  // Slots 0-3 hold no write: the part starts at step 8 (or 7).
  const SlotProbe probe = [](std::size_t set, BlockKind kind) -> std::optional<std::vector<Shown>> {
    if (set != 0 || kind != kPosBlock) return std::nullopt;
    std::vector<Shown> written(10, Shown::Written);
    for (int k = 0; k < 4; ++k) written[k] = Shown::Unwritten;
    return written;
  };
  Scan scan = part();
  ASSERT_TRUE(place_mdrun_frames(scan, probe));
  const BlockFrames& pos = scan.sets[0].blocks[kPosBlock];
  EXPECT_EQ(pos.count, 6);
  EXPECT_EQ(pos.frame(0), 8);
  EXPECT_EQ(pos.slot(8), 4);
  EXPECT_EQ(pos.slot(6), -1);
  // Values that cannot be read leave the earliest start that fits.
  Scan unread = part();
  ASSERT_TRUE(place_mdrun_frames(unread, [](std::size_t, BlockKind) { return std::nullopt; }));
  EXPECT_EQ(unread.sets[0].blocks[kPosBlock].frame(0), 0);
}

// An -x file of one frame set with a velocity block: mdrun writes it (-x
// alone, nstxout = 0) or never does (-o apart); the values tell which.
TEST(TngLayout, VelocitiesOfAnXFileAreReadWhereTheirValuesShowWrites) {
  const auto file = [] {
    Scan scan = mdrun_file(5);
    scan.sets[0].n_frames = 10;
    scan.sets[0].blocks[kPosBlock] = BlockFrames{0, 2, 5};
    scan.sets[0].blocks[kVelBlock] = BlockFrames{0, 4, 3};
    scan.sets[0].blocks[kBoxBlock] = BlockFrames{0, 2, 5};
    scan.sets[0].compressed_positions = true;
    return scan;
  };
  const auto showing = [](bool wrote) {
    return SlotProbe([wrote](std::size_t, BlockKind kind) -> std::optional<std::vector<Shown>> {
      if (kind == kVelBlock) return std::vector<Shown>(3, wrote ? Shown::Written : Shown::Unwritten);
      return std::vector<Shown>(5, Shown::Written);
    });
  };
  for (const bool wrote : {true, false}) {
    Scan scan = file();
    ASSERT_TRUE(place_mdrun_frames(scan, showing(wrote)));
    EXPECT_EQ(scan.sets[0].blocks[kVelBlock].count, wrote ? 3 : 0) << wrote;
    EXPECT_TRUE(scan.layout_notices.empty()) << scan.layout_notices[0];
  }
  Scan untold = file();
  ASSERT_TRUE(place_mdrun_frames(untold, [](std::size_t, BlockKind) { return std::nullopt; }));
  EXPECT_EQ(untold.sets[0].blocks[kVelBlock].count, 0);
  ASSERT_EQ(untold.layout_notices.size(), 1u);
  EXPECT_NE(untold.layout_notices[0].find("only with nstxout = 0 and no -o TNG file"), std::string::npos)
      << untold.layout_notices[0];
}

}  // namespace tng_layout_test
