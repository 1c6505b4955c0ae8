/*
 * Collects the unit vectors between atom pairs as a matrix with a row per frame and x, y, z
 * columns per pair. init checks the pairs and empties the buffer, process_chunk appends rows, and
 * finalize hands the buffer over.
 */
#include "sylo/engine/plans/analysis/nmr.hpp"

#include <cmath>
#include <utility>

#include "sylo/engine/plans/geometry/common.hpp"

namespace sylo::engine {

core::TrajResult<void> NmrIredPlan::init(const core::System& sys, Device) {
  for (const auto& [a, b] : pairs)
    if (a >= sys.n_atoms() || b >= sys.n_atoms())
      return core::traj_fail(
          core::TrajError::parse("nmr pair index out of bounds for frame chunk"));
  vectors.clear();
  frames = 0;
  return {};
}

core::TrajResult<void> NmrIredPlan::process_chunk(const core::FrameChunk& chunk,
                                                  const core::System&, Device) {
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    core::Vec3d box{};
    if (pbc) {
      auto l = frame_box_lengths(chunk, f);
      if (!l) return core::traj_fail(l.error());
      // The box edges get the same scale as the differences, since the wrapping compares the two.
      for (int k = 0; k < 3; ++k) box[k] = (*l)[k] * length_scale;
    }
    const auto x = chunk.frame_coords(f);
    for (const auto& [a, b] : pairs) {
      // A chunk can hold fewer atoms than the system that init checked.
      if (a >= chunk.n_atoms || b >= chunk.n_atoms)
        return core::traj_fail(
            core::TrajError::parse("nmr pair index out of bounds for frame chunk"));
      core::Vec3d d = f32_diff(x[a], x[b]);
      for (double& c : d) c *= length_scale;
      if (pbc) wrap_orthorhombic(d, box);
      const double n2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      if (n2 > 0.0) {
        const double n = std::sqrt(n2);
        vectors.insert(vectors.end(), {static_cast<float>(d[0] / n), static_cast<float>(d[1] / n),
                                       static_cast<float>(d[2] / n)});
      } else {
        // Coinciding atoms still fill three values; leaving them out would shift the later
        // columns.
        vectors.insert(vectors.end(), {0.0f, 0.0f, 0.0f});
      }
    }
    ++frames;
  }
  return {};
}

core::TrajResult<PlanOutput> NmrIredPlan::finalize() {
  // 100 frames with 4 pairs give a 100 by 12 matrix.
  return PlanOutput(
      out::Matrix{std::exchange(vectors, {}), static_cast<std::size_t>(frames), 3 * pairs.size()});
}

}  // namespace sylo::engine
