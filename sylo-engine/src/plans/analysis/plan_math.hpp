#pragma once
// Small numeric helpers shared by the profile, solvent and grid plans.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "sylo/core/frame.hpp"
#include "sylo/core/records.hpp"
#include "sylo/core/vec3.hpp"

namespace sylo::engine::detail {

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

inline bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

using core::vec3::dot;

// Lane `axis` (0 x, 1 y, 2 z) of an atom record.
inline double lane(const core::Float4& p, std::uint32_t axis) {
  return static_cast<double>(axis == 0 ? p.x : axis == 1 ? p.y : p.z);
}

// The record's position times `s`, in 64-bit floats.
inline core::Vec3d scaled(const core::Float4& p, double s) {
  return core::Vec3d{p.x * s, p.y * s, p.z * s};
}

// The box's extent per axis: orthorhombic lengths or the diagonal of a
// triclinic matrix; none without a box.
inline std::optional<core::Vec3d> box_diagonal(const core::FrameBox& box) {
  if (const auto* o = box.as_orthorhombic()) return core::Vec3d{o->lx, o->ly, o->lz};
  if (const auto* t = box.as_triclinic()) return core::Vec3d{t->m[0], t->m[4], t->m[8]};
  return std::nullopt;
}

// x wrapped into [0, len). Within one length of the range fmod is exact and
// leaves x as it is, so those cases skip it.
inline double wrap_into(double x, double len) {
  if (x >= 0.0 && x < len) return x;
  if (x < 0.0 && x > -len) return x + len;
  double r = std::fmod(x, len);
  if (r < 0.0) r += len;
  return r;
}

// floor(r / len * n) clamped to [0, n - 1] (NaN gives 0).
inline std::uint64_t slab_of(double r, double len, std::uint64_t n) {
  const double v = std::floor(r / len * static_cast<double>(n));
  if (!(v > 0.0)) return 0;
  if (v >= static_cast<double>(n)) return n - 1;
  return static_cast<std::uint64_t>(v);
}

}  // namespace sylo::engine::detail
