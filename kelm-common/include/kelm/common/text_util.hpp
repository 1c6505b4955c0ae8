#pragma once
// Unicode white space and UTF-8 checks over UTF-8 text, for the readers of
// kelm-common and the GROMACS topology readers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sylo/core/unicode_text.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::common::detail {

// Byte length of the White_Space character at pos, 0 when there is none.
inline std::size_t ws_len_at(std::string_view s, std::size_t pos) noexcept {
  return sylo::core::unicode_space_len_at_strict(s, pos);
}

inline std::string_view ws_trim(std::string_view s) noexcept {
  return sylo::core::unicode_trim_strict(s);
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

inline bool valid_utf8(std::string_view s) noexcept { return sylo::core::utf8_valid(s); }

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
