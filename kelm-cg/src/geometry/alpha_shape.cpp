/*
 * Finds outlines around 2D points in two ways and picks between them. alpha_shape_rings keeps the
 * point pairs that have an empty disc of radius alpha through both, links them as neighbours and
 * lets trace follow them into closed rings, largest area first. CellGrid only speeds up the
 * emptiness test. alpha_walk_ring takes one of those rings, makes a separate walk from the lowest
 * point, and returns the smaller of the two outlines that hold the points. auto_alpha_radius
 * derives a radius from the point spacing for callers that have none.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "kelm/cg/geometry/hulls.hpp"
#include "kelm/cg/geometry/list_builders.hpp"
#include "membrane_math.hpp"

namespace kelm::cg {
namespace {
using detail::kTwoPi;

using detail::dist_sq;
using detail::turn_key;

// Shoelace sum, positive for counterclockwise rings. For (0,0), (2,0), (0,2) the terms are 0, 4
// and 0, so the area is 2. The modulo closes the ring, and an empty ring gives 0.
float signed_area(const VertexRing& r) {
  float s = 0.0f;
  for (std::size_t i = 0; i < r.size(); ++i) {
    const auto &a = r[i], &b = r[(i + 1) % r.size()];
    s += a[0] * b[1] - a[1] * b[0];
  }
  return s * 0.5f;
}

// True when no point but i and j lies strictly closer than sqrt(t) to c; a
// NaN distance counts as inside.
bool disc_empty(const std::vector<Point2f>& pts, std::size_t i, std::size_t j, const Point2f& c,
                float t) {
  for (std::size_t k = 0; k < pts.size(); ++k) {
    if (k == i || k == j) continue;
    if (!(dist_sq(pts[k], c) >= t)) return false;
  }
  return true;
}

// Points bucketed in square cells of side alpha, so that the emptiness test
// of a disc of radius alpha reads only the cells its bounding square meets.
// Absent for non-finite coordinates or too many cells; the test then reads
// every point, with the same answers.
struct CellGrid {
  // x0 and y0 are the smallest coordinates of the points, and size is the cell side, equal to
  // alpha.
  float x0 = 0, y0 = 0, size = 1;
  std::int64_t nx = 0, ny = 0;
  // Stored row by row, each cell listing indices into the point vector the grid was built from.
  // Queries must pass that same vector.
  std::vector<std::vector<std::uint32_t>> cells;

  static std::optional<CellGrid> build(const std::vector<Point2f>& pts, float alpha) {
    if (pts.empty() || !std::isfinite(alpha) || !(alpha > 0.0f)) return std::nullopt;
    float lo_x = pts[0][0], hi_x = lo_x, lo_y = pts[0][1], hi_y = lo_y;
    for (const auto& p : pts) {
      // One infinite or NaN coordinate rules the grid out, since it could not be turned into a
      // cell number.
      if (!std::isfinite(p[0]) || !std::isfinite(p[1])) return std::nullopt;
      lo_x = std::min(lo_x, p[0]), hi_x = std::max(hi_x, p[0]);
      lo_y = std::min(lo_y, p[1]), hi_y = std::max(hi_y, p[1]);
    }
    CellGrid g;
    g.x0 = lo_x, g.y0 = lo_y, g.size = alpha;
    // The extra one gives the largest coordinate a cell of its own: a span of 10 with alpha 2.5
    // makes 5 columns, and the far point falls in column 4. The counts stay in double until the
    // limit below has been checked, so a huge value is not cast to an integer.
    const double nx = std::floor((double(hi_x) - lo_x) / alpha) + 1,
                 ny = std::floor((double(hi_y) - lo_y) / alpha) + 1;
    // Limits memory when alpha is tiny compared with the spread: 100 points allow at most 4496
    // cells.
    if (nx * ny > 4.0 * double(pts.size()) + 4096.0) return std::nullopt;
    g.nx = static_cast<std::int64_t>(nx), g.ny = static_cast<std::int64_t>(ny);
    g.cells.resize(static_cast<std::size_t>(g.nx * g.ny));
    for (std::size_t k = 0; k < pts.size(); ++k)
      g.cells[g.index(pts[k])].push_back(static_cast<std::uint32_t>(k));
    return g;
  }
  // Clamping maps positions outside the grid to the border column, so a disc that reaches past the
  // points still gets valid cell numbers.
  std::int64_t col(float x) const {
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor((double(x) - x0) / size)),
                                    0, nx - 1);
  }
  std::int64_t row(float y) const {
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor((double(y) - y0) / size)),
                                    0, ny - 1);
  }
  std::size_t index(const Point2f& p) const {
    return static_cast<std::size_t>(row(p[1]) * nx + col(p[0]));
  }

  // Gives the same answer as the full scan only while sqrt(t) is no larger than the cell size.
  // alpha_shape_rings keeps to this, as its t never exceeds alpha squared.
  bool disc_empty(const std::vector<Point2f>& pts, std::size_t i, std::size_t j, const Point2f& c,
                  float t) const {
    // A centre that is not finite has no cell, so the full scan decides. The cg:: prefix is needed
    // because this member hides the free function of the same name.
    if (!std::isfinite(c[0]) || !std::isfinite(c[1])) return cg::disc_empty(pts, i, j, c, t);
    // Cells beyond one side away hold only points farther than alpha.
    const std::int64_t c0 = col(c[0] - size), c1 = col(c[0] + size), r0 = row(c[1] - size),
                       r1 = row(c[1] + size);
    for (std::int64_t r = r0; r <= r1; ++r)
      for (std::int64_t q = c0; q <= c1; ++q)
        for (std::uint32_t k : cells[static_cast<std::size_t>(r * nx + q)]) {
          if (k == i || k == j) continue;
          if (!(dist_sq(pts[k], c) >= t)) return false;
        }
    return true;
  }
};

using IndexEdge = std::pair<std::size_t, std::size_t>;

// Follows neighbour links from t through u, taking at each vertex the unused directed edge with
// the smallest turn key, until it is back at t. The ring lists t once. Directed edges stay marked
// in used even when the walk fails, so later walks do not take them again.
std::optional<std::vector<std::size_t>> trace(
    const std::unordered_map<std::size_t, std::vector<std::size_t>>& nbrs,
    const std::vector<Point2f>& pts, std::set<IndexEdge>& used, std::size_t t, std::size_t u) {
  const std::size_t limit = 4 * pts.size();
  std::vector<std::size_t> ring{t};
  std::size_t prev = t, cur = u, steps = 0;
  std::vector<std::pair<float, std::size_t>> cands;
  while (true) {
    if (steps >= limit) return std::nullopt;
    // Marking comes before the closing test so that the last edge, back into t, is recorded as
    // well.
    used.insert({prev, cur});
    if (cur == t) return ring;
    ring.push_back(cur);
    ++steps;
    const auto it = nbrs.find(cur);
    if (it == nbrs.end()) return std::nullopt;
    const Point2f &pp = pts[prev], &pc = pts[cur];
    const float heading = std::atan2(pc[1] - pp[1], pc[0] - pp[0]);
    cands.clear();
    const auto& list = it->second;
    for (std::size_t c : list) {
      // Turning straight back is allowed only where the previous vertex is the sole neighbour.
      if (c == prev && list.size() != 1) continue;
      // Keeps the walk from closing on two vertices, which would enclose nothing.
      if (c == t && ring.size() <= 2) continue;
      cands.push_back({turn_key(heading, pc, pts[c]), c});
    }
    // Equal turn keys fall back to the lower point index, so the choice is repeatable.
    std::sort(cands.begin(), cands.end());
    const auto next = std::find_if(cands.begin(), cands.end(), [&](const auto& c) {
      return !used.count({cur, c.second});
    });
    if (next == cands.end()) return std::nullopt;
    prev = cur;
    cur = next->second;
  }
}

}  // namespace

float auto_alpha_radius(const std::vector<Point2f>& points) {
  std::vector<float> nn = nearest_neighbour_spacings(points);
  if (nn.empty()) return 1.0f;
  std::sort(nn.begin(), nn.end());
  // Takes 1.75 times the median spacing, the upper middle one for an even count, and never less
  // than 1. Spacings 4, 5 and 6 give 8.75.
  const float a = 1.75f * nn[nn.size() / 2];
  // NaN needs its own test because std::max(a, 1.0f) would return the NaN.
  return std::isnan(a) ? 1.0f : std::max(a, 1.0f);
}

std::optional<std::vector<VertexRing>> alpha_shape_rings(const std::vector<Point2f>& pts,
                                                         float alpha) {
  const std::size_t n = pts.size();
  if (n < 4 || !(alpha > 0.0f) || std::isinf(alpha)) return std::nullopt;
  const float a2 = alpha * alpha;
  // Slightly below alpha squared, so that rounding does not make a point on the rim count as
  // inside. For alpha 5 the limit is about 24.9999.
  const float t = std::max(a2 - 1e-4f, 0.0f);
  // Two points farther apart than the diameter cannot lie on one disc's rim; the small term leaves
  // room for rounding.
  const float longest = 2.0f * alpha + 1e-5f;

  std::set<IndexEdge> edges;
  const std::optional<CellGrid> grid = CellGrid::build(pts, alpha);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      const float d2 = dist_sq(pts[i], pts[j]);
      // Points that nearly coincide form no edge, which also keeps d away from zero in the
      // divisions for the normal.
      if (d2 <= 1e-10f) continue;
      const float d = std::sqrt(d2);
      if (d > longest) continue;
      const Point2f m{(pts[i][0] + pts[j][0]) * 0.5f, (pts[i][1] + pts[j][1]) * 0.5f};
      const float half = d * 0.5f;
      // Distance from the midpoint to either disc centre: alpha 5 and points 6 apart give sqrt(25
      // - 9) = 4. The max covers pairs that the slack in longest lets slightly past the diameter.
      const float h = std::sqrt(std::max(a2 - half * half, 0.0f));
      const Point2f nrm{-(pts[j][1] - pts[i][1]) / d, (pts[j][0] - pts[i][0]) / d};
      const auto empty = [&](const Point2f& c) {
        return grid ? grid->disc_empty(pts, i, j, c, t) : disc_empty(pts, i, j, c, t);
      };
      // One empty disc is enough, because an edge of the outline has free space on one side only.
      // A link with both discs empty is kept as well.
      if (empty({m[0] + h * nrm[0], m[1] + h * nrm[1]}) ||
          empty({m[0] - h * nrm[0], m[1] - h * nrm[1]}))
        edges.insert({i, j});
    }
  if (edges.size() < 3) return std::nullopt;

  std::unordered_map<std::size_t, std::vector<std::size_t>> nbrs;
  for (const auto& [i, j] : edges) {
    nbrs[i].push_back(j);
    nbrs[j].push_back(i);
  }
  for (auto& [k, list] : nbrs) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }

  std::vector<VertexRing> rings;
  std::set<IndexEdge> used;
  // Both directions are tried, since one edge can border a ring on either side. The ordered set
  // makes the sequence of walks repeatable.
  for (const auto& [a, b] : edges)
    for (const IndexEdge& dir : {IndexEdge{a, b}, IndexEdge{b, a}}) {
      if (used.count(dir)) continue;
      const auto idx = trace(nbrs, pts, used, dir.first, dir.second);
      if (!idx || idx->size() < 3) continue;
      VertexRing ring;
      for (std::size_t k : *idx) ring.push_back(pts[k]);
      std::vector<std::size_t> order = *idx;
      // Brings rings to counterclockwise order. The index copy taken before this serves only to
      // find repeated vertices, so reversing does not affect it.
      if (signed_area(ring) < 0.0f) std::reverse(ring.begin(), ring.end());
      std::sort(order.begin(), order.end());
      // A vertex visited twice means the ring touches itself there, and it is dropped.
      if (std::adjacent_find(order.begin(), order.end()) != order.end()) continue;
      // Written as a negated comparison so that a NaN area is dropped together with a flat ring.
      if (!(std::fabs(signed_area(ring)) > 1e-5f)) continue;
      if (ring.size() != 3 && ring_self_crossing(ring)) continue;
      // Walks from different starts or directions can yield the same loop, so rings are compared
      // as sets of positions, with points within 1e-4 of each other taken as equal.
      const bool repeat = std::any_of(rings.begin(), rings.end(), [&](const VertexRing& kept) {
        if (kept.size() != ring.size()) return false;
        return std::all_of(kept.begin(), kept.end(), [&](const Point2f& p) {
          return std::any_of(ring.begin(), ring.end(),
                             [&](const Point2f& q) { return dist_sq(p, q) <= 1e-8f; });
        });
      });
      if (!repeat) rings.push_back(std::move(ring));
    }
  if (rings.empty()) return std::nullopt;
  std::stable_sort(rings.begin(), rings.end(), [](const VertexRing& x, const VertexRing& y) {
    const float ax = std::fabs(signed_area(x)), ay = std::fabs(signed_area(y));
    if (ax != ay) return ax > ay;
    return x.size() > y.size();
  });
  return rings;
}

bool ring_holds_points(const VertexRing& ring, const std::vector<Point2f>& points) {
  return std::all_of(points.begin(), points.end(),
                     [&](const Point2f& p) { return point_in_ring(p, ring); });
}

// Returns nothing when neither method yields a ring around the points. Among the traced rings the
// one with the most vertices is taken, then the larger area, and the later one on a full tie.
std::optional<VertexRing> alpha_walk_ring(const std::vector<Point2f>& pts, float alpha) {
  std::optional<VertexRing> best;
  if (auto rings = alpha_shape_rings(pts, alpha))
    for (auto& r : *rings)
      if (!best || r.size() > best->size() ||
          (r.size() == best->size() && ring_area(r) >= ring_area(*best)))
        best = r;
  // A ring that leaves points outside (a void between the points, or a
  // walk closed early) is no outline of them.
  if (best && !ring_holds_points(*best, pts)) best.reset();
  const std::size_t n = pts.size();
  if (n == 0) return best;

  std::optional<VertexRing> walked;
  {
    // The lowest point, leftmost on a tie, is an extreme point of the set, so the walk begins on
    // the outer border.
    std::size_t start = 0;
    for (std::size_t i = 1; i < n; ++i)
      if (pts[i][1] < pts[start][1] || (pts[i][1] == pts[start][1] && pts[i][0] < pts[start][0]))
        start = i;
    std::vector<char> visited(n, 0);
    visited[start] = 1;
    VertexRing ring{pts[start]};
    std::size_t cur = start;
    float heading = 0.0f;
    // Squared step limit of two alpha plus slack; alpha 5 allows steps of about 10.
    const float reach = (alpha + alpha) * (alpha + alpha) + 1e-5f;
    std::vector<HullCandidate> cands;
    while (true) {
      cands.clear();
      const Point2f& p = pts[cur];
      for (std::size_t i = 0; i < n; ++i) {
        // Visited points are excluded, except that the start becomes a candidate again once the
        // ring has three points and can close.
        if (i == cur || !(!visited[i] || (i == start && ring.size() >= 3))) continue;
        const float d2 = dist_sq(p, pts[i]);
        if (d2 <= reach) cands.push_back({i, d2, turn_key(heading, p, pts[i])});
      }
      // Here the largest turn key goes first, the reverse of trace, with the nearer point and then
      // the lower index settling ties.
      std::sort(cands.begin(), cands.end(), [](const HullCandidate& a, const HullCandidate& b) {
        if (a.turn_key != b.turn_key) return a.turn_key > b.turn_key;
        if (a.distance_sq != b.distance_sq) return a.distance_sq < b.distance_sq;
        return a.index < b.index;
      });
      const auto c = std::find_if(cands.begin(), cands.end(), [&](const HullCandidate& h) {
        return !edge_crosses_chain(ring, pts[h.index], h.index == start);
      });
      // With no candidate that avoids crossing the chain, the walk gives up without backtracking
      // and walked stays empty.
      if (c == cands.end()) break;
      if (c->index == start) {
        if (ring.size() >= 3 && ring_area(ring) > 1e-5f && ring_holds_points(ring, pts))
          walked = ring;
        break;
      }
      const Point2f& q = pts[c->index];
      heading = std::atan2(q[1] - p[1], q[0] - p[0]);
      cur = c->index;
      visited[cur] = 1;
      ring.push_back(q);
      if (ring.size() > n) break;
    }
  }
  if (!best) return walked;
  if (!walked) return best;
  // The smaller outline wins because both already hold all the points, so it fits them more
  // tightly. On equal area the traced ring is kept.
  return ring_area(*best) > ring_area(*walked) ? walked : best;
}

}  // namespace kelm::cg
