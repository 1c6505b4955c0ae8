#include "sylo/core/xyz_text.hpp"

#include <array>
#include <charconv>

#include "sylo/core/pdb_gro.hpp"
#include "sylo/core/unicode_text.hpp"

namespace sylo::core {

namespace {

// Up to seven tokens of a line and how many it holds.
struct LineTokens {
  std::array<std::string_view, 7> tok{};
  std::size_t count = 0;

  explicit LineTokens(std::string_view line) {
    for_each_unicode_word(line, [&](std::string_view w) {
      if (count < tok.size()) tok[count] = w;
      ++count;
    });
  }
  bool number(std::size_t i) const { return i < count && parse_f32_text(tok[i]).has_value(); }
};

}  // namespace

std::optional<std::uint64_t> parse_count_text(std::string_view t) noexcept {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() < '0' || t.front() > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

bool tinker_cell_line(std::string_view line) {
  const LineTokens t(line);
  return t.count == 6 && t.number(0) && t.number(1) && t.number(2) && t.number(3) &&
         t.number(4) && t.number(5);
}

bool xyz_lines_hold_tinker(std::span<const std::string_view> lines) {
  if (lines.empty()) return false;
  const LineTokens header(lines[0]);
  if (header.count == 0 || !parse_count_text(header.tok[0])) return false;
  for (std::size_t k = 1; k < 3 && k < lines.size(); ++k) {
    if (k == 1 && tinker_cell_line(lines[k])) continue;
    const LineTokens t(lines[k]);
    return t.count >= 6 && parse_count_text(t.tok[0]) == 1u && !t.number(1) && t.number(2) &&
           t.number(3) && t.number(4) && parse_count_text(t.tok[5]);
  }
  return false;
}

}  // namespace sylo::core
