/*
 * Places the nodes of a connected graph in space so that linked nodes sit about one step apart and
 * others keep their distance. The edges are checked and turned into a breadth-first tree from the
 * root; the tree is walked parent before child, trying directions until a node has room; then up
 * to 96 relaxation passes pull edges towards the step length and push close pairs apart. The root
 * stays at the origin throughout. One seeded generator supplies the draws, so their order is part
 * of the result: an extra draw shifts the later placements.
 */
#include "kelm/build/layout.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <string>

#include "numeric.hpp"
#include "kelm/build/clash.hpp"
#include "kelm/common/chacha.hpp"
#include "sylo/core/spatial_hash.hpp"
#include "sylo/core/vec3.hpp"

namespace kelm::build {

using V = std::array<float, 3>;

namespace {

// Gives two unit vectors at right angles to d and to each other. The reference axis changes from x
// to y when d lies close to x, since nearly parallel vectors have a cross product close to zero.
// For d = (0, 0, 1) the pair is (0, 1, 0) and (-1, 0, 0).
std::pair<V, V> perpendicular_pair(V d) {
  const V n = unit_vector_by_reciprocal(d);
  const V ref = std::fabs(n[0]) < 0.9f ? V{1, 0, 0} : V{0, 1, 0};
  const V p = unit_vector_by_reciprocal(cross(n, ref));
  return {p, unit_vector_by_reciprocal(cross(n, p))};
}

constexpr float kDefaultRadius = 0.65f;

struct Draws {
  kelm::common::ChaCha12 rng;
  // [0, 1) from the top 23 bits of one word.
  float unit_vector() { return std::bit_cast<float>((rng.next_u32() >> 9) | 0x3f800000u) - 1.0f; }
  // Uniform in [-o, o): a draw that rounds up to o is taken again. o must be positive, because at
  // 0 the test cannot pass and the loop would not end; the caller draws for o > 0 only.
  float symmetric(float o) {
    for (;;) {
      const float v = unit_vector() * (o + o) - o;
      if (v < o) return v;
    }
  }
  // Uniform from lo to hi without passing hi: top is the largest value unit_vector() returns, so
  // scale is chosen to carry it to hi, then lowered float by float while rounding would overshoot.
  float inclusive(float lo, float hi) {
    const float top = 1.0f - 0x1p-23f;
    float scale = (hi - lo) / top;
    while (lo + scale * top > hi)
      scale = std::nextafter(scale, -std::numeric_limits<float>::infinity());
    return lo + unit_vector() * scale;
  }
};

}  // namespace

kelm::build::BuildResult<std::vector<V>> build_layout_graph_walk(
    std::uint64_t n, const std::vector<EdgeBuildSpec>& edges, std::uint64_t root, float step,
    std::string_view mode, V growth, std::uint64_t seed, const std::vector<float>& radii) {
  if (root >= n) return invalid_config("polymer graph root references invalid node");
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> edge_of;
  std::vector<std::vector<std::uint64_t>> adj(n);
  for (std::size_t j = 0; j < edges.size(); ++j) {
    const auto p = edges[j].parent_index, c = edges[j].child_index;
    if (p >= n || c >= n || p == c)
      return invalid_config("polymer graph edge references invalid node");
    edge_of[{p, c}] = j;
    edge_of[{c, p}] = j;
    adj[p].push_back(c);
    adj[c].push_back(p);
  }
  for (auto& l : adj) {
    // Sorted lists make the order in which nodes are visited independent of the order of the
    // edges; a repeated edge gives one neighbour.
    std::sort(l.begin(), l.end());
    l.erase(std::unique(l.begin(), l.end()), l.end());
  }
  std::vector<std::optional<std::uint64_t>> parent(n);
  std::vector<std::uint64_t> depth(n, 0), order;
  std::vector<bool> seen(n, false);
  std::deque<std::uint64_t> queue{root};
  seen[root] = true;
  while (!queue.empty()) {
    const auto b = queue.front();
    queue.pop_front();
    order.push_back(b);
    for (auto c : adj[b])
      if (!seen[c]) {
        seen[c] = true;
        parent[c] = b;
        depth[c] = depth[b] + 1;
        queue.push_back(c);
      }
  }
  if (order.size() < n) return invalid_config("polymer graph must be connected");
  // Holds tree links alone: an edge that closes a ring is absent, so it plays no part in the
  // placement and first acts in the relaxation passes.
  std::vector<std::vector<std::uint64_t>> children(n);
  for (std::uint64_t k = 0; k < n; ++k)
    if (parent[k]) children[*parent[k]].push_back(k);

  const bool extended = mode == "extended";
  const V g = unit_vector_by_reciprocal(growth);
  auto radius = [&](std::uint64_t k) { return k < radii.size() ? radii[k] : kDefaultRadius; };
  float r_max = kDefaultRadius;
  for (float r : radii)
    if (!std::isnan(r)) r_max = std::max(r_max, r);
  std::vector<V> dir(n, g);
  std::vector<std::optional<V>> at(n);
  at[root] = V{0, 0, 0};
  // The cell is at least as wide as the largest distance the clearance test below compares with,
  // twice the largest radius plus 0.3: the default radius gives 1.3 + 0.3 = 1.6.
  auto hash = sylo::core::spatial_hash_new(std::max(2.0f * r_max + 0.3f, 1.0f), n);
  sylo::core::spatial_hash_insert(hash, root, *at[root]);
  Draws draw{kelm::common::ChaCha12::from_seed_u64(seed ^ 0xB4A7CE11ull)};
  constexpr float pi = std::numbers::pi_v<float>;

  for (const auto b : order) {
    const V xb = *at[b];
    const V u = unit_vector_by_reciprocal(dir[b]);
    const auto [v, w] = perpendicular_pair(dir[b]);
    const float phase = 0.37f * static_cast<float>(depth[b]);
    const auto& kids = children[b];
    const float m = static_cast<float>(kids.size());
    for (std::size_t i = 0; i < kids.size(); ++i) {
      const auto c = kids[i];
      if (at[c]) continue;
      const auto e_it = edge_of.find({b, c});
      if (e_it == edge_of.end() || e_it->second >= edges.size())
        return invalid_config("polymer graph layout edge lookup failed");
      const auto& edge = edges[e_it->second];
      // The default is a half turn, and torsion_deg counts only when the mode is none of the named
      // ones. theta turns a direction only at a node with two or more children, but a sampled
      // window uses up a draw either way.
      float theta = pi;
      const auto& tm = edge.torsion_mode;
      if (tm == "cis")
        theta = 0.0f;
      else if (tm == "gauche_plus")
        theta = pi / 3.0f;
      else if (tm == "gauche_minus")
        theta = -pi / 3.0f;
      else if (tm == "sample_window") {
        const auto [a0, a1] = edge.torsion_window_deg.value_or(std::pair{-30.0f, 30.0f});
        const float lo = std::min(a0, a1), hi = std::max(a0, a1);
        if (std::isnan(a0) || std::isnan(a1) || !std::isfinite(hi - lo))
          return invalid_config("polymer graph torsion window cannot be sampled");
        theta = draw.inclusive(lo, hi) * pi / 180.0f;
      } else if (edge.torsion_deg)
        theta = *edge.torsion_deg * pi / 180.0f;

      V d = u;
      if (kids.size() >= 2) {
        const bool stag = edge.branch_spread == "staggered";
        const float amp = depth[b] == 0 ? (stag ? 0.92f : 0.80f) : (stag ? 0.78f : 0.68f);
        // Children are spread evenly around u, so three of them stand 120 degrees apart, and the
        // fan is turned by a further 0.37 rad per level of depth.
        const float phi = static_cast<float>(i) * 2.0f * pi / m + phase;
        const V dp = unit_vector_by_reciprocal(add(
            add(scale(u, 0.55f), scale(v, amp * std::cos(phi))), scale(w, amp * std::sin(phi))));
        d = dp;
        if (std::fabs(theta) > 1e-8f)
          d = add(add(scale(dp, std::cos(theta)), scale(cross(u, dp), std::sin(theta))),
                  scale(u, dot(u, dp) * (1.0f - std::cos(theta))));
      } else if (extended) {
        d = g;
      }

      const float rc = radius(c);
      const auto [p, q] = perpendicular_pair(d);
      const int limit = extended ? 256 : 2048;
      float best_clear = -std::numeric_limits<float>::infinity();
      V best_e{}, best_x{};
      bool have = false;
      for (int a = 0; a < limit; ++a) {
        // The jitter widens as tries fail. In extended mode the first try has o = 0, which keeps
        // the exact direction and draws nothing, so an unobstructed chain stays straight.
        float o = 0.0f;
        if (extended)
          o = a == 0 ? 0.0f : (a < 96 ? 0.35f : 0.70f);
        else
          o = a < 512 ? 0.45f : (a < 1536 ? 0.85f : 1.35f);
        V e = d;
        if (o > 0.0f) {
          const float s = draw.symmetric(o);
          const float t = draw.symmetric(o);
          e = unit_vector_by_reciprocal(add(d, add(scale(p, s), scale(q, t))));
        }
        const V x = add(xb, scale(e, step));
        float clear = std::numeric_limits<float>::infinity();
        sylo::core::spatial_hash_for_each_near(hash, x, [&](std::size_t j) {
          // The parent is left out because the child sits one step from it by construction and
          // could otherwise read as a clash.
          if (j == b || j >= n || !at[j]) return;
          clear = std::min(clear, len(sub(x, *at[j])) - (radius(j) + rc + 0.3f));
        });
        if (!std::isfinite(clear)) clear = std::numeric_limits<float>::infinity();
        if (!have || clear > best_clear) {
          have = true;
          best_clear = clear;
          best_e = e;
          best_x = x;
        }
        if (clear >= 0.0f) break;
      }
      // When no try was free, the one with the least overlap is taken if that overlap is at most
      // 0.1; beyond that the whole layout fails.
      if (!have || best_clear < -0.1f)
        return invalid_config("polymer graph self-avoiding placement failed for node " +
                              std::to_string(c));
      dir[c] = best_e;
      at[c] = best_x;
      sylo::core::spatial_hash_insert(hash, c, best_x);
    }
  }

  std::vector<V> x(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    if (!at[k]) return invalid_config("polymer graph layout left unplaced nodes");
    x[k] = *at[k];
  }
  const float sep = std::max(0.68f * step, 1.4f);
  // Kept across passes so that their storage is reused.
  std::vector<V> disp;
  ClashColumns columns;
  sylo::core::SpatialHashGrid sparse, dense;
  sparse.cell_heads = sylo::core::CellMap(n);
  const float cell = std::max(sep, 1e-6f);
  for (int pass = 0; pass < 96; ++pass) {
    disp.assign(n, V{0, 0, 0});
    for (const auto& e : edges) {
      const V dv = sub(x[e.child_index], x[e.parent_index]);
      const float r = std::max(len(dv), 1e-4f);
      // Each end moves by 0.16 of the length error: at r = 5 and step = 4 this edge alone leaves
      // 4.68. At the root just the other end moves, as the root's displacement is dropped below.
      const V f = scale(dv, (r - step) * 0.16f / r);
      disp[e.parent_index] = add(disp[e.parent_index], f);
      disp[e.child_index] = sub(disp[e.child_index], f);
    }
    auto push = [&](std::uint64_t k, std::size_t mm) {
      // A pair can be met from both sides; taking it from the lower index applies the push once
      // and also skips the node itself.
      if (mm <= k || mm >= n) return;
      const V dv = sub(x[mm], x[k]);
      const float r = std::max(len(dv), 1e-4f);
      if (r >= sep) return;
      const V f = scale(dv, (sep - r) * 0.08f / r);
      disp[k] = sub(disp[k], f);
      disp[mm] = add(disp[mm], f);
    };
    if (columns.build_cells(x, cell)) {
      // Cell columns visit what the hash visits, in its order.
      for (std::uint64_t k = 0; k < n; ++k)
        columns.for_each_near(k, [&](std::size_t mm) { push(k, mm); });
    } else {
      // A dense grid where the box is small enough (one cell lattice, the
      // same cell and chain order as the sparse hash, so the same visits).
      V lo = x[0], hi = x[0];
      for (const auto& pt : x)
        for (int a = 0; a < 3; ++a) {
          lo[a] = std::min(lo[a], pt[a]);
          hi[a] = std::max(hi[a], pt[a]);
        }
      for (float& h : hi) h += 2.0f * cell;
      const auto box = sylo::core::spatial_grid_layout(cell, lo, hi);
      const bool small_box =
          box.dense && std::uint64_t{box.dims[0]} * box.dims[1] * box.dims[2] <= 8 * n + 64;
      if (small_box) {
        // The same lattice as the last pass: clear the occupied cells
        // instead of allocating (and faulting in) a fresh grid.
        if (dense.dense && dense.grid_dims == box.dims && dense.grid_origin == box.origin)
          sylo::core::spatial_grid_clear(dense);
        else
          dense = sylo::core::spatial_grid_new(cell, lo, hi);
      } else {
        sylo::core::spatial_grid_clear(sparse);
        sparse.cell_size = cell;
      }
      auto& grid = small_box ? dense : sparse;
      for (std::uint64_t k = 0; k < n; ++k) sylo::core::spatial_grid_insert(grid, k, x[k]);
      sylo::core::NearCellCache cache;
      for (std::uint64_t k = 0; k < n; ++k)
        sylo::core::spatial_grid_for_each_near(grid, x[k], cache,
                                               [&](std::size_t mm) { push(k, mm); });
    }
    // Every node but the root moves by its displacement, then all shift
    // so that the root sits at the origin.
    const V shift = x[root];
    bool changed = false;
    for (std::uint64_t k = 0; k < n; ++k) {
      const V moved = sub(k == root ? x[k] : add(x[k], disp[k]), shift);
      // Bits are compared, not values, so a change from 0 to -0 counts as a move and a NaN that
      // keeps its bits does not.
      changed |= std::memcmp(&moved, &x[k], sizeof(V)) != 0;
      x[k] = moved;
    }
    // A pass is a function of the positions alone: once one leaves them
    // as they were, so would every later pass.
    if (!changed) break;
  }
  return x;
}

}  // namespace kelm::build
