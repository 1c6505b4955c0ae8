// Radius of gyration, gyration tensor and shape descriptors per frame.
#include "sylo/engine/plans/rg/rg.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "sylo/engine/linalg/symmetric_eigen.hpp"
#include "sylo/engine/plans/geometry/common.hpp"

namespace sylo::engine {

namespace {

// Computes the radius of gyration, the gyration tensor and shape descriptors for each frame, with
// equal or mass weights. GyrationPlanBase::init resets the state and loads the weights,
// chunk_indices checks a chunk and decides how its atoms are addressed, and each run_chunk appends
// one result per frame to data. finalize moves data into the output; the matrix plans also count
// frames there as the number of rows. init must run before the first chunk, because the weights
// are matched to atoms by their place in the selection.
constexpr double kEps = 2.220446049250313e-16;

// Atom i of a frame read through `indices` (identity when empty).
inline const core::Float4& atom(std::span<const core::Float4> frame,
                                std::span<const std::uint32_t> indices, std::size_t i) {
  // Empty indices arise for a selected chunk, whose atoms already stand in selection order. An
  // empty selection gives them too, but the callers return on n == 0 before reading an atom.
  return indices.empty() ? frame[i] : frame[indices[i]];
}

// Radius of gyration: sums, centre and root in double from the float
// coordinates (a float sum loses digits on large systems far from the
// origin), the value narrowed to float.
float rg_of(std::span<const core::Float4> frame, std::span<const std::uint32_t> indices,
            std::size_t n, std::span<const float> weights) {
  if (n == 0) return 0.0f;
  // Empty weights mean that each atom counts as 1. Otherwise weights[i] belongs to the i-th
  // selected atom, not to atom i of the system, so at least n weights are needed.
  const bool weighted = !weights.empty();
  double sx = 0, sy = 0, sz = 0, w_sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const core::Float4& p = atom(frame, indices, i);
    const double w = weighted ? static_cast<double>(weights[i]) : 1.0;
    sx += w * p.x;
    sy += w * p.y;
    sz += w * p.z;
    if (weighted) w_sum += w;
  }
  if (!weighted) w_sum = static_cast<double>(n);
  // Weights that add up to zero define no centre, so the result is 0 and not a division by zero.
  if (w_sum == 0.0) return 0.0f;
  const double cx = sx / w_sum, cy = sy / w_sum, cz = sz / w_sum;
  // The second pass measures from the finished centre. Atoms at x = 0 and x = 2 with weights 3 and
  // 1 have their centre at 0.5, so s = 3 * 0.25 + 2.25 = 3, s / w_sum = 0.75 and the radius is
  // about 0.866.
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const core::Float4& p = atom(frame, indices, i);
    const double w = weighted ? static_cast<double>(weights[i]) : 1.0;
    const double dx = p.x - cx, dy = p.y - cy, dz = p.z - cz;
    s += w * (dx * dx + dy * dy + dz * dz);
  }
  return static_cast<float>(std::sqrt(s / w_sum));
}

// Sorts three values ascending; NaNs leave the order undefined but safe.
void sort3(double& a, double& b, double& c) {
  // Three compare-and-swap steps are enough for three values: 3 2 1 becomes 2 3 1, then 2 1 3,
  // then 1 2 3.
  if (b < a) std::swap(a, b);
  if (c < b) std::swap(b, c);
  if (b < a) std::swap(a, b);
}

// Calls fn once per frame in order and reports success in the end. fn has no way to signal an
// error, so the run_chunk methods validate the chunk beforehand.
template <class Fn>
core::TrajResult<void> each_frame(const core::FrameChunk& chunk, Fn&& fn) {
  for (std::size_t f = 0; f < chunk.n_frames; ++f) fn(chunk.frame_coords(f));
  return {};
}

}  // namespace

// Gets all values of a frame in two passes, first the weighted centre, then the second moments
// about it. An empty group or a weight sum of zero returns the GyrationFrame as it was
// default-constructed. Weights follow the same rule as in rg_of.
GyrationFrame gyration_frame(std::span<const core::Float4> frame,
                             std::span<const std::uint32_t> indices, std::size_t n,
                             std::span<const float> weights) {
  GyrationFrame g;
  if (n == 0) return g;
  const bool weighted = !weights.empty();
  double sx = 0, sy = 0, sz = 0, w_sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const core::Float4& p = atom(frame, indices, i);
    const double w = weighted ? static_cast<double>(weights[i]) : 1.0;
    sx += w * p.x;
    sy += w * p.y;
    sz += w * p.z;
    w_sum += w;
  }
  if (w_sum == 0.0) return g;
  const double cx = sx / w_sum, cy = sy / w_sum, cz = sz / w_sum;
  double xx = 0, yy = 0, zz = 0, xy = 0, xz = 0, yz = 0, far = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const core::Float4& p = atom(frame, indices, i);
    const double w = weighted ? static_cast<double>(weights[i]) : 1.0;
    const double dx = static_cast<double>(p.x) - cx, dy = static_cast<double>(p.y) - cy,
                 dz = static_cast<double>(p.z) - cz;
    xx += w * dx * dx;
    yy += w * dy * dy;
    zz += w * dz * dz;
    xy += w * dx * dy;
    xz += w * dx * dz;
    yz += w * dy * dz;
    // The distance used for the maximum carries no weight, so even an atom of zero mass can be the
    // farthest.
    const double r2 = dx * dx + dy * dy + dz * dz;
    // A NaN seed would stick, since no comparison with it succeeds. A NaN coordinate makes the
    // centre NaN and so each r2 too; max then comes out as 0 while rg is NaN.
    if (i == 0)
      far = std::isnan(r2) ? 0.0 : r2;
    else if (r2 > far)
      far = r2;
  }
  xx /= w_sum, yy /= w_sum, zz /= w_sum, xy /= w_sum, xz /= w_sum, yz /= w_sum;
  g.xx = static_cast<float>(xx), g.yy = static_cast<float>(yy), g.zz = static_cast<float>(zz);
  g.xy = static_cast<float>(xy), g.xz = static_cast<float>(xz), g.yz = static_cast<float>(yz);
  // The trace of the tensor is the mean squared distance from the centre, so rg needs no separate
  // sum and agrees with the tensor.
  g.rg = static_cast<float>(std::sqrt(xx + yy + zz));
  g.max = static_cast<float>(std::sqrt(far));
  // The radius about an axis uses the spread along the other two. With xx = 4, yy = 1 and zz = 0,
  // rx is 1, ry is 2 and rz is about 2.236, equal to rg.
  g.rx = static_cast<float>(std::sqrt(yy + zz));
  g.ry = static_cast<float>(std::sqrt(xx + zz));
  g.rz = static_cast<float>(std::sqrt(xx + yy));
  return g;
}

// Appends one row of seven values derived from the eigenvalues of the tensor. It starts from the
// tensor already narrowed to float and widens it again for the solver.
void gyration_shape_descriptors(const GyrationFrame& g, std::vector<float>& data) {
  const double xx = g.xx, yy = g.yy, zz = g.zz, xy = g.xy, xz = g.xz, yz = g.yz;
  const double m[9] = {xx, xy, xz, xy, yy, yz, xz, yz, zz};
  const auto e = symmetric_eigen(m, 3, kEps);
  double l1 = e.values[0], l2 = e.values[1], l3 = e.values[2];
  // The formulas below need l1 <= l2 <= l3, so the order is set here and not assumed of the
  // solver.
  sort3(l1, l2, l3);
  const double s = l1 + l2 + l3;
  // Relative shape anisotropy: eigenvalues 0, 0, s give 1.5 - 0.5 = 1 for a line, and three equal
  // ones give 0.5 - 0.5 = 0. A sum within kEps of zero, as when all atoms coincide, skips the
  // division and gives 0.
  const double kappa2 =
      std::abs(s) > kEps ? 1.5 * (l1 * l1 + l2 * l2 + l3 * l3) / (s * s) - 0.5 : 0.0;
  // The order is radius of gyration, the three eigenvalues, asphericity, acylindricity and
  // anisotropy. Eigenvalues 1, 2, 6 give 3, 1, 2, 6, 4.5, 1 and about 0.259. The clamp keeps a sum
  // that rounding made slightly negative from giving NaN.
  const float row[7] = {static_cast<float>(std::sqrt(std::max(s, 0.0))),
                        static_cast<float>(l1),
                        static_cast<float>(l2),
                        static_cast<float>(l3),
                        static_cast<float>(l3 - 0.5 * (l1 + l2)),
                        static_cast<float>(l2 - l1),
                        static_cast<float>(kappa2)};
  data.insert(data.end(), row, row + 7);
}

// --- common ------------------------------------------------------------------

std::optional<std::span<const std::uint32_t>> GyrationPlanBase::io_selection() const {
  return selected_io ? selected_reads(selection) : std::nullopt;
}

// Clears the results of an earlier run, so a plan can be started again. The selection is checked
// against the system before the masses are fetched for it.
core::TrajResult<void> GyrationPlanBase::init(const core::System& sys, Device) {
  data.clear();
  masses.clear();
  frames = 0;
  selected_io = true;
  const auto sel = selection.view();
  if (auto r = check_group_bounds(sel, sys.n_atoms()); !r) return r;
  // Without mass weighting masses stays empty, which the frame functions read as equal weights.
  if (mass_weighted) masses = masses_of(sys, sel);
  return refuse_weightless(short_name, selection, sys, mass_weighted);
}

core::TrajResult<std::span<const std::uint32_t>> GyrationPlanBase::chunk_indices(
    const core::FrameChunk& chunk, bool selected, std::span<const std::uint32_t> source) const {
  const auto sel = selection.view();
  if (selected) {
    // The source must match the selection element by element and in order, because masses[i] is
    // paired with the i-th atom of the chunk. An equal count alone would let weights slip to other
    // atoms.
    if (!std::equal(source.begin(), source.end(), sel.begin(), sel.end()) ||
        chunk.n_atoms != sel.size())
      return core::traj_fail(core::TrajError::mismatch(
          fmt::format("{} selected chunk does not match expected IO selection", short_name)));
    return std::span<const std::uint32_t>();
  }
  // A whole frame is read through the selection itself, so the largest index has to fit this
  // chunk.
  if (auto r = check_group_bounds(sel, chunk.n_atoms); !r)
    return core::traj_fail(std::move(r.error()));
  return sel;
}

// --- RgPlan ------------------------------------------------------------------

core::TrajResult<void> RgPlan::run_chunk(const core::FrameChunk& chunk, bool selected,
                                         std::span<const std::uint32_t> src) {
  auto idx = chunk_indices(chunk, selected, src);
  if (!idx) return core::traj_fail(std::move(idx.error()));
  const std::size_t n = selection.size();
  data.reserve(data.size() + chunk.n_frames);
  // One float per frame, so the length of data already gives the frame count and frames isn't
  // needed here.
  return each_frame(chunk, [&](auto frame) { data.push_back(rg_of(frame, *idx, n, masses)); });
}
core::TrajResult<void> RgPlan::process_chunk(const core::FrameChunk& c, const core::System&,
                                             Device) {
  return run_chunk(c, false, {});
}
core::TrajResult<void> RgPlan::process_chunk_selected(const core::FrameChunk& c,
                                                      std::span<const std::uint32_t> src,
                                                      const core::System&, Device) {
  return run_chunk(c, true, src);
}
core::TrajResult<PlanOutput> RgPlan::finalize() {
  out::Series s{std::move(data)};
  // A moved-from vector is valid but its content is unspecified; clear makes it definitely empty.
  data.clear();
  return PlanOutput{std::move(s)};
}

// --- RadgyrPlan --------------------------------------------------------------

void radgyr_push_frame_row(RadgyrPlan& plan, const GyrationFrame& g) {
  // The order of these appends is the column order of the matrix. With all options on a row has 1
  // + 1 + 3 + 6 = 11 values. finalize takes columns() as the width, so a change here must keep the
  // two in step.
  auto& d = plan.data;
  d.push_back(g.rg);
  if (plan.include_max) d.push_back(g.max);
  if (plan.include_axes) d.insert(d.end(), {g.rx, g.ry, g.rz});
  if (plan.include_tensor) d.insert(d.end(), {g.xx, g.yy, g.zz, g.xy, g.xz, g.yz});
}

core::TrajResult<void> RadgyrPlan::run_chunk(const core::FrameChunk& chunk, bool selected,
                                             std::span<const std::uint32_t> src) {
  auto idx = chunk_indices(chunk, selected, src);
  if (!idx) return core::traj_fail(std::move(idx.error()));
  const std::size_t n = selection.size();
  return each_frame(chunk, [&](auto frame) {
    radgyr_push_frame_row(*this, gyration_frame(frame, *idx, n, masses));
    // Counts rows as they are written; finalize needs the number because data is a flat list.
    ++frames;
  });
}
core::TrajResult<void> RadgyrPlan::process_chunk(const core::FrameChunk& c, const core::System&,
                                                 Device) {
  return run_chunk(c, false, {});
}
core::TrajResult<void> RadgyrPlan::process_chunk_selected(const core::FrameChunk& c,
                                                          std::span<const std::uint32_t> src,
                                                          const core::System&, Device) {
  return run_chunk(c, true, src);
}
core::TrajResult<PlanOutput> RadgyrPlan::finalize() {
  out::Matrix m{std::move(data), frames, columns()};
  data.clear();
  return PlanOutput{std::move(m)};
}

// --- RadgyrTensorPlan --------------------------------------------------------

core::TrajResult<void> RadgyrTensorPlan::run_chunk(const core::FrameChunk& chunk, bool selected,
                                                   std::span<const std::uint32_t> src) {
  auto idx = chunk_indices(chunk, selected, src);
  if (!idx) return core::traj_fail(std::move(idx.error()));
  const std::size_t n = selection.size();
  return each_frame(chunk, [&](auto frame) {
    const GyrationFrame g = gyration_frame(frame, *idx, n, masses);
    // These seven values per frame must match the column count of 7 that finalize gives the
    // matrix.
    data.insert(data.end(), {g.rg, g.xx, g.yy, g.zz, g.xy, g.xz, g.yz});
    ++frames;
  });
}
core::TrajResult<void> RadgyrTensorPlan::process_chunk(const core::FrameChunk& c,
                                                       const core::System&, Device) {
  return run_chunk(c, false, {});
}
core::TrajResult<void> RadgyrTensorPlan::process_chunk_selected(const core::FrameChunk& c,
                                                                std::span<const std::uint32_t> src,
                                                                const core::System&, Device) {
  return run_chunk(c, true, src);
}
core::TrajResult<PlanOutput> RadgyrTensorPlan::finalize() {
  out::Matrix m{std::move(data), frames, 7};
  data.clear();
  return PlanOutput{std::move(m)};
}

// --- ShapeDescriptorsPlan ----------------------------------------------------

core::TrajResult<void> ShapeDescriptorsPlan::run_chunk(const core::FrameChunk& chunk, bool selected,
                                                       std::span<const std::uint32_t> src) {
  auto idx = chunk_indices(chunk, selected, src);
  if (!idx) return core::traj_fail(std::move(idx.error()));
  const std::size_t n = selection.size();
  return each_frame(chunk, [&](auto frame) {
    // The descriptor function appends its seven values to data itself, so only the row count is
    // left to update.
    gyration_shape_descriptors(gyration_frame(frame, *idx, n, masses), data);
    ++frames;
  });
}
core::TrajResult<void> ShapeDescriptorsPlan::process_chunk(const core::FrameChunk& c,
                                                           const core::System&, Device) {
  return run_chunk(c, false, {});
}
core::TrajResult<void> ShapeDescriptorsPlan::process_chunk_selected(
    const core::FrameChunk& c, std::span<const std::uint32_t> src, const core::System&, Device) {
  return run_chunk(c, true, src);
}
core::TrajResult<PlanOutput> ShapeDescriptorsPlan::finalize() {
  // The 7 is the row width written by gyration_shape_descriptors; both have to change together.
  out::Matrix m{std::move(data), frames, 7};
  data.clear();
  return PlanOutput{std::move(m)};
}

}  // namespace sylo::engine
