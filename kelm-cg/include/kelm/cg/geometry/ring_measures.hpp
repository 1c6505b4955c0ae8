#pragma once
// Signed area of an explicitly closed ring and the dihedral angle of four
// points, in double precision.

#include <array>
#include <vector>

namespace kelm::cg {

using Point2d = std::array<double, 2>;
using Point3d = std::array<double, 3>;

// Positive for a counter-clockwise ring. The ring must repeat its first point
// at the end; an open ring (or fewer than three points) gives 0.
double closed_ring_signed_area(const std::vector<Point2d>& ring);

// Angle of p0-p1-p2-p3 about the axis p1->p2, in (-180, 180]; 180 when p1 and
// p2 coincide.
double dihedral_angle_degrees(const Point3d& p0, const Point3d& p1, const Point3d& p2,
                              const Point3d& p3);

}  // namespace kelm::cg
