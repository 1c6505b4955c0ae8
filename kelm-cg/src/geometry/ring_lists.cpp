/*
 * Small stateless helpers for plane geometry over rings, rectangles, ellipses and point lists.
 * ring_nesting_depths and closest_outer_ring_point form a pair: the depths from the first tell the
 * second which rings to pass over. The ellipse helpers either move points into a frame where the
 * ellipse is the unit circle, or sample its outline. Angles named in degrees are turned into
 * radians here, while the heading of hull_next_vertex_candidates is already in radians.
 */
#include "kelm/cg/geometry/ring_lists.hpp"
#include "membrane_math.hpp"

#include <cmath>

namespace kelm::cg {

namespace {

using detail::kDegToRad;
using detail::kTwoPi;

bool contains_even_odd(const VertexRing& ring, float px, float py) {
  bool inside = false;
  const std::size_t n = ring.size();
  for (std::size_t l = 0; l < n; ++l) {
    const auto& cur = ring[l];
    const auto& prev = ring[l == 0 ? n - 1 : l - 1];
    // Each edge is half-open in y, so a ray passing through a shared vertex is not counted twice.
    // The first test also keeps horizontal edges away from the division by prev[1] - cur[1].
    if ((py < cur[1]) != (py < prev[1]) &&
        px < (py - cur[1]) * (prev[0] - cur[0]) / (prev[1] - cur[1]) + cur[0])
      inside = !inside;
  }
  return inside;
}

}  // namespace

std::vector<std::uint64_t> ring_nesting_depths(const std::vector<VertexRing>& rings) {
  std::vector<std::uint64_t> depths(rings.size(), 0);
  for (std::size_t j = 0; j < rings.size(); ++j) {
    if (rings[j].empty()) continue;
    // One vertex stands for the whole ring, which holds only while rings do not cross. Three
    // nested squares, outermost first, give depths 0, 1 and 2.
    const auto [px, py] = rings[j].front();
    for (std::size_t k = 0; k < rings.size(); ++k)
      if (k != j && rings[k].size() >= 3 && contains_even_odd(rings[k], px, py)) ++depths[j];
  }
  return depths;
}

Point2f closest_outer_ring_point(const Point2f& q, const std::vector<VertexRing>& rings,
                                 const std::vector<std::uint64_t>& depths) {
  Point2f best = q;
  float best_d = 0.0f;
  bool any = false;
  for (std::size_t i = 0; i < rings.size(); ++i) {
    // Odd depth marks a hole. A ring with no entry in depths counts as outer, and if no ring
    // qualifies q itself is returned.
    if (i < depths.size() && depths[i] % 2 == 1) continue;
    const Point2f p = polygon_nearest_boundary_point(q, rings[i]);
    const float d = (p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]);
    if (!any || d < best_d) best = p, best_d = d, any = true;
  }
  return best;
}

std::vector<VertexRing> ellipse_unit_frame_points(const std::vector<VertexRing>& polygons,
                                                  const EllipseFrame& e) {
  // Turning by the negative angle lines the ellipse axes up with x and y. With centre (0,0), angle
  // 90 and a = 2, the point (0,2) becomes (1,0). Both e.a and e.b must be nonzero.
  const float phi = -e.angle_deg * kDegToRad;
  const float c = std::cos(phi), s = std::sin(phi);
  std::vector<VertexRing> out;
  out.reserve(polygons.size());
  for (const auto& poly : polygons) {
    VertexRing r;
    r.reserve(poly.size());
    for (const auto& [x, y] : poly) {
      const float dx = x - e.center[0], dy = y - e.center[1];
      r.push_back({(dx * c - dy * s) / e.a, (dx * s + dy * c) / e.b});
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<float> nearest_in_plane_spacing(const std::vector<Point2f>& points) {
  std::vector<float> out;
  for (std::size_t i = 0; i < points.size(); ++i) {
    float best = 0.0f;
    bool any = false;
    for (std::size_t j = 0; j < points.size(); ++j) {
      if (j == i) continue;
      const float dy = points[i][1] - points[j][1], dx = points[i][0] - points[j][0];
      const float d = std::sqrt(dy * dy + dx * dx);
      // Points within 1e-5 of each other count as duplicates and are passed over. A point with no
      // neighbour farther than that adds nothing, so indices of the result need not match the
      // input.
      if (d > 1e-5f && (!any || d < best)) best = d, any = true;
    }
    if (any) out.push_back(best);
  }
  return out;
}

std::vector<HullWalkCandidate> hull_next_vertex_candidates(
    const std::vector<Point2f>& points, std::uint64_t current, std::uint64_t start,
    const std::vector<bool>& used, std::size_t hull_size, float radius, float heading) {
  std::vector<HullWalkCandidate> out;
  if (current >= points.size()) return out;
  const auto& p = points[current];
  const float reach = (2.0f * radius) * (2.0f * radius) + 0.00001f;
  for (std::uint64_t i = 0; i < points.size(); ++i) {
    if (i == current) continue;
    const bool is_used = i < used.size() && used[i];
    // The start may be revisited once the hull has more than two vertices, which is what lets the
    // walk close.
    if (is_used && !(i == start && hull_size > 2)) continue;
    const float dx = points[i][0] - p[0], dy = points[i][1] - p[1];
    const float d2 = dy * dy + dx * dx;
    if (!(d2 <= reach)) continue;
    // Clockwise turn from the heading, wrapped to be non-negative: heading 0 with a neighbour
    // straight up gives -pi/2, stored as 3pi/2.
    float turn = std::fmod(heading - std::atan2(dy, dx), kTwoPi);
    if (turn < 0.0f) turn += kTwoPi;
    out.push_back({i, turn, d2});
  }
  return out;
}

std::vector<Point2f> hull_ring_points(const std::vector<std::uint64_t>& ring,
                                      const std::vector<Point2f>& points) {
  std::vector<Point2f> out;
  out.reserve(ring.size());
  for (const auto i : ring)
    if (i < points.size()) out.push_back(points[i]);
  return out;
}

std::vector<float> region_rectangle_x_edges(const std::vector<AxisRect>& rects) {
  std::vector<float> out;
  out.reserve(2 * rects.size());
  for (const auto& r : rects) {
    out.push_back(r.x0);
    out.push_back(r.x1);
  }
  return out;
}

std::vector<std::pair<float, float>> region_rectangle_y_intervals_at(
    const std::vector<AxisRect>& rects, float x) {
  std::vector<std::pair<float, float>> out;
  // Both ends are inclusive, so an x on an edge shared by two rectangles yields both intervals;
  // they are neither merged nor sorted.
  for (const auto& r : rects)
    if (r.x0 <= x && x <= r.x1) out.emplace_back(r.y0, r.y1);
  return out;
}

std::vector<Point2f> region_points_to_ellipse_frame(const std::vector<Point2f>& points,
                                                    const Point2f& center, float rx, float ry,
                                                    float angle_deg) {
  const float a = (-angle_deg) * kDegToRad;
  const float c = std::cos(a), s = std::sin(a);
  std::vector<Point2f> out;
  out.reserve(points.size());
  for (const auto& [x, y] : points) {
    const float dx = x - center[0], dy = y - center[1];
    out.push_back({(dx * c - dy * s) / rx, (dy * c + dx * s) / ry});
  }
  return out;
}

std::vector<Point2f> region_rectangle_corners_cos_sin(const std::vector<Point2f>& corners,
                                                      const Point2f& center, float c, float s) {
  std::vector<Point2f> out;
  out.reserve(corners.size());
  for (const auto& [x, y] : corners)
    out.push_back({c * x + center[0] - s * y, c * y + (s * x + center[1])});
  return out;
}

std::vector<Point2f> region_rectangle_corners_rotated(const std::vector<Point2f>& corners,
                                                      const Point2f& center, float angle_deg) {
  const float a = angle_deg * kDegToRad;
  return region_rectangle_corners_cos_sin(corners, center, std::cos(a), std::sin(a));
}

std::vector<Point2f> region_ellipse_polygon_points(const Point2f& center, float rx, float ry,
                                                   float angle_deg, std::uint32_t k_begin,
                                                   std::uint32_t k_end) {
  const float a = angle_deg * kDegToRad;
  const float c = std::cos(a), s = std::sin(a);
  std::vector<Point2f> out;
  for (std::uint32_t k = k_begin; k < k_end; ++k) {
    // 0.00390625 is 1/256, so k from 0 up to but not including 256 goes once round without
    // repeating the first point, and k = 64 is a quarter turn.
    const float t = static_cast<float>(k) * kTwoPi * 0.00390625f;
    const float ct = std::cos(t), st = std::sin(t);
    out.push_back({center[0] + c * rx * ct - s * ry * st, center[1] + c * ry * st + s * rx * ct});
  }
  return out;
}

}  // namespace kelm::cg
