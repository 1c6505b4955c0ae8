#pragma once
// Raw-coordinate plans of one selection: the count of non-finite atoms per
// frame, and the trajectory reduced to the selected atoms.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"
#include "sylo/engine/plans/geometry/frames_out.hpp"

namespace sylo::engine {

// Reads only the selected atoms (ascending) unless the selection is empty.
struct SelectedAtomsPlan : PlanDefaults {
  core::Selection selection;

  std::optional<std::span<const std::uint32_t>> io_selection() const {
    if (io_.empty()) return std::nullopt;
    return std::span<const std::uint32_t>(io_);
  }

 protected:
  core::TrajResult<void> prepare(const core::System& sys);
  std::vector<std::uint32_t> io_;
};

// Per frame, the number of selected atoms with a NaN or infinite x, y or z.
struct CheckStructurePlan : SelectedAtomsPlan {
  std::vector<float> data;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> sel,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();
};

// The frames reduced to the selected atoms, ascending, with boxes and times.
struct StripTrajectoryPlan : SelectedAtomsPlan {
  std::vector<float> coords;
  TrajectoryFrames frames;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> sel,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();
};

// True when x, y or z is a NaN or an infinity (exponent bits all ones).
bool atom_not_finite(const core::Float4& r) noexcept;

static_assert(AnalysisPlan<CheckStructurePlan>);
static_assert(AnalysisPlan<StripTrajectoryPlan>);

}  // namespace sylo::engine
