/*
 * Averages atom positions by keeping running coordinate sums and a frame count. The whole-run plan
 * needs nothing else, so runs over separate parts of the frames can be merged through take_partial
 * and absorb_partial before finalize. The window plan also keeps its recent frames, which makes
 * its result depend on frames arriving in order. The trajectory variant builds on the window plan
 * and stores its means as frames.
 */
#pragma once
// Averages of a selection's coordinates: over the whole run (one structure)
// and over a sliding window of recent frames (per frame, or as a trajectory).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/partial.hpp"
#include "sylo/engine/plan.hpp"
#include "sylo/engine/plans/geometry/common.hpp"
#include "sylo/engine/plans/geometry/frames_out.hpp"

namespace sylo::engine {

struct AverageFramePlan : PlanDefaults {
  core::Selection selection;
  // 64-bit, since adding many 32-bit coordinates into a 32-bit sum would lose low digits as the
  // sum grows.
  std::vector<double> sums;
  std::size_t n_frames = 0;
  bool selected_io = true;

  // Even with selected_io on, an empty selection gives none and whole frames are read.
  std::optional<std::span<const std::uint32_t>> io_selection() const {
    return selected_io ? selected_reads(selection) : std::nullopt;
  }
  bool needs_box() const { return false; }
  bool needs_time() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> source,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();
  // The frame count and coordinate sums of a run over part of the frames.
  core::TrajResult<PlanPartial> take_partial();
  // Parts must merge as sums and counts, not as means: two frames with mean 1 and one frame with
  // mean 4 give (2 + 4) / 3 = 2, while averaging the two means would give 2.5.
  core::TrajResult<void> absorb_partial(const PlanPartial& part);
};

struct MeanStructurePlan : AverageFramePlan {};

struct RunningAveragePlan : PlanDefaults {
  core::Selection selection;
  std::vector<double> sums;
  // Ring of the frames inside the window, kept so that the oldest can be taken out of sums when a
  // new one replaces it. With window 3 and values 1, 2, 3, 4, the sum goes from 6 to 6 - 1 + 4 =
  // 9, a mean of 3.
  std::vector<std::vector<float>> window_frames;
  std::vector<float> out;
  std::size_t window = 0;
  std::size_t next_slot = 0;
  // Frames held so far, below window until the ring is first full.
  std::size_t filled = 0;
  std::size_t n_frames = 0;

  std::optional<std::span<const std::uint32_t>> io_selection() const {
    return selected_reads(selection);
  }
  bool needs_box() const { return false; }
  bool needs_time() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> source,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();

 protected:
  // Running mean of one frame of the selected atoms (x, y, z each).
  void add_frame(const float* xyz);
  std::vector<float> scratch_;
};

struct RunningAverageTrajectoryPlan : RunningAveragePlan {
  std::optional<std::size_t> frame_hint;
  TrajectoryFrames frames;

  void set_frame_hint(std::optional<std::size_t> hint) { frame_hint = hint; }
  // True where the base says false: frames written as a trajectory carry a box and a time.
  bool needs_box() const { return true; }
  bool needs_time() const { return true; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> source,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();
};

static_assert(AnalysisPlan<AverageFramePlan>);
static_assert(AnalysisPlan<MeanStructurePlan>);
static_assert(AnalysisPlan<RunningAveragePlan>);
static_assert(AnalysisPlan<RunningAverageTrajectoryPlan>);

}  // namespace sylo::engine
