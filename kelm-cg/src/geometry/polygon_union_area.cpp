// Area of a union of polygons inside an axis-aligned box, without building
// the union: every ring edge (and every box edge) is cut where another
// polygon's edges cross it, and a piece counts when the covered set lies on
// its left and not on its right. The pieces kept are the oriented
// boundary of (union ∩ box), so half the sum of their cross products is its
// area. Coverage is looked up only next to crossings; along an uncrossed
// stretch of a ring it cannot change.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kelm/cg/geometry/polygon_overlay.hpp"
#include "thread_scratch.hpp"

namespace kelm::cg {
namespace {

constexpr std::uint32_t kBoxOwner = UINT32_MAX;

struct Edge {
  Point2d a, b;
  // Left unset: edge arrays grow before their edges are written.
  Edge() {}
  Edge(const Point2d& a, const Point2d& b) : a(a), b(b) {}
  double min_x() const { return std::min(a[0], b[0]); }
  double max_x() const { return std::max(a[0], b[0]); }
  double min_y() const { return std::min(a[1], b[1]); }
  double max_y() const { return std::max(a[1], b[1]); }
};

struct EdgeCut {
  std::uint32_t edge;
  double u;
  Point2d p;
};

struct Link {  // collinear overlap of two edges of different owners
  std::uint32_t edge, other;
};

namespace SYLO_UNITY_ID {
double param_on(const Edge& s, double len, const Point2d& p) {
  const double dx = s.b[0] - s.a[0], dy = s.b[1] - s.a[1];
  return ((p[0] - s.a[0]) * dx + (p[1] - s.a[1]) * dy) / (len * len);
}
}  // namespace SYLO_UNITY_ID

double is_left(const Point2d& a, const Point2d& b, const Point2d& p) {
  return (b[0] - a[0]) * (p[1] - a[1]) - (p[0] - a[0]) * (b[1] - a[1]);
}

// Edges of one polygon bucketed by y, for winding numbers.
struct YIndex {
  double y0 = 0.0, inv_h = 0.0;
  std::uint32_t buckets = 0;
  std::vector<std::uint32_t> start, items;
};

// Strict left turns at every vertex and one turn in all: convex, hence
// simple. Anything else is checked edge against edge.
bool convex_once(const std::vector<Point2d>& r) {
  if (r.size() < 4) return false;
  const std::size_t n = r.size() - 1;  // closed: the last point repeats the first
  int flips = 0, last = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Point2d &p = r[i == 0 ? n - 1 : i - 1], &q = r[i], &s = r[i + 1 < n ? i + 1 : 0];
    if (!(is_left(p, q, s) > 0.0)) return false;
    const double dx = s[0] - q[0];
    const int sign = dx > 0.0 ? 1 : (dx < 0.0 ? -1 : 0);
    if (sign != 0) {
      if (last != 0 && sign != last) ++flips;
      last = sign;
    }
  }
  // The cyclic wrap: the first signed edge against the last one.
  int first = 0;
  for (std::size_t i = 0; i < n && first == 0; ++i) {
    const double dx = r[i + 1 < n ? i + 1 : 0][0] - r[i][0];
    first = dx > 0.0 ? 1 : (dx < 0.0 ? -1 : 0);
  }
  if (first != 0 && last != 0 && first != last) ++flips;
  return flips == 2;
}

// x and y side by side, in one SSE2 register where there is one.
#if defined(__SSE2__)
struct XY {
  __m128d v;
};
XY load_xy(const Point2d& p) { return {_mm_loadu_pd(p.data())}; }
// As std::min(b, a) and std::max(b, a), lane by lane.
XY min_xy(XY a, XY b) { return {_mm_min_pd(a.v, b.v)}; }
XY max_xy(XY a, XY b) { return {_mm_max_pd(a.v, b.v)}; }
bool any_above(XY a, XY b) { return _mm_movemask_pd(_mm_cmpgt_pd(a.v, b.v)) != 0; }
double x_of(XY a) { return _mm_cvtsd_f64(a.v); }
double y_of(XY a) { return _mm_cvtsd_f64(_mm_unpackhi_pd(a.v, a.v)); }
#else
struct XY {
  double x, y;
};
XY load_xy(const Point2d& p) { return {p[0], p[1]}; }
XY min_xy(XY a, XY b) { return {a.x < b.x ? a.x : b.x, a.y < b.y ? a.y : b.y}; }
XY max_xy(XY a, XY b) { return {a.x > b.x ? a.x : b.x, a.y > b.y ? a.y : b.y}; }
bool any_above(XY a, XY b) { return a.x > b.x || a.y > b.y; }
double x_of(XY a) { return a.x; }
double y_of(XY a) { return a.y; }
#endif

// Up to a few dozen consecutive edges of one ring (or one edge) and their
// bounds.
struct Run {
  XY lo, hi;
  std::uint32_t begin, end;
  double min_x() const { return x_of(lo); }
  double max_x() const { return x_of(hi); }
  double min_y() const { return y_of(lo); }
  double max_y() const { return y_of(hi); }
};

class UnionArea {
 public:
  // Arrays are cleared, not freed: one object serves many calls.
  void reset(std::span<const OverlayPolygon> polygons, const AxisBox& box,
             const std::vector<std::optional<RingFacts>>* facts = nullptr) {
    clear(box);
    std::size_t total = 4;
    for (const auto& poly : polygons) {
      total += poly.exterior.size();
      for (const auto& h : poly.holes) total += h.size();
    }
    edges_.reserve(total), owner_.reserve(total), ring_.reserve(total), in_box_.reserve(total);
    for (std::size_t k = 0; k < polygons.size(); ++k) {
      const RingFacts* f = facts && k < facts->size() && (*facts)[k] ? &*(*facts)[k] : nullptr;
      add_polygon(polygons[k].exterior, polygons[k].holes, f);
    }
    add_box();
  }

  // One ring without holes, as the only polygon.
  void reset(const std::vector<Point2d>& ring, const AxisBox& box, const void* = nullptr) {
    clear(box);
    add_polygon(ring, {});
    add_box();
  }

  // Drops arrays grown far beyond a usual region set.
  void trim() {
    if (edges_.capacity() > (1u << 18)) *this = UnionArea();
  }

  std::optional<double> run() {
    if (!simple_) return std::nullopt;
    find_events();
    if (!simple_) return std::nullopt;
    index_events();
    return measure();
  }

  bool simple() {
    if (simple_) find_events();
    return simple_;
  }

 private:
  double bx0_, bx1_, by0_, by1_;
  // Per edge: ends, polygon (or kBoxOwner) and ring. Apart, so that
  // passes over the ends stream little memory.
  std::vector<Edge> edges_;
  std::vector<std::uint32_t> owner_, ring_;
  std::vector<std::uint32_t> ring_begin_, ring_end_;  // per ring
  std::vector<std::uint8_t> check_self_;              // per ring: not proven simple by its shape
  std::vector<std::uint32_t> poly_begin_, poly_end_;  // per polygon
  std::vector<std::array<double, 4>> poly_box_;
  std::vector<std::uint8_t> convex_;  // per polygon: one ring, proven convex
  std::vector<std::uint8_t> in_box_, touched_;
  std::vector<EdgeCut> cuts_;
  std::vector<Link> links_;
  std::vector<std::uint32_t> link_start_;
  std::vector<YIndex> yindex_;
  std::uint32_t box_first_ = 0;
  bool simple_ = true;
  std::vector<std::uint32_t> poly_ring_begin_, poly_ring_end_;  // per polygon
  // Scratch of find_events and index_events.
  std::vector<Run> runs_, run_edges_;
  std::vector<std::array<std::uint32_t, 2>> poly_runs_, ring_runs_;
  std::vector<std::uint32_t> near_start_, near_, grid_fill_;
  std::vector<Link> links_tmp_;

  bool overlaps_box(double x0, double x1, double y0, double y1) const {
    return x0 <= bx1_ && x1 >= bx0_ && y0 <= by1_ && y1 >= by0_;
  }

  double len(std::uint32_t k) const {
    const Edge& e = edges_[k];
    const double dx = e.b[0] - e.a[0], dy = e.b[1] - e.a[1];
    return std::sqrt(dx * dx + dy * dy);
  }

  // One of the box's own edges: never among the edges reaching the box.
  void push_box_edge(const Point2d& a, const Point2d& b) {
    edges_.push_back({a, b});
    in_box_.push_back(0);
  }

  void clear(const AxisBox& box) {
    bx0_ = box.min_x, bx1_ = box.max_x, by0_ = box.min_y, by1_ = box.max_y;
    edges_.clear(), owner_.clear(), ring_.clear(), in_box_.clear(), ring_begin_.clear(),
        ring_end_.clear(), check_self_.clear();
    poly_begin_.clear(), poly_end_.clear(), poly_box_.clear(), convex_.clear();
    poly_ring_begin_.clear(), poly_ring_end_.clear();
    cuts_.clear(), links_.clear();
    box_first_ = 0;
    simple_ = true;
  }

  // Each ring must be simple: one that is not visibly convex is checked
  // edge against edge. Rings of one polygon are taken not to meet.
  // `f`, when given, holds the exterior's facts, saving passes over it.
  void add_polygon(const std::vector<Point2d>& exterior,
                   const std::vector<std::vector<Point2d>>& holes, const RingFacts* f = nullptr) {
    const auto owner = static_cast<std::uint32_t>(poly_begin_.size());
    poly_begin_.push_back(static_cast<std::uint32_t>(edges_.size()));
    poly_ring_begin_.push_back(static_cast<std::uint32_t>(ring_begin_.size()));
    double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
    if (f) {
      x0 = f->min_x, x1 = f->max_x, y0 = f->min_y, y1 = f->max_y;
      if (!f->finite) simple_ = false;
    } else {
      for (const auto& p : exterior) {
        if (!std::isfinite(p[0]) || !std::isfinite(p[1])) simple_ = false;
        x0 = std::min(x0, p[0]), x1 = std::max(x1, p[0]), y0 = std::min(y0, p[1]),
        y1 = std::max(y1, p[1]);
      }
    }
    poly_box_.push_back({x0, x1, y0, y1});
    const bool near = exterior.size() >= 4 && overlaps_box(x0, x1, y0, y1);
    const bool convex = near && (f ? f->convex : convex_once(exterior));
    if (near) {
      // A smallest turn above zero leaves no point repeated next to itself.
      add_ring(exterior, owner, !convex, f && f->min_turn_area > 0.0);
      for (const auto& h : holes) add_ring(h, owner, true);
    }
    convex_.push_back(convex && holes.empty());
    poly_end_.push_back(static_cast<std::uint32_t>(edges_.size()));
    poly_ring_end_.push_back(static_cast<std::uint32_t>(ring_begin_.size()));
  }

  // The box's edges after all polygons', and which edges reach the box.
  void add_box() {
    box_first_ = static_cast<std::uint32_t>(edges_.size());
    const Point2d c0{bx0_, by0_}, c1{bx1_, by0_}, c2{bx1_, by1_}, c3{bx0_, by1_};
    push_box_edge(c0, c1);
    push_box_edge(c1, c2);
    push_box_edge(c2, c3);
    push_box_edge(c3, c0);
    owner_.resize(edges_.size(), kBoxOwner);
    ring_.resize(edges_.size(), 0);
    touched_.assign(edges_.size(), 0);
  }

  // `distinct`: no two neighbouring points are equal.
  void add_ring(const std::vector<Point2d>& r, std::uint32_t owner, bool check,
                bool distinct = false) {
    const auto ring = static_cast<std::uint32_t>(ring_begin_.size());
    const std::size_t begin = edges_.size(), m = r.empty() ? 0 : r.size() - 1;
    ring_begin_.push_back(static_cast<std::uint32_t>(begin));
    // Written in place, then cut to the edges kept (repeated points make none).
    edges_.resize(begin + m);
    in_box_.resize(begin + m);
    Edge* e = edges_.data() + begin;
    std::uint8_t* in = in_box_.data() + begin;
    std::size_t n = 0;
    // Without branches: a slot is overwritten when its edge is dropped.
    // Every edge of a polygon whose bounds lie in the box reaches it.
    const auto& pb = poly_box_[owner];
    if (simple_ && pb[0] >= bx0_ && pb[1] <= bx1_ && pb[2] >= by0_ && pb[3] <= by1_) {
      std::fill_n(in, m, std::uint8_t{1});
      if (distinct) {
        for (std::size_t i = 0; i < m; ++i) e[i] = {r[i], r[i + 1]};
        n = m;
      } else {
        for (std::size_t i = 0; i < m; ++i) {
          const Point2d &a = r[i], &b = r[i + 1];
          e[n] = {a, b};
          n += !((a[0] == b[0]) & (a[1] == b[1]));
        }
      }
    } else {
      for (std::size_t i = 0; i < m; ++i) {
        const Point2d &a = r[i], &b = r[i + 1];
        e[n] = {a, b};
        in[n] = (std::min(a[0], b[0]) <= bx1_) & (std::max(a[0], b[0]) >= bx0_) &
                (std::min(a[1], b[1]) <= by1_) & (std::max(a[1], b[1]) >= by0_);
        n += !((a[0] == b[0]) & (a[1] == b[1]));
      }
    }
    edges_.resize(begin + n);
    in_box_.resize(begin + n);
    owner_.resize(edges_.size(), owner);
    ring_.resize(edges_.size(), ring);
    ring_end_.push_back(static_cast<std::uint32_t>(edges_.size()));
    check_self_.push_back(check);
    if (check) spike_check(ring_begin_.back(), ring_end_.back());
  }

  // A ring that doubles back on itself is not simple.
  void spike_check(std::uint32_t begin, std::uint32_t end) {
    for (std::uint32_t k = begin; k < end; ++k) {
      const Edge& e = edges_[k];
      const Edge& f = edges_[k + 1 < end ? k + 1 : begin];
      const double ex = e.b[0] - e.a[0], ey = e.b[1] - e.a[1], fx = f.b[0] - f.a[0],
                   fy = f.b[1] - f.a[1];
      if (ex * fy - ey * fx == 0.0 && ex * fx + ey * fy < 0.0) simple_ = false;
    }
    if (end - begin < 3) simple_ = false;
  }

  bool adjacent(std::uint32_t i, std::uint32_t j) const {
    const std::uint32_t r = ring_[i], b = ring_begin_[r], e = ring_end_[r];
    if (i > j) std::swap(i, j);
    return j == i + 1 || (i == b && j + 1 == e);
  }

  // Records where t meets s: cuts inside either edge, the edges as touched,
  // collinear overlaps as links. A crossing within 1e-9 Å of an end is
  // that end, and one point is handed to both edges. With `dry` set only
  // reports whether they meet.
  bool probe(std::uint32_t si, std::uint32_t ti, bool dry) {
    const Edge &s = edges_[si], &t = edges_[ti];
    const double rx = s.b[0] - s.a[0], ry = s.b[1] - s.a[1];
    const double qx = t.b[0] - t.a[0], qy = t.b[1] - t.a[1];
    const double den = rx * qy - ry * qx;
    const double ex = t.a[0] - s.a[0], ey = t.a[1] - s.a[1];
    const double sl = len(si), tl = len(ti);
    const double es = 1e-9 / sl, et = 1e-9 / tl;
    if (std::fabs(den) > 1e-12 * sl * tl) {
      const double u = (ex * qy - ey * qx) / den;
      const double v = (ex * ry - ey * rx) / den;
      if (u < -es || u > 1 + es || v < -et || v > 1 + et) return false;
      if (dry) return true;
      touched_[si] = touched_[ti] = 1;
      const bool s_end = u <= es || u >= 1 - es, t_end = v <= et || v >= 1 - et;
      if (s_end && t_end) return true;
      Point2d p;
      if (s_end)
        p = u <= es ? s.a : s.b;
      else if (t_end)
        p = v <= et ? t.a : t.b;
      else
        p = {s.a[0] + u * rx, s.a[1] + u * ry};
      if (!s_end) cuts_.push_back({si, u, p});
      if (!t_end) cuts_.push_back({ti, SYLO_UNITY_ID::param_on(t, tl, p), p});
      return true;
    }
    if (std::fabs(ex * ry - ey * rx) > 1e-12 * sl * (sl + std::hypot(ex, ey))) return false;
    const double u0 = SYLO_UNITY_ID::param_on(s, sl, t.a), u1 = SYLO_UNITY_ID::param_on(s, sl, t.b);
    if (std::max(u0, u1) < -es || std::min(u0, u1) > 1 + es) return false;
    if (dry) return true;
    touched_[si] = touched_[ti] = 1;
    if (std::max(u0, u1) > es && std::min(u0, u1) < 1 - es) {
      links_.push_back({si, ti});
      links_.push_back({ti, si});
    }
    for (const Point2d& p : {t.a, t.b}) {
      const double u = SYLO_UNITY_ID::param_on(s, sl, p);
      if (u > es && u < 1 - es) cuts_.push_back({si, u, p});
    }
    for (const Point2d& p : {s.a, s.b}) {
      const double v = SYLO_UNITY_ID::param_on(t, tl, p);
      if (v > et && v < 1 - et) cuts_.push_back({ti, v, p});
    }
    return true;
  }

  // Runs of consecutive edges of each ring, with their bounds: longer
  // runs for long rings, so that comparing runs pairwise stays cheap.
  void add_runs(std::uint32_t r) {
    const std::uint32_t b = ring_begin_[r], e = ring_end_[r];
    std::uint32_t len = 16;
    while (static_cast<std::uint64_t>(len) * len * len < e - b) len *= 2;
    ring_runs_[r][0] = static_cast<std::uint32_t>(runs_.size());
    for (std::uint32_t k = b; k < e; k += len) {
      const std::uint32_t end = std::min(k + len, e);
      // Ends of consecutive edges of one ring coincide.
      XY lo = load_xy(edges_[end - 1].b), hi = lo;
      for (std::uint32_t j = k; j < end; ++j) {
        const XY a = load_xy(edges_[j].a);
        lo = min_xy(a, lo), hi = max_xy(a, hi);
      }
      runs_.push_back({lo, hi, k, end});
    }
    ring_runs_[r][1] = static_cast<std::uint32_t>(runs_.size());
  }

  // Bounds that do not overlap (closed intervals).
  static bool apart(const Run& s, const Run& t) {
    return any_above(t.lo, s.hi) || any_above(s.lo, t.hi);
  }

  Run edge_bounds(std::uint32_t k) const {
    const XY a = load_xy(edges_[k].a), b = load_xy(edges_[k].b);
    return {min_xy(b, a), max_xy(b, a), k, k + 1};
  }

  // Edges of runs a and b (of different polygons, a's first) whose bounds
  // overlap; both must reach the box. Only edges reaching the other run's
  // bounds are paired.
  void probe_runs(const Run& a, const Run& b) {
    std::vector<Run>& near_b = run_edges_;
    near_b.clear();
    for (std::uint32_t t = b.begin; t < b.end; ++t) {
      const Run tb = edge_bounds(t);
      if (in_box_[t] && !apart(tb, a)) near_b.push_back(tb);
    }
    if (near_b.empty()) return;
    for (std::uint32_t s = a.begin; s < a.end; ++s) {
      if (!in_box_[s]) continue;
      const Run sb = edge_bounds(s);
      if (apart(sb, b)) continue;
      for (const Run& tb : near_b)
        if (!apart(sb, tb)) probe(s, tb.begin, false);
    }
  }

  // As above within one ring that must be simple: any meeting of two
  // edges that are not neighbours makes it not simple.
  void check_runs(const Run& a, const Run& b, bool same) {
    for (std::uint32_t s = a.begin; s < a.end && simple_; ++s) {
      if (!in_box_[s]) continue;
      const Run sb = edge_bounds(s);
      if (apart(sb, b)) continue;
      for (std::uint32_t t = same ? s + 1 : b.begin; t < b.end; ++t)
        if (in_box_[t] && !apart(sb, edge_bounds(t)) && !adjacent(s, t) && probe(s, t, true)) {
          simple_ = false;
          return;
        }
    }
  }

  // Every pair of edges reaching the box whose bounds overlap is probed
  // once, the lower edge first: edges of two polygons whose bounds meet,
  // found by runs whose bounds meet, and edges of one ring not proven
  // simple. Then every edge reaching one of the box's lines against it.
  // The order of the cuts found is settled when they are sorted.
  void find_events() {
    // Other polygons whose bounding boxes meet each one's: an edge away
    // from all of them (and from its own ring, unless that is checked)
    // can meet nothing.
    const std::size_t np = poly_begin_.size();
    std::vector<std::uint32_t>&near_start = near_start_, &near = near_;
    near_start.assign(np + 1, 0);
    near.clear();
    // Written without branches: which boxes meet is hard to predict.
    for (std::uint32_t a = 0; a < np; ++a) {
      const auto& ba = poly_box_[a];
      std::size_t n = near.size();
      if (poly_begin_[a] != poly_end_[a]) {
        near.resize(n + np);
        for (std::uint32_t b = 0; b < np; ++b) {
          const auto& bb = poly_box_[b];
          near[n] = b;
          n += (b != a) & (poly_begin_[b] != poly_end_[b]) & (bb[0] <= ba[1]) & (ba[0] <= bb[1]) &
               (bb[2] <= ba[3]) & (ba[2] <= bb[3]);
        }
        near.resize(n);
      }
      near_start[a + 1] = static_cast<std::uint32_t>(n);
    }
    // Runs of every polygon but those near no other, clear of the box's
    // lines and with no ring to check against itself.
    runs_.clear();
    poly_runs_.assign(np, {0, 0});
    ring_runs_.assign(ring_begin_.size(), {0, 0});
    for (std::uint32_t o = 0; o < np; ++o) {
      if (poly_begin_[o] == poly_end_[o]) continue;
      const auto& b = poly_box_[o];
      bool quiet = near_start[o] == near_start[o + 1] && b[0] > bx0_ && b[1] < bx1_ &&
                   b[2] > by0_ && b[3] < by1_;
      for (std::uint32_t r = poly_ring_begin_[o]; quiet && r < poly_ring_end_[o]; ++r)
        quiet = !check_self_[r];
      if (quiet) continue;
      poly_runs_[o][0] = static_cast<std::uint32_t>(runs_.size());
      for (std::uint32_t r = poly_ring_begin_[o]; r < poly_ring_end_[o]; ++r) add_runs(r);
      poly_runs_[o][1] = static_cast<std::uint32_t>(runs_.size());
    }
    // Rings checked against themselves first: a ring that is not simple
    // ends the search.
    for (std::uint32_t r = 0; r < ring_begin_.size(); ++r) {
      if (!check_self_[r]) continue;
      for (std::uint32_t i = ring_runs_[r][0]; i < ring_runs_[r][1]; ++i)
        for (std::uint32_t j = i; j < ring_runs_[r][1]; ++j) {
          if (!apart(runs_[i], runs_[j])) check_runs(runs_[i], runs_[j], i == j);
          if (!simple_) return;
        }
    }
    for (std::uint32_t p = 0; p < np; ++p)
      for (std::uint32_t i = poly_runs_[p][0]; i < poly_runs_[p][1]; ++i) {
        const Run& a = runs_[i];
        for (std::uint32_t n = near_start[p]; n < near_start[p + 1]; ++n) {
          const std::uint32_t q = near[n];
          const auto& bq = poly_box_[q];
          if (q < p || bq[0] > a.max_x() || a.min_x() > bq[1] || bq[2] > a.max_y() ||
              a.min_y() > bq[3])
            continue;
          for (std::uint32_t j = poly_runs_[q][0]; j < poly_runs_[q][1]; ++j)
            if (!apart(a, runs_[j])) probe_runs(a, runs_[j]);
        }
      }
    // The box's own edges, against every edge reaching their lines.
    for (const Run& a : runs_) {
      if (!(a.min_y() <= by0_ || a.max_x() >= bx1_ || a.max_y() >= by1_ || a.min_x() <= bx0_))
        continue;
      for (std::uint32_t k = a.begin; k < a.end; ++k) {
        if (!in_box_[k]) continue;
        const Edge& e = edges_[k];
        if (e.min_y() <= by0_) probe(k, box_first_ + 0, false);
        if (e.max_x() >= bx1_) probe(k, box_first_ + 1, false);
        if (e.max_y() >= by1_) probe(k, box_first_ + 2, false);
        if (e.min_x() <= bx0_) probe(k, box_first_ + 3, false);
      }
    }
  }

  void index_events() {
    const std::size_t n = edges_.size();
    std::vector<std::uint32_t>& fill = grid_fill_;
    const auto group = [n, &fill](auto& v, auto& sorted, std::vector<std::uint32_t>& start,
                                  auto key) {
      start.assign(n + 1, 0);
      for (const auto& x : v) ++start[key(x) + 1];
      for (std::size_t k = 1; k <= n; ++k) start[k] += start[k - 1];
      fill.assign(start.begin(), start.end() - 1);
      sorted.resize(v.size());
      for (const auto& x : v) sorted[fill[key(x)]++] = x;
      v.swap(sorted);
    };
    // Cuts by edge, each edge's in order along it whatever order they
    // were found in. There are few: no table over all edges.
    std::sort(cuts_.begin(), cuts_.end(), [](const EdgeCut& a, const EdgeCut& b) {
      if (a.edge != b.edge) return a.edge < b.edge;
      if (a.u != b.u) return a.u < b.u;
      return a.p[0] != b.p[0] ? a.p[0] < b.p[0] : a.p[1] < b.p[1];
    });
    if (!links_.empty())
      group(links_, links_tmp_, link_start_, [](const Link& l) { return l.edge; });
    // Entries keep their arrays from earlier calls; only the count is reset.
    if (yindex_.size() < poly_begin_.size()) yindex_.resize(poly_begin_.size());
    for (std::size_t r = 0; r < poly_begin_.size(); ++r) yindex_[r].buckets = 0;
  }

  const YIndex& yindex(std::uint32_t r) {
    YIndex& y = yindex_[r];
    if (y.buckets != 0) return y;
    const std::uint32_t b = poly_begin_[r], e = poly_end_[r];
    const auto& box = poly_box_[r];
    y.buckets = std::max<std::uint32_t>(1, (e - b) / 4);
    y.y0 = box[2];
    const double span = box[3] - box[2];
    y.inv_h = span > 0.0 ? y.buckets / span : 0.0;
    const auto bucket = [&](double v) {
      return static_cast<std::uint32_t>(std::clamp((v - y.y0) * y.inv_h, 0.0, y.buckets - 1.0));
    };
    y.start.assign(y.buckets + 1, 0);
    for (std::uint32_t k = b; k < e; ++k)
      for (std::uint32_t q = bucket(edges_[k].min_y()); q <= bucket(edges_[k].max_y()); ++q)
        ++y.start[q + 1];
    for (std::uint32_t q = 1; q <= y.buckets; ++q) y.start[q] += y.start[q - 1];
    std::vector<std::uint32_t>& fill = grid_fill_;
    fill.assign(y.start.begin(), y.start.end() - 1);
    y.items.resize(y.start.back());
    for (std::uint32_t k = b; k < e; ++k)
      for (std::uint32_t q = bucket(edges_[k].min_y()); q <= bucket(edges_[k].max_y()); ++q)
        y.items[fill[q]++] = k;
    return y;
  }

  // A convex ring (strict left turns, one turn in all) by bisection of the
  // fan about its first vertex.
  bool inside_convex(std::uint32_t r, const Point2d& p) const {
    const std::uint32_t b = poly_begin_[r], n = poly_end_[r] - b;
    const Point2d& v0 = edges_[b].a;
    if (is_left(v0, edges_[b + 1].a, p) < 0.0 || is_left(v0, edges_[b + n - 1].a, p) > 0.0)
      return false;
    std::uint32_t lo = 1, hi = n - 1;
    while (hi - lo > 1) {
      const std::uint32_t mid = (lo + hi) / 2;
      (is_left(v0, edges_[b + mid].a, p) >= 0.0 ? lo : hi) = mid;
    }
    return is_left(edges_[b + lo].a, edges_[b + lo].b, p) > 0.0;
  }

  // Non-zero winding of polygon r about p (p on none of its edges).
  bool inside(std::uint32_t r, const Point2d& p) {
    const auto& box = poly_box_[r];
    if (p[0] < box[0] || p[0] > box[1] || p[1] < box[2] || p[1] > box[3]) return false;
    if (convex_[r]) return inside_convex(r, p);
    const YIndex& y = yindex(r);
    const auto q =
        static_cast<std::uint32_t>(std::clamp((p[1] - y.y0) * y.inv_h, 0.0, y.buckets - 1.0));
    int w = 0;
    for (std::uint32_t i = y.start[q]; i < y.start[q + 1]; ++i) {
      const Edge& e = edges_[y.items[i]];
      if (e.a[1] <= p[1]) {
        if (e.b[1] > p[1] && is_left(e.a, e.b, p) > 0.0) ++w;
      } else if (e.b[1] <= p[1] && is_left(e.a, e.b, p) < 0.0) {
        --w;
      }
    }
    return w != 0;
  }

  // Owners with an edge along k through m: +1 when their edge runs the
  // same way (covered side on the left), -1 when it runs against it.
  template <typename F>
  void links_through(std::uint32_t k, const Point2d& m, F&& f) const {
    if (links_.empty()) return;
    const Edge& s = edges_[k];
    for (std::uint32_t i = link_start_[k]; i < link_start_[k + 1]; ++i) {
      const std::uint32_t ti = links_[i].other;
      const Edge& t = edges_[ti];
      const double u = SYLO_UNITY_ID::param_on(t, len(ti), m);
      if (!(u > 0.0 && u < 1.0)) continue;
      const double dot =
          (s.b[0] - s.a[0]) * (t.b[0] - t.a[0]) + (s.b[1] - s.a[1]) * (t.b[1] - t.a[1]);
      f(owner_[ti], dot > 0.0 ? 1 : -1);
    }
  }

  // A piece of polygon r's edge k around m lies on the boundary with the
  // covered side on its left. Of edges running the same way along it, the
  // box's, else the lowest polygon's, is the one counted.
  bool ring_piece_counts(std::uint32_t k, const Point2d& m) {
    if (!(m[0] > bx0_ && m[0] < bx1_ && m[1] > by0_ && m[1] < by1_)) return false;
    const std::uint32_t r = owner_[k];
    std::uint32_t along[8];
    std::size_t n_along = 0;
    bool counts = true;
    links_through(k, m, [&](std::uint32_t o, int dir) {
      if (o == kBoxOwner || dir < 0 || o < r) counts = false;
      if (n_along < std::size(along)) along[n_along++] = o;
    });
    if (!counts) return false;
    const auto covers = [&](std::uint32_t o) {
      return std::find(along, along + n_along, o) == along + n_along && inside(o, m);
    };
    // A polygon holding m inside r's bounding box is one of r's near ones.
    const auto& b = poly_box_[r];
    if (m[0] >= b[0] && m[0] <= b[1] && m[1] >= b[2] && m[1] <= b[3]) {
      for (std::uint32_t i = near_start_[r]; i < near_start_[r + 1]; ++i)
        if (covers(near_[i])) return false;
      return true;
    }
    for (std::uint32_t o = 0; o < poly_begin_.size(); ++o)
      if (o != r && poly_begin_[o] != poly_end_[o] && covers(o)) return false;
    return true;
  }

  // A piece of a box edge counts when some polygon covers its inner side.
  bool box_piece_counts(std::uint32_t k, const Point2d& m) {
    std::uint32_t along[8];
    std::size_t n_along = 0;
    bool covered = false;
    links_through(k, m, [&](std::uint32_t o, int dir) {
      if (dir > 0) covered = true;
      if (n_along < std::size(along)) along[n_along++] = o;
    });
    if (covered) return true;
    for (std::uint32_t o = 0; o < poly_begin_.size(); ++o) {
      if (std::find(along, along + n_along, o) != along + n_along) continue;
      if (poly_begin_[o] != poly_end_[o] && inside(o, m)) return true;
    }
    return false;
  }

  double measure() {
    const Point2d o{(bx0_ + bx1_) * 0.5, (by0_ + by1_) * 0.5};
    const auto twice = [&](const Point2d& p, const Point2d& q) {
      return (p[0] - o[0]) * (q[1] - o[1]) - (q[0] - o[0]) * (p[1] - o[1]);
    };
    double sum = 0.0;
    // Pieces of edge k, each with whether it counts. Edges come in
    // order, so their cuts are found by walking the sorted cuts.
    std::size_t next_cut = 0;
    const auto pieces = [&](std::uint32_t k, bool box) {
      const Edge& e = edges_[k];
      Point2d p = e.a;
      bool last = false;
      while (next_cut < cuts_.size() && cuts_[next_cut].edge < k) ++next_cut;
      std::size_t end = next_cut;
      while (end < cuts_.size() && cuts_[end].edge == k) ++end;
      for (std::size_t c = next_cut; c <= end; ++c) {
        const Point2d& q = c < end ? cuts_[c].p : e.b;
        if (q == p) continue;
        const Point2d m{(p[0] + q[0]) * 0.5, (p[1] + q[1]) * 0.5};
        last = box ? box_piece_counts(k, m) : ring_piece_counts(k, m);
        if (last) sum += twice(p, q);
        p = q;
      }
      return last;
    };
    for (std::uint32_t r = 0; r < ring_begin_.size(); ++r) {
      bool known = false, covered = false;
      const std::uint32_t end = ring_end_[r];
      for (std::uint32_t k = ring_begin_[r]; k < end;) {
        if (!in_box_[k]) {
          known = false;
          ++k;
          continue;
        }
        if (known && !touched_[k]) {
          // A stretch no other ring crosses: all counted or none.
          if (covered)
            for (; k < end && in_box_[k] && !touched_[k]; ++k)
              sum += twice(edges_[k].a, edges_[k].b);
          else
            while (k < end && in_box_[k] && !touched_[k]) ++k;
          continue;
        }
        covered = pieces(k, false);
        known = !touched_[k];
        ++k;
      }
    }
    for (std::uint32_t k = box_first_; k < box_first_ + 4; ++k) pieces(k, true);
    return std::max(sum * 0.5, 0.0);
  }
};

// Runs f on this thread's UnionArea, reset for the polygons; a nested call
// gets its own.
template <typename F>
auto with_union_area(const auto& polygons, const AxisBox& box,
                     const std::vector<std::optional<RingFacts>>* facts, F&& f) {
  ScratchLease<UnionArea> lease;
  lease->reset(polygons, box, facts);
  return f(*lease);
}

}  // namespace

std::optional<double> polygon_union_area_in_box(const PolygonSet& polygons, const AxisBox& box) {
  return with_union_area(polygons, box, nullptr, [](UnionArea& u) { return u.run(); });
}

std::optional<double> polygon_union_area_in_box(
    std::span<const OverlayPolygon> polygons, const AxisBox& box,
    const std::vector<std::optional<RingFacts>>& facts) {
  return with_union_area(polygons, box, &facts, [](UnionArea& u) { return u.run(); });
}

// The bounds and finiteness pass of the union measure, convex_once and the
// simplifier's smallest-triangle test, with the same arithmetic: the bounds
// in one pass, the turns in another with the wrap-around vertices apart.
RingFacts polygon_ring_facts(const std::vector<Point2d>& r) {
  const std::size_t n = r.size() - 1;
  double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY, min_turn = INFINITY;
  bool finite = true;
#if defined(__SSE2__)
  // x and y side by side; minpd and maxpd pick as std::min and std::max
  // with the running bound second.
  {
    __m128d lo = _mm_set1_pd(INFINITY), hi = _mm_set1_pd(-INFINITY),
            ok = _mm_castsi128_pd(_mm_set1_epi64x(-1));
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(INT64_MAX)),
                  largest = _mm_set1_pd(DBL_MAX);
    for (std::size_t i = 0; i <= n; ++i) {
      const __m128d q = _mm_loadu_pd(r[i].data());
      ok = _mm_and_pd(ok, _mm_cmple_pd(_mm_and_pd(q, magnitude), largest));
      lo = _mm_min_pd(q, lo), hi = _mm_max_pd(q, hi);
    }
    finite = _mm_movemask_pd(ok) == 3;
    x0 = _mm_cvtsd_f64(lo), y0 = _mm_cvtsd_f64(_mm_unpackhi_pd(lo, lo));
    x1 = _mm_cvtsd_f64(hi), y1 = _mm_cvtsd_f64(_mm_unpackhi_pd(hi, hi));
  }
#else
  for (std::size_t i = 0; i <= n; ++i) {
    const Point2d& q = r[i];
    finite &= (std::fabs(q[0]) <= DBL_MAX) & (std::fabs(q[1]) <= DBL_MAX);
    x0 = std::min(x0, q[0]), x1 = std::max(x1, q[0]), y0 = std::min(y0, q[1]),
    y1 = std::max(y1, q[1]);
  }
#endif
  bool left = true;
  int flips = 0, last = 0, first = 0;
  // Vertex q between p and s; the last one's triangle takes the closing point.
  const auto step = [&](const Point2d& p, const Point2d& q, const Point2d& s, bool closing) {
    const double turn = is_left(p, q, s);
    left &= turn > 0.0;
    const double area = std::fabs(closing ? is_left(p, q, r[n]) : turn) * 0.5;
    if (area < min_turn) min_turn = area;
    const double dx = s[0] - q[0];
    const int sign = (dx > 0.0) - (dx < 0.0);
    if (sign != 0) {
      if (first == 0) first = sign;
      flips += (last != 0) & (sign != last);
      last = sign;
    }
  };
  if (n >= 1) step(r[n - 1], r[0], r[n > 1 ? 1 : 0], n == 1);
  std::size_t i = 1;
#if defined(__SSE2__)
  // Two vertices at a time, lane by lane the same arithmetic; the turns of
  // x-direction are then counted in order.
  {
    __m128d lo = _mm_set1_pd(INFINITY);
    const __m128d half = _mm_set1_pd(0.5), magnitude = _mm_castsi128_pd(_mm_set1_epi64x(INT64_MAX));
    int all_left = 3;
    for (; i + 2 < n; i += 2) {
      const __m128d v0 = _mm_loadu_pd(r[i - 1].data()), v1 = _mm_loadu_pd(r[i].data()),
                    v2 = _mm_loadu_pd(r[i + 1].data()), v3 = _mm_loadu_pd(r[i + 2].data());
      const __m128d px = _mm_unpacklo_pd(v0, v1), py = _mm_unpackhi_pd(v0, v1);
      const __m128d qx = _mm_unpacklo_pd(v1, v2), qy = _mm_unpackhi_pd(v1, v2);
      const __m128d sx = _mm_unpacklo_pd(v2, v3), sy = _mm_unpackhi_pd(v2, v3);
      const __m128d turn = _mm_sub_pd(_mm_mul_pd(_mm_sub_pd(qx, px), _mm_sub_pd(sy, py)),
                                      _mm_mul_pd(_mm_sub_pd(sx, px), _mm_sub_pd(qy, py)));
      all_left &= _mm_movemask_pd(_mm_cmpgt_pd(turn, _mm_setzero_pd()));
      lo = _mm_min_pd(_mm_mul_pd(_mm_and_pd(turn, magnitude), half), lo);
      const __m128d dx = _mm_sub_pd(sx, qx);
      for (const double d : {_mm_cvtsd_f64(dx), _mm_cvtsd_f64(_mm_unpackhi_pd(dx, dx))}) {
        const int sign = (d > 0.0) - (d < 0.0);
        if (sign != 0) {
          if (first == 0) first = sign;
          flips += (last != 0) & (sign != last);
          last = sign;
        }
      }
    }
    left &= all_left == 3;
    for (const double a : {_mm_cvtsd_f64(lo), _mm_cvtsd_f64(_mm_unpackhi_pd(lo, lo))})
      if (a < min_turn) min_turn = a;
  }
#endif
  for (; i + 1 < n; ++i) step(r[i - 1], r[i], r[i + 1], false);
  if (n >= 2) step(r[n - 2], r[n - 1], r[0], true);
  if (first != 0 && last != 0 && first != last) ++flips;
  return {x0, x1, y0, y1, finite, left && flips == 2, min_turn};
}

bool polygon_ring_is_simple(const std::vector<Point2d>& ring) {
  if (ring.size() >= 4 && convex_once(ring)) return true;
  double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
  for (const auto& p : ring)
    x0 = std::min(x0, p[0]), x1 = std::max(x1, p[0]), y0 = std::min(y0, p[1]),
    y1 = std::max(y1, p[1]);
  if (!(x0 <= x1 && y0 <= y1)) return false;
  const AxisBox box{static_cast<float>(x0) - 1.0f, static_cast<float>(x1) + 1.0f,
                    static_cast<float>(y0) - 1.0f, static_cast<float>(y1) + 1.0f};
  return with_union_area(ring, box, nullptr, [](UnionArea& u) { return u.simple(); });
}

}  // namespace kelm::cg
