#pragma once
// Lenient readers of request members and small JSON array builders shared by
// every CG step.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/common/json.hpp"

namespace kelm::cg {

// A present, non-null member of an object, else nullptr.
const common::JsonValue* cg_json_member(const common::JsonValue* object, std::string_view key);
inline const common::JsonValue* cg_json_member(const common::JsonValue& object,
                                               std::string_view key) {
  return cg_json_member(&object, key);
}
// A number as a 32-bit float, a text, or an array member (empty when absent).
std::optional<float> cg_json_f32(const common::JsonValue* value);
std::optional<std::string> cg_json_text(const common::JsonValue* value);
// The member's boolean, or fallback when it is absent, null or not a boolean.
[[nodiscard]] bool cg_json_flag(const common::JsonValue& object, std::string_view key,
                                bool fallback = false);
const common::JsonArray& cg_json_list(const common::JsonValue& object, std::string_view key);
// JSON arrays of indices and of texts.
common::JsonValue cg_json_index_array(const std::vector<std::uint64_t>& values);
common::JsonValue cg_json_text_array(const std::vector<std::string>& values);

}  // namespace kelm::cg
