#pragma once
// NMR bond vectors: per frame, the unit vector of every atom pair (first
// atom to second, optionally to the nearest orthorhombic image), one matrix
// row per frame; the Python layer turns the rows into iRED correlations.

#include <array>
#include <cstdint>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"

namespace sylo::engine {

struct NmrIredPlan : PlanDefaults {
  std::vector<std::array<std::uint32_t, 2>> pairs;
  std::vector<float> vectors;  // 3 per pair per frame
  double length_scale = 0.1;
  std::uint64_t frames = 0;
  bool pbc = false;  // orthorhombic nearest image
  std::uint64_t order = 2;
  bool return_corr = true;
  bool timecorr = false;  // corr_mode "timecorr", else "tensor"

  // The time correlation's lags are steps between the frames it is given
  // (sorted, evenly spaced); the tensor takes frames in any order.
  const char* lag_frames_name() const { return return_corr && timecorr ? "nmr ired" : nullptr; }

  bool needs_box() const { return pbc; }
  bool needs_time() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
};

static_assert(AnalysisPlan<NmrIredPlan>);

}  // namespace sylo::engine
