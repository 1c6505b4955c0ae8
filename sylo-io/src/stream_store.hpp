#pragma once
// Floats written into a destination too large to stay in the caches (a
// chunk of many frames handed to the caller, who reads it after the whole
// chunk is in): stores that bypass the caches spare the read of every line
// before it is overwritten, which is most of what filling fresh memory
// costs. Small destinations (one frame, refilled call after call) are
// written plainly, so that they stay where the caller reads them.

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSSE3__)
#include <immintrin.h>
#endif

namespace sylo::io::detail {

// Destinations of at least this many bytes are written past the caches.
inline constexpr std::size_t kStreamBytes = std::size_t{4} << 20;

inline bool worth_streaming(std::size_t bytes) noexcept { return bytes >= kStreamBytes; }

// dst[i] = one(bits of src[i]) for n 32-bit words, where src holds them
// big-endian (Swap) or in host order, four at a time by vec on the same
// words as a vector; Past: stores bypass the caches where the target has
// them, else plain stores (dst may be src: each block of words is loaded
// before it is stored). Both functions give the same floats: vec must do
// what one does, lane by lane, in the same arithmetic.
// Always inlined: out of line, the callers' accumulators (taken by
// reference) would go through memory on every vector, as dst may alias them.
template <bool Swap, bool Past, class Vec, class One>
[[gnu::always_inline]] inline void store_words(const void* src, float* dst, std::size_t n, Vec&& vec, One&& one) {
  const auto* s = static_cast<const unsigned char*>(src);
  const auto word = [&](std::size_t i) {
    std::uint32_t u;
    std::memcpy(&u, s + 4 * i, 4);
    return Swap ? __builtin_bswap32(u) : u;
  };
  std::size_t i = 0;
#if defined(__SSSE3__)
  const auto put = [](float* at, __m128 v) {
    if constexpr (Past) _mm_stream_ps(at, v);
    else _mm_storeu_ps(at, v);
  };
  if constexpr (Past)
    for (; i < n && (reinterpret_cast<std::uintptr_t>(dst + i) & 15) != 0; ++i) dst[i] = one(word(i));
  const __m128i order = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  const auto load = [&](std::size_t at) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * at));
    if constexpr (Swap) v = _mm_shuffle_epi8(v, order);
    return v;
  };
  // Four vectors a step: a loop of one spends as long on its own upkeep.
  for (; i + 16 <= n; i += 16) {
    const __m128i a = load(i), b = load(i + 4), c = load(i + 8), d = load(i + 12);
    put(dst + i, vec(a));
    put(dst + i + 4, vec(b));
    put(dst + i + 8, vec(c));
    put(dst + i + 12, vec(d));
  }
  for (; i + 4 <= n; i += 4) put(dst + i, vec(load(i)));
  if constexpr (Past) _mm_sfence();
#endif
  for (; i < n; ++i) dst[i] = one(word(i));
}

#if defined(__SSSE3__)
// Lanes of v whose exponent bits are all set (inf or NaN) or-ed into acc.
inline void note_nonfinite(__m128i bits, __m128i& acc) {
  const __m128i e = _mm_set1_epi32(0x7f800000);
  acc = _mm_or_si128(acc, _mm_cmpeq_epi32(_mm_and_si128(bits, e), e));
}
#endif

}  // namespace sylo::io::detail
