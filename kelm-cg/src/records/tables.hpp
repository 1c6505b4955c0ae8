/*
 * Builds field specs and JSON types at compile time, so that a record's table can be written as
 * one short call per member. The helpers keep the address of the type they are given, so that type
 * must be a named constant with static storage, like the ones at the end; a temporary would leave
 * a dangling pointer. Being inline, each of those constants is a single object across all
 * translation units.
 */
#pragma once
// Shorthands for writing the CG field tables.

#include <string_view>

#include "kelm/common/json.hpp"
#include "kelm/common/json_record.hpp"

namespace kelm::cg::tables {

using common::JsonArray;
using common::JsonFieldSpec;
using common::JsonKeyPolicy;
using common::JsonObject;
using common::JsonPresence;
using common::JsonRecordSpec;
using common::JsonType;
using common::JsonValue;
using common::kJsonAny;
using common::kJsonBool;
using common::kJsonF32;
using common::kJsonF64;
using common::kJsonI32;
using common::kJsonI64;
using common::kJsonString;
using common::kJsonU64;
using common::kJsonUsize;

constexpr JsonFieldSpec req(std::string_view key, const JsonType& t) { return {key, &t}; }
constexpr JsonFieldSpec opt(std::string_view key, const JsonType& t) {
  return {key, &t, JsonPresence::Optional};
}
// The default is passed as a function, so the table stays constexpr while the value itself is
// built at run time. d_empty_list and d_empty_map have the signature needed here.
constexpr JsonFieldSpec def(std::string_view key, const JsonType& t, JsonValue (*d)()) {
  return {key, &t, JsonPresence::Defaulted, d};
}
// Optional, and always written: null when absent or not finite.
constexpr JsonFieldSpec nullable(std::string_view key, const JsonType& t) {
  // The four flags are positional; this set differs from opt_elem in the last two.
  return {key, &t, JsonPresence::Optional, nullptr, true, true, false, true};
}

// Optional, but its element must stand in the array form (null allowed).
constexpr JsonFieldSpec opt_elem(std::string_view key, const JsonType& t) {
  return {key, &t, JsonPresence::Optional, nullptr, true, true, true, false};
}
// The same, and written as null when absent.
constexpr JsonFieldSpec nullable_elem(std::string_view key, const JsonType& t) {
  // Combines the two helpers: the third flag comes from opt_elem, the fourth from nullable.
  return {key, &t, JsonPresence::Optional, nullptr, true, true, true, true};
}

inline JsonValue d_empty_list() { return JsonValue(JsonArray{}); }
inline JsonValue d_empty_map() { return JsonValue(JsonObject{}); }

inline constexpr JsonType kStringList = common::json_list_type(kJsonString);
inline constexpr JsonType kF32x2 = common::json_fixed_type(kJsonF32, 2);
inline constexpr JsonType kF32x3 = common::json_fixed_type(kJsonF32, 3);
inline constexpr JsonType kF64List = common::json_list_type(kJsonF64);
inline constexpr JsonType kF64Map = common::json_map_type(kJsonF64);
inline constexpr JsonType kU64List = common::json_list_type(kJsonU64);
inline constexpr JsonType kU64x2 = common::json_fixed_type(kJsonU64, 2);
inline constexpr JsonType kU64x2List = common::json_list_type(kU64x2);
inline constexpr JsonType kUsizeList = common::json_list_type(kJsonUsize);
inline constexpr JsonType kUsizeListList = common::json_list_type(kUsizeList);
inline constexpr JsonType kUsizex2 = common::json_fixed_type(kJsonUsize, 2);
inline constexpr JsonType kUsizex2List = common::json_list_type(kUsizex2);

}  // namespace kelm::cg::tables
