#pragma once
// Single-precision 3-vector products of the CG geometry code: the shared
// products plus the length.

#include <array>
#include <cmath>

#include "sylo/core/vec3.hpp"

namespace kelm::cg::detail {

using Vec3 = std::array<float, 3>;

using sylo::core::vec3::cross;
using sylo::core::vec3::dot;
inline float norm(const Vec3& a) { return std::sqrt(dot(a, a)); }

}  // namespace kelm::cg::detail
