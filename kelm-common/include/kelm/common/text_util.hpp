#pragma once
// Unicode white space and UTF-8 checks over UTF-8 text, for the readers of
// kelm-common and the GROMACS topology readers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::common::detail {

// Byte length of the White_Space character at pos, 0 when there is none.
inline std::size_t ws_len_at(std::string_view s, std::size_t pos) noexcept {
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

inline std::string_view ws_trim(std::string_view s) noexcept {
  std::size_t b = 0;
  while (std::size_t w = ws_len_at(s, b)) b += w;
  s.remove_prefix(b);
  // Trailing: step back over the last character and test it.
  while (!s.empty()) {
    std::size_t k = s.size() - 1;
    while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    std::size_t w = ws_len_at(s, k);
    if (w == 0 || k + w != s.size()) break;
    s.remove_suffix(w);
  }
  return s;
}

inline std::vector<std::string_view> ws_tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (std::size_t w = ws_len_at(s, i)) {
      i += w;
      continue;
    }
    std::size_t start = i;
    while (i < s.size() && ws_len_at(s, i) == 0) ++i;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

inline bool valid_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF)
      len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
      len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
      len = 4, cp = c & 0x07;
    else
      return false;
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

// Lines between line feeds; a final line feed starts no further line and a
// carriage return before a line feed is dropped with it.
template <typename F>
void for_each_line(std::string_view text, F&& visit) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = nl + 1;
    }
    if (!visit(line)) return;
  }
}

// Lower-cased name of a "[ section ]" header of a GROMACS topology.
inline std::string section_name(std::string_view content) {
  std::size_t b = 0, e = content.size();
  while (b < e && content[b] == '[') ++b;
  while (e > b && content[e - 1] == ']') --e;
  std::string name(ws_trim(content.substr(b, e - b)));
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

}  // namespace kelm::common::detail
