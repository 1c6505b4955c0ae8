/*
 * Implements three time correlations over a selection: velocities, the displacements of two
 * selection centres, and per-atom displacements. Each plan reduces a frame to a flat float sample
 * and pushes it either to a streaming correlator or, in fft mode, to a stored series that is
 * transformed at the end. Both routes leave their lag sums and counts in corr_, so one routine
 * writes the rows. The velocity and per-atom plans can also run on shares of the atoms: set_part
 * narrows the selection before init, take_partial exports the raw sums and absorb_partial adds
 * them up before finalize divides.
 */
#include "sylo/engine/plans/analysis/correlation.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "sylo/core/source.hpp"
#include "sylo/engine/correlators/fft.hpp"
#include "sylo/engine/plans/geometry/common.hpp"

namespace sylo::engine {

namespace {

using core::traj_fail;
using core::TrajError;

// Share i of n of a selection's atoms, in order.
core::Selection selection_share(const core::Selection& s, std::size_t i, std::size_t n) {
  // The range is half open: last is one past the final atom of the share.
  const auto [first, last] = part_range(s.size(), i, n);
  const auto all = s.view();
  return core::selection_from_indices(
      s.text, std::vector<std::uint32_t>(all.begin() + static_cast<std::ptrdiff_t>(first),
                                         all.begin() + static_cast<std::ptrdiff_t>(last)));
}

// The partial of a one-column correlation over a share of atoms: the share's
// atom count, its frame count and its lag sums.
PlanPartial share_partial(std::size_t atoms, std::uint64_t frames, const LagCorrelator& c) {
  PlanPartial p;
  p.put("atoms", std::uint64_t{atoms});
  p.put("frames", frames);
  put_lag_sums(c, p);
  return p;
}

// Absorbs such a partial: shares run over the same frames; one without atoms
// says nothing.
core::TrajResult<void> absorb_share(const PlanPartial& part, std::string_view plan,
                                    LagCorrelator& corr, bool& absorbed, std::uint64_t& frames) {
  const PartialReader in(part, plan);
  auto atoms = in.count("atoms");
  if (!atoms) return traj_fail(atoms.error());
  auto n = in.count("frames");
  if (!n) return traj_fail(n.error());
  // Leaves before the frame comparison, so a share that got no atoms cannot cause a mismatch.
  if (*atoms == 0) return {};
  if (auto r = absorb_lag_sums(corr, in, !absorbed, plan); !r) return r;
  if (absorbed && *n != frames)
    return traj_fail(TrajError::mismatch(
        fmt::format("{} partials do not match: they were run over different frames", plan)));
  frames = *n;
  absorbed = true;
  return {};
}

// Rows of a one-column correlation: value = sums / (count * per); a lag
// never reached has no row.
void append_lag_rows(const LagCorrelator& c, double per, double divisor, out::TimeSeries& ts) {
  ts.time.reserve(ts.time.size() + c.reached_lags());
  ts.data.reserve(ts.data.size() + c.reached_lags());
  for (std::size_t j = 0; j < c.channels(); ++j) {
    const std::uint64_t n = c.counts[j];
    if (n == 0) continue;
    ts.time.push_back(static_cast<float>(c.lags[j]));
    ts.data.push_back(static_cast<float>(c.row(j)[0] / (static_cast<double>(n) * per) / divisor));
  }
  ts.rows = ts.time.size();
  ts.cols = 1;
}

// The streaming correlator of a one-column correlation of `items` x
// `components` samples, checked against the budget and built; the fft mode
// stores its series instead and builds none.
core::TrajResult<void> plain_correlator(const LagOptions& lag, LagMode mode, std::size_t items,
                                        std::size_t components, std::uint64_t state_bytes,
                                        std::optional<std::size_t> frames, std::string_view plan,
                                        LagCorrelator& corr) {
  // Cleared first, so an fft run or a failed check does not keep the sums of an earlier run.
  corr = LagCorrelator{};
  if (mode == LagMode::Fft) return {};
  const LagShape shape{items, components, 1, 1, state_bytes};
  // The check comes before the build, so a correlator over the budget is refused without being
  // allocated.
  if (auto r = check_lag_correlator(lag, mode, shape, frames, plan); !r) return r;
  corr = build_lag_correlator(lag, mode, shape, false, frames);
  return {};
}

// All an fft run over `frames` stored frames allocates: the series and
// `fixed`, one transform and its spectra, one component's series, the lag
// sums and their rows.
std::uint64_t fft_series_bytes(const FrameSeries& series, std::uint64_t fixed, std::size_t frames,
                               const LagOptions& lag) {
  std::uint64_t b = add_sat(series.bytes_for(frames), fixed);
  if (frames < 2) return b;
  // A real series of padded length N has N/2 + 1 distinct spectrum values, the rest being their
  // conjugates.
  const std::uint64_t H = FftCorrelator::padded_length(frames) / 2 + 1;
  const std::uint64_t kept = std::min<std::uint64_t>(frames - 1, lag_limit(lag));
  b = add_sat(b, mul_sat(H, 16));
  b = add_sat(b, mul_sat(4 * frames, 8));
  b = add_sat(b, fft_correlator_bytes(frames));
  return add_sat(b, mul_sat(kept, 40));
}

// The series of an fft run, sized and, for a known frame count, checked.
core::TrajResult<void> start_fft_series(const LagOptions& lag, std::size_t items,
                                        std::size_t components, std::uint64_t fixed,
                                        std::optional<std::size_t> frames, std::string_view plan,
                                        FrameSeries& series) {
  series.reset(items, components, frames);
  // Without a known frame count nothing can be estimated yet; push_within then applies the same
  // estimate as the series grows.
  if (!frames) return {};
  return series.check(lag, plan, *frames, fft_series_bytes(series, fixed, *frames, lag), 1);
}

}  // namespace

// Coordinates are indexed by system atom number, so coords must cover the full system. An atom
// beyond the end of the mass table weighs nothing, and an empty selection or a zero total weight
// returns the origin, which avoids dividing by zero.
std::array<double, 3> center_of_selection_in_coords(std::span<const core::Float4> coords,
                                                    std::span<const std::uint32_t> sel,
                                                    const core::System& sys, bool mass_weighted) {
  // Sums are kept in double because many float coordinates are added.
  double sx = 0, sy = 0, sz = 0, sw = 0;
  const auto& mass = sys.atoms.mass;
  for (std::uint32_t a : sel) {
    const double w = mass_weighted ? (a < mass.size() ? static_cast<double>(mass[a]) : 0.0) : 1.0;
    const core::Float4& p = coords[a];
    sx += w * p.x;
    sy += w * p.y;
    sz += w * p.z;
    sw += w;
  }
  if (sel.empty() || sw == 0.0) return {0.0, 0.0, 0.0};
  return {sx / sw, sy / sw, sz / sw};
}

std::array<double, 3> center_of_selection_in_frame(const core::FrameChunk& chunk, std::size_t frame,
                                                   std::span<const std::uint32_t> sel,
                                                   const core::System& sys, bool mass_weighted) {
  return center_of_selection_in_coords(chunk.frame_coords(frame), sel, sys, mass_weighted);
}

// ---- velocity autocorrelation ---------------------------------------------

core::TrajResult<void> VelocityAutoCorrPlan::init(const core::System& sys, Device) {
  const std::size_t n = selection.size();
  if (auto r = core::io_check_selection_bounds(selection.view(), sys.n_atoms()); !r) return r;
  // fall_back_ is a request left by fallback_warning after a failed run. Exchanging it with false
  // uses it up, so it switches one run to positions and does not stick to the plan.
  from_positions_ = velocities == VelocitySource::Positions || std::exchange(fall_back_, false);
  turned_ = false;
  delivered_ = 0;
  missing_frame_.reset();
  vel_.assign(3 * n, 0.0f);
  prev_.assign(3 * n, 0.0f);
  have_prev_ = false;
  prev_time_.reset();
  square_total_ = 0.0;
  velocity_frames_ = 0;
  absorbed_ = false;
  fft_done_ = false;
  corr_ = LagCorrelator{};
  series_.reset(n, 3, frame_hint);
  if (n > 0) {
    // vel_ and prev_ must have their full size here, since their bytes are part of the memory
    // estimate.
    shape_ = LagShape{n, 3, 1, 1, held_bytes(vel_, prev_)};
    auto mode = start_lag_run(
        lag, frame_hint, shape_, series_, [this](std::size_t f) { return fft_run_bytes(f); },
        "velocity autocorr", corr_);
    if (!mode) return traj_fail(mode.error());
    mode_ = *mode;
  }
  return {};
}

// Must follow what fft_lag_sums and finalize allocate; a buffer added there needs a term here, or
// the budget check lets through runs that are too large.
std::uint64_t VelocityAutoCorrPlan::fft_run_bytes(std::size_t frames) const {
  std::uint64_t b = add_sat(series_.bytes_for(frames), shape_.fixed_bytes());
  if (frames < 2) return b;
  const std::uint64_t H = FftCorrelator::padded_length(frames) / 2 + 1;
  const std::uint64_t kept = std::min<std::uint64_t>(frames - 1, lag_limit(lag));
  b = add_sat(b, mul_sat(H, 8));           // the pooled spectrum
  b = add_sat(b, mul_sat(2 * frames, 8));  // one component's series, the lag sums
  b = add_sat(b, fft_correlator_bytes(frames));
  b = add_sat(b, mul_sat(kept, add_sat(16, mul_sat(shape_.outputs_per_lag, 8))));
  return add_sat(b, mul_sat(kept + 1, shape_.row_bytes()));
}

// Turns a count of delivered frames into a frame number for messages, from the explicit list when
// it reaches that far and otherwise as an offset from first_frame_.
std::size_t VelocityAutoCorrPlan::frame_number(std::uint64_t ordinal) const {
  if (ordinal < frame_numbers_.size()) return frame_numbers_[static_cast<std::size_t>(ordinal)];
  return first_frame_ + static_cast<std::size_t>(ordinal);
}

// Speaks only in Auto mode after a frame without velocities, in two cases: the run succeeded after
// turning to positions at its first frame, or it failed later while still reading velocities. The
// second case also has a side effect: it sets fall_back_, so the next init starts from positions.
std::optional<std::string> VelocityAutoCorrPlan::fallback_warning(bool failed) {
  if (velocities != VelocitySource::Auto || !missing_frame_ || (failed && from_positions_) ||
      (!failed && !turned_))
    return std::nullopt;
  if (failed) fall_back_ = true;
  return fmt::format(
      "velocity autocorr: frame {} holds no velocities, so the velocities are differences of "
      "positions over every frame (velocities=\"positions\"; \"file\" refuses such a frame)",
      frame_number(*missing_frame_));
}

// Counts the frame and passes vel_ on; both velocity sources end here, so velocity_frames_ is the
// number of samples behind square_total_.
core::TrajResult<void> VelocityAutoCorrPlan::push_velocities() {
  ++velocity_frames_;
  if (mode_ == LagMode::Fft)
    return series_.push_within(vel_, lag, "velocity autocorr", shape_.outputs_per_lag,
                               [this](std::size_t f) { return fft_run_bytes(f); });
  corr_.push(vel_, PlainVisitor{&corr_, vel_.size()});
  return {};
}

core::TrajResult<void> VelocityAutoCorrPlan::process_chunk(const core::FrameChunk& chunk,
                                                           const core::System& sys, Device) {
  const auto sel = selection.view();
  const std::size_t n = sel.size();
  if (n == 0) return {};
  if (chunk.n_atoms != sys.n_atoms())
    return traj_fail(TrajError::mismatch("velocity autocorr expects full-atom chunks"));
  std::size_t f0 = 0;
  if (!from_positions_) {
    // The file's velocities: a frame without them (none in the chunk, or
    // the missing-row marker) ends the run, or in Auto mode, where it is
    // the first frame, turns it to positions from that frame on.
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
      const std::uint64_t ordinal = delivered_++;
      // The array must reach the end of row f: with 10 atoms, frame 2 needs at least 30 entries. A
      // shorter array is treated as a frame without velocities.
      const core::Float3* rows =
          chunk.velocities && chunk.velocities->size() >= (f + 1) * chunk.n_atoms
              ? chunk.velocities->data() + f * chunk.n_atoms
              : nullptr;
      double sq = 0.0;
      for (std::size_t k = 0; rows && k < n; ++k) {
        const core::Float3& v = rows[sel[k]];
        // One non-finite component among the selected atoms marks the whole frame as missing.
        // Clearing rows also ends the loop; vel_ may be half written by then, but it is not
        // pushed.
        if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) rows = nullptr;
        else {
          vel_[3 * k] = v.x, vel_[3 * k + 1] = v.y, vel_[3 * k + 2] = v.z;
          for (int c = 0; c < 3; ++c)
            sq += static_cast<double>(vel_[3 * k + c]) * static_cast<double>(vel_[3 * k + c]);
        }
      }
      if (!rows) {
        missing_frame_ = ordinal;
        // Switching is possible only at the very first frame, when nothing has been pushed yet.
        // Later the correlator would mix file velocities with differences of positions, so the run
        // fails instead.
        if (velocities == VelocitySource::Auto && ordinal == 0) {
          from_positions_ = turned_ = true;
          f0 = f;
          break;
        }
        return traj_fail(TrajError::mismatch(fmt::format(
            "velocity autocorr: frame {} holds no velocities (velocities=\"{}\")",
            frame_number(ordinal), velocities == VelocitySource::File ? "file" : "auto")));
      }
      // Added once the whole frame has proved valid, so a rejected frame leaves no part of itself
      // in the total.
      square_total_ += sq;
      if (auto r = push_velocities(); !r) return r;
    }
    if (!from_positions_) return {};
  }
  for (std::size_t f = f0; f < chunk.n_frames; ++f) {
    double dt = fallback_dt;
    std::optional<double> t;
    if (chunk.time_ps && f < chunk.time_ps->size()) t = static_cast<double>((*chunk.time_ps)[f]);
    // Uses the real time step when both times are known and increasing: 2.0 after 1.5 gives 0.5.
    // Otherwise fallback_dt applies, and a zero or non-finite value becomes 1 so the division
    // below is defined.
    if (t && prev_time_ && *t > *prev_time_) dt = *t - *prev_time_;
    if (!std::isfinite(dt) || dt == 0.0) dt = 1.0;
    const float step = static_cast<float>(dt);
    const auto frame = chunk.frame_coords(f);
    // The first frame only fills prev_, so a run over N frames yields N - 1 velocities. Since
    // prev_ outlives the call, the first frame of a later chunk still forms a velocity with the
    // last one before it.
    const bool formed = have_prev_;
    const JumpCell cell = jump_cell(chunk.frame_box(f), 1.0);
    double sq = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      const core::Float4& p = frame[sel[k]];
      const float x[3] = {p.x, p.y, p.z};
      if (formed) {
        // The step between consecutive frames, less any periodic jump.
        float step_xyz[3];
        Vec3d d;
        for (int c = 0; c < 3; ++c) {
          step_xyz[c] = x[c] - prev_[3 * k + c];
          d[c] = static_cast<double>(x[c]) - static_cast<double>(prev_[3 * k + c]);
        }
        // The double difference replaces the float one only when a jump was removed; other atoms
        // keep the plain float subtraction.
        if (remove_periodic_jump(cell, d))
          for (int c = 0; c < 3; ++c) step_xyz[c] = static_cast<float>(d[c]);
        for (int c = 0; c < 3; ++c) {
          const float v = step_xyz[c] / step;
          vel_[3 * k + c] = v;
          sq += static_cast<double>(v) * static_cast<double>(v);
        }
      }
      // Stores the position as read, without jump correction, because the next step is again taken
      // between raw coordinates.
      for (int c = 0; c < 3; ++c) prev_[3 * k + c] = x[c];
    }
    if (t) prev_time_ = t;
    have_prev_ = true;
    if (!formed) continue;
    square_total_ += sq;
    if (auto r = push_velocities(); !r) return r;
  }
  return {};
}

// Fills corr_ from the stored series once; fft_done_ makes further calls harmless, and in the
// streaming modes the function does nothing because corr_ is already filled.
void VelocityAutoCorrPlan::fft_lag_sums() {
  if (fft_done_ || mode_ != LagMode::Fft) return;
  fft_done_ = true;
  // Σ_f v(f)·v(f + τ) over every atom and component: their power spectra
  // pooled, one inverse transform.
  const std::size_t F = series_.frames(), len = series_.frame_len();
  corr_ = LagCorrelator{};
  corr_.outputs_per_lag = 1;
  if (F < 2) return;
  // The padding keeps the circular correlation of the transform from wrapping late frames onto
  // early ones.
  const std::size_t N = FftCorrelator::padded_length(F);
  std::vector<double> power(N / 2 + 1, 0.0), comp(F), sums(F);
  FftCorrelator fft;
  // The inverse transform is linear, so adding up power spectra first gives the same lag sums as
  // transforming back each component on its own, for the cost of one inverse.
  for (std::size_t j = 0; j < len; ++j) {
    for (std::size_t f = 0; f < F; ++f) comp[f] = static_cast<double>(series_.frame(f)[j]);
    fft.add_power(comp, N, power);
  }
  fft.lag_sums_of_power(power, N, sums);
  const std::uint64_t last = std::min<std::uint64_t>(F - 1, lag_limit(lag));
  // Lag 0 is left out; finalize takes it from square_total_.
  for (std::uint64_t tau = 1; tau <= last; ++tau) {
    corr_.lags.push_back(tau);
    corr_.counts.push_back(F - tau);
    corr_.sums.push_back(sums[static_cast<std::size_t>(tau)]);
  }
}

core::TrajResult<PlanOutput> VelocityAutoCorrPlan::finalize() {
  const std::size_t n = selection.size();
  out::TimeSeries ts;
  ts.cols = 1;
  if (n == 0) return PlanOutput{std::move(ts)};
  // Mean squared velocity per atom, which is the value at lag 0. A total of 60 over 5 frames and 4
  // atoms gives 3.
  const double c = velocity_frames_ ? square_total_ / static_cast<double>(velocity_frames_) /
                                          static_cast<double>(n)
                                    : 0.0;
  // Falls back to 1 when every velocity was zero, so normalizing does not divide by zero.
  const double d = normalize && c > 0.0 ? c : 1.0;
  // After absorbing, corr_ holds the sums of the shares, and computing from this plan's own series
  // would overwrite them.
  if (!absorbed_) fft_lag_sums();
  if (include_zero) {
    ts.time.push_back(0.0f);
    ts.data.push_back(static_cast<float>(c / d));
  }
  append_lag_rows(corr_, static_cast<double>(n), d, ts);
  return PlanOutput{std::move(ts)};
}

// Has to come before init, which sizes the buffers and the correlator from the selection.
void VelocityAutoCorrPlan::set_part(std::size_t i, std::size_t n) {
  selection = selection_share(selection, i, n);
}

// In fft mode the lag sums do not exist until they are computed here; in the streaming modes they
// are exported as they stand. Values are raw sums, not averages, so shares of different size can
// simply be added.
core::TrajResult<PlanPartial> VelocityAutoCorrPlan::take_partial() {
  fft_lag_sums();
  PlanPartial p = share_partial(selection.size(), velocity_frames_, corr_);
  p.put("square_total", square_total_);
  return p;
}

core::TrajResult<void> VelocityAutoCorrPlan::absorb_partial(const PlanPartial& part) {
  // Read before anything is absorbed, so a partial lacking this value leaves the sums unchanged.
  auto square = PartialReader(part, "velocity autocorr").number("square_total");
  if (!square) return core::traj_fail(square.error());
  if (mode_ == LagMode::Fft) corr_.outputs_per_lag = 1;
  if (auto r = absorb_share(part, "velocity autocorr", corr_, absorbed_, velocity_frames_); !r)
    return r;
  square_total_ += *square;
  return {};
}

// ---- cross-correlation ----------------------------------------------------

namespace {

// Advances the per-atom unwrapped path of a selection by one frame and
// returns the centre of the unwrapped positions (weights as in
// center_of_selection_in_coords).
std::array<double, 3> unwrapped_center(CenterTrack& track, std::span<const core::Float4> frame,
                                       const JumpCell& cell, std::span<const std::uint32_t> sel,
                                       const core::System& sys, bool mass_weighted) {
  const std::size_t n = sel.size();
  for (std::size_t i = 0; i < n; ++i) {
    const core::Float4& p = frame[sel[i]];
    track.current[i] = {static_cast<double>(p.x), static_cast<double>(p.y),
                        static_cast<double>(p.z)};
  }
  // The first frame defines the start of the path: unwrapped and wrapped positions coincide there.
  if (!track.started) {
    track.prev_wrapped = track.current;
    track.current_unwrapped = track.current;
    track.started = true;
  } else {
    // Each atom is unwrapped on its own before averaging, because one atom crossing a boundary
    // would otherwise shift the centre by a fraction of the box. In a box of 10, a move from 9.8
    // to 0.1 is a step of -9.7, or +0.3 without the jump, so the path goes on to 10.1.
    for (std::size_t i = 0; i < n; ++i) {
      Vec3d d;
      for (int c = 0; c < 3; ++c) d[c] = track.current[i][c] - track.prev_wrapped[i][c];
      remove_periodic_jump(cell, d);
      for (int c = 0; c < 3; ++c) track.current_unwrapped[i][c] += d[c];
      // The next step is measured from the wrapped position; storing the unwrapped one here would
      // count earlier jumps again.
      track.prev_wrapped[i] = track.current[i];
    }
  }
  double sx = 0, sy = 0, sz = 0, sw = 0;
  const auto& mass = sys.atoms.mass;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t a = sel[i];
    const double w = mass_weighted ? (a < mass.size() ? static_cast<double>(mass[a]) : 0.0) : 1.0;
    const Vec3d& u = track.current_unwrapped[i];
    sx += w * u[0];
    sy += w * u[1];
    sz += w * u[2];
    sw += w;
  }
  if (n == 0 || sw == 0.0) return {0.0, 0.0, 0.0};
  return {sx / sw, sy / sw, sz / sw};
}

}  // namespace

CrossCorrelationPlan cross_correlation_plan_new(core::Selection a, core::Selection b,
                                                bool reference_frame0, bool mass_weighted) {
  CrossCorrelationPlan p;
  p.sel_a = std::move(a);
  p.sel_b = std::move(b);
  p.reference_frame0 = reference_frame0;
  p.mass_weighted = mass_weighted;
  return p;
}

// Clears the references and tracks, then checks the selections before anything uses them as
// indices. initialized_ turns true only at the end, and process_chunk takes a reference from the
// first frame only when it is set.
core::TrajResult<void> CrossCorrelationPlan::init(const core::System& sys, Device) {
  initialized_ = false;
  ref_a_.reset();
  ref_b_.reset();
  track_a_ = center_track_new(sel_a.size());
  track_b_ = center_track_new(sel_b.size());
  sample_ = {};
  stored_ = 0;
  if (auto r = core::io_check_selection_bounds(sel_a.view(), sys.n_atoms()); !r) return r;
  if (auto r = core::io_check_selection_bounds(sel_b.view(), sys.n_atoms()); !r) return r;
  for (const auto* s : {&sel_a, &sel_b})
    if (auto r = refuse_weightless("xcorr", *s, sys, mass_weighted, kUnweightedHint, 0.0); !r)
      return r;
  // The reference centres come from the topology here; otherwise they stay empty until the first
  // chunk with frames arrives.
  if (!reference_frame0) {
    if (!sys.positions0 || sys.positions0->size() < sys.n_atoms())
      return traj_fail(TrajError::mismatch("no topology reference coords"));
    ref_a_ = center_of_selection_in_coords(*sys.positions0, sel_a.view(), sys, mass_weighted);
    ref_b_ = center_of_selection_in_coords(*sys.positions0, sel_b.view(), sys, mass_weighted);
  }
  // Auto means multi-tau for this plan, whatever frame_hint says.
  mode_ = lag.lag_mode == LagMode::Auto ? LagMode::MultiTau : lag.lag_mode;
  auto track_bytes = [](const CenterTrack& t) {
    return held_bytes(t.prev_wrapped, t.current, t.prev_unwrapped, t.current_unwrapped);
  };
  const std::uint64_t state = add_sat(track_bytes(track_a_), track_bytes(track_b_));
  // A sample is one item of six components: the displacement of centre a, then that of centre b.
  if (auto r = plain_correlator(lag, mode_, 1, 6, state, frame_hint, "xcorr", corr_); !r) return r;
  if (mode_ == LagMode::Fft)
    if (auto r = start_fft_series(lag, 1, 6, state, frame_hint, "xcorr", series_); !r) return r;
  initialized_ = true;
  return {};
}

core::TrajResult<void> CrossCorrelationPlan::process_chunk(const core::FrameChunk& chunk,
                                                           const core::System& sys, Device) {
  if (sel_a.empty() || sel_b.empty()) return {};
  if (chunk.n_atoms != sys.n_atoms())
    return traj_fail(TrajError::mismatch("xcorr expects full-atom chunks"));
  if (initialized_ && reference_frame0 && !ref_a_) {
    // A chunk without frames cannot give a reference, so the choice waits for the next one.
    if (chunk.n_frames == 0) return {};
    // The track starts from the same raw coordinates, so the first sample of such a run is zero
    // for both centres.
    ref_a_ = center_of_selection_in_frame(chunk, 0, sel_a.view(), sys, mass_weighted);
    ref_b_ = center_of_selection_in_frame(chunk, 0, sel_b.view(), sys, mass_weighted);
  }
  if (!ref_a_ || !ref_b_) return traj_fail(TrajError::mismatch("reference not initialized"));
  auto visit = [this](std::size_t c, const float* x, const float* y) {
    // Takes a from one sample and b from the other. Unlike an autocorrelation this is not
    // symmetric, so swapping x and y would reverse the sign of the lag.
    corr_.row(c)[0] += static_cast<double>(x[0] * y[3]) + static_cast<double>(x[1] * y[4]) +
                       static_cast<double>(x[2] * y[5]);
  };
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const JumpCell cell = jump_cell(chunk.frame_box(f), 1.0);
    const auto frame = chunk.frame_coords(f);
    // Must run for each frame in order, since each call advances the track by one step.
    const auto ca = unwrapped_center(track_a_, frame, cell, sel_a.view(), sys, mass_weighted);
    const auto cb = unwrapped_center(track_b_, frame, cell, sel_b.view(), sys, mass_weighted);
    for (int c = 0; c < 3; ++c) {
      sample_[c] = static_cast<float>(ca[c] - (*ref_a_)[c]);
      sample_[3 + c] = static_cast<float>(cb[c] - (*ref_b_)[c]);
    }
    if (mode_ == LagMode::Fft) {
      const std::uint64_t state = add_sat(
          held_bytes(track_a_.prev_wrapped, track_a_.current, track_a_.prev_unwrapped,
                     track_a_.current_unwrapped),
          held_bytes(track_b_.prev_wrapped, track_b_.current, track_b_.prev_unwrapped,
                     track_b_.current_unwrapped));
      if (auto r = series_.push_within(
              sample_, lag, "xcorr", 1,
              [&](std::size_t n) { return fft_series_bytes(series_, state, n, lag); });
          !r)
        return r;
      ++stored_;
    } else {
      corr_.push(sample_, visit);
    }
  }
  return {};
}

core::TrajResult<PlanOutput> CrossCorrelationPlan::finalize() {
  out::TimeSeries ts;
  if (mode_ == LagMode::Fft) {
    // Σ_t a(t + τ)·b(t), one transform per component.
    const std::size_t F = series_.frames();
    // Built anew from the series on each call, so finalizing twice does not double the sums.
    corr_ = LagCorrelator{};
    corr_.outputs_per_lag = 1;
    if (F >= 2) {
      std::vector<double> a(F), b(F), out(F), sums(F, 0.0);
      FftCorrelator fft;
      for (std::size_t k = 0; k < 3; ++k) {
        for (std::size_t f = 0; f < F; ++f) {
          a[f] = static_cast<double>(series_.frame(f)[k]);
          b[f] = static_cast<double>(series_.frame(f)[3 + k]);
        }
        // The first argument is the one at the earlier time, so passing b first makes a the later
        // series, as in the sum above.
        fft.correlate(b, a, out);
        for (std::size_t t = 0; t < F; ++t) sums[t] += out[t];
      }
      const std::uint64_t last = std::min<std::uint64_t>(F - 1, lag_limit(lag));
      for (std::uint64_t tau = 1; tau <= last; ++tau) {
        corr_.lags.push_back(tau);
        corr_.counts.push_back(F - tau);
        corr_.sums.push_back(sums[static_cast<std::size_t>(tau)]);
      }
    }
  }
  // There is one pair of centres, so the sums are divided only by the number of origins; no
  // zero-lag row or normalization is added.
  append_lag_rows(corr_, 1.0, 1.0, ts);
  return PlanOutput{std::move(ts)};
}

// ---- atomic displacement correlation -------------------------------------

core::TrajResult<void> AtomicCorrelationPlan::init(const core::System& sys, Device) {
  initialized_ = false;
  reference_.reset();
  const auto sel = selection.view();
  if (auto r = core::io_check_selection_bounds(sel, sys.n_atoms()); !r) return r;
  // Keeps reference positions in selection order, so entry j belongs to sel[j] and not to atom j.
  // With reference_frame0 they are taken from the first frame processed.
  if (!reference_frame0) {
    if (!sys.positions0 || sys.positions0->size() < sys.n_atoms())
      return traj_fail(TrajError::mismatch("no topology reference coords"));
    std::vector<core::Float4> ref;
    ref.reserve(sel.size());
    for (std::uint32_t a : sel) ref.push_back((*sys.positions0)[a]);
    reference_ = std::move(ref);
  }
  const std::size_t n = sel.size();
  disp_.assign(3 * n, 0.0f);
  stored_ = 0;
  absorbed_ = false;
  corr_ = LagCorrelator{};
  if (n > 0) {
    mode_ = lag.lag_mode == LagMode::Auto ? LagMode::MultiTau : lag.lag_mode;
    // Counts the reference positions even when they have not been read yet, so the budget check
    // covers them from the start.
    const std::uint64_t state = add_sat(held_bytes(disp_), mul_sat(n, sizeof(core::Float4)));
    if (auto r = plain_correlator(lag, mode_, n, 3, state, frame_hint, "atomiccorr", corr_); !r)
      return r;
    if (mode_ == LagMode::Fft)
      if (auto r = start_fft_series(lag, n, 3, state, frame_hint, "atomiccorr", series_); !r)
        return r;
  }
  fft_done_ = false;
  initialized_ = true;
  return {};
}

core::TrajResult<void> AtomicCorrelationPlan::process_chunk(const core::FrameChunk& chunk,
                                                            const core::System& sys, Device) {
  const auto sel = selection.view();
  const std::size_t n = sel.size();
  if (n == 0) return {};
  if (chunk.n_atoms != sys.n_atoms())
    return traj_fail(TrajError::mismatch("atomiccorr expects full-atom chunks"));
  // Runs once: later chunks find reference_ filled and measure from the same first frame.
  if (initialized_ && reference_frame0 && !reference_) {
    if (chunk.n_frames == 0) return {};
    const auto first = chunk.frame_coords(0);
    std::vector<core::Float4> ref;
    ref.reserve(n);
    for (std::uint32_t a : sel) ref.push_back(first[a]);
    reference_ = std::move(ref);
  }
  if (!reference_) return traj_fail(TrajError::mismatch("reference not initialized"));
  const auto& ref = *reference_;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto frame = chunk.frame_coords(f);
    // Writes x, y, z per atom in selection order; the same buffer is reused for every frame.
    for (std::size_t j = 0; j < n; ++j) {
      const core::Float4& p = frame[sel[j]];
      disp_[3 * j] = p.x - ref[j].x;
      disp_[3 * j + 1] = p.y - ref[j].y;
      disp_[3 * j + 2] = p.z - ref[j].z;
    }
    if (mode_ == LagMode::Fft) {
      const std::uint64_t state = add_sat(held_bytes(disp_), mul_sat(n, sizeof(core::Float4)));
      if (auto r = series_.push_within(
              disp_, lag, "atomiccorr", 1,
              [&](std::size_t k) { return fft_series_bytes(series_, state, k, lag); });
          !r)
        return r;
      ++stored_;
    } else {
      corr_.push(disp_, PlainVisitor{&corr_, disp_.size()});
    }
  }
  return {};
}

// Follows the velocity plan's method of the same name: spectra of every atom component are pooled
// and transformed back once, and fft_done_ limits this to one run per init.
void AtomicCorrelationPlan::fft_lag_sums() {
  if (fft_done_ || mode_ != LagMode::Fft) return;
  fft_done_ = true;
  // Σ_t d(t)·d(t + τ) over every atom and component: their power spectra
  // pooled, one inverse transform.
  const std::size_t F = series_.frames(), len = series_.frame_len();
  corr_ = LagCorrelator{};
  corr_.outputs_per_lag = 1;
  if (F < 2) return;
  const std::size_t N = FftCorrelator::padded_length(F);
  std::vector<double> power(N / 2 + 1, 0.0), comp(F), sums(F);
  FftCorrelator fft;
  for (std::size_t j = 0; j < len; ++j) {
    for (std::size_t f = 0; f < F; ++f) comp[f] = static_cast<double>(series_.frame(f)[j]);
    fft.add_power(comp, N, power);
  }
  fft.lag_sums_of_power(power, N, sums);
  const std::uint64_t last = std::min<std::uint64_t>(F - 1, lag_limit(lag));
  for (std::uint64_t tau = 1; tau <= last; ++tau) {
    corr_.lags.push_back(tau);
    // Lag τ has F - τ origins for each atom; the division by the atom count is left to finalize.
    corr_.counts.push_back(F - tau);
    corr_.sums.push_back(sums[static_cast<std::size_t>(tau)]);
  }
}

core::TrajResult<PlanOutput> AtomicCorrelationPlan::finalize() {
  const std::size_t n = selection.size();
  out::TimeSeries ts;
  ts.cols = 1;
  if (n == 0) return PlanOutput{std::move(ts)};
  // Absorbed shares already fill corr_, and this plan's own series must not replace them.
  if (!absorbed_) fft_lag_sums();
  // Divides by the full selection size, so a plan that absorbs shares must hold the whole
  // selection and not one share.
  append_lag_rows(corr_, static_cast<double>(n), 1.0, ts);
  return PlanOutput{std::move(ts)};
}

void AtomicCorrelationPlan::set_part(std::size_t i, std::size_t n) {
  selection = selection_share(selection, i, n);
}

core::TrajResult<PlanPartial> AtomicCorrelationPlan::take_partial() {
  fft_lag_sums();
  return share_partial(selection.size(), stored_, corr_);
}

core::TrajResult<void> AtomicCorrelationPlan::absorb_partial(const PlanPartial& part) {
  // init leaves an fft plan with an empty correlator, so its column count is set here before the
  // shares' sums go in.
  if (mode_ == LagMode::Fft) corr_.outputs_per_lag = 1;
  return absorb_share(part, "atomiccorr", corr_, absorbed_, stored_);
}

}  // namespace sylo::engine
