#pragma once
// 3-vector arithmetic in 64-bit floats for the helix and bundle plans.

#include <algorithm>
#include <cmath>
#include <vector>

#include "sylo/core/records.hpp"
#include "sylo/core/vec3.hpp"

namespace sylo::engine::vec3 {

using core::Vec3d;

inline constexpr double kDeg = 57.29577951308232;

using core::vec3::sub;
inline Vec3d add(const Vec3d& a, const Vec3d& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec3d scale(const Vec3d& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
using core::vec3::dot;
inline double norm(const Vec3d& a) { return std::sqrt(dot(a, a)); }
using core::vec3::cross;
// a / |a|, or the zero vector when |a| <= 1e-12.
inline Vec3d unit_or_zero(const Vec3d& a) {
  const double l = norm(a);
  return l > 1e-12 ? scale(a, 1.0 / l) : Vec3d{0, 0, 0};
}
// x clamped to [-1, 1]; NaN passes.
inline double clamp1(double x) { return std::isnan(x) ? x : std::clamp(x, -1.0, 1.0); }
// The three components appended as 32-bit floats.
inline void append3(std::vector<float>& out, const Vec3d& v) {
  for (const double c : v) out.push_back(static_cast<float>(c));
}

}  // namespace sylo::engine::vec3
