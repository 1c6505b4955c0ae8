#pragma once
// Eigen-decomposition of a dense symmetric n x n matrix by cyclic Jacobi
// rotations. Eigenvalues come in no particular order; column t of
// `vectors` (entry r * n + t) is a unit eigenvector of value t, its sign
// free. Sweeps stop when every off-diagonal entry is within `tol` times
// the largest absolute entry of the scaled matrix.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace sylo::engine {

struct SymmetricEigen {
  std::vector<double> values;
  std::vector<double> vectors;  // row-major n x n, eigenvectors in columns
};

inline SymmetricEigen symmetric_eigen(std::span<const double> matrix, std::size_t n, double tol) {
  SymmetricEigen out;
  std::vector<double> a(matrix.begin(), matrix.begin() + static_cast<std::ptrdiff_t>(n * n));
  out.vectors.assign(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) out.vectors[i * n + i] = 1.0;
  double scale = 0.0;
  for (const double x : a) scale = std::max(scale, std::abs(x));
  if (scale > 0.0 && std::isfinite(scale))
    for (double& x : a) x /= scale;
  else
    scale = scale > 0.0 ? scale : 1.0;
  auto& v = out.vectors;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0;
    for (std::size_t p = 0; p < n; ++p)
      for (std::size_t q = p + 1; q < n; ++q) off = std::max(off, std::abs(a[p * n + q]));
    if (!(off > tol)) break;
    for (std::size_t p = 0; p < n; ++p)
      for (std::size_t q = p + 1; q < n; ++q) {
        const double apq = a[p * n + q];
        if (apq == 0.0) continue;
        const double theta = (a[q * n + q] - a[p * n + p]) / (2.0 * apq);
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        for (std::size_t k = 0; k < n; ++k) {
          const double akp = a[k * n + p], akq = a[k * n + q];
          a[k * n + p] = c * akp - s * akq;
          a[k * n + q] = s * akp + c * akq;
        }
        for (std::size_t k = 0; k < n; ++k) {
          const double apk = a[p * n + k], aqk = a[q * n + k];
          a[p * n + k] = c * apk - s * aqk;
          a[q * n + k] = s * apk + c * aqk;
        }
        for (std::size_t k = 0; k < n; ++k) {
          const double vkp = v[k * n + p], vkq = v[k * n + q];
          v[k * n + p] = c * vkp - s * vkq;
          v[k * n + q] = s * vkp + c * vkq;
        }
      }
  }
  out.values.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.values[i] = a[i * n + i] * scale;
  return out;
}

}  // namespace sylo::engine
