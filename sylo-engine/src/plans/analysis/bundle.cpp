/*
 * Describes a bundle of axes in each frame, an axis running from the centre of a bottom atom group
 * to that of a top group, with an optional kink group in between. The plan's init cuts the flat
 * selections into equal consecutive slices, one per axis, and must run first because both chunk
 * entry points depend on what it builds. These two differ in how atoms are numbered, by system or
 * by position in the joined selection list, and both end in frames. That method centres the
 * bundle, by default turns it onto z, and appends to parallel arrays, which finalize moves into
 * the result.
 */
#include "sylo/engine/plans/analysis/bundle.hpp"

#include <algorithm>
#include <cmath>

#include "sylo/core/box.hpp"
#include "sylo/engine/plans/analysis/frame_image.hpp"
#include "vec3.hpp"

namespace sylo::engine {

namespace {

using core::Vec3d;
using namespace vec3;

// The group's centre, each atom imaged next to the group's first atom.
template <class Index>
Vec3d group_centre(std::span<const core::Float4> xyz, const std::vector<Index>& atoms,
                   std::span<const float> masses, bool mass_weighted, const FrameImage& im) {
  auto at = [&](Index i) { return Vec3d{double(xyz[i].x), double(xyz[i].y), double(xyz[i].z)}; };
  // Needs a non-empty group. The divisibility and emptiness checks in init give each axis at least
  // one atom per group.
  const Vec3d p0 = at(atoms[0]);
  Vec3d sum{0, 0, 0};
  double wsum = 0.0;
  for (const Index i : atoms) {
    // Averaging displacements from the first atom keeps a group that straddles the boundary in one
    // piece. With an edge of 100, atoms at 99 and 1 become 99 and 101, with centre 100 and not 50.
    const Vec3d p = add(p0, im.apply(sub(at(i), p0)));
    // Negative masses count as zero, and an atom beyond the mass table weighs 1.
    const double w = mass_weighted && i < masses.size() ? std::max(double(masses[i]), 0.0) : 1.0;
    sum = add(sum, scale(p, w));
    wsum += w;
  }
  // If all weights are zero there is no average, and the first atom's position stands in.
  return wsum > 0.0 ? scale(sum, 1.0 / wsum) : p0;
}

// Turns v about x, then y, so that r goes to +z.
struct Turn {
  double cx = 1, sx = 0, cy = 1, sy = 0;
  bool tx = false, ty = false;
  explicit Turn(const Vec3d& r) {
    Vec3d v = r;
    const double rho = std::sqrt(r[1] * r[1] + r[2] * r[2]);
    // The first turn removes the y component. For r = (0, 1, 0) it gives cx = 0 and sx = 1, so r
    // goes to (0, 0, 1). A vector with no y or z part skips this step.
    if (rho > 1e-12) {
      tx = true;
      cx = r[2] / rho;
      sx = r[1] / rho;
      // Uses cx and sx, so both must be set before this call.
      v = apply_x(r);
    }
    const double nu = std::sqrt(v[0] * v[0] + v[2] * v[2]);
    // The second turn, about y, removes the x component that is left. A zero vector sets neither
    // flag, and the turn then returns its input unchanged.
    if (nu > 1e-12) {
      ty = true;
      cy = v[2] / nu;
      sy = v[0] / nu;
    }
  }
  Vec3d apply_x(const Vec3d& p) const {
    return {p[0], cx * p[1] - sx * p[2], sx * p[1] + cx * p[2]};
  }
  Vec3d operator()(Vec3d p) const {
    if (tx) p = apply_x(p);
    if (ty) p = {cy * p[0] - sy * p[2], p[1], sy * p[0] + cy * p[2]};
    return p;
  }
};

}  // namespace

// Changes the caller's plan in place. It belongs before init, which slices the kink atoms and adds
// them to the IO list.
BundlePlan& bundle_plan_configure(BundlePlan& plan, std::optional<core::Selection> kink) {
  plan.kink_selection = std::move(kink);
  return plan;
}

core::TrajResult<void> BundlePlan::init(const core::System& sys, Device) {
  using core::TrajError;
  if (n_axes == 0) return core::traj_fail(TrajError::parse("bundle n_axes must be > 0"));
  if (!std::isfinite(length_scale) || !(length_scale > 0.0))
    return core::traj_fail(TrajError::parse("bundle length_scale must be finite and > 0"));
  const auto top = top_selection.view(), bottom = bottom_selection.view();
  if (top.empty() || bottom.empty())
    return core::traj_fail(
        TrajError::mismatch("bundle top and bottom selections must be non-empty"));
  // Equal slices are the only link between atoms and axes: 12 top atoms on 4 axes give 3 each, so
  // the second axis owns positions 3 to 5.
  if (top.size() % n_axes != 0 || bottom.size() % n_axes != 0)
    return core::traj_fail(
        TrajError::mismatch("bundle selection sizes must be divisible by n_axes"));
  std::span<const std::uint32_t> kink;
  if (kink_selection) {
    kink = kink_selection->view();
    if (kink.empty() || kink.size() % n_axes != 0)
      return core::traj_fail(
          TrajError::mismatch("bundle kink selection size must be divisible by n_axes"));
  }
  const std::size_t n_atoms = sys.n_atoms();
  // Without a kink selection its span is empty and this loop simply passes over it.
  for (const auto list : {top, bottom, kink})
    for (const std::uint32_t i : list)
      if (i >= n_atoms)
        return core::traj_fail(TrajError::mismatch("bundle atom index out of bounds"));

  const std::size_t t = top.size() / n_axes, b = bottom.size() / n_axes, k = kink.size() / n_axes;
  labels_.clear();
  axes_.clear();
  for (std::size_t a = 0; a < n_axes; ++a) {
    labels_.push_back("axis_" + std::to_string(a + 1));
    BundleAxisAtoms ax;
    ax.top_atoms.assign(top.begin() + a * t, top.begin() + (a + 1) * t);
    ax.bottom_atoms.assign(bottom.begin() + a * b, bottom.begin() + (a + 1) * b);
    if (kink_selection) ax.kink_atoms.emplace(kink.begin() + a * k, kink.begin() + (a + 1) * k);
    axes_.push_back(std::move(ax));
  }
  // The order top, bottom, kink is a contract with process_chunk_selected, which works out its
  // local indices from it.
  io_selection_.assign(top.begin(), top.end());
  io_selection_.insert(io_selection_.end(), bottom.begin(), bottom.end());
  io_selection_.insert(io_selection_.end(), kink.begin(), kink.end());
  io_masses_.clear();
  // Masses are copied in IO list order because atoms of a selected chunk are numbered that way,
  // not by system index.
  for (const std::uint32_t i : io_selection_)
    io_masses_.push_back(i < sys.atoms.mass.size() ? sys.atoms.mass[i] : 1.0f);
  selected_io_ = true;
  used_box_ = false;
  for (auto* v : {&time_, &reference_axis_, &top_, &bottom_, &mid_, &direction_, &length_,
                  &distance_, &z_shift_, &tilt_, &radial_tilt_, &lateral_tilt_, &kink_,
                  &kink_angle_, &kink_radial_, &kink_lateral_})
    v->clear();
  frames_ = 0;
  return {};
}

core::TrajResult<void> BundlePlan::process_chunk(const core::FrameChunk& chunk,
                                                 const core::System& sys, Device) {
  return frames(chunk, axes_, sys.atoms.mass);
}

core::TrajResult<void> BundlePlan::process_chunk_selected(const core::FrameChunk& chunk,
                                                          std::span<const std::uint32_t> sel,
                                                          const core::System& sys, Device dev) {
  if (!selected_io_) return process_chunk(chunk, sys, dev);
  // Membership alone is not enough: the slices below are found by position, so the order must
  // match too.
  if (!std::ranges::equal(sel, io_selection_))
    return core::traj_fail(
        core::TrajError::mismatch("bundle selected chunk does not match expected IO selection"));
  // The axes in chunk numbering: consecutive slices of the IO list.
  const std::size_t T = top_selection.size(), B = bottom_selection.size();
  const std::size_t t = T / n_axes, b = B / n_axes;
  const std::size_t k = kink_selection ? kink_selection->size() / n_axes : 0;
  std::vector<BundleAxisAtoms> local(n_axes);
  // With 12 top and 8 bottom atoms on 4 axes, the second axis gets top positions 3 to 5 and bottom
  // positions 14 and 15, the bottom block starting at 12.
  for (std::size_t a = 0; a < n_axes; ++a) {
    for (std::size_t i = 0; i < t; ++i) local[a].top_atoms.push_back(a * t + i);
    for (std::size_t i = 0; i < b; ++i) local[a].bottom_atoms.push_back(T + a * b + i);
    if (kink_selection) {
      local[a].kink_atoms.emplace();
      for (std::size_t i = 0; i < k; ++i) local[a].kink_atoms->push_back(T + B + a * k + i);
    }
  }
  return frames(chunk, local, io_masses_);
}

core::TrajResult<void> BundlePlan::frames(const core::FrameChunk& chunk,
                                          const std::vector<BundleAxisAtoms>& axes,
                                          std::span<const float> masses) {
  const std::size_t n = axes.size();
  const double ls = length_scale;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const core::FrameBox box = chunk.frame_box(f);
    if (!box.is_none()) {
      // Stays set once a single frame has had a box, and is reset by init.
      used_box_ = true;
      // A cell that is not orthorhombic must yield its matrices. The check comes before anything
      // of this frame is appended, so the arrays stay in step.
      if (!core::orthorhombic_edges(box))
        if (auto cm = core::box_cell_matrices(box); !cm) return core::traj_fail(cm.error());
    }
    const FrameImage im = FrameImage::of(chunk, f);
    if (chunk.frame_timed(f))
      time_.push_back((*chunk.time_ps)[f]);
    else
      time_.push_back(static_cast<float>(frames_));
    const auto xyz = chunk.frame_coords(f);
    // K is filled for all axes or for none, since init gives kink atoms to each axis or leaves
    // them all out. That lets K[a] line up with T[a] and B[a].
    std::vector<Vec3d> T(n), B(n), K;
    for (std::size_t a = 0; a < n; ++a) {
      T[a] = group_centre(xyz, axes[a].top_atoms, masses, mass_weighted, im);
      B[a] = group_centre(xyz, axes[a].bottom_atoms, masses, mass_weighted, im);
      if (axes[a].kink_atoms)
        K.push_back(group_centre(xyz, *axes[a].kink_atoms, masses, mass_weighted, im));
    }
    Vec3d tbar{0, 0, 0}, bbar{0, 0, 0};
    for (std::size_t a = 0; a < n; ++a) {
      tbar = add(tbar, T[a]);
      bbar = add(bbar, B[a]);
    }
    tbar = scale(tbar, 1.0 / double(n));
    bbar = scale(bbar, 1.0 / double(n));
    // The origin moves to the midpoint between the mean top and mean bottom centre, so positions
    // and distances below are relative to the bundle.
    const Vec3d e = scale(add(tbar, bbar), 0.5);
    for (auto* list : {&T, &B, &K})
      for (auto& p : *list) p = sub(p, e);
    // Points from the bundle centre towards the mean top, or is zero when the two means coincide.
    // It is stored as it was before the turn.
    const Vec3d r = unit_or_zero(sub(tbar, e));
    if (!use_z_reference) {
      const Turn turn(r);
      for (auto* list : {&T, &B, &K})
        for (auto& p : *list) p = turn(p);
    }
    append3(reference_axis_, r);
    for (std::size_t a = 0; a < n; ++a) {
      const Vec3d m = scale(add(T[a], B[a]), 0.5), d = sub(T[a], B[a]);
      const double len = norm(d);
      // An axis with coinciding ends gets a zero direction in place of a division by zero; its
      // tilt then reads acos(0), which is 90 degrees.
      const Vec3d u = len > 1e-12 ? scale(d, 1.0 / len) : Vec3d{0, 0, 0};
      append3(top_, scale(T[a], ls));
      append3(bottom_, scale(B[a], ls));
      append3(mid_, scale(m, ls));
      append3(direction_, u);
      length_.push_back(static_cast<float>(len * ls));
      distance_.push_back(static_cast<float>(norm(m) * ls));
      z_shift_.push_back(static_cast<float>(m[2] * ls));
      tilt_.push_back(static_cast<float>(std::acos(clamp1(u[2])) * kDeg));
      // er points outwards from the z axis to the axis midpoint, and et is er turned by a quarter
      // within the xy plane: er = (1, 0, 0) gives et = (0, -1, 0). A midpoint on the z axis makes
      // both zero, and so both leans.
      const Vec3d er = unit_or_zero(Vec3d{m[0], m[1], 0.0});
      const Vec3d et{er[1], -er[0], 0.0};
      auto lean = [&](double h) {
        // Measures the lean within the plane of h and z alone: h = 0.5 with u[2] = 0.5 gives
        // asin(0.707), or 45 degrees.
        const double hyp = std::hypot(h, u[2]);
        return hyp <= 1e-12 ? 0.0 : std::asin(clamp1(h / hyp)) * kDeg;
      };
      radial_tilt_.push_back(static_cast<float>(lean(dot(er, u))));
      lateral_tilt_.push_back(static_cast<float>(lean(dot(et, u))));
      if (!K.empty()) {
        append3(kink_, scale(K[a], ls));
        // Both halves point upwards, kink to top and bottom to kink, so a straight axis has a kink
        // angle of 0. The cross product of the two is split into its parts along er and et.
        const Vec3d uh = unit_or_zero(sub(T[a], K[a])), lh = unit_or_zero(sub(K[a], B[a]));
        const Vec3d w = cross(uh, lh);
        kink_angle_.push_back(static_cast<float>(std::acos(clamp1(dot(uh, lh))) * kDeg));
        kink_radial_.push_back(static_cast<float>(std::asin(clamp1(dot(er, w))) * kDeg));
        kink_lateral_.push_back(static_cast<float>(std::asin(clamp1(dot(et, w))) * kDeg));
      }
    }
    ++frames_;
  }
  return {};
}

core::TrajResult<PlanOutput> BundlePlan::finalize() {
  out::Bundle o;
  // Labels are copied and not moved, so they remain in the plan, while the arrays below are given
  // away.
  o.labels = labels_;
  o.time = std::move(time_);
  o.reference_axis = std::move(reference_axis_);
  o.top = std::move(top_);
  o.bottom = std::move(bottom_);
  o.mid = std::move(mid_);
  o.direction = std::move(direction_);
  o.length = std::move(length_);
  o.distance = std::move(distance_);
  o.z_shift = std::move(z_shift_);
  o.tilt = std::move(tilt_);
  o.radial_tilt = std::move(radial_tilt_);
  o.lateral_tilt = std::move(lateral_tilt_);
  o.kink = std::move(kink_);
  o.kink_angle = std::move(kink_angle_);
  o.kink_radial = std::move(kink_radial_);
  o.kink_lateral = std::move(kink_lateral_);
  for (auto* v : {&time_, &reference_axis_, &top_, &bottom_, &mid_, &direction_, &length_,
                  &distance_, &z_shift_, &tilt_, &radial_tilt_, &lateral_tilt_, &kink_,
                  &kink_angle_, &kink_radial_, &kink_lateral_})
    v->clear();
  o.frames = frames_;
  o.axes = n_axes;
  o.length_scale = static_cast<float>(length_scale);
  o.has_kink = kink_selection.has_value();
  o.use_z_reference = use_z_reference;
  o.mass_weighted = mass_weighted;
  o.used_box = used_box_;
  return PlanOutput{std::move(o)};
}

}  // namespace sylo::engine
