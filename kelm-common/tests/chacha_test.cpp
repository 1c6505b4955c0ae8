#include <gtest/gtest.h>

#include "kelm/common/chacha.hpp"

namespace chacha_test {

using kelm::common::ChaCha12;
using kelm::common::chacha_block;

namespace {

std::array<std::uint32_t, 16> state(const std::array<std::uint32_t, 8>& key, std::uint32_t w12,
                                    std::uint32_t w13, std::uint32_t w14, std::uint32_t w15) {
  std::array<std::uint32_t, 16> s{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
  for (int i = 0; i < 8; ++i) s[4 + i] = key[i];
  s[12] = w12, s[13] = w13, s[14] = w14, s[15] = w15;
  return s;
}

}  // namespace

// RFC 7539 section 2.3.2: key 00..1f, counter 1, nonce 00 00 00 09 00 00 00 4a 00 00 00 00, 20 rounds.
TEST(ChaCha, Rfc7539BlockFunction) {
  std::array<std::uint32_t, 8> key{};
  for (int i = 0; i < 8; ++i) {
    const std::uint32_t b = 4 * i;
    key[i] = b | (b + 1) << 8 | (b + 2) << 16 | (b + 3) << 24;
  }
  const auto out = chacha_block(state(key, 1, 0x09000000u, 0x4a000000u, 0), 10);
  const std::array<std::uint32_t, 16> expect{0xe4e7f110u, 0x15593bd1u, 0x1fdd0f50u, 0xc47120a3u,
                                             0xc7f4d1c7u, 0x0368c033u, 0x9aaa2204u, 0x4e6cd4c3u,
                                             0x466482d2u, 0x09aa9f07u, 0x05d7c214u, 0xa2028bd9u,
                                             0xd19c12b5u, 0xb94e16deu, 0xe883d0cbu, 0x4e3c50a2u};
  EXPECT_EQ(out, expect);
}

// 12 rounds, 256-bit zero key, zero IV: keystream 9b f4 9a 6a 07 55 f9 53 81 1f ce 12 ...
TEST(ChaCha, TwelveRoundZeroKeyVector) {
  ChaCha12 g(std::array<std::uint32_t, 8>{});
  EXPECT_EQ(g.next_u32(), 0x6a9af49bu);
  EXPECT_EQ(g.next_u32(), 0x53f95507u);
  EXPECT_EQ(g.next_u32(), 0x12ce1f81u);
  EXPECT_EQ(g.next_u32(), 0xd583265fu);
}

// Seeded streams, checked once against Debian's librust-rand-chacha-dev 0.3.1
// (ChaCha12Rng::seed_from_u64, next_u32): words 0-19, across the first block boundary.
TEST(ChaCha, SeededStreams) {
  const std::array<std::uint32_t, 20> seed0{
      0xcd2c6f7fu, 0xbb2a3fb2u, 0x8e27697bu, 0xc6017c94u, 0xcf310a16u, 0x069dc102u, 0xabe5f6d0u,
      0x958b761du, 0xdee17b11u, 0x431d9d54u, 0x1f71c422u, 0xc5a0ef11u, 0x12037913u, 0x37fc854fu,
      0xc9ff61c7u, 0xcb30ce1au, 0x9e0d7facu, 0xbfd4a4aeu, 0x87b83854u, 0xf80c4de3u};
  const std::array<std::uint32_t, 20> seed1234567{
      0xa86bb617u, 0x6193f738u, 0x22fb6850u, 0x5323c7b0u, 0x6b0a43b1u, 0x1787b040u, 0x29a5da49u,
      0xd98cbab0u, 0x6ddd5f8bu, 0x54267b87u, 0x87335935u, 0x19551038u, 0x79f930ebu, 0xa722f3f5u,
      0xc5f9b835u, 0xf93ab9d6u, 0xfbb697a1u, 0x48517be8u, 0x127294d3u, 0xfbf0b243u};
  auto g0 = ChaCha12::from_seed_u64(0);
  for (auto w : seed0) EXPECT_EQ(g0.next_u32(), w);
  auto g1 = ChaCha12::from_seed_u64(1234567);
  for (auto w : seed1234567) EXPECT_EQ(g1.next_u32(), w);
  // A 64-bit draw takes two words, the first as the low half.
  auto c = ChaCha12::from_seed_u64(1234567);
  EXPECT_EQ(c.next_u64(), std::uint64_t{0x6193f738u} << 32 | 0xa86bb617u);
}

// A state saved as (seed bytes, stream, word position) rebuilds a generator
// that continues with the same words: mid-block, after a u64 straddling a
// block boundary, and on a non-zero stream.
TEST(ChaCha12, SavedStateContinuesTheSequence) {
  struct Case {
    int u32_draws;
    int u64_draws;
    std::uint64_t stream;
  };
  const Case cases[] = {{3, 0, 0}, {15, 1, 0}, {0, 0, 0}, {16, 0, 0}, {5, 7, 0xDEADBEEFCAFEull}};
  for (const auto& c : cases) {
    ChaCha12 a = ChaCha12::from_seed_u64(42);
    a.set_stream(c.stream);
    for (int i = 0; i < c.u32_draws; ++i) a.next_u32();
    for (int i = 0; i < c.u64_draws; ++i) a.next_u64();
    EXPECT_EQ(a.word_pos(), static_cast<unsigned __int128>(c.u32_draws + 2 * c.u64_draws));
    ChaCha12 b = ChaCha12::from_seed_bytes(a.seed_bytes());
    b.set_stream(a.stream());
    b.set_word_pos(a.word_pos());
    for (int i = 0; i < 100; ++i)
      ASSERT_EQ(a.next_u32(), b.next_u32()) << c.u32_draws << " draw " << i;
  }
}

TEST(ChaCha12, StreamChangesTheWordsAndSeedBytesAreLittleEndian) {
  ChaCha12 a = ChaCha12::from_seed_u64(7);
  ChaCha12 b = ChaCha12::from_seed_u64(7);
  b.set_stream(1);
  EXPECT_NE(a.next_u32(), b.next_u32());
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 0x01, seed[1] = 0x02, seed[4] = 0xFF;
  const auto bytes = ChaCha12::from_seed_bytes(seed).seed_bytes();
  EXPECT_EQ(bytes, seed);
  // Word 0 of the key is 0x0201: the same block as a key built from words.
  std::array<std::uint32_t, 8> key{0x0201u, 0xFFu};
  ChaCha12 w(key), s = ChaCha12::from_seed_bytes(seed);
  EXPECT_EQ(w.next_u32(), s.next_u32());
  // A far position: block 2^40 + 3, word 9.
  const unsigned __int128 far = (static_cast<unsigned __int128>(1) << 44) + 3 * 16 + 9;
  s.set_word_pos(far);
  EXPECT_EQ(s.word_pos(), far);
}
}  // namespace chacha_test
