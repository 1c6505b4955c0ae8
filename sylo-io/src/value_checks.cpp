/*
 * Tests float arrays through one running sum and builds the refusal for a value that fails.
 * sum_finite and scale_finite give a fast verdict on a whole array. When it is negative,
 * first_not_finite finds the culprit, or returns n if the values only overflowed when added.
 */
#include "value_checks.hpp"

#include <fmt/format.h>

#include "sylo/core/box.hpp"
#include "sylo/io/frame_checks.hpp"
#include "sylo/io/xtc.hpp"

namespace sylo::io::detail {

core::TrajError not_finite(std::string_view what, float v) {
  return core::TrajError::parse(fmt::format("{} is {}, not a finite number", what, v));
}

core::TrajError row_not_finite(std::string_view format, std::string_view field, std::size_t atom,
                               int axis, float v) {
  return not_finite(fmt::format("{} {} {} of atom {}", format, "xyz"[axis % 3], field, atom), v);
}

bool sum_finite(const float* v, std::size_t n) noexcept {
  FiniteSum sum;
  std::size_t i = 0;
#if defined(__SSE2__)
  // With n = 35, two rounds cover 0 to 31 and the scalar loop takes 32 to 34.
  for (; i + 16 <= n; i += 16)
    sum.add(_mm_loadu_ps(v + i), _mm_loadu_ps(v + i + 4), _mm_loadu_ps(v + i + 8),
            _mm_loadu_ps(v + i + 12));
#endif
  for (; i < n; ++i) sum.add(v[i]);
  return sum.finite();
}

bool scale_finite(float* v, std::size_t n, float k) noexcept {
  if (k == 1.0f) return sum_finite(v, n);
  FiniteSum sum;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 f = _mm_set1_ps(k);
  const auto one = [&](std::size_t at) {
    const __m128 x = _mm_mul_ps(_mm_loadu_ps(v + at), f);
    _mm_storeu_ps(v + at, x);
    return x;
  };
  for (; i + 16 <= n; i += 16) sum.add(one(i), one(i + 4), one(i + 8), one(i + 12));
#endif
  for (; i < n; ++i) sum.add(v[i] *= k);
  return sum.finite();
}

// After scale_finite the array already holds the products, so leave `scale` at 1 there.
std::size_t first_not_finite(const float* v, std::size_t n, float scale) noexcept {
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i] * scale)) return i;
  return n;
}

std::optional<core::TrajError> nm_box_refusal(std::string_view format, const float* box_nm) {
  // Tested after scaling: 3.5e37 nm is finite, but ten times that overflows a float. The cell
  // check below thus sees finite values.
  for (int k = 0; k < 9; ++k)
    if (const float v = box_nm[k] * 10.0f; !std::isfinite(v))
      return not_finite(fmt::format("{} box {}", format, kMatrixParts[k]), v);
  if (auto fault = core::box_cell_fault(io_xdr_box_to_frame_box(box_nm), fmt::format("{} box", format)))
    return core::TrajError::parse(std::move(*fault));
  return std::nullopt;
}

}  // namespace sylo::io::detail
