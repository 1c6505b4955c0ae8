#include "kelm/common/unicode_text.hpp"

#include <algorithm>
#include <cstdint>

#include "kelm/common/text_util.hpp"

namespace kelm::common {

namespace {

struct CaseRow {
  char32_t cp;
  char32_t out[3];
};

#include "unicode_case_table.inc"

// Decodes the well-formed UTF-8 character at pos; 0 when there is none.
std::size_t decode_at(std::string_view s, std::size_t pos, char32_t& cp) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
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
  if (pos + len > n) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = p[pos + k];
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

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
      out += (c >= ascii_from && c <= ascii_to) ? static_cast<char>(c ^ 0x20) : c;
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t len = decode_at(text, i, cp);
    if (len == 0) {
      out += text[i++];
      continue;
    }
    const CaseRow* end = rows + N;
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

std::string_view unicode_trim(std::string_view text) noexcept { return detail::ws_trim(text); }

std::string unicode_upper(std::string_view text) { return map_case(text, kUpperRows, 'a', 'z'); }

std::string unicode_lower(std::string_view text) { return map_case(text, kLowerRows, 'A', 'Z'); }

std::vector<char32_t> unicode_chars(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t len = decode_at(text, i, cp);
    out.push_back(len ? cp : 0xFFFD);
    i += len ? len : 1;
  }
  return out;
}

void unicode_append(std::string& out, char32_t c) {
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

std::string unicode_char_text(char32_t c) {
  std::string out;
  unicode_append(out, c);
  return out;
}

std::string unicode_char_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return {};
  char32_t cp = 0;
  if (const std::size_t len = decode_at(text, pos, cp)) return std::string(text.substr(pos, len));
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto b = static_cast<unsigned char>(text[pos]);
  return std::string{'\\', 'x', kHex[b >> 4], kHex[b & 15]};
}

}  // namespace kelm::common
