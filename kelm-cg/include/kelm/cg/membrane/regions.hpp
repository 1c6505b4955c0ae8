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
float region_boundary_distance(const RegionGeometry& g, const Point2f& p);

struct AxisBox {
    float min_x = 0, max_x = 0, min_y = 0, max_y = 0;
};
struct InPlaneCell {
    bool present = false;
    Point2f origin{}, a{}, b{};
};
Point2f wrap_point_periodic(const Point2f& p, const AxisBox& box, bool px, bool py, const InPlaneCell& cell);

}  // namespace kelm::cg
