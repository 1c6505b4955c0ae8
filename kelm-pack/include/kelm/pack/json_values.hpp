#pragma once
// Small builders of JSON values for the packing side: vectors, texts, count
// maps, request lists and target modes; copies that turn non-finite floats
// into null; and an optional free value read from JSON text.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kelm/common/json_read.hpp"
#include "kelm/common/json_rules.hpp"

namespace kelm::pack::agent {

using kelm::common::JsonArray;
using kelm::common::JsonValue;

// Each finite float widened to 64 bits, each other one null.
JsonValue json_value_from_f32x3(const std::array<float, 3>& v);
// A fresh copy: non-negative integers unsigned, non-finite floats null, keys
// in ascending byte order.
JsonValue pack_json_value_copy(const JsonValue& v);
JsonValue pack_json_object_copy(const std::map<std::string, JsonValue>& members);
// A polymer target mode: the known name at its position, else the custom text.
JsonValue pack_target_mode_value(const kelm::common::rules::OpenEnumValue& mode);
JsonValue pack_json_string_value(const std::string& s);
JsonValue pack_json_str_value(std::string_view s);
JsonValue pack_json_optional_str_value(std::optional<std::string_view> s);
JsonValue pack_count_map_value(std::optional<std::map<std::string, std::uint64_t>> counts);
// Request lists (read records) as arrays of key-ordered objects; none gives null.
JsonValue pack_custom_salts_value(JsonArray salts);
JsonValue pack_custom_ions_value(JsonArray ions);
JsonValue pack_component_requests_value(std::optional<JsonArray> components);
// The literal null gives none; any other value is read whole.
[[nodiscard]] kelm::common::JsonReadResult<std::optional<JsonValue>> pack_de_optional_json_value(
    kelm::common::JsonTextReader& r);

}  // namespace kelm::pack::agent
