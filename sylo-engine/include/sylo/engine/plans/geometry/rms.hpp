/*
 * Accumulates per-atom position statistics over frames and turns them into fluctuations at the
 * end, without storing the trajectory. The mean-and-deviation form is the base: the whole-frame
 * plan wraps it and the B-factor plan changes its final step alone. The anisotropic plan keeps raw
 * sums instead. These accumulators can be split over parts of a run through take_partial and
 * absorb_partial, while the per-residue RMSD stores values per frame and offers no such merge.
 */
#pragma once
// Per-atom fluctuation about the mean position (RMSF, B-factors, anisotropic
// displacement) and per-residue RMSD against a reference.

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

namespace sylo::engine {

// 8 pi^2 / 3: B = C * rmsf^2.
inline constexpr double kBfactorScale = 26.318945069571622;

// Welford's running mean and squared deviations per axis, raw coordinates.
struct RmsfPlan : PlanDefaults {
  core::Selection selection;
  std::vector<core::Vec3d> mean;
  // For x = 1 then 3, the mean goes 1 to 2 and m2 goes 0 to 2, since the second step adds (3 - 1)
  // x (3 - 2). Nothing is superposed first, so drift of the whole molecule counts as fluctuation.
  std::vector<core::Vec3d> m2;
  std::uint64_t n_frames = 0;
  bool selected_io = true;

  std::optional<std::span<const std::uint32_t>> io_selection() const {
    return selected_io ? selected_reads(selection) : std::nullopt;
  }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> source,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();
  std::vector<float> fluctuations() const;
  // The frame count, means and summed squared deviations of a run over part
  // of the frames; parts merge by the pairwise update of the means.
  core::TrajResult<PlanPartial> take_partial();
  // Merging needs the counts as weights. Frames {1, 3} (mean 2, m2 2) and {5} (mean 5, m2 0)
  // differ by 3, giving mean 2 + 3 x 1/3 = 3 and m2 2 + 0 + 9 x 2/3 = 8, as one pass would.
  core::TrajResult<void> absorb_partial(const PlanPartial& part);

 private:
  void add_frame(std::span<const core::Float4> atoms, bool selected);
};

// RMSF from whole frames.
struct AtomicFluctPlan : PlanDefaults {
  RmsfPlan rmsf;
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize() { return rmsf.finalize(); }
  core::TrajResult<PlanPartial> take_partial() { return rmsf.take_partial(); }
  core::TrajResult<void> absorb_partial(const PlanPartial& part) {
    return rmsf.absorb_partial(part);
  }
};

struct BfactorsPlan : AtomicFluctPlan {
  // Scaling belongs to this last step; the inherited partials stay unscaled and merge like RMSF.
  // An rmsf of 0.5 gives about 26.32 x 0.25 = 6.58.
  core::TrajResult<PlanOutput> finalize();
};

struct AtomicAdpPlan : PlanDefaults {
  core::Selection selection;
  std::vector<core::Vec3d> sums;
  // Six entries suffice because the 3 by 3 matrix is symmetric. A covariance is the mean product
  // less the product of means: x = 1, 3 with y = 2, 4 gives 14/2 - 2 x 3 = 1.
  std::vector<std::array<double, 6>> products;
  std::uint64_t n_frames = 0;

  std::optional<std::span<const std::uint32_t>> io_selection() const {
    return selected_reads(selection);
  }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> source,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();
  // The frame count, coordinate sums and product sums of part of the frames.
  core::TrajResult<PlanPartial> take_partial();
  // Plain sums merge by addition, with no correction for differing means.
  core::TrajResult<void> absorb_partial(const PlanPartial& part);
};

struct RmsdPerResPlan : PlanDefaults {
  core::Selection selection;
  std::vector<float> values;
  std::vector<std::int32_t> residue_ids;
  // Entry k lists the atoms of the residue in residue_ids[k], so the two lists must stay in step.
  std::vector<std::vector<std::size_t>> residue_atoms;
  std::optional<std::vector<core::Float4>> reference_selected;
  std::optional<std::vector<core::Float4>> reference_all;
  std::uint64_t n_frames = 0;
  bool align = true;
  ReferenceMode reference_mode = ReferenceMode::Topology;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  std::vector<core::Float4> gathered_;
};

static_assert(AnalysisPlan<RmsfPlan>);
static_assert(AnalysisPlan<AtomicFluctPlan>);
static_assert(AnalysisPlan<BfactorsPlan>);
static_assert(AnalysisPlan<AtomicAdpPlan>);
static_assert(AnalysisPlan<RmsdPerResPlan>);

}  // namespace sylo::engine
