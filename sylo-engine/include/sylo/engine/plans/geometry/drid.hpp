#pragma once
// DRID descriptors: per frame and selected atom, the mean, standard deviation
// and cube root of the third central moment of the reciprocal distances to
// the other selected atoms (directly bonded partners optionally left out).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"

namespace sylo::engine {

struct DridPlan : PlanDefaults {
  core::Selection selection;
  // Per position of the ascending selection: the positions of its directly
  // bonded selected partners, ascending. Every other position is a partner;
  // keeping the exclusions instead of the partners keeps memory linear.
  std::vector<std::vector<std::size_t>> excluded;
  std::vector<float> values;
  std::size_t n_frames = 0;
  bool exclude_bonds = true;

  std::optional<std::span<const std::uint32_t>> io_selection() const;
  bool needs_box() const { return false; }
  bool needs_time() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> source,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  void add_frame(std::span<const core::Float4> frame, std::span<const std::uint32_t> rows);
  std::vector<std::uint32_t> io_;  // the selection, ascending
  std::vector<double> r_;          // per-frame scratch: reciprocal distances of one atom
};

DridPlan drid_plan_new(core::Selection selection, bool exclude_bonds);

static_assert(AnalysisPlan<DridPlan>);

}  // namespace sylo::engine
