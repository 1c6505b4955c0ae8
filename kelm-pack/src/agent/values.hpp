#pragma once
// Typed access to the members of read request and registry records.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/common/json.hpp"
#include "kelm/pack/error.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::pack::agent {

// No count of molecules beyond this is planned; larger ones are refused
// rather than wrapped.
inline constexpr std::uint64_t kMaxMolecules = 2147483647u;

// A member that is present and not null.
inline const kelm::common::JsonValue* member(const kelm::common::JsonValue& v,
                                             std::string_view key) {
  const kelm::common::JsonValue* m = v.find(key);
  return m && !m->is_null() ? m : nullptr;
}

inline const kelm::common::JsonValue* member(const kelm::common::JsonValue* v,
                                             std::string_view key) {
  return v ? member(*v, key) : nullptr;
}

inline std::string text_of(const kelm::common::JsonValue* v) {
  if (v)
    if (const auto* s = std::get_if<std::string>(&v->storage())) return *s;
  return {};
}

inline std::optional<std::string> opt_text_of(const kelm::common::JsonValue* v) {
  if (v)
    if (const auto* s = std::get_if<std::string>(&v->storage())) return *s;
  return std::nullopt;
}

inline kelm::common::JsonValue opt_text_value(const std::optional<std::string>& s) {
  return s ? kelm::common::JsonValue(*s) : kelm::common::JsonValue();
}

inline std::vector<std::string> texts_of(const kelm::common::JsonValue* v) {
  std::vector<std::string> out;
  if (v)
    if (const auto* a = std::get_if<kelm::common::JsonArray>(&v->storage()))
      for (const auto& e : *a) out.push_back(text_of(&e));
  return out;
}

inline std::int64_t int_of(const kelm::common::JsonValue* v) {
  if (!v) return 0;
  if (const auto* u = std::get_if<std::uint64_t>(&v->storage()))
    return static_cast<std::int64_t>(*u);
  if (const auto* i = std::get_if<kelm::common::JsonNegInt>(&v->storage())) return i->value;
  return 0;
}

inline double number_of(const kelm::common::JsonValue* v) {
  if (!v) return 0.0;
  if (const auto* d = std::get_if<double>(&v->storage())) return *d;
  return static_cast<double>(int_of(v));
}

// A present numeric member; none when absent or null.
inline std::optional<double> opt_number_of(const kelm::common::JsonValue* v) {
  if (!v || v->is_null()) return std::nullopt;
  return number_of(v);
}

inline std::map<std::string, std::uint64_t> counts_of(const kelm::common::JsonValue* v) {
  std::map<std::string, std::uint64_t> out;
  if (v)
    if (const auto* o = std::get_if<kelm::common::JsonObject>(&v->storage()))
      for (const auto& [k, n] : *o)
        if (const auto* u = std::get_if<std::uint64_t>(&n.storage()))
          out[k] = *u;  // a repeated key keeps its last
  return out;
}

// An io error on a named file or folder: "<path>: <reason>", the path cut
// as messages quote values.
inline PackError pack_path_io_error(std::string_view path, std::string_view reason) {
  return PackError::io(sylo::core::capped_value(path) + ": " + std::string(reason));
}

// Before the first write every file a request names is an input: a read
// failure there is the request's fault, not an output write failure.
inline PackError pack_input_read_error(const PackError& e) {
  if (e.kind() != PackError::Kind::Io) return e;
  return PackError::invalid_config("failed to read input: " + e.message());
}

}  // namespace kelm::pack::agent
