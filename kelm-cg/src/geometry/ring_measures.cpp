/*
 * Measures a closed ring's signed area and the torsion angle over four points, both in double
 * precision, and gives degenerate input a fixed value instead of an error.
 */
#include "kelm/cg/geometry/ring_measures.hpp"
#include "sylo/core/vec3.hpp"

#include <cmath>

namespace kelm::cg {

double closed_ring_signed_area(const std::vector<Point2d>& ring) {
  const std::size_t n = ring.size();
  if (n < 3) return 0.0;
  // The last point must repeat the first exactly. Counter-clockwise rings come out positive.
  if (!(ring.front()[0] == ring.back()[0] && ring.front()[1] == ring.back()[1])) return 0.0;
  // Shifting by the first point keeps far-off rings precise.
  const double sx = ring[0][0], sy = ring[0][1];
  double sum = 0.0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double x0 = ring[i][0] - sx, y0 = ring[i][1] - sy;
    const double x1 = ring[i + 1][0] - sx, y1 = ring[i + 1][1] - sy;
    sum += x0 * y1 - x1 * y0;
  }
  return sum * 0.5;
}

namespace {
using sylo::core::vec3::cross;
using sylo::core::vec3::dot;
using sylo::core::vec3::sub;
Point3d reject(const Point3d& v, const Point3d& u) {
  const double t = dot(v, u);
  return {v[0] - t * u[0], v[1] - t * u[1], v[2] - t * u[2]};
}
}  // namespace

double dihedral_angle_degrees(const Point3d& p0, const Point3d& p1, const Point3d& p2,
                              const Point3d& p3) {
  const Point3d b = sub(p2, p1);
  const double len = std::sqrt(dot(b, b));
  // With p1 and p2 coinciding there is no axis to turn about, so 180 is returned instead of
  // dividing by zero.
  if (len <= 2.220446049250313e-16) return 180.0;
  const Point3d u{b[0] / len, b[1] / len, b[2] / len};
  const Point3d v = reject(sub(p0, p1), u);
  const Point3d w = reject(sub(p3, p2), u);
  return std::atan2(dot(cross(u, v), w), dot(v, w)) * 57.29577951308232;
}

}  // namespace kelm::cg
