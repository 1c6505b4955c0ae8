#pragma once
// Draws of the optimisers from their one ChaCha12 generator, and the
// samplers built on them. Every draw takes one 64-bit output.

#include <cstdint>
#include <span>
#include <vector>

#include "kelm/cg/records/optimization.hpp"
#include "kelm/common/chacha.hpp"

namespace kelm::cg {

using OptimizerRng = common::ChaCha12;

OptimizerRng chacha_rng_from_seed(std::uint64_t seed);
// [0, 1): the top 53 bits of one output.
double unit_draw(OptimizerRng& rng);
// [a, b] for finite a <= b; a == b gives a and still takes one output.
double interval_draw(OptimizerRng& rng, double a, double b);

// One interval draw per bound, in bound order.
std::vector<double> sample_uniform_in_bounds(std::span<const ParameterBound> bounds,
                                             OptimizerRng& rng);
// Per coordinate: plus a draw on [-0.15, 0.15], clamped to [0, 1].
std::vector<double> collect_perturbed_unit_point(std::span<const double> point, OptimizerRng& rng);
// One unit draw per parameter.
std::vector<double> bo_random_unit_point(std::size_t parameters, OptimizerRng& rng);
// Start-up point `id` of `count`: stratum (id + 3 d) mod count of each
// parameter d, one unit draw inside it.
std::vector<double> lhs_startup_point(std::span<const ParameterBound> bounds, std::uint64_t id,
                                      std::uint64_t count, OptimizerRng& rng);
// Restart of a stalled particle between its position and a guide: per
// coordinate a unit draw on [x - (1 - e) h, x + (1 + e) h], h = (y - x) / 2,
// clamped into the bound.
std::vector<double> pso_blend_resample(std::span<const double> x, std::span<const double> y,
                                       std::span<const ParameterBound> bounds, double e,
                                       OptimizerRng& rng);
inline std::vector<double> pso_recombine_position(std::span<const double> x,
                                                  std::span<const double> partner,
                                                  std::span<const ParameterBound> bounds,
                                                  OptimizerRng& rng) {
  return pso_blend_resample(x, partner, bounds, 4.0 / 3.0, rng);
}

}  // namespace kelm::cg
