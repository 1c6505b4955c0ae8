#pragma once
// Pair distance distributions between two selections: a fixed number of
// bins up to r_max, or bins of fixed width grown to the largest distance;
// summed counts, or per-bin mean and spread over frames.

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
#include "sylo/engine/plans/analysis/contract.hpp"
#include "sylo/engine/plans/analysis/pair_kernel.hpp"

namespace sylo::engine {

// Fields and pair rule shared by both distributions.
struct PairDistCommon : PlanDefaults {
  core::Selection sel_a, sel_b;
  PairIoLayout layout;
  bool pbc = false;
  bool output_distribution = false;
  bool unique_pairs = false;
  bool compact_output = false;
  std::vector<std::uint64_t> counts;
  std::vector<double> count_sums;
  std::vector<double> count_squares;
  std::uint64_t n_frames = 0;
  bool selected_io = true;

  std::optional<std::span<const std::uint32_t>> io_selection() const {
    return std::span<const std::uint32_t>(layout.io_selection);
  }
  bool needs_box() const { return pbc; }
  bool needs_time() const { return false; }

 protected:
  // Positions of both sides in whole frames and in selected chunks.
  void prepare_positions();
  core::TrajResult<void> box_of(const core::FrameChunk& chunk, std::size_t f,
                                PbcLengths& lengths) const;
  // Folds one frame's histogram into the sums (extending them as needed).
  void merge_frame(std::span<const std::uint64_t> frame);
  // Finalize of both plans: `w` the bin width.
  PlanOutput finish(float w);
  // The sums of a run over part of the frames, and their absorption (growing
  // histograms take the longer of the two bin lists).
  PlanPartial partial_sums();
  core::TrajResult<void> absorb_sums(const PlanPartial& part, const char* plan, bool grow);

  std::vector<std::uint32_t> a_glob_, b_glob_, a_slot_, b_slot_;
  std::uint64_t max_index_ = 0;
  bool repeats_ = true;  // sel_a lists an atom twice
};

class PairDistPlan : public PairDistCommon {
 public:
  std::uint64_t bins = 0;
  float r_max = 0.0f;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> selection,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();
  core::TrajResult<PlanPartial> take_partial();
  core::TrajResult<void> absorb_partial(const PlanPartial& part);

 private:
  void fold_histogram();
  void count_frame(std::span<const core::Float4> frame, std::span<const std::uint32_t> a_pos,
                   std::span<const std::uint32_t> b_pos, const PbcLengths* box);
  std::vector<std::uint64_t> hist_, frame_;
  detail::PairHistogrammer engine_;
};

class PairDistDynamicPlan : public PairDistCommon {
 public:
  float delta = 0.0f;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> selection,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();
  core::TrajResult<PlanPartial> take_partial();
  core::TrajResult<void> absorb_partial(const PlanPartial& part);

 private:
  core::TrajResult<void> count_frame(std::span<const core::Float4> frame,
                                     std::span<const std::uint32_t> a_pos,
                                     std::span<const std::uint32_t> b_pos, const PbcLengths* box);
  std::vector<std::uint64_t> frame_hist_;
};

// Share both selections, zero histograms (`bins` entries; the dynamic plan
// starts empty), options off. Fail only when memory runs out.
core::TrajResult<PairDistPlan> pair_dist_plan_new(core::Selection sel_a, core::Selection sel_b,
                                                  std::uint64_t bins, float r_max, bool pbc);
core::TrajResult<PairDistDynamicPlan> pair_dist_dynamic_plan_new(core::Selection sel_a,
                                                                 core::Selection sel_b, float delta,
                                                                 bool pbc);

static_assert(AnalysisPlan<PairDistPlan>);
static_assert(AnalysisPlan<PairDistDynamicPlan>);
static_assert(CombinesPartials<PairDistPlan>);
static_assert(CombinesPartials<PairDistDynamicPlan>);

}  // namespace sylo::engine
