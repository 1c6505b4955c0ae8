#pragma once
// Eigen-decomposition of a dense symmetric n x n matrix (row-major; only
// the lower triangle is read). Eigenvalues come in no promised order;
// column t of `vectors` (entry r * n + t) is a unit eigenvector of value t,
// its sign free. The solver converges to machine precision, which meets
// any relative tolerance `tol` >= 2^-52 a caller states. A matrix with a
// non-finite entry, or one the solver cannot finish, gives NaN values and
// vectors instead of a hang.

#include <cstddef>
#include <span>
#include <vector>

namespace sylo::engine {

struct SymmetricEigen {
  std::vector<double> values;
  std::vector<double> vectors;  // row-major n x n, eigenvectors in columns
};

SymmetricEigen symmetric_eigen(std::span<const double> matrix, std::size_t n,
                               double tol = 2.220446049250313e-16);

}  // namespace sylo::engine
