#pragma once
// Second-moment plans over the coordinates of a selection: principal
// components (PcaPlan, and AnalyzeModesPlan under a second name), one atom
// matrix per run (MatrixPlan: mean distances, covariance, mass-weighted
// covariance, dynamic cross-correlation), and the projection of every frame
// onto given eigenvectors (ProjectionPlan).
//
// The feature vector of a frame has 3N doubles, atom-major in selection
// order: w_i * (x, y, z) with w_i = 1 or sqrt(max(mass, 0)) when weighted.
// The plans read whole frames and pick the selected atoms themselves.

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
#include "sylo/engine/partial.hpp"
#include "sylo/engine/plan.hpp"

namespace sylo::engine {

// Running sums of the feature vectors of a selection: their sum and the
// lower triangle of the sum of their outer products (column-major D x D,
// mirrored when read). Frames are folded in by blocks.
struct SecondMoments {
  std::vector<double> coord_sum;
  std::vector<double> outer_sum;
  std::size_t dim = 0;

  // Sizes the sums for `dim` features with checked arithmetic; false when
  // they do not fit in memory.
  bool reset(std::size_t dim);
  // Adds frames of `n_frames` feature vectors laid out one after another.
  void add(std::span<const double> features, std::size_t n_frames);
  // Population covariance (row-major D x D) over `frames` frames.
  std::vector<double> covariance(std::uint64_t frames) const;
  std::vector<double> mean(std::uint64_t frames) const;
  // The sums as partial fields ("coord_sum", "outer_sum"), and their addition.
  void put_into(PlanPartial& p);
  core::TrajResult<void> absorb(const PartialReader& in, std::string_view plan);
};

// Feature weights of the selected atoms: 1, or sqrt(max(mass, 0)) with a
// NaN mass taken as 0.
std::vector<double> feature_weights(const core::System& sys, std::span<const std::uint32_t> indices,
                                    bool mass_weighted);

// Feature vectors of frames [first, first + count) of a whole-frame chunk,
// appended to `out`.
void append_features(const core::FrameChunk& chunk, std::size_t first, std::size_t count,
                     std::span<const std::uint32_t> indices, std::span<const double> weights,
                     std::vector<double>& out);

struct PcaPlan : PlanDefaults {
  core::Selection selection;
  SecondMoments moments;
  std::vector<double> weights;
  std::uint64_t n_components = 0;
  std::uint64_t frames = 0;
  bool mass_weighted = false;

  bool needs_box() const { return false; }
  bool needs_time() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
  // The frame count and feature sums of a run over part of the frames.
  core::TrajResult<PlanPartial> take_partial();
  core::TrajResult<void> absorb_partial(const PlanPartial& part);
};

// The same analysis under a second name: every operation is the PcaPlan's.
struct AnalyzeModesPlan : PlanDefaults {
  PcaPlan pca;

  bool needs_box() const { return false; }
  bool needs_time() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device dev) { return pca.init(sys, dev); }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev) {
    return pca.process_chunk(chunk, sys, dev);
  }
  core::TrajResult<PlanOutput> finalize() { return pca.finalize(); }
  core::TrajResult<PlanPartial> take_partial() { return pca.take_partial(); }
  core::TrajResult<void> absorb_partial(const PlanPartial& part) {
    return pca.absorb_partial(part);
  }
};

struct MatrixPlan : PlanDefaults {
  core::Selection selection;
  // Covar and Mwcovar: the full feature moments. Correl: only the feature
  // sums (moments.coord_sum); the pair sums it needs are in dot_sum.
  SecondMoments moments;
  std::vector<double> dot_sum;   // Correl: lower triangle of N x N sums of r_i . r_j
  std::vector<double> dist_sum;  // Dist: upper triangle of N x N distance sums (row-major)
  std::vector<double> weights;
  std::uint64_t frames = 0;
  bool pbc = false;
  MatrixMode mode = MatrixMode::Dist;

  bool needs_box() const { return pbc && mode == MatrixMode::Dist; }
  bool needs_time() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
  // The frame count and the sums of the mode of a run over part of the frames.
  core::TrajResult<PlanPartial> take_partial();
  core::TrajResult<void> absorb_partial(const PlanPartial& part);
};

struct ProjectionPlan : PlanDefaults {
  core::Selection selection;
  std::vector<double> eigenvectors;  // n_components x n_features, row-major
  std::vector<double> coord_sum;
  std::vector<double> frame_vectors;  // frames x n_features
  std::optional<std::vector<double>> mean;
  std::vector<double> weights;
  std::uint64_t n_components = 0;
  std::uint64_t n_features = 0;
  std::uint64_t frames = 0;
  bool mass_weighted = false;

  bool needs_box() const { return false; }
  bool needs_time() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
  // Its frames' feature vectors (in order) and their sums: the centre is the
  // mean over every part's frames.
  core::TrajResult<PlanPartial> take_partial();
  core::TrajResult<void> absorb_partial(const PlanPartial& part);
};

// Checks the eigenvector and mean lengths ("eigenvector length mismatch",
// "mean length mismatch") and builds the plan with empty accumulators.
core::TrajResult<ProjectionPlan> projection_plan_new(
    core::Selection selection, std::vector<double> eigenvectors, std::uint64_t n_components,
    std::uint64_t n_features, std::optional<std::vector<double>> mean, bool mass_weighted);

static_assert(AnalysisPlan<PcaPlan>);
static_assert(AnalysisPlan<AnalyzeModesPlan>);
static_assert(AnalysisPlan<MatrixPlan>);
static_assert(AnalysisPlan<ProjectionPlan>);

}  // namespace sylo::engine
