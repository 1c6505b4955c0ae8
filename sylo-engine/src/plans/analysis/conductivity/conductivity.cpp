/*
 * Computes, per lag, the mean-squared displacement of the charge-weighted sum of unwrapped group
 * centres, scaled by e^2 / (6 k T V) with the mean box volume. init builds the groups and their
 * net charges and picks a lag mode; each chunk then advances one centre track and feeds either a
 * streaming correlator or a stored series. Finalizing turns the sums into rows, and the fft mode
 * does its correlation only there. Rows are not divided by the lag time, so the conductivity is
 * the slope of the curve. With transference on, a row also holds the contribution of each pair of
 * group types.
 */
#include "sylo/engine/plans/analysis/conductivity/conductivity.hpp"

#include <chrono>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "sylo/core/box.hpp"
#include "sylo/engine/correlators/fft.hpp"
#include "sylo/engine/plans/analysis/contract.hpp"

namespace sylo::engine {

namespace {

using core::traj_fail;
using core::TrajError;

// A group whose absolute net charge does not exceed this counts as neutral and stays out of the
// dipole sums and the weightless-group check.
constexpr double kNeutral = 2.220446049250313e-16;
constexpr double kElementaryChargeSq = 2.5669697465567227e-38;  // (1.60217656535e-19 C)^2
constexpr double kSixBoltzmann = 8.283892878000001e-23;         // 6 x 1.380648813e-23 J/K

}  // namespace

void conductivity_plan_configure(ConductivityPlan& plan, std::vector<std::uint64_t> group_types) {
  plan.spec.group_types = std::move(group_types);
}
void conductivity_plan_set_multi_tau_m(ConductivityPlan& plan, std::uint64_t m) {
  plan.lag.multi_tau_m = std::max<std::uint64_t>(m, 2);
}
void conductivity_plan_set_multi_tau_levels(ConductivityPlan& plan, std::uint64_t levels) {
  plan.lag.multi_tau_levels = std::max<std::uint64_t>(levels, 1);
}

// Returns e^2 / (6 k T V) in SI units. Temperature and volume are both divisors, so they must be
// positive: init checks the first, and finalize_inner stops when no frame gave a volume. Doubling
// the mean volume halves the result.
double conductivity_prefactor(double temperature, double mean_volume, double length_scale) {
  // The mean volume is in cubes of the scaled length unit; 0.1 (nm) gives
  // 1e-27 m^3 per unit, Angstrom (1.0) 1e-30.
  const double unit = 0.1 / length_scale;
  return kElementaryChargeSq /
         (temperature * kSixBoltzmann * (mean_volume * 1e-27 * (unit * unit * unit)));
}

// Sums (a(i+τ) - a(i))·(b(i+τ) - b(i)) over the n - τ origins, with lag τ stored at index τ - 1;
// the caller divides by the count. Multiplied out, each lag is two sums of same-time products
// minus two cross-correlations, which cost n log n by fft. For one component 0, 1, 3 with a = b,
// lag 1 gives 11 - 2 x 3 = 5, which is 1^2 + 2^2.
std::vector<double> fft_cross_msd(std::span<const double> a, std::span<const double> b,
                                  std::size_t n) {
  std::vector<double> out(n > 1 ? n - 1 : 0, 0.0);
  if (n < 2) return out;
  FftCorrelator fft;
  std::vector<double> ak(n), bk(n), x(n), y(n), prefix(n + 1, 0.0);
  std::vector<double> products(n, 0.0);
  // Equal storage means an autocorrelation, where both cross terms are the same and the second
  // transform can be skipped.
  const bool same = a.data() == b.data();
  for (int k = 0; k < 3; ++k) {
    for (std::size_t i = 0; i < n; ++i) {
      ak[i] = a[i * 3 + k];
      bk[i] = b[i * 3 + k];
    }
    // A constant shift cancels in every difference, so removing the mean leaves the result
    // unchanged while keeping the large terms that are later subtracted from each other small.
    const double ma = std::accumulate(ak.begin(), ak.end(), 0.0) / static_cast<double>(n);
    const double mb = std::accumulate(bk.begin(), bk.end(), 0.0) / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) {
      ak[i] -= ma;
      bk[i] -= mb;
      products[i] += ak[i] * bk[i];
    }
    fft.correlate(ak, bk, x);  // Σ a(i) b(i+τ)
    if (!same) fft.correlate(bk, ak, y);
    for (std::size_t tau = 1; tau < n; ++tau) out[tau - 1] -= x[tau] + (same ? x[tau] : y[tau]);
  }
  // products already holds all three components, so one prefix sum serves them together. The later
  // ends i >= τ sum to prefix[n] - prefix[τ], the origins i < n - τ to prefix[n - τ].
  for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + products[i];
  for (std::size_t tau = 1; tau < n; ++tau)
    out[tau - 1] += (prefix[n] - prefix[tau]) + prefix[n - tau];
  return out;
}

// Grouping runs first because the weightless check reads groups_, inv_masses_ and group_charge_,
// which conductivity_init fills.
core::TrajResult<void> ConductivityPlan::init(const core::System& sys, Device) {
  if (auto r = conductivity_init(sys); !r) return r;
  if (!(std::isfinite(temperature) && temperature > 0.0))
    return traj_fail(TrajError::mismatch("conductivity requires a positive temperature"));
  // Only charged groups' centres enter the dipole; atom grouping reads the
  // atoms' own positions.
  if (io_) return {};
  return refuse_weightless_groups(
      "conductivity", spec, groups_, sys, inv_masses_, true,
      [&](std::size_t i) { return std::fabs(group_charge_[i]) > kNeutral; });
}

// Rebuilds all run state, so a plan can be initialized again. grouped_ is cleared at the start and
// set only at the end, so after a failure part way a plan that groups atoms refuses chunks.
core::TrajResult<void> ConductivityPlan::conductivity_init(const core::System& sys) {
  grouped_ = false;
  system_atoms_ = sys.n_atoms();
  // Charges are looked up by system atom index below, so the table must cover the whole system and
  // not just the selection.
  if (charges.size() != system_atoms_)
    return traj_fail(TrajError::mismatch("charges length does not match atom count"));
  auto g = build_groups(spec, sys);
  if (!g) return traj_fail(g.error());
  groups_ = std::move(*g);
  const std::size_t G = groups_.groups.size();
  type_ids_ = group_type_ids(groups_);
  type_counts_ = group_type_counts(groups_);
  const std::size_t T = type_counts_.size();
  masses_ = system_masses(sys);
  inv_masses_ = group_inverse_masses(groups_, masses_);
  group_charge_.assign(G, 0.0);
  charged_.clear();
  // A group acts as one carrier with the sum of its atoms' charges: atoms of +1 and -1 give 0, and
  // the group is not listed in charged_. Later loops walk charged_ alone, since a neutral group
  // would add nothing.
  for (std::size_t i = 0; i < G; ++i) {
    double q = 0.0;
    for (std::size_t a : groups_.groups[i]) q += charges[a];
    group_charge_[i] = q;
    if (std::fabs(q) > kNeutral) charged_.push_back(i);
  }
  clock_.frame_decimation = frame_decimation;
  clock_.tolerance = time_tolerance;
  clock_.reset();
  processed_ = 0;
  frames_given_ = 0;
  volume_sum_ = 0.0;
  volume_count_ = 0;
  track_ = center_track_new(G);
  whole_ = spec.group_by == GroupBy::Atom ? WholeGroups{} : WholeGroups(groups_, sys);
  whole_.follow();  // a group of many molecules moves as their unwrapped mean
  positions_.assign(3 * G, 0.0f);
  total_ = {};
  io_.reset();
  profile_.reset_from_env();
  if (spec.group_by == GroupBy::Atom) {
    // When group i is exactly the single atom sel[i], for every i, the plan can read chunks that
    // hold only the selected atoms. A different order or a group of several atoms leaves io_
    // empty, and full-atom chunks are then required.
    const auto sel = spec.selection.view();
    bool direct = G == sel.size();
    for (std::size_t i = 0; direct && i < G; ++i)
      direct = groups_.groups[i].size() == 1 && groups_.groups[i][0] == sel[i];
    if (direct) io_.emplace(sel.begin(), sel.end());
  }
  scratch_.assign(T, Vec3d{});
  // One current per type, with the total in the last slot; without transference the total is the
  // only one.
  const std::size_t C = transference ? T + 1 : 1;
  currents_.assign(C, Vec3d{});
  frame_.reserve(3 * C);
  // Without transference the streaming correlators follow the total current
  // alone; fft keeps the current of each type too.
  const std::size_t cols = transference ? T * T + 1 : 1;
  // The streaming transference path keeps a position for each group, hence G items. The T x T pair
  // matrix is stored by rows and followed by the total: two types give (0,0), (0,1), (1,0), (1,1)
  // and total, five columns.
  shape_ = LagShape{transference ? G : 1, 3, cols, cols, 0};
  shape_.state_bytes = held_bytes(groups_.groups, type_ids_, type_counts_, masses_, inv_masses_,
                                  group_charge_, charged_, track_.prev_wrapped, track_.current,
                                  track_.prev_unwrapped, track_.current_unwrapped, positions_,
                                  scratch_, currents_);
  shape_.state_bytes = add_sat(add_sat(shape_.state_bytes, whole_.bytes()), reserved_bytes);
  series_.reset(C, 3, frame_hint);
  auto mode = start_lag_run(
      lag, frame_hint, shape_, series_, [this](std::size_t n) { return fft_run_bytes(n); },
      "conductivity", corr_);
  if (!mode) return traj_fail(mode.error());
  mode_ = *mode;
  // Depends on the mode that start_lag_run settled on, so it cannot be set earlier.
  total_only_ = mode_ != LagMode::Fft && !transference;
  grouped_ = true;
  return {};
}

// Estimates the memory of an fft run over n frames, finalize included. It must follow the
// allocations of finalize_inner and fft_cross_msd: the 6n + 1 doubles are ak, bk, x, y, products
// and the n + 1 entries of prefix. The sums saturate, so a huge n gives a huge figure and does not
// wrap to a small one.
std::uint64_t ConductivityPlan::fft_run_bytes(std::size_t n) const {
  if (n < 2) return add_sat(series_.bytes_for(n), shape_.fixed_bytes());
  const std::size_t T = type_counts_.size();
  const std::uint64_t C = transference ? T + 1 : 1;
  const std::uint64_t cols = shape_.outputs_per_lag;
  const std::uint64_t kept = std::min<std::uint64_t>(n - 1, lag_limit(lag));
  std::uint64_t b = add_sat(series_.bytes_for(n), shape_.fixed_bytes());
  b = add_sat(b, mul_sat(mul_sat(C, 3 * n), 8));     // the currents as doubles
  b = add_sat(b, mul_sat(mul_sat(cols, n), 8));      // one cross msd per column
  b = add_sat(b, mul_sat(6 * n + 1, 8));             // one cross msd's work series
  b = add_sat(b, fft_correlator_bytes(n));
  b = add_sat(b, mul_sat(cols, 8));                  // a row
  return add_sat(b, mul_sat(kept, shape_.row_bytes()));  // the output
}

std::uint64_t ConductivityPlan::run_bytes(std::size_t frames) const {
  switch (mode_) {
    case LagMode::Fft:
      // The series may already have reserved room for more frames than asked about, so the larger
      // of the two counts.
      return fft_run_bytes(std::max(frames, series_.capacity_after_push()));
    case LagMode::Ring:
      return ring_run_bytes(corr_.capacity, shape_);
    default:
      return multi_tau_run_bytes(lag, shape_, frame_hint);
  }
}

core::TrajResult<void> ConductivityPlan::process_chunk_selected(const core::FrameChunk& chunk,
                                                                std::span<const std::uint32_t> sel,
                                                                const core::System&, Device) {
  if (io_)
    if (auto r = check_selected_io("conductivity", sel, *io_); !r) return r;
  return conductivity_stream_chunk(chunk);
}

// Adds one squared displacement of the total dipole to channel c. Swapping x and y changes
// nothing, since each difference is squared.
void ConductivityPlan::visit_total(std::size_t c, const float* x, const float* y) {
  double s = 0.0;
  for (int k = 0; k < 3; ++k) {
    const double d = static_cast<double>(x[k] - y[k]);
    s += d * d;
  }
  corr_.row(c)[0] += s;
}

// Sums charge times displacement per type and over all types, then adds the dot product of each
// type pair to the row. The pair entries of a row add up to its total column, apart from rounding.
void ConductivityPlan::visit_transference(std::size_t c, const float* x, const float* y) {
  const std::size_t T = type_counts_.size();
  std::fill(scratch_.begin(), scratch_.end(), Vec3d{});
  Vec3d D{};
  for (std::size_t g : charged_) {
    const std::size_t a = static_cast<std::size_t>(type_ids_[g]);
    for (int k = 0; k < 3; ++k) {
      const double d = group_charge_[g] * static_cast<double>(x[3 * g + k] - y[3 * g + k]);
      scratch_[a][k] += d;
      D[k] += d;
    }
  }
  double* row = corr_.row(c);
  // The matrix is symmetric, so only b >= a is computed and then mirrored. The diagonal is added
  // once.
  for (std::size_t a = 0; a < T; ++a)
    for (std::size_t b = a; b < T; ++b) {
      const double v = scratch_[a][0] * scratch_[b][0] + scratch_[a][1] * scratch_[b][1] +
                       scratch_[a][2] * scratch_[b][2];
      row[a * T + b] += v;
      if (a != b) row[b * T + a] += v;
    }
  row[T * T] += D[0] * D[0] + D[1] * D[1] + D[2] * D[2];
}

// Handles frames strictly in order: read centres, unwrap them against the previous frame, then
// correlate. A frame the clock skips touches neither the track nor the volume average.
core::TrajResult<void> ConductivityPlan::conductivity_stream_chunk(const core::FrameChunk& chunk) {
  const std::size_t G = groups_.groups.size();
  if (G == 0 || chunk.n_frames == 0) return {};
  if (!io_ && chunk.n_atoms != system_atoms_)
    return traj_fail(
        TrajError::mismatch("conductivity plan expected full-atom chunk for non-atom grouping"));
  if (profile_.enabled) ++profile_.chunks;
  if (!io_ && !grouped_)
    return traj_fail(TrajError::mismatch("conductivity grouping state not initialized"));
  const std::size_t T = type_counts_.size();
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    auto lap = profile_.lap_start();
    std::optional<float> ct;
    if (chunk.time_ps && f < chunk.time_ps->size()) ct = (*chunk.time_ps)[f];
    // Counts every frame delivered, including those the clock skips, so the number in the error
    // below refers to the input and not to the frames used.
    const std::uint64_t frame = frames_given_++;
    if (!clock_.next(ct)) continue;
    const core::FrameBox box = chunk.frame_box(f);
    // A box that is no cell (an edge of zero, as from_numpy keeps one) would
    // neither unwrap the ions nor give a volume.
    if (auto fault = core::box_cell_fault(box, fmt::format("conductivity: frame {}'s box", frame)))
      return traj_fail(TrajError::mismatch(*fault));
    const double s3 = length_scale * length_scale * length_scale;
    // The volume is averaged over the frames that give a finite, positive one, with its own
    // counter. The cubed length_scale brings it to the scaled unit that conductivity_prefactor
    // expects.
    if (const auto o = core::orthorhombic_edges(box)) {
      const double v =
          s3 * static_cast<double>(o->lx) * static_cast<double>(o->ly) * static_cast<double>(o->lz);
      if (std::isfinite(v) && v > 0.0) {
        volume_sum_ += v;
        ++volume_count_;
      }
    } else if (const auto* t = box.as_triclinic()) {
      double h[3][3];
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) h[r][c] = static_cast<double>(t->m[3 * r + c]);
      const double det = h[0][0] * (h[1][1] * h[2][2] - h[1][2] * h[2][1]) -
                         h[0][1] * (h[1][0] * h[2][2] - h[1][2] * h[2][0]) +
                         h[0][2] * (h[1][0] * h[2][1] - h[1][1] * h[2][0]);
      // The determinant is negative for a left-handed set of cell vectors, while the volume is its
      // magnitude.
      const double v = s3 * std::fabs(det);
      if (std::isfinite(v) && v > 0.0) {
        volume_sum_ += v;
        ++volume_count_;
      }
    }
    track_frame_centers(track_, chunk, f, groups_, masses_, inv_masses_, length_scale,
                        io_ ? std::optional(std::span<const std::uint32_t>(*io_)) : std::nullopt,
                        whole_);
    profile_.lap(profile_.read_ns, lap);
    unwrap_group_centers(track_, box, length_scale);
    profile_.lap(profile_.unwrap_ns, lap);
    auto filter = [this](std::uint64_t lag) { return lag_allowed(lag, dt_decimation); };
    // Here the correlator needs a single 3-vector per frame, so the charge-weighted sum is formed
    // in double and narrowed once at the end.
    if (total_only_) {
      Vec3d m{};
      for (std::size_t g : charged_)
        for (int k = 0; k < 3; ++k) m[k] += group_charge_[g] * track_.current_unwrapped[g][k];
      total_ = {static_cast<float>(m[0]), static_cast<float>(m[1]), static_cast<float>(m[2])};
      corr_.push(
          total_, [this](std::size_t c, const float* x, const float* y) { visit_total(c, x, y); },
          filter);
    } else {
      // Neutral groups are copied too, because the visitor indexes positions by group number and
      // not by place in charged_.
      for (std::size_t i = 0; i < G; ++i)
        for (int k = 0; k < 3; ++k)
          positions_[3 * i + k] = static_cast<float>(track_.current_unwrapped[i][k]);
      if (mode_ == LagMode::Fft) {
        std::fill(currents_.begin(), currents_.end(), Vec3d{});
        for (std::size_t g : charged_) {
          const std::size_t a = static_cast<std::size_t>(type_ids_[g]);
          for (int k = 0; k < 3; ++k) {
            const double v = group_charge_[g] * static_cast<double>(positions_[3 * g + k]);
            if (transference) {
              currents_[a][k] += v;
              currents_[T][k] += v;
            } else {
              currents_[0][k] += v;
            }
          }
        }
        // Flattens the currents to C x 3 floats, the layout finalize_inner reads back as s * 3 +
        // k.
        frame_.clear();
        for (const Vec3d& v : currents_)
          for (int k = 0; k < 3; ++k) frame_.push_back(static_cast<float>(v[k]));
        // The stored series grows with the run, so each push can fail on the memory estimate, and
        // the error ends the chunk.
        if (auto r = series_.push_within(frame_, lag, "conductivity", shape_.outputs_per_lag,
                                         [this](std::size_t n) { return fft_run_bytes(n); });
            !r)
          return r;
      } else {
        corr_.push(
            positions_,
            [this](std::size_t c, const float* x, const float* y) { visit_transference(c, x, y); },
            filter);
      }
    }
    profile_.lap(profile_.accum_ns, lap);
    if (profile_.enabled) ++profile_.frames;
    ++processed_;
  }
  return {};
}

core::TrajResult<PlanOutput> ConductivityPlan::conductivity_finalize() {
  return profile_.timed_finalize("conductivity", [this] { return finalize_inner(); });
}

core::TrajResult<PlanOutput> ConductivityPlan::finalize_inner() {
  const std::size_t G = groups_.groups.size();
  const std::size_t T = type_counts_.size();
  const std::size_t C = transference ? T + 1 : 1;
  const std::uint64_t n = mode_ == LagMode::Fft ? (G ? series_.frames() : 0) : processed_;
  // Checked before volume and spacing: an empty selection or fewer than two frames yields an empty
  // series and no error, since no lag exists.
  if (G == 0 || n < 2) return PlanOutput{out::TimeSeries{}};
  if (volume_count_ == 0)
    return traj_fail(
        TrajError::mismatch("conductivity requires a box: no frame read has one that spans a volume"));
  // Lags are counted in frames and turned into time by a single factor, which holds only when all
  // used frames are equally spaced.
  if (!clock_.spacing.uniform)
    return traj_fail(
        TrajError::mismatch("conductivity requires uniform frame spacing for lag-time output"));
  const double unit = clock_.unit();
  const double p = conductivity_prefactor(
      temperature, volume_sum_ / static_cast<double>(volume_count_), length_scale);
  const std::size_t cols = transference ? T * T + 1 : 1;
  out::TimeSeries ts;
  ts.cols = cols;
  // A lag never reached has no row.
  auto add_row = [&](std::uint64_t lag, std::uint64_t count, const double* sums) {
    // Also keeps the division by count below from meeting zero.
    if (count == 0) return;
    ts.time.push_back(static_cast<float>(static_cast<double>(lag) * unit));
    for (std::size_t j = 0; j < cols; ++j)
      ts.data.push_back(static_cast<float>(p * sums[j] / static_cast<double>(count)));
  };
  if (mode_ != LagMode::Fft) {
    ts.time.reserve(corr_.reached_lags());
    ts.data.reserve(corr_.reached_lags() * cols);
    for (std::size_t c = 0; c < corr_.channels(); ++c)
      add_row(corr_.lags[c], corr_.counts[c], corr_.row(c));
  } else {
    // Unpacks the stored frames into one contiguous xyz series per current, the layout
    // fft_cross_msd takes.
    std::vector<std::vector<double>> streams(C, std::vector<double>(3 * n));
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t s = 0; s < C; ++s)
        for (int k = 0; k < 3; ++k) streams[s][3 * i + k] = series_.frame(i)[s * 3 + k];
    std::vector<std::vector<double>> pair(cols);
    if (transference) {
      for (std::size_t a = 0; a < T; ++a)
        for (std::size_t b = a; b < T; ++b) {
          // Only pairs with b >= a are transformed; the mirrored column is a copy.
          pair[a * T + b] = fft_cross_msd(streams[a], streams[b], n);
          if (a != b) pair[b * T + a] = pair[a * T + b];
        }
      pair[T * T] = fft_cross_msd(streams[T], streams[T], n);
    } else {
      pair[0] = fft_cross_msd(streams[0], streams[0], n);
    }
    std::vector<double> row(cols);
    const std::uint64_t last = std::min<std::uint64_t>(n - 1, lag_limit(lag));
    ts.time.reserve(last);
    ts.data.reserve(last * cols);
    for (std::uint64_t tau = 1; tau <= last; ++tau) {
      if (!lag_allowed(tau, dt_decimation)) continue;
      for (std::size_t j = 0; j < cols; ++j) row[j] = pair[j][tau - 1];
      // With n frames there are n - τ origins for lag τ: 5 frames give 3 pairs at lag 2.
      add_row(tau, n - tau, row.data());
    }
  }
  ts.rows = ts.time.size();
  return PlanOutput{std::move(ts)};
}

}  // namespace sylo::engine
