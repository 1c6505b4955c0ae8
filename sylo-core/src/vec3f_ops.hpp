#pragma once
// Small single-precision vector helpers shared by the sources of this library.

#include "sylo/core/records.hpp"

namespace sylo::core::detail {

inline float dot(const Vec3f& a, const Vec3f& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

}  // namespace sylo::core::detail
