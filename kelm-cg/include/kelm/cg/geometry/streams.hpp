#pragma once
// Seeded random streams of the membrane build. Each random decision draws
// from its own SplitMix64 stream, started from the request seed and a
// byte-wise xor-multiply hash of a label and a subject, so one changed
// leaflet or component never shifts the numbers drawn for another.

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "sylo/core/splitmix.hpp"

namespace kelm::cg {

// Multiplier of the label/subject byte hash. Deliberately not the 64-bit FNV
// prime (0x100000001b3): every stored build was seeded with this value.
inline constexpr std::uint64_t kStreamByteMultiplier = 0x1000000001b3ull;

// Start state: seed whitened by the SplitMix64 step, label bytes then subject
// bytes folded in with no separator, then the count mixed in.
constexpr std::uint64_t seeded_stream_state(std::uint64_t seed, std::string_view label,
                                            std::string_view subject,
                                            std::uint64_t count) noexcept {
  std::uint64_t h = seed ^ sylo::core::kSplitMix64Gamma;
  for (std::string_view part : {label, subject})
    for (char ch : part) h = (h ^ static_cast<unsigned char>(ch)) * kStreamByteMultiplier;
  return h ^ (count * 0xbf58476d1ce4e5b9ull);
}

struct SeededStream {
  std::uint64_t state = 0;

  static constexpr SeededStream start(std::uint64_t seed, std::string_view label,
                                      std::string_view subject, std::uint64_t count) noexcept {
    return SeededStream{seeded_stream_state(seed, label, subject, count)};
  }
  constexpr std::uint64_t next_u64() noexcept {
    state += sylo::core::kSplitMix64Gamma;
    return sylo::core::splitmix64_mix(state);
  }
  // In [0, 1) as a double; callers in single precision round it (may give 1.0f).
  constexpr double next_unit() noexcept { return sylo::core::u64_to_unit_double(next_u64()); }
};

// In-place shuffle whose state is its own previous output (a zero state is
// taken as 1); position i-1 swaps with x mod i for i = n down to 2.
template <typename T>
void seeded_chained_shuffle(std::span<T> items, std::uint64_t state) noexcept {
  std::uint64_t x = state == 0 ? 1 : state;
  for (std::size_t i = items.size(); i >= 2; --i) {
    x = sylo::core::splitmix64_mix(x + sylo::core::kSplitMix64Gamma);
    const std::size_t j = static_cast<std::size_t>(x % i);
    using std::swap;
    swap(items[i - 1], items[j]);
  }
}

}  // namespace kelm::cg
