/*
 * Appends transformed copies of trajectory coordinates to a flat float buffer, x, y, z per atom
 * and frame after frame. The configure functions or constructors fix the parameters, init empties
 * the buffer, process_chunk extends it and finalize moves it out, so chunks have to come in
 * trajectory order. Fixed transforms treat a chunk as one run of records, while centring works out
 * a new shift for each frame. The plans come in two forms: some return the bare series, others
 * pass the coordinates to a frame collector that has recorded the same chunks.
 */
#include "sylo/engine/plans/geometry/transform.hpp"

#include <algorithm>
#include <utility>

#include "sylo/core/box.hpp"
#include "sylo/core/centers.hpp"
#include "sylo/engine/plans/geometry/common.hpp"

namespace sylo::engine {

// f counts frames from the start of the chunk, not of the trajectory.
core::Vec3d selection_center(const core::FrameChunk& chunk, std::size_t f,
                             std::span<const std::uint32_t> atoms, std::span<const float> masses,
                             bool mass_weighted) noexcept {
  return core::center_of_selection_in_frame(chunk, f, atoms, masses, mass_weighted);
}

namespace {

// The chunk's records, all frames.
std::span<const core::Float4> chunk_records(const core::FrameChunk& chunk) {
  // Frames lie back to back, so 2 frames of 5 atoms come out as 10 records and the callers need no
  // frame loop. first() requires coords to hold at least that many records; any beyond them are
  // ignored.
  return std::span<const core::Float4>(chunk.coords).first(chunk.n_frames * chunk.n_atoms);
}

}  // namespace

// ---- fixed transforms ----------------------------------------------------

void coord_transform_init(CoordTransformBase& plan, const core::System& sys) {
  // Clearing first lets a plan run again without the previous run's coordinates in front of the
  // new ones.
  plan.values.clear();
  reserve_trajectory_output(plan.values, plan.frames_hint, sys.n_atoms());
}

core::TrajResult<PlanOutput> CoordTransformBase::finalize() {
  // The exchange leaves an empty vector behind, so the plan keeps no share of the output it gives
  // away.
  return PlanOutput{out::Series{std::exchange(values, {})}};
}

// r is row-major and t is added after the rotation. With r = {0,-1,0, 1,0,0, 0,0,1} and t =
// {1,0,0}, the atom (2,3,4) becomes (-3+1, 2, 4) = (-2,2,4).
void coord_transform_process(std::span<const float, 9> r, std::span<const float, 3> t,
                             std::span<const core::Float4> atoms, std::vector<float>& out) {
  // o points into out, so it must not be used once out grows again.
  float* o = append_floats(out, 3 * atoms.size());
  const float r00 = r[0], r01 = r[1], r02 = r[2], r10 = r[3], r11 = r[4], r12 = r[5], r20 = r[6],
              r21 = r[7], r22 = r[8];
  const float t0 = t[0], t1 = t[1], t2 = t[2];
  const core::Float4* a = atoms.data();
  const std::size_t n = atoms.size();
  for (std::size_t k = 0; k < n; ++k) {
    const float x = a[k].x, y = a[k].y, z = a[k].z;
    // Float addition is not associative: the brackets pin the order of the sums, and regrouping
    // them can change the last bits of the output.
    o[3 * k] = ((r00 * x + r01 * y) + r02 * z) + t0;
    o[3 * k + 1] = ((r10 * x + r11 * y) + r12 * z) + t1;
    o[3 * k + 2] = ((r20 * x + r21 * y) + r22 * z) + t2;
  }
}

core::TrajResult<void> TransformPlan::init(const core::System& sys, Device) {
  coord_transform_init(*this, sys);
  return {};
}

core::TrajResult<void> TransformPlan::process_chunk(const core::FrameChunk& chunk,
                                                    const core::System&, Device) {
  coord_transform_process(rotation, translation, chunk_records(chunk), values);
  return {};
}

core::TrajResult<void> TranslatePlan::init(const core::System& sys, Device) {
  coord_transform_init(*this, sys);
  return {};
}

// Adds delta directly instead of going through the matrix kernel, which would spend nine
// multiplications per atom on an identity rotation.
core::TrajResult<void> TranslatePlan::process_chunk(const core::FrameChunk& chunk,
                                                    const core::System&, Device) {
  const auto atoms = chunk_records(chunk);
  float* o = append_floats(values, 3 * atoms.size());
  const float dx = delta[0], dy = delta[1], dz = delta[2];
  for (std::size_t k = 0; k < atoms.size(); ++k) {
    o[3 * k] = atoms[k].x + dx;
    o[3 * k + 1] = atoms[k].y + dy;
    o[3 * k + 2] = atoms[k].z + dz;
  }
  return {};
}

core::TrajResult<void> ScalePlan::init(const core::System& sys, Device) {
  coord_transform_init(*this, sys);
  return {};
}

core::TrajResult<void> ScalePlan::process_chunk(const core::FrameChunk& chunk, const core::System&,
                                                Device) {
  return scale_plan_process(*this, chunk);
}

// Scaling is about the coordinate origin, so an atom's distance from the origin changes along with
// the distances between atoms: with scale 2, atoms at x = 1 and x = 3 move to 2 and 6.
core::TrajResult<void> scale_plan_process(ScalePlan& plan, const core::FrameChunk& chunk) {
  const auto atoms = chunk_records(chunk);
  float* o = append_floats(plan.values, 3 * atoms.size());
  const float s = plan.scale;
  for (std::size_t k = 0; k < atoms.size(); ++k) {
    o[3 * k] = atoms[k].x * s;
    o[3 * k + 1] = atoms[k].y * s;
    o[3 * k + 2] = atoms[k].z * s;
  }
  return {};
}

// Shares the kernel of the full transform. The rotation is about the coordinate origin, so a
// molecule lying away from it is also carried around it.
core::TrajResult<void> rotate_plan_process(RotatePlan& plan, const core::FrameChunk& chunk) {
  coord_transform_process(plan.rotation, plan.translation, chunk_records(chunk), plan.values);
  return {};
}

namespace {

// Rounds each entry to float once, at configuration, so the fixed transforms run wholly in single
// precision.
std::array<float, 9> f32_matrix(const std::array<double, 9>& m) {
  std::array<float, 9> r{};
  for (std::size_t i = 0; i < 9; ++i) r[i] = static_cast<float>(m[i]);
  return r;
}

std::array<float, 3> f32_vector(const std::array<double, 3>& v) {
  return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

}  // namespace

TransformPlan transform_plan_configure(const std::array<double, 9>& rotation,
                                       const std::array<double, 3>& translation) {
  TransformPlan p;
  p.rotation = f32_matrix(rotation);
  p.translation = f32_vector(translation);
  return p;
}

RotatePlan rotate_plan_configure(const std::array<double, 9>& rotation) {
  RotatePlan p;
  p.rotation = f32_matrix(rotation);
  // The shared kernel adds a translation in every case, so a pure rotation needs zeros here.
  p.translation = {0, 0, 0};
  return p;
}

TranslatePlan translate_plan_configure(const std::array<double, 3>& delta) {
  TranslatePlan p;
  p.delta = f32_vector(delta);
  return p;
}

ScalePlan scale_plan_configure(double scale) {
  ScalePlan p;
  p.scale = static_cast<float>(scale);
  return p;
}

// ---- transformed trajectory -----------------------------------------------

TransformTrajectoryPlan transform_trajectory_plan_configure(
    const std::array<double, 9>& rotation, const std::array<double, 3>& translation) {
  TransformTrajectoryPlan p;
  p.rotation = f32_matrix(rotation);
  p.translation = f32_vector(translation);
  return p;
}

core::TrajResult<void> TransformTrajectoryPlan::init(const core::System& sys, Device) {
  coords.clear();
  // The reset comes before the reserve because the reserve reads frames.n_atoms.
  frames.reset(sys.n_atoms());
  reserve_trajectory_output(coords, frame_hint, frames.n_atoms);
  return {};
}

core::TrajResult<void> TransformTrajectoryPlan::process_chunk(const core::FrameChunk& chunk,
                                                              const core::System&, Device) {
  // The atom count follows the chunk, not the system given to init, so it agrees with the
  // coordinates appended next.
  frames.n_atoms = chunk.n_atoms;
  coord_transform_process(rotation, translation, chunk_records(chunk), coords);
  frames.add_chunk(chunk);
  return {};
}

core::TrajResult<PlanOutput> TransformTrajectoryPlan::finalize() {
  // The collector's per-frame records and the coordinates leave together; both were filled in the
  // same chunk order.
  return PlanOutput{frames.take(std::exchange(coords, {}))};
}

// ---- centring -------------------------------------------------------------

std::expected<CenterTarget, std::string> parse_center_mode(std::string_view mode,
                                                           std::optional<core::Vec3d> point) {
  // Lowercases ASCII letters only and ignores the locale, so "BOX" and "Box" both match "box".
  std::string lower(mode);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  CenterTarget t;
  if (lower == "box") {
    t.mode = CenterMode::Box;
  } else if (lower == "origin") {
    t.mode = CenterMode::Origin;
  } else if (lower == "point") {
    // Only this mode needs a point. For the other two a supplied point is dropped and t.point
    // keeps its default.
    if (!point) return std::unexpected(std::string("point required for mode=point"));
    t.mode = CenterMode::Point;
    t.point = *point;
  } else {
    return std::unexpected(std::string("mode must be one of: 'box', 'origin', 'point'"));
  }
  return t;
}

// Masses are stored here because process is not given the system. The plan name goes only to the
// weightless check, which comes after the selection is known to lie within the system.
core::TrajResult<void> FrameCentrer::init(const core::System& sys, std::string_view plan) {
  masses_ = padded_masses(sys);
  if (auto r = check_group_bounds(selection.view(), sys.n_atoms()); !r) return r;
  return refuse_weightless(plan, selection, sys, mass_weighted);
}

core::TrajResult<void> FrameCentrer::process(const core::FrameChunk& chunk,
                                             std::vector<float>& out) const {
  // Centring looks up both coordinates and masses by atom index, so the smaller count is the
  // limit: with 100 atoms in the chunk and 80 masses, index 90 is refused. A chunk without frames
  // reads neither and skips the check.
  if (chunk.n_frames != 0)
    if (auto r = check_group_bounds(selection.view(), std::min(chunk.n_atoms, masses_.size())); !r)
      return r;
  const std::size_t n = chunk.n_atoms;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // Origin mode has no branch below: it keeps this zero target.
    core::Vec3d target{0, 0, 0};
    if (mode == CenterMode::Point) {
      target = point;
    } else if (mode == CenterMode::Box) {
      // The box is read again for each frame because its lengths can change along the trajectory.
      // A frame for which no orthorhombic lengths can be had ends the call with that error.
      auto l = core::box_orthorhombic_lengths(chunk.frame_box(f));
      if (!l) return core::traj_fail(std::move(l.error()));
      // The middle of a box with one corner at the origin: lengths 40, 50, 60 give the target (20,
      // 25, 30).
      target = {(*l)[0] * 0.5, (*l)[1] * 0.5, (*l)[2] * 0.5};
    }
    const core::Vec3d c = selection_center(chunk, f, selection.view(), masses_, mass_weighted);
    // The selection only determines the shift; every atom of the frame is then moved by it. A
    // target x of 20 and a centre x of 12.5 shift the whole frame by 7.5.
    const double sx = target[0] - c[0], sy = target[1] - c[1], sz = target[2] - c[2];
    const core::Float4* a = chunk.frame_coords(f).data();
    // Taken anew in each frame, since growing out may move its storage and invalidate the earlier
    // pointer.
    float* o = append_floats(out, 3 * n);
    for (std::size_t k = 0; k < n; ++k) {
      // The sum is formed in double and rounded once, so the shift itself is not rounded to float
      // first.
      o[3 * k] = static_cast<float>(static_cast<double>(a[k].x) + sx);
      o[3 * k + 1] = static_cast<float>(static_cast<double>(a[k].y) + sy);
      o[3 * k + 2] = static_cast<float>(static_cast<double>(a[k].z) + sz);
    }
  }
  return {};
}

namespace {

// The point is copied whatever the mode, but process reads it only in Point mode. The masses stay
// unset until init.
FrameCentrer make_centrer(core::Selection sel, const CenterTarget& target, bool mass_weighted) {
  FrameCentrer c;
  c.selection = std::move(sel);
  c.point = target.point;
  c.mode = target.mode;
  c.mass_weighted = mass_weighted;
  return c;
}

}  // namespace

CenterTrajectoryPlan::CenterTrajectoryPlan(core::Selection sel, const CenterTarget& target,
                                           bool mass_weighted)
    : centrer(make_centrer(std::move(sel), target, mass_weighted)) {}

core::TrajResult<void> CenterTrajectoryPlan::init(const core::System& sys, Device) {
  values.clear();
  return centrer.init(sys, "center_trajectory");
}

core::TrajResult<void> CenterTrajectoryPlan::process_chunk(const core::FrameChunk& chunk,
                                                           const core::System&, Device) {
  return centrer.process(chunk, values);
}

core::TrajResult<PlanOutput> CenterTrajectoryPlan::finalize() {
  return PlanOutput{out::Series{std::exchange(values, {})}};
}

CenterTrajectoryOutputPlan::CenterTrajectoryOutputPlan(core::Selection sel,
                                                       const CenterTarget& target,
                                                       bool mass_weighted)
    : centrer(make_centrer(std::move(sel), target, mass_weighted)) {}

core::TrajResult<void> CenterTrajectoryOutputPlan::init(const core::System& sys, Device) {
  coords.clear();
  frames.reset(sys.n_atoms());
  // A selection that centrer rejects returns here, before memory for the whole trajectory is
  // reserved.
  if (auto r = centrer.init(sys, "center_trajectory_output"); !r) return r;
  reserve_trajectory_output(coords, frame_hint, frames.n_atoms);
  return {};
}

core::TrajResult<void> CenterTrajectoryOutputPlan::process_chunk(const core::FrameChunk& chunk,
                                                                 const core::System&, Device) {
  frames.n_atoms = chunk.n_atoms;
  // Returning on failure before add_chunk keeps frames from recording a chunk that was not fully
  // centred.
  if (auto r = centrer.process(chunk, coords); !r) return r;
  frames.add_chunk(chunk);
  return {};
}

core::TrajResult<PlanOutput> CenterTrajectoryOutputPlan::finalize() {
  return PlanOutput{frames.take(std::exchange(coords, {}))};
}

}  // namespace sylo::engine
