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

}  // namespace sylo::core
