/*
 * Turns the optional JSON blocks of a request into typed settings for the particle swarm and
 * Bayesian optimisers. Small typed readers return nothing for a missing key or a value of another
 * type, and each caller then picks the default, so a mistyped setting is treated like an absent
 * one and raises no error. The two block readers share no state and can be called in either order.
 */
#include "kelm/cg/fit/settings.hpp"

#include <algorithm>
#include <cmath>

namespace kelm::cg {

using common::JsonValue;

namespace {

std::optional<bool> flag(const JsonValue& b, std::string_view key) {
  if (const auto* v = b.find(key))
    if (const auto* f = std::get_if<bool>(&v->storage())) return *f;
  return std::nullopt;
}
std::optional<std::uint64_t> count(const JsonValue& b, std::string_view key) {
  if (const auto* v = b.find(key))
    if (const auto* u = std::get_if<std::uint64_t>(&v->storage())) return *u;
  return std::nullopt;
}
// Unlike count, this takes either numeric form, widening an unsigned integer to double, so a whole
// number is accepted where a fraction is expected.
std::optional<double> number(const JsonValue& b, std::string_view key) {
  if (const auto* v = b.find(key)) {
    if (const auto* d = std::get_if<double>(&v->storage())) return *d;
    if (const auto* u = std::get_if<std::uint64_t>(&v->storage())) return static_cast<double>(*u);
  }
  return std::nullopt;
}
std::optional<std::string> string_at(const JsonValue& b, std::string_view key) {
  if (const auto* v = b.find(key))
    if (const auto* s = std::get_if<std::string>(&v->storage())) return *s;
  return std::nullopt;
}

}  // namespace

// Each of the two non-default policies has a short and a long spelling. Absent or unknown text
// falls through to Penalize, the one policy that carries the penalty, which may itself be empty.
BoFailurePolicy cg_bo_failure_policy(std::optional<std::string_view> handling,
                                     std::optional<double> penalty) {
  if (handling && (*handling == "exclude" || *handling == "exclude_from_gp_but_keep_in_history"))
    return {BoFailureHandling::Exclude, std::nullopt};
  if (handling && (*handling == "constraint" || *handling == "model_as_constraint_later"))
    return {BoFailureHandling::Constraint, std::nullopt};
  return {BoFailureHandling::Penalize, penalty};
}

// Gives the long spelling, which cg_bo_failure_policy reads back to the same handling.
std::string_view bo_failure_policy_name(BoFailureHandling handling) {
  switch (handling) {
    case BoFailureHandling::Exclude:
      return "exclude_from_gp_but_keep_in_history";
    case BoFailureHandling::Constraint:
      return "model_as_constraint_later";
    default:
      return "penalize";
  }
}

PsoSettings pso_settings_from_request(const JsonValue* block) {
  PsoSettings s;
  // Without an object the struct's own defaults stand; the value_or defaults below apply only once
  // a block is present, even an empty one.
  if (!block || !block->is_object()) return s;
  const JsonValue& b = *block;
  s.checkpoint_path = string_at(b, "checkpoint_path");
  s.max_iterations_without_global_best = count(b, "max_iterations_without_global_best").value_or(6);
  s.reboot_after_local_stall_iterations =
      count(b, "reboot_after_local_stall_iterations").value_or(30);
  s.checkpoint_interval_evaluations = count(b, "checkpoint_interval_evaluations").value_or(0);
  s.discrete_probability_dilation_alpha =
      number(b, "discrete_probability_dilation_alpha").value_or(8.0);
  s.fuzzy_self_tuning = flag(b, "fuzzy_self_tuning").value_or(true);
  s.reboot_stalled_particles = flag(b, "reboot_stalled_particles").value_or(false);
  // Comparing optionals makes an absent or mistyped strategy unequal, so it reads as false.
  s.recombine = string_at(b, "restart_strategy") == std::optional<std::string>("recombine");
  s.linear_population_decrease = flag(b, "linear_population_decrease").value_or(false);
  s.resume_from_checkpoint = flag(b, "resume_from_checkpoint").value_or(false);
  s.discrete_probability_dilation = flag(b, "discrete_probability_dilation").value_or(false);
  s.fuzzy_adapt_inertia = flag(b, "fuzzy_adapt_inertia").value_or(true);
  s.fuzzy_adapt_cognitive = flag(b, "fuzzy_adapt_cognitive").value_or(true);
  s.fuzzy_adapt_social = flag(b, "fuzzy_adapt_social").value_or(true);
  s.fuzzy_adapt_min_velocity = flag(b, "fuzzy_adapt_min_velocity").value_or(true);
  s.fuzzy_adapt_max_velocity = flag(b, "fuzzy_adapt_max_velocity").value_or(true);
  return s;
}

BoSettings bo_settings_from_request(const JsonValue* block) {
  BoSettings s;
  if (!block || !block->is_object()) return s;
  const JsonValue& b = *block;
  s.n_startup_trials = count(b, "n_startup_trials");
  s.n_candidates = count(b, "n_candidates");
  // The variance is floored at 1e-12. NaN is tested by itself because it would fail the less-than
  // comparison and pass through.
  if (const auto nv = number(b, "noise_variance"))
    s.noise_variance = (std::isnan(*nv) || *nv < 1e-12) ? 1e-12 : *nv;
  if (const auto* policy = b.find("training_set_policy"); policy && policy->is_object()) {
    // max_points is fixed first, at 1 or more, because the three keep counts are capped by it. A
    // max_points of 40 with the rest absent gives 32, 40 and 40: each count is capped alone, not
    // their sum.
    s.max_points = std::max<std::uint64_t>(count(*policy, "max_points").value_or(128), 1);
    s.keep_best = std::min(count(*policy, "keep_best").value_or(32), s.max_points);
    s.keep_recent = std::min(count(*policy, "keep_recent").value_or(48), s.max_points);
    s.keep_diverse = std::min(count(*policy, "keep_diverse").value_or(48), s.max_points);
  }
  s.checkpoint_interval_evaluations = count(b, "checkpoint_interval_evaluations").value_or(1);
  const auto acquisition = string_at(b, "acquisition");
  // Logarithmic is the default; only the two plain expected improvement names switch it off.
  s.logarithmic_acquisition =
      !(acquisition && (*acquisition == "ei" || *acquisition == "expected_improvement"));
  s.resume_from_checkpoint = flag(b, "resume_from_checkpoint").value_or(false);
  const auto handling = string_at(b, "failure_handling");
  // The view points into the local handling string, which outlives the call, and the returned
  // policy holds no view.
  s.failure =
      cg_bo_failure_policy(handling ? std::optional<std::string_view>(*handling) : std::nullopt,
                           number(b, "failure_penalty"));
  s.checkpoint_path = string_at(b, "checkpoint_path");
  s.evaluator_signature = string_at(b, "evaluator_signature");
  return s;
}

}  // namespace kelm::cg
