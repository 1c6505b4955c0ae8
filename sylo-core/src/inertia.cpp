/*
 * Diagonalises a symmetric 3x3 tensor, given as six doubles, with Eigen and returns its unit axes
 * and moments in ascending order of moment, or NaN throughout if an input is not finite or the
 * solver fails.
 */
#include "sylo/core/inertia.hpp"

#include <cmath>
#include <limits>

#include <Eigen/Eigenvalues>

namespace sylo::core {

PrincipalAxes principal_axes(double ixx, double iyy, double izz, double ixy, double ixz,
                             double iyz) {
  PrincipalAxes out;
  const double in[6] = {ixx, iyy, izz, ixy, ixz, iyz};
  bool finite = true;
  for (double x : in) finite = finite && std::isfinite(x);

  Eigen::Matrix3d m;
  m << ixx, ixy, ixz, ixy, iyy, iyz, ixz, iyz, izz;
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver;
  if (finite) solver.compute(m, Eigen::ComputeEigenvectors);
  // The finite test comes first: info() may not be asked of a solver that has not run compute().
  if (!finite || solver.info() != Eigen::Success) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (auto& a : out.axes) a = {nan, nan, nan};
    out.moments.fill(std::numeric_limits<float>::quiet_NaN());
    return out;
  }

  const auto& vals = solver.eigenvalues();
  const auto& vecs = solver.eigenvectors();
  // Stable insertion sort by eigenvalue: equal values keep their order.
  int order[3] = {0, 1, 2};
  // Eigenvalues 3, 1, 2 give the order 1, 2, 0.
  for (int i = 1; i < 3; ++i)
    for (int j = i; j > 0 && vals[order[j]] < vals[order[j - 1]]; --j)
      std::swap(order[j], order[j - 1]);
  for (int i = 0; i < 3; ++i) {
    const int c = order[i];
    out.axes[i] = {vecs(0, c), vecs(1, c), vecs(2, c)};
    out.moments[i] = static_cast<float>(vals[c]);
  }
  return out;
}

}  // namespace sylo::core
