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

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace sylo::io::detail {

// Parse "<what> is <v>, not a finite number".
core::TrajError not_finite(std::string_view what, float v);
// The same for atom `atom`'s value on `axis` (0 to 2) of a row field:
// "<format> <x|y|z> <field> of atom <atom> is <v>, not a finite number".
core::TrajError row_not_finite(std::string_view format, std::string_view field, std::size_t atom,
                               int axis, float v);

// The finite test a pass over the values handed out folds in: their sum.
// NaN and the infinities stay in a sum, so a finite sum proves every value
// finite; one that is not may also come of finite values too large to add,
// which first_not_finite then decides value by value. Vectors are added in
// fours, a tree whose one chained add keeps off the loop's critical path.
class FiniteSum {
 public:
#if defined(__SSE2__)
  void add(__m128 a, __m128 b, __m128 c, __m128 d) noexcept {
    acc_ = _mm_add_ps(acc_, _mm_add_ps(_mm_add_ps(a, b), _mm_add_ps(c, d)));
  }
#endif
  void add(float v) noexcept { tail_ += v; }
  bool finite() const noexcept {
#if defined(__SSE2__)
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, acc_);
    return std::isfinite(lanes[0] + lanes[1] + lanes[2] + lanes[3] + tail_);
#else
    return std::isfinite(tail_);
#endif
  }

 private:
#if defined(__SSE2__)
  __m128 acc_ = _mm_setzero_ps();
#endif
  float tail_ = 0.0f;
};
// The same test as a pass of its own, where no pass of ours touches the
// values (a library reads them straight into place).
bool sum_finite(const float* v, std::size_t n) noexcept;
// Each of n values multiplied by k in place (k 1: left as they are), the
// test folded in: whether the sum of the results is finite.
bool scale_finite(float* v, std::size_t n, float k) noexcept;

// The first of n values that is not finite once multiplied by `scale`, n
// when there is none.
std::size_t first_not_finite(const float* v, std::size_t n, float scale = 1.0f) noexcept;

// The refusal of the first of a 3x3 nm box's values (rows a, b, c, named
// as kMatrixParts does) that is not finite in Å (times 10): "<format> box
// <part> is <v>, not a finite number"; else of the box in Å when it makes
// no cell (core::box_cell_fault, "<format> box ..."). Zeros (no box) pass.
std::optional<core::TrajError> nm_box_refusal(std::string_view format, const float* box_nm);

}  // namespace sylo::io::detail
