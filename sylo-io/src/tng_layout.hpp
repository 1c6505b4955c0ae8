#pragma once
// The MD steps of the frames `gmx mdrun` stores in a TNG file. Its TNG
// library numbers frames by the step, but in some layouts the number it
// stores a block's data under is not the data's step, and some of what a
// run writes never reaches the file (found by experiment: mdrun 2022
// files of many output layouts held to the same run's every-step TRR).
//
// - A block's first write in a frame set starts it: its first frame is
//   that write's frame number. Each later write lands in the slot its
//   frame number gives counted from the frame set's first frame, not the
//   block's: a block that starts late in its frame set by a stride or more
//   leaves slots unwritten (holes: whatever mdrun's memory held)
//   and its data sits a slot or more past the frame numbers it is read at;
//   writes past its last slot are lost.
// - With velocities or forces in the file, the compressed positions (and
//   the box) of a step that writes them are numbered one past it.
// - Where the box is stored at every frame (the output strides share no
//   factor) and the positions are compressed, each step that writes
//   velocities or forces moves every later frame number on by one: the
//   numbers run ahead of the steps, and frame sets run past the last step.
// - Files of `-x` with `-o` apart hold velocity and force blocks mdrun
//   never writes, in their first frame set alone: their frame numbers are
//   the steps.
//
// - A continuation's part (`-noappend`) is laid out as a run that starts
//   at the part's first step, which no header names: its first frame set
//   starts at frame 0, the slots before its first write unwritten, and its
//   box is written at that step too, on the strides or not.
//
// Every layout that fits the file's frame sets (each block's first frame,
// the frame sets' frames and their times) is tried from the candidate
// first steps; where layouts write the first frame set's slots apart, the
// values there decide (an unwritten slot holds zeros, one fill byte, or
// values no run writes; zeros and repeated frames a run at rest writes
// too, and they decide nothing). Where the layouts left place a frame's positions
// alike, it is read at that step; where two disagree, the frame is left
// out and named. No value is read from a slot no fitting layout writes: a
// frame whose box slot is one takes the box of the latest step before it
// in its frame set that has one (or none), and velocities and forces that
// the never-written blocks' layout fits as well are left out, told.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tng_scan.hpp"

namespace sylo::io::tng {

// What a stored frame's values show: data a writer wrote, a slot no write
// reached (zeros, a fill byte, values no run gives), or neither (values a
// run at rest gives too: zero velocities or forces, a repeated frame).
enum class Shown : unsigned char { Unwritten, Written, Untold };
// What the stored frames of a kind's blocks in a frame set show (by their
// values), or none where they cannot be read.
using SlotProbe = std::function<std::optional<std::vector<Shown>>(std::size_t set, BlockKind kind)>;

// Places the frames of a file `gmx mdrun` wrote (scan.program), filling
// each frame set's `mapped` blocks and `drift`, and notes what is not read
// (scan.layout_notices); false where no layout fits, and the frames are
// then read at the frame numbers the file gives them. Where layouts that
// fit place the first frame set's data apart, `probe` tells them apart.
// `whole` tells what is wrong with a frame set's blocks of `kinds` (bits
// of BlockKind), none where they hold what their fields and its header
// give them (their data checked).
using SetCheck = std::function<std::optional<std::string>(std::size_t set, unsigned kinds)>;
bool place_mdrun_frames(Scan& scan, const SlotProbe& probe = {}, const SetCheck& whole = {});

// The notice of frame set k (`s`, its first time now told from its steps)
// whose first time `was` disagrees with its first frame and the others'.
std::string mistimed_notice(std::size_t k, const ScannedSet& s, double was);

// Whether the frames' numbers run ahead of their steps: compressed
// positions beside velocities or forces (mdrun's -x file holding them).
bool numbers_run_ahead(std::span<const ScannedSet> sets);

}  // namespace sylo::io::tng
