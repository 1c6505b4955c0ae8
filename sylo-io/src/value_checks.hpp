#pragma once
// Every value a reader hands out is a finite 32-bit float: the refusal of
// one that is not, worded alike for every format, and the test the decoding
// loops fold in (the largest magnitude seen, one integer max a value).

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "sylo/core/error.hpp"

namespace sylo::io::detail {

// Parse "<what> is <v>, not a finite number".
core::TrajError not_finite(std::string_view what, float v);
// The same for atom `atom`'s value on `axis` (0 to 2) of a row field:
// "<format> <x|y|z> <field> of atom <atom> is <v>, not a finite number".
core::TrajError row_not_finite(std::string_view format, std::string_view field, std::size_t atom,
                               int axis, float v);

// A float's bits without its sign. Magnitudes order as the bits do, and NaN
// and the infinities, nothing else, lie at or above kExponentBits.
inline constexpr std::uint32_t kExponentBits = 0x7f800000u;
inline std::uint32_t magnitude_bits(float v) noexcept {
  return std::bit_cast<std::uint32_t>(v) & 0x7fffffffu;
}
// Whether values whose largest magnitude has the bits `largest` all stay
// finite once multiplied by `scale` (rounding is monotonic: the largest
// decides).
inline bool stays_finite(std::uint32_t largest, float scale = 1.0f) noexcept {
  return largest < kExponentBits && std::isfinite(std::bit_cast<float>(largest) * scale);
}
// The first of n values that is not finite once multiplied by `scale`, n
// when there is none.
std::size_t first_not_finite(const float* v, std::size_t n, float scale = 1.0f) noexcept;

// The refusal of the first of a 3x3 nm box's values (rows a, b, c, named
// as kMatrixParts does) that is not finite in Å (times 10): "<format> box <part> is <v>, not a finite number".
std::optional<core::TrajError> nm_box_refusal(std::string_view format, const float* box_nm);

}  // namespace sylo::io::detail
