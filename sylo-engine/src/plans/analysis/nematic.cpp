/*
 * Measures how well vectors between tail and head atoms line up in each frame. process_chunk
 * averages their order tensor, takes its largest eigenvalue and the matching direction, and
 * compares the vectors with a reference axis if one is set. Each frame adds a row of kColumns
 * values to rows_ and a time to times_. init checks the inputs and clears both; finalize moves
 * them out, so another run starts with init.
 */
#include "sylo/engine/plans/analysis/nematic.hpp"

#include <cmath>
#include <limits>

#include "sylo/core/box.hpp"
#include "sylo/engine/linalg/symmetric_eigen.hpp"

namespace sylo::engine {

namespace {
// The spacing of doubles at 1. Compared with squared lengths, it treats vectors shorter than about
// 1.5e-8 as having no direction.
constexpr double kTiny = 2.220446049250313e-16;
}

NematicOrderPlan& nematic_order_plan_configure(NematicOrderPlan& plan,
                                               std::optional<std::array<double, 3>> axis) {
  // An axis that is too short or not finite leaves the plan without a reference, and the reference
  // column then holds NaN. An axis {0, 0, 2} gives s = 4 and is stored as {0, 0, 1}.
  plan.reference_axis.reset();
  if (axis) {
    const auto& a = *axis;
    const double s = (a[0] * a[0] + a[1] * a[1]) + a[2] * a[2];
    if (std::isfinite(s) && s > kTiny) {
      const double inv = 1.0 / std::sqrt(s);
      plan.reference_axis = std::array<double, 3>{a[0] * inv, a[1] * inv, a[2] * inv};
    }
  }
  return plan;
}

core::TrajResult<void> NematicOrderPlan::init(const core::System& sys, Device) {
  if (tail_indices.size() != head_indices.size())
    return core::traj_fail(core::TrajError::mismatch(
        "nematic_order tail/head index vectors must have identical length"));
  if (tail_indices.empty())
    return core::traj_fail(
        core::TrajError::mismatch("nematic_order requires at least one vector pair"));
  // process_chunk indexes the coordinates without checking, so it depends on this test and on
  // chunks that hold all atoms of the system.
  const std::size_t n = sys.n_atoms();
  for (const auto* list : {&tail_indices, &head_indices})
    for (const std::uint32_t i : *list)
      if (i >= n)
        return core::traj_fail(core::TrajError::mismatch("nematic_order atom index out of bounds"));
  if (!std::isfinite(length_scale) || !(length_scale > 0.0))
    return core::traj_fail(
        core::TrajError::parse("nematic_order length_scale must be finite and > 0"));
  rows_.clear();
  times_.clear();
  frames_ = 0;
  return {};
}

core::TrajResult<void> NematicOrderPlan::process_chunk(const core::FrameChunk& chunk,
                                                       const core::System&, Device) {
  const std::size_t pairs = std::min(tail_indices.size(), head_indices.size());
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto xyz = chunk.frame_coords(f);
    const core::FrameBox box = chunk.frame_box(f);
    double q[3][3] = {};
    double p2 = 0.0;
    std::uint64_t count = 0;
    for (std::size_t j = 0; j < pairs; ++j) {
      const core::Float4& t = xyz[tail_indices[j]];
      const core::Float4& h = xyz[head_indices[j]];
      core::Vec3d v;
      if (pbc) {
        const double s = length_scale;
        auto d = core::minimum_image_displacement({t.x * s, t.y * s, t.z * s},
                                                  {h.x * s, h.y * s, h.z * s}, box, s);
        if (!d) return core::traj_fail(d.error());
        v = *d;
      } else {
        v = {double(h.x - t.x) * length_scale, double(h.y - t.y) * length_scale,
             double(h.z - t.z) * length_scale};
      }
      const double l2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
      // A pair whose atoms coincide has no direction. It is left out of count too, so the averages
      // cover just the pairs used.
      if (l2 <= kTiny) continue;
      const double l = std::sqrt(l2);
      const double u[3] = {v[0] / l, v[1] / l, v[2] / l};
      // Adds a traceless tensor per vector: u = (0, 0, 1) gives 1 for zz and -0.5 for xx and yy.
      // Swapping tail and head changes nothing, as the signs cancel.
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) q[a][b] += 1.5 * u[a] * u[b] - (a == b ? 0.5 : 0.0);
      if (reference_axis) {
        const auto& r = *reference_axis;
        const double c = u[0] * r[0] + u[1] * r[1] + u[2] * r[2];
        // c is the cosine to the reference axis: a parallel vector adds 1, a perpendicular one
        // -0.5.
        p2 += (3.0 * c * c - 1.0) / 2.0;
      }
      ++count;
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Stands for a frame with no usable pair: zeros, and NaN in the reference column.
    float row[kColumns] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nan, 0};
    if (count > 0) {
      std::array<double, 9> m;
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) m[3 * a + b] = q[a][b] / double(count);
      const SymmetricEigen e = symmetric_eigen(m, 3, kTiny);
      // Finds the largest eigenvalue without relying on their order; {0.1, 0.7, -0.8} gives k = 1.
      // Its vector is column k of a row-major 3 by 3 array, hence the steps of 3.
      std::size_t k = 0;
      if (e.values[0] < e.values[1]) k = 1;
      if (e.values[2] > std::max(e.values[0], e.values[1])) k = 2;
      double n[3] = {e.vectors[k], e.vectors[3 + k], e.vectors[6 + k]};
      // The sign of an eigenvector is arbitrary, so it is fixed here: towards the reference axis,
      // or with the largest component positive. {0.1, -0.9, 0.4} becomes {-0.1, 0.9, -0.4}.
      bool flip;
      if (reference_axis) {
        const auto& r = *reference_axis;
        flip = n[0] * r[0] + n[1] * r[1] + n[2] * r[2] < 0.0;
      } else {
        double big = n[0];
        if (std::abs(n[0]) < std::abs(n[1])) big = n[1];
        if (std::abs(big) < std::abs(n[2])) big = n[2];
        flip = big < 0.0;
      }
      if (flip)
        for (double& c : n) c = -c;
      // The tensor is symmetric, so six entries are enough: xx, yy, zz, then xy, xz, yz.
      const double vals[kColumns] = {e.values[k],
                                     n[0],
                                     n[1],
                                     n[2],
                                     m[0],
                                     m[4],
                                     m[8],
                                     m[1],
                                     m[2],
                                     m[5],
                                     reference_axis ? p2 / double(count) : double(nan),
                                     double(count)};
      for (std::size_t c = 0; c < kColumns; ++c) row[c] = static_cast<float>(vals[c]);
    }
    rows_.insert(rows_.end(), row, row + kColumns);
    // A frame without a time gets its running number instead. frames_ grows after the loop, so
    // frame 3 of a chunk that follows 10 frames is counted as 13.
    if (chunk.frame_timed(f))
      times_.push_back((*chunk.time_ps)[f]);
    else
      times_.push_back(static_cast<float>(core::untimed_frame_origin() + frames_ + f));
  }
  frames_ += chunk.n_frames;
  return {};
}

core::TrajResult<PlanOutput> NematicOrderPlan::finalize() {
  return PlanOutput{out::TimeSeries{std::move(times_), std::move(rows_), frames_, kColumns}};
}

}  // namespace sylo::engine
