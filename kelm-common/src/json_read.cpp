/*
 * Reads JSON text with a cursor and returns failures as a message with a line and column.
 * parse_value picks a parser by the next character and recurses into containers, while skip_value
 * checks a value and discards it, using its own stack. Both read containers the same way: test for
 * an empty one first, then let next_in take the comma or close after an item and member_key take a
 * key with its colon. The json_parse functions call finish last, to refuse anything after the
 * value. The functions at the end word messages about values that did not fit.
 */
#include "kelm/common/json_read.hpp"
#include "sylo/core/utf8.hpp"

#include <algorithm>
#include <charconv>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kelm::common {

std::string JsonReadError::to_string() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

using sylo::core::utf8_append;

}  // namespace

// Moves past whitespace but does not consume the character it returns, so an error raised right
// after it points at that character.
std::optional<char> JsonTextReader::peek() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  if (pos_ >= text_.size()) return std::nullopt;
  return text_[pos_];
}

JsonReadError JsonTextReader::error_at(std::size_t offset, std::string message) const {
  std::size_t line = 1, start = 0;
  const std::size_t end = std::min(offset, text_.size());
  for (std::size_t i = 0; i < end; ++i)
    if (text_[i] == '\n') ++line, start = i + 1;
  // A character is reported by its own column; the end of the text by the
  // column of the last character.
  std::size_t column = offset < text_.size() ? offset - start + 1 : end - start;
  return {std::move(message), line, column};
}

JsonReadError JsonTextReader::error_here(std::string message) const {
  return error_at(pos_, std::move(message));
}

// Names the character just before offset, where error_at names the one at it. Directly after a
// newline the column is therefore 0.
JsonReadError JsonTextReader::error_after(std::size_t offset, std::string message) const {
  const std::size_t end = std::min(offset, text_.size());
  std::size_t line = 1, start = 0;
  for (std::size_t i = 0; i < end; ++i)
    if (text_[i] == '\n') ++line, start = i + 1;
  return {std::move(message), line, end - start};
}

// On a mismatch the cursor stays at the differing character, so "nulx" is reported at column 4.
// What follows the word is not examined: "nullx" passes here, and the 'x' is left for the next
// read.
JsonReadResult<void> JsonTextReader::expect_literal(std::string_view word) {
  for (char c : word) {
    if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
    if (text_[pos_] != c) return std::unexpected(error_here("expected ident"));
    ++pos_;
  }
  return {};
}

// The cursor must be on the opening quote; on success it ends just past the closing one. The
// result is the decoded text, without quotes or escapes.
JsonReadResult<std::string> JsonTextReader::parse_string() {
  ++pos_;  // opening quote
  std::string out;
  for (;;) {
    if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return out;
    }
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20)
      return std::unexpected(
          error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    if (c != '\\') {
      out += c;
      ++pos_;
      continue;
    }
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
    // The escape letter is consumed at once, which is why the default case reports its error at
    // pos_ - 1.
    const char e = text_[pos_++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        // Reads exactly four hex digits in either case and leaves the cursor after them; "00e9"
        // gives 0xE9. It is called a second time for the other half of a surrogate pair.
        auto hex4 = [&]() -> JsonReadResult<std::uint32_t> {
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (pos_ >= text_.size())
              return std::unexpected(error_here("EOF while parsing a string"));
            char h = text_[pos_];
            std::uint32_t d;
            if (h >= '0' && h <= '9')
              d = static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f')
              d = static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
              d = static_cast<std::uint32_t>(h - 'A' + 10);
            else
              return std::unexpected(error_here("invalid escape"));
            v = v * 16 + d;
            ++pos_;
          }
          return v;
        };
        auto cp = hex4();
        if (!cp) return std::unexpected(cp.error());
        std::uint32_t v = *cp;
        // This range holds the second halves of surrogate pairs, so one that comes first has no
        // partner.
        if (v >= 0xDC00 && v <= 0xDFFF)
          return std::unexpected(error_here("lone leading surrogate in hex escape"));
        if (v >= 0xD800 && v <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
            return std::unexpected(error_here("unexpected end of hex escape"));
          pos_ += 2;
          auto lo = hex4();
          if (!lo) return std::unexpected(lo.error());
          if (*lo < 0xDC00 || *lo > 0xDFFF)
            return std::unexpected(error_here("invalid unicode code point"));
          // Each half carries ten bits. For D83D DE00, 0x3D shifted left by 10 is 0xF400 and the
          // low part is 0x200, so v becomes 0x1F600.
          v = 0x10000 + ((v - 0xD800) << 10) + (*lo - 0xDC00);
        }
        utf8_append(out, v);
        break;
      }
      default:
        return std::unexpected(error_at(pos_ - 1, "invalid escape"));
    }
  }
}

// Scans one number literal from the cursor (which holds '-' or a digit);
// true when it has a fraction or an exponent.
JsonReadResult<bool> JsonTextReader::scan_number() {
  const std::size_t start = pos_;
  bool is_float = false;
  if (text_[pos_] == '-') ++pos_;
  auto digit = [&](std::size_t i) {
    return i < text_.size() && text_[i] >= '0' && text_[i] <= '9';
  };
  if (!digit(pos_)) {
    // digit is false both at the end of the text and at any other character. The two get different
    // messages, so that input cut short can be told from a malformed number.
    if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
    return std::unexpected(error_here("invalid number"));
  }
  if (text_[pos_] == '0') {
    ++pos_;
    // JSON allows no leading zeros: "01" is refused, while "0", "-0" and "0.5" pass.
    if (digit(pos_)) return std::unexpected(error_here("invalid number"));
  } else {
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!digit(pos_)) {
      if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
      return std::unexpected(error_here("invalid number"));
    }
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    // An exponent makes the literal a float even when its value is whole, so "1e2" is read as a
    // double.
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit(pos_)) {
      if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
      return std::unexpected(error_here("invalid number"));
    }
    while (digit(pos_)) ++pos_;
  }
  // No double or 64-bit integer needs more; a longer literal would only
  // cost its conversion.
  if (pos_ - start > kMaxNumberChars)
    return std::unexpected(error_at(start, fmt::format("number longer than {} characters",
                                                       kMaxNumberChars)));
  return is_float;
}

namespace {
// A valid literal as a double; past the double range the value is infinite
// or rounds to zero.
double literal_double(const char* first, const char* last) {
  // from_chars reports overflow and underflow with the same error and leaves d alone. strtod tells
  // them apart, giving infinity for "1e999" and zero for "1e-999"; it needs the string copy for
  // its terminating null.
  double d = 0.0;
  if (std::from_chars(first, last, d).ec != std::errc())
    d = std::strtod(std::string(first, last).c_str(), nullptr);
  return d;
}
}  // namespace

JsonReadResult<JsonValue> JsonTextReader::parse_number() {
  const std::size_t start = pos_;
  auto is_float = scan_number();
  if (!is_float) return std::unexpected(is_float.error());
  // The literal is valid JSON by now; convert it in place.
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  // Integers stay exact where 64 bits hold them, unsigned without a sign and signed with one. A
  // longer one falls through to a double: "18446744073709551616" is one past the unsigned range
  // and is stored as 1.8446744073709552e19.
  if (!*is_float) {
    if (*first != '-') {
      std::uint64_t u = 0;
      if (std::from_chars(first, last, u).ec == std::errc()) return JsonValue(u);
    } else {
      std::int64_t i = 0;
      if (std::from_chars(first, last, i).ec == std::errc()) return JsonValue(i);
    }
  }
  const double d = literal_double(first, last);
  // Where NaN and Infinity are read for the caller to report at their
  // paths, a literal beyond the range of a double is Infinity too.
  if (std::isinf(d) && !non_finite_)
    return std::unexpected(error_at(start, "number out of range"));
  return JsonValue(d);
}

// Reads whole numbers as doubles too, and refuses an out-of-range literal whatever non_finite_
// says. Whitespace is not skipped, so the cursor must already be on '-' or a digit.
JsonReadResult<double> JsonTextReader::parse_double() {
  const std::size_t start = pos_;
  auto is_float = scan_number();
  if (!is_float) return std::unexpected(is_float.error());
  const double d = literal_double(text_.data() + start, text_.data() + pos_);
  if (std::isinf(d)) return std::unexpected(error_at(start, "number out of range"));
  return d;
}

// Bounds the recursion of parse_value: each open container takes one from budget_, and a budget of
// 3 admits two levels. The test comes before the cursor moves, so the error points at the bracket.
JsonReadResult<void> JsonTextReader::enter(char open) {
  if (budget_ <= 1) return std::unexpected(error_here("recursion limit exceeded"));
  --budget_;
  (void)open;
  ++pos_;
  return {};
}

// Call it after a complete item. True means a comma was consumed and the cursor is on the next
// item; false means the closing bracket was consumed.
JsonReadResult<bool> JsonTextReader::next_in(char close, std::string_view eof_message) {
  auto c = peek();
  if (!c) return std::unexpected(error_here(std::string(eof_message)));
  if (*c == close) {
    ++pos_;
    return false;
  }
  if (*c != ',')
    return std::unexpected(
        error_here(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`"));
  ++pos_;
  auto n = peek();
  // After a comma a list reports a missing value. An object reports the caller's message unless
  // eof_comma_value_ is set.
  if (!n)
    return std::unexpected(error_here(close == ']' || eof_comma_value_ ? "EOF while parsing a value"
                                                                       : std::string(eof_message)));
  // Caught here because the caller would otherwise read the bracket as an item and report a less
  // exact error for "[1,]".
  if (*n == close) return std::unexpected(error_here("trailing comma"));
  return true;
}

// On success the cursor is just past the colon; whitespace before the value is left to the next
// peek.
JsonReadResult<std::string> JsonTextReader::member_key() {
  auto c = peek();
  if (!c) return std::unexpected(error_here("EOF while parsing an object"));
  if (*c != '"') return std::unexpected(error_here("key must be a string"));
  auto key = parse_string();
  if (!key) return key;
  auto colon = peek();
  // peek has already skipped whitespace, so this marks the colon, or whatever stands in its place,
  // and not the closing quote.
  key_end_ = pos_;
  if (!colon) return std::unexpected(error_here("EOF while parsing an object"));
  if (*colon != ':') return std::unexpected(error_here("expected `:`"));
  ++pos_;
  return key;
}

JsonReadResult<JsonValue> JsonTextReader::parse_value() {
  auto c = peek();
  if (!c) return std::unexpected(error_here("EOF while parsing a value"));
  switch (*c) {
    case 'n':
      if (auto r = expect_literal("null"); !r) return std::unexpected(r.error());
      return JsonValue(nullptr);
    case 't':
      if (auto r = expect_literal("true"); !r) return std::unexpected(r.error());
      return JsonValue(true);
    case 'f':
      if (auto r = expect_literal("false"); !r) return std::unexpected(r.error());
      return JsonValue(false);
    case '"': {
      auto s = parse_string();
      if (!s) return std::unexpected(s.error());
      return JsonValue(std::move(*s));
    }
    case '[': {
      if (auto r = enter('['); !r) return std::unexpected(r.error());
      JsonArray arr;
      auto n = peek();
      if (!n) return std::unexpected(error_here("EOF while parsing a list"));
      // An empty list has to be recognised before the loop, since parse_value would refuse ']' as
      // a value.
      if (*n == ']') {
        ++pos_;
      } else {
        for (;;) {
          auto v = parse_value();
          if (!v) return v;
          arr.push_back(std::move(*v));
          auto more = next_in(']', "EOF while parsing a list");
          if (!more) return std::unexpected(more.error());
          if (!*more) break;
        }
      }
      // Pairs with enter, but only on success: the error returns above do not pass through here.
      leave();
      return JsonValue(std::move(arr));
    }
    case '{': {
      if (auto r = enter('{'); !r) return std::unexpected(r.error());
      JsonObject obj;
      auto n = peek();
      if (!n) return std::unexpected(error_here("EOF while parsing an object"));
      if (*n == '}') {
        ++pos_;
      } else {
        for (;;) {
          auto key = member_key();
          if (!key) return std::unexpected(key.error());
          auto v = parse_value();
          if (!v) return v;
          // A repeated key keeps its last value.
          bool replaced = false;
          // The new value takes the old one's place, so {"a":1,"b":2,"a":3} gives a = 3, still
          // ahead of b. Stored objects thus hold each key once, at the cost of a scan per member.
          for (auto& m : obj)
            if (m.first == *key) {
              m.second = std::move(*v);
              replaced = true;
              break;
            }
          if (!replaced) obj.emplace_back(std::move(*key), std::move(*v));
          auto more = next_in('}', "EOF while parsing an object");
          if (!more) return std::unexpected(more.error());
          if (!*more) break;
        }
      }
      leave();
      return JsonValue(std::move(obj));
    }
    default:
      // This must come before the number test: "-Infinity" starts with '-', and parse_number would
      // refuse it.
      if (non_finite_) {
        constexpr double kInf = std::numeric_limits<double>::infinity();
        const std::string_view rest = text_.substr(pos_);
        for (const auto& [word, v] : {std::pair{std::string_view("NaN"),
                                                std::numeric_limits<double>::quiet_NaN()},
                                      std::pair{std::string_view("Infinity"), kInf},
                                      std::pair{std::string_view("-Infinity"), -kInf}})
          if (rest.starts_with(word)) {
            pos_ += word.size();
            return JsonValue(v);
          }
      }
      if (*c == '-' || (*c >= '0' && *c <= '9')) return parse_number();
      return std::unexpected(error_here("expected value"));
  }
}

// Checks one value as it passes over it, without building its containers. open holds the closing
// bracket awaited by each unfinished container, innermost last: after "[{" it is ']' then '}'.
// budget_ plays no part here.
JsonReadResult<void> JsonTextReader::skip_value() {
  // Iterative, so that no nesting depth can exhaust the stack.
  std::vector<char> open;
  for (;;) {
    auto c = peek();
    if (!c) return std::unexpected(error_here("EOF while parsing a value"));
    if (*c == '[' || *c == '{') {
      const char close = *c == '[' ? ']' : '}';
      ++pos_;
      auto n = peek();
      if (!n)
        return std::unexpected(
            error_here(close == ']' ? "EOF while parsing a list" : "EOF while parsing an object"));
      // An empty container is already complete, so it is not pushed and goes on to the closing
      // loop as a scalar does.
      if (*n == close) {
        ++pos_;
      } else {
        open.push_back(close);
        if (close == '}') {
          auto key = member_key();
          if (!key) return std::unexpected(key.error());
        }
        // The cursor now stands before the first item, past the key and colon in an object, so the
        // next round reads it as a value.
        continue;
      }
    } else {
      if (*c == '"') {
        auto s = parse_string();
        if (!s) return std::unexpected(s.error());
      } else {
        // Brackets were handled above and strings just now, so parse_value cannot recurse from
        // here.
        auto v = parse_value();
        if (!v) return std::unexpected(v.error());
      }
    }
    // Close finished containers.
    for (;;) {
      // With nothing open, the requested value is complete. Otherwise a close found below also
      // completes an item of the container around it, so the loop runs on: in "[[1]]" the single 1
      // leads to two closes.
      if (open.empty()) return {};
      const char close = open.back();
      auto more =
          next_in(close, close == ']' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        open.pop_back();
        continue;
      }
      if (close == '}') {
        auto key = member_key();
        if (!key) return std::unexpected(key.error());
      }
      break;
    }
  }
}

// Whitespace after the value is accepted, because peek skips it.
JsonReadResult<void> JsonTextReader::finish() {
  if (peek()) return std::unexpected(error_here("trailing characters"));
  return {};
}

// Accepts NaN, Infinity and -Infinity as values, and turns a literal such as 1e999 into infinity
// instead of an error. The flag must be set before parse_value runs.
JsonReadResult<JsonValue> json_parse_non_finite(std::string_view text) {
  JsonTextReader r(text);
  r.set_non_finite_tokens(true);
  auto v = r.parse_value();
  if (!v) return v;
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return v;
}

JsonReadResult<JsonValue> json_parse(std::string_view text) {
  JsonTextReader r(text);
  auto v = r.parse_value();
  if (!v) return v;
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return v;
}

// Describes a value for use in a message. Scalars other than null show their content, as in
// "integer `7`", while containers give only their kind.
std::string json_found_text(const JsonValue& v) {
  struct Visit {
    std::string operator()(JsonNull) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(std::uint64_t u) const { return fmt::format("integer `{}`", u); }
    std::string operator()(JsonNegInt i) const { return fmt::format("integer `{}`", i.value); }
    std::string operator()(JsonBigUint i) const {
      return fmt::format("integer `{}`", json_u128_text(i.value));
    }
    std::string operator()(double d) const {
      return fmt::format("floating point `{}`", format_f64_shortest(d));
    }
    std::string operator()(const JsonNumberText& t) const {
      return fmt::format("floating point `{}`", t.text);
    }
    std::string operator()(const std::string& s) const {
      std::string out = "string \"";
      // Escaping works on the result of capped_value, so the added backslashes do not count
      // towards what it is given.
      for (char c : sylo::core::capped_value(s)) {
        if (c == '"' || c == '\\') {
          out += '\\';
          out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
      }
      return out + "\"";
    }
    std::string operator()(const JsonArray&) const { return "array"; }
    std::string operator()(const JsonObject&) const { return "object"; }
  };
  return std::visit(Visit{}, v.storage());
}

std::string json_array_words(std::size_t n) {
  return fmt::format("an array of {} value{}", n, n == 1 ? "" : "s");
}

std::string json_forms_refusal(std::span<const std::string> forms) {
  // Holds views into forms, which the caller keeps alive for the call. Repeated forms are dropped
  // and the first occurrence sets the order.
  std::vector<std::string_view> once;
  for (const auto& f : forms)
    if (std::find(once.begin(), once.end(), f) == once.end()) once.push_back(f);
  std::string words;
  for (std::size_t i = 0; i < once.size(); ++i) {
    // Three forms read "a, b or c" and two read "a or b"; a single form gets no separator.
    if (i > 0) words += i + 1 == once.size() ? " or " : ", ";
    words += once[i];
  }
  return "data matched none of the forms this field takes: " + words;
}

}  // namespace kelm::common
