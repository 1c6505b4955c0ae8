#include "sylo/engine/plans/analysis/pair_kernel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include <smmintrin.h>

namespace sylo::engine::detail {

namespace {

enum class Image { None, Divide, Reciprocal };

struct Lanes {
  float r_max, w;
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
// read past its end; those lanes are masked off.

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

template <Image M, bool Planar, bool Filtered>
class Binner {
public:
  Binner(const Lanes& L, std::uint64_t* hist, std::uint64_t weight)
      : lx_(_mm_set1_ps(L.lx)), ly_(_mm_set1_ps(L.ly)), lz_(_mm_set1_ps(L.lz)), mx_(_mm_set1_ps(L.mx)),
        my_(_mm_set1_ps(L.my)), mz_(_mm_set1_ps(L.mz)), ix_(_mm_set1_ps(L.ix)), iy_(_mm_set1_ps(L.iy)),
        iz_(_mm_set1_ps(L.iz)), L_(L), hist_(hist), weight_(weight) {
    // Every d^2 whose root falls below r_max lies below this bound.
    const double r = static_cast<double>(L.r_max);
    const double bound = r * r * 1.0001 + 1e-30;
    cut2_ = _mm_set1_ps(bound < 3.0e38 ? static_cast<float>(bound) : INFINITY);
  }
  Binner(const Binner&) = delete;
  Binner& operator=(const Binner&) = delete;
  ~Binner() { flush(); }

  void range(const float* __restrict xs, const float* __restrict ys, const float* __restrict zs,
             const std::uint32_t* __restrict key, const std::uint32_t* __restrict item, std::size_t b,
             std::size_t e, const core::Float4& p, std::uint32_t skip_key, std::uint32_t min_item) {
    const __m128 vpx = _mm_set1_ps(p.x), vpy = _mm_set1_ps(p.y), vpz = _mm_set1_ps(p.z);
    const __m128i skip = _mm_set1_epi32(static_cast<int>(skip_key));
    const __m128i minv = _mm_set1_epi32(static_cast<int>(min_item));
    for (std::size_t m = b; m < e; m += 4) {
      if (n_ + 4 > kBuf) flush();
      __m128 dx = _mm_sub_ps(_mm_loadu_ps(xs + m), vpx);
      __m128 dy = _mm_sub_ps(_mm_loadu_ps(ys + m), vpy);
      __m128 dz = _mm_sub_ps(_mm_loadu_ps(zs + m), vpz);
      if constexpr (M == Image::Divide) {
        dx = _mm_sub_ps(dx, _mm_mul_ps(_mm_mul_ps(lx_, round_half_away4(_mm_div_ps(dx, lx_))), mx_));
        dy = _mm_sub_ps(dy, _mm_mul_ps(_mm_mul_ps(ly_, round_half_away4(_mm_div_ps(dy, ly_))), my_));
        if constexpr (!Planar)
          dz = _mm_sub_ps(dz, _mm_mul_ps(_mm_mul_ps(lz_, round_half_away4(_mm_div_ps(dz, lz_))), mz_));
      } else if constexpr (M == Image::Reciprocal) {
        // Where this rounding can differ from the quotient's (d / L on a
        // half-integer) the component is L / 2, beyond r_max: dropped either way.
        constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
        dx = _mm_sub_ps(dx, _mm_mul_ps(lx_, _mm_round_ps(_mm_mul_ps(dx, ix_), kNearest)));
        dy = _mm_sub_ps(dy, _mm_mul_ps(ly_, _mm_round_ps(_mm_mul_ps(dy, iy_), kNearest)));
        if constexpr (!Planar) dz = _mm_sub_ps(dz, _mm_mul_ps(lz_, _mm_round_ps(_mm_mul_ps(dz, iz_), kNearest)));
      }
      __m128 d2 = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy));
      if constexpr (!Planar) d2 = _mm_add_ps(d2, _mm_mul_ps(dz, dz));
      __m128i ok = _mm_castps_si128(_mm_cmplt_ps(d2, cut2_));
      if constexpr (Filtered) {
        const __m128i k4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + m));
        const __m128i it = _mm_loadu_si128(reinterpret_cast<const __m128i*>(item + m));
        ok = _mm_andnot_si128(_mm_cmpeq_epi32(k4, skip), ok);
        ok = _mm_and_si128(ok, _mm_cmpeq_epi32(_mm_max_epu32(it, minv), it));
      }
      // Lanes past the range's end are dropped.
      const int tail = e - m >= 4 ? 15 : (1 << (e - m)) - 1;
      const int mask = _mm_movemask_ps(_mm_castsi128_ps(ok)) & tail;
      const __m128i packed = _mm_shuffle_epi8(_mm_castps_si128(d2),
                                              _mm_load_si128(reinterpret_cast<const __m128i*>(kPack.t[mask])));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(buf_ + n_), packed);
      n_ += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(mask)));
    }
  }

  void flush() {
    const __m128 rmax = _mm_set1_ps(L_.r_max), w = _mm_set1_ps(L_.w), big = _mm_set1_ps(2147483648.0f);
    const __m128i dump = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(L_.dump)), _mm_setr_epi32(0, 1, 2, 3));
    for (std::size_t t = 0; t < n_; t += 4) {
      const __m128 d2 = _mm_castsi128_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(buf_ + t)));
      const __m128 dist = _mm_sqrt_ps(d2);
      const __m128 q = _mm_div_ps(dist, w);
      const __m128i ok = _mm_castps_si128(_mm_and_ps(_mm_cmplt_ps(dist, rmax), _mm_cmplt_ps(q, big)));
      const __m128i bin = _mm_min_epu32(_mm_cvttps_epi32(q), dump);
      _mm_store_si128(reinterpret_cast<__m128i*>(bins_ + t), _mm_blendv_epi8(dump, bin, ok));
    }
    for (std::size_t t = 0; t < n_; ++t) hist_[bins_[t]] += weight_;
    n_ = 0;
  }

private:
  static constexpr std::size_t kBuf = 2048;
  __m128 lx_, ly_, lz_, mx_, my_, mz_, ix_, iy_, iz_, cut2_;
  Lanes L_;
  std::uint64_t* hist_;
  std::uint64_t weight_;
  std::size_t n_ = 0;
  alignas(16) float buf_[kBuf + 4]{};
  alignas(16) std::uint32_t bins_[kBuf + 4]{};
};

// The frame's pairs for one image mode: symmetric requests walk the half
// shell of the cell list, others query it from each a-side point.
template <Image M, bool Planar, bool Filtered>
void walk(const PairHistRequest& req, const core::CellList& cells, const std::uint32_t* keys, const Lanes& L,
          std::vector<std::uint64_t>& hist) {
  const float* xs = cells.xs();
  const float* ys = cells.ys();
  const float* zs = cells.zs();
  const std::uint32_t* items = cells.items();
  if (req.symmetric) {
    auto bin = std::make_unique<Binner<M, Planar, Filtered>>(L, hist.data(), 1);
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const core::Float4 p{xs[i], ys[i], zs[i], 0.0f};
      const std::uint32_t skip = req.a_key.empty() ? kNoKey : keys[i];
      cells.for_each_half_range(
          i, [&](std::size_t b, std::size_t e) { bin->range(xs, ys, zs, keys, items, b, e, p, skip, 0); });
    }
    return;
  }
  auto bin = std::make_unique<Binner<M, Planar, Filtered>>(L, hist.data(), 1);
  for (std::size_t i = 0; i < req.a_pos.size(); ++i) {
    if (req.unique && i + 1 >= req.b_pos.size()) break;
    const core::Float4& p = req.frame[req.a_pos[i]];
    const std::uint32_t skip = req.a_key.empty() ? kNoKey : req.a_key[i];
    const std::uint32_t min_item = req.unique ? static_cast<std::uint32_t>(i + 1) : 0u;
    cells.for_each_range(
        p, [&](std::size_t b, std::size_t e) { bin->range(xs, ys, zs, keys, items, b, e, p, skip, min_item); });
  }
}

// Exact scalar path for histograms too wide for 32-bit bin numbers.
float scalar_distance(const core::Float4& p, float qx, float qy, float qz, const PbcLengths* pbc,
                      bool planar) {
  core::Float4 q{qx, qy, qz, 0.0f};
  return pair_distance(p, q, pbc, planar);
}

}  // namespace

void PairHistogrammer::add(const PairHistRequest& req, std::vector<std::uint64_t>& hist) {
  if (req.bins == 0 || !(req.r_max > 0.0f) || req.a_pos.empty() || req.b_pos.empty()) return;
  const float w = req.r_max / static_cast<float>(req.bins);

  const std::array<float, 3> periodic =
      req.pbc ? std::array<float, 3>{req.pbc->lx, req.pbc->ly, req.pbc->lz} : std::array<float, 3>{};
  cells_.build(req.frame, req.b_pos, periodic, req.r_max, req.planar);
  const std::size_t nb = cells_.size();
  if (nb == 0) return;
  sorted_key_.assign(nb + 4, 0u);
  if (!req.b_key.empty())
    for (std::size_t m = 0; m < nb; ++m) sorted_key_[m] = req.b_key[cells_.items()[m]];

  const bool wide = req.bins >= (1ull << 31);
  Lanes L{};
  L.r_max = req.r_max;
  L.w = w;
  L.dump = wide ? 0u : static_cast<std::uint32_t>(req.bins);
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
      if (len[a] != 0.0f && !(req.r_max <= 0.45f * len[a] && mag <= 1000.0 * len[a])) reciprocal_ok = false;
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
    auto go = [&]<Image M, bool Planar>() {
      if (filtered)
        walk<M, Planar, true>(req, cells_, keys, L, hist);
      else
        walk<M, Planar, false>(req, cells_, keys, L, hist);
    };
    switch (mode) {
      case Image::None:
        return req.planar ? go.template operator()<Image::None, true>() : go.template operator()<Image::None, false>();
      case Image::Divide:
        return req.planar ? go.template operator()<Image::Divide, true>()
                          : go.template operator()<Image::Divide, false>();
      case Image::Reciprocal:
        return req.planar ? go.template operator()<Image::Reciprocal, true>()
                          : go.template operator()<Image::Reciprocal, false>();
    }
    return;
  }

  // Histograms too wide for 32-bit bin numbers: one pair at a time.
  const float* xs = cells_.xs();
  const float* ys = cells_.ys();
  const float* zs = cells_.zs();
  const std::uint32_t* items = cells_.items();
  const std::uint32_t* keys = sorted_key_.data();
  auto run = [&](const core::Float4& p, std::size_t b, std::size_t e, std::uint32_t skip, std::uint32_t min_item,
                 std::vector<std::uint64_t>& into) {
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
      cells_.for_each_half_range(i, [&](std::size_t b, std::size_t e) { run(p, b, e, skip, 0, hist); });
    }
    return;
  }
  for (std::size_t i = 0; i < req.a_pos.size(); ++i) {
    if (req.unique && i + 1 >= req.b_pos.size()) break;
    const core::Float4& p = req.frame[req.a_pos[i]];
    const std::uint32_t skip = req.a_key.empty() ? kNoKey : req.a_key[i];
    const std::uint32_t min_item = req.unique ? static_cast<std::uint32_t>(i + 1) : 0u;
    cells_.for_each_range(p, [&](std::size_t b, std::size_t e) { run(p, b, e, skip, min_item, hist); });
  }
}

}  // namespace sylo::engine::detail
