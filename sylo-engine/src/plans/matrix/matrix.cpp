// Covariance, principal components, atom matrices and projections.
#include "sylo/engine/plans/matrix/matrix.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <stdexcept>
#include <utility>

#include <Eigen/Core>
#include <fmt/format.h>

#include "sylo/engine/linalg/symmetric_eigen.hpp"
#include "sylo/engine/plans/geometry/common.hpp"

namespace sylo::engine {

namespace {

// Frames folded into the moments per rank update.
constexpr std::size_t kBlockFrames = 64;

// v sized to a * b zeros; false when the count overflows or memory runs out.
bool sized_zeros(std::vector<double>& v, std::size_t a, std::size_t b) {
  std::size_t n;
  // An unchecked product could wrap to a small size: 2^33 by 2^33 is 2^66, which wraps to 0, and
  // later writes would run past the vector.
  if (__builtin_mul_overflow(a, b, &n)) return false;
  try {
    v.assign(n, 0.0);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

std::unexpected<core::TrajError> too_big(const char* plan) {
  return core::traj_fail(
      core::TrajError::unsupported(fmt::format("{} accumulators do not fit in memory", plan)));
}

// S += X X^T on the lower triangle, X = dim x cols column-major.
void rank_update(std::vector<double>& s, std::size_t dim, const double* x, std::size_t cols) {
  const auto d = static_cast<Eigen::Index>(dim);
  // Eigen maps are column-major by default, so entry (row k, column l) with k >= l sits at s[l *
  // dim + k]. The upper triangle is never written, and readers must use this index order.
  Eigen::Map<Eigen::MatrixXd> sm(s.data(), d, d);
  const Eigen::Map<const Eigen::MatrixXd> xm(x, d, static_cast<Eigen::Index>(cols));
  sm.selfadjointView<Eigen::Lower>().rankUpdate(xm);
}

// Converting a finite double beyond the float range is undefined behaviour, so 1e39 is turned into
// +infinity and -1e39 into -infinity explicitly. NaN and infinities go through the plain cast.
float to_f32(double v) {
  if (std::isfinite(v) && std::abs(v) > std::numeric_limits<float>::max())
    return std::copysign(std::numeric_limits<float>::infinity(), v);
  return static_cast<float>(v);
}

}  // namespace

// --- shared ------------------------------------------------------------------

bool SecondMoments::reset(std::size_t d) {
  dim = d;
  outer_sum.clear();
  // The outer sum grows with the square of d: 3000 atoms make d = 9000, that is 81 million doubles
  // or 648 MB. This is why callers have to handle a false result.
  return sized_zeros(coord_sum, d, 1) && sized_zeros(outer_sum, d, d);
}

// features holds whole frames one after another, dim values each. Read as a column-major matrix,
// the same buffer has one frame per column, which is the shape rank_update expects. Frames are not
// counted here; the owning plan does that.
void SecondMoments::add(std::span<const double> features, std::size_t n_frames) {
  for (std::size_t f = 0; f < n_frames; ++f)
    for (std::size_t k = 0; k < dim; ++k) coord_sum[k] += features[f * dim + k];
  if (dim > 0 && n_frames > 0) rank_update(outer_sum, dim, features.data(), n_frames);
}

// Both sums are left empty while dim stays, so reset has to run before anything more is added.
void SecondMoments::put_into(PlanPartial& p) {
  p.put("coord_sum", std::exchange(coord_sum, {}));
  p.put("outer_sum", std::exchange(outer_sum, {}));
}

// Both arrays are fetched before either is added, so a failed read leaves the sums as they were.
// The expected lengths come from the present sums, which means reset must have sized them.
core::TrajResult<void> SecondMoments::absorb(const PartialReader& in, std::string_view plan) {
  auto c = in.sums("coord_sum", coord_sum.size());
  if (!c) return core::traj_fail(c.error());
  auto o = in.sums("outer_sum", outer_sum.size());
  if (!o) return core::traj_fail(o.error());
  if (auto r = add_into(coord_sum, **c, plan); !r) return r;
  return add_into(outer_sum, **o, plan);
}

std::vector<double> SecondMoments::mean(std::uint64_t frames) const {
  // frames must not be 0; the plans return before calling this when they have none.
  const double inv = 1.0 / static_cast<double>(frames);
  std::vector<double> m(dim);
  for (std::size_t k = 0; k < dim; ++k) m[k] = coord_sum[k] * inv;
  return m;
}

// Computes mean(xy) - mean(x) mean(y), dividing by the number of frames and not by one less. One
// feature with the values 1 and 3 gives 10/2 - 2*2 = 1.
std::vector<double> SecondMoments::covariance(std::uint64_t frames) const {
  const double inv = 1.0 / static_cast<double>(frames);
  const auto m = mean(frames);
  std::vector<double> c(dim * dim);
  for (std::size_t l = 0; l < dim; ++l)
    for (std::size_t k = l; k < dim; ++k) {
      // Reads the lower triangle that rank_update filled, then writes both halves, so callers get
      // a full symmetric matrix.
      const double v = outer_sum[l * dim + k] * inv - m[k] * m[l];
      c[k * dim + l] = v;
      c[l * dim + k] = v;
    }
  return c;
}

// The weight is the square root of the mass because covariance multiplies two features: mass 16
// gives weight 4, and the atom's own variances are scaled by 16. Negative masses count as 0, which
// removes the atom's contribution.
std::vector<double> feature_weights(const core::System& sys, std::span<const std::uint32_t> indices,
                                    bool mass_weighted) {
  std::vector<double> w(indices.size(), 1.0);
  if (!mass_weighted) return w;
  const auto m = masses_of(sys, indices);
  for (std::size_t i = 0; i < w.size(); ++i) {
    const float mi = m[i] > 0.0f ? m[i] : 0.0f;  // NaN fails the test: 0
    w[i] = std::sqrt(static_cast<double>(mi));
  }
  return w;
}

// Within a frame, axis c of the i-th selected atom lands at 3 * i + c. Values are appended, so a
// caller that wants only this block must clear out first.
void append_features(const core::FrameChunk& chunk, std::size_t first, std::size_t count,
                     std::span<const std::uint32_t> indices, std::span<const double> weights,
                     std::vector<double>& out) {
  for (std::size_t f = first; f < first + count; ++f) {
    const auto frame = chunk.frame_coords(f);
    for (std::size_t i = 0; i < indices.size(); ++i) {
      const core::Float4& p = frame[indices[i]];
      out.push_back(weights[i] * static_cast<double>(p.x));
      out.push_back(weights[i] * static_cast<double>(p.y));
      out.push_back(weights[i] * static_cast<double>(p.z));
    }
  }
}

// --- PcaPlan -----------------------------------------------------------------

core::TrajResult<void> PcaPlan::init(const core::System& sys, Device) {
  frames = 0;
  const auto sel = selection.view();
  // The bounds check goes first because the weights are looked up by the same atom indices.
  if (auto r = check_group_bounds(sel, sys.n_atoms()); !r) return r;
  weights = feature_weights(sys, sel, mass_weighted);
  if (!moments.reset(3 * sel.size())) return too_big("pca");
  return {};
}

core::TrajResult<void> PcaPlan::process_chunk(const core::FrameChunk& chunk, const core::System&,
                                              Device) {
  const auto sel = selection.view();
  // Frames count even when no atom is selected, because finalize tests the frame count before it
  // looks at the dimension.
  if (sel.empty() || chunk.n_frames == 0) {
    frames += chunk.n_frames;
    return {};
  }
  if (auto r = check_group_bounds(sel, chunk.n_atoms); !r) return r;
  std::vector<double> x;
  // Blocks bound the feature buffer at 64 frames however long the chunk is: 150 frames go in as
  // 64, 64 and 22.
  for (std::size_t f = 0; f < chunk.n_frames; f += kBlockFrames) {
    const std::size_t n = std::min(kBlockFrames, chunk.n_frames - f);
    x.clear();
    append_features(chunk, f, n, sel, weights, x);
    moments.add(x, n);
  }
  frames += chunk.n_frames;
  return {};
}

core::TrajResult<PlanOutput> PcaPlan::finalize() {
  const std::size_t d = moments.dim;
  out::Pca out;
  out.cols = d;
  // One frame has no spread about its own mean: its modes would all read 0.
  if (frames < 2)
    return core::traj_fail(core::TrajError::mismatch(
        fmt::format("pca needs at least 2 frames for a covariance, got {}", frames)));
  if (d == 0) return PlanOutput{std::move(out)};
  // The moments are left in place: finalize derives the covariance from them without consuming
  // them.
  const auto eig = symmetric_eigen(moments.covariance(frames), d);
  // Sorting indices instead of values keeps each eigenvalue paired with its vector: values {1, 5,
  // 3} give the order {1, 2, 0}. The stable sort leaves equal values in solver order.
  std::vector<std::size_t> order(d);
  std::iota(order.begin(), order.end(), 0);
  // NaN values have no order: they stay as the solver gave them.
  if (std::all_of(eig.values.begin(), eig.values.end(), [](double v) { return !std::isnan(v); }))
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return eig.values[a] > eig.values[b]; });
  // At least one and at most d modes are returned: with d = 6, a request for 0 gives 1 and a
  // request for 10 gives 6.
  const std::size_t k =
      std::max<std::size_t>(1, static_cast<std::size_t>(std::min<std::uint64_t>(n_components, d)));
  out.rows = k;
  out.eigenvalues.reserve(k);
  out.eigenvectors.reserve(k * d);
  for (std::size_t j = 0; j < k; ++j) {
    const std::size_t t = order[j];
    out.eigenvalues.push_back(to_f32(eig.values[t]));
    // The solver's vectors are columns of a row-major array, with element l of mode t at l * d +
    // t. The output turns them into one row per mode.
    for (std::size_t l = 0; l < d; ++l) out.eigenvectors.push_back(to_f32(eig.vectors[l * d + t]));
  }
  return PlanOutput{std::move(out)};
}

// Sums and the frame count are handed over instead of a covariance, because sums over separate
// sets of frames can simply be added.
core::TrajResult<PlanPartial> PcaPlan::take_partial() {
  PlanPartial p;
  p.put("frames", frames);
  moments.put_into(p);
  return p;
}

core::TrajResult<void> PcaPlan::absorb_partial(const PlanPartial& part) {
  const PartialReader in(part, "pca");
  auto n = in.count("frames");
  if (!n) return core::traj_fail(n.error());
  if (auto r = moments.absorb(in, "pca"); !r) return r;
  // Counted only once the moments are in, so a partial that fails to merge does not raise the
  // divisor.
  frames += *n;
  return {};
}

// --- MatrixPlan --------------------------------------------------------------

core::TrajResult<void> MatrixPlan::init(const core::System& sys, Device) {
  frames = 0;
  // Every accumulator is emptied, and then only those of the current mode are sized. The others
  // stay empty and pass through the partials with length 0.
  moments = {};
  dot_sum.clear();
  dist_sum.clear();
  const auto sel = selection.view();
  const std::size_t n = sel.size();
  if (auto r = check_group_bounds(sel, sys.n_atoms()); !r) return r;
  // Only mass-weighted covariance uses masses; in the other modes each weight is 1, so
  // correlations come from plain coordinates.
  weights = feature_weights(sys, sel, mode == MatrixMode::MwCovar);
  bool ok = true;
  switch (mode) {
    case MatrixMode::Dist:
      ok = sized_zeros(dist_sum, n, n);
      break;
    case MatrixMode::Covar:
    case MatrixMode::MwCovar:
      ok = moments.reset(3 * n);
      break;
    case MatrixMode::Correl:
      // Correlation needs one dot product per atom pair, not nine axis products, so it keeps an n
      // x n sum and leaves outer_sum empty. dim is set by hand because reset is bypassed and
      // mean() relies on it.
      moments.dim = 3 * n;
      ok = sized_zeros(moments.coord_sum, 3 * n, 1) && sized_zeros(dot_sum, n, n);
      break;
  }
  if (!ok) return too_big("matrix");
  return {};
}

core::TrajResult<void> MatrixPlan::process_chunk(const core::FrameChunk& chunk, const core::System&,
                                                 Device) {
  const auto sel = selection.view();
  const std::size_t n = sel.size();
  if (n == 0 || chunk.n_frames == 0) {
    frames += chunk.n_frames;
    return {};
  }
  if (auto r = check_group_bounds(sel, chunk.n_atoms); !r) return r;
  if (mode == MatrixMode::Dist) {
    core::Vec3d lengths{0, 0, 0};
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
      // The lengths are read for every frame, as the box may change; without pbc they stay unused.
      if (pbc) {
        auto l = frame_box_lengths(chunk, f);
        if (!l) return core::traj_fail(std::move(l.error()));
        lengths = *l;
      }
      const auto frame = chunk.frame_coords(f);
      for (std::size_t i = 0; i < n; ++i) {
        const core::Float4& a = frame[sel[i]];
        // Only pairs with j >= i are summed, at i * n + j. This is the upper triangle of a
        // row-major matrix, and finalize mirrors it.
        double* row = dist_sum.data() + i * n;
        for (std::size_t j = i; j < n; ++j) {
          core::Vec3d d = f32_diff(a, frame[sel[j]]);
          // The wrap has to come before norm3, since the sign and size of each component are lost
          // once the length is taken.
          if (pbc) wrap_orthorhombic(d, lengths);
          row[j] += norm3(d);
        }
      }
      // Counted frame by frame here, because this branch returns before the count at the end of
      // the function.
      ++frames;
    }
    return {};
  }
  std::vector<double> x;
  for (std::size_t f = 0; f < chunk.n_frames; f += kBlockFrames) {
    const std::size_t b = std::min(kBlockFrames, chunk.n_frames - f);
    x.clear();
    append_features(chunk, f, b, sel, weights, x);
    if (mode != MatrixMode::Correl) {
      moments.add(x, b);
      continue;
    }
    // moments.add is not used for correlation since it would also update outer_sum, which has no
    // storage in this mode. The coordinate sums are therefore added up here.
    for (std::size_t g = 0; g < b; ++g)
      for (std::size_t k = 0; k < 3 * n; ++k) moments.coord_sum[k] += x[g * 3 * n + k];
    // Atom-major rows: column (g, c) holds axis c of frame g for every atom,
    // so one rank update sums r_i . r_j over the block.
    std::vector<double> y(n * 3 * b);
    // Regroups the values so that each column of y holds one axis of all atoms. With n = 2, the y
    // coordinate of atom 1 in frame 0 moves from x[4] to y[(0 * 3 + 1) * 2 + 1] = y[3].
    for (std::size_t g = 0; g < b; ++g)
      for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t i = 0; i < n; ++i) y[(g * 3 + c) * n + i] = x[g * 3 * n + 3 * i + c];
    rank_update(dot_sum, n, y.data(), 3 * b);
  }
  frames += chunk.n_frames;
  return {};
}

// The same four entries are written in every mode, with empty arrays for unused sums, so
// absorb_partial needs no case for the mode. The plan's own sums are empty afterwards.
core::TrajResult<PlanPartial> MatrixPlan::take_partial() {
  PlanPartial p;
  p.put("frames", frames);
  moments.put_into(p);
  p.put("dot_sum", std::exchange(dot_sum, {}));
  p.put("dist_sum", std::exchange(dist_sum, {}));
  return p;
}

// The expected lengths are those of this plan's own arrays, so init must have run with the same
// selection and mode as the plan that made the partial.
core::TrajResult<void> MatrixPlan::absorb_partial(const PlanPartial& part) {
  const PartialReader in(part, "matrix");
  auto n = in.count("frames");
  if (!n) return core::traj_fail(n.error());
  if (auto r = moments.absorb(in, "matrix"); !r) return r;
  auto dot = in.sums("dot_sum", dot_sum.size());
  if (!dot) return core::traj_fail(dot.error());
  auto dist = in.sums("dist_sum", dist_sum.size());
  if (!dist) return core::traj_fail(dist.error());
  if (auto r = add_into(dot_sum, **dot, "matrix"); !r) return r;
  if (auto r = add_into(dist_sum, **dist, "matrix"); !r) return r;
  frames += *n;
  return {};
}

core::TrajResult<PlanOutput> MatrixPlan::finalize() {
  const std::size_t n = selection.size();
  // Covariance has a row for each coordinate and the other modes one for each atom: 10 atoms give
  // 30 x 30 or 10 x 10.
  const std::size_t side = (mode == MatrixMode::Covar || mode == MatrixMode::MwCovar) ? 3 * n : n;
  out::Matrix m;
  m.cols = side;
  // Without frames the matrix has no rows but keeps its column count; with an empty selection the
  // column count is 0 as well. Returning here also keeps the division below from using 0.
  if (frames == 0 || n == 0) {
    if (n == 0) m.cols = 0;
    return PlanOutput{std::move(m)};
  }
  m.rows = side;
  m.data.resize(side * side);
  const double inv = 1.0 / static_cast<double>(frames);
  switch (mode) {
    case MatrixMode::Dist:
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i; j < n; ++j) {
          const float v = to_f32(dist_sum[i * n + j] * inv);
          m.data[i * n + j] = v;
          m.data[j * n + i] = v;
        }
      break;
    case MatrixMode::Covar:
    case MatrixMode::MwCovar: {
      const auto c = moments.covariance(frames);
      // covariance() has already filled both triangles, so a flat copy is enough.
      for (std::size_t k = 0; k < c.size(); ++k) m.data[k] = to_f32(c[k]);
      break;
    }
    case MatrixMode::Correl: {
      const auto mean = moments.mean(frames);
      // Mean of r_i . r_j minus the dot product of the two mean positions, which is the covariance
      // of the displacements summed over the three axes. i must be at least j, as the other half
      // of dot_sum was never filled.
      auto centred_dot = [&](std::size_t i, std::size_t j) {
        double s = dot_sum[j * n + i] * inv;  // lower triangle: i >= j
        for (std::size_t c = 0; c < 3; ++c) s -= mean[3 * i + c] * mean[3 * j + c];
        return s;
      };
      std::vector<double> var(n);
      for (std::size_t i = 0; i < n; ++i) {
        // Rounding in the subtraction can push the variance of a nearly still atom slightly below
        // 0; the clamp keeps such values out of the square root.
        const double v = centred_dot(i, i);
        var[i] = v > 0.0 ? v : 0.0;  // negative or NaN: 0
      }
      for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = j; i < n; ++i) {
          const double vv = var[i] * var[j];
          // An atom that does not move has no defined correlation. It is given 1 with itself and 0
          // with every other atom, which avoids dividing by zero.
          const double v = vv > 0.0 ? centred_dot(i, j) / std::sqrt(vv) : (i == j ? 1.0 : 0.0);
          m.data[i * n + j] = to_f32(v);
          m.data[j * n + i] = to_f32(v);
        }
      break;
    }
  }
  return PlanOutput{std::move(m)};
}

// --- ProjectionPlan ----------------------------------------------------------

core::TrajResult<ProjectionPlan> projection_plan_new(
    core::Selection selection, std::vector<double> eigenvectors, std::uint64_t n_components,
    std::uint64_t n_features, std::optional<std::vector<double>> mean, bool mass_weighted) {
  std::uint64_t want;
  // The overflow test matters because a wrapped product could match by accident: 2^63 components
  // of 2 features wrap to 0, the length of an empty vector. On success, eigenvectors holds
  // n_components rows of n_features values.
  if (__builtin_mul_overflow(n_components, n_features, &want) || want != eigenvectors.size())
    return core::traj_fail(core::TrajError::mismatch("eigenvector length mismatch"));
  if (mean && mean->size() != n_features)
    return core::traj_fail(core::TrajError::mismatch("mean length mismatch"));
  ProjectionPlan p;
  p.selection = std::move(selection);
  p.eigenvectors = std::move(eigenvectors);
  p.mean = std::move(mean);
  p.n_components = n_components;
  p.n_features = n_features;
  p.mass_weighted = mass_weighted;
  return p;
}

core::TrajResult<void> ProjectionPlan::init(const core::System& sys, Device) {
  frames = 0;
  // Feature rows from an earlier run must go, since finalize finds frame f by its offset from the
  // start of this buffer.
  frame_vectors.clear();
  const auto sel = selection.view();
  if (auto r = check_group_bounds(sel, sys.n_atoms()); !r) return r;
  weights = feature_weights(sys, sel, mass_weighted);
  // n_features equals the eigenvector row length, which is already in memory.
  coord_sum.assign(static_cast<std::size_t>(n_features), 0.0);
  return {};
}

// Keeps the features of every frame, because without a supplied mean the centre is known only
// after the last one. Memory therefore grows with the number of frames, unlike the moment sums of
// the other plans.
core::TrajResult<void> ProjectionPlan::process_chunk(const core::FrameChunk& chunk,
                                                     const core::System&, Device) {
  const auto sel = selection.view();
  // Each atom supplies three features, so 10 selected atoms need eigenvectors of length 30.
  if (n_features != 3 * static_cast<std::uint64_t>(sel.size()))
    return core::traj_fail(core::TrajError::mismatch("selection size mismatch"));
  // These frames are counted but store no features; absorb_partial applies the same rule when it
  // checks a partial's length.
  if (n_components == 0 || chunk.n_frames == 0 || sel.empty()) {
    frames += chunk.n_frames;
    return {};
  }
  if (auto r = check_group_bounds(sel, chunk.n_atoms); !r) return r;
  const std::size_t d = n_features;
  const std::size_t start = frame_vectors.size();
  try {
    frame_vectors.reserve(std::max(start + chunk.n_frames * d, frame_vectors.capacity() / 2 * 3));
  } catch (const std::exception&) {
    return too_big("projection");
  }
  append_features(chunk, 0, chunk.n_frames, sel, weights, frame_vectors);
  // start marks the first row of this chunk, so rows from earlier chunks are not summed twice. The
  // sums are kept even when a mean was supplied.
  for (std::size_t f = 0; f < chunk.n_frames; ++f)
    for (std::size_t l = 0; l < d; ++l) coord_sum[l] += frame_vectors[start + f * d + l];
  frames += chunk.n_frames;
  return {};
}

core::TrajResult<PlanPartial> ProjectionPlan::take_partial() {
  PlanPartial p;
  p.put("frames", frames);
  p.put("coord_sum", std::exchange(coord_sum, {}));
  p.put("frame_vectors", std::exchange(frame_vectors, {}));
  return p;
}

core::TrajResult<void> ProjectionPlan::absorb_partial(const PlanPartial& part) {
  const PartialReader in(part, "projection");
  auto n = in.count("frames");
  if (!n) return core::traj_fail(n.error());
  auto sums = in.sums("coord_sum", coord_sum.size());
  if (!sums) return core::traj_fail(sums.error());
  auto vectors = in.sums("frame_vectors");
  if (!vectors) return core::traj_fail(vectors.error());
  // Frames without features (no components or atoms) keep no vectors.
  const bool kept = n_components != 0 && !selection.empty();
  // For example, 5 frames of 30 features must bring 150 values. A shorter array would make
  // finalize read past the end of frame_vectors.
  if ((*vectors)->size() != (kept ? *n * n_features : 0))
    return core::traj_fail(core::TrajError::mismatch(
        "projection partial does not match the plan: its feature vectors are not one per frame"));
  if (auto r = add_into(coord_sum, **sums, "projection"); !r) return r;
  // Rows are appended as partials arrive, so partials have to be absorbed in trajectory order for
  // row f to belong to frame f.
  frame_vectors.insert(frame_vectors.end(), (*vectors)->begin(), (*vectors)->end());
  frames += *n;
  return {};
}

core::TrajResult<PlanOutput> ProjectionPlan::finalize() {
  const std::size_t d = n_features, k = n_components;
  out::Matrix m;
  m.rows = frames;
  m.cols = k;
  // The result still reports one row per frame, with no columns and no data.
  if (k == 0) return PlanOutput{std::move(m)};
  std::vector<double> centre(d, 0.0);
  if (mean) {
    // A supplied mean replaces the trajectory's own. It is subtracted from features that already
    // carry the weights, so with mass weighting it must be given in weighted units.
    centre = *mean;
  } else if (frames > 0 && d > 0) {
    const double inv = 1.0 / static_cast<double>(frames);
    for (std::size_t l = 0; l < d; ++l) centre[l] = coord_sum[l] * inv;
  }
  // With no features the component count is not bounded by the eigenvectors.
  std::size_t cells;
  if (__builtin_mul_overflow(static_cast<std::size_t>(frames), k, &cells))
    return too_big("projection");
  try {
    m.data.reserve(cells);
  } catch (const std::exception&) {
    return too_big("projection");
  }
  std::vector<double> dx(d);
  for (std::size_t f = 0; f < frames; ++f) {
    const double* x = frame_vectors.data() + f * d;
    // Centring is done once per frame and reused for all components.
    for (std::size_t l = 0; l < d; ++l) dx[l] = x[l] - centre[l];
    for (std::size_t c = 0; c < k; ++c) {
      // Component c is row c of the eigenvectors, and its projection is a plain dot product: dx =
      // (1, 2, 0) with e = (0.6, 0.8, 0) gives 0.6 + 1.6 = 2.2. When d is 0 the sum is empty and
      // each component reads 0.
      const double* e = eigenvectors.data() + c * d;
      double s = 0.0;
      for (std::size_t l = 0; l < d; ++l) s += dx[l] * e[l];
      m.data.push_back(to_f32(s));
    }
  }
  return PlanOutput{std::move(m)};
}

}  // namespace sylo::engine
