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
TrajResult<Vec3d> group_centre_in_frame(const FrameChunk& chunk, std::size_t frame,
                                        std::span<const std::uint32_t> indices, std::span<const float> masses,
                                        bool use_mass);

// The same over a flat list of records (atom i is record i).
TrajResult<Vec3d> group_centre_of_records(std::span<const Float4> records, std::span<const std::uint32_t> indices,
                                          std::span<const float> masses, bool use_mass);

}  // namespace sylo::core
