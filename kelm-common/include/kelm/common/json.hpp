#pragma once
// The project's JSON value: integers and floats kept apart, object keys kept
// in insertion order, and writers with fixed number forms.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelm::common {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonMember = std::pair<std::string, JsonValue>;
using JsonObject = std::vector<JsonMember>;

struct JsonNull {
  friend bool operator==(JsonNull, JsonNull) = default;
};
// A negative integer; non-negative integers are held as unsigned.
struct JsonNegInt {
  std::int64_t value;
  friend bool operator==(JsonNegInt, JsonNegInt) = default;
};

// A non-negative integer above the 64-bit range, up to 2^128 - 1 (only the
// 128-bit count fields produce it).
struct JsonBigUint {
  unsigned __int128 value;
  friend bool operator==(JsonBigUint, JsonBigUint) = default;
};

// Decimal digits of a 128-bit count.
std::string json_u128_text(unsigned __int128 v);

// A number already rendered by a text writer (a 32-bit float in its own
// shortest form); written as it stands. Only text writers make it.
struct JsonNumberText {
  std::string text;
  friend bool operator==(const JsonNumberText&, const JsonNumberText&) = default;
};

class JsonValue {
 public:
  using Storage = std::variant<JsonNull, bool, std::uint64_t, JsonNegInt, double, std::string,
                               JsonArray, JsonObject, JsonBigUint, JsonNumberText>;

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : v_(b) {}
  JsonValue(std::uint64_t u) : v_(u) {}
  JsonValue(std::uint32_t u) : v_(std::uint64_t{u}) {}
  JsonValue(std::int64_t i) {
    if (i < 0)
      v_ = JsonNegInt{i};
    else
      v_ = static_cast<std::uint64_t>(i);
  }
  JsonValue(int i) : JsonValue(static_cast<std::int64_t>(i)) {}
  JsonValue(double d) : v_(d) {}
  // Held as an unsigned 64-bit integer when it fits.
  static JsonValue from_u128(unsigned __int128 u) {
    JsonValue v;
    if (u <= UINT64_MAX)
      v.v_ = static_cast<std::uint64_t>(u);
    else
      v.v_ = JsonBigUint{u};
    return v;
  }
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(JsonArray a) : v_(std::move(a)) {}
  JsonValue(JsonObject o) : v_(std::move(o)) {}
  JsonValue(JsonNumberText t) : v_(std::move(t)) {}

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  bool is_null() const { return std::holds_alternative<JsonNull>(v_); }
  bool is_object() const { return std::holds_alternative<JsonObject>(v_); }
  bool is_array() const { return std::holds_alternative<JsonArray>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }

  // Object member lookup (first match); nullptr when absent or not an object.
  const JsonValue* find(std::string_view key) const;

  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  Storage v_;
};

// The value a JSON pointer (RFC 6901) leads to: "" is the whole value, each
// "/"-separated token (with "~1" for "/" and "~0" for "~") names an object
// member or an array index in decimal without leading zeros; nullptr when
// the pointer leads nowhere or is malformed.
const JsonValue* json_pointer_get(const JsonValue& root, std::string_view pointer);

// Shortest decimal text that reads back to the same value, always with a
// decimal point or an exponent ("1.0", "1e20", "2.5e-7").
std::string format_f64_shortest(double v);
std::string format_f32_shortest(float v);
// The stored-document form of a double: plain for 1e-5 <= |v| < 1e16
// ("12.0", "0.00001"), else exponent with its sign ("1e+16", "1.5e-7").
std::string format_f64_document(double v);
// format_f64_document(v) appended to out.
void append_f64_document(std::string& out, double v);
// Same digits laid out by decimal exponent: plain with a fraction when
// 1e-6 <= |v| < 1e13 ("2.0", "0.000001", "123456790.0"), else exponent
// form with a sign ("1e-7", "1.5e+20"). Finite values only.
std::string format_f32_shortest_banded(float v);

// Appends `s` as a JSON string: quotes, backslashes and control characters
// escaped, everything else as its UTF-8 bytes.
void json_append_string(std::string& out, std::string_view s);

struct JsonWriteOptions {
  bool sort_keys = false;  // ascending byte order of the UTF-8 key text
  int indent = 0;          // > 0: one member or element per line, this many spaces a level
  // Exponents keep their sign ("1e+16", "1.5e-7"): the stored-document form.
  bool signed_exponent = false;
};

// Compact text (no white space between tokens) or, with an indent, the
// indented form; non-finite floats as null.
std::string json_write_compact(const JsonValue& v, JsonWriteOptions opts = {});
// Pretty text: each element and member on its own line, two spaces per
// level, ": " after keys; empty arrays and objects as [] and {}.
std::string json_write_pretty(const JsonValue& v, JsonWriteOptions opts = {});

}  // namespace kelm::common

namespace kelm::common {

// The value a JSON Pointer (RFC 6901, "~1" and "~0" escapes) names inside
// `root`, or nullptr; "" names the root itself.
const JsonValue* json_pointer_lookup(const JsonValue& root, std::string_view pointer);

}  // namespace kelm::common
