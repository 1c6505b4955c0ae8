#pragma once
// Small accessors over JsonValue shared by the tools' request readers and
// document builders.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kelm/common/json.hpp"

namespace kelm::common {

inline JsonValue json_obj(JsonObject o) { return JsonValue(std::move(o)); }

// The text a value holds; null when there is no value or it is not a string.
inline const std::string* json_str(const JsonValue* v) {
  return v ? std::get_if<std::string>(&v->storage()) : nullptr;
}
inline std::string json_str_or(const JsonValue* v, std::string fallback = {}) {
  if (const std::string* s = json_str(v)) return *s;
  return fallback;
}
inline std::optional<std::string> json_opt_str(const JsonValue* v) {
  if (const std::string* s = json_str(v)) return *s;
  return std::nullopt;
}

// Replaces the value of the first member named key, or appends the member.
inline void json_set_member(JsonObject& o, std::string_view key, JsonValue value) {
  for (auto& m : o)
    if (m.first == key) {
      m.second = std::move(value);
      return;
    }
  o.emplace_back(std::string(key), std::move(value));
}

}  // namespace kelm::common
