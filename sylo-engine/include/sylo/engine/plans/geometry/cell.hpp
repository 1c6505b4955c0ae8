#pragma once
// Plans on the periodic cell of each frame: its volume, a supercell of the
// selected atoms, and crystal symmetry operations applied to them.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"

namespace sylo::engine {

// Volume (A^3) of each frame's box.
struct VolumePlan : PlanDefaults {
  std::vector<float> out;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
};

// Per frame, the selected atoms copied into na x nb x nc cells (i outermost,
// k innermost; copy (0, 0, 0) first).
struct ReplicateCellPlan : PlanDefaults {
  core::Selection selection;
  std::array<std::uint64_t, 3> repeats{1, 1, 1};
  std::vector<float> out;

  // Refuses selection indices beyond the System and a per-frame output size
  // that does not fit in memory arithmetic.
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  std::size_t per_frame_ = 0;
};

// An affine operation [R | t], row by row: r00 r01 r02 t0, r10 ... t2.
using SymmetryOp = std::array<double, 12>;

// Crystal symmetry: with operations each frame adds R x + t of every selected
// atom per operation (no box needed); without, the replicated cell.
struct XtalSymmPlan : PlanDefaults {
  ReplicateCellPlan replicate;
  core::Selection selection;
  std::optional<std::vector<SymmetryOp>> symmetry_ops;
  std::vector<float> out_ops;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  std::size_t per_frame_ = 0;
};

XtalSymmPlan xtal_symm_plan_configure(core::Selection selection,
                                      std::array<std::uint64_t, 3> repeats);
// An empty list is stored as no operations.
XtalSymmPlan xtal_symm_plan_set_ops(XtalSymmPlan plan, std::optional<std::vector<SymmetryOp>> ops);

static_assert(AnalysisPlan<VolumePlan>);
static_assert(AnalysisPlan<ReplicateCellPlan>);
static_assert(AnalysisPlan<XtalSymmPlan>);

}  // namespace sylo::engine
