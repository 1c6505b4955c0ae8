// Structural check of a TNG file before the TNG library sees it. The
// library trusts what it reads (a damaged byte can make it divide by zero
// or read out of bounds), so every block is walked once: its sizes must lie
// within the file and, where the writer stored one, the MD5 digest of its
// contents must match.

#include "tng_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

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
    std::memcpy(block_, p, n);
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
    std::uint32_t a = s_[0], b = s_[1], c = s_[2], d = s_[3];
    for (int i = 0; i < 64; ++i) {
      std::uint32_t f;
      int g;
      if (i < 16)
        f = (b & c) | (~b & d), g = i;
      else if (i < 32)
        f = (d & b) | (~d & c), g = (5 * i + 1) % 16;
      else if (i < 48)
        f = b ^ c ^ d, g = (3 * i + 5) % 16;
      else
        f = c ^ (b | ~d), g = (7 * i) % 16;
      const std::uint32_t t = d;
      d = c;
      c = b;
      b = b + rotl(a + f + K[i] + m[g], R[i]);
      a = t;
    }
    s_[0] += a, s_[1] += b, s_[2] += c, s_[3] += d;
  }

  std::uint32_t s_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  unsigned char block_[64] = {};
  std::size_t fill_ = 0;
  std::uint64_t total_ = 0;
};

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

constexpr std::uint64_t kGeneralInfoBlock = 0x0;
constexpr std::uint64_t kFrameSetBlock = 0x2;

struct FrameSet {
  std::uint64_t at = 0;  // file offset of its block
  std::int64_t first_frame = 0, n_frames = 0;
  // next, previous, medium-stride next and previous, long-stride next and previous
  std::int64_t links[6] = {};
};

// The chain of frame sets the library follows: from the first frame set the
// file header names, `next` links to strictly later frame-set blocks whose
// `previous` links lead back, each starting at the frame after the one
// before it. The library trusts the links: a repeated block that links to
// itself made it count frame sets for ever, a removed one made its search
// for the frame after the gap never end. The stride links and the header's
// last frame set must at least lead to frame sets, forward or back as named.
[[nodiscard]] TrajResult<void> check_frame_set_chain(const std::vector<FrameSet>& sets,
                                                     std::int64_t first, std::int64_t last) {
  auto fail = [](std::string what) {
    return core::traj_fail(TrajError::parse("corrupt TNG file: " + std::move(what)));
  };
  auto find = [&sets](std::int64_t at) -> const FrameSet* {
    auto it = std::lower_bound(sets.begin(), sets.end(), at, [](const FrameSet& s, std::int64_t v) {
      return static_cast<std::int64_t>(s.at) < v;
    });
    return it != sets.end() && static_cast<std::int64_t>(it->at) == at ? &*it : nullptr;
  };
  const auto header_link = [&](const char* which, std::int64_t at) {
    return fail(
        fmt::format("the file header's {} frame set, at byte {}, is not a frame set", which, at));
  };
  if (first < 0 && last < 0) return {};
  if (!find(first)) return header_link("first", first);
  const FrameSet* cur = find(first);
  const FrameSet* before = nullptr;
  for (std::size_t k = 0;; ++k) {
    const std::string here = fmt::format("frame set {} at byte {}", k, cur->at);
    if (cur->n_frames < 0) return fail(fmt::format("{} holds {} frames", here, cur->n_frames));
    if (before) {
      const std::int64_t expected = before->first_frame + before->n_frames;
      if (cur->first_frame < expected)
        return fail(fmt::format("{} repeats frames from frame {}", here, cur->first_frame));
      if (cur->first_frame > expected)
        return fail(cur->first_frame == expected + 1
                        ? fmt::format("frame {} is missing before {}", expected, here)
                        : fmt::format("frames {} to {} are missing before {}", expected,
                                      cur->first_frame - 1, here));
    }
    const std::int64_t back = before ? static_cast<std::int64_t>(before->at) : -1;
    if (cur->links[1] != back)
      return fail(fmt::format("{} links back to byte {}, not to {}", here, cur->links[1],
                              before ? fmt::format("byte {}", back) : std::string("nothing")));
    for (int i = 2; i < 6; ++i) {
      const std::int64_t to = cur->links[i];
      const bool forward = i % 2 == 0;
      if (to == -1) continue;
      if (!find(to) || (forward ? to <= static_cast<std::int64_t>(cur->at)
                                : to >= static_cast<std::int64_t>(cur->at)))
        return fail(fmt::format("{} has a stride link to byte {}, not to a {} frame set", here, to,
                                forward ? "later" : "earlier"));
    }
    const std::int64_t next = cur->links[0];
    if (next == -1) break;
    const FrameSet* after = find(next);
    if (!after || next <= static_cast<std::int64_t>(cur->at))
      return fail(fmt::format("{} links to byte {}, where no later frame set starts", here, next));
    before = cur;
    cur = after;
  }
  if (!find(last)) return header_link("last", last);
  return {};
}

}  // namespace

std::array<unsigned char, 16> md5(const void* data, std::size_t n) {
  Md5 m;
  m.update(static_cast<const unsigned char*>(data), n);
  return m.finish();
}

TrajResult<void> scan_file(const std::string& path, bool digests) {
  // Never waits on a FIFO put in place of the file since it was looked at.
  File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (f.get() < 0) return core::traj_fail(TrajError::io_errno(errno));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return core::traj_fail(TrajError::io_errno(errno));
  if (!S_ISREG(st.st_mode)) return core::traj_fail(TrajError::io("not a regular file"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto corrupt = [](std::uint64_t at, const char* what) {
    return core::traj_fail(
        TrajError::parse(fmt::format("corrupt TNG file: {} at byte {}", what, at)));
  };
  if (size < 8) return corrupt(0, "truncated block header");

  // The first block tells the byte order: its header size is small.
  unsigned char first[8];
  if (!read_at(f.get(), 0, first, 8)) return corrupt(0, "truncated block header");
  constexpr std::uint64_t kMinHeader = 8 + 8 + 8 + 16 + 1 + 8;
  constexpr std::uint64_t kMaxHeader = 1 << 16;
  bool swap = false;
  if (std::uint64_t h = load64(first, false); h < kMinHeader || h > kMaxHeader) {
    const std::uint64_t hs = load64(first, true);
    if (hs < kMinHeader || hs > kMaxHeader) return corrupt(0, "implausible block header size");
    swap = true;
  }

  std::vector<unsigned char> header;
  std::vector<unsigned char> buf(std::size_t{1} << 20);
  std::vector<FrameSet> sets;
  std::optional<std::pair<std::int64_t, std::int64_t>> header_sets;  // first and last frame set
  bool variable_atoms = false;
  auto i64 = [swap](const unsigned char* p) { return static_cast<std::int64_t>(load64(p, swap)); };
  std::uint64_t at = 0;
  while (at < size) {
    unsigned char lead[16];
    if (size - at < 16 || !read_at(f.get(), at, lead, 16))
      return corrupt(at, "truncated block header");
    const std::uint64_t header_size = load64(lead, swap);
    const std::uint64_t contents_size = load64(lead + 8, swap);
    if (header_size < kMinHeader || header_size > kMaxHeader)
      return corrupt(at, "implausible block header size");
    if (header_size > size - at) return corrupt(at, "truncated block header");
    if (contents_size > size - at - header_size) return corrupt(at, "truncated block");
    header.resize(static_cast<std::size_t>(header_size));
    if (!read_at(f.get(), at, header.data(), header.size()))
      return corrupt(at, "truncated block header");
    // Block name: NUL-terminated, then the 8-byte block version.
    const std::size_t name_at = 8 + 8 + 8 + 16;
    const void* nul = std::memchr(header.data() + name_at, 0, header.size() - name_at);
    if (!nul || static_cast<const unsigned char*>(nul) + 1 + 8 > header.data() + header.size())
      return corrupt(at, "malformed block name");
    const unsigned char* digest = header.data() + 24;
    const bool hashed =
        digests && std::any_of(digest, digest + 16, [](unsigned char c) { return c != 0; });
    if (hashed) {
      Md5 m;
      std::uint64_t left = contents_size, off = at + header_size;
      while (left > 0) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        if (!read_at(f.get(), off, buf.data(), k)) return corrupt(off, "truncated block");
        m.update(buf.data(), k);
        off += k, left -= k;
      }
      const auto got = m.finish();
      if (std::memcmp(got.data(), digest, 16) != 0) return corrupt(at, "block checksum mismatch");
    }
    const std::uint64_t id = load64(header.data() + 16, swap);
    const std::uint64_t contents_at = at + header_size;
    if (id == kFrameSetBlock) {
      // First frame, frame count, then the six links (without per-molecule
      // counts, which only files of varying atom counts carry).
      unsigned char c[64];
      if (contents_size < sizeof c || !read_at(f.get(), contents_at, c, sizeof c))
        return corrupt(at, "truncated frame set");
      FrameSet set{at, i64(c), i64(c + 8), {}};
      for (int i = 0; i < 6; ++i) set.links[i] = i64(c + 16 + 8 * i);
      sets.push_back(set);
    } else if (id == kGeneralInfoBlock && at == 0 && contents_size <= kMaxHeader) {
      // Nine texts, the creation time, the flag of varying atom counts, the
      // frames per frame set, then the first and last frame set.
      std::vector<unsigned char> c(static_cast<std::size_t>(contents_size));
      if (!read_at(f.get(), contents_at, c.data(), c.size())) return corrupt(at, "truncated block");
      std::size_t p = 0;
      for (int text = 0; text < 9 && p <= c.size(); ++text) {
        const void* nul = p < c.size() ? std::memchr(c.data() + p, 0, c.size() - p) : nullptr;
        p = nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - c.data()) + 1
                : c.size() + 1;
      }
      if (p + 8 + 1 + 8 + 16 > c.size()) return corrupt(at, "truncated file header");
      variable_atoms = c[p + 8] != 0;
      header_sets.emplace(i64(c.data() + p + 17), i64(c.data() + p + 25));
    }
    at += header_size + contents_size;
  }
  if (!header_sets || variable_atoms) return {};
  return check_frame_set_chain(sets, header_sets->first, header_sets->second);
}

}  // namespace sylo::io::tng
