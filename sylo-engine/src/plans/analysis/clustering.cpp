// Frame clustering: DBSCAN on the condensed matrix of fitted RMSD, k-means
// on coordinates superposed onto the first frame.
#include "sylo/engine/plans/analysis/clustering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>

#include <fmt/format.h>

#include "sylo/engine/plans/geometry/kernels.hpp"
#include "sylo/engine/plans/rmsd/plan.hpp"

namespace sylo::engine {

namespace {

core::TrajResult<void> mismatch(const char* message) {
  return core::traj_fail(core::TrajError::mismatch(message));
}

const char* method_name(const ClusterMethod& m) {
  return std::holds_alternative<DbscanParams>(m) ? "dbscan" : "kmeans";
}

// Bytes of the condensed matrix of n frames: 4 n(n-1)/2, saturated when
// n(n-1) does not fit in 63 bits.
std::uint64_t dbscan_matrix_bytes(std::uint64_t n) {
  // Returning early also keeps n - 1 from wrapping for n = 0. For 1000 frames the result is 4 *
  // 499500 = 1998000 bytes.
  if (n < 2) return 0;
  std::uint64_t prod;
  if (__builtin_mul_overflow(n, n - 1, &prod) || prod > std::numeric_limits<std::int64_t>::max())
    return std::numeric_limits<std::uint64_t>::max();
  // One of n and n - 1 is even, so the halving is exact, and the 63-bit limit above keeps this
  // product within 64 bits.
  return 4 * (prod / 2);
}

double squared_distance(const double* a, const double* b, std::size_t width) {
  double s = 0.0;
  for (std::size_t i = 0; i < width; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return s;
}

}  // namespace

std::vector<std::size_t> kmeans_shuffled_indices(ClusterRng& rng, std::size_t n) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Fisher-Yates from the end: each step swaps the last open slot with a random one up to and
  // including itself. It uses n - 1 draws, and later draws from the same generator follow on from
  // there.
  for (std::size_t j = n; j >= 2; --j) {
    const std::size_t i = static_cast<std::size_t>(rng.next() % j);
    std::swap(order[j - 1], order[i]);
  }
  return order;
}

std::vector<std::vector<double>> kmeans_seed_rows(std::span<const std::size_t> shuffled,
                                                  std::size_t k, std::span<const double> rows,
                                                  std::size_t width) {
  std::vector<std::vector<double>> seeds;
  // The first k entries of a permutation are distinct, so no frame seeds two clusters.
  for (std::size_t c = 0; c < std::min(k, shuffled.size()); ++c) {
    const auto row = rows.subspan(shuffled[c] * width, width);
    seeds.emplace_back(row.begin(), row.end());
  }
  return seeds;
}

// Both sets are centred as single frames before the fit. Empty or unequally sized input yields 0,
// which callers cannot tell from a perfect match.
double cluster_frame_rmsd(std::span<const core::Float4> a, std::span<const core::Float4> b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  const CentredFrames ca = centre_frames(a, a.size(), 1), cb = centre_frames(b, b.size(), 1);
  const double ms =
      centred_fitted_square_sum(ca.frame(0), cb.frame(0), a.size()) / static_cast<double>(a.size());
  // Rounding can push the fitted sum slightly below zero, where the square root would be NaN.
  return ms <= 0.0 ? 0.0 : std::sqrt(ms);
}

core::TrajResult<void> TrajectoryClusterPlan::init(const core::System&, Device) {
  if (selection.empty()) return mismatch("trajectory_cluster requires a non-empty selection");
  stored_frames.clear();
  n_stored = 0;
  selected_io = true;
  return {};
}

core::TrajResult<void> TrajectoryClusterPlan::process_chunk(const core::FrameChunk& chunk,
                                                            const core::System&, Device) {
  // Checked for the whole chunk before the first atom is stored.
  if (!frames_fit(stored_frames, chunk.n_frames * selection.size()))
    return core::traj_fail(
        core::TrajError::unsupported("trajectory_cluster stored frames do not fit in memory"));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto frame = chunk.frame_coords(f);
    // Atoms are stored frame after frame in selection order. Clustering finds frame f at offset f
    // times the selection size.
    for (const std::uint32_t i : selection.view()) {
      // init does not look at the index range, so each index is tested here before it is used.
      if (i >= chunk.n_atoms) return mismatch("trajectory_cluster selection index out of bounds");
      stored_frames.push_back(frame[i]);
    }
    ++n_stored;
  }
  return {};
}

core::TrajResult<void> TrajectoryClusterPlan::process_chunk_selected(
    const core::FrameChunk& chunk, std::span<const std::uint32_t> source, const core::System&,
    Device) {
  if (!selected_io)
    return mismatch("trajectory_cluster selected chunk received while selected IO is disabled");
  const auto sel = selection.view();
  // The block is copied below without renumbering, so atoms, order and count must all agree with
  // the selection.
  if (!std::equal(source.begin(), source.end(), sel.begin(), sel.end()) ||
      chunk.n_atoms != source.size())
    return mismatch("trajectory_cluster selected chunk does not match expected IO selection");
  if (!frames_fit(stored_frames, chunk.n_frames * chunk.n_atoms))
    return core::traj_fail(
        core::TrajError::unsupported("trajectory_cluster stored frames do not fit in memory"));
  // A selected chunk already has the layout that process_chunk builds atom by atom, so all its
  // frames go over in one copy.
  stored_frames.insert(
      stored_frames.end(), chunk.coords.begin(),
      chunk.coords.begin() + static_cast<std::ptrdiff_t>(chunk.n_frames * chunk.n_atoms));
  n_stored += chunk.n_frames;
  return {};
}

core::TrajResult<PlanOutput> TrajectoryClusterPlan::finalize() {
  // With no frames the result carries just the method name. Both clustering routines count on at
  // least one frame, for instance when k-means takes frame 0 as its reference.
  if (n_stored == 0) {
    out::Cluster c;
    c.method = method_name(method);
    return PlanOutput{std::move(c)};
  }
  // Turns a failed allocation in either method into an ordinary error result, including the
  // exception dbscan throws itself for a matrix size that cannot be represented.
  try {
    return std::visit(
        [&](const auto& p) {
          if constexpr (std::is_same_v<std::decay_t<decltype(p)>, DbscanParams>)
            return dbscan(p);
          else
            return kmeans(p);
        },
        method);
  } catch (const std::bad_alloc&) {
    return core::traj_fail(core::TrajError::unsupported(fmt::format(
        "trajectory_cluster clustering of {} frames does not fit in memory", n_stored)));
  }
}

core::TrajResult<PlanOutput> TrajectoryClusterPlan::dbscan(const DbscanParams& p) const {
  if (p.eps <= 0.0f)
    return core::traj_fail(core::TrajError::parse("trajectory_cluster DBSCAN eps must be > 0"));
  const std::size_t n = n_stored, m = selection.size();
  // A frame is part of its own neighbourhood, its distance to itself being 0, so it counts towards
  // this minimum.
  const std::size_t min_pts = std::max<std::size_t>(p.min_samples, 1);
  const std::uint64_t bytes = dbscan_matrix_bytes(n);
  // The budget is compared before the matrix is allocated, and it covers the matrix alone, not the
  // stored or centred coordinates.
  if (memory_budget_bytes && bytes > *memory_budget_bytes)
    return core::traj_fail(core::TrajError::unsupported(fmt::format(
        "trajectory_cluster distance matrix requires {} bytes but memory_budget_bytes={}", bytes,
        *memory_budget_bytes)));
  // Must come before the allocation below, whose element count could overflow for so many frames.
  if (bytes == std::numeric_limits<std::uint64_t>::max()) throw std::bad_alloc();
  std::vector<float> dist(n * (n - 1) / 2);
  {
    // The enclosing block frees the centred copy as soon as the distances are filled in.
    const CentredFrames c = centre_frames(stored_frames, m, n);
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j, ++at) {
        const double ms =
            centred_fitted_square_sum(c.frame(i), c.frame(j), m) / static_cast<double>(m);
        dist[at] = static_cast<float>(ms <= 0.0 ? 0.0 : std::sqrt(ms));
      }
  }
  auto d = [&](std::size_t a, std::size_t b) -> float {
    if (a == b) return 0.0f;
    const std::size_t i = std::min(a, b), j = std::max(a, b);
    // Position in the upper triangle stored row by row. For n = 5 and the pair 1, 3 it is 5 - 1 +
    // 1 = 5: row 0 takes slots 0 to 3, pair 1, 2 takes slot 4.
    return dist[i * n - i * (i + 1) / 2 + (j - i - 1)];
  };
  std::vector<std::size_t> hood;
  // Refills one shared buffer, so a list must be used up before the next call.
  auto neighbourhood = [&](std::size_t q) {
    hood.clear();
    for (std::size_t r = 0; r < n; ++r)
      if (d(q, r) <= p.eps) hood.push_back(r);
  };
  constexpr std::int32_t kUnvisited = -2, kNoise = -1;
  std::vector<std::int32_t> labels(n, kUnvisited);
  std::vector<char> visited(n, 0);
  // 0 means not queued yet. Comparing with the current stamp spares a reset of the array for each
  // new cluster.
  std::vector<std::size_t> queued_in(n, 0);  // cluster number + 1 that queued the frame
  std::vector<std::size_t> queue;
  std::int32_t c = 0;
  for (std::size_t q = 0; q < n; ++q) {
    if (visited[q]) continue;
    visited[q] = 1;
    neighbourhood(q);
    if (hood.size() < min_pts) {
      // Noise is provisional: a later cluster that reaches this frame can still claim it.
      labels[q] = kNoise;
      continue;
    }
    labels[q] = c;
    const std::size_t stamp = static_cast<std::size_t>(c) + 1;
    queue.clear();
    queued_in[q] = stamp;
    for (const std::size_t r : hood)
      if (r != q) {
        queue.push_back(r);
        queued_in[r] = stamp;
      }
    // The queue grows during the walk, so it is read by index; an iterator could be invalidated by
    // push_back.
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::size_t v = queue[head];
      if (!visited[v]) {
        visited[v] = 1;
        neighbourhood(v);
        // Only frames with enough neighbours extend the cluster. The others join as its border and
        // queue nothing further.
        if (hood.size() >= min_pts)
          for (const std::size_t r : hood)
            if (queued_in[r] != stamp) {
              queue.push_back(r);
              queued_in[r] = stamp;
            }
      }
      // A frame that already has a cluster keeps it, so a border frame within reach of two
      // clusters goes to the one found first.
      if (labels[v] == kUnvisited || labels[v] == kNoise) labels[v] = c;
    }
    ++c;
  }
  out::Cluster out;
  std::vector<std::vector<std::size_t>> members(static_cast<std::size_t>(c));
  for (std::size_t q = 0; q < n; ++q)
    if (labels[q] >= 0) members[static_cast<std::size_t>(labels[q])].push_back(q);
  for (const auto& mem : members) {
    out.sizes.push_back(static_cast<std::uint32_t>(mem.size()));
    // Each cluster holds at least the frame that started it, so front() is valid.
    std::size_t best = mem.front();
    double best_sum = std::numeric_limits<double>::infinity();
    for (const std::size_t a : mem) {
      double sum = 0.0;
      for (const std::size_t b : mem) sum += d(a, b);
      // Picks the member with the smallest summed distance to the others. The strict comparison
      // gives ties to the earliest frame.
      if (sum < best_sum) best_sum = sum, best = a;
    }
    out.centroids.push_back(static_cast<std::uint32_t>(best));
  }
  out.labels = std::move(labels);
  out.method = "dbscan";
  out.n_frames = n;
  return PlanOutput{std::move(out)};
}

core::TrajResult<PlanOutput> TrajectoryClusterPlan::kmeans(const KmeansParams& p) const {
  const std::size_t n = n_stored, m = selection.size(), width = 3 * m;
  // Every frame superposed onto frame 0, as x y z per atom.
  std::vector<double> features(n * width);
  const std::span<const core::Float4> all(stored_frames);
  const auto ref = all.subspan(0, m);
  for (std::size_t f = 0; f < n; ++f) {
    const auto frame = all.subspan(f * m, m);
    // Removes overall translation and rotation, so that plain coordinate differences between rows
    // reflect changes of shape.
    const KabschFit fit = geom_kabsch_superpose(frame, ref);
    const auto& r = fit.rotation;
    const auto& fc = fit.mobile_centroid;
    const auto& rc = fit.target_centroid;
    double* row = features.data() + f * width;
    for (std::size_t i = 0; i < m; ++i) {
      const double x[3] = {frame[i].x - fc[0], frame[i].y - fc[1], frame[i].z - fc[2]};
      // Component a combines matrix elements a, 3 + a and 6 + a, and then the reference centroid
      // is added so that the row lands on frame 0. Changing this index order would apply the
      // inverse rotation.
      for (int a = 0; a < 3; ++a)
        row[3 * i + a] = r[a] * x[0] + r[3 + a] * x[1] + r[6 + a] * x[2] + rc[a];
    }
  }
  // Keeps k between 1 and the number of frames: asking for 10 clusters of 4 frames gives 4, and
  // asking for 0 gives 1.
  const std::size_t k = p.n_clusters == 0 ? 1 : std::min(p.n_clusters, n);
  const std::size_t iterations = std::max<std::size_t>(p.max_iter, 1);
  // A NaN or negative tolerance becomes 0, and the iteration then stops early only once no centre
  // moves.
  const double tol = std::isnan(p.tol) ? 0.0 : std::max(static_cast<double>(p.tol), 0.0);
  // The same generator serves the shuffle and the refilling of empty clusters, so adding or
  // reordering draws changes the outcome for a given seed.
  ClusterRng rng(p.seed);
  std::vector<std::vector<double>> centres =
      kmeans_seed_rows(kmeans_shuffled_indices(rng, n), k, features, width);
  std::vector<std::int32_t> labels(n, 0);
  std::vector<std::uint32_t> counts(k, 0);
  std::vector<double> sums(k * width);
  auto nearest = [&](const double* row) {
    std::size_t best = 0;
    double best_d = squared_distance(row, centres[0].data(), width);
    for (std::size_t c = 1; c < k; ++c) {
      const double dd = squared_distance(row, centres[c].data(), width);
      // Ties go to the lowest cluster number, as only a strictly smaller distance replaces the
      // current best.
      if (dd < best_d) best_d = dd, best = c;
    }
    return best;
  };
  for (std::size_t it = 0; it < iterations; ++it) {
    std::fill(counts.begin(), counts.end(), 0u);
    std::fill(sums.begin(), sums.end(), 0.0);
    for (std::size_t f = 0; f < n; ++f) {
      const double* row = features.data() + f * width;
      const std::size_t c = nearest(row);
      labels[f] = static_cast<std::int32_t>(c);
      ++counts[c];
      double* s = sums.data() + c * width;
      for (std::size_t i = 0; i < width; ++i) s[i] += row[i];
    }
    double shift = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      std::vector<double> next(width);
      if (counts[c] > 0) {
        const double inv = 1.0 / static_cast<double>(counts[c]);
        for (std::size_t i = 0; i < width; ++i) next[i] = sums[c * width + i] * inv;
      } else {
        // A cluster that lost all its frames restarts at a randomly drawn frame, which keeps k
        // constant and avoids dividing by a zero count.
        const std::size_t pick = static_cast<std::size_t>(rng.next() % n);
        next.assign(features.begin() + static_cast<std::ptrdiff_t>(pick * width),
                    features.begin() + static_cast<std::ptrdiff_t>((pick + 1) * width));
      }
      const double moved = std::sqrt(squared_distance(next.data(), centres[c].data(), width));
      // A NaN movement is left out of the largest shift, so it does not hold up the stopping test.
      if (!std::isnan(moved)) shift = std::max(shift, moved);
      centres[c] = std::move(next);
    }
    // The labels and counts were taken before this update of the centres. They agree with each
    // other, and the reported sizes are these counts.
    if (tol >= shift) break;
  }
  out::Cluster out;
  out.sizes = counts;
  for (std::size_t c = 0; c < k; ++c) {
    // The centroid is an actual frame, the member closest to the mean. A cluster with no members
    // reports frame 0 together with a size of 0.
    std::uint32_t best = 0;
    double best_d = 0.0;
    bool found = false;
    for (std::size_t f = 0; f < n; ++f) {
      if (labels[f] != static_cast<std::int32_t>(c)) continue;
      const double dd = squared_distance(features.data() + f * width, centres[c].data(), width);
      // The found flag accepts the first member whatever its distance, so best_d needs no
      // artificial starting value.
      if (!found || dd < best_d) found = true, best_d = dd, best = static_cast<std::uint32_t>(f);
    }
    out.centroids.push_back(best);
  }
  out.labels = std::move(labels);
  out.method = "kmeans";
  out.n_frames = n;
  return PlanOutput{std::move(out)};
}

}  // namespace sylo::engine
