#include "sylo/engine/plans/analysis/pair_kernel.hpp"

#include <algorithm>
#include <array>
#include <cmath>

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

// Bins b-side points [b, e) against p; buf receives one bin (or dump) each.
// d = q - p, the image step and the norm follow the pair plans' arithmetic;
// the reciprocal form is only chosen where it cannot change a counted pair.
template <Image M, bool Planar>
void bin_range(const Lanes& L, const float* __restrict xs, const float* __restrict ys,
               const float* __restrict zs, const std::uint32_t* __restrict key,
               const std::uint32_t* __restrict item, std::size_t b, std::size_t e, float px, float py,
               float pz, std::uint32_t skip_key, std::uint32_t min_item,
               std::uint32_t* __restrict out) {
  const std::size_t n = e - b;
  xs += b;
  ys += b;
  zs += b;
  key += b;
  item += b;
  for (std::size_t m = 0; m < n; ++m) {
    float dx = xs[m] - px;
    float dy = ys[m] - py;
    float dz = zs[m] - pz;
    if constexpr (M == Image::Divide) {
      dx = dx - (L.lx * round_half_away(dx / L.lx)) * L.mx;
      dy = dy - (L.ly * round_half_away(dy / L.ly)) * L.my;
      if constexpr (!Planar) dz = dz - (L.lz * round_half_away(dz / L.lz)) * L.mz;
    } else if constexpr (M == Image::Reciprocal) {
      dx = dx - L.lx * round_half_away(dx * L.ix);
      dy = dy - L.ly * round_half_away(dy * L.iy);
      if constexpr (!Planar) dz = dz - L.lz * round_half_away(dz * L.iz);
    }
    float d2;
    if constexpr (Planar)
      d2 = dx * dx + dy * dy;
    else
      d2 = dx * dx + dy * dy + dz * dz;
    const float dist = std::sqrt(d2);
    const float q = dist / L.w;
    const bool ok = dist < L.r_max && q < 2147483648.0f && key[m] != skip_key && item[m] >= min_item;
    std::uint32_t k = static_cast<std::uint32_t>(static_cast<std::int32_t>(ok ? q : 0.0f));
    k = k < L.dump ? k : L.dump;
    out[m] = ok ? k : L.dump;
  }
}

using BinFn = void (*)(const Lanes&, const float*, const float*, const float*, const std::uint32_t*,
                       const std::uint32_t*, std::size_t, std::size_t, float, float, float,
                       std::uint32_t, std::uint32_t, std::uint32_t*);

BinFn pick(Image m, bool planar) {
  switch (m) {
    case Image::None: return planar ? &bin_range<Image::None, true> : &bin_range<Image::None, false>;
    case Image::Divide:
      return planar ? &bin_range<Image::Divide, true> : &bin_range<Image::Divide, false>;
    case Image::Reciprocal:
      return planar ? &bin_range<Image::Reciprocal, true> : &bin_range<Image::Reciprocal, false>;
  }
  return nullptr;
}

inline void tally(const std::uint32_t* buf, std::size_t n, std::uint64_t* hist, std::uint64_t weight) {
  for (std::size_t m = 0; m < n; ++m) hist[buf[m]] += weight;
}

// Exact scalar path for histograms too wide for 32-bit bin numbers.
float scalar_distance(const core::Float4& p, float qx, float qy, float qz, const PbcLengths* pbc,
                      bool planar) {
  core::Float4 q{qx, qy, qz, 0.0f};
  return pair_distance(p, q, pbc, planar);
}

}  // namespace

void PairHistogrammer::add(const PairHistRequest& req, std::vector<std::uint64_t>& hist,
                           std::vector<std::uint64_t>& hist_sym) {
  if (req.bins == 0 || !(req.r_max > 0.0f) || req.a_pos.empty() || req.b_pos.empty()) return;
  const float w = req.r_max / static_cast<float>(req.bins);

  const std::array<float, 3> periodic =
      req.pbc ? std::array<float, 3>{req.pbc->lx, req.pbc->ly, req.pbc->lz} : std::array<float, 3>{};
  cells_.build(req.frame, req.b_pos, periodic, req.r_max, req.planar);
  const std::size_t nb = cells_.size();
  if (nb == 0) return;
  sorted_key_.resize(nb);
  for (std::size_t m = 0; m < nb; ++m)
    sorted_key_[m] = req.b_key.empty() ? 0u : req.b_key[cells_.items()[m]];
  buf_.resize(nb);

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
  const BinFn fn = pick(mode, req.planar);
  const float* xs = cells_.xs();
  const float* ys = cells_.ys();
  const float* zs = cells_.zs();
  const std::uint32_t* items = cells_.items();
  const std::uint32_t* keys = sorted_key_.data();

  auto run = [&](const core::Float4& p, std::size_t b, std::size_t e, std::uint32_t skip,
                 std::uint32_t min_item, std::vector<std::uint64_t>& into, std::uint64_t weight) {
    if (!wide) {
      fn(L, xs, ys, zs, keys, items, b, e, p.x, p.y, p.z, skip, min_item, buf_.data());
      tally(buf_.data(), e - b, into.data(), weight);
      return;
    }
    for (std::size_t m = b; m < e; ++m) {
      if (keys[m] == skip || items[m] < min_item) continue;
      const float dist = scalar_distance(p, xs[m], ys[m], zs[m], req.pbc, req.planar);
      if (!(dist < req.r_max)) continue;
      const std::uint64_t k = saturating_bin(static_cast<double>(dist / w));
      if (k < req.bins) into[k] += weight;
    }
  };

  if (req.symmetric) {
    for (std::size_t i = 0; i < nb; ++i) {
      const core::Float4 p{xs[i], ys[i], zs[i], 0.0f};
      const std::uint32_t skip = req.a_key.empty() ? kNoKey : keys[i];
      cells_.for_each_range(p, [&](std::size_t b, std::size_t e) {
        b = std::max(b, i + 1);
        if (b < e) run(p, b, e, skip, 0, hist_sym, 1);
      });
    }
    return;
  }
  for (std::size_t i = 0; i < req.a_pos.size(); ++i) {
    const core::Float4& p = req.frame[req.a_pos[i]];
    const std::uint32_t skip = req.a_key.empty() ? kNoKey : req.a_key[i];
    const std::uint32_t min_item = req.unique ? static_cast<std::uint32_t>(i + 1) : 0u;
    if (req.unique && i + 1 >= req.b_pos.size()) break;
    cells_.for_each_range(p, [&](std::size_t b, std::size_t e) { run(p, b, e, skip, min_item, hist, 1); });
  }
}

}  // namespace sylo::engine::detail
