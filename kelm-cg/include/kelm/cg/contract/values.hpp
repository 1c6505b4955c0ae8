#pragma once
// Small value services of the CG code: ordered index sets and the JSON value
// builders of its document conversions.

#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/common/json.hpp"

namespace kelm::cg {

// Atom indices ascending, repeats removed.
inline std::set<std::uint64_t> sorted_index_set(std::span<const std::uint64_t> indices) {
  return {indices.begin(), indices.end()};
}

// Index tuples in lexicographic order (a prefix before its extensions), repeats removed.
using IndexTupleSet = std::set<std::vector<std::uint64_t>>;

// Appends a 32-bit float, widened; a non-finite one as null.
inline void cg_json_push_f32(common::JsonArray& array, float value) {
  if (std::isfinite(value))
    array.emplace_back(static_cast<double>(value));
  else
    array.emplace_back(nullptr);
}

// Adds `key` with the value, or null when there is none.
inline void cg_json_optional_field(common::JsonObject& object, std::string_view key,
                                   std::optional<common::JsonValue> value) {
  object.emplace_back(std::string(key), value ? std::move(*value) : common::JsonValue(nullptr));
}

}  // namespace kelm::cg
