#include "sylo/engine/plans/analysis/pair_kernel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <cstring>

#include <immintrin.h>

namespace sylo::engine::detail {

namespace {

enum class Image { None, Divide, Reciprocal };

struct Lanes {
  float r_max, w;
  float cut2;  // every d^2 whose root falls below r_max lies below this
  std::uint32_t dump;
  // Divide: per-axis length (1 where unused) and a 0/1 mask.
  float lx, ly, lz, mx, my, mz;
  // Reciprocal: 1/L (0 where unused).
  float ix, iy, iz;
};

// Two passes keep the pair arithmetic exact and the loops long. The first
// computes d^2 for four candidates at a time (d = q - p, image step and norm
// as the pair plans take them, no fused operations) and packs those that
// pass the key filters and lie near or below r_max^2; the second takes the
// square root and bin of the packed values (IEEE square root and division)
// and counts them. Cell arrays are padded, so the last group of a range may
// read past its end; those lanes are masked off. Where the processor has
// AVX2 the first pass runs eight lanes wide (same operations, so same values).
// Bins are counted into four interleaved sub-histograms, so that repeated
// bins do not wait on each other's stores; they are summed after the frame.

// Counts n bin numbers into four sub-histograms `stride` entries apart.
inline void count_bins(const std::uint32_t* bins, std::size_t n, std::uint64_t* sub,
                       std::size_t stride) {
  std::uint64_t* h0 = sub;
  std::uint64_t* h1 = sub + stride;
  std::uint64_t* h2 = sub + 2 * stride;
  std::uint64_t* h3 = sub + 3 * stride;
  std::size_t t = 0;
  for (; t + 4 <= n; t += 4) {
    ++h0[bins[t]];
    ++h1[bins[t + 1]];
    ++h2[bins[t + 2]];
    ++h3[bins[t + 3]];
  }
  for (; t < n; ++t) ++h0[bins[t]];
}

// Left-packing byte shuffles for each 4-bit lane mask.
struct PackTable {
  alignas(16) std::uint8_t t[16][16];
  PackTable() {
    for (int m = 0; m < 16; ++m) {
      int o = 0;
      for (int lane = 0; lane < 4; ++lane)
        if (m & (1 << lane)) {
          for (int b = 0; b < 4; ++b) t[m][o * 4 + b] = static_cast<std::uint8_t>(lane * 4 + b);
          ++o;
        }
      for (int r = o * 4; r < 16; ++r) t[m][r] = 0x80;
    }
  }
};
const PackTable kPack;

inline __m128 round_half_away4(__m128 t) {
  const __m128 sign = _mm_set1_ps(-0.0f);
  const __m128 tr = _mm_round_ps(t, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m128 frac = _mm_andnot_ps(sign, _mm_sub_ps(t, tr));
  const __m128 away = _mm_cmpge_ps(frac, _mm_set1_ps(0.5f));
  const __m128 step = _mm_and_ps(away, _mm_or_ps(_mm_and_ps(t, sign), _mm_set1_ps(1.0f)));
  return _mm_add_ps(tr, step);
}

// One group of four candidates from m (lanes at or past e dropped): the d^2
// of those that pass the filters and the cut, packed to the left at out.
// Returns how many.
template <Image M, bool Planar, bool Filtered>
inline std::size_t group4(const Lanes& L, const float* __restrict xs, const float* __restrict ys,
                          const float* __restrict zs, const std::uint32_t* __restrict key,
                          const std::uint32_t* __restrict item, std::size_t m, std::size_t e,
                          const core::Float4& p, std::uint32_t skip_key, std::uint32_t min_item,
                          float* out) {
  __m128 dx = _mm_sub_ps(_mm_loadu_ps(xs + m), _mm_set1_ps(p.x));
  __m128 dy = _mm_sub_ps(_mm_loadu_ps(ys + m), _mm_set1_ps(p.y));
  __m128 dz = _mm_sub_ps(_mm_loadu_ps(zs + m), _mm_set1_ps(p.z));
  if constexpr (M == Image::Divide) {
    const __m128 lx = _mm_set1_ps(L.lx), ly = _mm_set1_ps(L.ly), lz = _mm_set1_ps(L.lz);
    dx = _mm_sub_ps(
        dx, _mm_mul_ps(_mm_mul_ps(lx, round_half_away4(_mm_div_ps(dx, lx))), _mm_set1_ps(L.mx)));
    dy = _mm_sub_ps(
        dy, _mm_mul_ps(_mm_mul_ps(ly, round_half_away4(_mm_div_ps(dy, ly))), _mm_set1_ps(L.my)));
    if constexpr (!Planar)
      dz = _mm_sub_ps(
          dz, _mm_mul_ps(_mm_mul_ps(lz, round_half_away4(_mm_div_ps(dz, lz))), _mm_set1_ps(L.mz)));
  } else if constexpr (M == Image::Reciprocal) {
    // Where this rounding can differ from the quotient's (d / L on a
    // half-integer) the component is L / 2, beyond r_max: dropped either way.
    constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    dx = _mm_sub_ps(dx, _mm_mul_ps(_mm_set1_ps(L.lx),
                                   _mm_round_ps(_mm_mul_ps(dx, _mm_set1_ps(L.ix)), kNearest)));
    dy = _mm_sub_ps(dy, _mm_mul_ps(_mm_set1_ps(L.ly),
                                   _mm_round_ps(_mm_mul_ps(dy, _mm_set1_ps(L.iy)), kNearest)));
    if constexpr (!Planar)
      dz = _mm_sub_ps(dz, _mm_mul_ps(_mm_set1_ps(L.lz),
                                     _mm_round_ps(_mm_mul_ps(dz, _mm_set1_ps(L.iz)), kNearest)));
  }
  __m128 d2 = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy));
  if constexpr (!Planar) d2 = _mm_add_ps(d2, _mm_mul_ps(dz, dz));
  __m128i ok = _mm_castps_si128(_mm_cmplt_ps(d2, _mm_set1_ps(L.cut2)));
  if constexpr (Filtered) {
    const __m128i k4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + m));
    const __m128i it = _mm_loadu_si128(reinterpret_cast<const __m128i*>(item + m));
    const __m128i minv = _mm_set1_epi32(static_cast<int>(min_item));
    ok = _mm_andnot_si128(_mm_cmpeq_epi32(k4, _mm_set1_epi32(static_cast<int>(skip_key))), ok);
    ok = _mm_and_si128(ok, _mm_cmpeq_epi32(_mm_max_epu32(it, minv), it));
  }
  const int tail = e - m >= 4 ? 15 : (1 << (e - m)) - 1;
  const int mask = _mm_movemask_ps(_mm_castsi128_ps(ok)) & tail;
  const __m128i packed = _mm_shuffle_epi8(
      _mm_castps_si128(d2), _mm_load_si128(reinterpret_cast<const __m128i*>(kPack.t[mask])));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed);
  return static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(mask)));
}

#define SYLO_AVX2 __attribute__((target("avx2")))

// Packed d^2 values waiting for their bins (both lane widths share it): the
// second pass takes their roots and bins, eight at a time where the first
// pass runs eight lanes wide (same operations, so same bins).
class PairBuffer {
 public:
  PairBuffer(const Lanes& L, std::uint64_t* sub, std::size_t stride, bool wide)
      : L_(L), sub_(sub), stride_(stride), wide_(wide) {}
  PairBuffer(const PairBuffer&) = delete;
  PairBuffer& operator=(const PairBuffer&) = delete;
  ~PairBuffer() { flush(); }

  void flush() {
    if (wide_)
      bins8();
    else
      bins4();
    count_bins(bins_, n_, sub_, stride_);
    n_ = 0;
  }

 protected:
  void bins4() {
    const __m128 rmax = _mm_set1_ps(L_.r_max), w = _mm_set1_ps(L_.w),
                 big = _mm_set1_ps(2147483648.0f);
    const __m128i dump =
        _mm_add_epi32(_mm_set1_epi32(static_cast<int>(L_.dump)), _mm_setr_epi32(0, 1, 2, 3));
    for (std::size_t t = 0; t < n_; t += 4) {
      const __m128 d2 = _mm_load_ps(buf_ + t);
      const __m128 dist = _mm_sqrt_ps(d2);
      const __m128 q = _mm_div_ps(dist, w);
      const __m128i ok =
          _mm_castps_si128(_mm_and_ps(_mm_cmplt_ps(dist, rmax), _mm_cmplt_ps(q, big)));
      const __m128i bin = _mm_min_epu32(_mm_cvttps_epi32(q), dump);
      _mm_store_si128(reinterpret_cast<__m128i*>(bins_ + t), _mm_blendv_epi8(dump, bin, ok));
    }
  }

  // Spilled pairs go to dump + (t % 4) either way, so both widths count alike.
  SYLO_AVX2 void bins8() {
    const __m256 rmax = _mm256_set1_ps(L_.r_max), w = _mm256_set1_ps(L_.w),
                 big = _mm256_set1_ps(2147483648.0f);
    const __m256i dump = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(L_.dump)),
                                          _mm256_setr_epi32(0, 1, 2, 3, 0, 1, 2, 3));
    for (std::size_t t = 0; t < n_; t += 8) {
      const __m256 d2 = _mm256_load_ps(buf_ + t);
      const __m256 dist = _mm256_sqrt_ps(d2);
      const __m256 q = _mm256_div_ps(dist, w);
      const __m256i ok = _mm256_castps_si256(
          _mm256_and_ps(_mm256_cmp_ps(dist, rmax, _CMP_LT_OQ), _mm256_cmp_ps(q, big, _CMP_LT_OQ)));
      const __m256i bin = _mm256_min_epu32(_mm256_cvttps_epi32(q), dump);
      _mm256_store_si256(reinterpret_cast<__m256i*>(bins_ + t), _mm256_blendv_epi8(dump, bin, ok));
    }
  }

  static constexpr std::size_t kBuf = 2048;
  Lanes L_;
  std::uint64_t* sub_;
  std::size_t stride_;
  bool wide_;
  std::size_t n_ = 0;
  alignas(32) float buf_[kBuf + 8]{};
  alignas(32) std::uint32_t bins_[kBuf + 8]{};
};

template <Image M, bool Planar, bool Filtered>
class Binner : public PairBuffer {
 public:
  Binner(const Lanes& L, std::uint64_t* sub, std::size_t stride)
      : PairBuffer(L, sub, stride, false) {}

  void range(const float* __restrict xs, const float* __restrict ys, const float* __restrict zs,
             const std::uint32_t* __restrict key, const std::uint32_t* __restrict item,
             std::size_t b, std::size_t e, const core::Float4& p, std::uint32_t skip_key,
             std::uint32_t min_item) {
    for (std::size_t m = b; m < e; m += 4) {
      if (n_ + 4 > kBuf) flush();
      n_ += group4<M, Planar, Filtered>(L_, xs, ys, zs, key, item, m, e, p, skip_key, min_item,
                                        buf_ + n_);
    }
  }
};

SYLO_AVX2 inline __m256 round_half_away8(__m256 t) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 tr = _mm256_round_ps(t, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256 frac = _mm256_andnot_ps(sign, _mm256_sub_ps(t, tr));
  const __m256 away = _mm256_cmp_ps(frac, _mm256_set1_ps(0.5f), _CMP_GE_OQ);
  const __m256 step =
      _mm256_and_ps(away, _mm256_or_ps(_mm256_and_ps(t, sign), _mm256_set1_ps(1.0f)));
  return _mm256_add_ps(tr, step);
}

// Left-packing lane orders for each 8-bit lane mask.
struct PackTable8 {
  alignas(8) std::uint8_t t[256][8];
  PackTable8() {
    for (int m = 0; m < 256; ++m) {
      int o = 0;
      for (int lane = 0; lane < 8; ++lane)
        if (m & (1 << lane)) t[m][o++] = static_cast<std::uint8_t>(lane);
      for (; o < 8; ++o) t[m][o] = 0;
    }
  }
};
const PackTable8 kPack8;

// The first pass of Binner, eight lanes wide. Groups of eight may read
// up to seven entries past a range: they run only while more than four
// candidates remain (the arrays' four padding entries cover the rest of the
// reach), and a four-lane group takes what is left.
template <Image M, bool Planar, bool Filtered>
class Binner8 : public PairBuffer {
 public:
  Binner8(const Lanes& L, std::uint64_t* sub, std::size_t stride)
      : PairBuffer(L, sub, stride, true) {}

  SYLO_AVX2 void range(const float* __restrict xs, const float* __restrict ys,
                       const float* __restrict zs, const std::uint32_t* __restrict key,
                       const std::uint32_t* __restrict item, std::size_t b, std::size_t e,
                       const core::Float4& p, std::uint32_t skip_key, std::uint32_t min_item) {
    const __m256 vpx = _mm256_set1_ps(p.x), vpy = _mm256_set1_ps(p.y), vpz = _mm256_set1_ps(p.z);
    const __m256i skip = _mm256_set1_epi32(static_cast<int>(skip_key));
    const __m256i minv = _mm256_set1_epi32(static_cast<int>(min_item));
    const __m256 cut2 = _mm256_set1_ps(L_.cut2);
    std::size_t m = b;
    for (; m + 4 < e; m += 8) {
      if (n_ + 8 > kBuf) flush();
      __m256 dx = _mm256_sub_ps(_mm256_loadu_ps(xs + m), vpx);
      __m256 dy = _mm256_sub_ps(_mm256_loadu_ps(ys + m), vpy);
      __m256 dz = _mm256_sub_ps(_mm256_loadu_ps(zs + m), vpz);
      if constexpr (M == Image::Divide) {
        const __m256 lx = _mm256_set1_ps(L_.lx), ly = _mm256_set1_ps(L_.ly),
                     lz = _mm256_set1_ps(L_.lz);
        dx = _mm256_sub_ps(dx,
                           _mm256_mul_ps(_mm256_mul_ps(lx, round_half_away8(_mm256_div_ps(dx, lx))),
                                         _mm256_set1_ps(L_.mx)));
        dy = _mm256_sub_ps(dy,
                           _mm256_mul_ps(_mm256_mul_ps(ly, round_half_away8(_mm256_div_ps(dy, ly))),
                                         _mm256_set1_ps(L_.my)));
        if constexpr (!Planar)
          dz = _mm256_sub_ps(
              dz, _mm256_mul_ps(_mm256_mul_ps(lz, round_half_away8(_mm256_div_ps(dz, lz))),
                                _mm256_set1_ps(L_.mz)));
      } else if constexpr (M == Image::Reciprocal) {
        constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
        dx = _mm256_sub_ps(
            dx, _mm256_mul_ps(_mm256_set1_ps(L_.lx),
                              _mm256_round_ps(_mm256_mul_ps(dx, _mm256_set1_ps(L_.ix)), kNearest)));
        dy = _mm256_sub_ps(
            dy, _mm256_mul_ps(_mm256_set1_ps(L_.ly),
                              _mm256_round_ps(_mm256_mul_ps(dy, _mm256_set1_ps(L_.iy)), kNearest)));
        if constexpr (!Planar)
          dz = _mm256_sub_ps(
              dz,
              _mm256_mul_ps(_mm256_set1_ps(L_.lz),
                            _mm256_round_ps(_mm256_mul_ps(dz, _mm256_set1_ps(L_.iz)), kNearest)));
      }
      __m256 d2 = _mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy));
      if constexpr (!Planar) d2 = _mm256_add_ps(d2, _mm256_mul_ps(dz, dz));
      __m256i ok = _mm256_castps_si256(_mm256_cmp_ps(d2, cut2, _CMP_LT_OQ));
      if constexpr (Filtered) {
        const __m256i k8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(key + m));
        const __m256i it = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(item + m));
        ok = _mm256_andnot_si256(_mm256_cmpeq_epi32(k8, skip), ok);
        ok = _mm256_and_si256(ok, _mm256_cmpeq_epi32(_mm256_max_epu32(it, minv), it));
      }
      const int tail = e - m >= 8 ? 255 : (1 << (e - m)) - 1;
      const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(ok)) & tail;
      const __m256i order =
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPack8.t[mask])));
      _mm256_storeu_ps(buf_ + n_, _mm256_permutevar8x32_ps(d2, order));
      n_ += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(mask)));
    }
    if (m < e) {
      if (n_ + 8 > kBuf) flush();
      n_ += group4<M, Planar, Filtered>(L_, xs, ys, zs, key, item, m, e, p, skip_key, min_item,
                                        buf_ + n_);
    }
  }
};

// Cell list shape for the pair walk, chosen by instruction counts on a
// 22,000-water box at a 10 A cutoff: x cells an eighth as wide as the
// others (rows hold fewer far points at no extra cost a row), and runs of
// six points of one row sharing the candidates of the later rows.
constexpr std::uint32_t kXSplit = 8;
constexpr std::size_t kRun = 6;

// Candidates of one query point, copied range by range into contiguous
// arrays: the distance pass then runs one long loop per point instead of
// many short ranges, each with its own partly masked last group. Ranges are
// copied in fixed blocks (the cell list's padding covers the overrun).
template <bool Filtered>
class Staging {
 public:
  static constexpr std::size_t kBlock = core::CellList::kPad;
  static constexpr std::size_t kCap = 2048;

  template <class Drain>
  void add(const float* xs, const float* ys, const float* zs, const std::uint32_t* key,
           const std::uint32_t* item, std::size_t b, std::size_t e, Drain&& drain) {
    for (; b < e; b += kBlock) {
      if (n_ + kBlock > kCap) {
        drain(*this);
        n_ = 0;
      }
      std::memcpy(x_ + n_, xs + b, sizeof(float) * kBlock);
      std::memcpy(y_ + n_, ys + b, sizeof(float) * kBlock);
      std::memcpy(z_ + n_, zs + b, sizeof(float) * kBlock);
      if constexpr (Filtered) {
        std::memcpy(key_ + n_, key + b, sizeof(std::uint32_t) * kBlock);
        std::memcpy(item_ + n_, item + b, sizeof(std::uint32_t) * kBlock);
      }
      n_ += std::min(e - b, kBlock);
    }
  }
  template <class Drain>
  void finish(Drain&& drain) {
    if (n_ != 0) drain(*this);
    n_ = 0;
  }

  std::size_t size() const { return n_; }
  const float* xs() const { return x_; }
  const float* ys() const { return y_; }
  const float* zs() const { return z_; }
  const std::uint32_t* keys() const { return key_; }
  const std::uint32_t* items() const { return item_; }

 private:
  // Room for the last block's overrun and the distance pass's reach past n.
  static constexpr std::size_t kRoom = kCap + kBlock + 8;
  std::size_t n_ = 0;
  alignas(32) float x_[kRoom]{};
  alignas(32) float y_[kRoom]{};
  alignas(32) float z_[kRoom]{};
  alignas(32) std::uint32_t key_[Filtered ? kRoom : 1]{};
  alignas(32) std::uint32_t item_[Filtered ? kRoom : 1]{};
};

// The frame's pairs for one image mode: symmetric requests walk the half
// shell of the cell list, others query it from each a-side point.
template <bool Filtered, class B>
void walk(const PairHistRequest& req, const core::CellList& cells, const std::uint32_t* keys,
          B& bin, Staging<Filtered>& st) {
  const float* xs = cells.xs();
  const float* ys = cells.ys();
  const float* zs = cells.zs();
  const std::uint32_t* items = cells.items();
  auto point = [&](const core::Float4& p, std::uint32_t skip, std::uint32_t min_item) {
    return [&bin, p, skip, min_item](const Staging<Filtered>& s) {
      bin.range(s.xs(), s.ys(), s.zs(), s.keys(), s.items(), 0, s.size(), p, skip, min_item);
    };
  };
  auto skip_of = [&](std::size_t i) { return req.a_key.empty() ? kNoKey : keys[i]; };
  if (req.symmetric) {
    // Runs of points share the candidates of the later rows: the cell walk
    // and the copy are paid once a run.
    std::size_t r0 = SIZE_MAX, r1 = 0;
    auto drain_run = [&](const Staging<Filtered>& s) {
      for (std::size_t i = r0; i < r1; ++i)
        bin.range(s.xs(), s.ys(), s.zs(), s.keys(), s.items(), 0, s.size(),
                  core::Float4{xs[i], ys[i], zs[i], 0.0f}, skip_of(i), 0);
    };
    const bool runs = cells.for_each_half_run(
        kRun,
        [&](std::size_t i0, std::size_t i1, std::size_t b, std::size_t e) {
          if (i0 != r0) {
            st.finish(drain_run);
            r0 = i0;
            r1 = i1;
          }
          st.add(xs, ys, zs, keys, items, b, e, drain_run);
        },
        [&](std::size_t i, std::size_t b, std::size_t e) {
          st.finish(drain_run);
          bin.range(xs, ys, zs, keys, items, b, e, core::Float4{xs[i], ys[i], zs[i], 0.0f},
                    skip_of(i), 0);
        });
    st.finish(drain_run);
    if (runs) return;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const core::Float4 p{xs[i], ys[i], zs[i], 0.0f};
      const std::uint32_t skip = skip_of(i);
      auto drain = point(p, skip, 0);
      cells.for_each_half_range(
          i, [&](std::size_t b, std::size_t e) { st.add(xs, ys, zs, keys, items, b, e, drain); });
      st.finish(drain);
    }
    return;
  }
  for (std::size_t i = 0; i < req.a_pos.size(); ++i) {
    if (req.unique && i + 1 >= req.b_pos.size()) break;
    const core::Float4& p = req.frame[req.a_pos[i]];
    const std::uint32_t skip = req.a_key.empty() ? kNoKey : req.a_key[i];
    const std::uint32_t min_item = req.unique ? static_cast<std::uint32_t>(i + 1) : 0u;
    auto drain = point(p, skip, min_item);
    cells.for_each_range(
        p, [&](std::size_t b, std::size_t e) { st.add(xs, ys, zs, keys, items, b, e, drain); });
    st.finish(drain);
  }
}

template <Image M, bool Planar, bool Filtered>
void walk_isa(const PairHistRequest& req, const core::CellList& cells, const std::uint32_t* keys,
              const Lanes& L, bool avx2, std::uint64_t* sub, std::size_t stride) {
  auto st = std::make_unique<Staging<Filtered>>();
  if (avx2) {
    auto bin = std::make_unique<Binner8<M, Planar, Filtered>>(L, sub, stride);
    walk(req, cells, keys, *bin, *st);
  } else {
    auto bin = std::make_unique<Binner<M, Planar, Filtered>>(L, sub, stride);
    walk(req, cells, keys, *bin, *st);
  }
}

// Exact scalar path for histograms too wide for 32-bit bin numbers.
float scalar_distance(const core::Float4& p, float qx, float qy, float qz, const PbcLengths* pbc,
                      bool planar) {
  core::Float4 q{qx, qy, qz, 0.0f};
  return pair_distance(p, q, pbc, planar);
}

}  // namespace

namespace {
PairIsa g_isa = PairIsa::Auto;
}

void set_pair_isa(PairIsa isa) { g_isa = isa; }

bool pair_kernel_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return g_isa == PairIsa::Auto ? has : g_isa == PairIsa::Avx2 && has;
}

void PairHistogrammer::add(const PairHistRequest& req, std::vector<std::uint64_t>& hist) {
  if (req.bins == 0 || !(req.r_max > 0.0f) || req.a_pos.empty() || req.b_pos.empty()) return;
  const float w = req.r_max / static_cast<float>(req.bins);

  const std::array<float, 3> periodic =
      req.pbc ? std::array<float, 3>{req.pbc->lx, req.pbc->ly, req.pbc->lz}
              : std::array<float, 3>{};
  cells_.build(req.frame, req.b_pos, periodic, req.r_max, req.planar, kXSplit);
  const std::size_t nb = cells_.size();
  if (nb == 0) return;
  sorted_key_.assign(nb + core::CellList::kPad, 0u);
  if (!req.b_key.empty())
    for (std::size_t m = 0; m < nb; ++m) sorted_key_[m] = req.b_key[cells_.items()[m]];

  const bool wide = req.bins >= (1ull << 31);
  Lanes L{};
  L.r_max = req.r_max;
  L.w = w;
  L.dump = wide ? 0u : static_cast<std::uint32_t>(req.bins);
  const double r = static_cast<double>(req.r_max);
  const double bound = r * r * 1.0001 + 1e-30;
  L.cut2 = bound < 3.0e38 ? static_cast<float>(bound) : INFINITY;
  Image mode = Image::None;
  if (req.pbc) {
    const float len[3] = {req.pbc->lx, req.pbc->ly, req.pbc->lz};
    // The reciprocal can differ from the quotient only where d / L lies on a
    // half-integer, that is where the image component is about L / 2; when
    // r_max stays well below every L / 2 such a pair is never counted.
    double mag = 0.0;
    for (std::uint32_t k : req.a_pos) {
      const core::Float4& p = req.frame[k];
      mag = std::max({mag, static_cast<double>(std::fabs(p.x)), static_cast<double>(std::fabs(p.y)),
                      static_cast<double>(std::fabs(p.z))});
    }
    for (std::size_t m = 0; m < nb; ++m)
      mag = std::max({mag, static_cast<double>(std::fabs(cells_.xs()[m])),
                      static_cast<double>(std::fabs(cells_.ys()[m])),
                      static_cast<double>(std::fabs(cells_.zs()[m]))});
    bool reciprocal_ok = std::isfinite(mag);
    for (int a = 0; a < (req.planar ? 2 : 3); ++a)
      if (len[a] != 0.0f && !(req.r_max <= 0.45f * len[a] && mag <= 1000.0 * len[a]))
        reciprocal_ok = false;
    mode = reciprocal_ok ? Image::Reciprocal : Image::Divide;
    L.lx = len[0] != 0.0f ? len[0] : (mode == Image::Divide ? 1.0f : 0.0f);
    L.ly = len[1] != 0.0f ? len[1] : (mode == Image::Divide ? 1.0f : 0.0f);
    L.lz = len[2] != 0.0f ? len[2] : (mode == Image::Divide ? 1.0f : 0.0f);
    L.mx = len[0] != 0.0f ? 1.0f : 0.0f;
    L.my = len[1] != 0.0f ? 1.0f : 0.0f;
    L.mz = len[2] != 0.0f ? 1.0f : 0.0f;
    L.ix = len[0] != 0.0f ? 1.0f / len[0] : 0.0f;
    L.iy = len[1] != 0.0f ? 1.0f / len[1] : 0.0f;
    L.iz = len[2] != 0.0f ? 1.0f / len[2] : 0.0f;
  }
  if (!wide) {
    const std::uint32_t* keys = sorted_key_.data();
    const bool filtered = !req.a_key.empty() || req.unique;
    const bool avx2 = pair_kernel_avx2();
    const std::size_t stride = hist.size();
    sub_.assign(4 * stride, 0u);
    auto go = [&]<Image M, bool Planar>() {
      if (filtered)
        walk_isa<M, Planar, true>(req, cells_, keys, L, avx2, sub_.data(), stride);
      else
        walk_isa<M, Planar, false>(req, cells_, keys, L, avx2, sub_.data(), stride);
    };
    switch (mode) {
      case Image::None:
        req.planar ? go.template operator()<Image::None, true>()
                   : go.template operator()<Image::None, false>();
        break;
      case Image::Divide:
        req.planar ? go.template operator()<Image::Divide, true>()
                   : go.template operator()<Image::Divide, false>();
        break;
      case Image::Reciprocal:
        req.planar ? go.template operator()<Image::Reciprocal, true>()
                   : go.template operator()<Image::Reciprocal, false>();
        break;
    }
    for (std::size_t k = 0; k < stride; ++k)
      hist[k] += sub_[k] + sub_[stride + k] + sub_[2 * stride + k] + sub_[3 * stride + k];
    return;
  }

  // Histograms too wide for 32-bit bin numbers: one pair at a time.
  const float* xs = cells_.xs();
  const float* ys = cells_.ys();
  const float* zs = cells_.zs();
  const std::uint32_t* items = cells_.items();
  const std::uint32_t* keys = sorted_key_.data();
  auto run = [&](const core::Float4& p, std::size_t b, std::size_t e, std::uint32_t skip,
                 std::uint32_t min_item, std::vector<std::uint64_t>& into) {
    for (std::size_t m = b; m < e; ++m) {
      if (keys[m] == skip || items[m] < min_item) continue;
      const float dist = scalar_distance(p, xs[m], ys[m], zs[m], req.pbc, req.planar);
      if (!(dist < req.r_max)) continue;
      const std::uint64_t k = saturating_bin(static_cast<double>(dist / w));
      if (k < req.bins) ++into[k];
    }
  };
  if (req.symmetric) {
    for (std::size_t i = 0; i < nb; ++i) {
      const core::Float4 p{xs[i], ys[i], zs[i], 0.0f};
      const std::uint32_t skip = req.a_key.empty() ? kNoKey : keys[i];
      cells_.for_each_half_range(
          i, [&](std::size_t b, std::size_t e) { run(p, b, e, skip, 0, hist); });
    }
    return;
  }
  for (std::size_t i = 0; i < req.a_pos.size(); ++i) {
    if (req.unique && i + 1 >= req.b_pos.size()) break;
    const core::Float4& p = req.frame[req.a_pos[i]];
    const std::uint32_t skip = req.a_key.empty() ? kNoKey : req.a_key[i];
    const std::uint32_t min_item = req.unique ? static_cast<std::uint32_t>(i + 1) : 0u;
    cells_.for_each_range(
        p, [&](std::size_t b, std::size_t e) { run(p, b, e, skip, min_item, hist); });
  }
}

}  // namespace sylo::engine::detail
