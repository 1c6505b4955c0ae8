// Structural check of a TNG file before the TNG library sees it. The
// library trusts what it reads: a count or size that disagrees with the
// bytes behind it makes it read or write outside its buffers, a claimed
// size allocates what the file never held, and a damaged frame-set chain
// makes it search for ever. So every block is walked once and checked as
// the library will read it; where the writer stored one, the MD5 digest of
// its contents must match. The walk also notes, for each frame set, at
// which frame numbers its blocks hold data: frames are numbered by MD step
// in GROMACS files (gaps between frame sets, blocks written every n-th
// step), and the reader asks the library only for frames that exist.

#include "tng_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tng_decoder.hpp"
#include "tng_layout.hpp"

namespace sylo::io::tng {

namespace {

// MD5 (RFC 1321).
class Md5 {
 public:
  void update(const unsigned char* p, std::size_t n) {
    total_ += n;
    if (fill_ > 0) {
      const std::size_t k = std::min(n, std::size_t{64} - fill_);
      std::memcpy(block_ + fill_, p, k);
      fill_ += k, p += k, n -= k;
      if (fill_ < 64) return;
      compress(block_);
      fill_ = 0;
    }
    while (n >= 64) {
      compress(p);
      p += 64, n -= 64;
    }
    if (n > 0) std::memcpy(block_, p, n);
    fill_ = n;
  }
  std::array<unsigned char, 16> finish() {
    const std::uint64_t bits = total_ * 8;
    const unsigned char pad = 0x80;
    update(&pad, 1);
    const unsigned char zero = 0;
    while (fill_ != 56) update(&zero, 1);
    unsigned char len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(bits >> (8 * i));
    update(len, 8);
    std::array<unsigned char, 16> out{};
    for (int i = 0; i < 4; ++i)
      for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<unsigned char>(s_[i] >> (8 * b));
    return out;
  }

 private:
  static std::uint32_t rotl(std::uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }
  void compress(const unsigned char* p) {
    static constexpr std::uint32_t K[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
        0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
        0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
        0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
        0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
        0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
        0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
        0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
        0xeb86d391};
    static constexpr int R[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                  5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                  4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                  6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i)
      m[i] = std::uint32_t(p[4 * i]) | std::uint32_t(p[4 * i + 1]) << 8 |
             std::uint32_t(p[4 * i + 2]) << 16 | std::uint32_t(p[4 * i + 3]) << 24;
    std::uint32_t v[4] = {s_[0], s_[1], s_[2], s_[3]};
    steps(v, m, K, R, std::make_index_sequence<64>{});
    for (int i = 0; i < 4; ++i) s_[i] += v[i];
  }
  // The 64 steps unrolled: each step's word, function, message word and
  // shift are constants, and the four words stay in registers.
  template <std::size_t... I>
  [[gnu::always_inline]] static void steps(std::uint32_t (&v)[4], const std::uint32_t (&m)[16], const std::uint32_t (&K)[64],
                    const int (&R)[64], std::index_sequence<I...>) {
    (step<I>(v, m, K[I], R[I]), ...);
  }
  template <std::size_t i>
  [[gnu::always_inline]] static void step(std::uint32_t (&v)[4], const std::uint32_t (&m)[16], std::uint32_t k, int r) {
    // Step i updates a, d, c, b in turn from the other three.
    constexpr std::size_t A = (4 - i % 4) % 4, B = (A + 1) % 4, C = (A + 2) % 4, D = (A + 3) % 4;
    const std::uint32_t b = v[B], c = v[C], d = v[D];
    std::uint32_t f;
    std::size_t g;
    if constexpr (i < 16)
      f = d ^ (b & (c ^ d)), g = i;
    else if constexpr (i < 32)
      f = c ^ (d & (b ^ c)), g = (5 * i + 1) % 16;
    else if constexpr (i < 48)
      f = b ^ c ^ d, g = (3 * i + 5) % 16;
    else
      f = c ^ (b | ~d), g = (7 * i) % 16;
    v[A] = b + rotl(v[A] + f + k + m[g], r);
  }

  std::uint32_t s_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  unsigned char block_[64] = {};
  std::size_t fill_ = 0;
  std::uint64_t total_ = 0;
};

// What a "corrupt TNG file: ..." refusal says is wrong.
std::string damage_detail(const TrajError& e) {
  constexpr std::string_view prefix = "corrupt TNG file: ";
  std::string what = e.message();
  if (what.starts_with(prefix)) what.erase(0, prefix.size());
  return what;
}

class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool read_at(int fd, std::uint64_t off, void* dst, std::size_t n) {
  auto* p = static_cast<unsigned char*>(dst);
  while (n > 0) {
    const ssize_t k = ::pread(fd, p, n, static_cast<off_t>(off));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k, off += static_cast<std::uint64_t>(k), n -= static_cast<std::size_t>(k);
  }
  return true;
}

std::uint64_t load64(const unsigned char* p, bool swap) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return swap ? __builtin_bswap64(v) : v;
}

std::uint32_t load32(const unsigned char* p, bool swap) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return swap ? __builtin_bswap32(v) : v;
}

constexpr std::int64_t kGeneralInfoBlock = 0x0;
constexpr std::int64_t kMoleculesBlock = 0x1;
constexpr std::int64_t kFrameSetBlock = 0x2;
constexpr std::int64_t kMappingBlock = 0x3;
constexpr std::int64_t kFirstDataBlock = 0x10000000;  // ids from here on are data blocks
constexpr std::int64_t kPositionsId = 0x10000001;
constexpr std::int64_t kVelocitiesId = 0x10000002;
constexpr std::int64_t kForcesId = 0x10000003;
constexpr std::int64_t kBoxShapeId = 0x10000000;
constexpr std::int64_t kFrameTimeId = 0x4B4C4D0000000001LL;

constexpr std::uint64_t kMinHeader = 8 + 8 + 8 + 16 + 1 + 8;
constexpr std::uint64_t kMaxHeader = 1 << 16;
// The library copies texts up to this length (NUL included); a longer one
// would put the rest of its reading out of step with ours.
constexpr std::size_t kMaxText = 1024;
// Deflate expands a stream at most 1032-fold.
constexpr std::uint64_t kMaxDeflateRatio = 1032;
// TNG's own compression packs a double into about 1.2 bits at best
// (measured: 55-fold on frames of identical positions and of zero
// velocities, one frame or a thousand per block); a block that claims more
// values than this ratio allows would make the library allocate what the
// file does not hold.
constexpr std::uint64_t kMaxTngCompressionRatio = 256;

const char kPositionMagic[4] = {'T', 'N', 'G', 'P'};
const char kVelocityMagic[4] = {'T', 'N', 'G', 'V'};

// The codings TNG's compression knows for a block's first frame and for the
// frames after it, of positions and of velocities: given another, the
// library's velocity decoder allocates and reads what the file never held.
bool known_coding(bool velocities, bool first, std::int32_t coding) {
  static constexpr std::int32_t kPosFirst[] = {3, 5, 7, 9, 10};
  static constexpr std::int32_t kPosRest[] = {1, 2, 3, 5, 7, 8, 9, 10};
  static constexpr std::int32_t kVelFirst[] = {1, 3, 9};
  static constexpr std::int32_t kVelRest[] = {1, 2, 3, 6, 8, 9};
  const auto in = [coding](const auto& set) {
    return std::find(std::begin(set), std::end(set), coding) != std::end(set);
  };
  if (velocities) return first ? in(kVelFirst) : in(kVelRest);
  return first ? in(kPosFirst) : in(kPosRest);
}

// The stop-bit and triplet codings (1, 2, 3, 6 and 7) carry a parameter
// that the library's own coding search sets from 1 to 19 (higher for wider
// coordinates) and with which its compressor writes no stream that decodes
// from 32 on; their decoders, handed 0, a negative one or one of 2^16 and
// more, write outside their buffers. The other codings' decoders do not
// read it.
bool known_parameter(std::int32_t coding, std::int32_t parameter) {
  const bool takes_one = coding == 1 || coding == 2 || coding == 3 || coding == 6 || coding == 7;
  return !takes_one || (parameter >= 1 && parameter <= 31);
}

// Bounded reading of a block's contents held in memory.
class Bytes {
 public:
  Bytes(const std::vector<unsigned char>& b, bool swap) : b_(b), swap_(swap) {}
  bool ok() const noexcept { return ok_; }
  std::size_t at() const noexcept { return at_; }
  std::size_t left() const noexcept { return b_.size() - at_; }
  std::int64_t i64() {
    if (!take(8)) return 0;
    return static_cast<std::int64_t>(load64(b_.data() + at_ - 8, swap_));
  }
  unsigned char u8() {
    if (!take(1)) return 0;
    return b_[at_ - 1];
  }
  // A NUL-terminated text the library copies whole; its value in `into`.
  void text(std::string* into = nullptr) {
    if (!ok_) return;
    const void* nul = at_ < b_.size() ? std::memchr(b_.data() + at_, 0, b_.size() - at_) : nullptr;
    const std::size_t len =
        nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - b_.data()) - at_
            : 0;
    if (!nul || len + 1 > kMaxText) {
      ok_ = false;
      return;
    }
    if (into) into->assign(reinterpret_cast<const char*>(b_.data() + at_), len);
    at_ += len + 1;
  }
  // n fixed-size records of `bytes` each, without reading them.
  void skip(std::int64_t n, std::size_t bytes) {
    if (!ok_ || n < 0 || static_cast<std::uint64_t>(n) > left() / bytes) {
      ok_ = false;
      return;
    }
    at_ += static_cast<std::size_t>(n) * bytes;
  }

 private:
  bool take(std::size_t n) {
    if (!ok_ || left() < n) return ok_ = false;
    at_ += n;
    return true;
  }
  const std::vector<unsigned char>& b_;
  bool swap_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

struct Header {
  std::uint64_t at = 0, header_size = 0, contents_size = 0;
  std::int64_t id = 0;
  std::int64_t version = 0;  // of the block's layout
  std::string name;
  bool hashed = false;
  unsigned char digest[16] = {};
  std::uint64_t contents_at() const { return at + header_size; }
};

// What a frame set's blocks of one id hold, checked alike for every block
// of that id (several blocks may each hold a range of the atoms).
struct GroupBlock {
  std::int64_t id = 0;
  bool frames = false, particles = false;
  unsigned char type = 0;
  std::int64_t n_values = 0;
  bool sparse = false;
  std::int64_t first = 0, stride = 1, n_stored = 0;
  std::int64_t codec = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;  // first atom, atom count
  std::uint64_t at = 0;
  std::vector<std::uint64_t> ats;  // every block of the id
  bool contradicted = false;       // blocks of the id at other frames: one is another kind's
};

// The fixed part of a data block and what its counts make of its data.
struct DataHead {
  unsigned char type = 0, dependency = 0;
  bool sparse = false;
  std::int64_t n_values = 0, codec = 0, first = 0, stride = 1, first_atom = 0, atoms = 1;
  std::int64_t n_stored = 1, values = 0;
  std::uint64_t data_at = 0, data_len = 0, bytes = 0;
};

struct SetInfo {
  std::uint64_t at = 0;
  std::uint64_t group_begin = 0, group_end = 0;  // its data blocks
  std::int64_t first_frame = 0, n_frames = 0;
  // next, previous, medium-stride next and previous, long-stride next and previous
  std::int64_t links[6] = {};
  std::array<BlockFrames, kKinds> blocks{};
  std::array<std::vector<std::uint64_t>, kKinds> block_at{};
  std::vector<std::uint64_t> mappings;
  double first_time = 0.0, time_per_frame = 0.0;
  bool has_times = true;
  bool compressed_positions = false;
  std::vector<OddBlock> odd;  // blocks read as none (of ids no kind has, or shown another kind's)
};

// Same type, value count and dependency for every block of an id, in the
// frame sets and, apart, before them: the library keeps one buffer per id.
struct IdShape {
  unsigned char type = 0, dependency = 0;
  std::int64_t n_values = 0;
};

class Scanner {
 public:
  // With `first_set_frames`, the first frame set is read as holding that
  // many frames, whatever its header says.
  Scanner(int fd, std::uint64_t size, bool digests, Decoder* decoder = nullptr,
          std::optional<std::int64_t> first_set_frames = std::nullopt)
      : fd_(fd), size_(size), digests_(digests), decoder_(decoder),
        first_set_frames_(first_set_frames) {}

  TrajResult<Scan> run();
  bool swapped() const noexcept { return swap_; }
  // After a refusal in the first frame set, or a scan: the frame count its
  // place before the next frame set gives, where its header gives another.
  std::optional<std::int64_t> frames_to_next() const noexcept { return frames_to_next_; }
  // Of a file of one frame set of mdrun's: the frames to the last its box
  // block stores (mdrun's last frame set ends at the run's last box), where
  // its header counts others.
  std::optional<std::int64_t> frames_to_last_box(const Scan& scan);
  // The digests and compressed data of the blocks at `ats` of a frame set.
  TrajResult<void> verify_blocks(const ScannedSet& set, const std::vector<std::uint64_t>& ats,
                                 bool swap, std::int64_t particles);
  // The values of the blocks at `ats` (of frame set `set`, or before the
  // frame sets), mapped by the set's `mappings`.
  TrajResult<BlockValues> values(const ScannedSet* set, const std::vector<std::uint64_t>& ats,
                                 const std::vector<std::uint64_t>& mappings, bool swap,
                                 std::int64_t particles, Decoder& decoder,
                                 std::vector<unsigned char>* reuse,
                                 std::vector<unsigned char>* stream_buf);
  // The header and data head of the block at `at`, with its payload's place.
  TrajResult<DataHead> block_head(std::uint64_t at, const SetInfo* info, Header& h);
  // A data block's header and data bytes.
  TrajResult<DataHead> block_data(std::uint64_t at, const SetInfo* info, Header& h,
                                  std::vector<unsigned char>& held);
  // The TNG-compressed streams of the blocks at `ats` of frame set `set`.
  // None where one decodes to more than `most` bytes (its bytes unread).
  TrajResult<std::vector<Stream>> streams(const ScannedSet& set,
                                          const std::vector<std::uint64_t>& ats, bool swap,
                                          std::int64_t particles, std::size_t most);

 private:
  std::unexpected<TrajError> corrupt(std::uint64_t at, std::string_view what) const {
    return core::traj_fail(
        TrajError::parse(fmt::format("corrupt TNG file: {} at byte {}", what, at)));
  }
  std::unexpected<TrajError> corrupt(std::string what) const {
    return core::traj_fail(TrajError::parse("corrupt TNG file: " + std::move(what)));
  }
  std::string block_name(const Header& h) const {
    return fmt::format("block {} at byte {}", h.name.empty() ? std::string("(unnamed)") : h.name,
                       h.at);
  }

  TrajResult<void> read_header(std::uint64_t at, Header& h, bool& cut);
  TrajResult<std::vector<unsigned char>> contents(const Header& h);
  // Streams the contents through the digest and, from byte `inflate_from`
  // on, through inflate, whose output must be exactly `inflated` bytes.
  // With `total`, `inflated` is the most it may inflate to, and *total
  // what it did.
  TrajResult<void> stream(const Header& h, std::optional<std::uint64_t> inflate_from,
                          std::uint64_t inflated, std::uint64_t* total = nullptr);
  TrajResult<void> general_info(const Header& h);
  TrajResult<void> molecules(const Header& h);
  TrajResult<void> frame_set(const Header& h);
  TrajResult<void> mapping(const Header& h);
  TrajResult<DataHead> data_head(const Header& h, const SetInfo* set);
  TrajResult<void> data_block(const Header& h);
  TrajResult<void> close_group(bool cut, std::uint64_t end);
  TrajResult<void> block(const Header& h);
  // The frames from a frame set's first to the first of the frame set it
  // links to next, where that differs from its count.
  std::optional<std::int64_t> next_first_frame(const SetInfo& s);
  TrajResult<void> chain(Scan& out);
  void note_later(Scan& out);
  // A frame set's block that holds another kind's frames where it holds
  // none of that kind's own: read as none.
  void kinds_under_other_ids();
  // With `only`, the block there is read as positions whatever its id.
  std::optional<BlockFrames> held_positions(const SetInfo& s, std::optional<std::uint64_t> only = {});
  // The stride the per-atom data block at `at` gives by its own fields
  // (3 values an atom, every frame or sparse); none where it gives none.
  std::optional<std::int64_t> own_stride(std::uint64_t at);
  // The frames the data block at `at` of frame set `set` stores, as its
  // data's size tells them (deflated data inflated); none where it does not.
  std::optional<std::int64_t> stored_frames(std::uint64_t at, const ScannedSet& set);
  // Whether the blocks of frame set `s` (to the next frame set, or the
  // file's end) are whole and hold no positions: a box, lambdas and times alone.
  bool holds_no_positions(const SetInfo& s, bool per_atom = false);
  std::optional<std::array<std::int64_t, 3>> set_header_at(std::int64_t at);

  int fd_;
  std::uint64_t size_;
  bool digests_;
  Decoder* decoder_;
  bool swap_ = false;
  // Streaming buffers, allocated when first streamed through.
  std::vector<unsigned char> buf_, out_buf_;

  bool have_header_ = false, have_molecules_ = false;
  std::int64_t first_set_ = -1, last_set_ = -1;
  std::int64_t last_findable_ = 0;
  std::int64_t particles_ = 0;
  std::vector<SetInfo> sets_;
  std::vector<GroupBlock> group_;
  bool in_set_ = false;
  std::map<std::pair<std::int64_t, bool>, IdShape> shapes_;
  bool static_box_ = false;
  std::uint64_t static_box_at_ = 0;
  std::string program_;
  // A frame set damaged: what is wrong with it; a refusal that no damage
  // tolerates (a frame count past the 64-bit range: crafted, not written).
  bool damaged_ = false, fatal_ = false;
  std::string damage_text_;
  std::optional<std::int64_t> first_set_frames_, frames_to_next_;
  std::int64_t unit_ = -9;
  std::optional<std::uint64_t> cut_at_;
  bool whole_before_cut_ = false;  // the cut falls where the last frame set's next one starts
  const char* cut_reason_ = "truncated block header";
};

TrajResult<void> Scanner::read_header(std::uint64_t at, Header& h, bool& cut) {
  unsigned char lead[16];
  cut = false;
  cut_reason_ = "truncated block header";
  if (size_ - at < 16 || !read_at(fd_, at, lead, 16)) return cut = true, TrajResult<void>{};
  h.at = at;
  h.header_size = load64(lead, swap_);
  h.contents_size = load64(lead + 8, swap_);
  if (h.header_size < kMinHeader || h.header_size > kMaxHeader)
    return corrupt(at, "implausible block header size");
  if (h.header_size > size_ - at) return cut = true, TrajResult<void>{};
  cut_reason_ = "truncated block";
  if (h.contents_size > size_ - at - h.header_size) return cut = true, TrajResult<void>{};
  std::vector<unsigned char> head(static_cast<std::size_t>(h.header_size));
  if (!read_at(fd_, at, head.data(), head.size())) return corrupt(at, "truncated block header");
  // Block name: NUL-terminated, then the 8-byte block version.
  const std::size_t name_at = 8 + 8 + 8 + 16;
  const void* nul = std::memchr(head.data() + name_at, 0, head.size() - name_at);
  const std::size_t name_len =
      nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - head.data()) - name_at
          : 0;
  if (!nul || name_len + 1 > kMaxText || name_at + name_len + 1 + 8 > head.size())
    return corrupt(at, "malformed block name");
  h.name.assign(reinterpret_cast<const char*>(head.data() + name_at), name_len);
  h.id = static_cast<std::int64_t>(load64(head.data() + 16, swap_));
  h.version = static_cast<std::int64_t>(load64(head.data() + name_at + name_len + 1, swap_));
  std::memcpy(h.digest, head.data() + 24, 16);
  h.hashed = digests_ && std::any_of(h.digest, h.digest + 16, [](unsigned char c) { return c; });
  return {};
}

TrajResult<std::vector<unsigned char>> Scanner::contents(const Header& h) {
  std::vector<unsigned char> c(static_cast<std::size_t>(h.contents_size));
  if (!read_at(fd_, h.contents_at(), c.data(), c.size())) return corrupt(h.at, "truncated block");
  if (h.hashed && md5(c.data(), c.size()) != std::to_array(h.digest))
    return corrupt(h.at, "block checksum mismatch");
  return c;
}

TrajResult<void> Scanner::stream(const Header& h, std::optional<std::uint64_t> inflate_from,
                                 std::uint64_t inflated, std::uint64_t* total) {
  if (!h.hashed && !inflate_from) return {};
  if (buf_.empty()) buf_.resize(std::size_t{1} << 20), out_buf_.resize(std::size_t{1} << 20);
  Md5 m;
  z_stream z{};
  bool inflating = false;
  struct End {
    z_stream& z;
    bool& on;
    ~End() {
      if (on) inflateEnd(&z);
    }
  } end{z, inflating};
  std::uint64_t got = 0;
  bool finished = false, broken = false;
  // Inflates n more bytes of the stream; false once it cannot give exactly
  // `inflated` bytes.
  const auto feed = [&](unsigned char* p, std::size_t n, int flush) {
    if (!inflating) {
      if (inflateInit(&z) != Z_OK) return false;
      inflating = true;
    }
    z.next_in = p;
    z.avail_in = static_cast<uInt>(n);
    do {
      if (finished) return z.avail_in == 0;  // nothing may follow the stream
      z.next_out = out_buf_.data();
      z.avail_out = static_cast<uInt>(out_buf_.size());
      const int rc = inflate(&z, flush);
      got += out_buf_.size() - z.avail_out;
      if (got > inflated) return false;
      if (rc == Z_STREAM_END) {
        finished = true;
      } else if (rc == Z_BUF_ERROR && z.avail_in == 0) {
        return true;  // wants more input
      } else if (rc != Z_OK) {
        return false;
      }
    } while (z.avail_in > 0 || z.avail_out == 0);
    return true;
  };
  std::uint64_t left = h.contents_size, off = 0;
  while (left > 0) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf_.size()));
    if (!read_at(fd_, h.contents_at() + off, buf_.data(), k))
      return corrupt(h.contents_at() + off, "truncated block");
    if (h.hashed) m.update(buf_.data(), k);
    if (inflate_from && !broken && off + k > *inflate_from) {
      const std::size_t skip =
          off < *inflate_from ? static_cast<std::size_t>(*inflate_from - off) : 0;
      broken = !feed(buf_.data() + skip, k - skip, Z_NO_FLUSH);
    }
    off += k, left -= k;
  }
  // A damaged block is told by its digest first.
  if (h.hashed && m.finish() != std::to_array(h.digest))
    return corrupt(h.at, "block checksum mismatch");
  if (inflate_from && (broken || !feed(nullptr, 0, Z_FINISH) || !finished || (!total && got != inflated)))
    return corrupt(fmt::format("{} holds compressed data that does not inflate to the {} bytes "
                               "it declares",
                               block_name(h), inflated));
  if (total) *total = got;
  return {};
}

TrajResult<void> Scanner::general_info(const Header& h) {
  if (h.at != 0 || have_header_) return corrupt(h.at, "misplaced file header");
  auto c = contents(h);
  if (!c) return core::traj_fail(c.error());
  Bytes b(*c, swap_);
  // Program, user and computer names, signatures, force field; creation time.
  b.text(&program_);
  for (int i = 1; i < 9; ++i) b.text();
  b.i64();
  const bool variable = b.u8() != 0;
  const std::int64_t per_set = b.i64();
  first_set_ = b.i64();
  last_set_ = b.i64();
  const std::int64_t medium = b.i64(), long_stride = b.i64();
  // Lengths are 10^unit m; a version-1 header may end before the unit,
  // which then is nm.
  const bool unitless = h.version == 1 && b.ok() && b.left() == 0;
  const std::int64_t unit = unitless ? -9 : b.i64();
  if (!b.ok()) return corrupt(h.at, "truncated file header");
  unit_ = unit;
  // Lengths become Å as 32-bit floats (nm is -9): beyond this the factor
  // is infinite or zero.
  if (unit < -48 || unit > 28)
    return corrupt(fmt::format("the file header's distance unit, 10^{} m, is not a length", unit));
  if (variable)
    return core::traj_fail(TrajError::unsupported(
        "TNG files whose atom count varies between frame sets are not supported"));
  // The library divides by the frames per frame set and multiplies it by
  // the stride lengths when it looks for a frame.
  std::int64_t span = 0;
  if (per_set < 1 || medium < 1 || long_stride < 1 ||
      __builtin_mul_overflow(per_set, std::max(medium, long_stride), &span))
    return corrupt(fmt::format("the file header's frame-set lengths ({} frames, strides {} and "
                               "{}) are not positive numbers the library can multiply",
                               per_set, medium, long_stride));
  // It multiplies a frame number by the long stride in that search: larger
  // frame numbers are never found.
  last_findable_ = std::numeric_limits<std::int64_t>::max() / std::max(medium, long_stride);
  if ((first_set_ < 0) != (last_set_ < 0))
    return corrupt(fmt::format("the file header names frame sets at bytes {} and {}", first_set_,
                               last_set_));
  have_header_ = true;
  return {};
}

TrajResult<void> Scanner::molecules(const Header& h) {
  if (have_molecules_ || !sets_.empty()) return corrupt(h.at, "misplaced molecules block");
  auto c = contents(h);
  if (!c) return core::traj_fail(c.error());
  Bytes b(*c, swap_);
  const auto bad = [&] { return corrupt(h.at, "malformed molecules block"); };
  const std::int64_t n_molecules = b.i64();
  // Each molecule takes at least its id, name, counts and bond count.
  if (!b.ok() || n_molecules < 0 || static_cast<std::uint64_t>(n_molecules) > b.left() / 49)
    return bad();
  std::int64_t particles = 0;
  for (std::int64_t m = 0; m < n_molecules && b.ok(); ++m) {
    b.i64();  // id
    b.text();
    b.i64();  // quaternary structure
    const std::int64_t count = b.i64();
    const std::int64_t n_chains = b.i64(), n_residues = b.i64(), n_atoms = b.i64();
    if (!b.ok() || count < 0 || n_chains < 0 || n_residues < 0 || n_atoms < 0) return bad();
    // The library fills its chain, residue and atom arrays in file order:
    // the counts of the parts must add up to the molecule's.
    std::int64_t residues_seen = 0, atoms_seen = 0;
    auto atom = [&] {
      b.i64();
      b.text();
      b.text();
      ++atoms_seen;
    };
    auto residue = [&] {
      b.i64();
      b.text();
      const std::int64_t k = b.i64();
      if (!b.ok() || k < 0 || k > n_atoms - atoms_seen) return false;
      for (std::int64_t a = 0; a < k && b.ok(); ++a) atom();
      ++residues_seen;
      return b.ok();
    };
    // Chains hold the residues and atoms: the library leaves a molecule
    // without chains half filled in.
    if (n_chains < 1) return bad();
    for (std::int64_t ch = 0; ch < n_chains && b.ok(); ++ch) {
      b.i64();
      b.text();
      const std::int64_t k = b.i64();
      if (!b.ok() || k < 0 || k > n_residues - residues_seen) return bad();
      for (std::int64_t r = 0; r < k; ++r)
        if (!residue()) return bad();
    }
    if (!b.ok() || residues_seen != n_residues || atoms_seen != n_atoms) return bad();
    const std::int64_t n_bonds = b.i64();
    b.skip(n_bonds, 16);
    std::int64_t here = 0;
    if (!b.ok() || __builtin_mul_overflow(count, n_atoms, &here) ||
        __builtin_add_overflow(particles, here, &particles))
      return bad();
  }
  if (!b.ok() || b.left() != 0) return bad();
  particles_ = particles;
  have_molecules_ = true;
  return {};
}

TrajResult<void> Scanner::frame_set(const Header& h) {
  if (!have_header_) return corrupt(h.at, "frame set before the file header");
  if (auto ok = close_group(false, h.at); !ok) return ok;
  auto c = contents(h);
  if (!c) return core::traj_fail(c.error());
  Bytes b(*c, swap_);
  SetInfo s;
  s.at = h.at;
  s.group_begin = h.contents_at() + h.contents_size;
  s.first_frame = b.i64();
  s.n_frames = b.i64();
  if (sets_.empty() && first_set_frames_) s.n_frames = *first_set_frames_;
  for (auto& l : s.links) l = b.i64();
  // A version-1 frame set may end before its start time and time per frame.
  s.has_times = !(h.version == 1 && b.ok() && b.left() == 0);
  if (s.has_times) {
    s.first_time = std::bit_cast<double>(b.i64());
    s.time_per_frame = std::bit_cast<double>(b.i64());
  }
  if (!b.ok()) return corrupt(h.at, "truncated frame set");
  const std::string here = fmt::format("frame set at byte {}", h.at);
  std::int64_t end = 0;
  if (s.first_frame < 0 || s.n_frames < 1 ||
      __builtin_add_overflow(s.first_frame, s.n_frames, &end)) {
    fatal_ = s.first_frame >= 0 && s.n_frames >= 1;
    return corrupt(fmt::format("{} holds frames {} to {} + {}", here, s.first_frame,
                               s.first_frame, s.n_frames));
  }
  if (end - 1 > last_findable_)
    return core::traj_fail(TrajError::unsupported(fmt::format(
        "TNG {} holds frames up to {}; the TNG library finds frames up to {} in this file", here,
        end - 1, last_findable_)));
  sets_.push_back(s);
  in_set_ = true;
  return {};
}

TrajResult<void> Scanner::mapping(const Header& h) {
  if (!in_set_) return corrupt(h.at, "particle mapping outside a frame set");
  auto c = contents(h);
  if (!c) return core::traj_fail(c.error());
  Bytes b(*c, swap_);
  const std::int64_t first = b.i64(), n = b.i64();
  std::int64_t end = 0;
  if (!b.ok() || first < 0 || n < 1 || __builtin_add_overflow(first, n, &end) ||
      end > particles_ || static_cast<std::uint64_t>(n) != b.left() / 8 || b.left() % 8 != 0)
    return corrupt(h.at, "malformed particle mapping");
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t to = b.i64();
    if (to < 0 || to >= particles_)
      return corrupt(fmt::format("the particle mapping at byte {} maps to atom {} of {}", h.at, to,
                                 particles_));
  }
  sets_.back().mappings.push_back(h.at);
  return {};
}

TrajResult<DataHead> Scanner::data_head(const Header& h, const SetInfo* set) {
  const std::string what = block_name(h);
  auto fail = [&](std::string why) { return corrupt(what + " " + std::move(why)); };
  // The fixed part: type, dependency, sparseness, value count, codec,
  // multiplier, first frame and stride, first atom and atom count.
  unsigned char head[2 + 1 + 8 + 8 + 8 + 16 + 16] = {};
  const std::size_t have =
      static_cast<std::size_t>(std::min<std::uint64_t>(h.contents_size, sizeof head));
  if (have > 0 && !read_at(fd_, h.contents_at(), head, have))
    return corrupt(h.at, "truncated block");
  std::size_t at = 0;
  bool short_head = false;
  auto u8 = [&]() -> unsigned char {
    if (at + 1 > have) return short_head = true, 0;
    return head[at++];
  };
  auto i64 = [&]() -> std::int64_t {
    if (at + 8 > have) return short_head = true, 0;
    at += 8;
    return static_cast<std::int64_t>(load64(head + at - 8, swap_));
  };
  const unsigned char type = u8(), dependency = u8();
  const bool per_frame = dependency & 1, per_particle = dependency & 2;
  const bool sparse = per_frame && u8() != 0;
  const std::int64_t n_values = i64(), codec = i64();
  if (codec != 0) i64();  // multiplier
  std::int64_t first = 0, stride = 1;
  if (sparse) first = i64(), stride = i64();
  std::int64_t first_atom = 0, atoms = 1;
  if (per_particle) first_atom = i64(), atoms = i64();
  if (short_head) return fail("is truncated");
  if (type > 3 || dependency > 3) return fail(fmt::format("has data type {} and dependency {}",
                                                          int(type), int(dependency)));
  if (n_values < 1 || n_values > (std::int64_t{1} << 32))
    return fail(fmt::format("holds {} values per frame", n_values));
  if (codec == 1) return fail("uses XTC compression, which the TNG library cannot read");
  if (codec != 0 && codec != 2 && codec != 3)
    return fail(fmt::format("uses compression {}", codec));
  if (type == 0 && codec != 0) return fail("holds compressed text");

  // Frames stored: in a frame set, its frames from the first with data on,
  // every stride frames; a block outside the frame sets holds one.
  if (per_frame && !set) return fail("holds frame data outside a frame set");
  std::int64_t n_stored = 1;
  if (per_frame) {
    if (stride < 1) return fail(fmt::format("has stride {}", stride));
    if (!sparse) first = set->first_frame;
    // A frame's data lies at (frame - first frame with data) / stride; a
    // file's first frame set starts at frame 0, its data at the first step.
    const std::int64_t end = set->first_frame + set->n_frames;
    if (first < set->first_frame || first >= end)
      return fail(fmt::format("starts at frame {}, outside frames {} to {} of its frame set",
                              first, set->first_frame, end - 1));
    n_stored = (end - first - 1) / stride + 1;
  }
  if (per_particle) {
    std::int64_t end = 0;
    if (first_atom < 0 || atoms < 1 || __builtin_add_overflow(first_atom, atoms, &end) ||
        end > particles_)
      return fail(fmt::format("holds atoms {} to {} + {} of {}", first_atom, first_atom, atoms,
                              particles_));
  }
  std::int64_t values = 0;
  if (__builtin_mul_overflow(n_stored, atoms, &values) ||
      __builtin_mul_overflow(values, n_values, &values))
    return fail("holds too many values");
  const std::uint64_t data_at = at;
  const std::uint64_t data_len = h.contents_size - data_at;
  const std::uint64_t value_size = type == 2 ? 4 : 8;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(values), value_size, &bytes))
    return fail("holds too many values");
  return DataHead{type,  dependency, sparse, n_values, codec,   first,   stride,
                  first_atom, atoms, n_stored, values, data_at, data_len, bytes};
}

// Why a block of a box's shape under a per-atom kind's id, or the
// reverse, is read as none.
constexpr const char* kBoxUnderAtomId = "it holds 9 values a frame, a box's, where its kind holds 3 an atom";
constexpr const char* kAtomsUnderBoxId = "it holds 3 values an atom, where a box holds 9 a frame";

TrajResult<void> Scanner::data_block(const Header& h) {
  const std::string what = block_name(h);
  auto fail = [&](std::string why) { return corrupt(what + " " + std::move(why)); };
  auto parsed = data_head(h, in_set_ ? &sets_.back() : nullptr);
  if (!parsed) return core::traj_fail(parsed.error());
  const auto [type, dependency, sparse, n_values, codec, first, stride, first_atom, atoms, n_stored,
              values, data_at, data_len, bytes] = *parsed;
  const bool per_frame = dependency & 1, per_particle = dependency & 2;
  const auto size_mismatch = [&](std::uint64_t held) {
    return fail(fmt::format("holds {} bytes of data where its counts give {}", held, bytes));
  };

  // A box's 9 values a frame under a per-atom kind's id, or 3 values an
  // atom under the box's: a block whose id is damaged, read as none (the
  // kind's own blocks keep their shape).
  if (in_set_ && per_frame) {
    const bool atom_id = h.id == kPositionsId || h.id == kVelocitiesId || h.id == kForcesId;
    if (atom_id && !per_particle && n_values == 9) {
      sets_.back().odd.push_back({h.id, h.at, kBoxUnderAtomId});
      return {};
    }
    if (h.id == kBoxShapeId && per_particle && n_values == 3) {
      sets_.back().odd.push_back({h.id, h.at, kAtomsUnderBoxId});
      return {};
    }
  }
  // Every block of an id has the shape of the first.
  const IdShape shape{type, dependency, n_values};
  auto [it, fresh] = shapes_.try_emplace({h.id, in_set_}, shape);
  if (!fresh && (it->second.type != type || it->second.dependency != dependency ||
                 it->second.n_values != n_values))
    return fail(fmt::format("holds data of type {}, {} values per frame, where an earlier block of "
                            "its id holds type {}, {} values",
                            int(type), n_values, int(it->second.type), it->second.n_values));

  if (type == 0) {
    // Texts, each NUL-terminated and copied whole by the library.
    auto c = contents(h);
    if (!c) return core::traj_fail(c.error());
    Bytes b(*c, swap_);
    b.skip(static_cast<std::int64_t>(data_at), 1);
    for (std::int64_t v = 0; v < values && b.ok(); ++v) b.text();
    if (!b.ok() || b.left() != 0) return fail("holds malformed texts");
  } else if (codec == 0) {
    if (data_len != bytes) return size_mismatch(data_len);
  } else if (codec == 3) {
    if (bytes / kMaxDeflateRatio > data_len) return size_mismatch(data_len);
  } else {
    // TNG's own compression: positions or velocities of every atom of a
    // block, behind a header with its own counts and lengths.
    const bool vel = h.id == kVelocitiesId;
    // Positions' stream under the velocities' or forces' id in a frame set:
    // the positions block's id damaged, a block of an id no kind has.
    if (in_set_ && (vel || h.id == kForcesId) && (type == 2 || type == 3) && dependency == 3 && n_values == 3) {
      unsigned char m[4];
      if (data_len >= 40 && read_at(fd_, h.contents_at() + data_at, m, sizeof m) &&
          std::memcmp(m, kPositionMagic, sizeof m) == 0) {
        sets_.back().odd.push_back({h.id, h.at, "its data are in the positions' own compression"});
        return {};
      }
    }
    if ((h.id != kPositionsId && !vel) || (type != 2 && type != 3) || dependency != 3 ||
        n_values != 3)
      return fail("holds TNG-compressed data that is not positions or velocities");
    unsigned char c[40];
    if (data_len < sizeof c || !read_at(fd_, h.contents_at() + data_at, c, sizeof c))
      return fail("holds a truncated compression header");
    const auto i32 = [&](std::size_t off) {
      return static_cast<std::int32_t>(load32(c + off, swap_));
    };
    if (std::memcmp(c, vel ? kVelocityMagic : kPositionMagic, 4) != 0)
      return fail("holds compressed data without its header");
    if (i32(4) != atoms || i32(8) != n_stored)
      return fail(fmt::format("holds compressed data of {} atoms in {} frames, where its counts "
                              "give {} atoms in {} frames",
                              i32(4), i32(8), atoms, n_stored));
    if (!known_coding(vel, true, i32(12)))
      return fail(fmt::format("holds compressed data of unknown coding {}", i32(12)));
    if (n_stored > 1 && !known_coding(vel, false, i32(20)))
      return fail(fmt::format("holds compressed data of unknown coding {}", i32(20)));
    for (const std::size_t at : {std::size_t{12}, std::size_t{20}}) {
      if ((at == 12 || n_stored > 1) && !known_parameter(i32(at), i32(at + 4)))
        return fail(fmt::format("holds compressed data of coding {} with parameter {}, outside 1 "
                                "to 31",
                                i32(at), i32(at + 4)));
    }
    const auto first_len = static_cast<std::uint32_t>(i32(36));
    std::uint64_t used = 40 + std::uint64_t{first_len};
    if (n_stored > 1) {
      unsigned char l[4];
      if (used + 4 > data_len || !read_at(fd_, h.contents_at() + data_at + used, l, 4))
        return fail("holds truncated compressed data");
      used += 4 + std::uint64_t{load32(l, swap_)};
    }
    if (used != data_len) return size_mismatch(data_len);
    if (bytes / kMaxTngCompressionRatio > data_len) return size_mismatch(data_len);
  }

  // The data of a frame set is checked when a frame of it is first read
  // (verify_frame_set); the library reads blocks before the first frame
  // set when it opens the file.
  if (!in_set_) {
    if (type != 0)
      if (auto ok = stream(h, codec == 3 ? std::optional(data_at) : std::nullopt, bytes); !ok)
        return ok;
    if (h.id == kBoxShapeId && dependency == 0 && n_values == 9)
      static_box_ = true, static_box_at_ = h.at;
    return {};
  }
  // The blocks of an id in one frame set hold the same frames; a frame
  // block is stored once, atom blocks each for their own atoms.
  auto g = std::find_if(group_.begin(), group_.end(),
                        [&](const GroupBlock& x) { return x.id == h.id; });
  if (g == group_.end()) {
    group_.push_back(GroupBlock{h.id, per_frame, per_particle, type, n_values, sparse, first,
                                stride, n_stored, codec, {}, h.at, {}});
    g = group_.end() - 1;
  } else if (!per_particle || g->sparse != sparse || g->first != first || g->stride != stride) {
    // Velocities or forces at two strides: one of them another kind's
    // (positions) under a damaged id; neither is read as the kind.
    if (!per_particle || (h.id != kVelocitiesId && h.id != kForcesId))
      return fail(fmt::format("repeats the block at byte {} in its frame set", g->at));
    g->contradicted = true;
  }
  if (per_particle) g->ranges.emplace_back(first_atom, atoms);
  g->ats.push_back(h.at);
  return {};
}

// The frames the blocks of the frame set just read hold.
TrajResult<void> Scanner::close_group(bool cut, std::uint64_t end) {
  if (!in_set_) return {};
  SetInfo& s = sets_.back();
  s.group_end = end;
  std::vector<GroupBlock> group = std::move(group_);
  group_.clear();
  if (cut) {
    in_set_ = false;
    return {};
  }
  for (GroupBlock& g : group) {
    const bool other_kind = g.id == kVelocitiesId || g.id == kForcesId;
    if (g.contradicted) {
      for (const std::uint64_t at : g.ats)
        s.odd.push_back({g.id, at, "another block of that id in its frame set holds other frames"});
      continue;
    }
    if (g.particles) {
      std::sort(g.ranges.begin(), g.ranges.end());
      std::int64_t next = 0;
      std::size_t used = 0;
      for (const auto& [from, n] : g.ranges) {
        if (from != next) break;
        next = from + n, ++used;
      }
      // Atoms held twice: a block of another id (velocities) given this
      // one's, never read as this kind.
      if (next == particles_ && used < g.ranges.size() && other_kind) {
        for (const std::uint64_t at : g.ats)
          s.odd.push_back({g.id, at, "another block of that id in its frame set holds the same atoms"});
        continue;
      }
      if (next == particles_ && used < g.ranges.size())
        return corrupt(fmt::format("the frame set at byte {} holds atoms {} to {} twice in blocks of id {:#x} (the "
                                   "first at byte {}): one of them is another kind's, its id damaged",
                                   s.at, g.ranges[used].first, g.ranges[used].first + g.ranges[used].second - 1,
                                   g.id, g.at));
      if (next != particles_)
        return corrupt(fmt::format("the frame set at byte {} holds block {} for part of its {} "
                                   "atoms",
                                   s.at, g.at, particles_));
    }
    // Positions, velocities and forces are 3 values an atom: another count
    // is the block's damage, not data of no kind.
    if (g.particles && g.frames && g.n_values != 3 &&
        (g.id == kPositionsId || g.id == kVelocitiesId || g.id == kForcesId))
      return corrupt(fmt::format("block {} at byte {} holds {} values an atom, where its kind holds 3",
                                 g.id == kPositionsId ? "POSITIONS" : g.id == kVelocitiesId ? "VELOCITIES" : "FORCES",
                                 g.at, g.n_values));
    std::size_t kind = kKinds;
    if (g.particles && g.n_values == 3) {
      if (g.id == kPositionsId) kind = kPosBlock;
      if (g.id == kVelocitiesId) kind = kVelBlock;
      if (g.id == kForcesId) kind = kForceBlock;
    } else if (!g.particles) {
      if (g.id == kBoxShapeId && g.n_values == 9) kind = kBoxBlock;
      if (g.id == kFrameTimeId && g.n_values == 1) kind = kTimeBlock;
    }
    // (a box's 9 values a frame under a per-atom kind's id: the box's id damaged)
    if (kind == kKinds && g.frames &&
        ((g.particles && g.n_values == 3) ||
         (!g.particles && g.n_values == 9 && (g.id == kPositionsId || g.id == kVelocitiesId || g.id == kForcesId))))
      s.odd.push_back({g.id, g.at, g.particles ? "it holds 3 values an atom, where a box holds 9 a frame"
                                               : "it holds 9 values a frame, a box's, where its kind holds 3 an atom"});
    if (kind == kKinds || g.type == 0 || !g.frames) continue;
    s.blocks[kind] = BlockFrames{g.first, g.stride, g.n_stored, {}};
    s.block_at[kind] = std::move(g.ats);
    if (kind == kPosBlock) s.compressed_positions = g.codec == 2;
  }
  in_set_ = false;
  return {};
}

// With velocities or forces in the same file, mdrun's TNG library stores a
// frame set's compressed positions one frame late: each output at the
// frame after its step, the set's other blocks at the step (positions and
// velocities every 2 steps: box and velocities from frame 200, positions
// from 201, each the step before's). Every frame set after a run's first
// is so, and a run's last frame set can hold just its last step's output,
// the positions one past the set's other blocks. The positions are read
// at their steps, with the blocks stored there. This is the rule for files
// whose layout tng_layout.cpp does not place (GROMACS 2020's after a
// checkpoint among them): only where the positions would fall on the
// stride of the frame set before, and the file holds another block at the
// frame they trail and none at the frames they hold.
void late_positions(ScannedSet& s, const ScannedSet* earlier) {
  BlockFrames& pos = s.blocks[kPosBlock];
  if (pos.count < 1 || pos.first == s.first_frame) return;
  bool before = false;
  for (const std::size_t kind : {kBoxBlock, kVelBlock, kForceBlock}) {
    const BlockFrames& b = s.blocks[kind];
    // A box at every frame tells nothing of the layout.
    if (kind == kBoxBlock && b.stride == 1) continue;
    before = before || b.holds(pos.first - 1);
    for (std::int64_t k = 0; k < pos.count; ++k)
      if (b.holds(pos.frame(k))) return;
  }
  if (!before) return;
  if (earlier) {
    const BlockFrames& e = earlier->blocks[kPosBlock];
    if (e.count > 0 && e.stride == pos.stride &&
        ((pos.first - 1 - e.first) % pos.stride != 0 || (pos.first - e.first) % pos.stride == 0))
      return;
  }
  pos.first -= 1;
}

// What the stored frames of a kind's blocks in frame set k show, by their
// values: a slot mdrun's TNG library never writes holds what its memory
// held: zeros or one fill byte (every value of the frame alike), values
// no run writes (not finite, or all within a denormal's size of zero).
// Zero velocities and forces, and a frame that repeats another, a run
// gives too (started at rest, atoms frozen or without interactions), and
// tell nothing; but zero velocities in every slot, where the positions
// move, are none mdrun wrote. None where the blocks are damaged or cannot
// be read, or where no frame of positions looks written.
std::optional<std::vector<Shown>> written_slots(int fd, Scan& scan, std::size_t k, BlockKind kind,
                                               Decoder& decoder, bool any = false) {
  auto damaged = verify_frame_set(fd, scan, k, 1u << kind);
  if (!damaged || *damaged || (scan.sets[k].damaged & (1u << kind))) return std::nullopt;
  auto v = read_values(fd, scan, k, kind, decoder);
  if (!v || v->frames < 1) return std::nullopt;
  const std::size_t size = v->value_size(), n = static_cast<std::size_t>(v->atoms * v->n_values);
  const std::size_t bytes = n * size;
  if (n < 2 || v->data.size() < bytes * static_cast<std::size_t>(v->frames)) return std::nullopt;
  const auto value = [&](const unsigned char* p) {
    if (v->type == 2) return static_cast<double>(std::bit_cast<float>(load32(p, false)));
    if (v->type == 3) return std::bit_cast<double>(load64(p, false));
    return static_cast<double>(static_cast<std::int64_t>(load64(p, false)));
  };
  std::vector<Shown> shown(static_cast<std::size_t>(v->frames), Shown::Written);
  std::map<std::string_view, std::size_t> seen;
  bool zeros_only = true;
  for (std::int64_t f = 0; f < v->frames; ++f) {
    const unsigned char* p = v->frame(f);
    Shown& s = shown[static_cast<std::size_t>(f)];
    bool alike = true, tiny = true, finite = true;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0 && alike) alike = std::memcmp(p, p + i * size, size) == 0;
      const double x = value(p + i * size);
      finite = finite && std::isfinite(x);
      tiny = tiny && std::abs(x) < 1e-30;
    }
    const bool zero = alike && value(p) == 0.0;
    zeros_only = zeros_only && zero;
    if (!finite || (alike && !(zero && kind != kPosBlock)) || (tiny && !alike)) {
      s = Shown::Unwritten;
      continue;
    }
    if (zero) {
      s = Shown::Untold;
      continue;
    }
    const auto [it, fresh] =
        seen.try_emplace(std::string_view(reinterpret_cast<const char*>(p), bytes), static_cast<std::size_t>(f));
    if (!fresh) s = shown[it->second] = Shown::Untold;
  }
  seen.clear();
  // Positions that move: two of their frames that look written differ.
  const auto moving = [&]() -> bool {
    std::optional<BlockValues> read;
    const std::optional<BlockValues>* held = k == 0 ? &scan.first_values[kPosBlock] : &read;
    if (!*held) {
      const auto bad = verify_frame_set(fd, scan, k, 1u << kPosBlock);
      if (!bad || *bad || (scan.sets[k].damaged & (1u << kPosBlock))) return false;
      auto got = read_values(fd, scan, k, kPosBlock, decoder);
      if (!got) return false;
      read = std::move(*got);
      held = &read;
    }
    const BlockValues* pos = &**held;
    const std::size_t pn = static_cast<std::size_t>(pos->atoms * pos->n_values) * pos->value_size();
    if (pn == 0 || pos->frames < 2 || pos->data.size() < pn * static_cast<std::size_t>(pos->frames)) return false;
    for (std::int64_t f = 1; f < pos->frames; ++f)
      if (std::memcmp(pos->frame(0), pos->frame(f), pn) != 0) return true;
    return false;
  };
  if (kind == kVelBlock && zeros_only && moving()) std::fill(shown.begin(), shown.end(), Shown::Unwritten);
  if (k == 0) scan.first_values[kind] = std::move(*v);
  // Positions of which no frame shows what it holds tell nothing of where
  // writes begin: a system at rest holds such.
  if (!any && kind == kPosBlock && std::all_of(shown.begin(), shown.end(), [](Shown s) { return s == Shown::Untold; }))
    return std::nullopt;
  return shown;
}

// An mdrun file whose frame sets no layout of mdrun's fits is read at the
// frame numbers it gives; but the slots of its first frame set whose
// values no run writes (a continuation's part, its first frame set
// written before the part's first step or not at all) are none of its
// frames, named. Where none of its positions are written, its box is
// none a later frame set may take.
void drop_unwritten(int fd, Scan& scan, Decoder& decoder) {
  ScannedSet& set = scan.sets[0];
  std::vector<std::string> told;
  bool no_positions = false;
  for (const auto& [kind, what] : {std::pair{kPosBlock, "positions"}, {kVelBlock, "velocities"}, {kForceBlock, "forces"}}) {
    BlockFrames& b = set.blocks[kind];
    if (b.count <= 0 || !b.mapped.empty()) continue;
    const auto shown = written_slots(fd, scan, 0, kind, decoder, true);
    if (!shown || shown->size() != static_cast<std::size_t>(b.count)) continue;
    std::vector<std::pair<std::int64_t, std::int64_t>> kept;
    std::vector<std::int64_t> gone;
    for (std::int64_t slot = 0; slot < b.count; ++slot) {
      if ((*shown)[static_cast<std::size_t>(slot)] == Shown::Unwritten)
        gone.push_back(b.frame(slot));
      else
        kept.emplace_back(b.frame(slot), slot);
    }
    if (gone.empty()) continue;
    no_positions = no_positions || (kind == kPosBlock && kept.empty());
    b.mapped = std::move(kept);
    if (b.mapped.empty()) b = BlockFrames{};
    else b.count = static_cast<std::int64_t>(b.mapped.size());
    std::string frames;
    for (std::size_t i = 0; i < gone.size() && i < 10; ++i) frames += fmt::format("{}{}", i ? ", " : "", gone[i]);
    if (gone.size() > 10) frames += fmt::format(" and {} more", gone.size() - 10);
    told.push_back(fmt::format("{} at frame{} {}", what, gone.size() == 1 ? "" : "s", frames));
  }
  if (no_positions && set.blocks[kBoxBlock].count > 0) set.blocks[kBoxBlock] = BlockFrames{};
  if (told.empty()) return;
  std::string list;
  for (std::size_t i = 0; i < told.size(); ++i)
    list += (i == 0 ? "" : i + 1 == told.size() ? " and " : ", ") + told[i];
  scan.layout_notices.push_back(fmt::format(
      "frame set 0 (at byte {}) holds {} whose values no run writes (not finite, all alike, or all within a "
      "denormal's size of zero): slots mdrun never wrote (a continuation's part holds such before its first "
      "step), they are no frame's{}",
      set.at, list, no_positions ? ", nor is its box" : ""));
}

// A frame set without positions, where the frame sets of the file hold
// them every few frames and its own frames fall on that stride, that holds
// a block of an id no kind has (a positions block whose id is damaged), or
// that is the last after one with positions (a file cut where one of its
// blocks ends): its frames are left out, named.
// In an mdrun file read at the frame numbers it gives (they are its
// steps), a frame's time is its step's: the time of step 0 that most
// frame sets' first times give (on a tie, the one nearest zero, where runs
// start) holds for every frame set, and one whose first time gives
// another (its time or its first frame edited or damaged) takes it, told.
void times_from_steps(Scan& scan) {
  if (!scan.program.starts_with("gmx mdrun")) return;
  std::vector<std::size_t> timed;
  for (std::size_t k = 0; k < scan.sets.size(); ++k) {
    const ScannedSet& s = scan.sets[k];
    if (s.has_times && s.drift == 0 && s.blocks[kPosBlock].mapped.empty() && s.time_per_frame > 0.0 &&
        std::isfinite(s.time_per_frame) && s.time_per_frame == scan.sets[0].time_per_frame)
      timed.push_back(k);
  }
  if (timed.size() < 2) return;
  const double per = scan.sets[timed[0]].time_per_frame;
  const auto zero_of = [&](const ScannedSet& s) { return s.first_time - per * static_cast<double>(s.first_frame); };
  const auto agree = [&](double a, double b) { return std::isfinite(a) && std::isfinite(b) && std::abs(a - b) <= 0.5 * per; };
  std::optional<double> zero;
  std::size_t most = 0;
  for (const std::size_t k : timed) {
    const double z = zero_of(scan.sets[k]);
    if (!std::isfinite(z)) continue;
    const std::size_t n = static_cast<std::size_t>(std::count_if(timed.begin(), timed.end(), [&](std::size_t j) {
      return agree(z, zero_of(scan.sets[j]));
    }));
    if (n > most || (n == most && zero && std::abs(z) < std::abs(*zero))) most = n, zero = z;
  }
  if (!zero || most < 2) return;
  for (const std::size_t k : timed) {
    ScannedSet& s = scan.sets[k];
    if (agree(*zero, zero_of(s))) continue;
    const double was = s.first_time;
    s.first_time = *zero + per * static_cast<double>(s.first_frame);
    scan.layout_notices.push_back(mistimed_notice(k, s, was));
  }
}

// Writers other than mdrun store a box, velocities or forces only with a
// frame's positions: a block holding a frame its frame set's positions do
// not is damaged there (its stride or first frame edited). Velocities or
// forces are then left out of the frame set's frames; a box that
// contradicts the positions, where no other block tells which of the two
// is right, damages the frame set: frames end before it (in the first,
// the file is refused), so no frame is read at a step its blocks do not
// give.
// A kind found damaged after its blocks were checked (their values read
// while placing mdrun's layout) is checked again when a frame needs it,
// which finds the damage and tells it.
void note_damage(ScannedSet& s, std::size_t kind, std::string why) {
  s.damage[kind] = std::move(why);
  s.checked &= ~(1u << kind);
}

std::string off_positions(const ScannedSet& s, std::size_t kind) {
  const BlockFrames& b = s.blocks[kind];
  const BlockFrames& pos = s.blocks[kPosBlock];
  if (b.count < 1 || s.block_at[kind].empty() || s.block_at[kPosBlock].empty() || !b.mapped.empty() ||
      !pos.mapped.empty())
    return {};
  for (std::int64_t k = 0; k < b.count; ++k)
    if (!pos.holds(b.frame(k)))
      return fmt::format("block {} at byte {} holds frames from {} every {} frames, where the frame set's "
                         "positions are at frames {} to {} every {}: frame {} has none",
                         block_kind_name(kind),
                         s.block_at[kind].front(), b.first, b.stride, pos.first,
                         pos.first + (pos.count - 1) * pos.stride, pos.stride, b.frame(k));
  return {};
}

TrajResult<void> frames_off_positions(Scan& scan) {
  for (std::size_t k = 0; k < scan.sets.size(); ++k) {
    ScannedSet& s = scan.sets[k];
    std::array<std::string, kKinds> off{};
    bool agrees = false;  // another block with two frames or more on the positions
    for (const std::size_t kind : {kVelBlock, kForceBlock, kBoxBlock}) {
      off[kind] = off_positions(s, kind);
      agrees = agrees || (off[kind].empty() && s.blocks[kind].count > 1 && !s.block_at[kind].empty());
    }
    if (!off[kBoxBlock].empty() && !agrees) {
      const std::string why =
          fmt::format("frame set {} (at byte {}) is damaged: its positions and box disagree: {}", k, s.at,
                      off[kBoxBlock]);
      if (k == 0) return core::traj_fail(TrajError::parse("corrupt TNG file: " + why));
      // Frames left out are counted by the box where it keeps the positions'
      // stride of the frame set before and the positions do not.
      const BlockFrames box = s.blocks[kBoxBlock];
      const std::int64_t before = scan.sets[k - 1].blocks[kPosBlock].stride;
      const bool by_box = box.stride == before && s.blocks[kPosBlock].stride != before;
      scan.end_before(k, why);
      if (by_box) scan.later.front().held = box;
      return {};
    }
    for (const std::size_t kind : {kVelBlock, kForceBlock, kBoxBlock})
      if (!off[kind].empty() && s.damage[kind].empty()) note_damage(s, kind, off[kind]);
  }
  return {};
}

// mdrun stores a box, velocities and forces at the steps that are
// multiples of their output intervals: in a file whose frame numbers are
// its steps, such a block whose first frame is off its stride, or passes
// over one of its frame set's steps on it, is damaged there (its first
// frame or stride edited), and its kind left out of that frame set's
// frames. `kinds`: the kinds looked at (bits of BlockKind).
void frames_off_steps(Scan& scan, unsigned kinds = (1u << kVelBlock) | (1u << kForceBlock) | (1u << kBoxBlock)) {
  for (const ScannedSet& s : scan.sets)
    if (s.drift != 0) return;
  // Its interval is the same in every frame set: a stride the others' do
  // not share is damage, in every frame set where no stride is the most
  // common one. Between strides as common, the one more of the blocks'
  // first frames are multiples of is the interval.
  for (const std::size_t kind : {kVelBlock, kForceBlock, kBoxBlock}) {
    if (!(kinds & (1u << kind))) continue;
    std::vector<std::int64_t> strides, firsts;
    for (const ScannedSet& s : scan.sets)
      if (s.blocks[kind].count > 0 && !s.block_at[kind].empty() && s.blocks[kind].mapped.empty()) {
        strides.push_back(s.blocks[kind].stride);
        firsts.push_back(s.blocks[kind].first);
      }
    if (std::adjacent_find(strides.begin(), strides.end(), std::not_equal_to<>()) == strides.end()) continue;
    std::int64_t most = 0;
    std::pair<std::ptrdiff_t, std::ptrdiff_t> times{0, 0};
    bool tie = false;
    for (const std::int64_t v : strides) {
      const std::pair<std::ptrdiff_t, std::ptrdiff_t> n{
          std::count(strides.begin(), strides.end(), v),
          std::count_if(firsts.begin(), firsts.end(), [v](std::int64_t f) { return v > 0 && f % v == 0; })};
      if (n > times) most = v, times = n, tie = false;
      else if (n == times && v != most) tie = true;
    }
    for (ScannedSet& s : scan.sets) {
      const BlockFrames& b = s.blocks[kind];
      if (b.count < 1 || s.block_at[kind].empty() || !s.damage[kind].empty() || !b.mapped.empty() ||
          (!tie && b.stride == most))
        continue;
      note_damage(s, kind,
                  tie ? fmt::format("block {} at byte {} has stride {}, where its kind's blocks in the other frame "
                                    "sets have others",
                                    block_kind_name(kind), s.block_at[kind].front(), b.stride)
                      : fmt::format("block {} at byte {} has stride {}, where its kind's blocks in the other frame "
                                    "sets have stride {}",
                                    block_kind_name(kind), s.block_at[kind].front(), b.stride, most));
    }
  }
  for (ScannedSet& s : scan.sets) {
    for (const std::size_t kind : {kVelBlock, kForceBlock, kBoxBlock}) {
      const BlockFrames& b = s.blocks[kind];
      // (blocks mdrun's layout placed hold the steps it gives them; the box
      // of a frame set without positions, the run's last step, is written
      // off the strides)
      if (!(kinds & (1u << kind)) || b.count < 1 || s.block_at[kind].empty() || !s.damage[kind].empty() ||
          b.stride < 1 || !b.mapped.empty() || (kind == kBoxBlock && s.blocks[kPosBlock].count <= 0))
        continue;
      if (b.first % b.stride == 0 && b.first - b.stride < s.first_frame) continue;
      note_damage(s, kind,
                  fmt::format("block {} at byte {} holds steps from {} every {}, where the steps of its interval in "
                              "frames {} to {} are from {}",
                              block_kind_name(kind), s.block_at[kind].front(), b.first, b.stride, s.first_frame,
                              s.first_frame + s.n_frames - 1, (s.first_frame + b.stride - 1) / b.stride * b.stride));
    }
  }
}

// What a frame set's blocks read as none are, for a warning: those of ids
// no kind has by id and offset, "a block" or "blocks" as `one` says; one
// of a kind's id with the kind and why it is not read as that kind.
std::string odd_words(const std::vector<OddBlock>& odd, bool one) {
  const auto kind = [](std::int64_t id) -> const char* {
    switch (id) {
      case kBoxShapeId: return "box";
      case kPositionsId: return "positions";
      case kVelocitiesId: return "velocities";
      case kForcesId: return "forces";
      default: return nullptr;
    }
  };
  std::string unknown, known;
  std::size_t n_unknown = 0;
  for (std::size_t i = 0; i < odd.size() && i < 3; ++i) {
    const OddBlock& b = odd[i];
    const char* k = kind(b.id);
    if (!k || b.why.empty()) {
      unknown += fmt::format("{}{:#x} at byte {}", n_unknown++ ? ", " : "", b.id, b.at);
      continue;
    }
    const bool box = std::string_view(k) == "box";
    known += fmt::format("{}a block of the {}{} id ({:#x} at byte {}), not read as {}{} since {}",
                         known.empty() ? "" : "; ", k, box ? "'s" : "'", b.id, b.at, box ? "the " : "", k, b.why);
  }
  if (n_unknown == 0) return known;
  const std::string words = fmt::format("{} ({})", one && n_unknown == 1 ? "a block of an id no kind has"
                                                                          : "blocks of ids no kind has",
                                        unknown);
  return known.empty() ? words : words + "; " + known;
}

// `box_holds`: the frames the last frame set's box block holds, where its
// data hold fewer than its header counts.
void name_sets_without_positions(Scan& scan, std::optional<std::int64_t> box_holds) {
  std::int64_t stride = 0;
  for (const ScannedSet& s : scan.sets)
    if (!s.block_at[kPosBlock].empty() && s.blocks[kPosBlock].stride >= 1 && s.n_frames > 1 &&
        s.blocks[kPosBlock].stride < s.n_frames)
      stride = stride ? std::min(stride, s.blocks[kPosBlock].stride) : s.blocks[kPosBlock].stride;
  std::optional<std::int64_t> anchor, anchor_step;
  // (a frame set whose block read as none held nothing of its frames' positions)
  const auto read_as_none = [&scan](std::size_t k, const ScannedSet& s) {
    scan.damage_notices.push_back(fmt::format(
        "frame set {} (at byte {}) holds {}: a block whose id is damaged? it is read as none, and its frames have "
        "nothing of the kind it held",
        k, s.at, odd_words({s.odd.front()}, true)));
  };
  // (a frame set the layout placed no frames of has no drift of its own:
  // in an -x file with velocities or forces its numbers still run ahead)
  const bool steps_are_frames = scan.program.starts_with("gmx mdrun") && !numbers_run_ahead(scan.sets) &&
                                std::all_of(scan.sets.begin(), scan.sets.end(), [](const ScannedSet& s) {
                                  return s.drift == 0;
                                });
  for (std::size_t k = 0; k < scan.sets.size(); ++k) {
    const ScannedSet& s = scan.sets[k];
    if (!s.block_at[kPosBlock].empty()) {
      // (a positions block mdrun's layout left out, damaged, still gives the grid)
      anchor = s.blocks[kPosBlock].first;
      // (where mdrun's layout gave its frames' steps, the grid is the steps')
      anchor_step = s.blocks[kPosBlock].mapped.empty() ? std::nullopt
                                                        : std::optional(s.blocks[kPosBlock].mapped.front().first);
      if (!s.odd.empty()) read_as_none(k, s);
      continue;
    }
    const bool cut_short = &s == &scan.sets.back() && scan.sets.size() > 1 &&
                           !scan.sets[scan.sets.size() - 2].block_at[kPosBlock].empty();
    if (s.odd.empty() && !cut_short) continue;
    if (const auto& b = s.odd_positions; b && b->first >= s.first_frame && b->first < s.first_frame + s.n_frames) {
      // One frame off the positions' grid of the frame sets before, in a
      // file of mdrun's whose frame numbers are its steps, is none: mdrun
      // writes positions only on their interval (its last frame set of the
      // run's last step holds velocities or forces alone).
      if (b->count == 1 && steps_are_frames && anchor && stride > 0 &&
          (b->first - anchor_step.value_or(*anchor)) % stride != 0) {
        read_as_none(k, s);
        continue;
      }
      // (its damaged block's own fields give its frames; in a run's first
      // frame set of mdrun's, from step 0, its positions are on their
      // interval's steps before the next frame set's, as the times give it,
      // where frame numbers run ahead of the steps)
      std::int64_t count = b->count;
      if (const ScannedSet* next = k + 1 < scan.sets.size() ? &scan.sets[k + 1] : nullptr;
          next && k == 0 && scan.program.starts_with("gmx mdrun") && s.first_frame == 0 && b->first == 0 &&
          b->stride > 0 && s.has_times && next->has_times && s.time_per_frame > 0.0 &&
          s.time_per_frame == next->time_per_frame && s.first_time == 0.0) {
        const double steps = next->first_time / s.time_per_frame;
        if (std::isfinite(steps) && steps >= 1.0 && steps < static_cast<double>(next->first_frame) &&
            std::abs(steps - std::round(steps)) < 1e-3)
          count = std::min(count, (static_cast<std::int64_t>(std::llround(steps)) - 1) / b->stride + 1);
      }
      const std::int64_t last = b->first + (count - 1) * b->stride;
      scan.damage_notices.push_back(fmt::format(
          "frame set at byte {} holds no positions where the file's other frame sets hold them (it holds {}: a "
          "positions block whose id is damaged?): its {} frame{} ({} of the file's numbering) left out",
          s.at, odd_words({s.odd.front()}, false), count, count == 1 ? "" : "s",
          count == 1 ? fmt::format("frame {}", b->first) : fmt::format("frames {} to {}", b->first, last)));
      if (count > 0) anchor = b->first;
      continue;
    }
    if (!anchor && stride == 0) {
      // (no other frame set gives the positions' stride: its frames are named by its header)
      if (s.odd.empty() || s.n_frames < 1) continue;
      scan.damage_notices.push_back(fmt::format(
          "frame set at byte {} holds no positions where positions are due (it holds {}: a positions block whose "
          "id is damaged?): the frames it holds within frames {} to {} of the file's numbering, how many no other "
          "frame set tells, are left out",
          s.at, odd_words({s.odd.front()}, false), s.first_frame, s.first_frame + s.n_frames - 1));
      continue;
    }
    const std::int64_t by = std::max<std::int64_t>(stride, 1), end = s.first_frame + s.n_frames;
    std::int64_t first = s.first_frame;
    if (anchor_step && stride > 0) {
      // Frame numbers that run ahead of the steps (velocities or forces in
      // an -x file) put a last frame set of the run's last box alone on the
      // grid by chance; its step says whether positions were due.
      const std::int64_t from = s.first_frame - s.drift;
      first = *anchor_step + (std::max<std::int64_t>(from - *anchor_step, 0) + by - 1) / by * by + s.drift;
    } else if (anchor && stride > 0) {
      first = *anchor + (std::max<std::int64_t>(s.first_frame - *anchor, 0) + by - 1) / by * by;
    }
    if (first >= end) continue;
    std::int64_t count = (end - 1 - first) / by + 1, last = first + (count - 1) * by;
    // A box block stored beside the frame set's header holds the box of
    // every frame a writer stores (mdrun's at every output step): a frame
    // whose box it does not hold was never written, whatever the header's
    // count (as mdrun's last frame set of the run's last box alone). So
    // too where its blocks read as none hold nothing positions could be
    // (velocities in their own compression under a damaged id).
    if (const BlockFrames& box = s.blocks[kBoxBlock];
        (s.odd.empty() || !s.odd_positions) && box.count > 0 && !s.block_at[kBoxBlock].empty()) {
      std::vector<std::int64_t> held;
      for (std::int64_t i = 0; i < box.count; ++i) {
        const std::int64_t f = box.mapped.empty() ? box.frame(i) : box.mapped[static_cast<std::size_t>(i)].first + s.drift;
        if (f >= first && f < end && (f - first) % by == 0) held.push_back(f);
      }
      std::sort(held.begin(), held.end());
      held.erase(std::unique(held.begin(), held.end()), held.end());
      if (held.empty()) {
        if (!s.odd.empty()) read_as_none(k, s);
        continue;
      }
      first = held.front(), last = held.back(), count = static_cast<std::int64_t>(held.size());
    }
    // What the file shows: a header that disagrees with the frame set
    // before it (mdrun's run on from one another) or with its own box, or
    // a file that ends where its blocks do.
    std::string why = "no positions block among its blocks";
    const ScannedSet* before = k > 0 ? &scan.sets[k - 1] : nullptr;
    if (before && scan.program.starts_with("gmx mdrun") && s.first_frame != before->first_frame + before->n_frames)
      why = fmt::format("its header's first frame, {}, does not follow on from the frame set before it, whose "
                        "frames end at frame {}: its header damaged?",
                        s.first_frame, before->first_frame + before->n_frames - 1);
    else if (&s == &scan.sets.back() && box_holds)
      why = fmt::format("its header counts {} frames, where its box block holds {}: its header damaged?", s.n_frames,
                        *box_holds);
    else if (&s == &scan.sets.back() && s.group_end == scan.size)
      why = "the file ends where one of its blocks ends: a file cut short?";
    if (!s.odd.empty()) {
      why = fmt::format("it holds {}: a positions block whose id is damaged?", odd_words(s.odd, false));
    }
    scan.damage_notices.push_back(fmt::format(
        "frame set at byte {} holds no positions where the file's other frame sets hold them ({}): its {} frame{} "
        "({} of the file's numbering) left out",
        s.at, why, count, count == 1 ? "" : "s",
        count == 1 ? fmt::format("frame {}", first) : fmt::format("frames {} to {}", first, last)));
  }
}

// The chain of frame sets the library follows: from the first frame set the
// file header names, `next` links to strictly later frame-set blocks whose
// `previous` links lead back, each starting after the frames of the one
// before it (GROMACS leaves gaps: frame sets start at their MD step). The
// library trusts the links: a repeated block that links to itself made it
// count frame sets for ever, a removed one made its search for a frame
// never end. The stride links and the header's last frame set lead to
// frame sets of the chain. A file cut inside its last frame set (a writer
// stopped) keeps the frames before it; cut before the frame set its header
// names last, the frame sets before the cut read likewise.
TrajResult<void> Scanner::chain(Scan& out) {
  const auto find = [this](std::int64_t at) -> const SetInfo* {
    auto it = std::lower_bound(
        sets_.begin(), sets_.end(), at,
        [](const SetInfo& s, std::int64_t v) { return static_cast<std::int64_t>(s.at) < v; });
    return it != sets_.end() && static_cast<std::int64_t>(it->at) == at ? &*it : nullptr;
  };
  const auto beyond_cut = [this](std::int64_t at) {
    return cut_at_ && at >= static_cast<std::int64_t>(*cut_at_);
  };
  // Where a frame set the chain reaches is damaged, the chain ends before it.
  std::optional<std::int64_t> broken;
  const auto beyond = [&](std::int64_t at) { return beyond_cut(at) || (broken && at >= *broken); };
  const auto end_here = [&](std::size_t k, const SetInfo* s, std::string why) {
    broken = static_cast<std::int64_t>(s->at);
    damage_text_ = fmt::format("frame set {} (at byte {}) is damaged: {}", k, s->at, why);
  };
  const auto header_link = [&](const char* which, std::int64_t at) {
    return corrupt(
        fmt::format("the file header's {} frame set, at byte {}, is not a frame set", which, at));
  };
  // A writer that stopped before it named its frame sets in the file
  // header leaves them in the file: its first is the chain's.
  const bool unnamed = first_set_ < 0;
  if (unnamed) {
    if (sets_.empty()) {
      if (cut_at_)
        out.cut = fmt::format("the file ends before its first frame set ({} at byte {})",
                              cut_reason_, *cut_at_);
      return {};
    }
    first_set_ = static_cast<std::int64_t>(sets_.front().at);
    last_set_ = static_cast<std::int64_t>(size_);
  }
  // Cut before the last frame set its header names: the frame sets before
  // the cut are read (GROMACS refuses such a file).
  const bool cut_early = beyond_cut(last_set_) && !unnamed;
  if (!unnamed && !cut_early && !find(last_set_)) return header_link("last", last_set_);
  const auto cut_text = [&] {
    if (cut_early)
      return fmt::format("the file ends at byte {}, before the last frame set its header names "
                         "(at byte {})",
                         *cut_at_, last_set_);
    return fmt::format("the file ends in its last frame set ({} at byte {})", cut_reason_, *cut_at_);
  };
  if (beyond_cut(first_set_)) {
    out.cut = cut_text();
    return {};
  }
  if (!find(first_set_)) return header_link("first", first_set_);

  std::vector<const SetInfo*> members;
  const SetInfo* cur = find(first_set_);
  const SetInfo* before = nullptr;
  for (std::size_t k = 0;; ++k) {
    const std::string here = fmt::format("frame set {} at byte {}", k, cur->at);
    // A frame set after the first that breaks the chain (a writer that
    // appended where it should not) ends it: the frame sets before are read.
    std::string why;
    if (before) {
      const std::int64_t after = before->first_frame + before->n_frames;
      if (cur->first_frame < after) why = fmt::format("repeats frames from frame {}", cur->first_frame);
    }
    const std::int64_t back = before ? static_cast<std::int64_t>(before->at) : -1;
    if (why.empty() && cur->links[1] != back)
      why = fmt::format("links back to byte {}, not to {}", cur->links[1],
                        before ? fmt::format("byte {}", back) : std::string("nothing"));
    if (!why.empty()) {
      if (!before) return corrupt(fmt::format("{} {}", here, why));
      end_here(k, cur, why);
      break;
    }
    members.push_back(cur);
    const std::int64_t next = cur->links[0];
    if (next == -1 || beyond_cut(next)) break;
    const SetInfo* after = find(next);
    if (!after || next <= static_cast<std::int64_t>(cur->at)) {
      if (!damaged_ && !after && next > static_cast<std::int64_t>(cur->at)) {
        // The next frame set is not where its link leads: the chain ends.
        end_here(k, cur, fmt::format("it links to byte {}, where no later frame set starts", next));
        broken = next;
        break;
      }
      return corrupt(
          fmt::format("{} links to byte {}, where no later frame set starts", here, next));
    }
    before = cur;
    cur = after;
  }
  // The chain runs forward through the file: its members are in order.
  const auto member = [&members](std::int64_t at) {
    auto it = std::lower_bound(members.begin(), members.end(), at, [](const SetInfo* s, auto v) {
      return static_cast<std::int64_t>(s->at) < v;
    });
    return it != members.end() && static_cast<std::int64_t>((*it)->at) == at;
  };
  for (std::size_t k = 0; k < members.size(); ++k) {
    const SetInfo* s = members[k];
    for (int i = 2; i < 6; ++i) {
      const std::int64_t to = s->links[i];
      const bool forward = i % 2 == 0;
      if (to == -1 || (forward && beyond(to))) continue;
      if (!member(to) || (forward ? to <= static_cast<std::int64_t>(s->at)
                                  : to >= static_cast<std::int64_t>(s->at)))
        return corrupt(fmt::format("frame set {} at byte {} has a stride link to byte {}, not to "
                                   "{} frame set",
                                   k, s->at, to, forward ? "a later" : "an earlier"));
    }
  }
  if (!unnamed && !cut_early && !broken && !damaged_ && !member(last_set_))
    return corrupt(fmt::format("the file header's last frame set, at byte {}, is not in the chain "
                               "of frame sets",
                               last_set_));

  // The frame set the writer left unfinished holds no whole frames; one
  // whose next frame set starts where the file ends is whole.
  const SetInfo* unfinished = cut_at_ && !sets_.empty() && !whole_before_cut_ ? &sets_.back()
                                                                             : nullptr;
  for (const SetInfo* s : members) {
    if (s == unfinished) break;
    out.sets.push_back(ScannedSet{s->first_frame, s->n_frames, s->blocks, s->block_at,
                                  s->mappings, s->first_time, s->time_per_frame, s->group_begin,
                                  s->group_end});
    out.sets.back().has_times = s->has_times;
    out.sets.back().compressed_positions = s->compressed_positions;
    out.sets.back().at = s->at;
    out.sets.back().odd = s->odd;
    // (a block of an id no kind has; one under a kind's id is not that kind's)
    if (!s->odd.empty() && s->odd[0].why.empty())
      if (const auto every = own_stride(s->odd[0].at)) out.sets.back().odd_stride = *every;
    if (s->block_at[kPosBlock].empty())
      for (const OddBlock& o : s->odd)
        if (auto held = held_positions(*s, o.at)) {
          out.sets.back().odd_positions = *held;
          break;
        }
  }
  // Of two blocks of one id at other strides, the positions are the one at
  // the stride the other frame sets hold positions at.
  std::int64_t x_stride = 0;
  for (const ScannedSet& s : out.sets)
    if (!s.block_at[kPosBlock].empty() && s.blocks[kPosBlock].stride >= 1)
      x_stride = x_stride ? std::min(x_stride, s.blocks[kPosBlock].stride) : s.blocks[kPosBlock].stride;
  for (std::size_t k = 0; k < out.sets.size() && x_stride > 0; ++k) {
    ScannedSet& o = out.sets[k];
    if (o.odd.size() < 2 || !o.odd_positions || o.odd_positions->stride == x_stride) continue;
    for (const OddBlock& b : o.odd)
      if (auto held = held_positions(*members[k], b.at); held && held->stride == x_stride) {
        o.odd_positions = *held;
        break;
      }
  }
  if (broken || damaged_) {
    out.cut = damage_text_;
    out.damaged = true;
  } else if (cut_at_) {
    out.cut = cut_text();
  }
  if (out.cut) note_later(out);
  return {};
}

// A frame set without positions whose velocity or force block holds the
// frames of the positions' grid (their stride in the nearest frame sets
// before and after that hold positions, from its first frame on that grid
// to its last), where the kind's blocks elsewhere have another stride or
// there are none, holds positions under a damaged id: never read as the
// kind, named with the frames it holds. (mdrun's last frame set of the
// run's last step alone holds a velocity or force block at the kind's own
// stride, off the positions' grid: positions are written where it meets it.)
// In mdrun's files, whose output intervals hold for the whole run, a
// frame set without velocities (forces) whose force (velocity) or
// positions block so holds their grid holds them under that block's id:
// read as neither.
void Scanner::kinds_under_other_ids() {
  const auto kind_name = [](std::size_t kind) {
    return kind == kPosBlock ? "positions" : kind == kVelBlock ? "velocities" : "forces";
  };
  const bool mdrun = program_.starts_with("gmx mdrun");
  // (positions first: a block so found is no evidence of its id's kind)
  for (const std::size_t held : {kPosBlock, kVelBlock, kForceBlock}) {
    for (std::size_t k = 0; k < sets_.size(); ++k) {
      SetInfo& s = sets_[k];
      if (!s.odd.empty() || !s.block_at[held].empty() || (held != kPosBlock && !mdrun)) continue;
      const auto nearest = [&](bool later) -> const SetInfo* {
        for (std::size_t j = k; later ? j + 1 < sets_.size() : j > 0;) {
          j = later ? j + 1 : j - 1;
          if (!sets_[j].block_at[held].empty() && sets_[j].blocks[held].count > 0) return &sets_[j];
        }
        return nullptr;
      };
      const SetInfo *before = nearest(false), *after = nearest(true);
      if (!before && !after) continue;
      for (const std::size_t kind : {kPosBlock, kVelBlock, kForceBlock}) {
        const BlockFrames& b = s.blocks[kind];
        if (kind == held || (kind == kPosBlock && !mdrun) || s.block_at[kind].empty() || b.count < 1 || b.stride < 1)
          continue;
        if ((before && before->blocks[held].stride != b.stride) || (after && after->blocks[held].stride != b.stride))
          continue;
        const std::int64_t anchor = (before ? before : after)->blocks[held].first;
        std::int64_t last = 0, end = 0;
        if (__builtin_mul_overflow(b.count - 1, b.stride, &last) || __builtin_add_overflow(b.first, last, &last) ||
            __builtin_add_overflow(s.first_frame, s.n_frames, &end))
          continue;
        const std::int64_t off = (b.first - anchor) % b.stride;
        if (off != 0 || b.first < s.first_frame || b.first - b.stride >= s.first_frame || last >= end ||
            end - last > b.stride)
          continue;
        std::optional<std::int64_t> other;
        bool same = false;
        for (const SetInfo& o : sets_)
          if (&o != &s && !o.block_at[kind].empty() && o.blocks[kind].count > 0) {
            same = same || o.blocks[kind].stride == b.stride;
            other = o.blocks[kind].stride;
          }
        // (a positions block taken for another kind's: one frame, where the
        // positions elsewhere have another stride)
        if (same || (kind == kPosBlock && (b.count != 1 || !other))) continue;
        const std::string why = fmt::format(
            "its frames are the {}' (from frame {} every {}, as {} them), where {}", kind_name(held), b.first,
            b.stride,
            before && after ? "the frame sets before and after hold"
            : before        ? "the frame set before holds"
                            : "the frame set after holds",
            other ? fmt::format("the file's {} are every {}", kind_name(kind), *other)
                  : fmt::format("no other frame set holds {}", kind_name(kind)));
        for (const std::uint64_t at : s.block_at[kind])
          s.odd.push_back({kind == kPosBlock ? kPositionsId : kind == kVelBlock ? kVelocitiesId : kForcesId, at, why});
        s.block_at[kind].clear();
        s.blocks[kind] = BlockFrames{};
        break;
      }
    }
  }
}

// The frame sets past those read: the ones the walk reached after them,
// then, by their headers alone, those their links lead to and the one the
// file header names last.
void Scanner::note_later(Scan& out) {
  const std::uint64_t after = out.sets.empty() ? 0 : out.sets.back().at;
  const bool any = !out.sets.empty();
  std::int64_t next = -1;
  for (const SetInfo& s : sets_) {
    // (the last read links on to those whose headers were refused)
    if (any && s.at == after) next = s.links[0];
    if (any && s.at <= after) continue;
    // (a damaged one whose blocks are whole and hold no positions holds none)
    const bool bare = &s == &sets_.back() && !whole_before_cut_ && damaged_ && holds_no_positions(s, true);
    const bool whole = &s != &sets_.back() || whole_before_cut_ || bare;
    // (whole, with no positions block and none of an id no kind has: it holds none)
    const bool none = (s.block_at[kPosBlock].empty() && s.odd.empty()) || bare;
    Scan::Later l{s.first_frame, s.n_frames, none ? BlockFrames{} : s.blocks[kPosBlock],
                  whole && (none || s.blocks[kPosBlock].count > 0)};
    if (auto held = held_positions(s)) l.held = *held;
    if (s.has_times) l.times = std::pair{s.first_time, s.time_per_frame};
    out.later.push_back(std::move(l));
    next = s.links[0];
  }
  std::int64_t seen_to = sets_.empty() ? -1 : static_cast<std::int64_t>(sets_.back().at);
  const auto header_at = [&](std::int64_t at) -> std::optional<std::array<std::int64_t, 3>> {
    if (at <= seen_to) return std::nullopt;
    return set_header_at(at);
  };
  // (a damaged header before may claim frames of the next: first frames
  // that rise keep the frame set, and the count stops at its first frame)
  // The first frame of the last one noted, by its positions where they tell it.
  const auto last_first = [&]() -> std::int64_t {
    if (out.later.empty()) return -1;
    const Scan::Later& l = out.later.back();
    // (where its block and header disagree, either may be the damaged one)
    return l.held ? std::min(l.held->first, l.first_frame) : l.first_frame;
  };
  const auto add = [&](const std::array<std::int64_t, 3>& f) {
    const std::int64_t before = last_first();
    if (f[0] < 0 || f[1] < 1 || f[1] > (std::int64_t{1} << 40) || f[0] <= before) return false;
    out.later.push_back(Scan::Later{f[0], f[1], {}, false});
    return true;
  };
  // The positions a frame set reached by its header alone holds, by its
  // positions block's own fields.
  const auto held_at = [&](std::int64_t at, std::int64_t first, std::int64_t n) -> std::optional<BlockFrames> {
    Header h;
    bool cut = false;
    const char* const reason = cut_reason_;
    std::optional<BlockFrames> held;
    if (read_header(static_cast<std::uint64_t>(at), h, cut) && !cut) {
      SetInfo s;
      s.at = static_cast<std::uint64_t>(at);
      s.first_frame = first;
      s.n_frames = n;
      s.group_begin = h.at + h.header_size + h.contents_size;
      held = held_positions(s);
    }
    cut_reason_ = reason;
    return held;
  };
  const auto no_positions_at = [&](std::int64_t at) {
    Header h;
    bool cut = false;
    const char* const reason = cut_reason_;
    bool none = false;
    if (read_header(static_cast<std::uint64_t>(at), h, cut) && !cut) {
      SetInfo s;
      s.at = static_cast<std::uint64_t>(at);
      s.group_begin = h.at + h.header_size + h.contents_size;
      none = holds_no_positions(s, true);
    }
    cut_reason_ = reason;
    return none;
  };
  // One whose header's frames are damaged (before the frames of the one
  // before, or none) counts the frames its positions block holds.
  const auto follow = [&](std::int64_t at) {
    const auto f = header_at(at);
    if (!f) return std::optional<std::int64_t>{};
    if (add(*f)) {
      Scan::Later& l = out.later.back();
      l.held = held_at(at, (*f)[0], (*f)[1]);
      // (the file's last, of box, velocities or forces alone and whole: mdrun's
      // frame set of the run's last step holds no positions)
      if (!l.held && (*f)[2] == -1 && no_positions_at(at)) l.known = true;
    } else {
      const auto held = held_at(at, (*f)[0], (*f)[1]);
      const std::int64_t before = last_first();
      if (!held || held->count < 1 || held->stride < 1 || held->first <= before ||
          held->count > (std::int64_t{1} << 40) / held->stride)
        return std::optional<std::int64_t>{};
      // Filled in place: a braced temporary here draws a false
      // maybe-uninitialized from GCC 12 in some unity batches.
      Scan::Later& later = out.later.emplace_back();
      later.first_frame = held->first;
      later.n_frames = (held->count - 1) * held->stride + 1;
      later.held = held;
    }
    return std::optional<std::int64_t>{(*f)[2]};
  };
  for (int k = 0; k < 4096 && next > seen_to; ++k) {
    const auto link = follow(next);
    if (!link) break;
    seen_to = next;
    next = *link;
  }
  if (last_set_ > seen_to && !follow(last_set_) && static_cast<std::uint64_t>(last_set_) >= size_)
    out.last_unseen = static_cast<std::uint64_t>(last_set_);
}

// The positions a frame set's first positions block holds, as its own
// fields and data tell them (the block's first frame and stride, and the
// frames its compression header or its plain data's size count), whatever
// the frame set's header says; none where they do not tell it (deflated
// data, no such block, or the blocks cut).
std::optional<std::int64_t> Scanner::own_stride(std::uint64_t at) {
  const char* const reason = cut_reason_;
  std::optional<std::int64_t> found;
  Header h;
  bool cut = false;
  unsigned char head[2 + 1 + 8 + 8 + 8 + 8 + 8] = {};
  if (read_header(at, h, cut) && !cut && h.id != kFrameSetBlock) {
    const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(h.contents_size, sizeof head));
    if (read_at(fd_, h.contents_at(), head, have) && have == sizeof head && head[0] >= 2 && head[0] <= 3 &&
        head[1] == 3) {
      const auto i64 = [&](std::size_t p) { return static_cast<std::int64_t>(load64(head + p, swap_)); };
      const std::int64_t n_values = i64(3), codec = i64(11);
      // (after the values per frame and codec, a multiplier where compressed)
      const std::size_t p = codec != 0 ? 27 : 19;
      if (n_values == 3 && codec >= 0 && codec <= 3)
        found = head[2] == 0 ? 1 : i64(p + 8);
    }
  }
  cut_reason_ = reason;
  return found;
}

std::optional<BlockFrames> Scanner::held_positions(const SetInfo& s, std::optional<std::uint64_t> only) {
  const char* const reason = cut_reason_;
  std::optional<BlockFrames> found;
  std::uint64_t at = only.value_or(s.group_begin);
  for (int n = 0; n < (only ? 1 : 64) && at < size_ && !found; ++n) {
    Header h;
    bool cut = false;
    if (!read_header(at, h, cut) || cut || h.id == kFrameSetBlock) break;
    at += h.header_size + h.contents_size;
    if (!only && h.id != kPositionsId) continue;
    unsigned char head[2 + 1 + 8 + 8 + 8 + 16 + 16 + 12] = {};
    const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(h.contents_size, sizeof head));
    if (!read_at(fd_, h.contents_at(), head, have)) break;
    std::size_t p = 0;
    const auto i64 = [&]() -> std::optional<std::int64_t> {
      if (p + 8 > have) return std::nullopt;
      p += 8;
      return static_cast<std::int64_t>(load64(head + p - 8, swap_));
    };
    if (have < 3 || head[0] < 2 || head[0] > 3 || head[1] != 3) break;
    const bool sparse = head[2] != 0;
    p = 3;
    const auto n_values = i64(), codec = i64();
    if (!codec || (*codec != 0 && *codec != 2 && *codec != 3) || n_values != 3) break;
    if (*codec != 0 && !i64()) break;  // multiplier
    std::int64_t first = s.first_frame, stride = 1;
    if (sparse) {
      const auto f = i64(), k = i64();
      if (!k || *k < 1) break;
      first = *f, stride = *k;
    }
    const auto first_atom = i64(), atoms = i64();
    if (!atoms || *first_atom != 0 || *atoms != particles_ || *atoms < 1) break;
    const std::uint64_t data_len = h.contents_size - p;
    std::int64_t held = 0;
    if (*codec == 2) {
      if (p + 12 > have || std::memcmp(head + p, kPositionMagic, 4) != 0) break;
      if (static_cast<std::int32_t>(load32(head + p + 4, swap_)) != *atoms) break;
      held = static_cast<std::int32_t>(load32(head + p + 8, swap_));
    } else {
      const std::uint64_t frame = static_cast<std::uint64_t>(*atoms) * 3 * (head[0] == 2 ? 4 : 8);
      std::uint64_t bytes = data_len;
      // Deflated: its frames are what it inflates to (a frame set holds at
      // most a million frames here).
      if (*codec == 3 && !stream(h, p, std::min<std::uint64_t>(frame << 20, std::uint64_t{1} << 32), &bytes))
        break;
      if (bytes % frame != 0) break;
      held = static_cast<std::int64_t>(bytes / frame);
    }
    // (its last frame must be a number: counts and strides no file holds fail)
    std::int64_t span = 0, last = 0;
    if (held < 1 || first < 0 || __builtin_mul_overflow(held - 1, stride, &span) ||
        __builtin_add_overflow(first, span, &last))
      break;
    found = BlockFrames{first, stride, held, {}};
  }
  cut_reason_ = reason;
  return found;
}

bool Scanner::holds_no_positions(const SetInfo& s, bool per_atom) {
  constexpr std::int64_t kBoxId = kBoxShapeId, kLambdaId = 0x1000000010000000LL;
  const char* const reason = cut_reason_;
  std::uint64_t at = s.group_begin;
  bool none = false;
  for (int n = 0; n < 64 && at <= size_; ++n) {
    Header h;
    bool cut = false;
    if (at < size_ && (!read_header(at, h, cut) || cut)) break;
    if (at == size_ || h.id == kFrameSetBlock) {
      none = n > 0;
      break;
    }
    // (a block of the box's id that its name calls the positions holds them,
    // its id damaged; `per_atom`: velocities and forces too, mdrun's last
    // step's beside its box)
    if ((h.id != kBoxId && h.id != kLambdaId && h.id != kFrameTimeId &&
         !(per_atom && (h.id == kBoxId + 2 || h.id == kBoxId + 3))) ||
        (h.id == kBoxId && h.name == "POSITIONS"))
      break;
    at += h.header_size + h.contents_size;
  }
  cut_reason_ = reason;
  return none;
}

std::optional<std::int64_t> Scanner::frames_to_last_box(const Scan& scan) {
  if (scan.sets.size() != 1 || !scan.later.empty() || scan.cut || !scan.program.starts_with("gmx mdrun"))
    return std::nullopt;
  const ScannedSet& s = scan.sets[0];
  const BlockFrames& box = s.blocks[kBoxBlock];
  // (compressed positions declare their frame count in their own header, checked)
  if (s.compressed_positions || s.block_at[kBoxBlock].size() != 1 || box.count < 1 || box.stride < 1 || box.first < s.first_frame ||
      s.n_frames < 1 || box.first - s.first_frame >= s.n_frames)
    return std::nullopt;
  // (its count by the header, whatever the layout placed of it)
  const std::int64_t declared = (s.first_frame + s.n_frames - 1 - box.first) / box.stride + 1;
  const auto held = stored_frames(s.block_at[kBoxBlock][0], s);
  if (!held || *held < 1 || *held == declared || *held > (INT64_MAX - box.first) / box.stride) return std::nullopt;
  const std::int64_t frames = box.first + (*held - 1) * box.stride + 1 - s.first_frame;
  if (frames < 1 || frames == s.n_frames) return std::nullopt;
  return frames;
}

std::optional<std::int64_t> Scanner::stored_frames(std::uint64_t at, const ScannedSet& set) {
  const char* const reason = cut_reason_;
  SetInfo info;
  info.first_frame = set.first_frame, info.n_frames = set.n_frames;
  Header h;
  std::optional<std::int64_t> out;
  if (const auto head = block_head(at, &info, h); head && head->codec != 2 && head->type >= 1) {
    const std::uint64_t frame = static_cast<std::uint64_t>(head->n_values * head->atoms) * (head->type == 2 ? 4 : 8);
    std::uint64_t bytes = head->data_len;
    bool ok = frame > 0 && frame < (std::uint64_t{1} << 32);
    if (ok && head->codec == 3)
      ok = stream(h, head->data_at, std::min<std::uint64_t>(frame << 20, std::uint64_t{1} << 32), &bytes).has_value();
    if (ok && bytes % frame == 0) out = static_cast<std::int64_t>(bytes / frame);
  }
  cut_reason_ = reason;
  return out;
}

// The first frame, frame count and next link of the frame set at `at`,
// read from its header alone; what the walk found the file cut by stays.
std::optional<std::array<std::int64_t, 3>> Scanner::set_header_at(std::int64_t at) {
  if (at < 0 || static_cast<std::uint64_t>(at) >= size_) return std::nullopt;
  const char* const reason = cut_reason_;
  Header h;
  bool cut = false;
  unsigned char c[24];
  const bool read = read_header(static_cast<std::uint64_t>(at), h, cut) && !cut && h.id == kFrameSetBlock &&
                    h.contents_size >= 24 && read_at(fd_, h.contents_at(), c, 24);
  cut_reason_ = reason;
  if (!read) return std::nullopt;
  return std::array{static_cast<std::int64_t>(load64(c, swap_)), static_cast<std::int64_t>(load64(c + 8, swap_)),
                    static_cast<std::int64_t>(load64(c + 16, swap_))};
}

std::optional<std::int64_t> Scanner::next_first_frame(const SetInfo& s) {
  const std::int64_t next = s.links[0];
  if (next <= static_cast<std::int64_t>(s.at)) return std::nullopt;
  const auto head = set_header_at(next);
  if (!head) return std::nullopt;
  const std::int64_t first = (*head)[0];
  std::int64_t n = 0;
  if (__builtin_sub_overflow(first, s.first_frame, &n) || n < 1 || n == s.n_frames) return std::nullopt;
  return n;
}

TrajResult<void> Scanner::block(const Header& h) {
  // The library stops reading a frame set's blocks at id -1 and answers
  // with data of an earlier frame set.
  if (h.id == -1) return corrupt(h.at, "block of id -1");
  if (h.id == kGeneralInfoBlock) return general_info(h);
  if (h.id == kMoleculesBlock) return molecules(h);
  if (h.id == kFrameSetBlock) return frame_set(h);
  if (h.id == kMappingBlock) return mapping(h);
  if (h.id >= kFirstDataBlock) return data_block(h);
  // (a block of an id no writer gives, inside a frame set, may be a data
  // block whose id is damaged)
  if (in_set_) sets_.back().odd.push_back({h.id, h.at, {}});
  return stream(h, std::nullopt, 0);  // the library passes over other blocks
}

TrajResult<Scan> Scanner::run() {
  if (size_ < 8) return corrupt(0, "truncated block header");
  // The first block tells the byte order: its header size is small.
  unsigned char first[8];
  if (!read_at(fd_, 0, first, 8)) return corrupt(0, "truncated block header");
  if (std::uint64_t h = load64(first, false); h < kMinHeader || h > kMaxHeader) {
    const std::uint64_t hs = load64(first, true);
    if (hs < kMinHeader || hs > kMaxHeader) return corrupt(0, "implausible block header size");
    swap_ = true;
  }
  std::uint64_t at = 0;
  while (at < size_) {
    Header h;
    bool cut = false;
    TrajResult<void> ok = read_header(at, h, cut);
    if (ok && cut) {
      cut_at_ = at;
      break;
    }
    if (ok && at == 0 && h.id != kGeneralInfoBlock) return corrupt(0, "no file header");
    if (ok) ok = block(h);
    if (!ok) {
      // Damage in a frame set after the first (a writer that stopped or
      // appended badly) ends the frames there; before, the file is refused.
      const bool header = h.id == kFrameSetBlock && have_header_;
      const std::size_t k = in_set_ ? sets_.size() - 1 : sets_.size();
      if (fatal_ || ok.error().kind() != TrajError::Kind::Parse || (!in_set_ && !header) || k == 0) {
        if (k == 0 && in_set_ && !fatal_ && !first_set_frames_ &&
            ok.error().kind() == TrajError::Kind::Parse)
          frames_to_next_ = next_first_frame(sets_.back());
        return core::traj_fail(ok.error());
      }
      const std::uint64_t where = in_set_ ? sets_.back().at : at;
      damage_text_ = fmt::format("frame set {} (at byte {}) is damaged: {}", k, where,
                                 damage_detail(ok.error()));
      damaged_ = true;
      cut_at_ = at;
      break;
    }
    at += h.header_size + h.contents_size;
  }
  // A last frame set that frames are promised in but no data block
  // follows: the file was cut right after its header.
  if (!cut_at_ && in_set_ && group_.empty() && sets_.back().n_frames > 0) {
    cut_at_ = size_;
    cut_reason_ = "no data block after the frame set's header";
  }
  // A file that ends where the frame set its header names last should be,
  // or a frame set a link leads to, was cut between frame sets.
  if (!cut_at_ && have_header_ && last_set_ >= 0 && static_cast<std::uint64_t>(last_set_) >= size_)
    cut_at_ = size_;
  // The last frame set's blocks are whole when the frame set it links to
  // would start where the file ends. (Cut where one of its blocks ends, the
  // file shows no cut: GROMACS, and this reader, read the blocks it holds.)
  whole_before_cut_ = !cut_at_ || !in_set_ ||
                      (!damaged_ && sets_.back().links[0] == static_cast<std::int64_t>(*cut_at_));
  const bool group_cut = cut_at_ && !whole_before_cut_;
  if (auto ok = close_group(group_cut, cut_at_.value_or(size_)); !ok)
    return core::traj_fail(ok.error());
  if (!have_header_) return corrupt(cut_at_.value_or(0), cut_reason_);
  Scan out;
  out.n_particles = particles_;
  out.static_box = static_box_;
  out.static_box_at = static_box_at_;
  out.distance_exponent = unit_;
  out.swapped = swap_;
  out.digests = digests_;
  out.size = size_;
  out.program = program_;
  if (!first_set_frames_ && !sets_.empty()) frames_to_next_ = next_first_frame(sets_.front());
  kinds_under_other_ids();
  // mdrun's layout of compressed positions is told apart by the first frame
  // set's box, among others: where a swapped id takes it from there, no
  // layout is sure, and the file is refused naming the block.
  if (program_.starts_with("gmx mdrun") && !sets_.empty() &&
      std::any_of(sets_.begin(), sets_.end(), [](const SetInfo& s) { return s.compressed_positions; }))
    for (const OddBlock& o : sets_.front().odd)
      if (o.why == kBoxUnderAtomId || o.why == kAtomsUnderBoxId)
        return corrupt(fmt::format("frame set 0 (at byte {}) is damaged: its block at byte {} has the id {:#x}, where "
                                   "{}: without its box, mdrun's layout of its frames is not told",
                                   sets_.front().at, o.at, o.id, o.why));
  if (auto ok = chain(out); !ok) return core::traj_fail(ok.error());
  // Cut inside its first frame set, the file holds no whole frame.
  if (out.cut && !out.damaged && out.sets.empty() && cut_at_)
    return corrupt(fmt::format("the file ends in its first frame set ({} at byte {}): it holds no whole "
                               "frame",
                               cut_reason_, *cut_at_));
  // So too cut where its box or lambdas end: a writer writes a frame's
  // positions, velocities or forces with them (mdrun's frame set of the
  // run's last box alone follows others).
  if (!out.cut && sets_.size() == 1 && out.sets.size() == 1 && sets_[0].links[0] == -1 && sets_[0].n_frames > 0 &&
      sets_[0].group_end == size_ && holds_no_positions(sets_[0]))
    return corrupt(fmt::format("the file ends in its first frame set (where a block ends, at byte {}, before any "
                               "positions, velocities or forces): it holds no whole frame",
                               size_));
  // A later frame set of mdrun's that does not run on to the next one's
  // first frame (its header's first frame or count edited), or, the last,
  // whose box holds another count than its header gives (mdrun's last
  // frame set ends at the run's last box), and whose data its header's
  // count does not fit (deflated, they show it only once inflated) ends
  // the frames before it, told, the frames it and those after it hold
  // counted by their blocks.
  if (program_.starts_with("gmx mdrun"))
    for (std::size_t k = 1; k < out.sets.size(); ++k) {
      const ScannedSet& s = out.sets[k];
      // (the next one read, or the damaged one after those read)
      const std::optional<std::int64_t> next = k + 1 < out.sets.size() ? out.sets[k + 1].first_frame
                                               : !out.later.empty() ? std::optional(out.later[0].first_frame)
                                                                    : std::nullopt;
      if (next && s.first_frame + s.n_frames == *next) continue;
      if (!next) {
        const BlockFrames& box = s.blocks[kBoxBlock];
        if (s.block_at[kBoxBlock].size() != 1 || box.count < 1) continue;
        const auto held = stored_frames(s.block_at[kBoxBlock][0], s);
        if (!held || *held == box.count) continue;
      }
      constexpr unsigned every_kind = (1u << kKinds) - 1;
      const auto bad = verify_frame_set(fd_, out, k, every_kind);
      if (!bad || !(*bad & (1u << kPosBlock))) continue;
      std::vector<std::uint64_t> ended;
      for (std::size_t j = k; j < out.sets.size(); ++j) ended.push_back(out.sets[j].at);
      out.end_before(k, fmt::format("frame set {} (at byte {}) is damaged: its header's frames disagree with its "
                                    "blocks and the next frame set's first frame ({})",
                                    k, s.at, s.damage[kPosBlock]));
      for (std::size_t j = 0; j < ended.size(); ++j)
        for (const SetInfo& info : sets_)
          if (info.at == ended[j]) out.later[j].held = held_positions(info);
      break;
    }
  const auto probe_of = [this](Scan& scan) -> SlotProbe {
    return [this, &scan](std::size_t k, BlockKind kind) {
      return decoder_ ? written_slots(fd_, scan, k, kind, *decoder_) : std::nullopt;
    };
  };
  // (asked before any frame is read: what it finds is left for the read
  // that reaches the frame set to find and tell)
  const auto whole_of = [this](Scan& scan) -> SetCheck {
    return [this, &scan](std::size_t k, unsigned asked) -> std::optional<std::string> {
    ScannedSet& set = scan.sets[k];
    // (boxes, velocities and forces already found damaged are none of the layout's)
    unsigned kinds = asked & (1u << kPosBlock);
    for (const BlockKind kind : {kVelBlock, kForceBlock, kBoxBlock})
      if ((asked & (1u << kind)) && set.damage[kind].empty()) kinds |= 1u << kind;
    const unsigned checked = set.checked, was = set.damaged;
    const auto damage = set.damage;
    const auto found = verify_frame_set(fd_, scan, k, kinds);
    std::optional<std::string> why;
    if (!found)
      why = damage_detail(found.error());
    else if (const unsigned bad = set.damaged & kinds)
      why = set.damage[static_cast<std::size_t>(std::countr_zero(bad))];
    set.checked = checked;
    set.damaged = was;
    set.damage = damage;
    return why;
    };
  };
  // A deflated box of mdrun's that inflates to more frames than its fields
  // give (its first frame or stride edited) is damaged: its fields place
  // none of the run's outputs, and the layout is placed without it. (mdrun's
  // last frame set may hold fewer boxes than its header counts.)
  // Where such a box is found, the layout placed without it is read if it
  // places more of the positions (the box of an intact file may tell mdrun's
  // layouts apart where nothing else does).
  std::optional<Scan> boxless;
  if (out.program.starts_with("gmx mdrun"))
    for (std::size_t k = 0; k < out.sets.size(); ++k) {
      const ScannedSet& s = out.sets[k];
      const BlockFrames& box = s.blocks[kBoxBlock];
      if (s.block_at[kBoxBlock].size() != 1 || box.count < 1 || !s.damage[kBoxBlock].empty()) continue;
      if (const auto held = stored_frames(s.block_at[kBoxBlock][0], s); held && *held > box.count) {
        if (!boxless) boxless = out;
        note_damage(boxless->sets[k], kBoxBlock,
                    fmt::format("block BOX SHAPE at byte {} holds {} frames, where its first frame {} and stride {} "
                                "give {}",
                                s.block_at[kBoxBlock][0], *held, box.first, box.stride, box.count));
      }
    }
  // The last frame set's box where its data hold fewer frames than its
  // header counts (a cut, or a count edited), for the frames it names.
  std::uint64_t box_held_at = 0;
  const auto note_last_box = [&](Scan& scan) {
    if (scan.sets.size() < 2 || !scan.sets.back().block_at[kPosBlock].empty()) return;
    const ScannedSet& last = scan.sets.back();
    box_held_at = last.at;
    const BlockFrames& box = last.blocks[kBoxBlock];
    if (last.block_at[kBoxBlock].size() == 1 && box.count > 0 && box.mapped.empty())
      if (const auto held = stored_frames(last.block_at[kBoxBlock][0], last); held && *held >= 1 && *held < box.count)
        scan.last_box_held = *held;
  };
  // In an -o file (positions whole, never compressed) frame numbers are
  // steps before any layout is placed: box, velocity and force blocks off
  // their interval are damage there, and the layout is placed without them.
  const auto place = [&](Scan& scan) {
    if (scan.program.starts_with("gmx mdrun") &&
        std::none_of(scan.sets.begin(), scan.sets.end(), [](const ScannedSet& s) { return s.compressed_positions; }))
      frames_off_steps(scan, (1u << kVelBlock) | (1u << kForceBlock) | (1u << kBoxBlock));
    note_last_box(scan);
    return place_mdrun_frames(scan, probe_of(scan), whole_of(scan));
  };
  const auto placed_positions = [](const Scan& scan) {
    std::size_t n = 0;
    for (const ScannedSet& s : scan.sets) n += s.blocks[kPosBlock].mapped.size();
    return n;
  };
  // A lone frame set of mdrun's holding positions and a box alone (written
  // together, at one interval) that keep other strides: the block that
  // ends at the frame set's last frame is mdrun's. Where that is the box,
  // the positions' fields are damaged and nothing places their frames.
  if (out.program.starts_with("gmx mdrun") && out.sets.size() == 1 && out.later.empty() && !out.cut) {
    const ScannedSet& s = out.sets[0];
    const BlockFrames &pos = s.blocks[kPosBlock], &box = s.blocks[kBoxBlock];
    const std::int64_t last = s.first_frame + s.n_frames - 1;
    if (pos.count > 0 && box.count > 0 && pos.stride >= 1 && box.stride >= 1 && pos.stride != box.stride &&
        s.block_at[kPosBlock].size() == 1 && s.block_at[kBoxBlock].size() == 1 && s.blocks[kVelBlock].count <= 0 &&
        s.blocks[kForceBlock].count <= 0 && s.odd.empty() && box.frame(box.count - 1) == last &&
        pos.frame(pos.count - 1) != last)
      return core::traj_fail(TrajError::parse(fmt::format(
          "corrupt TNG file: frame set 0 (at byte {}) is damaged: block POSITIONS at byte {} holds frames from {} "
          "every {}, where the box written with them is every {} to the frame set's last frame, {}",
          s.at, s.block_at[kPosBlock][0], pos.first, pos.stride, box.stride, last)));
  }
  bool placed = place(out);
  if (boxless) {
    const bool also = place(*boxless);
    if (also && (!placed || placed_positions(*boxless) > placed_positions(out))) {
      out = std::move(*boxless);
      placed = true;
    }
  }
  if (!placed) {
    if (decoder_ && out.program.starts_with("gmx mdrun") && !out.sets.empty()) drop_unwritten(fd_, out, *decoder_);
    for (std::size_t k = 0; k < out.sets.size(); ++k)
      late_positions(out.sets[k], k > 0 ? &out.sets[k - 1] : nullptr);
  }
  if (!out.program.starts_with("gmx mdrun")) {
    if (auto ok = frames_off_positions(out); !ok) return core::traj_fail(ok.error());
  } else {
    frames_off_steps(out);
  }
  // (what the layout's probes and reads found damaged is found again, and
  // told, by the read that needs it)
  for (ScannedSet& s : out.sets)
    for (const BlockKind kind : {kVelBlock, kForceBlock, kBoxBlock})
      if (!s.damage[kind].empty()) {
        s.checked &= ~(1u << kind);
        s.damaged &= ~(1u << kind);
      }
  times_from_steps(out);
  // A last frame set without positions names the frames its box holds
  // (as a cut one would have held them): a deflated box holds what it
  // inflates to, whatever the frame set's header counts.
  // (the same frame set: the layout may have ended the frames before it)
  if (out.sets.empty() || out.sets.back().at != box_held_at) out.last_box_held.reset();
  if (out.sets.size() > 1 && out.sets.back().block_at[kPosBlock].empty() && out.last_box_held) {
    BlockFrames& box = out.sets.back().blocks[kBoxBlock];
    if (box.mapped.empty() && *out.last_box_held < box.count) box.count = *out.last_box_held;
  }
  name_sets_without_positions(out, out.last_box_held);
  out.count_frames();
  return out;
}

TrajResult<void> Scanner::verify_blocks(const ScannedSet& set,
                                        const std::vector<std::uint64_t>& ats, bool swap,
                                        std::int64_t particles) {
  swap_ = swap;
  particles_ = particles;
  SetInfo info;
  info.first_frame = set.first_frame;
  info.n_frames = set.n_frames;
  for (const std::uint64_t at : ats) {
    Header h;
    auto head = block_head(at, &info, h);
    if (!head) return core::traj_fail(head.error());
    // Texts were read whole when the file was opened.
    if (head->type == 0) continue;
    if (auto ok = stream(h, head->codec == 3 ? std::optional(head->data_at) : std::nullopt,
                         head->bytes);
        !ok)
      return ok;
  }
  return {};
}

TrajResult<DataHead> Scanner::block_head(std::uint64_t at, const SetInfo* info, Header& h) {
  bool cut = false;
  if (auto ok = read_header(at, h, cut); !ok) return core::traj_fail(ok.error());
  if (cut) return corrupt(at, cut_reason_);
  return data_head(h, info);
}

TrajResult<DataHead> Scanner::block_data(std::uint64_t at, const SetInfo* info, Header& h,
                                         std::vector<unsigned char>& held) {
  auto head = block_head(at, info, h);
  if (!head) return core::traj_fail(head.error());
  held.resize(static_cast<std::size_t>(head->data_len));
  if (!read_at(fd_, h.contents_at() + head->data_at, held.data(), held.size()))
    return corrupt(h.at, "truncated block");
  return head;
}

TrajResult<std::vector<Stream>> Scanner::streams(const ScannedSet& set,
                                                 const std::vector<std::uint64_t>& ats, bool swap,
                                                 std::int64_t particles, std::size_t most) {
  swap_ = swap;
  particles_ = particles;
  SetInfo info;
  info.first_frame = set.first_frame, info.n_frames = set.n_frames;
  std::vector<Stream> out;
  for (const std::uint64_t at : ats) {
    Header h;
    auto head = block_head(at, &info, h);
    if (!head) return core::traj_fail(head.error());
    if (head->codec != 2) continue;
    if (static_cast<std::uint64_t>(head->values) > most / (head->type == 2 ? 4 : 8))
      return std::vector<Stream>{};
    Stream st;
    st.bytes.resize(static_cast<std::size_t>(head->data_len));
    if (!read_at(fd_, h.contents_at() + head->data_at, st.bytes.data(), st.bytes.size()))
      return corrupt(h.at, "truncated block");
    st.at = at;
    st.single = head->type == 2;
    st.values = static_cast<std::size_t>(head->values);
    out.push_back(std::move(st));
  }
  return out;
}

TrajResult<BlockValues> Scanner::values(const ScannedSet* set, const std::vector<std::uint64_t>& ats,
                                        const std::vector<std::uint64_t>& mappings, bool swap,
                                        std::int64_t particles, Decoder& decoder,
                                        std::vector<unsigned char>* reuse,
                                        std::vector<unsigned char>* stream_buf) {
  swap_ = swap;
  particles_ = particles;
  SetInfo info;
  if (set) info.first_frame = set->first_frame, info.n_frames = set->n_frames;
  // The file atom of each atom number the blocks give.
  std::vector<std::int64_t> real;
  for (const std::uint64_t at : mappings) {
    Header h;
    bool cut = false;
    if (auto ok = read_header(at, h, cut); !ok) return core::traj_fail(ok.error());
    if (cut) return corrupt(at, cut_reason_);
    auto c = contents(h);
    if (!c) return core::traj_fail(c.error());
    Bytes b(*c, swap_);
    const std::int64_t first = b.i64(), n = b.i64();
    if (real.empty()) {
      real.resize(static_cast<std::size_t>(particles));
      for (std::size_t i = 0; i < real.size(); ++i) real[i] = static_cast<std::int64_t>(i);
    }
    for (std::int64_t i = 0; i < n && b.ok(); ++i) {
      const std::int64_t to = b.i64();
      if (first + i < particles && to >= 0 && to < particles)
        real[static_cast<std::size_t>(first + i)] = to;
    }
  }
  BlockValues out;
  if (reuse) out.data.swap(*reuse);
  std::vector<unsigned char> own, decoded;
  std::vector<unsigned char>& held = stream_buf ? *stream_buf : own;
  for (const std::uint64_t at : ats) {
    Header h;
    auto head = block_data(at, set ? &info : nullptr, h, held);
    if (!head) return core::traj_fail(head.error());
    const DataHead& d = *head;
    const bool per_particle = d.dependency & 2;
    const auto type = static_cast<char>(d.type);
    if (out.type == 0) {
      out.type = type;
      out.frames = d.n_stored;
      out.n_values = d.n_values;
      out.atoms = per_particle ? particles : 1;
      const std::size_t total =
          static_cast<std::size_t>(out.frames * out.atoms * out.n_values) * out.value_size();
      // Zeros where blocks may leave atoms out; a block of every atom
      // writes every byte (below).
      if (ats.size() == 1 && per_particle && d.first_atom == 0 && d.atoms == particles &&
          real.empty() && d.codec != 0 && static_cast<std::size_t>(d.bytes) == total)
        out.data.resize(total);
      else
        out.data.assign(total, 0);
    } else if (out.type != type || out.frames != d.n_stored || out.n_values != d.n_values) {
      return corrupt(fmt::format("{} holds other data than the block at byte {}", block_name(h),
                                 ats.front()));
    }
    const std::size_t bytes = static_cast<std::size_t>(d.bytes);
    // A block of every atom in order (as most writers write them) is
    // decoded in place; others are decoded aside and placed atom by atom.
    const bool whole = per_particle && d.first_atom == 0 && d.atoms == particles && real.empty() &&
                       bytes == out.data.size() && d.codec != 0;
    unsigned char* into = nullptr;
    if (whole) {
      into = out.data.data();
    } else if (d.codec != 0) {
      decoded.resize(bytes);
      into = decoded.data();
    }
    const auto inexact = [&] {
      return corrupt(fmt::format("{} holds compressed data that does not decode to the {} bytes it "
                                 "declares",
                                 block_name(h), bytes));
    };
    if (d.codec == 0) {
      if (held.size() != bytes) return inexact();
      decoded.swap(held);
    } else if (d.codec == 3) {
      uLongf got = static_cast<uLongf>(bytes);
      if (uncompress(into, &got, held.data(), static_cast<uLong>(held.size())) != Z_OK ||
          got != bytes)
        return inexact();
    } else {
      if (auto ok = decoder.decode(h.at, held, type == 2, into,
                                   static_cast<std::size_t>(d.values));
          !ok) {
        // What the environment breaks is not the file's fault.
        if (ok.error().kind() != core::TrajError::Kind::Parse) return core::traj_fail(ok.error());
        return corrupt(fmt::format("{} {}", block_name(h), ok.error().message()));
      }
    }
    const std::size_t size = out.value_size();
    if (swap_ && d.codec != 2) {
      unsigned char* p = whole ? into : decoded.data();
      for (std::size_t i = 0; i + size <= bytes; i += size) std::reverse(p + i, p + i + size);
    }
    if (whole) continue;
    if (!per_particle) {
      std::memcpy(out.data.data(), decoded.data(), std::min(decoded.size(), out.data.size()));
      continue;
    }
    const std::size_t row = static_cast<std::size_t>(d.n_values) * size;
    for (std::int64_t k = 0; k < d.n_stored; ++k)
      for (std::int64_t a = 0; a < d.atoms; ++a) {
        const std::int64_t local = d.first_atom + a;
        const std::int64_t to = real.empty() ? local : real[static_cast<std::size_t>(local)];
        std::memcpy(out.data.data() + static_cast<std::size_t>(k * particles + to) * row,
                    decoded.data() + static_cast<std::size_t>(k * d.atoms + a) * row, row);
      }
  }
  if (out.type == 0) return corrupt("a frame set's block list is empty");
  return out;
}

}  // namespace

TrajResult<BlockValues> read_values(int fd, const Scan& scan, std::size_t k, BlockKind kind,
                                    Decoder& decoder, std::vector<unsigned char>* reuse,
                                    std::vector<unsigned char>* stream_buf) {
  reap_ended_decoders();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::traj_fail(TrajError::io_errno(errno));
  Scanner scanner(fd, static_cast<std::uint64_t>(st.st_size), false);
  if (k == scan.sets.size()) {
    const std::vector<std::uint64_t> box{scan.static_box_at};
    return scanner.values(nullptr, box, {}, scan.swapped, scan.n_particles, decoder, reuse,
                          stream_buf);
  }
  const ScannedSet& set = scan.sets[k];
  return scanner.values(&set, set.block_at[kind], set.mappings, scan.swapped, scan.n_particles,
                        decoder, reuse, stream_buf);
}

TrajResult<std::size_t> compressed_streams(int fd, const Scan& scan, std::size_t from,
                                           std::size_t to, BlockKind kind, std::size_t max_bytes,
                                           std::vector<Stream>& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::traj_fail(TrajError::io_errno(errno));
  Scanner scanner(fd, static_cast<std::uint64_t>(st.st_size), false);
  std::size_t bytes = 0;
  std::size_t k = from;
  for (; k < to && k < scan.sets.size() && bytes < max_bytes; ++k) {
    const ScannedSet& set = scan.sets[k];
    auto got = scanner.streams(set, set.block_at[kind], scan.swapped, scan.n_particles,
                               Decoder::kMostAhead);
    if (!got) {
      if (k == from) return core::traj_fail(got.error());
      break;  // the error is the frame's that reaches it
    }
    if (got->empty()) break;
    for (Stream& one : *got) {
      bytes += one.values * (one.single ? 4 : 8);
      out.push_back(std::move(one));
    }
  }
  return k;
}

std::pair<std::size_t, std::int64_t> Scan::locate(std::size_t k) const {
  const auto it = std::upper_bound(frames_before.begin(), frames_before.end(), k);
  const std::size_t s = static_cast<std::size_t>(it - frames_before.begin()) - 1;
  return {s, sets[s].blocks[kPosBlock].frame(static_cast<std::int64_t>(k - frames_before[s]))};
}

TrajResult<unsigned> verify_frame_set(int fd, Scan& scan, std::size_t k, unsigned kinds) {
  ScannedSet& set = scan.sets[k];
  kinds &= ~set.checked;
  if (!kinds) return 0u;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::traj_fail(TrajError::io_errno(errno));
  Scanner scanner(fd, static_cast<std::uint64_t>(st.st_size), scan.digests);
  unsigned found = 0;
  for (std::size_t kind = 0; kind < kKinds; ++kind) {
    const unsigned bit = 1u << kind;
    if (!(kinds & bit)) continue;
    auto ok = scanner.verify_blocks(set, set.block_at[kind], scan.swapped, scan.n_particles);
    if (!ok && ok.error().kind() != TrajError::Kind::Parse) return core::traj_fail(ok.error());
    set.checked |= bit;
    // (a block its frame set's positions contradict was noted by the scan)
    if (ok && set.damage[kind].empty()) continue;
    set.damaged |= bit;
    if (!ok) set.damage[kind] = damage_detail(ok.error());
    found |= bit;
  }
  return found;
}

void Scan::count_frames() {
  frames_before.clear();
  n_frames = 0;
  for (const ScannedSet& s : sets) {
    frames_before.push_back(n_frames);
    n_frames += static_cast<std::size_t>(s.blocks[kPosBlock].count);
  }
}

void Scan::end_before(std::size_t k, std::string why) {
  std::vector<Later> ended;
  // (a frame set without positions but with a block no kind has: its
  // positions' id damaged, their frames as the stride gives them)
  for (std::size_t j = k; j < sets.size(); ++j)
    ended.push_back(Later{sets[j].first_frame, sets[j].n_frames, sets[j].blocks[kPosBlock],
                          !sets[j].block_at[kPosBlock].empty() || sets[j].odd.empty()});
  for (std::size_t j = k; j < sets.size(); ++j)
    if (sets[j].has_times) ended[j - k].times = std::pair{sets[j].first_time, sets[j].time_per_frame};
  later.insert(later.begin(), ended.begin(), ended.end());
  sets.resize(k);
  count_frames();
  cut = std::move(why);
  damaged = true;
}

std::optional<Scan::LeftOut> Scan::left_out() const {
  // The positions' grid of the frame sets read, by the file's numbering
  // (its last two frames): where a later frame set's blocks were not read,
  // its positions lie on it.
  std::vector<std::int64_t> tail;
  for (auto it = sets.rbegin(); it != sets.rend() && tail.size() < 2; ++it) {
    const BlockFrames& b = it->blocks[kPosBlock];
    for (std::int64_t k = b.count - 1; k >= 0 && tail.size() < 2; --k)
      tail.push_back(b.mapped.empty() ? b.frame(k) : b.mapped[static_cast<std::size_t>(k)].first + it->drift);
  }
  bool grid = !tail.empty();
  std::int64_t anchor = grid ? tail[0] : 0, stride = tail.size() == 2 ? std::max<std::int64_t>(tail[0] - tail[1], 1) : 1;
  LeftOut out;
  for (std::size_t i = 0; i < later.size(); ++i) {
    const Later& s = later[i];
    if (s.n_frames < 1) continue;
    std::int64_t first = 0, last = 0, count = 0;
    // What the positions block holds counts where it lies past the frames
    // read and before the next frame set's first frame: a header edited
    // (its first frame or count) then miscounts none.
    const auto fits = [&](const BlockFrames& b) {
      const std::int64_t end = b.first + (b.count - 1) * b.stride;
      if (b.first < 0 || end < b.first || (grid && b.first <= anchor)) return false;
      // (a header the next frame set's first frame agrees with bounds its
      // block: one outside it is the damaged block, not the header)
      if (i + 1 < later.size() && later[i + 1].first_frame == s.first_frame + s.n_frames &&
          (b.first < s.first_frame || end >= later[i + 1].first_frame))
        return false;
      return i + 1 == later.size() || later[i + 1].first_frame <= b.first || end < later[i + 1].first_frame;
    };
    if (s.held && fits(*s.held)) {
      first = s.held->first, count = s.held->count;
      last = first + (count - 1) * s.held->stride;
      if (count > 1) stride = s.held->stride;
      anchor = last, grid = true;
    } else if (s.known && !(i + 1 < later.size() && later[i + 1].first_frame == s.first_frame + s.n_frames &&
                            s.pos.count > 0 && s.pos.mapped.empty() &&
                            (s.pos.first < s.first_frame || s.pos.first + (s.pos.count - 1) * s.pos.stride >=
                                                                later[i + 1].first_frame))) {
      // (a block outside the frame set a header the next one agrees with
      // bounds is counted as the positions' stride gives the frame set)
      if (s.pos.count < 1) continue;
      first = s.pos.frame(0), last = s.pos.frame(s.pos.count - 1), count = s.pos.count;
      if (count > 1) stride = std::max<std::int64_t>(s.pos.frame(1) - first, 1);
      // Counted from its header (deflated data do not tell it): where the
      // next frame set's first frame gives another end, that holds.
      if (s.pos.mapped.empty() && s.pos.stride > 0 && i + 1 < later.size() &&
          later[i + 1].first_frame > first && later[i + 1].first_frame != s.first_frame + s.n_frames) {
        count = (later[i + 1].first_frame - 1 - first) / s.pos.stride + 1;
        last = first + (count - 1) * s.pos.stride;
      }
      anchor = last, grid = true;
    } else {
      // (up to the next frame set's first frame, where one follows: frame
      // sets run on without a gap, and a header's count may be damaged)
      const bool next = i + 1 < later.size() && later[i + 1].first_frame > s.first_frame;
      const std::int64_t end = next ? later[i + 1].first_frame : s.first_frame + s.n_frames;
      // (past the last frame counted: a header may claim frames before it)
      first = grid ? anchor + std::max<std::int64_t>((s.first_frame - anchor + stride - 1) / stride, 1) * stride
                   : s.first_frame;
      if (first < s.first_frame) first = s.first_frame;
      if (first >= end) continue;
      count = (end - 1 - first) / stride + 1;
      last = first + (count - 1) * stride;
    }
    if (out.count == 0) out.first = first;
    out.last = last;
    out.count += count;
  }
  if (out.count == 0) return std::nullopt;
  return out;
}

std::array<unsigned char, 16> md5(const void* data, std::size_t n) {
  Md5 m;
  m.update(static_cast<const unsigned char*>(data), n);
  return m.finish();
}

TrajResult<Scan> scan_file(int fd, bool digests, Decoder* decoder) {
  reap_ended_decoders();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::traj_fail(TrajError::io_errno(errno));
  if (!S_ISREG(st.st_mode)) return core::traj_fail(TrajError::io("not a regular file"));
  Scanner scanner(fd, static_cast<std::uint64_t>(st.st_size), digests, decoder);
  auto scan = scanner.run();
  // A first frame set whose header's frame count disagrees with its blocks
  // reads as they and the next frame set place it, where all its blocks
  // then fit; otherwise the file stays refused.
  if (!scan && scanner.frames_to_next()) {
    Scanner again(fd, static_cast<std::uint64_t>(st.st_size), digests, decoder, scanner.frames_to_next());
    if (auto read = again.run(); read && !read->sets.empty()) {
      read->layout_notices.insert(
          read->layout_notices.begin(),
          fmt::format("frame set 0 (at byte {}) is damaged: its header's frame count disagrees with its "
                      "blocks ({}): read as its blocks and the next frame set's first frame place it, "
                      "{} frame{}",
                      read->sets[0].at, scan.error().message(), *scanner.frames_to_next(),
                      *scanner.frames_to_next() == 1 ? "" : "s"));
      return read;
    }
  }
  // Where its blocks' data are deflated, a first frame set whose frame
  // count is not the one they were written for (a header edited, its
  // digest made again) shows it only as its data inflate: read likewise.
  if (scan && !scan->sets.empty() && scanner.frames_to_next()) {
    const std::int64_t to_next = *scanner.frames_to_next();
    constexpr unsigned every_kind = (1u << kKinds) - 1;
    auto bad = verify_frame_set(fd, *scan, 0, every_kind);
    if (bad && *bad) {
      const std::string why = scan->sets[0].damage[static_cast<std::size_t>(std::countr_zero(*bad))];
      Scanner again(fd, static_cast<std::uint64_t>(st.st_size), digests, decoder, to_next);
      if (auto read = again.run(); read && !read->sets.empty()) {
        if (auto still = verify_frame_set(fd, *read, 0, every_kind); still && !*still) {
          read->layout_notices.insert(
              read->layout_notices.begin(),
              fmt::format("frame set 0 (at byte {}) is damaged: its header's frame count disagrees with its "
                          "blocks ({}): read as its blocks and the next frame set's first frame place it, "
                          "{} frame{}",
                          read->sets[0].at, why, to_next, to_next == 1 ? "" : "s"));
          return read;
        }
      }
    }
  }
  // A first frame set whose count its blocks fit, but that ends where the
  // frame set after it cannot follow (a count edited by a frame or two):
  // read as the next frame set's first frame places it, where every frame
  // set then reads whole.
  if (scan && scan->damaged && scan->sets.size() == 1 && scanner.frames_to_next()) {
    const std::int64_t to_next = *scanner.frames_to_next();
    Scanner again(fd, static_cast<std::uint64_t>(st.st_size), digests, decoder, to_next);
    // (deflated data show a count they do not fit only once inflated)
    constexpr unsigned every_kind = (1u << kKinds) - 1;
    const auto whole = [&](Scan& read) {
      const auto bad = verify_frame_set(fd, read, 0, every_kind);
      return bad && !*bad;
    };
    if (auto read = again.run(); read && !read->cut && read->n_frames > scan->n_frames && whole(*read)) {
      read->layout_notices.insert(
          read->layout_notices.begin(),
          fmt::format("frame set 0 (at byte {}) is damaged: its header's frame count disagrees with the frame "
                      "sets after it ({}): read as its blocks and the next frame set's first frame place it, "
                      "{} frame{}",
                      read->sets[0].at, *scan->cut, to_next, to_next == 1 ? "" : "s"));
      return read;
    }
  }
  // A file of one frame set whose deflated box holds other frames than its
  // header counts: read to its last box where its data then fit, else
  // refused (never failing at the read of a frame counted).
  if (scan) {
    if (const auto to_box = scanner.frames_to_last_box(*scan)) {
      constexpr unsigned every_kind = (1u << kKinds) - 1;
      // (what the layout's probes read is checked already)
      const auto bad = verify_frame_set(fd, *scan, 0, every_kind);
      if (bad && ((*bad | scan->sets[0].damaged) & (1u << kPosBlock))) {
        const std::string why = scan->sets[0].damage[kPosBlock];
        Scanner again(fd, static_cast<std::uint64_t>(st.st_size), digests, decoder, to_box);
        if (auto read = again.run(); read && read->sets.size() == 1) {
          if (auto still = verify_frame_set(fd, *read, 0, every_kind); still && !(*still & (1u << kPosBlock))) {
            read->layout_notices.insert(
                read->layout_notices.begin(),
                fmt::format("frame set 0 (at byte {}) is damaged: its header's frame count ({}) disagrees with its "
                            "blocks ({}): read as its box block places it, {} frame{}",
                            read->sets[0].at, scan->sets[0].n_frames, why, *to_box, *to_box == 1 ? "" : "s"));
            return read;
          }
        }
        return core::traj_fail(TrajError::parse(
            fmt::format("corrupt TNG file: frame set 0 (at byte {}) is damaged: its header's frame count ({}) "
                        "disagrees with its blocks ({})",
                        scan->sets[0].at, scan->sets[0].n_frames, why)));
      }
    }
  }
  // A file read in the other byte order says so.
  if (!scan && scanner.swapped() && scan.error().kind() == TrajError::Kind::Parse)
    return core::traj_fail(TrajError::parse(scan.error().message() + " (a big-endian file)"));
  return scan;
}

TrajResult<void> check_file(const std::string& path, bool digests) {
  // Never waits on a FIFO put in place of the file since it was looked at.
  File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (f.get() < 0) return core::traj_fail(TrajError::io_errno(errno));
  auto scan = scan_file(f.get(), digests);
  if (!scan) return core::traj_fail(scan.error());
  if (scan->cut) return core::traj_fail(TrajError::parse("corrupt TNG file: " + *scan->cut));
  return {};
}

}  // namespace sylo::io::tng
