#pragma once
// Whole-file check of a TNG file before the TNG library reads it, and the
// frames it holds: every block is walked once, its sizes, counts and codec
// parameters checked against its length and the file's (the library trusts
// what it reads), its MD5 digest compared where the writer stored one, and
// the frame numbers at which each frame set holds positions, velocities,
// forces, boxes and our frame times noted.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sylo/core/error.hpp"

namespace sylo::io::tng {

using core::TrajError;
using core::TrajResult;
class Decoder;

// The blocks a frame is read from.
enum BlockKind : std::size_t { kPosBlock, kVelBlock, kForceBlock, kBoxBlock, kTimeBlock, kKinds };

// The block name mdrun gives a kind's blocks, for warnings.
constexpr const char* block_kind_name(std::size_t kind) {
  return kind == kPosBlock ? "POSITIONS" : kind == kVelBlock ? "VELOCITIES" : kind == kForceBlock ? "FORCES" : "BOX SHAPE";
}

// The frames of one frame set at which a block holds data: `first`, then
// every `stride` frames, `count` of them within the frame set. Where the
// frames its slots hold are not those (mdrun's layouts, tng_layout.hpp),
// `mapped` lists each slot that holds data with its frame (MD step),
// ascending, and `count` is their number.
struct BlockFrames {
  std::int64_t first = 0;
  std::int64_t stride = 1;
  std::int64_t count = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> mapped{};  // (frame, slot)

  // The slot holding `frame`'s data, or -1.
  std::int64_t slot(std::int64_t frame) const noexcept {
    if (!mapped.empty()) {
      const auto it = std::lower_bound(mapped.begin(), mapped.end(), frame,
                                       [](const auto& m, std::int64_t f) { return m.first < f; });
      return it != mapped.end() && it->first == frame ? it->second : -1;
    }
    if (count <= 0 || frame < first) return -1;
    const std::int64_t k = (frame - first) / stride;
    return k < count && (frame - first) % stride == 0 ? k : -1;
  }
  bool holds(std::int64_t frame) const noexcept { return slot(frame) >= 0; }
  // The k-th frame holding data (k < count).
  std::int64_t frame(std::int64_t k) const noexcept {
    return mapped.empty() ? first + k * stride : mapped[static_cast<std::size_t>(k)].first;
  }
};

// A block read as none: its id and offset, and, where its id is a kind's,
// why it is not read as that kind.
struct OddBlock {
  std::int64_t id = 0;
  std::uint64_t at = 0;
  std::string why{};
};

struct ScannedSet {
  std::int64_t first_frame = 0;
  std::int64_t n_frames = 0;
  std::array<BlockFrames, kKinds> blocks{};
  // Where each kind's blocks start (atoms may be split over several blocks),
  // and the set's particle mappings.
  std::array<std::vector<std::uint64_t>, kKinds> block_at{};
  std::vector<std::uint64_t> mappings;
  double first_time = 0.0, time_per_frame = 0.0;  // seconds
  std::uint64_t group_begin = 0, group_end = 0;    // where its data blocks lie

  bool has_times = true;  // a version-1 frame set stores none
  std::uint64_t at = 0;   // its frame-set block's offset
  bool compressed_positions = false;  // TNG's own compression
  // The frame set's first frame less the MD step its first time belongs
  // to: mdrun's frame numbers run ahead of its steps in some layouts.
  std::int64_t drift = 0;
  // Kinds (bits of BlockKind) whose blocks were checked, and those found
  // damaged (what is wrong, per kind): a frame then has none of that kind.
  unsigned checked = 0, damaged = 0;
  std::array<std::string, kKinds> damage{};
  // Blocks of ids no kind has, with 3 values an atom or outside the data
  // blocks' ids, and blocks of a kind's id that the frame set or the file
  // shows are another kind's: read as none.
  std::vector<OddBlock> odd{};
  // The positions the first of those holds, by its own fields, where no
  // positions block is in the frame set.
  std::optional<BlockFrames> odd_positions{};
  // The stride the first of those gives by its own fields (a velocity or
  // force block whose id is damaged keeps its kind's stride), or 0.
  std::int64_t odd_stride = 0;

  // The time of a frame of the set, in seconds; none where the set holds
  // none (a negative start with the library's unset time per frame, -1) or
  // where frames after its first have no time per frame.
  std::optional<double> time_of(std::int64_t frame) const noexcept {
    if (!has_times) return std::nullopt;
    if (time_per_frame == -1.0) {
      if (first_time < 0.0 || frame != first_frame) return std::nullopt;
      return first_time;
    }
    return first_time + time_per_frame * static_cast<double>(frame + drift - first_frame);
  }
};

// A kind's values in one frame set (read_values).
struct BlockValues {
  char type = 0;  // 1 integer, 2 float, 3 double
  std::int64_t frames = 0, atoms = 1, n_values = 0;
  std::vector<unsigned char> data;  // frames x atoms x n_values values

  std::size_t value_size() const noexcept { return type == 2 ? 4 : 8; }
  // The values of stored frame k.
  const unsigned char* frame(std::int64_t k) const noexcept {
    return data.data() + static_cast<std::size_t>(k * atoms * n_values) * value_size();
  }
};

struct Scan {
  std::int64_t n_particles = 0;  // of the file (of its first frame set when counts vary)
  // The chain's frame sets whose blocks are whole, in order, and the number
  // of frames with positions before each.
  std::vector<ScannedSet> sets;
  std::vector<std::size_t> frames_before;
  std::size_t n_frames = 0;  // frames with positions in those frame sets
  // Why frames after the whole ones cannot be read: the file ends inside a
  // frame set (a writer stopped while writing it), or a frame set is
  // damaged (`damaged` then, the text naming it).
  std::optional<std::string> cut;
  bool damaged = false;
  std::string program;  // the program the file header names
  // What mdrun's layout leaves unread, told once (tng_layout.hpp).
  std::vector<std::string> layout_notices;
  // Frames a damaged or cut frame set leaves out, told once, as the file's
  // damage is.
  std::vector<std::string> damage_notices;
  bool static_box = false;  // a box stored once, before the first frame set
  std::uint64_t static_box_at = 0;
  std::int64_t distance_exponent = -9;  // lengths are 10^e m
  bool swapped = false;     // the file's byte order is not ours
  bool digests = true;      // digests are checked
  std::uint64_t size = 0;   // the file's, in bytes
  // The frames the box block of a last frame set without positions holds
  // by its data, where fewer than its header counts.
  std::optional<std::int64_t> last_box_held{};
  // The frame sets after those read that the file shows (the damaged or
  // cut one, those after it), by their headers, and their positions where
  // their blocks were read (`known`).
  struct Later {
    std::int64_t first_frame = 0, n_frames = 0;
    BlockFrames pos{};
    bool known = false;
    // The positions its first positions block holds by its own fields and
    // data, where they tell it (its header may be damaged).
    std::optional<BlockFrames> held{};
    // Its header's first time and time per frame (seconds), where it has them.
    std::optional<std::pair<double, double>> times{};
  };
  std::vector<Later> later;
  // The frame set the file header names last, where the file ends before
  // it (its frames not counted in `later`).
  std::optional<std::uint64_t> last_unseen{};
  // The positions those hold, by the file's frame numbers: the first, the
  // last and how many (where a frame set's blocks were not read, as its
  // frames and the positions' stride before it give them); none where
  // they hold none.
  struct LeftOut {
    std::int64_t first = 0, last = 0, count = 0;
  };
  std::optional<LeftOut> left_out() const;
  // Frame set 0's values of the kinds read while placing mdrun's layout.
  std::array<std::optional<BlockValues>, kKinds> first_values{};

  // The frame set (its index) and library frame number of frame k (k < n_frames).
  std::pair<std::size_t, std::int64_t> locate(std::size_t k) const;
  // Counts the frames with positions of the frame sets and notes where
  // each frame set's frames start.
  void count_frames();
  // Frames end before frame set k, for `why`: a frame set, or a block
  // frames need, that is damaged.
  void end_before(std::size_t k, std::string why);
};

// Fails with "corrupt TNG file: ..." when a block runs past the end of the
// file (other than inside the frame set a writer left unfinished), or has
// an implausible header or content, or (with `digests`) a block outside
// the frame sets' data does not match its stored MD5 digest. Reads the
// open file `fd` with pread. With a `decoder`, the values of a frame set's
// blocks may be read where the file's structure alone does not tell
// mdrun's layout (tng_layout.hpp).
[[nodiscard]] TrajResult<Scan> scan_file(int fd, bool digests = true, Decoder* decoder = nullptr);
// The data blocks of the kinds `kinds` (bits of BlockKind) of frame set
// k, before their values are read: each matches its digest, and compressed
// data inflates to the size its counts give. A kind whose blocks do not is
// marked damaged in the frame set, with what is wrong. Returns the kinds
// found damaged by this call; fails only where the file cannot be read.
[[nodiscard]] TrajResult<unsigned> verify_frame_set(int fd, Scan& scan, std::size_t k,
                                                    unsigned kinds);
// The values a kind's blocks hold in frame set k, or the static box (set
// k == sets.size(), kind kBoxBlock): every stored frame and, for
// per-particle data, every atom in file order (mappings applied), in the
// blocks' own data type and our byte order. Blocks are read from the file
// at the offsets the scan found; TNG-compressed ones are decoded by the
// library in `decoder`'s child process (tng_decoder.hpp).
// `reuse` and `stream_buf`, given, lend their memory to the values and to
// the blocks' bytes read (a frame set read in place of the last fills the
// pages it filled).
[[nodiscard]] TrajResult<BlockValues> read_values(
    int fd, const Scan& scan, std::size_t k, BlockKind kind, Decoder& decoder,
    std::vector<unsigned char>* reuse = nullptr, std::vector<unsigned char>* stream_buf = nullptr);
// The TNG-compressed streams, from their "TNGP"/"TNGV" header on, that a
// kind's blocks hold in frame sets `from` to `to` (not included), and where
// each block lies, for the decoder to decode ahead of the frames: appended
// to `out` until a frame set stores the kind otherwise, holds a stream
// that decodes to more than Decoder::kMostAhead, or `max_bytes` of values
// are reached. Returns the frame set after the last one taken.
struct Stream {
  std::uint64_t at = 0;  // the block's offset
  bool single = true;    // floats, else doubles
  std::size_t values = 0;
  std::vector<unsigned char> bytes;
};
[[nodiscard]] TrajResult<std::size_t> compressed_streams(int fd, const Scan& scan,
                                                         std::size_t from, std::size_t to,
                                                         BlockKind kind, std::size_t max_bytes,
                                                         std::vector<Stream>& out);
// The structure of the file at `path` (the writer's own, read back).
[[nodiscard]] TrajResult<void> check_file(const std::string& path, bool digests = true);

std::array<unsigned char, 16> md5(const void* data, std::size_t n);

}  // namespace sylo::io::tng
