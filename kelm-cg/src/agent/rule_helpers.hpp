#pragma once
// Readers and tests shared by the agent's request rules. A member that is
// absent or null counts as absent; blank means empty after trimming Unicode
// white space; enumerated words compare byte for byte.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/cg/agent/gate.hpp"
#include "kelm/common/json.hpp"
#include "kelm/common/unicode_text.hpp"

namespace kelm::cg::rules {

using common::JsonArray;
using common::JsonObject;
using common::JsonValue;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

inline const JsonValue* member(const JsonValue* object, std::string_view key) {
  if (!object) return nullptr;
  const JsonValue* v = object->find(key);
  return v && !v->is_null() ? v : nullptr;
}
inline const JsonValue* member(const JsonValue& object, std::string_view key) {
  return member(&object, key);
}

inline const std::string* text(const JsonValue* object, std::string_view key) {
  const JsonValue* v = member(object, key);
  return v ? std::get_if<std::string>(&v->storage()) : nullptr;
}
inline const std::string* text(const JsonValue& object, std::string_view key) {
  return text(&object, key);
}

inline bool blank(std::string_view s) { return common::unicode_trim(s).empty(); }

// Present and blank.
inline bool given_blank(const JsonValue& object, std::string_view key) {
  const std::string* t = text(object, key);
  return t && blank(*t);
}
// Absent or blank.
inline bool missing_or_blank(const JsonValue& object, std::string_view key) {
  const std::string* t = text(object, key);
  return !t || blank(*t);
}

inline bool is_one_of(const std::string* word, std::initializer_list<std::string_view> accepted) {
  if (!word) return false;
  for (std::string_view a : accepted)
    if (*word == a) return true;
  return false;
}
// An optional word that is present and not one of `accepted`.
inline bool given_not_one_of(const JsonValue& object, std::string_view key,
                             std::initializer_list<std::string_view> accepted) {
  const JsonValue* v = member(object, key);
  return v && !is_one_of(std::get_if<std::string>(&v->storage()), accepted);
}

inline std::optional<double> number_of(const JsonValue& v) {
  if (const auto* d = std::get_if<double>(&v.storage())) return *d;
  if (const auto* u = std::get_if<std::uint64_t>(&v.storage())) return static_cast<double>(*u);
  if (const auto* n = std::get_if<common::JsonNegInt>(&v.storage()))
    return static_cast<double>(n->value);
  return std::nullopt;
}
inline std::optional<double> number(const JsonValue& object, std::string_view key) {
  const JsonValue* v = member(object, key);
  return v ? number_of(*v) : std::nullopt;
}
inline std::optional<std::uint64_t> count(const JsonValue& object, std::string_view key) {
  const JsonValue* v = member(object, key);
  if (!v) return std::nullopt;
  if (const auto* u = std::get_if<std::uint64_t>(&v->storage())) return *u;
  return std::nullopt;
}
inline bool flag(const JsonValue& object, std::string_view key) {
  const JsonValue* v = member(object, key);
  const bool* b = v ? std::get_if<bool>(&v->storage()) : nullptr;
  return b && *b;
}
inline const JsonArray* list(const JsonValue& object, std::string_view key) {
  const JsonValue* v = member(object, key);
  return v ? std::get_if<JsonArray>(&v->storage()) : nullptr;
}
inline std::size_t list_size(const JsonValue& object, std::string_view key) {
  const JsonArray* a = list(object, key);
  return a ? a->size() : 0;
}

// Rejects zero of either sign, negatives, infinities and NaN.
inline bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }
// Rejects negatives, infinities and NaN; both zeros pass.
inline bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }

// A present number that is not finite and greater than zero.
inline bool given_not_finite_positive(const JsonValue& object, std::string_view key) {
  auto v = number(object, key);
  return v && !finite_positive(*v);
}
// A present count of 0.
inline bool given_zero(const JsonValue& object, std::string_view key) {
  auto v = count(object, key);
  return v && *v == 0;
}

// The members of a map-valued member in ascending byte order of their keys.
inline std::vector<const common::JsonMember*> sorted_entries(const JsonValue& object,
                                                             std::string_view key) {
  std::vector<const common::JsonMember*> out;
  const JsonValue* v = member(object, key);
  const JsonObject* o = v ? std::get_if<JsonObject>(&v->storage()) : nullptr;
  if (!o) return out;
  for (const auto& m : *o) out.push_back(&m);
  std::stable_sort(out.begin(), out.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

}  // namespace kelm::cg::rules
