#pragma once
// Voxel grids that travel with the centroid of a selection: atom counts per
// voxel (water count, count-in-voxel, volumetric map and density) and the
// free-volume grid. Voxel (ix, iy, iz) is entry ix + nx * (iy + ny * iz).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/partial.hpp"
#include "sylo/engine/plan.hpp"

namespace sylo::engine {

using Vec3d = std::array<double, 3>;

// Per-voxel statistics of a per-frame value over a run.
struct VoxelStats {
  std::vector<double> sum, sum_sq;
  std::vector<std::uint32_t> first, last, min, max;
  std::array<std::uint64_t, 3> dims{1, 1, 1};
  std::uint64_t n_frames = 0;

  std::uint64_t voxels() const { return dims[0] * dims[1] * dims[2]; }
  // Zeroes (resizing to the grid when needed) and forgets the frames.
  core::TrajResult<void> reset(std::string_view what);
  // Folds one frame's per-voxel values in.
  void add_frame(std::span<const std::uint32_t> values);
  // Mean and population standard deviation per voxel, and copies of the
  // counts; "no frames processed" before any frame.
  core::TrajResult<PlanOutput> finish() const;
  // The statistics of a run over part of the frames, and their absorption
  // after the parts before it (first values from the first part with
  // frames, last values from the last).
  PlanPartial partial() const;
  core::TrajResult<void> absorb(const PlanPartial& part, std::string_view what);
};

// Voxels per axis, max(1, floor(region / unit)); fails when the grid holds
// more than 2^31 voxels or its arrays need more than physical memory.
core::TrajResult<std::array<std::uint64_t, 3>> voxel_dims(const Vec3d& region, const Vec3d& unit,
                                                          std::string_view what);

// The voxel-count core. Counted atoms `selection`, grid corner at
// (centroid of `center_selection` - shift) * length_scale.
class WaterCountPlan : public PlanDefaults {
 public:
  core::Selection selection, center_selection;
  Vec3d box_unit{}, region_size{};
  Vec3d shift{};
  double length_scale = 1.0;
  VoxelStats stats;

  bool needs_box() const { return false; }
  bool needs_time() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
  core::TrajResult<PlanPartial> take_partial() { return stats.partial(); }
  core::TrajResult<void> absorb_partial(const PlanPartial& p) { return stats.absorb(p, "voxel"); }

  core::TrajResult<void> voxel_count_init();
  void voxel_count_process_chunk(const core::FrameChunk& chunk);
  core::TrajResult<PlanOutput> voxel_count_finalize() const;

 private:
  std::vector<std::uint32_t> counts_;
};

using CountInVoxelPlan = WaterCountPlan;

// Refuses a zero or non-finite box_unit component (the message is the error).
std::optional<std::string_view> box_unit_problem(const Vec3d& box_unit);

// Both selections shared, grid sized from region / unit, accumulators zeroed.
core::TrajResult<WaterCountPlan> water_count_plan_new(core::Selection selection,
                                                      core::Selection center_selection,
                                                      const Vec3d& box_unit,
                                                      const Vec3d& region_size);

// Counts per voxel divided by the voxel volume: the volumetric map and the
// density plan, which differ only in the word opening their messages.
class VolmapPlan : public PlanDefaults {
 public:
  WaterCountPlan core;
  double voxel_volume = 0.0;
  std::string_view word = "volmap";

  bool needs_box() const { return false; }
  bool needs_time() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
  core::TrajResult<PlanPartial> take_partial() { return core.take_partial(); }
  core::TrajResult<void> absorb_partial(const PlanPartial& p) { return core.absorb_partial(p); }
};

core::TrajResult<VolmapPlan> volmap_plan_configure(core::Selection selection,
                                                   core::Selection center_selection,
                                                   const Vec3d& box_unit, const Vec3d& region_size,
                                                   std::string_view word = "volmap");

// Free (1) or occupied (0) voxels, statistics over frames.
class FreeVolumePlan : public PlanDefaults {
 public:
  std::optional<Vec3d> box_unit, region_size;
  core::Selection selection, center_selection;
  Vec3d shift{};
  bool shift_given = false;
  double length_scale = 1.0;
  double probe_radius = 0.0;
  VoxelStats stats;

  bool needs_box() const { return false; }
  bool needs_time() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
  core::TrajResult<PlanPartial> take_partial() { return stats.partial(); }
  core::TrajResult<void> absorb_partial(const PlanPartial& p) {
    return stats.absorb(p, "free_volume");
  }

 private:
  std::vector<std::uint32_t> grid_;
};

FreeVolumePlan free_volume_plan_new(core::Selection selection, core::Selection center_selection,
                                    std::optional<Vec3d> box_unit,
                                    std::optional<Vec3d> region_size);

static_assert(AnalysisPlan<WaterCountPlan>);
static_assert(AnalysisPlan<VolmapPlan>);
static_assert(AnalysisPlan<FreeVolumePlan>);
static_assert(CombinesPartials<WaterCountPlan>);
static_assert(CombinesPartials<VolmapPlan>);
static_assert(CombinesPartials<FreeVolumePlan>);

}  // namespace sylo::engine
