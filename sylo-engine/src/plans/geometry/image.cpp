/*
 * Wraps selected atoms back into the periodic cell and passes the others through unchanged. Each
 * frame is first copied whole into out, then the masked atoms are rewritten in place, by edge
 * lengths for an orthorhombic box and through fractional coordinates otherwise.
 * ImageTrajectoryPlan runs the same wrapping and collects boxes and times beside it, so that
 * finalize can join both into a trajectory.
 */
#include "sylo/engine/plans/geometry/image.hpp"

#include <algorithm>
#include <cmath>

#include "sylo/core/box.hpp"
#include "sylo/core/source.hpp"

namespace sylo::engine {

core::TrajResult<void> ImagePlan::init(const core::System& sys, Device) {
  out.clear();
  const std::size_t n = sys.n_atoms();
  if (auto r = core::io_check_selection_bounds(selection.view(), n); !r) return r;
  mask.assign(n, 0);
  for (const std::uint32_t i : selection.view())
    if (i < n) mask[i] = 1;
  return {};
}

core::TrajResult<void> ImagePlan::process_chunk(const core::FrameChunk& chunk, const core::System&,
                                                Device) {
  const std::size_t n = chunk.n_atoms;
  // The mask was sized from the system in init, so a chunk with more atoms must not read past it.
  const std::size_t masked = std::min(n, mask.size());
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const core::FrameBox box = chunk.frame_box(f);
    if (box.is_none())
      return core::traj_fail(core::TrajError::mismatch("image requires box vectors"));
    const auto atoms = chunk.frame_coords(f);
    float* o = append_floats(out, 3 * n);
    for (std::size_t k = 0; k < n; ++k) {
      o[3 * k] = atoms[k].x;
      o[3 * k + 1] = atoms[k].y;
      o[3 * k + 2] = atoms[k].z;
    }
    if (const auto ortho = core::orthorhombic_edges(box)) {
      const double l[3] = {ortho->lx, ortho->ly, ortho->lz};
      for (std::size_t k = 0; k < masked; ++k) {
        if (!mask[k]) continue;
        for (int a = 0; a < 3; ++a) {
          // An edge that is zero, negative or NaN leaves that axis as it was and avoids a division
          // by zero.
          if (!(l[a] > 0.0)) continue;
          const double c = o[3 * k + a];
          // floor rounds down for negative values as well: with an edge of 10, -3 becomes -3 + 10
          // = 7 and 23 becomes 23 - 20 = 3.
          o[3 * k + a] = static_cast<float>(c - std::floor(c / l[a]) * l[a]);
        }
      }
    } else {
      auto cm = core::box_cell_matrices(box);
      if (!cm) return core::traj_fail(std::move(cm.error()));
      const auto& h = cm->h;
      const auto& hi = cm->h_inv;
      for (std::size_t k = 0; k < masked; ++k) {
        if (!mask[k]) continue;
        // A copy is needed because the write below overwrites the coordinates that all three
        // fractions depend on.
        const double r[3] = {o[3 * k], o[3 * k + 1], o[3 * k + 2]};
        double s[3];
        for (int j = 0; j < 3; ++j) {
          // Positions are row vectors: s = r * h_inv, and after dropping the whole cells r = s *
          // h.
          s[j] = r[0] * hi[0][j] + r[1] * hi[1][j] + r[2] * hi[2][j];
          s[j] -= std::floor(s[j]);
        }
        for (int j = 0; j < 3; ++j)
          o[3 * k + j] = static_cast<float>(s[0] * h[0][j] + s[1] * h[1][j] + s[2] * h[2][j]);
      }
    }
  }
  return {};
}

core::TrajResult<PlanOutput> ImagePlan::finalize() {
  out::Series s{std::move(out)};
  out.clear();
  return PlanOutput{std::move(s)};
}

core::TrajResult<void> ImageTrajectoryPlan::init(const core::System& sys, Device dev) {
  if (auto r = image.init(sys, dev); !r) return r;
  frames.reset(sys.n_atoms());
  // Must follow image.init, which clears out, and frames.reset, which supplies the atom count.
  reserve_trajectory_output(image.out, frame_hint, frames.n_atoms);
  return {};
}

core::TrajResult<void> ImageTrajectoryPlan::process_chunk(const core::FrameChunk& chunk,
                                                          const core::System& sys, Device dev) {
  frames.n_atoms = chunk.n_atoms;
  if (auto r = image.process_chunk(chunk, sys, dev); !r) return r;
  // Boxes and times are added only once the coordinates went through.
  frames.add_chunk(chunk);
  return {};
}

core::TrajResult<PlanOutput> ImageTrajectoryPlan::finalize() {
  auto coords = std::move(image.out);
  image.out.clear();
  return PlanOutput{frames.take(std::move(coords))};
}

}  // namespace sylo::engine
