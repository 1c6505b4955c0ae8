#pragma once
// Gaussian-process surrogate of the Bayesian optimiser (Matern 5/2, unit
// amplitude in standardised units, fixed length scales from the spread of
// the points) and its expected-improvement acquisition. Hand-written in a
// fixed order so that runs repeat bit for bit.

#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kelm::cg {

struct GpSurrogate {
  std::vector<std::vector<double>> points;
  std::vector<double> alpha;
  std::vector<std::vector<double>> cholesky;  // lower triangle, zeros above
  std::vector<double> length_scales;
  double y_mean = 0.0;
  double y_std = 1.0;
};

// Population spread of every dimension clamped to [0.05, 1].
std::vector<double> gp_length_scales(std::span<const std::vector<double>> points);
double gp_kernel(std::span<const double> a, std::span<const double> b,
                 std::span<const double> length_scales);
std::vector<double> gp_forward_substitution(const std::vector<std::vector<double>>& lower,
                                            std::span<const double> rhs);
// None when fewer than two points, sizes differ, or a pivot is not a
// positive finite number.
std::optional<GpSurrogate> gp_fit(std::span<const std::vector<double>> points,
                                  std::span<const double> values, double noise_variance);
// (mean, standard deviation) in the units of the training values.
std::pair<double, double> gp_predict(const GpSurrogate& model, std::span<const double> point);

// Standard normal density and the Abramowitz-Stegun 26.2.17 distribution.
double gp_normal_pdf(double z);
double gp_normal_cdf(double z);
// Expected improvement below y_best (plain, floored at 0) or its logarithm.
double expected_improvement(double mean, double sigma, double y_best, bool logarithmic);

}  // namespace kelm::cg
