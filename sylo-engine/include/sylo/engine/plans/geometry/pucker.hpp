#pragma once
// Ring pucker per frame: the largest distance of a ring atom from the ring
// centroid, or the rms distance from the least-squares mean plane, and
// optionally the pucker phase around the ring in [0, 360) degrees.

#include <vector>

#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"

namespace sylo::engine {

struct PuckerPlan : PlanDefaults {
  core::Selection selection;  // ring atoms in order
  std::vector<float> amplitudes;
  std::vector<float> phases;
  bool amplitude_metric = false;  // false: max_radius
  bool return_phase = false;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
};

static_assert(AnalysisPlan<PuckerPlan>);

}  // namespace sylo::engine
