/*
 * Reads JSON text against a table of field specs and writes records back out in the form those
 * specs describe. RecordReader goes forward through the text, picks a method by JsonKind and keeps
 * path_ in step with the value being read, so a fault carries its path. Unions and tagged records
 * are buffered first, then their candidates are written to compact text and read again by a nested
 * reader. Writing runs the other way: write_record and write_field_value call each other down the
 * spec and build a new value, which the public functions sort, print or return. The helpers ahead
 * of the reader turn paths, dotted names and messages into JSON pointers.
 */
#include "kelm/common/json_record.hpp"

#include "kelm/common/unicode_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "kelm/common/json_read.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::common {

using sylo::core::capped_value;

// Names are joined by dots and indexes put in brackets, so the segments "atoms", 2, "x" come out
// as atoms[2].x. Names pass through capped_value, because a key may come straight from the input.
std::string json_error_path_display(const JsonPath& path) {
  if (path.empty()) return ".";
  std::string out;
  bool first = true;
  for (const auto& seg : path) {
    if (const auto* i = std::get_if<std::size_t>(&seg)) {
      out += fmt::format("[{}]", *i);
    } else {
      if (!first) out += '.';
      if (const auto* k = std::get_if<std::string>(&seg))
        out += capped_value(*k);
      else
        out += '?';
    }
    // Set after an index too, so a name that follows a leading index still gets its dot: [0].x.
    first = false;
  }
  return out;
}

namespace {

// False for an empty path and for one made up of unknown segments alone; callers then have no
// field to point at.
bool names_a_field(const JsonPath& path) {
  return std::any_of(path.begin(), path.end(), [](const JsonPathSegment& s) {
    return !std::holds_alternative<JsonPathUnknown>(s);
  });
}

// The message without its trailing " at line L column C".
std::string_view without_position(std::string_view m) {
  // The last occurrence is taken, since the message proper may quote text that itself holds " at
  // line ".
  const std::size_t at = m.rfind(" at line ");
  if (at == std::string_view::npos) return m;
  std::string_view rest = m.substr(at + 9);
  // Drops the leading digits of rest and tells whether there was at least one, so "line " with no
  // number behind it does not count as a position.
  auto digits = [&] {
    std::size_t k = 0;
    while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9') ++k;
    const bool any = k > 0;
    rest.remove_prefix(k);
    return any;
  };
  if (!digits() || !rest.starts_with(" column ")) return m;
  rest.remove_prefix(8);
  if (!digits() || !rest.empty()) return m;
  return m.substr(0, at);
}

}  // namespace

// With no field to name, the message keeps its position, the one hint left to the reader.
// Otherwise the pointer takes the place of the position.
std::string json_error_field_message(const JsonRecordError& e) {
  if (!names_a_field(e.path)) return e.message;
  // The field named by its JSON pointer, as every agent names a refused field.
  return capped_value(agent_json_pointer(e.path).value_or(std::string())) + ": " +
         std::string(without_position(e.message));
}

std::string json_error_message_without_position(std::string_view message) {
  return std::string(without_position(message));
}

namespace {

// The result points into spec.fields and is valid as long as that storage is. Keys are compared
// exactly, case included.
const JsonFieldSpec* prose_field(const JsonRecordSpec& spec, std::string_view key) {
  for (const auto& f : spec.fields)
    if (f.key == key) return &f;
  return nullptr;
}

// Where a step below a value of `type` leads: a record's field or a list's
// item (nullptr: no such step); the type itself for values whose members are
// free (maps, free objects, alternatives).
enum class ProseStep { Key, Index };
// A null type goes in and comes out as null, so a walk that has left the spec stays outside it.
const JsonType* prose_step(const JsonType* type, ProseStep step, std::string_view key) {
  if (!type) return nullptr;
  switch (type->kind) {
    case JsonKind::Record: {
      // A record has names and no positions, so records[0] style steps into one end the walk.
      if (step != ProseStep::Key) return nullptr;
      const JsonFieldSpec* f = prose_field(*type->record, key);
      return f ? f->type : nullptr;
    }
    case JsonKind::List:
    case JsonKind::Fixed:
      return step == ProseStep::Index ? type->item : nullptr;
    case JsonKind::Map:
      // A map takes every name, as its keys are data and not part of the spec; an index is
      // refused.
      return step == ProseStep::Key ? type->item : nullptr;
    case JsonKind::Any:
    case JsonKind::Object:
    case JsonKind::Union:
    case JsonKind::Tagged:
      // Inside a free value the spec can rule nothing out, so names and indexes are both followed.
      return &kJsonAny;
    default:
      return nullptr;
  }
}

}  // namespace

// Finds dotted field names in running prose and replaces each with its pointer. With a list field
// "atoms" of records that have "x", "bad atoms[2].x here" becomes "bad /atoms/2/x here". Text
// between the replacements is copied unchanged.
std::string json_prose_pointers(std::string message, const JsonRecordSpec& spec) {
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // A view into message, which must therefore stay unmodified until the scan is over; the result
  // is built up in out.
  const std::string_view m(message);
  std::string out;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < m.size()) {
    // A token starts at a letter or underscore that does not continue something else. The excluded
    // characters before it keep quoted names, file paths, existing pointers and the later parts of
    // dotted names from being taken for a field.
    const bool starts = word(m[i]) && !digit(m[i]) &&
                        (i == 0 || (!word(m[i - 1]) && std::string_view(".]/'\"`-").find(
                                                           m[i - 1]) == std::string_view::npos));
    if (!starts) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < m.size() && word(m[j])) ++j;
    // The first word must be a top-level field of the spec; otherwise type is null, the step loop
    // does not run and the token stays prose.
    const JsonFieldSpec* top = prose_field(spec, m.substr(i, j - i));
    const JsonType* type = top ? top->type : nullptr;
    std::string pointer(1, '/');
    pointer += json_pointer_escape(m.substr(i, j - i));
    std::size_t steps = 0;
    // Each step must be one the field's type has ("molecule.xyz", a file
    // name, is not a field of the molecule).
    while (type && j < m.size()) {
      // A dot counts as a step only with a word character behind it, so the full stop that ends a
      // sentence is left in place.
      if (m[j] == '.' && j + 1 < m.size() && word(m[j + 1])) {
        std::size_t k = j + 1;
        while (k < m.size() && word(m[k])) ++k;
        const std::string_view key = m.substr(j + 1, k - j - 1);
        type = prose_step(type, ProseStep::Key, key);
        pointer += '/';
        pointer += json_pointer_escape(key);
        j = k;
      } else if (m[j] == '[' && j + 1 < m.size() && digit(m[j + 1])) {
        std::size_t k = j + 1;
        while (k < m.size() && digit(m[k])) ++k;
        // Without its closing bracket the index is no step. The steps already taken stand, and the
        // text from the bracket on is kept as prose.
        if (k >= m.size() || m[k] != ']') break;
        // A step the type does not have makes type null. That ends the loop and also bars the
        // replacement below, so a token is never rewritten in part because of a wrong step.
        type = prose_step(type, ProseStep::Index, {});
        pointer += '/';
        pointer += m.substr(j + 1, k - j - 1);
        j = k + 1;
      } else {
        break;
      }
      ++steps;
    }
    // A bare word with no step stays as it is even when it matches a field, since "name" or
    // "charge" may be ordinary prose.
    if (type && steps > 0) {
      out.append(m.substr(copied, i - copied));
      out.append(pointer);
      copied = j;
    }
    // A token that is not a field is passed over whole.
    while (j < m.size() && (word(m[j]) || m[j] == '.' || m[j] == '[' || m[j] == ']') &&
           !(m[j] == '.' && (j + 1 >= m.size() || !word(m[j + 1]))))
      ++j;
    // Moves on by at least one character, because a token starts with a word character and j is
    // already past it.
    i = j;
  }
  // Each replacement sets copied to the end of its token, which is above zero, so zero here means
  // that nothing was rewritten.
  if (copied == 0) return message;
  out.append(m.substr(copied));
  return out;
}

// A strict reading of one dotted name: "atoms[2].x" gives /atoms/2/x. Empty text, a leading dot or
// bracket, "a[]", "a[x]", a trailing dot and foreign characters such as the dash in "a-b" give
// nullopt.
std::optional<std::string> json_dotted_field_pointer(std::string_view field) {
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  std::string pointer;
  std::size_t i = 0;
  while (i < field.size()) {
    if (field[i] == '[') {
      const std::size_t j = field.find(']', i);
      // An index needs a name before it, a closing bracket and at least one character between the
      // brackets; the loop below then requires digits.
      if (pointer.empty() || j == std::string_view::npos || j == i + 1) return std::nullopt;
      for (std::size_t k = i + 1; k < j; ++k)
        if (field[k] < '0' || field[k] > '9') return std::nullopt;
      pointer += '/';
      pointer += field.substr(i + 1, j - i - 1);
      i = j + 1;
      continue;
    }
    if (field[i] == '.') {
      if (pointer.empty()) return std::nullopt;
      ++i;
    }
    std::size_t j = i;
    while (j < field.size() && word(field[j])) ++j;
    // The name must not be empty and must be followed by the end, a dot or a bracket. This is also
    // where "a." fails, as nothing follows its dot.
    if (j == i || (j < field.size() && field[j] != '.' && field[j] != '[')) return std::nullopt;
    pointer += '/';
    pointer += json_pointer_escape(field.substr(i, j - i));
    i = j;
  }
  if (pointer.empty()) return std::nullopt;
  return pointer;
}

// Replaces a dotted name at the start of the message by the full pointer when the two agree.
// "atoms[2].x: not finite" with /molecule/atoms/2/x becomes "/molecule/atoms/2/x: not finite". In
// other cases the message comes back unchanged.
std::string json_prose_at_pointer(std::string message, std::string_view pointer) {
  if (pointer.empty() || pointer.front() != '/') return message;
  // With none of these separators find_first_of returns npos, and the minimum makes the whole
  // message the candidate name.
  const std::size_t end = std::min(message.find_first_of(" :,="), message.size());
  const std::string_view field = std::string_view(message).substr(0, end);
  // Only a dotted name: a bare word may be a word of the prose.
  if (field.find_first_of(".[") == std::string_view::npos) return message;
  const auto tail = json_dotted_field_pointer(field);
  // The tail begins with a slash, so a match can only fall on a segment boundary: /x is a tail of
  // /atoms/2/x but not of /atoms/2/max.
  if (!tail || !pointer.ends_with(*tail)) return message;
  std::string out(pointer);
  out.append(message, end, std::string::npos);
  return out;
}

// An empty string means that the fault belongs to no known field. A path with at least one known
// segment is never empty, so the fallback of value_or is not reached here.
std::string json_error_field_pointer(const JsonRecordError& e) {
  if (!names_a_field(e.path)) return std::string();
  return agent_json_pointer(e.path).value_or(std::string());
}

// JSON Pointer escaping done in one pass over the input, so the tilde of an escape just written is
// not escaped again: a/b~c becomes a~1b~0c.
std::string json_pointer_escape(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (char c : segment) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

std::optional<std::string> agent_json_pointer(const JsonPath& path) {
  // An empty path yields nullopt and not an empty pointer, so callers can tell "no place known"
  // from a place.
  if (path.empty()) return std::nullopt;
  std::string out;
  for (const auto& seg : path) {
    out += '/';
    if (const auto* i = std::get_if<std::size_t>(&seg)) {
      out += fmt::format("{}", *i);
    } else if (const auto* k = std::get_if<std::string>(&seg)) {
      out += json_pointer_escape(*k);
    } else {
      // An unknown key still takes up a segment, which keeps the depth of the pointer right.
      out += '?';
    }
  }
  return out;
}

// The lenient counterpart of json_dotted_field_pointer, for names typed by a caller. It drops
// empty parts, so "a..b" reads as "a.b", and allows any character within a name. Text with no
// parts at all, such as ".", gives nullopt.
std::optional<std::string> agent_json_pointer(std::string_view text) {
  text = unicode_trim(text);  // every Unicode White_Space character, NBSP and U+3000 included
  if (text.empty()) return std::nullopt;
  // Text that starts with a slash counts as a finished pointer and is returned trimmed, with its
  // escapes untouched.
  if (text.front() == '/') return std::string(text);
  JsonPath segments;
  std::string cur;
  // Ends the current part if there is one. The clear() is needed because a moved-from string has
  // unspecified content.
  auto cut = [&] {
    if (!cur.empty()) segments.emplace_back(std::move(cur));
    cur.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '.') {
      cut();
    } else if (ch == '[') {
      cut();
      const auto close = text.find(']', i + 1);
      // An unclosed bracket runs to the end of the text, so "atoms[2" gives the same pointer as
      // "atoms[2]".
      const auto end = close == std::string_view::npos ? text.size() : close;
      cur.assign(text.substr(i + 1, end - i - 1));
      cut();
      // Leaves i on the closing bracket, which the loop increment then steps over; for an unclosed
      // one the loop simply ends.
      i = end;
    } else {
      cur += ch;
    }
  }
  cut();
  return agent_json_pointer(segments);
}

// The wording depends on the count: `a` for one name, `a` or `b` for two, and one of `a`, `b`, `c`
// for more.
std::string json_name_list(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// The index is the position in spec.fields, and the first match wins.
std::expected<std::size_t, std::string> json_record_field_id(const JsonRecordSpec& spec,
                                                             std::string_view key) {
  // Filled while searching. It is used only when the loop has run to its end without a match, and
  // by then it holds all the keys.
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (spec.fields[i].key == key) return i;
    names.push_back(spec.fields[i].key);
  }
  return std::unexpected(
      fmt::format("unknown field `{}`, expected {}", capped_value(key), json_name_list(names)));
}

// The index is the position in spec.names. The match is exact, so a name in other letter case is
// an unknown variant.
std::expected<std::size_t, std::string> json_enum_parse(const JsonEnumSpec& spec,
                                                        std::string_view name) {
  for (std::size_t i = 0; i < spec.names.size(); ++i)
    if (spec.names[i] == name) return i;
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected {}",
                  capped_value(name), json_name_list(spec.names)));
}

// Sorts object members by key at every depth and leaves arrays in order. A repeated key keeps its
// last value: {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}. The input is not changed.
JsonValue json_sorted(const JsonValue& v) {
  if (const auto* a = std::get_if<JsonArray>(&v.storage())) {
    JsonArray out;
    out.reserve(a->size());
    for (const auto& e : *a) out.push_back(json_sorted(e));
    return JsonValue(std::move(out));
  }
  if (const auto* o = std::get_if<JsonObject>(&v.storage())) {
    // Holds pointers into v, so values overwritten by a later repeat are never copied or sorted.
    std::map<std::string, const JsonValue*> m;
    for (const auto& [k, val] : *o) m[k] = &val;
    JsonObject out;
    out.reserve(m.size());
    for (const auto& [k, val] : m) out.emplace_back(k, json_sorted(*val));
    return JsonValue(std::move(out));
  }
  return v;
}

namespace {

using Err = JsonRecordError;
template <typename T>
using R = std::expected<T, Err>;

// Tests only how a number may begin; whether the rest is a valid literal is left to the parser.
bool is_digit_start(char c) { return c == '-' || (c >= '0' && c <= '9'); }

// The type a field takes, in words: integers by their range, which is what
// a caller needs to mend the value.
std::string expected_text(const JsonType& t) {
  switch (t.kind) {
    case JsonKind::String:
      return "a string";
    case JsonKind::Bool:
      return "a boolean";
    case JsonKind::U64:
      return std::string(json_type_words("u64"));
    case JsonKind::Usize:
      return std::string(json_type_words("usize"));
    case JsonKind::NonZeroU64:
      return "an integer from 1 to 18446744073709551615";
    case JsonKind::U8:
      return std::string(json_type_words("u8"));
    case JsonKind::U32:
      return std::string(json_type_words("u32"));
    case JsonKind::U128:
      return std::string(json_type_words("u128"));
    case JsonKind::I32:
      return std::string(json_type_words("i32"));
    case JsonKind::I64:
      return std::string(json_type_words("i64"));
    case JsonKind::Isize:
      return std::string(json_type_words("isize"));
    case JsonKind::F32:
      return std::string(json_type_words("f32"));
    case JsonKind::F64:
      return std::string(json_type_words("f64"));
    case JsonKind::Fixed:
      return fmt::format("an array of length {}", t.length);
    case JsonKind::List:
      return std::string(kJsonWordsArray);
    case JsonKind::Object:
    case JsonKind::Map:
    case JsonKind::Record:
    case JsonKind::Tagged:
      return std::string(kJsonWordsObject);
    // Kinds without words of their own here, among them enums, unions and free values, share this
    // text.
    default:
      return "a value";
  }
}

}  // namespace

// The forms are passed on in the order of the alternatives, the same order in which union_value
// tries them.
std::string json_union_refusal(const JsonUnionSpec& spec) {
  std::vector<std::string> forms;
  for (const JsonType* alt : spec.alternatives) forms.push_back(expected_text(*alt));
  return json_forms_refusal(forms);
}

namespace {

// Reads one value and is then done. Its methods start with r_ before a value and leave it just
// past that value on success. After a failure neither r_ nor path_ is restored, so the reader must
// not be used further.
class RecordReader {
 public:
  RecordReader(std::string_view text, const JsonRecordReadOptions& o) : r_(text), opts_(o) {
    r_.set_eof_after_comma_is_value(o.eof_after_comma_is_value);
  }

  R<JsonValue> document(const JsonType& t) {
    auto v = value(t);
    if (!v) return v;
    // With ignore_trailing set, whatever follows the value is not looked at; otherwise finish()
    // decides whether the text may end here.
    if (opts_.ignore_trailing) return v;
    if (auto f = r_.finish(); !f) return std::unexpected(fail(f.error()));
    return v;
  }

 private:
  // Copies path_ as it stands now, so it must be called while the path still names the place of
  // the fault, before any pop.
  Err fail(JsonReadError e) const { return {bare_ ? std::move(e.message) : e.to_string(), path_}; }
  Err fail_here(std::string m) const { return fail(r_.error_here(std::move(m))); }
  Err fail_consumed(std::string m) const { return fail(r_.error_consumed(std::move(m))); }
  // A fault while looking for or reading a key of the object at path_.
  std::unexpected<Err> key_fault(JsonReadError e) {
    if (!opts_.unknown_key_segment) return std::unexpected(fail(std::move(e)));
    // The extra segment stands for the key that could not be read and is taken off once the error
    // has its copy. The fault then shows as atoms[2].? and not as atoms[2].
    path_.emplace_back(JsonPathUnknown{});
    Err out = fail(std::move(e));
    path_.pop_back();
    return std::unexpected(std::move(out));
  }
  // The next member's key and its colon; faults before the key is whole
  // are key faults, a missing colon belongs to the object.
  R<std::string> next_key() {
    auto kc = r_.peek();
    if (!kc) return key_fault(r_.error_here("EOF while parsing an object"));
    if (*kc != '"') return key_fault(r_.error_here("key must be a string"));
    auto key = r_.parse_string();
    if (!key) return key_fault(key.error());
    return std::move(*key);
  }
  R<void> colon() {
    auto c = r_.peek();
    if (!c) return std::unexpected(fail_here("EOF while parsing an object"));
    if (*c != ':') return std::unexpected(fail_here("expected `:`"));
    r_.bump();
    return {};
  }
  // After a member: true when another follows.
  R<bool> next_member() {
    auto more = r_.next_in('}', "EOF while parsing an object");
    // What would come next is a key, so a fault at this separator is reported as a key fault.
    // Lists lift the same error without an extra segment.
    if (!more) return key_fault(more.error());
    return *more;
  }
  // Turns an error of the text reader into a record error by adding the current path.
  template <typename T>
  std::unexpected<Err> lift(const JsonReadResult<T>& r) const {
    return std::unexpected(fail(r.error()));
  }

  // A value of the wrong kind: a bracket is reported before it, a scalar
  // after its last byte.
  std::unexpected<Err> wrong_kind(const std::string& expected) {
    auto c = r_.peek();
    if (!c) return std::unexpected(fail_here("EOF while parsing a value"));
    if (*c == '[' || *c == '{')
      return std::unexpected(
          fail(r_.error_after(r_.offset(), fmt::format("invalid type: {}, expected {}",
                                                       *c == '[' ? "array" : "object", expected))));
    // The scalar is read in full, so a malformed literal reports its own syntax fault ahead of the
    // type mismatch, and the message can say what was found.
    auto v = r_.parse_scalar();
    if (!v) return lift(v);
    return std::unexpected(
        fail_consumed(fmt::format("invalid type: {}, expected {}", json_found_text(*v), expected)));
  }

  R<JsonValue> value(const JsonType& t) {
    // The check for the end of input here covers the methods called below: list, map, enumeration,
    // integer_value and tagged use the peeked character without testing it again. Call them only
    // after such a check.
    auto c = r_.peek();
    if (!c) return std::unexpected(fail_here("EOF while parsing a value"));
    switch (t.kind) {
      case JsonKind::String:
        if (*c != '"') return wrong_kind(expected_text(t));
        {
          auto s = r_.parse_string();
          if (!s) return lift(s);
          return JsonValue(std::move(*s));
        }
      case JsonKind::Bool:
        if (*c != 't' && *c != 'f') return wrong_kind(expected_text(t));
        {
          auto v = r_.parse_scalar();
          if (!v) return lift(v);
          return std::move(*v);
        }
      case JsonKind::U64:
      case JsonKind::NonZeroU64:
      case JsonKind::U8:
      case JsonKind::U32:
      case JsonKind::Usize:
      case JsonKind::U128:
      case JsonKind::I32:
      case JsonKind::I64:
      case JsonKind::Isize:
        return integer_value(t);
      case JsonKind::F32:
      case JsonKind::F64: {
        // Integer literals are welcome in a float field: 3 is read as the double 3.0.
        if (!is_digit_start(*c)) return wrong_kind(expected_text(t));
        auto d = r_.parse_double();
        if (!d) return lift(d);
        // The detour through float rounds to what a 32-bit field can hold, so 0.1 is kept as
        // 0.10000000149011612.
        if (t.kind == JsonKind::F32) return JsonValue(static_cast<double>(static_cast<float>(*d)));
        return JsonValue(*d);
      }
      case JsonKind::Any:
        return any_value();
      case JsonKind::Object: {
        if (*c != '{') return wrong_kind(expected_text(t));
        // Parsed in one go, so a fault inside the object is reported at the object's own path.
        // any_value reads member by member and can name the inner place.
        auto v = r_.parse_value();
        if (!v) return lift(v);
        return json_sorted(*v);
      }
      case JsonKind::Fixed:
      case JsonKind::List:
        return list(t);
      case JsonKind::Map:
        return map(t);
      case JsonKind::Enum:
        return enumeration(*t.enumeration);
      case JsonKind::Record:
        return record(*t.record);
      case JsonKind::Union:
        return union_value(*t.union_type);
      case JsonKind::Tagged:
        return tagged(*t.tagged);
    }
    return std::unexpected(fail_here("expected value"));
  }

  // Integer kinds: the literal must be an integer within the kind's range.
  // A 128-bit count: digits only, read exactly; a sign or a value past
  // 2^128 - 1 is out of range.
  R<JsonValue> u128_value() {
    auto c = r_.peek();
    if (!is_digit_start(*c)) return wrong_kind(std::string(json_type_words("u128")));
    // Just the sign is consumed before refusing, which places the fault right behind it. Even -0
    // is refused.
    if (*c == '-') {
      r_.bump();
      return std::unexpected(fail_consumed("number out of range"));
    }
    // The peek above has moved past white space, so this is the offset of the first digit and the
    // slice below is exactly the literal.
    const std::size_t start = r_.offset();
    auto v = r_.parse_scalar();
    if (!v) return lift(v);
    // Counts that fit into 64 bits keep the form the parser gave them; only larger ones are read
    // digit by digit.
    if (std::holds_alternative<std::uint64_t>(v->storage())) return std::move(*v);
    const std::string_view digits = r_.text().substr(start, r_.offset() - start);
    // A fraction or an exponent makes it a non-integer, even if the value is whole, as in 1e3.
    if (digits.find_first_not_of("0123456789") != std::string_view::npos)
      return std::unexpected(
          fail_consumed(fmt::format("invalid type: {}, expected {}", json_found_text(*v),
                                    json_type_words("u128"))));
    unsigned __int128 u = 0;
    constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
    for (char d : digits) {
      const unsigned digit = static_cast<unsigned>(d - '0');
      // Tests before multiplying, as unsigned arithmetic would wrap without notice. The largest
      // value ends in 455: with all digits but the last read, a final 5 still passes this test and
      // a final 6 fails it.
      if (u > (kMax - digit) / 10) return std::unexpected(fail_consumed("number out of range"));
      u = u * 10 + digit;
    }
    return JsonValue::from_u128(u);
  }

  // Checks that the literal has an integer form, then holds it against the range of the kind.
  // Non-negative and negative literals arrive as different storage types and are compared apart,
  // which avoids mixing signed and unsigned.
  R<JsonValue> integer_value(const JsonType& t) {
    if (t.kind == JsonKind::U128) return u128_value();
    auto c = r_.peek();
    const std::string exp = expected_text(t);
    if (!is_digit_start(*c)) return wrong_kind(exp);
    auto v = r_.parse_scalar();
    if (!v) return lift(v);
    // The starting bounds fit U64, Usize and NonZeroU64, which have no case below. With lo at
    // zero, negative numbers are refused for every unsigned kind.
    std::int64_t lo = 0;
    std::uint64_t hi = UINT64_MAX;
    switch (t.kind) {
      case JsonKind::U8:
        hi = 255;
        break;
      case JsonKind::U32:
        hi = UINT32_MAX;
        break;
      case JsonKind::I32:
        lo = INT32_MIN, hi = INT32_MAX;
        break;
      case JsonKind::I64:
      case JsonKind::Isize:
        lo = INT64_MIN, hi = INT64_MAX;
        break;
      default:
        break;
    }
    const auto& s = v->storage();
    auto out_of_range = [&](auto n) {
      return std::unexpected(
          fail_consumed(fmt::format("invalid value: integer `{}`, expected {}", n, exp)));
    };
    if (const auto* u = std::get_if<std::uint64_t>(&s)) {
      // NonZeroU64 shares the upper bound of U64, so its one forbidden value needs a test of its
      // own.
      if (*u > hi || (t.kind == JsonKind::NonZeroU64 && *u == 0)) return out_of_range(*u);
      return std::move(*v);
    }
    if (const auto* i = std::get_if<JsonNegInt>(&s)) {
      if (i->value < lo) return out_of_range(i->value);
      return std::move(*v);
    }
    // Reached by numbers that are not stored as integers: 1.5 in an integer field is a wrong type,
    // not a value out of range.
    return std::unexpected(
        fail_consumed(fmt::format("invalid type: {}, expected {}", json_found_text(*v), exp)));
  }

  // A list, or a fixed array of exactly t.length elements: fewer report
  // the count at the closing bracket, more report trailing characters at
  // the surplus element.
  R<JsonValue> list(const JsonType& t) {
    auto c = r_.peek();
    if (*c != '[') return wrong_kind(expected_text(t));
    if (auto e = r_.enter('['); !e) return lift(e);
    const bool fixed = t.kind == JsonKind::Fixed;
    JsonArray out;
    auto n = r_.peek();
    if (!n) return std::unexpected(fail_here("EOF while parsing a list"));
    bool closed = false;
    if (*n == ']') {
      r_.bump();
      closed = true;
    }
    while (!closed) {
      // Tested before an element is read, so the surplus element is never matched against the item
      // type.
      if (fixed && out.size() == t.length) {
        if (!bare_) return std::unexpected(fail_here("trailing characters"));
        // A buffered array counts its surplus elements.
        std::size_t count = out.size();
        // The count rises after each skipped element, the last one included. For a length of 2 and
        // [1,2,3,4] it goes from 2 to 3 to 4, and the message says 4.
        for (bool more = true; more; ++count) {
          if (auto sk = r_.skip_value(); !sk) return lift(sk);
          auto m = r_.next_in(']', "EOF while parsing a list");
          if (!m) return lift(m);
          more = *m;
        }
        return std::unexpected(fail_consumed(
            fmt::format("invalid length {}, expected {}", count, json_array_words(t.length))));
      }
      // Pushed before the element is read, so a fault inside it carries its index.
      path_.emplace_back(out.size());
      // When the type sets a second item type, the element at index 1 takes it; this is how a pair
      // of unlike values such as ["a", 3] is described.
      auto v = value(out.size() == 1 && t.second ? *t.second : *t.item);
      if (!v) return v;
      path_.pop_back();
      out.push_back(std::move(*v));
      auto more = r_.next_in(']', "EOF while parsing a list");
      if (!more) return lift(more);
      closed = !*more;
    }
    r_.leave();
    // Too many elements were refused in the loop, so a length still wrong here is too short.
    if (fixed && out.size() < t.length)
      return std::unexpected(fail_consumed(
          fmt::format("invalid length {}, expected {}", out.size(), expected_text(t))));
    return JsonValue(std::move(out));
  }

  // Object members (the next value is '{') into a key-ordered object; a
  // repeated key keeps its last value.
  template <typename F>
  R<JsonValue> members(F&& elem) {
    // The caller's elem reads one value at the current position, which lets map() and any_value()
    // share the handling of keys, colons and commas.
    if (auto e = r_.enter('{'); !e) return lift(e);
    std::map<std::string, JsonValue> out;
    auto n = r_.peek();
    if (!n) return key_fault(r_.error_here("EOF while parsing an object"));
    if (*n == '}') {
      r_.bump();
    } else {
      for (;;) {
        auto key = next_key();
        if (!key) return std::unexpected(key.error());
        if (auto c2 = colon(); !c2) return std::unexpected(c2.error());
        // Pushed only after the colon has been read, so faults before the value still belong to
        // the object. It takes a copy, as key is moved into the result further down.
        path_.emplace_back(*key);
        auto v = elem();
        if (!v) return v;
        path_.pop_back();
        out[std::move(*key)] = std::move(*v);
        auto more = next_member();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
      }
    }
    r_.leave();
    JsonObject obj;
    obj.reserve(out.size());
    // Map keys are const and are copied; the values are moved out.
    for (auto& [k, v] : out) obj.emplace_back(k, std::move(v));
    return JsonValue(std::move(obj));
  }

  R<JsonValue> map(const JsonType& t) {
    if (r_.peek() != '{') return wrong_kind(expected_text(t));
    return members([&] { return value(*t.item); });
  }

  // A free value read member by member, so that faults are located inside
  // it; objects keep ascending key order, a repeated key its last value.
  R<JsonValue> any_value() {
    auto c = r_.peek();
    if (!c) return std::unexpected(fail_here("EOF while parsing a value"));
    if (*c == '[') {
      // Its items are of type kJsonAny, so list() returns to any_value through value() for each
      // element. This gives nested free arrays the same index paths as typed lists.
      static constexpr JsonType kAnyList{JsonKind::List, &kJsonAny};
      return list(kAnyList);
    }
    if (*c == '{') return members([&] { return any_value(); });
    auto v = r_.parse_scalar();
    if (!v) return lift(v);
    return std::move(*v);
  }

  // Accepts the bare name or an object with the name as its one key and null as its value: "fast"
  // and {"fast": null} both give the string "fast". Later code therefore sees a single form.
  R<JsonValue> enumeration(const JsonEnumSpec& spec) {
    auto c = r_.peek();
    if (*c == '"') {
      auto s = r_.parse_string();
      if (!s) return lift(s);
      auto idx = json_enum_parse(spec, *s);
      if (!idx) return std::unexpected(fail_consumed(idx.error()));
      return JsonValue(std::string(spec.names[*idx]));
    }
    if (*c != '{') return std::unexpected(fail_here("expected value"));
    if (auto e = r_.enter('{'); !e) return lift(e);
    auto open = r_.peek();
    if (!open) return std::unexpected(fail_here("EOF while parsing an object"));
    if (*open != '"') return std::unexpected(fail_here("expected value"));
    auto s = r_.parse_string();
    if (!s) return lift(s);
    auto idx = json_enum_parse(spec, *s);
    if (!idx) return std::unexpected(fail_consumed(idx.error()));
    auto colon = r_.peek();
    if (!colon) return std::unexpected(fail_here("EOF while parsing an object"));
    if (*colon != ':') return std::unexpected(fail_here("expected `:`"));
    r_.bump();
    auto v = r_.peek();
    if (!v) return std::unexpected(fail_here("EOF while parsing a value"));
    // Anything that cannot begin a null goes to wrong_kind, so the fault names what was found.
    if (*v != 'n') return wrong_kind("null");
    auto null = r_.parse_scalar();
    if (!null) return lift(null);
    if (!null->is_null())
      return std::unexpected(
          fail_consumed("invalid type: " + json_found_text(*null) + ", expected null"));
    auto close = r_.peek();
    if (!close) return std::unexpected(fail_here("EOF while parsing an object"));
    // A second member would need a comma here, so the object form holds exactly one variant.
    if (*close != '}') return std::unexpected(fail_here("expected value"));
    r_.bump();
    r_.leave();
    return JsonValue(std::string(spec.names[*idx]));
  }

  // A look at the storage type alone, without ranges or nested content, for the union alternatives
  // that are not read as records. A kind without a case refuses every value, so a union that is to
  // offer a new kind needs a case here.
  static bool accepts(const JsonType& t, const JsonValue& v) {
    const auto& s = v.storage();
    switch (t.kind) {
      case JsonKind::String:
        return std::holds_alternative<std::string>(s);
      case JsonKind::Bool:
        return std::holds_alternative<bool>(s);
      case JsonKind::U64:
        return std::holds_alternative<std::uint64_t>(s);
      case JsonKind::F64:
        // Whole numbers count as floats, and negative ones are stored apart from non-negative
        // ones, hence three types.
        return std::holds_alternative<double>(s) || std::holds_alternative<std::uint64_t>(s) ||
               std::holds_alternative<JsonNegInt>(s);
      case JsonKind::Object:
        return std::holds_alternative<JsonObject>(s);
      case JsonKind::Any:
        return true;
      default:
        return false;
    }
  }

  // A fault found in a buffered value takes the position where the
  // enclosing reader stands after its closing check: past white space, then
  // past a closing bracket, or past a comma and the white space after it.
  Err buffered_fail(std::string message) const {
    const std::string_view text = r_.text();
    std::size_t p = r_.offset();
    auto skip_ws = [&] {
      while (p < text.size() &&
             (text[p] == ' ' || text[p] == '\t' || text[p] == '\n' || text[p] == '\r'))
        ++p;
    };
    // Moves a local offset and leaves r_ alone. In {"a":5 , "b":1} a fault in the 5 starts at
    // offset 6, passes the space, the comma and the next space, and is reported at 9.
    skip_ws();
    if (p < text.size() && (text[p] == '}' || text[p] == ']')) {
      ++p;
    } else if (p < text.size() && text[p] == ',') {
      ++p;
      skip_ws();
    }
    return fail(r_.error_after(p, std::move(message)));
  }

  R<JsonValue> union_value(const JsonUnionSpec& spec) {
    // The value is parsed once, up front, because the text reader goes only forward and several
    // alternatives may have to look at the same value.
    auto v = r_.parse_value();
    if (!v) return lift(v);
    // The first alternative that fits wins, so order in the spec matters: a record that passes
    // over unknown keys will take an object meant for a stricter one listed after it.
    for (const JsonType* alt : spec.alternatives) {
      if (alt->kind == JsonKind::Tagged || alt->kind == JsonKind::Record) {
        // The fault of a failed attempt is dropped. If no alternative fits, the caller is told the
        // accepted forms and not why each one failed.
        if (auto rec = read_buffered(*alt, *v)) return std::move(*rec);
        continue;
      }
      if (accepts(*alt, *v)) return json_sorted(*v);
    }
    return std::unexpected(buffered_fail(json_union_refusal(spec)));
  }

  // A member's key; the reader stands past the white space after it, so a
  // key fault points there.
  R<std::string> object_key() {
    auto kc = r_.peek();
    if (!kc) return std::unexpected(fail_here("EOF while parsing an object"));
    if (*kc != '"') return std::unexpected(fail_here("key must be a string"));
    auto key = r_.parse_string();
    if (!key) return lift(key);
    (void)r_.peek();
    return std::move(*key);
  }

  R<bool> member_colon() {
    auto colon = r_.peek();
    if (!colon) return std::unexpected(fail_here("EOF while parsing an object"));
    if (*colon != ':') return std::unexpected(fail_here("expected `:`"));
    r_.bump();
    return true;
  }

  // The tag's value: a string naming a variant.
  R<std::size_t> variant_tag(const JsonTaggedSpec& spec) {
    auto c = r_.peek();
    if (!c) return std::unexpected(fail_here("EOF while parsing a value"));
    // Only digits count as a position, so a negative number falls through to the wrong-kind
    // message below.
    if (bare_ && *c >= '0' && *c <= '9') {
      // A buffered tag may give the variant by its position.
      auto v = r_.parse_scalar();
      if (!v) return lift(v);
      const auto* u = std::get_if<std::uint64_t>(&v->storage());
      if (!u)
        return std::unexpected(fail_consumed(
            fmt::format("invalid type: {}, expected the name or index of a variant", json_found_text(*v))));
      // Keeps the index inside spec.variants, which tagged() later indexes without a test.
      if (*u >= spec.variants.size())
        return std::unexpected(fail_consumed(
            fmt::format("invalid value: integer `{}`, expected a variant index from 0 to {}", *u,
                        spec.variants.size() - 1)));
      return static_cast<std::size_t>(*u);
    }
    if (*c != '"') return wrong_kind(bare_ ? "the name or index of a variant" : "the name of a variant");
    auto s = r_.parse_string();
    if (!s) return lift(s);
    for (std::size_t i = 0; i < spec.variants.size(); ++i)
      if (spec.variants[i].name == *s) return i;
    std::vector<std::string_view> names;
    for (const auto& v : spec.variants) names.push_back(v.name);
    return std::unexpected(
        fail_consumed(fmt::format("unknown variant `{}`, expected {}",
                                  capped_value(*s), json_name_list(names))));
  }

 public:
  // A value already parsed, read as `t` on its own; faults keep their bare text.
  static R<JsonValue> read_buffered(const JsonType& t, const JsonValue& v) {
    // The nested reader works on a view of this string, so the string has to be declared before it
    // and outlive it.
    const std::string text = json_write_compact(v);
    RecordReader sub(text, {});
    // Positions would refer to the rewritten text, which the caller has never seen, so messages
    // are kept without them.
    sub.bare_ = true;
    auto out = sub.value(t);
    if (out) {
      if (auto fin = sub.r_.finish(); !fin) return std::unexpected(sub.fail(fin.error()));
    }
    return out;
  }

 private:
  // One buffered value read as `f` on its own; faults keep their bare text.
  static R<std::optional<JsonValue>> buffered_field(const JsonFieldSpec& f, const JsonValue& v) {
    const std::string text = json_write_compact(v);
    RecordReader sub(text, {});
    sub.bare_ = true;
    // Goes through field_value and not value, so a null in an optional field comes back as absent.
    auto out = sub.field_value(f);
    if (out) {
      if (auto fin = sub.r_.finish(); !fin) return std::unexpected(sub.fail(fin.error()));
    }
    return out;
  }

  // Takes an object with the tag at any place, or an array with the tag first. As members may come
  // before the tag, everything else is set aside until the variant is known and then read against
  // its fields. The result is an object in both cases, tag first.
  R<JsonValue> tagged(const JsonTaggedSpec& spec) {
    auto c = r_.peek();
    const std::string exp(kJsonWordsObject);
    if (*c != '{' && *c != '[') return wrong_kind(exp);
    const bool is_object = *c == '{';
    if (auto e = r_.enter(*c); !e) return lift(e);
    std::optional<std::size_t> tag;
    JsonObject rest_members;
    JsonArray rest_items;
    // The tag's variant, or a value kept whole for the remainder.
    auto tag_or_value = [&](bool is_tag) -> R<std::optional<JsonValue>> {
      if (is_tag) {
        auto t = variant_tag(spec);
        if (!t) return std::unexpected(t.error());
        tag = *t;
        // The empty optional tells the caller that the tag was consumed and there is nothing to
        // set aside.
        return std::nullopt;
      }
      auto v = r_.parse_value();
      if (!v) return lift(v);
      return std::optional<JsonValue>(std::move(*v));
    };
    auto first = r_.peek();
    if (!first)
      return std::unexpected(
          fail_here(is_object ? "EOF while parsing an object" : "EOF while parsing a list"));
    if (*first == (is_object ? '}' : ']')) {
      r_.bump();
    } else if (is_object) {
      for (;;) {
        auto key = object_key();
        if (!key) return std::unexpected(key.error());
        const bool is_tag = *key == spec.tag_key;
        if (is_tag && tag)
          return std::unexpected(fail_consumed(fmt::format("duplicate field `{}`",
                                                           capped_value(*key))));
        if (auto colon = member_colon(); !colon) return std::unexpected(colon.error());
        path_.emplace_back(*key);
        auto v = tag_or_value(is_tag);
        if (!v) return std::unexpected(v.error());
        // Repeated keys are kept side by side here; whether one is a duplicate field can be judged
        // only once the variant is known.
        if (*v) rest_members.emplace_back(std::move(*key), std::move(**v));
        path_.pop_back();
        auto more = r_.next_in('}', "EOF while parsing an object");
        if (!more) return lift(more);
        if (!*more) break;
      }
    } else {
      for (bool more = true; more;) {
        // The tag takes index 0 but is not in rest_items, so later elements are shifted by one:
        // ["dot",1,2] is read under the paths 0, 1 and 2.
        path_.emplace_back(rest_items.size() + (tag ? 1 : 0));
        auto v = tag_or_value(!tag);
        if (!v) return std::unexpected(v.error());
        if (*v) rest_items.push_back(std::move(**v));
        path_.pop_back();
        auto m = r_.next_in(']', "EOF while parsing a list");
        if (!m) return lift(m);
        more = *m;
      }
    }
    r_.leave();
    if (!tag)
      return std::unexpected(fail_consumed(fmt::format("missing field `{}`", spec.tag_key)));

    // The variant, from the buffered remainder.
    const JsonTagVariant& var = spec.variants[*tag];
    // The name comes from the spec, so a tag given by its position is also stored as a name.
    JsonObject out{{std::string(spec.tag_key), JsonValue(std::string(var.name))}};
    // A variant without a body has no fields: members beside the tag are passed over in the object
    // form, while in the array form any further element makes the length wrong.
    const std::span<const JsonFieldSpec> fields =
        var.body ? var.body->fields : std::span<const JsonFieldSpec>{};
    const std::size_t n = fields.size();
    std::vector<std::optional<JsonValue>> values(n);
    std::vector<bool> seen(n, false);
    if (is_object) {
      for (const auto& [key, v] : rest_members) {
        std::optional<std::size_t> idx;
        for (std::size_t i = 0; i < n; ++i)
          if (fields[i].key == key) idx = i;
        if (!idx) {
          if (var.body && var.body->policy == JsonKeyPolicy::Reject) {
            std::vector<std::string_view> names;
            for (const auto& f : fields) names.push_back(f.key);
            return std::unexpected(buffered_fail(
                fmt::format("unknown field `{}`, expected {}",
                            capped_value(key), json_name_list(names))));
          }
          continue;
        }
        if (seen[*idx])
          return std::unexpected(buffered_fail(fmt::format("duplicate field `{}`",
                                                           capped_value(key))));
        // Marked apart from values because an optional null is present and yet has no value.
        // Without it a second mention would go unnoticed.
        seen[*idx] = true;
        auto fv = buffered_field(fields[*idx], v);
        // Only the message is kept; the path stays at the tagged value itself, as the nested
        // reader's path is relative to the single field.
        if (!fv) return std::unexpected(buffered_fail(fv.error().message));
        values[*idx] = std::move(*fv);
      }
      for (std::size_t i = 0; i < n; ++i)
        if (!seen[i] && fields[i].presence == JsonPresence::Required)
          return std::unexpected(buffered_fail(fmt::format("missing field `{}`", fields[i].key)));
    } else {
      if (rest_items.size() > n)
        return std::unexpected(
            buffered_fail(fmt::format("invalid length {}, expected {}", rest_items.size(),
                                      json_array_words(n))));
      for (std::size_t i = 0; i < rest_items.size(); ++i) {
        seen[i] = true;
        auto fv = buffered_field(fields[i], rest_items[i]);
        if (!fv) return std::unexpected(buffered_fail(fv.error().message));
        values[i] = std::move(*fv);
      }
      // Trailing fields may be left off an array if they are defaulted, or optional without
      // array_needs_element. The number reported is the position of the first field that may not.
      for (std::size_t k = rest_items.size(); k < n; ++k)
        if (fields[k].presence == JsonPresence::Required ||
            (fields[k].presence == JsonPresence::Optional && fields[k].array_needs_element))
          return std::unexpected(buffered_fail(
              fmt::format("invalid length {}, expected {}", k, json_array_words(n))));
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (values[i])
        out.emplace_back(std::string(fields[i].key), std::move(*values[i]));
      else if (!seen[i] && fields[i].presence == JsonPresence::Defaulted)
        out.emplace_back(std::string(fields[i].key), fields[i].default_value());
    }
    return JsonValue(std::move(out));
  }

  static std::optional<std::size_t> field_index(const JsonRecordSpec& spec, std::string_view key) {
    for (std::size_t i = 0; i < spec.fields.size(); ++i)
      if (spec.fields[i].key == key) return i;
    return std::nullopt;
  }

  // A field's value; an optional field's null is absent (nullopt).
  R<std::optional<JsonValue>> field_value(const JsonFieldSpec& f) {
    // Only optional fields treat null this way. For the others null goes on to value(), which
    // refuses it for a string or a number and takes it for a free value.
    if (f.presence == JsonPresence::Optional) {
      auto c = r_.peek();
      if (c && *c == 'n') {
        auto v = r_.parse_scalar();
        if (!v) return lift(v);
        if (v->is_null()) return std::optional<JsonValue>{};
        return std::unexpected(fail_consumed(fmt::format(
            "invalid type: {}, expected {}", json_found_text(*v), expected_text(*f.type))));
      }
    }
    auto v = value(*f.type);
    if (!v) return std::unexpected(v.error());
    return std::optional<JsonValue>(std::move(*v));
  }

  // Shared by the object and the array form. Members come out in the order of the spec, whatever
  // order the text had, followed by the extra ones in key order. The values are moved out, so the
  // caller's containers are spent afterwards.
  R<JsonValue> finish_record(const JsonRecordSpec& spec,
                             std::vector<std::optional<JsonValue>>& values, std::vector<bool>& seen,
                             std::map<std::string, JsonValue>& extra) {
    JsonObject out;
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      const auto& f = spec.fields[i];
      if (values[i]) {
        out.emplace_back(std::string(f.key), std::move(*values[i]));
      } else if (!seen[i] && f.presence == JsonPresence::Defaulted) {
        out.emplace_back(std::string(f.key), f.default_value());
      }
    }
    for (auto& [k, v] : extra) out.emplace_back(k, std::move(v));
    return JsonValue(std::move(out));
  }

  R<JsonValue> record(const JsonRecordSpec& spec) {
    auto c = r_.peek();
    if (!c) return std::unexpected(fail_here("EOF while parsing a value"));
    const std::string exp(kJsonWordsObject);
    // An array may stand for a record, field by field in spec order. Records that keep unknown
    // members are excluded, as an array has no keys to keep them under.
    if (*c == '[' && spec.policy != JsonKeyPolicy::Keep) return record_seq(spec);
    if (*c != '{') return wrong_kind(exp);
    if (auto e = r_.enter('{'); !e) return lift(e);
    const std::size_t n = spec.fields.size();
    std::vector<std::optional<JsonValue>> values(n);
    std::vector<bool> seen(n, false);
    std::map<std::string, JsonValue> extra;
    auto first = r_.peek();
    if (!first) return key_fault(r_.error_here("EOF while parsing an object"));
    if (*first == '}') {
      r_.bump();
    } else {
      for (;;) {
        auto key = next_key();
        if (!key) return std::unexpected(key.error());
        (void)r_.peek();  // a key fault points past the white space after it
        const auto idx = field_index(spec, *key);
        // A declared field may appear once, even if its first value was null. Unknown keys are not
        // tracked: under Keep the last value stays.
        if (idx && seen[*idx])
          return std::unexpected(fail_consumed(fmt::format("duplicate field `{}`",
                                                           capped_value(*key))));
        if (!idx && spec.policy == JsonKeyPolicy::Reject) {
          std::vector<std::string_view> names;
          for (const auto& f : spec.fields) names.push_back(f.key);
          // The key is on the path for this one error, so the refused field itself is named, and
          // is taken off again at once.
          path_.emplace_back(*key);
          auto err = fail_consumed(
              fmt::format("unknown field `{}`, expected {}",
                          capped_value(*key), json_name_list(names)));
          path_.pop_back();
          return std::unexpected(std::move(err));
        }
        if (auto c2 = colon(); !c2) return std::unexpected(c2.error());
        path_.emplace_back(*key);
        if (idx) {
          seen[*idx] = true;
          auto v = field_value(spec.fields[*idx]);
          if (!v) return std::unexpected(v.error());
          values[*idx] = std::move(*v);
        } else if (spec.policy == JsonKeyPolicy::Keep) {
          auto v = r_.parse_value();
          if (!v) return lift(v);
          // The key may be moved here because path_ took a copy when it was pushed.
          extra[std::move(*key)] = json_sorted(*v);
        } else if (opts_.skip_unknown_freely) {
          auto v = r_.skip_value();
          if (!v) return lift(v);
        } else {
          auto v = r_.parse_value();
          if (!v) return lift(v);
        }
        path_.pop_back();
        auto more = next_member();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
      }
    }
    r_.leave();
    // Required fields are checked only when the object has been closed, and the first missing one
    // in spec order is reported.
    for (std::size_t i = 0; i < n; ++i)
      if (!seen[i] && spec.fields[i].presence == JsonPresence::Required)
        return std::unexpected(
            fail_consumed(fmt::format("missing field `{}`", spec.fields[i].key)));
    return finish_record(spec, values, seen, extra);
  }

  R<JsonValue> record_seq(const JsonRecordSpec& spec) {
    if (auto e = r_.enter('['); !e) return lift(e);
    const std::size_t n = spec.fields.size();
    std::vector<std::optional<JsonValue>> values(n);
    std::vector<bool> seen(n, false);
    // Stays empty, since elements have no names; finish_record asks for it.
    std::map<std::string, JsonValue> extra;
    std::size_t i = 0;
    auto c = r_.peek();
    if (!c) return std::unexpected(fail_here("EOF while parsing a list"));
    bool closed = false;
    if (*c == ']') {
      r_.bump();
      closed = true;
    }
    while (!closed && i < n) {
      path_.emplace_back(i);
      auto v = field_value(spec.fields[i]);
      if (!v) return std::unexpected(v.error());
      path_.pop_back();
      seen[i] = true;
      values[i] = std::move(*v);
      ++i;
      auto sep = r_.peek();
      if (!sep) return std::unexpected(fail_here("EOF while parsing a list"));
      if (*sep == ']') {
        r_.bump();
        closed = true;
      } else if (*sep == ',') {
        // Separators are handled by hand to tell two faults apart after a comma. With two fields,
        // [1,2,] is a trailing comma, while [1,2,3] has i equal to n with a value still to come
        // and reports trailing characters.
        r_.bump();
        auto nx = r_.peek();
        if (!nx) return std::unexpected(fail_here("EOF while parsing a value"));
        if (*nx == ']') return std::unexpected(fail_here("trailing comma"));
        if (i == n) return std::unexpected(fail_here("trailing characters"));
      } else {
        return std::unexpected(fail_here("expected `,` or `]`"));
      }
    }
    r_.leave();
    // The same rule as for the array form of a tagged variant: i fields were given, and each one
    // after them must be of a kind that can be left off.
    for (std::size_t k = i; k < n; ++k)
      if (spec.fields[k].presence == JsonPresence::Required ||
          (spec.fields[k].presence == JsonPresence::Optional && spec.fields[k].array_needs_element))
        return std::unexpected(
            fail_consumed(fmt::format("invalid length {}, expected {}", k, json_array_words(n))));
    return finish_record(spec, values, seen, extra);
  }

  JsonTextReader r_;
  JsonRecordReadOptions opts_;
  // Keys and indexes from the outermost value down to the current one. A segment is pushed before
  // its value is read and popped after it was read without fault.
  JsonPath path_;
  // It also lets a tag be given by its position and makes an overlong fixed array report its full
  // count.
  bool bare_ = false;  // messages without their position (buffered values)
};

// Written forms --------------------------------------------------------------

using W = std::expected<JsonValue, std::string>;

// How a record is written: for text (32-bit floats keep their own shortest
// digits) or as a value, and whether a non-finite required number becomes
// null (documents handed back to a caller) or an error (stored files).
struct WriteMode {
  // The public functions fill the first three members by position, so their order must not change
  // without changing those calls.
  bool text = false;
  bool null_nonfinite = false;
  bool document = false;     // stored-document number forms
  bool all_members = false;  // absent optional members written as null
};

// `text`: the record is printed from the result as it stands, so 32-bit
// floats take their own shortest form; through a value they are widened.
W write_record(const JsonRecordSpec& spec, const JsonValue& rec, WriteMode text);

// The tag, then the variant's own members; members the variant does not
// carry are left out.
W write_tagged(const JsonTaggedSpec& spec, const JsonValue& v, WriteMode text) {
  // The tag is looked up in the record itself, and a tag that is not a string counts as missing.
  const JsonValue* tag = v.find(spec.tag_key);
  const auto* name = tag ? std::get_if<std::string>(&tag->storage()) : nullptr;
  if (!name) return std::unexpected(fmt::format("{}: missing field `{}`", spec.name, spec.tag_key));
  for (const auto& var : spec.variants) {
    if (var.name != *name) continue;
    JsonObject out{{std::string(spec.tag_key), JsonValue(*name)}};
    if (var.body) {
      // The body is written from the whole value, tag included, and its members are then put
      // behind the tag.
      auto body = write_record(*var.body, v, text);
      if (!body) return body;
      for (auto& m : std::get<JsonObject>(body->storage())) out.push_back(std::move(m));
    }
    return JsonValue(std::move(out));
  }
  return std::unexpected(fmt::format("{}: unknown variant `{}`", spec.name, capped_value(*name)));
}

// Recursion goes down through t while f and owner stay the same, so list elements and map values
// follow the presence of the field that holds them and are named by it in errors. Values of an
// unexpected shape are mostly passed on sorted, not refused; checking is the reader's part.
W write_field_value(const JsonFieldSpec& f, const JsonType& t, const JsonValue& v,
                    std::string_view owner, WriteMode text) {
  switch (t.kind) {
    case JsonKind::Record:
      return write_record(*t.record, v, text);
    case JsonKind::Tagged:
      return write_tagged(*t.tagged, v, text);
    case JsonKind::Union: {
      // The first record alternative that holds every member of the
      // value and all of its own required fields writes it.
      if (const auto* o = std::get_if<JsonObject>(&v.storage())) {
        for (const JsonType* alt : t.union_type->alternatives) {
          if (alt->kind != JsonKind::Record) continue;
          const auto& fields = alt->record->fields;
          bool fits = true;
          for (const auto& [k, m] : *o)
            fits = fits && std::any_of(fields.begin(), fields.end(),
                                       [&](const JsonFieldSpec& fs) { return fs.key == k; });
          for (const auto& fs : fields)
            fits = fits && (fs.presence != JsonPresence::Required || v.find(fs.key) != nullptr);
          if (fits) return write_record(*alt->record, v, text);
        }
      }
      // Values that are not objects, and objects no record alternative fits, are written as they
      // stand with sorted keys.
      return json_sorted(v);
    }
    case JsonKind::Fixed:
    case JsonKind::List: {
      const auto* a = std::get_if<JsonArray>(&v.storage());
      if (!a) return json_sorted(v);
      JsonArray out;
      out.reserve(a->size());
      for (const auto& e : *a) {
        // out.size() is the index of the element being written, so the second type applies at the
        // same place as when reading.
        const JsonType& et = out.size() == 1 && t.second ? *t.second : *t.item;
        auto w = write_field_value(f, et, e, owner, text);
        if (!w) return w;
        out.push_back(std::move(*w));
      }
      return JsonValue(std::move(out));
    }
    case JsonKind::Map: {
      const auto* o = std::get_if<JsonObject>(&v.storage());
      if (!o) return json_sorted(v);
      std::map<std::string, JsonValue> m;
      for (const auto& [k, e] : *o) {
        auto w = write_field_value(f, *t.item, e, owner, text);
        if (!w) return w;
        m[k] = std::move(*w);
      }
      JsonObject out;
      for (auto& [k, e] : m) out.emplace_back(k, std::move(e));
      return JsonValue(std::move(out));
    }
    case JsonKind::F32:
    case JsonKind::F64: {
      const auto& s = v.storage();
      // Integers are accepted and turned into doubles. Past 2^53 this rounds: 9007199254740993
      // becomes 9007199254740992. A value that is no number is returned unchanged.
      double d;
      if (const auto* x = std::get_if<double>(&s))
        d = *x;
      else if (const auto* u = std::get_if<std::uint64_t>(&s))
        d = static_cast<double>(*u);
      else if (const auto* i = std::get_if<JsonNegInt>(&s))
        d = static_cast<double>(i->value);
      else
        return v;
      // A 32-bit field holds the single value: beyond its range it is infinite.
      if (t.kind == JsonKind::F32) d = static_cast<double>(static_cast<float>(d));
      if (!std::isfinite(d)) {
        // An optional field turns NaN or infinity into null whatever the mode; for the others
        // null_nonfinite chooses between null and an error.
        if (f.presence == JsonPresence::Optional || text.null_nonfinite) return JsonValue(nullptr);
        return std::unexpected(fmt::format("{}: `{}` is not a finite number", owner, f.key));
      }
      if (t.kind == JsonKind::F32 && text.text && text.document)
        return JsonValue(JsonNumberText{format_f32_shortest_banded(static_cast<float>(d))});
      if (t.kind == JsonKind::F32 && text.text) {
        // The double whose shortest text is the single value's shortest text.
        const std::string s32 = format_f32_shortest(static_cast<float>(d));
        // The single nearest 0.1 has the shortest text 0.1, and reading that back as a double
        // makes the output say 0.1. Widening it directly would print 0.10000000149011612.
        return JsonValue(std::strtod(s32.c_str(), nullptr));
      }
      if (t.kind == JsonKind::F32)
        return JsonValue(static_cast<double>(static_cast<float>(d)));  // widened exactly
      return JsonValue(d);
    }
    default:
      return json_sorted(v);
  }
}

// Declaration order, then the extra members in key order; nested free values
// sorted.
W write_record(const JsonRecordSpec& spec, const JsonValue& rec, WriteMode text) {
  const auto* obj = std::get_if<JsonObject>(&rec.storage());
  if (!obj) return std::unexpected(fmt::format("{}: record is not an object", spec.name));
  JsonObject out;
  for (const auto& f : spec.fields) {
    const JsonValue* v = rec.find(f.key);
    // The lookup above only decides the case where no member matches; this pass replaces its
    // result with the last match, the same choice json_sorted makes for repeats.
    for (const auto& m : *obj)  // the last of a repeated key
      if (m.first == f.key) v = &m.second;
    // A stored null and a missing member mean the same for an optional field, so both take the
    // path for absent ones below.
    if (v && v->is_null() && f.presence == JsonPresence::Optional) v = nullptr;
    // Declared outside the branch because v may point to it until the field has been written.
    JsonValue def;
    if (!v) {
      if (f.presence == JsonPresence::Required)
        return std::unexpected(fmt::format("{}: missing field `{}`", spec.name, f.key));
      if (f.presence == JsonPresence::Optional) {
        if (f.write_null || text.all_members)
          out.emplace_back(std::string(f.key), JsonValue(nullptr));
        continue;
      }
      def = f.default_value();
      v = &def;
    }
    // Comes after the default has been filled in, so a defaulted empty list is left out too.
    if (!f.write_empty) {
      if (const auto* a = std::get_if<JsonArray>(&v->storage()); a && a->empty()) continue;
    }
    auto w = write_field_value(f, *f.type, *v, spec.name, text);
    if (!w) return w;
    out.emplace_back(std::string(f.key), std::move(*w));
  }
  // Under the other policies members without a field in the spec are dropped without an error.
  if (spec.policy == JsonKeyPolicy::Keep) {
    std::map<std::string, const JsonValue*> extra;
    for (const auto& [k, v] : *obj) {
      bool named = false;
      for (const auto& f : spec.fields) named = named || f.key == k;
      if (!named) extra[k] = &v;
    }
    for (const auto& [k, v] : extra) out.emplace_back(k, json_sorted(*v));
  }
  return JsonValue(std::move(out));
}

}  // namespace

JsonRecordResult<JsonValue> json_record_read(const JsonRecordSpec& spec, std::string_view text,
                                             JsonRecordReadOptions options) {
  return json_typed_read(json_record_type(spec), text, options);
}

JsonRecordResult<JsonValue> json_typed_read(const JsonType& type, std::string_view text,
                                            JsonRecordReadOptions options) {
  return RecordReader(text, options).document(type);
}

// The path in a fault starts at the given value, and the message has no line or column, as there
// is no source text to refer to.
JsonRecordResult<JsonValue> json_buffered_read(const JsonType& type, const JsonValue& value) {
  return RecordReader::read_buffered(type, value);
}

// Gives a value for further use: 32-bit floats are widened exactly and all keys are sorted, so the
// order of the spec is not kept.
std::expected<JsonValue, std::string> json_record_to_value(const JsonRecordSpec& spec,
                                                           const JsonValue& record,
                                                           JsonNonFinite non_finite) {
  auto w = write_record(spec, record, {false, non_finite == JsonNonFinite::Null});
  if (!w) return w;
  return json_sorted(*w);
}

// Printed without sorting, so members appear in spec order. The document style affects both steps:
// the digits of 32-bit floats in write_record and the exponent sign in the printer.
std::expected<std::string, std::string> json_record_write(const JsonRecordSpec& spec,
                                                          const JsonValue& record,
                                                          JsonNonFinite non_finite,
                                                          JsonNumberStyle style) {
  const bool doc = style == JsonNumberStyle::Document;
  auto w = write_record(spec, record, {true, non_finite == JsonNonFinite::Null, doc});
  if (!w) return std::unexpected(w.error());
  return json_write_compact(*w, {.signed_exponent = doc});
}

// Takes the same steps as json_record_write and differs only in the layout, so a change to the
// write mode belongs in both.
std::expected<std::string, std::string> json_record_write_pretty(const JsonRecordSpec& spec,
                                                                 const JsonValue& record,
                                                                 JsonNonFinite non_finite,
                                                                 JsonNumberStyle style) {
  const bool doc = style == JsonNumberStyle::Document;
  auto w = write_record(spec, record, {true, non_finite == JsonNonFinite::Null, doc});
  if (!w) return std::unexpected(w.error());
  return json_write_pretty(*w, {.signed_exponent = doc});
}

// Absent optional fields show up as null, and so do non-finite numbers, which therefore cause no
// error here. Empty lists of fields with write_empty off are still left out.
std::expected<JsonValue, std::string> json_record_to_full_value(const JsonRecordSpec& spec,
                                                                const JsonValue& record) {
  auto w = write_record(spec, record, {.null_nonfinite = true, .all_members = true});
  if (!w) return w;
  return json_sorted(*w);
}

// Returns the tree that json_record_write prints in document style, in spec order. Its 32-bit
// floats are held as number text and not as doubles, which matters to code that looks for a
// number.
std::expected<JsonValue, std::string> json_record_to_text_value(const JsonRecordSpec& spec,
                                                                const JsonValue& record,
                                                                JsonNonFinite non_finite) {
  return write_record(spec, record, {true, non_finite == JsonNonFinite::Null, true});
}

// The default in the form json_record_to_value would give it. A field without a default function
// yields null.
JsonValue json_field_default_value(const JsonFieldSpec& field) {
  if (!field.default_value) return JsonValue(nullptr);
  const JsonValue v = field.default_value();
  if (field.type->kind == JsonKind::Record) {
    auto w = json_record_to_value(*field.type->record, v);
    if (w) return std::move(*w);
  }
  // The owner name is left empty because an error text is not used: if the default cannot be
  // written, it is returned as it is with sorted keys.
  auto w = write_field_value(field, *field.type, v, "", {});
  return w ? json_sorted(*w) : json_sorted(v);
}

}  // namespace kelm::common
