/*
 * Bins selected atoms into slabs or plane cells and averages over frames, giving a weighted linear
 * density, a planar density map, and a charge profile integrated to field and potential. In each
 * plan init validates and resets, the first frame (or layout_frame if set) fixes the bin count,
 * process_chunk adds to 64-bit sums, and finalize divides by the frame count. Where the bounds
 * come from a box, the bin count stays fixed while bin widths follow each frame's box, and the
 * reported axis uses the mean box length. take_partial and absorb_partial carry undivided sums
 * between plans, so runs split over several plans can be added up before finalize.
 */
#include "sylo/engine/plans/analysis/profiles.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "sylo/core/box.hpp"
#include "sylo/core/source.hpp"
#include "plan_math.hpp"

namespace sylo::engine {

namespace {
using core::traj_fail;
using core::TrajError;

using detail::finite_positive;
using detail::lane;
using detail::wrap_into;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Every axis other than 0 and 1 reads z, so callers rely on init having refused axes of 3 and
// above.
double box_len(const core::FrameBox::Orthorhombic& o, std::uint32_t axis) {
  return static_cast<double>(axis == 0 ? o.lx : axis == 1 ? o.ly : o.lz);
}
// Product of the two box lengths across `axis`.
double cross_area(const core::FrameBox::Orthorhombic& o, std::uint32_t axis) {
  const double x = o.lx, y = o.ly, z = o.lz;
  return axis == 0 ? y * z : axis == 1 ? x * z : x * y;
}

// The cell's period along `axis` (Å), for binning every atom wrapped into
// the cell: an orthorhombic box's length; for a triclinic cell the component
// along the axis of the one box vector that has one (z of any cell whose a
// and b lie in the xy plane, as GROMACS keeps them). None without a box; an
// error when two or three vectors reach along the axis, where the profile
// along it is not one slab stack. Components below 1e-5 Å count as none, as
// when a reader tells an orthorhombic cell.
core::TrajResult<std::optional<double>> cell_period(const core::FrameBox& box,
                                                    std::uint32_t axis) {
  // With box vectors (10, 0, 0), (5, 8, 0) and (0, 0, 12), axis z gives 12, while axis x is an
  // error because the vectors with 10 and 5 both reach along it.
  if (const auto* o = box.as_orthorhombic()) return box_len(*o, axis);
  const auto* t = box.as_triclinic();
  if (!t) return std::nullopt;
  double period = 0.0;
  int reaching = 0;
  for (int v = 0; v < 3; ++v) {
    const double c = std::fabs(static_cast<double>(t->m[3 * v + axis]));
    // Written as a negated comparison so that a NaN component counts as reaching and is not
    // mistaken for zero.
    if (!(c < 1e-5)) {
      period = c;
      ++reaching;
    }
  }
  if (reaching > 1) {
    const char name = "xyz"[axis];
    return traj_fail(TrajError::mismatch(
        fmt::format("lineardensity cannot slice this triclinic cell along {0}: more than one box "
                    "vector reaches along {0}; slice along an axis only one vector spans (z of a "
                    "GROMACS cell) or give range",
                    name)));
  }
  // Stays 0 when no vector reaches along the axis. That is still a value, not the empty result of
  // a missing box, and first_frame then refuses it as an extent.
  return period;
}

// Bin of r in [0, L) over n bins, clamped to the range.
std::uint64_t periodic_bin(double r, double len, std::uint64_t n) {
  return detail::slab_of(r, len, n);
}

// Bin of x in [lo, hi]; the caller has checked the range. hi goes to the last bin.
std::uint64_t bounded_bin(double x, double lo, double hi, std::uint64_t n) {
  if (x == hi) return n - 1;
  return periodic_bin(x - lo, hi - lo, n);
}

// Running range that starts inverted, so an empty set of values is reported as not finite. NaN is
// skipped, but an infinite value is kept and makes finite() false.
struct MinMax {
  double lo = kInf, hi = -kInf;
  void add(double v) {
    if (std::isnan(v)) return;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  bool finite() const { return std::isfinite(lo) && std::isfinite(hi); }
};

template <class T>
core::TrajResult<void> zeros(std::vector<T>& v, std::uint64_t n, std::string_view what) {
  // The size limit is tested before the allocation, and an allocation that fails anyway is turned
  // into the same error, so a huge grid ends as a result value and not as an exception.
  if (n > kMaxGridValues) return traj_fail(TrajError::invalid(std::string(what)));
  try {
    v.assign(static_cast<std::size_t>(n), T{});
  } catch (...) {
    return traj_fail(TrajError::invalid(std::string(what)));
  }
  return {};
}

}  // namespace

// Rounds to the nearest count and keeps it within 1 and UINT64_MAX: 33.3 gives 33 and 0.2 gives 1.
// NaN fails both comparisons and gives 1 as well. The upper test has to come before the cast,
// because converting a double that does not fit the integer type is undefined.
std::uint64_t bin_count_of(double ratio) {
  const double r = std::round(ratio);
  std::uint64_t n = 0;
  if (r >= 18446744073709551616.0)
    n = UINT64_MAX;
  else if (r > 0.0)
    n = static_cast<std::uint64_t>(r);
  return n == 0 ? 1 : n;
}

// ---- linear density ----

LinearDensityPlan linear_density_plan_configure(LinearDensityPlan plan,
                                                std::vector<double> charges) {
  // The number of charges is not looked at until init, and only when the weighting is by charge.
  plan.charges = std::move(charges);
  return plan;
}

// Checks the settings, resolves the weights and clears everything gathered before. Bounds and bin
// count are left open, because they may depend on a frame's box or coordinates.
core::TrajResult<void> LinearDensityPlan::init(const core::System& sys, Device) {
  if (axis >= 3) return traj_fail(TrajError::parse("lineardensity axis must be 0, 1, or 2"));
  if (!finite_positive(bin))
    return traj_fail(TrajError::parse("lineardensity bin must be finite and > 0"));
  if (!finite_positive(length_scale))
    return traj_fail(TrajError::parse("lineardensity length_scale must be finite and > 0"));
  if (range && !(std::isfinite(range->first) && std::isfinite(range->second) &&
                 range->second > range->first))
    return traj_fail(TrajError::parse("lineardensity range must be finite with max > min"));
  if (cross_section_area && !finite_positive(*cross_section_area))
    return traj_fail(TrajError::parse("lineardensity cross_section_area must be finite and > 0"));
  const std::size_t n = sys.n_atoms();
  if (weight == LinearWeight::Charge && charges.size() != n)
    return traj_fail(
        TrajError::mismatch("lineardensity charge weighting requires one charge per atom"));
  if (weight == LinearWeight::Mass && sys.atoms.mass.size() != n)
    return traj_fail(TrajError::mismatch("lineardensity mass weighting requires per-atom masses"));
  const auto idx = selection.view();
  for (std::uint32_t i : idx)
    if (i >= n) return traj_fail(TrajError::mismatch("lineardensity atom index out of bounds"));
  // Weights are stored by position in the selection, not by atom index. The binning loops
  // therefore pair w[a] with the coordinate of atom at[a].
  weights_.resize(idx.size());
  for (std::size_t k = 0; k < idx.size(); ++k)
    weights_[k] = weight == LinearWeight::Number ? 1.0
                  : weight == LinearWeight::Mass ? static_cast<double>(sys.atoms.mass[idx[k]])
                                                 : charges[idx[k]];
  density_sums.clear();
  weight_sums.clear();
  lower = upper = 0.0;
  n_bins = 0;
  extent_sum = 0.0;
  n_frames = 0;
  bounds_from_box = false;
  initialized = false;
  return {};
}

// Fixes the bounds and the bin count for the whole run. A given range comes first, then the cell's
// period along the axis, and last the extremes of the selected atoms when there is no box.
core::TrajResult<void> LinearDensityPlan::first_frame(std::span<const core::Float4> frame,
                                                      const core::FrameBox& box) {
  initialized = true;
  const auto idx = selection.view();
  // The plan counts as laid out but keeps zero bins, which process_chunk takes as the sign to
  // count frames only.
  if (idx.empty()) return {};
  if (range) {
    lower = range->first;
    upper = range->second;
  } else if (auto period = cell_period(box, axis); !period) {
    // period stays in scope for the branches below: the outer result carries an error, the inner
    // optional tells whether there is a box, and the second dereference is the length.
    return traj_fail(period.error());
  } else if (*period) {
    bounds_from_box = true;
    lower = 0.0;
    // Box lengths are in the units of the coordinates, so they need the same scale as the atoms
    // that will be binned against them.
    upper = **period * length_scale;
  } else {
    MinMax mm;
    for (std::uint32_t i : idx) mm.add(lane(frame[i], axis) * length_scale);
    if (!mm.finite())
      return traj_fail(
          TrajError::mismatch("lineardensity could not determine bounds from selected atoms"));
    lower = mm.lo;
    // Atoms all in one plane would give a zero extent, so the range is widened to one bin: with
    // every atom at 4 and a bin of 0.5 it becomes 4 to 4.5.
    upper = mm.lo >= mm.hi ? mm.lo + bin : mm.hi;
  }
  const double extent = upper - lower;
  if (!finite_positive(extent))
    return traj_fail(TrajError::mismatch("lineardensity requires positive spatial extent"));
  // The requested bin only sets the count. An extent of 10.2 with a bin of 0.5 gives round(20.4) =
  // 20 slabs, each 0.51 wide.
  n_bins = bin_count_of(extent / bin);
  if (auto r = check_derived_bins("lineardensity bin count", n_bins, "extent", extent, "bin", bin);
      !r)
    return r;
  if (auto r = zeros(density_sums, n_bins, "lineardensity bin count too large"); !r) return r;
  return zeros(weight_sums, n_bins, "lineardensity bin count too large");
}

// Adds each selected atom to two sums for its slab: its plain weight, and its weight times k, the
// inverse slab volume of the frame. Both stay undivided by the frame count until finalize.
core::TrajResult<void> LinearDensityPlan::process_chunk(const core::FrameChunk& chunk,
                                                        const core::System&, Device) {
  const auto idx = selection.view();
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto frame = chunk.frame_coords(f);
    const core::FrameBox box = chunk.frame_box(f);
    const auto ortho = core::orthorhombic_edges(box);
    // A layout_frame takes the place of the first frame met, so plans that start at different
    // frames of a run can share one grid.
    if (!initialized)
      if (auto r = layout_frame ? first_frame(layout_frame->frame_coords(0), layout_frame->frame_box(0))
                                : first_frame(frame, box);
          !r)
        return r;
    // Nothing is selected, but the frame still counts.
    if (n_bins == 0) {
      ++n_frames;
      continue;
    }
    // For bounds from a range or from the atoms the extent is the same in every frame. For bounds
    // from the box it is read again below, because the box may change during the run.
    double extent = upper - lower;
    if (bounds_from_box) {
      auto period = cell_period(box, axis);
      if (!period) return traj_fail(period.error());
      if (!*period)
        return traj_fail(TrajError::mismatch(
            "lineardensity requires a periodic box in every frame after box initialization"));
      extent = **period * length_scale;
    }
    // Slabs are as wide as the binned extent makes them, not as requested.
    const double width = extent / static_cast<double>(n_bins);
    // k stays 1 without normalization, so both sums are then equal. With a cross section of 20 and
    // slabs 0.5 wide it is 1 / (20 * 0.5) = 0.1 per unit of weight.
    double k = 1.0;
    // A given cross_section_area takes precedence over the box, also for an orthorhombic one.
    if (ortho && !cross_section_area) {
      // A zero edge across the axis would make the area zero and k infinite, so it is refused
      // before the division.
      if (norm && !(cross_area(*ortho, axis) > 0.0))
        return traj_fail(TrajError::mismatch(fmt::format(
            "lineardensity density normalization: the run's frame {} box {} x {} x {} Å has an "
            "open axis (an edge of zero length) across {}, which gives no cross-section area; "
            "give cross_section_area",
            core::untimed_frame_origin() + n_frames, ortho->lx, ortho->ly, ortho->lz,
            "xyz"[axis])));
      if (norm) k = 1.0 / (cross_area(*ortho, axis) * length_scale * length_scale * width);
    } else if (norm) {
      if (!cross_section_area && box.as_triclinic())
        return traj_fail(TrajError::mismatch(
            "lineardensity density normalization: the box is triclinic; give cross_section_area"));
      if (!cross_section_area)
        return traj_fail(TrajError::mismatch(
            "lineardensity density normalization requires box metadata or cross_section_area"));
      // The given area is used as it is, without length_scale, so it has to be in scaled units
      // already, unlike the area taken from the box.
      k = 1.0 / (*cross_section_area * width);
    }
    extent_sum += extent;
    const double* w = weights_.data();
    double* dens = density_sums.data();
    double* wsum = weight_sums.data();
    // The binned coordinate of every atom record, one stride apart.
    const float* coord = &frame.data()->x + axis;
    // The stride counts floats, not records: with four floats to a record, y of atom 3 is float 3
    // * 4 + 1 = 13. The lane is picked once, outside the loop over atoms.
    constexpr std::size_t stride = sizeof(core::Float4) / sizeof(float);
    const std::uint32_t* at = idx.data();
    const double scale = length_scale;
    if (bounds_from_box) {
      if (finite_positive(extent)) {
        for (std::size_t a = 0; a < idx.size(); ++a) {
          const double x = static_cast<double>(coord[at[a] * stride]) * scale;
          // A coordinate that is not finite belongs to no slab and is dropped before the wrap.
          if (!std::isfinite(x)) continue;
          // Every finite coordinate lands in the cell: with an extent of 10, an atom at -1 is
          // binned at 9. Wrapping uses this frame's extent, so the slabs stretch with the box.
          const std::uint64_t b = periodic_bin(wrap_into(x, extent), extent, n_bins);
          wsum[b] += w[a];
          dens[b] += w[a] * k;
        }
      }
    } else if (std::isfinite(lower) && std::isfinite(upper) && lower < upper) {
      for (std::size_t a = 0; a < idx.size(); ++a) {
        const double x = static_cast<double>(coord[at[a] * stride]) * scale;
        // Bounds here are fixed and include both ends. An atom that leaves them in a later frame
        // is dropped and not wrapped, so the weights can add up to less than the whole selection.
        if (!std::isfinite(x) || x < lower || x > upper) continue;
        const std::uint64_t b = bounded_bin(x, lower, upper, n_bins);
        wsum[b] += w[a];
        dens[b] += w[a] * k;
      }
    }
    ++n_frames;
  }
  return {};
}

// Writes one row per slab: center, mean density, mean weight. No frames or no bins give a matrix
// of three columns and no rows.
core::TrajResult<PlanOutput> LinearDensityPlan::finalize() {
  out::Matrix m;
  m.cols = 3;
  if (n_frames == 0 || n_bins == 0) return PlanOutput{std::move(m)};
  // The slabs had each frame's own width, so the axis is drawn over the mean extent: frames of 10
  // and 12 give centers spread over 0 to 11.
  const double hi = bounds_from_box ? extent_sum / static_cast<double>(n_frames) : upper;
  const double lo = bounds_from_box ? 0.0 : lower;
  const auto centers = hist_bin_centers(lo, hi, static_cast<std::size_t>(n_bins));
  const double frames = static_cast<double>(n_frames);
  m.rows = static_cast<std::size_t>(n_bins);
  m.data.resize(m.rows * 3);
  for (std::size_t i = 0; i < m.rows; ++i) {
    m.data[3 * i] = centers[i];
    m.data[3 * i + 1] = static_cast<float>(density_sums[i] / frames);
    m.data[3 * i + 2] = static_cast<float>(weight_sums[i] / frames);
  }
  return PlanOutput{std::move(m)};
}

// Hands over the grid, the sums and the counters undivided. The sums are moved out while the plan
// still counts as laid out, so it must pass through init before it takes more frames.
core::TrajResult<PlanPartial> LinearDensityPlan::take_partial() {
  PlanPartial p;
  // The grid exchange works on pointers to double, so the integer count and the flag travel
  // through these copies.
  double bins = static_cast<double>(n_bins), from_box = bounds_from_box ? 1.0 : 0.0;
  put_grid(p, initialized,
           {{"lower", &lower}, {"upper", &upper}, {"n_bins", &bins}, {"bounds_from_box", &from_box}});
  p.put("density_sums", std::move(density_sums));
  p.put("weight_sums", std::move(weight_sums));
  p.put("extent_sum", extent_sum);
  p.put("n_frames", n_frames);
  return p;
}

// Adds another plan's sums to this one. A plan without a grid takes over the grid of the part, and
// a part that was never laid out brings only its counters.
core::TrajResult<void> LinearDensityPlan::absorb_partial(const PlanPartial& part) {
  const PartialReader r(part, "lineardensity");
  double bins = static_cast<double>(n_bins), from_box = bounds_from_box ? 1.0 : 0.0;
  // Has to be read before take_grid, which is given a pointer to initialized. Afterwards a plan
  // that just took over a grid could not be told from one that had its own.
  const bool had = initialized;
  auto laid = take_grid(r, &initialized,
                        {{"lower", &lower}, {"upper", &upper}, {"n_bins", &bins},
                         {"bounds_from_box", &from_box}},
                        "lineardensity");
  if (!laid) return traj_fail(laid.error());
  if (*laid && !had) {
    n_bins = static_cast<std::uint64_t>(bins);
    bounds_from_box = from_box != 0.0;
    // The bounds are written through the pointers, but the bins do not exist yet. They are set to
    // zero here so that the addition below works the same for new and existing grids.
    if (auto z = zeros(density_sums, n_bins, "lineardensity bin count too large"); !z) return z;
    if (auto z = zeros(weight_sums, n_bins, "lineardensity bin count too large"); !z) return z;
  }
  auto frames = r.count("n_frames");
  auto extent = r.number("extent_sum");
  if (!frames) return traj_fail(frames.error());
  if (!extent) return traj_fail(extent.error());
  if (*laid) {
    for (auto [name, into] : {std::pair{"density_sums", &density_sums},
                              std::pair{"weight_sums", &weight_sums}}) {
      auto v = r.sums(name, into->size());
      if (!v) return traj_fail(v.error());
      if (auto a = add_into(*into, **v, "lineardensity"); !a) return a;
    }
  }
  // The counters are added last, after the bin sums have merged without error.
  n_frames += *frames;
  extent_sum += *extent;
  return {};
}

// ---- density map ----

std::string_view densmap_unit_label(DensityMapUnit u) {
  // The label follows from the unit alone. It holds for the values only if length_scale brings the
  // coordinates to nm.
  switch (u) {
    case DensityMapUnit::Volume:
      return "nm-3";
    case DensityMapUnit::Area:
      return "nm-2";
    case DensityMapUnit::Count:
      return "count";
  }
  return "count";
}

// Gives the two remaining axes in ascending order, so averaging over y maps x against z. The first
// becomes the rows of the map and the second its columns.
std::array<std::uint32_t, 2> densmap_plane_axes(std::uint32_t average_axis) {
  if (average_axis == 0) return {1, 2};
  if (average_axis == 1) return {0, 2};
  return {0, 1};
}

// Validates the settings and resets the map. The plane axes are settled here, while the bounds and
// cell counts wait for first_frame.
core::TrajResult<void> DensityMapPlan::init(const core::System& sys, Device) {
  if (average_axis >= 3)
    return traj_fail(TrajError::parse("densmap average axis must be 0, 1, or 2"));
  if (!finite_positive(bin))
    return traj_fail(TrajError::parse("densmap bin must be finite and > 0"));
  if (!finite_positive(length_scale))
    return traj_fail(TrajError::parse("densmap length_scale must be finite and > 0"));
  if (n1 && *n1 == 0) return traj_fail(TrajError::parse("densmap n1 must be > 0"));
  if (n2 && *n2 == 0) return traj_fail(TrajError::parse("densmap n2 must be > 0"));
  // Compares the two limits only when both are given; each can also be used alone.
  if (xmin && xmax && !(std::isfinite(*xmin) && std::isfinite(*xmax) && *xmax >= *xmin))
    return traj_fail(TrajError::parse("densmap requires finite xmin/xmax with xmax >= xmin"));
  if (auto r = core::io_check_selection_bounds(selection.view(), sys.n_atoms()); !r) return r;
  plane_axes = densmap_plane_axes(average_axis);
  grid.clear();
  bounds = {};
  average_span = 0.0;
  bins1 = bins2 = 0;
  n_frames = 0;
  box_length_sums = {};
  used_box = false;
  initialized = false;
  return {};
}

// Fixes the kind of bounds and the cell counts for the run. With an orthorhombic box the plane
// starts at 0 and spans the box edges; otherwise it spans the extremes of the selected atoms.
core::TrajResult<void> DensityMapPlan::first_frame(std::span<const core::Float4> frame,
                                                   const core::FrameBox& box) {
  initialized = true;
  if (const auto o = core::orthorhombic_edges(box)) {
    used_box = true;
    bounds = {0.0, box_len(*o, plane_axes[0]) * length_scale, 0.0,
              box_len(*o, plane_axes[1]) * length_scale};
    average_span = box_len(*o, average_axis) * length_scale;
    box_length_sums = {};
  } else {
    used_box = false;
    MinMax m1, m2, ma;
    for (std::uint32_t i : selection.view()) {
      m1.add(lane(frame[i], plane_axes[0]) * length_scale);
      m2.add(lane(frame[i], plane_axes[1]) * length_scale);
      ma.add(lane(frame[i], average_axis) * length_scale);
    }
    // An infinite coordinate, or a lane with only NaN, leaves no usable range.
    if (!m1.finite() || !m2.finite() || !ma.finite())
      return traj_fail(
          TrajError::mismatch("densmap could not determine bounds from the selected atoms"));
    // The order is low and high of the first plane axis, then low and high of the second. A flat
    // range is widened by one bin so that the area stays positive.
    bounds = {m1.lo, m1.hi <= m1.lo ? m1.lo + bin : m1.hi, m2.lo,
              m2.hi <= m2.lo ? m2.lo + bin : m2.hi};
    average_span = (ma.lo >= ma.hi ? ma.lo + bin : ma.hi) - ma.lo;
  }
  // A given count is taken without looking at the extent; otherwise the extent has to be positive
  // and is divided into bins of about the requested width.
  auto count = [&](const std::optional<std::uint64_t>& given, double extent,
                   std::uint64_t& out) -> core::TrajResult<void> {
    if (given) {
      out = *given;
      return {};
    }
    if (!finite_positive(extent))
      return traj_fail(TrajError::mismatch("densmap requires positive spatial extent"));
    out = bin_count_of(extent / bin);
    return {};
  };
  if (auto r = count(n1, bounds[1] - bounds[0], bins1); !r) return r;
  if (auto r = count(n2, bounds[3] - bounds[2], bins2); !r) return r;
  // A count at the top of 64 bits was clamped: the map is named by its ratios.
  auto real = [&](const std::optional<std::uint64_t>& given, double extent, std::uint64_t n) {
    return !given && n == UINT64_MAX ? extent / bin : static_cast<double>(n);
  };
  // The error is passed on here only when a count was clamped. For ordinary counts the size check
  // that follows decides.
  if (auto r = check_grid_counts("densmap grid", {real(n1, bounds[1] - bounds[0], bins1),
                                                  real(n2, bounds[3] - bounds[2], bins2)});
      !r && (bins1 == UINT64_MAX || bins2 == UINT64_MAX))
    return r;
  // 64-bit sums and the 32-bit map made of them at the end.
  if (auto r = check_grid_size("densmap grid", {bins1, bins2}, 12); !r) return r;
  // The product of the counts is formed only after the size check has passed. Cells are laid out
  // with the second axis running fastest.
  return zeros(grid, bins1 * bins2, "densmap cell count too large");
}

// Adds each selected atom to one cell, with an increment that already holds the frame's cell area
// or volume. A changing box is thereby accounted for frame by frame, and finalize only has to
// average.
core::TrajResult<void> DensityMapPlan::process_chunk(const core::FrameChunk& chunk,
                                                     const core::System&, Device) {
  const auto idx = selection.view();
  // Without atoms no grid is laid out, but the frames still count and appear in the output.
  if (idx.empty()) {
    n_frames += chunk.n_frames;
    return {};
  }
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto frame = chunk.frame_coords(f);
    const core::FrameBox box = chunk.frame_box(f);
    if (!initialized)
      if (auto r = layout_frame ? first_frame(layout_frame->frame_coords(0), layout_frame->frame_box(0))
                                : first_frame(frame, box);
          !r)
        return r;
    double t = bounds[1] - bounds[0], o = bounds[3] - bounds[2], s = average_span;
    if (used_box) {
      const auto ob = core::orthorhombic_edges(box);
      // A run that began with a box needs one in every frame, since the cells are defined as
      // fractions of its edges.
      if (!ob)
        return traj_fail(TrajError::mismatch(
            "densmap currently requires orthorhombic boxes when box metadata is present"));
      t = box_len(*ob, plane_axes[0]) * length_scale;
      o = box_len(*ob, plane_axes[1]) * length_scale;
      s = box_len(*ob, average_axis) * length_scale;
      // Summed so that finalize can report the axes over the mean edges.
      box_length_sums[0] += t;
      box_length_sums[1] += o;
    }
    // A box edge of zero length (an open axis) is named with its frame.
    const auto open_axis = [&] {
      // Called only when an extent was refused. With used_box set, the missing-box case has
      // already returned above, so reading the edges through ob is valid.
      if (!used_box) return std::string();
      const auto ob = core::orthorhombic_edges(box);
      return fmt::format(
          ": the run's frame {} box {} x {} x {} Å has an open axis (an edge of zero length)",
          core::untimed_frame_origin() + n_frames, ob->lx, ob->ly, ob->lz);
    };
    const double area = t * o;
    if (!finite_positive(area))
      return traj_fail(
          TrajError::mismatch("densmap requires positive planar extent" + open_axis()));
    const double cells = static_cast<double>(bins1 * bins2);
    // The increment is one over the cell's area or volume. For 10 x 20 cells on a plane of 5 x 8
    // with a span of 4, Area adds 200 / 40 = 5 per atom, Volume adds 200 / 160 = 1.25, and Count
    // adds 1.
    double inc = 1.0;
    if (unit == DensityMapUnit::Volume) {
      if (!finite_positive(s))
        return traj_fail(
            TrajError::mismatch("densmap requires positive averaging-axis span" + open_axis()));
      inc = cells / (s * area);
    } else if (unit == DensityMapUnit::Area) {
      inc = cells / area;
    }
    for (std::uint32_t i : idx) {
      const core::Float4& p = frame[i];
      const double a = lane(p, average_axis) * length_scale;
      // Despite their names, xmin and xmax limit the coordinate along the averaging axis. They are
      // compared in scaled units, with the coordinate as stored and not wrapped into the box.
      if (xmin && *xmin > a) continue;
      if (xmax && a > *xmax) continue;
      const double c1 = lane(p, plane_axes[0]) * length_scale;
      const double c2 = lane(p, plane_axes[1]) * length_scale;
      std::uint64_t k1 = 0, k2 = 0;
      if (used_box) {
        if (!finite_positive(t) || !finite_positive(o) || !std::isfinite(c1) || !std::isfinite(c2))
          continue;
        // Any finite position is wrapped into this frame's box, so atoms that crossed an edge stay
        // in the map.
        k1 = periodic_bin(wrap_into(c1, t), t, bins1);
        k2 = periodic_bin(wrap_into(c2, o), o, bins2);
      } else {
        const double l1 = bounds[0], u1 = bounds[1], l2 = bounds[2], u2 = bounds[3];
        // Without a box the bounds of the first layout apply to every frame, both ends included,
        // and atoms outside them are left out.
        if (!(std::isfinite(l1) && std::isfinite(u1) && l1 < u1 && std::isfinite(c1) && l1 <= c1 &&
              c1 <= u1))
          continue;
        if (!(std::isfinite(l2) && std::isfinite(u2) && l2 < u2 && std::isfinite(c2) && l2 <= c2 &&
              c2 <= u2))
          continue;
        k1 = bounded_bin(c1, l1, u1, bins1);
        k2 = bounded_bin(c2, l2, u2, bins2);
      }
      // Rows follow the first plane axis: with bins2 = 20, cell (3, 4) is entry 64.
      grid[k1 * bins2 + k2] += inc;
    }
    ++n_frames;
  }
  return {};
}

// Averages over frames and moves from 64-bit sums to the 32-bit map. The descriptive fields are
// filled first, so a run without cells or frames still reports its unit and axes, with an empty
// matrix.
core::TrajResult<PlanOutput> DensityMapPlan::finalize() {
  out::DensityMap m;
  m.unit = std::string(densmap_unit_label(unit));
  m.plane_axes = {plane_axes[0], plane_axes[1]};
  m.average_axis = average_axis;
  m.n_frames = static_cast<std::size_t>(n_frames);
  m.length_scale = static_cast<float>(length_scale);
  m.used_box = used_box;
  if (bins1 == 0 || bins2 == 0 || n_frames == 0) {
    grid.clear();
    return PlanOutput{std::move(m)};
  }
  const double frames = static_cast<double>(n_frames);
  std::array<double, 4> b = bounds;
  // Cells followed each frame's box, so the axes are drawn over the mean edges; without a box the
  // fixed bounds are kept.
  if (used_box) b = {0.0, box_length_sums[0] / frames, 0.0, box_length_sums[1] / frames};
  m.axis1 = hist_bin_centers(b[0], b[1], static_cast<std::size_t>(bins1));
  m.axis2 = hist_bin_centers(b[2], b[3], static_cast<std::size_t>(bins2));
  const float inv = 1.0f / static_cast<float>(n_frames);
  m.matrix.resize(grid.size());
  for (std::size_t i = 0; i < grid.size(); ++i) m.matrix[i] = static_cast<float>(grid[i]) * inv;
  grid.clear();
  // Gives the memory of the sums back, since clear alone keeps the capacity.
  grid.shrink_to_fit();
  m.bounds = {static_cast<float>(b[0]), static_cast<float>(b[1]), static_cast<float>(b[2]),
              static_cast<float>(b[3])};
  m.bin_width = {static_cast<float>((b[1] - b[0]) / static_cast<double>(bins1)),
                 static_cast<float>((b[3] - b[2]) / static_cast<double>(bins2))};
  return PlanOutput{std::move(m)};
}

// Moves the cell sums out together with the layout and the box length sums. As the layout flags
// stay set without a grid behind them, init has to run before the plan takes more frames.
core::TrajResult<PlanPartial> DensityMapPlan::take_partial() {
  PlanPartial p;
  double b1 = static_cast<double>(bins1), b2 = static_cast<double>(bins2),
         box = used_box ? 1.0 : 0.0;
  put_grid(p, initialized,
           {{"bound0", &bounds[0]}, {"bound1", &bounds[1]}, {"bound2", &bounds[2]},
            {"bound3", &bounds[3]}, {"average_span", &average_span}, {"bins1", &b1},
            {"bins2", &b2}, {"used_box", &box}});
  p.put("grid", std::move(grid));
  p.put("box_length_sums", std::vector<double>{box_length_sums[0], box_length_sums[1]});
  p.put("n_frames", n_frames);
  return p;
}

// Adds the cells and counters of another plan, first taking over its layout if this plan has none.
// Parts without a layout, such as those of an empty selection, still add their frames.
core::TrajResult<void> DensityMapPlan::absorb_partial(const PlanPartial& part) {
  const PartialReader r(part, "densmap");
  double b1 = static_cast<double>(bins1), b2 = static_cast<double>(bins2),
         box = used_box ? 1.0 : 0.0;
  const bool had = initialized;
  auto laid = take_grid(r, &initialized,
                        {{"bound0", &bounds[0]}, {"bound1", &bounds[1]}, {"bound2", &bounds[2]},
                         {"bound3", &bounds[3]}, {"average_span", &average_span}, {"bins1", &b1},
                         {"bins2", &b2}, {"used_box", &box}},
                        "densmap");
  if (!laid) return traj_fail(laid.error());
  if (*laid && !had) {
    bins1 = static_cast<std::uint64_t>(b1);
    bins2 = static_cast<std::uint64_t>(b2);
    used_box = box != 0.0;
    // Counts taken from a part have not been through first_frame, so the size is checked again
    // before their product is used for an allocation.
    if (auto r2 = check_grid_size("densmap grid", {bins1, bins2}, 12); !r2) return r2;
    if (auto z = zeros(grid, bins1 * bins2, "densmap cell count too large"); !z) return z;
  }
  auto frames = r.count("n_frames");
  auto lengths = r.sums("box_length_sums", 2);
  if (!frames) return traj_fail(frames.error());
  if (!lengths) return traj_fail(lengths.error());
  if (*laid) {
    auto g = r.sums("grid", grid.size());
    if (!g) return traj_fail(g.error());
    if (auto a = add_into(grid, **g, "densmap"); !a) return a;
  }
  box_length_sums[0] += (**lengths)[0];
  box_length_sums[1] += (**lengths)[1];
  n_frames += *frames;
  return {};
}

// ---- potential ----

PotentialPlan potential_plan_configure(PotentialPlan plan, core::Selection center) {
  // Setting a center switches the profile to coordinates relative to it, even if the selection is
  // empty; the center is then 0.
  plan.center_selection = std::move(center);
  return plan;
}

// Entry i holds the trapezoid integral from start up to i, so the first one is 0. Values 1, 3, 5
// with width 2 and no discards give 0, 4, 12. Entries before start and the last end entries stay
// 0.
std::vector<double> cumulative_trapezoid(std::span<const double> v, double width,
                                         std::uint64_t start, std::uint64_t end) {
  const std::size_t count = v.size();
  std::vector<double> out(count, 0.0);
  // More discarded entries than values would wrap around in the unsigned subtraction, so the stop
  // becomes 0 and the result is all zeros.
  const std::size_t stop = end > count ? 0 : count - static_cast<std::size_t>(end);
  // The running sum carries from one entry to the next: the same additions
  // in the same order as summing from `start` for every entry.
  double sum = 0.0;
  for (std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(start, count)); i < stop;
       ++i) {
    out[i] = sum;
    // Written after the sum is stored, so the step from i to i + 1 counts from the next entry on.
    // The last value has no right neighbor and adds nothing.
    if (i + 1 < count) sum += (v[i] + (v[i + 1] - v[i]) * 0.5) * width;
  }
  return out;
}

// Mass-weighted mean of the center atoms along the axis, or their plain mean if no atom has a
// positive mass. Positions are averaged as stored; only the resulting mean is wrapped, and a wrap
// of 0 leaves it as it is.
double PotentialPlan::center_coordinate(std::span<const core::Float4> frame,
                                        std::span<const float> masses, double wrap) const {
  if (!center_selection || center_selection->empty()) return 0.0;
  const auto idx = center_selection->view();
  double wsum = 0.0, msum = 0.0, plain = 0.0;
  for (std::uint32_t i : idx) {
    const double x = lane(frame[i], axis) * length_scale;
    plain += x;
    if (i < masses.size()) {
      // Negative and NaN masses become 0 here and so drop out of the weighted mean. They cannot
      // cancel the total mass.
      const double m = std::max(0.0, static_cast<double>(masses[i]));
      if (m > 0.0) {
        wsum += m * x;
        msum += m;
      }
    }
  }
  double c = msum > 0.0 ? wsum / msum : plain / static_cast<double>(idx.size());
  // With a box length of 10, a mean of 12 becomes 2.
  if (used_box && wrap > 0.0) c = wrap_into(c, wrap);
  return c;
}

core::TrajResult<void> PotentialPlan::init(const core::System& sys, Device) {
  if (axis >= 3) return traj_fail(TrajError::parse("potential axis must be 0, 1, or 2"));
  if (!finite_positive(bin))
    return traj_fail(TrajError::parse("potential bin must be finite and > 0"));
  if (!finite_positive(length_scale))
    return traj_fail(TrajError::parse("potential length_scale must be finite and > 0"));
  // Charges are read by atom index when binning, so one is needed for each atom of the system and
  // not just for the selected ones.
  if (charges.size() != sys.n_atoms())
    return traj_fail(TrajError::mismatch("potential charges length must match system atom count"));
  for (double q : charges)
    if (!std::isfinite(q))
      return traj_fail(TrajError::parse("potential charges must contain only finite values"));
  std::uint64_t discards = 0;
  // An overflowing sum is set to the largest value. If it wrapped to a small number it could pass
  // the comparison with the slice count.
  if (__builtin_add_overflow(discard_start, discard_end, &discards)) discards = UINT64_MAX;
  if (n_slices) {
    if (*n_slices == 0) return traj_fail(TrajError::parse("potential n_slices must be > 0"));
    if (auto r = check_given_bins("potential", "n_slices", *n_slices); !r) return r;
    // At least one slice has to remain to integrate over. A count derived from the bin is not
    // known yet and gets the same check in first_frame.
    if (discards >= *n_slices)
      return traj_fail(
          TrajError::parse("potential discard_start + discard_end must be smaller than n_slices"));
  }
  if (auto r = core::io_check_selection_bounds(selection.view(), sys.n_atoms()); !r) return r;
  if (center_selection)
    if (auto r = core::io_check_selection_bounds(center_selection->view(), sys.n_atoms()); !r)
      return r;
  // Symmetrizing mirrors the profile about its middle, which has to be a physical center. Without
  // one given, the selection's own center is used, and it has to be set before has_center is read.
  if (symmetrize && !center_selection) center_selection = selection;
  has_center = center_selection.has_value();
  density_sums.clear();
  n_slices_used = 0;
  lower = upper = 0.0;
  n_frames = 0;
  extent_sum = 0.0;
  area = 0.0;
  used_box = false;
  initialized = false;
  return {};
}

// Chooses bounds, cross section and slice count. With a box, area and extent come from its edges;
// without one they come from the spread of the selected atoms, measured from the center if there
// is one.
core::TrajResult<void> PotentialPlan::first_frame(std::span<const core::Float4> frame,
                                                  const core::FrameBox& box,
                                                  std::span<const float> masses) {
  double extent = 0.0;
  const auto o = core::orthorhombic_edges(box);
  if (o) {
    used_box = true;
    area = cross_area(*o, axis) * length_scale * length_scale;
    extent = box_len(*o, axis) * length_scale;
  } else {
    used_box = false;
    const double c = center_coordinate(frame, masses, 0.0);
    // The two axes across the profile, in ascending order: axis 1 gives 0 and 2.
    const std::uint32_t p1 = axis == 0 ? 1 : 0, p2 = axis == 2 ? 1 : 2;
    MinMax d, a1, a2;
    double largest = 0.0;
    for (std::uint32_t i : selection.view()) {
      const double off = lane(frame[i], axis) * length_scale - c;
      d.add(off);
      if (!std::isnan(off)) largest = std::max(largest, std::fabs(off));
      a1.add(lane(frame[i], p1) * length_scale);
      a2.add(lane(frame[i], p2) * length_scale);
    }
    if (!a1.finite() || !a2.finite() || (!has_center && !std::isfinite(d.lo)))
      return traj_fail(TrajError::mismatch(
          "potential could not determine profile bounds from the selected atoms"));
    // A selection that is flat across the axis would give a zero area, so one bin width stands in
    // for the missing spread.
    const double s1 = a1.hi > a1.lo ? a1.hi - a1.lo : bin;
    const double s2 = a2.hi > a2.lo ? a2.hi - a2.lo : bin;
    area = s1 * s2;
    if (has_center) {
      // Twice the largest offset makes the range symmetric about the center and still holds every
      // atom of this frame. Offsets from -1 to 3 give p = 6 and bounds of -3 to 3.
      const double p = std::max(2.0 * largest, bin);
      lower = -p / 2.0;
      upper = p / 2.0;
      extent = p;
    } else {
      lower = d.lo;
      upper = d.hi > d.lo ? d.hi : d.lo + bin;
      extent = upper - lower;
    }
  }
  std::uint64_t m = 0;
  if (n_slices) {
    m = *n_slices;
  } else {
    if (!finite_positive(extent))
      return traj_fail(TrajError::mismatch("potential requires positive spatial extent"));
    m = bin_count_of(extent / bin);
    if (auto r = check_derived_bins("potential slice count", m, "extent", extent, "bin", bin); !r)
      return r;
  }
  std::uint64_t discards = 0;
  if (__builtin_add_overflow(discard_start, discard_end, &discards)) discards = UINT64_MAX;
  // Covers both given and derived counts, before any memory is taken.
  if (discards >= m)
    return traj_fail(TrajError::parse(
        "potential discard_start + discard_end must be smaller than the number of slices"));
  if (o) {
    // A centered box profile runs from minus to plus half the edge, such as -4 to 4 for an edge of
    // 8; an uncentered one starts at 0.
    lower = has_center ? -extent / 2.0 : 0.0;
    upper = has_center ? extent / 2.0 : extent;
  }
  n_slices_used = m;
  if (auto r = zeros(density_sums, m, "potential slice count too large"); !r) return r;
  // Set only at the end, so a layout that failed does not leave the plan marked as ready.
  initialized = true;
  return {};
}

// Adds each selected charge, divided by the slice volume of its frame, to its slice. Sums are thus
// charge densities, and a box that changes in size is accounted for before averaging.
core::TrajResult<void> PotentialPlan::process_chunk(const core::FrameChunk& chunk,
                                                    const core::System& sys, Device) {
  const auto idx = selection.view();
  if (idx.empty()) {
    n_frames += chunk.n_frames;
    return {};
  }
  const std::span<const float> masses = sys.atoms.mass;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto frame = chunk.frame_coords(f);
    const core::FrameBox box = chunk.frame_box(f);
    if (!initialized)
      if (auto r = layout_frame ? first_frame(layout_frame->frame_coords(0),
                                              layout_frame->frame_box(0), masses)
                                : first_frame(frame, box, masses);
          !r)
        return r;
    const std::uint64_t m = n_slices_used;
    // Values from the layout serve all frames without a box; with a box both are replaced by those
    // of the current frame.
    double d = upper - lower, a = area;
    if (used_box) {
      const auto o = core::orthorhombic_edges(box);
      if (!o)
        return traj_fail(TrajError::mismatch(
            "potential currently requires orthorhombic boxes when box metadata is present"));
      d = box_len(*o, axis) * length_scale;
      if (!finite_positive(d))
        return traj_fail(TrajError::mismatch("potential requires positive axis extent"));
      a = cross_area(*o, axis) * length_scale * length_scale;
    } else if (!finite_positive(d)) {
      return traj_fail(TrajError::mismatch("potential requires positive axis extent"));
    }
    if (!finite_positive(a))
      return traj_fail(TrajError::mismatch("potential requires positive cross-sectional area"));
    // Volume of one slice in scaled units: an area of 20 and a length of 10 cut into 50 slices
    // give 4. It divides every charge below, so zero, NaN and infinity are refused.
    const double v = a * d / static_cast<double>(m);
    if (v == 0.0 || std::isnan(v) || v == kInf)
      return traj_fail(TrajError::mismatch("potential requires positive slice volume"));
    // The center is found anew in each frame, so the profile follows a drifting molecule. The
    // length d takes effect as a wrap only when there is a box.
    const double c = center_coordinate(frame, masses, d);
    for (std::uint32_t i : idx) {
      const double z = lane(frame[i], axis) * length_scale;
      std::uint64_t s = 0;
      if (used_box && has_center) {
        // Picks the periodic image nearest to the center by shifting half a box, wrapping and
        // shifting back. With d = 10, c = 1 and z = 9, the shifted 13 wraps to 3 and p is -2.
        const double p = wrap_into(z - c + d / 2.0, d) - d / 2.0;
        if (!std::isfinite(p) || p < -d / 2.0 || p > d / 2.0) continue;
        // The bin is counted from the lower edge, so p = -2 is binned at 3. A value on the upper
        // edge goes to the last slice.
        s = p == d / 2.0 ? m - 1 : periodic_bin(p + d / 2.0, d, m);
      } else if (used_box) {
        if (!std::isfinite(z)) continue;
        s = periodic_bin(wrap_into(z, d), d, m);
      } else {
        // Without a box nothing is wrapped: the offset from the center, or the plain coordinate,
        // has to lie within the bounds of the layout, or the atom is left out of this frame.
        const double p = has_center ? z - c : z;
        if (!(lower < upper) || !std::isfinite(lower) || !std::isfinite(upper) ||
            !std::isfinite(p) || p < lower || p > upper)
          continue;
        s = bounded_bin(p, lower, upper, m);
      }
      density_sums[s] += charges[i] / v;
    }
    extent_sum += d;
    ++n_frames;
  }
  return {};
}

// Averages the charge density, integrates it once for the field and again for the potential, and
// then applies the physical factor. The order matters: corrections come before the integration
// that uses them, scaling and symmetrizing after both.
core::TrajResult<PlanOutput> PotentialPlan::finalize() {
  out::Potential p;
  p.axis = axis;
  p.n_frames = static_cast<std::size_t>(n_frames);
  p.discard_start = static_cast<std::size_t>(discard_start);
  p.discard_end = static_cast<std::size_t>(discard_end);
  p.length_scale = static_cast<float>(length_scale);
  p.used_box = used_box;
  p.centered = has_center;
  p.symmetrized = symmetrize;
  p.corrected = correct;
  const std::uint64_t m = n_slices_used;
  if (n_frames == 0 || m == 0) {
    density_sums.clear();
    return PlanOutput{std::move(p)};
  }
  const double frames = static_cast<double>(n_frames);
  double lo = lower, hi = upper;
  // Each frame was sliced over its own box length, so the mean length gives the axis and the slice
  // width for the integration.
  if (used_box) {
    hi = extent_sum / frames;
    lo = 0.0;
    if (has_center) {
      lo = -hi / 2.0;
      hi = hi / 2.0;
    }
  }
  const double w = (hi - lo) / static_cast<double>(m);
  std::vector<double> rho = std::move(density_sums);
  density_sums.clear();
  for (double& r : rho) r /= frames;
  constexpr double kTiny = std::numeric_limits<double>::min();
  // Slices with a density of zero, or below the smallest normal double, hold no charge worth
  // counting. The corrections leave them out of the mean and do not shift them.
  auto occupied = [&](std::size_t i) { return std::fabs(rho[i]) >= kTiny; };
  if (correct) {
    double sum = 0.0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < rho.size(); ++i)
      if (occupied(i)) {
        sum += rho[i];
        ++n;
      }
    if (n > 0) {
      // Removes the net charge from the occupied slices: 2, 0, 4 has a mean of 3 over two slices
      // and becomes -1, 0, 1.
      const double mean = sum / static_cast<double>(n);
      for (std::size_t i = 0; i < rho.size(); ++i)
        if (occupied(i)) rho[i] -= mean;
    }
  }
  // Discarded slices at either end take no part in the integral and are 0 in the result.
  std::vector<double> field = cumulative_trapezoid(rho, w, discard_start, discard_end);
  if (correct) {
    double sum = 0.0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < rho.size(); ++i)
      if (occupied(i)) {
        sum += field[i];
        ++n;
      }
    if (n > 0) {
      // Takes the mean off the field in the same way, so that a constant offset does not become a
      // linear slope in the potential.
      const double mean = sum / static_cast<double>(n);
      for (std::size_t i = 0; i < rho.size(); ++i)
        if (occupied(i)) field[i] -= mean;
    }
  }
  // Integrates the field while it is still unscaled, so the factor is applied to the potential
  // once and not twice.
  std::vector<double> phi = cumulative_trapezoid(field, w, discard_start, discard_end);
  // V per scaled length unit for the field, V for the potential, at any scale.
  const double factor = kPotentialFactor * 10.0 * length_scale;
  for (double& e : field) e *= factor;
  // The minus sign comes from the potential being the negative integral of the field.
  for (double& v : phi) v *= -factor;
  if (symmetrize) {
    for (auto* vec : {&rho, &field, &phi}) {
      auto& x = *vec;
      for (std::size_t i = 0; i < x.size() / 2; ++i) {
        // Each pair of slices at equal distance from the middle gets its mean: 1, 2, 5 becomes 3,
        // 2, 3. The middle slice of an odd count is not touched.
        const double mean = (x[i] + x[x.size() - 1 - i]) / 2.0;
        x[i] = x[x.size() - 1 - i] = mean;
      }
    }
  }
  // Precision is cut to 32 bits only here, after all sums and integrals were done in 64 bits.
  auto to_f32 = [](const std::vector<double>& v) {
    std::vector<float> o(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) o[i] = static_cast<float>(v[i]);
    return o;
  };
  p.coordinate = hist_bin_centers(lo, hi, static_cast<std::size_t>(m));
  p.charge_density = to_f32(rho);
  p.field = to_f32(field);
  p.potential = to_f32(phi);
  p.bounds = {static_cast<float>(lo), static_cast<float>(hi)};
  p.slice_width = static_cast<float>(w);
  return PlanOutput{std::move(p)};
}

// Passes on the layout and the undivided sums. The area travels too, because frames without a box
// take their slice volume from it. The plan has to go through init before it is used for more
// frames.
core::TrajResult<PlanPartial> PotentialPlan::take_partial() {
  PlanPartial p;
  double slices = static_cast<double>(n_slices_used), box = used_box ? 1.0 : 0.0;
  put_grid(p, initialized,
           {{"lower", &lower}, {"upper", &upper}, {"area", &area}, {"n_slices", &slices},
            {"used_box", &box}});
  p.put("density_sums", std::move(density_sums));
  p.put("extent_sum", extent_sum);
  p.put("n_frames", n_frames);
  return p;
}

// Merges another plan's density sums and counters, taking over its layout if there is none yet.
// Centering, discards and corrections are not part of the exchange, so the receiving plan has to
// be configured and initialized with the same settings.
core::TrajResult<void> PotentialPlan::absorb_partial(const PlanPartial& part) {
  const PartialReader r(part, "potential");
  double slices = static_cast<double>(n_slices_used), box = used_box ? 1.0 : 0.0;
  const bool had = initialized;
  auto laid = take_grid(r, &initialized,
                        {{"lower", &lower}, {"upper", &upper}, {"area", &area},
                         {"n_slices", &slices}, {"used_box", &box}},
                        "potential");
  if (!laid) return traj_fail(laid.error());
  if (*laid && !had) {
    n_slices_used = static_cast<std::uint64_t>(slices);
    used_box = box != 0.0;
    // The slices are created at zero before the addition, so taking over a layout and adding to an
    // existing one share the same path below.
    if (auto z = zeros(density_sums, n_slices_used, "potential slice count too large"); !z)
      return z;
  }
  auto frames = r.count("n_frames");
  auto extent = r.number("extent_sum");
  if (!frames) return traj_fail(frames.error());
  if (!extent) return traj_fail(extent.error());
  // A part without a layout has no density to add, but its frames still enter the divisor used in
  // finalize.
  if (*laid) {
    auto v = r.sums("density_sums", density_sums.size());
    if (!v) return traj_fail(v.error());
    if (auto a = add_into(density_sums, **v, "potential"); !a) return a;
  }
  n_frames += *frames;
  extent_sum += *extent;
  return {};
}

}  // namespace sylo::engine
