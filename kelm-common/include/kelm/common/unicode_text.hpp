#pragma once
// Unicode text services shared by the tools: trimming of White_Space
// characters and the full (one-to-many) case mappings of Python's
// str.upper() and str.lower(), on UTF-8 text.

#include <string>
#include <string_view>
#include <vector>

namespace kelm::common {

// Removes Unicode White_Space characters from both ends.
std::string_view unicode_trim(std::string_view text) noexcept;

// Full case mappings ("ß" upper-cases to "SS", "ſ" to "S"). Bytes that are
// not valid UTF-8 are copied unchanged. Lower-casing maps each character on
// its own (no final-sigma context).
std::string unicode_upper(std::string_view text);
std::string unicode_lower(std::string_view text);

// The characters of a UTF-8 text; each byte that starts no well-formed
// character gives U+FFFD.
std::vector<char32_t> unicode_chars(std::string_view text);
void unicode_append(std::string& out, char32_t c);
// The text with each byte that starts no well-formed character replaced by U+FFFD.
std::string unicode_lossy(std::string_view bytes);
std::string unicode_char_text(char32_t c);
// The whole character starting at byte pos, for quoting a piece of user
// text in a message; a byte that starts no well-formed character is shown
// as "\xNN", so a message never carries a split character.
std::string unicode_char_at(std::string_view text, std::size_t pos);

}  // namespace kelm::common
