#pragma once
// Dihedral edits: rotate_selection turns about the axis from the centre of
// sel_b towards the centre of sel_c, to reach a target dihedral of the four
// group centres or by a fixed angle. Every atom of every frame is returned.

#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"
#include "sylo/engine/plans/geometry/common.hpp"
#include "sylo/engine/plans/geometry/frames_out.hpp"

namespace sylo::engine {

struct SetDihedralPlan : PlanDefaults {
  core::Selection sel_a, sel_b, sel_c, sel_d, rotate_selection;
  std::vector<float> values;
  double target = 0.0;
  bool mass_weighted = false;
  PbcMode pbc = PbcMode::None;
  bool degrees = true;
  bool range360 = false;

  // Refuses group indices beyond the System.
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  std::vector<float> masses_;
  std::vector<std::uint8_t> turn_;
};

// sel_a and sel_d are kept but never read.
struct RotateDihedralPlan : PlanDefaults {
  core::Selection sel_a, sel_b, sel_c, sel_d, rotate_selection;
  std::vector<float> values;
  double angle = 0.0;
  bool mass_weighted = false;
  bool degrees = true;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  std::vector<float> masses_;
  std::vector<std::uint8_t> turn_;
};

// The same edits handed back with each frame's box and time.
struct SetDihedralTrajectoryPlan : EditedTrajectoryPlan<SetDihedralPlan, &SetDihedralPlan::values> {
};
struct RotateDihedralTrajectoryPlan
    : EditedTrajectoryPlan<RotateDihedralPlan, &RotateDihedralPlan::values> {};

// Shortest signed turn from `current` to `target` over one full turn
// (360 with degrees, else 2 pi), in [-turn/2, turn/2).
double dihedral_turn(double target, double current, bool degrees) noexcept;

static_assert(AnalysisPlan<SetDihedralPlan>);
static_assert(AnalysisPlan<RotateDihedralPlan>);
static_assert(AnalysisPlan<SetDihedralTrajectoryPlan>);
static_assert(AnalysisPlan<RotateDihedralTrajectoryPlan>);

}  // namespace sylo::engine
