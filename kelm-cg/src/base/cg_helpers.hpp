#pragma once
// Small helpers shared by several sources of this library.

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelm/common/json.hpp"
#include "sylo/core/ascii.hpp"

namespace kelm::cg::detail {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

using sylo::core::ascii_lower;

// JSON values of the documents.
inline common::JsonValue f32(float f) { return common::JsonValue(static_cast<double>(f)); }
inline common::JsonValue otext(const std::optional<std::string>& s) {
  return s ? common::JsonValue(*s) : common::JsonValue(nullptr);
}
inline common::JsonValue texts(std::initializer_list<std::string_view> items) {
  common::JsonArray out;
  for (std::string_view s : items) out.emplace_back(s);
  return common::JsonValue(std::move(out));
}
inline common::JsonValue d_external() { return common::JsonValue("external"); }
inline common::JsonValue f64_list(std::span<const double> v) {
  common::JsonArray a;
  a.reserve(v.size());
  for (double x : v) a.emplace_back(x);
  return common::JsonValue(std::move(a));
}

// A JSON number as a double; none when absent or not a number.
inline std::optional<double> json_number(const common::JsonValue* v) {
  if (!v) return std::nullopt;
  if (const auto* d = std::get_if<double>(&v->storage())) return *d;
  if (const auto* u = std::get_if<std::uint64_t>(&v->storage())) return static_cast<double>(*u);
  if (const auto* n = std::get_if<common::JsonNegInt>(&v->storage()))
    return static_cast<double>(n->value);
  return std::nullopt;
}

// A JSON number as a double; NaN when absent or not a number.
inline double f64_from(const common::JsonValue* v) {
  return json_number(v).value_or(std::numeric_limits<double>::quiet_NaN());
}

}  // namespace kelm::cg::detail
