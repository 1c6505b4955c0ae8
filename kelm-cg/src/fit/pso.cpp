/*
 * Minimises an objective with a particle swarm inside box bounds, under a fixed budget of
 * evaluations. pso_run starts or resumes a swarm, then for each generation moves the particles,
 * evaluates them as one batch, and scores the results in order, updating the best and worst values
 * as it goes. Between generations the swarm may shrink, and particles that stall may be restarted.
 * Each scored result goes into the history, whose length is the count of budget used. The random
 * draws form one sequence that checkpoints save, so adding or reordering a draw changes the
 * results for a given seed.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "kelm/cg/fit/optimizers.hpp"
#include "records.hpp"
#include "../base/cg_helpers.hpp"

namespace kelm::cg {

using common::JsonObject;
using common::JsonValue;

namespace {

using detail::kInf;

std::uint64_t saturating_u64(double x) {
  // Written as a negation so that NaN gives 0 too. Casting a value outside the integer range is
  // undefined, hence both guards.
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

double distance(std::span<const double> a, std::span<const double> b) {
  const std::size_t n = std::min(a.size(), b.size());
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(s);
}

}  // namespace

std::uint64_t pso_swarm_size(std::optional<std::uint64_t> requested, std::size_t parameters,
                             std::uint64_t budget) {
  // Nine parameters give 2 * 3 + 10 = 16 particles by default. The size is at least 1 and at most
  // the budget, so the first generation cannot overrun it.
  const std::uint64_t n =
      requested
          ? *requested
          : saturating_u64(std::floor(2.0 * std::sqrt(static_cast<double>(parameters)) + 10.0));
  return std::min(std::max<std::uint64_t>(n, 1), std::max<std::uint64_t>(budget, 1));
}

bool total_order_less(double a, double b) {
  auto key = [](double x) {
    // Flipping all but the sign bit of negative numbers makes integer order equal numeric order.
    // NaN thereby gets a fixed place, after infinity if its sign bit is clear, which
    // std::stable_sort needs: plain < on NaN is no valid ordering.
    auto i = std::bit_cast<std::int64_t>(x);
    return i ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(i >> 63) >> 1);
  };
  return key(a) < key(b);
}

// Shared by both optimisers: the record of one scored candidate.
JsonValue scored_record(std::uint64_t id, std::vector<double> candidate,
                        std::span<const ParameterBound> bounds, double value, std::uint64_t seed,
                        std::string phase, const ObjectiveEvaluation& eval) {
  JsonValue rec =
      completed_evaluation_record(id, std::move(candidate), bounds, value, seed, std::move(phase));
  auto& obj = std::get<JsonObject>(rec.storage());
  if (!eval.metrics.empty()) {
    JsonObject metrics;
    auto m = eval.metrics;
    m["objective"] = value;
    for (const auto& [k, v] : m) metrics.emplace_back(k, JsonValue(v));
    for (auto& [k, v] : obj)
      if (k == "metrics") v = JsonValue(std::move(metrics));
  }
  // The record is built as a completed one, so just the other outcomes need their status put in.
  if (eval.status.outcome != EvaluationOutcome::Completed)
    for (auto& [k, v] : obj)
      if (k == "status") v = evaluation_status_value(eval.status);
  return rec;
}

// The argument order matters: with the bound first, std::max returns the lower bound for a NaN
// value, so NaN does not get through.
void clamp_to_bounds(std::vector<double>& values, std::span<const ParameterBound> bounds) {
  const std::size_t n = std::min(values.size(), bounds.size());
  for (std::size_t i = 0; i < n; ++i)
    values[i] = std::min(bounds[i].max, std::max(bounds[i].min, values[i]));
}

std::vector<std::vector<double>> clamped_initial_candidates(
    std::span<const InitialCandidate> candidates, std::span<const ParameterBound> bounds,
    std::uint64_t limit) {
  std::vector<std::vector<double>> out;
  for (const auto& c : candidates) {
    if (out.size() >= limit) break;
    // Candidates of the wrong length are skipped without counting towards the limit.
    if (c.values.size() != bounds.size()) continue;
    auto v = c.values;
    clamp_to_bounds(v, bounds);
    out.push_back(std::move(v));
  }
  return out;
}

// Leaves out particles whose best is still infinite, as it is after a restart until they are
// scored again.
std::vector<std::pair<double, std::vector<double>>> finite_personal_bests(
    std::span<const Particle> swarm) {
  std::vector<std::pair<double, std::vector<double>>> out;
  for (const auto& p : swarm)
    if (std::isfinite(p.personal_value)) out.emplace_back(p.personal_value, p.personal_best);
  return out;
}

std::vector<std::vector<double>> pso_elite_personal_bests(std::span<const Particle> swarm) {
  auto pairs = finite_personal_bests(swarm);
  // Being stable, the sort leaves equal values in swarm order, so which four are kept is
  // reproducible.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return total_order_less(a.first, b.first); });
  std::vector<std::vector<double>> out;
  for (std::size_t i = 0; i < pairs.size() && i < 4; ++i) out.push_back(std::move(pairs[i].second));
  return out;
}

// Picks a particle's controls by fuzzy rules. The change in value, scaled by the move's length,
// gives the degrees worse, same and better; the distance to the global best gives zero, near and
// far. Each control is the average of its rule table weighted by these degrees. Without a move, or
// with an empty box, base is returned.
ParticleControls pso_fuzzy_adapt_controls(double worst, double g, double f_old, double f_new,
                                          double moved, double dist, double diagonal,
                                          const ParticleControls& base) {
  if (moved <= 0.0 || diagonal <= 0.0) return base;
  // Capping at worst keeps the infinite old value of a restarted particle out of the sum. With
  // worst 10, best 0, a drop from 8 to 4 and a move of half the diagonal, phi is 0.5 * -4 / 10 =
  // -0.2: better 0.2, same 0.8.
  double phi = (moved / diagonal) * (std::fmin(worst, f_new) - std::fmin(worst, f_old)) /
               std::max(std::fabs(worst - g), 1e-12);
  phi = std::clamp(phi, -1.0, 1.0);
  const double delta = std::clamp(dist / diagonal, 0.0, 1.0);
  const double worse = (phi > 0.0 && phi < 1.0) ? phi : (phi >= 1.0 ? 1.0 : 0.0);
  const double same = (phi > -1.0 && phi < 1.0) ? 1.0 - std::fabs(phi) : 0.0;
  const double better = (phi > -1.0 && phi < 0.0) ? -phi : (phi <= -1.0 ? 1.0 : 0.0);
  const double zero = delta <= 0.2 ? 1.0 : (delta < 0.4 ? (0.4 - delta) / 0.2 : 0.0);
  double near = 0.0;
  if (delta > 0.2 && delta < 0.4)
    near = (delta - 0.2) / 0.2;
  else if (delta == 0.4)
    near = 1.0;
  else if (delta > 0.4 && delta < 0.6)
    near = (0.6 - delta) / 0.19999999999999996;
  const double far = (delta > 0.4 && delta < 0.6) ? (delta - 0.4) / 0.19999999999999996
                                                  : (delta >= 0.6 ? 1.0 : 0.0);
  const double m[6] = {worse, same, better, zero, near, far};
  double total = 0.0;
  for (double x : m) total += x;
  if (total <= 1e-12) return base;
  auto rule = [&](const double(&r)[6]) {
    double s = 0.0;
    for (int i = 0; i < 6; ++i) s += m[i] * r[i];
    return s / total;
  };
  // Each table follows the order of m: worse, same, better, zero, near, far. With better 0.2, same
  // 0.8, zero 0.5 and near 0.5, inertia is (0.4 + 0.2 + 0.15 + 0.25) / 2 = 0.5.
  static constexpr double kInertia[6] = {0.3, 0.5, 1.0, 0.3, 0.5, 0.3};
  static constexpr double kCognitive[6] = {1.5, 1.5, 3.0, 1.5, 1.5, 1.5};
  static constexpr double kSocial[6] = {3.0, 2.0, 1.0, 2.0, 1.0, 2.0};
  static constexpr double kMaxVel[6] = {0.2, 0.15, 0.15, 0.1, 0.15, 0.1};
  static constexpr double kMinVel[6] = {0.01, 0.0, 0.0, 0.001, 0.001, 0.001};
  return {rule(kInertia), rule(kCognitive), rule(kSocial), rule(kMaxVel), rule(kMinVel)};
}

void pso_shrink_population(std::vector<Particle>& swarm, std::size_t parameters,
                           std::uint64_t budget, std::uint64_t used) {
  if (swarm.size() < 2) return;
  const double p = static_cast<double>(parameters);
  const std::uint64_t small = saturating_u64(std::floor(2.0 * std::sqrt(p) + 10.0));
  const std::uint64_t big = saturating_u64(std::round(std::log(std::max(p, 2.0)) * std::sqrt(p)));
  // The size falls in a straight line from n0 to floor_size as the budget is used. For 100
  // parameters these are 46 and 30, so with a budget of 1046 and 546 used the target is 46 - 16 *
  // 500 / 1000 = 38. With few parameters both are equal and the target stays constant.
  const std::uint64_t n0 = std::max(small, big);
  const std::uint64_t floor_size = std::max<std::uint64_t>(small, 1);
  std::uint64_t target = n0, cap = budget;
  if (budget > n0 && used > n0) {
    const double t = static_cast<double>(n0) +
                     (static_cast<double>(floor_size) - static_cast<double>(n0)) *
                         static_cast<double>(used - n0) / static_cast<double>(budget - n0);
    target = std::max(saturating_u64(std::round(t)), floor_size);
    // There is no use for more particles than evaluations left.
    cap = budget - used;
  }
  const std::uint64_t size =
      std::max<std::uint64_t>(1, std::min(std::max<std::uint64_t>(cap, 1), target));
  if (swarm.size() <= size) return;
  // Sorting by personal best makes resize drop the worst; restarted particles, still infinite, go
  // first. The check above means resize cannot grow the swarm.
  std::stable_sort(swarm.begin(), swarm.end(), [](const Particle& a, const Particle& b) {
    return total_order_less(a.personal_value, b.personal_value);
  });
  swarm.resize(size);
}

OptimizerOutcome pso_run(std::span<const ParameterBound> bounds, CgObjective& objective,
                         std::span<const InitialCandidate> candidates, std::uint64_t budget,
                         std::uint64_t seed, std::optional<std::uint64_t> swarm_size,
                         const PsoSettings& s) {
  budget = std::max<std::uint64_t>(budget, 1);
  OptimizerRng rng = chacha_rng_from_seed(seed);
  const std::size_t dims = bounds.size();
  const std::uint64_t n = pso_swarm_size(swarm_size, dims, budget);
  const auto guesses = clamped_initial_candidates(candidates, bounds, n);
  std::vector<double> width(dims);
  double diag2 = 0.0;
  for (std::size_t d = 0; d < dims; ++d) {
    const double w = std::fabs(bounds[d].max - bounds[d].min);
    // A width of 0 freezes the dimension, because its velocity limit becomes 0 too.
    width[d] = std::isnan(w) ? 0.0 : std::max(w, 0.0);
    diag2 += width[d] * width[d];
  }
  const double diagonal = std::max(std::sqrt(diag2), 1e-12);

  std::vector<Particle> swarm;
  std::vector<double> gbest(dims);
  for (std::size_t d = 0; d < dims; ++d) gbest[d] = (bounds[d].min + bounds[d].max) / 2.0;
  double gval = kInf, worst = -kInf;
  std::vector<JsonValue> history;
  history.reserve(budget);
  std::uint64_t stalled_generations = 0, last_checkpoint = 0;
  bool improved = false;

  // The value of one result with the worst and best as they stand; the
  // global best and the record follow, the worst value last.
  auto failure_value = [&] {
    if (!std::isfinite(worst)) return 1e12;
    return 10.0 * std::fabs(std::fmax(worst, gval));
  };
  auto value_of = [&](const ObjectiveEvaluation& e) {
    return (e.objective && std::isfinite(*e.objective)) ? *e.objective : failure_value();
  };
  auto account = [&](const std::vector<double>& position, double v, const ObjectiveEvaluation& e) {
    // Strict, so on a tie the earlier position stays the best.
    if (gval > v) {
      gbest = position;
      gval = v;
      improved = true;
    }
    history.push_back(scored_record(history.size(), position, bounds, v, seed, "pso", e));
    worst = std::fmax(worst, v);
  };
  bool converged = false;
  // Saves before it moves history away, so a caller has to return its result at once.
  auto finish = [&] {
    pso_save_checkpoint(s.checkpoint_path, seed, bounds, swarm, gbest, gval, worst, history,
                        stalled_generations, rng);
    return OptimizerOutcome{gbest, gval, std::move(history), converged};
  };

  bool resumed = false;
  if (s.checkpoint_path && s.resume_from_checkpoint) {
    // When no state comes back, the run starts afresh below. The generator is restored along with
    // the swarm, so the draws carry on where they stopped.
    if (auto st = pso_load_checkpoint(*s.checkpoint_path, seed, bounds)) {
      swarm = std::move(st->particles);
      gbest = std::move(st->global_best);
      gval = st->global_value;
      worst = st->worst_value;
      history = std::move(st->evaluations);
      history.reserve(budget);
      stalled_generations = st->iterations_without_global_best;
      rng = st->rng;
      last_checkpoint = history.size();
      resumed = true;
      if (history.size() >= budget) return finish();
    }
  }
  if (!resumed) {
    std::vector<std::vector<double>> positions;
    positions.reserve(n);
    // The guesses take the first places and use no draws; random positions fill the rest.
    for (std::uint64_t i = 0; i < n; ++i)
      positions.push_back(i < guesses.size() ? guesses[i] : sample_uniform_in_bounds(bounds, rng));
    const auto results = objective.evaluate_batch(positions);
    for (std::size_t i = 0; i < positions.size() && i < results.size(); ++i) {
      const double v = value_of(results[i]);
      swarm.push_back({positions[i], std::vector<double>(dims, 0.0), positions[i], v, v, 0,
                       s.initial_controls});
      account(positions[i], v, results[i]);
      if (history.size() >= budget) return finish();
    }
    stalled_generations = 0;
    last_checkpoint = history.size();
  }

  while (history.size() < budget) {
    // In the last generation just the first m particles move, as many as the budget still allows.
    const std::size_t m = std::min<std::uint64_t>(budget - history.size(), swarm.size());
    // An empty swarm would make no progress and the loop would not end.
    if (m == 0) break;
    const auto elite = pso_elite_personal_bests(swarm);
    std::vector<std::vector<double>> batch, old_positions;
    std::vector<double> old_values;
    batch.reserve(m);
    for (std::size_t i = 0; i < m; ++i) {
      Particle& p = swarm[i];
      // A restart needs enough budget left to pay off: with 90 of 100 used and a limit of 20
      // stalled iterations, none happens.
      if (s.reboot_stalled_particles &&
          history.size() + s.reboot_after_local_stall_iterations < budget &&
          p.local_stall_iterations >= s.reboot_after_local_stall_iterations) {
        if (s.recombine && !elite.empty()) {
          // Looks for the best elite position that differs from the particle's own best, as mixing
          // with itself would bring nothing new; if all are equal, the first is used.
          const std::vector<double>* partner = &elite[0];
          for (const auto& e : elite) {
            bool differs = e.size() != p.personal_best.size();
            for (std::size_t d = 0; !differs && d < e.size(); ++d)
              differs = !(e[d] == p.personal_best[d]);
            if (differs) {
              partner = &e;
              break;
            }
          }
          p.position = pso_recombine_position(p.position, *partner, bounds, rng);
        } else {
          p.position = sample_uniform_in_bounds(bounds, rng);
        }
        p.velocity.assign(p.position.size(), 0.0);
        p.personal_best = p.position;
        // Infinite values make the next finite score the new personal best.
        p.current_value = p.personal_value = kInf;
        p.local_stall_iterations = 0;
        p.controls = s.initial_controls;
      }
      // Taken after a possible restart, so the distance moved is measured from the new start.
      old_positions.push_back(p.position);
      old_values.push_back(p.current_value);
      const auto& c = p.controls;
      for (std::size_t d = 0; d < dims && d < p.position.size(); ++d) {
        const double r1 = unit_draw(rng);
        const double r2 = unit_draw(rng);
        const double x = p.position[d];
        // gbest does not change in this loop, so the whole batch steers towards the best of the
        // previous generation.
        double v = (p.personal_best[d] - x) * (c.cognitive * r1) + c.inertia * p.velocity[d] +
                   (gbest[d] - x) * (c.social * r2);
        const double vmax = c.max_velocity_fraction * width[d];
        if (vmax <= 0.0) {
          v = 0.0;
        } else {
          v = std::clamp(v, -vmax, vmax);
          const double vmin = c.min_velocity_fraction * width[d];
          // Lifts a speed that is too low to the minimum and keeps its direction; a standstill
          // counts as positive.
          if (vmin > 0.0 && std::fabs(v) < vmin) v = (v >= 0.0 ? 1.0 : -1.0) * std::min(vmin, vmax);
        }
        p.velocity[d] = v;
        double moved = x + v;
        // An overshoot is put back inside by a random part of the step: with max 10, v = 2 and a
        // draw of 0.25 the position is 9.5. The clamp below catches a step longer than the box.
        if (moved > bounds[d].max)
          moved = bounds[d].max - unit_draw(rng) * v;
        else if (moved < bounds[d].min)
          moved = bounds[d].min - unit_draw(rng) * v;
        p.position[d] = std::min(bounds[d].max, std::max(bounds[d].min, moved));
      }
      batch.push_back(p.position);
    }
    const auto results = objective.evaluate_batch(batch);
    improved = false;
    for (std::size_t i = 0; i < m && i < results.size(); ++i) {
      Particle& p = swarm[i];
      const double v = value_of(results[i]);
      p.current_value = v;
      const double moved = distance(old_positions[i], p.position);
      // Earlier results of this batch may already have changed gbest and gval, so the result order
      // matters. The controls are tuned before account takes in this particle's value.
      const double dist = distance(p.position, gbest);
      const double worst_after = std::fmax(worst, v);
      if (s.fuzzy_self_tuning) {
        const auto f = pso_fuzzy_adapt_controls(worst_after, gval, old_values[i], v, moved, dist,
                                                diagonal, s.initial_controls);
        const auto& b = s.initial_controls;
        // A control whose switch is off goes back to its initial value.
        p.controls = {
            s.fuzzy_adapt_inertia ? f.inertia : b.inertia,
            s.fuzzy_adapt_cognitive ? f.cognitive : b.cognitive,
            s.fuzzy_adapt_social ? f.social : b.social,
            s.fuzzy_adapt_max_velocity ? f.max_velocity_fraction : b.max_velocity_fraction,
            s.fuzzy_adapt_min_velocity ? f.min_velocity_fraction : b.min_velocity_fraction};
      }
      if (p.personal_value > v) {
        p.personal_value = v;
        p.personal_best = p.position;
        p.local_stall_iterations = 0;
      } else {
        ++p.local_stall_iterations;
      }
      account(p.position, v, results[i]);
      if (history.size() >= budget) return finish();
    }
    // Has to wait until the results are handled, since sorting breaks the link between swarm[i]
    // and results[i].
    if (s.linear_population_decrease) pso_shrink_population(swarm, dims, budget, history.size());
    if (improved) {
      stalled_generations = 0;
    } else if (++stalled_generations >= s.max_iterations_without_global_best) {
      converged = true;
      break;
    }
    // An interval of 0 turns off these saves; finish still calls the save at the end.
    if (s.checkpoint_path && s.checkpoint_interval_evaluations > 0 &&
        history.size() - last_checkpoint >= s.checkpoint_interval_evaluations) {
      pso_save_checkpoint(s.checkpoint_path, seed, bounds, swarm, gbest, gval, worst, history,
                          stalled_generations, rng);
      last_checkpoint = history.size();
    }
  }
  return finish();
}

}  // namespace kelm::cg
