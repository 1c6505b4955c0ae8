#pragma once
// ASCII-only case handling: only A-Z and a-z change case; every other byte
// (UTF-8 included) is kept and compared as it is.

#include <cstddef>
#include <string>
#include <string_view>

namespace sylo::core {

// a-z become A-Z (ascii_upper) or A-Z become a-z (ascii_lower); nothing is trimmed.
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);

inline char ascii_lower_char(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal after ASCII lower-casing of both sides.
inline bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  return true;
}

}  // namespace sylo::core
