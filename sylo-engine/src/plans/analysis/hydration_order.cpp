/*
 * Scores how close each selected atom's four nearest selected neighbours come to a regular
 * tetrahedron, and averages the two scores, sg and sk, on a 3D grid and over the run. init checks
 * the settings and clears state; the first frame that finds no grid makes process_chunk call
 * layout, which fixes the grid later frames add to. With both sgang values set, each full block of
 * tblock frames ends in close_block, which picks two positions per grid column. finalize turns
 * sums into means, while take_partial and absorb_partial carry raw sums between plans so a run can
 * be split and rejoined in order.
 */
#include "sylo/engine/plans/analysis/hydration_order.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "sylo/core/box.hpp"
#include "sylo/engine/plans/analysis/profiles.hpp"
#include "plan_math.hpp"

namespace sylo::engine {

namespace {
using core::traj_fail;
using core::TrajError;
using core::Vec3d;

using detail::box_diagonal;
using detail::finite_positive;

// Round half away from zero to a signed integer, saturating; NaN gives 0.
std::int64_t round_signed(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= 9.2e18) return INT64_MAX;
  if (r <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(r);
}

// Gives the two axes other than axis in rising order, so axis 1 yields {0, 2}. close_block and
// finalize share it, which keeps the order of the interface lists in step with the reported
// plane_axes.
std::array<std::uint64_t, 2> plane_of(std::uint64_t axis) {
  return axis == 0   ? std::array<std::uint64_t, 2>{1, 2}
         : axis == 1 ? std::array<std::uint64_t, 2>{0, 2}
                     : std::array<std::uint64_t, 2>{0, 1};
}
}  // namespace

// Both results are 0 for a regular tetrahedron with equal arms. sg depends only on the directions
// of the four vectors, sk only on their lengths.
std::array<double, 2> tetrahedral_order(const std::array<Vec3d, 4>& d) {
  std::array<Vec3d, 4> u{};
  std::array<double, 4> r{};
  for (int k = 0; k < 4; ++k) {
    r[k] = std::sqrt(d[k][0] * d[k][0] + d[k][1] * d[k][1] + d[k][2] * d[k][2]);
    if (r[k] > 0.0)
      for (int c = 0; c < 3; ++c) u[k][c] = d[k][c] / r[k];
  }
  double sg = 0.0;
  for (int j = 0; j < 4; ++j)
    for (int k = j + 1; k < 4; ++k) {
      const double c = u[j][0] * u[k][0] + u[j][1] * u[k][1] + u[j][2] * u[k][2] + 1.0 / 3.0;
      sg += c * c;
    }
  // Two arms of a regular tetrahedron meet at cosine -1/3, so an ideal pair adds nothing. With all
  // four arms parallel, each of the six pairs adds (4/3)^2 = 16/9, the sum is 32/3, and the factor
  // scales that to 1.
  sg *= 3.0 / 32.0;
  const double mean = (r[0] + r[1] + r[2] + r[3]) / 4.0;
  double sk = 0.0;
  if (mean != 0.0) {
    for (double x : r) sk += (x - mean) * (x - mean);
    // Dividing by the squared mean makes sk independent of units. Lengths {1, 1, 1, 3} have mean
    // 1.5 and squared deviations summing to 3, so sk = 3 / 27, about 0.11.
    sk /= 12.0 * mean * mean;
  }
  return {sg, sk};
}

core::TrajResult<void> HydrationOrderPlan::init(const core::System& sys, Device) {
  if (axis >= 3) return traj_fail(TrajError::parse("hydorder axis must be 0, 1, or 2"));
  if (!finite_positive(bin))
    return traj_fail(TrajError::parse("hydorder bin must be finite and > 0"));
  if (!finite_positive(length_scale))
    return traj_fail(TrajError::parse("hydorder length_scale must be finite and > 0"));
  if (tblock == 0) return traj_fail(TrajError::parse("hydorder tblock must be > 0"));
  // Four neighbours plus the atom itself make five, so the search in process_chunk can fill its
  // four slots.
  if (selection.size() < 5)
    return traj_fail(TrajError::mismatch("hydorder requires at least 5 selected atoms"));
  if (sgang1.has_value() != sgang2.has_value() ||
      (sgang1 && (!std::isfinite(*sgang1) || !std::isfinite(*sgang2))))
    return traj_fail(TrajError::parse(
        "hydorder requires both sgang1 and sgang2 to enable interface extraction"));
  for (std::uint32_t i : selection.view())
    if (i >= sys.n_atoms())
      return traj_fail(TrajError::mismatch("hydorder selected atom index out of bounds"));
  initialized = used_box = false;
  dims = {};
  origin = {};
  sg_sum.clear();
  sk_sum.clear();
  block_sg.clear();
  counts.clear();
  sg_total = sk_total = 0.0;
  count_total = n_frames = block_frames = interface_blocks = 0;
  interface_lower.clear();
  interface_upper.clear();
  return {};
}

// Fixes origin, dims and the zeroed arrays once for the run. With a box the grid starts at 0 and
// spans the scaled box; without one it spans the selected atoms of the given frame. initialized is
// set last, so a failed layout is not taken for a finished one.
core::TrajResult<void> HydrationOrderPlan::layout(std::span<const core::Float4> frame,
                                                  const core::FrameBox& box) {
  if (auto diag = box_diagonal(box)) {
    used_box = true;
    origin = {};
    for (int k = 0; k < 3; ++k) {
      const double len = (*diag)[k] * length_scale;
      if (!finite_positive(len))
        return traj_fail(TrajError::mismatch("hydorder requires positive spatial extent"));
      dims[k] = bin_count_of(len / bin);
    }
  } else {
    for (int k = 0; k < 3; ++k) {
      double lo = std::numeric_limits<double>::infinity(), hi = -lo;
      for (std::uint32_t i : selection.view()) {
        const double v = (k == 0 ? frame[i].x : k == 1 ? frame[i].y : frame[i].z) * length_scale;
        if (std::isnan(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      if (!std::isfinite(lo) || !std::isfinite(hi))
        return traj_fail(TrajError::mismatch("hydorder could not determine spatial bounds"));
      // Atoms that all share one coordinate give no extent, so one bin width stands in for it.
      const double extent = hi <= lo ? bin : hi - lo;
      if (!finite_positive(extent))
        return traj_fail(TrajError::mismatch("hydorder requires positive spatial extent"));
      dims[k] = bin_count_of(extent / bin);
      origin[k] = lo;
    }
  }
  // Two 64-bit sums and a count per cell, their 32-bit means and a copy of
  // the counts in the output; with interfaces a block sum and a frame's sum
  // and count besides.
  const std::uint64_t cell_bytes = interfaces_on() ? 64 : 40;
  if (auto r = check_grid_size("hydorder grid", {dims[0], dims[1], dims[2]}, cell_bytes); !r)
    return r;
  const std::uint64_t cells = dims[0] * dims[1] * dims[2];
  sg_sum.assign(static_cast<std::size_t>(cells), 0.0);
  sk_sum.assign(static_cast<std::size_t>(cells), 0.0);
  counts.assign(static_cast<std::size_t>(cells), 0);
  if (interfaces_on()) block_sg.assign(static_cast<std::size_t>(cells), 0.0);
  initialized = true;
  return {};
}

// Reduces a full block to one lower and one upper position per column along axis. Within a block's
// entries, column (a, b) sits at a * dims[plane[1]] + b. Both sgang values must be set, since they
// are dereferenced without a check.
void HydrationOrderPlan::close_block() {
  const double t = (*sgang1 + *sgang2) / 2.0;
  const auto plane = plane_of(axis);
  const std::uint64_t v = dims[axis];
  // The column is split at its middle: 5 cells give 0..1 below and 2..4 above. A single cell
  // belongs to the lower half, and the empty upper half then falls back to h - 1 = 0.
  const std::uint64_t h = v == 1 ? 1 : v / 2;
  std::vector<std::pair<double, std::uint64_t>> cand;
  auto cell = [&](std::uint64_t a, std::uint64_t b, std::uint64_t k) {
    std::array<std::uint64_t, 3> c{};
    c[plane[0]] = a;
    c[plane[1]] = b;
    c[axis] = k;
    // Axis 2 varies fastest; this must match the index formed in process_chunk, which fills
    // block_sg.
    return c[2] + dims[2] * (c[1] + dims[1] * c[0]);
  };
  const double base = origin[axis];
  for (std::uint64_t a = 0; a < dims[plane[0]]; ++a)
    for (std::uint64_t b = 0; b < dims[plane[1]]; ++b) {
      cand.clear();
      for (std::uint64_t k = 0; k < h && k < v; ++k) cand.emplace_back(block_sg[cell(a, b, k)], k);
      std::stable_sort(cand.begin(), cand.end(),
                       [](const auto& x, const auto& y) { return x.first < y.first; });
      // The smallest value is the fallback when nothing is at or below t. Otherwise the last match
      // wins, that is the largest value not above t: with t = 0.1 and cells {0.02, 0.08, 0.3},
      // cell 1 is chosen and stored as base + 1.5 * bin. The stable sort keeps equal values in
      // grid order, so the higher cell wins a tie.
      std::uint64_t lower_k = cand.empty() ? 0 : cand.front().second;
      for (const auto& c : cand)
        if (c.first <= t) lower_k = c.second;
      interface_lower.push_back(
          static_cast<float>(base + (static_cast<double>(lower_k) + 0.5) * bin));
      cand.clear();
      for (std::uint64_t k = h; k < v; ++k) cand.emplace_back(block_sg[cell(a, b, k)], k);
      std::stable_sort(cand.begin(), cand.end(),
                       [](const auto& x, const auto& y) { return x.first > y.first; });
      // Mirrors the lower search: in descending order the last match is the smallest value still
      // at or above t. Values {0.4, 0.15, 0.05} with t = 0.1 select 0.15; if all lie below t, the
      // largest is taken.
      std::uint64_t upper_k = cand.empty() ? h - 1 : cand.front().second;
      for (const auto& c : cand)
        if (c.first >= t) upper_k = c.second;
      interface_upper.push_back(
          static_cast<float>(base + (static_cast<double>(upper_k) + 0.5) * bin));
    }
  ++interface_blocks;
  std::fill(block_sg.begin(), block_sg.end(), 0.0);
  block_frames = 0;
}

// Tests all pairs of selected atoms in each frame, so the cost grows with the square of the
// selection. Block state lives in the plan, so a block may start in one chunk and end in another.
core::TrajResult<void> HydrationOrderPlan::process_chunk(const core::FrameChunk& chunk,
                                                         const core::System&, Device) {
  const auto idx = selection.view();
  const double s = length_scale;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto frame = chunk.frame_coords(f);
    const core::FrameBox box = chunk.frame_box(f);
    if (!initialized) {
      if (auto r = layout_frame ? layout(layout_frame->frame_coords(0), layout_frame->frame_box(0))
                                : layout(frame, box);
          !r)
        return r;
    } else if (used_box && !box_diagonal(box)) {
      return traj_fail(TrajError::mismatch(
          "hydorder requires box metadata on every frame once initialized from a box"));
    }
    const auto diag = box_diagonal(box);
    if (interfaces_on()) {
      frame_sg_.assign(sg_sum.size(), 0.0);
      frame_count_.assign(sg_sum.size(), 0);
    }
    auto pos = [&](std::uint32_t i) { return detail::scaled(frame[i], s); };
    for (std::size_t a = 0; a < idx.size(); ++a) {
      const Vec3d pi = pos(idx[a]);
      std::array<double, 4> best_r2;
      best_r2.fill(std::numeric_limits<double>::infinity());
      std::array<Vec3d, 4> best_d{};
      int kept = 0;
      for (std::size_t b = 0; b < idx.size(); ++b) {
        if (b == a) continue;
        auto d = core::minimum_image_displacement(pi, pos(idx[b]), box, s);
        if (!d) return traj_fail(d.error());
        const double r2 = (*d)[0] * (*d)[0] + (*d)[1] * (*d)[1] + (*d)[2] * (*d)[2];
        if (kept == 4 && !(r2 < best_r2[3])) continue;
        // Inserts into a list sorted by rising distance. With {1, 2, 4, 7} held and r2 = 3, the 4
        // moves to slot 3, the 3 goes into slot 2 and the 7 drops out.
        int at = kept < 4 ? kept : 3;
        while (at > 0 && r2 < best_r2[at - 1]) {
          if (at < 4) {
            best_r2[at] = best_r2[at - 1];
            best_d[at] = best_d[at - 1];
          }
          --at;
        }
        best_r2[at] = r2;
        best_d[at] = *d;
        if (kept < 4) ++kept;
      }
      if (kept < 4)
        return traj_fail(
            TrajError::mismatch("hydorder requires 4 neighbors for every selected atom"));
      const auto [sg, sk] = tetrahedral_order(best_d);
      std::array<std::uint64_t, 3> c{};
      for (int k = 0; k < 3; ++k) {
        const std::uint64_t n = dims[k];
        if (n < 2) continue;
        if (used_box) {
          // The length comes from this frame while the cell count n stays fixed, so cells stretch
          // with a changing box. Position 2.5 in a length of 10 with n = 10 gives round(2.5 - 0.5)
          // = 2.
          const double len = (*diag)[k] * s;
          if (!finite_positive(len)) continue;
          double u = std::fmod(pi[k], len);
          if (u < 0.0) u += len;
          // Signed index, then the Euclidean remainder: u = 0 lands in the last cell.
          const std::int64_t raw = round_signed(static_cast<double>(n) * (u / len) - 0.5);
          const std::int64_t sn = static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX));
          std::int64_t m = raw % sn;
          if (m < 0) m += sn;
          c[k] = static_cast<std::uint64_t>(m);
        } else {
          // Nothing wraps without a box: atoms beyond the bounds found at layout are counted in
          // the edge cells. An atom exactly at the origin gives round(-0.5) = -1 and is brought
          // back to cell 0.
          const std::int64_t raw = round_signed((pi[k] - origin[k]) / bin - 0.5);
          c[k] = raw < 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(raw), n - 1);
        }
      }
      const std::size_t cell = static_cast<std::size_t>(c[2] + dims[2] * (c[1] + dims[1] * c[0]));
      sg_sum[cell] += sg;
      sk_sum[cell] += sk;
      if (counts[cell] != UINT64_MAX) ++counts[cell];
      sg_total += sg;
      sk_total += sk;
      if (count_total != UINT64_MAX) ++count_total;
      if (interfaces_on()) {
        frame_sg_[cell] += sg;
        ++frame_count_[cell];
      }
    }
    if (interfaces_on()) {
      // Averages within the frame first, so a frame weighs the same however many atoms the cell
      // held. A cell empty in a frame adds nothing, yet the divisor stays tblock: one frame at 0.2
      // in a block of 4 leaves 0.05.
      for (std::size_t v = 0; v < block_sg.size(); ++v)
        if (frame_count_[v] > 0)
          block_sg[v] +=
              (frame_sg_[v] / static_cast<double>(frame_count_[v])) / static_cast<double>(tblock);
      // finalize does not close an open block, so frames after the last full block count in the
      // grids and totals but give no interface.
      if (++block_frames == tblock) close_block();
    }
    ++n_frames;
  }
  return {};
}

core::TrajResult<PlanOutput> HydrationOrderPlan::finalize() {
  out::HydrationOrder o;
  o.axis = static_cast<std::size_t>(axis);
  const auto plane = plane_of(axis);
  o.plane_axes = {static_cast<std::size_t>(plane[0]), static_cast<std::size_t>(plane[1])};
  o.n_frames = static_cast<std::size_t>(n_frames);
  o.block_size = static_cast<std::size_t>(tblock);
  if (interfaces_on()) o.interface_threshold = static_cast<float>((*sgang1 + *sgang2) / 2.0);
  o.bin_width = static_cast<float>(bin);
  o.length_scale = static_cast<float>(length_scale);
  o.used_box = used_box;
  o.dims = {0, 0, 0};
  o.bounds.assign(6, 0.0f);
  if (n_frames == 0 || count_total == 0 || sg_sum.empty()) return PlanOutput{std::move(o)};
  o.dims = {static_cast<std::size_t>(dims[0]), static_cast<std::size_t>(dims[1]),
            static_cast<std::size_t>(dims[2])};
  for (int k = 0; k < 3; ++k) {
    o.bounds[2 * k] = static_cast<float>(origin[k]);
    o.bounds[2 * k + 1] = static_cast<float>(origin[k] + static_cast<double>(dims[k]) * bin);
  }
  o.sg_grid.resize(sg_sum.size());
  o.sk_grid.resize(sg_sum.size());
  for (std::size_t v = 0; v < sg_sum.size(); ++v) {
    // An empty cell keeps a zero mean; counts tells it from a cell whose mean is truly 0.
    if (counts[v] == 0) continue;
    o.sg_grid[v] = static_cast<float>(sg_sum[v] / static_cast<double>(counts[v]));
    o.sk_grid[v] = static_cast<float>(sk_sum[v] / static_cast<double>(counts[v]));
  }
  o.counts = counts;
  o.interface_lower = std::move(interface_lower);
  o.interface_upper = std::move(interface_upper);
  interface_lower.clear();
  interface_upper.clear();
  o.interface_blocks = static_cast<std::size_t>(interface_blocks);
  o.sg_mean = static_cast<float>(sg_total / static_cast<double>(count_total));
  o.sk_mean = static_cast<float>(sk_total / static_cast<double>(count_total));
  return PlanOutput{std::move(o)};
}

namespace {
// Partials carry these lists as doubles. A float converts to double exactly, so narrowing in
// absorb_partial restores the same values.
std::vector<double> widened(const std::vector<float>& v) { return {v.begin(), v.end()}; }
}  // namespace

// Hands over sums and counts rather than means, so that parts holding different numbers of samples
// can simply be added. The grid arrays are moved out, so the plan needs init before further use.
// Of an unfinished block only its frame count is passed on.
core::TrajResult<PlanPartial> HydrationOrderPlan::take_partial() {
  PlanPartial p;
  std::array<double, 3> d{static_cast<double>(dims[0]), static_cast<double>(dims[1]),
                          static_cast<double>(dims[2])};
  double box = used_box ? 1.0 : 0.0;
  put_grid(p, initialized,
           {{"origin0", &origin[0]}, {"origin1", &origin[1]}, {"origin2", &origin[2]},
            {"dims0", &d[0]}, {"dims1", &d[1]}, {"dims2", &d[2]}, {"used_box", &box}});
  p.put("sg_sum", std::move(sg_sum));
  p.put("sk_sum", std::move(sk_sum));
  p.put("counts", std::move(counts));
  p.put("sg_total", sg_total);
  p.put("sk_total", sk_total);
  p.put("count_total", count_total);
  p.put("n_frames", n_frames);
  p.put("interface_lower", widened(interface_lower));
  p.put("interface_upper", widened(interface_upper));
  p.put("interface_blocks", interface_blocks);
  p.put("open_block_frames", block_frames);
  return p;
}

// Parts must be absorbed in run order: interface lists are appended, and the open-block test
// relies on what the part before left in block_frames.
core::TrajResult<void> HydrationOrderPlan::absorb_partial(const PlanPartial& part) {
  const PartialReader r(part, "hydorder");
  std::array<double, 3> d{static_cast<double>(dims[0]), static_cast<double>(dims[1]),
                          static_cast<double>(dims[2])};
  double box = used_box ? 1.0 : 0.0;
  const bool had = initialized;
  auto laid = take_grid(r, &initialized,
                        {{"origin0", &origin[0]}, {"origin1", &origin[1]}, {"origin2", &origin[2]},
                         {"dims0", &d[0]}, {"dims1", &d[1]}, {"dims2", &d[2]}, {"used_box", &box}},
                        "hydorder");
  if (!laid) return traj_fail(laid.error());
  auto frames = r.count("n_frames");
  if (!frames) return traj_fail(frames.error());
  // A block of tblock frames belongs to one part: a part that ended inside
  // one is the last.
  if (interfaces_on() && block_frames != 0 && *frames != 0)
    return traj_fail(TrajError::mismatch(fmt::format(
        "hydorder partial does not match the plan: the part before it ends inside a block of {} "
        "frames; cut the run where blocks end (at multiples of tblock)",
        tblock)));
  if (*laid && !had) {
    for (int k = 0; k < 3; ++k) dims[k] = static_cast<std::uint64_t>(d[k]);
    used_box = box != 0.0;
    if (auto g = check_grid_size("hydorder grid", {dims[0], dims[1], dims[2]}, 40); !g) return g;
    const auto cells = static_cast<std::size_t>(dims[0] * dims[1] * dims[2]);
    sg_sum.assign(cells, 0.0);
    sk_sum.assign(cells, 0.0);
    counts.assign(cells, 0);
  }
  if (*laid) {
    // All three arrays are read before any is added, so an unreadable one leaves the sums as they
    // were.
    auto g = r.sums("sg_sum", sg_sum.size());
    auto k = r.sums("sk_sum", sk_sum.size());
    auto c = r.counts("counts", counts.size());
    if (!g) return traj_fail(g.error());
    if (!k) return traj_fail(k.error());
    if (!c) return traj_fail(c.error());
    if (auto a = add_into(sg_sum, **g, "hydorder"); !a) return a;
    if (auto a = add_into(sk_sum, **k, "hydorder"); !a) return a;
    if (auto a = add_into(counts, **c, "hydorder"); !a) return a;
  }
  auto sg = r.number("sg_total");
  auto sk = r.number("sk_total");
  auto total = r.count("count_total");
  auto lower = r.sums("interface_lower");
  auto upper = r.sums("interface_upper");
  auto blocks = r.count("interface_blocks");
  auto open = r.count("open_block_frames");
  if (!sg) return traj_fail(sg.error());
  if (!sk) return traj_fail(sk.error());
  if (!total) return traj_fail(total.error());
  if (!lower) return traj_fail(lower.error());
  if (!upper) return traj_fail(upper.error());
  if (!blocks) return traj_fail(blocks.error());
  if (!open) return traj_fail(open.error());
  sg_total += *sg;
  sk_total += *sk;
  count_total += *total;
  n_frames += *frames;
  for (double v : **lower) interface_lower.push_back(static_cast<float>(v));
  for (double v : **upper) interface_upper.push_back(static_cast<float>(v));
  interface_blocks += *blocks;
  // An empty part says nothing about blocks, so it must not clear the mark left by an earlier part
  // that ended inside one.
  if (*frames != 0) block_frames = *open;
  return {};
}

}  // namespace sylo::engine
