#include "kelm/cg/geometry/polygon_overlay.hpp"
#include "thread_scratch.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <cstdint>
#include <numeric>
#include <unordered_map>

namespace kelm::cg {
namespace {

double cross(const Point2d& o, const Point2d& a, const Point2d& b) {
  return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
}

struct Cut {
  double u;
  Point2d p;
};

struct Seg {
  Point2d a, b;
  int label;  // 0 subject, 1 clip
  double min_x, max_x, min_y, max_y;
  std::vector<Cut> cuts;  // interior points with their parameters
};

// Parameter of p projected on s.
double param_on(const Seg& s, const Point2d& p) {
  const double dx = s.b[0] - s.a[0], dy = s.b[1] - s.a[1];
  return ((p[0] - s.a[0]) * dx + (p[1] - s.a[1]) * dy) / (dx * dx + dy * dy);
}

// Crossings are computed once and the same point is handed to both
// segments, so that both splits meet at one node; a crossing within 1e-9 Å
// of an end is that end.
void intersect(Seg& s, Seg& t) {
  const double rx = s.b[0] - s.a[0], ry = s.b[1] - s.a[1];
  const double qx = t.b[0] - t.a[0], qy = t.b[1] - t.a[1];
  const double den = rx * qy - ry * qx;
  const double ls = std::hypot(rx, ry), lt = std::hypot(qx, qy);
  const double ex = t.a[0] - s.a[0], ey = t.a[1] - s.a[1];
  const double es = 1e-9 / ls, et = 1e-9 / lt;
  if (std::fabs(den) > 1e-12 * ls * lt) {
    const double u = (ex * qy - ey * qx) / den;  // on s
    const double v = (ex * ry - ey * rx) / den;  // on t
    if (u < -es || u > 1 + es || v < -et || v > 1 + et) return;
    const bool s_end = u <= es || u >= 1 - es, t_end = v <= et || v >= 1 - et;
    if (s_end && t_end) return;
    Point2d p;
    if (s_end)
      p = u <= es ? s.a : s.b;
    else if (t_end)
      p = v <= et ? t.a : t.b;
    else
      p = {s.a[0] + u * rx, s.a[1] + u * ry};
    if (!s_end) s.cuts.push_back({u, p});
    if (!t_end) t.cuts.push_back({param_on(t, p), p});
    return;
  }
  // Parallel: collinear overlaps split each segment at the other's ends.
  if (std::fabs(ex * ry - ey * rx) > 1e-12 * ls * (ls + std::hypot(ex, ey))) return;
  for (const Point2d& p : {t.a, t.b}) {
    const double u = param_on(s, p);
    if (u > es && u < 1 - es) s.cuts.push_back({u, p});
  }
  for (const Point2d& p : {s.a, s.b}) {
    const double v = param_on(t, p);
    if (v > et && v < 1 - et) t.cuts.push_back({v, p});
  }
}

struct Graph {
  std::vector<Point2d> nodes;
  // Undirected edges a < b with the net number of subject and clip ring
  // edges running from a to b.
  std::vector<std::array<std::uint32_t, 2>> edges;
  std::vector<std::array<int, 2>> delta;
};

// Nodes are merged on a 2^-30 Å lattice so that a crossing computed from
// either segment lands on one node.
std::uint64_t node_key(double x, double y) {
  const auto q = [](double v) {
    return static_cast<std::uint64_t>(std::llround(v * 1073741824.0));
  };
  const std::uint64_t a = q(x), b = q(y);
  return a * 0x9E3779B97F4A7C15ull ^ (b + 0x7F4A7C159E3779B9ull + (a << 6) + (a >> 2));
}

Graph build_graph(const PolygonSet& subject, const PolygonSet& clip) {
  std::vector<Seg> segs;
  const auto add_ring = [&](const std::vector<Point2d>& r, int label) {
    for (std::size_t i = 0; i + 1 < r.size(); ++i) {
      const Point2d &a = r[i], &b = r[i + 1];
      if (a == b || !std::isfinite(a[0]) || !std::isfinite(a[1]) || !std::isfinite(b[0]) ||
          !std::isfinite(b[1]))
        continue;
      segs.push_back({a,
                      b,
                      label,
                      std::min(a[0], b[0]),
                      std::max(a[0], b[0]),
                      std::min(a[1], b[1]),
                      std::max(a[1], b[1]),
                      {}});
    }
  };
  for (const auto& p : subject) {
    add_ring(p.exterior, 0);
    for (const auto& h : p.holes) add_ring(h, 0);
  }
  for (const auto& p : clip) {
    add_ring(p.exterior, 1);
    for (const auto& h : p.holes) add_ring(h, 1);
  }
  std::vector<std::uint32_t> order(segs.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(),
            [&](auto i, auto j) { return segs[i].min_x < segs[j].min_x; });
  for (std::size_t i = 0; i < order.size(); ++i) {
    Seg& s = segs[order[i]];
    for (std::size_t j = i + 1; j < order.size(); ++j) {
      Seg& t = segs[order[j]];
      if (t.min_x > s.max_x) break;
      if (t.min_y > s.max_y || t.max_y < s.min_y) continue;
      intersect(s, t);
    }
  }
  Graph g;
  std::unordered_map<std::uint64_t, std::uint32_t> ids;
  ids.reserve(segs.size() * 2);
  const auto node = [&](const Point2d& p) {
    auto [it, fresh] =
        ids.try_emplace(node_key(p[0], p[1]), static_cast<std::uint32_t>(g.nodes.size()));
    if (fresh) g.nodes.push_back(p);
    return it->second;
  };
  std::unordered_map<std::uint64_t, std::uint32_t> edge_ids;
  edge_ids.reserve(segs.size() * 2);
  const auto add_edge = [&](std::uint32_t a, std::uint32_t b, int label) {
    if (a == b) return;
    const int sign = a < b ? 1 : -1;
    if (a > b) std::swap(a, b);
    const std::uint64_t k = (static_cast<std::uint64_t>(a) << 32) | b;
    auto [it, fresh] = edge_ids.try_emplace(k, static_cast<std::uint32_t>(g.edges.size()));
    if (fresh) {
      g.edges.push_back({a, b});
      g.delta.push_back({0, 0});
    }
    g.delta[it->second][label] += sign;
  };
  for (auto& s : segs) {
    std::sort(s.cuts.begin(), s.cuts.end(), [](const Cut& x, const Cut& y) { return x.u < y.u; });
    std::uint32_t prev = node(s.a);
    for (const Cut& c : s.cuts) {
      const std::uint32_t n = node(c.p);
      add_edge(prev, n, s.label);
      prev = n;
    }
    add_edge(prev, node(s.b), s.label);
  }
  return g;
}

struct Faces {
  std::vector<std::uint32_t> origin;            // per half-edge
  std::vector<std::uint32_t> next;              // per half-edge, face on the left
  std::vector<std::uint32_t> cycle;             // per half-edge
  std::vector<std::array<int, 2>> winding;      // per cycle
  std::vector<double> area;                     // per cycle, signed
  std::vector<std::uint32_t> first;             // per cycle, one of its half-edges
  std::vector<std::vector<std::uint32_t>> out;  // per node, outgoing by angle
  std::vector<std::uint32_t> pos;               // per half-edge, index in out
};

int half_delta(const Graph& g, std::uint32_t h, int label) {
  const int d = g.delta[h >> 1][label];
  return (h & 1) ? -d : d;
}

Faces trace_faces(const Graph& g, std::vector<std::uint32_t>& live) {
  Faces f;
  live.clear();
  for (std::uint32_t e = 0; e < g.edges.size(); ++e)
    if (g.delta[e][0] != 0 || g.delta[e][1] != 0) live.push_back(e);
  const std::size_t nh = g.edges.size() * 2;
  f.origin.assign(nh, 0);
  f.next.assign(nh, UINT32_MAX);
  f.cycle.assign(nh, UINT32_MAX);
  auto& out = f.out;
  out.assign(g.nodes.size(), {});
  std::vector<double> angle(nh, 0.0);
  for (std::uint32_t e : live) {
    const auto [a, b] = g.edges[e];
    f.origin[2 * e] = a, f.origin[2 * e + 1] = b;
    const double dx = g.nodes[b][0] - g.nodes[a][0], dy = g.nodes[b][1] - g.nodes[a][1];
    angle[2 * e] = std::atan2(dy, dx);
    angle[2 * e + 1] = std::atan2(-dy, -dx);
    out[a].push_back(2 * e);
    out[b].push_back(2 * e + 1);
  }
  auto& pos = f.pos;
  pos.assign(nh, 0);
  for (auto& o : out) {
    std::sort(o.begin(), o.end(), [&](auto x, auto y) { return angle[x] < angle[y]; });
    for (std::uint32_t i = 0; i < o.size(); ++i) pos[o[i]] = i;
  }
  for (std::uint32_t e : live)
    for (std::uint32_t h : {2 * e, 2 * e + 1}) {
      const std::uint32_t t = h ^ 1u;
      const auto& o = out[f.origin[t]];
      f.next[h] = o[(pos[t] + o.size() - 1) % o.size()];
    }
  for (std::uint32_t e : live)
    for (std::uint32_t h0 : {2 * e, 2 * e + 1}) {
      if (f.cycle[h0] != UINT32_MAX) continue;
      const auto c = static_cast<std::uint32_t>(f.area.size());
      double a = 0.0;
      std::uint32_t h = h0;
      do {
        f.cycle[h] = c;
        const Point2d &p = g.nodes[f.origin[h]], &q = g.nodes[f.origin[h ^ 1u]];
        a += p[0] * q[1] - q[0] * p[1];
        h = f.next[h];
      } while (h != h0 && f.cycle[h] == UINT32_MAX);
      f.area.push_back(a * 0.5);
      f.first.push_back(h0);
    }
  // Winding numbers: seed each connected part from its leftmost node by a
  // ray to the left, which no edge of that part reaches, then step across
  // edges.
  f.winding.assign(f.area.size(), {INT32_MIN, INT32_MIN});
  std::vector<bool> seen_node(g.nodes.size(), false);
  std::vector<std::uint32_t> queue;
  for (std::uint32_t e : live) {
    if (f.winding[f.cycle[2 * e]][0] != INT32_MIN) continue;
    // Collect the connected part of this edge.
    std::vector<std::uint32_t> part{g.edges[e][0]}, stack{g.edges[e][0]};
    seen_node[g.edges[e][0]] = true;
    while (!stack.empty()) {
      const std::uint32_t v = stack.back();
      stack.pop_back();
      for (std::uint32_t h : out[v]) {
        const std::uint32_t w = f.origin[h ^ 1u];
        if (!seen_node[w]) seen_node[w] = true, part.push_back(w), stack.push_back(w);
      }
    }
    std::uint32_t v = part[0];
    for (std::uint32_t w : part)
      if (g.nodes[w][0] < g.nodes[v][0] ||
          (g.nodes[w][0] == g.nodes[v][0] && g.nodes[w][1] < g.nodes[v][1]))
        v = w;
    const Point2d p = g.nodes[v];
    std::array<int, 2> w0{0, 0};
    for (std::uint32_t k : live) {
      // Edges at v, or not reaching left of it, cannot cross the ray.
      if (g.edges[k][0] == v || g.edges[k][1] == v) continue;
      const Point2d &a = g.nodes[g.edges[k][0]], &b = g.nodes[g.edges[k][1]];
      if (!(std::min(a[0], b[0]) < p[0])) continue;
      if ((a[1] <= p[1]) == (b[1] <= p[1])) continue;
      const double x = a[0] + (p[1] - a[1]) * (b[0] - a[0]) / (b[1] - a[1]);
      if (!(x < p[0])) continue;
      const int dir = a[1] > p[1] ? 1 : -1;  // downward on the left side counts +1
      w0[0] += dir * g.delta[k][0];
      w0[1] += dir * g.delta[k][1];
    }
    const std::uint32_t seed = f.cycle[out[v].back()];
    f.winding[seed] = w0;
    queue.assign(1, seed);
    while (!queue.empty()) {
      const std::uint32_t c = queue.back();
      queue.pop_back();
      const std::uint32_t h0 = f.first[c];
      std::uint32_t h = h0;
      do {
        const std::uint32_t c2 = f.cycle[h ^ 1u];
        if (f.winding[c2][0] == INT32_MIN) {
          f.winding[c2] = {f.winding[c][0] - half_delta(g, h, 0),
                           f.winding[c][1] - half_delta(g, h, 1)};
          queue.push_back(c2);
        }
        h = f.next[h];
      } while (h != h0);
    }
  }
  return f;
}

bool keep(const std::array<int, 2>& w, OverlayOp op) {
  switch (op) {
    case OverlayOp::Union:
      return w[0] != 0;
    case OverlayOp::Intersection:
      return (w[0] & 1) != 0 && w[1] != 0;
    case OverlayOp::Difference:
      return w[0] != 0 && w[1] == 0;
  }
  return false;
}

double ring_signed_area(const std::vector<Point2d>& r) { return closed_ring_signed_area(r); }

bool even_odd(const Point2d& p, const std::vector<Point2d>& r) {
  bool in = false;
  for (std::size_t i = 0; i + 1 < r.size(); ++i) {
    const Point2d &a = r[i], &b = r[i + 1];
    if ((a[1] > p[1]) != (b[1] > p[1]) &&
        p[0] < a[0] + (p[1] - a[1]) * (b[0] - a[0]) / (b[1] - a[1]))
      in = !in;
  }
  return in;
}

// Boundary edges of the kept faces chained into rings; counter-clockwise
// rings become exteriors and each clockwise ring joins the smallest
// exterior around it.
PolygonSet assemble(const Graph& g, const std::vector<std::uint32_t>& live, const Faces& f,
                    OverlayOp op) {
  const auto kept_left = [&](std::uint32_t h) { return keep(f.winding[f.cycle[h]], op); };
  const auto& out = f.out;
  const auto& pos = f.pos;
  std::vector<bool> used(g.edges.size() * 2, false);
  std::vector<std::vector<Point2d>> rings;
  for (std::uint32_t e : live)
    for (std::uint32_t h0 : {2 * e, 2 * e + 1}) {
      if (used[h0] || !kept_left(h0) || kept_left(h0 ^ 1u)) continue;
      std::vector<Point2d> ring;
      std::uint32_t h = h0;
      while (!used[h]) {
        used[h] = true;
        ring.push_back(g.nodes[f.origin[h]]);
        const std::uint32_t t = h ^ 1u;
        const auto& o = out[f.origin[t]];
        std::uint32_t i = pos[t];
        std::uint32_t nxt = t;
        for (std::size_t step = 0; step < o.size(); ++step) {
          i = (i + static_cast<std::uint32_t>(o.size()) - 1) % static_cast<std::uint32_t>(o.size());
          nxt = o[i];
          if (kept_left(nxt) && !kept_left(nxt ^ 1u)) break;
        }
        h = nxt;
      }
      if (ring.size() < 3) continue;
      ring.push_back(ring.front());
      rings.push_back(std::move(ring));
    }
  PolygonSet set;
  std::vector<std::pair<double, std::size_t>> exteriors;
  std::vector<std::size_t> holes;
  for (std::size_t i = 0; i < rings.size(); ++i) {
    const double a = ring_signed_area(rings[i]);
    if (a > 0) {
      exteriors.push_back({a, set.size()});
      set.push_back({std::move(rings[i]), {}});
    } else if (a < 0) {
      holes.push_back(i);
    }
  }
  std::sort(exteriors.begin(), exteriors.end());
  for (std::size_t i : holes) {
    const auto& h = rings[i];
    const Point2d probe{(h[0][0] + h[1][0]) * 0.5, (h[0][1] + h[1][1]) * 0.5};
    for (const auto& [a, k] : exteriors)
      if (even_odd(probe, set[k].exterior)) {
        set[k].holes.push_back(std::move(rings[i]));
        break;
      }
  }
  return set;
}

bool segments_properly_cross(const Point2d& a, const Point2d& b, const Point2d& c,
                             const Point2d& d) {
  const double o1 = cross(a, b, c), o2 = cross(a, b, d), o3 = cross(c, d, a), o4 = cross(c, d, b);
  return ((o1 > 0 && o2 < 0) || (o1 < 0 && o2 > 0)) && ((o3 > 0 && o4 < 0) || (o3 < 0 && o4 > 0));
}

// Whether simplification can drop a vertex: most rings have none to drop.
bool drops_vertex(const std::vector<Point2d>& closed, double tol) {
  if (closed.size() < 5) return false;
  for (std::size_t i = 0, n = closed.size() - 1; i < n; ++i)
    if (std::fabs(cross(closed[i == 0 ? n - 1 : i - 1], closed[i], closed[i + 1])) * 0.5 < tol)
      return true;
  return false;
}

std::vector<Point2d> simplify_ring(const std::vector<Point2d>& closed, double tol) {
  if (!drops_vertex(closed, tol)) return closed;
  std::vector<Point2d> r(closed.begin(), closed.end() - 1);
  bool changed = true;
  while (changed && r.size() > 3) {
    changed = false;
    const std::size_t n = r.size();
    std::size_t best = n;
    double best_a = tol;
    for (std::size_t i = 0; i < n; ++i) {
      const double a = std::fabs(cross(r[(i + n - 1) % n], r[i], r[(i + 1) % n])) * 0.5;
      if (a < best_a) best_a = a, best = i;
    }
    if (best == n) break;
    // Topology: the shortcut must not cross another edge of the ring.
    const Point2d &p = r[(best + n - 1) % n], &q = r[(best + 1) % n];
    bool crosses = false;
    for (std::size_t k = 0; k < n && !crosses; ++k) {
      const std::size_t k2 = (k + 1) % n;
      if (k == best || k2 == best || k == (best + n - 1) % n || k2 == (best + 1) % n) continue;
      crosses = segments_properly_cross(p, q, r[k], r[k2]);
    }
    if (crosses) break;
    r.erase(r.begin() + static_cast<std::ptrdiff_t>(best));
    changed = true;
  }
  r.push_back(r.front());
  return r;
}

std::vector<Point2d> disc(const Point2d& c, double radius, double start) {
  constexpr double step = static_cast<double>(0.2f);
  const int n = static_cast<int>(std::ceil(6.283185307179586 / step));
  std::vector<Point2d> r;
  for (int k = 0; k < n; ++k) {
    const double t = start + 6.283185307179586 * k / n;
    r.push_back({c[0] + radius * std::cos(t), c[1] + radius * std::sin(t)});
  }
  r.push_back(r.front());
  return r;
}

// Per-edge capsules (a rectangle along the edge and a disc at its start).
void add_capsules(PolygonSet& out, const std::vector<Point2d>& ring, double d) {
  for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
    const Point2d &a = ring[i], &b = ring[i + 1];
    const double dx = b[0] - a[0], dy = b[1] - a[1], len = std::hypot(dx, dy);
    if (len == 0.0) continue;
    const double nx = -dy / len * d, ny = dx / len * d;
    out.push_back({{{a[0] - nx, a[1] - ny},
                    {b[0] - nx, b[1] - ny},
                    {b[0] + nx, b[1] + ny},
                    {a[0] + nx, a[1] + ny},
                    {a[0] - nx, a[1] - ny}},
                   {}});
    out.push_back({disc(a, d, std::atan2(ny, nx)), {}});
  }
}

}  // namespace

PolygonSet polygon_overlay(const PolygonSet& subject, const PolygonSet& clip, OverlayOp op) {
  const Graph g = build_graph(subject, clip);
  std::vector<std::uint32_t> live;
  const Faces f = trace_faces(g, live);
  return assemble(g, live, f, op);
}

double polygon_set_area(const PolygonSet& set) {
  double sum = 0.0;
  for (const auto& p : set) {
    double a = std::fabs(ring_signed_area(p.exterior));
    for (const auto& h : p.holes) a -= std::fabs(ring_signed_area(h));
    sum += std::fabs(a);
  }
  return sum;
}

namespace {

// As polygon_simplify, without copying rings that lose nothing.
void simplify_in_place(OverlayPolygon& p, double tolerance) {
  if (drops_vertex(p.exterior, tolerance)) p.exterior = simplify_ring(p.exterior, tolerance);
  for (auto& h : p.holes)
    if (drops_vertex(h, tolerance)) h = simplify_ring(h, tolerance);
}

}  // namespace

OverlayPolygon polygon_simplify(const OverlayPolygon& p, double tolerance) {
  OverlayPolygon out{simplify_ring(p.exterior, tolerance), {}};
  for (const auto& h : p.holes) out.holes.push_back(simplify_ring(h, tolerance));
  return out;
}

PolygonSet polygon_offset(const PolygonSet& set, double d) {
  if (d == 0.0 || set.empty()) return set;
  PolygonSet capsules;
  const double r = std::fabs(d);
  for (const auto& p : set) {
    add_capsules(capsules, p.exterior, r);
    for (const auto& h : p.holes) add_capsules(capsules, h, r);
  }
  if (d > 0) {
    PolygonSet all = set;
    all.insert(all.end(), capsules.begin(), capsules.end());
    return polygon_overlay(all, {}, OverlayOp::Union);
  }
  return polygon_overlay(set, capsules, OverlayOp::Difference);
}

std::optional<OverlayPolygon> polygon_from_ring(const VertexRing& ring) {
  const std::size_t n = ring.size();
  if (n < 3) return std::nullopt;
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const auto &a = ring[i], &b = ring[i + 1 < n ? i + 1 : 0];
    s += a[0] * b[1] - b[0] * a[1];
  }
  const float area = s * 0.5f;
  if (!(std::fabs(area) > 1e-8f)) return std::nullopt;
  // Widened, counter-clockwise.
  std::vector<Point2d> ext;
  ext.reserve(n + 1);
  if (area < 0.0f)
    for (std::size_t i = n; i-- > 0;) ext.push_back({ring[i][0], ring[i][1]});
  else
    for (const auto& p : ring) ext.push_back({p[0], p[1]});
  if (!(ext.back()[0] == ext.front()[0]) || !(ext.back()[1] == ext.front()[1]))
    ext.push_back(ext.front());
  return OverlayPolygon{std::move(ext), {}};
}

PolygonSet polygon_set_intersection(const PolygonSet& set, const OverlayPolygon& clip) {
  PolygonSet out = polygon_overlay(set, {clip}, OverlayOp::Intersection);
  for (auto& p : out) p = polygon_simplify(p, 1e-7);
  return out;
}

std::optional<PolygonSet> polygon_ring_union(const std::vector<VertexRing>& outlines) {
  PolygonSet all;
  for (const auto& r : outlines) {
    auto p = polygon_from_ring(r);
    if (!p) return std::nullopt;
    all.push_back(std::move(*p));
  }
  return polygon_overlay(all, {}, OverlayOp::Union);
}

namespace {

// cos and sin of the 256 outline angles, as the 32-bit functions give them.
const std::array<std::array<float, 2>, 256>& outline_angles() {
  static const auto table = [] {
    std::array<std::array<float, 2>, 256> t{};
    for (int k = 0; k < 256; ++k) {
      const float a = static_cast<float>(k) * 6.2831855f * 0.00390625f;
      t[k] = {std::cos(a), std::sin(a)};
    }
    return t;
  }();
  return table;
}

}  // namespace

VertexRing region_outline(const RegionGeometry& g) {
  const float cx = g.center_angstrom[0], cy = g.center_angstrom[1];
  const float phi = g.rotate_degrees * 0.017453292f, c = std::cos(phi), s = std::sin(phi);
  VertexRing out;
  switch (g.shape) {
    case RegionGeometry::Shape::Circle: {
      const float r = g.radius_angstrom[0];
      if (!(r > 0.0f)) return out;
      out.reserve(256);
      for (const auto& [ct, st] : outline_angles()) out.push_back({cx + r * ct, cy + r * st});
      return out;
    }
    case RegionGeometry::Shape::Ellipse: {
      const float a = g.radius_angstrom[0], b = g.radius_angstrom[1];
      if (!(a > 0.0f) || !(b > 0.0f)) return out;
      out.reserve(256);
      for (const auto& [ct, st] : outline_angles()) {
        const float x = a * ct, y = b * st;
        out.push_back({cx + x * c - y * s, cy + x * s + y * c});
      }
      return out;
    }
    case RegionGeometry::Shape::Rectangle: {
      const float hw = g.size_angstrom[0] * 0.5f, hh = g.size_angstrom[1] * 0.5f;
      for (const Point2f& l :
           {Point2f{-hw, -hh}, Point2f{hw, -hh}, Point2f{hw, hh}, Point2f{-hw, hh}})
        out.push_back({cx + l[0] * c - l[1] * s, cy + l[0] * s + l[1] * c});
      return out;
    }
    case RegionGeometry::Shape::Polygon:
      return region_polygon_vertices(g);
  }
  return out;
}

bool outline_surely_counter_clockwise(float cx, float cy, float a, float b) {
  // The 256-gon through the outline angles has twice the area
  // 256·sin(2π/256)·a·b. Its 32-bit points lie within e of the exact ones
  // and its coordinates within m of the origin; each shoelace term then
  // carries a rounding error below 4u·m², and each running sum, at most
  // m times the perimeter (below 8(a + b)), rounds by u times itself.
  // Four times that error must leave the sum above twice the threshold.
  const double u = 0x1p-24, ad = a, bd = b;
  const double m =
      (std::max(std::fabs(static_cast<double>(cx)), std::fabs(static_cast<double>(cy))) + ad + bd) *
      1.001;
  const double perimeter = 8.0 * (ad + bd), e = 16.0 * u * m;
  const double twice = 2.0 * (128.0 * std::sin(2.0 * std::numbers::pi / 256.0) * ad * bd -
                              e * perimeter - 256.0 * std::numbers::pi * e * e);
  const double error = 256.0 * 4.0 * u * m * m + 256.0 * u * (m * perimeter + 1024.0 * u * m * m);
  return twice - 4.0 * error > 1e-7;  // false for NaN and infinite inputs
}

namespace {

// polygon_from_ring(region_outline(g)) into `out`, whose arrays are
// reused; in one pass for circles and ellipses (the same 32-bit points, area
// sum and orientation). False when the outline has no area.
bool outline_into(const RegionGeometry& g, OverlayPolygon& out) {
  const bool circle = g.shape == RegionGeometry::Shape::Circle;
  if (!circle && g.shape != RegionGeometry::Shape::Ellipse) {
    auto p = polygon_from_ring(region_outline(g));
    if (!p) return false;
    out = std::move(*p);
    return true;
  }
  const float cx = g.center_angstrom[0], cy = g.center_angstrom[1];
  const float a = g.radius_angstrom[0], b = circle ? a : g.radius_angstrom[1];
  if (!(a > 0.0f) || !(b > 0.0f)) return false;
  float c = 1.0f, s = 0.0f;
  if (!circle) {
    const float phi = g.rotate_degrees * 0.017453292f;
    c = std::cos(phi), s = std::sin(phi);
  }
  out.holes.clear();
  std::vector<Point2d>& ext = out.exterior;
  const auto& angles = outline_angles();
  const std::size_t n = angles.size();
  ext.reserve(n + 1);
  ext.resize(n);
  // Written in place, the points first (no step waits on another).
  if (circle) {
    for (std::size_t k = 0; k < n; ++k) ext[k] = {cx + a * angles[k][0], cy + a * angles[k][1]};
  } else {
    for (std::size_t k = 0; k < n; ++k) {
      const float x = a * angles[k][0], y = b * angles[k][1];
      ext[k] = {cx + x * c - y * s, cy + x * s + y * c};
    }
  }
  // The 32-bit shoelace sum, in the same order as before, decides whether
  // the outline has an area and which way it runs, unless its bound says
  // plainly: counter-clockwise, well above the threshold.
  if (!outline_surely_counter_clockwise(cx, cy, a, b)) {
    const auto at = [&](std::size_t k) {
      return std::array<float, 2>{static_cast<float>(ext[k][0]), static_cast<float>(ext[k][1])};
    };
    const auto [x0, y0] = at(0);
    float sum = 0.0f, px = x0, py = y0;
    for (std::size_t k = 1; k < n; ++k) {
      const auto [qx, qy] = at(k);
      sum += px * qy - qx * py;
      px = qx, py = qy;
    }
    sum += px * y0 - x0 * py;
    const float area = sum * 0.5f;
    if (!(std::fabs(area) > 1e-8f)) return false;
    if (area < 0.0f) std::reverse(ext.begin(), ext.end());
  }
  if (!(ext.back()[0] == ext.front()[0]) || !(ext.back()[1] == ext.front()[1]))
    ext.push_back(ext.front());
  return true;
}

// The regions' outlines as overlay polygons; none when one has no area.
std::optional<PolygonSet> outline_polygons(const RegionList& regions) {
  PolygonSet polys(regions.size());
  for (std::size_t k = 0; k < regions.size(); ++k)
    if (!outline_into(*regions[k], polys[k])) return std::nullopt;
  return polys;
}

// Outlines and the parts measured, in arrays a thread keeps from call to
// call: a region set's few hundred kilobytes are not allocated anew.
struct OutlineScratch {
  PolygonSet outlines, parts;
  std::vector<std::optional<RingFacts>> facts;
  // Arrays grown far beyond a usual region set are let go.
  void trim() {
    if (outlines.size() + parts.size() > 1024) *this = OutlineScratch();
  }
};

}  // namespace

std::optional<float> region_polygonized_union_area(const RegionList& regions,
                                                   const AxisBox& bounds) {
  const auto clip = polygon_from_ring(box_ring(bounds));
  if (!clip) return std::nullopt;
  ScratchLease<OutlineScratch> lease;
  OutlineScratch& w = *lease;
  if (w.outlines.size() < regions.size()) w.outlines.resize(regions.size());
  for (std::size_t k = 0; k < regions.size(); ++k)
    if (!outline_into(*regions[k], w.outlines[k])) return std::nullopt;
  // Measured without building the union: simple outlines as they stand, a
  // self-crossing polygon as its even-odd pieces inside the bounds.
  // Curved and rectangular outlines are swapped into the parts; the full
  // overlay below builds them again. The facts of an outline that
  // simplification leaves as it is spare the measure its own passes.
  std::size_t used = 0;
  w.facts.clear();
  const auto next_part = [&w, &used]() -> OverlayPolygon& {
    if (w.parts.size() <= used) w.parts.resize(used + 1);
    return w.parts[used++];
  };
  for (std::size_t k = 0; k < regions.size(); ++k) {
    OverlayPolygon& poly = w.outlines[k];
    if (regions[k]->shape != RegionGeometry::Shape::Polygon) {
      std::optional<RingFacts> f;
      if (poly.exterior.size() >= 5 && poly.holes.empty()) f = polygon_ring_facts(poly.exterior);
      if (f && !(f->min_turn_area < 1e-7)) {
        w.facts.push_back(f);
      } else {
        simplify_in_place(poly, 1e-7);
        w.facts.emplace_back();
      }
      std::swap(next_part(), poly);
      continue;
    }
    OverlayPolygon p = polygon_simplify(poly, 1e-7);
    if (polygon_ring_is_simple(p.exterior)) {
      next_part() = std::move(p);
      w.facts.emplace_back();
      continue;
    }
    for (OverlayPolygon& piece : polygon_set_intersection({poly}, *clip)) {
      next_part() = std::move(piece);
      w.facts.emplace_back();
    }
  }
  if (const auto a = polygon_union_area_in_box(
          std::span<const OverlayPolygon>(w.parts.data(), used), bounds, w.facts))
    return static_cast<float>(*a);
  auto polys = outline_polygons(regions);
  PolygonSet pieces;
  for (std::size_t k = 0; k < regions.size(); ++k) {
    const RegionGeometry* g = regions[k];
    OverlayPolygon& poly = (*polys)[k];
    // A convex outline inside the bounds is its own intersection.
    const bool convex_shape = g->shape != RegionGeometry::Shape::Polygon;
    bool inside = convex_shape;
    for (std::size_t i = 0; inside && i < poly.exterior.size(); ++i) {
      const Point2d& p = poly.exterior[i];
      inside = p[0] >= bounds.min_x && p[0] <= bounds.max_x && p[1] >= bounds.min_y &&
               p[1] <= bounds.max_y;
    }
    if (inside) {
      pieces.push_back(polygon_simplify(poly, 1e-7));
      continue;
    }
    PolygonSet part = polygon_set_intersection({std::move(poly)}, *clip);
    pieces.insert(pieces.end(), std::make_move_iterator(part.begin()),
                  std::make_move_iterator(part.end()));
  }
  if (pieces.empty()) return 0.0f;
  const PolygonSet u = polygon_overlay(pieces, {}, OverlayOp::Union);
  return static_cast<float>(std::max(polygon_set_area(u), 0.0));
}

std::optional<float> polygon_inset_difference_area(const VertexRing& outline,
                                                   const std::vector<VertexRing>& others,
                                                   float margin) {
  const auto p0 = polygon_from_ring(outline);
  if (!p0) return std::nullopt;
  PolygonSet p{*p0};
  const bool offset = margin > 1e-6f;
  if (offset) {
    p = polygon_offset(p, -static_cast<double>(margin));
    for (auto& q : p) q = polygon_simplify(q, 1e-7);
  }
  if (others.empty()) return static_cast<float>(std::max(polygon_set_area(p), 0.0));
  auto o = polygon_ring_union(others);
  if (!o) return std::nullopt;
  if (offset) {
    *o = polygon_offset(*o, static_cast<double>(margin));
    for (auto& q : *o) q = polygon_simplify(q, 1e-7);
  }
  const PolygonSet d = polygon_overlay(p, *o, OverlayOp::Difference);
  return static_cast<float>(std::max(polygon_set_area(d), 0.0));
}

}  // namespace kelm::cg
