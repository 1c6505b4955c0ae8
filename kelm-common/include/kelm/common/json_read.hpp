#pragma once
// Reading JSON text: a cursor over the text with the reader's error texts,
// positions (1-based line and column) and nesting limit, used by the typed
// record readers, and a whole-value parse into JsonValue.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelm/common/json.hpp"

namespace kelm::common {

struct JsonReadError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "{message} at line {line} column {column}".
  std::string to_string() const;
  friend bool operator==(const JsonReadError&, const JsonReadError&) = default;
};

template <typename T>
using JsonReadResult = std::expected<T, JsonReadError>;

class JsonTextReader {
 public:
  // Longest number literal taken; a longer one is refused as a number.
  static constexpr std::size_t kMaxNumberChars = 64;

  // At most depth_budget - 1 arrays and objects may be open at once.
  explicit JsonTextReader(std::string_view text, int depth_budget = 128)
      : text_(text), budget_(depth_budget) {}

  // Next character after white space (space, tab, LF, CR), or none at the end.
  std::optional<char> peek();
  // Consumes the character peek() returned.
  void bump() { ++pos_; }
  std::size_t offset() const noexcept { return pos_; }

  // Positions count bytes from the last line feed to the offset just after
  // the last byte examined. error_here: the byte at the cursor was looked at
  // (its own column; at the end of the text, the last line's length).
  // error_consumed: the last consumed byte. error_at: the byte at `offset`.
  // error_after: the offset itself.
  JsonReadError error_here(std::string message) const;
  JsonReadError error_consumed(std::string message) const {
    return error_after(pos_, std::move(message));
  }
  JsonReadError error_at(std::size_t offset, std::string message) const;
  JsonReadError error_after(std::size_t offset, std::string message) const;
  std::string_view text() const noexcept { return text_; }

  // One whole value of any kind.
  [[nodiscard]] JsonReadResult<JsonValue> parse_value();
  // One whole value, checked for syntax but not kept; nested levels are
  // not counted against the budget.
  [[nodiscard]] JsonReadResult<void> skip_value();
  // A literal, number or string value (peek() must not be '[' or '{').
  [[nodiscard]] JsonReadResult<JsonValue> parse_scalar() { return parse_value(); }
  // A number literal as a double (integers converted); the next character
  // must be '-' or a digit.
  [[nodiscard]] JsonReadResult<double> parse_double();
  // A string; the next character must be '"'.
  [[nodiscard]] JsonReadResult<std::string> parse_string();

  // Opening and closing brackets of records read field by field.
  [[nodiscard]] JsonReadResult<void> enter(char open);  // consumes '[' or '{', takes one level
  void leave() { ++budget_; }
  // After an element or member: true when another follows (a comma was
  // consumed), false at the closing bracket (consumed).
  [[nodiscard]] JsonReadResult<bool> next_in(char close, std::string_view eof_message);
  // For an object, after '{' or ',': the next key and its colon.
  [[nodiscard]] JsonReadResult<std::string> member_key();
  // Offset just past the last key read by member_key and the white space
  // after it (where faults of that key are reported).
  std::size_t last_key_end() const noexcept { return key_end_; }
  // Text ending right after a comma inside an object: "EOF while parsing a
  // value" instead of the object's message.
  void set_eof_after_comma_is_value(bool on) noexcept { eof_comma_value_ = on; }
  // Take the bare tokens NaN, Infinity and -Infinity (which Python's json
  // module writes) as the doubles they name; off by default.
  void set_non_finite_tokens(bool on) noexcept { non_finite_ = on; }

  // Only white space may remain.
  [[nodiscard]] JsonReadResult<void> finish();

 private:
  [[nodiscard]] JsonReadResult<JsonValue> parse_number();
  JsonReadResult<bool> scan_number();
  [[nodiscard]] JsonReadResult<void> expect_literal(std::string_view word);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t key_end_ = 0;
  int budget_;
  bool eof_comma_value_ = false;
  bool non_finite_ = false;
};

// Exactly one JSON value with only white space around it.
[[nodiscard]] JsonReadResult<JsonValue> json_parse(std::string_view text);
// The same, the tokens NaN, Infinity and -Infinity read as non-finite
// doubles (for a caller that reports them as content, not as syntax).
[[nodiscard]] JsonReadResult<JsonValue> json_parse_non_finite(std::string_view text);

// The found-value text of type errors: "null", "boolean `true`",
// "integer `3`", "floating point `2.0`", "string \"x\"", "array", "object".
std::string json_found_text(const JsonValue& v);
// A record or tuple read from an array, as a refusal names it: "an array of
// 13 values".
std::string json_array_words(std::size_t n);
// A value that matched none of a field's forms, as a refusal says it:
// "data matched none of the forms this field takes: a number or an array of
// length 3" (the forms' words given once each, in order).
std::string json_forms_refusal(std::span<const std::string> forms);

}  // namespace kelm::common
