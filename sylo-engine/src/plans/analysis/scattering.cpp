/*
 * Builds two distance statistics over a trajectory: pair distances within a frame, which become
 * g(r) and its transform S(q), and displacements of atoms between frames, which become a van Hove
 * histogram over lag and distance. Both plans run init, then chunks, then finalize, and keep their
 * running state as members. The structure factor bins distances as chunks arrive, so it holds only
 * counts and a volume sum. The van Hove plan compares frames far apart, so it buffers scaled
 * positions, and boxes when needed, and leaves box correction and binning to finalize.
 */
#include "sylo/engine/plans/analysis/scattering.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "sylo/core/box.hpp"
#include "sylo/core/source.hpp"
#include "sylo/engine/plans/analysis/profiles.hpp"
#include "plan_math.hpp"

namespace sylo::engine {

namespace {
using core::traj_fail;
using core::TrajError;

using detail::finite_positive;
constexpr double kFourPi = 12.566370614359172;
}  // namespace

// ---- structure factor ----

core::TrajResult<StructureFactorPlan> structure_factor_plan_new(core::Selection selection,
                                                                std::uint64_t bins, double r_max,
                                                                std::uint64_t q_bins, double q_max,
                                                                bool pbc) {
  StructureFactorPlan plan;
  plan.selection = std::move(selection);
  plan.bins = bins;
  plan.r_max = r_max;
  plan.q_bins = q_bins;
  plan.q_max = q_max;
  plan.pbc = pbc;
  return plan;
}

// Must run before the first chunk, since process_chunk divides by bins and writes into counts,
// which is sized here. Running it again starts a new accumulation from zero.
core::TrajResult<void> StructureFactorPlan::init(const core::System& sys, Device) {
  if (bins == 0 || q_bins == 0)
    return traj_fail(TrajError::invalid_selection("structure factor requires bins and q_bins > 0"));
  if (auto r = check_given_bins("structure factor", "bins", bins); !r) return r;
  if (auto r = check_given_bins("structure factor", "q_bins", q_bins); !r) return r;
  if (auto r = core::io_check_selection_bounds(selection.view(), sys.n_atoms()); !r) return r;
  counts.assign(static_cast<std::size_t>(bins), 0);
  n_frames = 0;
  volume_sum = 0.0;
  return {};
}

// Adds the selected pair distances of each frame to counts. Coordinates and box edges are
// multiplied by length_scale first, so r_max and the bin width are in the scaled unit.
core::TrajResult<void> StructureFactorPlan::process_chunk(const core::FrameChunk& chunk,
                                                          const core::System&, Device) {
  const auto idx = selection.view();
  const double s = length_scale;
  const double dr = r_max / static_cast<double>(bins);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto frame = chunk.frame_coords(f);
    double len[3] = {0, 0, 0};
    if (pbc) {
      const auto o = core::orthorhombic_edges(chunk.frame_box(f));
      if (!o)
        return traj_fail(TrajError::mismatch("structure factor requires orthorhombic box for PBC"));
      len[0] = static_cast<double>(o->lx) * s;
      len[1] = static_cast<double>(o->ly) * s;
      len[2] = static_cast<double>(o->lz) * s;
      // The edges are unscaled here, hence the three factors of s. finalize divides this sum by
      // the frame count, so a frame must add to both or to neither.
      volume_sum += static_cast<double>(o->lx) * o->ly * o->lz * s * s * s;
    }
    // Each unordered pair stands for both orders: the distance is symmetric.
    for (std::size_t a = 0; a < idx.size(); ++a) {
      const core::Float4 pa = frame[idx[a]];
      for (std::size_t b = a + 1; b < idx.size(); ++b) {
        const core::Float4 pb = frame[idx[b]];
        double d[3] = {static_cast<double>(pb.x - pa.x) * s, static_cast<double>(pb.y - pa.y) * s,
                       static_cast<double>(pb.z - pa.z) * s};
        // Minimum image per axis: round gives the whole number of box lengths to remove. With a
        // length of 10, a difference of 9 becomes 9 - 10 * 1 = -1. An axis of zero length is left
        // as it is.
        if (pbc)
          for (int k = 0; k < 3; ++k)
            if (len[k] > 0.0) d[k] -= len[k] * std::round(d[k] / len[k]);
        const double dist = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        // Written as a negation so that a NaN distance is dropped too. With r_max 10 and 100 bins,
        // a distance of 2.57 goes to bin 25. The range test on kf is still needed, because dist /
        // dr can round up to bins just below r_max.
        if (!(dist < r_max)) continue;
        const double kf = std::trunc(dist / dr);
        if (kf >= 0.0 && kf < static_cast<double>(bins)) counts[static_cast<std::size_t>(kf)] += 2;
      }
    }
    ++n_frames;
  }
  return {};
}

core::TrajResult<PlanOutput> StructureFactorPlan::finalize() {
  const double frames = static_cast<double>(std::max<std::uint64_t>(n_frames, 1));
  const double n = static_cast<double>(selection.size());
  // Without a box there is no volume, so n itself serves as the density, as if the volume were 1
  // in scaled units.
  double rho = n;
  if (pbc) {
    if (volume_sum == 0.0)
      return traj_fail(TrajError::mismatch("structure factor requires box volume"));
    const double mean_volume = volume_sum / frames;
    rho = mean_volume > 0.0 ? n / mean_volume : 0.0;
  }
  const double dr = r_max / static_cast<double>(bins);
  out::StructureFactor o;
  o.r.resize(static_cast<std::size_t>(bins));
  o.g_r.resize(static_cast<std::size_t>(bins));
  for (std::size_t i = 0; i < bins; ++i) {
    // The shell volume is taken as 4 pi r^2 dr at the bin's midpoint, so bin 0 has r = dr / 2 and
    // not a shell of zero. The expected count uses all n atoms as centres, which matches counts
    // holding both orders of a pair.
    const double r = (static_cast<double>(i) + 0.5) * dr;
    const double shell = kFourPi * r * r * dr;
    const double denom = shell > 0.0 ? rho * shell * n : 1.0;
    o.r[i] = static_cast<float>(r);
    o.g_r[i] = static_cast<float>(static_cast<double>(counts[i]) / (denom * frames));
  }
  // q includes both 0 and q_max, hence q_bins - 1 steps: 5 bins up to 2.0 give a step of 0.5. A
  // single bin leaves only q = 0.
  const double dq = q_bins >= 2 ? q_max / static_cast<double>(q_bins - 1) : 0.0;
  o.q.resize(static_cast<std::size_t>(q_bins));
  o.s_q.resize(static_cast<std::size_t>(q_bins));
  for (std::size_t l = 0; l < q_bins; ++l) {
    const double q = static_cast<double>(l) * dq;
    double t = 0.0;
    // Midpoint sum of (g - 1) r^2 sin(qr) / (qr), cut off at r_max. The quotient tends to 1 at q =
    // 0, where the division would give NaN. It reads the g_r already stored in single precision.
    for (std::size_t m = 0; m < bins; ++m) {
      const double r = (static_cast<double>(m) + 0.5) * dr;
      const double sinc = q == 0.0 ? 1.0 : std::sin(q * r) / (q * r);
      t += (static_cast<double>(o.g_r[m]) - 1.0) * r * r * dr * sinc;
    }
    o.q[l] = static_cast<float>(q);
    o.s_q[l] = static_cast<float>(1.0 + kFourPi * rho * t);
  }
  return PlanOutput{std::move(o)};
}

// ---- van Hove ----

double unwrap_step(double x, double prev, double len) {
  if (!(len > 0.0) || !std::isfinite(len)) return x;
  const double d = x - prev;
  if (!std::isfinite(d)) return x;
  // Shifts x by whole lengths until its difference from prev is above -half and at most half. With
  // len 10, x = 9 and prev = 1 give d = 8, ceil(0.3) = 1 and the result -1; x = 1 and prev = 9
  // give floor(1.3) = 1 and the result 11.
  const double half = len / 2.0;
  if (d > half) return x - len * std::ceil((d - half) / len);
  if (d <= -half) return x + len * std::floor((half - d) / len);
  return x;
}

// Mean frame spacing rounded to four decimals, then scaled: 4 frames from 0 to 1 give 0.3333.
// Without times, or with a single frame, one frame is one time_scale; a zero, negative or
// non-finite spacing also falls back to 1.
double vanhove_time_step(std::uint64_t frames, bool has_times, std::optional<double> first,
                         std::optional<double> last, double time_scale) {
  if (frames <= 1 || !has_times) return time_scale;
  double delta = (last.value_or(0.0) - first.value_or(0.0)) / static_cast<double>(frames - 1);
  if (std::isnormal(delta) && delta > 0.0)
    delta = std::round(delta * 10000.0) / 10000.0;
  else if (delta > 0.0 && std::isfinite(delta))
    delta = 0.0;  // subnormal
  else
    delta = 1.0;
  return delta * time_scale;
}

// r_bin and sqrt_time_bin are divisors in finalize, so they are checked before any frame is read.
// Earlier frames and times are discarded because buffer only appends.
core::TrajResult<void> VanHovePlan::init(const core::System& sys, Device) {
  if (!finite_positive(r_bin)) return traj_fail(TrajError::parse("vanhove requires r_bin > 0"));
  if (!finite_positive(r_max)) return traj_fail(TrajError::parse("vanhove requires r_max > 0"));
  if (sqrt_time_bin && !finite_positive(*sqrt_time_bin))
    return traj_fail(TrajError::parse("vanhove sqrt_time_bin must be finite and > 0"));
  if (!finite_positive(length_scale))
    return traj_fail(TrajError::parse("vanhove length_scale must be finite and > 0"));
  if (!finite_positive(time_scale))
    return traj_fail(TrajError::parse("vanhove time_scale must be finite and > 0"));
  if (auto r = core::io_check_selection_bounds(selection.view(), sys.n_atoms()); !r) return r;
  positions.clear();
  boxes.clear();
  n_frames = 0;
  first_time.reset();
  last_time.reset();
  has_times = false;
  return {};
}

// Appends frames so that coordinate k of atom a in frame f sits at (f * n + a) * 3 + k. finalize
// relies on this layout and takes differences of frame numbers as lags, so chunks must arrive in
// order.
core::TrajResult<void> VanHovePlan::buffer(const core::FrameChunk& chunk,
                                           std::span<const std::uint32_t> atoms) {
  const std::size_t n = atoms.size();
  if (n == 0 || chunk.n_frames == 0) return {};
  const bool keep_boxes = scale_to_average_box || remove_pbc_jumps;
  if (keep_boxes && chunk.boxes.size() != chunk.n_frames)
    return traj_fail(TrajError::mismatch("vanhove requires box metadata for every frame"));
  try {
    positions.reserve(positions.size() + chunk.n_frames * n * 3);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
      if (chunk.time_ps && f < chunk.time_ps->size()) {
        const double t = (*chunk.time_ps)[f];
        if (!first_time) first_time = t;
        last_time = t;
        has_times = true;
      }
      // Boxes are stored unscaled; finalize applies length_scale to their edges.
      if (keep_boxes) boxes.push_back(chunk.boxes[f]);
      const auto frame = chunk.frame_coords(f);
      for (std::uint32_t a : atoms) {
        positions.push_back(frame[a].x * length_scale);
        positions.push_back(frame[a].y * length_scale);
        positions.push_back(frame[a].z * length_scale);
      }
      ++n_frames;
    }
  } catch (...) {
    return traj_fail(TrajError::invalid("vanhove position buffer allocation failed"));
  }
  return {};
}

core::TrajResult<void> VanHovePlan::process_chunk(const core::FrameChunk& chunk,
                                                  const core::System&, Device) {
  return buffer(chunk, selection.view());
}

core::TrajResult<void> VanHovePlan::process_chunk_selected(const core::FrameChunk& chunk,
                                                           std::span<const std::uint32_t>,
                                                           const core::System&, Device) {
  if (selection.empty() || chunk.n_frames == 0) return {};
  if (chunk.n_atoms != selection.size())
    return traj_fail(TrajError::mismatch(
        "vanhove expected selected-atom chunks matching the analysis selection"));
  // The chunk holds just the selected atoms, so they are addressed as 0 to n - 1 instead of by
  // system index. The result does not depend on their order, but a slot has to mean the same atom
  // in each frame.
  std::vector<std::uint32_t> slots(selection.size());
  for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = static_cast<std::uint32_t>(i);
  return buffer(chunk, slots);
}

core::TrajResult<PlanOutput> VanHovePlan::finalize() {
  out::VanHove o;
  o.r_bin = static_cast<float>(r_bin);
  o.r_max = static_cast<float>(r_max);
  const std::uint64_t n = selection.size(), frames = n_frames;
  // A partial last bin counts as a whole one: r_max 1.0 with r_bin 0.3 gives 4 bins.
  const double rbins = std::ceil(r_max / r_bin);
  if (n == 0 || frames == 0 || !(rbins >= 1.0)) return PlanOutput{std::move(o)};
  // Beyond 2^64 the count saturates; the grid check refuses it either way.
  const std::uint64_t nr =
      rbins >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(rbins);
  const std::uint64_t lmax = max_lag && *max_lag <= frames - 1 ? *max_lag : frames - 1;
  const double dt = vanhove_time_step(frames, has_times, first_time, last_time, time_scale);
  // Maps a lag to its output row: the lag itself, or the square root of the lag time rounded to a
  // multiple of sqrt_time_bin. With dt 1 and a bin of 0.5, lags 1, 2, 3 and 4 go to rows 2, 3, 3
  // and 4, and row 1 stays empty. The row does not fall as the lag grows, so lmax gives the last
  // row.
  auto row_of = [&](std::uint64_t lag) -> std::uint64_t {
    if (!sqrt_time_bin) return lag;
    const double v = std::round(std::sqrt(static_cast<double>(lag) * dt) / *sqrt_time_bin);
    return v > 0.0 ? static_cast<std::uint64_t>(std::min(v, 1e18)) : 0;
  };
  const std::uint64_t k_rows = row_of(lmax) + 1;
  // Per cell a 64-bit sum and the 32-bit output; beside them a copy of the positions.
  if (auto r = check_grid_size("vanhove histogram", {k_rows, nr}, 12, positions.size() * 8); !r)
    return traj_fail(r.error());
  const std::uint64_t cells = k_rows * nr;

  std::vector<double> pos = positions;
  const bool box_options = scale_to_average_box || remove_pbc_jumps;
  if (box_options) {
    if (boxes.size() != frames)
      return traj_fail(TrajError::mismatch(
          "vanhove requires per-frame box metadata when PBC correction is enabled"));
    const bool all_none =
        std::all_of(boxes.begin(), boxes.end(), [](const auto& b) { return b.is_none(); });
    // Past this check each frame has orthorhombic edges, which lets the next loop dereference them
    // untested. If no frame has a box, the correction is skipped.
    if (!all_none) {
      for (const auto& b : boxes) {
        if (core::orthorhombic_edges(b)) continue;
        if (b.as_triclinic())
          return traj_fail(TrajError::unsupported(
              "vanhove currently supports only orthorhombic boxes for PBC correction"));
        return traj_fail(TrajError::mismatch(
            "vanhove requires either orthorhombic boxes for all frames or no box metadata"));
      }
      std::vector<std::array<double, 3>> len(frames);
      std::array<double, 3> mean{};
      for (std::size_t f = 0; f < frames; ++f) {
        const auto ob = core::orthorhombic_edges(boxes[f]);
        len[f] = {ob->lx * length_scale, ob->ly * length_scale, ob->lz * length_scale};
        for (int k = 0; k < 3; ++k) mean[k] += len[f][k];
      }
      for (double& m : mean) m /= static_cast<double>(frames);
      // Frames go in rising order because each is unwrapped against the one before, already
      // corrected, so that crossings add up. Scaling comes first, since it makes the mean edge the
      // period for unwrapping. A coordinate of 5 in an edge of 10 with a mean of 11 becomes 5.5.
      for (std::size_t f = 0; f < frames; ++f) {
        double* fr = pos.data() + f * n * 3;
        if (scale_to_average_box)
          for (std::size_t a = 0; a < n; ++a)
            for (int k = 0; k < 3; ++k) fr[3 * a + k] *= mean[k] / len[f][k];
        if (remove_pbc_jumps && f > 0) {
          const double* prev = fr - n * 3;
          for (std::size_t a = 0; a < n; ++a)
            for (int k = 0; k < 3; ++k) {
              const double l = scale_to_average_box ? mean[k] : len[f][k];
              fr[3 * a + k] = unwrap_step(fr[3 * a + k], prev[3 * a + k], l);
            }
        }
      }
    }
  }

  std::vector<double> hist(static_cast<std::size_t>(cells), 0.0);
  o.counts.assign(static_cast<std::size_t>(k_rows), 0);
  // Lag 0 needs no loop: each atom has displacement 0 in each frame, so n * frames entries land in
  // bin 0. Longer lags that round to row 0 add to the same row.
  o.counts[0] = frames;
  hist[0] = static_cast<double>(n) * static_cast<double>(frames);
  const double r2max = r_max * r_max;
  for (std::uint64_t f2 = 1; f2 < frames; ++f2) {
    // Keeps the lag at or below lmax: f2 = 5 with lmax = 2 starts at 3.
    const std::uint64_t f1_start = f2 > lmax ? f2 - lmax : 0;
    for (std::uint64_t f1 = f1_start; f1 < f2; ++f1) {
      const std::uint64_t row = row_of(f2 - f1);
      if (row >= k_rows) continue;
      const double* a2 = pos.data() + f2 * n * 3;
      const double* a1 = pos.data() + f1 * n * 3;
      double* h = hist.data() + row * nr;
      for (std::size_t a = 0; a < n; ++a) {
        const double dx = a2[3 * a] - a1[3 * a], dy = a2[3 * a + 1] - a1[3 * a + 1],
                     dz = a2[3 * a + 2] - a1[3 * a + 2];
        const double d2 = dx * dx + dy * dy + dz * dz;
        if (!(d2 < r2max)) continue;
        const double b = std::floor(std::sqrt(d2) / r_bin);
        if (b >= 0.0 && b < static_cast<double>(nr)) h[static_cast<std::size_t>(b)] += 1.0;
      }
      if (o.counts[row] != UINT64_MAX) ++o.counts[row];
    }
  }
  o.rows = static_cast<std::size_t>(k_rows);
  o.cols = static_cast<std::size_t>(nr);
  o.matrix.assign(static_cast<std::size_t>(cells), 0.0f);
  for (std::size_t k = 0; k < k_rows; ++k) {
    if (o.counts[k] == 0) continue;
    // Makes a row a density per unit distance. Atoms that moved r_max or more are missing from
    // hist but still counted here, so the row times r_bin sums to the fraction that stayed below
    // r_max.
    const double norm = static_cast<double>(n) * r_bin * static_cast<double>(o.counts[k]);
    for (std::size_t j = 0; j < nr; ++j)
      o.matrix[k * nr + j] = static_cast<float>(hist[k * nr + j] / norm);
  }
  o.time.resize(static_cast<std::size_t>(k_rows));
  o.time_sqrt.resize(static_cast<std::size_t>(k_rows));
  for (std::size_t k = 0; k < k_rows; ++k) {
    if (sqrt_time_bin) {
      // A binned row reports its centre, not the mean of its lags: row 4 with a bin of 0.5 has
      // root time 2 and time 4.
      const double ks = static_cast<double>(k) * *sqrt_time_bin;
      o.time[k] = static_cast<float>(ks * ks);
      o.time_sqrt[k] = static_cast<float>(ks);
    } else {
      o.time[k] = static_cast<float>(static_cast<double>(k) * dt);
      o.time_sqrt[k] = static_cast<float>(std::sqrt(static_cast<double>(k) * dt));
    }
  }
  // A time bin that no lag fell into has no row.
  std::size_t kept = 0;
  for (std::size_t k = 0; k < k_rows; ++k) {
    if (o.counts[k] == 0) continue;
    // Rows move down in place. kept is below k here, so a copy only lands on a row already dealt
    // with.
    if (kept != k) {
      o.counts[kept] = o.counts[k];
      o.time[kept] = o.time[k];
      o.time_sqrt[kept] = o.time_sqrt[k];
      std::copy_n(o.matrix.begin() + static_cast<std::ptrdiff_t>(k * nr), nr,
                  o.matrix.begin() + static_cast<std::ptrdiff_t>(kept * nr));
    }
    ++kept;
  }
  o.counts.resize(kept);
  o.time.resize(kept);
  o.time_sqrt.resize(kept);
  o.matrix.resize(kept * nr);
  o.rows = kept;
  o.r.resize(static_cast<std::size_t>(nr));
  // r is the lower edge of a bin, whereas the structure factor reports midpoints.
  for (std::size_t j = 0; j < nr; ++j) o.r[j] = static_cast<float>(static_cast<double>(j) * r_bin);
  return PlanOutput{std::move(o)};
}

}  // namespace sylo::engine
