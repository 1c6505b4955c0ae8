#pragma once
// The project's one ChaCha generator: 32-bit output words in block order,
// 64-bit block counter and 64-bit stream id, seeded from a 64-bit number
// through PCG32 (XSH-RR) as the common seed-from-u64 expansion does.

#include <array>
#include <cstdint>

namespace kelm::common {

// One ChaCha block: the 16 state words after `double_rounds` double rounds
// plus the input state. Input layout: 4 constants, 8 key words, 4 counter/nonce words.
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input,
                                           int double_rounds);

class ChaCha12 {
 public:
  explicit ChaCha12(const std::array<std::uint32_t, 8>& key) noexcept : key_(key) {}
  static ChaCha12 from_seed_u64(std::uint64_t seed) noexcept;
  // The key given as 32 bytes, four per word, little end first.
  static ChaCha12 from_seed_bytes(const std::array<std::uint8_t, 32>& seed) noexcept;

  std::array<std::uint8_t, 32> seed_bytes() const noexcept;
  std::uint64_t stream() const noexcept { return stream_; }
  // Changes the stream (the 64-bit nonce) and stays at the same word position.
  void set_stream(std::uint64_t stream) noexcept;
  // Position of the next output word: 16 x block counter + index within the block.
  unsigned __int128 word_pos() const noexcept;
  // Moves to a word position; the block counter keeps its low 64 bits.
  void set_word_pos(unsigned __int128 pos) noexcept;

  std::uint32_t next_u32() noexcept {
    if (pos_ >= 16) refill();
    return buf_[pos_++];
  }
  // Two consecutive words, the first as the low half.
  std::uint64_t next_u64() noexcept {
    const std::uint64_t lo = next_u32();
    const std::uint64_t hi = next_u32();
    return (hi << 32) | lo;
  }

 private:
  void refill() noexcept;

  std::array<std::uint32_t, 8> key_{};
  std::uint64_t counter_ = 0;  // block of the next refill
  std::uint64_t stream_ = 0;
  std::array<std::uint32_t, 16> buf_{};
  unsigned pos_ = 16;
};

}  // namespace kelm::common
