/*
 * Adds two shortcuts for the union of ellipses. One takes ellipses whose bounding boxes do not
 * overlap and sums their areas; the other takes ellipses of equal tilt and axis ratio, maps them
 * to circles and lets circle_union_area measure those. An empty optional tells the caller that the
 * list does not fit.
 */
#include "kelm/cg/geometry/ellipse_union.hpp"

#include <cmath>

#include "kelm/cg/geometry/circle_union.hpp"
#include "membrane_math.hpp"

namespace kelm::cg {
namespace {
using detail::kPi;

// An ellipse looks the same after half a turn, so 190 compares as 10 and -10 as 170.
float wrap180(float x) {
  float w = std::fmod(x, 180.0f);
  if (w < 0.0f) w += 180.0f;
  return w;
}

}  // namespace

std::optional<float> region_try_disjoint_ellipse_union_area(
    const std::vector<const RegionGeometry*>& regions, const Rect4f& box) {
  std::vector<AxisBox> bounds;
  bool inside = true;
  for (const RegionGeometry* g : regions) {
    if (g->shape != RegionGeometry::Shape::Ellipse) return std::nullopt;
    const auto b = region_bounding_box(*g);
    if (!b) return std::nullopt;
    bounds.push_back(*b);
    inside = inside && box[0] <= b->min_x && b->max_x <= box[1] && box[2] <= b->min_y &&
             b->max_y <= box[3];
  }
  if (regions.empty()) return 0.0f;
  for (std::size_t j = 0; j < bounds.size(); ++j)
    for (std::size_t k = j + 1; k < bounds.size(); ++k) {
      const AxisBox &a = bounds[j], &b = bounds[k];
      // Boxes that only share an edge pass. Overlapping boxes decline even if the ellipses
      // themselves stay apart.
      if (!(b.min_x >= a.max_x || b.min_y >= a.max_y || a.min_x >= b.max_x || a.min_y >= b.max_y))
        return std::nullopt;
    }
  float area = 0.0f;
  for (const RegionGeometry* g : regions) {
    const float rx = g->radius_angstrom[0], ry = g->radius_angstrom[1];
    area += inside
                ? kPi * rx * ry
                : ellipse_rectangle_intersection_area(g->center_angstrom[0], g->center_angstrom[1],
                                                      rx, ry, g->rotate_degrees, box);
  }
  return area;
}

std::optional<float> region_try_similar_oriented_ellipse_union_area(
    const std::vector<const RegionGeometry*>& regions, const Rect4f& box) {
  if (regions.size() > 64) return std::nullopt;
  std::vector<const RegionGeometry*> counted;
  for (const RegionGeometry* g : regions) {
    if (g->shape != RegionGeometry::Shape::Ellipse) return std::nullopt;
    if (!(g->radius_angstrom[0] > 0.0f) || !(g->radius_angstrom[1] > 0.0f)) continue;
    const auto b = region_bounding_box(*g);
    if (!b) return std::nullopt;
    const float lo_x = std::max(b->min_x, box[0]), hi_x = std::min(b->max_x, box[1]);
    const float lo_y = std::max(b->min_y, box[2]), hi_y = std::min(b->max_y, box[3]);
    if (!(hi_x > lo_x && hi_y > lo_y)) return std::nullopt;
    // Each ellipse has to lie wholly in the box, because the mapping to circles below does not
    // carry the box along.
    if (lo_x != b->min_x || hi_x != b->max_x || lo_y != b->min_y || hi_y != b->max_y)
      return std::nullopt;
    counted.push_back(g);
  }
  if (counted.empty()) return 0.0f;
  const float theta0 = wrap180(counted.front()->rotate_degrees);
  const float rho0 = counted.front()->radius_angstrom[0] / counted.front()->radius_angstrom[1];
  for (std::size_t i = 1; i < counted.size(); ++i) {
    const float delta = wrap180(wrap180(counted[i]->rotate_degrees) - theta0);
    const float rho = counted[i]->radius_angstrom[0] / counted[i]->radius_angstrom[1];
    // Angles are compared around the half turn: a difference of 179.5 counts as 0.5.
    if (std::min(std::fabs(delta), 180.0f - std::fabs(delta)) > 1e-5f) return std::nullopt;
    if (std::fabs(rho - rho0) > 1e-6f) return std::nullopt;
  }
  // Turning back by theta0 and dividing x by the ratio makes circles. Radii 4 and 2 give a circle
  // of radius 2 with area 4π, and the final factor 2 restores 8π.
  const float psi = -theta0 * 0.017453292f;
  const float c = std::cos(psi), s = std::sin(psi);
  std::vector<Circle> circles;
  for (const RegionGeometry* g : counted) {
    const float rho = g->radius_angstrom[0] / g->radius_angstrom[1];
    const float cx = g->center_angstrom[0], cy = g->center_angstrom[1];
    circles.push_back({(c * cx - s * cy) / rho, c * cy + s * cx, g->radius_angstrom[1]});
  }
  return rho0 * circle_union_area(circles);
}

}  // namespace kelm::cg
