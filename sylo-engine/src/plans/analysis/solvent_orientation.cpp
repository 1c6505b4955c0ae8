/*
 * Measures how three-atom solvent molecules point relative to solute reference positions, both as
 * a radial profile and inside a distance window. init validates the settings and clears the
 * accumulators, the first processed frame fixes the bin counts, later frames add to the same
 * histograms and sums, and finalize normalises them. Coordinates are scaled by length_scale first,
 * so the radii and rbin are in the scaled unit. Each reference position is paired with each
 * solvent triplet, so one molecule can count several times in a frame.
 */
#include "sylo/engine/plans/analysis/solvent_orientation.hpp"

#include <algorithm>
#include <cmath>

#include "sylo/core/box.hpp"
#include "sylo/engine/plans/analysis/profiles.hpp"
#include "plan_math.hpp"

namespace sylo::engine {

namespace {
using core::traj_fail;
using core::TrajError;
using core::Vec3d;

using detail::dot;
using detail::finite_positive;
using detail::scaled;

// Nearest integer of v (halves away), negative to 0, at least 1.
std::uint64_t count_at_least_one(double v) { return bin_count_of(v); }

// Maps a value from 0 to 1 onto n equal bins, where n must be at least 1. With n = 10, 0.37 goes
// to bin 3, while 1.0 would reach index 10 and is put in bin 9 instead. Negative input is raised
// to 0.
std::uint64_t cos_bin(double value, std::uint64_t n) {
  if (n == 1) return 0;
  if (value >= 1.0) return n - 1;
  const double b = std::floor(static_cast<double>(n) * std::max(value, 0.0));
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(b), n - 1);
}
}  // namespace

// Bins the cosine of the angle between u and v over -1 to 1. With b = 20, opposite vectors give
// bin 0, perpendicular ones floor(20 * 1 * 0.5) = 10, and parallel ones 20, which is lowered to
// 19. A zero-length vector has no angle and yields nullopt.
std::optional<std::uint64_t> orientation_bin(const Vec3d& u, const Vec3d& v, std::uint64_t b) {
  const double uu = dot(u, u), vv = dot(v, v);
  if (uu == 0.0 || vv == 0.0) return std::nullopt;
  // Rounding can push the quotient slightly past 1 or -1, so it is clamped before binning.
  const double c = std::clamp(dot(u, v) / (std::sqrt(uu) * std::sqrt(vv)), -1.0, 1.0);
  const double x = std::floor(static_cast<double>(b) * (c + 1.0) * 0.5);
  std::uint64_t k = 0;
  // The literal is 2^64. Converting a double that large to a 64-bit integer is undefined, so it
  // saturates; this can happen when b itself is near the top of its range. NaN fails both
  // comparisons and leaves k at 0.
  if (x >= 18446744073709551616.0)
    k = UINT64_MAX;
  else if (x > 0.0)
    k = static_cast<std::uint64_t>(x);
  // The zero test keeps b - 1 from wrapping round to UINT64_MAX.
  return b == 0 ? k : std::min(k, b - 1);
}

// Returns one scaled position per solute atom, or a single mass-weighted centre when use_com is
// set. An empty solute gives an empty list in both modes, which also avoids dividing by a zero
// total mass.
core::TrajResult<std::vector<Vec3d>> sorient_reference_positions(
    std::span<const core::Float4> frame, std::span<const std::uint32_t> solute,
    std::span<const float> masses, const core::FrameBox& box, double length_scale, bool use_com) {
  std::vector<Vec3d> out;
  if (!use_com) {
    out.reserve(solute.size());
    for (std::uint32_t i : solute) out.push_back(scaled(frame[i], length_scale));
    return out;
  }
  if (solute.empty()) return out;
  // The other atoms are placed at their nearest image to this one, so a solute split by a periodic
  // boundary is made whole before averaging. In a box of length 10, equal masses at 9.5 and 0.5
  // become 9.5 and 10.5 with centre 10, not 5. The centre may lie outside the box, which does no
  // harm because later distances use the minimum image.
  const Vec3d first = scaled(frame[solute[0]], length_scale);
  Vec3d sum{};
  double total = 0.0;
  for (std::size_t k = 0; k < solute.size(); ++k) {
    Vec3d p = first;
    if (k > 0) {
      auto d = core::minimum_image_displacement(first, scaled(frame[solute[k]], length_scale), box,
                                                length_scale);
      if (!d) return traj_fail(d.error());
      for (int c = 0; c < 3; ++c) p[c] = first[c] + (*d)[c];
    }
    const double m = solute[k] < masses.size() ? static_cast<double>(masses[solute[k]]) : 1.0;
    // A missing, zero, negative or NaN mass weighs 1, so the total stays positive.
    const double w = m > 0.0 ? m : 1.0;
    for (int c = 0; c < 3; ++c) sum[c] += w * p[c];
    total += w;
  }
  out.push_back(Vec3d{sum[0] / total, sum[1] / total, sum[2] / total});
  return out;
}

core::TrajResult<void> SolventOrientationPlan::init(const core::System& sys, Device) {
  if (solute_selection.empty())
    return traj_fail(TrajError::mismatch("sorient requires a non-empty solute selection"));
  // The three vectors are parallel: entry i of each describes the same molecule, and process_chunk
  // indexes all of them by the length of the first.
  if (atom1_indices.size() != atom2_indices.size() || atom1_indices.size() != atom3_indices.size())
    return traj_fail(
        TrajError::mismatch("sorient solvent triplet index vectors must have identical length"));
  if (!(std::isfinite(r_min) && r_min >= 0.0))
    return traj_fail(TrajError::parse("sorient r_min must be finite and >= 0"));
  if (!(std::isfinite(r_max) && r_max > r_min))
    return traj_fail(TrajError::parse("sorient r_max must be finite and > r_min"));
  if (!finite_positive(cbin))
    return traj_fail(TrajError::parse("sorient cbin must be finite and > 0"));
  if (!finite_positive(rbin))
    return traj_fail(TrajError::parse("sorient rbin must be finite and > 0"));
  if (r_profile_max && !finite_positive(*r_profile_max))
    return traj_fail(TrajError::parse("sorient r_profile_max must be finite and > 0"));
  if (!finite_positive(length_scale))
    return traj_fail(TrajError::parse("sorient length_scale must be finite and > 0"));
  const std::size_t n = sys.n_atoms();
  // Checked whether or not use_com is set.
  if (sys.atoms.mass.size() != n)
    return traj_fail(
        TrajError::mismatch("sorient requires per-atom masses for COM reference mode"));
  // Indices are checked against the system once here, because process_chunk uses them on the frame
  // without further tests.
  for (const auto* v : {&atom1_indices, &atom2_indices, &atom3_indices})
    for (std::uint32_t i : *v)
      if (i >= n) return traj_fail(TrajError::mismatch("sorient atom index out of bounds"));
  for (std::uint32_t i : solute_selection.view())
    if (i >= n) return traj_fail(TrajError::mismatch("sorient atom index out of bounds"));
  cos1_histogram.clear();
  cos2_histogram.clear();
  radial_counts.clear();
  radial_cos1_sums.clear();
  radial_p2_sums.clear();
  n_radial_bins = n_cos1_bins = n_cos2_bins = 0;
  profile_extent = 0.0;
  window_count = 0;
  window_sums = {};
  n_frames = 0;
  n_reference_positions = use_com ? 1 : solute_selection.size();
  used_box = false;
  // Makes the next processed frame choose the extent and allocate the histograms again.
  initialized = false;
  return {};
}

// Picks the radial extent and allocates the histograms. An explicit r_profile_max wins, then a
// value just under half the shortest box length, then ten times r_max when there is no box. Only
// the first frame's box is used; later frames keep these bins even if their box changes.
core::TrajResult<void> SolventOrientationPlan::first_frame(const core::FrameBox& box) {
  double extent = 10.0 * r_max;
  if (r_profile_max) {
    extent = *r_profile_max;
  } else if (const auto* o = box.as_orthorhombic()) {
    // Box lengths are unscaled, hence the factor: a shortest edge of 30 with length_scale 0.1
    // gives 1.485.
    extent = 0.495 * std::min({o->lx, o->ly, o->lz}) * length_scale;
  } else if (const auto* t = box.as_triclinic()) {
    extent = 0.495 * std::min({t->m[0], t->m[4], t->m[8]}) * length_scale;
  }
  if (!finite_positive(extent))
    return traj_fail(TrajError::parse("sorient requires positive radial profile extent"));
  // The first cosine spans -1 to 1 and the second, taken as an absolute value, 0 to 1, so the
  // ranges are 2 and 1. The counts are rounded, and finalize uses the resulting width in place of
  // cbin: 0.03 gives 67 and 33 bins.
  n_cos1_bins = count_at_least_one(2.0 / cbin);
  n_cos2_bins = count_at_least_one(1.0 / cbin);
  const double radial = std::ceil(extent / rbin);
  n_radial_bins =
      radial >= 1.0 ? (radial >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(radial)) : 1;
  // Both checks must come before the allocations below. The second cosine count needs none of its
  // own, as it is never larger than the first.
  if (auto r =
          check_derived_bins("sorient cos1 bin count", n_cos1_bins, "range", 2.0, "cbin", cbin);
      !r)
    return r;
  if (auto r = check_derived_bins("sorient radial bin count", n_radial_bins, "extent", extent,
                                  "rbin", rbin);
      !r)
    return r;
  // The extent grows to a whole number of bins: 1.485 with rbin 0.02 needs 74.25, so 75 bins reach
  // 1.5.
  profile_extent = static_cast<double>(n_radial_bins) * rbin;
  cos1_histogram.assign(static_cast<std::size_t>(n_cos1_bins), 0);
  cos2_histogram.assign(static_cast<std::size_t>(n_cos2_bins), 0);
  radial_counts.assign(static_cast<std::size_t>(n_radial_bins), 0);
  radial_cos1_sums.assign(static_cast<std::size_t>(n_radial_bins), 0.0);
  radial_p2_sums.assign(static_cast<std::size_t>(n_radial_bins), 0.0);
  initialized = true;
  return {};
}

// Adds the frames of one chunk to the running totals. An error returns at once, leaving whatever
// was already added in place.
core::TrajResult<void> SolventOrientationPlan::process_chunk(const core::FrameChunk& chunk,
                                                             const core::System& sys, Device) {
  const std::span<const float> masses = sys.atoms.mass;
  // Holds a full counter at its maximum instead of wrapping it to 0.
  auto sat_inc = [](std::uint64_t& c) {
    if (c != UINT64_MAX) ++c;
  };
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto frame = chunk.frame_coords(f);
    const core::FrameBox box = chunk.frame_box(f);
    if (!initialized)
      if (auto r = first_frame(box); !r) return r;
    if (!box.is_none()) used_box = true;
    auto refs = sorient_reference_positions(frame, solute_selection.view(), masses, box,
                                            length_scale, use_com);
    if (!refs) return traj_fail(refs.error());
    const double ext2 = profile_extent * profile_extent;
    for (const Vec3d& p : *refs) {
      for (std::size_t i = 0; i < atom1_indices.size(); ++i) {
        const Vec3d a1 = scaled(frame[atom1_indices[i]], length_scale);
        auto d = core::minimum_image_displacement(p, a1, box, length_scale);
        if (!d) return traj_fail(d.error());
        const double d2 = dot(*d, *d);
        // A zero distance has no direction, which also skips a reference that coincides with atom
        // 1. Pairs beyond the extent are dropped before the window test, so an extent shorter than
        // r_max cuts the window too.
        if (!(d2 <= ext2) || d2 <= 0.0) continue;  // NaN too
        const Vec3d a2 = scaled(frame[atom2_indices[i]], length_scale);
        const Vec3d a3 = scaled(frame[atom3_indices[i]], length_scale);
        auto u = core::minimum_image_displacement(a1, a2, box, length_scale);
        if (!u) return traj_fail(u.error());
        auto w = core::minimum_image_displacement(a1, a3, box, length_scale);
        if (!w) return traj_fail(w.error());
        // The sum of the two vectors from atom 1 bisects their angle when they are equally long.
        const Vec3d s{(*u)[0] + (*w)[0], (*u)[1] + (*w)[1], (*u)[2] + (*w)[2]};
        const double s2 = dot(s, s);
        const double dn = std::sqrt(d2);
        double c1 = 0.0, c2 = 0.0;
        // If the two vectors cancel, both cosines stay 0 and the pair is still counted.
        if (s2 > 0.0) {
          const double sn = std::sqrt(s2);
          c1 = std::clamp(dot(*d, s) / (dn * sn), -1.0, 1.0);
          Vec3d nv;
          if (use_vector23) {
            auto v23 = core::minimum_image_displacement(a2, a3, box, length_scale);
            if (!v23) return traj_fail(v23.error());
            nv = *v23;
          } else {
            const Vec3d sh{s[0] / sn, s[1] / sn, s[2] / sn};
            const Vec3d& ww = *w;
            // Cross product of the unit sum vector and the atom 1 to atom 3 vector, giving the
            // normal of the molecular plane. Its sign does not matter, since c2 is used only
            // squared or as an absolute value.
            nv = {sh[1] * ww[2] - sh[2] * ww[1], sh[2] * ww[0] - sh[0] * ww[2],
                  sh[0] * ww[1] - sh[1] * ww[0]};
          }
          const double n2 = dot(nv, nv);
          // Three collinear atoms have no normal, so c2 falls back to 0.
          c2 = n2 > 0.0 ? std::clamp(dot(*d, nv) / (dn * std::sqrt(n2)), -1.0, 1.0) : 0.0;
        }
        // Twice the second Legendre polynomial: it runs from -1 to 2 and averages 0 for random
        // orientations.
        const double p2 = 3.0 * c2 * c2 - 1.0;
        // A distance equal to the extent is accepted above and would index one past the end: 1.5 /
        // 0.02 is 75, while the last bin is 74.
        const std::uint64_t k = std::min<std::uint64_t>(
            static_cast<std::uint64_t>(std::floor(dn / rbin)), n_radial_bins - 1);
        radial_cos1_sums[k] += c1;
        radial_p2_sums[k] += p2;
        sat_inc(radial_counts[k]);
        // The window includes r_min and excludes r_max. The radial sums above take each pair
        // within the extent, whether or not it lies in the window.
        if (r_min <= dn && dn < r_max) {
          sat_inc(cos1_histogram[cos_bin((c1 + 1.0) / 2.0, n_cos1_bins)]);
          sat_inc(cos2_histogram[cos_bin(std::fabs(c2), n_cos2_bins)]);
          sat_inc(window_count);
          window_sums[0] += c1;
          window_sums[1] += p2;
        }
      }
    }
    ++n_frames;
  }
  return {};
}

core::TrajResult<PlanOutput> SolventOrientationPlan::finalize() {
  out::SolventOrientation o;
  o.r_window = {static_cast<float>(r_min), static_cast<float>(r_max)};
  o.n_frames = static_cast<std::size_t>(n_frames);
  o.n_reference_positions = static_cast<std::size_t>(n_reference_positions);
  o.cbin = static_cast<float>(cbin);
  o.rbin = static_cast<float>(rbin);
  o.length_scale = static_cast<float>(length_scale);
  o.use_vector23 = use_vector23;
  o.use_com = use_com;
  o.used_box = used_box;
  // Without frames the bin counts are still 0, so only the settings are returned and the divisions
  // below are avoided.
  if (n_frames == 0) return PlanOutput{std::move(o)};
  const double frames = static_cast<double>(n_frames);
  const double refs = static_cast<double>(std::max<std::uint64_t>(n_reference_positions, 1));
  const double w = static_cast<double>(window_count);
  const double c1w = 2.0 / static_cast<double>(n_cos1_bins),
               c2w = 1.0 / static_cast<double>(n_cos2_bins);
  for (std::size_t i = 0; i < n_cos1_bins; ++i) {
    // Bin centres: with 20 bins of width 0.1 the first is 0.5 * 0.1 - 1 = -0.95.
    o.cos_theta1.push_back(static_cast<float>((static_cast<double>(i) + 0.5) * c1w - 1.0));
    // Dividing by the count times the bin width makes the distribution integrate to 1.
    o.cos_theta1_distribution.push_back(
        window_count ? static_cast<float>(cos1_histogram[i] / (w * c1w)) : 0.0f);
  }
  for (std::size_t i = 0; i < n_cos2_bins; ++i) {
    o.abs_cos_theta2.push_back(static_cast<float>((static_cast<double>(i) + 0.5) * c2w));
    o.abs_cos_theta2_distribution.push_back(
        window_count ? static_cast<float>(cos2_histogram[i] / (w * c2w)) : 0.0f);
  }
  double run1 = 0.0, run2 = 0.0;
  for (std::size_t k = 0; k < n_radial_bins; ++k) {
    const double c = static_cast<double>(radial_counts[k]);
    o.r.push_back(static_cast<float>((static_cast<double>(k) + 0.5) * rbin));
    o.mean_cos_theta1.push_back(c > 0 ? static_cast<float>(radial_cos1_sums[k] / c) : 0.0f);
    o.mean_p2_theta2.push_back(c > 0 ? static_cast<float>(radial_p2_sums[k] / c) : 0.0f);
    o.cumulative_r.push_back(static_cast<float>((static_cast<double>(k) + 1.0) * rbin));
    run1 += radial_cos1_sums[k];
    run2 += radial_p2_sums[k];
    // The cumulative curves are sums of cosines per reference and frame, not means, and belong to
    // the upper bin edges in cumulative_r. count_density below is divided by frames and bin width
    // but not by references.
    o.cumulative_cos_theta1.push_back(static_cast<float>(run1 / (refs * frames)));
    o.cumulative_p2_theta2.push_back(static_cast<float>(run2 / (refs * frames)));
    o.count_density.push_back(static_cast<float>(c / (frames * rbin)));
  }
  // Moved out only after the loop has read it. The counts are gone afterwards, so init and new
  // frames must come before another finalize.
  o.counts = std::move(radial_counts);
  radial_counts.clear();
  o.window_count = static_cast<std::size_t>(window_count);
  o.average_shell_size = static_cast<float>(w / (refs * frames));
  o.window_mean_cos_theta1 = window_count ? static_cast<float>(window_sums[0] / w) : 0.0f;
  o.window_mean_p2_theta2 = window_count ? static_cast<float>(window_sums[1] / w) : 0.0f;
  o.r_profile_max = static_cast<float>(profile_extent);
  return PlanOutput{std::move(o)};
}

}  // namespace sylo::engine
