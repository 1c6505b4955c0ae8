/*
 * Reads circle, ellipse, rectangle and polygon regions from JSON and answers planar questions
 * about them: containment, boundary distance, bounding box, clipped and inset area, and periodic
 * copies of a point. A parsed RegionGeometry feeds the region functions; a polygon is first scaled
 * and rotated into a plain vertex ring, which the ring functions then take. Rings are implicitly
 * closed, so the last vertex joins the first. The functions keep no state between calls, work
 * mostly in single precision with small tolerances, and report cases they don't handle through an
 * empty optional.
 */
#include "kelm/cg/geometry/regions.hpp"
#include "kelm/cg/geometry/list_builders.hpp"
#include "membrane_math.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace kelm::cg {
namespace {

using common::JsonArray;
using common::JsonValue;
using detail::kDegToRad;

using detail::f32;

// Reads up to two numbers. A missing or non-array value gives {0, 0}, a short array leaves the
// rest at zero, and elements past the second are ignored.
Point2f pair_of(const JsonValue* v) {
  Point2f out{};
  if (const auto* a = v ? std::get_if<JsonArray>(&v->storage()) : nullptr)
    for (std::size_t i = 0; i < 2 && i < a->size(); ++i) out[i] = f32(&(*a)[i]);
  return out;
}

// The offset of p from c turned back by the shape's angle.
Point2f local(const RegionGeometry& g, const Point2f& p) {
  // The negated angle undoes the shape's rotation, so callers can compare against unrotated radii
  // or half sizes. With a rotation of 90 degrees, an offset of (0, 2) becomes (2, 0), a point on
  // the shape's own x axis.
  const float phi = g.rotate_degrees * -kDegToRad;
  const float c = std::cos(phi), s = std::sin(phi);
  const float dx = p[0] - g.center_angstrom[0], dy = p[1] - g.center_angstrom[1];
  return {c * dx - s * dy, s * dx + c * dy};
}

// The smaller of two values; a NaN loses.
float min_ignoring_nan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

// Even-odd crossing count with the "below" comparison of the ring tests.
bool even_odd_lt(const Point2f& p, const std::vector<Point2f>& ring) {
  bool inside = false;
  const std::size_t n = ring.size();
  // For an empty ring n - 1 wraps to a huge value, but the loop body doesn't run, so j is not used
  // as an index.
  for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
    const auto &a = ring[i], &b = ring[j];
    // An edge counts when exactly one end lies strictly above p. A vertex shared by two edges is
    // thus not counted twice when the ring passes through it, and a horizontal edge is rejected
    // before its zero height could become the divisor.
    if ((p[1] < a[1]) != (p[1] < b[1]) &&
        p[0] < (p[1] - a[1]) * (b[0] - a[0]) / (b[1] - a[1]) + a[0])
      inside = !inside;
  }
  return inside;
}

// Projects p onto the line through a and b as a parameter t, then clamps t to 0..1 so that the
// result stays on the segment.
Point2f nearest_on_edge(const Point2f& p, const Point2f& a, const Point2f& b) {
  const float ex = b[0] - a[0], ey = b[1] - a[1];
  const float len = ex * ex + ey * ey;
  // An edge this short is treated as the single point a, which keeps a zero squared length out of
  // the division below.
  if (len <= 1.1920929e-7f) return a;
  const float t = std::clamp(((p[0] - a[0]) * ex + (p[1] - a[1]) * ey) / len, 0.0f, 1.0f);
  return {a[0] + t * ex, a[1] + t * ey};
}

// Centre of a polygon's vertex bounding box: its scaling and rotation pivot.
std::array<float, 2> polygon_drawing_centre(const std::vector<Point2f>& points) {
  // Starting from inverted infinities lets the first vertex set both bounds. An empty list would
  // end as NaN, so both callers test for that first.
  float lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
  for (const auto& p : points)
    for (int k = 0; k < 2; ++k) {
      if (p[k] < lo[k]) lo[k] = p[k];
      if (p[k] > hi[k]) hi[k] = p[k];
    }
  // The pivot depends on the extremes only, not on how the vertices are spread: (0,0), (4,0),
  // (0,2) gives (2, 1), whereas their mean would be (1.33, 0.67).
  return {(lo[0] + hi[0]) * 0.5f, (lo[1] + hi[1]) * 0.5f};
}

}  // namespace

// The shape string decides which size fields are read; the others keep their defaults. Any other
// string, or a missing or non-string shape, is taken as a polygon, possibly one without points.
RegionGeometry region_geometry_from_value(const JsonValue& v) {
  RegionGeometry g;
  const JsonValue* shape = v.find("shape");
  std::string_view s;
  if (shape && shape->is_string()) s = std::get<std::string>(shape->storage());
  g.center_angstrom = pair_of(v.find("center_angstrom"));
  g.rotate_degrees = f32(v.find("rotate_degrees"));
  if (s == "circle") {
    g.shape = RegionGeometry::Shape::Circle;
    // A circle keeps its radius in slot 0, the slot the circle branches read; slot 1 is just
    // filled with zero.
    g.radius_angstrom = {f32(v.find("radius_angstrom")), 0.0f};
  } else if (s == "ellipse") {
    g.shape = RegionGeometry::Shape::Ellipse;
    g.radius_angstrom = pair_of(v.find("radius_angstrom"));
  } else if (s == "rectangle") {
    g.shape = RegionGeometry::Shape::Rectangle;
    g.size_angstrom = pair_of(v.find("size_angstrom"));
  } else {
    g.shape = RegionGeometry::Shape::Polygon;
    if (const auto* pts = v.find("points_angstrom"); pts && pts->is_array())
      for (const auto& p : std::get<JsonArray>(pts->storage()))
        g.points_angstrom.push_back(pair_of(&p));
    // Left unset unless an array is given, so that readers fall back to {1, 1}. Calling pair_of on
    // a missing value would give a scale of zero and collapse the polygon.
    if (const auto* sc = v.find("scale_xy"); sc && sc->is_array()) g.scale_xy = pair_of(sc);
  }
  return g;
}

// Returns the polygon as placed in the plane, or an empty ring for other shapes and for a polygon
// without points. center_angstrom plays no part: a polygon's position comes from its points, and
// it turns about the centre of their bounding box.
std::vector<Point2f> region_polygon_vertices(const RegionGeometry& g) {
  std::vector<Point2f> out;
  if (g.shape != RegionGeometry::Shape::Polygon || g.points_angstrom.empty()) return out;
  const auto [cx, cy] = polygon_drawing_centre(g.points_angstrom);
  const Point2f s = g.scale_xy.value_or(Point2f{1.0f, 1.0f});
  const float phi = g.rotate_degrees * kDegToRad;
  return scale_rotate_polygon_points(g.points_angstrom, {cx, cy}, s, std::cos(phi), std::sin(phi));
}

// Uses the same half-open crossing rule as even_odd_lt. There is no size check, so an empty ring
// simply contains nothing, and points exactly on the outline may fall either way depending on the
// side.
bool point_in_ring_even_odd(const Point2f& p, const std::vector<Point2f>& ring) {
  bool inside = false;
  const std::size_t n = ring.size();
  for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
    const Point2f &a = ring[i], &b = ring[j];
    if ((a[1] > p[1]) != (b[1] > p[1]) &&
        p[0] < (p[1] - a[1]) * (b[0] - a[0]) / (b[1] - a[1]) + a[0])
      inside = !inside;
  }
  return inside;
}

// Unsigned distance to the closest edge, the closing edge included, so it doesn't tell inside from
// outside. Fewer than two vertices give 0.
float polygon_boundary_distance(const Point2f& p, const std::vector<Point2f>& ring) {
  if (ring.size() < 2) return 0.0f;
  float best = INFINITY;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const Point2f& a = ring[i == 0 ? ring.size() - 1 : i - 1];
    const Point2f q = nearest_on_edge(p, a, ring[i]);
    const float d = std::hypot(p[0] - q[0], p[1] - q[1]);
    // A NaN distance from one bad edge is passed over instead of spoiling the minimum; if each
    // edge gives NaN, the result stays infinite.
    best = min_ignoring_nan(best, d);
  }
  return best;
}

// Takes a ring that is already placed, so many points can be tested against one polygon without
// transforming its vertices again each time.
bool polygon_outline_contains_point(const Point2f& p, const std::vector<Point2f>& ring) {
  return ring.size() >= 3 && even_odd_lt(p, ring);
}

bool region_contains_point(const RegionGeometry& g, const Point2f& p) {
  switch (g.shape) {
    case RegionGeometry::Shape::Circle: {
      const float dx = p[0] - g.center_angstrom[0], dy = p[1] - g.center_angstrom[1];
      const float r = g.radius_angstrom[0];
      // Comparing squares avoids the square root; points exactly on the circle count as inside.
      return dx * dx + dy * dy <= r * r;
    }
    case RegionGeometry::Shape::Ellipse: {
      const Point2f l = local(g, p);
      // Dividing by the radii maps the ellipse onto the unit circle. A zero radius gives infinity
      // or NaN, both of which fail the comparison, so a flat ellipse contains no point.
      const float u = l[0] / g.radius_angstrom[0], v = l[1] / g.radius_angstrom[1];
      return u * u + v * v <= 1.0f;
    }
    case RegionGeometry::Shape::Rectangle: {
      const Point2f l = local(g, p);
      return std::fabs(l[0]) <= g.size_angstrom[0] * 0.5f &&
             std::fabs(l[1]) <= g.size_angstrom[1] * 0.5f;
    }
    case RegionGeometry::Shape::Polygon: {
      // The ring is rebuilt on each call. For repeated tests, build it once with
      // region_polygon_vertices and use polygon_outline_contains_point.
      const auto ring = region_polygon_vertices(g);
      return ring.size() >= 3 && even_odd_lt(p, ring);
    }
  }
  return false;
}

// Unsigned for all shapes, so a point inside and one outside can give the same value.
float region_boundary_distance(const RegionGeometry& g, const Point2f& p) {
  switch (g.shape) {
    case RegionGeometry::Shape::Circle:
      return std::fabs(std::hypot(p[0] - g.center_angstrom[0], p[1] - g.center_angstrom[1]) -
                       g.radius_angstrom[0]);
    case RegionGeometry::Shape::Ellipse: {
      const Point2f l = local(g, p);
      const float a = g.radius_angstrom[0], b = g.radius_angstrom[1];
      const float u = l[0] / a, v = l[1] / b;
      // An estimate, exact for a circle. It scales the deviation from the unit circle by the
      // smaller radius and, rounding aside, doesn't exceed the true distance. For radii 4 and 2
      // and a local point (6, 0), u is 1.5 and the result is 2 * 0.5 = 1, while the true distance
      // is 2.
      return min_ignoring_nan(a, b) * std::fabs(std::sqrt(u * u + v * v) - 1.0f);
    }
    case RegionGeometry::Shape::Rectangle: {
      const Point2f l = local(g, p);
      return min_ignoring_nan(std::fabs(std::fabs(l[0]) - g.size_angstrom[0] * 0.5f),
                              std::fabs(std::fabs(l[1]) - g.size_angstrom[1] * 0.5f));
    }
    case RegionGeometry::Shape::Polygon:
      return polygon_boundary_distance(p, region_polygon_vertices(g));
  }
  return 0.0f;
}

// Folds a point back into the periodic cell. The oblique cell is used when both axes are periodic
// and it is present; otherwise each axis wraps on its own against the box.
Point2f wrap_point_periodic(const Point2f& p, const AxisBox& box, bool px, bool py,
                            const InPlaneCell& cell) {
  if (px && py && cell.present) {
    const float ex = p[0] - cell.origin[0], ey = p[1] - cell.origin[1];
    // The determinant turns the offset into fractions u and v along the two cell vectors by
    // Cramer's rule. It is the divisor, so the vectors must not be parallel.
    const float det = cell.a[0] * cell.b[1] - cell.a[1] * cell.b[0];
    float u = std::fmod((ex * cell.b[1] - ey * cell.b[0]) / det, 1.0f);
    float v = std::fmod((cell.a[0] * ey - cell.a[1] * ex) / det, 1.0f);
    // fmod keeps the sign of its first argument, so negative fractions need a step up. With a =
    // (4, 0), b = (1, 2) and origin zero, the point (-1, 0) has u = -0.25, which becomes 0.75 and
    // lands at (3, 0).
    if (u < 0.0f) u += 1.0f;
    if (v < 0.0f) v += 1.0f;
    return {cell.origin[0] + u * cell.a[0] + v * cell.b[0],
            cell.origin[1] + u * cell.a[1] + v * cell.b[1]};
  }
  const auto axis = [](float x, bool periodic, float lo, float hi) {
    // A non-periodic axis, a non-finite coordinate or a box without width leaves the value as it
    // was; this also keeps a zero length away from fmod.
    if (!periodic || !std::isfinite(x) || lo >= hi) return x;
    float r = std::fmod(x - lo, hi - lo);
    // For a box from -5 to 5 and x = -7, fmod gives -2, this step makes it 8, and the result is 3.
    if (r < 0.0f) r += std::fabs(hi - lo);
    return lo + r;
  };
  return {axis(p[0], px, box.min_x, box.max_x), axis(p[1], py, box.min_y, box.max_y)};
}

}  // namespace kelm::cg

#include <limits>

#include "kelm/cg/geometry/area_kernels.hpp"
#include "membrane_math.hpp"

namespace kelm::cg {
namespace {

using detail::nan_max;
using detail::nan_min;

// Twice the signed area: positive for counter-clockwise rings, negative for clockwise ones. The
// unit square taken counter-clockwise gives 2.
float shoelace(const VertexRing& r) {
  float s = 0.0f;
  for (std::size_t i = 0; i < r.size(); ++i) {
    const auto& a = r[i];
    const auto& b = r[(i + 1) % r.size()];
    s += a[0] * b[1] - b[0] * a[1];
  }
  return s;
}

// Twice the signed area of triangle a, b, c: positive when c lies to the left of the direction
// from a to b, zero when the three are in line.
float orient(const Point2f& a, const Point2f& b, const Point2f& c) {
  return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

float point_segment_distance(const Point2f& x, const Point2f& a, const Point2f& b) {
  const Point2f q = nearest_on_edge(x, a, b);
  return std::hypot(x[0] - q[0], x[1] - q[1]);
}

// Differs from polygon_boundary_distance for tiny rings: a single vertex is measured as a point,
// and an empty ring gives infinity instead of 0.
float min_edge_distance(const Point2f& p, const VertexRing& ring) {
  float best = std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < ring.size(); ++i)
    best =
        nan_min(best, point_segment_distance(p, ring[i == 0 ? ring.size() - 1 : i - 1], ring[i]));
  return best;
}

using detail::vertex_mean;

std::optional<AxisBox> bounds_of(const VertexRing& r) {
  if (r.empty()) return std::nullopt;
  AxisBox b{INFINITY, -INFINITY, INFINITY, -INFINITY};
  for (const auto& p : r) {
    b.min_x = nan_min(b.min_x, p[0]), b.max_x = nan_max(b.max_x, p[0]);
    b.min_y = nan_min(b.min_y, p[1]), b.max_y = nan_max(b.max_y, p[1]);
  }
  return b;
}

// Converting an out-of-range or NaN double to an integer is undefined in C++, so these cases are
// settled before the cast. The upper limit is the largest float below 2^31; anything above it
// saturates.
std::int32_t trunc_sat(double v) {
  if (std::isnan(v)) return 0;
  if (v > 2147483520.0) return std::numeric_limits<std::int32_t>::max();
  if (v < -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// Lists the whole-cell shifts between two bounds, with one spare on either side so that rounding
// can't drop a needed one. Bounds 0.2 and 1.5 give -1 to 3. The 64-bit type leaves room for the
// spare step past a saturated 32-bit end.
std::vector<std::int64_t> shift_range(float lo_bound, float hi_bound) {
  std::int64_t a = static_cast<std::int64_t>(trunc_sat(std::floor(lo_bound))) - 1;
  std::int64_t b = static_cast<std::int64_t>(trunc_sat(std::ceil(hi_bound))) + 1;
  if (a > b) std::swap(a, b);
  std::vector<std::int64_t> out;
  // When the cap is reached, the shifts kept are those from the low end of the range.
  for (std::int64_t s = a; s <= b && out.size() < 4096; ++s)
    out.push_back(s);  // bounded for huge regions
  return out;
}

}  // namespace

// The corners run counter-clockwise from the lower left, the winding clip_polygon_by_convex needs
// from its clip ring.
VertexRing box_ring(const AxisBox& b) {
  return {{b.min_x, b.min_y}, {b.max_x, b.min_y}, {b.max_x, b.max_y}, {b.min_x, b.max_y}};
}

float ring_area(const VertexRing& ring) {
  return ring.size() < 3 ? 0.0f : std::fabs(shoelace(ring) * 0.5f);
}

// Reverses the ring in place when its signed area is negative. Rings with fewer than three
// vertices or zero area stay as they are.
void ring_make_counter_clockwise(VertexRing& ring) {
  if (ring.size() >= 3 && shoelace(ring) * 0.5f < 0.0f) std::reverse(ring.begin(), ring.end());
}

// True for a proper crossing, where each segment's ends lie clearly on opposite sides of the
// other. Touching ends and overlapping collinear segments give a product of zero and don't count;
// segment_distance picks those up through its end-point distances.
bool segments_cross(const Point2f& p1, const Point2f& p2, const Point2f& q1, const Point2f& q2) {
  return orient(p1, p2, q1) * orient(p1, p2, q2) < -1e-6f &&
         orient(q1, q2, p1) * orient(q1, q2, p2) < -1e-6f;
}

bool ring_self_crossing(const VertexRing& r) {
  const std::size_t n = r.size();
  if (n <= 3) return false;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 2; j < n; ++j) {
      // The first and last edges meet at vertex 0, so they are neighbours too.
      if (i == 0 && j == n - 1) continue;
      if (segments_cross(r[i], r[(i + 1) % n], r[j], r[(j + 1) % n])) return true;
    }
  return false;
}

std::optional<AxisBox> region_bounding_box(const RegionGeometry& g) {
  const float cx = g.center_angstrom[0], cy = g.center_angstrom[1];
  if (g.shape == RegionGeometry::Shape::Circle) {
    const float r = g.radius_angstrom[0];
    return AxisBox{cx - r, cx + r, cy - r, cy + r};
  }
  const float th = g.rotate_degrees * kDegToRad, c = std::cos(th), s = std::sin(th);
  switch (g.shape) {
    case RegionGeometry::Shape::Circle:
      break;
    case RegionGeometry::Shape::Ellipse: {
      const float a = g.radius_angstrom[0], b = g.radius_angstrom[1];
      // Half extents of a rotated ellipse, tight rather than the box of its rotated corners. Radii
      // 4 and 2 turned by 90 degrees give hx = 2 and hy = 4.
      const float hx = std::sqrt((s * b) * (s * b) + (c * a) * (c * a));
      const float hy = std::sqrt((c * b) * (c * b) + (s * a) * (s * a));
      return AxisBox{cx - hx, cx + hx, cy - hy, cy + hy};
    }
    case RegionGeometry::Shape::Rectangle: {
      const float w = g.size_angstrom[0], h = g.size_angstrom[1];
      // Each half side adds its projection on the axis; the absolute values make this hold for any
      // angle. A 4 by 2 rectangle at 90 degrees gives hx = 1 and hy = 2.
      const float hx = std::fabs(s) * (0.5f * h) + std::fabs(c) * (0.5f * w);
      const float hy = std::fabs(c) * (0.5f * h) + std::fabs(s) * (0.5f * w);
      return AxisBox{cx - hx, cx + hx, cy - hy, cy + hy};
    }
    case RegionGeometry::Shape::Polygon: {
      // bounds_of(region_polygon_vertices(g)), without building the ring.
      if (g.points_angstrom.empty()) return std::nullopt;
      const auto [mx, my] = polygon_drawing_centre(g.points_angstrom);
      const Point2f sc = g.scale_xy.value_or(Point2f{1.0f, 1.0f});
      AxisBox b{INFINITY, -INFINITY, INFINITY, -INFINITY};
      for (const auto& p : g.points_angstrom) {
        // Scale first, then rotate, both about the pivot. With pivot (2, 1), scale (2, 1) and 90
        // degrees, the point (4, 2) has dx = 4 and dy = 1 and lands at (1, 5).
        const float dx = (p[0] - mx) * sc[0], dy = (p[1] - my) * sc[1];
        const float x = (mx + c * dx) - s * dy, y = (my + s * dx) + c * dy;
        b.min_x = nan_min(b.min_x, x), b.max_x = nan_max(b.max_x, x);
        b.min_y = nan_min(b.min_y, y), b.max_y = nan_max(b.max_y, y);
      }
      return b;
    }
  }
  return std::nullopt;
}

// Gives the region as a counter-clockwise ring ready to serve as a clip ring. Circles, ellipses
// and polygons that fail ring_turns_one_way give no value, so callers need another path for them.
std::optional<VertexRing> region_convex_polygon(const RegionGeometry& g) {
  if (g.shape == RegionGeometry::Shape::Circle || g.shape == RegionGeometry::Shape::Ellipse)
    return std::nullopt;
  if (g.shape == RegionGeometry::Shape::Rectangle) {
    const float th = g.rotate_degrees * kDegToRad, c = std::cos(th), s = std::sin(th);
    const float hw = g.size_angstrom[0] * 0.5f, hh = g.size_angstrom[1] * 0.5f;
    VertexRing r;
    for (const Point2f& l :
         {Point2f{-hw, -hh}, Point2f{hw, -hh}, Point2f{hw, hh}, Point2f{-hw, hh}})
      r.push_back(
          {g.center_angstrom[0] + l[0] * c - l[1] * s, g.center_angstrom[1] + l[0] * s + l[1] * c});
    // The corners are already counter-clockwise for positive sizes; one negative size would mirror
    // them and reverse the winding.
    ring_make_counter_clockwise(r);
    return r;
  }
  VertexRing r = region_polygon_vertices(g);
  if (!ring_turns_one_way(r)) return std::nullopt;
  ring_make_counter_clockwise(r);
  return r;
}

// Compares the sign of the turn at each corner with that of the first clear turn. Nearly straight
// corners are skipped, so extra vertices along a side do no harm.
bool ring_turns_one_way(const VertexRing& r) {
  const std::size_t n = r.size();
  if (n < 3) return false;
  float reference = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const auto &p = r[i], &q = r[(i + 1) % n], &t = r[(i + 2) % n];
    const float turn = (q[0] - p[0]) * (t[1] - q[1]) - (q[1] - p[1]) * (t[0] - q[0]);
    if (std::fabs(turn) <= 1e-5f) continue;
    if (reference == 0.0f)
      reference = turn;
    else if (turn * reference < 0.0f)
      return false;
  }
  return true;
}

// Cuts the subject by one clip edge after another, each pass working on the previous result. The
// clip ring must be convex and counter-clockwise, because the left of each edge is what is kept.
// An empty ring means nothing is left.
VertexRing clip_polygon_by_convex(const VertexRing& subject, const VertexRing& clip) {
  if (subject.size() < 3 || clip.size() < 3) return {};
  VertexRing work = subject, next;
  next.reserve(subject.size() + clip.size());
  for (std::size_t k = 0; k < clip.size(); ++k) {
    if (work.empty()) return {};
    const Point2f a = clip[k], b = clip[(k + 1) % clip.size()];
    const float gx = b[0] - a[0], gy = b[1] - a[1];
    const auto inside = [&](const Point2f& p) {
      // The value is the distance from the edge's line times the edge length, so the tolerance is
      // tighter in distance for longer edges. It keeps points lying on the edge despite rounding.
      return gx * (p[1] - a[1]) - gy * (p[0] - a[0]) >= -1e-5f;
    };
    const auto crossing = [&](const Point2f& s, const Point2f& e) -> Point2f {
      const float den = gy * (e[0] - s[0]) - gx * (e[1] - s[1]);
      // A segment nearly parallel to the clip edge has no stable crossing, so its end point stands
      // in and the division is avoided.
      if (std::fabs(den) <= 1e-8f) return e;
      // For a clip edge from (0, 2) to (0, 0) and a segment from (-1, 1) to (1, 1), den is -4 and
      // t is 0.5, giving (0, 1).
      const float t = (gy * (a[0] - s[0]) - gx * (a[1] - s[1])) / den;
      return {s[0] + t * (e[0] - s[0]), s[1] + t * (e[1] - s[1])};
    };
    next.clear();
    Point2f s = work.back();
    for (const Point2f& e : work) {
      const bool ei = inside(e), si = inside(s);
      if (ei) {
        // On entering, the crossing must go in before the end point, or the output ring would lose
        // its vertex order.
        if (!si) next.push_back(crossing(s, e));
        next.push_back(e);
      } else if (si) {
        next.push_back(crossing(s, e));
      }
      s = e;
    }
    work.swap(next);
  }
  return work;
}

bool ring_inside_box(const VertexRing& ring, const AxisBox& b) {
  // The negated test makes a NaN coordinate fail. The small slack admits vertices that rounding
  // has put just past a side.
  for (const auto& p : ring)
    if (!(b.min_x - 1e-6f <= p[0] && p[0] <= b.max_x + 1e-6f && b.min_y - 1e-6f <= p[1] &&
          p[1] <= b.max_y + 1e-6f))
      return false;
  return true;
}

// Recognises a four-vertex ring whose vertices match the corners of its own bounding box within a
// tolerance, and returns that box.
std::optional<AxisBox> ring_as_axis_aligned_box(const VertexRing& ring) {
  if (ring.size() != 4) return std::nullopt;
  const AxisBox b = *bounds_of(ring);
  VertexRing corners = box_ring(b);
  for (const auto& p : ring) {
    auto it = std::find_if(corners.begin(), corners.end(), [&](const Point2f& c) {
      return std::fabs(c[0] - p[0]) < 1e-5f && std::fabs(c[1] - p[1]) < 1e-5f;
    });
    if (it == corners.end()) return std::nullopt;
    // Each corner can be matched once, so a ring that repeats one corner of a proper box and
    // misses another is rejected.
    corners.erase(it);
  }
  return b;
}

// Area of the region within the box. An empty optional is not the same as 0: it means that no area
// is given here and the caller has to get it some other way.
std::optional<float> region_clipped_area(const RegionGeometry& g, const AxisBox& box) {
  switch (g.shape) {
    case RegionGeometry::Shape::Circle:
      // Written as a negation so that a NaN radius gives 0 as well.
      if (!(g.radius_angstrom[0] > 0.0f)) return 0.0f;
      return circle_rectangle_intersection_area(g.center_angstrom[0], g.center_angstrom[1],
                                                g.radius_angstrom[0],
                                                {box.min_x, box.max_x, box.min_y, box.max_y});
    case RegionGeometry::Shape::Ellipse: {
      const AxisBox e = *region_bounding_box(g);
      const auto pick_max = [](float ev, float bv) {
        return (ev >= bv || std::isnan(bv) || std::isnan(ev)) ? ev : bv;
      };
      const auto pick_min = [](float ev, float bv) {
        return (ev <= bv || std::isnan(bv) || std::isnan(ev)) ? ev : bv;
      };
      const float lo_x = pick_max(e.min_x, box.min_x), hi_x = pick_min(e.max_x, box.max_x);
      const float lo_y = pick_max(e.min_y, box.min_y), hi_y = pick_min(e.max_y, box.max_y);
      if (hi_x <= lo_x || hi_y <= lo_y) return std::nullopt;
      // If all four picks are the ellipse's own bounds, the box doesn't cut it and the closed form
      // pi * a * b applies. Exact comparison works because the picks copy one of their inputs
      // unchanged.
      if (lo_x == e.min_x && hi_x == e.max_x && lo_y == e.min_y && hi_y == e.max_y)
        return (g.radius_angstrom[0] * 3.1415927f) * g.radius_angstrom[1];
      return ellipse_rectangle_intersection_area(
          g.center_angstrom[0], g.center_angstrom[1], g.radius_angstrom[0], g.radius_angstrom[1],
          g.rotate_degrees, {box.min_x, box.max_x, box.min_y, box.max_y});
    }
    default:
      break;
  }
  // Rectangles and polygons that turn one way are clipped directly. The remaining polygons get an
  // area below only when the box leaves them whole.
  if (const auto ring = region_convex_polygon(g))
    return ring_area(clip_polygon_by_convex(*ring, box_ring(box)));
  const VertexRing ring = region_polygon_vertices(g);
  if (ring.size() < 3 || !ring_inside_box(ring, box)) return std::nullopt;
  // The shoelace sum of a self-crossing ring nets its lobes against each
  // other; such a polygon has no exact answer here.
  if (ring_self_crossing(ring)) return std::nullopt;
  return ring_area(ring);
}

Point2f polygon_nearest_boundary_point(const Point2f& p, const VertexRing& ring) {
  if (ring.empty()) return p;
  if (ring.size() == 1) return ring[0];
  Point2f best{};
  float best_d = INFINITY;
  bool any = false;
  const std::size_t n = ring.size();
  for (std::size_t k = 1; k <= n; ++k) {
    const Point2f q = nearest_on_edge(p, ring[k - 1], ring[k % n]);
    const float d = (p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]);
    // The first candidate is taken whatever its distance; later ones must be strictly closer, so a
    // tie keeps the earlier edge.
    if (!any || d < best_d) best = q, best_d = d, any = true;
  }
  return best;
}

// Returns p itself when it is inside; otherwise takes the nearest boundary point and moves it a
// thousandth of the way towards vertex_mean. With the nearest point at (2, 1) and the mean at (1,
// 1), the result is (1.999, 1).
Point2f polygon_pull_point_inside(const Point2f& p, const VertexRing& ring) {
  if (ring.size() >= 3 && point_in_ring_even_odd(p, ring)) return p;
  if (ring.empty()) return p;
  const Point2f q = polygon_nearest_boundary_point(p, ring), g = vertex_mean(ring);
  return {q[0] + (g[0] - q[0]) * 0.001f, q[1] + (g[1] - q[1]) * 0.001f};
}

// Moves a point so that it keeps the given distance from the outline: first inside if needed, then
// away from the nearest edge. Rings with fewer than three vertices return the point unchanged.
Point2f polygon_point_with_clearance(const Point2f& p0, const VertexRing& ring, float clearance) {
  if (ring.size() < 3) return p0;
  const float m = std::max(clearance, 0.0f);
  const bool inside = point_in_ring_even_odd(p0, ring);
  if (m <= 1e-6f) return inside ? p0 : polygon_pull_point_inside(p0, ring);
  const Point2f p = inside ? p0 : polygon_pull_point_inside(p0, ring);
  if (polygon_boundary_distance(p, ring) >= m) return p;
  const Point2f q = polygon_nearest_boundary_point(p, ring), g = vertex_mean(ring);
  Point2f v{p[0] - q[0], p[1] - q[1]};
  float len = std::hypot(v[0], v[1]);
  // A point sitting on the outline gives no direction to move in, so the direction towards the
  // vertex mean is used instead.
  if (len <= 1e-6f) v = {g[0] - q[0], g[1] - q[1]}, len = std::hypot(v[0], v[1]);
  if (len <= 1e-6f) return p;
  // Places the point at distance m from q. In a square from 0 to 10 with m = 2, the point (1, 5)
  // has q = (0, 5) and moves to (2, 5).
  const Point2f w{q[0] + m * v[0] / len, q[1] + m * v[1] / len};
  // Moving off one edge can bring the point too near another, so the result is checked again. The
  // fallback g is returned without such a check, which means the clearance isn't guaranteed to the
  // caller.
  if (point_in_ring_even_odd(w, ring) && polygon_boundary_distance(w, ring) >= m - 1e-4f) return w;
  return g;
}

// Keeps the part of the ring to the left of the direction from a to b, as a single step of
// clip_polygon_by_convex would. The ring may have either winding; only the order of a and b
// matters.
VertexRing polygon_clip_half_plane(const VertexRing& ring, const Point2f& a, const Point2f& b) {
  if (ring.size() <= 2) return {};
  const auto side = [&](const Point2f& v) {
    return (v[1] - a[1]) * (b[0] - a[0]) - (v[0] - a[0]) * (b[1] - a[1]);
  };
  const auto crossing = [&](const Point2f& e, const Point2f& f) -> Point2f {
    const float den = (b[1] - a[1]) * (f[0] - e[0]) - (f[1] - e[1]) * (b[0] - a[0]);
    if (std::fabs(den) <= 1e-8f) return f;
    const float t = ((a[0] - e[0]) * (b[1] - a[1]) - (a[1] - e[1]) * (b[0] - a[0])) / den;
    return {e[0] + t * (f[0] - e[0]), e[1] + t * (f[1] - e[1])};
  };
  VertexRing out;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const Point2f& f = ring[i];
    const Point2f& e = ring[i == 0 ? ring.size() - 1 : i - 1];
    const bool fr = side(f) >= -1e-5f, er = side(e) >= -1e-5f;
    if (fr) {
      if (!er) out.push_back(crossing(e, f));
      out.push_back(f);
    } else if (er) {
      out.push_back(crossing(e, f));
    }
  }
  return out;
}

std::optional<float> axis_aligned_rectangle_inset_area(const VertexRing& ring, float margin) {
  if (ring.size() != 4 || margin < 0.0f) return std::nullopt;
  const auto b = ring_as_axis_aligned_box(ring);
  if (!b) return std::nullopt;
  // Each side loses the margin at both ends: 10 by 6 with margin 1 gives 8 * 4 = 32. Clamping each
  // factor stops two negative sides from multiplying into a positive area.
  return std::max(b->max_x - b->min_x - 2.0f * margin, 0.0f) *
         std::max(b->max_y - b->min_y - 2.0f * margin, 0.0f);
}

// Counts the outline as inside, to within 0.001 since the limit is on the squared distance. Rings
// of one or two vertices act as a point or a segment.
bool point_in_ring(const Point2f& p, const VertexRing& ring) {
  const std::size_t n = ring.size();
  if (n > 2 && even_odd_lt(p, ring)) return true;
  for (std::size_t i = 1; i <= n && n > 0; ++i) {
    const Point2f q = nearest_on_edge(p, ring[i - 1], ring[i % n]);
    if ((p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) <= 1e-6f) return true;
  }
  return false;
}

bool point_in_ring_with_clearance(const VertexRing& ring, float clearance, const Point2f& p,
                                  float radius) {
  const float r = std::isnan(radius) ? 0.0f : std::max(radius, 0.0f);
  // The radius counts only together with a positive clearance: clearance 1 and radius 0.5 require
  // 1.5, while clearance 0 leaves a plain containment test.
  const float m = clearance > 0.0f ? clearance + r : 0.0f;
  if (m <= 1e-6f) return point_in_ring(p, ring);
  if (ring.size() < 3 || !even_odd_lt(p, ring)) return false;
  return min_edge_distance(p, ring) >= m - 1e-5f;
}

// Treats the rings together by the even-odd rule, so a ring within another is a hole and one
// within that hole is filled again.
bool point_in_ring_set(const std::vector<VertexRing>& rings, float clearance, const Point2f& p,
                       float radius) {
  std::vector<std::size_t> depth(rings.size(), 0);
  for (std::size_t j = 0; j < rings.size(); ++j) {
    if (rings[j].empty()) continue;
    // Nesting depth is judged by the first vertex of each ring, which presumes that rings don't
    // cross each other. Even depth marks an outer outline, odd depth a hole.
    for (std::size_t k = 0; k < rings.size(); ++k)
      if (k != j && rings[k].size() >= 3 && even_odd_lt(rings[j][0], rings[k])) ++depth[j];
  }
  // Handles points on an outline that the crossing test puts outside. They are accepted on an
  // outer outline when no clearance or radius is asked for; on the edge of a hole they are
  // rejected.
  for (std::size_t i = 0; i < rings.size(); ++i)
    if (point_in_ring(p, rings[i]) && (rings[i].size() < 3 || !even_odd_lt(p, rings[i])))
      return radius <= 1e-6f && clearance <= 1e-6f && depth[i] % 2 == 0;
  std::size_t count = 0;
  for (const auto& r : rings)
    if (r.size() >= 3 && even_odd_lt(p, r)) ++count;
  // Between an outer ring and its hole the count is 1 and the point is in; within the hole it is 2
  // and the point is out.
  if (count % 2 == 0) return false;
  const float m = (std::isnan(clearance) ? 0.0f : std::max(clearance, 0.0f)) +
                  (std::isnan(radius) ? 0.0f : std::max(radius, 0.0f));
  if (m <= 1e-6f) return true;
  // The distance must hold for every ring, holes included. A ring with fewer than two vertices
  // counts as distance 0 and so fails any required clearance.
  for (const auto& r : rings) {
    const float d = r.size() < 2 ? 0.0f : min_edge_distance(p, r);
    if (!(d >= m - 1e-5f)) return false;
  }
  return true;
}

// Two segments that don't cross are closest at an end of one of them, so four point-to-segment
// distances are enough.
float segment_distance(const Point2f& p1, const Point2f& p2, const Point2f& q1, const Point2f& q2) {
  if (segments_cross(p1, p2, q1, q2)) return 0.0f;
  float d = INFINITY;
  d = nan_min(d, point_segment_distance(p1, q1, q2));
  d = nan_min(d, point_segment_distance(p2, q1, q2));
  d = nan_min(d, point_segment_distance(q1, p1, p2));
  d = nan_min(d, point_segment_distance(q2, p1, p2));
  return d;
}

float ring_distance(const VertexRing& a, const VertexRing& b) {
  if (a.size() < 2 || b.size() < 2) return INFINITY;
  // These vertex tests find a ring lying wholly inside the other, whose edges may be far apart
  // although the areas overlap.
  for (const auto& p : a)
    if (point_in_ring(p, b)) return 0.0f;
  for (const auto& p : b)
    if (point_in_ring(p, a)) return 0.0f;
  float best = INFINITY;
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < b.size(); ++j) {
      const auto &p1 = a[i], &p2 = a[(i + 1) % a.size()], &q1 = b[j], &q2 = b[(j + 1) % b.size()];
      // Still needed after the vertex tests: two bars forming a plus sign overlap without either
      // having a vertex inside the other.
      if (segments_cross(p1, p2, q1, q2)) return 0.0f;
      for (float d : {point_segment_distance(p1, q1, q2), point_segment_distance(p2, q1, q2),
                      point_segment_distance(q1, p1, p2), point_segment_distance(q2, p1, p2)})
        best = nan_min(best, d);
    }
  return best;
}

float ring_perimeter(const VertexRing& r) {
  if (r.size() < 2) return 0.0f;
  float s = 0.0f;
  for (std::size_t i = 0; i < r.size(); ++i) {
    const auto &a = r[i], &b = r[(i + 1) % r.size()];
    s += std::hypot(b[0] - a[0], b[1] - a[1]);
  }
  return s;
}

// Narrowest gap between edges that don't share a vertex. A triangle has no such pair, so best
// stays infinite and no value is returned; a nearly zero-length edge in a compared pair also gives
// none.
std::optional<float> ring_min_nonadjacent_edge_distance(const VertexRing& r) {
  const std::size_t n = r.size();
  if (n < 3) return std::nullopt;
  float best = INFINITY;
  const auto len2 = [&](std::size_t i) {
    const auto &a = r[i], &b = r[(i + 1) % n];
    return (b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]);
  };
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 2; j < n; ++j) {
      if (i == 0 && j == n - 1) continue;
      if (len2(i) <= 1e-10f || len2(j) <= 1e-10f) return std::nullopt;
      best = nan_min(best, segment_distance(r[i], r[(i + 1) % n], r[j], r[(j + 1) % n]));
    }
  if (!std::isfinite(best)) return std::nullopt;
  return best;
}

// Same turn test as ring_turns_one_way but without a minimum size, so rings with fewer than three
// vertices pass; convex_ring_inset checks the size itself.
bool ring_is_convex(const VertexRing& ring) {
  const std::size_t n = ring.size();
  float reference = 0.0f;
  for (std::size_t i = 1; i <= n; ++i) {
    const auto &prev = ring[i - 1], &cur = ring[i % n], &next = ring[(i + 1) % n];
    const float turn =
        (cur[0] - prev[0]) * (next[1] - cur[1]) - (cur[1] - prev[1]) * (next[0] - cur[0]);
    if (std::fabs(turn) <= 1e-5f) continue;
    if (reference == 0.0f)
      reference = turn;
    else if (turn * reference < 0.0f)
      return false;
  }
  return true;
}

// Shrinks a convex ring by d on all sides. No value means the input isn't handled, while an empty
// ring means that the inset has eaten the whole shape.
std::optional<VertexRing> convex_ring_inset(const VertexRing& ring, float d) {
  if (ring.size() < 3 || d < 0.0f || !ring_is_convex(ring)) return std::nullopt;
  VertexRing copy = ring;
  ring_make_counter_clockwise(copy);
  if (d <= 1e-6f) return copy;
  VertexRing work = copy;
  for (std::size_t k = 0; k < copy.size(); ++k) {
    // The edges come from copy, not from the shrinking work ring, so each original side is shifted
    // exactly once.
    const Point2f &dd = copy[k], &e = copy[(k + 1) % copy.size()];
    const float len = std::hypot(e[0] - dd[0], e[1] - dd[1]);
    if (len <= 1e-8f) return std::nullopt;
    // The left normal of the edge, scaled to d; it points inwards because copy is
    // counter-clockwise. The edge from (0, 0) to (4, 0) with d = 1 moves by (0, 1).
    const Point2f off{-(e[1] - dd[1]) / len * d, (e[0] - dd[0]) / len * d};
    work = polygon_clip_half_plane(work, {dd[0] + off[0], dd[1] + off[1]},
                                   {e[0] + off[0], e[1] + off[1]});
    if (work.size() < 3 || std::fabs(shoelace(work) * 0.5f) <= 1e-6f) return VertexRing{};
  }
  return work;
}

// Computes the inset area from area, perimeter and corner angles without building the inset ring.
// It holds only while no part of the ring closes up, which the checks before the sum are there to
// ensure.
std::optional<float> ring_inset_area_estimate(const VertexRing& ring, float d) {
  if (ring.size() < 3 || d < 0.0f) return std::nullopt;
  if (ring.size() >= 4 && ring_self_crossing(ring)) return std::nullopt;
  if (d <= 1e-6f) return ring_area(ring);
  const auto w_min = ring_min_nonadjacent_edge_distance(ring);
  // Opposite edges each move in by d, so a gap of 2d or less would close and the formula would no
  // longer apply. Triangles stop here too, as they have no gap value.
  if (!w_min || 2.0f * d + 1e-5f >= *w_min) return std::nullopt;
  VertexRing r = ring;
  ring_make_counter_clockwise(r);
  const std::size_t n = r.size();
  float k_sum = 0.0f;
  for (std::size_t j = 0; j < n; ++j) {
    const auto &prev = r[(j + n - 1) % n], &cur = r[j], &next = r[(j + 1) % n];
    const Point2f l{cur[0] - prev[0], cur[1] - prev[1]}, m{next[0] - cur[0], next[1] - cur[1]};
    if (std::hypot(l[0], l[1]) <= 1e-8f || std::hypot(m[0], m[1]) <= 1e-8f) return std::nullopt;
    // The interior angle: pi less the signed turn, so a left turn gives less than pi and a right
    // turn more.
    const float w = 3.1415927f - std::atan2(l[0] * m[1] - l[1] * m[0], l[0] * m[0] + l[1] * m[1]);
    if (w <= 3.1415927f) {
      const float t = std::tan(w * 0.5f);
      if (std::fabs(t) <= 1e-8f) return std::nullopt;
      // At a convex corner the two edge strips overlap, and this term adds back what was
      // subtracted twice.
      k_sum += 1.0f / t;
    } else {
      // At a reflex corner the strips leave a wedge open; a circular sector of radius d fills it
      // and is subtracted. An interior angle of 270 degrees adds about -0.785.
      k_sum += (w - 3.1415927f) * -0.5f;
    }
  }
  // For a 10 by 6 rectangle and d = 1 the four corners sum to 4, so the result is 4 + (60 - 32) =
  // 32, which equals 8 * 4.
  const float value = (d * d) * k_sum + (ring_area(r) - ring_perimeter(r) * d);
  if (value >= -1e-4f) return std::max(value, 0.0f);
  return std::nullopt;
}

namespace {

// Fractional coordinates of `q` in an oblique in-plane cell of determinant `det`.
Point2f oblique_cell_fraction(const InPlaneCell& cell, float det, const Point2f& q) {
  const float ex = q[0] - cell.origin[0], ey = q[1] - cell.origin[1];
  return {(ex * cell.b[1] - ey * cell.b[0]) / det, (cell.a[0] * ey - cell.a[1] * ex) / det};
}

}  // namespace

// Size of the region's bounding box measured in cell lengths per axis; a width of 15 in a box of
// 10 gives 1.5. Non-periodic axes, unusable lengths and regions without a bounding box give 0.
std::array<float, 2> region_periodic_span(const RegionGeometry& g, const AxisBox& box, bool px,
                                          bool py, const InPlaneCell& cell) {
  std::array<float, 2> span{0.0f, 0.0f};
  const auto bb = region_bounding_box(g);
  if (!bb) return span;
  if (px && py && cell.present) {
    const float det = cell.a[0] * cell.b[1] - cell.a[1] * cell.b[0];
    float lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    // The mapping to cell fractions is affine, so the extremes over the bounding box are found at
    // its four corners.
    for (const auto& c : box_ring(*bb)) {
      const Point2f f = oblique_cell_fraction(cell, det, c);
      for (int k = 0; k < 2; ++k) lo[k] = std::min(lo[k], f[k]), hi[k] = std::max(hi[k], f[k]);
    }
    for (int k = 0; k < 2; ++k)
      if (std::isfinite(hi[k] - lo[k])) span[k] = hi[k] - lo[k];
    return span;
  }
  const auto axis = [](bool periodic, float len, float lo, float hi) {
    const float s = (hi - lo) / len;
    return periodic && len > 0.0f && std::isfinite(len) && std::isfinite(s) ? s : 0.0f;
  };
  span[0] = axis(px, box.max_x - box.min_x, bb->min_x, bb->max_x);
  span[1] = axis(py, box.max_y - box.min_y, bb->min_y, bb->max_y);
  return span;
}

// Lists the periodic copies of p that could fall within the region's bounding box, plus a few
// spares from shift_range. A non-periodic axis contributes only the zero shift.
std::vector<Point2f> region_periodic_images(const RegionGeometry& g, const Point2f& p,
                                            const AxisBox& box, bool px, bool py,
                                            const InPlaneCell& cell) {
  std::vector<Point2f> out;
  const auto bb = region_bounding_box(g);
  const bool oblique = px && py && cell.present;
  // Only a polygon without points has no bounding box. With nothing to aim at, a set window of 17
  // shifts per periodic axis is used, 289 points when both are periodic.
  if (!bb) {
    std::vector<std::int64_t> all;
    for (std::int64_t s = -8; s <= 8; ++s) all.push_back(s);
    if (oblique) {
      for (auto sa : all)
        for (auto sb : all)
          out.push_back(
              {p[0] + sa * cell.a[0] + sb * cell.b[0], p[1] + sa * cell.a[1] + sb * cell.b[1]});
      return out;
    }
    const float lx = box.max_x - box.min_x, ly = box.max_y - box.min_y;
    const auto xs = px && lx > 0.0f && std::isfinite(lx) ? all : std::vector<std::int64_t>{0};
    const auto ys = py && ly > 0.0f && std::isfinite(ly) ? all : std::vector<std::int64_t>{0};
    for (auto sx : xs)
      for (auto sy : ys) out.push_back({p[0] + sx * lx, p[1] + sy * ly});
    return out;
  }
  if (oblique) {
    const float det = cell.a[0] * cell.b[1] - cell.a[1] * cell.b[0];
    const auto frac = [&](const Point2f& q) { return oblique_cell_fraction(cell, det, q); };
    const Point2f fp = frac(p);
    float lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    for (const auto& c : box_ring(*bb)) {
      const Point2f f = frac(c);
      for (int k = 0; k < 2; ++k) lo[k] = std::min(lo[k], f[k]), hi[k] = std::max(hi[k], f[k]);
    }
    std::vector<std::int64_t> ranges[2];
    // A shift s is wanted when fp + s falls between lo and hi, hence the bounds lo - fp and hi -
    // fp. Non-finite fractions leave the point unshifted on that axis.
    for (int k = 0; k < 2; ++k)
      ranges[k] = std::isfinite(fp[k]) && std::isfinite(lo[k]) && std::isfinite(hi[k])
                      ? shift_range(lo[k] - fp[k], hi[k] - fp[k])
                      : std::vector<std::int64_t>{0};
    for (auto sa : ranges[0])
      for (auto sb : ranges[1])
        out.push_back(
            {p[0] + sa * cell.a[0] + sb * cell.b[0], p[1] + sa * cell.a[1] + sb * cell.b[1]});
    return out;
  }
  const float lx = box.max_x - box.min_x, ly = box.max_y - box.min_y;
  const auto axis = [](bool periodic, float len, float x, float lo, float hi) {
    if (periodic && len > 0.0f && std::isfinite(len) && std::isfinite(x / len) &&
        std::isfinite(lo / len) && std::isfinite(hi / len))
      return shift_range(lo / len - x / len, hi / len - x / len);
    return std::vector<std::int64_t>{0};
  };
  const auto xs = axis(px, lx, p[0], bb->min_x, bb->max_x);
  const auto ys = axis(py, ly, p[1], bb->min_y, bb->max_y);
  for (auto sx : xs)
    for (auto sy : ys) out.push_back({p[0] + sx * lx, p[1] + sy * ly});
  return out;
}

// Picks the copy of p that lies closest to the region's outline, from either side, since the
// distance is unsigned. On a tie the earlier image in the list is kept.
Point2f region_nearest_boundary_image(const RegionGeometry& g, const Point2f& p, const AxisBox& box,
                                      bool px, bool py, const InPlaneCell& cell) {
  const auto images = region_periodic_images(g, p, box, px, py, cell);
  if (images.empty()) return p;
  Point2f best = images[0];
  float best_d = region_boundary_distance(g, best);
  for (std::size_t i = 1; i < images.size(); ++i) {
    const float d = region_boundary_distance(g, images[i]);
    if (d < best_d) best = images[i], best_d = d;
  }
  return best;
}

}  // namespace kelm::cg
