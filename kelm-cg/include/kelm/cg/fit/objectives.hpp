#pragma once
// Objectives of the bonded fits: distance of the parameters from direct
// statistics values, earth mover's distance between candidate and
// reference distributions, the comparison of two target sets, structural
// metric scoring (Rg, SASA), and the named-candidate records an external
// evaluator sees.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/cg/records/optimization.hpp"
#include "kelm/cg/fit/targets.hpp"

namespace kelm::cg {

// ------------------------------------------------------------ statistics

class StatisticsObjective final : public CgObjective {
 public:
  StatisticsObjective(std::vector<double> targets, std::vector<ParameterBound> bounds)
      : targets_(std::move(targets)), bounds_(std::move(bounds)) {}
  ObjectiveEvaluation evaluate(std::span<const double> values) override;
  const std::vector<double>& targets() const { return targets_; }

 private:
  std::vector<double> targets_;
  std::vector<ParameterBound> bounds_;
};

// ----------------------------------------------------------- distributions

struct TargetComparisonTerm {
  std::vector<std::uint64_t> beads;
  std::vector<std::vector<std::uint64_t>> members;
  double emd = 0.0;
  ReferenceTargetKind kind = ReferenceTargetKind::Bond;
};

struct TargetComparisonOptions {
  double bonds_to_angles_factor = 500.0;
  bool use_l2 = true;
};

struct TargetSetComparison {
  std::vector<TargetComparisonTerm> terms;
  double bonds_to_angles_factor = 500.0;
  bool use_l2 = true;
  double total = 0.0, constraints_bonds = 0.0, constraints = 0.0, bonds = 0.0, angles = 0.0,
         dihedrals = 0.0;
  double raw_total = 0.0, raw_constraints = 0.0, raw_bonds = 0.0, raw_angles = 0.0,
         raw_dihedrals = 0.0;
};

// Candidate grids needing more bins than this are not built (the target
// then scores +inf): crafted edges must not cause a huge allocation.
inline constexpr std::uint64_t kMaxCandidateBins = std::uint64_t{1} << 24;

// The distribution a candidate value and force constant imply, on the
// reference target's own grid.
ReferenceDistributionTarget candidate_target_distribution(const ReferenceDistributionTarget& target,
                                                          double value,
                                                          std::optional<double> force_constant);
// Model distributions of the bond targets, centred on the values the
// cursor still holds (advanced one per target), else on their means.
std::vector<ReferenceDistributionTarget> model_bond_targets(
    std::span<const ReferenceDistributionTarget> targets, std::span<const double>& cursor);
double target_emd(const ReferenceDistributionTarget& reference,
                  const ReferenceDistributionTarget& candidate);
double match_and_score_targets(std::span<const ReferenceDistributionTarget> reference,
                               std::span<const ReferenceDistributionTarget> candidate,
                               std::vector<TargetComparisonTerm>& terms);
TargetSetComparison compare_target_sets(const ReferenceTargetSet& reference,
                                        const ReferenceTargetSet& candidate,
                                        TargetComparisonOptions options = {});
ObjectiveEvaluation bonded_emd_objective_terms(const TargetSetComparison& comparison);
// The candidate set a parameter vector implies (one value per constraint,
// value and force constant per other target; missing values: the means).
ReferenceTargetSet candidate_distributions(const ReferenceTargetSet& reference,
                                           std::span<const double> values);
// The distribution objective of a parameter vector: the EMD comparison of
// its candidate set, plus the width terms ("bonds_width", "angles_width",
// "dihedrals_width"): |candidate width - reference std| per term, bonds
// scaled as their EMDs, aggregated per kind and added to the objective.
ObjectiveEvaluation distribution_objective_evaluate(const ReferenceTargetSet& reference,
                                                    std::span<const double> values);

class DistributionObjective final : public CgObjective {
 public:
  explicit DistributionObjective(ReferenceTargetSet targets);
  ObjectiveEvaluation evaluate(std::span<const double> values) override;
  const ReferenceTargetSet& targets() const { return targets_; }

 private:
  ReferenceTargetSet targets_;
  std::vector<std::size_t>
      match_[4];  // per list: the candidate each reference target is scored against
  std::vector<std::vector<double>> probabilities_;  // scratch, reused between evaluations
  std::vector<double> samples_, edges_, model_widths_;
};

// --------------------------------------------------------- named records

std::vector<NamedParameter> collect_named_parameters(std::span<const ParameterBound> bounds,
                                                     std::span<const double> values,
                                                     std::span<const double> normalized);
NamedCandidate build_candidate_record(std::span<const double> values,
                                      std::span<const ParameterBound> bounds);
std::vector<NamedCandidate> collect_candidate_records(std::span<const std::vector<double>> values,
                                                      std::span<const ParameterBound> bounds);
common::JsonValue named_candidate_value(const NamedCandidate& c);

// The objective of the external-evaluator mode: raw vectors become named
// candidates for a borrowed evaluator; batches stay one batch call.
class NamedEvaluatorObjective final : public CgObjective {
 public:
  NamedEvaluatorObjective(std::vector<ParameterBound> bounds, CgNamedEvaluator& evaluator)
      : bounds_(std::move(bounds)), evaluator_(evaluator) {}
  ObjectiveEvaluation evaluate(std::span<const double> values) override;
  std::vector<ObjectiveEvaluation> evaluate_batch(
      std::span<const std::vector<double>> candidates) override;

 private:
  std::vector<ParameterBound> bounds_;
  CgNamedEvaluator& evaluator_;
};

// ------------------------------------------------------ structural metrics

struct MetricScoringSettings {
  double rg_weight = 1.0;
  double sasa_weight = 1.0;
  double missing_metric_penalty = 1000000.0;
  bool require_rg = false;
  bool require_sasa = false;
};

// From a read `metric_scoring` request block (null or absent: defaults).
MetricScoringSettings metric_scoring_from_value(const common::JsonValue* block);

enum class StructuralMetric : std::uint8_t { Rg, Sasa };

// ASCII letters lower-cased, digits kept, every other character one "_".
std::string normalize_metric_key(std::string_view key);
std::optional<double> find_metric_mean(const std::map<std::string, double>& metrics,
                                       StructuralMetric metric);
double structural_metric_term(StructuralMetric metric,
                              const std::map<std::string, double>& reference,
                              const std::map<std::string, double>& candidate, double weight,
                              bool required, double penalty, std::map<std::string, double>& record);
ObjectiveEvaluation combined_objective(const TargetSetComparison& comparison,
                                       const std::map<std::string, double>& reference,
                                       const std::map<std::string, double>& candidate,
                                       const MetricScoringSettings& settings);

// The entries whose value is finite.
std::map<std::string, double> finite_metrics(const std::map<std::string, double>& metrics);

}  // namespace kelm::cg
