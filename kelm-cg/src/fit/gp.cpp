/*
 * Gaussian process regression with a Matérn 5/2 kernel, plus the expected improvement score for
 * minimisation. gp_fit standardises the values, picks length scales, factors the kernel matrix and
 * solves for alpha. gp_predict reuses all of that from the returned model and gives a mean and
 * standard deviation in the original units, the kind of pair expected_improvement scores. gp_fit
 * can return nothing, so its result must be checked before predicting.
 */
#include "kelm/cg/fit/gp.hpp"

#include <algorithm>
#include <cmath>

namespace kelm::cg {

namespace {

constexpr double kSqrt5 = 2.23606797749979;
constexpr double kInvSqrt2Pi = 0.3989422804014327;

}  // namespace

// Uses the population standard deviation of each coordinate, held to 0.05 to 1. Coordinates 0 and
// 1 give 0.5, while identical ones give 0.05 instead of zero. Every point needs at least as many
// coordinates as the first.
std::vector<double> gp_length_scales(std::span<const std::vector<double>> points) {
  if (points.empty()) return {};
  const std::size_t dims = points[0].size();
  const double n = static_cast<double>(points.size());
  std::vector<double> out(dims);
  for (std::size_t d = 0; d < dims; ++d) {
    double sum = 0.0;
    for (const auto& p : points) sum += p[d];
    const double mean = sum / n;
    double ss = 0.0;
    for (const auto& p : points) ss += (p[d] - mean) * (p[d] - mean);
    out[d] = std::clamp(std::sqrt(ss / n), 0.05, 1.0);
  }
  return out;
}

// Identical points give exactly 1, which is the prior variance gp_predict starts from. Coordinates
// beyond the shortest of the three spans are ignored.
double gp_kernel(std::span<const double> a, std::span<const double> b, std::span<const double> ls) {
  const std::size_t m = std::min({a.size(), b.size(), ls.size()});
  double r2 = 0.0;
  for (std::size_t d = 0; d < m; ++d) {
    const double t = (a[d] - b[d]) / std::max(ls[d], 1e-12);
    r2 += t * t;
  }
  const double s = kSqrt5 * std::sqrt(r2);
  return std::exp(-s) * (s + 1.0 + r2 * 5.0 / 3.0);
}

// Solves lower * x = rhs from the top row down, each row using the x values already found. Rows
// {2, 0} and {1, 1} with rhs {4, 5} give x = {2, 3}. The diagonal must be nonzero and rhs at least
// as long as lower.
std::vector<double> gp_forward_substitution(const std::vector<std::vector<double>>& lower,
                                            std::span<const double> rhs) {
  const std::size_t n = lower.size();
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    double s = rhs[i];
    const auto& row = lower[i];
    for (std::size_t j = 0; j < i; ++j) s -= row[j] * x[j];
    x[i] = s / row[i];
  }
  return x;
}

std::optional<GpSurrogate> gp_fit(std::span<const std::vector<double>> points,
                                  std::span<const double> values, double noise_variance) {
  const std::size_t n = points.size();
  if (values.size() != n || n < 2) return std::nullopt;
  GpSurrogate m;
  double sum = 0.0;
  for (double y : values) sum += y;
  m.y_mean = sum / static_cast<double>(n);
  double ss = 0.0;
  for (double y : values) ss += (y - m.y_mean) * (y - m.y_mean);
  m.y_std = std::sqrt(ss / static_cast<double>(n - 1));
  // Constant values have no spread; the floor avoids dividing by zero when they are standardised.
  if (m.y_std < 1e-12) m.y_std = 1e-12;
  // A value that is not a number leaves nothing to model.
  if (!std::isfinite(m.y_mean) || !std::isfinite(m.y_std)) return std::nullopt;
  std::vector<double> ys(n);
  for (std::size_t i = 0; i < n; ++i) ys[i] = (values[i] - m.y_mean) / m.y_std;
  m.length_scales = gp_length_scales(points);
  std::vector<std::vector<double>> k(n, std::vector<double>(n, 0.0));
  // Noise on the diagonal helps the factorisation succeed when points coincide and their kernel
  // rows are equal.
  const double noise = std::max(noise_variance, 1e-12);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j)
      k[i][j] = k[j][i] = gp_kernel(points[i], points[j], m.length_scales);
    k[i][i] += noise;
  }
  auto& l = m.cholesky;
  l.assign(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double v = k[i][j];
      for (std::size_t w = 0; w < j; ++w) v -= l[i][w] * l[j][w];
      if (j < i) {
        l[i][j] = v / l[j][j];
      } else {
        // The negated test also catches NaN. A pivot that is not positive means the matrix is not
        // numerically positive definite, so no model is returned.
        if (!(v > 0.0 && std::isfinite(v))) return std::nullopt;
        l[i][i] = std::sqrt(v);
      }
    }
  }
  const auto z = gp_forward_substitution(l, ys);
  m.alpha.assign(n, 0.0);
  // Back substitution with the transpose of l, hence the swapped indices. The loop form counts
  // from n - 1 down to 0 without wrapping the unsigned index.
  for (std::size_t ii = n; ii-- > 0;) {
    double s = z[ii];
    for (std::size_t kk = ii + 1; kk < n; ++kk) s -= l[kk][ii] * m.alpha[kk];
    m.alpha[ii] = s / l[ii][ii];
  }
  m.points.assign(points.begin(), points.end());
  return m;
}

std::pair<double, double> gp_predict(const GpSurrogate& m, std::span<const double> point) {
  const std::size_t n = m.points.size();
  std::vector<double> k(n);
  for (std::size_t i = 0; i < n; ++i) k[i] = gp_kernel(m.points[i], point, m.length_scales);
  double mu = 0.0;
  for (std::size_t i = 0; i < std::min(n, m.alpha.size()); ++i) mu += k[i] * m.alpha[i];
  const auto v = gp_forward_substitution(m.cholesky, k);
  // q is the share of the prior variance removed by the data. Rounding can push it past 1, so the
  // remainder is floored before the square root.
  double q = 0.0;
  for (double x : v) q += x * x;
  return {m.y_mean + mu * m.y_std, std::sqrt(std::max(1.0 - q, 1e-12)) * m.y_std};
}

double gp_normal_pdf(double z) { return kInvSqrt2Pi * std::exp(-z * z / 2.0); }

// Polynomial approximation for the upper half; negative z follows by symmetry as 1 - upper.
double gp_normal_cdf(double z) {
  if (z < -8.0) return 0.0;
  if (z > 8.0) return 1.0;
  const double a = std::fabs(z);
  const double t = 1.0 / (1.0 + 0.2316419 * a);
  const double p =
      ((((1.330274429 * t - 1.821255978) * t + 1.781477937) * t - 0.356563782) * t + 0.31938153) *
      t;
  const double upper = 1.0 - kInvSqrt2Pi * std::exp(-z * z / 2.0) * p;
  return z >= 0.0 ? upper : 1.0 - upper;
}

// Lower values are better here. With mean and y_best both 1 and sigma 1, z is 0 and the score is
// about 0.399.
double expected_improvement(double mean, double sigma, double y_best, bool logarithmic) {
  const double improvement = y_best - mean;
  double ei;
  if (sigma <= 1e-12 || std::isinf(sigma) || std::isnan(sigma)) {
    ei = improvement;
  } else {
    const double z = improvement / sigma;
    ei = gp_normal_pdf(z) * sigma + gp_normal_cdf(z) * improvement;
  }
  const double e = std::isnan(ei) ? 0.0 : std::max(ei, 0.0);
  if (!logarithmic) return e;
  if (e > 0.0 && std::isfinite(e)) return std::log(e);
  // Zero has no finite logarithm, so an improvement of zero or less scores log(1e-300), about
  // -690.8.
  return std::log(std::isnan(improvement) ? 1e-300 : std::max(improvement, 1e-300));
}

}  // namespace kelm::cg
