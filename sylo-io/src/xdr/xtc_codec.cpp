#include "xdr/xtc_codec.hpp"

#include "value_checks.hpp"

#ifdef __SSE4_1__
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>

namespace sylo::io::xdr {

namespace {

// Sizes of the small-difference alphabets: entry i is close to 2^(i/3), so
// three values below magicints[i] fit in i bits. The irregular entries are
// part of the format.
constexpr std::int32_t kMagicInts[] = {
    0,        0,        0,       0,       0,       0,       0,       0,       0,       8,
    10,       12,       16,      20,      25,      32,      40,      50,      64,      80,
    101,      128,      161,     203,     256,     322,     406,     512,     645,     812,
    1024,     1290,     1625,    2048,    2580,    3250,    4096,    5060,    6501,    8192,
    10321,    13003,    16384,   20642,   26007,   32768,   41285,   52015,   65536,   82570,
    104031,   131072,   165140,  208063,  262144,  330280,  416127,  524287,  660561,  832255,
    1048576,  1321122,  1664510, 2097152, 2642245, 3329021, 4194304, 5284491, 6658042, 8388607,
    10568983, 13316085, 16777216};
constexpr int kFirstIdx = 9;
constexpr int kLastIdx = static_cast<int>(sizeof(kMagicInts) / sizeof(kMagicInts[0]));  // 73
constexpr int kMaxIdx = kLastIdx - 1;
static_assert(kLastIdx == 73);

// Zero bytes kept after a compressed block so that the bit reader may load
// whole words past its end; one outer decoding step reads at most 798 bits.
constexpr std::size_t kBlockSlack = 256;

using u128 = unsigned __int128;

int bit_width128(u128 v) {
  const auto hi = static_cast<std::uint64_t>(v >> 64);
  if (hi) return 64 + std::bit_width(hi);
  return std::bit_width(static_cast<std::uint64_t>(v));
}

// Bits needed for one value below size (at least one).
int size_of_int(std::uint32_t size) {
  return std::max(1, std::min(32, static_cast<int>(std::bit_width(size))));
}

// Bits needed for three values below the given sizes packed as one number.
int size_of_ints(const std::uint32_t sizes[3]) {
  const u128 product = u128{sizes[0]} * sizes[1] * sizes[2];
  return std::max(1, bit_width128(product));
}

// Width of a large triple stored as one mixed-radix number, or 0 when some
// extent exceeds 2^24 and the three values are stored apart, bitsizeint[k]
// bits each.
int large_widths(const std::uint32_t sizeint[3], int bitsizeint[3]) {
  if ((sizeint[0] | sizeint[1] | sizeint[2]) <= 0xffffffu) return size_of_ints(sizeint);
  for (int k = 0; k < 3; ++k) bitsizeint[k] = size_of_int(sizeint[k]);
  return 0;
}

// ---- bit reader ----------------------------------------------------------------

// MSB-first bit stream over a buffer that has kBlockSlack readable bytes past its end.
struct BitReader {
  const unsigned char* data;
  std::uint64_t pos = 0;  // in bits

  // n in 1..57
  std::uint64_t get(int n) {
    const std::uint64_t w = load_be64(data + (pos >> 3));
    const std::uint64_t v = (w << (pos & 7)) >> (64 - n);
    pos += static_cast<std::uint64_t>(n);
    return v;
  }

  // A number of nbits bits stored as little-endian 8-bit groups, the last
  // group holding the remaining 1-8 high bits.
  u128 get_packed(int nbits) {
    const int full = (nbits - 1) / 8;
    const int rest = nbits - 8 * full;
    if (nbits <= 57) {
      const std::uint64_t x = get(nbits);
      if (full == 0) return x;
      const std::uint64_t hi = x >> rest;  // the full groups, first group highest
      const std::uint64_t low_groups = __builtin_bswap64(hi) >> (64 - 8 * full);
      return low_groups | ((x & ((std::uint64_t{1} << rest) - 1)) << (8 * full));
    }
    u128 v = 0;
    for (int k = 0; k < full; ++k) v |= u128{get(8)} << (8 * k);
    v |= u128{get(rest)} << (8 * full);
    return v;
  }
};

// Exact 32-bit division by a constant through a 64-bit reciprocal.
struct Div32 {
  std::uint64_t m = 0;
  std::uint32_t d = 1;
  constexpr explicit Div32(std::uint32_t divisor = 1)
      : m(~std::uint64_t{0} / divisor + 1), d(divisor) {}
  std::uint32_t quot(std::uint32_t n) const {
    return static_cast<std::uint32_t>((u128{m} * n) >> 64);
  }
};

// Exact quotient of n by a constant d >= 2 through a 64-bit reciprocal,
// valid whenever n * d < 2^64: m = floor((2^64 - 1) / d) + 1 exceeds 2^64 / d
// by less than one, which moves n / d by less than 1 / d.
struct Div64 {
  std::uint64_t m = 0;
  std::uint64_t d = 1;
  explicit Div64(std::uint64_t divisor = 1) : m(~std::uint64_t{0} / divisor + 1), d(divisor) {}
  std::uint64_t quot(std::uint64_t n) const {
    return static_cast<std::uint64_t>((u128{m} * n) >> 64);
  }
};

struct SmallTable {
  Div32 div[kLastIdx];
  constexpr SmallTable() {
    for (int i = kFirstIdx; i < kLastIdx; ++i)
      div[i] = Div32(static_cast<std::uint32_t>(kMagicInts[i]));
  }
};
constexpr SmallTable kSmallTable;

// ---- bit writer ----------------------------------------------------------------

struct BitWriter {
  std::vector<unsigned char>& out;
  std::uint64_t acc = 0;
  int nacc = 0;

  // n in 0..32
  void put(int n, std::uint32_t v) {
    if (n == 0) return;
    acc = (acc << n) | (n == 32 ? v : (v & ((std::uint32_t{1} << n) - 1)));
    nacc += n;
    while (nacc >= 8) {
      nacc -= 8;
      out.push_back(static_cast<unsigned char>(acc >> nacc));
    }
  }
  void put_packed(int nbits, u128 v) {
    const int full = (nbits - 1) / 8;
    const int rest = nbits - 8 * full;
    for (int k = 0; k < full; ++k) put(8, static_cast<std::uint32_t>(v >> (8 * k)) & 0xffu);
    put(rest, static_cast<std::uint32_t>(v >> (8 * full)) & ((1u << rest) - 1));
  }
  void finish() {
    if (nacc > 0) out.push_back(static_cast<unsigned char>(acc << (8 - nacc)));
    nacc = 0;
  }
};

inline std::int32_t wrap_add(std::int32_t a, std::int64_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// Packed numbers of at most 57 bits straight from a stream window (the
// stream's next 64 bits, first bit highest): byte-swapping the window puts
// the full 8-bit groups in place as the low bytes; the top `rest` bits of the
// next byte are the high group.
struct Packed57 {
  std::uint64_t low_mask = 0;
  std::uint64_t high_mask = 0;
  int rest_shift = 0;
  std::uint64_t operator()(std::uint64_t w) const {
    const std::uint64_t s = __builtin_bswap64(w);
    return (s & low_mask) | ((s >> rest_shift) & high_mask);
  }
};

struct PackedTable {
  Packed57 p[58];
  constexpr PackedTable() {
    for (int nbits = 1; nbits <= 57; ++nbits) {
      const int full = (nbits - 1) / 8;
      const int rest = nbits - 8 * full;
      p[nbits].low_mask = (std::uint64_t{1} << (8 * full)) - 1;
      p[nbits].high_mask = ((std::uint64_t{1} << rest) - 1) << (8 * full);
      p[nbits].rest_shift = 8 - rest;
    }
  }
};
constexpr PackedTable kPackedTable;

// The stream's 64 bits from bit pos on, first bit highest; at least 57 of
// them are valid.
inline std::uint64_t window(const unsigned char* data, std::uint64_t pos) {
  return load_be64(data + (pos >> 3)) << (pos & 7);
}

// A run code (0-31) split into its triple count and the change of the
// small index that follows the run.
struct RunCode {
  std::uint8_t count;
  std::int8_t delta;
};
constexpr std::array<RunCode, 32> kRunCodes = [] {
  std::array<RunCode, 32> t{};
  for (int r = 0; r < 32; ++r)
    t[r] = RunCode{static_cast<std::uint8_t>((r - r % 3) / 3), static_cast<std::int8_t>(r % 3 - 1)};
  return t;
}();

inline void store3(std::int32_t* o, const std::uint32_t c[3]) {
  o[0] = static_cast<std::int32_t>(c[0]);
  o[1] = static_cast<std::int32_t>(c[1]);
  o[2] = static_cast<std::int32_t>(c[2]);
}

// A run of small triples from bit pos on, following the large triple cur:
// writes the run's atoms and cur to o (the writer stored the run's first
// small triple before the large one). Small triples of up to 32 bits; every
// triple's position is known up front, so the reads form no chain. kCount
// fixes the run length (0: count).
template <unsigned kCount>
[[gnu::always_inline]] inline void decode_run(const unsigned char* data, std::uint64_t pos,
                                              int smallidx, unsigned count,
                                              const std::uint32_t cur[3], std::int32_t* o) {
  const auto smallnum = static_cast<std::uint32_t>(kMagicInts[smallidx] / 2);
  const Packed57 small = kPackedTable.p[smallidx];
  const Div32 dv = kSmallTable.div[smallidx];
  const auto step = static_cast<std::uint64_t>(smallidx);
  std::uint32_t prev[3] = {cur[0], cur[1], cur[2]};
  const unsigned n = kCount ? kCount : count;
  for (unsigned k = 0; k < n; ++k) {
    const auto sv = static_cast<std::uint32_t>(small(window(data, pos + k * step)));
    const std::uint32_t q1 = dv.quot(sv);
    const std::uint32_t q2 = dv.quot(q1);
    prev[0] += q2 - smallnum;
    prev[1] += (q1 - q2 * dv.d) - smallnum;
    prev[2] += (sv - q1 * dv.d) - smallnum;
    store3(o + 3 * (k + (k > 0)), prev);
  }
  store3(o + 3, cur);
}

// The same for small triples of 33 bits or more (very sparse frames).
[[gnu::cold, gnu::noinline]] void decode_wide_run(const unsigned char* data, std::uint64_t pos,
                                                  int smallidx, unsigned count,
                                                  const std::uint32_t cur[3], std::int32_t* o) {
  const auto smallnum = static_cast<std::uint32_t>(kMagicInts[smallidx] / 2);
  const auto ss = static_cast<std::uint64_t>(kMagicInts[smallidx]);
  std::uint32_t prev[3] = {cur[0], cur[1], cur[2]};
  BitReader br{data, pos};
  for (unsigned k = 0; k < count; ++k) {
    const u128 sv = br.get_packed(smallidx);
    const u128 q1 = sv / ss;
    prev[0] += static_cast<std::uint32_t>(q1 / ss) - smallnum;
    prev[1] += static_cast<std::uint32_t>(q1 % ss) - smallnum;
    prev[2] += static_cast<std::uint32_t>(sv % ss) - smallnum;
    store3(o + 3 * (k + (k > 0)), prev);
  }
  store3(o + 3, cur);
}

// Writes atoms [from, to) out as floats from their integers (src[0] is
// atom from's x), each first moved by shift (modulo 2^32); src holds at
// least one readable value past the last atom.
void emit_floats(const std::int32_t* src, std::size_t from, std::size_t to,
                 const std::int32_t shift[3], float inv, const CoordOut& out) {
  if (from >= to) return;
  const float scale = out.scale;
  const auto add = [&](std::int32_t v, int k) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) +
                                     static_cast<std::uint32_t>(shift[k]));
  };
#ifdef __SSE4_1__
  const __m128 vinv = _mm_set1_ps(inv), vscale = _mm_set1_ps(scale);
  const auto conv = [&](__m128i c) {
    return _mm_mul_ps(_mm_mul_ps(_mm_cvtepi32_ps(c), vinv), vscale);
  };
  if (out.stride == 3 && !out.set_w) {
    // Four atoms as three vectors of x y z x | y z x y | z x y z.
    const __m128i s0 = _mm_setr_epi32(shift[0], shift[1], shift[2], shift[0]);
    const __m128i s1 = _mm_setr_epi32(shift[1], shift[2], shift[0], shift[1]);
    const __m128i s2 = _mm_setr_epi32(shift[2], shift[0], shift[1], shift[2]);
    float* dst = out.base + 3 * from;
    std::size_t j = 0;
    const std::size_t m = to - from;
    for (; j + 4 <= m; j += 4) {
      const auto* p = reinterpret_cast<const __m128i*>(src + 3 * j);
      _mm_storeu_ps(dst + 3 * j, conv(_mm_add_epi32(_mm_loadu_si128(p), s0)));
      _mm_storeu_ps(dst + 3 * j + 4, conv(_mm_add_epi32(_mm_loadu_si128(p + 1), s1)));
      _mm_storeu_ps(dst + 3 * j + 8, conv(_mm_add_epi32(_mm_loadu_si128(p + 2), s2)));
    }
    for (; j < m; ++j)
      for (int k = 0; k < 3; ++k)
        dst[3 * j + k] = (static_cast<float>(add(src[3 * j + k], k)) * inv) * scale;
    return;
  }
  if (out.stride == 4 && out.set_w) {
    const __m128i s = _mm_setr_epi32(shift[0], shift[1], shift[2], 0);
    const __m128 one = _mm_set1_ps(1.0f);
    for (std::size_t j = 0; j < to - from; ++j) {
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * j));
      _mm_storeu_ps(out.base + 4 * (from + j), _mm_blend_ps(conv(_mm_add_epi32(c, s)), one, 8));
    }
    return;
  }
#endif
  for (std::size_t j = 0; j < to - from; ++j) {
    float* p = out.base + (from + j) * out.stride;
    for (int k = 0; k < 3; ++k) p[k] = (static_cast<float>(add(src[3 * j + k], k)) * inv) * scale;
    if (out.set_w) p[3] = 1.0f;
  }
}

// How the runs of a frame are decoded while their length and small index
// stay the same.
enum RunKind : unsigned char { kNoRun, kRun3, kRun2, kRunAny, kRunWide, kRunBad };
RunKind run_kind(unsigned count, int smallidx) {
  if (count == 0) return kNoRun;
  if (smallidx > kMaxIdx) return kRunBad;
  if (smallidx > 32) return kRunWide;
  return count == 3 ? kRun3 : count == 2 ? kRun2 : kRunAny;
}

// The common frame shape: the large triple and the run code fit in one
// 57-bit window and split by reciprocals. Integers relative to the frame
// minimum gather in a small buffer that is turned into floats whenever it
// fills, so they never leave the L1 cache. Decodes until at least `stop`
// atoms are out.
[[gnu::noinline]] int decode_fast(const unsigned char* data, std::uint64_t nbits, std::size_t n,
                                  std::size_t stop, const std::int32_t minint[3], std::uint32_t s1,
                                  std::uint32_t s2, int bitsize, int smallidx, float inv,
                                  const CoordOut& out) {
  // One step emits at most eleven atoms (a run of ten small triples).
  constexpr std::size_t kBlock = 256, kStepMax = 11;
  std::int32_t buf[3 * (kBlock + kStepMax) + 1];
  const Div64 div1(s1), div2(s2);
  const Packed57 large = kPackedTable.p[bitsize];
  std::uint64_t pos = 0;
  std::size_t i = 0, flushed = 0;
  unsigned count = 0;
  RunKind kind = kNoRun;
  std::int32_t* o = buf;
  const auto flush = [&] {
    const std::size_t from = std::max(flushed, out.atoms_from);
    if (from < i) emit_floats(buf + 3 * (from - flushed), from, i, minint, inv, out);
    flushed = i;
    o = buf;
  };
  while (i < stop) {
    if (pos > nbits) return k3dx;
    const std::uint64_t w = window(data, pos);
    const std::uint64_t v = large(w);
    const std::uint64_t q = div2.quot(v);
    const std::uint64_t a = div1.quot(q);
    const std::uint32_t cur[3] = {static_cast<std::uint32_t>(a),
                                  static_cast<std::uint32_t>(q - a * s1),
                                  static_cast<std::uint32_t>(v - q * s2)};
    const std::uint64_t flags = w << bitsize;
    pos += static_cast<std::uint64_t>(bitsize) + 1;
    int delta = 0;
    if (flags >> 63) {
      const RunCode rc = kRunCodes[(flags >> 58) & 31];
      count = rc.count;
      delta = rc.delta;
      pos += 5;
      kind = run_kind(count, smallidx);
    }
    if (kind != kNoRun && i + 1 + count > n) return k3dx;
    switch (kind) {
      case kNoRun:
        store3(o, cur);
        break;
      // Three- and four-site water make runs of two and three.
      case kRun3:
        decode_run<3>(data, pos, smallidx, count, cur, o);
        break;
      case kRun2:
        decode_run<2>(data, pos, smallidx, count, cur, o);
        break;
      case kRunAny:
        decode_run<0>(data, pos, smallidx, count, cur, o);
        break;
      case kRunWide:
        decode_wide_run(data, pos, smallidx, count, cur, o);
        break;
      default:
        return k3dx;
    }
    // A run code of zero (no run) leaves count at zero.
    pos += count * static_cast<std::uint64_t>(smallidx);
    o += 3 * (count + 1);
    i += count + 1;
    if (delta != 0) {
      smallidx += delta;
      if (smallidx < kFirstIdx || smallidx > kLastIdx) return k3dx;
      kind = run_kind(count, smallidx);
    }
    if (o >= buf + 3 * kBlock) flush();
  }
  if (pos > nbits) return k3dx;
  flush();
  return kOk;
}

// Any frame shape, one number at a time.
int decode_general(const unsigned char* data, std::uint64_t nbits, std::size_t n, std::size_t stop,
                   const std::int32_t minint[3], const std::uint32_t sizeint[3],
                   const int bitsizeint[3], int bitsize, int smallidx, std::int32_t* ints,
                   std::size_t& decoded) {
  const SmallTable& tab = kSmallTable;
  const std::uint64_t s1 = sizeint[1], s2 = sizeint[2];
  BitReader br{data};
  std::size_t i = 0;
  int run = 0;
  while (i < stop) {
    if (br.pos > nbits) return k3dx;
    std::int32_t cur[3];
    if (bitsize == 0) {
      for (int k = 0; k < 3; ++k)
        cur[k] = wrap_add(minint[k], static_cast<std::int64_t>(br.get(bitsizeint[k])));
    } else {
      const u128 v = br.get_packed(bitsize);
      std::uint64_t a, b, c;
      if (bitsize <= 64) {
        const auto v64 = static_cast<std::uint64_t>(v);
        c = v64 % s2;
        const std::uint64_t q = v64 / s2;
        b = q % s1;
        a = q / s1;
      } else {
        c = static_cast<std::uint64_t>(v % s2);
        const u128 q = v / s2;
        b = static_cast<std::uint64_t>(q % s1);
        a = static_cast<std::uint64_t>(q / s1);
      }
      cur[0] = wrap_add(minint[0], static_cast<std::int64_t>(a & 0xffffffffu));
      cur[1] = wrap_add(minint[1], static_cast<std::int64_t>(b));
      cur[2] = wrap_add(minint[2], static_cast<std::int64_t>(c));
    }
    std::int32_t prev[3] = {cur[0], cur[1], cur[2]};

    int is_smaller = 0;
    if (br.get(1)) {
      run = static_cast<int>(br.get(5));
      is_smaller = run % 3;
      run -= is_smaller;
      --is_smaller;
    }
    std::int32_t* o = ints + 3 * i;
    if (run > 0) {
      const std::size_t count = static_cast<std::size_t>(run / 3);
      if (i + 1 + count > n || smallidx > kMaxIdx) return k3dx;
      const std::int32_t sizesmall = kMagicInts[smallidx];
      const std::int32_t smallnum = sizesmall / 2;
      const Div32& dv = tab.div[smallidx];
      for (std::size_t k = 0; k < count; ++k) {
        std::uint32_t d0, d1, d2;
        if (smallidx <= 32) {
          const auto v = static_cast<std::uint32_t>(br.get_packed(smallidx));
          const std::uint32_t q = dv.quot(v);
          d2 = v - q * dv.d;
          const std::uint32_t q2 = dv.quot(q);
          d1 = q - q2 * dv.d;
          d0 = q2;
        } else {
          const u128 v = br.get_packed(smallidx);
          const auto ss = static_cast<std::uint64_t>(sizesmall);
          d2 = static_cast<std::uint32_t>(v % ss);
          const u128 q = v / ss;
          d1 = static_cast<std::uint32_t>(q % ss);
          d0 = static_cast<std::uint32_t>(q / ss);
        }
        prev[0] = wrap_add(prev[0], std::int64_t{d0} - smallnum);
        prev[1] = wrap_add(prev[1], std::int64_t{d1} - smallnum);
        prev[2] = wrap_add(prev[2], std::int64_t{d2} - smallnum);
        std::copy(prev, prev + 3, o);
        o += 3;
        // The writer stored the second atom of the run first.
        if (k == 0) {
          std::copy(cur, cur + 3, o);
          o += 3;
        }
      }
      i += count + 1;
    } else {
      std::copy(cur, cur + 3, o);
      ++i;
    }
    smallidx += is_smaller;
    if (smallidx < kFirstIdx || smallidx > kLastIdx) return k3dx;
  }
  if (br.pos > nbits) return k3dx;
  decoded = i;
  return kOk;
}

// Decodes natoms positions from a compressed block of nbytes bytes: first to
// integers in ints (3 * natoms + 1 values), then to floats.
// The extents of a block's bounds, checked with its first small index as
// they must be before any position is decoded.
int block_extents(const std::int32_t minint[3], const std::int32_t maxint[3], int smallidx,
                  std::uint32_t sizeint[3]) {
  for (int k = 0; k < 3; ++k) {
    const std::int64_t span = std::int64_t{maxint[k]} - minint[k] + 1;
    if (span < 1 || span > std::int64_t{UINT32_MAX}) return k3dx;
    sizeint[k] = static_cast<std::uint32_t>(span);
  }
  // GROMACS writes index 73 (one past the table) for very sparse frames; it
  // is readable as long as no small difference has to be decoded with it.
  if (smallidx < kFirstIdx || smallidx > kLastIdx) return k3dx;
  return kOk;
}

int decode(const unsigned char* data, std::size_t nbytes, std::int32_t natoms,
           const std::int32_t minint[3], const std::int32_t maxint[3], int smallidx,
           float precision, const CoordOut& out, std::int32_t* ints) {
  std::uint32_t sizeint[3];
  if (const int st = block_extents(minint, maxint, smallidx, sizeint); st != kOk) return st;
  int bitsizeint[3] = {0, 0, 0};
  const int bitsize = large_widths(sizeint, bitsizeint);

  const std::uint64_t nbits = std::uint64_t{nbytes} * 8;
  const auto n = static_cast<std::size_t>(natoms);
  const std::size_t stop = std::min(n, out.atoms_needed);
  const std::uint64_t s1 = sizeint[1], s2 = sizeint[2];
  // The large triple and the 6-bit run code in one window, both divisions
  // by reciprocals (each dividend times its divisor below 2^64): the usual
  // frame, about 40 bits a triple.
  const bool fast = bitsize > 0 && bitsize <= 51 && s1 >= 2 && s2 >= 2 &&
                    bitsize + std::bit_width(std::max(s1, s2)) <= 64;
  const float inv = static_cast<float>(1.0 / static_cast<double>(precision));
  if (fast)
    return decode_fast(data, nbits, n, stop, minint, sizeint[1], sizeint[2], bitsize, smallidx, inv,
                       out);
  std::size_t decoded = 0;
  const int st = decode_general(data, nbits, n, stop, minint, sizeint, bitsizeint, bitsize,
                                smallidx, ints, decoded);
  if (st != kOk) return st;
  const std::int32_t none[3] = {0, 0, 0};
  if (out.atoms_from < decoded)
    emit_floats(ints + 3 * out.atoms_from, out.atoms_from, decoded, none, inv, out);
  return kOk;
}

}  // namespace

// ---- reading ---------------------------------------------------------------------

namespace {

constexpr std::size_t kHeaderBytes = 52;
constexpr std::size_t kBlockHeadBytes = 36;

// The header from the first `got` bytes of a frame.
int parse_header(const unsigned char* b, std::size_t got, XtcHeader& h) {
  if (got == 0) return kEndOfFile;
  if (got < 4) return kInt;
  if (static_cast<std::int32_t>(load_be32(b)) != kXtcMagic) return kMagic;
  if (got < 12) return kInt;
  if (got < kHeaderBytes) return kFloat;
  h.natoms = static_cast<std::int32_t>(load_be32(b + 4));
  h.step = static_cast<std::int32_t>(load_be32(b + 8));
  h.time = std::bit_cast<float>(load_be32(b + 12));
  for (int k = 0; k < 9; ++k) h.box[k] = std::bit_cast<float>(load_be32(b + 16 + 4 * k));
  return kOk;
}

// What precedes a compressed block: precision, bounds, first small index, byte count.
struct BlockHead {
  float precision = 0.0f;
  std::int32_t minint[3] = {};
  std::int32_t maxint[3] = {};
  std::int32_t smallidx = 0;
  std::int32_t nbytes = 0;
};

BlockHead parse_block_head(const unsigned char* b) {
  BlockHead bh;
  bh.precision = std::bit_cast<float>(load_be32(b));
  for (int k = 0; k < 3; ++k) {
    bh.minint[k] = static_cast<std::int32_t>(load_be32(b + 4 + 4 * k));
    bh.maxint[k] = static_cast<std::int32_t>(load_be32(b + 16 + 4 * k));
  }
  bh.smallidx = static_cast<std::int32_t>(load_be32(b + 28));
  bh.nbytes = static_cast<std::int32_t>(load_be32(b + 32));
  return bh;
}

// The block's byte count against the atoms and the bytes left in the file.
int check_block_size(const BlockHead& bh, std::size_t n, std::uint64_t remaining) {
  if (bh.nbytes < 0) return k3dx;
  const auto nbytes = static_cast<std::size_t>(bh.nbytes);
  // Every atom costs at least two bits; a block cannot be larger than the file.
  if (n > 4 * nbytes) return k3dx;
  if (padded4(nbytes) > remaining) return k3dx;
  return kOk;
}

// Readers hand positions out in Å: each must stay finite times this.
constexpr float kAngstromPerNm = 10.0f;

// Integers are scaled by the reciprocal of the precision: without a
// finite, positive precision every position is inf, NaN or mirrored, and
// below the one that takes the largest 32-bit integer to the largest float
// in Å (about 6.3e-29) positions may pass the float range. The decoder's
// own arithmetic decides, so that every integer it may meet stays finite.
XtcCodec::Fault precision_fault(float prec) {
  if (!(prec > 0.0f && std::isfinite(prec))) return XtcCodec::Fault::Precision;
  const float inv = static_cast<float>(1.0 / static_cast<double>(prec));
  if (!std::isfinite(2147483648.0f * inv * kAngstromPerNm)) return XtcCodec::Fault::Range;
  return XtcCodec::Fault::None;
}

}  // namespace

int XtcCodec::read_header(XdrFile& file, XtcHeader& h) {
  unsigned char b[kHeaderBytes];
  return parse_header(b, file.read_some(b, sizeof b), h);
}

int XtcCodec::read_coords(XdrFile& file, std::int32_t natoms, const CoordOut& out,
                          float* precision) {
  fault_ = Fault::None;
  if (natoms < 0) return k3dx;
  std::int32_t lsize;
  if (!file.read_i32(lsize) || lsize != natoms) return k3dx;
  const auto n = static_cast<std::size_t>(natoms);
  if (natoms <= 9) {
    float raw[27];
    if (!file.read_f32_array(raw, 3 * n)) return k3dx;
    if (precision) *precision = -1.0f;
    // Plain floats may be anything: the first not finite in Å is named.
    if (const std::size_t bad = detail::first_not_finite(raw, 3 * n, kAngstromPerNm);
        bad < 3 * n) {
      fault_ = Fault::NotFinite;
      fault_precision_ = -1.0f;
      fault_index_ = bad;
      fault_value_ = raw[bad] * kAngstromPerNm;
      return k3dx;
    }
    for (std::size_t j = 0; j < n; ++j) {
      float* p = out.base + j * out.stride;
      p[0] = raw[3 * j] * out.scale;
      p[1] = raw[3 * j + 1] * out.scale;
      p[2] = raw[3 * j + 2] * out.scale;
      if (out.set_w) p[3] = 1.0f;
    }
    return kOk;
  }
  unsigned char b[kBlockHeadBytes];
  if (!file.read_exact(b, sizeof b)) return k3dx;
  const BlockHead bh = parse_block_head(b);
  if (const int st = check_block_size(bh, n, file.remaining()); st != kOk) return st;
  const auto nbytes = static_cast<std::size_t>(bh.nbytes);
  const std::size_t padded = padded4(nbytes);
  block_.ensure(padded + kBlockSlack);
  if (!file.read_exact(block_.data(), padded)) return k3dx;
  std::memset(block_.data() + nbytes, 0, kBlockSlack + (padded - nbytes));
  const float prec = bh.precision;
  if (precision) *precision = prec;
  // Every 32-bit integer times the reciprocal stays finite at a usable
  // precision: the decoded values need no look.
  if (const Fault f = precision_fault(prec); f != Fault::None) {
    fault_ = f;
    fault_precision_ = prec;
    return k3dx;
  }
  if (ints_.size() < 3 * n + 1) ints_.resize(3 * n + 1);
  return decode(block_.data(), nbytes, natoms, bh.minint, bh.maxint, bh.smallidx, prec, out,
                ints_.data());
}

int XtcCodec::skip_frame(XdrFile& file, std::uint64_t& offset, std::uint64_t& size,
                         std::int32_t natoms, XtcHeader& h) {
  fault_ = Fault::None;
  unsigned char b[kHeaderBytes + 4 + kBlockHeadBytes];
  const std::size_t got = file.read_at(offset, b, sizeof b);
  if (const int st = parse_header(b, std::min(got, kHeaderBytes), h); st != kOk) return st;
  if (h.natoms != natoms) return kHeader;
  // Bytes the frame needs beyond its start; the file may have grown since
  // its size was last asked.
  const auto fits = [&](std::uint64_t bytes) {
    if (offset + bytes <= size) return true;
    size = file.file_size();
    return offset + bytes <= size;
  };
  if (got < kHeaderBytes + 4 || load_be32(b + kHeaderBytes) != static_cast<std::uint32_t>(natoms))
    return k3dx;
  const auto n = static_cast<std::size_t>(natoms);
  if (natoms <= 9) {
    const std::uint64_t bytes = kHeaderBytes + 4 + 12 * n;
    if (!fits(bytes)) return k3dx;
    offset += bytes;
    return kOk;
  }
  if (got < sizeof b) return k3dx;
  const BlockHead bh = parse_block_head(b + kHeaderBytes + 4);
  const std::uint64_t head = sizeof b;
  const std::uint64_t padded = bh.nbytes < 0 ? 0 : padded4(static_cast<std::size_t>(bh.nbytes));
  (void)fits(head + padded);  // asks the size again when the block seems to pass the end
  if (const int st = check_block_size(bh, n, size > offset + head ? size - offset - head : 0);
      st != kOk)
    return st;
  if (const Fault f = precision_fault(bh.precision); f != Fault::None) {
    fault_ = f;
    fault_precision_ = bh.precision;
    return k3dx;
  }
  std::uint32_t sizeint[3];
  if (const int st = block_extents(bh.minint, bh.maxint, bh.smallidx, sizeint); st != kOk)
    return st;
  offset += head + padded;
  return kOk;
}

const char* XtcCodec::part_cut_at(const XdrFile& file, std::uint64_t offset, std::int32_t natoms) {
  const std::uint64_t size = file.file_size();
  if (offset >= size || natoms < 0) return nullptr;
  unsigned char b[kHeaderBytes + 4 + kBlockHeadBytes];
  const std::size_t got = file.read_at(offset, b, sizeof b);
  // The magic, the atom count and the count again before the coordinates,
  // as far as the file holds them.
  unsigned char lead[12];
  store_be32(lead, static_cast<std::uint32_t>(kXtcMagic));
  store_be32(lead + 4, static_cast<std::uint32_t>(natoms));
  if (std::memcmp(b, lead, std::min<std::size_t>(got, 8)) != 0) return nullptr;
  if (got < kHeaderBytes) return "header";
  const std::size_t count_bytes = std::min<std::size_t>(got - kHeaderBytes, 4);
  if (std::memcmp(b + kHeaderBytes, lead + 4, count_bytes) != 0) return nullptr;
  const auto n = static_cast<std::uint64_t>(natoms);
  std::uint64_t bytes = kHeaderBytes + 4 + 12 * n;
  if (natoms > 9) {
    if (got < sizeof b) return "coordinates";
    const BlockHead bh = parse_block_head(b + kHeaderBytes + 4);
    if (bh.nbytes < 0 || n > 4 * static_cast<std::uint64_t>(bh.nbytes)) return nullptr;
    bytes = sizeof b + padded4(static_cast<std::size_t>(bh.nbytes));
  }
  return bytes > size - offset ? "coordinates" : nullptr;
}

int read_xtc_natoms(const std::string& path, std::int32_t& natoms) {
  auto file = XdrFile::open(path, XdrFile::Mode::Read);
  if (!file) return kFileNotFound;
  XtcCodec codec;
  XtcHeader h;
  const int st = codec.read_header(*file, h);
  if (st != kOk) return st;
  natoms = h.natoms;
  return kOk;
}

// ---- writing ---------------------------------------------------------------------

int XtcCodec::encode_coords(std::int32_t natoms, const float* x, float precision,
                            std::vector<unsigned char>& out) {
  if (natoms < 0) return k3dx;
  BufWriter w(out);
  w.put_i32(natoms);
  const auto n = static_cast<std::size_t>(natoms);
  if (natoms <= kXtcPlainAtoms) {
    w.put_f32_array(x, 3 * n);
    return kOk;
  }
  w.put_f32(precision);

  // Round to the integer grid, tracking extents and the smallest step between neighbours.
  ints_.resize(3 * n + 3);
  std::int32_t minint[3] = {INT_MAX, INT_MAX, INT_MAX};
  std::int32_t maxint[3] = {INT_MIN, INT_MIN, INT_MIN};
  std::int32_t mindiff = INT_MAX;
  std::int32_t old[3] = {0, 0, 0};
  for (std::size_t j = 0; j < n; ++j) {
    std::int32_t cur[3];
    for (int k = 0; k < 3; ++k) {
      // NaN, infinities and values beyond the integer range cannot be stored.
      if (!xtc_grid_value(x[3 * j + k], precision, cur[k])) return k3dx;
      minint[k] = std::min(minint[k], cur[k]);
      maxint[k] = std::max(maxint[k], cur[k]);
      ints_[3 * j + k] = cur[k];
    }
    if (j > 0) {
      std::int64_t diff = 0;
      for (int k = 0; k < 3; ++k) diff += std::llabs(std::int64_t{old[k]} - cur[k]);
      const auto d32 = static_cast<std::int32_t>(static_cast<std::uint32_t>(diff));
      if (d32 < mindiff) mindiff = d32;
    }
    old[0] = cur[0];
    old[1] = cur[1];
    old[2] = cur[2];
  }
  for (int k = 0; k < 3; ++k) w.put_i32(minint[k]);
  for (int k = 0; k < 3; ++k) w.put_i32(maxint[k]);
  for (int k = 0; k < 3; ++k)
    if (!xtc_extent_fits(minint[k], maxint[k])) return k3dx;

  std::uint32_t sizeint[3];
  for (int k = 0; k < 3; ++k)
    sizeint[k] = static_cast<std::uint32_t>(std::int64_t{maxint[k]} - minint[k] + 1);
  int bitsizeint[3] = {0, 0, 0};
  const int bitsize = large_widths(sizeint, bitsizeint);

  int smallidx = kFirstIdx;
  while (smallidx < kMaxIdx && kMagicInts[smallidx] < mindiff) ++smallidx;
  w.put_i32(smallidx);

  const int maxidx = std::min(kLastIdx, smallidx + 8);
  const int minidx = maxidx - 8;
  const int cap_idx = std::min(maxidx, kMaxIdx);
  std::int32_t smaller = kMagicInts[std::max(kFirstIdx, smallidx - 1)] / 2;
  std::int32_t smallnum = kMagicInts[smallidx] / 2;
  std::uint32_t sizesmall = static_cast<std::uint32_t>(kMagicInts[smallidx]);
  const std::int32_t larger = kMagicInts[cap_idx] / 2;

  const std::size_t len_at = out.size();
  w.put_i32(0);  // byte count, filled in below
  const std::size_t data_at = out.size();
  BitWriter bw{out};

  auto sq = [](std::int32_t a) -> std::uint32_t {
    const auto u = static_cast<std::uint32_t>(a);
    return u * u;
  };

  std::int32_t* c = ints_.data();
  std::int32_t prev[3] = {0, 0, 0};
  std::uint32_t tmp[3 * 10];
  int prevrun = -1;
  std::size_t i = 0;
  while (i < n) {
    int is_small = 0;
    int is_smaller;
    std::int32_t* t = c + 3 * i;
    if (smallidx < cap_idx && i >= 1 && std::abs(t[0] - prev[0]) < larger &&
        std::abs(t[1] - prev[1]) < larger && std::abs(t[2] - prev[2]) < larger) {
      is_smaller = 1;
    } else if (smallidx > minidx) {
      is_smaller = -1;
    } else {
      is_smaller = 0;
    }
    if (i + 1 < n) {
      if (std::abs(t[0] - t[3]) < smallnum && std::abs(t[1] - t[4]) < smallnum &&
          std::abs(t[2] - t[5]) < smallnum) {
        // Store the second atom first: water hydrogens then follow their oxygen closely.
        std::swap(t[0], t[3]);
        std::swap(t[1], t[4]);
        std::swap(t[2], t[5]);
        is_small = 1;
      }
    }
    const std::uint32_t rel[3] = {static_cast<std::uint32_t>(t[0] - minint[0]),
                                  static_cast<std::uint32_t>(t[1] - minint[1]),
                                  static_cast<std::uint32_t>(t[2] - minint[2])};
    if (bitsize == 0) {
      for (int k = 0; k < 3; ++k) bw.put(bitsizeint[k], rel[k]);
    } else {
      const u128 v = (u128{rel[0]} * sizeint[1] + rel[1]) * sizeint[2] + rel[2];
      bw.put_packed(bitsize, v);
    }
    prev[0] = t[0];
    prev[1] = t[1];
    prev[2] = t[2];
    ++i;
    t += 3;

    int run = 0;
    if (is_small == 0 && is_smaller == -1) is_smaller = 0;
    while (is_small && run < 8 * 3) {
      if (is_smaller == -1) {
        const std::uint32_t d2 = sq(t[0] - prev[0]) + sq(t[1] - prev[1]) + sq(t[2] - prev[2]);
        if (static_cast<std::int32_t>(d2) >= static_cast<std::int32_t>(sq(smaller))) is_smaller = 0;
      }
      tmp[run++] = static_cast<std::uint32_t>(t[0] - prev[0] + smallnum);
      tmp[run++] = static_cast<std::uint32_t>(t[1] - prev[1] + smallnum);
      tmp[run++] = static_cast<std::uint32_t>(t[2] - prev[2] + smallnum);
      prev[0] = t[0];
      prev[1] = t[1];
      prev[2] = t[2];
      ++i;
      t += 3;
      is_small = 0;
      if (i < n && std::abs(t[0] - prev[0]) < smallnum && std::abs(t[1] - prev[1]) < smallnum &&
          std::abs(t[2] - prev[2]) < smallnum) {
        is_small = 1;
      }
    }
    if (run != prevrun || is_smaller != 0) {
      prevrun = run;
      bw.put(1, 1);
      bw.put(5, static_cast<std::uint32_t>(run + is_smaller + 1));
    } else {
      bw.put(1, 0);
    }
    for (int k = 0; k < run; k += 3) {
      const u128 v = (u128{tmp[k]} * sizesmall + tmp[k + 1]) * sizesmall + tmp[k + 2];
      bw.put_packed(smallidx, v);
    }
    if (is_smaller != 0) {
      smallidx += is_smaller;
      if (is_smaller < 0) {
        smallnum = smaller;
        smaller = smallidx > kFirstIdx ? kMagicInts[smallidx - 1] / 2 : 0;
      } else {
        smaller = smallnum;
        smallnum = kMagicInts[smallidx] / 2;
      }
      sizesmall = static_cast<std::uint32_t>(kMagicInts[smallidx]);
    }
  }
  bw.finish();
  const std::size_t nbytes = out.size() - data_at;
  if (nbytes > static_cast<std::size_t>(INT32_MAX)) return k3dx;
  store_be32(out.data() + len_at, static_cast<std::uint32_t>(nbytes));
  out.resize(data_at + padded4(nbytes), 0);
  return kOk;
}

int XtcCodec::write_frame(XdrFile& file, std::int32_t natoms, std::int32_t step, float time,
                          const float box[9], const float* x, float precision) {
  frame_.clear();
  BufWriter w(frame_);
  w.put_i32(kXtcMagic);
  w.put_i32(natoms);
  w.put_i32(step);
  w.put_f32(time);
  w.put_f32_array(box, 9);
  if (const int st = encode_coords(natoms, x, precision, frame_); st != kOk) return st;
  if (!file.write(frame_.data(), frame_.size())) return kInt;
  return kOk;
}

}  // namespace sylo::io::xdr
