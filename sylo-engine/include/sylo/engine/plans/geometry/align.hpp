#pragma once
// Best-fit alignment of a selection onto a reference (per-frame transforms,
// moved frames, moved trajectories), the fitted rotation alone, and the
// principal-axis frame of a selection.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"
#include "sylo/engine/plans/geometry/common.hpp"
#include "sylo/engine/plans/geometry/frames_out.hpp"

namespace sylo::engine {

// x -> rotation * x + translation; rotation row-major.
struct RigidTransform {
  std::array<double, 9> rotation{1, 0, 0, 0, 1, 0, 0, 0, 1};
  core::Vec3d translation{0, 0, 0};
};

// Fits frames of chunks onto a reference: the shared core of the plans below.
struct FrameFitter {
  core::Selection selection;
  std::optional<std::vector<core::Float4>> reference_coords;
  ReferenceMode reference = ReferenceMode::Topology;
  bool mass = false;
  bool norotate = false;
  const char* plan = "align";  // starts the messages

  // Takes the topology reference, or clears it for a first-frame one.
  // Refuses indices beyond the System and, with mass, a selection that
  // weighs nothing.
  core::TrajResult<void> init(const core::System& sys);
  // Takes the first-frame reference when due, checks the chunk's atoms and
  // fetches the weights. False: an empty chunk with no reference yet.
  core::TrajResult<bool> begin_chunk(const core::FrameChunk& chunk, const core::System& sys);
  RigidTransform fit(const core::FrameChunk& chunk, std::size_t f);

 private:
  std::vector<float> weights_;
  std::vector<core::Float4> gathered_;
};

// Appends R*x + t of every atom of frame f (x, y, z per atom).
void apply_transform_to_frame(const RigidTransform& t, std::span<const core::Float4> atoms,
                              std::vector<float>& out);

struct AlignPlan : PlanDefaults {
  FrameFitter fitter;
  std::vector<float> values;  // 12 per frame
  std::uint64_t n_frames = 0;

  AlignPlan() = default;
  AlignPlan(core::Selection sel, ReferenceMode ref, bool mass, bool norotate);
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
};

struct SuperposePlan : PlanDefaults {
  FrameFitter fitter;
  std::vector<float> values;  // 3 per atom per frame

  SuperposePlan() = default;
  SuperposePlan(core::Selection sel, ReferenceMode ref, bool mass, bool norotate);
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
};

struct SuperposeTrajectoryPlan : PlanDefaults {
  std::optional<std::size_t> frame_hint;
  SuperposePlan superpose;
  TrajectoryFrames frames;

  SuperposeTrajectoryPlan() = default;
  SuperposeTrajectoryPlan(core::Selection sel, ReferenceMode ref, bool mass, bool norotate);
  void set_frame_hint(std::optional<std::size_t> hint) { frame_hint = hint; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
};

// AlignPlan's fit; only the nine rotation values per frame are reported.
struct RotationMatrixPlan : AlignPlan {
  RotationMatrixPlan() = default;
  RotationMatrixPlan(core::Selection sel, ReferenceMode ref, bool mass)
      : AlignPlan(std::move(sel), ref, mass, false) {
    fitter.plan = "rotation_matrix";
  }
  core::TrajResult<PlanOutput> finalize();
};

// Inertia tensor of the selection about its centre: Ixx, Iyy, Izz, Ixy, Ixz, Iyz.
std::array<double, 6> selection_inertia(std::span<const core::Float4> atoms,
                                        std::span<const std::uint32_t> indices,
                                        std::span<const float> masses, bool mass_weighted,
                                        const core::Vec3d& c);

// Per frame the rows a0, a1, a2 (principal axes, ascending moments) and t = -R c.
struct AlignPrincipalAxisPlan : PlanDefaults {
  core::Selection selection;
  std::vector<float> values;
  std::uint64_t n_frames = 0;
  bool mass = false;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  std::vector<float> masses_;
};

// Per frame the axes as columns (row-major 3x3) then the three moments.
struct PrincipalAxesPlan : PlanDefaults {
  core::Selection selection;
  std::vector<float> data;
  std::uint64_t frames = 0;
  bool mass_weighted = true;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  std::vector<float> masses_;
};

static_assert(AnalysisPlan<AlignPlan>);
static_assert(AnalysisPlan<SuperposePlan>);
static_assert(AnalysisPlan<SuperposeTrajectoryPlan>);
static_assert(AnalysisPlan<RotationMatrixPlan>);
static_assert(AnalysisPlan<AlignPrincipalAxisPlan>);
static_assert(AnalysisPlan<PrincipalAxesPlan>);

}  // namespace sylo::engine
