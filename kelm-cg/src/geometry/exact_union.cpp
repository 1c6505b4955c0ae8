/*
 * Measures unions of circles, ellipses, rectangles and polygons within a box in closed form for
 * many combinations of shapes. Each region_try_ function tests whether the list is its case and
 * returns an empty optional if not, so callers can try one after another. Overlaps are removed by
 * inclusion-exclusion, or by showing that parts are disjoint and adding them up. Such proofs may
 * themselves measure a pair through region_pair_union_exact_area; while a DisjointProofScope is
 * alive, its thread-local memo keeps their results, areas and bounds for the regions it was given.
 */
#include "kelm/cg/geometry/exact_union.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <array>
#include <cstring>
#include <memory>
#include <tuple>
#include <numbers>

#include "pair_shortcuts.hpp"
#include "membrane_math.hpp"

namespace kelm::cg {
namespace {

using detail::Shape;
using detail::kDegToRad;
using detail::kPi;

using detail::rect4;

using detail::nan_max;
using detail::nan_min;

bool non_empty(const AxisBox& b) { return b.max_x - b.min_x > 0.0f && b.max_y - b.min_y > 0.0f; }
// Strict on each side, so boxes that only share an edge or a corner do not overlap, and a NaN
// bound makes the answer false.
bool overlap_strict(const AxisBox& a, const AxisBox& b) {
  return a.min_x < b.max_x && b.min_x < a.max_x && a.min_y < b.max_y && b.min_y < a.max_y;
}
// The result can be inverted when the boxes do not meet, so callers check its extent before using
// it.
AxisBox clip_box(const AxisBox& r, const AxisBox& box) {
  return {nan_max(r.min_x, box.min_x), nan_min(r.max_x, box.max_x), nan_max(r.min_y, box.min_y),
          nan_min(r.max_y, box.max_y)};
}
// Usable clipped bounds: inside the box with positive extent on both axes.
std::optional<AxisBox> clipped_bounds(const RegionGeometry& g, const AxisBox& box) {
  const auto bb = region_bounding_box_remembered(g);
  if (!bb) return std::nullopt;
  const AxisBox c = clip_box(*bb, box);
  if (!(c.min_x < c.max_x && c.min_y < c.max_y)) return std::nullopt;
  return c;
}
// An empty ring leaves all four bounds at NaN, which overlap_strict then treats as meeting
// nothing.
AxisBox ring_box(const VertexRing& r) {
  AxisBox b{NAN, NAN, NAN, NAN};
  for (const auto& p : r) {
    b.min_x = nan_min(b.min_x, p[0]), b.max_x = nan_max(b.max_x, p[0]);
    b.min_y = nan_min(b.min_y, p[1]), b.max_y = nan_max(b.max_y, p[1]);
  }
  return b;
}

Circle circle_of(const RegionGeometry& g) {
  return {g.center_angstrom[0], g.center_angstrom[1], g.radius_angstrom[0]};
}
EllipseShape ellipse_of(const RegionGeometry& g) {
  return {g.center_angstrom[0], g.center_angstrom[1], g.radius_angstrom[0], g.radius_angstrom[1],
          g.rotate_degrees};
}
bool positive_circle(const RegionGeometry& g) { return g.radius_angstrom[0] > 0.0f; }
bool positive_ellipse(const RegionGeometry& g) {
  return g.radius_angstrom[0] > 0.0f && g.radius_angstrom[1] > 0.0f;
}

float circle_in(const Circle& c, const AxisBox& r) {
  return circle_rectangle_intersection_area(c.cx, c.cy, c.r, rect4(r));
}
// The angle is passed apart from e.rotate_degrees so that an axis-aligned caller can give exactly
// 0 where the stored angle is a multiple of 180.
float ellipse_in(const EllipseShape& e, float theta, const AxisBox& r) {
  return ellipse_rectangle_intersection_area(e.cx, e.cy, e.a, e.b, theta, rect4(r));
}

// Rectangle clipped to the box once it passed the axis-aligned test.
AxisBox rect_clipped(const RegionGeometry& g, const AxisBox& box) {
  return pair_shortcuts::rectangle_clipped(g, box);
}
float box_area(const AxisBox& b) { return (b.max_x - b.min_x) * (b.max_y - b.min_y); }

// Convex ring of a rectangle or polygon clipped to the box: the ring, an
// empty ring when it was dropped, none when the region is not convex.
std::optional<VertexRing> prepare_convex(const RegionGeometry& g, const AxisBox& box) {
  auto ring = region_convex_polygon(g);
  if (!ring) return std::nullopt;
  VertexRing c = clip_polygon_by_convex(*ring, box_ring(box));
  // A sliver of at most 1e-5 counts as dropped. The empty ring lets the caller carry on without
  // this region, whereas an empty optional makes it give up the method.
  if (c.size() < 3 || !(ring_area(c) > 1e-5f)) return VertexRing{};
  return c;
}

using pair_shortcuts::curve_in_box;
using pair_shortcuts::rect_in_box;
// A point in the local frame of a shape centred at c and turned by theta.
Point2f local_frame(const Point2f& p, const Point2f& c, float theta) {
  // Turns by minus theta after moving c to the origin: with theta = 90, an offset of (0, 2)
  // becomes (2, 0).
  const float phi = theta * kDegToRad, co = std::cos(phi), si = std::sin(phi);
  const float dx = p[0] - c[0], dy = p[1] - c[1];
  return {dx * co + dy * si, -dx * si + dy * co};
}
// The ring in the ellipse's unit frame, where the ellipse is the unit circle.
VertexRing unit_frame(const VertexRing& ring, const EllipseShape& e) {
  // The mapping divides areas by a · b, so callers multiply a result measured here by both
  // semi-axes. Both have to be positive.
  VertexRing out;
  out.reserve(ring.size());
  for (const auto& p : ring) {
    const Point2f q = local_frame(p, {e.cx, e.cy}, e.rotate_degrees);
    out.push_back({q[0] / e.a, q[1] / e.b});
  }
  return out;
}
float unit_circle_in(const VertexRing& ring) {
  return circle_polygon_intersection_area(0.0f, 0.0f, 1.0f, ring);
}

// The two regions of a pair by kind, in either order.
bool split_pair(const RegionList& r, Shape first, Shape second, const RegionGeometry*& a,
                const RegionGeometry*& b) {
  // a and b are set only when the function returns true, so callers must leave on false before
  // reading them.
  if (r.size() != 2) return false;
  if (r[0]->shape == first && r[1]->shape == second) {
    a = r[0], b = r[1];
    return true;
  }
  if (r[1]->shape == first && r[0]->shape == second) {
    a = r[1], b = r[0];
    return true;
  }
  return false;
}

// Inclusion-exclusion over n operands; each subset's intersection grows from
// the subset without its highest member, so the clipping order is the
// lowest member first, then the others in increasing order.
template <class Item, class Cut, class Term>
float inclusion_exclusion(const std::vector<Item>& items, Cut cut, Term term) {
  // Bit i of a mask stands for items[i]. Time and memory grow with 2^n, which is why the callers
  // cap the list length at 12 or 16.
  const std::size_t n = items.size();
  std::vector<std::optional<Item>> inter(std::size_t{1} << n);
  float sum = 0.0f;
  for (std::uint32_t m = 1; m < (1u << n); ++m) {
    // For m = 6 (binary 110) high is 2 and rest is 2, so the entry for item 1 is cut by item 2.
    // rest is smaller than m and thus already worked out.
    const int high = 31 - __builtin_clz(m);
    const std::uint32_t rest = m & ~(1u << high);
    if (rest == 0) {
      inter[m] = items[high];
    } else if (inter[rest]) {
      inter[m] = cut(*inter[rest], items[high]);
    }
    // An empty intersection leaves its entry unset, and the larger subsets built on that entry are
    // then skipped without another cut.
    if (!inter[m]) continue;
    const float t = term(*inter[m]);
    // Odd subsets add and even ones subtract: two boxes of area 6 sharing 2 give 6 + 6 - 2 = 10.
    sum += (__builtin_popcount(m) % 2 ? t : -t);
  }
  return std::max(sum, 0.0f);
}

// b has to be convex, as it serves as the clipping ring. Fewer than three vertices enclose nothing
// and count as no intersection.
std::optional<VertexRing> ring_cut(const VertexRing& a, const VertexRing& b) {
  VertexRing c = clip_polygon_by_convex(a, b);
  if (c.size() < 3) return std::nullopt;
  return c;
}
// Boxes that merely touch have a zero extent on one axis and give no intersection, which ends that
// branch of the inclusion-exclusion.
std::optional<AxisBox> box_cut(const AxisBox& a, const AxisBox& b) {
  const AxisBox c{std::max(a.min_x, b.min_x), std::min(a.max_x, b.max_x),
                  std::max(a.min_y, b.min_y), std::min(a.max_y, b.max_y)};
  if (!(c.max_x - c.min_x > 0.0f && c.max_y - c.min_y > 0.0f)) return std::nullopt;
  return c;
}

// How many regions of each shape a list holds: a method declines a list of
// kinds it never takes before any region is worked on.
struct Kinds {
  std::size_t circles = 0, ellipses = 0, rectangles = 0, polygons = 0;
  std::size_t of(Shape s) const {
    switch (s) {
      case Shape::Circle:
        return circles;
      case Shape::Ellipse:
        return ellipses;
      case Shape::Rectangle:
        return rectangles;
      case Shape::Polygon:
        return polygons;
    }
    return 0;
  }
};
Kinds kinds_of(const RegionList& r) {
  Kinds k;
  for (const RegionGeometry* g : r) switch (g->shape) {
      case Shape::Circle:
        ++k.circles;
        break;
      case Shape::Ellipse:
        ++k.ellipses;
        break;
      case Shape::Rectangle:
        ++k.rectangles;
        break;
      case Shape::Polygon:
        ++k.polygons;
        break;
    }
  return k;
}

// Disjointness test of a candidate against those accepted before it.
struct Accepted {
  // Points to the caller's region and does not own it.
  const RegionGeometry* g;
  // The region's bounds after clipping, so shapes that overlap only outside the box can pass on
  // this cheap test.
  AxisBox bounds;
};
bool apart_from_all(const std::vector<Accepted>& kept, const RegionGeometry& g, const AxisBox& b,
                    const AxisBox& box) {
  // The costly proof runs only for pairs whose clipped bounds overlap. One pair that cannot be
  // proven apart is enough to return false, which therefore does not mean that the shapes really
  // overlap.
  for (const auto& k : kept)
    if (overlap_strict(k.bounds, b) && !regions_proven_disjoint(*k.g, g, box)) return false;
  return true;
}

}  // namespace

// Multiples of 180 count as aligned, 90 does not: a quarter turn swaps width and height, and
// callers use the sizes unswapped. A NaN angle gives false.
bool rotation_is_axis_aligned(float degrees) {
  float m = std::fmod(degrees, 180.0f);
  if (m < 0.0f) m += 180.0f;
  return std::fabs(m) <= 1e-6f;
}

// Returns a counter-clockwise ring that does not cross itself and lies inside the box, or nothing.
// The ring may be concave, so it must not be used as a clipping ring.
std::optional<VertexRing> clip_simple_polygon_region_to_box(const RegionGeometry& g,
                                                            const AxisBox& box) {
  if (g.shape != Shape::Polygon) return std::nullopt;
  VertexRing ring = region_polygon_vertices(g);
  if (ring.size() < 3) return std::nullopt;
  // Three vertices cannot cross themselves, so triangles skip the test. It is repeated after
  // clipping because cutting a concave ring can change how its edges run.
  if (ring.size() > 3 && ring_self_crossing(ring)) return std::nullopt;
  const bool outside = std::any_of(ring.begin(), ring.end(), [&](const Point2f& p) {
    return p[0] < box.min_x - 1e-6f || p[0] > box.max_x + 1e-6f || p[1] < box.min_y - 1e-6f ||
           p[1] > box.max_y + 1e-6f;
  });
  // A ring within 1e-6 of the box is not clipped, which leaves its vertices exactly as they were.
  if (outside) ring = clip_polygon_by_convex(ring, box_ring(box));
  if (ring.size() < 3 || !(ring_area(ring) > 1e-5f)) return std::nullopt;
  if (ring.size() > 3 && ring_self_crossing(ring)) return std::nullopt;
  if (!ring_inside_box(ring, box)) return std::nullopt;
  ring_make_counter_clockwise(ring);
  return ring;
}

// The rings have to be convex, since each subset is built by clipping one ring with another.
// Twelve rings already mean 4095 subsets.
std::optional<float> convex_polygons_union_area(const std::vector<VertexRing>& rings) {
  if (rings.size() > 12) return std::nullopt;
  if (rings.empty()) return 0.0f;
  return inclusion_exclusion(rings, ring_cut, [](const VertexRing& r) { return ring_area(r); });
}

// Area of the circle within the union of the rings, not the sum over the rings: places covered by
// several rings are counted once because the subsets are cut first and each cut is then measured
// against the circle.
std::optional<float> circle_convex_polygons_overlap_area(const Circle& c,
                                                         const std::vector<VertexRing>& rings) {
  if (rings.size() > 12) return std::nullopt;
  if (rings.empty()) return 0.0f;
  return inclusion_exclusion(rings, ring_cut, [&](const VertexRing& r) {
    return circle_polygon_intersection_area(c.cx, c.cy, c.r, r);
  });
}

// Cutting axis-aligned boxes is cheap, so 16 are allowed here, against 12 for rings.
std::optional<float> ellipse_rectangles_overlap_area(const EllipseShape& e,
                                                     const std::vector<AxisBox>& rects) {
  if (rects.size() > 16) return std::nullopt;
  if (rects.empty()) return 0.0f;
  return inclusion_exclusion(rects, box_cut,
                             [&](const AxisBox& b) { return ellipse_in(e, e.rotate_degrees, b); });
}

// ---- circles ---------------------------------------------------------------

std::optional<float> region_try_circle_axis_aligned_rectangle_union_area(const RegionList& r,
                                                                         const AxisBox& box) {
  const RegionGeometry *c, *q;
  if (!split_pair(r, Shape::Circle, Shape::Rectangle, c, q)) return std::nullopt;
  // A circle without a positive radius covers nothing, which leaves the rectangle. This comes
  // before the rotation test, so a turned rectangle is measured as well.
  if (!positive_circle(*c)) return region_clipped_area(*q, box);
  if (!rotation_is_axis_aligned(q->rotate_degrees)) return std::nullopt;
  const AxisBox rc = rect_clipped(*q, box);
  // A rectangle clipped away makes the method decline, not return the circle alone; another method
  // may still take the pair.
  if (!non_empty(rc)) return std::nullopt;
  const Circle k = circle_of(*c);
  // rc lies inside the box, so the circle's part in rc is exactly the shared area. A 4 by 4
  // rectangle with a unit circle centred on the middle of one side gives 16 + π - π/2 ≈ 17.571.
  return box_area(rc) + circle_in(k, box) - circle_in(k, rc);
}

std::optional<float> region_try_circles_axis_aligned_rectangle_union_area(const RegionList& r,
                                                                          const AxisBox& box) {
  // At most 64 circles and one rectangle.
  if (r.size() < 3 || r.size() > 65) return std::nullopt;
  std::vector<Circle> circles;
  std::optional<AxisBox> taken;
  for (const RegionGeometry* g : r) {
    if (g->shape == Shape::Circle) {
      if (positive_circle(*g)) circles.push_back(circle_of(*g));
    } else if (g->shape == Shape::Rectangle) {
      // taken is set only by a rectangle that survives clipping, so one that vanished does not
      // block a later one.
      if (taken || !rotation_is_axis_aligned(g->rotate_degrees)) return std::nullopt;
      const AxisBox rc = rect_clipped(*g, box);
      if (non_empty(rc)) taken = rc;
    } else {
      return std::nullopt;
    }
  }
  // Circles without a positive radius were skipped above, so the count is checked again here.
  if (circles.size() < 2) return std::nullopt;
  const float a = clipped_circles_union_area(circles, rect4(box));
  if (!taken) return a;
  // The second circle union is measured inside the rectangle and is therefore the part of it that
  // the circles already cover.
  return std::max(box_area(*taken) + a - clipped_circles_union_area(circles, rect4(*taken)), 0.0f);
}

namespace {
// The circles (r > 0, at most `max_circles`) and non-empty axis-aligned
// rectangles of a list holding nothing else.
bool circles_and_rects(const RegionList& r, const AxisBox& box, std::vector<Circle>& circles,
                       std::vector<AxisBox>& rects, bool single_circle) {
  // With single_circle a second circle or one without a positive radius fails the list; without
  // it, such empty circles are passed over. The output vectors may be partly filled when the
  // result is false.
  for (const RegionGeometry* g : r) {
    if (g->shape == Shape::Circle) {
      if (single_circle && (!circles.empty() || !positive_circle(*g))) return false;
      if (positive_circle(*g)) circles.push_back(circle_of(*g));
    } else if (g->shape == Shape::Rectangle) {
      if (!rotation_is_axis_aligned(g->rotate_degrees)) return false;
      const AxisBox rc = rect_clipped(*g, box);
      // A rectangle that vanishes under clipping fails the whole list and is not skipped.
      if (!non_empty(rc)) return false;
      rects.push_back(rc);
    } else {
      return false;
    }
  }
  // Keeps the later inclusion-exclusion over the rectangles to at most 2^16 subsets.
  return rects.size() <= 16;
}
}  // namespace

std::optional<float> region_try_circle_axis_aligned_rectangles_union_area(const RegionList& r,
                                                                          const AxisBox& box) {
  if (r.size() < 3 || r.size() > 17) return std::nullopt;
  std::vector<Circle> circles;
  std::vector<AxisBox> rects;
  if (!circles_and_rects(r, box, circles, rects, true) || circles.size() != 1) return std::nullopt;
  const Circle c = circles[0];
  // s is the circle's area within the union of the rectangles, found by measuring the circle in
  // each common box of a subset.
  const float s =
      inclusion_exclusion(rects, box_cut, [&](const AxisBox& b) { return circle_in(c, b); });
  return std::max(circle_in(c, box) + region_try_axis_aligned_rectangle_union_area(rects) - s,
                  0.0f);
}

std::optional<float> region_try_circles_axis_aligned_rectangles_union_area(const RegionList& r,
                                                                           const AxisBox& box) {
  if (r.size() < 4 || r.size() > 24) return std::nullopt;
  std::vector<Circle> circles;
  std::vector<AxisBox> rects;
  if (!circles_and_rects(r, box, circles, rects, false)) return std::nullopt;
  if (circles.size() < 2 || rects.size() < 2) return std::nullopt;
  const float a = clipped_circles_union_area(circles, rect4(box));
  // The term measures the circle union inside one common box, so s is the area shared by the union
  // of the circles and the union of the rectangles, with overlaps on either side counted once.
  const float s = inclusion_exclusion(rects, box_cut, [&](const AxisBox& b) {
    return clipped_circles_union_area(circles, rect4(b));
  });
  return std::max(a + region_try_axis_aligned_rectangle_union_area(rects) - s, 0.0f);
}

std::optional<float> region_try_circle_rotated_rectangle_union_area(const RegionList& r,
                                                                    const AxisBox& box) {
  const RegionGeometry *c, *q;
  if (!split_pair(r, Shape::Circle, Shape::Rectangle, c, q)) return std::nullopt;
  // Leaves aligned rectangles to the method above that can also clip them by the box.
  if (rotation_is_axis_aligned(q->rotate_degrees)) return std::nullopt;
  if (!positive_circle(*c)) return region_clipped_area(*q, box);
  // The overlap is measured in the rectangle's own frame, where the box would be tilted. Both
  // shapes must therefore lie in the box, and their full areas can be used.
  if (!curve_in_box(*c, box) || !rect_in_box(*q, box)) return std::nullopt;
  const float w = q->size_angstrom[0], h = q->size_angstrom[1], rad = c->radius_angstrom[0];
  // Only the centre has to be turned, because a circle looks the same in each frame. The rectangle
  // becomes one centred on the origin with sides along the axes.
  const Point2f l = local_frame(c->center_angstrom, q->center_angstrom, q->rotate_degrees);
  return kPi * rad * rad + w * h -
         circle_rectangle_intersection_area(l[0], l[1], rad,
                                            {-w / 2.0f, w / 2.0f, -h / 2.0f, h / 2.0f});
}

std::optional<float> region_try_circle_convex_polygon_union_area(const RegionList& r,
                                                                 const AxisBox& box) {
  const RegionGeometry *c, *p;
  if (!split_pair(r, Shape::Circle, Shape::Polygon, c, p)) return std::nullopt;
  const auto ring = region_convex_polygon(*p);
  if (!ring) return std::nullopt;
  const Circle k = circle_of(*c);
  const VertexRing clipped = clip_polygon_by_convex(*ring, box_ring(box));
  const float cb = circle_in(k, box);
  // The polygon lies outside the box or touches it at most along an edge, so the circle's clipped
  // area is the answer.
  if (clipped.size() < 3) return cb;
  return std::max(
      cb + ring_area(clipped) - circle_polygon_intersection_area(k.cx, k.cy, k.r, clipped), 0.0f);
}

std::optional<float> region_try_circle_convex_polygons_union_area(const RegionList& r,
                                                                  const AxisBox& box) {
  if (r.size() < 3 || r.size() > 13) return std::nullopt;
  // Counts the kinds first, so that a list this method cannot take is turned away before polygons
  // are clipped.
  if (const Kinds k = kinds_of(r); k.circles != 1 || k.ellipses != 0) return std::nullopt;
  std::optional<Circle> circle;
  std::vector<VertexRing> rings;
  for (const RegionGeometry* g : r) {
    if (g->shape == Shape::Circle) {
      if (circle || !positive_circle(*g)) return std::nullopt;
      circle = circle_of(*g);
    } else if (g->shape == Shape::Ellipse) {
      return std::nullopt;
    } else {
      // Rectangles go through here too and become rings, so a turned rectangle is handled like a
      // polygon.
      auto ring = prepare_convex(*g, box);
      if (!ring) return std::nullopt;
      // A ring that was clipped away adds nothing and is left out, which also saves half of the
      // subsets.
      if (!ring->empty()) rings.push_back(std::move(*ring));
    }
  }
  if (!circle) return std::nullopt;
  const float cb = circle_in(*circle, box);
  if (rings.empty()) return cb;
  // Both sums run over the same rings: u is what they cover together and o is the part of that
  // inside the circle, so cb + u - o counts the shared area once.
  const auto u = convex_polygons_union_area(rings);
  const auto o = circle_convex_polygons_overlap_area(*circle, rings);
  if (!u || !o) return std::nullopt;
  return std::max(cb + *u - *o, 0.0f);
}

std::optional<float> region_try_disjoint_circles_convex_polygons_union_area(const RegionList& r,
                                                                            const AxisBox& box) {
  if (r.size() < 4 || r.size() > 24) return std::nullopt;
  if (const Kinds k = kinds_of(r);
      k.ellipses != 0 || k.circles < 2 || k.rectangles + k.polygons < 2)
    return std::nullopt;
  std::vector<Accepted> circles;
  std::vector<VertexRing> rings;
  circles.reserve(r.size());
  for (const RegionGeometry* g : r) {
    if (g->shape == Shape::Circle) {
      if (!positive_circle(*g)) return std::nullopt;
      const auto b = clipped_bounds(*g, box);
      // Disjoint circles have no area in common, so their shares of the polygon union can be
      // subtracted one by one below without correcting for triple overlaps.
      if (!b || !apart_from_all(circles, *g, *b, box)) return std::nullopt;
      circles.push_back({g, *b});
    } else if (g->shape == Shape::Ellipse) {
      return std::nullopt;
    } else {
      auto ring = prepare_convex(*g, box);
      if (!ring) return std::nullopt;
      if (!ring->empty()) rings.push_back(std::move(*ring));
    }
  }
  // Counts again because rings lost in clipping were left out; the test on the kinds above saw the
  // regions before clipping.
  if (circles.size() < 2 || rings.size() < 2) return std::nullopt;
  float sc = 0.0f, so = 0.0f;
  for (const auto& a : circles) sc += circle_in(circle_of(*a.g), box);
  const auto up = convex_polygons_union_area(rings);
  // Also covers the dereference below: both functions decline at more than 12 rings, so past this
  // point the overlap has a value.
  if (!up) return std::nullopt;
  for (const auto& a : circles) so += *circle_convex_polygons_overlap_area(circle_of(*a.g), rings);
  return std::max(sc + *up - so, 0.0f);
}

namespace {
// One curved region with pairwise disjoint simple polygons; `lead` selects
// the curved kind. Returns the curved region and the prepared rings.
bool curve_with_disjoint_polygons(const RegionList& r, const AxisBox& box, Shape lead,
                                  const RegionGeometry*& curve, std::vector<VertexRing>& rings) {
  if (r.size() < 3 || r.size() > 17) return false;
  // Exactly one region of the lead kind and polygons for the rest, which leaves 2 to 16 polygons.
  if (const Kinds k = kinds_of(r); k.of(lead) != 1 || k.polygons != r.size() - 1) return false;
  std::vector<Accepted> kept;
  curve = nullptr;
  for (const RegionGeometry* g : r) {
    if (g->shape == lead) {
      if (curve) return false;
      if (lead == Shape::Circle ? !positive_circle(*g) : !positive_ellipse(*g)) return false;
      curve = g;
      continue;
    }
    auto ring = clip_simple_polygon_region_to_box(*g, box);
    if (!ring) return false;
    const AxisBox b = ring_box(*ring);
    // The polygons have to be apart because callers add their areas and their shares of the curve.
    // The bounds come from the clipped ring, the proof from the original region and the box.
    if (!apart_from_all(kept, *g, b, box)) return false;
    kept.push_back({g, b});
    rings.push_back(std::move(*ring));
  }
  // curve and rings are complete only when this returns true; an early exit can leave rings partly
  // filled.
  return curve && rings.size() >= 2;
}
}  // namespace

std::optional<float> region_try_circle_simple_polygons_union_area(const RegionList& r,
                                                                  const AxisBox& box) {
  const RegionGeometry* c;
  std::vector<VertexRing> rings;
  if (!curve_with_disjoint_polygons(r, box, Shape::Circle, c, rings)) return std::nullopt;
  const Circle k = circle_of(*c);
  float sp = 0.0f, so = 0.0f;
  // Plain sums are enough here, for curve_with_disjoint_polygons has shown that no two rings share
  // area.
  for (const auto& ring : rings) sp += ring_area(ring);
  for (const auto& ring : rings) so += circle_polygon_intersection_area(k.cx, k.cy, k.r, ring);
  return std::max(circle_in(k, box) + sp - so, 0.0f);
}

std::optional<float> region_try_circle_simple_polygon_union_area(const RegionList& r,
                                                                 const AxisBox& box) {
  const RegionGeometry *c, *p;
  if (!split_pair(r, Shape::Circle, Shape::Polygon, c, p)) return std::nullopt;
  if (!positive_circle(*c)) return region_clipped_area(*p, box);
  // Takes concave polygons too. In the pair chain it comes after the convex method and so receives
  // what that one declined.
  const auto ring = clip_simple_polygon_region_to_box(*p, box);
  if (!ring) return std::nullopt;
  const Circle k = circle_of(*c);
  return std::max(circle_in(k, box) + ring_area(*ring) -
                      circle_polygon_intersection_area(k.cx, k.cy, k.r, *ring),
                  0.0f);
}

// ---- ellipses --------------------------------------------------------------

std::optional<float> region_try_axis_aligned_ellipse_pair_union_area(const RegionList& r,
                                                                     const AxisBox& box) {
  if (r.size() != 2) return std::nullopt;
  // Both ellipses need to be aligned. A pair with one aligned and one turned ellipse fits neither
  // this method nor the next.
  for (const RegionGeometry* g : r)
    if (g->shape != Shape::Ellipse || !positive_ellipse(*g) ||
        !rotation_is_axis_aligned(g->rotate_degrees))
      return std::nullopt;
  const EllipseShape a = ellipse_of(*r[0]), b = ellipse_of(*r[1]);
  const float i = axis_aligned_ellipse_pair_overlap_area(a.cx, a.cy, a.a, a.b, b.cx, b.cy, b.a, b.b,
                                                         rect4(box));
  // The angle is given as 0 because an aligned ellipse may be stored with 180 or 360 degrees.
  return std::max(ellipse_in(a, 0.0f, box) + ellipse_in(b, 0.0f, box) - i, 0.0f);
}

std::optional<float> region_try_rotated_ellipse_pair_union_area(const RegionList& r,
                                                                const AxisBox& box) {
  if (r.size() != 2) return std::nullopt;
  for (const RegionGeometry* g : r)
    if (g->shape != Shape::Ellipse || !positive_ellipse(*g) ||
        rotation_is_axis_aligned(g->rotate_degrees))
      return std::nullopt;
  const EllipseShape a = ellipse_of(*r[0]), b = ellipse_of(*r[1]);
  // The overlap is already clipped by the box, as are the two areas below, so the three terms
  // refer to the same window.
  const float i = rotated_ellipse_pair_overlap_area(a, b, rect4(box));
  return std::max(ellipse_in(a, a.rotate_degrees, box) + ellipse_in(b, b.rotate_degrees, box) - i,
                  0.0f);
}

std::optional<float> region_try_ellipse_convex_polygon_union_area(const RegionList& r,
                                                                  const AxisBox& box) {
  const RegionGeometry *e, *p;
  if (!split_pair(r, Shape::Ellipse, Shape::Polygon, e, p)) return std::nullopt;
  if (!positive_ellipse(*e)) return region_clipped_area(*p, box);
  const auto ring = region_convex_polygon(*p);
  if (!ring) return std::nullopt;
  const EllipseShape k = ellipse_of(*e);
  const VertexRing clipped = clip_polygon_by_convex(*ring, box_ring(box));
  const float eb = ellipse_in(k, k.rotate_degrees, box);
  if (clipped.size() < 3) return eb;
  // The overlap is measured as unit circle against mapped ring and scaled back: a ring that holds
  // the whole ellipse with a = 4 and b = 2 gives π there and 8π here.
  return std::max(eb + ring_area(clipped) - k.a * k.b * unit_circle_in(unit_frame(clipped, k)),
                  0.0f);
}

std::optional<float> region_try_ellipse_simple_polygons_union_area(const RegionList& r,
                                                                   const AxisBox& box) {
  const RegionGeometry* e;
  std::vector<VertexRing> rings;
  if (!curve_with_disjoint_polygons(r, box, Shape::Ellipse, e, rings)) return std::nullopt;
  const EllipseShape k = ellipse_of(*e);
  float sp = 0.0f, sj = 0.0f;
  for (const auto& ring : rings) sp += ring_area(ring);
  // sj stays in unit-circle measure and is scaled once at the end, which works because the rings
  // share one ellipse and so one scale.
  for (const auto& ring : rings) sj += unit_circle_in(unit_frame(ring, k));
  return std::max(ellipse_in(k, k.rotate_degrees, box) + sp - k.a * k.b * sj, 0.0f);
}

std::optional<float> region_try_ellipse_simple_polygon_union_area(const RegionList& r,
                                                                  const AxisBox& box) {
  const RegionGeometry *e, *p;
  if (!split_pair(r, Shape::Ellipse, Shape::Polygon, e, p)) return std::nullopt;
  if (!positive_ellipse(*e)) return region_clipped_area(*p, box);
  const auto ring = clip_simple_polygon_region_to_box(*p, box);
  if (!ring) return std::nullopt;
  const EllipseShape k = ellipse_of(*e);
  // Only the overlap needs the factor a · b; the ellipse and the ring are measured in the original
  // frame.
  return std::max(ellipse_in(k, k.rotate_degrees, box) + ring_area(*ring) -
                      k.a * k.b * unit_circle_in(unit_frame(*ring, k)),
                  0.0f);
}

namespace {
// Serves both public methods below. aligned says which ellipse the caller takes, so a given pair
// is accepted by one of them at most.
std::optional<float> ellipse_with_rectangle(const RegionList& r, const AxisBox& box, bool aligned) {
  const RegionGeometry *e, *q;
  if (!split_pair(r, Shape::Ellipse, Shape::Rectangle, e, q)) return std::nullopt;
  if (rotation_is_axis_aligned(e->rotate_degrees) != aligned) return std::nullopt;
  // An ellipse without two positive radii leaves the rectangle alone, and since the rectangle's
  // angle is tested afterwards, it may be turned in this case.
  if (!positive_ellipse(*e)) return region_clipped_area(*q, box);
  if (!rotation_is_axis_aligned(q->rotate_degrees)) return std::nullopt;
  const AxisBox rc = rect_clipped(*q, box);
  if (!non_empty(rc)) return std::nullopt;
  const EllipseShape k = ellipse_of(*e);
  // Passing 0 avoids the small tilt that sine and cosine would introduce for an aligned ellipse
  // stored as 180 degrees.
  const float theta = aligned ? 0.0f : k.rotate_degrees;
  return box_area(rc) + ellipse_in(k, theta, box) - ellipse_in(k, theta, rc);
}
}  // namespace

std::optional<float> region_try_axis_aligned_ellipse_axis_aligned_rectangle_union_area(
    const RegionList& r, const AxisBox& box) {
  return ellipse_with_rectangle(r, box, true);
}

std::optional<float> region_try_rotated_ellipse_axis_aligned_rectangle_union_area(
    const RegionList& r, const AxisBox& box) {
  return ellipse_with_rectangle(r, box, false);
}

std::optional<float> region_try_ellipse_axis_aligned_rectangles_union_area(const RegionList& r,
                                                                           const AxisBox& box) {
  if (r.size() < 3 || r.size() > 17) return std::nullopt;
  const RegionGeometry* e = nullptr;
  std::vector<AxisBox> rects;
  for (const RegionGeometry* g : r) {
    if (g->shape == Shape::Ellipse) {
      // A second ellipse or an empty one declines the list, unlike the circle lists above that may
      // pass over empty circles.
      if (e || !positive_ellipse(*g)) return std::nullopt;
      e = g;
    } else if (g->shape == Shape::Rectangle && rotation_is_axis_aligned(g->rotate_degrees)) {
      const AxisBox rc = rect_clipped(*g, box);
      if (!non_empty(rc)) return std::nullopt;
      rects.push_back(rc);
    } else {
      return std::nullopt;
    }
  }
  if (!e || rects.size() > 16) return std::nullopt;
  const EllipseShape k = ellipse_of(*e);
  const auto o = ellipse_rectangles_overlap_area(k, rects);
  if (!o) return std::nullopt;
  // Ellipse plus rectangle union minus the part of that union inside the ellipse, each of them
  // taken within the box.
  return std::max(ellipse_in(k, k.rotate_degrees, box) +
                      region_try_axis_aligned_rectangle_union_area(rects) - *o,
                  0.0f);
}

std::optional<float> region_try_disjoint_ellipses_axis_aligned_rectangles_union_area(
    const RegionList& r, const AxisBox& box) {
  if (r.size() < 4 || r.size() > 32) return std::nullopt;
  // The kinds must add up to the list length, so a circle or polygon is turned away before bounds
  // or proofs are worked out.
  if (const Kinds k = kinds_of(r);
      k.ellipses < 2 || k.rectangles < 2 || k.ellipses + k.rectangles != r.size())
    return std::nullopt;
  std::vector<Accepted> ellipses;
  std::vector<AxisBox> rects;
  ellipses.reserve(r.size());
  for (const RegionGeometry* g : r) {
    if (g->shape == Shape::Ellipse) {
      if (!positive_ellipse(*g)) return std::nullopt;
      const auto b = clipped_bounds(*g, box);
      // An ellipse outside the box has no clipped bounds and declines the list; it is not skipped.
      if (!b || !apart_from_all(ellipses, *g, *b, box)) return std::nullopt;
      ellipses.push_back({g, *b});
    } else if (g->shape == Shape::Rectangle && rotation_is_axis_aligned(g->rotate_degrees)) {
      const AxisBox rc = rect_clipped(*g, box);
      if (!non_empty(rc)) return std::nullopt;
      rects.push_back(rc);
    } else {
      return std::nullopt;
    }
  }
  // The limit of 16 rectangles is also what lets the loop below dereference the overlap without a
  // test.
  if (ellipses.size() < 2 || rects.size() < 2 || rects.size() > 16) return std::nullopt;
  float sum = region_try_axis_aligned_rectangle_union_area(rects);
  for (const auto& a : ellipses) {
    const EllipseShape k = ellipse_of(*a.g);
    // Each ellipse adds only what the rectangles do not cover. As the ellipses are apart, no area
    // is added twice between them.
    sum += ellipse_in(k, k.rotate_degrees, box) - *ellipse_rectangles_overlap_area(k, rects);
  }
  return std::max(sum, 0.0f);
}

std::optional<float> region_try_ellipse_convex_polygons_union_area(const RegionList& r,
                                                                   const AxisBox& box) {
  if (r.size() < 3 || r.size() > 13) return std::nullopt;
  if (const Kinds k = kinds_of(r); k.ellipses != 1 || k.circles != 0) return std::nullopt;
  const RegionGeometry* e = nullptr;
  std::vector<VertexRing> rings;
  for (const RegionGeometry* g : r) {
    if (g->shape == Shape::Ellipse) {
      if (e || !positive_ellipse(*g)) return std::nullopt;
      e = g;
    } else if (g->shape == Shape::Circle) {
      return std::nullopt;
    } else {
      // Covers rectangles and polygons alike; a concave polygon gives no ring and ends the
      // attempt.
      auto ring = prepare_convex(*g, box);
      if (!ring) return std::nullopt;
      if (!ring->empty()) rings.push_back(std::move(*ring));
    }
  }
  if (!e) return std::nullopt;
  const EllipseShape k = ellipse_of(*e);
  const float eb = ellipse_in(k, k.rotate_degrees, box);
  if (rings.empty()) return eb;
  const auto up = convex_polygons_union_area(rings);
  if (!up) return std::nullopt;
  // Mapping the rings once lets the circle routine serve for the ellipse. Clipping before or after
  // this affine mapping gives the same subsets, so only the final measure has to be scaled.
  std::vector<VertexRing> mapped;
  mapped.reserve(rings.size());
  for (const auto& ring : rings) mapped.push_back(unit_frame(ring, k));
  // Has a value, because mapped is as long as rings and the ring union above has already passed
  // the same limit of 12.
  const auto o = circle_convex_polygons_overlap_area({0.0f, 0.0f, 1.0f}, mapped);
  return std::max(eb + *up - k.a * k.b * *o, 0.0f);
}

std::optional<float> region_try_oriented_ellipse_rotated_rectangle_union_area(const RegionList& r,
                                                                              const AxisBox& box) {
  const RegionGeometry *e, *q;
  if (!split_pair(r, Shape::Ellipse, Shape::Rectangle, e, q)) return std::nullopt;
  if (rotation_is_axis_aligned(q->rotate_degrees)) return std::nullopt;
  if (!positive_ellipse(*e)) return region_clipped_area(*q, box);
  // As with the circle, the box cannot follow into the turned frame, so shapes that reach out of
  // it are declined.
  if (!curve_in_box(*e, box) || !rect_in_box(*q, box)) return std::nullopt;
  const float w = q->size_angstrom[0], h = q->size_angstrom[1];
  const EllipseShape k = ellipse_of(*e);
  // The ellipse centre is expressed in the rectangle's frame, and below its angle is made
  // relative: 50 degrees against a rectangle at 30 becomes 20.
  const Point2f l = local_frame(e->center_angstrom, q->center_angstrom, q->rotate_degrees);
  return kPi * k.a * k.b + w * h -
         ellipse_rectangle_intersection_area(l[0], l[1], k.a, k.b,
                                             k.rotate_degrees - q->rotate_degrees,
                                             {-w / 2.0f, w / 2.0f, -h / 2.0f, h / 2.0f});
}

std::optional<float> region_try_circle_oriented_ellipse_union_area(const RegionList& r,
                                                                   const AxisBox& box) {
  const RegionGeometry *c, *e;
  if (!split_pair(r, Shape::Circle, Shape::Ellipse, c, e)) return std::nullopt;
  if (!positive_circle(*c) || !positive_ellipse(*e)) return std::nullopt;
  const Circle k = circle_of(*c);
  const EllipseShape el = ellipse_of(*e);
  // The ellipse is measured without its tilt here. For a turned one this value is used only after
  // the test below has shown it to be the full area.
  const float a = circle_in(k, box), u = ellipse_in(el, 0.0f, box);
  if (rotation_is_axis_aligned(el.rotate_degrees))
    return a + u -
           circle_axis_aligned_ellipse_clipped_overlap_area(k.cx, k.cy, k.r, el.cx, el.cy, el.a,
                                                            el.b, rect4(box));
  if (!curve_in_box(*c, box) || !curve_in_box(*e, box)) return std::nullopt;
  // Both clipped areas have to match the full areas within 0.001, so that the overlap, which is
  // measured without the box, belongs with them.
  if (!(std::fabs(a - kPi * k.r * k.r) <= 0.001f) || !(std::fabs(u - kPi * el.a * el.b) <= 0.001f))
    return std::nullopt;
  // In the ellipse's frame the ellipse is centred and aligned while the circle keeps its shape, so
  // the aligned routine can measure the overlap.
  const Point2f q = local_frame(c->center_angstrom, e->center_angstrom, el.rotate_degrees);
  return a + u - circle_axis_aligned_ellipse_overlap_area(q[0], q[1], k.r, 0.0f, 0.0f, el.a, el.b);
}

std::optional<float> region_try_clipped_circle_rotated_ellipse_union_area(const RegionList& r,
                                                                          const AxisBox& box) {
  const RegionGeometry *c, *e;
  if (!split_pair(r, Shape::Circle, Shape::Ellipse, c, e)) return std::nullopt;
  if (!positive_circle(*c) || !positive_ellipse(*e) || rotation_is_axis_aligned(e->rotate_degrees))
    return std::nullopt;
  const Circle k = circle_of(*c);
  const EllipseShape el = ellipse_of(*e);
  // The circle goes in as an ellipse with equal radii at angle 0. That routine clips by the box
  // itself, so neither shape has to lie inside it.
  const float i = rotated_ellipse_pair_overlap_area({k.cx, k.cy, k.r, k.r, 0.0f}, el, rect4(box));
  return std::max(ellipse_in(el, el.rotate_degrees, box) + circle_in(k, box) - i, 0.0f);
}

// ---- pairs and disjoint parts ----------------------------------------------

std::optional<float> region_pair_union_exact_area(const RegionGeometry& a, const RegionGeometry& b,
                                                  const AxisBox& box) {
  // Tried from first to last, and the first value wins, so the order decides which method measures
  // a pair that several would accept. None of the methods reports an error: one that does not fit
  // returns an empty optional.
  static constexpr UnionMethod kChain[] = {
      region_try_convex_polygon_union_area,
      region_try_simple_polygon_union_area,
      region_try_rectangle_simple_polygon_union_area,
      [](const RegionList& r, const AxisBox& bx) {
        return region_try_circle_union_area(r, rect4(bx));
      },
      [](const RegionList& r, const AxisBox& bx) {
        return region_try_similar_oriented_ellipse_union_area(r, rect4(bx));
      },
      [](const RegionList& r, const AxisBox& bx) {
        return region_try_disjoint_ellipse_union_area(r, rect4(bx));
      },
      region_try_axis_aligned_ellipse_pair_union_area,
      region_try_rotated_ellipse_pair_union_area,
      region_try_circle_axis_aligned_rectangle_union_area,
      region_try_circles_axis_aligned_rectangle_union_area,
      region_try_circle_rotated_rectangle_union_area,
      region_try_circle_convex_polygon_union_area,
      region_try_circle_simple_polygon_union_area,
      region_try_ellipse_convex_polygon_union_area,
      region_try_ellipse_simple_polygon_union_area,
      region_try_axis_aligned_ellipse_axis_aligned_rectangle_union_area,
      region_try_rotated_ellipse_axis_aligned_rectangle_union_area,
      region_try_oriented_ellipse_rotated_rectangle_union_area,
      region_try_circle_oriented_ellipse_union_area,
      region_try_clipped_circle_rotated_ellipse_union_area,
  };
  // The order of a and b is kept in the list. The methods built on split_pair accept either order.
  const RegionList pair{&a, &b};
  for (UnionMethod m : kChain)
    if (auto v = m(pair, box)) return v;
  return std::nullopt;
}

namespace {

// Discs inside the shape along its long axis (the centre's first), and the
// shape's whole area.
struct InnerDiscs {
  // Only the first count entries are set; the others hold no meaningful values.
  std::array<std::array<double, 3>, 5> discs;  // x, y, radius
  std::size_t count = 0;
  double area = 0.0;
};

// Gives simple discs that lie within the shape, to show cheaply that two shapes overlap. Returns
// nothing for a shape without positive size and for a polygon whose vertex mean is not inside it.
std::optional<InnerDiscs> inner_discs(const RegionGeometry& g) {
  const double x = g.center_angstrom[0], y = g.center_angstrom[1];
  const double phi = static_cast<double>(g.rotate_degrees) * std::numbers::pi / 180.0;
  InnerDiscs d;
  // Discs of radius rho(t) centred t along the unit axis (ux, uy).
  const auto along = [&](double ux, double uy, std::initializer_list<std::array<double, 2>> ts) {
    for (const auto& [t, rho] : ts)
      if (rho > 0.0) d.discs[d.count++] = {x + t * ux, y + t * uy, rho};
  };
  switch (g.shape) {
    case Shape::Circle: {
      const double r = g.radius_angstrom[0];
      if (!(r > 0.0)) return std::nullopt;
      d.area = std::numbers::pi * r * r;
      along(1, 0, {{0, r}});
      break;
    }
    case Shape::Ellipse: {
      double a = g.radius_angstrom[0], b = g.radius_angstrom[1], ux = std::cos(phi),
             uy = std::sin(phi);
      if (!(a > 0.0 && b > 0.0)) return std::nullopt;
      d.area = std::numbers::pi * a * b;
      // Makes a the longer semi-axis and turns the unit axis by 90 degrees with it. The pair on
      // the right is built first, so both new components come from the old ones.
      if (a < b) std::swap(a, b), std::tie(ux, uy) = std::pair{-uy, ux};
      // Inside the ellipse, a point t along the major axis has the
      // boundary no closer than b·sqrt(1 − t²/(a² − b²)).
      const double reach = a - b * b / a, c2 = a * a - b * b;
      const auto rho = [&](double t) {
        return c2 > 0.0 ? b * std::sqrt(std::max(1.0 - t * t / c2, 0.0)) : b;
      };
      const double t1 = 0.5 * reach, t2 = 0.9 * reach;
      along(ux, uy, {{0, b}, {t1, rho(t1)}, {-t1, rho(t1)}, {t2, rho(t2)}, {-t2, rho(t2)}});
      break;
    }
    case Shape::Rectangle: {
      double w = g.size_angstrom[0], h = g.size_angstrom[1], ux = std::cos(phi), uy = std::sin(phi);
      if (!(w > 0.0 && h > 0.0)) return std::nullopt;
      d.area = w * h;
      if (w < h) std::swap(w, h), std::tie(ux, uy) = std::pair{-uy, ux};
      // The outer discs touch the short sides: w = 10 and h = 4 give radius 2 at 0, ±1.5 and ±3,
      // and 3 + 2 reaches the half width 5. A square puts them all at its centre.
      const double r = h * 0.5, t1 = (w - h) * 0.25, t2 = (w - h) * 0.5;
      along(ux, uy, {{0, r}, {t1, r}, {-t1, r}, {t2, r}, {-t2, r}});
      break;
    }
    case Shape::Polygon: {
      // The largest disc about the vertex mean, when that lies inside.
      const VertexRing r = region_polygon_vertices(g);
      if (r.size() < 3) return std::nullopt;
      double mx = 0.0, my = 0.0, twice = 0.0;
      for (std::size_t i = 0; i < r.size(); ++i) {
        const auto &p = r[i], &q = r[(i + 1) % r.size()];
        mx += p[0], my += p[1];
        // Shoelace sum, twice the signed area. It is taken in double, and its sign is dropped
        // below because the ring may run either way.
        twice += static_cast<double>(p[0]) * q[1] - static_cast<double>(q[0]) * p[1];
      }
      const Point2f c{static_cast<float>(mx / r.size()), static_cast<float>(my / r.size())};
      if (!polygon_outline_contains_point(c, r)) return std::nullopt;
      // Slightly less than the distance to the outline, so that rounding cannot push the disc
      // across it.
      const double rho = 0.999 * polygon_boundary_distance(c, r);
      if (!(rho > 0.0)) return std::nullopt;
      d.area = std::fabs(twice) * 0.5;
      d.discs[d.count++] = {c[0], c[1], rho};
      break;
    }
  }
  return d;
}

// Radius of a disc inside both discs and the box, 0 when there is none.
double shared_disc(const std::array<double, 3>& a, const std::array<double, 3>& b,
                   const AxisBox& box) {
  const double dx = b[0] - a[0], dy = b[1] - a[1], d = std::hypot(dx, dy);
  double px, py, w;
  // When one disc contains the other, the inner one is what they share. This also takes equal
  // centres, so the division by d below does not meet zero unless the radii add up to nothing.
  if (d + a[2] <= b[2]) {
    px = a[0], py = a[1], w = a[2];
  } else if (d + b[2] <= a[2]) {
    px = b[0], py = b[1], w = b[2];
  } else {
    // Widest disc in the lens, centred on the line between the centres: radii 3 and 2 at distance
    // 4 give w = 0.5, centred 2.5 from a.
    w = (a[2] + b[2] - d) * 0.5;
    if (!(w > 0.0)) return 0.0;
    px = a[0] + dx / d * (a[2] - w), py = a[1] + dy / d * (a[2] - w);
  }
  // Shrinks the disc about the same centre until it fits in the box. A centre outside the box
  // makes one distance negative and ends in 0.
  const double rho = std::min({w, px - box.min_x, box.max_x - px, py - box.min_y, box.max_y - py});
  return rho > 0.0 ? rho : 0.0;
}

// Two shapes sharing, inside the box, a disc of at least 0.1 % of their
// joint area overlap a hundred times beyond the disjointness tolerance: no
// pair union needs to be measured to know it.
bool surely_overlapping(const RegionGeometry& g1, const RegionGeometry& g2, const AxisBox& box) {
  // False means only that no large enough shared disc was found; the pair may still overlap.
  const auto d1 = inner_discs(g1), d2 = inner_discs(g2);
  if (!d1 || !d2) return false;
  // Radius of a disc whose area is 0.1 % of the joint area, taken as at least 1: a joint area of
  // 100π needs a radius of about 0.316.
  const double need = std::sqrt(1e-3 * std::max(d1->area + d2->area, 1.0) / std::numbers::pi);
  for (std::size_t i = 0; i < d1->count; ++i)
    for (std::size_t j = 0; j < d2->count; ++j)
      if (shared_disc(d1->discs[i], d2->discs[j], box) >= need) return true;
  return false;
}

}  // namespace

namespace {

// Proofs already made during one region union, where the methods tried one
// after another test the same pairs against the same box: a table over the
// union's regions (found by address), with what the cheap pair tests need
// of each region worked out once.
struct ProofMemo {
  // The box that the facts, proofs and clipped areas belong to. Lookups for another box go past
  // the memo.
  AxisBox box;
  // Open-addressed table from a region's address to its first place in
  // the list (a power of two at least twice the list's length).
  std::vector<std::pair<const RegionGeometry*, std::uint32_t>> table;
  std::size_t n = 0;
  // May be longer than n and hold entries from an earlier scope; facts_known says which of them
  // are current.
  std::vector<pair_shortcuts::RegionFacts> facts;
  std::vector<bool> facts_known;
  // The row is the kept region and the column the examined one, so the two orders of a pair are
  // remembered separately.
  std::vector<std::int8_t> known;  // n × n: -1 unknown, else proven or not
  // The outer optional tells whether the area was worked out, the inner one is the answer, which
  // may itself be that there is none.
  std::vector<std::optional<std::optional<float>>> clipped_area;
  std::vector<std::optional<std::optional<AxisBox>>> bounds;

  static std::size_t hash(const RegionGeometry* g) {
    return static_cast<std::size_t>(
        (reinterpret_cast<std::uintptr_t>(g) >> 3) * 0x9E3779B97F4A7C15ull >> 32);
  }
  std::optional<std::size_t> slot(const RegionGeometry* g) const {
    // Requires a filled table whose size is a power of two. The search ends because at most half
    // the places are taken, so an empty one is met sooner or later.
    const std::size_t mask = table.size() - 1;
    for (std::size_t h = hash(g) & mask;; h = (h + 1) & mask) {
      if (table[h].first == g) return table[h].second;
      if (!table[h].first) return std::nullopt;
    }
  }
  void fill(const std::vector<const RegionGeometry*>& regions) {
    // Five regions need at least 10 places and get 16; the smallest table has 8.
    n = regions.size();
    std::size_t size = 8;
    while (size < 2 * n) size *= 2;
    table.assign(size, {nullptr, 0});
    for (std::size_t i = 0; i < n; ++i) {
      // A null pointer marks a free place in the table, so it cannot be entered as a region.
      if (!regions[i]) continue;
      for (std::size_t h = hash(regions[i]) & (size - 1);; h = (h + 1) & (size - 1)) {
        if (table[h].first == regions[i]) break;  // a repeat keeps its first place
        if (!table[h].first) {
          table[h] = {regions[i], static_cast<std::uint32_t>(i)};
          break;
        }
      }
    }
  }
  // Works out the facts at the first request. The reference stays usable for the whole scope
  // because facts is resized only when a scope starts or is torn down.
  const pair_shortcuts::RegionFacts& facts_of(std::size_t i, const RegionGeometry& g) {
    if (!facts_known[i]) {
      pair_shortcuts::region_facts_into(g, box, facts[i]);
      facts_known[i] = true;
    }
    return facts[i];
  }
};
// The innermost active scope on this thread, or null, in which case the remembering functions
// simply compute.
thread_local ProofMemo* proof_memo = nullptr;
// Memos of this thread's scopes, the outermost first, kept from call to call
// so that their arrays (and the facts' rings) are reused.
thread_local std::vector<std::unique_ptr<ProofMemo>> memo_pool;
// Number of pool entries in use, and so the place the next scope takes.
thread_local std::size_t memo_depth = 0;

// Declared ahead of its body because it and the remembering functions below call each other.
bool prove_disjoint(const RegionGeometry& kept, const RegionGeometry& examined, const AxisBox& box,
                    const pair_shortcuts::RegionFacts& fk, const pair_shortcuts::RegionFacts& fe);

}  // namespace

// Scopes can be nested: each takes its own memo and keeps the previous one in outer_ for the
// destructor to put back. Inner scopes do not see what outer ones have learned.
DisjointProofScope::DisjointProofScope(const AxisBox& box,
                                       const std::vector<const RegionGeometry*>& regions)
    : outer_(proof_memo) {
  // The pool holds pointers, so memos of outer scopes stay where they are when it grows.
  if (memo_pool.size() <= memo_depth) memo_pool.push_back(std::make_unique<ProofMemo>());
  ProofMemo* memo = memo_pool[memo_depth++].get();
  const std::size_t n = regions.size();
  memo->box = box;
  memo->fill(regions);
  // facts only grows, which keeps the storage inside its entries for reuse. Resetting the flags
  // below is what makes old entries invalid; without it, facts from another box or region set
  // would be used.
  if (memo->facts.size() < n) memo->facts.resize(n);
  memo->facts_known.assign(n, false);
  memo->clipped_area.assign(n, std::nullopt);
  memo->bounds.assign(n, std::nullopt);
  memo->known.assign(n * n, -1);
  // Published last, when the table and the arrays all fit the new list.
  proof_memo = memo;
}

// Scopes must end in reverse order of their start and on the thread that started them, since the
// depth counter and the pointer are per thread.
DisjointProofScope::~DisjointProofScope() {
  ProofMemo* memo = memo_pool[--memo_depth].get();
  // A memo grown far beyond a usual region set is let go.
  if (memo->facts.size() > 256) *memo = ProofMemo{};
  proof_memo = static_cast<ProofMemo*>(outer_);
}

std::optional<float> region_clipped_area_remembered(const RegionGeometry& g, const AxisBox& box) {
  ProofMemo* memo = proof_memo;
  // The box has to match byte for byte. A box that is equal but stored differently, such as -0
  // against 0, merely costs a new computation.
  if (memo && std::memcmp(&memo->box, &box, sizeof box) != 0) memo = nullptr;
  const auto i = memo ? memo->slot(&g) : std::nullopt;
  // Without a matching scope, or for a region the scope was not given, the area is computed and
  // not stored.
  if (!i) return region_clipped_area(g, box);
  auto& known = memo->clipped_area[*i];
  // Tests the outer optional, so a region already found to have no area is not measured again.
  if (!known) known = region_clipped_area(g, box);
  return *known;
}

std::optional<AxisBox> region_bounding_box_remembered(const RegionGeometry& g) {
  // No comparison of boxes here: the bounds belong to the region alone and hold for whatever box
  // is asked about.
  ProofMemo* memo = proof_memo;
  const auto i = memo ? memo->slot(&g) : std::nullopt;
  if (!i) return region_bounding_box(g);
  auto& known = memo->bounds[*i];
  if (!known) known = region_bounding_box(g);
  return *known;
}

bool region_surely_without_clipped_area(const RegionGeometry& g, const AxisBox& box) {
  // Only ellipses and polygons can be plainly without one.
  if (g.shape == Shape::Circle || g.shape == Shape::Rectangle) return false;
  ProofMemo* memo = proof_memo;
  if (memo && std::memcmp(&memo->box, &box, sizeof box) != 0) memo = nullptr;
  const auto i = memo ? memo->slot(&g) : std::nullopt;
  // Asks the memo for the region's facts where possible; the fallback works them out for this one
  // call.
  return i ? memo->facts_of(*i, g).no_clipped_area
           : pair_shortcuts::region_facts(g, box).no_clipped_area;
}

bool region_pair_surely_unmeasured(const RegionGeometry& a, const RegionGeometry& b,
                                   const AxisBox& box) {
  ProofMemo* memo = proof_memo;
  if (memo && std::memcmp(&memo->box, &box, sizeof box) != 0) memo = nullptr;
  // Both regions have to be known to the memo. If one is missing, the facts of both are computed
  // afresh.
  const auto i = memo ? memo->slot(&a) : std::nullopt, j = memo ? memo->slot(&b) : std::nullopt;
  const auto measured =
      i && j ? pair_shortcuts::pair_measured(memo->facts_of(*i, a), memo->facts_of(*j, b), box)
             : pair_shortcuts::pair_measured(pair_shortcuts::region_facts(a, box),
                                             pair_shortcuts::region_facts(b, box), box);
  return measured == false;
}

// True only after a proof; false covers overlapping pairs as well as pairs no method could
// measure. Callers must not read false as an overlap.
bool regions_proven_disjoint(const RegionGeometry& kept, const RegionGeometry& examined,
                             const AxisBox& box) {
  ProofMemo* memo = proof_memo;
  if (memo && std::memcmp(&memo->box, &box, sizeof box) != 0) memo = nullptr;
  const auto i = memo ? memo->slot(&kept) : std::nullopt,
             j = memo ? memo->slot(&examined) : std::nullopt;
  if (!i || !j)
    return prove_disjoint(kept, examined, box, pair_shortcuts::region_facts(kept, box),
                          pair_shortcuts::region_facts(examined, box));
  // Place in an n by n table: with n = 4, kept at 1 and examined at 2 use entry 6.
  std::int8_t& known = memo->known[*i * memo->n + *j];
  // A failed proof is stored as 0 and so is not tried again by the next method in the same scope.
  if (known < 0) {
    const auto& fk = memo->facts_of(*i, kept);
    known = prove_disjoint(kept, examined, box, fk, memo->facts_of(*j, examined)) ? 1 : 0;
  }
  return known == 1;
}

namespace {

bool prove_disjoint(const RegionGeometry& kept, const RegionGeometry& examined, const AxisBox& box,
                    const pair_shortcuts::RegionFacts& fk, const pair_shortcuts::RegionFacts& fe) {
  // From cheap to costly: the facts alone, then shared inner discs, then two areas and a measured
  // pair union. The first step that reaches an answer ends the work.
  if (const auto settled = pair_shortcuts::settle_pair(fk, fe, box)) return *settled;
  if (surely_overlapping(kept, examined, box)) return false;
  // The areas come from the memo where there is one, so testing a region against many others
  // measures it once.
  const auto a = region_clipped_area_remembered(kept, box);
  const auto b = region_clipped_area_remembered(examined, box);
  if (!a || !b) return false;
  const auto u = region_pair_union_exact_area(kept, examined, box);
  // Without an exact union the overlap is unknown, and the pair counts as not proven.
  if (!u) return false;
  const float s = *a + *b;
  // Areas minus union is the overlap, and it may be at most 1e-5 of the summed area, with 1 as the
  // smallest base: a sum of 200 allows 0.002, a sum of 0.5 allows 0.00001.
  return std::max(s - *u, 0.0f) <= std::max(s, 1.0f) * 1e-5f;
}

}  // namespace

std::optional<float> region_try_disjoint_mixed_region_union_area(const RegionList& r,
                                                                 const AxisBox& box) {
  // Every kept region apart from those before it and measured: the
  // cheaper proofs (mostly remembered) go first, the areas after.
  std::vector<Accepted> kept;
  kept.reserve(r.size());
  for (const RegionGeometry* g : r) {
    const auto b = clipped_bounds(*g, box);
    // A region without usable bounds in the box adds no area and is passed over without a proof.
    if (!b) continue;
    // A region that is plainly without an area would make the second loop decline anyway, so this
    // saves the proofs for the rest of the list.
    if (region_surely_without_clipped_area(*g, box) || !apart_from_all(kept, *g, *b, box))
      return std::nullopt;
    kept.push_back({g, *b});
  }
  // The regions are known to be apart, so the union is the plain sum. A list with nothing in the
  // box gives 0.
  float sum = 0.0f;
  for (const auto& k : kept) {
    const auto a = region_clipped_area_remembered(*k.g, box);
    if (!a) return std::nullopt;
    sum += *a;
  }
  return sum;
}

namespace {

// Differs from Shape in asking for a convex polygon, a condition that primary_sound checks on the
// region itself.
enum class Primary { Circle, Ellipse, Rectangle, ConvexPolygon };

bool primary_sound(const RegionGeometry& g, Primary p) {
  switch (p) {
    case Primary::Circle:
      return positive_circle(g);
    case Primary::Ellipse:
      return positive_ellipse(g);
    case Primary::Rectangle:
      return g.size_angstrom[0] > 0.0f && g.size_angstrom[1] > 0.0f;
    case Primary::ConvexPolygon:
      return region_convex_polygon(g).has_value();
  }
  return false;
}
Shape primary_shape(Primary p) {
  switch (p) {
    case Primary::Circle:
      return Shape::Circle;
    case Primary::Ellipse:
      return Shape::Ellipse;
    case Primary::Rectangle:
      return Shape::Rectangle;
    case Primary::ConvexPolygon:
      return Shape::Polygon;
  }
  return Shape::Circle;
}

// A circle paired with an ellipse by the two circle-ellipse methods, the
// circle first.
std::optional<float> circle_ellipse_union(const RegionGeometry& circle,
                                          const RegionGeometry& ellipse, const AxisBox& box) {
  const RegionList pair{&circle, &ellipse};
  // The first method takes aligned ellipses and turned pairs lying wholly in the box; the second
  // picks up turned pairs that the box cuts.
  if (auto v = region_try_circle_oriented_ellipse_union_area(pair, box)) return v;
  return region_try_clipped_circle_rotated_ellipse_union_area(pair, box);
}

// One primary region and mutually disjoint secondaries. `single_kind` names
// the only secondary kind accepted (circle or ellipse pairing) or is empty
// for the mixed variants, which need two secondary kinds.
std::optional<float> primary_with_disjoint(const RegionList& r, const AxisBox& box, Primary p,
                                           std::optional<Shape> single_kind) {
  // The union is the primary plus the secondaries minus each secondary's overlap with the primary.
  // That is exact because the secondaries are apart, so no place is covered by three shapes.
  if (r.size() < 3 || r.size() > 17) return std::nullopt;
  const Shape ps = primary_shape(p);
  {
    // One primary; the others all of the single kind, or of two kinds.
    const Kinds k = kinds_of(r);
    if (k.of(ps) != 1) return std::nullopt;
    if (single_kind && k.of(*single_kind) != r.size() - 1) return std::nullopt;
    if (!single_kind) {
      std::size_t others = 0;
      for (const Shape s : {Shape::Circle, Shape::Ellipse, Shape::Rectangle, Shape::Polygon})
        if (s != ps && k.of(s) > 0) ++others;
      // With one other kind the list belongs to a more specific method.
      if (others < 2) return std::nullopt;
    }
  }
  const RegionGeometry* primary = nullptr;
  std::vector<Accepted> kept;
  std::vector<float> areas;
  // Indexed by the numeric value of the shape, so the enum's values have to stay within 0 to 3.
  bool kinds[4] = {false, false, false, false};
  kept.reserve(r.size());
  for (const RegionGeometry* g : r) {
    if (g->shape == ps) {
      if (primary || !primary_sound(*g, p)) return std::nullopt;
      primary = g;
      continue;
    }
    if (single_kind) {
      if (g->shape != *single_kind) return std::nullopt;
      if (g->shape == Shape::Circle ? !positive_circle(*g) : !positive_ellipse(*g))
        return std::nullopt;
    } else if (p == Primary::ConvexPolygon && g->shape == Shape::Polygon) {
      return std::nullopt;
    }
    const auto b = clipped_bounds(*g, box);
    if (!b) continue;
    const auto a = region_clipped_area_remembered(*g, box);
    if (!a) return std::nullopt;
    // Secondaries of negligible area are left out before the proofs, so they can neither fail the
    // list nor count as a kind.
    if (*a <= 1e-6f) continue;
    // Needs the proof for each pair of secondaries; one pair left open would allow an area to be
    // subtracted twice.
    if (!apart_from_all(kept, *g, *b, box)) return std::nullopt;
    kinds[static_cast<int>(g->shape)] = true;
    kept.push_back({g, *b});
    areas.push_back(*a);
  }
  // The earlier count included secondaries that were since dropped, so both the number and the
  // kinds are tested again on what is left.
  if (!primary || kept.size() < 2) return std::nullopt;
  if (!single_kind && std::count(std::begin(kinds), std::end(kinds), true) < 2) return std::nullopt;
  const auto ap = region_clipped_area_remembered(*primary, box);
  if (!ap) return std::nullopt;
  float s = 0.0f, o = 0.0f;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const RegionGeometry& sec = *kept[i].g;
    // circle_ellipse_union expects the circle first, so the arguments swap when the primary is the
    // ellipse. Mixed lists use the full chain of pair methods.
    std::optional<float> u;
    if (!single_kind)
      u = region_pair_union_exact_area(*primary, sec, box);
    else if (p == Primary::Circle)
      u = circle_ellipse_union(*primary, sec, box);
    else
      u = circle_ellipse_union(sec, *primary, box);
    if (!u) return std::nullopt;
    s += areas[i];
    // The overlap follows from the pair union: a secondary of 4 and a primary of 10 with union 12
    // share 2. A second secondary of 3 with union 13 shares none, which makes the total 10 + 7 - 2
    // = 15.
    o += std::max(areas[i] + *ap - *u, 0.0f);
  }
  return std::max(*ap + s - o, 0.0f);
}

}  // namespace

std::optional<float> region_try_circle_disjoint_ellipses_union_area(const RegionList& r,
                                                                    const AxisBox& box) {
  // Passing a shape as the last argument restricts the secondaries to that kind; the mixed
  // variants below pass an empty optional.
  return primary_with_disjoint(r, box, Primary::Circle, Shape::Ellipse);
}
std::optional<float> region_try_ellipse_disjoint_circles_union_area(const RegionList& r,
                                                                    const AxisBox& box) {
  return primary_with_disjoint(r, box, Primary::Ellipse, Shape::Circle);
}
std::optional<float> region_try_circle_disjoint_mixed_shapes_union_area(const RegionList& r,
                                                                        const AxisBox& box) {
  return primary_with_disjoint(r, box, Primary::Circle, std::nullopt);
}
std::optional<float> region_try_ellipse_disjoint_mixed_shapes_union_area(const RegionList& r,
                                                                         const AxisBox& box) {
  return primary_with_disjoint(r, box, Primary::Ellipse, std::nullopt);
}
std::optional<float> region_try_rectangle_disjoint_mixed_shapes_union_area(const RegionList& r,
                                                                           const AxisBox& box) {
  return primary_with_disjoint(r, box, Primary::Rectangle, std::nullopt);
}
std::optional<float> region_try_convex_polygon_disjoint_mixed_shapes_union_area(
    const RegionList& r, const AxisBox& box) {
  return primary_with_disjoint(r, box, Primary::ConvexPolygon, std::nullopt);
}

// ---- a leading curve with convex polygons and disjoint shapes ---------------

namespace {

// `mixed`: disjoint shapes of the two other curved/rectangle kinds, polygons
// only in the polygon group; otherwise one disjoint kind, rectangles and
// polygons in the polygon group.
std::optional<float> lead_polygons_disjoint(const RegionList& r, const AxisBox& box, Shape lead,
                                            bool mixed) {
  // Smallest useful list: the lead, two polygons and one disjoint shape, or two disjoint shapes in
  // the mixed case.
  const std::size_t lo = mixed ? 5 : 4;
  if (r.size() < lo || r.size() > 17) return std::nullopt;
  const Shape other_curve = lead == Shape::Circle ? Shape::Ellipse : Shape::Circle;
  {
    // One leading curve, two polygons at least and a disjoint shape
    // (mixed: of both other kinds).
    const Kinds k = kinds_of(r);
    if (k.of(lead) != 1 || k.of(other_curve) == 0) return std::nullopt;
    // In the mixed case rectangles count among the disjoint shapes and one at least is required;
    // otherwise they count as polygons.
    if (mixed ? k.polygons < 2 || k.rectangles == 0 : k.polygons + k.rectangles < 2)
      return std::nullopt;
  }
  const RegionGeometry* leading = nullptr;
  std::vector<const RegionGeometry*> polygons;
  std::vector<Accepted> disjoint;
  std::vector<float> areas;
  bool kinds[4] = {false, false, false, false};
  for (const RegionGeometry* g : r) {
    if (g->shape == lead) {
      if (leading) return std::nullopt;
      if (lead == Shape::Circle ? !positive_circle(*g) : !positive_ellipse(*g)) return std::nullopt;
      leading = g;
      continue;
    }
    const bool polygon_group =
        g->shape == Shape::Polygon || (!mixed && g->shape == Shape::Rectangle);
    if (polygon_group) {
      // The group is later measured by clipping rings with one another, which needs them convex,
      // so one concave polygon ends the attempt.
      if (!region_convex_polygon(*g)) return std::nullopt;
      polygons.push_back(g);
      continue;
    }
    if (!mixed) {
      if (g->shape != other_curve) return std::nullopt;
      if (other_curve == Shape::Circle ? !positive_circle(*g) : !positive_ellipse(*g))
        return std::nullopt;
    }
    const auto bb = region_bounding_box_remembered(*g);
    if (!bb) continue;
    const AxisBox b = clip_box(*bb, box);
    // A disjoint shape outside the box is skipped, while a polygon outside the box declines the
    // list further down.
    if (b.max_x <= b.min_x || b.max_y <= b.min_y) continue;
    const auto a = region_clipped_area_remembered(*g, box);
    if (!a) return std::nullopt;
    if (*a <= 1e-6f) continue;
    // Proves the shapes of this group apart from one another; their distance to the polygons is
    // tested once the list is complete.
    if (!apart_from_all(disjoint, *g, b, box)) return std::nullopt;
    kinds[static_cast<int>(g->shape)] = true;
    disjoint.push_back({g, b});
    areas.push_back(*a);
  }
  if (!leading || polygons.size() < 2 || disjoint.empty()) return std::nullopt;
  // Tested after the loop because shapes outside the box or with a negligible area no longer
  // count.
  if (mixed && (disjoint.size() < 2 || std::count(std::begin(kinds), std::end(kinds), true) < 2))
    return std::nullopt;
  // The disjoint shapes must also be clear of the polygons. They can then overlap the lead only,
  // and that overlap is all that has to be taken off.
  for (const auto& d : disjoint)
    for (const RegionGeometry* p : polygons) {
      const auto pb = region_bounding_box_remembered(*p);
      if (!pb) return std::nullopt;
      const AxisBox c = clip_box(*pb, box);
      if (c.max_x <= c.min_x || c.max_y <= c.min_y) return std::nullopt;
      if (overlap_strict(c, d.bounds) && !regions_proven_disjoint(*p, *d.g, box))
        return std::nullopt;
    }
  // The lead goes together with its polygons, which may overlap it and each other, and the group
  // is measured as one union.
  RegionList group{leading};
  group.insert(group.end(), polygons.begin(), polygons.end());
  const auto u0 = lead == Shape::Circle ? region_try_circle_convex_polygons_union_area(group, box)
                                        : region_try_ellipse_convex_polygons_union_area(group, box);
  if (!u0) return std::nullopt;
  // The lead's own area is needed to turn each pair union below into an overlap.
  const auto a0 = region_clipped_area_remembered(*leading, box);
  if (!a0) return std::nullopt;
  float total = *u0;
  for (std::size_t i = 0; i < disjoint.size(); ++i) {
    const RegionGeometry& s = *disjoint[i].g;
    std::optional<float> u;
    if (mixed)
      u = region_pair_union_exact_area(*leading, s, box);
    else
      u = lead == Shape::Circle ? circle_ellipse_union(*leading, s, box)
                                : circle_ellipse_union(s, *leading, box);
    if (!u) return std::nullopt;
    // Each shape adds its area less what it shares with the lead. With u0 = 20, a lead of 8, a
    // shape of 5 and their union 11, the overlap is 2 and the total becomes 23.
    total += areas[i] - std::max(*a0 + areas[i] - *u, 0.0f);
  }
  return std::max(total, 0.0f);
}

}  // namespace

std::optional<float> region_try_circle_convex_polygons_disjoint_ellipses_union_area(
    const RegionList& r, const AxisBox& box) {
  return lead_polygons_disjoint(r, box, Shape::Circle, false);
}
std::optional<float> region_try_ellipse_convex_polygons_disjoint_circles_union_area(
    const RegionList& r, const AxisBox& box) {
  return lead_polygons_disjoint(r, box, Shape::Ellipse, false);
}
std::optional<float> region_try_convex_polygons_disjoint_mixed_shapes_union_area(
    const RegionList& r, const AxisBox& box, std::string_view leading) {
  // The comparison is exact and in lower case; another name gives an empty optional, just like a
  // list that does not fit.
  if (leading == "circle") return lead_polygons_disjoint(r, box, Shape::Circle, true);
  if (leading == "ellipse") return lead_polygons_disjoint(r, box, Shape::Ellipse, true);
  return std::nullopt;
}

}  // namespace kelm::cg
