#pragma once
// The fitting modes: direct assignment from statistics or targets, and the
// optimising fits against statistics, reference distributions or a
// consumer's named evaluator. Every mode ends in one optimisation report;
// none returns an error value (problems become an "error" report).

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/cg/records/optimization.hpp"
#include "kelm/cg/fit/settings.hpp"
#include "kelm/cg/fit/targets.hpp"
#include "kelm/cg/records/bonded_stats.hpp"

namespace kelm::cg {

struct OptimizationReport {
  std::string status;  // "ok", "not_improved", "skipped" or "error"
  std::string method;
  std::string objective;
  double objective_value = 0.0;
  bool converged = false;  // the optimiser stopped by its own rule
  std::vector<ParameterBound> bounds;
  std::vector<std::pair<std::string, double>> best_parameters;
  std::vector<common::JsonValue> evaluations;
  std::string message;
};

common::JsonValue optimization_report_value(const OptimizationReport& r);
// Pretty document, two-space indent; non-finite numbers as null.
std::string optimization_report_to_json_pretty(const OptimizationReport& r);

// Start values from settings.initial_parameters: none when the map is
// empty, else the midpoint with the named values placed and clamped; an
// unknown name or a non-finite value is an error message.
std::expected<std::optional<InitialCandidate>, std::string> initial_guess_parameters(
    const std::map<std::string, double>& start, std::span<const ParameterBound> bounds);
// The initial guess (if any) followed by the midpoint.
// The distribution fit's second start point, labelled
// kReferenceWidthCandidate: every target's mean, and for bonds, angles and
// dihedrals the force constant whose thermal width is the target's std,
// each clamped into its bound (the midpoint where a statistic is unusable).
inline constexpr std::string_view kReferenceWidthCandidate = "reference_means_and_widths";
InitialCandidate reference_width_candidate(const ReferenceTargetSet& targets,
                                           std::span<const ParameterBound> bounds);

std::expected<std::vector<InitialCandidate>, std::string> initial_candidates(
    std::span<const ParameterBound> bounds, const FittingSettings& settings);

// Direct values of the statistics in bound order (value then force constant
// of every bond, angle, dihedral).
std::vector<std::pair<std::string, double>> direct_statistics_values(
    const BondedReferenceStats& stats);
// Force constant of a target kind from its spread (0 for constraints).
double target_force_constant(ReferenceTargetKind kind, double spread);

OptimizationReport assign_direct_statistics(const BondedReferenceStats& stats,
                                            const FittingSettings& settings);
OptimizationReport assign_target_statistics(const ReferenceTargetSet& targets,
                                            const FittingSettings& settings);

OptimizationReport error_optimization_report(const FittingSettings& settings,
                                             std::vector<ParameterBound> bounds,
                                             std::string message);
// The optimiser of the settings' method ("pso": particle swarm, else
// Bayesian), its checkpoint path resolved against settings.out_dir; a path
// that is absolute or climbs out with ".." is refused.
std::expected<std::unique_ptr<CgOptimizer>, std::string> optimizer_from_settings(
    const FittingSettings& settings);

OptimizationReport fit_bonded_statistics(const BondedReferenceStats& stats,
                                         const FittingSettings& settings);
OptimizationReport fit_reference_distributions(const ReferenceTargetSet& targets,
                                               const FittingSettings& settings);
OptimizationReport fit_external_evaluator(std::span<const ParameterBound> bounds,
                                          CgNamedEvaluator& evaluator,
                                          const FittingSettings& settings,
                                          std::span<const InitialCandidate> start);
OptimizationReport run_external_evaluator_fit(const ReferenceTargetSet& targets,
                                              CgNamedEvaluator& evaluator,
                                              const FittingSettings& settings,
                                              std::span<const InitialCandidate> start);

}  // namespace kelm::cg
