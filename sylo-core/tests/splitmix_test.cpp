/*
 * Pins the generator to fixed outputs, so that seeded results stay reproducible, and checks its
 * mapping to doubles in [0, 1).
 */
#include "sylo/core/splitmix.hpp"

#include <gtest/gtest.h>

namespace splitmix_test {

using namespace sylo::core;

TEST(SplitMix64, PublishedSequenceFromSeedZero) {
  // The reference generator's first outputs for seed 0.
  SplitMix64 g{0};
  const std::uint64_t expected[] = {0xe220a8397b1dcdafull, 0x6e789e6aa1b965f4ull,
                                    0x06c45d188009454full, 0xf88bb8a8724c81ecull,
                                    0x1b39896a51a8749bull};
  for (std::uint64_t e : expected) EXPECT_EQ(g.next_u64(), e);
  static_assert(splitmix64_mix(kSplitMix64Gamma) == 0xe220a8397b1dcdafull);
}

TEST(SplitMix64, StateWrapsAndUnitStaysBelowOne) {
  SplitMix64 g{~0ull};
  // The state advances before mixing: 2^64 - 1 plus the gamma wraps to gamma - 1.
  EXPECT_EQ(g.next_u64(), splitmix64_mix(kSplitMix64Gamma - 1));
  EXPECT_EQ(u64_to_unit_double(0), 0.0);
  EXPECT_LT(u64_to_unit_double(~0ull), 1.0);
  // 2^63 is half the 64-bit range.
  EXPECT_EQ(u64_to_unit_double(1ull << 63), 0.5);
}
}  // namespace splitmix_test
