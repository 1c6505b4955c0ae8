#pragma once
// Exact areas of a disc or a rotated ellipse clipped by a rectangle, and of
// a disc clipped by a polygon; integrals in double, results in float.

#include <array>
#include <vector>

#include "kelm/cg/geometry/regions.hpp"

namespace kelm::cg {

// Rectangles are x_min, x_max, y_min, y_max.
using Rect4f = std::array<float, 4>;

float circle_rectangle_intersection_area(float cx, float cy, float r, const Rect4f& rect);
float circle_polygon_intersection_area(float cx, float cy, float r,
                                       const std::vector<Point2f>& polygon);
float ellipse_rectangle_intersection_area(float cx, float cy, float rx, float ry,
                                          float theta_degrees, const Rect4f& rect);

}  // namespace kelm::cg
