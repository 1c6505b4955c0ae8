#pragma once
// Leaflet region shapes (circle, ellipse, rectangle, polygon) and the point
// questions asked of them: containment, boundary distance, periodic wrap.

#include <array>
#include <optional>
#include <vector>

#include "kelm/common/json.hpp"

namespace kelm::cg {

using Point2f = std::array<float, 2>;

struct RegionGeometry {
  enum class Shape { Circle, Ellipse, Rectangle, Polygon };
  Shape shape = Shape::Circle;
  Point2f center_angstrom{};
  Point2f radius_angstrom{};  // circle: first value; ellipse: semi-axes
  Point2f size_angstrom{};    // rectangle: full width and height
  float rotate_degrees = 0.0f;
  std::vector<Point2f> points_angstrom;  // polygon
  std::optional<Point2f> scale_xy;
};

// The typed geometry of a read region value (tagged by "shape").
RegionGeometry region_geometry_from_value(const common::JsonValue& v);

// Polygon vertices after scale and rotation about their bounding-box centre.
std::vector<Point2f> region_polygon_vertices(const RegionGeometry& g);
bool point_in_ring_even_odd(const Point2f& p, const std::vector<Point2f>& ring);
float polygon_boundary_distance(const Point2f& p, const std::vector<Point2f>& ring);

bool region_contains_point(const RegionGeometry& g, const Point2f& p);
// The polygon branch of region_contains_point on an already placed outline.
bool polygon_outline_contains_point(const Point2f& p, const std::vector<Point2f>& ring);
float region_boundary_distance(const RegionGeometry& g, const Point2f& p);

struct AxisBox {
  float min_x = 0, max_x = 0, min_y = 0, max_y = 0;
};
struct InPlaneCell {
  bool present = false;
  Point2f origin{}, a{}, b{};
};
Point2f wrap_point_periodic(const Point2f& p, const AxisBox& box, bool px, bool py,
                            const InPlaneCell& cell);
std::vector<Point2f> region_periodic_images(const RegionGeometry& g, const Point2f& p,
                                            const AxisBox& box, bool px, bool py,
                                            const InPlaneCell& cell);
// How many periods of the leaflet box a region's bounding box spans along
// each in-plane axis (the oblique cell's a and b when it applies; 0 on an
// axis that is not periodic). The image search walks about that many shifts
// per axis, plus three.
std::array<float, 2> region_periodic_span(const RegionGeometry& g, const AxisBox& box, bool px,
                                          bool py, const InPlaneCell& cell);
Point2f region_nearest_boundary_image(const RegionGeometry& g, const Point2f& p, const AxisBox& box,
                                      bool px, bool py, const InPlaneCell& cell);

// Shape primitives. Rings are implicitly closed vertex lists.
using VertexRing = std::vector<Point2f>;

std::optional<AxisBox> region_bounding_box(const RegionGeometry& g);
std::optional<VertexRing> region_convex_polygon(const RegionGeometry& g);
std::optional<float> region_clipped_area(const RegionGeometry& g, const AxisBox& box);
VertexRing clip_polygon_by_convex(const VertexRing& subject, const VertexRing& clip);
float ring_area(const VertexRing& ring);
void ring_make_counter_clockwise(VertexRing& ring);
// Convexity of a vertex ring: at least 3 vertices and no turn (beyond 1e-5)
// against the sign of the first turn that counts.
bool ring_turns_one_way(const VertexRing& ring);
bool ring_inside_box(const VertexRing& ring, const AxisBox& box);
std::optional<AxisBox> ring_as_axis_aligned_box(const VertexRing& ring);
VertexRing box_ring(const AxisBox& box);
bool segments_cross(const Point2f& p1, const Point2f& p2, const Point2f& q1, const Point2f& q2);
bool ring_self_crossing(const VertexRing& ring);

// Outline routines.
Point2f polygon_nearest_boundary_point(const Point2f& p, const VertexRing& ring);
Point2f polygon_pull_point_inside(const Point2f& p, const VertexRing& ring);
Point2f polygon_point_with_clearance(const Point2f& p, const VertexRing& ring, float clearance);
VertexRing polygon_clip_half_plane(const VertexRing& ring, const Point2f& a, const Point2f& b);
std::optional<float> axis_aligned_rectangle_inset_area(const VertexRing& ring, float margin);

// Ring containment, distance and inset tests.
bool point_in_ring(const Point2f& p, const VertexRing& ring);
bool point_in_ring_with_clearance(const VertexRing& ring, float clearance, const Point2f& p,
                                  float radius);
bool point_in_ring_set(const std::vector<VertexRing>& rings, float clearance, const Point2f& p,
                       float radius);
float segment_distance(const Point2f& p1, const Point2f& p2, const Point2f& q1, const Point2f& q2);
float ring_distance(const VertexRing& a, const VertexRing& b);
float ring_perimeter(const VertexRing& ring);
std::optional<float> ring_min_nonadjacent_edge_distance(const VertexRing& ring);
// No turn (beyond 1e-5) against the first kept turn's sign.
bool ring_is_convex(const VertexRing& ring);
std::optional<VertexRing> convex_ring_inset(const VertexRing& ring, float d);
std::optional<float> ring_inset_area_estimate(const VertexRing& ring, float d);

}  // namespace kelm::cg
