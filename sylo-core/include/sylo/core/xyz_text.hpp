#pragma once
// What the first lines of a file named .xyz tell of its layout: plain XYZ
// (a count, a comment, then "symbol x y z") or Tinker XYZ (a count and a
// title, the cell line periodic files hold, then "1 name x y z type
// [partners...]"). The structure readers and the XYZ trajectory reader
// decide by the same rule.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace sylo::core {

// Optional "+" and ASCII digits, within 64 bits.
std::optional<std::uint64_t> parse_count_text(std::string_view text) noexcept;

// Whether a file beginning with these lines is Tinker XYZ; its first three
// lines are enough (fewer: what the file holds).
bool xyz_lines_hold_tinker(std::span<const std::string_view> first_lines);

// Whether a line is Tinker's cell line: six numbers, a, b, c, alpha, beta, gamma.
bool tinker_cell_line(std::string_view line);

}  // namespace sylo::core
