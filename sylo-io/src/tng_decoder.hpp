#pragma once
// TNG-compressed data decoded by the TNG library in a child process that a
// reader keeps (the program tng_decode, beside the module): the library's
// decoders trust the bitstream, and a crafted one makes them write outside
// their buffers, loop or exit, which ends the child, never the reader's
// process. A failed child is replaced on the next decode; a reader that is
// done hands a working child on to the next reader of the process.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sylo/core/error.hpp"

namespace kelm::common {
class ChildSession;
}

namespace sylo::io::tng {

struct Stream;

// The decoding program's path, told once by the program that ships it
// (the Python module, when it is imported; the build's test programs).
void set_decoder_program(std::string path);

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
  // Sends the streams a sequential read reaches next to the child, which
  // decodes them while the reader works on, for decode() to collect; as
  // many as its reply pipe holds answers for. Streams already held or sent
  // are passed over. When that fails, decode() decodes each alone (so that
  // a failure is the frame's that holds it) and nothing is sent ahead again.
  void read_ahead(std::vector<Stream> streams);
  // Forgets what it holds (the file changed).
  void clear();
  // What a read ahead sends at most, in decoded bytes.
  static constexpr std::size_t kAheadBytes = std::size_t{512} << 10;

 private:
  struct Held;
  struct Sent;
  // A working child: this one, one another reader handed on, or a new one.
  [[nodiscard]] core::TrajResult<void> ensure_child(bool may_take);
  // Reads the answer to the oldest request sent ahead; false (and the
  // child gone) when that fails.
  bool receive_one(std::chrono::milliseconds most);
  void drop_child();
  bool known(std::uint64_t at) const;

  std::unique_ptr<kelm::common::ChildSession> child_;
  bool handed_on_ = false;  // the child came from another reader and has not answered here yet
  bool ahead_failed_ = false;
  std::vector<Held> held_;
  std::size_t held_bytes_ = 0;
  std::deque<Sent> sent_;
  std::size_t sent_bytes_ = 0;  // of the answers the child owes
};

}  // namespace sylo::io::tng
