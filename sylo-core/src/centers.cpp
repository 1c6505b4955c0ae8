/*
 * Averages the positions of chosen atoms, weighted by mass or equally, in 64-bit sums over the
 * coordinates as given, with no periodic imaging. The frame variant cuts one frame's records out
 * of a chunk and hands them to the record variant, so indices count from the start of that frame.
 */
#include "sylo/core/centers.hpp"

#include <fmt/format.h>

namespace sylo::core {

TrajResult<Vec3d> group_centre_of_records(std::span<const Float4> records,
                                          std::span<const std::uint32_t> indices,
                                          std::span<const float> masses, bool use_mass) {
  double sx = 0.0, sy = 0.0, sz = 0.0, w = 0.0;
  for (const std::uint32_t i : indices) {
    if (i >= records.size())
      return traj_fail(TrajError::invalid(
          fmt::format("group centre atom index {} out of range for {} atoms", i, records.size())));
    const Float4& r = records[i];
    if (use_mass) {
      if (i >= masses.size())
        return traj_fail(TrajError::invalid(fmt::format(
            "group centre atom index {} out of range for {} masses", i, masses.size())));
      const double m = masses[i];
      sx += m * r.x;
      sy += m * r.y;
      sz += m * r.z;
      w += m;
    } else {
      sx += r.x;
      sy += r.y;
      sz += r.z;
      w += 1.0;
    }
  }
  // An empty group or a total mass of zero gives the origin instead of a division by zero.
  if (indices.empty() || w == 0.0) return Vec3d{0.0, 0.0, 0.0};
  return Vec3d{sx / w, sy / w, sz / w};
}

TrajResult<Vec3d> group_centre_in_frame(const FrameChunk& chunk, std::size_t frame,
                                        std::span<const std::uint32_t> indices,
                                        std::span<const float> masses, bool use_mass) {
  const std::size_t n = chunk.n_atoms;
  // Dividing avoids overflow in (frame + 1) * n: with 10 atoms and 29 records, frame 2 is refused
  // because 29 / 3 = 9 is below 10.
  if (frame >= chunk.n_frames || n > chunk.coords.size() / (frame + 1))
    return traj_fail(TrajError::invalid(fmt::format(
        "group centre frame {} out of range for chunk with {} frames", frame, chunk.n_frames)));
  return group_centre_of_records(std::span<const Float4>(chunk.coords).subspan(frame * n, n),
                                 indices, masses, use_mass);
}

}  // namespace sylo::core
