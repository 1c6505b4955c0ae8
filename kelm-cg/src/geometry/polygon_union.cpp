/*
 * Computes the area of a union of planar shapes by several methods, each suited to a different
 * kind of input. The general one is a sweep along x: rings are checked, oriented and paired with
 * their clipped bounds, the x-axis is cut wherever the covered height can change slope, and each
 * slab is integrated from two scanline lengths. The other routes use inclusion-exclusion for
 * convex pieces, a plain sum for polygons with disjoint bounds, and a midpoint sweep for
 * axis-aligned rectangles. Functions returning an optional give nullopt when the input does not
 * fit their method, which is different from an area of zero.
 */
#include "kelm/cg/geometry/polygon_union.hpp"
#include "membrane_math.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kelm::cg {
namespace {

// Comparisons that keep the first value when the other is NaN.
float max_keep(float a, float b) { return b > a ? b : a; }
float min_keep(float a, float b) { return b < a ? b : a; }

using detail::nan_max;
using detail::nan_min;

// The bounds start as NaN so that the first point sets them; this relies on nan_min and nan_max
// passing over a NaN operand.
AxisBox ring_bounds(const VertexRing& r) {
  AxisBox b{NAN, NAN, NAN, NAN};
  for (const auto& p : r) {
    b.min_x = nan_min(b.min_x, p[0]);
    b.max_x = nan_max(b.max_x, p[0]);
    b.min_y = nan_min(b.min_y, p[1]);
    b.max_y = nan_max(b.max_y, p[1]);
  }
  return b;
}

namespace SYLO_UNITY_ID {
float cross(float ax, float ay, float bx, float by) { return ax * by - ay * bx; }
}  // namespace SYLO_UNITY_ID

// Each value is compared with the last one kept, not with its sorted neighbour, so a chain of
// close values cannot collapse into one. With tol 1e-5, the values 0, 0.6e-5 and 1.2e-5 leave 0
// and 1.2e-5.
std::vector<float> dedup_sorted(std::vector<float> xs, float tol) {
  std::sort(xs.begin(), xs.end());
  std::vector<float> kept;
  for (float x : xs)
    if (kept.empty() || !(std::fabs(x - kept.back()) < tol)) kept.push_back(x);
  return kept;
}

enum class SweepKind { Polygons, RectanglesWithPolygons };

// Append one ring to the sweep list; false when it defeats the sweep.
bool add_ring(std::vector<BoundedRing>& out, VertexRing ring, const AxisBox& box) {
  if (ring.size() < 3) return false;
  // A triangle has no pair of non-neighbouring edges, so the crossing test starts at four
  // vertices.
  if (ring.size() >= 4 && ring_self_crossing(ring)) return false;
  ring_make_counter_clockwise(ring);
  const AxisBox rb = ring_bounds(ring);
  // Only the bounds are clipped; the ring keeps its full outline and the scanline clips heights
  // later. The ring's bound goes first, so a NaN there survives and fails the next test.
  const AxisBox c{max_keep(rb.min_x, box.min_x), min_keep(rb.max_x, box.max_x),
                  max_keep(rb.min_y, box.min_y), min_keep(rb.max_y, box.max_y)};
  // A ring that misses the box, or only touches its side, is refused rather than skipped, and the
  // callers then give up on the whole set.
  if (!(c.min_x < c.max_x && c.min_y < c.max_y)) return false;
  out.push_back({std::move(ring), c});
  return true;
}

}  // namespace

// Length of the vertical line at x covered by the union, within the box. Each ring contributes the
// intervals between its paired crossings, and the intervals of all rings are then merged so that
// overlaps count once.
float polygon_union_scanline_length(const std::vector<BoundedRing>& rings, float x,
                                    const AxisBox& box) {
  if (x <= box.min_x || x >= box.max_x) return 0.0f;
  std::vector<std::pair<float, float>> iv;
  std::vector<float> hs;
  for (const auto& br : rings) {
    if (!(br.bounds.min_x - 1e-6f <= x && x <= br.bounds.max_x + 1e-6f)) continue;
    const auto& r = br.ring;
    hs.clear();
    for (std::size_t i = 0; i < r.size(); ++i) {
      const auto &p = r[i], &q = r[(i + 1) % r.size()];
      // Near-vertical edges would divide by almost zero below; their neighbours supply the
      // crossings at their ends.
      if (std::fabs(p[0] - q[0]) <= 1e-8f) continue;
      // The half-open range counts a vertex once when the outline passes through it. At x = 2, an
      // edge from 0 to 2 is taken and the next one from 2 to 5 is not.
      if (!(std::min(p[0], q[0]) < x && x <= std::max(p[0], q[0]))) continue;
      hs.push_back(p[1] + (q[1] - p[1]) * ((x - p[0]) / (q[0] - p[0])));
    }
    const auto kept = dedup_sorted(hs, 1e-5f);
    // Sorted crossings alternate between entering and leaving a simple ring, so they are taken two
    // by two; an unpaired last height is ignored.
    for (std::size_t i = 0; i + 1 < kept.size(); i += 2) {
      const float s = nan_max(kept[i], box.min_y), e = nan_min(kept[i + 1], box.max_y);
      if (e > s + 1e-6f) iv.push_back({s, e});
    }
  }
  if (iv.empty()) return 0.0f;
  std::sort(iv.begin(), iv.end());
  float total = 0.0f, rs = iv[0].first, re = iv[0].second;
  for (std::size_t i = 1; i < iv.size(); ++i) {
    // Merging needs the intervals sorted by start. For [0,2], [1,3] and [5,6] the first two grow
    // into [0,3], the gap adds 3 to the total, and the last run brings it to 4.
    if (iv[i].first <= re + 1e-6f) {
      re = std::max(re, iv[i].second);
    } else {
      total += re - rs;
      rs = iv[i].first;
      re = iv[i].second;
    }
  }
  return total + (re - rs);
}

// Collects every x where the covered length may change slope, then sums one trapezoid per slab
// between neighbouring events. A missed event would make the length non-linear inside a slab and
// the trapezoid wrong.
float polygon_union_slab_area(const std::vector<BoundedRing>& rings, const AxisBox& box) {
  if (rings.empty()) return 0.0f;
  std::vector<float> ev{box.min_x, box.max_x};
  // The box's sides are already events, so points within the margin of them add nothing.
  const auto inside_x = [&](float x) { return box.min_x + 1e-6f < x && x < box.max_x - 1e-6f; };
  for (const auto& br : rings) {
    ev.push_back(br.bounds.min_x);
    ev.push_back(br.bounds.max_x);
    for (const auto& p : br.ring)
      if (inside_x(p[0])) ev.push_back(p[0]);
  }
  // Only edges of different rings are intersected: a ring that crosses itself is expected to have
  // been refused earlier, as add_ring does.
  for (std::size_t j = 0; j < rings.size(); ++j)
    for (std::size_t k = j + 1; k < rings.size(); ++k) {
      const auto &rj = rings[j].ring, &rk = rings[k].ring;
      for (std::size_t a = 0; a < rj.size(); ++a) {
        const auto &e1 = rj[a], &e2 = rj[(a + 1) % rj.size()];
        for (std::size_t b = 0; b < rk.size(); ++b) {
          const auto &f1 = rk[b], &f2 = rk[(b + 1) % rk.size()];
          if (!segments_cross(e1, e2, f1, f2)) continue;
          const float den =
              SYLO_UNITY_ID::cross(e2[0] - e1[0], e2[1] - e1[1], f2[0] - f1[0], f2[1] - f1[1]);
          if (std::fabs(den) <= 1e-8f) continue;
          // Position of the crossing along e1-e2, found by taking the cross product of both line
          // equations with the direction of f1-f2, which cancels the other unknown.
          const float s =
              SYLO_UNITY_ID::cross(f1[0] - e1[0], f1[1] - e1[1], f2[0] - f1[0], f2[1] - f1[1]) /
              den;
          const float x = e1[0] + s * (e2[0] - e1[0]), y = e1[1] + s * (e2[1] - e1[1]);
          // A crossing above or below the box does not affect the clipped length, so it needs no
          // slab of its own.
          if (inside_x(x) && box.min_y - 1e-6f <= y && y <= box.max_y + 1e-6f) ev.push_back(x);
        }
      }
    }
  // Where an edge crosses the box's bottom or top line the clipped covered
  // length kinks, so those abscissae are events too.
  for (const auto& br : rings) {
    const auto& r = br.ring;
    for (std::size_t i = 0; i < r.size(); ++i) {
      const auto &p = r[i], &q = r[(i + 1) % r.size()];
      for (float y : {box.min_y, box.max_y}) {
        // Strict inequalities on both sides keep the divisor non-zero; an edge that merely ends on
        // the line already has its vertex as an event.
        if (!((p[1] < y && y < q[1]) || (q[1] < y && y < p[1]))) continue;
        const float x = p[0] + (q[0] - p[0]) * ((y - p[1]) / (q[1] - p[1]));
        if (box.min_x < x && x < box.max_x) ev.push_back(x);
      }
    }
  }
  const auto xs = dedup_sorted(std::move(ev), 1e-5f);
  double sum = 0.0;
  for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
    // Clamping keeps a slab inside the box even when a caller passes ring bounds that were not
    // clipped.
    const float a = nan_max(xs[i], box.min_x), b = nan_min(xs[i + 1], box.max_x);
    if (!(a + 1e-6f < b)) continue;
    const float width = b - a;
    // The covered length is linear across the slab, so any two samples
    // symmetric about its middle give the exact trapezoid. Samples a
    // quarter width in stay clear of the events: a sample a few ulps from
    // a vertex merges the heights of the two edges meeting there and
    // breaks the pairing of the scanline's crossings.
    const float delta = width * 0.25f;
    // For the triangle (0,0), (4,0), (4,4) the slab is 4 wide and the samples at x = 1 and x = 3
    // give lengths 1 and 3, so (1 + 3) * 4 * 0.5 = 8, its exact area.
    const float l0 = polygon_union_scanline_length(rings, a + delta, box);
    const float l1 = polygon_union_scanline_length(rings, b - delta, box);
    sum += static_cast<double>((l0 + l1) * width * 0.5f);
  }
  return static_cast<float>(std::max(sum, 0.0));
}

std::optional<float> simple_polygon_union_area(const std::vector<VertexRing>& rings,
                                               const AxisBox& box) {
  // The cap bounds the edge-against-edge work, which grows with the square of the ring count. An
  // empty set passes and measures zero.
  if (rings.size() > 24) return std::nullopt;
  std::vector<BoundedRing> list;
  for (const auto& r : rings)
    if (!add_ring(list, r, box)) return std::nullopt;
  return polygon_union_slab_area(list, box);
}

std::optional<float> region_try_simple_polygon_union_area(const RegionList& regions,
                                                          const AxisBox& box) {
  if (regions.size() > 24) return std::nullopt;
  // Polygons only, before any ring is built.
  for (const RegionGeometry* g : regions)
    if (g->shape != RegionGeometry::Shape::Polygon) return std::nullopt;
  std::vector<BoundedRing> list;
  for (const RegionGeometry* g : regions) {
    if (!add_ring(list, region_polygon_vertices(*g), box)) return std::nullopt;
  }
  return polygon_union_slab_area(list, box);
}

std::optional<float> region_try_rectangle_simple_polygon_union_area(const RegionList& regions,
                                                                    const AxisBox& box) {
  if (regions.size() > 24 || regions.size() < 2) return std::nullopt;
  {
    // Rectangles and polygons, both present, before any ring is built.
    bool has_rect = false, has_poly = false;
    for (const RegionGeometry* g : regions) {
      if (g->shape == RegionGeometry::Shape::Rectangle)
        has_rect = true;
      else if (g->shape == RegionGeometry::Shape::Polygon)
        has_poly = true;
      else
        return std::nullopt;
    }
    if (!has_rect || !has_poly) return std::nullopt;
  }
  std::vector<BoundedRing> list;
  bool rect = false, poly = false;
  for (const RegionGeometry* g : regions) {
    VertexRing ring;
    if (g->shape == RegionGeometry::Shape::Rectangle) {
      // Rectangles are turned into corner rings here so that both shapes go through the same
      // sweep.
      auto r = region_convex_polygon(*g);
      if (!r) return std::nullopt;
      ring = std::move(*r);
      rect = true;
    } else if (g->shape == RegionGeometry::Shape::Polygon) {
      ring = region_polygon_vertices(*g);
      poly = true;
    } else {
      return std::nullopt;
    }
    if (!add_ring(list, std::move(ring), box)) return std::nullopt;
  }
  if (!rect || !poly) return std::nullopt;
  return polygon_union_slab_area(list, box);
}

// Clips each convex region to the box, then applies inclusion-exclusion: areas of intersections of
// an odd number of pieces are added, those of an even number subtracted. Two pieces of area 4
// sharing an area of 1 give 4 + 4 - 1 = 7.
std::optional<float> region_try_convex_polygon_union_area(const RegionList& regions,
                                                          const AxisBox& box) {
  // The work doubles with each piece; twelve already mean 4095 subsets.
  if (regions.size() > 12) return std::nullopt;
  for (const RegionGeometry* g : regions)
    if (g->shape == RegionGeometry::Shape::Circle || g->shape == RegionGeometry::Shape::Ellipse)
      return std::nullopt;
  const VertexRing frame = box_ring(box);
  std::vector<VertexRing> pieces;
  for (const RegionGeometry* g : regions) {
    const auto ring = region_convex_polygon(*g);
    if (!ring) return std::nullopt;
    VertexRing clipped = clip_polygon_by_convex(*ring, frame);
    // Slivers and pieces outside the box are dropped here, which also halves the number of subsets
    // for each one.
    if (clipped.size() >= 3 && ring_area(clipped) > 1e-5f) pieces.push_back(std::move(clipped));
  }
  if (pieces.empty()) return 0.0f;
  const std::size_t k = pieces.size();
  float sum = 0.0f;
  // Each set bit of mask selects one piece. The intersection starts from the lowest selected piece
  // and is clipped by the others in turn, which works because intersections of convex pieces stay
  // convex.
  for (std::uint32_t mask = 1; mask < (1u << k); ++mask) {
    std::size_t first = 0;
    while (!(mask & (1u << first))) ++first;
    VertexRing cut = pieces[first];
    int members = 1;
    // Stopping early leaves members short, but harmlessly: an emptied cut is skipped before its
    // sign is used.
    for (std::size_t i = first + 1; i < k && cut.size() >= 3; ++i)
      if (mask & (1u << i)) {
        cut = clip_polygon_by_convex(cut, pieces[i]);
        ++members;
      }
    if (cut.size() < 3) continue;
    sum += (members % 2 ? 1.0f : -1.0f) * ring_area(cut);
  }
  return std::max(sum, 0.0f);
}

// When no two bounding boxes overlap, the polygons cannot either, and their areas simply add up.
// Polygons that are apart but have overlapping bounds are still declined.
std::optional<float> region_try_disjoint_simple_polygon_union_area(const RegionList& regions,
                                                                   const AxisBox& box) {
  for (const RegionGeometry* g : regions)
    if (g->shape != RegionGeometry::Shape::Polygon) return std::nullopt;
  std::vector<VertexRing> rings;
  std::vector<AxisBox> bounds;
  for (const RegionGeometry* g : regions) {
    VertexRing r = region_polygon_vertices(*g);
    // Each ring must lie inside the box because its whole area is counted, with no clipping.
    if (r.size() < 3 || !ring_inside_box(r, box) || ring_self_crossing(r)) return std::nullopt;
    ring_make_counter_clockwise(r);
    const AxisBox b = ring_bounds(r);
    // Strict comparisons let boxes that only share a side pass, since a shared side has no area.
    for (const auto& o : bounds)
      if (b.max_x > o.min_x && b.min_x < o.max_x && b.max_y > o.min_y && b.min_y < o.max_y)
        return std::nullopt;
    bounds.push_back(b);
    rings.push_back(std::move(r));
  }
  float sum = 0.0f;
  for (const auto& r : rings) sum += ring_area(r);
  return sum;
}

// Sweeps the x-axis between rectangle sides; within a slab the covered height is constant, so one
// sample is enough. For [0,2]x[0,2] and [1,3]x[0,1] the slabs give 2, 2 and 1, in total 5. Nothing
// is clipped here: the boxes count in full.
float region_try_axis_aligned_rectangle_union_area(const std::vector<AxisBox>& boxes) {
  if (boxes.empty()) return 0.0f;
  std::vector<float> ev;
  for (const auto& b : boxes) {
    ev.push_back(b.min_x);
    ev.push_back(b.max_x);
  }
  std::sort(ev.begin(), ev.end());
  std::vector<float> xs;
  for (float x : ev)
    if (xs.empty() || !(std::fabs(x - xs.back()) < 1e-6f)) xs.push_back(x);
  float area = 0.0f;
  std::vector<std::pair<float, float>> iv;
  for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
    const float c = xs[i], b = xs[i + 1];
    if (!(c < b)) continue;
    // The midpoint lies away from both slab ends, so whether a rectangle spans the slab does not
    // hinge on a comparison at its own side.
    const float mid = (c + b) * 0.5f;
    iv.clear();
    for (const auto& bx : boxes)
      if (bx.min_x <= mid && mid <= bx.max_x) iv.push_back({bx.min_y, bx.max_y});
    if (iv.empty()) continue;
    std::sort(iv.begin(), iv.end());
    float len = 0.0f, rs = iv[0].first, re = iv[0].second;
    for (std::size_t k = 1; k < iv.size(); ++k) {
      if (iv[k].first <= re) {
        re = std::max(re, iv[k].second);
      } else {
        len += re - rs;
        rs = iv[k].first;
        re = iv[k].second;
      }
    }
    // The last merged run is still open when the loop ends, so it is added here.
    area += (b - c) * (len + (re - rs));
  }
  return area;
}

}  // namespace kelm::cg
