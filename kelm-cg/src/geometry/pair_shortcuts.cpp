#include "pair_shortcuts.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kelm/cg/geometry/exact_union.hpp"

namespace kelm::cg::pair_shortcuts {
namespace {

using Shape = RegionGeometry::Shape;
using Kind = RegionFacts::Kind;

bool finite(float v) { return std::isfinite(v); }
bool finite_box(const AxisBox& b) {
  return finite(b.min_x) && finite(b.max_x) && finite(b.min_y) && finite(b.max_y);
}

// Range of n·x over the shape, n a unit vector.
struct Span {
  double lo, hi;
};

// Counter-clockwise triangles cut off a simple polygon ear by ear (an ear's
// corner turns the ring's way and holds no other vertex); none when
// rounding leaves no ear.
std::vector<Ring> ear_triangles(Ring ring, double turn) {
  std::vector<Ring> out;
  const auto cross = [](const std::array<double, 2>& o, const std::array<double, 2>& a,
                        const std::array<double, 2>& b) {
    return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
  };
  while (ring.size() >= 3) {
    const std::size_t n = ring.size();
    bool cut = false;
    for (std::size_t i = 0; i < n && !cut; ++i) {
      const auto &a = ring[(i + n - 1) % n], &b = ring[i], &c = ring[(i + 1) % n];
      if (!(turn * cross(a, b, c) > 0.0)) continue;
      bool empty = true;
      for (std::size_t j = 0; j < n && empty; ++j) {
        if (j == i || j == (i + 1) % n || j == (i + n - 1) % n) continue;
        const auto& v = ring[j];
        empty = !(turn * cross(a, b, v) >= 0.0 && turn * cross(b, c, v) >= 0.0 &&
                  turn * cross(c, a, v) >= 0.0);
      }
      if (!empty) continue;
      out.push_back(turn > 0.0 ? Ring{a, b, c} : Ring{c, b, a});
      ring.erase(ring.begin() + static_cast<std::ptrdiff_t>(i));
      cut = true;
    }
    if (!cut) return {};
  }
  return out;
}

// Polygon of `n` corners on the shape's boundary (inscribed) or with edges
// touching it (circumscribed), counter-clockwise.
Ring curve_polygon(const RegionFacts& f, int n, bool outside) {
  const double grow = outside ? 1.0 / std::cos(std::numbers::pi / n) : 1.0;
  Ring r(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) {
    const double t = 2.0 * std::numbers::pi * k / n, u = grow * f.a * std::cos(t),
                 v = grow * f.b * std::sin(t);
    r[static_cast<std::size_t>(k)] = {f.cx + u * f.ux - v * f.uy, f.cy + u * f.uy + v * f.ux};
  }
  return r;
}

// Twice the signed area of a ring.
double twice_area(const Ring& r) {
  double t = 0.0;
  for (std::size_t i = 0, j = r.size() - 1; i < r.size(); j = i++)
    t += r[j][0] * r[i][1] - r[i][0] * r[j][1];
  return t;
}

// The part of `subject` on the inner side of every edge of the convex
// counter-clockwise ring `clip` (Sutherland–Hodgman), into `out`.
void clip_convex(const Ring& subject, const Ring& clip, Ring& out, Ring& scratch) {
  out = subject;
  for (std::size_t k = 0; k < clip.size() && !out.empty(); ++k) {
    const auto &a = clip[k], &b = clip[(k + 1) % clip.size()];
    const double gx = b[0] - a[0], gy = b[1] - a[1];
    const auto side = [&](const std::array<double, 2>& v) {
      return gx * (v[1] - a[1]) - gy * (v[0] - a[0]);
    };
    scratch.clear();
    for (std::size_t i = 0, j = out.size() - 1; i < out.size(); j = i++) {
      const auto &s0 = out[j], &e = out[i];
      const double ds = side(s0), de = side(e);
      if ((ds >= 0.0) != (de >= 0.0)) {
        const double t = ds / (ds - de);
        scratch.push_back({s0[0] + t * (e[0] - s0[0]), s0[1] + t * (e[1] - s0[1])});
      }
      if (de >= 0.0) scratch.push_back(e);
    }
    std::swap(out, scratch);
  }
}

Ring box_frame(const AxisBox& box) {
  return {{box.min_x, box.min_y},
          {box.max_x, box.min_y},
          {box.max_x, box.max_y},
          {box.min_x, box.max_y}};
}

// The shape's convex pieces (inscribed polygon of a curve, a concave
// polygon's ear triangles), worked out on first use.
const std::vector<Ring>& inner_pieces(const RegionFacts& f) {
  if (!f.inner) {
    auto& v = f.inner.emplace();
    if (f.kind == Kind::Circle || f.kind == Kind::Ellipse)
      v.push_back(curve_polygon(f, 16, false));
    else if (f.kind == Kind::Rectangle || f.convex)
      v.push_back(f.turn > 0.0 ? f.ring : Ring(f.ring.rbegin(), f.ring.rend()));
    else
      v = ear_triangles(f.ring, f.turn);
  }
  return *f.inner;
}

// For a shape crossing the box, the part of a convex outline holding it (a
// curve's circumscribed polygon, a polygon's ring) inside the box; its
// vertices bound the shape's part in the box more tightly than the shape.
const Ring& clipped_outline(const RegionFacts& f, const AxisBox& box) {
  if (!f.clipped_outline) {
    const Ring outline =
        f.kind == Kind::Circle || f.kind == Kind::Ellipse ? curve_polygon(f, 16, true) : f.ring;
    Ring scratch;
    clip_convex(outline, box_frame(box), f.clipped_outline.emplace(), scratch);
  }
  return *f.clipped_outline;
}

Span vertex_span(const Ring& r, double nx, double ny) {
  double lo = INFINITY, hi = -INFINITY;
  for (const auto& p : r) {
    const double t = nx * p[0] + ny * p[1];
    lo = std::min(lo, t), hi = std::max(hi, t);
  }
  return {lo, hi};
}

Span outline_span(const RegionFacts& f, double nx, double ny) {
  const double c = nx * f.cx + ny * f.cy;
  const double nu = nx * f.ux + ny * f.uy, nv = -nx * f.uy + ny * f.ux;
  switch (f.kind) {
    case Kind::Circle:
    case Kind::Ellipse: {
      const double h = std::sqrt((f.a * nu) * (f.a * nu) + (f.b * nv) * (f.b * nv));
      return {c - h, c + h};
    }
    case Kind::Rectangle: {
      const double h = f.a * std::fabs(nu) + f.b * std::fabs(nv);
      return {c - h, c + h};
    }
    default:
      return vertex_span(f.ring, nx, ny);
  }
}

Span box_span(const AxisBox& b, double nx, double ny) {
  const double x0 = nx * b.min_x, x1 = nx * b.max_x, y0 = ny * b.min_y, y1 = ny * b.max_y;
  return {std::min(x0, x1) + std::min(y0, y1), std::max(x0, x1) + std::max(y0, y1)};
}

// How far apart the two shapes' parts inside the box lie along n, either
// way round (negative when their ranges meet); with `clipped`, each shape
// crossing the box is also bounded by its clipped outline.
double gap_along(const RegionFacts& p, const RegionFacts& q, const AxisBox& box, double nx,
                 double ny, bool clipped = false) {
  const auto span = [&](const RegionFacts& f) {
    const Span s = outline_span(f, nx, ny);
    if (!clipped || !f.crosses_box || clipped_outline(f, box).empty()) return s;
    const Span c = vertex_span(clipped_outline(f, box), nx, ny);
    return Span{std::max(s.lo, c.lo), std::min(s.hi, c.hi)};
  };
  const Span sp = span(p), sq = span(q), sb = box_span(box, nx, ny);
  const double p_lo = std::max(sp.lo, sb.lo), p_hi = std::min(sp.hi, sb.hi);
  const double q_lo = std::max(sq.lo, sb.lo), q_hi = std::min(sq.hi, sb.hi);
  return std::max(q_lo - p_hi, p_lo - q_hi);
}
double gap_at_angle(const RegionFacts& p, const RegionFacts& q, const AxisBox& box, double t) {
  return gap_along(p, q, box, std::cos(t), std::sin(t));
}

// Room the exact kernels need to see two shapes as apart: their single
// precision coordinates and crossings carry errors well below it.
double separation_margin(const RegionFacts& p, const RegionFacts& q) {
  const double scale = std::max({std::fabs(p.cx), std::fabs(p.cy), std::fabs(q.cx), std::fabs(q.cy),
                                 p.a, p.b, q.a, q.b, 1.0});
  return 2e-3 + 2e-5 * scale;
}

constexpr int kFan = 24;
constexpr double kFanStep = 2.0 * std::numbers::pi / kFan;

// Unit vectors of a half-turn fan (each direction tests both ways round).
const std::array<std::array<double, 2>, kFan / 2>& fan() {
  static const auto table = [] {
    std::array<std::array<double, 2>, kFan / 2> t{};
    for (int k = 0; k < kFan / 2; ++k) t[k] = {std::cos(kFanStep * k), std::sin(kFanStep * k)};
    return t;
  }();
  return table;
}

// A direction along which the parts inside the box stand apart by more than
// the margin: the line of centres, the rings' edge normals, a coarse fan of
// directions, then a golden-section refinement about the best of them.
bool separated(const RegionFacts& p, const RegionFacts& q, const AxisBox& box) {
  const double margin = separation_margin(p, q);
  const double dx = q.cx - p.cx, dy = q.cy - p.cy, d = std::sqrt(dx * dx + dy * dy);
  if (d > 0.0 && gap_along(p, q, box, dx / d, dy / d) > margin) return true;
  for (const RegionFacts* f : {&p, &q}) {
    const auto& r = f->ring;
    for (std::size_t i = 0; i < r.size(); ++i) {
      const auto &s = r[i], &e = r[(i + 1) % r.size()];
      const double ex = e[0] - s[0], ey = e[1] - s[1], len = std::sqrt(ex * ex + ey * ey);
      if (len > 0.0 && gap_along(p, q, box, ey / len, -ex / len) > margin) return true;
    }
  }
  double best = -INFINITY;
  int best_k = 0;
  for (int k = 0; k < kFan / 2; ++k) {
    const double g = gap_along(p, q, box, fan()[k][0], fan()[k][1]);
    if (g > margin) return true;
    if (g > best) best = g, best_k = k;
  }
  // The gap along a direction and its opposite is the same, so a half
  // turn about the best fan direction covers the rest.
  double lo = kFanStep * (best_k - 1), hi = kFanStep * (best_k + 1);
  constexpr double kGolden = 0.6180339887498949;
  double t1 = hi - kGolden * (hi - lo), t2 = lo + kGolden * (hi - lo);
  double g1 = gap_at_angle(p, q, box, t1), g2 = gap_at_angle(p, q, box, t2);
  for (int it = 0; it < 12; ++it) {
    if (std::max(g1, g2) > margin) return true;
    if (g1 < g2) {
      lo = t1, t1 = t2, g1 = g2;
      t2 = lo + kGolden * (hi - lo), g2 = gap_at_angle(p, q, box, t2);
    } else {
      hi = t2, t2 = t1, g2 = g1;
      t1 = hi - kGolden * (hi - lo), g1 = gap_at_angle(p, q, box, t1);
    }
  }
  if (std::max(g1, g2) > margin) return true;
  // Crossing the box, a shape's part inside it can be far narrower than
  // the shape: the edge normals of the clipped outlines are tried (two
  // convex polygons lie apart exactly when one of those separates them).
  if (!p.crosses_box && !q.crosses_box) return false;
  for (const RegionFacts* f : {&p, &q}) {
    const Ring& r = f->crosses_box ? clipped_outline(*f, box) : f->ring;
    for (std::size_t i = 0; i < r.size(); ++i) {
      const auto &s = r[i], &e = r[(i + 1) % r.size()];
      const double ex = e[0] - s[0], ey = e[1] - s[1], len = std::sqrt(ex * ex + ey * ey);
      if (len > 0.0 && gap_along(p, q, box, ey / len, -ex / len, true) > margin) return true;
    }
  }
  return false;
}

bool convex_kind(const RegionFacts& f) { return f.kind != Kind::Polygon || f.convex; }

// Where the line x + t·d runs inside convex shapes: t in [lo, hi].
struct Chord {
  double lo = -INFINITY, hi = INFINITY;
  bool empty() const { return !(lo <= hi); }
  void none() { lo = INFINITY, hi = -INFINITY; }
  // Keep t with A·t² + B·t + C ≤ 0 (A > 0).
  void quadratic(double A, double B, double C) {
    const double disc = B * B - 4.0 * A * C;
    if (!(disc >= 0.0) || !(A > 0.0)) return none();
    const double r = std::sqrt(disc);
    lo = std::max(lo, (-B - r) / (2.0 * A)), hi = std::min(hi, (-B + r) / (2.0 * A));
  }
  // Keep t with k0 + k1·t ≥ 0.
  void half(double k0, double k1) {
    if (k1 == 0.0) {
      if (!(k0 >= 0.0)) none();
    } else if (k1 > 0.0) {
      lo = std::max(lo, -k0 / k1);
    } else {
      hi = std::min(hi, -k0 / k1);
    }
  }
  void slab(double x0, double dx, double a, double b) { half(x0 - a, dx), half(b - x0, -dx); }
};

void clip_chord(Chord& c, const RegionFacts& f, double x, double y, double dx, double dy) {
  const double ox = x - f.cx, oy = y - f.cy;
  switch (f.kind) {
    case Kind::Circle:
      return c.quadratic(dx * dx + dy * dy, 2.0 * (ox * dx + oy * dy),
                         ox * ox + oy * oy - f.a * f.a);
    case Kind::Ellipse: {
      const double u0 = (ox * f.ux + oy * f.uy) / f.a, du = (dx * f.ux + dy * f.uy) / f.a;
      const double v0 = (-ox * f.uy + oy * f.ux) / f.b, dv = (-dx * f.uy + dy * f.ux) / f.b;
      return c.quadratic(du * du + dv * dv, 2.0 * (u0 * du + v0 * dv), u0 * u0 + v0 * v0 - 1.0);
    }
    case Kind::Rectangle:
      c.slab(ox * f.ux + oy * f.uy, dx * f.ux + dy * f.uy, -f.a, f.a);
      return c.slab(-ox * f.uy + oy * f.ux, -dx * f.uy + dy * f.ux, -f.b, f.b);
    default: {
      const auto& r = f.ring;
      for (std::size_t i = 0; i < r.size() && !c.empty(); ++i) {
        const auto &s = r[i], &e = r[(i + 1) % r.size()];
        const double ex = e[0] - s[0], ey = e[1] - s[1];
        c.half(f.turn * (ex * (y - s[1]) - ey * (x - s[0])), f.turn * (ex * dy - ey * dx));
      }
      return;
    }
  }
}

Chord common_chord(const RegionFacts& p, const RegionFacts& q, const AxisBox& box, double x,
                   double y, double dx, double dy) {
  Chord c;
  c.slab(x, dx, box.min_x, box.max_x);
  c.slab(y, dy, box.min_y, box.max_y);
  if (!c.empty()) clip_chord(c, p, x, y, dx, dy);
  if (!c.empty()) clip_chord(c, q, x, y, dx, dy);
  return c;
}

// A lower bound on the area two convex shapes share inside the box, whose
// common part is convex: a point inside it on the line of centres (with
// `search`, also on lines through either centre along the shapes' axes, and
// moved towards the middle along a few lines), and the fan of triangles from
// there to where rays leave the common part, which lies inside it.
double fan_area(const RegionFacts& p, const RegionFacts& q, const AxisBox& box, bool search) {
  double dx = q.cx - p.cx, dy = q.cy - p.cy;
  const double d = std::sqrt(dx * dx + dy * dy);
  dx = d > 0.0 ? dx / d : 1.0, dy = d > 0.0 ? dy / d : 0.0;
  double mx = 0.0, my = 0.0;
  const auto inside_on = [&](double x, double y, double ux, double uy) {
    const Chord c = common_chord(p, q, box, x, y, ux, uy);
    if (c.empty() || !(c.hi - c.lo > 0.0)) return false;
    mx = x + 0.5 * (c.lo + c.hi) * ux, my = y + 0.5 * (c.lo + c.hi) * uy;
    return true;
  };
  if (!inside_on(p.cx, p.cy, dx, dy)) {
    if (!search) return 0.0;
    bool found = false;
    for (const RegionFacts* f : {&p, &q})
      for (const RegionFacts* g : {&p, &q})
        found = found || inside_on(f->cx, f->cy, g->ux, g->uy) ||
                inside_on(f->cx, f->cy, -g->uy, g->ux);
    if (!found) return 0.0;
  }
  const int lines = search ? 8 : 4;
  if (search)
    for (int k = 1; k <= 4; ++k) {
      const double t = std::numbers::pi * k / 4.0, ux = std::cos(t) * dx - std::sin(t) * dy,
                   uy = std::sin(t) * dx + std::cos(t) * dy;
      const Chord m = common_chord(p, q, box, mx, my, ux, uy);
      if (m.empty()) return 0.0;
      mx += 0.5 * (m.lo + m.hi) * ux, my += 0.5 * (m.lo + m.hi) * uy;
    }
  // Rays at equal steps of π / lines round the point: the star polygon
  // through their exits has area ½·sin(step)·Σ r_i·r_{i+1}.
  double r[16];
  for (int k = 0; k < lines; ++k) {
    const double t = std::numbers::pi * k / lines;
    const Chord m = common_chord(p, q, box, mx, my, std::cos(t), std::sin(t));
    if (m.empty()) return 0.0;
    r[k] = std::max(m.hi, 0.0), r[k + lines] = std::max(-m.lo, 0.0);
  }
  double sum = 0.0;
  for (int k = 0; k < 2 * lines; ++k) sum += r[k] * r[(k + 1) % (2 * lines)];
  return 0.5 * std::sin(std::numbers::pi / lines) * sum;
}

// Whether the two overlap inside the box by ten times the disjointness
// tolerance (1e-5 of their joint area) or more, so that its rounding is left
// far behind. Quickly, for convex shapes, by a fan inside their common part;
// with `search`, by the common area of their convex inner pieces (polygons
// inscribed in curves, a concave polygon's ear triangles) within the box.
bool overlap_proven(const RegionFacts& p, const RegionFacts& q, const AxisBox& box, bool search) {
  const double need = 1e-4 * std::max(p.area + q.area, 1.0);
  if (!search) return convex_kind(p) && convex_kind(q) && fan_area(p, q, box, false) >= need;
  // Working rings kept between calls: no allocation once warm.
  thread_local Ring frame, cut, both, scratch;
  frame.assign({{box.min_x, box.min_y},
                {box.max_x, box.min_y},
                {box.max_x, box.max_y},
                {box.min_x, box.max_y}});
  double sum = 0.0;
  const auto bounds = [](const Ring& r) {
    std::array<double, 4> b{INFINITY, -INFINITY, INFINITY, -INFINITY};
    for (const auto& v : r)
      b = {std::min(b[0], v[0]), std::max(b[1], v[0]), std::min(b[2], v[1]), std::max(b[3], v[1])};
    return b;
  };
  for (const Ring& a : inner_pieces(p)) {
    const auto ba = bounds(a);
    for (const Ring& b : inner_pieces(q)) {
      const auto bb = bounds(b);
      if (!(ba[0] < bb[1] && bb[0] < ba[1] && ba[2] < bb[3] && bb[2] < ba[3])) continue;
      clip_convex(a, b, cut, scratch);
      if (cut.size() < 3) continue;
      clip_convex(cut, frame, both, scratch);
      if (both.size() < 3) continue;
      sum += 0.5 * twice_area(both);
      if (sum >= need) return true;
    }
  }
  return false;
}

// Whether the ring's bounds clipped to the box are not empty, or with
// `within`, whether they lie within the box.
bool clipped_bounds_nonempty(const Ring& ring, const AxisBox& box, bool within = false) {
  float lo_x = INFINITY, hi_x = -INFINITY, lo_y = INFINITY, hi_y = -INFINITY;
  for (const auto& p : ring) {
    lo_x = std::min(lo_x, static_cast<float>(p[0])),
    hi_x = std::max(hi_x, static_cast<float>(p[0]));
    lo_y = std::min(lo_y, static_cast<float>(p[1])),
    hi_y = std::max(hi_y, static_cast<float>(p[1]));
  }
  if (within)
    return box.min_x <= lo_x && hi_x <= box.max_x && box.min_y <= lo_y && hi_y <= box.max_y;
  return std::max(lo_x, box.min_x) < std::min(hi_x, box.max_x) &&
         std::max(lo_y, box.min_y) < std::min(hi_y, box.max_y);
}

}  // namespace

AxisBox rectangle_clipped(const RegionGeometry& g, const AxisBox& box) {
  const float cx = g.center_angstrom[0], cy = g.center_angstrom[1];
  const float hw = g.size_angstrom[0] / 2.0f, hh = g.size_angstrom[1] / 2.0f;
  return {std::max(cx - hw, box.min_x), std::min(cx + hw, box.max_x), std::max(cy - hh, box.min_y),
          std::min(cy + hh, box.max_y)};
}

bool curve_in_box(const RegionGeometry& g, const AxisBox& box) {
  const auto bb = region_bounding_box_remembered(g);
  if (!bb) return false;
  const auto nan_min = [](float a, float b) {
    return std::isnan(b) ? a : (std::isnan(a) ? b : std::min(a, b));
  };
  const auto nan_max = [](float a, float b) {
    return std::isnan(b) ? a : (std::isnan(a) ? b : std::max(a, b));
  };
  const AxisBox c{nan_max(bb->min_x, box.min_x), nan_min(bb->max_x, box.max_x),
                  nan_max(bb->min_y, box.min_y), nan_min(bb->max_y, box.max_y)};
  return c.max_x - c.min_x > 0.0f && c.max_y - c.min_y > 0.0f && c.min_x == bb->min_x &&
         c.max_x == bb->max_x && c.min_y == bb->min_y && c.max_y == bb->max_y;
}

bool rect_in_box(const RegionGeometry& g, const AxisBox& box) {
  const auto r = region_convex_polygon(g);
  return r && ring_inside_box(*r, box);
}

RegionFacts region_facts(const RegionGeometry& g, const AxisBox& box) {
  RegionFacts f;
  region_facts_into(g, box, f);
  return f;
}

void region_facts_into(const RegionGeometry& g, const AxisBox& box, RegionFacts& f) {
  Ring ring = std::move(f.ring);
  ring.clear();
  f = RegionFacts{};
  f.ring = std::move(ring);
  f.g = &g;
  const double phi = static_cast<double>(g.rotate_degrees) * std::numbers::pi / 180.0;
  f.cx = g.center_angstrom[0], f.cy = g.center_angstrom[1], f.ux = std::cos(phi),
  f.uy = std::sin(phi);
  const bool sound =
      finite(g.center_angstrom[0]) && finite(g.center_angstrom[1]) && finite(g.rotate_degrees);
  switch (g.shape) {
    case Shape::Circle:
      f.a = f.b = g.radius_angstrom[0];
      f.ux = 1.0, f.uy = 0.0;
      if (sound && finite(g.radius_angstrom[0]) && f.a > 0.0) {
        f.kind = Kind::Circle;
        f.area = std::numbers::pi * f.a * f.a;
        f.in_box = curve_in_box(g, box);
      }
      break;
    case Shape::Ellipse: {
      f.a = g.radius_angstrom[0], f.b = g.radius_angstrom[1];
      if (!(sound && finite(g.radius_angstrom[0]) && finite(g.radius_angstrom[1]) && f.a > 0.0 &&
            f.b > 0.0))
        break;
      f.kind = Kind::Ellipse;
      f.area = std::numbers::pi * f.a * f.b;
      f.aligned = rotation_is_axis_aligned(g.rotate_degrees);
      f.in_box = curve_in_box(g, box);
      const AxisBox e = *region_bounding_box_remembered(g);
      f.no_clipped_area =
          finite_box(box) && !(std::min(e.max_x, box.max_x) > std::max(e.min_x, box.min_x) &&
                               std::min(e.max_y, box.max_y) > std::max(e.min_y, box.min_y));
      break;
    }
    case Shape::Rectangle: {
      f.a = 0.5 * g.size_angstrom[0], f.b = 0.5 * g.size_angstrom[1];
      if (!(sound && finite(g.size_angstrom[0]) && finite(g.size_angstrom[1]) && f.a > 0.0 &&
            f.b > 0.0))
        break;
      f.kind = Kind::Rectangle;
      f.area = 4.0 * f.a * f.b;
      f.aligned = rotation_is_axis_aligned(g.rotate_degrees);
      // rect_in_box, on the corners worked out once.
      const auto corners = region_convex_polygon(g);
      f.in_box = corners && ring_inside_box(*corners, box);
      f.ring.reserve(corners->size());
      for (const auto& p : *corners) f.ring.push_back({p[0], p[1]});
      f.bounds_in_box = clipped_bounds_nonempty(f.ring, box);
      break;
    }
    case Shape::Polygon: {
      const VertexRing r = region_polygon_vertices(g);
      const bool convex = ring_turns_one_way(r);
      const bool crossing = r.size() > 3 && ring_self_crossing(r);
      // region_clipped_area measures convex rings, else simple rings
      // wholly inside the box.
      if (!convex && (r.size() < 3 || !ring_inside_box(r, box) || crossing))
        f.no_clipped_area = true;
      if (r.size() < 3 || crossing) break;
      double mx = 0.0, my = 0.0, twice = 0.0;
      bool ok = sound;
      f.ring.reserve(r.size());
      for (std::size_t i = 0; i < r.size(); ++i) {
        const auto &p = r[i], &q = r[(i + 1) % r.size()];
        ok = ok && finite(p[0]) && finite(p[1]);
        mx += p[0], my += p[1];
        twice += static_cast<double>(p[0]) * q[1] - static_cast<double>(q[0]) * p[1];
        f.ring.push_back({p[0], p[1]});
      }
      if (!ok || !(std::fabs(twice) > 0.0)) break;
      f.kind = Kind::Polygon;
      f.convex = convex;
      f.area = 0.5 * std::fabs(twice);
      f.turn = twice > 0.0 ? 1.0 : -1.0;
      f.cx = mx / static_cast<double>(r.size()), f.cy = my / static_cast<double>(r.size());
      f.ux = 1.0, f.uy = 0.0;
      f.bounds_in_box = clipped_bounds_nonempty(f.ring, box);
      break;
    }
  }
  if (f.kind == Kind::Other || !finite_box(box)) return;
  if (f.kind == Kind::Polygon) {
    f.crosses_box = !clipped_bounds_nonempty(f.ring, box, true);
  } else {
    const auto bb = region_bounding_box_remembered(g);
    f.crosses_box = !(box.min_x <= bb->min_x && bb->max_x <= box.max_x && box.min_y <= bb->min_y &&
                      bb->max_y <= box.max_y);
  }
}

std::optional<bool> pair_measured(const RegionFacts& p, const RegionFacts& q, const AxisBox& box) {
  if (p.kind == Kind::Other || q.kind == Kind::Other) return std::nullopt;
  const RegionFacts& s = p.kind <= q.kind ? p : q;
  const RegionFacts& t = p.kind <= q.kind ? q : p;
  const bool curve = s.kind == Kind::Circle || s.kind == Kind::Ellipse;
  if (curve && (t.kind == Kind::Circle || t.kind == Kind::Ellipse)) {
    if (s.kind != Kind::Ellipse || s.aligned == t.aligned) return true;
    // One ellipse turned and one not: only the similar-ellipse and
    // separated-bounds methods take them.
    const RegionList pair{p.g, q.g};
    const Rect4f r{box.min_x, box.max_x, box.min_y, box.max_y};
    return region_try_similar_oriented_ellipse_union_area(pair, r) ||
           region_try_disjoint_ellipse_union_area(pair, r);
  }
  if (curve && t.kind == Kind::Rectangle) {
    if (t.aligned) {
      const AxisBox rc = rectangle_clipped(*t.g, box);
      return rc.max_x - rc.min_x > 0.0f && rc.max_y - rc.min_y > 0.0f;
    }
    return s.in_box && t.in_box;
  }
  if (curve) {
    if (t.convex) return true;
    if (!t.clips_simply) t.clips_simply = clip_simple_polygon_region_to_box(*t.g, box).has_value();
    return *t.clips_simply;
  }
  // Straight-edged pairs: convex ones by inclusion-exclusion, the others by
  // the slab sweep, which wants each ring's clipped bounds.
  if (convex_kind(s) && convex_kind(t)) return true;
  return s.bounds_in_box && t.bounds_in_box;
}

std::optional<bool> settle_pair(const RegionFacts& p, const RegionFacts& q, const AxisBox& box) {
  // The pair proof needs both clipped areas, then a pair method.
  if (p.no_clipped_area || q.no_clipped_area) return false;
  if (p.kind == Kind::Other || q.kind == Kind::Other || !finite_box(box)) return std::nullopt;
  if (!*pair_measured(p, q, box)) return false;
  if (overlap_proven(p, q, box, false)) return false;
  if (overlap_proven(p, q, box, true)) return false;
  if (separated(p, q, box)) return true;
  return std::nullopt;
}

}  // namespace kelm::cg::pair_shortcuts
