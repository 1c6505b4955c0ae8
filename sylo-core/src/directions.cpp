#include "sylo/core/directions.hpp"

#include "vec3f_ops.hpp"
#include <algorithm>
#include <cmath>

namespace sylo::core {

namespace {

using detail::dot;
namespace SYLO_UNITY_ID {
Vec3f cross(const Vec3f& a, const Vec3f& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
}  // namespace SYLO_UNITY_ID
Vec3f scale(const Vec3f& a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
Vec3f add(const Vec3f& a, const Vec3f& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

// Unit vector along a, or the x axis when a is not longer than 1e-12.
Vec3f unit_or_x(const Vec3f& a) {
  float len = std::sqrt(dot(a, a));
  if (!(len > 1e-12f)) return {1.0f, 0.0f, 0.0f};
  return scale(a, 1.0f / len);
}

}  // namespace

Vec3f rotate_between_directions(const Vec3f& v, const Vec3f& a_in, const Vec3f& b_in) {
  const Vec3f a = unit_or_x(a_in), b = unit_or_x(b_in);
  const float d = std::clamp(dot(a, b), -1.0f, 1.0f);
  if (d > 0.999999f) return v;
  if (d < -0.999999f) {
    const Vec3f h = std::fabs(a[0]) < 0.9f ? Vec3f{1.0f, 0.0f, 0.0f} : Vec3f{0.0f, 1.0f, 0.0f};
    const Vec3f w = unit_or_x(SYLO_UNITY_ID::cross(a, h));
    return add(scale(w, 2.0f * dot(w, v)), scale(v, -1.0f));
  }
  // Rodrigues: v cos t + (k x v) sin t + k (k . v)(1 - cos t).
  const Vec3f k = unit_or_x(SYLO_UNITY_ID::cross(a, b));
  const float t = std::acos(d);
  const float c = std::cos(t), s = std::sin(t);
  return add(add(scale(v, c), scale(SYLO_UNITY_ID::cross(k, v), s)),
             scale(k, dot(k, v) * (1.0f - c)));
}

}  // namespace sylo::core
