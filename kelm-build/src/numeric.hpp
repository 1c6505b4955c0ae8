#pragma once
// Small arithmetic of the builder: float 3-vectors (std::array<float, 3>),
// pi and saturating counts. Each operation is written out in one fixed
// order: coordinates and reports depend on its exact rounding.

#include <array>
#include <cmath>
#include <cstdint>

#include "sylo/core/vec3.hpp"

namespace kelm::build {

inline constexpr float kPi = 3.14159265358979f;

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

using Float3 = std::array<float, 3>;

inline Float3 add(const Float3& a, const Float3& b) {
  return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
using sylo::core::vec3::sub;
inline Float3 scale(const Float3& a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
using sylo::core::vec3::cross;
using sylo::core::vec3::dot;
inline float len(const Float3& a) { return std::sqrt(dot(a, a)); }
// Unit vector, each component divided by the length; +x for a null vector.
inline Float3 unit_vector(const Float3& a) {
  const float l = len(a);
  return l > 1e-12f ? Float3{a[0] / l, a[1] / l, a[2] / l} : Float3{1.0f, 0.0f, 0.0f};
}
// Unit vector scaled by the reciprocal length (rounds apart from `unit_vector`); +x for a null vector.
inline Float3 unit_vector_by_reciprocal(const Float3& a) {
  const float l = len(a);
  return l > 1e-12f ? scale(a, 1.0f / l) : Float3{1, 0, 0};
}

}  // namespace kelm::build
