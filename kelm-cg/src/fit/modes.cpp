/*
 * Produces an OptimizationReport for a parameter fit, either by assigning reference statistics
 * directly or by searching with an optimizer. The searching functions share one path: take the
 * bounds, return a skipped report if there are none, gather start points, then pass both with an
 * objective to run_optimiser. That checks the bounds, builds the optimizer, runs it and fills in
 * the report. Candidates carry no names, so value i belongs to bound i throughout. Errors in the
 * start values, bounds or optimizer settings end as reports with status "error".
 */
#include "kelm/cg/fit/modes.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "../base/cg_helpers.hpp"
#include "kelm/cg/records/fitting_documents.hpp"
#include "kelm/cg/fit/bounds.hpp"
#include "kelm/cg/fit/evaluator.hpp"
#include "kelm/cg/fit/objectives.hpp"
#include "kelm/cg/fit/optimizers.hpp"
#include "kelm/common/json_record.hpp"

namespace kelm::cg {

using common::JsonArray;
using common::JsonObject;
using common::JsonValue;

namespace {

// If lo exceeds hi the result is hi, a case std::clamp leaves undefined. A NaN x gives lo when the
// limits are in order, because std::max keeps its first argument when the comparison fails.
double clamp_to(double x, double lo, double hi) { return std::min(hi, std::max(lo, x)); }
// NaN is tested first because std::max(spread, floor) would hand it back.
double floored(double spread, double floor) {
  return std::isnan(spread) ? floor : std::max(spread, floor);
}

// Sets only the three text fields; callers fill in the rest, and some then replace the method.
OptimizationReport base_report(const FittingSettings& s, std::string status) {
  OptimizationReport r;
  r.status = std::move(status);
  r.method = s.method;
  r.objective = s.objective;
  return r;
}

// A skipped run counts as converged with an objective of 0, so the status is what tells it from a
// real fit.
OptimizationReport skipped_report(const FittingSettings& s, std::string method,
                                  std::string message) {
  OptimizationReport r = base_report(s, "skipped");
  r.method = std::move(method);
  r.objective_value = 0.0;
  r.converged = true;
  r.message = std::move(message);
  return r;
}

// Why a run did not fit, or none: its best is the first evaluation (the
// start point), or betters the first's objective by less than 1 % of it.
std::optional<std::string> not_improved(const OptimizerOutcome& o) {
  // Without this return, front() below would be called on an empty list.
  if (o.evaluations.empty()) return std::string("no candidate was evaluated");
  const JsonValue& first = o.evaluations.front();
  std::vector<double> start;
  if (const JsonValue* p = first.find("parameters"))
    if (const auto* values = std::get_if<JsonArray>(&p->storage()))
      for (const JsonValue& v : *values) start.push_back(detail::f64_from(&v));
  const std::size_t n = o.evaluations.size();
  // The comparison is exact, element by element. A best point that differs from the start in the
  // last digit goes on to the objective test below.
  if (start == o.best_parameters)
    return n == 1 ? std::string("the only evaluation is the start point")
                  : fmt::format("the best of {} evaluations is the first, so the parameters are "
                                "where the fit began",
                                n);
  // With a first objective of 2.0 the gain must reach 0.02, so a best of 1.99 counts as not
  // improved and 1.97 passes. The absolute value keeps the threshold from going negative, and the
  // negated comparison also catches a NaN best value. A first objective that is not finite skips
  // the test.
  const auto v0 = detail::json_number(first.find("objective"));
  if (v0 && std::isfinite(*v0) && !(*v0 - o.best_value >= 0.01 * std::fabs(*v0)))
    return fmt::format("the best of {} evaluations ({:.6g}) betters the first ({:.6g}) by less "
                       "than 1 %",
                       n, o.best_value, *v0);
  return std::nullopt;
}

// Takes bounds by value because they end up in the report, on success and on error alike. The
// searched text is a phrase that completes the report message.
OptimizationReport run_optimiser(std::vector<ParameterBound> bounds, CgObjective& objective,
                                 std::span<const InitialCandidate> start, const FittingSettings& s,
                                 std::string_view searched) {
  // Bounds built from non-finite statistics cannot be searched: an error
  // report instead of draws from a broken interval.
  for (const auto& b : bounds)
    if (!(std::isfinite(b.min) && std::isfinite(b.max) && b.min <= b.max))
      return error_optimization_report(
          s, std::move(bounds),
          fmt::format("parameter bound {} is not a finite interval: [{}, {}]", b.name, b.min,
                      b.max));
  auto optimizer = optimizer_from_settings(s);
  if (!optimizer) return error_optimization_report(s, std::move(bounds), optimizer.error());
  // An evaluation limit of 0 is raised to 1.
  auto outcome =
      (*optimizer)->run(bounds, objective, start, std::max<std::uint64_t>(s.max_evaluations, 1));
  const auto unimproved = not_improved(outcome);
  // A run that did not improve still reports its best parameters, objective value and evaluations;
  // only the status and message differ.
  OptimizationReport r = base_report(s, unimproved ? std::string(kFitNotImproved) : "ok");
  r.objective_value = outcome.best_value;
  r.converged = outcome.converged;
  std::string message =
      unimproved
          ? fmt::format("Searched {} without improving on the start point: {}.", searched,
                        *unimproved)
          : fmt::format("Optimized {}.", searched);
  // Names are attached to the values by position, up to the shorter list. This has to happen
  // before bounds is moved into the report.
  const std::size_t n = std::min(bounds.size(), outcome.best_parameters.size());
  for (std::size_t i = 0; i < n; ++i)
    r.best_parameters.emplace_back(bounds[i].name, outcome.best_parameters[i]);
  r.bounds = std::move(bounds);
  r.evaluations = std::move(outcome.evaluations);
  r.message = std::move(message);
  return r;
}

}  // namespace

// JSON has no number for infinity, which error reports carry as their objective, so a value that
// is not finite is written as an empty JsonValue.
JsonValue optimization_report_value(const OptimizationReport& r) {
  JsonArray bounds;
  for (const auto& b : r.bounds) bounds.push_back(parameter_bound_value(b));
  return JsonValue(JsonObject{
      {"status", JsonValue(r.status)},
      {"method", JsonValue(r.method)},
      {"objective", JsonValue(r.objective)},
      {"objective_value",
       std::isfinite(r.objective_value) ? JsonValue(r.objective_value) : JsonValue()},
      {"converged", JsonValue(r.converged)},
      {"bounds", JsonValue(std::move(bounds))},
      {"best_parameters", best_parameters_value(r.best_parameters)},
      {"evaluations", JsonValue(JsonArray(r.evaluations.begin(), r.evaluations.end()))},
      {"message", JsonValue(r.message)},
  });
}

// If writing through the record spec fails, the same value is written as plain JSON, so the caller
// gets text either way.
std::string optimization_report_to_json_pretty(const OptimizationReport& r) {
  auto text = common::json_record_write_pretty(
      kOptimizationReportSpec, optimization_report_value(r), common::JsonNonFinite::Null);
  return text ? *text : common::json_write_pretty(optimization_report_value(r));
}

// Has three outcomes: an empty optional when no start values are given, a full candidate, or an
// error. Names without a start value take the middle of their bound. With a bound of [1, 3], no
// value gives 2 and a given 5 is pulled back to 3.
std::expected<std::optional<InitialCandidate>, std::string> initial_guess_parameters(
    const std::map<std::string, double>& start, std::span<const ParameterBound> bounds) {
  if (start.empty()) return std::optional<InitialCandidate>{};
  std::set<std::string_view> names;
  for (const auto& b : bounds) names.insert(b.name);
  // Unknown names are collected first so that one message lists all of them.
  std::vector<std::string> unknown;
  for (const auto& [name, value] : start)
    if (!names.contains(name)) unknown.push_back(name);
  if (!unknown.empty())
    return std::unexpected("optimization.initial_parameters contains unknown parameter name(s): " +
                           fmt::format("{}", fmt::join(unknown, ", ")));
  InitialCandidate guess{"optimization.initial_parameters", {}};
  for (const auto& b : bounds) {
    double v = (b.min + b.max) / 2.0;
    if (auto it = start.find(b.name); it != start.end()) {
      if (!std::isfinite(it->second))
        return std::unexpected("optimization.initial_parameters." + b.name + " must be finite");
      // A bound broken by non-finite statistics cannot hold a value.
      if (!(b.min <= b.max))
        return std::unexpected("optimization.initial_parameters." + b.name + " has no valid bound");
      v = clamp_to(it->second, b.min, b.max);
    }
    // Exactly one value is added per bound, which keeps the positions aligned.
    guess.values.push_back(v);
  }
  return std::optional<InitialCandidate>(std::move(guess));
}

// The guess from the settings, if there is one, goes ahead of the midpoint candidates. A faulty
// guess is returned as an error rather than dropped.
std::expected<std::vector<InitialCandidate>, std::string> initial_candidates(
    std::span<const ParameterBound> bounds, const FittingSettings& settings) {
  auto guess = initial_guess_parameters(settings.initial_parameters, bounds);
  if (!guess) return std::unexpected(guess.error());
  std::vector<InitialCandidate> out;
  if (*guess) out.push_back(std::move(**guess));
  auto mid = midpoint_initial_guess(bounds);
  out.insert(out.end(), mid.begin(), mid.end());
  return out;
}

// The force constant falls with the square of the spread, and is then held to a range for its
// kind. The floor on the spread keeps a zero or NaN spread from reaching the division. Kinds
// without a case here get 0.
double target_force_constant(ReferenceTargetKind kind, double spread) {
  switch (kind) {
    case ReferenceTargetKind::Bond: {
      // A spread of 0.05 gives 1 / 0.0025 = 400; a zero spread is raised to 0.02 and gives 2500.
      const double s = floored(spread, 0.02);
      return clamp_to(1.0 / (s * s), 1.0, 5000.0);
    }
    case ReferenceTargetKind::Angle: {
      // A spread of 10 gives 10000 / 100 = 100; a zero spread is raised to 1 and the result is
      // then cut to 500.
      const double s = floored(spread, 1.0);
      return clamp_to(10000.0 * (1.0 / (s * s)), 1.0, 500.0);
    }
    case ReferenceTargetKind::Dihedral: {
      // A spread of 20 gives 1000 / 400 = 2.5; a zero spread ends at the upper limit of 100.
      const double s = floored(spread, 1.0);
      return clamp_to(1000.0 * (1.0 / (s * s)), 0.1, 100.0);
    }
    default:
      return 0.0;
  }
}

// Builds a start point from the reference means and the force constants that match their widths.
// Values are matched to bounds by position alone, so the order of the pushes must follow the order
// of the bounds: one value per constraint, then a mean and a force for each bond, angle and
// dihedral.
InitialCandidate reference_width_candidate(const ReferenceTargetSet& targets,
                                           std::span<const ParameterBound> bounds) {
  InitialCandidate c{std::string(kReferenceWidthCandidate), {}};
  // The count of values so far selects the next bound. A value that is not finite becomes the
  // middle of that bound, and values beyond the last bound are dropped.
  auto push = [&](double v) {
    const std::size_t i = c.values.size();
    if (i >= bounds.size()) return;
    const auto& b = bounds[i];
    c.values.push_back(std::isfinite(v) ? clamp_to(v, b.min, b.max) : (b.min + b.max) / 2.0);
  };
  for (const auto& t : targets.constraints) push(t.mean);
  for (const auto* list : {&targets.bonds, &targets.angles, &targets.dihedrals})
    for (const auto& t : *list) {
      push(t.mean);
      // A zero or NaN spread has no matching force, so NAN is passed and push turns it into the
      // midpoint.
      push(t.std > 0.0 ? cg_force_for_width(t.kind, t.units, t.mean, t.std) : NAN);
    }
  while (c.values.size() < bounds.size()) push(NAN);
  return c;
}

// Gives each term two entries, its mean and then its force. Beads 0 and 1 with mean 3.5 and spread
// 0.05 give bond_0_1_length_angstrom = 3.5 and bond_0_1_force = 400. fit_bonded_statistics uses
// the values without the names, so their order matters as much as their spelling.
std::vector<std::pair<std::string, double>> direct_statistics_values(
    const BondedReferenceStats& stats) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& s : stats.bonds) {
    out.emplace_back(fmt::format("bond_{}_{}_length_angstrom", s.bead_i, s.bead_j), s.mean);
    out.emplace_back(fmt::format("bond_{}_{}_force", s.bead_i, s.bead_j),
                     target_force_constant(ReferenceTargetKind::Bond, s.std));
  }
  for (const auto& s : stats.angles) {
    out.emplace_back(fmt::format("angle_{}_{}_{}_angle_deg", s.bead_i, s.bead_j, s.bead_k),
                     clamp_to(s.mean_deg, 0.0, 180.0));
    out.emplace_back(fmt::format("angle_{}_{}_{}_force", s.bead_i, s.bead_j, s.bead_k),
                     target_force_constant(ReferenceTargetKind::Angle, s.std_deg));
  }
  // The phase is clamped, not wrapped, so a mean of 190 becomes 180.
  for (const auto& s : stats.dihedrals) {
    out.emplace_back(
        fmt::format("dihedral_{}_{}_{}_{}_phase_deg", s.bead_i, s.bead_j, s.bead_k, s.bead_l),
        clamp_to(s.mean_deg, -180.0, 180.0));
    out.emplace_back(
        fmt::format("dihedral_{}_{}_{}_{}_force", s.bead_i, s.bead_j, s.bead_k, s.bead_l),
        target_force_constant(ReferenceTargetKind::Dihedral, s.std_deg));
  }
  return out;
}

// The bounds decide whether there is anything to assign and are reported, but the values are not
// fitted to them. Of the settings, only the objective name reaches an "ok" report, since the
// method is overwritten.
OptimizationReport assign_direct_statistics(const BondedReferenceStats& stats,
                                            const FittingSettings& settings) {
  auto bounds = bonded_parameter_bounds(stats);
  if (bounds.empty())
    return skipped_report(
        settings, "direct_statistics",
        "No bonded reference statistics were available for direct parameter assignment.");
  OptimizationReport r = base_report(settings, "ok");
  r.method = "direct_statistics";
  r.converged = true;
  r.bounds = std::move(bounds);
  r.best_parameters = direct_statistics_values(stats);
  r.message =
      "Assigned bonded parameters directly from mapped AA statistics; no BO/PSO optimization was "
      "run.";
  return r;
}

OptimizationReport assign_target_statistics(const ReferenceTargetSet& targets,
                                            const FittingSettings& settings) {
  auto bounds = target_parameter_bounds(targets);
  std::vector<std::pair<std::string, double>> pairs;
  for (const auto* list :
       {&targets.constraints, &targets.bonds, &targets.angles, &targets.dihedrals})
    for (const auto& t : *list) {
      pairs.emplace_back(cg_value_parameter_name(t), t.mean);
      // A target without a force parameter name contributes its mean alone.
      if (auto force = cg_force_parameter_name(t))
        pairs.emplace_back(*force, target_force_constant(t.kind, t.std));
    }
  if (pairs.empty())
    return skipped_report(
        settings, "direct_statistics",
        "No grouped reference targets were available for direct parameter assignment.");
  std::set<std::string> names;
  // Holds copies rather than views, because bounds grows in the loop below and reallocation could
  // leave views into its names dangling.
  for (const auto& b : bounds) names.insert(b.name);
  // A parameter that has no bound gets one of zero width at its value, so every reported parameter
  // has a bound. insert succeeds once per name, so a repeated name adds no second bound.
  for (const auto& [name, value] : pairs)
    if (names.insert(name).second) bounds.push_back({name, value, value});
  OptimizationReport r = base_report(settings, "ok");
  r.method = "direct_statistics";
  r.converged = true;
  r.bounds = std::move(bounds);
  r.best_parameters = std::move(pairs);
  r.message =
      "Assigned bonded parameters directly from grouped reference target statistics; no BO/PSO "
      "optimization was run.";
  return r;
}

// Infinity ranks a failed fit behind any finite objective when lower is better. The bounds are
// kept so that the report shows what was to be searched.
OptimizationReport error_optimization_report(const FittingSettings& settings,
                                             std::vector<ParameterBound> bounds,
                                             std::string message) {
  OptimizationReport r = base_report(settings, "error");
  r.objective_value = std::numeric_limits<double>::infinity();
  r.converged = false;
  r.bounds = std::move(bounds);
  r.message = std::move(message);
  return r;
}

// Only the method "pso" selects the swarm; every other method string leads to the Bayesian
// optimizer. Checkpoint paths are resolved before the settings are moved into the optimizer.
std::expected<std::unique_ptr<CgOptimizer>, std::string> optimizer_from_settings(
    const FittingSettings& s) {
  // Returns the error text, or nullopt on success, and rewrites path in place with the joined
  // result. An unset path counts as success and stays unset.
  auto resolve = [&](std::optional<std::string>& path,
                     std::string_view field) -> std::optional<std::string> {
    if (!path) return std::nullopt;
    auto joined = cg_join_inside_out_dir(field, s.out_dir, *path);
    if (!joined) return joined.error();
    path = std::move(*joined);
    return std::nullopt;
  };
  if (s.method == "pso") {
    // A null pointer tells the reader that the settings hold no pso block.
    auto pso = pso_settings_from_request(s.pso ? &*s.pso : nullptr);
    if (auto e = resolve(pso.checkpoint_path, "optimization.pso.checkpoint_path"))
      return std::unexpected(*e);
    return std::make_unique<ParticleSwarmOptimizer>(s.swarm_size, std::move(pso), s.seed);
  }
  auto bo = bo_settings_from_request(s.bo ? &*s.bo : nullptr);
  if (auto e = resolve(bo.checkpoint_path, "optimization.bo.checkpoint_path"))
    return std::unexpected(*e);
  return std::make_unique<BayesianOptimizer>(std::move(bo), s.objective, s.seed);
}

// Tunes against the numbers that assign_direct_statistics would report, so the targets are those
// means and force constants in the same order.
OptimizationReport fit_bonded_statistics(const BondedReferenceStats& stats,
                                         const FittingSettings& settings) {
  auto bounds = bonded_parameter_bounds(stats);
  if (bounds.empty())
    return skipped_report(settings, settings.method,
                          "No bonded reference statistics were available for parameter tuning.");
  std::vector<double> targets;
  for (const auto& [name, value] : direct_statistics_values(stats)) targets.push_back(value);
  StatisticsObjective objective(std::move(targets), bounds);
  // Start points are made while bounds is still intact; the calls below move it away.
  auto start = initial_candidates(bounds, settings);
  if (!start) return error_optimization_report(settings, std::move(bounds), start.error());
  return run_optimiser(
      std::move(bounds), objective, *start, settings,
      "bonded parameters against mapped reference bond, angle, and dihedral statistics");
}

// Builds its objective from the full target set, where fit_bonded_statistics reduces each term to
// two numbers.
OptimizationReport fit_reference_distributions(const ReferenceTargetSet& targets,
                                               const FittingSettings& settings) {
  auto bounds = target_parameter_bounds(targets);
  if (bounds.empty())
    return skipped_report(settings, settings.method,
                          "No reference target distributions were available for parameter tuning.");
  DistributionObjective objective(targets);
  auto start = initial_candidates(bounds, settings);
  if (!start) return error_optimization_report(settings, std::move(bounds), start.error());
  // After the start point, the search tries the reference's own means and
  // the force constants of its widths: the BO's random start-up draws
  // rarely land as close to a narrow reference.
  start->push_back(reference_width_candidate(targets, bounds));
  return run_optimiser(
      std::move(bounds), objective, *start, settings,
      "bonded parameters against grouped reference target distributions with EMD scoring");
}

// Uses the start points of the caller and adds no midpoints, unlike the other two searches.
// Without any, and without initial parameters in the settings, the optimizer gets an empty start
// list.
OptimizationReport fit_external_evaluator(std::span<const ParameterBound> bounds_in,
                                          CgNamedEvaluator& evaluator,
                                          const FittingSettings& settings,
                                          std::span<const InitialCandidate> start) {
  // Copied because the span belongs to the caller, while run_optimiser needs bounds it can move
  // into the report.
  std::vector<ParameterBound> bounds(bounds_in.begin(), bounds_in.end());
  if (bounds.empty())
    return skipped_report(settings, settings.method,
                          "No parameter bounds were provided for optimization.");
  NamedEvaluatorObjective objective(bounds, evaluator);
  std::vector<InitialCandidate> points(start.begin(), start.end());
  auto guess = initial_guess_parameters(settings.initial_parameters, bounds);
  if (!guess) return error_optimization_report(settings, std::move(bounds), guess.error());
  // Goes in front of the points from the caller, so the initial parameters in the settings come
  // first.
  if (*guess) points.insert(points.begin(), std::move(**guess));
  return run_optimiser(std::move(bounds), objective, points, settings,
                       "parameters with a consumer-provided named evaluator");
}

// The temporary bounds vector lives until the call returns, and the callee makes its own copy, so
// the span stays valid for as long as it is used.
OptimizationReport run_external_evaluator_fit(const ReferenceTargetSet& targets,
                                              CgNamedEvaluator& evaluator,
                                              const FittingSettings& settings,
                                              std::span<const InitialCandidate> start) {
  return fit_external_evaluator(target_parameter_bounds(targets), evaluator, settings, start);
}

}  // namespace kelm::cg
