#pragma once
// RMSD of every frame against a reference (plain, symmetry-corrected and
// distance-matrix forms), the frame-against-frame RMSD matrix, and the
// kernels behind them. Coordinates are widened to double before any
// arithmetic; values are stored as float, in Angstrom, never mass-weighted.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/options.hpp"
#include "sylo/engine/plan.hpp"
#include "sylo/engine/plans/geometry/common.hpp"

namespace sylo::engine {

using SymmetryGroups = std::vector<std::vector<std::size_t>>;

// --- kernels ---------------------------------------------------------------

// Appends one RMSD per frame of `chunk` (frames of `atoms_per_frame` atoms):
// reference entry i against the frame's atom atom_map[i], over the first
// min(reference, map) entries, fitted (Kabsch) or in place; 0 with no atoms.
void rmsd_to_reference_chunk(const core::FrameChunk& chunk, std::size_t atoms_per_frame,
                             std::span<const core::Float4> reference,
                             std::span<const std::size_t> atom_map, bool align,
                             std::vector<float>& out);

// Sorts each group and drops repeats and groups of fewer than two; checks
// ranges, overlaps and the product of the group factorials against
// max_permutations.
core::TrajResult<SymmetryGroups> symm_rmsd_validate_groups(
    const std::vector<std::vector<std::uint64_t>>& groups, std::size_t n_sel,
    std::uint64_t max_permutations);

// Appends, per frame, the smallest RMSD over every permutation of every
// group (reference i against the frame atom atom_map[P[i]]). A frame whose
// candidates are all non-finite gets NaN.
void symm_rmsd_chunk(const core::FrameChunk& chunk, std::size_t atoms_per_frame,
                     std::span<const core::Float4> reference, std::span<const std::size_t> atom_map,
                     const SymmetryGroups& groups, bool align, std::vector<float>& out);

// Fitted RMSD of a (moving) onto b over the first min(|a|, |b|) points.
float rmsd_fitted_pair(std::span<const core::Float4> a, std::span<const core::Float4> b);

// Distances of all pairs (i < k, row by row) of the points, or of the points
// named by `indices`; with `periodic` and lengths, the minimum image on every
// axis of length > 0.
std::vector<double> pair_distance_list(std::span<const core::Float4> points, bool periodic,
                                       const core::Vec3d* lengths);
std::vector<double> indexed_pair_distance_list(std::span<const core::Float4> points,
                                               std::span<const std::uint32_t> indices,
                                               bool periodic, const core::Vec3d* lengths);

// Frames of equal size held as doubles, each centred on its own centroid:
// built once so that every frame pair costs only its fit.
struct CentredFrames {
  std::vector<double> xyz;  // frame-major, x y z per atom
  std::size_t n_atoms = 0;
  std::size_t n_frames = 0;
  const double* frame(std::size_t f) const noexcept { return xyz.data() + f * n_atoms * 3; }
};
CentredFrames centre_frames(std::span<const core::Float4> points, std::size_t n_atoms,
                            std::size_t n_frames);

// Sum over atoms of |R a_i - b_i|^2 for two centred frames, R the rotation
// of the least-squares fit of a onto b (the in-place sum when the fit is
// undefined).
double centred_fitted_square_sum(const double* a, const double* b, std::size_t n_atoms);

// Makes room for `more` further points (growing geometrically); false when
// memory runs out, so a plan that stores frames fails instead of crashing.
bool frames_fit(std::vector<core::Float4>& store, std::size_t more);

// --- plans -----------------------------------------------------------------

struct RmsdPlan : PlanDefaults {
  core::Selection selection;
  std::vector<std::size_t> atom_indices;
  std::vector<std::size_t> local_indices;
  std::vector<float> values;
  std::optional<std::vector<core::Float4>> reference;
  bool selected_io = false;
  bool align = true;
  ReferenceMode reference_mode = ReferenceMode::Topology;

  std::optional<std::span<const std::uint32_t>> io_selection() const {
    return selected_io ? selected_reads(selection) : std::nullopt;
  }
  bool needs_box() const { return false; }
  bool needs_time() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> source,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();
};

struct SymmRmsdPlan : RmsdPlan {
  SymmetryGroups symmetry_groups;
  std::uint64_t max_permutations = 4096;

  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> source,
                                                const core::System& sys, Device dev);
};

// Validates and stores the groups; the plan keeps its state on failure.
core::TrajResult<SymmRmsdPlan> symm_rmsd_plan_new(
    SymmRmsdPlan plan, const std::vector<std::vector<std::uint64_t>>& groups,
    std::uint64_t max_permutations);

// In first-frame mode, takes the reference from the chunk's first frame
// when none is set yet.
core::TrajResult<void> symm_rmsd_capture_reference(SymmRmsdPlan& plan,
                                                   const core::FrameChunk& chunk, bool selected);

struct DistanceRmsdPlan : PlanDefaults {
  core::Selection selection;
  std::vector<float> values;
  std::optional<std::vector<double>> reference_distances;
  ReferenceMode reference_mode = ReferenceMode::Topology;
  bool pbc = false;

  bool needs_box() const { return pbc; }
  bool needs_time() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
};

struct PairwiseRmsdPlan : PlanDefaults {
  core::Selection selection;
  std::vector<core::Float4> stored_frames;  // selected points, frame after frame
  std::vector<std::optional<core::Vec3d>> frame_box_lengths;
  bool pbc = false;
  bool selected_io = false;
  PairwiseRmsdMetric metric = PairwiseRmsdMetric::Rms;

  std::optional<std::span<const std::uint32_t>> io_selection() const {
    return selected_io ? selected_reads(selection) : std::nullopt;
  }
  bool needs_box() const { return metric == PairwiseRmsdMetric::Dme && pbc; }
  bool needs_time() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> source,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  core::TrajResult<void> store_box(const core::FrameChunk& chunk, std::size_t f);
  PlanOutput matrix(std::size_t cells) const;
};

static_assert(AnalysisPlan<RmsdPlan>);
static_assert(AnalysisPlan<SymmRmsdPlan>);
static_assert(AnalysisPlan<DistanceRmsdPlan>);
static_assert(AnalysisPlan<PairwiseRmsdPlan>);

}  // namespace sylo::engine
