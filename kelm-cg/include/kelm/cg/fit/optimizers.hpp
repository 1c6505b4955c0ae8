#pragma once
// The two optimisers of the bonded fits: a particle swarm with fuzzy
// self-tuning of every particle's coefficients, and Bayesian optimisation
// on a Gaussian-process surrogate; both checkpoint and resume their whole
// state, generator included.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelm/cg/records/optimization.hpp"
#include "kelm/cg/fit/random.hpp"
#include "kelm/cg/fit/settings.hpp"
#include "kelm/common/json.hpp"

namespace kelm::cg {

struct Particle {
  std::vector<double> position;
  std::vector<double> velocity;
  std::vector<double> personal_best;
  double current_value = 0.0;
  double personal_value = 0.0;
  std::uint64_t local_stall_iterations = 0;
  ParticleControls controls;
};

// value i clamped into bound i, for i below the shorter length.
void clamp_to_bounds(std::vector<double>& values, std::span<const ParameterBound> bounds);
// The candidates with one value per bound, clamped, at most `limit` of them.
std::vector<std::vector<double>> clamped_initial_candidates(
    std::span<const InitialCandidate> candidates, std::span<const ParameterBound> bounds,
    std::uint64_t limit);
// (personal_value, personal_best) of the particles with a finite value.
std::vector<std::pair<double, std::vector<double>>> finite_personal_bests(
    std::span<const Particle> swarm);
// The personal bests of the (at most four) lowest finite values.
std::vector<std::vector<double>> pso_elite_personal_bests(std::span<const Particle> swarm);
ParticleControls pso_fuzzy_adapt_controls(double worst, double global_value, double old_value,
                                          double new_value, double moved, double distance_to_best,
                                          double diagonal, const ParticleControls& base);
// Linear population decrease over the budget, lowest personal values kept.
void pso_shrink_population(std::vector<Particle>& swarm, std::size_t parameters,
                           std::uint64_t budget, std::uint64_t used);

// Swarm size: the given one, else floor(2 sqrt(P) + 10); at least 1, at
// most the budget.
std::uint64_t pso_swarm_size(std::optional<std::uint64_t> requested, std::size_t parameters,
                             std::uint64_t budget);
// Start-up evaluations of the Bayesian optimiser (at most the budget) and
// candidates scored per surrogate proposal.
std::uint64_t bo_startup_count(const BoSettings& settings, std::size_t parameters,
                               std::uint64_t budget);
std::uint64_t bo_candidate_count(const BoSettings& settings, std::size_t parameters);

// Ascending IEEE total order (NaNs of either sign at the ends).
bool total_order_less(double a, double b);

// ------------------------------------------------------------ checkpoints

struct PsoCheckpointState {
  std::vector<Particle> particles;
  std::vector<double> global_best;
  double global_value = 0.0;
  double worst_value = 0.0;
  std::vector<common::JsonValue> evaluations;
  std::uint64_t iterations_without_global_best = 0;
  OptimizerRng rng{std::array<std::uint32_t, 8>{}};
};

struct BoCheckpointState {
  std::vector<common::JsonValue> evaluations;
  std::vector<double> best_parameters;
  double best_value = 0.0;
  OptimizerRng rng{std::array<std::uint32_t, 8>{}};
};

common::JsonValue particle_value(const Particle& p);
// Saves replace the file atomically and never report: without a path
// nothing happens, and a state the reader could not take back (a
// non-finite number where it needs one) or a failed write leaves the
// previous file.
void pso_save_checkpoint(const std::optional<std::string>& path, std::uint64_t seed,
                         std::span<const ParameterBound> bounds, std::span<const Particle> swarm,
                         std::span<const double> global_best, double global_value,
                         double worst_value, std::span<const common::JsonValue> history,
                         std::uint64_t iterations_without_global_best, const OptimizerRng& rng);
void bo_save_checkpoint(const std::optional<std::string>& path,
                        std::span<const ParameterBound> bounds, std::string_view objective_name,
                        std::uint64_t seed, const BoSettings& settings,
                        std::span<const common::JsonValue> history,
                        std::span<const double> best_parameters, double best_value,
                        const OptimizerRng& rng);
// Nothing when the file is missing, does not read, or does not match the
// run (schema, seed, bounds; BO also acquisition, objective and evaluator
// signatures), or holds a vector whose length is not the bound count.
std::optional<PsoCheckpointState> pso_load_checkpoint(const std::string& path, std::uint64_t seed,
                                                      std::span<const ParameterBound> bounds);
std::optional<BoCheckpointState> bo_load_checkpoint(
    const std::string& path, bool logarithmic, std::uint64_t seed,
    std::span<const ParameterBound> bounds, std::string_view objective_name,
    const std::optional<std::string>& evaluator_signature);

// ------------------------------------------------------------- optimisers

OptimizerOutcome pso_run(std::span<const ParameterBound> bounds, CgObjective& objective,
                         std::span<const InitialCandidate> candidates,
                         std::uint64_t max_evaluations, std::uint64_t seed,
                         std::optional<std::uint64_t> swarm_size, const PsoSettings& settings);
OptimizerOutcome bo_run(std::span<const ParameterBound> bounds, CgObjective& objective,
                        std::span<const InitialCandidate> candidates, std::uint64_t max_evaluations,
                        const BoSettings& settings, std::string_view objective_name,
                        std::uint64_t seed);

class ParticleSwarmOptimizer final : public CgOptimizer {
 public:
  ParticleSwarmOptimizer(std::optional<std::uint64_t> swarm_size, PsoSettings settings,
                         std::uint64_t seed)
      : swarm_size_(swarm_size), settings_(std::move(settings)), seed_(seed) {}
  OptimizerOutcome run(std::span<const ParameterBound> bounds, CgObjective& objective,
                       std::span<const InitialCandidate> initial,
                       std::uint64_t max_evaluations) override {
    return pso_run(bounds, objective, initial, max_evaluations, seed_, swarm_size_, settings_);
  }

 private:
  std::optional<std::uint64_t> swarm_size_;
  PsoSettings settings_;
  std::uint64_t seed_;
};

class BayesianOptimizer final : public CgOptimizer {
 public:
  BayesianOptimizer(BoSettings settings, std::string objective_name, std::uint64_t seed)
      : settings_(std::move(settings)), objective_name_(std::move(objective_name)), seed_(seed) {}
  OptimizerOutcome run(std::span<const ParameterBound> bounds, CgObjective& objective,
                       std::span<const InitialCandidate> initial,
                       std::uint64_t max_evaluations) override {
    return bo_run(bounds, objective, initial, max_evaluations, settings_, objective_name_, seed_);
  }

 private:
  BoSettings settings_;
  std::string objective_name_;
  std::uint64_t seed_;
};

}  // namespace kelm::cg
