#pragma once
// Small planar point-list operations of the membrane builder: nesting of
// ring sets, the nearest outer-ring point, ellipse unit frames, in-plane
// spacings, concave-hull candidates and the sweep lists and polygonisations
// of region shapes. Single precision throughout, Å.

#include <cstdint>
#include <utility>
#include <vector>

#include "kelm/cg/geometry/regions.hpp"

namespace kelm::cg {

// Number of other rings (of three or more vertices) whose even-odd interior
// holds each ring's first vertex; 0 for an empty ring.
std::vector<std::uint64_t> ring_nesting_depths(const std::vector<VertexRing>& rings);
// Nearest point on the rings of even depth (ties keep the earlier ring); the
// query itself when there is none.
Point2f closest_outer_ring_point(const Point2f& q, const std::vector<VertexRing>& rings,
                                 const std::vector<std::uint64_t>& depths);

struct EllipseFrame {
  Point2f center{};
  float angle_deg = 0.0f;
  float a = 1.0f, b = 1.0f;  // semi-axes along the rotated x and y axes
};
// Polygons in the frame where the ellipse is the unit circle at the origin.
std::vector<VertexRing> ellipse_unit_frame_points(const std::vector<VertexRing>& polygons,
                                                  const EllipseFrame& e);
// Distance of each point to its nearest other point farther than 1e-5; points
// without one give no entry.
std::vector<float> nearest_in_plane_spacing(const std::vector<Point2f>& points);

struct HullWalkCandidate {
  std::uint64_t index = 0;
  float turn = 0.0f;  // radians in [0, 2π)
  float dist2 = 0.0f;
};
std::vector<HullWalkCandidate> hull_next_vertex_candidates(
    const std::vector<Point2f>& points, std::uint64_t current, std::uint64_t start,
    const std::vector<bool>& used, std::size_t hull_size, float radius, float heading);
std::vector<Point2f> hull_ring_points(const std::vector<std::uint64_t>& ring,
                                      const std::vector<Point2f>& points);

struct AxisRect {
  float x0 = 0.0f, x1 = 0.0f, y0 = 0.0f, y1 = 0.0f;
};
std::vector<float> region_rectangle_x_edges(const std::vector<AxisRect>& rects);
std::vector<std::pair<float, float>> region_rectangle_y_intervals_at(
    const std::vector<AxisRect>& rects, float x);
std::vector<Point2f> region_points_to_ellipse_frame(const std::vector<Point2f>& points,
                                                    const Point2f& center, float rx, float ry,
                                                    float angle_deg);
std::vector<Point2f> region_rectangle_corners_rotated(const std::vector<Point2f>& corners,
                                                      const Point2f& center, float angle_deg);
std::vector<Point2f> region_rectangle_corners_cos_sin(const std::vector<Point2f>& corners,
                                                      const Point2f& center, float c, float s);
// Steps k in [k_begin, k_end), t = k·2π/256.
std::vector<Point2f> region_ellipse_polygon_points(const Point2f& center, float rx, float ry,
                                                   float angle_deg, std::uint32_t k_begin,
                                                   std::uint32_t k_end);

}  // namespace kelm::cg
