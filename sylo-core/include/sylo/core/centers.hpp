#pragma once
// Centre of mass or geometric centre of a group of atoms, computed one fixed
// way (64-bit sums, no periodic imaging) so every analysis agrees.

#include <cstddef>
#include <cstdint>
#include <span>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/records.hpp"

namespace sylo::core {

// Centre of the listed atoms in frame `frame` of the chunk. An index outside
// the frame (or the mass list, with use_mass) fails with an Invalid error.
[[nodiscard]] TrajResult<Vec3d> group_centre_in_frame(const FrameChunk& chunk, std::size_t frame,
                                                      std::span<const std::uint32_t> indices,
                                                      std::span<const float> masses, bool use_mass);

// The same over a flat list of records (atom i is record i).
[[nodiscard]] TrajResult<Vec3d> group_centre_of_records(std::span<const Float4> records,
                                                        std::span<const std::uint32_t> indices,
                                                        std::span<const float> masses,
                                                        bool use_mass);

// Unchecked forms for plans whose indices were checked when the run began.
// Entry i of `masses` weighs row i (used as stored) when mass_weighted; an
// empty group, or one whose weights sum to exactly zero, sits at the origin.
inline Vec3d center_of_selection_in_coords(std::span<const Float4> rows,
                                           std::span<const std::uint32_t> indices,
                                           std::span<const float> masses,
                                           bool mass_weighted) noexcept {
  double sx = 0.0, sy = 0.0, sz = 0.0, w = 0.0;
  if (mass_weighted) {
    for (const std::uint32_t i : indices) {
      const double m = masses[i];
      const Float4& r = rows[i];
      sx += m * static_cast<double>(r.x);
      sy += m * static_cast<double>(r.y);
      sz += m * static_cast<double>(r.z);
      w += m;
    }
  } else {
    for (const std::uint32_t i : indices) {
      const Float4& r = rows[i];
      sx += static_cast<double>(r.x);
      sy += static_cast<double>(r.y);
      sz += static_cast<double>(r.z);
    }
    w = static_cast<double>(indices.size());
  }
  if (indices.empty() || w == 0.0) return Vec3d{0.0, 0.0, 0.0};
  return Vec3d{sx / w, sy / w, sz / w};
}

inline Vec3d center_of_selection_in_frame(const FrameChunk& chunk, std::size_t frame,
                                          std::span<const std::uint32_t> indices,
                                          std::span<const float> masses,
                                          bool mass_weighted) noexcept {
  return center_of_selection_in_coords(chunk.frame_coords(frame), indices, masses, mass_weighted);
}

}  // namespace sylo::core
