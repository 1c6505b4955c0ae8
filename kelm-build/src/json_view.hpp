/*
 * Reads typed values out of a parsed JSON tree and turns a missing, null or wrongly typed member
 * into nullptr, nullopt or something empty instead of an error. The typed readers go through at(),
 * which accepts a null parent, so nested members can be followed without a check at each level.
 * Pointers, references and string views in the results refer to the tree itself, which must
 * outlive them unchanged.
 */
#pragma once
// Read access to the members of read request and bundle records (JsonValue
// objects): absent members and members of another kind read as absent.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/common/json.hpp"

namespace kelm::build::view {

using kelm::common::JsonArray;
using kelm::common::JsonObject;
using kelm::common::JsonValue;

// A null parent, a parent that is no object and a member set to JSON null all give nullptr, so
// callers cannot tell an explicit null from a missing key.
inline const JsonValue* at(const JsonValue* v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  const JsonValue* m = v->find(key);
  return m && !m->is_null() ? m : nullptr;
}
inline const JsonValue* at(const JsonValue& v, std::string_view key) { return at(&v, key); }

inline const std::string* str(const JsonValue* v) {
  return v ? std::get_if<std::string>(&v->storage()) : nullptr;
}
inline std::optional<std::string_view> opt_text(const JsonValue* v, std::string_view key) {
  if (const std::string* s = str(at(v, key))) return std::string_view(*s);
  return std::nullopt;
}
inline std::optional<std::string_view> opt_text(const JsonValue& v, std::string_view key) {
  return opt_text(&v, key);
}
// A missing member and an empty string look alike here; use opt_text where the difference matters.
inline std::string_view text(const JsonValue* v, std::string_view key) {
  return opt_text(v, key).value_or("");
}
inline std::string_view text(const JsonValue& v, std::string_view key) { return text(&v, key); }

// Reads a number stored as an unsigned integer and nothing else: one stored as a negative integer
// or as a double gives nullopt.
inline std::optional<std::uint64_t> opt_u64(const JsonValue* v, std::string_view key) {
  const JsonValue* m = at(v, key);
  if (const auto* u = m ? std::get_if<std::uint64_t>(&m->storage()) : nullptr) return *u;
  return std::nullopt;
}
inline std::optional<std::uint64_t> opt_u64(const JsonValue& v, std::string_view key) {
  return opt_u64(&v, key);
}

// Takes doubles and both integer kinds. Integers beyond 2^53 may be rounded by the conversion.
inline std::optional<double> opt_num(const JsonValue* v, std::string_view key) {
  const JsonValue* m = at(v, key);
  if (!m) return std::nullopt;
  if (const auto* d = std::get_if<double>(&m->storage())) return *d;
  if (const auto* u = std::get_if<std::uint64_t>(&m->storage())) return static_cast<double>(*u);
  if (const auto* i = std::get_if<kelm::common::JsonNegInt>(&m->storage()))
    return static_cast<double>(i->value);
  return std::nullopt;
}

// The fallback is a static empty array, so the reference stays valid when the member is missing;
// has_array tells a missing array from an empty one.
inline const JsonArray& arr(const JsonValue* v, std::string_view key) {
  static const JsonArray empty;
  const JsonValue* m = at(v, key);
  const auto* a = m ? std::get_if<JsonArray>(&m->storage()) : nullptr;
  return a ? *a : empty;
}
inline const JsonArray& arr(const JsonValue& v, std::string_view key) { return arr(&v, key); }
inline bool has_array(const JsonValue* v, std::string_view key) {
  const JsonValue* m = at(v, key);
  return m && m->is_array();
}

inline const JsonObject& obj(const JsonValue* v, std::string_view key) {
  static const JsonObject empty;
  const JsonValue* m = at(v, key);
  const auto* o = m ? std::get_if<JsonObject>(&m->storage()) : nullptr;
  return o ? *o : empty;
}
inline const JsonObject& obj(const JsonValue& v, std::string_view key) { return obj(&v, key); }

// The last member of that name (a repeated key keeps its last value).
inline const JsonValue* lookup(const JsonObject& o, std::string_view key) {
  for (auto it = o.rbegin(); it != o.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

// Members in ascending byte order of their keys, a repeated key once.
inline std::vector<std::pair<std::string_view, const JsonValue*>> sorted_members(
    const JsonObject& o) {
  std::vector<std::pair<std::string_view, const JsonValue*>> out;
  out.reserve(o.size());
  for (const auto& m : o) out.emplace_back(m.first, &m.second);
  // The sort must be stable: equal keys stay in input order, so the loop below can overwrite an
  // entry with its later duplicate and end with the last value, as lookup does.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string_view, const JsonValue*>> unique;
  unique.reserve(out.size());
  for (auto& m : out) {
    if (!unique.empty() && unique.back().first == m.first)
      unique.back() = m;
    else
      unique.push_back(m);
  }
  return unique;
}

inline std::vector<std::string> text_list(const JsonArray& a) {
  std::vector<std::string> out;
  out.reserve(a.size());
  for (const auto& v : a)
    if (const std::string* s = str(&v)) out.push_back(*s);
  return out;
}

}  // namespace kelm::build::view
