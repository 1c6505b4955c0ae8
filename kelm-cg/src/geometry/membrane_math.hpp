#pragma once
// Numeric helpers shared by the membrane builder's sources.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "kelm/cg/geometry/area_kernels.hpp"
#include "kelm/cg/geometry/regions.hpp"
#include "kelm/cg/geometry/streams.hpp"
#include "kelm/cg/base/json_fields.hpp"
#include "kelm/common/json.hpp"
#include "kelm/common/json_access.hpp"

namespace kelm::cg::detail {

inline constexpr float kPi = 3.1415927f;
inline constexpr float kTwoPi = 6.2831855f;
inline constexpr float kDegToRad = 0.017453292f;

// Grid shifts, in cell fractions, of the passes that squeeze molecules in.
inline constexpr std::array<float, 3> kSqueezeOffsets[] = {
    {0, 0, 0},       {0.5f, 0, 0},       {0, 0.5f, 0},
    {0, 0, 0.5f},    {0.5f, 0.5f, 0},    {0.5f, 0, 0.5f},
    {0, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, {0.25f, 0.25f, 0.25f}};

// Minimum and maximum that pass over a NaN operand.
inline float nan_min(float a, float b) {
  return std::isnan(b) ? a : (std::isnan(a) ? b : std::min(a, b));
}
inline float nan_max(float a, float b) {
  return std::isnan(b) ? a : (std::isnan(a) ? b : std::max(a, b));
}

// Truncation to a count: 0 for NaN and below, the maximum past the range.
inline std::uint64_t saturating_u64(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

inline float unit_f32(SeededStream& s) { return static_cast<float>(s.next_unit()); }

inline Point2f vertex_mean(const VertexRing& r) {
  float x = 0.0f, y = 0.0f;
  for (const auto& p : r) x += p[0], y += p[1];
  return {x / static_cast<float>(r.size()), y / static_cast<float>(r.size())};
}

inline bool even_odd(const Point2f& p, const VertexRing& ring) {
  return polygon_outline_contains_point(p, ring);
}

inline float dist_sq(const Point2f& a, const Point2f& b) {
  const float dx = a[0] - b[0], dy = a[1] - b[1];
  return dx * dx + dy * dy;
}

// Turn from `heading` to the direction from `from` to `to`, in [0, 2 pi).
inline float turn_key(float heading, const Point2f& from, const Point2f& to) {
  float k = std::fmod(heading - std::atan2(to[1] - from[1], to[0] - from[0]), kTwoPi);
  if (k < 0.0f) k += kTwoPi;
  return k;
}

using Shape = RegionGeometry::Shape;

// A box as the rectangle the area kernels take.
inline Rect4f rect4(const AxisBox& b) { return {b.min_x, b.max_x, b.min_y, b.max_y}; }

// An [x, y] pair of a request; none unless an array of at least two items.
inline std::optional<Point2f> pair_of(const common::JsonValue* v) {
  if (!v || !v->is_array()) return std::nullopt;
  const auto& a = std::get<common::JsonArray>(v->storage());
  if (a.size() < 2) return std::nullopt;
  return Point2f{cg_json_f32(&a[0]).value_or(0.0f), cg_json_f32(&a[1]).value_or(0.0f)};
}

// A finite float as a JSON number, anything else as null.
inline common::JsonValue real(float f) {
  return std::isfinite(f) ? common::JsonValue(static_cast<double>(f)) : common::JsonValue(nullptr);
}

// A JSON number as a 32-bit float; `fallback` for anything else.
inline float f32(const common::JsonValue* v, float fallback = 0.0f) {
  if (!v) return fallback;
  if (const auto* d = std::get_if<double>(&v->storage())) return static_cast<float>(*d);
  if (const auto* u = std::get_if<std::uint64_t>(&v->storage())) return static_cast<float>(*u);
  if (const auto* i = std::get_if<common::JsonNegInt>(&v->storage()))
    return static_cast<float>(i->value);
  return fallback;
}

inline std::optional<std::string> text(const common::JsonValue* v) {
  return common::json_opt_str(v);
}

}  // namespace kelm::cg::detail
