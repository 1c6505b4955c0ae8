#pragma once
// Exact cutoff neighbour search over a fixed point set: points sorted into a
// grid of cells (periodic or open per axis), queried for the ranges of the
// sorted arrays that hold every point within the cutoff of a query point.
// Cells are padded so that pairs a caller measures in 32-bit floats, with or
// without the orthorhombic minimum image, are never missed near the cutoff;
// ranges may hold farther points, which the caller's own test drops.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sylo/core/records.hpp"

namespace sylo::core {

class CellList {
 public:
  // Points are coords[index[k]]; k is reported as the point's item. Axis a
  // is periodic with length periodic[a] when that is positive and finite.
  // Points with a non-finite coordinate are left out: no finite distance
  // reaches them. With ignore_z, distances are taken in the xy plane.
  // x_split > 1 makes x cells that many times narrower: a query row is still
  // one contiguous range, but holds fewer points beyond the cutoff.
  void build(std::span<const Float4> coords, std::span<const std::uint32_t> index,
             const std::array<float, 3>& periodic, float cutoff, bool ignore_z = false,
             std::uint32_t x_split = 1);

  std::size_t size() const noexcept { return n_; }
  // Zero entries past size() in each sorted array, so that wide loads and
  // fixed-size copies may run over a range's end.
  static constexpr std::size_t kPad = 16;
  // Sorted by cell: raw coordinates and item numbers, kPad entries padded.
  const float* xs() const noexcept { return xs_.data(); }
  const float* ys() const noexcept { return ys_.data(); }
  const float* zs() const noexcept { return zs_.data(); }
  const std::uint32_t* items() const noexcept { return items_.data(); }
  // Sorted position of the point with item k, or size() when it was left out.
  std::size_t position_of(std::uint32_t item) const noexcept {
    return item < pos_of_item_.size() && pos_of_item_[item] != UINT32_MAX ? pos_of_item_[item] : n_;
  }

  // Calls f(begin, end) for disjoint ranges of sorted positions that
  // together hold every point within the cutoff of p; each point at most
  // once. A point with a non-finite coordinate gets no ranges.
  template <class F>
  void for_each_range(const Float4& p, F&& f) const;

  // Half shell for the list's own points: over i = 0 .. size()-1, the
  // ranges given for i hold every point j within the cutoff of point i
  // exactly once per unordered pair {i, j} (j != i).
  template <class F>
  void for_each_half_range(std::size_t i, F&& f) const;

  // The half shell in runs, for callers that test many points against one
  // candidate set: the list's points are taken in runs [i0, i1) of at most
  // `run` consecutive points of one cell row (same y and z cells).
  // shared(i0, i1, b, e) gets ranges holding, for every point of the run,
  // each point of the later rows of its half shell within the cutoff (they
  // may hold more); then own(i, b, e) gets, for each i of the run, the ranges
  // of its own row after i within the cutoff. Each unordered pair within the
  // cutoff is covered once. Returns false, calling nothing, where some axis
  // has no pruning; for_each_half_range serves those lists.
  template <class Shared, class Own>
  bool for_each_half_run(std::size_t run, Shared&& shared, Own&& own) const;

 private:
  struct Axis {
    std::uint32_t n = 1;  // cells
    std::int32_t h = 0;   // stencil half-width
    bool periodic = false;
    bool full = true;     // every cell is a neighbour: no pruning
    double length = 0.0;  // periodic length
    double origin = 0.0;  // open axes: lower bound
    double cs = 1.0;      // cell size
    double inv_cs = 1.0;
  };
  // Cell rows of the stencil around p; the row callback gets the row's
  // first cell index, the unwrapped x range [xlo, xhi] and the offsets.
  template <class Row>
  void for_each_row(const double* u, const std::int64_t* c, bool half, Row&& row) const;
  template <class F>
  void emit_row(std::size_t row, std::int64_t xlo, std::int64_t xhi, std::size_t clip_first,
                F& f) const;
  // Position of v along the axis (wrapped when periodic) and its cell;
  // false when v lies beyond reach of every cell of an open axis.
  bool locate(const Axis& ax, float v, double& u, std::int64_t& c) const noexcept;

  std::array<Axis, 3> axes_{};
  double cut_ = 0.0;
  std::size_t n_ = 0;
  bool any_full_ = true;
  std::vector<std::uint32_t> cell_start_;
  std::vector<float> xs_, ys_, zs_;
  std::vector<std::uint32_t> items_;
  std::vector<std::uint32_t> pos_of_item_;
  std::vector<std::uint32_t> cell_of_, fill_;  // scratch
};

inline bool CellList::locate(const Axis& ax, float v, double& u, std::int64_t& c) const noexcept {
  const double x = v;
  if (ax.periodic) {
    u = x - ax.length * std::floor(x / ax.length);
    if (!(u >= 0.0) || u >= ax.length) u = 0.0;
    c = static_cast<std::int64_t>(u / ax.cs);
    if (c >= static_cast<std::int64_t>(ax.n)) c = ax.n - 1;
    return true;
  }
  u = x - ax.origin;
  const double span = ax.cs * ax.n;
  if (u < -cut_ || u > span + cut_) return false;
  c = static_cast<std::int64_t>(std::floor(u / ax.cs));
  return true;
}

template <class Row>
void CellList::for_each_row(const double* u, const std::int64_t* c, bool half, Row&& row) const {
  const Axis& ax = axes_[0];
  const Axis& ay = axes_[1];
  const Axis& az = axes_[2];
  const double cut2 = cut_ * cut_;
  const std::uint32_t nx = ax.n, ny = ay.n;
  auto slab = [](const Axis& A, double ua, std::int64_t ca, std::int64_t o) {
    if (A.full || o == 0) return 0.0;
    return o > 0 ? static_cast<double>(ca + o) * A.cs - ua
                 : ua - static_cast<double>(ca + o + 1) * A.cs;
  };
  auto bounds = [](const Axis& A, std::int64_t ca, std::int64_t& lo, std::int64_t& hi) {
    if (A.full) {
      lo = 0;
      hi = static_cast<std::int64_t>(A.n) - 1;
      return;
    }
    lo = ca - A.h;
    hi = ca + A.h;
    if (!A.periodic) {
      if (lo < 0) lo = 0;
      if (hi > static_cast<std::int64_t>(A.n) - 1) hi = static_cast<std::int64_t>(A.n) - 1;
    }
  };
  auto wrap = [](const Axis& A, std::int64_t v) -> std::uint32_t {
    if (!A.periodic || A.full) return static_cast<std::uint32_t>(v);
    const std::int64_t n = A.n;
    // Stencil cells lie within one period of the range: no division needed.
    if (v >= 0 && v < n) return static_cast<std::uint32_t>(v);
    if (v < 0 && v >= -n) return static_cast<std::uint32_t>(v + n);
    if (v >= n && v < 2 * n) return static_cast<std::uint32_t>(v - n);
    std::int64_t r = v % n;
    if (r < 0) r += n;
    return static_cast<std::uint32_t>(r);
  };
  std::int64_t zlo, zhi, ylo, yhi;
  bounds(az, c[2], zlo, zhi);
  bounds(ay, c[1], ylo, yhi);
  if (half) {
    zlo = std::max(zlo, c[2]);
  }
  for (std::int64_t zz = zlo; zz <= zhi; ++zz) {
    const double dz = slab(az, u[2], c[2], zz - c[2]);
    const double dz2 = dz * dz;
    if (dz2 >= cut2) continue;
    const std::uint32_t cz = wrap(az, zz);
    const std::int64_t ystart = half && zz == c[2] ? std::max(ylo, c[1]) : ylo;
    for (std::int64_t yy = ystart; yy <= yhi; ++yy) {
      const double dy = slab(ay, u[1], c[1], yy - c[1]);
      const double rem2 = cut2 - dz2 - dy * dy;
      if (rem2 <= 0.0) continue;
      const std::uint32_t cy = wrap(ay, yy);
      const std::size_t first =
          static_cast<std::size_t>(nx) * (cy + static_cast<std::size_t>(ny) * cz);
      const bool centre_row = zz == c[2] && yy == c[1];
      if (ax.full) {
        row(first, std::int64_t{0}, static_cast<std::int64_t>(nx) - 1, centre_row);
        continue;
      }
      // Slightly widened so that rounding in the products never narrows it.
      const double rem = std::sqrt(rem2) * (1.0 + 1e-12) + 1e-12 * ax.cs;
      std::int64_t xlo = static_cast<std::int64_t>(std::floor((u[0] - rem) * ax.inv_cs));
      std::int64_t xhi = static_cast<std::int64_t>(std::floor((u[0] + rem) * ax.inv_cs));
      if (xlo < c[0] - ax.h) xlo = c[0] - ax.h;
      if (xhi > c[0] + ax.h) xhi = c[0] + ax.h;
      if (half && centre_row) xlo = c[0];
      if (!ax.periodic) {
        if (xlo < 0) xlo = 0;
        if (xhi > static_cast<std::int64_t>(nx) - 1) xhi = static_cast<std::int64_t>(nx) - 1;
      }
      if (xlo > xhi) continue;
      row(first, xlo, xhi, centre_row);
    }
  }
}

template <class F>
void CellList::emit_row(std::size_t row, std::int64_t xlo, std::int64_t xhi, std::size_t clip_first,
                        F& f) const {
  const std::int64_t nx = axes_[0].n;
  auto emit = [&](std::int64_t a, std::int64_t b, std::size_t clip) {
    std::size_t s = cell_start_[row + a];
    const std::size_t e = cell_start_[row + b + 1];
    if (s < clip) s = clip;
    if (s < e) f(s, e);
  };
  if (!axes_[0].periodic || axes_[0].full) {
    emit(xlo, xhi, clip_first);
  } else if (xlo < 0) {
    emit(xlo + nx, nx - 1, clip_first);
    emit(0, xhi, 0);
  } else if (xhi >= nx) {
    emit(xlo, nx - 1, clip_first);
    emit(0, xhi - nx, 0);
  } else {
    emit(xlo, xhi, clip_first);
  }
}

template <class F>
void CellList::for_each_range(const Float4& p, F&& f) const {
  if (n_ == 0) return;
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) return;
  double u[3];
  std::int64_t c[3];
  const float pv[3] = {p.x, p.y, p.z};
  for (int a = 0; a < 3; ++a)
    if (!locate(axes_[a], pv[a], u[a], c[a])) return;
  for_each_row(u, c, false, [&](std::size_t row, std::int64_t xlo, std::int64_t xhi, bool) {
    emit_row(row, xlo, xhi, 0, f);
  });
}

template <class F>
void CellList::for_each_half_range(std::size_t i, F&& f) const {
  if (i >= n_) return;
  const Float4 p{xs_[i], ys_[i], zs_[i], 0.0f};
  if (any_full_) {
    // Without unique stencil offsets: full search, later points only.
    for_each_range(p, [&](std::size_t b, std::size_t e) {
      if (b <= i) b = i + 1;
      if (b < e) f(b, e);
    });
    return;
  }
  double u[3];
  std::int64_t c[3];
  const float pv[3] = {p.x, p.y, p.z};
  // Stored points lie inside the grid; one that does not has no neighbours.
  for (int a = 0; a < 3; ++a)
    if (!locate(axes_[a], pv[a], u[a], c[a])) return;
  // Cells at offsets after (0, 0, 0) in (z, y, x) order, and the point's
  // own cell from the next point on.
  for_each_row(u, c, true, [&](std::size_t row, std::int64_t xlo, std::int64_t xhi, bool centre) {
    emit_row(row, xlo, xhi, centre ? i + 1 : 0, f);
  });
}

template <class Shared, class Own>
bool CellList::for_each_half_run(std::size_t run, Shared&& shared, Own&& own) const {
  if (any_full_ || n_ == 0) return false;
  if (run == 0) run = 1;
  const Axis& ax = axes_[0];
  const Axis& ay = axes_[1];
  const Axis& az = axes_[2];
  const double cut2 = cut_ * cut_;
  const std::int64_t nx = ax.n;
  // Distance from [lo, hi] to cell ca + o along an axis (0 for o == 0).
  auto slab = [](const Axis& A, double lo, double hi, std::int64_t ca, std::int64_t o) {
    if (o == 0) return 0.0;
    return o > 0 ? static_cast<double>(ca + o) * A.cs - hi
                 : lo - static_cast<double>(ca + o + 1) * A.cs;
  };
  auto wrap = [](const Axis& A, std::int64_t v) -> std::uint32_t {
    const std::int64_t n = A.n;
    if (v < 0) return static_cast<std::uint32_t>(v + n);
    if (v >= n) return static_cast<std::uint32_t>(v - n);
    return static_cast<std::uint32_t>(v);
  };
  const double pad_x = 1e-12 * ax.cs;
  for (std::uint32_t cz = 0; cz < az.n; ++cz)
    for (std::uint32_t cy = 0; cy < ay.n; ++cy) {
      const std::size_t row =
          static_cast<std::size_t>(nx) * (cy + static_cast<std::size_t>(ay.n) * cz);
      const std::size_t row_end = cell_start_[row + nx];
      for (std::size_t i0 = cell_start_[row]; i0 < row_end; i0 += run) {
        const std::size_t i1 = std::min(i0 + run, row_end);
        // The run's extent along each axis, in the same frame as its cells.
        double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
        std::int64_t cxlo = INT64_MAX, cxhi = INT64_MIN;
        for (std::size_t i = i0; i < i1; ++i) {
          const float pv[3] = {xs_[i], ys_[i], zs_[i]};
          for (int a = 0; a < 3; ++a) {
            double u = 0.0;
            std::int64_t c = 0;
            locate(axes_[a], pv[a], u, c);
            lo[a] = std::min(lo[a], u);
            hi[a] = std::max(hi[a], u);
            if (a == 0) {
              cxlo = std::min(cxlo, c);
              cxhi = std::max(cxhi, c);
            }
          }
        }
        auto to_shared = [&](std::size_t b, std::size_t e) { shared(i0, i1, b, e); };
        const std::int64_t c2 = cz, c1 = cy;
        std::int64_t zhi = c2 + az.h;
        if (!az.periodic) zhi = std::min<std::int64_t>(zhi, az.n - 1);
        for (std::int64_t zz = c2; zz <= zhi; ++zz) {
          const double dz = slab(az, lo[2], hi[2], c2, zz - c2);
          const double dz2 = dz * dz;
          if (dz2 >= cut2) continue;
          const std::uint32_t wz = az.periodic ? wrap(az, zz) : static_cast<std::uint32_t>(zz);
          std::int64_t ylo = zz == c2 ? c1 + 1 : c1 - ay.h;
          std::int64_t yhi = c1 + ay.h;
          if (!ay.periodic) {
            ylo = std::max<std::int64_t>(ylo, 0);
            yhi = std::min<std::int64_t>(yhi, ay.n - 1);
          }
          for (std::int64_t yy = ylo; yy <= yhi; ++yy) {
            const double dy = slab(ay, lo[1], hi[1], c1, yy - c1);
            const double rem2 = cut2 - dz2 - dy * dy;
            if (rem2 <= 0.0) continue;
            const std::uint32_t wy = ay.periodic ? wrap(ay, yy) : static_cast<std::uint32_t>(yy);
            const std::size_t first =
                static_cast<std::size_t>(nx) * (wy + static_cast<std::size_t>(ay.n) * wz);
            const double rem = std::sqrt(rem2) * (1.0 + 1e-12) + pad_x;
            std::int64_t xlo = static_cast<std::int64_t>(std::floor((lo[0] - rem) * ax.inv_cs));
            std::int64_t xhi = static_cast<std::int64_t>(std::floor((hi[0] + rem) * ax.inv_cs));
            xlo = std::max(xlo, cxlo - ax.h);
            xhi = std::min(xhi, cxhi + ax.h);
            if (!ax.periodic) {
              xlo = std::max<std::int64_t>(xlo, 0);
              xhi = std::min<std::int64_t>(xhi, nx - 1);
            } else if (xhi - xlo + 1 >= nx) {
              xlo = 0;
              xhi = nx - 1;
            }
            if (xlo > xhi) continue;
            emit_row(first, xlo, xhi, 0, to_shared);
          }
        }
        // Own row: as the half shell takes it, the point's cell from the
        // next point on and the cells after it.
        for (std::size_t i = i0; i < i1; ++i) {
          double u = 0.0;
          std::int64_t c0 = 0;
          locate(ax, xs_[i], u, c0);
          const double rem = std::sqrt(cut2) * (1.0 + 1e-12) + pad_x;
          std::int64_t xhi = static_cast<std::int64_t>(std::floor((u + rem) * ax.inv_cs));
          xhi = std::min(xhi, c0 + ax.h);
          if (!ax.periodic) xhi = std::min<std::int64_t>(xhi, nx - 1);
          if (c0 > xhi) continue;
          auto to_own = [&](std::size_t b, std::size_t e) { own(i, b, e); };
          emit_row(row, c0, xhi, i + 1, to_own);
        }
      }
    }
  return true;
}

}  // namespace sylo::core
