/*
 * Turns pack request data into JsonValue form and normalises it on the way. In the copy helpers a
 * non-finite number becomes null, and object members pass through a std::map, which sorts keys and
 * drops repeats; pack_json_value_copy and pack_json_object_copy call each other to carry this
 * through nested data. Absent optionals are written as null, and the one reader does the reverse,
 * giving an empty optional for a null literal.
 */
#include "kelm/pack/json_values.hpp"

#include <cmath>

#include "kelm/common/json_record.hpp"
#include "kelm/pack/agent.hpp"

namespace kelm::pack::agent {

using namespace kelm::common;

namespace {

// Indexed by the number in OpenEnumValue::known, so the order is part of the mapping: 2 gives
// block_copolymer. A name inserted in the middle would shift the ones after it.
constexpr std::string_view kTargetModes[] = {
    "linear_homopolymer", "linear_sequence_polymer", "block_copolymer", "random_copolymer",
    "star_polymer",       "branched_polymer",        "polymer_graph"};

JsonValue records_value(const JsonRecordSpec& spec, const JsonArray& list) {
  JsonArray out;
  for (const auto& r : list) {
    auto v = json_record_to_value(spec, r);
    // An entry that cannot be converted by the spec is kept through json_sorted, so the output has
    // as many entries as the input.
    out.push_back(v ? std::move(*v) : json_sorted(r));
  }
  return JsonValue(std::move(out));
}

}  // namespace

JsonValue json_value_from_f32x3(const std::array<float, 3>& v) {
  JsonArray out;
  for (float f : v)
    out.push_back(std::isfinite(f) ? JsonValue(static_cast<double>(f)) : JsonValue(nullptr));
  return JsonValue(std::move(out));
}

JsonValue pack_json_value_copy(const JsonValue& v) {
  const auto& s = v.storage();
  if (const auto* d = std::get_if<double>(&s))
    return std::isfinite(*d) ? JsonValue(*d) : JsonValue(nullptr);
  if (const auto* a = std::get_if<JsonArray>(&s)) {
    JsonArray out;
    for (const auto& e : *a) out.push_back(pack_json_value_copy(e));
    return JsonValue(std::move(out));
  }
  if (const auto* o = std::get_if<JsonObject>(&s)) {
    // Members b:1, a:2, b:3 come out as a:2, b:3.
    std::map<std::string, JsonValue> m;
    for (const auto& [k, e] : *o) m[k] = e;  // a repeated key keeps its last value
    return pack_json_object_copy(m);
  }
  return v;
}

JsonValue pack_json_object_copy(const std::map<std::string, JsonValue>& members) {
  JsonObject out;
  for (const auto& [k, e] : members) out.emplace_back(k, pack_json_value_copy(e));
  return JsonValue(std::move(out));
}

JsonValue pack_target_mode_value(const rules::OpenEnumValue& mode) {
  // A number past the end of the table falls back to the text, just as an unknown mode does.
  if (mode.known && *mode.known < std::size(kTargetModes))
    return JsonValue(std::string(kTargetModes[*mode.known]));
  return JsonValue(mode.text);
}

JsonValue pack_json_string_value(const std::string& s) { return JsonValue(s); }
JsonValue pack_json_str_value(std::string_view s) { return JsonValue(std::string(s)); }
JsonValue pack_json_optional_str_value(std::optional<std::string_view> s) {
  return s ? JsonValue(std::string(*s)) : JsonValue(nullptr);
}

JsonValue pack_count_map_value(std::optional<std::map<std::string, std::uint64_t>> counts) {
  if (!counts) return JsonValue(nullptr);
  JsonObject out;
  for (const auto& [k, n] : *counts) out.emplace_back(k, JsonValue(n));
  return JsonValue(std::move(out));
}

JsonValue pack_custom_salts_value(JsonArray salts) {
  return records_value(kCustomSaltRequest, salts);
}
JsonValue pack_custom_ions_value(JsonArray ions) {
  return records_value(kCustomIonSpeciesRequest, ions);
}
JsonValue pack_component_requests_value(std::optional<JsonArray> components) {
  if (!components) return JsonValue(nullptr);
  return records_value(kComponentRequest, *components);
}

JsonReadResult<std::optional<JsonValue>> pack_de_optional_json_value(JsonTextReader& r) {
  auto c = r.peek();
  if (!c) return std::unexpected(r.error_here("EOF while parsing a value"));
  // Among JSON values only null starts with n, so one peeked character picks the branch without
  // consuming input.
  if (*c != 'n') {
    auto v = r.parse_value();
    if (!v) return std::unexpected(v.error());
    return std::optional<JsonValue>(std::move(*v));
  }
  auto v = r.parse_value();  // the literal null, or the reader's error for a broken one
  if (!v) return std::unexpected(v.error());
  return std::optional<JsonValue>();
}

}  // namespace kelm::pack::agent
