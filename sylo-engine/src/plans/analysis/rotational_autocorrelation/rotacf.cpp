/*
 * Measures how the direction of a bond vector or plane normal in each group decorrelates, as
 * averages of the cosine and squared cosine over lag time. init resolves the atoms of each group
 * and picks a lag mode, process_chunk turns each accepted frame into one unit vector per group,
 * and finalize divides summed products by their pair counts. In FFT mode frames are stored and
 * correlated in finalize; otherwise visit adds products while frames arrive. Both routes fill rows
 * with the same column layout, so the two must change together.
 */
#include "sylo/engine/plans/analysis/rotational_autocorrelation/rotacf.hpp"

#include <cmath>
#include <unordered_set>

#include "sylo/core/box.hpp"
#include "sylo/engine/correlators/fft.hpp"

namespace sylo::engine {

namespace {

using core::traj_fail;
using core::TrajError;

}  // namespace

// Has to run before init, which reads spec when it builds the groups.
void rot_acf_plan_configure(RotAcfPlan& plan, std::vector<std::uint64_t> group_types) {
  plan.spec.group_types = std::move(group_types);
}

// Yields one atom triple per group, in group order, so the same index also addresses the type ids.
// Two-point forms repeat the second atom in the third slot. One group that cannot be resolved
// fails the whole call.
core::TrajResult<std::vector<std::array<std::size_t, 3>>> rotacf_orientation_atoms(
    const OrientationSpec& o, const Groups& groups) {
  std::vector<std::array<std::size_t, 3>> out;
  out.reserve(groups.groups.size());
  auto by_position = [&](std::span<const std::uint64_t> pos) -> core::TrajResult<void> {
    std::uint64_t top = 0;
    for (std::uint64_t p : pos) {
      // Zero is refused here because the lookup below subtracts 1 from an unsigned index, which
      // would wrap.
      if (p == 0)
        return traj_fail(TrajError::mismatch("orientation indices are 1-based and must be >= 1"));
      top = std::max(top, p);
    }
    for (const auto& g : groups.groups) {
      // Testing the largest index covers the others too. Positions {1, 3} on group {10, 11, 12}
      // give {10, 12, 12}, while a group of two atoms fails because 2 < 3.
      if (g.size() < top) return traj_fail(TrajError::mismatch("orientation index out of range"));
      const std::size_t a = g[pos[0] - 1], b = g[pos[1] - 1];
      out.push_back({a, b, pos.size() == 3 ? g[pos[2] - 1] : b});
    }
    return {};
  };
  auto by_selection = [&](std::span<const core::Selection> sels) -> core::TrajResult<void> {
    std::vector<std::unordered_set<std::uint32_t>> sets;
    for (const auto& s : sels) sets.emplace_back(s.view().begin(), s.view().end());
    for (const auto& g : groups.groups) {
      std::array<std::size_t, 3> abc{};
      for (std::size_t k = 0; k < sets.size(); ++k) {
        bool found = false;
        // The first match in group order wins, so a selection covering several atoms of a group
        // contributes one. Two selections that overlap can pick the same atom, which later gives a
        // zero vector.
        for (std::size_t a : g)
          if (sets[k].count(static_cast<std::uint32_t>(a))) {
            abc[k] = a;
            found = true;
            break;
          }
        if (!found)
          return traj_fail(TrajError::mismatch("orientation selection missing atom in group"));
      }
      if (sets.size() == 2) abc[2] = abc[1];
      out.push_back(abc);
    }
    return {};
  };
  core::TrajResult<void> r = std::visit(
      [&](const auto& f) -> core::TrajResult<void> {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, OrientationSpec::Plane> ||
                      std::is_same_v<F, OrientationSpec::Vector>)
          return by_position(f.pos);
        else
          return by_selection(f.sel);
      },
      o.form);
  if (!r) return traj_fail(r.error());
  return out;
}

core::TrajResult<void> RotAcfPlan::init(const core::System& sys, Device) {
  // Cleared first so that, if grouping or atom lookup fails, process_chunk does nothing and
  // finalize returns an empty series instead of using groups from an earlier run.
  groups_.reset();
  auto g = build_groups(spec, sys);
  if (!g) return traj_fail(g.error());
  auto atoms = rotacf_orientation_atoms(orientation, *g);
  if (!atoms) return traj_fail(atoms.error());
  atoms_ = std::move(*atoms);
  groups_ = std::move(*g);
  type_ids_ = group_type_ids(*groups_);
  type_counts_ = group_type_counts(*groups_);
  const std::size_t G = groups_->groups.size(), T = type_counts_.size();
  clock_.frame_decimation = frame_decimation;
  clock_.tolerance = time_tolerance;
  clock_.reset();
  used_ = 0;
  current_.assign(3 * G, 0.0f);
  // Three floats are held per group and 2T + 2 sums per lag: T types plus an all-groups column,
  // once for the cosine and once for its square. The byte count is filled in next, after current_
  // has its full size.
  shape_ = LagShape{G, 3, 2 * T + 2, 2 * T + 2, 0};
  shape_.state_bytes = held_bytes(groups_->groups, atoms_, type_ids_, type_counts_, current_);
  series_.reset(G, 3, frame_hint);
  // The size callback reads series_, shape_ and type_counts_, so all three must be set before this
  // call.
  auto mode = start_lag_run(
      lag, frame_hint, shape_, series_, [this](std::size_t n) { return fft_run_bytes(n); },
      "rotacf", corr_);
  if (!mode) return traj_fail(mode.error());
  mode_ = *mode;
  return {};
}

// Estimates the bytes an FFT run over n frames needs, by adding up the buffers finalize allocates.
// A buffer added or resized there has to be reflected here, or the estimate drifts from real use.
std::uint64_t RotAcfPlan::fft_run_bytes(std::size_t n) const {
  std::uint64_t b = add_sat(series_.bytes_for(n), shape_.fixed_bytes());
  if (n < 2) return b;
  const std::uint64_t T = type_counts_.size();
  // A real signal of N points has N / 2 + 1 distinct spectrum values, the same H that finalize
  // uses.
  const std::uint64_t H = FftCorrelator::padded_length(n) / 2 + 1;
  const std::uint64_t kept = std::min<std::uint64_t>(n - 1, lag_limit(lag));
  b = add_sat(b, mul_sat(mul_sat(2 * T + 1, H), 8));  // pooled spectra, one scratch
  // Six arrays of n doubles: three in comp, then prod, s1 and s2.
  b = add_sat(b, mul_sat(6 * n, 8));                  // components, products, lag sums
  b = add_sat(b, fft_correlator_bytes(n));
  // Lags, counts and sums of the kept lags, and the output with its lag-0 row.
  b = add_sat(b, mul_sat(kept, add_sat(16, mul_sat(shape_.outputs_per_lag, 8))));
  return add_sat(b, mul_sat(kept + 1, shape_.row_bytes()));
}

// Adds the products of one frame pair to the sums of lag slot c; a and b hold three floats per
// group. With T = 2 the columns are 0-1 cosine by type, 2 cosine over all groups, 3-4 squared
// cosine by type, 5 squared cosine over all. Division by the number of pairs waits until finalize.
void RotAcfPlan::visit(std::size_t c, const float* a, const float* b) {
  const std::size_t G = atoms_.size(), T = type_counts_.size();
  double* row = corr_.row(c);
  const double inv_g = 1.0 / static_cast<double>(G);
  for (std::size_t g = 0; g < G; ++g) {
    const double cg = static_cast<double>(a[3 * g]) * b[3 * g] +
                      static_cast<double>(a[3 * g + 1]) * b[3 * g + 1] +
                      static_cast<double>(a[3 * g + 2]) * b[3 * g + 2];
    const std::size_t t = static_cast<std::size_t>(type_ids_[g]);
    const double inv_t = 1.0 / static_cast<double>(type_counts_[t]);
    row[t] += cg * inv_t;
    row[T] += cg * inv_g;
    row[T + 1 + t] += cg * cg * inv_t;
    row[2 * T + 1] += cg * cg * inv_g;
  }
}

core::TrajResult<void> RotAcfPlan::process_chunk(const core::FrameChunk& chunk,
                                                 const core::System& sys, Device) {
  if (!groups_ || atoms_.empty() || chunk.n_frames == 0) return {};
  if (chunk.n_atoms != sys.n_atoms())
    return traj_fail(TrajError::mismatch("rotacf expects full-atom chunks"));
  const bool plane = orientation.is_plane();
  const double s = length_scale;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    std::optional<float> ct;
    if (chunk.time_ps && f < chunk.time_ps->size()) ct = (*chunk.time_ps)[f];
    // A frame the clock turns down is skipped before any geometry and is not counted in used_.
    // Frames without a time pass an empty optional.
    if (!clock_.next(ct)) continue;
    const auto frame = chunk.frame_coords(f);
    // Bond vectors of a molecule split across the box take the minimum image.
    const core::FrameBox box = chunk.frame_box(f);
    auto image = [&](Vec3d d) -> core::TrajResult<Vec3d> {
      return core::minimum_image_vector(d, box, s);
    };
    for (std::size_t g = 0; g < atoms_.size(); ++g) {
      auto at = [&](std::size_t a) {
        return Vec3d{frame[a].x * s, frame[a].y * s, frame[a].z * s};
      };
      const Vec3d ra = at(atoms_[g][0]), rb = at(atoms_[g][1]), rc = at(atoms_[g][2]);
      Vec3d u;
      if (!plane) {
        auto d = image({rb[0] - ra[0], rb[1] - ra[1], rb[2] - ra[2]});
        if (!d) return traj_fail(d.error());
        u = *d;
      } else {
        // The normal is the cross product of the two edges leaving atom a. Its sign depends on the
        // atom order, which stays fixed over frames, so the cosine keeps a consistent sign.
        auto p = image({ra[0] - rb[0], ra[1] - rb[1], ra[2] - rb[2]});
        auto q = image({ra[0] - rc[0], ra[1] - rc[1], ra[2] - rc[2]});
        if (!p) return traj_fail(p.error());
        if (!q) return traj_fail(q.error());
        u = {(*p)[1] * (*q)[2] - (*p)[2] * (*q)[1], (*p)[2] * (*q)[0] - (*p)[0] * (*q)[2],
             (*p)[0] * (*q)[1] - (*p)[1] * (*q)[0]};
      }
      const double n2 = u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
      // Coincident or collinear atoms have no direction. They keep a zero vector, which adds 0 to
      // the sums rather than NaN, though the group still counts in the averages.
      const double inv = n2 != 0.0 ? 1.0 / std::sqrt(n2) : 0.0;
      for (int k = 0; k < 3; ++k) current_[3 * g + k] = static_cast<float>(u[k] * inv);
    }
    if (mode_ == LagMode::Fft) {
      if (auto r = series_.push_within(current_, lag, "rotacf", shape_.outputs_per_lag,
                                       [this](std::size_t n) { return fft_run_bytes(n); });
          !r)
        return r;
    } else
      corr_.push(
          current_, [this](std::size_t c, const float* a, const float* b) { visit(c, a, b); },
          [this](std::uint64_t lag) { return lag_allowed(lag, dt_decimation); });
    ++used_;
  }
  return {};
}

core::TrajResult<PlanOutput> RotAcfPlan::finalize() {
  const std::size_t G = atoms_.size();
  const std::size_t T = type_counts_.size();
  // With one frame or none there is no pair to correlate, and the result is an empty series.
  const std::size_t n = mode_ == LagMode::Fft ? series_.frames() : used_;
  if (!groups_ || G == 0 || n <= 1) return PlanOutput{out::TimeSeries{}};
  // Lags are counted in frames and turned into time with a single factor, which holds only for
  // even spacing.
  if (!clock_.spacing.uniform)
    return traj_fail(
        TrajError::mismatch("rotacf requires uniform frame spacing for lag-time output"));
  const double unit = clock_.unit();
  const std::size_t W = 2 * T + 2;
  // Multi-tau and ring read the correlator's tables in place; fft fills its own.
  std::vector<std::uint64_t> fft_lags, fft_counts;
  std::vector<double> fft_sums;
  std::span<const std::uint64_t> lags = corr_.lags, counts = corr_.counts;
  std::span<const double> sums = corr_.sums;
  if (mode_ == LagMode::Fft) {
    // Autocorrelation sums pooled per type: one spectrum for the P1 part
    // (x, y, z) and one for the cos^2 part (the six products, cross terms
    // counted twice); one inverse transform each.
    const std::size_t N = FftCorrelator::padded_length(n);
    const std::size_t H = N / 2 + 1;
    // Power spectra add linearly, so groups of one type can share a spectrum. That takes two
    // inverse transforms per type instead of two per group.
    std::vector<std::vector<double>> p1(T, std::vector<double>(H, 0.0)),
        p2(T, std::vector<double>(H, 0.0));
    FftCorrelator fft;
    std::vector<double> comp[3], prod(n), tmp(H);
    for (auto& c : comp) c.resize(n);
    for (std::size_t g = 0; g < G; ++g) {
      const std::size_t t = static_cast<std::size_t>(type_ids_[g]);
      for (std::size_t f = 0; f < n; ++f)
        for (int k = 0; k < 3; ++k) comp[k][f] = series_.frame(f)[g * 3 + k];
      for (int k = 0; k < 3; ++k) fft.add_power(comp[k], N, p1[t]);
      for (int i = 0; i < 3; ++i)
        for (int j = i; j < 3; ++j) {
          for (std::size_t f = 0; f < n; ++f) prod[f] = comp[i][f] * comp[j][f];
          // add_power adds to its target, as the pooling into p1 relies on, so the scratch must be
          // zeroed before each product.
          std::fill(tmp.begin(), tmp.end(), 0.0);
          fft.add_power(prod, N, tmp);
          // The squared dot product expands to the sum of a_i a_j b_i b_j over all i and j. The
          // loop visits i <= j only, so xy also stands for yx and weighs 2.
          const double w = i == j ? 1.0 : 2.0;
          for (std::size_t k = 0; k < H; ++k) p2[t][k] += w * tmp[k];
        }
    }
    std::vector<double> s1(n), s2(n);
    const std::uint64_t last = std::min<std::uint64_t>(n - 1, lag_limit(lag));
    fft_lags.reserve(last);
    fft_counts.reserve(last);
    for (std::uint64_t tau = 1; tau <= last; ++tau)
      if (lag_allowed(tau, dt_decimation)) {
        fft_lags.push_back(tau);
        // n frames hold n - tau pairs at lag tau: 5 frames at lag 2 give 3.
        fft_counts.push_back(n - tau);
      }
    fft_sums.assign(fft_lags.size() * W, 0.0);
    const double inv_g = 1.0 / static_cast<double>(G);
    for (std::size_t t = 0; t < T; ++t) {
      // A type without groups would divide by zero below.
      if (type_counts_[t] == 0) continue;
      fft.lag_sums_of_power(p1[t], N, s1);
      fft.lag_sums_of_power(p2[t], N, s2);
      const double inv_t = 1.0 / static_cast<double>(type_counts_[t]);
      for (std::size_t r = 0; r < fft_lags.size(); ++r) {
        const std::size_t tau = static_cast<std::size_t>(fft_lags[r]);
        double* row = fft_sums.data() + r * W;
        row[t] += s1[tau] * inv_t;
        row[T] += s1[tau] * inv_g;
        row[T + 1 + t] += s2[tau] * inv_t;
        row[2 * T + 1] += s2[tau] * inv_g;
      }
    }
  }
  // The spans are pointed at the vectors only now that these have their final size, since growth
  // could move their storage.
  if (mode_ == LagMode::Fft) {
    lags = fft_lags;
    counts = fft_counts;
    sums = fft_sums;
  }
  out::TimeSeries ts;
  ts.cols = W;
  const std::size_t rows = 1 + static_cast<std::size_t>(std::count_if(
                                   counts.begin(), counts.end(), [](auto c) { return c > 0; }));
  ts.time.reserve(rows);
  ts.data.reserve(rows * W);
  ts.time.push_back(0.0f);
  // Lag 0 is written as 1 rather than computed. It suits both forms of the second half, as 1.5 * 1
  // - 0.5 is also 1.
  ts.data.assign(W, 1.0f);
  // A lag never reached has no row.
  for (std::size_t c = 0; c < lags.size(); ++c) {
    const std::uint64_t count = c < counts.size() ? counts[c] : 0;
    if (count == 0) continue;
    ts.time.push_back(static_cast<float>(static_cast<double>(lags[c]) * unit));
    for (std::size_t j = 0; j < W; ++j) {
      const double m = sums[c * W + j] / static_cast<double>(count);
      // Columns past T hold the mean squared cosine. The Legendre form is linear in it, so
      // applying it after averaging gives the same result: a mean of 1/3, as for random
      // directions, becomes 0.
      ts.data.push_back(static_cast<float>(j > T && p2_legendre ? 1.5 * m - 0.5 : m));
    }
  }
  ts.rows = ts.time.size();
  return PlanOutput{std::move(ts)};
}

}  // namespace sylo::engine
