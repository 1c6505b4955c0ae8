#include "kelm/cg/geometry/hulls.hpp"
#include "membrane_math.hpp"

#include <algorithm>
#include <cmath>

namespace kelm::cg {
namespace {

using detail::kPi;
using detail::kTwoPi;

float cross_at(const Point2f& b, const Point2f& m, const Point2f& p) {
  return (m[0] - b[0]) * (p[1] - b[1]) - (m[1] - b[1]) * (p[0] - b[0]);
}

using detail::dist_sq;

template <class It>
VertexRing monotone_chain(It first, It last) {
  VertexRing chain;
  for (It it = first; it != last; ++it) {
    // `<= 0` is false for NaN, so a NaN turn removes nothing.
    while (chain.size() >= 2 && cross_at(chain[chain.size() - 2], chain.back(), *it) <= 0.0f)
      chain.pop_back();
    chain.push_back(*it);
  }
  return chain;
}

using detail::turn_key;

// A neighbour by squared distance, ordered by (distance, index).
struct Near {
  float d;
  std::uint32_t i;
};
bool near_less(const Near& a, const Near& b) { return a.d < b.d || (!(b.d < a.d) && a.i < b.i); }

// Buckets of point indices and of chain edges on one square lattice over the
// points' bounds, so a step of the walk reads only nearby points and edges.
class WalkGrid {
 public:
  explicit WalkGrid(const std::vector<Point2f>& pts) : pts_(pts) {
    float x0 = pts[0][0], x1 = x0, y0 = pts[0][1], y1 = y0;
    for (const auto& p : pts)
      x0 = std::min(x0, p[0]), x1 = std::max(x1, p[0]), y0 = std::min(y0, p[1]),
      y1 = std::max(y1, p[1]);
    x0_ = x0, y0_ = y0;
    const float w = x1 - x0, h = y1 - y0, n = static_cast<float>(pts.size());
    // About two points a cell; a line of points gets cells along its length.
    cell_ = std::max({std::sqrt(w * h * 2.0f / n), std::max(w, h) / std::min(n, 4096.0f), 1e-3f});
    nx_ = static_cast<std::size_t>(w / cell_) + 1;
    ny_ = static_cast<std::size_t>(h / cell_) + 1;
    // Rounding in the cell of a point must not let a neighbour search stop
    // early, nor an edge test miss a cell.
    const float scale =
        std::max({std::fabs(x0), std::fabs(x1), std::fabs(y0), std::fabs(y1), 1.0f});
    slack_ = 1e-3f * cell_ + 1e-5f * scale;
    point_start_.assign(nx_ * ny_ + 1, 0);
    for (const auto& p : pts) ++point_start_[cell_of(p) + 1];
    for (std::size_t c = 0; c < nx_ * ny_; ++c) point_start_[c + 1] += point_start_[c];
    point_items_.resize(pts.size());
    std::vector<std::uint32_t> fill(point_start_.begin(), point_start_.end() - 1);
    for (std::size_t i = 0; i < pts.size(); ++i)
      point_items_[fill[cell_of(pts[i])]++] = static_cast<std::uint32_t>(i);
    edges_.assign(nx_ * ny_, {});
  }

  // Appends every point passing `keep` that is nearer than the `want`-th
  // nearest such point, and possibly more. True when every kept point was
  // read.
  template <class Keep>
  bool near_points(const Point2f& p, std::size_t want, Keep&& keep, std::vector<Near>& out) const {
    const long cx = static_cast<long>(col(p[0])), cy = static_cast<long>(row(p[1]));
    const long nx = static_cast<long>(nx_), ny = static_cast<long>(ny_);
    const auto take = [&](long x, long y) {
      if (x < 0 || y < 0 || x >= nx || y >= ny) return;
      const std::size_t c = static_cast<std::size_t>(y) * nx_ + static_cast<std::size_t>(x);
      for (std::uint32_t j = point_start_[c]; j < point_start_[c + 1]; ++j) {
        const std::uint32_t i = point_items_[j];
        if (keep(i)) out.push_back({dist_sq(p, pts_[i]), i});
      }
    };
    for (long r = 0;; ++r) {
      // The cells at Chebyshev distance r from the point's own.
      for (long x = cx - r; x <= cx + r; ++x) {
        take(x, cy - r);
        if (r > 0) take(x, cy + r);
      }
      for (long y = cy - r + 1; y <= cy + r - 1; ++y) take(cx - r, y), take(cx + r, y);
      if (cx - r <= 0 && cy - r <= 0 && cx + r >= nx - 1 && cy + r >= ny - 1) return true;
      if (out.size() < want) continue;
      const float reach = static_cast<float>(r) * cell_ - slack_;
      if (reach <= 0.0f) continue;
      const float lim = reach * reach;
      std::size_t sure = 0;  // nearer than any point outside the searched square
      for (const auto& c : out) sure += c.d < lim;
      if (sure >= want) return false;
    }
  }

  void add_edge(std::uint32_t index, const Point2f& a, const Point2f& b) {
    for_cells(a, b, [&](std::size_t c) { edges_[c].push_back(index); });
  }
  void remove_edge(std::uint32_t index, const Point2f& a, const Point2f& b) {
    for_cells(a, b, [&](std::size_t c) {
      auto& e = edges_[c];
      e.erase(std::remove(e.begin(), e.end(), index), e.end());
    });
  }

  // `edge_crosses_chain` for the chain's first `n` vertices, reading the
  // chain edges near the new edge only.
  bool crosses_chain(const VertexRing& chain, std::size_t n, const Point2f& q, bool closing) {
    if (n < 2 || (closing && n == 2)) return false;
    const Point2f& l = chain[n - 1];
    const std::size_t last = closing ? n - 3 : n - 2;
    ++stamp_;
    if (seen_.size() < chain.size()) seen_.resize(chain.size(), 0);
    bool hit = false;
    for_cells(l, q, [&](std::size_t c) {
      for (std::uint32_t i : edges_[c]) {
        if (hit || i > last || seen_[i] == stamp_) continue;
        seen_[i] = stamp_;
        const Point2f &a = chain[i], &b = chain[i + 1];
        if (dist_sq(a, l) <= 1e-10f || dist_sq(a, q) <= 1e-10f || dist_sq(b, l) <= 1e-10f ||
            dist_sq(b, q) <= 1e-10f)
          continue;
        if (segments_cross(a, b, l, q)) hit = true;
      }
    });
    return hit;
  }

 private:
  std::size_t col(float x) const {
    return std::min(static_cast<std::size_t>(std::max((x - x0_) / cell_, 0.0f)), nx_ - 1);
  }
  std::size_t row(float y) const {
    return std::min(static_cast<std::size_t>(std::max((y - y0_) / cell_, 0.0f)), ny_ - 1);
  }
  std::size_t cell_of(const Point2f& p) const { return row(p[1]) * nx_ + col(p[0]); }

  template <class F>
  void for_cells(const Point2f& a, const Point2f& b, F&& f) const {
    const std::size_t xa = col(std::min(a[0], b[0]) - slack_),
                      xb = col(std::max(a[0], b[0]) + slack_);
    const std::size_t ya = row(std::min(a[1], b[1]) - slack_),
                      yb = row(std::max(a[1], b[1]) + slack_);
    for (std::size_t y = ya; y <= yb; ++y)
      for (std::size_t x = xa; x <= xb; ++x) f(y * nx_ + x);
  }

  const std::vector<Point2f>& pts_;
  float x0_ = 0.0f, y0_ = 0.0f, cell_ = 1.0f, slack_ = 0.0f;
  std::size_t nx_ = 1, ny_ = 1;
  std::vector<std::uint32_t> point_start_, point_items_;
  std::vector<std::vector<std::uint32_t>> edges_;
  std::vector<std::uint32_t> seen_;
  std::uint32_t stamp_ = 0;
};

// The walks for k = 3, 4, ... in turn. The walk for k + 1 takes the same
// steps as the one for k until the (k + 1)-th nearest candidate of a step
// comes first in turn order and does not cross the chain: only that
// candidate is examined along the shared steps, and the walk is taken afresh
// from the first step where it wins.
class KWalks {
 public:
  explicit KWalks(const std::vector<Point2f>& pts)
      : pts_(pts), grid_(pts), order_(pts.size(), kNever), nbrs_(pts.size()) {
    for (std::size_t i = 1; i < pts.size(); ++i)
      if (pts[i][1] < pts[start_][1] || (pts[i][1] == pts[start_][1] && pts[i][0] < pts[start_][0]))
        start_ = static_cast<std::uint32_t>(i);
  }

  std::optional<VertexRing> walk(std::size_t k) {
    if (steps_.empty()) {
      order_[start_] = 0;
      ids_.push_back(start_);
      ring_.push_back(pts_[start_]);
      return advance(0.0f, k);
    }
    for (std::size_t i = 0; i < steps_.size(); ++i) {
      Step& s = steps_[i];
      const auto e = next_candidate(i, s.cursor);
      if (!e) continue;  // fewer than k candidates: the same as for k - 1
      const float key = turn_key(s.heading, ring_[i], pts_[e->i]);
      if (s.chosen != kNever && !before(key, *e, s.key, s.pick)) continue;
      if (grid_.crosses_chain(ring_, i + 1, pts_[e->i], e->i == start_)) continue;
      cut_after(i);
      s.chosen = e->i, s.key = key, s.pick = *e;
      if (e->i == start_) return closed();
      const float heading = std::atan2(pts_[e->i][1] - ring_[i][1], pts_[e->i][0] - ring_[i][0]);
      push(e->i);
      return advance(heading, k);
    }
    return std::nullopt;  // the same walk as for k - 1, which failed
  }

 private:
  static constexpr std::uint32_t kNever = 0xffffffffu;

  struct Step {
    float heading = 0.0f;
    std::size_t cursor = 0;  // read so far of the current point's neighbour list
    std::uint32_t chosen = kNever;
    float key = 0.0f;
    Near pick{};
  };

  struct Cand {
    Near n;
    double rough;  // counter-clockwise turn from the heading, within 1e-6
    float key;
    bool exact;
    bool gone = false;
  };
  static constexpr double kTwoPiD = 6.283185307179586;
  // Far beyond the rough turn's error plus the float turn key's rounding.
  static constexpr double kRough = 1e-4;

  static double rough_atan2(double y, double x) {
    const double ax = std::fabs(x), ay = std::fabs(y);
    const double big = std::max(ax, ay);
    if (big == 0.0) return 0.0;
    const double t = std::min(ax, ay) / big, t2 = t * t;
    double a =
        t * (0.99997726 +
             t2 * (-0.33262347 +
                   t2 * (0.19354346 + t2 * (-0.11643287 + t2 * (0.05265332 + t2 * -0.01172120)))));
    if (ay > ax) a = 1.5707963267948966 - a;
    if (x < 0.0) a = 3.141592653589793 - a;
    return y < 0.0 ? -a : a;
  }
  static double rough_turn(float heading, const Point2f& from, const Point2f& to) {
    double r = std::fmod(
        rough_atan2(static_cast<double>(to[1]) - from[1], static_cast<double>(to[0]) - from[0]) -
            heading,
        kTwoPiD);
    return r < 0.0 ? r + kTwoPiD : r;
  }

  // Turn order: larger turn key, then nearer, then lower index.
  static bool before(float ka, const Near& a, float kb, const Near& b) {
    if (ka > kb) return true;
    if (kb > ka) return false;
    return near_less(a, b);
  }

  // The candidate of step i next after `cursor` in the current point's
  // neighbour list: a point not yet on the chain by that step, or the
  // chain's first point once the chain has three.
  std::optional<Near> next_candidate(std::size_t i, std::size_t& cursor) {
    const std::uint32_t v = ids_[i];
    while (true) {
      if (cursor >= nbrs_[v].size() && !extend(v)) return std::nullopt;
      const Near e = nbrs_[v][cursor++];
      if (order_[e.i] > i || (e.i == start_ && i >= 2)) return e;
    }
  }

  // Lengthens point v's list of other points by (distance, index); false
  // when it holds them all.
  bool extend(std::uint32_t v) {
    auto& list = nbrs_[v];
    if (list.size() + 1 >= pts_.size()) return false;
    const std::size_t want = std::max<std::size_t>(2 * list.size(), 32);
    std::vector<Near>& got = scratch_;
    got.clear();
    const Point2f& p = pts_[v];
    grid_.near_points(
        p, want + 1, [&](std::uint32_t u) { return u != v; }, got);
    const std::size_t keep = std::min(want, got.size());
    std::partial_sort(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(keep), got.end(),
                      near_less);
    const std::size_t had = list.size();
    list.assign(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(keep));
    return list.size() > had;
  }

  void push(std::uint32_t v) {
    order_[v] = static_cast<std::uint32_t>(ids_.size());
    ids_.push_back(v);
    ring_.push_back(pts_[v]);
    const std::size_t n = ring_.size();
    grid_.add_edge(static_cast<std::uint32_t>(n - 2), ring_[n - 2], ring_[n - 1]);
  }

  // Drops the vertices and steps after step i.
  void cut_after(std::size_t i) {
    for (std::size_t j = ring_.size() - 1; j > i; --j) {
      grid_.remove_edge(static_cast<std::uint32_t>(j - 1), ring_[j - 1], ring_[j]);
      order_[ids_[j]] = kNever;
    }
    ring_.resize(i + 1);
    ids_.resize(i + 1);
    steps_.resize(i + 1);
  }

  // Walks on with k from the chain's last vertex.
  std::optional<VertexRing> advance(float heading, std::size_t k) {
    std::vector<Cand> cands;
    while (true) {
      const std::size_t i = ring_.size() - 1;
      steps_.push_back({heading, 0, kNever, 0.0f, {}});
      Step& s = steps_[i];
      const Point2f p = ring_[i];
      cands.clear();
      while (cands.size() < k) {
        const auto e = next_candidate(i, s.cursor);
        if (!e) break;
        const Point2f& q = pts_[e->i];
        cands.push_back({*e, rough_turn(heading, p, q), 0.0f, false});
      }
      // The first in turn order that does not cross the chain. Turn keys
      // are taken exactly only for candidates a rough angle cannot rule
      // out: those within kRough of the smallest rough turn, or of the
      // wrap-around at straight ahead.
      auto c = cands.end();
      for (std::size_t left = cands.size(); left > 0; --left) {
        double least = kTwoPiD;
        for (const auto& x : cands)
          if (!x.gone && x.rough >= kRough) least = std::min(least, x.rough);
        Cand* best = nullptr;
        for (auto& x : cands) {
          if (x.gone ||
              !(x.rough <= least + kRough || x.rough < kRough || x.rough > kTwoPiD - kRough))
            continue;
          if (!x.exact) x.key = turn_key(heading, p, pts_[x.n.i]), x.exact = true;
          if (!best || before(x.key, x.n, best->key, best->n)) best = &x;
        }
        if (!grid_.crosses_chain(ring_, i + 1, pts_[best->n.i], best->n.i == start_)) {
          c = cands.begin() + (best - cands.data());
          break;
        }
        best->gone = true;
      }
      if (c == cands.end()) return std::nullopt;
      s.chosen = c->n.i, s.key = c->key, s.pick = c->n;
      if (s.chosen == start_) return closed();
      const Point2f& q = pts_[s.chosen];
      heading = std::atan2(q[1] - p[1], q[0] - p[0]);
      push(s.chosen);
    }
  }

  std::optional<VertexRing> closed() const {
    if (ring_.size() < 3) return std::nullopt;
    for (const auto& q : pts_)
      if (!point_in_ring(q, ring_)) return std::nullopt;
    return ring_;
  }

  const std::vector<Point2f>& pts_;
  WalkGrid grid_;
  std::uint32_t start_ = 0;
  std::vector<std::uint32_t> order_;  // step at which each point joined the chain
  std::vector<std::uint32_t> ids_;
  VertexRing ring_;
  std::vector<Step> steps_;
  std::vector<std::vector<Near>> nbrs_;
  std::vector<Near> scratch_;
};

// The walk read in full at every step, for point sets with NaN coordinates.
std::optional<VertexRing> walk(const std::vector<Point2f>& pts, std::size_t k) {
  const std::size_t n = pts.size();
  std::size_t start = 0;
  for (std::size_t i = 1; i < n; ++i)
    if (pts[i][1] < pts[start][1] || (pts[i][1] == pts[start][1] && pts[i][0] < pts[start][0]))
      start = i;
  std::vector<char> visited(n, 0);
  visited[start] = 1;
  VertexRing ring{pts[start]};
  std::size_t current = start;
  float heading = 0.0f;
  std::vector<HullCandidate> cands;
  while (ring.size() <= n) {
    cands.clear();
    const Point2f& p = pts[current];
    for (std::size_t i = 0; i < n; ++i)
      if (!visited[i] || (i == start && ring.size() >= 3))
        cands.push_back({i, dist_sq(p, pts[i]), turn_key(heading, p, pts[i])});
    const std::size_t keep = std::min(k, cands.size());
    // Ordering by (distance, index) is total, so a partial pick equals the
    // stable full sort's first `keep`.
    const auto by_dist = [](const HullCandidate& a, const HullCandidate& b) {
      if (a.distance_sq < b.distance_sq) return true;
      if (b.distance_sq < a.distance_sq) return false;
      return a.index < b.index;
    };
    std::partial_sort(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(keep), cands.end(),
                      by_dist);
    cands.resize(keep);
    std::stable_sort(cands.begin(), cands.end(),
                     [](const HullCandidate& a, const HullCandidate& b) {
                       if (a.turn_key > b.turn_key) return true;
                       if (b.turn_key > a.turn_key) return false;
                       return a.distance_sq < b.distance_sq;
                     });
    const HullCandidate* chosen = nullptr;
    for (const auto& c : cands)
      if (!edge_crosses_chain(ring, pts[c.index], c.index == start)) {
        chosen = &c;
        break;
      }
    if (!chosen) return std::nullopt;
    if (chosen->index == start) break;
    const Point2f& q = pts[chosen->index];
    heading = std::atan2(q[1] - p[1], q[0] - p[0]);
    current = chosen->index;
    visited[current] = 1;
    ring.push_back(q);
  }
  if (ring.size() > n || ring.size() < 3) return std::nullopt;
  for (const auto& q : pts)
    if (!point_in_ring(q, ring)) return std::nullopt;
  return ring;
}

}  // namespace

std::vector<Point2f> sorted_distinct(const std::vector<Point2f>& points) {
  std::vector<Point2f> s = points;
  std::stable_sort(s.begin(), s.end(), [](const Point2f& a, const Point2f& b) {
    if (a[0] < b[0]) return true;
    if (b[0] < a[0]) return false;
    return a[1] < b[1];
  });
  std::vector<Point2f> out;
  for (const auto& p : s)
    if (out.empty() ||
        !(std::fabs(p[0] - out.back()[0]) < 1e-5f && std::fabs(p[1] - out.back()[1]) < 1e-5f))
      out.push_back(p);
  return out;
}

VertexRing convex_hull_ring(const std::vector<Point2f>& pts) {
  VertexRing lower = monotone_chain(pts.begin(), pts.end());
  VertexRing upper = monotone_chain(pts.rbegin(), pts.rend());
  VertexRing ring;
  if (!lower.empty()) ring.insert(ring.end(), lower.begin(), lower.end() - 1);
  if (!upper.empty()) ring.insert(ring.end(), upper.begin(), upper.end() - 1);
  return ring;
}

std::optional<VertexRing> simple_polygon_ring(const std::vector<Point2f>& points) {
  VertexRing kept;
  for (const auto& p : points) {
    const bool dup = std::any_of(kept.begin(), kept.end(),
                                 [&](const Point2f& q) { return dist_sq(p, q) <= 1e-10f; });
    if (!dup) kept.push_back(p);
  }
  if (kept.size() < 3 || ring_area(kept) <= 1e-6f) return std::nullopt;
  if (kept.size() == 3) return kept;
  if (ring_self_crossing(kept)) return std::nullopt;
  return kept;
}

bool edge_crosses_chain(const VertexRing& chain, const Point2f& q, bool closing) {
  const std::size_t n = chain.size();
  if (n < 2 || (closing && n == 2)) return false;
  const Point2f& l = chain.back();
  const std::size_t last = closing ? n - 3 : n - 2;
  for (std::size_t i = 0; i <= last; ++i) {
    const Point2f &a = chain[i], &b = chain[i + 1];
    if (dist_sq(a, l) <= 1e-10f || dist_sq(a, q) <= 1e-10f || dist_sq(b, l) <= 1e-10f ||
        dist_sq(b, q) <= 1e-10f)
      continue;
    if (segments_cross(a, b, l, q)) return true;
  }
  return false;
}

VertexRing concave_hull_ring(const std::vector<Point2f>& points) {
  if (points.size() < 4) return convex_hull_ring(points);
  if (auto r = simple_polygon_ring(points)) return *r;
  const bool finite = std::all_of(points.begin(), points.end(), [](const Point2f& p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]);
  });
  if (finite) {
    KWalks walks(points);
    for (std::size_t k = 3; k < points.size(); ++k)
      if (auto r = walks.walk(k)) return *r;
  } else {
    for (std::size_t k = 3; k < points.size(); ++k)
      if (auto r = walk(points, k)) return *r;
  }
  return convex_hull_ring(points);
}

float convex_hull_area(const std::vector<Point2f>& points) {
  const auto s = sorted_distinct(points);
  return s.size() < 3 ? 0.0f : ring_area(convex_hull_ring(s));
}

float dilated_convex_hull_area(const std::vector<Point2f>& points, float r) {
  const auto s = sorted_distinct(points);
  const float disc = kPi * r * r;
  if (s.empty()) return 0.0f;
  if (s.size() == 1) return disc;
  if (s.size() == 2) return disc + 2.0f * r * std::sqrt(dist_sq(s[0], s[1]));
  const VertexRing hull = convex_hull_ring(s);
  return disc + (ring_area(hull) + ring_perimeter(hull) * r);
}

}  // namespace kelm::cg
