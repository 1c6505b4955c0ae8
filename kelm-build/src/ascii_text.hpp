#pragma once
// ASCII white-space trimming of the builder's text fields and file lines.

#include <string>
#include <string_view>

namespace kelm::build {

// Space, tab, CR, LF, form feed and vertical tab: ASCII only, so a UTF-8
// sequence is never cut.
inline constexpr std::string_view kAsciiSpace = " \t\r\n\f\v";

inline std::string_view trim_view(std::string_view s) {
  const auto b = s.find_first_not_of(kAsciiSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kAsciiSpace);
  return s.substr(b, e - b + 1);
}

inline std::string trim(std::string_view s) { return std::string(trim_view(s)); }

}  // namespace kelm::build
