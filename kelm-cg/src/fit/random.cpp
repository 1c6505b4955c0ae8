/*
 * Draws random numbers and builds parameter points from them. Randomness comes from the generator
 * the caller passes by reference, one 64-bit word per scalar, so adding or reordering a draw
 * changes every later value for the same seed.
 */
#include "kelm/cg/fit/random.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kelm::cg {

OptimizerRng chacha_rng_from_seed(std::uint64_t seed) {
  return common::ChaCha12::from_seed_u64(seed);
}

// Keeps the top 53 bits, the precision of a double, so the result lies in [0, 1) and never reaches
// 1.
double unit_draw(OptimizerRng& rng) {
  return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
}

double interval_draw(OptimizerRng& rng, double a, double b) {
  constexpr double kMaxRand = 0.9999999999999998;  // 1 - 2^-52
  // Dividing by the largest fraction lets the top draw reach b; the loop then shrinks the scale
  // until rounding cannot carry it past b.
  double s = (b - a) / kMaxRand;
  while (a + s * kMaxRand > b) s = std::nextafter(s, -INFINITY);
  const std::uint64_t x = rng.next_u64();
  // The 52 random bits become the mantissa of a double in [1, 2).
  const double m = std::bit_cast<double>((x >> 12) | 0x3FF0000000000000ULL);
  return a + (m - 1.0) * s;
}

std::vector<double> sample_uniform_in_bounds(std::span<const ParameterBound> bounds,
                                             OptimizerRng& rng) {
  std::vector<double> out;
  out.reserve(bounds.size());
  for (const auto& b : bounds) out.push_back(interval_draw(rng, b.min, b.max));
  return out;
}

std::vector<double> collect_perturbed_unit_point(std::span<const double> point, OptimizerRng& rng) {
  std::vector<double> out;
  out.reserve(point.size());
  for (double u : point) out.push_back(std::clamp(u + interval_draw(rng, -0.15, 0.15), 0.0, 1.0));
  return out;
}

std::vector<double> bo_random_unit_point(std::size_t parameters, OptimizerRng& rng) {
  std::vector<double> out(parameters);
  for (double& u : out) u = unit_draw(rng);
  return out;
}

std::vector<double> lhs_startup_point(std::span<const ParameterBound> bounds, std::uint64_t id,
                                      std::uint64_t count, OptimizerRng& rng) {
  const std::uint64_t n = std::max<std::uint64_t>(count, 1);
  std::vector<double> out;
  out.reserve(bounds.size());
  for (std::size_t d = 0; d < bounds.size(); ++d) {
    const double u = unit_draw(rng);
    // For a fixed d, ids 0 to n-1 each land in a different stratum. With n = 4, id = 2 and d = 1
    // the stratum is 5 % 4 = 1, and u = 0.5 gives 0.375 of the range.
    const auto stratum = static_cast<double>((id + 3 * static_cast<std::uint64_t>(d)) % n);
    out.push_back(bounds[d].min +
                  (bounds[d].max - bounds[d].min) * ((u + stratum) / static_cast<double>(n)));
  }
  return out;
}

std::vector<double> pso_blend_resample(std::span<const double> x, std::span<const double> y,
                                       std::span<const ParameterBound> bounds, double e,
                                       OptimizerRng& rng) {
  const std::size_t n = std::min({x.size(), y.size(), bounds.size()});
  std::vector<double> out;
  out.reserve(n);
  for (std::size_t d = 0; d < n; ++d) {
    const double u = unit_draw(rng);
    // The window is as wide as the gap from x to y and centred at x + e * half. For x = 0, y = 1,
    // e = 0.5 it runs from -0.25 to 0.75; e = 1 gives exactly x to y.
    const double half = (y[d] - x[d]) * 0.5;
    const double lo = x[d] - (1.0 - e) * half;
    const double hi = (e + 1.0) * half + x[d];
    out.push_back(std::clamp(lo + u * (hi - lo), bounds[d].min, bounds[d].max));
  }
  return out;
}

}  // namespace kelm::cg
