/*
 * Builds display text for counts and paths; the noun phrase gets its digits grouped first.
 */
#include "io/repr_text.hpp"

#include <fmt/format.h>

namespace sylo::py {

std::string grouped_count(std::uint64_t n) {
  std::string digits = fmt::format("{}", n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where a multiple of three digits remains: in 47681, before index 2.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string counted(std::uint64_t n, std::string_view noun) {
  return fmt::format("{} {}{}", grouped_count(n), noun, n == 1 ? "" : "s");
}

std::string quoted_path(std::string_view path) { return fmt::format("'{}'", path); }

}  // namespace sylo::py
