#pragma once
// Documents described by field tables. One table per record type drives its
// typed reader (error texts, positions and paths), its two writers (compact
// text in declaration order, JSON value with sorted keys) and its JSON Schema
// (json_schema.hpp).
//
// A read record is a JsonValue object: the present named fields in
// declaration order (defaults filled in, absent optional fields left out),
// then the kept extra members in ascending key order.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelm/common/json.hpp"

namespace kelm::common {

struct JsonRecordSpec;
struct JsonEnumSpec;
struct JsonUnionSpec;
struct JsonTaggedSpec;

enum class JsonKind : std::uint8_t {
  String,
  Bool,
  U64,
  NonZeroU64,
  U8,
  U32,
  Usize,  // a machine-width count or index, read as 64 bits
  U128,   // a 128-bit count; values past 64 bits are held as JsonBigUint
  I32,
  I64,
  Isize,  // a machine-width signed count, read as 64 bits
  F32,    // held as the double nearest the rounded single value
  F64,
  Any,     // any JSON value, kept unchanged
  Object,  // object of free JSON values
  List,    // array of `item`
  Map,     // object of `item`
  Enum,    // one name of `enumeration`
  Fixed,   // array of exactly `length` values of `item`
  Record,  // nested `record`
  Union,   // first alternative of `union_type` that accepts the value
  Tagged,  // record whose variant `tagged` names by a tag key inside it
};

struct JsonType {
  JsonKind kind;
  const JsonType* item = nullptr;
  const JsonRecordSpec* record = nullptr;
  const JsonEnumSpec* enumeration = nullptr;
  const JsonUnionSpec* union_type = nullptr;
  std::uint8_t length = 0;  // Fixed
  const JsonTaggedSpec* tagged = nullptr;
  // Fixed of length 2 whose second element has its own type (a pair).
  const JsonType* second = nullptr;
};

// The words a refusal gives for the type a field takes.
inline constexpr std::string_view kJsonWordsU64 = "an integer from 0 to 18446744073709551615";
inline constexpr std::string_view kJsonWordsNumber = "a number";
inline constexpr std::string_view kJsonWordsArray = "an array";
inline constexpr std::string_view kJsonWordsObject = "an object";
// The same for a type named as Rust names it ("u32", "f64", "a sequence",
// "struct X"): integers by their range, floats as a number, lists as an
// array, maps and records as an object; other names unchanged.
constexpr std::string_view json_type_words(std::string_view name) {
  if (name == "u64" || name == "usize") return kJsonWordsU64;
  if (name == "u32") return "an integer from 0 to 4294967295";
  if (name == "u8") return "an integer from 0 to 255";
  if (name == "u128") return "an integer from 0 to 340282366920938463463374607431768211455";
  if (name == "i32") return "an integer from -2147483648 to 2147483647";
  if (name == "i64" || name == "isize")
    return "an integer from -9223372036854775808 to 9223372036854775807";
  if (name == "f32" || name == "f64") return kJsonWordsNumber;
  // Lists, maps and records as JSON names them.
  if (name == "a sequence") return kJsonWordsArray;
  if (name == "a map" || name.starts_with("struct ") || name.starts_with("internally tagged enum "))
    return kJsonWordsObject;
  if (name == "unit") return "null";
  return name;
}

// The refusal of a value that no alternative of an untagged union takes,
// each alternative's type in words.
std::string json_union_refusal(const JsonUnionSpec& spec);

// Types shared by every field table.
inline constexpr JsonType kJsonString{JsonKind::String};
inline constexpr JsonType kJsonBool{JsonKind::Bool};
inline constexpr JsonType kJsonU64{JsonKind::U64};
inline constexpr JsonType kJsonNonZeroU64{JsonKind::NonZeroU64};
inline constexpr JsonType kJsonU8{JsonKind::U8};
inline constexpr JsonType kJsonU32{JsonKind::U32};
inline constexpr JsonType kJsonUsize{JsonKind::Usize};
inline constexpr JsonType kJsonU128{JsonKind::U128};
inline constexpr JsonType kJsonI32{JsonKind::I32};
inline constexpr JsonType kJsonI64{JsonKind::I64};
inline constexpr JsonType kJsonIsize{JsonKind::Isize};
inline constexpr JsonType kJsonF32{JsonKind::F32};
inline constexpr JsonType kJsonF64{JsonKind::F64};
inline constexpr JsonType kJsonAny{JsonKind::Any};
inline constexpr JsonType kJsonFreeObject{JsonKind::Object};
inline constexpr JsonType kJsonStringList{JsonKind::List, &kJsonString};
inline constexpr JsonType kJsonU64List{JsonKind::List, &kJsonU64};
inline constexpr JsonType kJsonStringMap{JsonKind::Map, &kJsonString};
constexpr JsonType json_fixed_type(const JsonType& item, std::uint8_t n) {
  return {JsonKind::Fixed, &item, nullptr, nullptr, nullptr, n};
}
// A two-element array whose elements have types `first` and `second`.
constexpr JsonType json_pair_type(const JsonType& first, const JsonType& second) {
  return {JsonKind::Fixed, &first, nullptr, nullptr, nullptr, 2, nullptr, &second};
}
constexpr JsonType json_list_type(const JsonType& item) { return {JsonKind::List, &item}; }
constexpr JsonType json_map_type(const JsonType& item) { return {JsonKind::Map, &item}; }
constexpr JsonType json_enum_type(const JsonEnumSpec& e) {
  return {JsonKind::Enum, nullptr, nullptr, &e};
}
constexpr JsonType json_record_type(const JsonRecordSpec& r) {
  return {JsonKind::Record, nullptr, &r};
}
constexpr JsonType json_union_type(const JsonUnionSpec& u) {
  return {JsonKind::Union, nullptr, nullptr, nullptr, &u};
}
constexpr JsonType json_tagged_type(const JsonTaggedSpec& t) {
  return {JsonKind::Tagged, nullptr, nullptr, nullptr, nullptr, 0, &t};
}

// Whether a property joins its object schema's "required" list: by the
// field's presence (required fields only), always, or never.
enum class JsonSchemaRequired : std::uint8_t { ByPresence, Always, Never };

enum class JsonPresence : std::uint8_t {
  Required,
  Optional,   // missing or null: absent; never written when absent
  Defaulted,  // missing: the default; null is a type error
};

struct JsonFieldSpec {
  std::string_view key;
  const JsonType* type;
  JsonPresence presence = JsonPresence::Required;
  JsonValue (*default_value)() = nullptr;  // Defaulted fields
  bool write_empty = true;                 // false: an empty list is left out when written
  bool schema_default = true;              // the default appears in the schema
  bool array_needs_element = false;        // Optional: the array form must hold it (null allowed)
  bool write_null = false;                 // Optional: written as null when absent
  bool in_schema = true;                   // false: read and written, but not a schema property
  // Always: listed as required with its plain type's schema, no default.
  JsonSchemaRequired schema_required = JsonSchemaRequired::ByPresence;
  std::string_view description{};  // the property's schema "description"
  // An integer's least value in the schema where the checks after reading
  // ask for more than its type holds (0: the type's own).
  std::uint8_t schema_minimum = 0;
};

enum class JsonKeyPolicy : std::uint8_t {
  Reject,  // unknown keys fail the read; array form exists
  Ignore,  // unknown keys are skipped; array form exists
  Keep,    // unknown keys are kept as extra members; object form only
};

struct JsonRecordSpec {
  std::string_view name;
  std::span<const JsonFieldSpec> fields;
  JsonKeyPolicy policy;
};

struct JsonEnumSpec {
  std::string_view name;
  std::span<const std::string_view> names;
};

struct JsonUnionSpec {
  std::string_view name;
  std::span<const JsonType* const> alternatives;
};

// One variant of a tagged enumeration: its JSON name, its declared name (for
// "struct variant X::Y" texts) and the keys it reads beside the tag (none
// when `body` is null).
struct JsonTagVariant {
  std::string_view name;
  std::string_view declared;
  const JsonRecordSpec* body = nullptr;
};

// A record whose variant is named by the value of `tag_key`. Object form:
// the tag anywhere among the keys; array form: the tag first, then the
// variant's values. The rest is buffered and read by the variant. A read
// value is an object: the tag, then the variant's fields in declaration
// order.
struct JsonTaggedSpec {
  std::string_view name;
  std::string_view tag_key;
  std::span<const JsonTagVariant> variants;
};

// One step of an error path: an object key, a list index, or a step of no
// other kind.
struct JsonPathUnknown {
  friend bool operator==(JsonPathUnknown, JsonPathUnknown) = default;
};
using JsonPathSegment = std::variant<std::string, std::size_t, JsonPathUnknown>;
using JsonPath = std::vector<JsonPathSegment>;

// "." for the empty path; keys joined by ".", indices as "[i]", "?" for an
// unknown step.
std::string json_error_path_display(const JsonPath& path);

// The JSON pointer (RFC 6901) of a path: none for the empty path, else one
// "/"-prefixed token per segment, "~" and "/" escaped as "~0" and "~1"; an
// unknown segment is "?".
std::optional<std::string> agent_json_pointer(const JsonPath& path);
// One reference token of a JSON pointer: "~" as "~0", then "/" as "~1".
std::string json_pointer_escape(std::string_view segment);
// The same from a caller's text: a trimmed text starting with "/" is kept as
// it is; otherwise "." and "[...]" cut it into segments (empty ones dropped),
// each escaped as above. None when nothing is left.
std::optional<std::string> agent_json_pointer(std::string_view text);

struct JsonRecordError {
  std::string message;  // ends with " at line L column C"
  JsonPath path;
  friend bool operator==(const JsonRecordError&, const JsonRecordError&) = default;
};

template <typename T>
using JsonRecordResult = std::expected<T, JsonRecordError>;

// A reading fault as a caller who built the document from values reads it:
// where the fault lies in a field, "<JSON pointer>: <message>" without the
// text's line and column; otherwise the message as it stands.
std::string json_error_field_message(const JsonRecordError& e);
// The JSON pointer of the field at fault, or "" when none is named.
std::string json_error_field_pointer(const JsonRecordError& e);
// A reader's message without its trailing " at line L column C": for a
// caller that names the field by its pointer beside it.
std::string json_error_message_without_position(std::string_view message);

// A message with each dotted mention of a field of `spec` in its prose
// ("runtime.threads", "engine.settings.fragments[0]": a key of the record and
// at least one step below it) named by its JSON pointer instead, so prose and
// path use one form. A mention right after a quote or "/" is a value (a file
// name), and a bare key may be a word: both are left as they stand.
std::string json_prose_pointers(std::string message, const JsonRecordSpec& spec);

// The pointer of a field named as the prose of a message names it: words
// joined by "." with "[i]" for an item ("a.b[2]" is "/a/b/2"), starting with
// a word; none for any other text.
std::optional<std::string> json_dotted_field_pointer(std::string_view field);

// A message at `pointer` whose prose opens with that same field, named
// dotted from its block ("salt.molar must be >= 0" at
// "/environment/ions/salt/molar"), opening with the pointer instead; any
// other message (a bare word first among them) as it stands.
std::string json_prose_at_pointer(std::string message, std::string_view pointer);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string json_name_list(std::span<const std::string_view> names);

// Position of `key` among the record's fields (exact bytes), or the
// "unknown field" message listing every field in declaration order.
[[nodiscard]] std::expected<std::size_t, std::string> json_record_field_id(
    const JsonRecordSpec& spec, std::string_view key);

// Index of `name` in the enumeration, or the "unknown variant" message.
[[nodiscard]] std::expected<std::size_t, std::string> json_enum_parse(const JsonEnumSpec& spec,
                                                                      std::string_view name);

struct JsonRecordReadOptions {
  // Text ending right after a comma inside an object reports a missing
  // value rather than an unfinished object.
  bool eof_after_comma_is_value = false;
  // A fault while looking for or reading an object key is located at the
  // object plus an unknown segment.
  bool unknown_key_segment = false;
  // Values of skipped keys take nothing from the nesting budget and may
  // nest to any depth (otherwise they count like every other value).
  bool skip_unknown_freely = false;
  // Text after the document's value is not examined.
  bool ignore_trailing = false;
};

// Reads one whole document of type `spec` from JSON text (only white space
// may follow). The first fault ends the read.
[[nodiscard]] JsonRecordResult<JsonValue> json_record_read(const JsonRecordSpec& spec,
                                                           std::string_view text,
                                                           JsonRecordReadOptions options = {});
// The same for a value of any table type (a list or map document).
[[nodiscard]] JsonRecordResult<JsonValue> json_typed_read(const JsonType& type,
                                                          std::string_view text,
                                                          JsonRecordReadOptions options = {});

// A value already parsed (a buffered value) read as `type`: faults carry no
// position, and a tagged enumeration may name its variant by position.
[[nodiscard]] JsonRecordResult<JsonValue> json_buffered_read(const JsonType& type,
                                                             const JsonValue& value);

// Written forms. Both fail only for a record that breaks its table: a missing
// required member, or (unless `non_finite` is Null) a non-finite float where
// a number is required. Optional non-finite floats are always null.
enum class JsonNonFinite : std::uint8_t { Error, Null };
// Number forms of the text writers. Default: doubles as json_write_compact
// writes them, 32-bit floats by their shortest digits. Document: exponents
// keep their sign ("1e+16"), and a 32-bit float is plain for
// 1e-6 <= |x| < 1e13 (format_f32_shortest_banded).
enum class JsonNumberStyle : std::uint8_t { Default, Document };
[[nodiscard]] std::expected<JsonValue, std::string> json_record_to_value(
    const JsonRecordSpec& spec, const JsonValue& record,
    JsonNonFinite non_finite = JsonNonFinite::Error);
[[nodiscard]] std::expected<std::string, std::string> json_record_write(
    const JsonRecordSpec& spec, const JsonValue& record,
    JsonNonFinite non_finite = JsonNonFinite::Error,
    JsonNumberStyle style = JsonNumberStyle::Default);
// Text in declaration order with two-space indentation, one member or
// element per line.
[[nodiscard]] std::expected<std::string, std::string> json_record_write_pretty(
    const JsonRecordSpec& spec, const JsonValue& record,
    JsonNonFinite non_finite = JsonNonFinite::Error,
    JsonNumberStyle style = JsonNumberStyle::Default);
// The value form with every declared member: an absent optional member is
// null, and so is a non-finite float (canonical request forms).
[[nodiscard]] std::expected<JsonValue, std::string> json_record_to_full_value(
    const JsonRecordSpec& spec, const JsonValue& record);
// The value the document text writers print: declaration order kept,
// 32-bit floats already rendered (JsonNumberText). For embedding a record
// in a larger text; print it with signed exponents.
[[nodiscard]] std::expected<JsonValue, std::string> json_record_to_text_value(
    const JsonRecordSpec& spec, const JsonValue& record,
    JsonNonFinite non_finite = JsonNonFinite::Error);
// A field's default written through a JSON value (schema "default" facts);
// null for an optional field without one.
JsonValue json_field_default_value(const JsonFieldSpec& field);

// A copy whose objects hold their keys in ascending byte order at every level
// (a repeated key keeps its last value).
JsonValue json_sorted(const JsonValue& v);

}  // namespace kelm::common
