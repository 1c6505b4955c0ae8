/*
 * Follows the local axis of a helix through its Calpha atoms, and how each residue turns relative
 * to a reference frame. init checks that the atoms form one unbroken run of residues and records
 * them in residue_atoms_ and io_selection_. process_chunk passes whole-system atom indices to
 * frame(), while process_chunk_selected passes positions within the reduced selection, so both
 * share the same geometry code. frame() derives axes from windows of four atoms, stores the
 * per-residue values, then compares the residue bases with first_basis_ or previous_basis_, which
 * makes frame order significant. finalize moves the collected series into the result.
 */
#include "sylo/engine/plans/analysis/helix_orientation.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "sylo/core/interner.hpp"
#include "sylo/engine/plans/analysis/frame_image.hpp"
#include "sylo/engine/plans/geometry/kernels.hpp"
#include "vec3.hpp"

namespace sylo::engine {

namespace {

using core::Vec3d;
using namespace vec3;

// acos in degrees of a cosine clamped to [-1, 1]; NaN passes.
double acos_deg(double c) { return std::acos(clamp1(c)) * kDeg; }

// Narrowed to 32 bits because the superposition kernel takes Float4 points.
core::Float4 direction4(const Vec3d& v) {
  return core::Float4{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]),
                      0.0f};
}

// R applied to a 32-bit point in 64-bit arithmetic, rounded back to 32 bits.
core::Float4 rotate(const std::array<double, 9>& r, const core::Float4& p) {
  const double x = p.x, y = p.y, z = p.z;
  return core::Float4{static_cast<float>(r[0] * x + r[3] * y + r[6] * z),
                      static_cast<float>(r[1] * x + r[4] * y + r[7] * z),
                      static_cast<float>(r[2] * x + r[5] * y + r[8] * z), 0.0f};
}

core::TrajResult<void> fail(const char* msg) {
  return core::traj_fail(core::TrajError::mismatch(msg));
}

}  // namespace

HelixOrientationPlan& helix_orientation_plan_configure(HelixOrientationPlan& plan,
                                                       std::optional<core::Selection> sidechain) {
  plan.sidechain_selection = std::move(sidechain);
  return plan;
}

core::TrajResult<void> HelixOrientationPlan::init(const core::System& sys, Device) {
  if (!std::isfinite(length_scale) || !(length_scale > 0.0))
    return core::traj_fail(
        core::TrajError::parse("helixorient length_scale must be finite and > 0"));
  residue_atoms_.clear();
  labels_.clear();
  io_selection_.clear();
  use_sidechain_ = sidechain_selection.has_value();
  const auto ca = ca_selection.view();
  // One window spans four atoms, and frame() computes n - 3 windows in unsigned arithmetic.
  if (ca.size() < 4) return fail("helixorient requires at least 4 Calpha atoms");
  std::span<const std::uint32_t> sc;
  if (use_sidechain_) {
    sc = sidechain_selection->view();
    // Side chains pair with Calpha atoms by position in the two selections, so the lengths must
    // agree.
    if (sc.size() != ca.size())
      return fail("helixorient sidechain selection must match Calpha selection length");
  }
  const auto& at = sys.atoms;
  const std::size_t n_atoms = sys.n_atoms();
  std::unordered_set<std::uint32_t> seen_ca, seen_sc;
  for (std::size_t i = 0; i < ca.size(); ++i) {
    const std::uint32_t c = ca[i];
    if (c >= n_atoms) return fail("helixorient Calpha atom index out of bounds");
    if (!seen_ca.insert(c).second)
      return fail("helixorient Calpha selection must not contain duplicate atoms");
    const auto name = sys.strings.text_of(at.name[c]);
    // Setting bit 0x20 lowers ASCII letters ('C' is 0x43 and becomes 0x63, 'c'), so CA, Ca and ca
    // all pass. A missing name is rejected first.
    if (!name || name->size() != 2 || (((*name)[0] | 0x20) != 'c') || (((*name)[1] | 0x20) != 'a'))
      return fail("helixorient selection must contain only Calpha atoms");
    if (i > 0) {
      const std::uint32_t p = ca[i - 1];
      if (at.chain[c] != at.chain[p])
        return fail("helixorient requires Calpha atoms from a single continuous chain");
      // Widened to 64 bits so that adding 1 to the largest 32-bit residue id cannot overflow. Ids
      // must rise by exactly one: 10, 11, 12 passes, 10, 12 does not.
      if (std::int64_t(at.resid[c]) != std::int64_t(at.resid[p]) + 1)
        return fail("helixorient requires Calpha atoms from consecutive residues");
    }
    // Without side chains the 0 is only a placeholder; has_sidechain is false and the index is not
    // read.
    HelixResidueAtoms r{false, 0, c};
    if (use_sidechain_) {
      const std::uint32_t s = sc[i];
      if (s >= n_atoms) return fail("helixorient sidechain atom index out of bounds");
      if (!seen_sc.insert(s).second)
        return fail("helixorient sidechain selection must not contain duplicate atoms");
      if (at.chain[s] != at.chain[c] || at.resid[s] != at.resid[c])
        return fail("helixorient sidechain atoms must match Calpha residue identities");
      // The residue check above would accept the Calpha itself, so this case needs its own test.
      if (s == c) return fail("helixorient sidechain atoms must be distinct from Calpha atoms");
      r = {true, s, c};
    }
    const auto rn = sys.strings.text_of(at.resname[c]);
    labels_.push_back(std::string(rn ? *rn : std::string_view("RES")) + ":" +
                      std::to_string(at.resid[c]));
    residue_atoms_.push_back(r);
  }
  // All Calpha atoms come first, then all side chains. process_chunk_selected relies on this
  // layout to turn residue numbers into positions.
  for (const auto& r : residue_atoms_) io_selection_.push_back(r.ca_atom);
  for (const auto& r : residue_atoms_)
    if (r.has_sidechain) io_selection_.push_back(r.sidechain_atom);
  selected_io_ = true;
  for (auto* v : {&time_, &axis_, &center_, &residue_vector_, &normal_, &rise_, &radius_, &twist_,
                  &bending_, &tilt_, &rotation_, &theta1_, &theta2_, &theta3_})
    v->clear();
  frames_ = 0;
  used_box_ = false;
  // The reference bases belong to one pass; the next first frame must set them anew.
  first_basis_.reset();
  previous_basis_.reset();
  return {};
}

core::TrajResult<void> HelixOrientationPlan::process_chunk(const core::FrameChunk& chunk,
                                                           const core::System&, Device) {
  // Protects frame() from n - 3 wrapping around when no valid residue list was built.
  if (residue_atoms_.size() < 4) return {};
  std::vector<std::uint32_t> ca, sc;
  for (const auto& r : residue_atoms_) {
    ca.push_back(r.ca_atom);
    if (use_sidechain_) sc.push_back(r.sidechain_atom);
  }
  for (std::size_t f = 0; f < chunk.n_frames; ++f)
    if (auto r = frame(chunk, f, ca, sc); !r) return r;
  return {};
}

core::TrajResult<void> HelixOrientationPlan::process_chunk_selected(
    const core::FrameChunk& chunk, std::span<const std::uint32_t> sel, const core::System& sys,
    Device dev) {
  if (!selected_io_ || residue_atoms_.size() < 4) return process_chunk(chunk, sys, dev);
  // Order matters as well as membership, because the indices below are positions and not atom
  // numbers.
  if (!std::ranges::equal(sel, io_selection_))
    return fail("helixorient selected chunk does not match expected IO selection");
  const std::size_t n = residue_atoms_.size();
  // With 5 residues the Calpha atoms are at 0 to 4 and side chain i is at 5 + i.
  std::vector<std::uint32_t> ca(n), sc;
  for (std::size_t i = 0; i < n; ++i) ca[i] = std::uint32_t(i);
  if (use_sidechain_)
    for (std::size_t i = 0; i < n; ++i) sc.push_back(std::uint32_t(n + i));
  for (std::size_t f = 0; f < chunk.n_frames; ++f)
    if (auto r = frame(chunk, f, ca, sc); !r) return r;
  return {};
}

core::TrajResult<void> HelixOrientationPlan::frame(const core::FrameChunk& chunk, std::size_t f,
                                                   std::span<const std::uint32_t> ca,
                                                   std::span<const std::uint32_t> sc) {
  const std::size_t n = ca.size();
  if (f < chunk.boxes.size() && !chunk.boxes[f].is_none()) used_box_ = true;
  const FrameImage im = FrameImage::of(chunk, f);
  if (chunk.frame_timed(f))
    time_.push_back((*chunk.time_ps)[f]);
  else
    time_.push_back(static_cast<float>(frames_));
  const auto xyz = chunk.frame_coords(f);
  auto raw = [&](std::uint32_t i) {
    return Vec3d{double(xyz[i].x), double(xyz[i].y), double(xyz[i].z)};
  };

  // Calpha chain made continuous from its first atom; side chains beside their own Calpha.
  std::vector<Vec3d> p(n), s;
  // Each atom is placed from the one before it, so the order of ca matters and the chain may run
  // beyond the raw coordinates.
  p[0] = raw(ca[0]);
  for (std::size_t j = 1; j < n; ++j)
    p[j] = add(p[j - 1], im.apply(sub(raw(ca[j]), raw(ca[j - 1]))));
  if (!sc.empty()) {
    s.resize(n);
    for (std::size_t j = 0; j < n; ++j) s[j] = add(p[j], im.apply(sub(raw(sc[j]), raw(ca[j]))));
  }

  // Windows of four Calpha atoms.
  const std::size_t nw = n - 3;
  std::vector<Vec3d> waxis(nw), centre(n, Vec3d{0, 0, 0});
  std::vector<double> wtwist(nw), wradius(nw), wrise(nw);
  for (std::size_t w = 0; w < nw; ++w) {
    const Vec3d r12 = sub(p[w + 1], p[w]), r23 = sub(p[w + 2], p[w + 1]),
                r34 = sub(p[w + 3], p[w + 2]);
    // For a regular helix these second differences point straight out from the axis at the two
    // inner atoms. Their cross product gives the axis direction and the angle between them the
    // twist.
    const Vec3d d13 = sub(r12, r23), d24 = sub(r23, r34);
    waxis[w] = unit_or_zero(cross(d13, d24));
    const double l13 = norm(d13), l24 = norm(d24);
    const double c = clamp1(dot(d13, d24) / (l13 * l24));
    wtwist[w] = std::acos(c) * kDeg;
    const double den = 2.0 * (1.0 - c);
    // Unit circle with 90 degree steps: d13 and d24 have length 2, the cosine is 0 and den is 2,
    // so the radius is 2 / 2 = 1. When den is near zero the two vectors are parallel and the
    // radius is set to 0 instead of dividing.
    wradius[w] = std::abs(den) < 1e-12 ? 0.0 : std::sqrt(l13 * l24) / den;
    wrise[w] = std::abs(dot(r23, waxis[w]));
    // Steps inward from each inner atom by the radius. Neighbouring windows share an atom and the
    // later one overwrites it, so windows must run in ascending order; only centre[n - 2] keeps a
    // value from d24.
    centre[w + 1] = sub(p[w + 1], scale(d13, l13 > 1e-12 ? wradius[w] / l13 : 0.0));
    centre[w + 2] = sub(p[w + 2], scale(d24, l24 > 1e-12 ? wradius[w] / l24 : 0.0));
  }
  centre[0] = centre[n - 1] = Vec3d{0, 0, 0};

  // Per-residue values: window means, zero at the ends.
  auto per_residue = [&](const std::vector<double>& wv, std::size_t k) {
    // Residue k is an inner atom of windows k - 2 and k - 1. With n = 6 there are three windows: k
    // = 1 takes window 0, k = 2 the mean of 0 and 1, k = 3 the mean of 1 and 2, and k = 4 window
    // 2.
    if (k == 0 || k == n - 1) return 0.0;
    if (k == 1) return wv[0];
    if (k == n - 2) return wv[nw - 1];
    return (wv[k - 2] + wv[k - 1]) / 2.0;
  };
  std::vector<Vec3d> a(n), v(n, Vec3d{0, 0, 0}), wn(n, Vec3d{0, 0, 0});
  for (std::size_t k = 0; k < n; ++k) {
    Vec3d ak;
    // Unlike the scalar values, the axis at the end residues is borrowed from the nearest window
    // rather than left zero.
    if (k <= 1)
      ak = waxis[0];
    else if (k >= n - 2)
      ak = waxis[nw - 1];
    else
      ak = scale(add(waxis[k - 2], waxis[k - 1]), 0.5);
    // The mean of two unit vectors is shorter than 1 unless they agree; two at right angles
    // average to about 0.71.
    a[k] = unit_or_zero(ak);
  }
  for (std::size_t k = 1; k + 1 < n; ++k) {
    // Points from the axis to the side chain if one was given, otherwise to the Calpha. End
    // residues have no centre, so their vector and normal stay zero.
    v[k] = unit_or_zero(sub(sc.empty() ? p[k] : s[k], centre[k]));
    wn[k] = cross(a[k], v[k]);
  }
  for (std::size_t k = 0; k < n; ++k) {
    append3(axis_, a[k]);
    // Only lengths take length_scale; the direction vectors go out unscaled.
    append3(center_, scale(centre[k], length_scale));
    append3(residue_vector_, v[k]);
    append3(normal_, wn[k]);
    rise_.push_back(static_cast<float>(per_residue(wrise, k) * length_scale));
    radius_.push_back(static_cast<float>(per_residue(wradius, k) * length_scale));
    twist_.push_back(static_cast<float>(per_residue(wtwist, k)));
    // Bending needs two windows around the residue, so the first two and last two residues get 0.
    const double bend = (k >= 2 && k + 2 < n) ? acos_deg(dot(waxis[k - 2], waxis[k - 1])) : 0.0;
    bending_.push_back(static_cast<float>(bend));
  }

  // Orientation of each residue frame against the reference frame.
  HelixFrameBasis basis{std::move(a), std::move(v), std::move(wn)};
  // The first frame has nothing to compare with and gets zeros, which keeps all series at n values
  // per frame. basis is copied here because it is moved into previous_basis_ below.
  if (frames_ == 0) {
    for (auto* out : {&tilt_, &rotation_, &theta1_, &theta2_, &theta3_})
      out->insert(out->end(), n, 0.0f);
    first_basis_ = basis;
  } else {
    const auto& ref = incremental ? previous_basis_ : first_basis_;
    if (!ref)
      return fail(incremental ? "helixorient missing previous frame basis"
                              : "helixorient missing first frame basis");
    const std::size_t m = std::min(n, ref->axis.size());
    static const core::Float4 unit[3] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    std::vector<float> vals[5];
    for (auto& x : vals) x.assign(m, 0.0f);
    // End residues have zero residue vectors and define no orientation; they keep the 0 they were
    // assigned.
    for (std::size_t k = 1; k + 1 < m; ++k) {
      const core::Float4 r0[3] = {direction4(ref->axis[k]), direction4(ref->residue_vector[k]),
                                  direction4(ref->normal[k])};
      const core::Float4 c0[3] = {direction4(basis.axis[k]), direction4(basis.residue_vector[k]),
                                  direction4(basis.normal[k])};
      // Turns the reference basis onto the unit axes, so that x is the helix axis, y the residue
      // vector and z the normal. The current basis gets the same turn, which leaves only its
      // rotation relative to the reference.
      const KabschFit r1 = geom_kabsch_superpose(r0, unit);
      core::Float4 rr[3], cr[3];
      for (int i = 0; i < 3; ++i) {
        rr[i] = rotate(r1.rotation, r0[i]);
        cr[i] = rotate(r1.rotation, c0[i]);
      }
      // This fit carries the current basis onto the reference, not the other way round, which sets
      // the sign: a residue turned by +30 degrees about the axis gives t3 = -30.
      const auto& R = geom_kabsch_superpose(cr, rr).rotation;  // (row, col) at 3 col + row
      // Reads R as a turn t1 about y, then t2 about z, then t3 about x. t3 is thus the rotation
      // about the helix axis, and the other two combine into the tilt: t1 = 3 and t2 = 4 give 5.
      const double t1 = std::atan2(R[6], R[0]) * kDeg;
      const double t2 = std::asin(-R[3]) * kDeg;
      const double t3 = std::atan2(R[5], R[4]) * kDeg;
      vals[0][k] = static_cast<float>(std::sqrt(t1 * t1 + t2 * t2));
      vals[1][k] = static_cast<float>(t3);
      vals[2][k] = static_cast<float>(t1);
      vals[3][k] = static_cast<float>(t2);
      vals[4][k] = static_cast<float>(t3);
    }
    std::vector<float>* outs[5] = {&tilt_, &rotation_, &theta1_, &theta2_, &theta3_};
    for (int i = 0; i < 5; ++i) outs[i]->insert(outs[i]->end(), vals[i].begin(), vals[i].end());
  }
  // Must come after the comparison, since ref may refer to previous_basis_ itself.
  previous_basis_ = std::move(basis);
  ++frames_;
  return {};
}

core::TrajResult<PlanOutput> HelixOrientationPlan::finalize() {
  out::HelixOrientation o;
  o.labels = labels_;
  o.time = std::move(time_);
  o.axis = std::move(axis_);
  o.center = std::move(center_);
  o.residue_vector = std::move(residue_vector_);
  o.normal = std::move(normal_);
  o.rise = std::move(rise_);
  o.radius = std::move(radius_);
  o.twist = std::move(twist_);
  o.bending = std::move(bending_);
  o.tilt = std::move(tilt_);
  o.rotation = std::move(rotation_);
  o.theta1 = std::move(theta1_);
  o.theta2 = std::move(theta2_);
  o.theta3 = std::move(theta3_);
  // Emptied explicitly because a moved-from vector has no guaranteed contents. frames_ and the
  // bases are reset by init, so call it before another pass.
  for (auto* v : {&time_, &axis_, &center_, &residue_vector_, &normal_, &rise_, &radius_, &twist_,
                  &bending_, &tilt_, &rotation_, &theta1_, &theta2_, &theta3_})
    v->clear();
  o.frames = frames_;
  o.residues = residue_atoms_.size();
  o.length_scale = static_cast<float>(length_scale);
  o.use_sidechain = use_sidechain_;
  o.incremental = incremental;
  o.used_box = used_box_;
  return PlanOutput{std::move(o)};
}

}  // namespace sylo::engine
