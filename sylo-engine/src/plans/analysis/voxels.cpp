/*
 * Bins selected atoms into a voxel grid whose corner is tied, frame by frame, to the centroid of a
 * centre selection, and reduces the per-frame grids to mean, deviation, first, last, minimum and
 * maximum. The count plan and the free-volume plan each fill one 32-bit buffer per frame and pass
 * it to VoxelStats, which holds the running totals; the volumetric map wraps the count plan and
 * divides by the voxel volume at the end. init has to run before any chunk, since it checks the
 * selection indices and, for free volume, settles region, shift and grid dimensions. Voxels are
 * stored with x running fastest, then y, then z.
 */
#include "sylo/engine/plans/analysis/voxels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "sylo/core/source.hpp"
#include "sylo/engine/plans/analysis/sizes.hpp"

namespace sylo::engine {

namespace {
using core::traj_fail;
using core::TrajError;

// floor(v) as an unsigned count: negative and NaN give 0, huge values saturate.
std::uint64_t floor_count(double v) {
  const double f = std::floor(v);
  // The negated comparison sends NaN down this branch as well as negatives and zero; 0.7 floors to
  // 0 and also ends here.
  if (!(f > 0.0)) return 0;
  // The constant is 2^64, the first double beyond the 64-bit range. Converting it or anything
  // larger is undefined behaviour, so this test must stay ahead of the cast.
  if (f >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(f);
}

// Centroid of `sel` in frame (64-bit), or nullopt for an empty selection.
std::optional<Vec3d> centroid(std::span<const core::Float4> frame, const core::Selection& sel) {
  // Leaving early avoids 0/0 below and lets grid_origin tell "no centre atoms" from a centroid
  // that happens to lie at zero.
  if (sel.empty()) return std::nullopt;
  // Unweighted mean of the coordinates as stored, with no masses and no periodic unwrapping, so
  // the centre atoms need to be whole in the frame for the grid to sit on them.
  Vec3d c{};
  for (std::uint32_t i : sel.view()) {
    c[0] += frame[i].x;
    c[1] += frame[i].y;
    c[2] += frame[i].z;
  }
  const double n = static_cast<double>(sel.size());
  return Vec3d{c[0] / n, c[1] / n, c[2] / n};
}

// Grid corner: (centroid - shift) * scale, the coordinate origin without centre atoms.
Vec3d grid_origin(std::span<const core::Float4> frame, const core::Selection& center,
                  const Vec3d& shift, double scale) {
  const auto c = centroid(frame, center);
  // Without centre atoms the shift is ignored too: the grid starts at zero, and atoms with
  // negative coordinates fall outside it.
  if (!c) return Vec3d{};
  // The shift is subtracted before scaling, so it is in the frame's own length units while the
  // corner is in scaled ones. Centroid 10, shift 4 and scale 0.1 put the corner at 0.6.
  return Vec3d{((*c)[0] - shift[0]) * scale, ((*c)[1] - shift[1]) * scale,
               ((*c)[2] - shift[2]) * scale};
}

// Offset of an atom from the corner, and its voxel when it lies in the
// region and the grid.
bool voxel_of(const core::Float4& p, const Vec3d& origin, double scale, const Vec3d& region,
              const Vec3d& unit, const std::array<std::uint64_t, 3>& dims, Vec3d& off,
              std::array<std::uint64_t, 3>& cell) {
  const double x[3] = {p.x, p.y, p.z};
  for (int k = 0; k < 3; ++k) {
    off[k] = x[k] * scale - origin[k];
    // Needed beside the voxel test below: a region of 0.5 with a unit of 1 still has one voxel,
    // and an offset of 0.8 would land in it. On a false return off and cell may be half written,
    // so callers read them only after true.
    if (off[k] < 0.0 || off[k] > region[k]) return false;
  }
  for (int k = 0; k < 3; ++k) {
    cell[k] = floor_count(off[k] / unit[k]);
    // The region need not be a whole number of units. Region 10 with unit 3 gives 3 voxels, so an
    // offset of 9.5 passes the region test but yields index 3 and is dropped here.
    if (cell[k] >= dims[k]) return false;
  }
  return true;
}

// The frame loops index frame[i] straight from the selections, so both plans' init functions call
// this first; an out-of-range index is reported before any frame is read.
core::TrajResult<void> check_selections(const core::Selection& a, const core::Selection& b,
                                        std::size_t n) {
  if (auto r = core::io_check_selection_bounds(a.view(), n); !r) return r;
  return core::io_check_selection_bounds(b.view(), n);
}

}  // namespace

// ---- statistics ----

core::TrajResult<void> VoxelStats::reset(std::string_view what) {
  // The caller sets dims beforehand, as the buffer length comes from them; reset itself leaves
  // dims alone, so a plan can be reset and run again on the same grid.
  const std::uint64_t n = voxels();
  if (n > kMaxGridValues)
    return traj_fail(TrajError::invalid(std::string(what) + " grid too large"));
  try {
    // assign overwrites old contents, which a resize to the same length would keep. An allocation
    // failure in either loop becomes an ordinary error result instead of an exception.
    for (auto* v : {&sum, &sum_sq}) v->assign(static_cast<std::size_t>(n), 0.0);
    for (auto* v : {&first, &last, &min, &max}) v->assign(static_cast<std::size_t>(n), 0u);
  } catch (...) {
    return traj_fail(TrajError::invalid(std::string(what) + " grid allocation failed"));
  }
  // A count of zero is also what tells add_frame and absorb to seed first, min and max from the
  // next data.
  n_frames = 0;
  return {};
}

void VoxelStats::add_frame(std::span<const std::uint32_t> values) {
  // reset fills min with zeros, so without this seeding a voxel that counted 3 and then 5 would
  // report a minimum of 0. The buffers are written through begin(), so values must have exactly
  // one entry per voxel.
  if (n_frames == 0) {
    std::copy(values.begin(), values.end(), first.begin());
    std::copy(values.begin(), values.end(), min.begin());
    std::copy(values.begin(), values.end(), max.begin());
  }
  std::copy(values.begin(), values.end(), last.begin());
  for (std::size_t v = 0; v < values.size(); ++v) {
    // Widened before squaring: a 32-bit product would wrap for counts above 65535.
    const double c = values[v];
    sum[v] += c;
    sum_sq[v] += c * c;
    min[v] = std::min(min[v], values[v]);
    max[v] = std::max(max[v], values[v]);
  }
  ++n_frames;
}

core::TrajResult<PlanOutput> VoxelStats::finish() const {
  if (n_frames == 0) return traj_fail(TrajError::mismatch("no frames processed"));
  out::Grid g;
  const double f = static_cast<double>(n_frames);
  g.mean.resize(sum.size());
  g.std.resize(sum.size());
  for (std::size_t v = 0; v < sum.size(); ++v) {
    const double mean = sum[v] / f;
    g.mean[v] = static_cast<float>(mean);
    // Population deviation, dividing by the frame count itself. Counts 1 and 3 give sum 4 and
    // squares 10, so mean 2, variance 10/2 - 4 = 1 and deviation 1. Rounding can push the variance
    // of a constant voxel slightly below zero, where sqrt would return NaN, hence the floor at 0.
    g.std[v] = static_cast<float>(std::sqrt(std::max(sum_sq[v] / f - mean * mean, 0.0)));
  }
  g.first = first;
  g.last = last;
  g.min = min;
  g.max = max;
  g.dims = {static_cast<std::size_t>(dims[0]), static_cast<std::size_t>(dims[1]),
            static_cast<std::size_t>(dims[2])};
  return PlanOutput{std::move(g)};
}

// Ships raw sums rather than means so that parts with different frame counts combine exactly as
// one run would. The dims are not sent and absorb compares lengths only, so both sides must be set
// up with the same grid.
PlanPartial VoxelStats::partial() const {
  const auto wide = [](const std::vector<std::uint32_t>& v) {
    return std::vector<std::uint64_t>(v.begin(), v.end());
  };
  PlanPartial p;
  p.put("frames", n_frames);
  p.put("sum", sum);
  p.put("sum_sq", sum_sq);
  p.put("first", wide(first));
  p.put("last", wide(last));
  p.put("min", wide(min));
  p.put("max", wide(max));
  return p;
}

// Parts must be absorbed in frame order: first is kept from the earliest part that has frames and
// last is overwritten by each later one. Every list is fetched and checked before the totals
// change, so a rejected part leaves them as they were.
core::TrajResult<void> VoxelStats::absorb(const PlanPartial& part, std::string_view what) {
  const PartialReader in(part, what);
  auto frames = in.count("frames");
  if (!frames) return traj_fail(frames.error());
  auto s = in.sums("sum", sum.size());
  if (!s) return traj_fail(s.error());
  auto q = in.sums("sum_sq", sum_sq.size());
  if (!q) return traj_fail(q.error());
  const std::vector<std::uint64_t>* lists[4];
  const char* names[4] = {"first", "last", "min", "max"};
  for (int k = 0; k < 4; ++k) {
    auto l = in.counts(names[k], first.size());
    if (!l) return traj_fail(l.error());
    lists[k] = *l;
  }
  // A part with no frames still carries the zeros from reset; merging them would pull every
  // minimum to 0 and wipe last.
  if (*frames == 0) return {};
  const auto narrow = [](std::uint64_t v) { return static_cast<std::uint32_t>(v); };
  for (std::size_t v = 0; v < sum.size(); ++v) {
    sum[v] += (**s)[v];
    sum_sq[v] += (**q)[v];
    const std::uint32_t lo = narrow((*lists[2])[v]), hi = narrow((*lists[3])[v]);
    // n_frames is raised only after the loop, so all voxels take the same branch. Raising it
    // earlier would compare the first part's values with the zeros from reset.
    if (n_frames == 0) {
      first[v] = narrow((*lists[0])[v]);
      min[v] = lo;
      max[v] = hi;
    } else {
      min[v] = std::min(min[v], lo);
      max[v] = std::max(max[v], hi);
    }
    last[v] = narrow((*lists[1])[v]);
  }
  n_frames += *frames;
  return {};
}

core::TrajResult<std::array<std::uint64_t, 3>> voxel_dims(const Vec3d& region, const Vec3d& unit,
                                                          std::string_view what) {
  std::array<double, 3> q{};
  // The counts are checked as doubles first, before floor_count could saturate a huge quotient and
  // hide its size. A region smaller than one unit still gets one voxel.
  for (int k = 0; k < 3; ++k) q[k] = std::max(std::floor(region[k] / unit[k]), 1.0);
  if (auto r = check_grid_counts(std::string(what) + " grid", {q[0], q[1], q[2]}); !r)
    return traj_fail(r.error());
  std::array<std::uint64_t, 3> d{};
  for (int k = 0; k < 3; ++k) d[k] = std::max<std::uint64_t>(floor_count(region[k] / unit[k]), 1);
  // Per voxel: two 64-bit sums and four 32-bit counts, the frame's 32-bit
  // buffer, and the output's two 32-bit statistics and four count copies.
  if (auto r = check_grid_size(std::string(what) + " grid", {d[0], d[1], d[2]}, 60); !r)
    return traj_fail(r.error());
  return d;
}

// The sign is not tested here; the volumetric map and the free-volume plan demand positive
// components in their own init.
std::optional<std::string_view> box_unit_problem(const Vec3d& box_unit) {
  for (double u : box_unit)
    if (u == 0.0 || !std::isfinite(u))
      return std::string_view("box_unit components must be non-zero and finite");
  return std::nullopt;
}

// ---- voxel-count core ----

core::TrajResult<WaterCountPlan> water_count_plan_new(core::Selection selection,
                                                      core::Selection center_selection,
                                                      const Vec3d& box_unit,
                                                      const Vec3d& region_size) {
  // Has to precede voxel_dims, which divides the region by these components.
  if (auto p = box_unit_problem(box_unit)) return traj_fail(TrajError::invalid(std::string(*p)));
  WaterCountPlan plan;
  plan.selection = std::move(selection);
  plan.center_selection = std::move(center_selection);
  plan.box_unit = box_unit;
  plan.region_size = region_size;
  auto dims = voxel_dims(region_size, box_unit, "voxel");
  if (!dims) return traj_fail(dims.error());
  plan.stats.dims = *dims;
  if (auto r = plan.stats.reset("voxel"); !r) return traj_fail(r.error());
  return plan;
}

core::TrajResult<void> WaterCountPlan::voxel_count_init() { return stats.reset("voxel"); }

void WaterCountPlan::voxel_count_process_chunk(const core::FrameChunk& chunk) {
  counts_.resize(static_cast<std::size_t>(stats.voxels()));
  const auto& d = stats.dims;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto frame = chunk.frame_coords(f);
    // The buffer is reused between frames, so it is cleared to keep one frame's counts out of the
    // next.
    std::fill(counts_.begin(), counts_.end(), 0u);
    const Vec3d origin = grid_origin(frame, center_selection, shift, length_scale);
    Vec3d off;
    std::array<std::uint64_t, 3> cell;
    // Atoms outside the grid are skipped for this frame only. In a 4 x 5 x 6 grid, voxel (1, 2, 0)
    // is slot 1 + 4 * (2 + 5 * 0) = 9.
    for (std::uint32_t i : selection.view())
      if (voxel_of(frame[i], origin, length_scale, region_size, box_unit, d, off, cell))
        ++counts_[cell[0] + d[0] * (cell[1] + d[1] * cell[2])];
    // Added even when no atom landed in the grid, so empty frames lower the mean.
    stats.add_frame(counts_);
  }
}

core::TrajResult<PlanOutput> WaterCountPlan::voxel_count_finalize() const { return stats.finish(); }

core::TrajResult<void> WaterCountPlan::init(const core::System& sys, Device) {
  if (auto r = check_selections(selection, center_selection, sys.n_atoms()); !r) return r;
  return voxel_count_init();
}

core::TrajResult<void> WaterCountPlan::process_chunk(const core::FrameChunk& chunk,
                                                     const core::System&, Device) {
  voxel_count_process_chunk(chunk);
  return {};
}

core::TrajResult<PlanOutput> WaterCountPlan::finalize() { return voxel_count_finalize(); }

// ---- volumetric map and density ----

core::TrajResult<VolmapPlan> volmap_plan_configure(core::Selection selection,
                                                   core::Selection center_selection,
                                                   const Vec3d& box_unit, const Vec3d& region_size,
                                                   std::string_view word) {
  auto core_plan = water_count_plan_new(std::move(selection), std::move(center_selection), box_unit,
                                        region_size);
  if (!core_plan) return traj_fail(core_plan.error());
  VolmapPlan plan;
  plan.core = std::move(*core_plan);
  plan.voxel_volume = box_unit[0] * box_unit[1] * box_unit[2];
  plan.word = word;
  return plan;
}

core::TrajResult<void> VolmapPlan::init(const core::System& sys, Device dev) {
  // Every component must be positive: two negative ones make a positive
  // product yet put every atom in the wrong voxel.
  const auto& u = core.box_unit;
  // The volume is tested as well as its factors because three tiny positive units can underflow to
  // a product of 0, and finalize divides by it.
  if (!(voxel_volume > 0.0) || !(u[0] > 0.0 && u[1] > 0.0 && u[2] > 0.0))
    return traj_fail(TrajError::mismatch(std::string(word) + " requires positive voxel volume"));
  return core.init(sys, dev);
}

core::TrajResult<void> VolmapPlan::process_chunk(const core::FrameChunk& chunk,
                                                 const core::System& sys, Device dev) {
  return core.process_chunk(chunk, sys, dev);
}

core::TrajResult<PlanOutput> VolmapPlan::finalize() {
  auto out = core.voxel_count_finalize();
  if (!out) return out;
  auto* g = std::get_if<out::Grid>(&*out);
  if (!g) return traj_fail(TrajError::mismatch(std::string(word) + " expects grid output"));
  // Mean and deviation both scale linearly, so a mean of 2 atoms in a voxel of volume 8 becomes
  // 0.25. The first, last, min and max grids stay plain counts.
  const float scale = static_cast<float>(1.0 / voxel_volume);
  for (float& m : g->mean) m *= scale;
  for (float& s : g->std) s *= scale;
  return out;
}

// ---- free volume ----

FreeVolumePlan free_volume_plan_new(core::Selection selection, core::Selection center_selection,
                                    std::optional<Vec3d> box_unit,
                                    std::optional<Vec3d> region_size) {
  FreeVolumePlan plan;
  plan.selection = std::move(selection);
  plan.center_selection = std::move(center_selection);
  plan.box_unit = box_unit;
  plan.region_size = region_size;
  // A single placeholder voxel, because the region may be unknown until init sees the system; init
  // replaces the dims and resets again.
  plan.stats.dims = {1, 1, 1};
  (void)plan.stats.reset("free_volume");
  return plan;
}

core::TrajResult<void> FreeVolumePlan::init(const core::System& sys, Device) {
  if (auto r = check_selections(selection, center_selection, sys.n_atoms()); !r) return r;
  const Vec3d u = box_unit.value_or(Vec3d{1.0, 1.0, 1.0});
  Vec3d region{};
  if (region_size) {
    region = *region_size;
  } else {
    if (!sys.positions0 || sys.positions0->empty() || center_selection.empty())
      return traj_fail(
          TrajError::mismatch("free_volume could not auto-detect region_size: no positions "
                              "available. Please provide region_size "
                              "explicitly or ensure the system has initial coordinates."));
    const auto& pos = *sys.positions0;
    Vec3d lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
    for (std::uint32_t i : center_selection.view()) {
      // The initial positions may be fewer than the atoms that check_selections accepted, so
      // indices past their end are passed over.
      if (i >= pos.size()) continue;
      const double x[3] = {pos[i].x * length_scale, pos[i].y * length_scale,
                           pos[i].z * length_scale};
      // A coordinate scaled past the double range would leave a region of 1.
      for (int k = 0; k < 3; ++k)
        if (std::isinf(x[k]))
          return traj_fail(TrajError::mismatch(fmt::format(
              "free_volume could not auto-detect region_size: length_scale {} takes a "
              "center_selection coordinate past the float range",
              length_scale)));
      // NaN is skipped per axis, so an atom with one missing component still widens the other two.
      for (int k = 0; k < 3; ++k)
        if (!std::isnan(x[k])) {
          lo[k] = std::min(lo[k], x[k]);
          hi[k] = std::max(hi[k], x[k]);
        }
    }
    for (int k = 0; k < 3; ++k) {
      const double e = hi[k] - lo[k];
      // Pads the extent by a tenth at each end: 0 to 10 becomes -1 to 11, a region of 12. A single
      // atom has no extent, and an axis without any number gives minus infinity; both fall back to
      // 1 on the next line.
      const double r = (hi[k] + 0.1 * e) - (lo[k] - 0.1 * e);
      region[k] = r >= 1.0 ? r : 1.0;  // NaN too
    }
  }
  for (double v : u)
    if (!(v > 0.0) || !std::isfinite(v))
      return traj_fail(TrajError::mismatch("free_volume requires positive box_unit"));
  for (double v : region)
    if (v <= 0.0)
      return traj_fail(TrajError::mismatch("free_volume requires positive region_size"));
  // Stored back because process_chunk dereferences both optionals. A later init therefore reuses
  // this region instead of detecting it again.
  box_unit = u;
  region_size = region;
  auto dims = voxel_dims(region, u, "free_volume");
  if (!dims) return traj_fail(dims.error());
  stats.dims = *dims;
  // Centred on the centroid at any length scale unless a shift was given.
  if (!shift_given)
    for (int k = 0; k < 3; ++k) shift[k] = region[k] / (2.0 * length_scale);
  return stats.reset("free_volume");
}

core::TrajResult<void> FreeVolumePlan::process_chunk(const core::FrameChunk& chunk,
                                                     const core::System&, Device) {
  const auto& d = stats.dims;
  const Vec3d u = *box_unit, region = *region_size;
  grid_.resize(static_cast<std::size_t>(stats.voxels()));
  std::int64_t reach[3];
  for (int k = 0; k < 3; ++k) {
    // Reach of the probe in whole voxels, rounded up so none inside the sphere is missed: radius
    // 1.4 with unit 0.5 gives ceil(2.8) = 3. The cap on the next line keeps the cast defined and
    // the later additions within 64 bits.
    const double r = std::ceil(probe_radius / u[k]);
    reach[k] = r > 0.0 ? static_cast<std::int64_t>(std::min(r, 1e15)) : 0;
  }
  const double r2 = probe_radius * probe_radius;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto frame = chunk.frame_coords(f);
    // 1 means free and each atom writes 0 around itself, so overlapping spheres need no care and
    // the mean over frames is the fraction of frames in which a voxel was free.
    std::fill(grid_.begin(), grid_.end(), 1u);
    const Vec3d origin = grid_origin(frame, center_selection, shift, length_scale);
    Vec3d o;
    std::array<std::uint64_t, 3> c;
    for (std::uint32_t a : selection.view()) {
      if (!voxel_of(frame[a], origin, length_scale, region, u, d, o, c)) continue;
      // At radius 0 the distance test below would match only an atom exactly on a voxel centre, so
      // the atom's own voxel is marked directly.
      if (probe_radius <= 0.0) {
        grid_[c[0] + d[0] * (c[1] + d[1] * c[2])] = 0;
        continue;
      }
      std::int64_t lo[3], hi[3];
      for (int k = 0; k < 3; ++k) {
        const std::int64_t ck = static_cast<std::int64_t>(c[k]);
        // Cut off at the grid faces, with no periodic wrap: voxel 1 with reach 3 in a row of 10
        // covers 0 to 4. The index arithmetic below relies on this.
        lo[k] = std::max<std::int64_t>(ck - reach[k], 0);
        hi[k] = std::min<std::int64_t>(ck + reach[k], static_cast<std::int64_t>(d[k]) - 1);
      }
      for (std::int64_t k = lo[2]; k <= hi[2]; ++k) {
        // Distances run from the atom to voxel centres, both measured from the grid corner. With
        // unit 0.5, voxel 2 has its centre at 1.25, which is 0.65 from an atom at 0.6.
        const double dz = (static_cast<double>(k) + 0.5) * u[2] - o[2];
        for (std::int64_t j = lo[1]; j <= hi[1]; ++j) {
          const double dy = (static_cast<double>(j) + 0.5) * u[1] - o[1];
          for (std::int64_t i = lo[0]; i <= hi[0]; ++i) {
            const double dx = (static_cast<double>(i) + 0.5) * u[0] - o[0];
            if (dx * dx + dy * dy + dz * dz <= r2)
              grid_[static_cast<std::size_t>(i) +
                    d[0] * (static_cast<std::size_t>(j) + d[1] * static_cast<std::size_t>(k))] = 0;
          }
        }
      }
    }
    stats.add_frame(grid_);
  }
  return {};
}

core::TrajResult<PlanOutput> FreeVolumePlan::finalize() { return stats.finish(); }

}  // namespace sylo::engine
