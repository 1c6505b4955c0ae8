#pragma once
// Per-atom records shared by frame chunks, reference positions and readers.

#include <array>
#include <cstddef>

namespace sylo::core {

// Coordinate record: x, y, z in Ångström and a fourth lane that readers set to 1.
struct alignas(16) Float4 {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float w = 0.0f;
  friend constexpr bool operator==(const Float4&, const Float4&) = default;
};
static_assert(sizeof(Float4) == 16 && alignof(Float4) == 16);

// Velocity or force record.
struct Float3 {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  friend constexpr bool operator==(const Float3&, const Float3&) = default;
};
static_assert(sizeof(Float3) == 12);

// Point or displacement for the shared geometry (64-bit).
using Vec3d = std::array<double, 3>;
// Point or direction for packer and builder mathematics (32-bit).
using Vec3f = std::array<float, 3>;

}  // namespace sylo::core
