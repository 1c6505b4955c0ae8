/*
 * Averages the dipole of solvent molecules within a distance window of the solute, along with its
 * component pointing away from the solute. Molecules may have different sizes: molecule_offsets
 * marks where each one starts and ends in molecule_atoms. init validates and resets, the first
 * processed frame sizes the distance histogram, each frame adds to the sums, and finalize turns
 * them into averages. Reference positions come from sorient_reference_positions, but here a
 * molecule is matched only to its nearest one, so it counts at most once per frame.
 */
#include "sylo/engine/plans/analysis/solvent_polarization.hpp"

#include <algorithm>
#include <cmath>

#include "sylo/core/box.hpp"
#include "sylo/engine/plans/analysis/profiles.hpp"
#include "sylo/engine/plans/analysis/solvent_orientation.hpp"
#include "sylo/engine/plans/analysis/water_order.hpp"
#include "plan_math.hpp"

namespace sylo::engine {

namespace {
using core::traj_fail;
using core::TrajError;
using core::Vec3d;

using detail::dot;
using detail::finite_positive;
void sat_add(std::uint64_t& c) {
  if (c != UINT64_MAX) ++c;
}
}  // namespace

// Builds the molecule layout from three index lists, one atom from each per molecule. The first
// list sets the number of molecules and surplus entries in the others are ignored. Numeric
// settings are stored unchecked, since init validates them.
core::TrajResult<SolventPolarizationPlan> solvent_polarization_plan_new(
    core::Selection solute, std::span<const std::uint32_t> atom1,
    std::span<const std::uint32_t> atom2, std::span<const std::uint32_t> atom3,
    std::vector<double> charges, double r_min, double r_max, double bin) {
  if (atom2.size() < atom1.size() || atom3.size() < atom1.size())
    return traj_fail(TrajError::mismatch(
        "atom2_indices and atom3_indices must be at least as long as atom1_indices"));
  SolventPolarizationPlan plan;
  plan.solute_selection = std::move(solute);
  plan.molecule_atoms.reserve(atom1.size() * 3);
  plan.molecule_offsets.reserve(atom1.size() + 1);
  for (std::size_t i = 0; i < atom1.size(); ++i) {
    plan.molecule_atoms.insert(plan.molecule_atoms.end(), {atom1[i], atom2[i], atom3[i]});
    // Appends only end offsets, 3, 6, 9 and so on, relying on the new plan already holding the
    // leading 0 that init demands.
    plan.molecule_offsets.push_back(3 * (i + 1));
  }
  plan.charges = std::move(charges);
  plan.r_min = r_min;
  plan.r_max = r_max;
  plan.bin = bin;
  return plan;
}

// Replaces the three-atom layout with molecules of any size. direction_atoms holds positions
// within a molecule, not system atom indices. Nothing is checked until init.
SolventPolarizationPlan solvent_polarization_plan_set_molecules(
    SolventPolarizationPlan plan, std::vector<std::uint32_t> molecule_atoms,
    std::vector<std::uint64_t> molecule_offsets, std::array<std::uint64_t, 3> direction_atoms) {
  plan.molecule_atoms = std::move(molecule_atoms);
  plan.molecule_offsets = std::move(molecule_offsets);
  plan.direction_atoms = direction_atoms;
  return plan;
}

core::TrajResult<void> SolventPolarizationPlan::init(const core::System& sys, Device) {
  const std::size_t n = sys.n_atoms();
  if (solute_selection.empty())
    return traj_fail(TrajError::mismatch("spol requires a non-empty solute selection"));
  // Charges are looked up by system atom index, so there must be one for each atom and not just
  // for the solvent.
  if (charges.size() != n)
    return traj_fail(TrajError::mismatch("spol charges length must match system atom count"));
  for (double q : charges)
    if (!std::isfinite(q))
      return traj_fail(TrajError::parse("spol charges must contain only finite values"));
  if (!(std::isfinite(r_min) && r_min >= 0.0))
    return traj_fail(TrajError::parse("spol r_min must be finite and >= 0"));
  if (!(std::isfinite(r_max) && r_max > r_min))
    return traj_fail(TrajError::parse("spol r_max must be finite and > r_min"));
  if (!finite_positive(bin)) return traj_fail(TrajError::parse("spol bin must be finite and > 0"));
  if (!std::isfinite(refdip)) return traj_fail(TrajError::parse("spol refdip must be finite"));
  if (r_hist_max && !finite_positive(*r_hist_max))
    return traj_fail(TrajError::parse("spol r_hist_max must be finite and > 0"));
  if (!finite_positive(length_scale))
    return traj_fail(TrajError::parse("spol length_scale must be finite and > 0"));
  if (sys.atoms.mass.size() != n)
    return traj_fail(TrajError::mismatch("spol requires per-atom masses for COM reference mode"));
  if (molecule_offsets.empty() || molecule_offsets.front() != 0)
    return traj_fail(TrajError::mismatch("spol molecule_offsets must start at 0"));
  // Together with the start at 0 and the ordering check, this keeps each molecule's range inside
  // molecule_atoms.
  if (molecule_offsets.back() != molecule_atoms.size())
    return traj_fail(
        TrajError::mismatch("spol molecule_offsets must end at molecule_atoms length"));
  // Must run before the sizes are computed: offsets 0, 6, 3 would make the unsigned subtraction
  // wrap to a huge size and pass the position checks.
  for (std::size_t m = 1; m < molecule_offsets.size(); ++m)
    if (molecule_offsets[m] < molecule_offsets[m - 1])
      return traj_fail(TrajError::mismatch("spol molecule_offsets must be non-decreasing"));
  if (molecule_offsets.size() < 2)
    return traj_fail(TrajError::mismatch("spol requires at least one solvent molecule"));
  for (std::size_t m = 0; m + 1 < molecule_offsets.size(); ++m) {
    const std::uint64_t size = molecule_offsets[m + 1] - molecule_offsets[m];
    if (size == 0)
      return traj_fail(
          TrajError::mismatch("spol molecule_offsets may not contain empty molecules"));
    // These positions are shared by all molecules, so the smallest one sets the bound: with a
    // three-atom molecule present, only 0 to 2 are allowed.
    if (reference_atom >= size || direction_atoms[0] >= size || direction_atoms[1] >= size ||
        direction_atoms[2] >= size)
      return traj_fail(
          TrajError::mismatch("spol reference_atom/direction_atom exceeds molecule size"));
  }
  for (std::uint32_t i : molecule_atoms)
    if (i >= n) return traj_fail(TrajError::mismatch("spol atom index out of bounds"));
  for (std::uint32_t i : solute_selection.view())
    if (i >= n) return traj_fail(TrajError::mismatch("spol atom index out of bounds"));
  histogram.clear();
  // Clearing histogram_ready makes the next processed frame size the histogram afresh.
  used_box = histogram_ready = false;
  n_bins = 0;
  hist_extent = 0.0;
  window_count = 0;
  dipole_sum = dipole_sq_sum = radial_dipole_sum = radial_polarization_sum = 0.0;
  n_frames = 0;
  return {};
}

// Chooses the histogram extent as the orientation plan does: the explicit value, else just under
// half the shortest box length, else ten times r_max. The first frame's box decides for the whole
// run.
core::TrajResult<void> SolventPolarizationPlan::size_histogram(const core::FrameBox& box) {
  double extent = 10.0 * r_max;
  if (r_hist_max)
    extent = *r_hist_max;
  else if (const auto* o = box.as_orthorhombic())
    extent = 0.495 * length_scale * std::min({o->lx, o->ly, o->lz});
  else if (const auto* t = box.as_triclinic())
    extent = 0.495 * length_scale * std::min({t->m[0], t->m[4], t->m[8]});
  if (!finite_positive(extent))
    return traj_fail(TrajError::parse("spol requires positive histogram extent"));
  const double bins = std::ceil(extent / bin);
  // The range is tested before the cast because converting a double of 2^64 or more is undefined.
  // The negated comparison also sends a ratio that underflows to 0 to one bin.
  const std::uint64_t n = !(bins >= 1.0)                  ? 1
                          : bins >= 18446744073709551616.0 ? UINT64_MAX
                                                           : static_cast<std::uint64_t>(bins);
  if (auto r = check_derived_bins("spol histogram bin count", n, "extent", extent, "bin", bin); !r)
    return r;
  n_bins = n;
  // Rounded up to whole bins: 1.485 with bin 0.01 gives 149 bins and an extent of 1.49.
  hist_extent = static_cast<double>(n_bins) * bin;
  histogram.assign(static_cast<std::size_t>(n_bins), 0);
  histogram_ready = true;
  return {};
}

core::TrajResult<void> SolventPolarizationPlan::process_chunk(const core::FrameChunk& chunk,
                                                              const core::System& sys, Device) {
  const std::span<const float> masses = sys.atoms.mass;
  // Debye per elementary charge times the scaled length unit.
  const double debye = kDebyePerENm * 0.1 / length_scale;
  // Declared outside the loops so its storage is reused from molecule to molecule.
  std::vector<Vec3d> x;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto frame = chunk.frame_coords(f);
    const core::FrameBox box = chunk.frame_box(f);
    if (!histogram_ready)
      if (auto r = size_histogram(box); !r) return r;
    if (!box.is_none()) used_box = true;
    auto refs = sorient_reference_positions(frame, solute_selection.view(), masses, box,
                                            length_scale, use_com);
    if (!refs) return traj_fail(refs.error());
    auto pos = [&](std::uint32_t i) { return detail::scaled(frame[i], length_scale); };
    for (std::size_t m = 0; m + 1 < molecule_offsets.size(); ++m) {
      const std::size_t begin = static_cast<std::size_t>(molecule_offsets[m]);
      const std::size_t end = static_cast<std::size_t>(molecule_offsets[m + 1]);
      const std::uint32_t first = molecule_atoms[begin];
      const Vec3d xa = pos(first);
      // Makes the molecule whole by placing its atoms at their nearest image to the first atom.
      // Filling with xa gives the first atom, and any repeat of it, its position without a
      // displacement call.
      x.assign(end - begin, xa);
      for (std::size_t k = begin + 1; k < end; ++k) {
        if (molecule_atoms[k] == first) continue;
        auto d = core::minimum_image_displacement(xa, pos(molecule_atoms[k]), box, length_scale);
        if (!d) return traj_fail(d.error());
        for (int c = 0; c < 3; ++c) x[k - begin][c] = xa[c] + (*d)[c];
      }
      const Vec3d& r_pos = x[static_cast<std::size_t>(reference_atom)];
      Vec3d best{};
      double best2 = INFINITY;
      bool found = false;
      // Finds the nearest reference and keeps the displacement from it to the molecule's reference
      // atom, which later gives the radial direction.
      for (const Vec3d& p : *refs) {
        auto d = core::minimum_image_displacement(p, r_pos, box, length_scale);
        if (!d) return traj_fail(d.error());
        const double d2 = dot(*d, *d);
        if (!found || d2 < best2) {
          best = *d;
          best2 = d2;
          found = true;
        }
      }
      if (!found) continue;
      const double r = std::sqrt(best2);
      // The histogram takes molecules out to its own extent, including those outside the window.
      // The min covers a quotient that rounds up to n_bins.
      if (r < hist_extent)
        sat_add(histogram[std::min<std::uint64_t>(static_cast<std::uint64_t>(std::floor(r / bin)),
                                                  n_bins - 1)]);
      // A molecule exactly on the reference has no radial direction and would divide by zero
      // below.
      if (!(best2 > 0.0 && r_min <= r && r < r_max)) continue;
      const Vec3d nv{best[0] / r, best[1] / r, best[2] / r};
      double qbar = 0.0;
      for (std::size_t k = begin; k < end; ++k) qbar += charges[molecule_atoms[k]];
      // Removing the mean charge makes the charges sum to zero, so the dipole of a charged
      // molecule no longer depends on the origin. Charges 1 and 0 become 0.5 and -0.5; a neutral
      // molecule is unchanged.
      qbar /= static_cast<double>(end - begin);
      Vec3d mu{};
      for (std::size_t k = begin; k < end; ++k)
        for (int c = 0; c < 3; ++c) mu[c] += (charges[molecule_atoms[k]] - qbar) * x[k - begin][c];
      for (double& c : mu) c *= debye;
      const Vec3d& x0 = x[direction_atoms[0]];
      const Vec3d& x1 = x[direction_atoms[1]];
      const Vec3d& x2 = x[direction_atoms[2]];
      // Points from the first direction atom to the midpoint of the other two, then is normalised.
      // If the two points coincide it stays zero and refdip has no effect.
      Vec3d v{(x1[0] + x2[0]) / 2.0 - x0[0], (x1[1] + x2[1]) / 2.0 - x0[1],
              (x1[2] + x2[2]) / 2.0 - x0[2]};
      const double v2 = dot(v, v);
      if (v2 > 0.0)
        for (double& c : v) c /= std::sqrt(v2);
      else
        v = {};
      const double mabs2 = dot(mu, mu);
      sat_add(window_count);
      dipole_sum += std::sqrt(mabs2);
      dipole_sq_sum += mabs2;
      radial_dipole_sum += dot(mu, nv);
      // Takes a reference dipole of size refdip along v away from the actual one. A dipole of 2.5
      // along v with refdip 2.3 leaves 0.2, which is then projected on the radial direction.
      const Vec3d pol{mu[0] - refdip * v[0], mu[1] - refdip * v[1], mu[2] - refdip * v[2]};
      radial_polarization_sum += dot(pol, nv);
    }
    // Counts frames with no molecule in the window too, so they lower the average shell size.
    ++n_frames;
  }
  return {};
}

core::TrajResult<PlanOutput> SolventPolarizationPlan::finalize() {
  out::SolventPolarization o;
  o.dipole_unit = "debye";
  o.r_window = {static_cast<float>(r_min), static_cast<float>(r_max)};
  o.reference_atom = static_cast<std::size_t>(reference_atom);
  o.bin_width = static_cast<float>(bin);
  o.refdip = static_cast<float>(refdip);
  o.length_scale = static_cast<float>(length_scale);
  o.use_com = use_com;
  o.used_box = used_box;
  // Returns the settings alone, before anything is divided by the frame count.
  if (n_frames == 0) return PlanOutput{std::move(o)};
  const float ff = static_cast<float>(n_frames);
  std::uint64_t run = 0;
  for (std::size_t i = 0; i < histogram.size(); ++i) {
    // Tests the remaining room before adding, so the running total stops at UINT64_MAX.
    run = histogram[i] > UINT64_MAX - run ? UINT64_MAX : run + histogram[i];
    // Reports the upper bin edge, matching the cumulative count: with bin 0.01 the first entry is
    // 0.01.
    o.r.push_back(static_cast<float>((static_cast<double>(i) + 1.0) * bin));
    o.cumulative_count.push_back(static_cast<float>(run) / ff);
    o.shell_count_per_frame.push_back(static_cast<float>(histogram[i]) / ff);
  }
  // Handed over after the loop above has read it; clear then leaves the member in a known empty
  // state.
  o.shell_count = std::move(histogram);
  histogram.clear();
  const double w = static_cast<double>(window_count);
  o.window_count = static_cast<std::size_t>(window_count);
  o.n_frames = static_cast<std::size_t>(n_frames);
  o.average_shell_size = static_cast<float>(w / static_cast<double>(n_frames));
  // An empty window leaves the averages at their initial values and avoids dividing by zero.
  if (window_count > 0) {
    const double mean = dipole_sum / w;
    o.average_dipole = static_cast<float>(mean);
    // Mean square minus squared mean: dipoles 2 and 4 give 10 - 9 = 1, so a deviation of 1.
    // Rounding can make the difference slightly negative when the dipoles are nearly equal, and
    // the max with 0 keeps the square root from giving NaN.
    o.dipole_std = static_cast<float>(std::sqrt(std::max(dipole_sq_sum / w - mean * mean, 0.0)));
    o.average_radial_dipole = static_cast<float>(radial_dipole_sum / w);
    o.average_radial_polarization = static_cast<float>(radial_polarization_sum / w);
  }
  o.r_hist_max = static_cast<float>(hist_extent);
  return PlanOutput{std::move(o)};
}

}  // namespace sylo::engine
