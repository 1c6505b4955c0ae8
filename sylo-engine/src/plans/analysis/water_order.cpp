/*
 * Assigns water molecules to slabs along one axis by their oxygen and averages, per slab, the
 * cosine between the molecular dipole and that axis, along with the dipole vector in debye. init
 * validates the input and clears the state; the slab layout is then fixed once, from layout_frame
 * if given or else the first frame processed, and later frames are binned into it. process_chunk
 * gathers sums and counts, and finalize divides them. take_partial and absorb_partial carry the
 * undivided sums between plans, so averages are formed only at the end.
 */
#include "sylo/engine/plans/analysis/water_order.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sylo/core/box.hpp"
#include "sylo/engine/plans/analysis/profiles.hpp"
#include "plan_math.hpp"

namespace sylo::engine {

namespace {
using core::traj_fail;
using core::TrajError;

using detail::finite_positive;
using detail::lane;
using detail::slab_of;

// Box extent along the axis: the length, or the diagonal of a triclinic matrix.
std::optional<double> box_extent(const core::FrameBox& box, std::uint32_t axis) {
  if (auto d = detail::box_diagonal(box)) return (*d)[axis];
  return std::nullopt;
}
}  // namespace

core::TrajResult<void> WaterOrderPlan::init(const core::System& sys, Device) {
  // axis indexes three-element arrays throughout, so nothing else may run with a larger value.
  if (axis >= 3) return traj_fail(TrajError::parse("h2order axis must be 0, 1, or 2"));
  if (!finite_positive(bin))
    return traj_fail(TrajError::parse("h2order bin must be finite and > 0"));
  if (!finite_positive(length_scale))
    return traj_fail(TrajError::parse("h2order length_scale must be finite and > 0"));
  // The three lists run in parallel: entry w of each belongs to the same molecule.
  if (oxygen_indices.size() != hydrogen1_indices.size() ||
      oxygen_indices.size() != hydrogen2_indices.size())
    return traj_fail(
        TrajError::mismatch("h2order oxygen/hydrogen index vectors must have identical length"));
  if (charges.size() != sys.n_atoms())
    return traj_fail(TrajError::mismatch("h2order charges length must match system atom count"));
  for (double q : charges)
    if (!std::isfinite(q))
      return traj_fail(TrajError::parse("h2order charges must contain only finite values"));
  // charges was just matched to the atom count, so this one bound covers both the charge lookups
  // and the coordinate lookups.
  for (const auto* v : {&oxygen_indices, &hydrogen1_indices, &hydrogen2_indices})
    for (std::uint32_t i : *v)
      if (i >= charges.size())
        return traj_fail(TrajError::mismatch("h2order water atom index out of bounds"));
  if (n_slices && *n_slices == 0)
    return traj_fail(TrajError::parse("h2order n_slices must be > 0"));
  if (n_slices)
    if (auto r = check_given_bins("h2order", "n_slices", *n_slices); !r) return r;
  order_sums.clear();
  dipole_sums.clear();
  counts.clear();
  n_slices_used = 0;
  lower = upper = 0.0;
  n_frames = 0;
  extent_sum = 0.0;
  used_box = false;
  // Makes the next processed frame lay out the slabs again, which also allocates the sums cleared
  // above.
  initialized = false;
  return {};
}

core::TrajResult<void> WaterOrderPlan::first_frame(std::span<const core::Float4> frame,
                                                   const core::FrameBox& box) {
  // With a box the range starts at 0 because process_chunk wraps coordinates into one box length;
  // without one it spans the oxygens of this frame.
  if (auto ext = box_extent(box, axis)) {
    used_box = true;
    lower = 0.0;
    upper = *ext * length_scale;
  } else {
    used_box = false;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::uint32_t o : oxygen_indices) {
      const double z = lane(frame[o], axis) * length_scale;
      // NaN is ignored, but an infinite coordinate is kept and then rejected below, as is the case
      // where no oxygen gave a number.
      if (std::isnan(z)) continue;
      lo = std::min(lo, z);
      hi = std::max(hi, z);
    }
    if (!std::isfinite(lo) || !std::isfinite(hi))
      return traj_fail(
          TrajError::mismatch("h2order could not determine bounds from oxygen positions"));
    lower = lo;
    // Oxygens all at one coordinate would give a range of zero width, so it is widened by one bin:
    // position 2 with bin 0.5 gives 2 to 2.5.
    upper = lo < hi ? hi : lo + bin;
  }
  std::uint64_t n = 0;
  // A given slab count wins, and bin then has no say in how many slabs there are.
  if (n_slices) {
    n = *n_slices;
  } else {
    if (!finite_positive(upper - lower))
      return traj_fail(TrajError::mismatch("h2order requires positive spatial extent"));
    n = bin_count_of((upper - lower) / bin);
    if (auto r = check_derived_bins("h2order slab count", n, "extent", upper - lower, "bin", bin);
        !r)
      return r;
  }
  n_slices_used = n;
  order_sums.assign(static_cast<std::size_t>(n), 0.0);
  dipole_sums.assign(static_cast<std::size_t>(3 * n), 0.0);
  counts.assign(static_cast<std::size_t>(n), 0);
  // Set last, so a failed layout leaves the plan without one.
  initialized = true;
  return {};
}

core::TrajResult<void> WaterOrderPlan::process_chunk(const core::FrameChunk& chunk,
                                                     const core::System&, Device) {
  // No molecules means no layout either: the frames are still counted, and finalize returns its
  // result without slab data.
  if (oxygen_indices.empty()) {
    n_frames += chunk.n_frames;
    return {};
  }
  // Debye per elementary charge times the scaled length unit.
  const double debye = kDebyePerENm * 0.1 / length_scale;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto frame = chunk.frame_coords(f);
    const core::FrameBox box = chunk.frame_box(f);
    if (!initialized)
      if (auto r = layout_frame ? first_frame(layout_frame->frame_coords(0), layout_frame->frame_box(0))
                                : first_frame(frame, box);
          !r)
        return r;
    const std::uint64_t n = n_slices_used;
    double g = upper - lower;
    // The slab number is fixed but the box length is read anew for each frame, so slabs stretch
    // with a changing box and a molecule is placed by its fraction of the current length.
    if (used_box) {
      auto ext = box_extent(box, axis);
      if (!ext)
        return traj_fail(
            TrajError::mismatch("h2order currently requires orthorhombic or triclinic boxes when "
                                "box metadata is present"));
      g = *ext * length_scale;
    }
    for (std::size_t w = 0; w < oxygen_indices.size(); ++w) {
      const std::uint32_t oi = oxygen_indices[w], h1 = hydrogen1_indices[w],
                          h2 = hydrogen2_indices[w];
      const double z = lane(frame[oi], axis) * length_scale;
      std::uint64_t slab = 0;
      if (used_box) {
        if (!std::isfinite(z) || !finite_positive(g)) continue;
        // fmod keeps the sign of z, so the next line lifts negatives: with length 10, z = 23 gives
        // 3, and z = -1 gives -1 and then 9.
        double r = std::fmod(z, g);
        if (r < 0.0) r += g;
        slab = slab_of(r, g, n);
      } else {
        // The limits come from the layout frame, so oxygens that later move beyond them are left
        // out of sums and counts.
        if (!std::isfinite(z) || !std::isfinite(lower) || !std::isfinite(upper) || lower >= upper ||
            z < lower || z > upper)
          continue;
        // The upper limit belongs to the last slab, which keeps the very oxygen that defined it.
        slab = z == upper ? n - 1 : slab_of(z - lower, upper - lower, n);
      }
      auto scaled = [&](std::uint32_t i) {
        return core::Vec3d{frame[i].x * length_scale, frame[i].y * length_scale,
                           frame[i].z * length_scale};
      };
      // Hydrogens are rebuilt from the oxygen plus the minimum-image displacement, so a molecule
      // split across the box edge is treated as whole.
      const core::Vec3d ro = scaled(oi);
      auto s1 = core::minimum_image_displacement(ro, scaled(h1), box, length_scale);
      if (!s1) return traj_fail(s1.error());
      auto s2 = core::minimum_image_displacement(ro, scaled(h2), box, length_scale);
      if (!s2) return traj_fail(s2.error());
      const double qo = charges[oi], q1 = charges[h1], q2 = charges[h2];
      // Sum of charge times position. The oxygen position cancels only if the three charges add up
      // to zero: with -0.8, 0.4, 0.4, oxygen at 5 and both hydrogens 0.6 further, it is -4 + 2.24
      // + 2.24 = 0.48.
      double mu[3];
      for (int k = 0; k < 3; ++k)
        mu[k] = qo * (ro[k] + 0.0) + q1 * (ro[k] + (*s1)[k]) + q2 * (ro[k] + (*s2)[k]);
      const double m2 = mu[0] * mu[0] + mu[1] * mu[1] + mu[2] * mu[2];
      // A zero dipole has no direction; it adds 0 to the order but is still counted, which draws
      // the slab average towards 0.
      const double cos_t = m2 > 0.0 ? mu[axis] / std::sqrt(m2) : 0.0;
      order_sums[slab] += cos_t;
      for (int k = 0; k < 3; ++k) dipole_sums[3 * slab + k] += mu[k] * debye;
      if (counts[slab] != UINT64_MAX) ++counts[slab];
    }
    extent_sum += g;
    ++n_frames;
  }
  return {};
}

core::TrajResult<PlanOutput> WaterOrderPlan::finalize() {
  out::WaterOrder o;
  o.dipole_unit = "debye";
  o.axis = axis;
  o.n_frames = static_cast<std::size_t>(n_frames);
  o.length_scale = static_cast<float>(length_scale);
  o.used_box = used_box;
  const std::uint64_t n = n_slices_used;
  if (n_frames == 0 || n == 0) return PlanOutput{std::move(o)};
  const double lo = used_box ? 0.0 : lower;
  // With a box the coordinates refer to the mean length: frames of 10 and 12 give an upper bound
  // of 11.
  const double hi = used_box ? extent_sum / static_cast<double>(n_frames) : upper;
  o.coordinate = hist_bin_centers(lo, hi, static_cast<std::size_t>(n));
  o.order.assign(static_cast<std::size_t>(n), 0.0f);
  o.dipole.assign(static_cast<std::size_t>(3 * n), 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    // Slabs that never held a molecule keep order and dipole 0; their zero count tells them from a
    // true average of 0.
    if (counts[i] == 0) continue;
    const double c = static_cast<double>(counts[i]);
    o.order[i] = static_cast<float>(order_sums[i] / c);
    for (int k = 0; k < 3; ++k)
      o.dipole[3 * i + k] = static_cast<float>(dipole_sums[3 * i + k] / c);
  }
  // Moves the counts out, so finalize is a one-time call; another run starts from init.
  o.counts = std::move(counts);
  counts.clear();
  o.bounds = {static_cast<float>(lo), static_cast<float>(hi)};
  o.slice_width = static_cast<float>((hi - lo) / static_cast<double>(n));
  return PlanOutput{std::move(o)};
}

core::TrajResult<PlanPartial> WaterOrderPlan::take_partial() {
  PlanPartial p;
  // The layout travels as doubles, so the slab count and the box flag are converted here and back
  // in absorb_partial. The sums are moved out, which leaves this plan spent.
  double slabs = static_cast<double>(n_slices_used), box = used_box ? 1.0 : 0.0;
  put_grid(p, initialized,
           {{"lower", &lower}, {"upper", &upper}, {"n_slices", &slabs}, {"used_box", &box}});
  p.put("order_sums", std::move(order_sums));
  p.put("dipole_sums", std::move(dipole_sums));
  p.put("counts", std::move(counts));
  p.put("extent_sum", extent_sum);
  p.put("n_frames", n_frames);
  return p;
}

core::TrajResult<void> WaterOrderPlan::absorb_partial(const PlanPartial& part) {
  const PartialReader r(part, "h2order");
  double slabs = static_cast<double>(n_slices_used), box = used_box ? 1.0 : 0.0;
  // Read before take_grid receives a pointer to initialized and may change it; it decides whether
  // this plan has to adopt the part's layout.
  const bool had = initialized;
  auto laid = take_grid(r, &initialized,
                        {{"lower", &lower}, {"upper", &upper}, {"n_slices", &slabs},
                         {"used_box", &box}},
                        "h2order");
  if (!laid) return traj_fail(laid.error());
  if (*laid && !had) {
    n_slices_used = static_cast<std::uint64_t>(slabs);
    used_box = box != 0.0;
    // Dividing the limit by 3 bounds the dipole array, which has three values per slab, before
    // anything is allocated from a count that came with the part.
    if (n_slices_used > kMaxGridValues / 3)
      return traj_fail(TrajError::mismatch("h2order partial does not match the plan: too many slabs"));
    order_sums.assign(static_cast<std::size_t>(n_slices_used), 0.0);
    dipole_sums.assign(static_cast<std::size_t>(3 * n_slices_used), 0.0);
    counts.assign(static_cast<std::size_t>(n_slices_used), 0);
  }
  auto frames = r.count("n_frames");
  auto extent = r.number("extent_sum");
  if (!frames) return traj_fail(frames.error());
  if (!extent) return traj_fail(extent.error());
  // A part without a layout, such as one from a plan with no molecules, has no slab sums to merge
  // and adds only its frame count and extent.
  if (*laid) {
    auto o = r.sums("order_sums", order_sums.size());
    auto d = r.sums("dipole_sums", dipole_sums.size());
    auto c = r.counts("counts", counts.size());
    if (!o) return traj_fail(o.error());
    if (!d) return traj_fail(d.error());
    if (!c) return traj_fail(c.error());
    if (auto a = add_into(order_sums, **o, "h2order"); !a) return a;
    if (auto a = add_into(dipole_sums, **d, "h2order"); !a) return a;
    if (auto a = add_into(counts, **c, "h2order"); !a) return a;
  }
  n_frames += *frames;
  extent_sum += *extent;
  return {};
}

}  // namespace sylo::engine
