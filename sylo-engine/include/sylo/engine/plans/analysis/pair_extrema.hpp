/*
 * Declares a plan that reduces the atom pairs of two selections to one extreme distance per frame.
 * Whole frames and chunks holding just the selected atoms enter through separate methods, and the
 * private per-frame step takes each side's positions as arguments, so it need not know which
 * layout it reads.
 */
#pragma once
// Smallest or largest distance per frame between two selections, optionally
// among pairs within a cutoff, with a chosen value for frames without one.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"
#include "sylo/engine/plans/analysis/contract.hpp"

namespace sylo::engine {

class PairDistanceExtremaPlan : public PlanDefaults {
 public:
  core::Selection sel_a, sel_b;
  PairIoLayout layout;
  bool use_max = false;
  bool pbc = false;
  bool unique_pairs = false;
  std::optional<float> cutoff;
  std::optional<float> empty_value;
  std::vector<float> values;
  bool selected_io = true;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  // Engaged even when the list is empty, so an empty selection is not reported as nullopt, which
  // MdmatPlan does. The span borrows the storage of layout, so changing that vector or destroying
  // the plan leaves it dangling.
  std::optional<std::span<const std::uint32_t>> io_selection() const {
    return std::span<const std::uint32_t>(layout.io_selection);
  }
  // The box is requested just for periodic distances, so pbc has to be set before this is asked.
  bool needs_box() const { return pbc; }
  bool needs_time() const { return false; }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> selection,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  core::TrajResult<void> frame(const core::FrameChunk& chunk, std::size_t f,
                               std::span<const std::uint32_t> a_pos,
                               std::span<const std::uint32_t> b_pos);
  // Indices into a whole frame (glob) and into a selected chunk (slot) are not interchangeable.
  std::vector<std::uint32_t> a_glob_, b_glob_, a_slot_, b_slot_;
  std::uint64_t max_index_ = 0;
};

core::TrajResult<PairDistanceExtremaPlan> pair_distance_extrema_plan_new(core::Selection sel_a,
                                                                         core::Selection sel_b,
                                                                         bool use_max, bool pbc);

static_assert(AnalysisPlan<PairDistanceExtremaPlan>);

}  // namespace sylo::engine
