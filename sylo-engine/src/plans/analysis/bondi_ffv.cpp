/*
 * Estimates, frame by frame, how much of a box is not covered by the selected atoms: it drops
 * pseudo-random points into the box and counts those outside every atom's radius plus the probe
 * radius. The plan's init checks the settings and fixes radii and mass, process_chunk appends one
 * time and six values per frame, and finalize hands the rows over. The frame counter runs on
 * across chunks, and a point depends only on seed, frame number, point index and box, so the way a
 * trajectory is cut into chunks does not change the samples. A cell grid speeds up the search,
 * with a plain scan over the atoms where no grid can be built.
 */
#include "sylo/engine/plans/analysis/bondi_ffv.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "sylo/core/splitmix.hpp"
#include "sylo/core/interner.hpp"
#include "sylo/core/source.hpp"
#include "sylo/core/unicode_text.hpp"
#include "sylo/engine/plans/analysis/profiles.hpp"
#include "sylo/engine/plans/analysis/sizes.hpp"
#include "sylo/engine/plans/analysis/surface_typing.hpp"
#include "sylo/engine/plans/geometry/common.hpp"

namespace sylo::engine {

namespace {
using core::traj_fail;
using core::TrajError;
using Vec3 = std::array<double, 3>;

// One atomic mass unit is 1.6605e-24 g and one cubic Å is 1e-24 cm^3, so the powers of ten cancel
// and only this factor is left.
constexpr double kAmuPerA3ToGramPerCm3 = 1.6605390666;
// Atoms farther out than this (Å) are tested against every point: their
// wrapped position is too coarse for the cell search.
constexpr double kFarCoordinate = 1e6;
// Probe insertions one frame may take: 10^9 is the default density over a
// (100 nm)^3 box, minutes of work; more is refused before the first point.
constexpr std::uint64_t kMaxInsertions = kMaxInsertionsPerFrame;

// Per-axis periodic distance of |a - p|: reduced modulo L first, so an atom
// several boxes away is measured to its nearest image; then min(d, L - d),
// the raw distance where that is NaN. Boxes of non-positive or non-finite
// length keep min(d, L - d) on the raw distance.
inline double axis_distance(double a, double p, double len) {
  const double raw = std::fabs(a - p);
  double d = raw;
  // With a = 23, p = 1 and L = 10 the raw 22 reduces to 2, and the shorter of 2 and 8 is 2.
  // Without the reduction, L - d would be -12 and would win as the minimum.
  if (len > 0.0 && std::isfinite(len)) d = std::fmod(d, len);
  const double other = len - d;
  const double m = other < d ? other : d;
  return std::isnan(m) ? raw : m;
}

// The comparison is strict, so a point exactly at the reach counts as free: reach 2 at distance 2
// gives 4 > 4, which is false. A NaN distance also compares false and leaves the point free.
inline bool occupies(const double* a, double reach_sq, const Vec3& p, const Vec3& len) {
  const double dx = axis_distance(a[0], p[0], len[0]);
  const double dy = axis_distance(a[1], p[1], len[1]);
  const double dz = axis_distance(a[2], p[2], len[2]);
  return reach_sq > dx * dx + dy * dy + dz * dz;
}

}  // namespace

// Gives point k of a frame directly, without drawing the points before it. Both search paths call
// it with the same arguments, so they test the same points.
std::array<double, 3> bondi_ffv_point(std::uint64_t seed, std::uint64_t frame, std::uint64_t k,
                                      const std::array<double, 3>& box) {
  using core::kSplitMix64Gamma;
  core::SplitMix64 g{(frame * kSplitMix64Gamma) ^ seed};
  // SplitMix64 moves its state by one gamma per draw and a point takes three draws, so point k
  // starts 3k steps in; k = 2 skips six draws. Unsigned wrap-around gives the same state as
  // stepping one by one.
  g.state += 3 * k * kSplitMix64Gamma;
  const double x = g.next_unit() * box[0];
  const double y = g.next_unit() * box[1];
  const double z = g.next_unit() * box[2];
  return {x, y, z};
}

// Works on its own copy of the plan and returns it. A density of 0 becomes 1 here, while init
// refuses a 0 that was set on the plan directly.
BondiFfvPlan bondi_ffv_plan_configure(BondiFfvPlan plan, std::uint64_t ninsert_per_nm3) {
  plan.ninsert_per_nm3 = std::max<std::uint64_t>(ninsert_per_nm3, 1);
  return plan;
}

// Settings and selection bounds are checked before any stored result is cleared, so a plan refused
// by these checks keeps its earlier rows.
core::TrajResult<void> BondiFfvPlan::init(const core::System& sys, Device) {
  if (!(std::isfinite(length_scale) && length_scale > 0.0))
    return traj_fail(TrajError::mismatch("bondi_ffv requires a positive length_scale"));
  if (!(std::isfinite(bondi_scale) && bondi_scale > 0.0))
    return traj_fail(TrajError::mismatch("bondi_ffv requires a positive bondi_scale"));
  if (!(std::isfinite(probe_radius) && probe_radius >= 0.0))
    return traj_fail(TrajError::mismatch("bondi_ffv requires a non-negative probe_radius"));
  if (ninsert_per_nm3 < 1)
    return traj_fail(TrajError::mismatch("bondi_ffv requires ninsert_per_nm3 >= 1"));
  if (auto r = core::io_check_selection_bounds(selection.view(), sys.n_atoms()); !r) return r;
  times.clear();
  frame_values.clear();
  frames_seen = 0;
  // The generalised-Born radii by element, as the surface plans take them.
  auto radii = assign_surface_radii(sys, selection.view(), std::nullopt, RadiiMode::Gb, 0.0);
  if (!radii) return traj_fail(radii.error());
  // Entry k belongs to the k-th selected atom, not to atom number k. process_chunk reads radii and
  // selection side by side and relies on this pairing.
  vdw_radii = std::move(*radii);
  total_mass = 0.0;
  // An atom with no entry in the mass table adds nothing, so the density column covers just the
  // atoms that have a mass.
  for (std::uint32_t i : selection.view())
    if (i < sys.atoms.mass.size()) total_mass += static_cast<double>(sys.atoms.mass[i]);
  return {};
}

core::TrajResult<void> BondiFfvPlan::process_chunk(const core::FrameChunk& chunk,
                                                   const core::System&, Device) {
  const auto sel = selection.view();
  // The largest reach of the selection sets the cell width further down, so it has to be known
  // before a grid is laid out.
  double max_reach = 0.0;
  for (double r : vdw_radii) max_reach = std::max(max_reach, r + probe_radius);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // The number continues over chunk borders. It feeds the point generator and also stands in for
    // the time of untimed frames.
    const std::uint64_t frame = frames_seen + f;
    const core::FrameBox box = core::box_along_axes(chunk.frame_box(f));
    if (box.as_triclinic())
      return traj_fail(TrajError::unsupported("bondi_ffv currently requires an orthorhombic box"));
    const auto* ortho = box.as_orthorhombic();
    if (!ortho) return traj_fail(TrajError::mismatch("bondi_ffv requires box metadata"));
    if (ortho->lx == 0.0f || ortho->ly == 0.0f || ortho->lz == 0.0f)
      return traj_fail(TrajError::mismatch(fmt::format(
          "bondi_ffv: the run's frame {} box {} x {} x {} Å has an open axis (an edge of zero "
          "length), which gives no volume",
          core::untimed_frame_origin() + frame, ortho->lx, ortho->ly, ortho->lz)));
    // Edges and coordinates take the same length_scale, after which everything is in Å and volumes
    // are in Å^3.
    const Vec3 len{static_cast<double>(ortho->lx) * length_scale,
                   static_cast<double>(ortho->ly) * length_scale,
                   static_cast<double>(ortho->lz) * length_scale};
    // A box of 50 x 50 x 40 Å has 100000 Å^3, or 100 nm^3, so 1000 insertions per nm^3 ask for
    // 100000 points.
    const double volume = len[0] * len[1] * len[2];
    // round(ninsert * V / 1000), at least one point, saturating.
    const std::uint64_t n = bin_count_of(static_cast<double>(ninsert_per_nm3) * (volume / 1000.0));
    if (n > kMaxInsertions)
      return traj_fail(TrajError::invalid(fmt::format(
          "bondi_ffv ninsert_per_nm3 {} over the box of {:.6g} nm^3 (length_scale {}) asks for "
          "{:.6g} probe insertions per frame, more than the {}",
          ninsert_per_nm3, volume / 1000.0, length_scale,
          static_cast<double>(ninsert_per_nm3) * (volume / 1000.0), kMaxInsertions)));

    // Scaled positions and squared reaches of the atoms that can occupy a point.
    const auto coords = chunk.frame_coords(f);
    scaled_.clear();  // x, y, z, reach² per atom
    for (std::size_t k = 0; k < sel.size(); ++k) {
      const auto& c = coords[sel[k]];
      const double a[3] = {c.x * length_scale, c.y * length_scale, c.z * length_scale};
      const double reach = vdw_radii[k] + probe_radius;
      // The negated test also drops a NaN reach. Skipped atoms leave no gap, so from here on an
      // atom index counts entries of scaled_ and no longer matches the selection.
      if (!(reach > 0.0) || !std::isfinite(a[0]) || !std::isfinite(a[1]) || !std::isfinite(a[2]))
        continue;
      scaled_.insert(scaled_.end(), {a[0], a[1], a[2], reach * reach});
    }
    const std::size_t n_atoms = scaled_.size() / 4;

    // The grid divides by the edge lengths and wraps coordinates with them, so each edge must be
    // positive and finite.
    bool cells_ok = n_atoms > 0;
    for (double l : len) cells_ok = cells_ok && l > 0.0 && std::isfinite(l);
    std::uint64_t free_points = 0;
    if (n_atoms == 0) {
      free_points = n;
    } else if (!cells_ok) {
      for (std::uint64_t i = 0; i < n; ++i) {
        const Vec3 p = bondi_ffv_point(seed, frame, i, len);
        bool hit = false;
        for (std::size_t k = 0; k < n_atoms && !hit; ++k)
          hit = occupies(&scaled_[4 * k], scaled_[4 * k + 3], p, len);
        free_points += !hit;
      }
    } else {
      // Cells at least one reach wide (with a margin for rounding), so every
      // atom that can hold a point lies in the point's cell or a neighbour.
      const double width = max_reach * (1.0 + 1e-9) + 1e-9;
      // Caps the cells per axis so that memory follows the atom count and not the box size. For
      // 1000 atoms the cube root of 2027 is about 12.66, giving at most 12 cells per axis and 1728
      // in all.
      const double limit = std::cbrt(2.0 * static_cast<double>(n_atoms) + 27.0);
      std::array<std::size_t, 3> nc{};
      Vec3 cell_w{};
      for (int d = 0; d < 3; ++d) {
        const double c = std::floor(len[d] / width);
        // Rounding down and capping can only make cells wider than the minimum width, which keeps
        // the neighbour search complete. An edge shorter than that width gets a single cell, and
        // then the whole axis is searched.
        nc[d] = static_cast<std::size_t>(std::clamp(c, 1.0, std::max(3.0, std::floor(limit))));
        cell_w[d] = len[d] / static_cast<double>(nc[d]);
      }
      const std::size_t n_cells = nc[0] * nc[1] * nc[2];
      auto cell_of = [&](const double* a, std::array<std::size_t, 3>& ci) {
        for (int d = 0; d < 3; ++d) {
          double q = std::fmod(a[d], len[d]);
          // fmod keeps the sign of its argument, so -1 in a 50 Å box comes out as -1 and is lifted
          // to 49.
          if (q < 0.0) q += len[d];
          const double t = std::floor(q / cell_w[d]);
          // Rounding can put a wrapped coordinate right at the upper edge, one cell past the end;
          // the minimum brings it back into the last cell.
          ci[d] = t <= 0.0 ? 0 : std::min(nc[d] - 1, static_cast<std::size_t>(t));
        }
        return ci[0] + nc[0] * (ci[1] + nc[1] * ci[2]);
      };
      // Counting sort of the atoms into cells; far atoms go to a list of their own.
      cell_start_.assign(n_cells + 1, 0);
      std::vector<std::size_t> atom_cell(n_atoms);
      std::vector<std::uint32_t> far;
      std::array<std::size_t, 3> ci{};
      for (std::size_t k = 0; k < n_atoms; ++k) {
        const double* a = &scaled_[4 * k];
        if (std::fabs(a[0]) > kFarCoordinate || std::fabs(a[1]) > kFarCoordinate ||
            std::fabs(a[2]) > kFarCoordinate) {
          // n_cells is no valid cell number and marks a far atom, which the fill pass below then
          // leaves out.
          atom_cell[k] = n_cells;
          far.push_back(static_cast<std::uint32_t>(k));
          continue;
        }
        atom_cell[k] = cell_of(a, ci);
        ++cell_start_[atom_cell[k] + 1];
      }
      // Counts were stored one slot late, so the running sum yields start positions: counts 2, 0,
      // 3 sit as 0, 2, 0, 3 and become 0, 2, 2, 5. Cell c owns the entries from start c up to
      // start c + 1.
      for (std::size_t c = 0; c < n_cells; ++c) cell_start_[c + 1] += cell_start_[c];
      cell_atoms_.resize(cell_start_[n_cells]);
      {
        // A copy serves as the write cursor of each cell, because the search still needs the
        // original starts.
        std::vector<std::uint32_t> fill(cell_start_.begin(), cell_start_.end() - 1);
        for (std::size_t k = 0; k < n_atoms; ++k)
          if (atom_cell[k] < n_cells)
            cell_atoms_[fill[atom_cell[k]]++] = static_cast<std::uint32_t>(k);
      }
      // Neighbouring cell offsets per axis, without repeats on short axes.
      std::array<std::array<std::size_t, 3>, 3> span_cells{};
      std::array<std::size_t, 3> span_n{};
      for (int d = 0; d < 3; ++d) span_n[d] = std::min<std::size_t>(nc[d], 3);
      for (std::uint64_t i = 0; i < n; ++i) {
        const Vec3 p = bondi_ffv_point(seed, frame, i, len);
        bool hit = false;
        for (std::uint32_t k : far)
          if (occupies(&scaled_[4 * k], scaled_[4 * k + 3], p, len)) {
            hit = true;
            break;
          }
        if (!hit) {
          for (int d = 0; d < 3; ++d) {
            const double t = std::floor(p[d] / cell_w[d]);
            const std::size_t pc = t <= 0.0 ? 0 : std::min(nc[d] - 1, static_cast<std::size_t>(t));
            // With one or two cells on an axis the wrapped neighbours would coincide and be
            // searched twice, so the cells are listed once each.
            if (nc[d] < 3) {
              for (std::size_t j = 0; j < nc[d]; ++j) span_cells[d][j] = j;
            } else {
              // Adding nc - 1 in place of subtracting 1 keeps the unsigned value from wrapping
              // below zero: cell 0 of 12 gets neighbours 11 and 1.
              span_cells[d] = {(pc + nc[d] - 1) % nc[d], pc, (pc + 1) % nc[d]};
            }
          }
          for (std::size_t iz = 0; iz < span_n[2] && !hit; ++iz)
            for (std::size_t iy = 0; iy < span_n[1] && !hit; ++iy)
              for (std::size_t ix = 0; ix < span_n[0] && !hit; ++ix) {
                const std::size_t c =
                    span_cells[0][ix] + nc[0] * (span_cells[1][iy] + nc[1] * span_cells[2][iz]);
                for (std::uint32_t s = cell_start_[c]; s < cell_start_[c + 1]; ++s) {
                  const double* a = &scaled_[4 * cell_atoms_[s]];
                  if (occupies(a, a[3], p, len)) {
                    hit = true;
                    break;
                  }
                }
              }
        }
        free_points += !hit;
      }
    }

    const double frac = static_cast<double>(free_points) / static_cast<double>(n);
    const bool has_time = chunk.frame_timed(f);
    times.push_back(has_time ? (*chunk.time_ps)[f] : static_cast<float>(frame));
    const double free_volume = volume * frac;
    // The order is the column order of the result: box volume, occupied volume, free volume, free
    // fraction, scaled free fraction, density. With a fraction of 0.4 and bondi_scale 1.3 the
    // fifth value is 1 - 0.6 * 1.3 = 0.22. The floor on the volume keeps the density from dividing
    // by zero.
    frame_values.insert(
        frame_values.end(),
        {static_cast<float>(volume), static_cast<float>(volume - free_volume),
         static_cast<float>(free_volume), static_cast<float>(frac),
         static_cast<float>(1.0 - (1.0 - frac) * bondi_scale),
         static_cast<float>(total_mass * kAmuPerA3ToGramPerCm3 / std::max(volume, 1e-12))});
  }
  // Advanced once per chunk, since the loop adds its own index f to the count.
  frames_seen += chunk.n_frames;
  return {};
}

core::TrajResult<PlanOutput> BondiFfvPlan::finalize() {
  out::TimeSeries ts;
  // The row count has to be read before times is moved away. The six columns must match what
  // process_chunk appends per frame.
  ts.rows = times.size();
  ts.cols = 6;
  ts.time = std::move(times);
  ts.data = std::move(frame_values);
  times.clear();
  frame_values.clear();
  return PlanOutput{std::move(ts)};
}

}  // namespace sylo::engine
