#pragma once
// Clustering of trajectory frames by the conformation of a selection:
// DBSCAN over the matrix of fitted RMSD between frames, or k-means on the
// coordinates superposed onto the first frame. Frames are stored while the
// trajectory streams; all the clustering happens in finalize.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"

namespace sylo::engine {

struct DbscanParams {
  float eps = 2.0f;
  std::size_t min_samples = 5;
};

struct KmeansParams {
  std::size_t n_clusters = 8;
  std::size_t max_iter = 100;
  float tol = 1.0e-4f;
  std::uint64_t seed = 0;
};

using ClusterMethod = std::variant<DbscanParams, KmeansParams>;

// The xorshift64 generator of the k-means seeding; a zero state becomes
// 0x9e3779b97f4a7c15.
struct ClusterRng {
  static constexpr std::uint64_t kZeroState = 0x9e3779b97f4a7c15ULL;
  std::uint64_t state;
  explicit ClusterRng(std::uint64_t seed) : state(seed == 0 ? kZeroState : seed) {}
  std::uint64_t next() {
    if (state == 0) state = kZeroState;
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

// 0..n-1 shuffled by Fisher-Yates from the end.
std::vector<std::size_t> kmeans_shuffled_indices(ClusterRng& rng, std::size_t n);

// Copies of the rows (each `width` values of `rows`) of the first
// min(k, |shuffled|) shuffled indices.
std::vector<std::vector<double>> kmeans_seed_rows(std::span<const std::size_t> shuffled,
                                                  std::size_t k, std::span<const double> rows,
                                                  std::size_t width);

struct TrajectoryClusterPlan : PlanDefaults {
  std::optional<std::uint64_t> memory_budget_bytes;
  core::Selection selection;
  std::vector<core::Float4> stored_frames;  // selected points, frame after frame
  std::size_t n_stored = 0;
  ClusterMethod method = DbscanParams{};
  bool selected_io = false;

  std::optional<std::span<const std::uint32_t>> io_selection() const {
    if (!selected_io || selection.empty()) return std::nullopt;
    return selection.view();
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

 private:
  core::TrajResult<PlanOutput> dbscan(const DbscanParams& p) const;
  core::TrajResult<PlanOutput> kmeans(const KmeansParams& p) const;
};

// Fitted RMSD of frame a onto frame b; 0 when their sizes differ or either
// is empty.
double cluster_frame_rmsd(std::span<const core::Float4> a, std::span<const core::Float4> b);

static_assert(AnalysisPlan<TrajectoryClusterPlan>);

}  // namespace sylo::engine
