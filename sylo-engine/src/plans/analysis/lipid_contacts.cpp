// Lipid contacts: neighbour counts, the contact matrix and the largest
// connected cluster. Candidate atom pairs come from a grid of cells at
// least one cutoff wide; each candidate is then measured exactly as the
// plain all-pairs rule does (scaled doubles, nearest image per axis), so
// the contacts found are the same.
#include <algorithm>
#include <cmath>
#include <limits>

#include "sylo/engine/plans/analysis/lipid.hpp"

namespace sylo::engine {

using core::TrajError;
using core::traj_fail;

namespace {

struct AxisGrid {
  std::uint32_t n = 1;
  double len = 0.0;  // > 0 and finite: periodic
};

std::uint32_t axis_cells(double len, double cutoff) {
  if (!(len > 0.0) || !std::isfinite(len)) return 1;
  // A little wider than the cutoff, so rounding never hides a pair.
  const double n = std::floor(len / (cutoff * (1.0 + 1e-6)));
  if (!(n >= 3.0)) return 1;
  return n > 1024.0 ? 1024u : static_cast<std::uint32_t>(n);
}

std::uint32_t cell_along(double v, const AxisGrid& g) {
  if (g.n == 1) return 0;
  double w = std::fmod(v, g.len);
  if (w < 0.0) w += g.len;
  auto c = static_cast<std::int64_t>(std::floor(w / g.len * g.n));
  if (c < 0) c = 0;
  if (c >= static_cast<std::int64_t>(g.n)) c = g.n - 1;
  return static_cast<std::uint32_t>(c);
}

}  // namespace

void LipidContactSearch::contacts(std::span<const core::Float4> frame, std::span<const LipidResidue> lipids,
                                  std::span<const std::uint64_t> which, double s, double cutoff,
                                  const LipidBox& box, std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
  pairs.clear();
  const double L[3] = {box.lx * s, box.ly * s, box.lz * s};
  const double c2 = cutoff * cutoff;
  AxisGrid g[3];
  for (int a = 0; a < 3; ++a) g[a] = {axis_cells(L[a], cutoff), L[a]};
  // Keep the grid no larger than a few cells per atom.
  std::size_t n_atoms = 0;
  for (std::uint64_t w : which) n_atoms += lipids[w].atoms.size();
  const std::uint64_t limit = 4 * static_cast<std::uint64_t>(n_atoms) + 64;
  while (static_cast<std::uint64_t>(g[0].n) * g[1].n * g[2].n > limit) {
    int big = 0;
    for (int a = 1; a < 3; ++a)
      if (g[a].n > g[big].n) big = a;
    g[big].n = g[big].n / 2 >= 3 ? g[big].n / 2 : 1;
  }
  const std::size_t cells = static_cast<std::size_t>(g[0].n) * g[1].n * g[2].n;

  xs_.clear();
  ys_.clear();
  zs_.clear();
  owner_.clear();
  std::vector<std::uint32_t>& cell_of = cell_of_;
  cell_of.clear();
  for (std::size_t p = 0; p < which.size(); ++p)
    for (std::uint64_t a : lipids[which[p]].atoms) {
      const LipidPoint q = lipid_atom(frame, a, s);
      if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z)) continue;
      xs_.push_back(q.x);
      ys_.push_back(q.y);
      zs_.push_back(q.z);
      owner_.push_back(static_cast<std::uint32_t>(p));
      cell_of.push_back((cell_along(q.x, g[0]) * g[1].n + cell_along(q.y, g[1])) * g[2].n + cell_along(q.z, g[2]));
    }
  const std::size_t n = xs_.size();
  cell_start_.assign(cells + 1, 0);
  for (std::size_t i = 0; i < n; ++i) ++cell_start_[cell_of[i] + 1];
  for (std::size_t c = 0; c < cells; ++c) cell_start_[c + 1] += cell_start_[c];
  order_.resize(n);
  {
    std::vector<std::uint32_t> fill(cell_start_.begin(), cell_start_.end() - 1);
    for (std::size_t i = 0; i < n; ++i) order_[fill[cell_of[i]]++] = static_cast<std::uint32_t>(i);
  }
  const std::vector<std::uint32_t>& atom_cell = cell_of;
  // Atoms of each listed lipid, in list order (the order they were pushed).
  std::vector<std::uint32_t> first(which.size() + 1, 0);
  for (std::size_t i = 0; i < n; ++i) ++first[owner_[i] + 1];
  for (std::size_t p = 0; p < which.size(); ++p) first[p + 1] += first[p];

  seen_.assign(which.size(), std::numeric_limits<std::uint32_t>::max());
  auto neighbours = [&](std::uint32_t cell, int axis, std::uint32_t out[3]) -> int {
    const std::uint32_t n_ax = g[axis].n;
    if (n_ax == 1) {
      out[0] = 0;
      return 1;
    }
    out[0] = (cell + n_ax - 1) % n_ax;
    out[1] = cell;
    out[2] = (cell + 1) % n_ax;
    return 3;
  };
  for (std::size_t p = 0; p < which.size(); ++p) {
    const std::size_t seg = pairs.size();
    for (std::uint32_t i = first[p]; i < first[p + 1]; ++i) {
      const std::uint32_t c = atom_cell[i];
      const std::uint32_t cz = c % g[2].n, cy = (c / g[2].n) % g[1].n, cx = c / (g[2].n * g[1].n);
      std::uint32_t nx[3], ny[3], nz[3];
      const int kx = neighbours(cx, 0, nx), ky = neighbours(cy, 1, ny), kz = neighbours(cz, 2, nz);
      for (int ix = 0; ix < kx; ++ix)
        for (int iy = 0; iy < ky; ++iy)
          for (int iz = 0; iz < kz; ++iz) {
            const std::size_t cell = (static_cast<std::size_t>(nx[ix]) * g[1].n + ny[iy]) * g[2].n + nz[iz];
            for (std::uint32_t k = cell_start_[cell]; k < cell_start_[cell + 1]; ++k) {
              const std::uint32_t b = order_[k];
              const std::uint32_t q = owner_[b];
              if (q <= p || seen_[q] == p) continue;
              const double dx = lipid_nearest_image(xs_[i] - xs_[b], L[0]);
              const double dy = lipid_nearest_image(ys_[i] - ys_[b], L[1]);
              const double dz = lipid_nearest_image(zs_[i] - zs_[b], L[2]);
              if (dx * dx + dy * dy + dz * dz <= c2) {
                seen_[q] = static_cast<std::uint32_t>(p);
                pairs.emplace_back(static_cast<std::uint32_t>(p), q);
              }
            }
          }
    }
    std::sort(pairs.begin() + static_cast<std::ptrdiff_t>(seg), pairs.end());
  }
}

std::vector<std::vector<std::uint32_t>> lipid_contact_groups(
    std::size_t n, std::span<const std::pair<std::uint32_t, std::uint32_t>> pairs) {
  std::vector<std::uint32_t> start(n + 1, 0), adj(pairs.size() * 2);
  for (const auto& [j, k] : pairs) {
    ++start[j + 1];
    ++start[k + 1];
  }
  for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
  {
    // Neighbours in the order the pairs append them.
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (const auto& [j, k] : pairs) {
      adj[fill[j]++] = k;
      adj[fill[k]++] = j;
    }
  }
  std::vector<std::vector<std::uint32_t>> groups;
  std::vector<std::uint8_t> visited(n, 0);
  std::vector<std::uint32_t> stack;
  for (std::size_t s = 0; s < n; ++s) {
    if (visited[s]) continue;
    visited[s] = 1;
    stack.assign(1, static_cast<std::uint32_t>(s));
    std::vector<std::uint32_t> group;
    while (!stack.empty()) {
      const std::uint32_t v = stack.back();
      stack.pop_back();
      group.push_back(v);
      for (std::uint32_t e = start[v]; e < start[v + 1]; ++e)
        if (!visited[adj[e]]) {
          visited[adj[e]] = 1;
          stack.push_back(adj[e]);
        }
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

namespace {

std::string fmt_matrix_limit(std::uint64_t values) {
  return "lipid_neighbour_matrix table of " + std::to_string(values) + " values exceeds the limit of " +
         std::to_string(kNeighbourMatrixMaxValues);
}

template <class Plan>
core::TrajResult<void> contact_init(Plan& p, const core::System& sys, std::vector<std::uint64_t>& all,
                                    const char* name) {
  if (!finite_positive(p.cutoff)) return traj_fail(TrajError::parse(std::string(name) + " cutoff must be > 0"));
  auto lipids = build_lipid_residues(sys, p.selection);
  if (!lipids) return traj_fail(lipids.error());
  p.lipids = std::move(*lipids);
  p.values.clear();
  all.resize(p.lipids.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return {};
}

}  // namespace

core::TrajResult<void> LipidNeighbourPlan::init(const core::System& sys, Device) {
  n_frames = 0;
  return contact_init(*this, sys, all_, "lipid_neighbours");
}

core::TrajResult<void> LipidNeighbourPlan::process_chunk(const core::FrameChunk& chunk, const core::System&,
                                                         Device) {
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    auto box = lipid_box_lengths(chunk.boxes, f);
    if (!box) return traj_fail(box.error());
    search_.contacts(chunk.frame_coords(f), lipids, all_, length_scale, cutoff, *box, pairs_);
    std::vector<float> counts(lipids.size(), 0.0f);
    for (const auto& [j, k] : pairs_) {
      counts[j] += 1.0f;
      counts[k] += 1.0f;
    }
    values.insert(values.end(), counts.begin(), counts.end());
    ++n_frames;
  }
  return {};
}

core::TrajResult<PlanOutput> LipidNeighbourPlan::finalize() {
  return lipid_table_from_frames("neighbour_counts", values, lipids.size(), n_frames, lipids);
}

core::TrajResult<void> LipidNeighbourMatrixPlan::init(const core::System& sys, Device) {
  n_frames = 0;
  auto r = contact_init(*this, sys, all_, "lipid_neighbour_matrix");
  if (!r) return r;
  const std::uint64_t n = lipids.size();
  if (n > kNeighbourMatrixMaxValues / n)
    return traj_fail(TrajError::mismatch(fmt_matrix_limit(n * n)));
  return {};
}

core::TrajResult<void> LipidNeighbourMatrixPlan::process_chunk(const core::FrameChunk& chunk,
                                                               const core::System&, Device) {
  const std::size_t n = lipids.size();
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    auto box = lipid_box_lengths(chunk.boxes, f);
    if (!box) return traj_fail(box.error());
    const std::uint64_t after = (n_frames + 1) * n * n;
    if (after > kNeighbourMatrixMaxValues) return traj_fail(TrajError::mismatch(fmt_matrix_limit(after)));
    search_.contacts(chunk.frame_coords(f), lipids, all_, length_scale, cutoff, *box, pairs_);
    const std::size_t base = values.size();
    values.resize(base + n * n, 0.0f);
    for (const auto& [j, k] : pairs_) {
      values[base + j * n + k] = 1.0f;
      values[base + k * n + j] = 1.0f;
    }
    ++n_frames;
  }
  return {};
}

core::TrajResult<PlanOutput> LipidNeighbourMatrixPlan::finalize() {
  const std::uint64_t n = lipids.size(), rows = n * n, cols = n_frames;
  std::vector<float> table(static_cast<std::size_t>(rows * cols), std::numeric_limits<float>::quiet_NaN());
  if (values.size() == rows * cols)
    for (std::uint64_t f = 0; f < cols; ++f)
      for (std::uint64_t r = 0; r < rows; ++r) table[r * cols + f] = values[f * rows + r];
  std::vector<float>().swap(values);
  std::vector<std::int32_t> ids;
  for (const auto& l : lipids) ids.push_back(l.resid);
  return lipid_table_output("neighbour_matrix", std::move(table), rows, cols, std::move(ids));
}

core::TrajResult<void> LipidLargestClusterPlan::init(const core::System& sys, Device) {
  return contact_init(*this, sys, all_, "lipid_largest_cluster");
}

core::TrajResult<void> LipidLargestClusterPlan::process_chunk(const core::FrameChunk& chunk, const core::System&,
                                                              Device) {
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    auto box = lipid_box_lengths(chunk.boxes, f);
    if (!box) return traj_fail(box.error());
    search_.contacts(chunk.frame_coords(f), lipids, all_, length_scale, cutoff, *box, pairs_);
    std::size_t largest = 0;
    for (const auto& g : lipid_contact_groups(lipids.size(), pairs_)) largest = std::max(largest, g.size());
    values.push_back(static_cast<float>(largest));
  }
  return {};
}

core::TrajResult<PlanOutput> LipidLargestClusterPlan::finalize() {
  const std::uint64_t cols = values.size();
  return lipid_table_output("largest_cluster", std::move(values), 1, cols, {0});
}

}  // namespace sylo::engine
