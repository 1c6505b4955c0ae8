#include "kelm/common/chacha.hpp"

#include <bit>

namespace kelm::common {

namespace {

inline void quarter(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d) noexcept {
    s[a] += s[b]; s[d] ^= s[a]; s[d] = std::rotl(s[d], 16);
    s[c] += s[d]; s[b] ^= s[c]; s[b] = std::rotl(s[b], 12);
    s[a] += s[b]; s[d] ^= s[a]; s[d] = std::rotl(s[d], 8);
    s[c] += s[d]; s[b] ^= s[c]; s[b] = std::rotl(s[b], 7);
}

}  // namespace

std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input, int double_rounds) {
    std::array<std::uint32_t, 16> s = input;
    for (int r = 0; r < double_rounds; ++r) {
        quarter(s, 0, 4, 8, 12);
        quarter(s, 1, 5, 9, 13);
        quarter(s, 2, 6, 10, 14);
        quarter(s, 3, 7, 11, 15);
        quarter(s, 0, 5, 10, 15);
        quarter(s, 1, 6, 11, 12);
        quarter(s, 2, 7, 8, 13);
        quarter(s, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; ++i) s[i] += input[i];
    return s;
}

ChaCha12 ChaCha12::from_seed_u64(std::uint64_t seed) noexcept {
    std::array<std::uint32_t, 8> key{};
    std::uint64_t state = seed;
    for (auto& word : key) {
        state = state * 6364136223846793005ULL + 11634580027462260723ULL;
        const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
        word = std::rotr(xorshifted, static_cast<int>(state >> 59));
    }
    return ChaCha12(key);
}

void ChaCha12::refill() noexcept {
    std::array<std::uint32_t, 16> in{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
    for (int i = 0; i < 8; ++i) in[4 + i] = key_[i];
    in[12] = static_cast<std::uint32_t>(counter_);
    in[13] = static_cast<std::uint32_t>(counter_ >> 32);
    in[14] = 0;
    in[15] = 0;
    buf_ = chacha_block(in, 6);
    ++counter_;
    pos_ = 0;
}

}  // namespace kelm::common
