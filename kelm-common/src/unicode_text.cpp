/*
 * Maps case, trims and decodes UTF-8 text that may hold broken bytes. A length of 0 from
 * utf8_decode marks a position that does not decode, and each caller picks its own fallback:
 * map_case copies the byte, unicode_chars yields U+FFFD, unicode_char_at spells it in hex.
 */
#include "kelm/common/unicode_text.hpp"

#include <algorithm>
#include <cstdint>

#include "kelm/common/text_util.hpp"
#include "sylo/core/unicode_text.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::common {

namespace {

struct CaseRow {
  char32_t cp;
  // One code point may map to as many as three; zero entries are padding that map_case skips.
  char32_t out[3];
};

#include "unicode_case_table.inc"

using sylo::core::utf8_decode;

template <std::size_t N>
std::string map_case(std::string_view text, const CaseRow (&rows)[N], char ascii_from,
                     char ascii_to) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      char c = static_cast<char>(b);
      // ASCII cases differ by bit 0x20 alone: 'a' 0x61 becomes 'A' 0x41.
      out += (c >= ascii_from && c <= ascii_to) ? static_cast<char>(c ^ 0x20) : c;
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t len = utf8_decode(text, i, cp);
    if (len == 0) {
      out += text[i++];
      continue;
    }
    const CaseRow* end = rows + N;
    // The binary search needs rows sorted by ascending cp.
    const CaseRow* row =
        std::lower_bound(rows, end, cp, [](const CaseRow& r, char32_t c) { return r.cp < c; });
    if (row != end && row->cp == cp) {
      for (char32_t m : row->out)
        if (m != 0) unicode_append(out, m);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string_view unicode_trim(std::string_view text) noexcept {
  return sylo::core::unicode_trim_strict(text);
}

std::string unicode_upper(std::string_view text) { return map_case(text, kUpperRows, 'a', 'z'); }

std::string unicode_lower(std::string_view text) { return map_case(text, kLowerRows, 'A', 'Z'); }

std::vector<char32_t> unicode_chars(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t len = utf8_decode(text, i, cp);
    out.push_back(len ? cp : 0xFFFD);
    // Stepping one byte past a failure keeps the loop moving and lets decoding resume at the next
    // byte.
    i += len ? len : 1;
  }
  return out;
}

void unicode_append(std::string& out, char32_t c) { sylo::core::utf8_append(out, c); }

std::string unicode_lossy(std::string_view bytes) {
  std::string out;
  for (char32_t c : unicode_chars(bytes)) unicode_append(out, c);
  return out;
}

std::string unicode_char_text(char32_t c) {
  std::string out;
  unicode_append(out, c);
  return out;
}

std::string unicode_char_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return {};
  char32_t cp = 0;
  if (const std::size_t len = utf8_decode(text, pos, cp)) return std::string(text.substr(pos, len));
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto b = static_cast<unsigned char>(text[pos]);
  // High nibble first: byte 0xC3 gives the four characters \xC3.
  return std::string{'\\', 'x', kHex[b >> 4], kHex[b & 15]};
}

}  // namespace kelm::common
