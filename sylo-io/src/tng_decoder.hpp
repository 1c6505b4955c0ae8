#pragma once
// TNG-compressed data decoded by the TNG library in a child process that a
// reader keeps (the program tng_decode, beside the module): the library's
// decoders trust the bitstream, and a crafted one makes them write outside
// their buffers, loop or exit, which ends the child, never the reader's
// process. A failed child is replaced on the next decode; a reader that is
// done hands a working child on to the next reader of the process.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sylo/core/error.hpp"

namespace kelm::common {
class ChildSession;
}

namespace sylo::io::tng {

struct Stream;

class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes the bitstream of the block at file offset `at` (from its
  // "TNGP"/"TNGV" header on) into `n` floats (`single`) or doubles at
  // `out`, `n` being what its header's atom and frame counts give (the
  // caller has checked them). A child that dies, exits, runs out of time or
  // answers with another count fails the decode ("... cannot decode
  // (...)"); the reader's error names the file and frame.
  [[nodiscard]] core::TrajResult<void> decode(std::uint64_t at,
                                              std::span<const unsigned char> stream, bool single,
                                              void* out, std::size_t n);
  // Decodes the streams of the frame sets a sequential read reaches next,
  // in one turn of the child, for decode() to find; nothing when that
  // fails (decode() then decodes each alone, and no read ahead is tried
  // again). Streams already held are passed over.
  void read_ahead(std::vector<Stream> streams);
  // Whether the stream of the block at `at` is held, decoded.
  bool holds(std::uint64_t at) const;
  // Forgets what it holds (the file changed).
  void clear();
  // A read ahead fits this many decoded bytes.
  static constexpr std::size_t kAheadBytes = std::size_t{8} << 20;

 private:
  struct Held;
  // A working child: this one, one another reader handed on, or a new one.
  [[nodiscard]] core::TrajResult<void> ensure_child(bool may_take);

  std::unique_ptr<kelm::common::ChildSession> child_;
  bool handed_on_ = false;  // the child came from another reader and has not answered here yet
  bool ahead_failed_ = false;
  std::vector<Held> held_;
  std::size_t held_bytes_ = 0;
};

}  // namespace sylo::io::tng
