/*
 * Fits frames to a reference by rigid motion, and derives transforms, moved coordinates and
 * principal axes from atom selections. FrameFitter is the shared core: init checks the selection
 * and loads or defers the reference, and begin_chunk must then run before fit on a chunk because
 * it captures a deferred reference and fills the weights. AlignPlan stores the transforms as
 * 12-float rows, SuperposePlan applies them to whole frames, and SuperposeTrajectoryPlan pairs
 * those coordinates with its own frame record. The principal-axis plans need no reference and go
 * through frame_axes. finalize moves the accumulated buffer out.
 */
#include "sylo/engine/plans/geometry/align.hpp"

#include <algorithm>
#include "sylo/core/centers.hpp"
#include "sylo/core/inertia.hpp"
#include "sylo/engine/plans/geometry/kernels.hpp"

namespace sylo::engine {

namespace {

// Weights run parallel to pts, so w[k] belongs to pts[k] and not to a global atom index; w must be
// at least as long as pts. No points, or a weight sum of zero, gives the origin instead of a
// division by zero.
core::Vec3d weighted_centroid(std::span<const core::Float4> pts, std::span<const float> w) {
  double sx = 0, sy = 0, sz = 0, sw = 0;
  for (std::size_t k = 0; k < pts.size(); ++k) {
    const double wk = w[k];
    sx += wk * pts[k].x;
    sy += wk * pts[k].y;
    sz += wk * pts[k].z;
    sw += wk;
  }
  if (pts.empty() || sw == 0.0) return {0, 0, 0};
  return {sx / sw, sy / sw, sz / sw};
}

}  // namespace

// In FirstFrame mode this only discards the old reference, and the next begin_chunk that has a
// frame captures a new one. Otherwise the selected topology coordinates are copied here, in
// selection order, the same order fit uses when it gathers a frame.
core::TrajResult<void> FrameFitter::init(const core::System& sys) {
  if (auto r = check_group_bounds(selection.view(), sys.n_atoms()); !r) return r;
  if (auto r = refuse_weightless(plan, selection, sys, mass, "pass mass=False"); !r) return r;
  if (reference == ReferenceMode::FirstFrame) {
    reference_coords.reset();
    return {};
  }
  if (!sys.positions0)
    return core::traj_fail(core::TrajError::mismatch("no topology reference coords"));
  const auto& p0 = *sys.positions0;
  // positions0 has its own length, so passing the n_atoms check above does not prove that these
  // reads are in range.
  if (auto r = check_group_bounds(selection.view(), p0.size()); !r) return r;
  std::vector<core::Float4> ref;
  ref.reserve(selection.size());
  for (const std::uint32_t k : selection.view()) ref.push_back(p0[k]);
  reference_coords = std::move(ref);
  return {};
}

// Returns false only while a first-frame reference is still pending and the chunk is empty.
// Callers then skip the chunk without an error, and a later chunk supplies the reference.
core::TrajResult<bool> FrameFitter::begin_chunk(const core::FrameChunk& chunk,
                                                const core::System& sys) {
  // An empty chunk reads no coordinates, so its atom count is not held against the selection.
  if (chunk.n_frames != 0)
    if (auto r = check_group_bounds(selection.view(), chunk.n_atoms); !r)
      return core::traj_fail(std::move(r.error()));
  // Captured once: later chunks find reference_coords set and keep measuring against the very
  // first frame.
  if (!reference_coords && reference == ReferenceMode::FirstFrame) {
    if (chunk.n_frames == 0) return false;
    const auto atoms = chunk.frame_coords(0);
    std::vector<core::Float4> ref;
    ref.reserve(selection.size());
    for (const std::uint32_t k : selection.view()) ref.push_back(atoms[k]);
    reference_coords = std::move(ref);
  }
  if (!reference_coords)
    return core::traj_fail(core::TrajError::mismatch("reference not initialized"));
  // Weights are in selection order to match gathered_ and reference_coords. Without mass weighting
  // they become ones, because the norotate path in fit reads weights_ in both cases.
  if (mass)
    weights_ = masses_of(sys, selection.view());
  else
    weights_.assign(selection.size(), 1.0f);
  return true;
}

// Produces a transform that takes a point x to R*x + t and carries the mobile centroid onto the
// reference centroid. It relies on begin_chunk having accepted this chunk, since it dereferences
// reference_coords and reads weights_ without checking.
RigidTransform FrameFitter::fit(const core::FrameChunk& chunk, std::size_t f) {
  const auto atoms = chunk.frame_coords(f);
  gathered_.clear();
  for (const std::uint32_t k : selection.view()) gathered_.push_back(atoms[k]);
  RigidTransform t;
  core::Vec3d cm, cr;
  // Without rotation only the centroids are fitted, and t.rotation keeps the value RigidTransform
  // was constructed with.
  if (norotate) {
    cm = weighted_centroid(gathered_, weights_);
    cr = weighted_centroid(*reference_coords, weights_);
  } else {
    std::optional<std::span<const float>> w;
    if (mass) w = std::span<const float>(weights_);
    const KabschFit k = geom_kabsch_superpose(gathered_, *reference_coords, w);
    // The solver's matrix is copied transposed, so element (i, j) here is its (j, i). The
    // translation below and apply_transform_to_frame both read the result as row-major.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) t.rotation[3 * i + j] = k.rotation[3 * j + i];
    cm = k.mobile_centroid;
    cr = k.target_centroid;
  }
  const auto& r = t.rotation;
  // t = cr - R*cm. With an identity rotation, cm (1, 2, 3) and cr (0, 0, 0), this gives (-1, -2,
  // -3).
  for (int i = 0; i < 3; ++i)
    t.translation[i] = cr[i] - (r[3 * i] * cm[0] + r[3 * i + 1] * cm[1] + r[3 * i + 2] * cm[2]);
  return t;
}

// Appends x, y, z for each atom of the span, not just the fitted selection, and leaves earlier
// frames in out untouched.
void apply_transform_to_frame(const RigidTransform& t, std::span<const core::Float4> atoms,
                              std::vector<float>& out) {
  float* o = append_floats(out, 3 * atoms.size());
  const auto& r = t.rotation;
  const double r00 = r[0], r01 = r[1], r02 = r[2], r10 = r[3], r11 = r[4], r12 = r[5], r20 = r[6],
               r21 = r[7], r22 = r[8];
  const double tx = t.translation[0], ty = t.translation[1], tz = t.translation[2];
  for (std::size_t j = 0; j < atoms.size(); ++j) {
    const double x = atoms[j].x, y = atoms[j].y, z = atoms[j].z;
    // The arithmetic stays in double and narrows once at the end. The parentheses fix the
    // summation order, so regrouping the terms can change the last bits of the output.
    o[3 * j] = static_cast<float>((r02 * z + (r01 * y + r00 * x)) + tx);
    o[3 * j + 1] = static_cast<float>((r12 * z + (r11 * y + r10 * x)) + ty);
    o[3 * j + 2] = static_cast<float>((r22 * z + (r21 * y + r20 * x)) + tz);
  }
}

AlignPlan::AlignPlan(core::Selection sel, ReferenceMode ref, bool m, bool nr) {
  fitter.selection = std::move(sel);
  fitter.reference = ref;
  fitter.mass = m;
  fitter.norotate = nr;
}

core::TrajResult<void> AlignPlan::init(const core::System& sys, Device) {
  values.clear();
  n_frames = 0;
  return fitter.init(sys);
}

core::TrajResult<void> AlignPlan::process_chunk(const core::FrameChunk& chunk,
                                                const core::System& sys, Device) {
  auto go = fitter.begin_chunk(chunk, sys);
  if (!go) return core::traj_fail(std::move(go.error()));
  if (!*go) return {};
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const RigidTransform t = fitter.fit(chunk, f);
    // A row is nine row-major rotation values followed by three translations. finalize declares a
    // width of 12, so both loops must keep that count.
    for (const double v : t.rotation) values.push_back(static_cast<float>(v));
    for (const double v : t.translation) values.push_back(static_cast<float>(v));
    ++n_frames;
  }
  return {};
}

core::TrajResult<PlanOutput> AlignPlan::finalize() {
  out::Matrix m{std::move(values), static_cast<std::size_t>(n_frames), 12};
  // A moved-from vector has an unspecified value; clearing it makes the member definitely empty.
  values.clear();
  return PlanOutput{std::move(m)};
}

SuperposePlan::SuperposePlan(core::Selection sel, ReferenceMode ref, bool m, bool nr) {
  // The label is handed to refuse_weightless in FrameFitter::init, so it has to be set before init
  // runs.
  fitter.plan = "superpose";
  fitter.selection = std::move(sel);
  fitter.reference = ref;
  fitter.mass = m;
  fitter.norotate = nr;
}

core::TrajResult<void> SuperposePlan::init(const core::System& sys, Device) {
  values.clear();
  return fitter.init(sys);
}

core::TrajResult<void> SuperposePlan::process_chunk(const core::FrameChunk& chunk,
                                                    const core::System& sys, Device) {
  auto go = fitter.begin_chunk(chunk, sys);
  if (!go) return core::traj_fail(std::move(go.error()));
  if (!*go) return {};
  // The fit uses the selection alone, while the resulting transform moves the entire frame.
  for (std::size_t f = 0; f < chunk.n_frames; ++f)
    apply_transform_to_frame(fitter.fit(chunk, f), chunk.frame_coords(f), values);
  return {};
}

core::TrajResult<PlanOutput> SuperposePlan::finalize() {
  out::Series s{std::move(values)};
  values.clear();
  return PlanOutput{std::move(s)};
}

SuperposeTrajectoryPlan::SuperposeTrajectoryPlan(core::Selection sel, ReferenceMode ref, bool m,
                                                 bool nr)
    : superpose(std::move(sel), ref, m, nr) {
  superpose.fitter.plan = "superpose_trajectory";
}

// The inner init comes first because it clears superpose.values, the buffer reserved below.
core::TrajResult<void> SuperposeTrajectoryPlan::init(const core::System& sys, Device dev) {
  if (auto r = superpose.init(sys, dev); !r) return r;
  frames.reset(sys.n_atoms());
  reserve_trajectory_output(superpose.values, frame_hint, frames.n_atoms);
  return {};
}

core::TrajResult<void> SuperposeTrajectoryPlan::process_chunk(const core::FrameChunk& chunk,
                                                              const core::System& sys, Device dev) {
  // The atom count follows the chunk being read and replaces the one init took from the topology.
  frames.n_atoms = chunk.n_atoms;
  // Coordinates are added before the frame record, so a chunk that superpose rejects is not
  // recorded in frames.
  if (auto r = superpose.process_chunk(chunk, sys, dev); !r) return r;
  frames.add_chunk(chunk);
  return {};
}

core::TrajResult<PlanOutput> SuperposeTrajectoryPlan::finalize() {
  auto coords = std::move(superpose.values);
  superpose.values.clear();
  return PlanOutput{frames.take(std::move(coords))};
}

// Reads the 12-float rows that AlignPlan::process_chunk writes and keeps the first nine of each,
// dropping the translation. For frame 1 it copies elements 12 to 20.
core::TrajResult<PlanOutput> RotationMatrixPlan::finalize() {
  std::vector<float> rows;
  rows.reserve(9 * n_frames);
  for (std::size_t f = 0; f < n_frames; ++f)
    rows.insert(rows.end(), values.begin() + 12 * f, values.begin() + 12 * f + 9);
  // rows is a second buffer, so the larger source is emptied and asked to give its memory back.
  values.clear();
  values.shrink_to_fit();
  return PlanOutput{out::Matrix{std::move(rows), static_cast<std::size_t>(n_frames), 9}};
}

// Returns the tensor about c in the order xx, yy, zz, xy, xz, yz, with the off-diagonal terms
// already negated. One unit-weight atom offset by (1, 2, 0) gives 4, 1, 5, -2, 0, 0. Here masses
// is indexed by atom number, unlike the weights of weighted_centroid, and is not read when
// mass_weighted is false.
std::array<double, 6> selection_inertia(std::span<const core::Float4> atoms,
                                        std::span<const std::uint32_t> indices,
                                        std::span<const float> masses, bool mass_weighted,
                                        const core::Vec3d& c) {
  double xx = 0, yy = 0, zz = 0, xy = 0, xz = 0, yz = 0;
  for (const std::uint32_t i : indices) {
    const double w = mass_weighted ? static_cast<double>(masses[i]) : 1.0;
    const double dx = atoms[i].x - c[0], dy = atoms[i].y - c[1], dz = atoms[i].z - c[2];
    xx += w * (dy * dy + dz * dz);
    yy += w * (dx * dx + dz * dz);
    zz += w * (dx * dx + dy * dy);
    xy -= w * dx * dy;
    xz -= w * dx * dz;
    yz -= w * dy * dz;
  }
  return {xx, yy, zz, xy, xz, yz};
}

namespace {

// Also returns the centre through c. Centre and tensor use the same weighting, so the axes belong
// to the point that callers translate from.
core::PrincipalAxes frame_axes(const core::FrameChunk& chunk, std::size_t f,
                               std::span<const std::uint32_t> sel, std::span<const float> masses,
                               bool mass, core::Vec3d& c) {
  const auto atoms = chunk.frame_coords(f);
  c = core::center_of_selection_in_frame(chunk, f, sel, masses, mass);
  const auto t = selection_inertia(atoms, sel, masses, mass, c);
  return core::principal_axes(t[0], t[1], t[2], t[3], t[4], t[5]);
}

}  // namespace

core::TrajResult<void> AlignPrincipalAxisPlan::init(const core::System& sys, Device) {
  values.clear();
  n_frames = 0;
  masses_ = padded_masses(sys);
  if (auto r = check_group_bounds(selection.view(), sys.n_atoms()); !r) return r;
  return refuse_weightless("align_principal_axis", selection, sys, mass, "pass mass=False");
}

core::TrajResult<void> AlignPrincipalAxisPlan::process_chunk(const core::FrameChunk& chunk,
                                                             const core::System&, Device) {
  if (chunk.n_frames == 0) return {};
  // Selected indices address both the frame and masses_, so the smaller of the two lengths is the
  // limit.
  if (auto r = check_group_bounds(selection.view(), std::min(chunk.n_atoms, masses_.size())); !r)
    return r;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    core::Vec3d c;
    const auto pa = frame_axes(chunk, f, selection.view(), masses_, mass, c);
    // The axes become the rows of the rotation, so applying it yields coordinates along those
    // axes.
    for (const auto& a : pa.axes)
      for (const double v : a) values.push_back(static_cast<float>(v));
    // Each translation term is minus the axis dotted with the centre, so R*x + t equals R*(x - c)
    // and the centre lands on the origin.
    for (const auto& a : pa.axes)
      values.push_back(static_cast<float>(-(a[0] * c[0] + a[1] * c[1] + a[2] * c[2])));
    ++n_frames;
  }
  return {};
}

core::TrajResult<PlanOutput> AlignPrincipalAxisPlan::finalize() {
  out::Matrix m{std::move(values), static_cast<std::size_t>(n_frames), 12};
  values.clear();
  return PlanOutput{std::move(m)};
}

core::TrajResult<void> PrincipalAxesPlan::init(const core::System& sys, Device) {
  data.clear();
  frames = 0;
  masses_ = padded_masses(sys);
  if (auto r = check_group_bounds(selection.view(), sys.n_atoms()); !r) return r;
  return refuse_weightless("principal_axes", selection, sys, mass_weighted);
}

core::TrajResult<void> PrincipalAxesPlan::process_chunk(const core::FrameChunk& chunk,
                                                        const core::System&, Device) {
  if (chunk.n_frames == 0) return {};
  if (auto r = check_group_bounds(selection.view(), std::min(chunk.n_atoms, masses_.size())); !r)
    return r;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    core::Vec3d c;
    const auto pa = frame_axes(chunk, f, selection.view(), masses_, mass_weighted, c);
    // Here the axes are columns, the transpose of the layout in AlignPrincipalAxisPlan: the first
    // three floats are the x components of axes 0, 1 and 2. The three moments complete the row of
    // 12.
    for (int row = 0; row < 3; ++row)
      for (int col = 0; col < 3; ++col) data.push_back(static_cast<float>(pa.axes[col][row]));
    for (const float m : pa.moments) data.push_back(m);
    ++frames;
  }
  return {};
}

core::TrajResult<PlanOutput> PrincipalAxesPlan::finalize() {
  out::Matrix m{std::move(data), static_cast<std::size_t>(frames), 12};
  data.clear();
  return PlanOutput{std::move(m)};
}

}  // namespace sylo::engine
