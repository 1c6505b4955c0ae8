#pragma once
// Planar polygon overlay over 64-bit coordinates: boolean operations by
// winding number, offsets with round joins, Visvalingam-Whyatt
// simplification; and the region measures built on it (polygonised union,
// inset difference).

#include <optional>
#include <span>
#include <vector>

#include "kelm/cg/geometry/polygon_union.hpp"
#include "kelm/cg/geometry/ring_measures.hpp"

namespace kelm::cg {

// Rings are closed: the last point repeats the first.
struct OverlayPolygon {
  std::vector<Point2d> exterior;            // counter-clockwise
  std::vector<std::vector<Point2d>> holes;  // clockwise
};
using PolygonSet = std::vector<OverlayPolygon>;

enum class OverlayOp {
  Union,         // covered by any subject polygon
  Intersection,  // subject by the even-odd rule, clip by non-zero
  Difference,    // subject minus clip, both non-zero
};

PolygonSet polygon_overlay(const PolygonSet& subject, const PolygonSet& clip, OverlayOp op);
// Grown (d > 0) or shrunk (d < 0) by |d|; rounded corners stepped at 0.2 rad.
PolygonSet polygon_offset(const PolygonSet& set, double d);
// Drops vertices whose triangle is below `tolerance` unless that makes the
// ring cross itself.
OverlayPolygon polygon_simplify(const OverlayPolygon& p, double tolerance);
// Sum over polygons of |exterior| minus each |hole|.
double polygon_set_area(const PolygonSet& set);
// Area of the union of the polygons inside the box, measured without
// building the union; none when a ring is not simple.
std::optional<double> polygon_union_area_in_box(const PolygonSet& polygons, const AxisBox& box);
// What one pass over a closed ring of at least five points tells.
struct RingFacts {
  double min_x, max_x, min_y, max_y;
  bool finite;           // every coordinate
  bool convex;           // strict left turns at every vertex, one turn in all
  double min_turn_area;  // smallest triangle of a vertex and its neighbours
};
RingFacts polygon_ring_facts(const std::vector<Point2d>& closed);
// As above, with the facts of some exteriors known (by polygon; none when not).
std::optional<double> polygon_union_area_in_box(std::span<const OverlayPolygon> polygons,
                                                const AxisBox& box,
                                                const std::vector<std::optional<RingFacts>>& facts);
// Neither crossing nor touching itself (a closed ring).
bool polygon_ring_is_simple(const std::vector<Point2d>& ring);

std::optional<OverlayPolygon> polygon_from_ring(const VertexRing& ring);
PolygonSet polygon_set_intersection(const PolygonSet& set, const OverlayPolygon& clip);
std::optional<PolygonSet> polygon_ring_union(const std::vector<VertexRing>& outlines);

// The region's outline: 256-gon for circles and ellipses, four corners for
// rectangles, the placed points of a polygon.
VertexRing region_outline(const RegionGeometry& g);
// True when the 256-point outline of an ellipse with semi-axes a and b
// about (cx, cy), turned any way, surely has a 32-bit shoelace area above
// 1e-8 and runs counter-clockwise, by a bound on the sum's rounding.
bool outline_surely_counter_clockwise(float cx, float cy, float a, float b);
// Union of the regions' outlines clipped to the bounds; none when a region
// or the bounds have no area.
std::optional<float> region_polygonized_union_area(const RegionList& regions,
                                                   const AxisBox& bounds);
// Area of the outline shrunk by `margin` minus the others grown by it.
std::optional<float> polygon_inset_difference_area(const VertexRing& outline,
                                                   const std::vector<VertexRing>& others,
                                                   float margin);

}  // namespace kelm::cg
