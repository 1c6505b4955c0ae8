#pragma once
// GIST grid: water oxygens counted per cubic voxel around a solute, with
// the orientation of each water towards the solute centroid histogrammed.
// Voxel (ix, iy, iz) is entry iz + nz * (iy + ny * ix): z fastest.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/records.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/partial.hpp"
#include "sylo/engine/plan.hpp"

namespace sylo::engine {

// What the GIST plans share: waters, solute, grid and frame selection.
struct GistGridState {
  std::optional<std::uint64_t> max_frames;
  std::vector<std::uint32_t> oxygen_indices, hydrogen1_indices, hydrogen2_indices;
  std::vector<std::uint8_t> orientation_valid;
  core::Selection solute_selection;
  std::vector<std::uint32_t> counts, orientation_counts;
  std::optional<std::vector<std::uint64_t>> frame_indices;
  core::Vec3d origin{};
  std::array<std::uint64_t, 3> dims{};
  double spacing = 1.0;
  double padding = 0.0;
  std::uint64_t orientation_bins = 1;
  double length_scale = 1.0;
  std::uint64_t frame_cursor = 0;
  std::uint64_t n_frames = 0;
  std::uint64_t frames_delivered = 0;
  bool auto_grid = false;
  // Bytes per voxel a plan keeps beside the counts (the direct energies).
  std::uint64_t extra_voxel_bytes = 0;

  // Whether frame k of the current chunk is used (advances the cursor).
  bool wants_frame(std::size_t k);
  // Resets the run state; an automatic grid is forgotten.
  void reset_run();
  // Sizes an automatic grid from the solute (all atoms when empty).
  core::TrajResult<void> size_auto_grid(const core::FrameChunk& chunk, std::size_t k);
  core::TrajResult<void> check_shape() const;
  // Refuses waters, oriented hydrogens and solute atoms the system lacks.
  core::TrajResult<void> check_atoms(std::size_t n_atoms) const;
  // Counts the waters of frame k and their orientations; returns the voxel of
  // each water (or none) through `cells` when given.
  core::TrajResult<void> bin_waters(const core::FrameChunk& chunk, std::size_t k,
                                    std::vector<std::optional<std::uint64_t>>* cells = nullptr);
  std::uint64_t voxels() const { return dims[0] * dims[1] * dims[2]; }

  // The run's first frame, where this run is a part of a longer one: a
  // padded grid is sized on it, not on the first frame the part reads.
  std::optional<core::FrameChunk> layout_frame;
  // A part's grid, counts and frame count; refused for a plan that chooses
  // its own frames (frame_indices, max_frames), counted from the start of
  // its run.
  core::TrajResult<void> put_counts(PlanPartial& p) const;
  // Adds a part's counts, taking its grid where none is laid yet (*adopted
  // set); returns whether the part has one.
  core::TrajResult<bool> absorb_counts(const PartialReader& r, bool* adopted);
};

core::TrajResult<core::Vec3d> gist_solute_centroid(const core::FrameChunk& chunk, std::size_t k,
                                                   double length_scale,
                                                   std::span<const std::uint32_t> solute);
core::TrajResult<core::Vec3d> gist_atom_centroid(const core::FrameChunk& chunk, std::size_t k,
                                                 double length_scale);
core::TrajResult<PlanOutput> gist_output_matrix(
    const std::vector<std::uint32_t>& counts, const std::vector<std::uint32_t>& orientation_counts,
    const std::array<std::uint64_t, 3>& dims, std::uint64_t orientation_bins);

class GistGridPlan : public PlanDefaults, public GistGridState {
 public:
  bool needs_box() const { return false; }
  bool needs_time() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

  core::TrajResult<PlanPartial> take_partial();
  core::TrajResult<void> absorb_partial(const PlanPartial& part);
};

core::TrajResult<GistGridPlan> gist_grid_plan_new(
    std::vector<std::uint32_t> oxygen, std::vector<std::uint32_t> h1, std::vector<std::uint32_t> h2,
    std::vector<std::uint8_t> valid, core::Selection solute, const core::Vec3d& origin,
    const std::array<std::uint64_t, 3>& dims, double spacing, std::uint64_t orientation_bins);
core::TrajResult<GistGridPlan> gist_grid_plan_new_padded(
    std::vector<std::uint32_t> oxygen, std::vector<std::uint32_t> h1, std::vector<std::uint32_t> h2,
    std::vector<std::uint8_t> valid, core::Selection solute, double spacing, double padding,
    std::uint64_t orientation_bins);
// Stores the wanted frames sorted ascending without repeats (none: all frames).
void gist_grid_plan_set_frame_indices(GistGridState& plan,
                                      std::optional<std::vector<std::uint64_t>> frames);

static_assert(AnalysisPlan<GistGridPlan> && CombinesPartials<GistGridPlan>);

}  // namespace sylo::engine
