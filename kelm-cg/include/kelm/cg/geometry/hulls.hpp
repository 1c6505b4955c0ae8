#pragma once
// Boundary rings and areas of in-plane point clouds (projected protein beads):
// convex hull, simple polygon in the given order, k-nearest-neighbour concave
// hull, and the convex hull area plain or grown by a disc.

#include <cstdint>
#include <vector>

#include "kelm/cg/geometry/regions.hpp"

namespace kelm::cg {

struct HullCandidate {
  std::uint64_t index = 0;
  float distance_sq = 0.0f;
  float turn_key = 0.0f;
};

// Sorted by x then y (stable, NaN compares equal), dropping each point
// within 1e-5 on both axes of the last one kept.
std::vector<Point2f> sorted_distinct(const std::vector<Point2f>& points);
// Monotone chain over points sorted by x then y; counter-clockwise, no
// collinear vertices, starting at the first input point.
VertexRing convex_hull_ring(const std::vector<Point2f>& sorted_points);
// The points in their own order when they form a simple, non-degenerate ring.
std::optional<VertexRing> simple_polygon_ring(const std::vector<Point2f>& points);
// True when the edge from the chain's last point to `q` properly crosses the
// open chain; `closing` marks the edge back to the chain's first point.
bool edge_crosses_chain(const VertexRing& chain, const Point2f& q, bool closing);
// Concave hull by a k-nearest-neighbour walk; the convex hull when no k works.
VertexRing concave_hull_ring(const std::vector<Point2f>& points);
float convex_hull_area(const std::vector<Point2f>& points);
float dilated_convex_hull_area(const std::vector<Point2f>& points, float r);

}  // namespace kelm::cg

namespace kelm::cg {

// Alpha radius from the median nearest-neighbour spacing (at least 1).
float auto_alpha_radius(const std::vector<Point2f>& points);
// Outlines of the union of empty discs of radius `alpha`, counter-clockwise,
// largest area first; none for fewer than four points or a bad alpha.
std::optional<std::vector<VertexRing>> alpha_shape_rings(const std::vector<Point2f>& points,
                                                         float alpha);
// The smaller of the fullest alpha ring and a walk with steps up to 2·alpha,
// of those that hold every point.
std::optional<VertexRing> alpha_walk_ring(const std::vector<Point2f>& points, float alpha);
// Every point inside the ring or within 0.001 of an edge.
bool ring_holds_points(const VertexRing& ring, const std::vector<Point2f>& points);

}  // namespace kelm::cg
