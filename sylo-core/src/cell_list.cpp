/*
 * Sorts a chosen set of points into a grid of cells, so that the points of one cell lie next to
 * each other in memory. One pass finds the bounds, a loop picks cell widths from the padded
 * cutoff, and a counting sort lays out coordinates and item numbers by cell. Points with a
 * non-finite coordinate get no cell. Each build replaces the results of the last.
 */
#include "sylo/core/cell_list.hpp"

#include <algorithm>
#include <limits>

namespace sylo::core {

namespace {
bool finite3(const Float4& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}
}  // namespace

// Every entry of index must be below coords.size(), which is not checked here. Items are positions
// in index, not in coords, so an atom listed twice is stored twice. A periodic length that is
// zero, negative or not finite leaves its axis open.
void CellList::build(std::span<const Float4> coords, std::span<const std::uint32_t> index,
                     const std::array<float, 3>& periodic, float cutoff, bool ignore_z,
                     std::uint32_t x_split) {
  n_ = 0;
  pos_of_item_.assign(index.size(), UINT32_MAX);

  // Bounds of the finite points, and the largest magnitude (for the padding).
  double lo[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                  std::numeric_limits<double>::infinity()};
  double hi[3] = {-lo[0], -lo[1], -lo[2]};
  double mag = 0.0;
  std::size_t n_finite = 0;
  for (std::uint32_t k : index) {
    const Float4& p = coords[k];
    if (!finite3(p)) continue;
    ++n_finite;
    const double v[3] = {p.x, p.y, p.z};
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], v[a]);
      hi[a] = std::max(hi[a], v[a]);
      mag = std::max(mag, std::fabs(v[a]));
    }
  }
  double max_len = 0.0;
  for (float l : periodic)
    if (l > 0.0f && std::isfinite(l)) max_len = std::max(max_len, static_cast<double>(l));

  // Padding: a 32-bit difference, image shift and norm are each off by a few
  // units in the last place of the magnitudes involved.
  const double c = cutoff;
  cut_ = c * (1.0 + 1e-5) + 4e-6 * (mag + max_len) + 1e-30;
  const bool bounded = std::isfinite(cut_) && cut_ > 0.0;

  // Cells about half a cutoff wide (stencil of two cells each way), coarser
  // when the grid would hold many more cells than points.
  const double split = std::max<std::uint32_t>(x_split, 1u);
  const double cap = std::max<double>(64.0, 2.0 * static_cast<double>(n_finite)) * split;
  double cs_min = bounded ? cut_ / 2.0 : 0.0;
  // Widths grow until the grid fits the cap: 16000 cells for 1000 points (cap 2000 at x_split 1)
  // widen by cbrt(8) = 2. The least factor of 1.25 keeps the loop moving when the excess is small.
  for (int attempt = 0; attempt < 64; ++attempt) {
    double total = 1.0;
    for (int a = 0; a < 3; ++a) {
      Axis& A = axes_[a];
      A = Axis{};
      const float len = periodic[a];
      A.periodic = len > 0.0f && std::isfinite(len);
      if (A.periodic) A.length = len;
      if (!bounded || (a == 2 && ignore_z)) {
        A.n = 1;
        A.cs = A.periodic ? A.length : std::max(1.0, hi[a] - lo[a]);
        A.origin = n_finite ? lo[a] : 0.0;
        A.full = true;
        continue;
      }
      const double cs_axis = a == 0 ? cs_min / split : cs_min;
      if (A.periodic) {
        const double n = std::floor(A.length / cs_axis);
        A.n = static_cast<std::uint32_t>(std::clamp(n, 1.0, 1048576.0));
        A.cs = A.length / A.n;
      } else {
        const double extent = n_finite ? hi[a] - lo[a] : 0.0;
        // The added cell takes the point at the upper bound: an extent of 12 at width 5 gives 3
        // cells.
        const double n = std::floor(extent / cs_axis) + 1.0;
        A.n = static_cast<std::uint32_t>(std::clamp(n, 1.0, 1048576.0));
        A.cs = cs_axis;
        A.origin = n_finite ? lo[a] : 0.0;
      }
      A.h = static_cast<std::int32_t>(std::ceil(cut_ / A.cs));
      if (A.h < 1) A.h = 1;
      // Where the 2h + 1 cells of the stencil would cover the axis, one cell replaces them, as
      // wrapping could otherwise meet a cell twice. With a cutoff of about 10, a periodic length
      // of 30 gives 5 cells and h = 2, so it collapses; a length of 40 gives 7 and stays divided.
      A.full = 2.0 * A.h + 1.0 >= A.n;
      if (A.full && A.periodic) {
        A.n = 1;
        A.cs = A.length;
      } else if (A.full) {
        A.n = 1;
        A.cs = std::max({cs_min, n_finite ? hi[a] - lo[a] : 0.0, 1e-30});
      }
      total *= A.n;
    }
    if (total <= cap || !bounded) break;
    cs_min *= std::max(1.25, std::cbrt(total / cap));
  }

  any_full_ = false;
  for (Axis& A : axes_) {
    A.inv_cs = 1.0 / A.cs;
    any_full_ = any_full_ || A.full;
  }

  // Counting sort of the finite points by cell, x fastest.
  const std::size_t ncells = static_cast<std::size_t>(axes_[0].n) * axes_[1].n * axes_[2].n;
  cell_start_.assign(ncells + 1, 0);
  cell_of_.assign(index.size(), UINT32_MAX);
  for (std::size_t k = 0; k < index.size(); ++k) {
    const Float4& p = coords[index[k]];
    if (!finite3(p)) continue;
    const float pv[3] = {p.x, p.y, p.z};
    std::size_t cell[3];
    for (int a = 0; a < 3; ++a) {
      double u = 0.0;
      std::int64_t ci = 0;
      locate(axes_[a], pv[a], u, ci);
      if (ci < 0) ci = 0;
      if (ci >= static_cast<std::int64_t>(axes_[a].n)) ci = axes_[a].n - 1;
      cell[a] = static_cast<std::size_t>(ci);
    }
    const std::size_t id = cell[0] + axes_[0].n * (cell[1] + axes_[1].n * cell[2]);
    cell_of_[k] = static_cast<std::uint32_t>(id);
    ++cell_start_[id + 1];
  }
  // Counts of 2, 0 and 3 become starts 0, 2, 2, 5: cell i owns the slots from cell_start_[i] up to
  // cell_start_[i + 1].
  for (std::size_t i = 0; i < ncells; ++i) cell_start_[i + 1] += cell_start_[i];
  n_ = n_finite;
  xs_.assign(n_finite + kPad, 0.0f);
  ys_.assign(n_finite + kPad, 0.0f);
  zs_.assign(n_finite + kPad, 0.0f);
  items_.assign(n_finite + kPad, 0u);
  // The cursors advance as points are placed, so they are a copy and cell_start_ keeps the starts.
  fill_.assign(cell_start_.begin(), cell_start_.end() - 1);
  auto& fill = fill_;
  for (std::size_t k = 0; k < index.size(); ++k) {
    if (cell_of_[k] == UINT32_MAX) continue;
    const std::uint32_t at = fill[cell_of_[k]]++;
    const Float4& p = coords[index[k]];
    xs_[at] = p.x;
    ys_[at] = p.y;
    zs_[at] = p.z;
    items_[at] = static_cast<std::uint32_t>(k);
    pos_of_item_[k] = at;
  }
}

}  // namespace sylo::core
