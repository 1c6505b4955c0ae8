#include "sylo/engine/plans/analysis/msd/msd.hpp"

#include <cmath>

#include "sylo/engine/correlators/fft.hpp"

namespace sylo::engine {

namespace {

using core::traj_fail;
using core::TrajError;

}  // namespace

std::array<double, 3> normalized_axis(std::array<double, 3> a) {
  const double s = a[0] * a[0] + a[1] * a[1] + a[2] * a[2];
  if (s > 0.0) {
    const double r = std::sqrt(s);
    for (double& v : a) v /= r;
  }
  return a;
}

void msd_plan_configure(MsdPlan& plan, std::vector<std::uint64_t> group_types) {
  plan.spec.group_types = std::move(group_types);
}
void msd_plan_set_multi_tau_m(MsdPlan& plan, std::uint64_t m) {
  plan.lag.multi_tau_m = std::max<std::uint64_t>(m, 2);
}
void msd_plan_set_multi_tau_levels(MsdPlan& plan, std::uint64_t levels) {
  plan.lag.multi_tau_levels = std::max<std::uint64_t>(levels, 1);
}

core::TrajResult<void> MsdPlan::init(const core::System& sys, Device) {
  initialized_ = false;
  system_atoms_ = sys.n_atoms();
  auto g = build_groups(spec, sys);
  if (!g) return traj_fail(g.error());
  groups_ = std::move(*g);
  const std::size_t G = groups_.groups.size();
  type_ids_ = group_type_ids(groups_);
  type_counts_ = group_type_counts(groups_);
  inv_type_counts_.assign(type_counts_.size(), 0.0);
  for (std::size_t t = 0; t < type_counts_.size(); ++t)
    if (type_counts_[t]) inv_type_counts_[t] = 1.0 / static_cast<double>(type_counts_[t]);
  inv_g_ = G ? 1.0 / static_cast<double>(G) : 0.0;
  masses_ = system_masses(sys);
  inv_masses_ = group_inverse_masses(groups_, masses_);
  // Atom grouping reads the atoms' own positions.
  if (spec.group_by != GroupBy::Atom)
    if (auto r = refuse_weightless_groups("msd", spec, inv_masses_, true,
                                          [](std::size_t) { return true; });
        !r)
      return r;
  clock_.frame_decimation = frame_decimation;
  clock_.tolerance = time_tolerance;
  clock_.reset();
  processed_ = 0;
  track_ = center_track_new(G);
  sample_.assign(G * 3, 0.0f);
  profile_.reset_from_env();
  const std::size_t T = type_counts_.size();
  const std::size_t K = axis ? 5 : 4;
  shape_ = LagShape{G, 3, K * (T + 1), K * (T + 1), 0};
  shape_.state_bytes =
      held_bytes(groups_.groups, type_ids_, type_counts_, inv_type_counts_, masses_, inv_masses_,
                 track_.prev_wrapped, track_.current, track_.prev_unwrapped,
                 track_.current_unwrapped, sample_);
  series_.reset(G, 3, frame_hint);
  auto mode = start_lag_run(
      lag, frame_hint, shape_, series_, [this](std::size_t n) { return fft_run_bytes(n); }, "msd",
      corr_);
  if (!mode) return traj_fail(mode.error());
  mode_ = *mode;
  direct_ = spec.group_by == GroupBy::Atom;
  initialized_ = true;
  return {};
}

bool MsdPlan::fft_pooled(std::size_t n) const {
  const std::size_t G = groups_.groups.size(), T = type_counts_.size();
  if (!fft_msd_pooled(n, T, axis.has_value())) return false;
  const std::uint64_t all = add_sat(
      add_sat(series_.bytes_for(n), shape_.fixed_bytes()),
      fft_msd_bytes(n, G, T, axis.has_value(), lag_limit(lag), true));
  return all <= lag_memory_limit(lag);
}

std::uint64_t MsdPlan::fft_run_bytes(std::size_t n) const {
  const std::size_t G = groups_.groups.size(), T = type_counts_.size();
  return add_sat(add_sat(series_.bytes_for(n), shape_.fixed_bytes()),
                 fft_msd_bytes(n, G, T, axis.has_value(), lag_limit(lag), fft_pooled(n)));
}

void MsdPlan::accumulate(std::size_t channel, const float* s, const float* o) {
  const std::size_t G = groups_.groups.size();
  const std::size_t T = type_counts_.size();
  const std::size_t K = axis ? 4 : 3;  // total block
  double* row = corr_.row(channel);
  const std::array<double, 3> a = axis.value_or(std::array<double, 3>{0, 0, 0});
  if (T == 1) {
    double qx = 0, qy = 0, qz = 0, qa = 0;
    for (std::size_t i = 0; i < G; ++i) {
      const double dx = static_cast<double>(s[3 * i] - o[3 * i]);
      const double dy = static_cast<double>(s[3 * i + 1] - o[3 * i + 1]);
      const double dz = static_cast<double>(s[3 * i + 2] - o[3 * i + 2]);
      qx += dx * dx;
      qy += dy * dy;
      qz += dz * dz;
      if (axis) {
        const double p = dx * a[0] + dy * a[1] + dz * a[2];
        qa += p * p;
      }
    }
    const double k0 = inv_type_counts_[0];
    const double q[5] = {qx, qy, qz, axis ? qa : qx + qy + qz, qx + qy + qz};
    for (std::size_t b = 0; b <= K; ++b) {
      row[b * 2 + 0] += q[b] * k0;
      row[b * 2 + 1] += q[b] * inv_g_;
    }
    return;
  }
  for (std::size_t i = 0; i < G; ++i) {
    const std::size_t t = static_cast<std::size_t>(type_ids_[i]);
    const double dx = static_cast<double>(s[3 * i] - o[3 * i]);
    const double dy = static_cast<double>(s[3 * i + 1] - o[3 * i + 1]);
    const double dz = static_cast<double>(s[3 * i + 2] - o[3 * i + 2]);
    double q[5] = {dx * dx, dy * dy, dz * dz, 0.0, 0.0};
    if (axis) {
      const double p = dx * a[0] + dy * a[1] + dz * a[2];
      q[3] = p * p;
    }
    q[K] = q[0] + q[1] + q[2];
    for (std::size_t b = 0; b <= K; ++b) {
      row[b * (T + 1) + t] += q[b] * inv_type_counts_[t];
      row[b * (T + 1) + T] += q[b] * inv_g_;
    }
  }
}

core::TrajResult<void> MsdPlan::process_chunk(const core::FrameChunk& chunk, const core::System&,
                                              Device) {
  const std::size_t G = groups_.groups.size();
  if (G == 0 || chunk.n_frames == 0) return {};
  // Per-atom grouping takes a chunk of the selected atoms, or whole frames.
  if (!(direct_ && chunk.n_atoms == spec.selection.size()) && chunk.n_atoms != system_atoms_)
    return traj_fail(
        TrajError::mismatch("msd plan expected full-atom chunk for non-atom grouping"));
  if (profile_.enabled) ++profile_.chunks;
  if (!initialized_) return traj_fail(TrajError::mismatch("msd grouping state not initialized"));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    auto lap = profile_.lap_start();
    std::optional<float> ct;
    if (chunk.time_ps && f < chunk.time_ps->size()) ct = (*chunk.time_ps)[f];
    if (!clock_.next(ct)) continue;
    track_frame_centers(track_, chunk, f, groups_, masses_, inv_masses_, length_scale,
                        direct_ ? std::optional(spec.selection.view()) : std::nullopt);
    profile_.lap(profile_.read_ns, lap);
    unwrap_group_centers(track_, chunk.frame_box(f), length_scale);
    profile_.lap(profile_.unwrap_ns, lap);
    for (std::size_t i = 0; i < G; ++i)
      for (int c = 0; c < 3; ++c)
        sample_[3 * i + c] = static_cast<float>(track_.current_unwrapped[i][c]);
    if (mode_ == LagMode::Fft) {
      if (auto r = series_.push_within(sample_, lag, "msd", shape_.outputs_per_lag,
                                       [this](std::size_t n) { return fft_run_bytes(n); });
          !r)
        return r;
    } else {
      corr_.push(
          sample_, [this](std::size_t c, const float* s, const float* o) { accumulate(c, s, o); },
          [this](std::uint64_t lag) { return lag_allowed(lag, dt_decimation); });
    }
    profile_.lap(profile_.accum_ns, lap);
    if (profile_.enabled) ++profile_.frames;
    ++processed_;
  }
  return {};
}

core::TrajResult<PlanOutput> MsdPlan::finalize() {
  return profile_.timed_finalize("msd", [this] { return finalize_inner(); });
}

core::TrajResult<PlanOutput> MsdPlan::finalize_inner() {
  const std::size_t G = groups_.groups.size();
  const std::uint64_t n = mode_ == LagMode::Fft ? series_.frames() : processed_;
  if (G == 0 || n < 2) return PlanOutput{out::TimeSeries{}};
  if (!clock_.spacing.uniform)
    return traj_fail(TrajError::mismatch("msd requires uniform frame spacing for lag-time output"));
  const double unit = clock_.unit();
  out::TimeSeries ts;
  if (mode_ == LagMode::Fft) {
    FftMsdResult r;
    try {
      const auto frames = static_cast<std::size_t>(n);
      r = fft_msd_correlate(series_, frames, G, type_ids_, type_counts_, axis, dt_decimation,
                            lag_limit(lag), fft_pooled(frames));
    } catch (const std::bad_alloc&) {
      return traj_fail(TrajError::invalid("msd fft allocation failed"));
    }
    ts.cols = r.columns;
    ts.rows = r.lags.size();
    ts.time.reserve(ts.rows);
    for (std::uint64_t lag : r.lags)
      ts.time.push_back(static_cast<float>(static_cast<double>(lag) * unit));
    ts.data.reserve(r.sums.size());
    for (double v : r.sums) ts.data.push_back(static_cast<float>(v));
  } else {
    // A lag never reached (no pair of frames that far apart) has no row.
    ts.cols = corr_.outputs_per_lag;
    ts.time.reserve(corr_.reached_lags());
    ts.data.reserve(corr_.reached_lags() * ts.cols);
    for (std::size_t c = 0; c < corr_.channels(); ++c) {
      const std::uint64_t count = corr_.counts[c];
      if (count == 0) continue;
      ts.time.push_back(static_cast<float>(static_cast<double>(corr_.lags[c]) * unit));
      const double* row = corr_.row(c);
      for (std::size_t j = 0; j < ts.cols; ++j)
        ts.data.push_back(static_cast<float>(row[j] / static_cast<double>(count)));
    }
    ts.rows = ts.time.size();
  }
  return PlanOutput{std::move(ts)};
}

}  // namespace sylo::engine
