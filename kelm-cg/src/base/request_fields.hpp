#pragma once
// Typed reads of optional request members (absent or null read as none).

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "kelm/cg/base/json_fields.hpp"
#include "kelm/common/json.hpp"

namespace kelm::cg::detail {

inline const std::string* opt_string(const common::JsonValue* object, std::string_view key) {
  const common::JsonValue* v = cg_json_member(object, key);
  return v ? std::get_if<std::string>(&v->storage()) : nullptr;
}

inline std::optional<bool> opt_bool(const common::JsonValue* object, std::string_view key) {
  const common::JsonValue* v = cg_json_member(object, key);
  if (const bool* b = v ? std::get_if<bool>(&v->storage()) : nullptr) return *b;
  return std::nullopt;
}

inline std::optional<std::uint64_t> opt_u64(const common::JsonValue* object, std::string_view key) {
  const common::JsonValue* v = cg_json_member(object, key);
  if (const auto* u = v ? std::get_if<std::uint64_t>(&v->storage()) : nullptr) return *u;
  return std::nullopt;
}

inline common::JsonValue string_or_null(const std::string* s) {
  return s ? common::JsonValue(*s) : common::JsonValue(nullptr);
}

// The array member `key` of an object; empty when absent or not an array.
inline std::span<const common::JsonValue> list(const common::JsonValue& v, std::string_view key) {
  const common::JsonValue* m = cg_json_member(v, key);
  if (const auto* a = m ? std::get_if<common::JsonArray>(&m->storage()) : nullptr) return *a;
  return {};
}

// Members in ascending key order, as every document of the mappers is held.
inline common::JsonValue sorted_object(common::JsonObject members) {
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return common::JsonValue(std::move(members));
}

}  // namespace kelm::cg::detail
