/*
 * Generates ChaCha words whose position in the stream can be read and moved. The key comes from a
 * 64-bit seed or from 32 bytes; refill packs it with the constants, block counter and stream
 * number into sixteen words, which chacha_block turns into sixteen output words. counter_ names
 * the next block to make, not the buffered one, and pos_ indexes the buffer; word_pos,
 * set_word_pos and set_stream depend on that pairing.
 */
#include "kelm/common/chacha.hpp"

#include <bit>

namespace kelm::common {

namespace {

inline void quarter(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d) noexcept {
  s[a] += s[b];
  s[d] ^= s[a];
  s[d] = std::rotl(s[d], 16);
  s[c] += s[d];
  s[b] ^= s[c];
  s[b] = std::rotl(s[b], 12);
  s[a] += s[b];
  s[d] ^= s[a];
  s[d] = std::rotl(s[d], 8);
  s[c] += s[d];
  s[b] ^= s[c];
  s[b] = std::rotl(s[b], 7);
}

}  // namespace

std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input,
                                           int double_rounds) {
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
  // The rounds alone can be run backwards; adding the input words back is what prevents recovering
  // the key from the output.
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

ChaCha12 ChaCha12::from_seed_bytes(const std::array<std::uint8_t, 32>& seed) noexcept {
  std::array<std::uint32_t, 8> key{};
  for (int i = 0; i < 8; ++i)
    key[i] = std::uint32_t{seed[4 * i]} | std::uint32_t{seed[4 * i + 1]} << 8 |
             std::uint32_t{seed[4 * i + 2]} << 16 | std::uint32_t{seed[4 * i + 3]} << 24;
  return ChaCha12(key);
}

std::array<std::uint8_t, 32> ChaCha12::seed_bytes() const noexcept {
  std::array<std::uint8_t, 32> out{};
  for (int i = 0; i < 8; ++i)
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(key_[i] >> (8 * b));
  return out;
}

unsigned __int128 ChaCha12::word_pos() const noexcept {
  // A spent (or never filled) buffer means the next word starts block counter_.
  if (pos_ >= 16) return static_cast<unsigned __int128>(counter_) * 16;
  // refill has already advanced counter_, so the buffered block is counter_ - 1: counter_ 3 with
  // pos_ 5 gives 2 * 16 + 5 = 37.
  return static_cast<unsigned __int128>(counter_ - 1) * 16 + pos_;
}

void ChaCha12::set_word_pos(unsigned __int128 pos) noexcept {
  counter_ = static_cast<std::uint64_t>(pos >> 4);
  const unsigned index = static_cast<unsigned>(pos & 15);
  // refill resets pos_ to 0, so the index is stored after it. Position 37 gives block 2 and index
  // 5, and leaves counter_ at 3.
  refill();
  pos_ = index;
}

void ChaCha12::set_stream(std::uint64_t stream) noexcept {
  // Read before the switch; set_word_pos then rebuilds the buffer, so no word of the former stream
  // remains in it.
  const unsigned __int128 pos = word_pos();
  stream_ = stream;
  set_word_pos(pos);
}

void ChaCha12::refill() noexcept {
  std::array<std::uint32_t, 16> in{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
  for (int i = 0; i < 8; ++i) in[4 + i] = key_[i];
  in[12] = static_cast<std::uint32_t>(counter_);
  in[13] = static_cast<std::uint32_t>(counter_ >> 32);
  in[14] = static_cast<std::uint32_t>(stream_);
  in[15] = static_cast<std::uint32_t>(stream_ >> 32);
  buf_ = chacha_block(in, 6);
  ++counter_;
  pos_ = 0;
}

}  // namespace kelm::common
