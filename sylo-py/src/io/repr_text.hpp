#pragma once
// Pieces of the objects' representations.

#include <cstdint>
#include <string>
#include <string_view>

namespace sylo::py {

// 47681 -> "47,681".
std::string grouped_count(std::uint64_t n);
// "47,681 atoms", "1 frame".
std::string counted(std::uint64_t n, std::string_view noun);
// A path as the representations show it: in single quotes.
std::string quoted_path(std::string_view path);

}  // namespace sylo::py
