/*
 * Finds how much of a text is valid UTF-8 and shortens long values for display without splitting a
 * character.
 */
#include "sylo/core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace sylo::core {

// Returns the offset of the first invalid sequence, or the full size when there is none.
std::size_t utf8_valid_prefix(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
  while (i < n) {
    // ASCII fast path, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      // The mask tests the top bit of all eight bytes at once. Any non-ASCII byte among them hands
      // over to the step-by-step path below, which finds its exact place.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = utf8_decode(text, i, cp);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

// The limit counts characters, while the size reported at the end is that of the whole value in
// bytes. A value within the limit is returned unchanged.
std::string capped_value(std::string_view value) {
  std::size_t end = 0;
  for (std::size_t chars = 0; end < value.size() && chars < kQuotedValueChars; ++chars) {
    std::size_t len = utf8_lead_len(static_cast<unsigned char>(value[end]));
    // A stray or cut-short sequence counts byte by byte.
    std::size_t k = 1;
    while (k < len && end + k < value.size() &&
           utf8_is_continuation(static_cast<unsigned char>(value[end + k])))
      ++k;
    end += k;
  }
  if (end == value.size()) return std::string(value);
  std::string out(value.substr(0, end));
  out += "\xE2\x80\xA6 (";  // "…"
  out += std::to_string(value.size());
  out += " bytes)";
  return out;
}

}  // namespace sylo::core
