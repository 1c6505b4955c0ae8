// Heights above the midplane, z extents, membrane thickness and the
// registration of the two leaflets' lateral densities.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "sylo/engine/plans/analysis/lipid.hpp"
#include "sylo/engine/plans/analysis/sizes.hpp"
#include "plan_math.hpp"

namespace sylo::engine {

using core::traj_fail;
using core::TrajError;

namespace {
using detail::kNaN;
}

// ---- z position ----

LipidZPositionPlan& lipid_z_position_plan_configure(LipidZPositionPlan& p, std::uint64_t bins) {
  // Zero is raised to one so the lateral grid has at least one cell. init and process_chunk clamp
  // bins again, so a plan whose bins never passed through here still gets a valid grid.
  p.bins = std::max<std::uint64_t>(bins, 1);
  return p;
}

core::TrajResult<void> LipidZPositionPlan::init(const core::System& sys, Device) {
  // A frame's height grid: a 64-bit sum and count per cell.
  const std::uint64_t b = std::max<std::uint64_t>(bins, 1);
  if (auto r = check_grid_size("lipid_z_position grid", {b, b}, 16); !r) return r;
  auto m = build_lipid_residues(sys, membrane_selection);
  if (!m) return traj_fail(m.error());
  auto h = build_lipid_residues(sys, height_selection);
  if (!h) return traj_fail(h.error());
  // Both selections are resolved into locals before either member is replaced, so a failed build
  // leaves the lists of an earlier run as they were.
  membrane_lipids = std::move(*m);
  height_lipids = std::move(*h);
  // Has to follow the move above, because the head check reads membrane_lipids. The flag it sets
  // up is passed to the midplane search of each frame.
  heads_.reset(lipid_head_warning("lipid_z_position", membrane_lipids, sys));
  values.clear();
  n_frames = 0;
  return {};
}

core::TrajResult<void> LipidZPositionPlan::process_chunk(const core::FrameChunk& chunk,
                                                         const core::System&, Device) {
  const std::uint64_t b = std::max<std::uint64_t>(bins, 1);
  return lipid_frames(
      chunk,
      [&](std::span<const core::Float4> frame, const LipidBox& box) -> core::TrajResult<void> {
        const LipidScaledBox L = lipid_scaled_box(box, length_scale);
        // The midplane comes from the membrane lipids alone and serves both placements below. A
        // separate reference for height_lipids would add an offset to each height, since grid and
        // centres would no longer share an origin.
        const double ref = lipid_midplane_reference(frame, membrane_lipids, length_scale, L.z, heads_.flag());
        lipid_place(frame, membrane_lipids, length_scale, L, ref, membrane_placed_);
        const auto heights = lipid_height_grid(membrane_placed_, b, L);
        lipid_place(frame, height_lipids, length_scale, L, ref, height_placed_);
        // A height is the centre's z minus the membrane height of the lateral cell below it,
        // folded along z. With a box 10 high, a centre at 4.5 over a cell at -4.5 differs by 9,
        // which folds to -1. The cell lookup must use the same b and L as the grid, or it would
        // read another cell.
        for (const LipidPoint& c : height_placed_.centres)
          values.push_back(static_cast<float>(lipid_nearest_image(
              c.z - heights[lipid_lateral_cell(c.x, c.y, L.x, L.y, b)], L.z)));
        ++n_frames;
        return {};
      });
}

core::TrajResult<PlanOutput> LipidZPositionPlan::finalize() {
  // values holds one run of height_lipids.size() entries per frame, in residue order; the row and
  // frame counts passed here describe that layout.
  return lipid_table_from_frames("z_positions", values, height_lipids.size(), n_frames,
                                 height_lipids);
}

// ---- z thickness ----

core::TrajResult<void> LipidZThicknessPlan::init(const core::System& sys, Device) {
  auto l = build_lipid_residues(sys, selection);
  if (!l) return traj_fail(l.error());
  lipids = std::move(*l);
  values.clear();
  n_frames = 0;
  return {};
}

core::TrajResult<void> LipidZThicknessPlan::process_chunk(const core::FrameChunk& chunk,
                                                          const core::System&, Device) {
  return lipid_frames(
      chunk,
      [&](std::span<const core::Float4> frame, const LipidBox& box) -> core::TrajResult<void> {
        // Atom coordinates are scaled by length_scale when read, so the box height needs the same
        // scaling before the two are compared.
        const double Lz = box.lz * length_scale;
        for (const LipidResidue& l : lipids) {
          // Starting from opposite infinities lets the first usable atom set both ends.
          double lo = std::numeric_limits<double>::infinity(), hi = -lo;
          bool any = false;
          for (std::uint64_t a : l.atoms) {
            const double z = lipid_atom(frame, a, length_scale).z;
            // Skipping NaN here keeps it from setting any. A residue with no usable atom would
            // otherwise end with hi - lo = -infinity in place of NaN.
            if (std::isnan(z)) continue;
            any = true;
            lo = std::min(lo, z);
            hi = std::max(hi, z);
          }
          const double e = any ? hi - lo : std::numeric_limits<double>::quiet_NaN();
          // An extent above half the box is taken as a split across the z boundary: in a box 10
          // high, atoms at 1 and 9 give 8, stored as 2. NaN fails the comparison and passes
          // through unchanged.
          values.push_back(static_cast<float>(e > Lz / 2 ? Lz - e : e));
        }
        ++n_frames;
        return {};
      });
}

core::TrajResult<PlanOutput> LipidZThicknessPlan::finalize() {
  return lipid_table_from_frames("z_thickness", values, lipids.size(), n_frames, lipids);
}

// ---- membrane thickness ----

LipidMembraneThicknessPlan& lipid_membrane_thickness_plan_configure(LipidMembraneThicknessPlan& p,
                                                                    std::uint64_t bins) {
  p.bins = std::max<std::uint64_t>(bins, 1);
  return p;
}

core::TrajResult<void> LipidMembraneThicknessPlan::init(const core::System& sys, Device) {
  // A frame's 64-bit sums and counts of both leaflets per cell.
  const std::uint64_t b = std::max<std::uint64_t>(bins, 1);
  if (auto r = check_grid_size("lipid_membrane_thickness grid", {b, b}, 32); !r) return r;
  auto l = build_lipid_residues(sys, selection);
  if (!l) return traj_fail(l.error());
  lipids = std::move(*l);
  heads_.reset(lipid_head_warning("lipid_membrane_thickness", lipids, sys));
  // Row i of leaflets belongs to lipids[i], so this check has to wait until the residues are built
  // and their number is known.
  if (n_rows != lipids.size() || !leaflet_shape_ok(leaflets, n_rows, n_cols))
    return traj_fail(
        TrajError::mismatch("lipid_membrane_thickness leaflets must have shape (n_residues, "
                            "n_frames) or (n_residues, 1)"));
  values.clear();
  n_frames = 0;
  return {};
}

core::TrajResult<void> LipidMembraneThicknessPlan::process_chunk(const core::FrameChunk& chunk,
                                                                 const core::System&, Device) {
  const std::uint64_t b = std::max<std::uint64_t>(bins, 1);
  const std::size_t cells = static_cast<std::size_t>(b * b);
  return lipid_frames(
      chunk,
      [&](std::span<const core::Float4> frame, const LipidBox& box) -> core::TrajResult<void> {
        const LipidScaledBox L = lipid_scaled_box(box, length_scale);
        // The reference is taken from the whole selection, including lipids labelled 0 that are
        // left out of the sums below.
        const double ref = lipid_midplane_reference(frame, lipids, length_scale, L.z, heads_.flag());
        lipid_place(frame, lipids, length_scale, L, ref, placed_);
        std::vector<double> us(cells, 0.0), uc(cells, 0.0), ls(cells, 0.0), lc(cells, 0.0);
        for (std::size_t i = 0; i < lipids.size(); ++i) {
          // n_frames counts frames across chunks, not within one, and selects the label column. It
          // may be advanced only after the last label of the frame has been read.
          auto label = leaflet_label_at(leaflets, n_rows, n_cols, i, n_frames);
          if (!label) return traj_fail(label.error());
          // A positive label means the upper leaflet, a negative one the lower; zero belongs to
          // neither and is left out.
          if (*label == 0) continue;
          auto& sums = *label > 0 ? us : ls;
          auto& counts = *label > 0 ? uc : lc;
          // Each atom is binned by its own x and y, so one lipid can contribute to several cells.
          for (const LipidPoint& p : placed_.atoms_of(i)) {
            const std::uint64_t c = lipid_lateral_cell(p.x, p.y, L.x, L.y, b);
            sums[c] += p.z;
            counts[c] += 1.0;
          }
        }
        double total = 0.0, n = 0.0;
        for (std::size_t c = 0; c < cells; ++c)
          if (uc[c] > 0.0 && lc[c] > 0.0) {
            // Only cells holding atoms of both leaflets count, each with equal weight however many
            // atoms it has. Cells with means 2.0 over -1.9 and 2.1 over -2.0 give 3.9 and 4.1, so
            // 4.0 for the frame; a third cell with upper atoms alone changes nothing.
            total += us[c] / uc[c] - ls[c] / lc[c];
            n += 1.0;
          }
        // A frame in which the leaflets share no cell still stores a value, NaN, so columns stay
        // aligned with frames.
        values.push_back(n > 0.0 ? static_cast<float>(total / n) : kNaN);
        ++n_frames;
        return {};
      });
}

core::TrajResult<PlanOutput> LipidMembraneThicknessPlan::finalize() {
  // The length is read before the call because argument evaluation order is not fixed: values
  // could already have been moved from when its size was taken.
  const std::uint64_t cols = values.size();
  return lipid_table_output("membrane_thickness", std::move(values), 1, cols, {0});
}

// ---- registration ----

LipidRegistrationPlan& lipid_registration_plan_configure(LipidRegistrationPlan& p,
                                                         std::uint64_t bins) {
  p.bins = std::max<std::uint64_t>(bins, 1);
  return p;
}

namespace {

// The kernel's half-width in cells, int(4 sigma + 0.5) as scipy.ndimage's
// gaussian_filter truncates it (truncate=4.0), saturating.
std::uint64_t smoothing_radius(double sigma) {
  // A sigma of 1.3 cells gives floor(5.7) = 5.
  const double r = std::floor(4.0 * sigma + 0.5);
  // Written as a negation so that NaN also yields radius 0.
  if (!(r > 0.0)) return 0;
  // The constant is 2^64; converting a double of that size or more to a 64-bit integer is
  // undefined, hence the saturation.
  if (r >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(r);
}

std::uint64_t wrap_index(std::int64_t v, std::uint64_t n) {
  // In C++ the remainder keeps the sign of v: with n = 4, v = -1 gives -1 and is lifted to 3,
  // while v = 7 gives 3 directly. n must not be zero.
  const std::int64_t m = v % static_cast<std::int64_t>(n);
  return static_cast<std::uint64_t>(m < 0 ? m + static_cast<std::int64_t>(n) : m);
}

}  // namespace

std::vector<double> smooth_grid_periodic(std::vector<double> grid, std::uint64_t bins,
                                         double sigma) {
  // Zero bins would divide by zero in wrap_index, and a zero, negative or NaN sigma has no kernel,
  // so the grid comes back unsmoothed.
  if (bins == 0 || !(sigma > 0.0)) return grid;
  // The radius can be saturated, and 2 * R + 1 sizes the kernel, so the caller has to bound sigma
  // first, as LipidRegistrationPlan::process_chunk does.
  const std::uint64_t R = smoothing_radius(sigma);
  const auto r = static_cast<std::int64_t>(R);
  // One normalised 1-D kernel, applied along the first axis and then the
  // second, each periodically (lipyphilic's gaussian_filter(mode="wrap")).
  std::vector<double> w(static_cast<std::size_t>(2 * R + 1));
  double total = 0.0;
  for (std::int64_t k = -r; k <= r; ++k) {
    const double x = static_cast<double>(k);
    total += w[static_cast<std::size_t>(k + r)] = std::exp(-0.5 * x * x / (sigma * sigma));
  }
  // Weights that sum to one keep the grid's total unchanged, although the tails are cut off.
  for (double& v : w) v /= total;
  const auto B = static_cast<std::int64_t>(bins);
  std::vector<double> out(grid.size(), 0.0);
  // This pass reads grid and writes out, and the next one goes back the other way; working in
  // place would mix smoothed cells into later sums. Two passes cost 2 (2R + 1) terms per cell
  // instead of (2R + 1) squared. A kernel wider than the grid simply wraps over cells more than
  // once.
  for (std::int64_t i = 0; i < B; ++i)
    for (std::int64_t j = 0; j < B; ++j) {
      double s = 0.0;
      for (std::int64_t k = -r; k <= r; ++k)
        s += w[static_cast<std::size_t>(k + r)] *
             grid[wrap_index(i + k, bins) * bins + static_cast<std::uint64_t>(j)];
      out[static_cast<std::size_t>(i * B + j)] = s;
    }
  for (std::int64_t i = 0; i < B; ++i)
    for (std::int64_t j = 0; j < B; ++j) {
      double s = 0.0;
      for (std::int64_t k = -r; k <= r; ++k)
        s += w[static_cast<std::size_t>(k + r)] *
             out[static_cast<std::uint64_t>(i) * bins + wrap_index(j + k, bins)];
      grid[static_cast<std::size_t>(i * B + j)] = s;
    }
  return grid;
}

core::TrajResult<void> LipidRegistrationPlan::init(const core::System& sys, Device) {
  // A frame's two 64-bit grids and the smoothed copy made of each.
  const std::uint64_t b = std::max<std::uint64_t>(bins, 1);
  if (auto r = check_grid_size("lipid_registration grid", {b, b}, 32); !r) return r;
  auto u = build_lipid_residues(sys, upper_selection);
  if (!u) return traj_fail(u.error());
  auto l = build_lipid_residues(sys, lower_selection);
  if (!l) return traj_fail(l.error());
  upper_lipids = std::move(*u);
  lower_lipids = std::move(*l);
  if (upper_lipids.size() != lower_lipids.size() || upper_lipids.size() != n_rows ||
      !leaflet_shape_ok(leaflets, n_rows, n_cols))
    return traj_fail(TrajError::mismatch(
        "lipid_registration selections and leaflets must cover the same residues"));
  // process_chunk uses one index j for both lists and for the leaflet row, so entry j must be the
  // same residue in each.
  for (std::size_t i = 0; i < upper_lipids.size(); ++i)
    if (upper_lipids[i].residue != lower_lipids[i].residue)
      return traj_fail(TrajError::mismatch(
          "lipid_registration upper/lower selections must have matching residue order"));
  values.clear();
  n_frames = 0;
  return {};
}

core::TrajResult<void> LipidRegistrationPlan::process_chunk(const core::FrameChunk& chunk,
                                                            const core::System&, Device) {
  const std::uint64_t b = std::max<std::uint64_t>(bins, 1);
  const std::size_t cells = static_cast<std::size_t>(b * b);
  return lipid_frames(
      chunk,
      [&](std::span<const core::Float4> frame, const LipidBox& box) -> core::TrajResult<void> {
        const LipidScaledBox L = lipid_scaled_box(box, length_scale);
        const double Lx = L.x;
        // Only the lateral cells of whole lipids' centres count here.
        lipid_place(frame, upper_lipids, length_scale, L, 0.0, upper_placed_);
        lipid_place(frame, lower_lipids, length_scale, L, 0.0, lower_placed_);
        std::vector<double> up(cells, 0.0), low(cells, 0.0);
        for (std::size_t j = 0; j < upper_lipids.size(); ++j) {
          auto label = leaflet_label_at(leaflets, n_rows, n_cols, j, n_frames);
          if (!label) return traj_fail(label.error());
          if (*label == 0) continue;
          // The label picks both the selection whose centre is used and the grid that receives the
          // count, so a lipid adds one count to at most one leaflet's grid.
          const LipidPoint& c = (*label > 0 ? upper_placed_ : lower_placed_).centres[j];
          (*label > 0 ? up : low)[lipid_lateral_cell(c.x, c.y, L.x, L.y, b)] += 1.0;
        }
        const double w = Lx / static_cast<double>(b);
        // Converts gaussian_sd from length to cells: a box of 100 with 50 bins has cells of 2, so
        // a gaussian_sd of 3 becomes sigma 1.5 and radius 6. A zero box width disables smoothing.
        const double sigma = w > 0.0 ? gaussian_sd / w : 0.0;
        if (sigma > 0.0) {
          // Each smoothed cell sums 2 (2R + 1) terms: refuse work beyond reach.
          const std::uint64_t R = smoothing_radius(sigma);
          // R is compared before it is doubled, so 2 * R + 1 cannot overflow; width 0 marks a
          // radius over the limit.
          const std::uint64_t width = R <= kRegistrationMaxRadius ? 2 * R + 1 : 0;
          // Dividing the limit by the cell count avoids overflow in the product of width and
          // cells.
          if (width == 0 || 2 * width > kRegistrationMaxTerms / (b * b))
            // The radius as a number: one past a 64-bit count is no size to print.
            return traj_fail(TrajError::mismatch(fmt::format(
                "lipid_registration smoothing radius of {:.6g} cells over {} x {} bins exceeds the "
                "work limit (gaussian_sd too large for the grid)",
                std::floor(4.0 * sigma + 0.5), b, b)));
        }
        up = smooth_grid_periodic(std::move(up), b, sigma);
        low = smooth_grid_periodic(std::move(low), b, sigma);
        float value = kNaN;
        // A single cell has no variance to correlate, so value stays NaN.
        if (cells > 1) {
          double ma = 0.0, mb = 0.0;
          for (std::size_t c = 0; c < cells; ++c) {
            ma += up[c];
            mb += low[c];
          }
          ma /= static_cast<double>(cells);
          mb /= static_cast<double>(cells);
          // Pearson correlation of the two smoothed densities over the cells. Grids {2, 0, 0, 2}
          // and {0, 2, 2, 0} have mean 1, sab = -4 and saa = sbb = 4, which gives -1; identical
          // patterns give 1.
          double sab = 0.0, saa = 0.0, sbb = 0.0;
          for (std::size_t c = 0; c < cells; ++c) {
            const double da = up[c] - ma, db = low[c] - mb;
            sab += da * db;
            saa += da * da;
            sbb += db * db;
          }
          // A flat grid, such as that of an empty leaflet, has zero variance and leaves NaN
          // instead of dividing by zero.
          if (!(saa <= 0.0) && !(sbb <= 0.0))
            value = static_cast<float>(sab / std::sqrt(saa * sbb));
        }
        values.push_back(value);
        ++n_frames;
        return {};
      });
}

core::TrajResult<PlanOutput> LipidRegistrationPlan::finalize() {
  const std::uint64_t cols = values.size();
  return lipid_table_output("registration", std::move(values), 1, cols, {0});
}

}  // namespace sylo::engine
