/*
 * Recognises and trims Unicode white space in UTF-8 text without copying it. Both length functions
 * rest on decode and return 0 when no white-space character is at the given place, which is what
 * stops unicode_trim at either end.
 */
#include "sylo/core/unicode_text.hpp"

namespace sylo::core {

namespace {
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one UTF-8 character at pos; returns its length, or 0 for an invalid sequence.
std::size_t decode(std::string_view s, std::size_t pos, char32_t& cp) noexcept {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[pos + k]); };
  unsigned char c0 = b(0);
  std::size_t len;
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  } else if ((c0 & 0xE0) == 0xC0) {
    len = 2;
    cp = c0 & 0x1F;
  } else if ((c0 & 0xF0) == 0xE0) {
    len = 3;
    cp = c0 & 0x0F;
  } else if ((c0 & 0xF8) == 0xF0) {
    len = 4;
    cp = c0 & 0x07;
  } else {
    return 0;
  }
  // A character cut off by the end of the text is invalid; the check also keeps the loop below
  // inside the view.
  if (pos + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  return len;
}
}  // namespace

std::size_t unicode_space_len_at(std::string_view text, std::size_t pos) noexcept {
  if (pos >= text.size()) return 0;
  char32_t cp = 0;
  std::size_t len = decode(text, pos, cp);
  return (len != 0 && is_white_space(cp)) ? len : 0;
}

std::size_t unicode_space_len_before(std::string_view text, std::size_t end) noexcept {
  // White-space characters are at most three bytes long in UTF-8.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len)
    if (unicode_space_len_at(text, end - len) == len) return len;
  return 0;
}

// The result is a view into the caller's text and lives no longer than it. Text made up of white
// space alone gives an empty view, and invalid bytes end the trimming.
std::string_view unicode_trim(std::string_view text) noexcept {
  std::size_t b = 0, e = text.size();
  while (b < e) {
    std::size_t w = unicode_space_len_at(text, b);
    if (w == 0) break;
    b += w;
  }
  while (e > b) {
    std::size_t w = unicode_space_len_before(text.substr(0, e), e);
    if (w == 0 || e - w < b) break;
    e -= w;
  }
  return text.substr(b, e - b);
}

}  // namespace sylo::core
