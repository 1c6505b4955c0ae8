#pragma once
// Settings of the bonded fits: what every fitting mode reads, and the
// particle-swarm and Bayesian-optimisation settings derived from the
// request's pso and bo blocks with their defaults.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kelm/cg/records/optimization.hpp"
#include "kelm/common/json.hpp"

namespace kelm::cg {

struct FittingSettings {
  std::string method = "bayesian_optimization";  // "pso" or "bayesian_optimization"
  std::string objective = "bonded_parameter_parity";
  std::uint64_t max_evaluations = 1;
  std::uint64_t seed = 0;
  std::optional<std::uint64_t> swarm_size;
  std::optional<common::JsonValue> pso;  // read PsoTuningRequest block
  std::optional<common::JsonValue> bo;   // read BoTuningRequest block
  std::map<std::string, double> initial_parameters;
  // Folder that relative checkpoint paths resolve against (empty: as given).
  std::string out_dir;
};

struct ParticleControls {
  double inertia = 0.65;
  double cognitive = 1.4;
  double social = 1.4;
  double max_velocity_fraction = 1.0;
  double min_velocity_fraction = 0.0;
  friend bool operator==(const ParticleControls&, const ParticleControls&) = default;
};

struct PsoSettings {
  std::optional<std::string> checkpoint_path;
  ParticleControls initial_controls;
  std::uint64_t max_iterations_without_global_best = 6;
  std::uint64_t reboot_after_local_stall_iterations = 30;
  std::uint64_t checkpoint_interval_evaluations = 0;  // 0: not set
  double discrete_probability_dilation_alpha = 8.0;
  bool fuzzy_self_tuning = true;
  bool reboot_stalled_particles = false;
  bool recombine = false;
  bool linear_population_decrease = false;
  bool resume_from_checkpoint = false;
  bool discrete_probability_dilation = false;
  bool fuzzy_adapt_inertia = true;
  bool fuzzy_adapt_cognitive = true;
  bool fuzzy_adapt_social = true;
  bool fuzzy_adapt_min_velocity = true;
  bool fuzzy_adapt_max_velocity = true;
};

enum class BoFailureHandling : std::uint8_t { Penalize, Exclude, Constraint };

// The request's failure fields reduced to one policy: "exclude" and
// "exclude_from_gp_but_keep_in_history" exclude, "constraint" and
// "model_as_constraint_later" constrain (both drop the penalty), anything
// else penalises with the given penalty.
struct BoFailurePolicy {
  BoFailureHandling handling = BoFailureHandling::Penalize;
  std::optional<double> penalty;
};
BoFailurePolicy cg_bo_failure_policy(std::optional<std::string_view> failure_handling,
                                     std::optional<double> penalty);
// Its request text: "penalize", "exclude_from_gp_but_keep_in_history", "model_as_constraint_later".
std::string_view bo_failure_policy_name(BoFailureHandling handling);

struct BoSettings {
  std::optional<std::uint64_t> n_startup_trials;
  std::optional<std::uint64_t> n_candidates;
  double noise_variance = 1e-6;
  std::uint64_t max_points = 128;
  std::uint64_t keep_best = 32;
  std::uint64_t keep_recent = 48;
  std::uint64_t keep_diverse = 48;
  std::uint64_t checkpoint_interval_evaluations = 1;
  bool logarithmic_acquisition = true;
  bool resume_from_checkpoint = false;
  BoFailurePolicy failure;
  std::optional<std::string> checkpoint_path;
  std::optional<std::string> evaluator_signature;
};

// From the read request blocks (null or absent: all defaults).
PsoSettings pso_settings_from_request(const common::JsonValue* block);
BoSettings bo_settings_from_request(const common::JsonValue* block);

}  // namespace kelm::cg
