#pragma once
// Principal axes of a symmetric 3x3 tensor. The rotation between two
// directions lives in directions.hpp.

#include <array>

#include "sylo/core/directions.hpp"
#include "sylo/core/records.hpp"

namespace sylo::core {

struct PrincipalAxes {
  std::array<Vec3d, 3> axes{};     // unit eigenvectors, ascending by moment
  std::array<float, 3> moments{};  // eigenvalues, ascending
};

// Tensor [[ixx, ixy, ixz], [ixy, iyy, iyz], [ixz, iyz, izz]]. Axis signs are
// those of the decomposition. A tensor with a non-finite component yields
// NaN moments and axes.
PrincipalAxes principal_axes(double ixx, double iyy, double izz, double ixy, double ixz,
                             double iyz);

}  // namespace sylo::core
