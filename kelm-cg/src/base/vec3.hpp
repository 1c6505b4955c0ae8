#pragma once
// Single-precision 3-vector products of the CG geometry code.

#include <array>
#include <cmath>

namespace kelm::cg::detail {

using Vec3 = std::array<float, 3>;

inline float dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline float norm(const Vec3& a) { return std::sqrt(dot(a, a)); }
inline Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

}  // namespace kelm::cg::detail
