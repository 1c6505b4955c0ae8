/*
 * Reads one JSON value at a time from a Reader into a string, boolean, number or open enum,
 * refusing values of the wrong kind or range. Most readers go through leaf, which parses the value
 * whole and remembers where it began, then choose by the alternative the value holds. Failures
 * come back in the result for the caller to pass on, while skipped keys are only noted in a shared
 * collector.
 */
#include "kelm/common/json_rules.hpp"

#include <fmt/format.h>

#include "kelm/common/json_record.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::common::rules {

void note_skipped_key(std::string_view key) {
  // With no collector set, skipped keys go unrecorded.
  if (!t_skipped_keys) return;
  std::string path;
  for (const std::string& seg : t_skipped_keys->at) {
    // Index segments attach without a dot: `a`, `[0]`, `b` give `a[0].b`.
    if (!path.empty() && seg.front() != '[') path += '.';
    path += seg;
  }
  t_skipped_keys->told.push_back((path.empty() ? std::string() : path + ": ") + "unknown key `" +
                                 std::string(sylo::core::capped_value(key)) + "`, ignored");
}


std::unexpected<JsonReadError> type_error(Reader& r, std::size_t at, const JsonValue& found,
                                          std::string_view expected) {
  return fail(r.error_at(
      at, fmt::format("invalid type: {}, expected {}", json_found_text(found),
                      json_type_words(expected))));
}

// Returns the value with its starting offset, because the reader has moved past it by the time a
// caller finds the kind or range wrong.
Res<std::pair<JsonValue, std::size_t>> leaf(Reader& r) {
  r.peek();
  const std::size_t at = r.offset();
  auto v = r.parse_value();
  if (!v) return fail(v.error());
  return std::make_pair(std::move(*v), at);
}

Res<std::string> read_string(Reader& r) {
  // Anything but a string is still parsed in full, so malformed input reports its own parse error
  // and well-formed input is named in the type error.
  if (r.peek() == '"') return r.parse_string();
  auto l = leaf(r);
  if (!l) return fail(l.error());
  return type_error(r, l->second, l->first, "a string");
}

Res<bool> read_bool(Reader& r) {
  auto l = leaf(r);
  if (!l) return fail(l.error());
  if (const auto* b = std::get_if<bool>(&l->first.storage())) return *b;
  return type_error(r, l->second, l->first, "a boolean");
}

Res<std::uint64_t> read_unsigned(Reader& r, std::string_view type, std::uint64_t max) {
  const std::string_view name = json_type_words(type);
  auto l = leaf(r);
  if (!l) return fail(l.error());
  const auto& s = l->first.storage();
  if (const auto* u = std::get_if<std::uint64_t>(&s)) {
    if (*u > max)
      return fail(
          r.error_at(l->second, fmt::format("invalid value: integer `{}`, expected {}", *u, name)));
    return *u;
  }
  // Negative integers are stored as a separate alternative, so they get a range message here, not
  // a type error.
  if (const auto* i = std::get_if<JsonNegInt>(&s))
    return fail(r.error_at(
        l->second, fmt::format("invalid value: integer `{}`, expected {}", i->value, name)));
  return type_error(r, l->second, l->first, name);
}

Res<std::int64_t> read_signed(Reader& r, std::string_view type, std::int64_t min,
                              std::int64_t max) {
  const std::string_view name = json_type_words(type);
  auto l = leaf(r);
  if (!l) return fail(l.error());
  const auto& s = l->first.storage();
  if (const auto* u = std::get_if<std::uint64_t>(&s)) {
    // The cast needs a max that is not negative. With a max of 127, 128 is refused here; min is
    // checked only for negative input.
    if (*u > static_cast<std::uint64_t>(max))
      return fail(
          r.error_at(l->second, fmt::format("invalid value: integer `{}`, expected {}", *u, name)));
    return static_cast<std::int64_t>(*u);
  }
  if (const auto* i = std::get_if<JsonNegInt>(&s)) {
    if (i->value < min)
      return fail(r.error_at(
          l->second, fmt::format("invalid value: integer `{}`, expected {}", i->value, name)));
    return i->value;
  }
  return type_error(r, l->second, l->first, name);
}

Res<float> read_f32(Reader& r) {
  auto l = leaf(r);
  if (!l) return fail(l.error());
  const auto& s = l->first.storage();
  // Integers are accepted too, so `3` reads as 3.0f; large ones round to the nearest float steps.
  if (const auto* u = std::get_if<std::uint64_t>(&s)) return static_cast<float>(*u);
  if (const auto* i = std::get_if<JsonNegInt>(&s)) return static_cast<float>(i->value);
  if (const auto* d = std::get_if<double>(&s)) return static_cast<float>(*d);
  return type_error(r, l->second, l->first, "f32");
}

Res<JsonValue> read_any(Reader& r) { return r.parse_value(); }

Res<OpenEnumValue> read_open_enum(Reader& r, std::string_view type,
                                  const std::vector<std::string_view>& names) {
  auto l = leaf(r);
  if (!l) return fail(l.error());
  auto known = [&](std::string_view t) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == t) return i;
    return std::nullopt;
  };
  const auto& s = l->first.storage();
  // An unlisted string is not an error: its text is kept with an empty index.
  if (const auto* str = std::get_if<std::string>(&s)) return OpenEnumValue{known(*str), *str};
  // `{"x": null}` reads like `"x"`, but only when x is listed; an unlisted name in this form is
  // refused.
  if (const auto* obj = std::get_if<JsonObject>(&s))
    if (obj->size() == 1 && obj->front().second.is_null())
      if (auto k = known(obj->front().first)) return OpenEnumValue{k, obj->front().first};
  static const std::string forms[] = {"a string", "an object of one name whose value is null"};
  (void)type;
  return fail(r.error_here(json_forms_refusal(forms)));
}

}  // namespace kelm::common::rules
