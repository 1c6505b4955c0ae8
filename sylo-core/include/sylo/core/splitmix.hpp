#pragma once
// SplitMix64: a Weyl sequence with step 0x9e3779b97f4a7c15 (2^64 over the
// golden ratio) fed through the 64-bit finaliser with multipliers
// 0xbf58476d1ce4e5b9 and 0x94d049bb133111eb. All arithmetic wraps mod 2^64.

#include <cstdint>

namespace sylo::core {

inline constexpr std::uint64_t kSplitMix64Gamma = 0x9e3779b97f4a7c15ull;

// The finaliser alone: xor-shift 30, multiply, xor-shift 27, multiply, xor-shift 31.
constexpr std::uint64_t splitmix64_mix(std::uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Uniform double in [0, 1) from the top 53 bits of a 64-bit word.
constexpr double u64_to_unit_double(std::uint64_t x) noexcept {
  return static_cast<double>(x >> 11) * 0x1.0p-53;
}

// The stream: each draw advances the state by the step and mixes it.
struct SplitMix64 {
  std::uint64_t state = 0;

  constexpr std::uint64_t next_u64() noexcept {
    state += kSplitMix64Gamma;
    return splitmix64_mix(state);
  }
  constexpr double next_unit() noexcept { return u64_to_unit_double(next_u64()); }
};

}  // namespace sylo::core
