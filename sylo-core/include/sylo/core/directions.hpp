#pragma once
// Turning vectors between directions (polymer building).

#include "sylo/core/records.hpp"

namespace sylo::core {

// v turned by the shortest rotation that carries direction a onto b. A
// direction of (near) zero length stands for the x axis; parallel directions
// leave v as it is, opposite ones give a half-turn about an axis normal to a.
Vec3f rotate_between_directions(const Vec3f& v, const Vec3f& a, const Vec3f& b);

}  // namespace sylo::core
