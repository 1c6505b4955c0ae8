#pragma once
// UTF-8 decoding and validation. Well-formed means the Unicode definition:
// no over-long forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <string>
#include <string_view>

namespace sylo::core {

inline bool utf8_is_continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// Length a lead byte announces, from its high bits alone: 4, 3, 2, else 1 (a
// continuation or ASCII byte). Callers check the continuation bytes themselves.
inline std::size_t utf8_lead_len(unsigned char c) noexcept {
  return c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
}

// True when byte pos is not inside a character (pos at or past the end counts).
inline bool utf8_is_boundary(std::string_view s, std::size_t pos) noexcept {
  return pos >= s.size() || !utf8_is_continuation(static_cast<unsigned char>(s[pos]));
}

// Decodes the well-formed character starting at pos (pos < s.size()); returns
// its byte length, or 0 when the bytes there start no well-formed character.
inline std::size_t utf8_decode(std::string_view s, std::size_t pos, char32_t& cp) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char c = p[pos];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = p[pos + k];
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

// Appends the UTF-8 form of a code point (no check that it is a scalar value).
inline void utf8_append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Byte offset of the first byte that does not belong to well-formed UTF-8,
// or s.size() when all of it is.
std::size_t utf8_valid_prefix(std::string_view s) noexcept;

inline bool utf8_valid(std::string_view s) noexcept { return utf8_valid_prefix(s) == s.size(); }

// Most characters of an offending value a message quotes.
inline constexpr std::size_t kQuotedValueChars = 200;

// `value` as a message quotes it: whole when it holds at most 200
// characters, else its first 200 characters and "… (N bytes)" with its full
// size. A character is a UTF-8 sequence by its lead byte; the cut never
// splits one.
std::string capped_value(std::string_view value);

}  // namespace sylo::core
