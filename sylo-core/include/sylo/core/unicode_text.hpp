#pragma once
// Unicode White_Space handling over UTF-8 text (the line and token splitting
// of the text formats and the selection language).

#include <cstddef>
#include <string_view>

namespace sylo::core {

// Byte length of the white-space character starting at pos, or 0 when the
// character there is not white space (or is not valid UTF-8).
std::size_t unicode_space_len_at(std::string_view text, std::size_t pos) noexcept;

// Byte length of the white-space character ending just before end, or 0.
std::size_t unicode_space_len_before(std::string_view text, std::size_t end) noexcept;

// Text with Unicode white space removed at both ends (a view into text).
std::string_view unicode_trim(std::string_view text) noexcept;

// Strict forms of the two above: only a well-formed character counts, so an
// over-long form of a space is not white space.
inline std::size_t unicode_space_len_at_strict(std::string_view s, std::size_t pos) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  if (pos >= n) return 0;
  unsigned char c = p[pos];
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && pos + 1 < n && (p[pos + 1] == 0x85 || p[pos + 1] == 0xA0)) return 2;
  if (c == 0xE1 && pos + 2 < n && p[pos + 1] == 0x9A && p[pos + 2] == 0x80) return 3;  // U+1680
  if (c == 0xE2 && pos + 2 < n) {
    unsigned char b = p[pos + 1], d = p[pos + 2];
    if (b == 0x80 && (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF))
      return 3;                            // U+2000-200A, 2028, 2029, 202F
    if (b == 0x81 && d == 0x9F) return 3;  // U+205F
  }
  if (c == 0xE3 && pos + 2 < n && p[pos + 1] == 0x80 && p[pos + 2] == 0x80) return 3;  // U+3000
  return 0;
}

inline std::string_view unicode_trim_strict(std::string_view s) noexcept {
  std::size_t b = 0;
  while (std::size_t w = unicode_space_len_at_strict(s, b)) b += w;
  s.remove_prefix(b);
  // Trailing: step back over the last character and test it.
  while (!s.empty()) {
    std::size_t k = s.size() - 1;
    while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    std::size_t w = unicode_space_len_at_strict(s, k);
    if (w == 0 || k + w != s.size()) break;
    s.remove_suffix(w);
  }
  return s;
}

// Visits each maximal run of non-white-space characters in order.
template <typename F>
void for_each_unicode_word(std::string_view text, F&& visit) {
  std::size_t i = 0, n = text.size();
  while (i < n) {
    if (std::size_t w = unicode_space_len_at(text, i)) {
      i += w;
      continue;
    }
    std::size_t start = i;
    while (i < n && unicode_space_len_at(text, i) == 0) ++i;
    visit(text.substr(start, i - start));
  }
}

// As for_each_unicode_word, stopping once visit returns false; ASCII text
// takes a fast path (the hot loop of the text trajectory readers).
template <typename F>
void for_each_unicode_word_while(std::string_view text, F&& visit) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::size_t i = 0, n = text.size();
    while (i < n) {
      while (i < n && space(text[i])) ++i;
      if (i == n) break;
      std::size_t start = i;
      while (i < n && !space(text[i])) ++i;
      if (!visit(text.substr(start, i - start))) return;
    }
    return;
  }
  bool go = true;
  for_each_unicode_word(text, [&](std::string_view w) {
    if (go) go = visit(w);
  });
}

}  // namespace sylo::core
