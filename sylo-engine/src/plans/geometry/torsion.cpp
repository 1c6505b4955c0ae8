/*
 * Sorts torsion angles into four states and reports, per frame, the share of torsions in each; a
 * second plan also counts how states change over a fixed lag. torsion_frame_states does the
 * geometry for both and appends to buffers owned by the plan, which finalize turns into a matrix
 * with four columns. The transition history lives across chunks, so chunks must arrive in time
 * order. The last plan is separate: it builds histograms of atom distances from the centre of a
 * selection, and may have to wait for finalize to learn their range.
 */
#include "sylo/engine/plans/geometry/torsion.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "sylo/engine/plans/geometry/common.hpp"

namespace sylo::engine {

// Takes degrees. 180 gives 0, -10 gives 1, 60 gives 2 and -60 gives 3. The limits 30 and 150
// belong to the middle states, so 150 gives 2 and -150 gives 3. NaN fails each comparison and also
// ends as 3.
std::uint8_t torsion_state(double phi) noexcept {
  const double a = std::fabs(phi);
  if (a > 150.0) return 0;
  if (a < 30.0) return 1;
  if (a >= 30.0 && a <= 150.0 && phi > 0.0) return 2;
  return 3;
}

// Reads indices four at a time as i, j, k, l and ignores an incomplete group at the end. One row
// is appended per frame, and on failure the rows of earlier frames stay in place. Indices must
// already be checked against the chunk.
core::TrajResult<void> torsion_frame_states(const core::FrameChunk& chunk,
                                            std::span<const float> masses,
                                            std::span<const std::uint32_t> indices, bool weighted,
                                            bool emit, std::vector<StateRow>& rows,
                                            std::vector<std::vector<std::uint8_t>>* states) {
  const std::size_t n_torsions = indices.size() / 4;
  // Masses that do not cover all atoms are not used at all, and each torsion then weighs 1.
  const bool use_mass = weighted && masses.size() >= chunk.n_atoms;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto p = chunk.frame_coords(f);
    std::vector<std::uint8_t> codes;
    if (emit) codes.reserve(n_torsions);
    double sums[4] = {0, 0, 0, 0}, total = 0.0;
    for (std::size_t t = 0; t < n_torsions; ++t) {
      const std::uint32_t i = indices[4 * t], j = indices[4 * t + 1], k = indices[4 * t + 2],
                          l = indices[4 * t + 3];
      const auto& pi = p[i];
      const auto& pj = p[j];
      const auto& pk = p[k];
      const auto& pl = p[l];
      const core::Vec3d ax{double(pk.x) - pj.x, double(pk.y) - pj.y, double(pk.z) - pj.z};
      const double aa = ax[0] * ax[0] + ax[1] * ax[1] + ax[2] * ax[2];
      // The axis is divided by its length below, so coinciding j and k atoms have no defined angle
      // and end the call with an error.
      if (aa == 0.0)
        return core::traj_fail(core::TrajError::mismatch("dihedral axis has zero length"));
      const core::Vec3d b0{double(pi.x) - pj.x, double(pi.y) - pj.y, double(pi.z) - pj.z};
      const core::Vec3d b2{double(pl.x) - pk.x, double(pl.y) - pk.y, double(pl.z) - pk.z};
      const double len = std::sqrt(aa);
      const core::Vec3d n{ax[0] / len, ax[1] / len, ax[2] / len};
      const double p0 = b0[0] * n[0] + b0[1] * n[1] + b0[2] * n[2];
      const double p2 = b2[0] * n[0] + b2[1] * n[1] + b2[2] * n[2];
      // Removing the part along the axis leaves both arms in the plane across it, where the angle
      // between them is the torsion.
      const core::Vec3d v{b0[0] - p0 * n[0], b0[1] - p0 * n[1], b0[2] - p0 * n[2]};
      const core::Vec3d q{b2[0] - p2 * n[0], b2[1] - p2 * n[1], b2[2] - p2 * n[2]};
      const core::Vec3d nv{n[1] * v[2] - n[2] * v[1], n[2] * v[0] - n[0] * v[2],
                           n[0] * v[1] - n[1] * v[0]};
      // The two arguments are the sine and cosine parts, both scaled by the same arm lengths, so
      // the arms need no normalising. atan2 keeps the sign, which separates states 2 and 3. The
      // factor converts radians to degrees.
      const double phi = std::atan2(nv[0] * q[0] + nv[1] * q[1] + nv[2] * q[2],
                                    v[0] * q[0] + v[1] * q[1] + v[2] * q[2]) *
                         57.29577951308232;
      const std::uint8_t s = torsion_state(phi);
      if (emit) codes.push_back(s);
      // The weight is the mean of the four masses: 12, 12, 12 and 16 give 13.
      const double w =
          use_mass
              ? (double(masses[i]) + double(masses[j]) + double(masses[k]) + double(masses[l])) *
                    0.25
              : 1.0;
      sums[s] += w;
      total += w;
    }
    // Dividing by the total weight makes the row sum to about 1; states 0, 0, 2 at equal weight
    // give 0.667, 0, 0.333, 0. Without torsions the divisor 1 yields zeros where 0/0 would yield
    // NaN.
    const float denom = total > 0.0 ? static_cast<float>(total) : 1.0f;
    rows.push_back({static_cast<float>(sums[0]) / denom, static_cast<float>(sums[1]) / denom,
                    static_cast<float>(sums[2]) / denom, static_cast<float>(sums[3]) / denom});
    if (emit && states) states->push_back(std::move(codes));
  }
  return {};
}

// Row a holds the chances of going from state a to each state b. Counts of 3, 1, 0, 0 become 0.75,
// 0.25, 0, 0. A state that was never left or kept has a row of zeros.
std::array<float, 16> toroidal_transition_matrix(const TransitionCounts& counts) {
  std::array<float, 16> m{};
  for (int a = 0; a < 4; ++a) {
    std::uint64_t sum = 0;
    for (int b = 0; b < 4; ++b) sum += counts[a][b];
    if (sum != 0)
      for (int b = 0; b < 4; ++b)
        m[4 * a + b] = static_cast<float>(counts[a][b]) / static_cast<float>(sum);
  }
  return m;
}

// Share of observations off the diagonal, that is, where the state differs after the lag. With 10
// in total and 7 on the diagonal the result is 0.3; no observations give 0.
float toroidal_transition_fraction(const TransitionCounts& counts) {
  std::uint64_t total = 0, trace = 0;
  for (int a = 0; a < 4; ++a) {
    for (int b = 0; b < 4; ++b) total += counts[a][b];
    trace += counts[a][a];
  }
  if (total == 0) return 0.0f;
  const std::uint64_t changed = total > trace ? total - trace : 0;
  return static_cast<float>(changed) / static_cast<float>(total);
}

// Keeps the order of first appearance and also drops repeats within add. Each lookup scans the
// whole list, so the cost grows with the square of its length.
void append_unique_indices(std::vector<std::uint32_t>& target, std::span<const std::uint32_t> add) {
  for (std::uint32_t i : add)
    if (std::find(target.begin(), target.end(), i) == target.end()) target.push_back(i);
}

namespace {

PlanOutput rows_output(std::vector<StateRow>& rows) {
  std::vector<float> data;
  data.reserve(rows.size() * 4);
  for (const auto& r : rows) data.insert(data.end(), r.begin(), r.end());
  // Read before rows is emptied, as it becomes the row count of the matrix.
  const std::size_t n = rows.size();
  rows = {};
  return out::Matrix{std::move(data), n, 4};
}

core::TrajResult<void> check_torsion_atoms(std::span<const std::uint32_t> indices, std::size_t n) {
  return check_group_bounds(indices, n);
}

}  // namespace

core::TrajResult<void> TorsionDiffusionPlan::init(const core::System& sys, Device) {
  rows.clear();
  return check_torsion_atoms(selection.view(), sys.n_atoms());
}

core::TrajResult<void> TorsionDiffusionPlan::process_chunk(const core::FrameChunk& chunk,
                                                           const core::System& sys, Device) {
  if (auto r = check_torsion_atoms(selection.view(), chunk.n_atoms); !r) return r;
  // Unweighted and without per-torsion codes, so no state buffer is needed.
  return torsion_frame_states(chunk, sys.atoms.mass, selection.view(), false, false, rows, nullptr);
}

core::TrajResult<PlanOutput> TorsionDiffusionPlan::finalize() { return rows_output(rows); }

ToroidalDiffusionPlan toroidal_diffusion_plan_configure(ToroidalDiffusionPlan plan,
                                                        std::uint64_t transition_lag) {
  // A lag of zero would make process_chunk take the front of an empty history, so 1 is the
  // smallest value let through.
  plan.transition_lag = transition_lag < 1 ? 1 : static_cast<std::size_t>(transition_lag);
  return plan;
}

core::TrajResult<void> ToroidalDiffusionPlan::init(const core::System& sys, Device) {
  rows.clear();
  stored_states.clear();
  history.clear();
  transition_counts = {};
  n_stored = 0;
  n_torsions = selection.size() / 4;
  return check_torsion_atoms(selection.view(), sys.n_atoms());
}

core::TrajResult<void> ToroidalDiffusionPlan::process_chunk(const core::FrameChunk& chunk,
                                                            const core::System& sys, Device) {
  if (auto r = check_torsion_atoms(selection.view(), chunk.n_atoms); !r) return r;
  // torsion_frame_states appends, so states of the previous chunk must go first or they would be
  // counted twice.
  frame_states_.clear();
  if (auto r = torsion_frame_states(chunk, sys.atoms.mass, selection.view(), mass_weighted,
                                    emit_transitions, rows, &frame_states_);
      !r)
    return r;
  if (!emit_transitions) return {};
  for (auto& s : frame_states_) {
    if (n_torsions > 0) {
      // history holds at most transition_lag frames. With a lag of 2, frames 0 and 1 are only
      // stored, and frame 2 is compared with frame 0. As history is not cleared between chunks,
      // pairs across a chunk border count too.
      if (history.size() >= transition_lag) {
        const std::vector<std::uint8_t> o = std::move(history.front());
        history.pop_front();
        const std::size_t n = std::min(o.size(), s.size());
        // The bound protects the 4 by 4 table from a code outside it.
        for (std::size_t t = 0; t < n; ++t)
          if (o[t] < 4 && s[t] < 4) ++transition_counts[o[t]][s[t]];
      }
      // A copy, because s is still read below when the states are stored.
      history.push_back(s);
    }
    if (store_transition_states) {
      stored_states.insert(stored_states.end(), s.begin(), s.end());
      ++n_stored;
    }
  }
  return {};
}

core::TrajResult<PlanOutput> ToroidalDiffusionPlan::finalize() { return rows_output(rows); }

// -------------------------------------------------------------- MultiPuckerPlan

MultiPuckerPlan multi_pucker_plan_configure(core::Selection selection, std::uint64_t bins) {
  MultiPuckerPlan p;
  p.selection = std::move(selection);
  // At least one bin is needed, since later code addresses the last bin as bins - 1.
  p.bins = bins == 0 ? 1 : static_cast<std::size_t>(bins);
  return p;
}

namespace {

// Counts distances within [0, range] into `row` (zeroed first), optionally
// normalised to sum 1.
template <class Distances>
void histogram_row(const Distances& d, double range, bool normalize, std::vector<float>& row) {
  std::fill(row.begin(), row.end(), 0.0f);
  // Bins per unit of distance. With 10 bins and a range of 5 this is 2, so a distance of 1.3 lands
  // in bin 2.
  const double per = static_cast<double>(row.size()) / range;
  for (const auto v : d) {
    const double x = v;
    // The negated test also skips NaN.
    if (!(x <= range)) continue;
    const double b = std::floor(x * per);
    std::size_t bin = row.size() - 1;
    // A distance equal to the range would give one bin too many and is put in the last one. The
    // comparison is done in double, before the cast to an integer.
    if (b < static_cast<double>(bin)) bin = b > 0.0 ? static_cast<std::size_t>(b) : 0;
    row[bin] += 1.0f;
  }
  if (!normalize) return;
  float sum = 0.0f;
  for (float v : row) sum += v;
  if (sum > 0.0f)
    for (float& v : row) v /= sum;
}

}  // namespace

core::TrajResult<void> MultiPuckerPlan::init(const core::System&, Device) {
  histogram_rows.clear();
  distance_buffer.clear();
  frames_seen = 0;
  max_distance = 0.0;
  return {};
}

// Works in one of three ways: a single mark per frame without histogram_mode, a finished histogram
// when range_max is given, or stored distances that finalize bins later.
core::TrajResult<void> MultiPuckerPlan::process_chunk(const core::FrameChunk& chunk,
                                                      const core::System&, Device) {
  const auto sel = selection.view();
  if (sel.empty()) {
    histogram_rows.insert(histogram_rows.end(), chunk.n_frames * bins, 0.0f);
    frames_seen += chunk.n_frames;
    return {};
  }
  // The range is a divisor in histogram_row, so zero must be refused; negative and NaN values fail
  // the same test.
  if (histogram_mode && range_max && !(*range_max > 0.0f))
    return core::traj_fail(core::TrajError::parse("multipucker histogram range_max must be > 0"));
  if (auto r = check_group_bounds(sel, chunk.n_atoms); !r) return r;
  std::vector<float> row(bins, 0.0f);
  std::vector<double> dist(sel.size());
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto p = chunk.frame_coords(f);
    // The centre is the plain mean of the positions, without masses or periodic wrapping.
    double c[3] = {0.0, 0.0, 0.0};
    for (std::uint32_t i : sel) {
      c[0] += p[i].x;
      c[1] += p[i].y;
      c[2] += p[i].z;
    }
    const auto n = static_cast<double>(sel.size());
    c[0] /= n;
    c[1] /= n;
    c[2] /= n;
    double max2 = 0.0;
    for (std::size_t k = 0; k < sel.size(); ++k) {
      const double dx = p[sel[k]].x - c[0], dy = p[sel[k]].y - c[1], dz = p[sel[k]].z - c[2];
      const double d2 = dx * dx + dy * dy + dz * dz;
      if (d2 > max2) max2 = d2;
      dist[k] = std::sqrt(d2);
    }
    if (!histogram_mode) {
      std::fill(row.begin(), row.end(), 0.0f);
      // The mark goes in the last bin if any atom lies off the centre, and in the first if none
      // does.
      row[max2 > 0.0 ? bins - 1 : 0] = 1.0f;
      histogram_rows.insert(histogram_rows.end(), row.begin(), row.end());
    } else if (range_max) {
      histogram_row(dist, static_cast<double>(*range_max), normalize, row);
      histogram_rows.insert(histogram_rows.end(), row.begin(), row.end());
    } else {
      // The common range is the largest distance of the whole run and is unknown until the last
      // frame, so the distances are kept, one per selected atom, frame by frame.
      for (double d : dist) {
        distance_buffer.push_back(static_cast<float>(d));
        if (d > max_distance) max_distance = d;
      }
    }
    ++frames_seen;
  }
  return {};
}

core::TrajResult<PlanOutput> MultiPuckerPlan::finalize() {
  const std::size_t n = selection.size();
  if (histogram_mode && !range_max && n > 0) {
    // The slices below assume n distances per frame, so the size is checked before any is cut.
    if (distance_buffer.size() != frames_seen * n)
      return core::traj_fail(
          core::TrajError::invalid("multipucker histogram internal distance buffer mismatch"));
    // If all atoms sit on the centre the largest distance is 0, and a range of 1 avoids dividing
    // by it.
    const double range = max_distance > 0.0 ? max_distance : 1.0;
    std::vector<float> row(bins, 0.0f);
    histogram_rows.clear();
    histogram_rows.reserve(frames_seen * bins);
    for (std::size_t f = 0; f < frames_seen; ++f) {
      histogram_row(std::span<const float>(distance_buffer).subspan(f * n, n), range, normalize,
                    row);
      histogram_rows.insert(histogram_rows.end(), row.begin(), row.end());
    }
  }
  distance_buffer = {};
  max_distance = 0.0;
  return PlanOutput(
      out::Matrix{std::exchange(histogram_rows, {}), static_cast<std::size_t>(frames_seen), bins});
}

}  // namespace sylo::engine
