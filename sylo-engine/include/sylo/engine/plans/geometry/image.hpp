#pragma once
// Per-atom periodic imaging: each selected atom is put back into the primary
// cell on its own; other atoms are copied unchanged. Series and trajectory
// forms.

#include <cstdint>
#include <optional>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"
#include "sylo/engine/plans/geometry/frames_out.hpp"

namespace sylo::engine {

struct ImagePlan : PlanDefaults {
  core::Selection selection;
  std::vector<std::uint8_t> mask;
  std::vector<float> out;

  // Mask of the System's atoms; indices beyond it are ignored.
  core::TrajResult<void> init(const core::System& sys, Device dev);
  // Fails with "image requires box vectors" on a frame without a box.
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
};
struct AutoImagePlan : ImagePlan {};
struct FixImageBondsPlan : ImagePlan {};

struct ImageTrajectoryPlan : PlanDefaults {
  std::optional<std::size_t> frame_hint;
  ImagePlan image;
  TrajectoryFrames frames;

  void set_frame_hint(std::optional<std::size_t> hint) { frame_hint = hint; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
};
struct FixImageBondsTrajectoryPlan : ImageTrajectoryPlan {};

static_assert(AnalysisPlan<ImagePlan>);
static_assert(AnalysisPlan<ImageTrajectoryPlan>);

}  // namespace sylo::engine
