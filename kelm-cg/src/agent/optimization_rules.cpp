// Rules of the agent request's optimisation block: method and sampling
// settings, the swarm and Bayesian blocks, the tuning source, the external
// evaluator, the simulation runner and its protocol, and the cross-field
// rules that also read the enclosing request.
#include <fmt/format.h>

#include "rule_helpers.hpp"

namespace kelm::cg {

using namespace rules;

// True only for an explicit "none". A runner with no protocol or no trajectory_format counts as
// writing a trajectory, so the simulation_fit rule lets it through.
bool cg_runner_writes_no_trajectory(const JsonValue& runner) {
  const JsonValue* protocol = member(runner, "protocol");
  const std::string* format = text(protocol, "trajectory_format");
  return format && *format == "none";
}

namespace {

// An empty return means the block passed, and the first broken rule ends the check. These rules
// come first because later ones build on the method being a known name.
CgCheck check_settings(const JsonValue& o) {
  if (!is_one_of(text(o, "method"), {"bayesian_optimization", "bo", "pso"}))
    return fail("optimization.method must be bayesian_optimization, bo, or pso");
  if (given_not_one_of(o, "fitting_mode",
                       {"auto", "direct_statistics", "distribution_fit", "external_evaluator",
                        "simulation_fit"}))
    return fail(
        "optimization.fitting_mode must be auto, direct_statistics, distribution_fit, "
        "external_evaluator, or simulation_fit");
  if (given_zero(o, "min_samples_per_term"))
    return fail("optimization.min_samples_per_term must be greater than zero");
  if (given_not_one_of(o, "on_insufficient_samples", {"warn", "error"}))
    return fail("optimization.on_insufficient_samples must be warn or error");
  if (given_zero(o, "max_evaluations"))
    return fail("optimization.max_evaluations must be greater than zero");
  if (given_zero(o, "swarm_size")) return fail("optimization.swarm_size must be greater than zero");
  // An empty initial_parameters object passes, since the rules apply to its entries alone.
  for (const common::JsonMember* entry : sorted_entries(o, "initial_parameters")) {
    if (blank(entry->first)) return fail("optimization.initial_parameters keys must not be empty");
    // A value that yields no number gets the same message as NaN or infinity, with the key named
    // in it.
    auto v = number_of(entry->second);
    if (!v || !std::isfinite(*v))
      return fail(fmt::format("optimization.initial_parameters.{} must be finite", entry->first));
  }
  // The method is one of the three accepted names by now, so the two tests below only compare it
  // with the blocks present.
  const std::string* method = text(o, "method");
  // A block for the other method is refused, not ignored: method "bo" with a pso block fails here,
  // and method "pso" with a bo block fails below. Both spellings of the Bayesian method accept a
  // bo block.
  if (member(o, "pso") && !is_one_of(method, {"pso"}))
    return fail("optimization.pso requires method pso");
  if (member(o, "bo") && !is_one_of(method, {"bayesian_optimization", "bo"}))
    return fail("optimization.bo requires method bayesian_optimization or bo");
  return {};
}

// Called only when the request has a pso block, which check_settings has by then tied to method
// pso.
CgCheck check_pso(const JsonValue& pso) {
  if (given_zero(pso, "reboot_after_local_stall_iterations"))
    return fail("optimization.pso.reboot_after_local_stall_iterations must be greater than zero");
  if (given_not_one_of(pso, "restart_strategy", {"random", "recombine"}))
    return fail("optimization.pso.restart_strategy must be random or recombine");
  if (given_zero(pso, "max_iterations_without_global_best"))
    return fail("optimization.pso.max_iterations_without_global_best must be greater than zero");
  if (given_zero(pso, "checkpoint_interval_evaluations"))
    return fail("optimization.pso.checkpoint_interval_evaluations must be greater than zero");
  if (given_blank(pso, "checkpoint_path"))
    return fail("optimization.pso.checkpoint_path must not be empty");
  // Resuming needs a named checkpoint. The rule looks at the request alone and does not test
  // whether the file exists.
  if (!member(pso, "checkpoint_path") && flag(pso, "resume_from_checkpoint"))
    return fail("optimization.pso.resume_from_checkpoint requires checkpoint_path");
  if (given_not_finite_positive(pso, "discrete_probability_dilation_alpha"))
    return fail(
        "optimization.pso.discrete_probability_dilation_alpha must be finite and greater than "
        "zero");
  return {};
}

// Called only when a bo block is present. The checkpoint rules mirror those of check_pso, so a
// change to one probably belongs in the other.
CgCheck check_bo(const JsonValue& bo) {
  if (given_zero(bo, "n_startup_trials"))
    return fail("optimization.bo.n_startup_trials must be greater than zero");
  if (given_zero(bo, "n_candidates"))
    return fail("optimization.bo.n_candidates must be greater than zero");
  if (given_not_finite_positive(bo, "noise_variance"))
    return fail("optimization.bo.noise_variance must be finite and greater than zero");
  // The policy as a whole is optional, but once given it must keep something.
  if (const JsonValue* policy = member(bo, "training_set_policy")) {
    if (given_zero(*policy, "max_points"))
      return fail("optimization.bo.training_set_policy.max_points must be greater than zero");
    // An absent count is taken as zero. A policy with only max_points therefore fails, while
    // keep_best 0 with keep_recent 5 passes.
    if (count(*policy, "keep_best").value_or(0) == 0 &&
        count(*policy, "keep_recent").value_or(0) == 0 &&
        count(*policy, "keep_diverse").value_or(0) == 0)
      return fail(
          "optimization.bo.training_set_policy must retain at least one of keep_best, keep_recent, "
          "or keep_diverse");
  }
  // The names are only accepted here, not converted to one form, so code that reads the setting
  // later still meets each of these spellings.
  if (given_not_one_of(bo, "failure_handling",
                       {"penalize", "exclude_from_gp_but_keep_in_history", "exclude",
                        "model_as_constraint_later", "constraint"}))
    return fail(
        "optimization.bo.failure_handling must be penalize, exclude_from_gp_but_keep_in_history, "
        "exclude, model_as_constraint_later, or constraint");
  // Checked whatever failure_handling says, so a bad penalty is refused even when the handling is
  // "exclude".
  if (given_not_finite_positive(bo, "failure_penalty"))
    return fail("optimization.bo.failure_penalty must be finite and greater than zero");
  if (given_zero(bo, "checkpoint_interval_evaluations"))
    return fail("optimization.bo.checkpoint_interval_evaluations must be greater than zero");
  if (given_blank(bo, "checkpoint_path"))
    return fail("optimization.bo.checkpoint_path must not be empty");
  if (!member(bo, "checkpoint_path") && flag(bo, "resume_from_checkpoint"))
    return fail("optimization.bo.resume_from_checkpoint requires checkpoint_path");
  if (given_blank(bo, "evaluator_signature"))
    return fail("optimization.bo.evaluator_signature must not be empty");
  return {};
}

// Settles `source` as one of three names before check_cross_fields compares it with the rest of
// the request.
CgCheck check_source_terms_xtb_scoring(const JsonValue& o) {
  if (!is_one_of(text(o, "source"), {"external_trajectory", "aa_trajectory", "xtb"}))
    return fail("optimization.source must be external_trajectory, aa_trajectory, or xtb");
  if (const JsonArray* terms = list(o, "target_terms")) {
    // An empty list is refused, which is different from leaving target_terms out.
    if (terms->empty()) return fail("optimization.target_terms must not be empty");
    // get_if gives a null pointer for an entry that is not a string, so this relies on is_one_of
    // taking null. Repeats are not looked for: "bonds" listed twice passes.
    for (const JsonValue& t : *terms)
      if (!is_one_of(std::get_if<std::string>(&t.storage()),
                     {"constraints", "bonds", "angles", "dihedrals"}))
        return fail(
            "optimization.target_terms entries must be constraints, bonds, angles, or dihedrals");
  }
  // The xTB rules live in a shared validator. The label passed in becomes its prefix, so its
  // messages can point at optimization.xtb.
  if (const JsonValue* xtb = member(o, "xtb"))
    if (auto ok = cg_validate_xtb_request(*xtb, "optimization.xtb"); !ok) return ok;
  if (const JsonValue* scoring = member(o, "metric_scoring")) {
    // A weight of zero is accepted, while missing_metric_penalty below must be above zero.
    for (std::string_view key : {"rg_weight", "sasa_weight"})
      if (auto v = number(*scoring, key); v && !finite_non_negative(*v))
        return fail(fmt::format("{}.{} must be finite and non-negative",
                                "optimization.metric_scoring", key));
    if (given_not_finite_positive(*scoring, "missing_metric_penalty"))
      return fail(
          "optimization.metric_scoring.missing_metric_penalty must be finite and greater than "
          "zero");
  }
  return {};
}

// Only kind, the json_file block and its work_dir are required. The two file names, the command
// and the extraction are optional but must be sound when given.
CgCheck check_evaluator(const JsonValue& evaluator) {
  if (!is_one_of(text(evaluator, "kind"), {"json_file"}))
    return fail("optimization.evaluator.kind must be json_file");
  const JsonValue* file = member(evaluator, "json_file");
  if (!file) return fail("optimization.evaluator.json_file is required");
  if (missing_or_blank(*file, "work_dir"))
    return fail("optimization.evaluator.json_file.work_dir is required");
  if (given_blank(*file, "request_filename"))
    return fail("optimization.evaluator.json_file.request_filename must not be empty");
  if (given_blank(*file, "result_filename"))
    return fail("optimization.evaluator.json_file.result_filename must not be empty");
  // The command may be left out, but a command without a program is refused.
  if (const JsonValue* command = member(*file, "command");
      command && missing_or_blank(*command, "program"))
    return fail("optimization.evaluator.json_file.command.program is required");
  // The validator's answer is returned directly, so a rule added after this line would be skipped
  // whenever candidate_extraction is present.
  if (const JsonValue* extraction = member(*file, "candidate_extraction"))
    return cg_validate_candidate_extraction(
        *extraction, "optimization.evaluator.json_file.candidate_extraction");
  return {};
}

// Called by check_runner when a protocol is given. It checks values one by one and does not
// compare settings with each other; the link between trajectory_format and the fitting mode is
// tested in check_cross_fields.
CgCheck check_protocol(const JsonValue& p) {
  constexpr std::string_view kLabel = "optimization.runner.protocol";
  for (std::string_view key : {"temperature", "pressure"})
    if (given_not_finite_positive(p, key))
      return fail(fmt::format("{}.{} must be finite and greater than zero", kLabel, key));
  // "Not negative" only compares: NaN and negative zero pass.
  if (auto v = number(p, "friction"); v && *v < 0.0)
    return fail(fmt::format("{}.friction must be non-negative", kLabel));
  // Time steps and the cutoff must be above zero, unlike the stage lengths that follow.
  for (std::string_view key : {"eq_timestep_fs", "prod_timestep_fs", "cutoff_nm"})
    if (given_not_finite_positive(p, key))
      return fail(fmt::format("{}.{} must be finite and greater than zero", kLabel, key));
  // A length of zero passes, so eq_ns 0 is accepted and -0.5 is refused. The test is the same bare
  // comparison as for friction.
  for (std::string_view key : {"eq_ns", "prod_ns"})
    if (auto v = number(p, key); v && *v < 0.0)
      return fail(fmt::format("{}.{} must be non-negative", kLabel, key));
  if (given_not_one_of(p, "production_ensemble", {"npt", "nvt"}))
    return fail(fmt::format("{}.production_ensemble must be npt or nvt", kLabel));
  if (given_not_one_of(p, "precision", {"single", "mixed", "double"}))
    return fail(fmt::format("{}.precision must be single, mixed, or double", kLabel));
  // "none" is a valid format on its own. It is refused later only in combination with
  // simulation_fit.
  if (given_not_one_of(p, "trajectory_format", {"xtc", "dcd", "none"}))
    return fail(fmt::format("{}.trajectory_format must be xtc, dcd, or none", kLabel));
  for (std::string_view key :
       {"cpu_threads", "minimize_iterations", "barostat_frequency", "report_interval_steps",
        "trajectory_interval_steps", "checkpoint_interval_steps", "energy_interval_steps",
        "status_interval_steps"})
    if (given_zero(p, key))
      return fail(fmt::format("{}.{} must be greater than zero", kLabel, key));
  if (const JsonArray* defines = list(p, "defines"))
    for (const JsonValue& d : *defines) {
      // An entry that is not a string is refused with the same message as a blank one. An empty
      // defines array passes, because there is no entry to test.
      const auto* s = std::get_if<std::string>(&d.storage());
      if (!s || blank(*s)) return fail(fmt::format("{}.defines entries must not be empty", kLabel));
    }
  if (given_blank(p, "defines_file"))
    return fail(fmt::format("{}.defines_file must not be empty", kLabel));
  return {};
}

// The kind and the gro and top inputs are required, and the other paths may be left out but not
// blank. Only the text is tested; no file is opened here.
CgCheck check_runner(const JsonValue& runner) {
  if (!is_one_of(text(runner, "kind"), {"martini_openmm"}))
    return fail("optimization.runner.kind must be martini_openmm");
  if (given_blank(runner, "work_dir"))
    return fail("optimization.runner.work_dir must not be empty");
  if (given_blank(runner, "python")) return fail("optimization.runner.python must not be empty");
  if (missing_or_blank(runner, "gro")) return fail("optimization.runner.gro is required");
  if (missing_or_blank(runner, "top")) return fail("optimization.runner.top is required");
  if (given_blank(runner, "template_dir"))
    return fail("optimization.runner.template_dir must not be empty");
  if (const JsonArray* replacements = list(runner, "replacements"))
    for (std::size_t i = 0; i < replacements->size(); ++i) {
      const JsonValue& r = (*replacements)[i];
      // The label carries the zero-based position, so a second entry without a parameter reports
      // optimization.runner.replacements[1].parameter.
      const std::string label = fmt::format("optimization.runner.replacements[{}]", i);
      if (missing_or_blank(r, "path")) return fail(label + ".path is required");
      if (missing_or_blank(r, "parameter")) return fail(label + ".parameter is required");
      if (given_blank(r, "placeholder")) return fail(label + ".placeholder must not be empty");
      if (given_blank(r, "format")) return fail(label + ".format must not be empty");
    }
  if (const JsonValue* protocol = member(runner, "protocol"))
    if (auto ok = check_protocol(*protocol); !ok) return ok;
  // As in check_evaluator, this returns the validator's answer directly, so new runner rules must
  // go above it.
  if (const JsonValue* extraction = member(runner, "candidate_extraction"))
    return cg_validate_candidate_extraction(*extraction,
                                            "optimization.runner.candidate_extraction");
  return {};
}

// Shared by the runner and evaluator branches below, so both report a missing extraction in the
// same words.
constexpr std::string_view kSimulationFitExtraction =
    "optimization.fitting_mode=simulation_fit requires evaluator.json_file.candidate_extraction or "
    "runner.candidate_extraction";

// Runs last, when each block has passed its own rules, and so tests only how the blocks fit
// together. It also reads the enclosing request, because a trajectory or reference source may be
// given outside the optimization block.
CgCheck check_cross_fields(const JsonValue& o, const JsonValue& request) {
  const JsonValue* evaluator = member(o, "evaluator");
  const JsonValue* runner = member(o, "runner");
  // The simulation_fit branches below depend on this: once a runner is found there, no evaluator
  // can be present.
  if (evaluator && runner) return fail("optimization accepts either evaluator or runner, not both");
  // Applied even when the optimization is not enabled, unlike the source rules further down.
  if (is_one_of(text(o, "fitting_mode"), {"simulation_fit"})) {
    if (runner) {
      if (!member(*runner, "candidate_extraction"))
        return fail(std::string(kSimulationFitExtraction));
      // The extraction needs a trajectory to work on, so an explicit "none" is refused. A missing
      // format is accepted.
      if (cg_runner_writes_no_trajectory(*runner))
        return fail(
            "optimization.fitting_mode=simulation_fit requires "
            "optimization.runner.protocol.trajectory_format to be xtc or dcd");
    } else if (!evaluator || !member(member(evaluator, "json_file"), "candidate_extraction")) {
      // Reached without a runner, when the evaluator is missing or its json_file has no
      // candidate_extraction.
      return fail(std::string(kSimulationFitExtraction));
    }
  }
  // A disabled block may name a source that the request does not provide, since these rules are
  // skipped for it.
  if (flag(o, "enabled")) {
    const std::string* source = text(o, "source");
    // One of four things is enough: an evaluator, a runner, trajectory_source, or
    // source.trajectory. For example, source "aa_trajectory" with none of them fails, and adding a
    // runner makes it pass.
    if (is_one_of(source, {"external_trajectory", "aa_trajectory"}) && !evaluator && !runner &&
        !member(request, "trajectory_source") && !member(member(request, "source"), "trajectory"))
      return fail("optimization trajectory tuning requires trajectory_source or source.trajectory");
    // An evaluator or runner does not lift this rule: source "xtb" needs reference_source.kind
    // "xtb" in either case.
    if (is_one_of(source, {"xtb"}) &&
        !is_one_of(text(member(request, "reference_source"), "kind"), {"xtb"}))
      return fail("optimization xtb parameter tuning requires reference_source.kind=xtb");
  }
  return {};
}

}  // namespace

// The checks stop at the first failure, so a request with several mistakes reports one at a time,
// in this order. Optional blocks are checked only when present.
CgCheck cg_validate_optimization_request(const JsonValue& optimization, const JsonValue& request) {
  if (auto ok = check_settings(optimization); !ok) return ok;
  if (const JsonValue* pso = member(optimization, "pso"))
    if (auto ok = check_pso(*pso); !ok) return ok;
  if (const JsonValue* bo = member(optimization, "bo"))
    if (auto ok = check_bo(*bo); !ok) return ok;
  if (auto ok = check_source_terms_xtb_scoring(optimization); !ok) return ok;
  if (const JsonValue* evaluator = member(optimization, "evaluator"))
    if (auto ok = check_evaluator(*evaluator); !ok) return ok;
  if (const JsonValue* runner = member(optimization, "runner"))
    if (auto ok = check_runner(*runner); !ok) return ok;
  // Must stay last: it assumes that the names it compares, such as source and trajectory_format,
  // have already been accepted.
  return check_cross_fields(optimization, request);
}

}  // namespace kelm::cg
