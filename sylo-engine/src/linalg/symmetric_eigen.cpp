// Symmetric eigen-decomposition over Eigen's self-adjoint solver
// (Householder tridiagonalisation, implicit QR with Wilkinson shifts).
#include "sylo/engine/linalg/symmetric_eigen.hpp"

#include <cmath>
#include <limits>

#include <Eigen/Eigenvalues>

namespace sylo::engine {

SymmetricEigen symmetric_eigen(std::span<const double> matrix, std::size_t n, double) {
  SymmetricEigen out;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  bool finite = true;
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c <= r; ++c) finite = finite && std::isfinite(matrix[r * n + c]);
  if (!finite) {
    out.values.assign(n, nan);
    out.vectors.assign(n * n, nan);
    return out;
  }
  const auto dim = static_cast<Eigen::Index>(n);
  using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const Eigen::Map<const RowMajor> a(matrix.data(), dim, dim);
  // The solver scales by the largest entry itself; it reads the lower triangle.
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(a, Eigen::ComputeEigenvectors);
  if (solver.info() != Eigen::Success) {
    out.values.assign(n, nan);
    out.vectors.assign(n * n, nan);
    return out;
  }
  out.values.assign(solver.eigenvalues().data(), solver.eigenvalues().data() + n);
  out.vectors.resize(n * n);
  Eigen::Map<RowMajor>(out.vectors.data(), dim, dim) = solver.eigenvectors();
  return out;
}

}  // namespace sylo::engine
