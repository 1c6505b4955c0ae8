/*
 * Measures how far group centres move with lag time and averages the squared displacement per
 * group type and over all groups. init builds the groups and settles the lag mode, then
 * process_chunk turns the kept frames into unwrapped centres. In FFT mode these are stored in
 * series_ and correlated at the end; otherwise corr_ pairs them as they arrive and calls
 * accumulate for a pair. finalize scales lag numbers by the clock's time unit and writes a row per
 * lag. A run can be split over shares of the groups: take_partial packs a share's sums, and a plan
 * that has been through init adds them up with absorb_partial before finalize.
 */
#include "sylo/engine/plans/analysis/msd/msd.hpp"

#include <cmath>

#include "sylo/engine/correlators/fft.hpp"

namespace sylo::engine {

namespace {

using core::traj_fail;
using core::TrajError;

}  // namespace

// Scales the axis to unit length, so {0, 3, 4} with s = 25 becomes {0, 0.6, 0.8}. A zero axis
// comes back unchanged instead of being divided by zero.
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
// Values of 0 and 1 are raised to 2.
void msd_plan_set_multi_tau_m(MsdPlan& plan, std::uint64_t m) {
  plan.lag.multi_tau_m = std::max<std::uint64_t>(m, 2);
}
// A value of 0 is raised to 1, so there is at least one level.
void msd_plan_set_multi_tau_levels(MsdPlan& plan, std::uint64_t levels) {
  plan.lag.multi_tau_levels = std::max<std::uint64_t>(levels, 1);
}

core::TrajResult<void> MsdPlan::init(const core::System& sys, Device) {
  // Stays false until the last step, so after an init that failed halfway process_chunk refuses
  // frames for the groups it holds.
  initialized_ = false;
  system_atoms_ = sys.n_atoms();
  auto g = build_groups(spec, sys);
  if (!g) return traj_fail(g.error());
  groups_ = std::move(*g);
  // Taken before a share cuts the list. inv_g_ and fft_result divide by this whole-run count,
  // which is why the sums of several shares can simply be added.
  groups_total_ = groups_.groups.size();
  absorbed_ = false;
  absorbed_frames_ = 0;
  absorbed_lags_.clear();
  absorbed_sums_.clear();
  type_ids_ = group_type_ids(groups_);
  // Like groups_total_, these counts cover the whole run and are not cut for a share, so a share's
  // per-type values are parts of the whole-run mean.
  type_counts_ = group_type_counts(groups_);
  // A type without groups keeps the inverse 0 and adds nothing, where 1 / 0 would give infinity.
  inv_type_counts_.assign(type_counts_.size(), 0.0);
  for (std::size_t t = 0; t < type_counts_.size(); ++t)
    if (type_counts_[t]) inv_type_counts_[t] = 1.0 / static_cast<double>(type_counts_[t]);
  inv_g_ = groups_total_ ? 1.0 / static_cast<double>(groups_total_) : 0.0;
  masses_ = system_masses(sys);
  inv_masses_ = group_inverse_masses(groups_, masses_);
  // Atom grouping reads the atoms' own positions.
  if (spec.group_by != GroupBy::Atom)
    if (auto r = refuse_weightless_groups("msd", spec, groups_, sys, inv_masses_, true,
                                          [](std::size_t) { return true; });
        !r)
      return r;
  const std::size_t T = type_counts_.size();
  // K is the number of column blocks: x, y, z, the axis if one is set, and the total. A block has
  // T type columns and one for all groups, so two types give 4 * 3 = 12 columns, or 5 * 3 = 15
  // with an axis.
  const std::size_t K = axis ? 5 : 4;
  LagOptions run_lag = lag;
  if (part_) {
    // The lag mode of the whole run, then the share's groups alone.
    shape_ = LagShape{groups_total_, 3, K * (T + 1), K * (T + 1), 0};
    // Sized for all groups just to pick the mode; it is reset to the share's size further down.
    // Shares that chose from their own sizes could end up in different modes, and absorb_partial
    // refuses such a mix. This has to come before the cut, because fft_run_bytes reads the length
    // of groups_.groups.
    series_.reset(groups_total_, 3, frame_hint);
    run_lag.lag_mode = resolve_auto_lag_mode(lag, frame_hint, series_.frame_len(),
                                             [this](std::size_t n) { return fft_run_bytes(n); });
    const auto [first, last] = part_range(groups_total_, part_->first, part_->second);
    // Keeps the entries from first up to but not including last. The tail goes first so that first
    // still points at the right entry: with 10 entries and the range 3 to 6, entries 6 to 9 are
    // dropped, then 0 to 2, leaving 3, 4 and 5.
    const auto cut = [&](auto& v) {
      v.erase(v.begin() + static_cast<std::ptrdiff_t>(last), v.end());
      v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(first));
    };
    // The lists indexed by group must be cut by the same range, or a group would be paired with
    // another one's type or mass.
    cut(groups_.groups);
    if (groups_.group_types) cut(*groups_.group_types);
    cut(type_ids_);
    cut(inv_masses_);
    const auto atoms = spec.selection.view();
    // With atom grouping the group range is applied to the selection as well, which relies on
    // group i being the selection's atom i.
    share_atoms_.clear();
    if (spec.group_by == GroupBy::Atom)
      share_atoms_.assign(atoms.begin() + static_cast<std::ptrdiff_t>(first),
                          atoms.begin() + static_cast<std::ptrdiff_t>(last));
  }
  // From here on G is the share's own number of groups, while groups_total_ still holds the run's.
  const std::size_t G = groups_.groups.size();
  clock_.frame_decimation = frame_decimation;
  clock_.tolerance = time_tolerance;
  clock_.reset();
  processed_ = 0;
  track_ = center_track_new(G);
  whole_ = spec.group_by == GroupBy::Atom ? WholeGroups{} : WholeGroups(groups_, sys);
  whole_.follow();  // a group of many molecules moves as their unwrapped mean
  sample_.assign(G * 3, 0.0f);
  profile_.reset_from_env();
  shape_ = LagShape{G, 3, K * (T + 1), K * (T + 1), 0};
  // Summed after the tracker, sample_ and whole_ have been set up, since their sizes enter the
  // total.
  shape_.state_bytes = add_sat(
      held_bytes(groups_.groups, type_ids_, type_counts_, inv_type_counts_, masses_, inv_masses_,
                 track_.prev_wrapped, track_.current, track_.prev_unwrapped,
                 track_.current_unwrapped, sample_),
      whole_.bytes());
  series_.reset(G, 3, frame_hint);
  // For a share, run_lag already carries the mode resolved from the whole run, so the share's
  // smaller size does not change it.
  auto mode = start_lag_run(
      run_lag, frame_hint, shape_, series_, [this](std::size_t n) { return fft_run_bytes(n); },
      "msd", corr_);
  if (!mode) return traj_fail(mode.error());
  mode_ = *mode;
  direct_ = spec.group_by == GroupBy::Atom;
  initialized_ = true;
  return {};
}

// Says whether the FFT over n frames uses the pooled form: fft_msd_pooled has to accept the sizes,
// and the stored series, the fixed memory and the pooled work memory must fit the limit together.
// The memory estimate and the actual transform both ask here, so for the same n they agree.
bool MsdPlan::fft_pooled(std::size_t n) const {
  const std::size_t G = groups_.groups.size(), T = type_counts_.size();
  if (!fft_msd_pooled(n, T, axis.has_value())) return false;
  const std::uint64_t all = add_sat(
      add_sat(series_.bytes_for(n), shape_.fixed_bytes()),
      fft_msd_bytes(n, G, T, axis.has_value(), lag_limit(lag), true));
  return all <= lag_memory_limit(lag);
}

// Estimates the memory of an FFT run of n frames. It is handed as a callback to the mode choice
// and to series_.push_within, and it reads groups_, type_counts_ and shape_, so those must be set
// first.
std::uint64_t MsdPlan::fft_run_bytes(std::size_t n) const {
  const std::size_t G = groups_.groups.size(), T = type_counts_.size();
  return add_sat(add_sat(series_.bytes_for(n), shape_.fixed_bytes()),
                 fft_msd_bytes(n, G, T, axis.has_value(), lag_limit(lag), fft_pooled(n)));
}

// Adds one pair of frames to a lag's row. s and o hold G triples of x, y, z, and their order does
// not matter because differences are squared. What is added is already a mean over groups;
// finalize_inner later divides by the number of pairs. Columns run block by block, so with two
// types the z value of type 1 sits at 2 * 3 + 1 = 7.
void MsdPlan::accumulate(std::size_t channel, const float* s, const float* o) {
  const std::size_t G = groups_.groups.size();
  const std::size_t T = type_counts_.size();
  // Here K is the index of the last block, one less than the block count of the same name in init.
  const std::size_t K = axis ? 4 : 3;  // total block
  double* row = corr_.row(channel);
  const std::array<double, 3> a = axis.value_or(std::array<double, 3>{0, 0, 0});
  // With a single type the sums stay in locals and the row is written once at the end, without
  // looking up type ids.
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
        // p is the displacement along the axis provided a has unit length; an axis of length 2
        // would make p * p four times too large.
        const double p = dx * a[0] + dy * a[1] + dz * a[2];
        qa += p * p;
      }
    }
    const double k0 = inv_type_counts_[0];
    // Slot 3 is the axis sum when there is an axis and the total otherwise. Without an axis the
    // loop ends at slot 3, so slot 4 is not read.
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
    // The total goes last: slot 3 without an axis, slot 4 behind the axis value with one.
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
  // A share can end up with no groups; it accepts chunks without looking at them.
  if (G == 0 || chunk.n_frames == 0) return {};
  // Per-atom grouping takes a chunk of the selected atoms, or whole frames.
  const std::size_t selected = part_ ? share_atoms_.size() : spec.selection.size();
  if (!(direct_ && chunk.n_atoms == selected) && chunk.n_atoms != system_atoms_)
    return traj_fail(
        TrajError::mismatch("msd plan expected full-atom chunk for non-atom grouping"));
  if (profile_.enabled) ++profile_.chunks;
  if (!initialized_) return traj_fail(TrajError::mismatch("msd grouping state not initialized"));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    auto lap = profile_.lap_start();
    std::optional<float> ct;
    if (chunk.time_ps && f < chunk.time_ps->size()) ct = (*chunk.time_ps)[f];
    // A frame the clock passes over reaches neither the tracker nor the correlator, so unwrapping
    // steps from one kept frame to the next.
    if (!clock_.next(ct)) continue;
    const auto direct =
        part_ ? std::span<const std::uint32_t>(share_atoms_) : spec.selection.view();
    track_frame_centers(track_, chunk, f, groups_, masses_, inv_masses_, length_scale,
                        direct_ ? std::optional(direct) : std::nullopt, whole_);
    profile_.lap(profile_.read_ns, lap);
    // Needs the centres that track_frame_centers has just stored. Without unwrapping, a group
    // crossing the box edge would seem to jump by a box length.
    unwrap_group_centers(track_, chunk.frame_box(f), length_scale);
    profile_.lap(profile_.unwrap_ns, lap);
    for (std::size_t i = 0; i < G; ++i)
      for (int c = 0; c < 3; ++c)
        sample_[3 * i + c] = static_cast<float>(track_.current_unwrapped[i][c]);
    if (mode_ == LagMode::Fft) {
      // Frames are just stored here and the pairs are formed at the end. The byte estimate goes
      // along so that a series outgrowing the limit can be refused while reading.
      if (auto r = series_.push_within(sample_, lag, "msd", shape_.outputs_per_lag,
                                       [this](std::size_t n) { return fft_run_bytes(n); });
          !r)
        return r;
    } else {
      // In the last lambda, lag is the lag number passed in and hides the member with the options.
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

// Passes the whole-run type counts and group total together with the share's own series, so the
// sums of shares add up without further weighting.
FftMsdResult MsdPlan::fft_result(std::size_t frames) {
  return fft_msd_correlate(series_, frames, groups_.groups.size(), type_ids_, type_counts_, axis,
                           dt_decimation, lag_limit(lag), fft_pooled(frames), groups_total_);
}

core::TrajResult<PlanOutput> MsdPlan::finalize_inner() {
  const std::size_t G = groups_.groups.size();
  // After absorbing partials the frame count comes from them, since this plan's own series_ and
  // processed_ need not have seen a frame.
  const std::uint64_t n =
      absorbed_ ? absorbed_frames_ : mode_ == LagMode::Fft ? series_.frames() : processed_;
  if (G == 0 || n < 2) {
    // No pair of frames: no lag, the columns as a run with lags has them.
    out::TimeSeries none;
    none.cols = shape_.outputs_per_lag;
    return PlanOutput{std::move(none)};
  }
  // Lags are counted in frames, and a single factor turns them into times, which holds just for
  // evenly spaced frames.
  if (!clock_.spacing.uniform)
    return traj_fail(TrajError::mismatch("msd requires uniform frame spacing for lag-time output"));
  const double unit = clock_.unit();
  out::TimeSeries ts;
  if (mode_ == LagMode::Fft) {
    FftMsdResult r;
    if (absorbed_) {
      r.lags = absorbed_lags_;
      r.sums = absorbed_sums_;
      r.columns = absorbed_columns_;
    } else {
      try {
        r = fft_result(static_cast<std::size_t>(n));
      } catch (const std::bad_alloc&) {
        return traj_fail(TrajError::invalid("msd fft allocation failed"));
      }
    }
    ts.cols = r.columns;
    ts.rows = r.lags.size();
    ts.time.reserve(ts.rows);
    // With a unit of 2.0, lag 5 is written as time 10.0.
    for (std::uint64_t lag : r.lags)
      ts.time.push_back(static_cast<float>(static_cast<double>(lag) * unit));
    ts.data.reserve(r.sums.size());
    // These values are written as they are, while the rows of corr_ below still have to be divided
    // by their pair count.
    for (double v : r.sums) ts.data.push_back(static_cast<float>(v));
  } else {
    // A lag never reached (no pair of frames that far apart) has no row.
    ts.cols = corr_.outputs_per_lag;
    ts.time.reserve(corr_.reached_lags());
    ts.data.reserve(corr_.reached_lags() * ts.cols);
    // A row holds the sum over its pairs of frames: a value of 12 from 4 pairs is written as 3.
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

// Packs this share's sums under the names absorb_partial reads. Uneven frame spacing is passed on
// as a flag here and refused by the finalize of the plan that absorbs it.
core::TrajResult<PlanPartial> MsdPlan::take_partial() {
  PlanPartial p;
  const std::uint64_t n = mode_ == LagMode::Fft ? series_.frames() : processed_;
  p.put("groups", std::uint64_t{groups_.groups.size()});
  p.put("frames", n);
  p.put("mode", static_cast<std::uint64_t>(mode_));
  p.put("uniform", std::uint64_t{clock_.spacing.uniform ? 1u : 0u});
  p.put("time_unit", clock_.unit());
  if (mode_ == LagMode::Fft) {
    FftMsdResult r;
    try {
      // A share without groups skips the transform and sends empty arrays; absorb_partial returns
      // on its zero group count before reading them.
      if (!groups_.groups.empty()) r = fft_result(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
      return traj_fail(TrajError::invalid("msd fft allocation failed"));
    }
    p.put("columns", std::uint64_t{r.columns});
    p.put("fft_lags", std::move(r.lags));
    p.put("fft_sums", std::move(r.sums));
  } else {
    put_lag_sums(corr_, p);
  }
  return p;
}

// Adds one share's result to this plan. The first share with groups sets the mode, frame count and
// time unit, and later ones must agree with it. shape_ has to be set by init beforehand.
core::TrajResult<void> MsdPlan::absorb_partial(const PlanPartial& part) {
  const PartialReader in(part, "msd");
  auto groups = in.count("groups");
  if (!groups) return traj_fail(groups.error());
  auto frames = in.count("frames");
  if (!frames) return traj_fail(frames.error());
  auto mode = in.count("mode");
  if (!mode) return traj_fail(mode.error());
  auto uniform = in.count("uniform");
  if (!uniform) return traj_fail(uniform.error());
  auto unit = in.number("time_unit");
  if (!unit) return traj_fail(unit.error());
  // Returns before absorbed_ is set, so an empty share does not fix the mode or lags that later
  // shares are compared with.
  if (*groups == 0) return {};  // a share without groups
  const auto lag_mode = static_cast<LagMode>(*mode);
  if (absorbed_ &&
      (*frames != absorbed_frames_ || lag_mode != mode_ || (*uniform != 0) != clock_.spacing.uniform ||
       *unit != clock_.unit()))
    return traj_fail(TrajError::mismatch("msd partials do not match: they were run over different frames"));
  if (lag_mode == LagMode::Fft) {
    auto columns = in.count("columns");
    if (!columns) return traj_fail(columns.error());
    auto lags = in.counts("fft_lags");
    if (!lags) return traj_fail(lags.error());
    // The reader is given the expected length, lags times columns: 100 lags of 12 columns need
    // 1200 sums.
    auto sums = in.sums("fft_sums", (*lags)->size() * *columns);
    if (!sums) return traj_fail(sums.error());
    if (!absorbed_) {
      absorbed_lags_ = **lags;
      absorbed_sums_ = **sums;
      absorbed_columns_ = static_cast<std::size_t>(*columns);
    } else if (**lags != absorbed_lags_ || *columns != absorbed_columns_) {
      return traj_fail(TrajError::mismatch("msd partials do not match: they were run over different frames"));
    } else if (auto r = add_into(absorbed_sums_, **sums, "msd"); !r) {
      return r;
    }
  } else {
    // init may have settled on FFT mode for this plan, so the column count is set here from
    // shape_.
    corr_.outputs_per_lag = shape_.outputs_per_lag;
    if (auto r = absorb_lag_sums(corr_, in, !absorbed_, "msd"); !r) return r;
  }
  // Reached after the checks have passed. The clock is filled in by hand because finalize_inner
  // takes spacing and time unit from it, and the next partial is compared with it.
  mode_ = lag_mode;
  absorbed_frames_ = *frames;
  processed_ = *frames;
  clock_.spacing.uniform = *uniform != 0;
  clock_.spacing.dt_known = true;
  clock_.spacing.dt = *unit;
  absorbed_ = true;
  return {};
}

}  // namespace sylo::engine
