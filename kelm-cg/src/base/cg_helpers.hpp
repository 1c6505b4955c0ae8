#pragma once
// Small helpers shared by several sources of this library.

#include <initializer_list>
#include <limits>
#include <optional>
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

}  // namespace kelm::cg::detail
