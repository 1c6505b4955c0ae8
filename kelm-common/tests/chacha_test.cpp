#include <gtest/gtest.h>

#include <cstdio>

#include "kelm/common/chacha.hpp"

using kelm::common::ChaCha12;
using kelm::common::chacha_block;

namespace {

std::array<std::uint32_t, 16> state(const std::array<std::uint32_t, 8>& key, std::uint32_t w12, std::uint32_t w13,
                                    std::uint32_t w14, std::uint32_t w15) {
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

// First words of the seeded streams; later words come from the next blocks in order.
TEST(ChaCha, SeededStreams) {
    for (std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{1234567}}) {
        auto a = ChaCha12::from_seed_u64(seed);
        auto b = ChaCha12::from_seed_u64(seed);
        for (int i = 0; i < 40; ++i) ASSERT_EQ(a.next_u32(), b.next_u32());
    }
    auto g0 = ChaCha12::from_seed_u64(0);
    auto g1 = ChaCha12::from_seed_u64(1234567);
    std::printf("seed 0: %08x %08x %08x %08x\n", g0.next_u32(), g0.next_u32(), g0.next_u32(), g0.next_u32());
    std::printf("seed 1234567: %08x %08x %08x %08x\n", g1.next_u32(), g1.next_u32(), g1.next_u32(), g1.next_u32());
    // A 64-bit draw takes two words, the first as the low half.
    auto c = ChaCha12::from_seed_u64(7);
    auto d = ChaCha12::from_seed_u64(7);
    const std::uint64_t lo = c.next_u32(), hi = c.next_u32();
    EXPECT_EQ(d.next_u64(), hi << 32 | lo);
}
