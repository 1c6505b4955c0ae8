#pragma once
// Reading typed records straight from JSON text: the rules every record
// reader of the packer and the topology graph shares (object and positional
// forms, unknown keys skipped, duplicates, missing fields, short arrays) and
// the value readers with their messages.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/common/json_read.hpp"

namespace kelm::common::rules {

using Reader = JsonTextReader;
template <typename T>
using Res = JsonReadResult<T>;

inline std::unexpected<JsonReadError> fail(JsonReadError e) {
  return std::unexpected(std::move(e));
}

// "invalid type: {found}, expected {expected}" at the value's start.
std::unexpected<JsonReadError> type_error(Reader& r, std::size_t at, const JsonValue& found,
                                          std::string_view expected);

// A whole value with the offset where it starts.
Res<std::pair<JsonValue, std::size_t>> leaf(Reader& r);

Res<std::string> read_string(Reader& r);
Res<bool> read_bool(Reader& r);
// Unsigned integers up to `max`; `name` is the kind in messages ("usize", "u64", "u8", "u32").
Res<std::uint64_t> read_unsigned(Reader& r, std::string_view name, std::uint64_t max = UINT64_MAX);
Res<std::int64_t> read_signed(Reader& r, std::string_view name, std::int64_t min, std::int64_t max);
inline Res<std::int32_t> read_i32(Reader& r) {
  auto v = read_signed(r, "i32", INT32_MIN, INT32_MAX);
  if (!v) return fail(v.error());
  return static_cast<std::int32_t>(*v);
}
inline Res<std::uint64_t> read_usize(Reader& r) { return read_unsigned(r, "usize"); }
// Any number, rounded to the nearest 32-bit float (beyond its range: infinite).
Res<float> read_f32(Reader& r);
Res<JsonValue> read_any(Reader& r);

// The keys records skip, for a reader that names them: while a sink is set
// on the thread, each as "<record>: unknown key `<key>`, ignored", the
// record by the fields and elements that hold it ("structures[0]").
struct SkippedKeys {
  std::vector<std::string> told;
  std::vector<std::string> at;  // the fields and elements being read
};
inline thread_local SkippedKeys* t_skipped_keys = nullptr;

// Notes `key` skipped in the record being read, where a sink is set.
void note_skipped_key(std::string_view key);

// Keeps `segment` ("structures", "[0]") on the sink's path while `read` runs.
template <typename F>
auto reading_at(std::string segment, F&& read) -> decltype(read()) {
  if (!t_skipped_keys) return read();
  t_skipped_keys->at.push_back(std::move(segment));
  auto v = read();
  t_skipped_keys->at.pop_back();
  return v;
}

// Walks an object (the next value must be '{'): member(key) reads or skips
// each value in document order.
template <typename F>
Res<void> for_each_member(Reader& r, F&& member) {
  if (auto e = r.enter('{'); !e) return fail(e.error());
  auto n = r.peek();
  if (!n) return fail(r.error_here("EOF while parsing an object"));
  if (*n == '}') {
    r.bump();
  } else {
    for (;;) {
      auto key = r.member_key();
      if (!key) return fail(key.error());
      if (auto v = member(std::move(*key)); !v) return fail(v.error());
      auto more = r.next_in('}', "EOF while parsing an object");
      if (!more) return fail(more.error());
      if (!*more) break;
    }
  }
  r.leave();
  return {};
}

// Walks an array (the next value must be '['): element(i) reads element i.
// A further element after `limit` of them is "trailing characters".
// Returns the number of elements.
template <typename F>
Res<std::size_t> for_each_element(Reader& r, F&& element, std::size_t limit = SIZE_MAX) {
  if (auto e = r.enter('['); !e) return fail(e.error());
  std::size_t i = 0;
  auto n = r.peek();
  if (!n) return fail(r.error_here("EOF while parsing a list"));
  if (*n == ']') {
    r.bump();
  } else {
    for (;;) {
      if (auto v = element(i); !v) return fail(v.error());
      ++i;
      auto more = r.next_in(']', "EOF while parsing a list");
      if (!more) return fail(more.error());
      if (!*more) break;
      if (i == limit) return fail(r.error_here("trailing characters"));
    }
  }
  r.leave();
  return i;
}

// Null gives none; anything else goes to the inner reader.
template <typename F>
auto read_optional(Reader& r, F&& inner)
    -> Res<std::optional<typename decltype(inner(r))::value_type>> {
  using T = typename decltype(inner(r))::value_type;
  if (r.peek() == 'n') {
    auto l = leaf(r);
    if (!l) return fail(l.error());
    return std::optional<T>{};
  }
  auto v = inner(r);
  if (!v) return fail(v.error());
  return std::optional<T>(std::move(*v));
}

// An array whose elements go to the element reader.
template <typename F>
auto read_list(Reader& r, F&& elem) -> Res<std::vector<typename decltype(elem(r))::value_type>> {
  using T = typename decltype(elem(r))::value_type;
  auto c = r.peek();
  if (c != '[') {
    auto l = leaf(r);
    if (!l) return fail(l.error());
    return type_error(r, l->second, l->first, "a sequence");
  }
  std::vector<T> out;
  auto count = for_each_element(r, [&](std::size_t i) -> Res<void> {
    auto v = reading_at("[" + std::to_string(i) + "]", [&] { return elem(r); });
    if (!v) return fail(v.error());
    out.push_back(std::move(*v));
    return {};
  });
  if (!count) return fail(count.error());
  return out;
}

// Exactly N elements: fewer is an invalid length, more is "trailing characters".
template <std::size_t N, typename F>
auto read_fixed(Reader& r, F&& elem) -> Res<std::array<typename decltype(elem(r))::value_type, N>> {
  using T = typename decltype(elem(r))::value_type;
  const std::string expected = "an array of length " + std::to_string(N);
  if (r.peek() != '[') {
    auto l = leaf(r);
    if (!l) return fail(l.error());
    return type_error(r, l->second, l->first, expected);
  }
  std::array<T, N> out{};
  auto count = for_each_element(
      r,
      [&](std::size_t i) -> Res<void> {
        auto v = elem(r);
        if (!v) return fail(v.error());
        out[i] = std::move(*v);
        return {};
      },
      N);
  if (!count) return fail(count.error());
  const std::size_t i = *count;
  if (i < N)
    return fail(r.error_here("invalid length " + std::to_string(i) + ", expected " + expected));
  return out;
}

// One field of a record: its key, an optional second key, whether each form
// needs it (a field not needed keeps the value the record started with), and
// the reader that stores its value.
template <typename Rec>
struct Field {
  std::string_view key;
  std::string_view alias;
  bool required_in_object = true;
  bool required_in_array = true;
  std::function<Res<void>(Reader&, Rec&)> read;
};

template <typename Rec>
Field<Rec> required(std::string_view key, std::function<Res<void>(Reader&, Rec&)> read) {
  return {key, {}, true, true, std::move(read)};
}
// Keeps the record's starting value when absent, in both forms.
template <typename Rec>
Field<Rec> defaulted(std::string_view key, std::function<Res<void>(Reader&, Rec&)> read,
                     std::string_view alias = {}) {
  return {key, alias, false, false, std::move(read)};
}

// Value readers for field tables.
inline const auto text = [](Reader& r) { return read_string(r); };
inline const auto boolean = [](Reader& r) { return read_bool(r); };
inline const auto f32 = [](Reader& r) { return read_f32(r); };
inline const auto usize = [](Reader& r) { return read_unsigned(r, "usize"); };
inline const auto i32 = [](Reader& r) { return read_i32(r); };
inline const auto vec3 = [](Reader& r) { return read_fixed<3>(r, f32); };
template <typename F>
auto optional_of(F f) {
  return [f](Reader& r) { return read_optional(r, f); };
}
template <typename F>
auto list_of(F f) {
  return [f](Reader& r) { return read_list(r, f); };
}

// Stores the reader's value into a member.
template <typename Rec, typename M, typename F>
std::function<Res<void>(Reader&, Rec&)> into(M Rec::*member, F reader) {
  return [member, reader](Reader& r, Rec& rec) -> Res<void> {
    auto v = reader(r);
    if (!v) return fail(v.error());
    rec.*member = std::move(*v);
    return {};
  };
}

// A record in object or positional form; `rec` holds the defaults.
template <typename Rec>
Res<Rec> read_record(Reader& r, std::string_view type, const std::vector<Field<Rec>>& fields,
                     Rec rec = {}) {
  auto c = r.peek();
  if (!c) return fail(r.error_here("EOF while parsing a value"));
  if (*c == '{') {
    std::vector<std::uint8_t> seen(fields.size(), 0);
    auto walked = for_each_member(r, [&](std::string key) -> Res<void> {
      std::size_t i = 0;
      while (i < fields.size() && fields[i].key != key &&
             (fields[i].alias.empty() || fields[i].alias != key))
        ++i;
      if (i == fields.size()) {
        note_skipped_key(key);
        return r.skip_value();
      }
      if (seen[i]) {
        r.peek();
        return fail(r.error_here("duplicate field `" + std::string(fields[i].key) + "`"));
      }
      seen[i] = 1;
      return reading_at(std::string(fields[i].key), [&] { return fields[i].read(r, rec); });
    });
    if (!walked) return fail(walked.error());
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && fields[i].required_in_object)
        return fail(r.error_here("missing field `" + std::string(fields[i].key) + "`"));
    return rec;
  }
  if (*c == '[') {
    auto count = for_each_element(
        r, [&](std::size_t i) { return fields[i].read(r, rec); }, fields.size());
    if (!count) return fail(count.error());
    std::size_t i = *count;
    for (; i < fields.size(); ++i)
      if (fields[i].required_in_array)
        return fail(r.error_here("invalid length " + std::to_string(i) + ", expected " +
                                 json_array_words(fields.size())));
    return rec;
  }
  auto l = leaf(r);
  if (!l) return fail(l.error());
  return type_error(r, l->second, l->first, "struct " + std::string(type));
}

// An open enumeration: a known name (index into its table) or any other text.
struct OpenEnumValue {
  std::optional<std::size_t> known;
  std::string text;  // the known name or the custom text
  friend bool operator==(const OpenEnumValue&, const OpenEnumValue&) = default;
};
// A string (known or custom) or {"name": null}; otherwise the refusal of
// json_forms_refusal naming those two forms.
Res<OpenEnumValue> read_open_enum(Reader& r, std::string_view type,
                                  const std::vector<std::string_view>& names);

// The whole text as one record: the reader, then only white space.
template <typename T, typename F>
Res<T> read_document(std::string_view text, F&& read) {
  Reader r(text);
  auto v = read(r);
  if (!v) return fail(v.error());
  if (auto f = r.finish(); !f) return fail(f.error());
  return v;
}

}  // namespace kelm::common::rules
