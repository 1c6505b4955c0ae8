#pragma once
// Records of the parameter fitting: bounds, evaluation status and records,
// the optimisation report, particle controls and named candidates, with
// the normalisation of parameter vectors by their bounds.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/common/json.hpp"
#include "kelm/common/json_record.hpp"

namespace kelm::cg {

struct ParameterBound {
  std::string name;
  double min = 0.0;
  double max = 0.0;
};

extern const common::JsonRecordSpec kParameterBoundSpec;
extern const common::JsonTaggedSpec kEvaluationStatusSpec;
extern const common::JsonRecordSpec kEvaluationRecordSpec;
extern const common::JsonRecordSpec kOptimizationReportSpec;
extern const common::JsonRecordSpec kParticleControlsSpec;
extern const common::JsonRecordSpec kNamedParameterSpec;
extern const common::JsonRecordSpec kNamedCandidateSpec;

// Values mapped to [0, 1] by their bounds; values past the last bound are
// dropped. A degenerate bound maps values above its minimum to 1, others to 0.
std::vector<double> normalize_parameters(std::span<const double> values,
                                         std::span<const ParameterBound> bounds);

common::JsonValue parameter_bound_value(const ParameterBound& b);

// The record of a completed evaluation: objective and the single metric
// "objective" equal to `value`, status completed, no surrogate figures.
common::JsonValue completed_evaluation_record(std::uint64_t id, std::vector<double> parameters,
                                              std::span<const ParameterBound> bounds, double value,
                                              std::uint64_t seed, std::optional<std::string> phase);

// `best_parameters` as written: one [name, value] pair per parameter.
common::JsonValue best_parameters_value(std::span<const std::pair<std::string, double>> best);

// How one evaluation ended; the three failures carry a reason.
enum class EvaluationOutcome : std::uint8_t {
  Completed,
  FailedSimulation,
  FailedExtraction,
  TimedOut,
  InvalidParameters
};

struct EvaluationStatus {
  EvaluationOutcome outcome = EvaluationOutcome::Completed;
  std::string reason;  // failures only
};

// The status object as written and read by kEvaluationStatusSpec.
common::JsonValue evaluation_status_value(const EvaluationStatus& s);

// The answer of an objective or external evaluator for one candidate.
struct ObjectiveEvaluation {
  std::optional<double> objective;  // lower is better
  EvaluationStatus status;
  std::map<std::string, double> metrics;
};

// Objective v, status completed, the single metric "objective" equal to v.
ObjectiveEvaluation completed_objective_evaluation(double value);

struct NamedParameter {
  std::string name;
  double value = 0.0;
  double normalized_value = 0.0;
  double min = 0.0;
  double max = 0.0;
};

struct NamedCandidate {
  std::vector<double> parameters;
  std::vector<double> normalized_parameters;
  std::vector<NamedParameter> named_parameters;  // one per bound
};

// A labelled start point, values in bound order.
struct InitialCandidate {
  std::string label;
  std::vector<double> values;
};

// The status of an optimising fit whose best evaluation is its first (the
// start point) or betters the first's objective by less than 1 % of it,
// and the code of the warning a run gives for it.
inline constexpr std::string_view kFitNotImproved = "not_improved";
inline constexpr std::string_view kFitNotImprovedCode = "kelm_cg.fit_not_improved";

struct OptimizerOutcome {
  std::vector<double> best_parameters;
  double best_value = 0.0;
  std::vector<common::JsonValue> evaluations;  // EvaluationRecord values, in evaluation order
  // The optimiser stopped by its own rule (the swarm's generations without
  // a new global best), not because the budget ran out.
  bool converged = false;
};

// Scores raw parameter vectors. Never fails: a candidate that cannot be
// scored comes back with a failure status.
class CgObjective {
 public:
  virtual ~CgObjective() = default;
  virtual ObjectiveEvaluation evaluate(std::span<const double> values) = 0;
  // One answer per candidate, each equal to `evaluate` of it, scored in list order.
  virtual std::vector<ObjectiveEvaluation> evaluate_batch(
      std::span<const std::vector<double>> candidates);
};

// A consumer-provided evaluator that sees parameters by name.
class CgNamedEvaluator {
 public:
  virtual ~CgNamedEvaluator() = default;
  virtual ObjectiveEvaluation evaluate(const NamedCandidate& candidate) = 0;
  virtual std::vector<ObjectiveEvaluation> evaluate_batch(
      std::span<const NamedCandidate> candidates);
};

// Searches the bounded parameter space within `max_evaluations` (at least 1)
// scorings of the lent objective; failed evaluations stay in the history.
class CgOptimizer {
 public:
  virtual ~CgOptimizer() = default;
  virtual OptimizerOutcome run(std::span<const ParameterBound> bounds, CgObjective& objective,
                               std::span<const InitialCandidate> initial,
                               std::uint64_t max_evaluations) = 0;
};

}  // namespace kelm::cg
