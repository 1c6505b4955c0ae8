#pragma once
// What the first lines of a file named .xyz tell of its layout: plain XYZ
// (a count, a comment, then "symbol x y z") or Tinker XYZ (a count and a
// title, the cell line periodic files hold, then "1 name x y z type
// [partners...]"). The structure readers and the XYZ trajectory reader
// decide by the same rule.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sylo::core {

// Optional "+" and ASCII digits, within 64 bits.
std::optional<std::uint64_t> parse_count_text(std::string_view text) noexcept;

// Whether a file beginning with these lines is Tinker XYZ; its first three
// lines are enough (fewer: what the file holds).
bool xyz_lines_hold_tinker(std::span<const std::string_view> first_lines);

// Whether a line is Tinker's cell line: six numbers, a, b, c, alpha, beta, gamma.
bool tinker_cell_line(std::string_view line);

// The columns an extended XYZ comment line's Properties=name:type:count...
// declare (types S text, R real, I integer, L logical).
struct XyzProperties {
  std::string text;          // the Properties value as written
  std::size_t width = 0;     // columns declared
  std::size_t pos = 0;       // first of the three columns of pos:R:3
  std::optional<std::size_t> label;  // species:S:1, else the first other text column
  std::vector<std::pair<std::size_t, char>> typed;  // R, I and L columns with their type
};

// What a comment line tells of the atom lines after it: nothing (no
// Properties key: "element x y z"), a layout, or a Properties value that
// tells none (malformed, or without pos:R:3), with why, to be passed over.
struct XyzComment {
  std::optional<XyzProperties> properties;
  std::optional<std::pair<std::string, std::string>> passed_over;  // the value, why
};
XyzComment xyz_comment_properties(std::string_view comment);

// Why an atom line's words do not hold the columns declared, or none.
std::optional<std::string> xyz_properties_refusal(const XyzProperties& p,
                                                  std::span<const std::string_view> words);

}  // namespace sylo::core
