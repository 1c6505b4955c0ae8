/*
 * Produces coordinates in which one selection of atoms has been turned about the axis joining two
 * group centres, either until a four-group dihedral reaches a target or by a given angle. Both
 * plans run alike: init drops earlier output and checks groups and masses, process_chunk flags the
 * turning atoms and appends whole frames to values, and finalize hands that buffer out. One shared
 * helper does the rotation, so the plans differ in where the angle comes from and in whether
 * periodic images are used. Init has to run before the first chunk because it fills the masses
 * used for the centres.
 */
#include "sylo/engine/plans/geometry/dihedral_edit.hpp"

#include <cmath>
#include <utility>

#include "sylo/core/centers.hpp"
#include "sylo/engine/plans/geometry/kernels.hpp"

namespace sylo::engine {

namespace {

using core::TrajResult;
using core::Vec3d;

constexpr double kDegToRad = 0.017453292519943295;

[[nodiscard]] TrajResult<void> check_groups(std::initializer_list<const core::Selection*> groups,
                                            std::size_t n) {
  // Stops at the first group that fails, and the caller gets that group's error.
  for (const core::Selection* g : groups)
    if (auto r = check_group_bounds(g->view(), n); !r) return r;
  return {};
}

// One flag per chunk atom for the turned atoms; indices beyond are ignored.
void turning_mask(const core::Selection& turned, std::size_t n, std::vector<std::uint8_t>& mask) {
  // The buffer is reused between chunks, so assign both resizes it and wipes the flags of the
  // previous one.
  mask.assign(n, 0);
  for (const std::uint32_t i : turned.view())
    if (i < n) mask[i] = 1;
}

// Appends frame f with the masked atoms turned by t (cos c, sin s) about the
// axis through b towards c_pt (Rodrigues); the others are copied bit for bit.
// With an image the axis and each turned atom's offset from b are imaged, and
// the atom keeps its own cell: a molecule split by the box turns as if whole.
void append_turned(const core::FrameChunk& chunk, std::size_t f,
                   const std::vector<std::uint8_t>& mask, const Vec3d& b, const Vec3d& c_pt,
                   double cos_t, double sin_t, const FrameImage* image, std::vector<float>& out) {
  const auto rows = chunk.frame_coords(f);
  const std::size_t base = out.size();
  out.resize(base + 3 * rows.size());
  // Taken only after the resize, which may move the storage.
  float* o = out.data() + base;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    o[3 * i] = rows[i].x;
    o[3 * i + 1] = rows[i].y;
    o[3 * i + 2] = rows[i].z;
  }
  Vec3d a = sub3(c_pt, b);
  if (image) a = image->apply(a);
  const double s2 = a[0] * a[0] + a[1] * a[1] + a[2] * a[2];
  // Coinciding centres give no axis. Leaving here keeps the frame as the plain copy made above,
  // where dividing by a zero length would fill the turned atoms with NaN.
  if (s2 == 0.0) return;
  const double len = std::sqrt(s2);
  const Vec3d u{a[0] / len, a[1] / len, a[2] / len};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!mask[i]) continue;
    const Vec3d raw{rows[i].x - b[0], rows[i].y - b[1], rows[i].z - b[2]};
    const Vec3d v = image ? image->apply(raw) : raw;
    const Vec3d x{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    // With u = (0, 0, 1), v = (1, 0, 0) and a quarter turn, x is (0, 1, 0) and uv is 0, so the
    // atom lands at b + (0, 1, 0).
    const double uv = (u[0] * v[0] + u[1] * v[1] + u[2] * v[2]) * (1.0 - cos_t);
    for (int k = 0; k < 3; ++k) {
      double p = b[k] + v[k] * cos_t + x[k] * sin_t + u[k] * uv;
      if (raw[k] != v[k]) p += raw[k] - v[k];  // back to the atom's own cell
      o[3 * i + k] = static_cast<float>(p);
    }
  }
}

}  // namespace

// Shifts the difference by half a period before the remainder and back afterwards, which gives the
// shortest turn, in [-p/2, p/2). From -170 to 170 degrees: 340 + 180 = 520, remainder 160, minus
// 180 gives -20 rather than 340. std::fmod keeps the sign of its dividend, so a negative remainder
// is first lifted by one period.
double dihedral_turn(double target, double current, bool degrees) noexcept {
  const double p = degrees ? 360.0 : 6.283185307179586;
  double d = std::fmod(target - current + p / 2, p);
  if (d < 0) d += p;
  return d - p / 2;
}

// ------------------------------------------------------------- set dihedral

TrajResult<void> SetDihedralPlan::init(const core::System& sys, Device) {
  values.clear();
  masses_ = padded_masses(sys);
  // Bounds come first, so the mass check below is reached only with indices inside the system.
  if (auto r = check_groups({&sel_a, &sel_b, &sel_c, &sel_d}, sys.n_atoms()); !r) return r;
  const core::Selection g[4] = {sel_a, sel_b, sel_c, sel_d};
  return refuse_weightless("set_dihedral", g, sys, mass_weighted);
}

TrajResult<void> SetDihedralPlan::process_chunk(const core::FrameChunk& chunk, const core::System&,
                                                Device) {
  const std::size_t n = chunk.n_atoms;
  if (n == 0) return {};
  // The centres index both the chunk's rows and masses_, so the smaller count is the limit.
  if (auto r = check_groups({&sel_a, &sel_b, &sel_c, &sel_d}, std::min(n, masses_.size())); !r)
    return r;
  turning_mask(rotate_selection, n, turn_);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    Vec3d c[4];
    const core::Selection* g[4] = {&sel_a, &sel_b, &sel_c, &sel_d};
    for (int k = 0; k < 4; ++k)
      c[k] = core::center_of_selection_in_frame(chunk, f, g[k]->view(), masses_, mass_weighted);
    auto image = pbc_image_for(pbc, chunk, f);
    if (!image) return core::traj_fail(std::move(image.error()));
    // A null pointer tells both the dihedral and the rotation to work on raw coordinates.
    const FrameImage* im = pbc == PbcMode::None ? nullptr : &*image;
    const float phi = dihedral_of_points(c[0], c[1], c[2], c[3], im, degrees, range360);
    // The turn is taken modulo a full period, so a phi of -170 and one of 190 lead to the same
    // result. Target and phi share the unit chosen by degrees; radians are needed only for the
    // cosine and sine.
    double t = dihedral_turn(target, phi, degrees);
    if (degrees) t *= kDegToRad;
    append_turned(chunk, f, turn_, c[1], c[2], std::cos(t), std::sin(t), im, values);
  }
  return {};
}

TrajResult<PlanOutput> SetDihedralPlan::finalize() {
  // Moves the buffer out and leaves values empty. It holds frame after frame, three floats per
  // atom.
  return PlanOutput(out::Series{std::exchange(values, {})});
}

// ---------------------------------------------------------- rotate dihedral

TrajResult<void> RotateDihedralPlan::init(const core::System& sys, Device) {
  values.clear();
  masses_ = padded_masses(sys);
  if (auto r = check_groups({&sel_b, &sel_c}, sys.n_atoms()); !r) return r;
  // Only the axis centres are measured.
  const core::Selection g[2] = {sel_b, sel_c};
  return refuse_weightless("rotate_dihedral", g, sys, mass_weighted);
}

TrajResult<void> RotateDihedralPlan::process_chunk(const core::FrameChunk& chunk,
                                                   const core::System&, Device) {
  const std::size_t n = chunk.n_atoms;
  if (n == 0) return {};
  if (auto r = check_groups({&sel_b, &sel_c}, std::min(n, masses_.size())); !r) return r;
  turning_mask(rotate_selection, n, turn_);
  const double t = degrees ? angle * kDegToRad : angle;
  // The angle is the same for each frame, so its cosine and sine are computed once per chunk.
  const double cos_t = std::cos(t), sin_t = std::sin(t);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const Vec3d b =
        core::center_of_selection_in_frame(chunk, f, sel_b.view(), masses_, mass_weighted);
    const Vec3d c =
        core::center_of_selection_in_frame(chunk, f, sel_c.view(), masses_, mass_weighted);
    append_turned(chunk, f, turn_, b, c, cos_t, sin_t, nullptr, values);
  }
  return {};
}

TrajResult<PlanOutput> RotateDihedralPlan::finalize() {
  return PlanOutput(out::Series{std::exchange(values, {})});
}

}  // namespace sylo::engine
