#pragma once
// Fixed coordinate transforms (single precision: x -> R x + t, x + d, s x)
// and centring, as flat series or as trajectories that keep boxes and times.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"
#include "sylo/engine/plans/geometry/frames_out.hpp"

namespace sylo::engine {

// Optionally mass-weighted centre of the listed atoms in frame f; the origin
// for an empty list or a zero weight sum. Callers keep the indices in range.
core::Vec3d selection_center(const core::FrameChunk& chunk, std::size_t f,
                             std::span<const std::uint32_t> atoms, std::span<const float> masses,
                             bool mass_weighted) noexcept;

// Output hint shared by the four fixed transforms.
struct CoordTransformBase : PlanDefaults {
  std::optional<std::size_t> frames_hint;
  std::vector<float> values;  // 3 per atom per frame

  void set_frame_hint(std::optional<std::size_t> hint) { frames_hint = hint; }
  bool needs_box() const { return false; }
  bool needs_time() const { return false; }
  core::TrajResult<PlanOutput> finalize();
};

// Clears `values` and reserves the whole run when the frame count is known.
void coord_transform_init(CoordTransformBase& plan, const core::System& sys);

// Appends ((R00 x + R01 y) + R02 z) + t0 ... in single precision for every
// atom of `atoms` (frame-major records).
void coord_transform_process(std::span<const float, 9> rotation,
                             std::span<const float, 3> translation,
                             std::span<const core::Float4> atoms, std::vector<float>& out);

struct TransformPlan : CoordTransformBase {
  std::array<float, 9> rotation{1, 0, 0, 0, 1, 0, 0, 0, 1};  // row-major
  std::array<float, 3> translation{0, 0, 0};

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
};

// A TransformPlan whose translation is zero.
struct RotatePlan : TransformPlan {};

struct TranslatePlan : CoordTransformBase {
  std::array<float, 3> delta{0, 0, 0};

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
};

struct ScalePlan : CoordTransformBase {
  float scale = 1.0f;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
};

// The given doubles rounded to 32-bit floats.
TransformPlan transform_plan_configure(const std::array<double, 9>& rotation,
                                       const std::array<double, 3>& translation);
RotatePlan rotate_plan_configure(const std::array<double, 9>& rotation);
TranslatePlan translate_plan_configure(const std::array<double, 3>& delta);
ScalePlan scale_plan_configure(double scale);
core::TrajResult<void> rotate_plan_process(RotatePlan& plan, const core::FrameChunk& chunk);
core::TrajResult<void> scale_plan_process(ScalePlan& plan, const core::FrameChunk& chunk);

// R x + t of every atom, with each frame's box and time kept.
struct TransformTrajectoryPlan : PlanDefaults {
  std::optional<std::size_t> frame_hint;
  std::vector<float> coords;
  TrajectoryFrames frames;
  std::array<float, 9> rotation{1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::array<float, 3> translation{0, 0, 0};

  void set_frame_hint(std::optional<std::size_t> hint) { frame_hint = hint; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
};

TransformTrajectoryPlan transform_trajectory_plan_configure(
    const std::array<double, 9>& rotation, const std::array<double, 3>& translation);

// Where the selection's centre is put: the origin, a fixed point, or the
// middle of each frame's orthorhombic box.
enum class CenterMode : std::uint8_t { Origin = 0, Point = 1, Box = 2 };

struct CenterTarget {
  CenterMode mode = CenterMode::Box;
  core::Vec3d point{0, 0, 0};  // Point mode only
};

// "box", "origin" or "point" after lower-casing ASCII letters; "point" needs
// the point, which the other two ignore. The error is the user-facing text.
[[nodiscard]] std::expected<CenterTarget, std::string> parse_center_mode(
    std::string_view mode, std::optional<core::Vec3d> point);

// Shared centring state: selection, target and the masses of the run.
struct FrameCentrer {
  core::Selection selection;
  core::Vec3d point{0, 0, 0};
  bool mass_weighted = false;
  CenterMode mode = CenterMode::Box;

  // Refuses selection indices beyond the System and, weighted, a selection
  // that weighs nothing; `plan` starts the messages.
  core::TrajResult<void> init(const core::System& sys, std::string_view plan);
  // Appends every atom of every frame of the chunk, shifted so that the
  // selection's centre lands on the target.
  core::TrajResult<void> process(const core::FrameChunk& chunk, std::vector<float>& out) const;

 private:
  std::vector<float> masses_;
};

struct CenterTrajectoryPlan : PlanDefaults {
  FrameCentrer centrer;
  std::vector<float> values;

  CenterTrajectoryPlan() = default;
  CenterTrajectoryPlan(core::Selection sel, const CenterTarget& target, bool mass_weighted);
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
};

struct CenterTrajectoryOutputPlan : PlanDefaults {
  std::optional<std::size_t> frame_hint;
  FrameCentrer centrer;
  std::vector<float> coords;
  TrajectoryFrames frames;

  CenterTrajectoryOutputPlan() = default;
  CenterTrajectoryOutputPlan(core::Selection sel, const CenterTarget& target, bool mass_weighted);
  void set_frame_hint(std::optional<std::size_t> hint) { frame_hint = hint; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
};

static_assert(AnalysisPlan<TransformPlan>);
static_assert(AnalysisPlan<RotatePlan>);
static_assert(AnalysisPlan<TranslatePlan>);
static_assert(AnalysisPlan<ScalePlan>);
static_assert(AnalysisPlan<TransformTrajectoryPlan>);
static_assert(AnalysisPlan<CenterTrajectoryPlan>);
static_assert(AnalysisPlan<CenterTrajectoryOutputPlan>);

}  // namespace sylo::engine
