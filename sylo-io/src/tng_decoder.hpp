#pragma once
// TNG-compressed data decoded by the TNG library in a child process (the
// program tng_decode, beside the module): the library's decoders trust the
// bitstream, and a crafted one makes them write outside their buffers, loop
// or exit, which ends the child, never the reader's process. The children
// are a pool of the process's, at most kChildren, lent to a reader for one
// call and given back at its end: a reader between calls holds none. A
// forked copy of the process closes its copies of their pipes and starts
// its own; children that ended are reaped at the next open or read, and the
// pool's are ended when the process exits.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/io/tng.hpp"

namespace kelm::common {
class ChildSession;
}

namespace sylo::io::tng {

struct Stream;

// The decoding program's path, told once by the program that ships it
// (the Python module, when it is imported; the build's test programs).
void set_decoder_program(std::string path);
// What the calling program does while a decode waits (io_tng_set_wait_hooks).
void set_wait_hooks(TngWaitHooks hooks);

// What a child that kept a decode waiting past its limit was seen doing,
// and what of its answer came.
struct Stall {
  int pid = -1;
  std::chrono::milliseconds limit{};
  char state = '?';  // its state letter in /proc at the last look
  double cpu_s = 0.0, seen_s = 0.0, waited_s = 0.0;  // CPU time over the looks, their span, the wait
  std::string frozen;  // the cgroup that froze it, empty where none did
  std::size_t bytes = 0;  // of its answer that came (none of them a reply's mark)
  std::vector<unsigned char> head;  // the first of them
};
// Why it did not answer where the environment or the program is to blame:
// it answered what no decoder of the package answers, was stopped, frozen,
// starved of the processor, held in the kernel, or sat asleep; none where
// it computed all along (a decoder caught in a loop on the data).
std::optional<std::string> stall_text(const Stall& s);
// An answer whole in size that opens with no reply's mark.
std::string foreign_answer_text(std::size_t bytes, std::span<const unsigned char> head);

// The most decoding children a process runs at once.
inline constexpr std::size_t kChildren = 4;
// Reaps the pool's children that ended while idle (killed from outside).
void reap_ended_decoders();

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
  // The most one answer sent ahead decodes to: what the reply pipe holds at
  // most (a stream larger is decoded when its frame is read, never ahead).
  static constexpr std::size_t kMostAhead = std::size_t{1} << 20;

 private:
  struct Held;
  struct Sent;
  struct Lent;
  // A working child for this call: the one lent already, the pool's (the
  // one owing this decoder answers first), or a new one.
  [[nodiscard]] core::TrajResult<void> ensure_child();
  // Takes back the child that owes this decoder answers sent ahead, if it
  // still does; otherwise they are forgotten (another reader took it, or it
  // ended).
  void reclaim();
  // Gives the lent child back to the pool, with what it still owes.
  void give_back();
  // Reads the answer to the oldest request sent ahead; false (and the
  // child gone) when that fails.
  bool receive_one(std::chrono::milliseconds most);
  void drop_child();
  bool known(std::uint64_t at) const;

  const std::uint64_t id_;
  kelm::common::ChildSession* child_ = nullptr;  // lent for the call under way
  int slot_ = -1;                                // its place in the pool
  bool handed_on_ = false;  // the child sat in the pool and has not answered in this call yet
  bool ahead_failed_ = false;
  std::optional<core::TrajError> failed_;  // why collecting an answer sent ahead failed, to report
  std::vector<Held> held_;
  std::size_t held_bytes_ = 0;
  std::deque<Sent> sent_;
  std::size_t sent_bytes_ = 0;  // of the answers the child owes
};

}  // namespace sylo::io::tng
