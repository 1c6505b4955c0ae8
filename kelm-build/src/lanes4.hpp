#pragma once
// Four-lane single-precision arithmetic for the minimiser's hot loops. Every
// operation is the scalar IEEE operation lane for lane (the build contracts
// nothing into fused operations), so a lane's result has the bits the scalar
// expression written in the same order would have.
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelm::build::lanes {

using F4 = float __attribute__((vector_size(16)));
using M4 = std::int32_t __attribute__((vector_size(16)));  // lane masks of comparisons: -1 or 0

inline F4 splat(float v) { return F4{v, v, v, v}; }

inline F4 load(const float* p) {
  F4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store(float* p, F4 v) { std::memcpy(p, &v, sizeof v); }
inline void store_mask(std::int32_t* p, M4 v) { std::memcpy(p, &v, sizeof v); }

inline F4 sqrt(F4 a) {
#if defined(__SSE2__)
  return _mm_sqrt_ps(a);
#else
  return F4{std::sqrt(a[0]), std::sqrt(a[1]), std::sqrt(a[2]), std::sqrt(a[3])};
#endif
}

// std::fabs lane for lane: the sign bit cleared.
inline F4 abs(F4 a) {
  M4 bits;
  std::memcpy(&bits, &a, sizeof a);
  bits &= 0x7fffffff;
  std::memcpy(&a, &bits, sizeof a);
  return a;
}

// std::max(a, b) and std::min(a, b) lane for lane, NaN handling included.
inline F4 max(F4 a, F4 b) { return a < b ? b : a; }
inline F4 min(F4 a, F4 b) { return b < a ? b : a; }

// The three components of (a0, a1, a2) · (b0, b1, b2), summed left to right.
inline F4 dot(F4 a0, F4 a1, F4 a2, F4 b0, F4 b1, F4 b2) { return a0 * b0 + a1 * b1 + a2 * b2; }

}  // namespace kelm::build::lanes
