/*
 * Reads typed values out of JSON members and packs index and text lists back into arrays. Lookups
 * go through cg_json_member, which makes null count as absent, and a value of the wrong type leads
 * to a fallback or an empty result instead of an error.
 */
#include "kelm/cg/base/json_fields.hpp"

#include <variant>

#include "kelm/common/json_access.hpp"

namespace kelm::cg {

using common::JsonValue;

// Integers beyond 24 bits can lose precision: 16777217 becomes 16777216.
std::optional<float> cg_json_f32(const JsonValue* v) {
  if (!v) return std::nullopt;
  if (const auto* d = std::get_if<double>(&v->storage())) return static_cast<float>(*d);
  if (const auto* u = std::get_if<std::uint64_t>(&v->storage())) return static_cast<float>(*u);
  if (const auto* n = std::get_if<common::JsonNegInt>(&v->storage()))
    return static_cast<float>(n->value);
  return std::nullopt;
}

std::optional<std::string> cg_json_text(const JsonValue* v) { return common::json_opt_str(v); }

bool cg_json_flag(const JsonValue& object, std::string_view key, bool fallback) {
  // A member that is present but not a boolean also yields the fallback, so the number 1 does not
  // count as true.
  if (const JsonValue* m = cg_json_member(&object, key))
    if (const auto* b = std::get_if<bool>(&m->storage())) return *b;
  return fallback;
}

const common::JsonArray& cg_json_list(const JsonValue& object, std::string_view key) {
  // The list is returned by reference, so the empty one must outlive the call. A found list
  // belongs to object and is valid only as long as that is.
  static const common::JsonArray kEmpty;
  const JsonValue* m = cg_json_member(&object, key);
  const auto* a = m ? std::get_if<common::JsonArray>(&m->storage()) : nullptr;
  return a ? *a : kEmpty;
}

JsonValue cg_json_index_array(const std::vector<std::uint64_t>& values) {
  common::JsonArray a;
  a.reserve(values.size());
  for (std::uint64_t i : values) a.emplace_back(i);
  return JsonValue(std::move(a));
}

JsonValue cg_json_text_array(const std::vector<std::string>& values) {
  common::JsonArray a;
  a.reserve(values.size());
  for (const auto& s : values) a.emplace_back(s);
  return JsonValue(std::move(a));
}

const JsonValue* cg_json_member(const JsonValue* object, std::string_view key) {
  if (!object) return nullptr;
  const JsonValue* v = object->find(key);
  return (v && !v->is_null()) ? v : nullptr;
}

}  // namespace kelm::cg
