/*
 * Runs the bonded parameter fitting stage of a request, from reading its settings to writing the
 * tuning report. The stage narrows the reference data to the requested terms, checks sample
 * counts, then picks one of several fits by fitting mode or, failing that, by which evaluator
 * blocks are present. Fits scored by an external program first get an evaluator description, built
 * from a json_file block or from a runner block whose settings are written to disk for the program
 * to load. Failures travel back as error strings, and the report is recorded as an artifact only
 * after it has been written.
 */
#include "kelm/cg/fit/stage.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "../base/request_fields.hpp"
#include "kelm/cg/records/request.hpp"
#include "kelm/cg/fit/bonded_parameters.hpp"
#include "kelm/cg/fit/bounds.hpp"
#include "kelm/common/json_record.hpp"
#include "kelm/structure/text.hpp"

namespace kelm::cg {

using common::JsonArray;
using common::JsonObject;
using common::JsonValue;
using detail::opt_bool;
using detail::opt_string;
using detail::opt_u64;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSingleFrameWarning =
    "warning: bonded fitting reference has fewer than 2 frames; repeated bonded members are not a "
    "temporal "
    "distribution. Set optimization.allow_single_frame=true for smoke runs or provide a "
    "multi-frame reference for "
    "production fitting.";
constexpr std::string_view kSimulationSentence =
    "Simulation-backed scoring required a runner/evaluator candidate_trajectory for every "
    "completed evaluation.";
constexpr std::string_view kSimulationMessage =
    "Optimized bonded parameters with simulation-backed candidate trajectory scoring.";

std::string text_or(const JsonValue* object, std::string_view key, std::string_view fallback) {
  const std::string* s = opt_string(object, key);
  return s ? *s : std::string(fallback);
}

// A null pointer or a non-array gives an empty list, and elements that are not strings are dropped
// without an error. For target_terms an empty list means no filtering.
std::vector<std::string> text_list(const JsonValue* v) {
  std::vector<std::string> out;
  if (const auto* a = v ? std::get_if<JsonArray>(&v->storage()) : nullptr)
    for (const JsonValue& x : *a)
      if (const auto* s = std::get_if<std::string>(&x.storage())) out.push_back(*s);
  return out;
}

bool names(const std::vector<std::string>& list, std::string_view kind) {
  for (const auto& n : list)
    if (n == kind) return true;
  return false;
}

// Terms below `min` samples: target entries when targets are given, else
// the statistics.
std::uint64_t count_thin_terms(const BondedReferenceStats& stats,
                               const std::optional<ReferenceTargetSet>& targets,
                               std::uint64_t min) {
  std::uint64_t n = 0;
  if (targets) {
    // Constraints count here as well, since a narrow bond held as a constraint still rests on its
    // samples. Each comparison adds 0 or 1.
    for (const auto* list :
         {&targets->constraints, &targets->bonds, &targets->angles, &targets->dihedrals})
      for (const auto& t : *list) n += t.samples < min;
    // Returning here keeps the same terms from being counted a second time through the statistics.
    return n;
  }
  for (const auto& s : stats.bonds) n += s.samples < min;
  for (const auto& s : stats.angles) n += s.samples < min;
  for (const auto& s : stats.dihedrals) n += s.samples < min;
  return n;
}

std::optional<std::string> sample_warning(const JsonValue& request,
                                          const BondedReferenceStats& stats,
                                          const std::optional<ReferenceTargetSet>& targets,
                                          std::optional<std::uint64_t> frame_count) {
  // The frame check comes first and hides the per-term count. An unknown frame count is not
  // treated as too few; it goes on to the per-term check.
  if (frame_count && *frame_count < 2) return std::string(kSingleFrameWarning);
  // With the default minimum of 2, terms holding 1, 2 and 5 samples give a count of 1.
  const std::uint64_t m = opt_u64(&request, "min_samples_per_term").value_or(2);
  const std::uint64_t n = count_thin_terms(stats, targets, m);
  if (n == 0) return std::nullopt;
  return fmt::format(
      "warning: {} bonded fitting terms have fewer than {} samples; set "
      "optimization.allow_single_frame=true for "
      "smoke runs or provide a multi-frame reference for production fitting.",
      n, m);
}

std::map<std::string, double> metrics_or_empty(
    const std::optional<std::map<std::string, double>>& m) {
  return m ? *m : std::map<std::string, double>{};
}

// Joins with a single space, and an empty message gets no leading space.
void append_sentence(std::string& message, std::string_view sentence) {
  if (message.empty())
    message = std::string(sentence);
  else
    message += fmt::format(" {}", sentence);
}

// Why a fit of target_terms without "constraints" finds nothing: the
// reference's bonds were narrow enough to become constraints.
std::string constrained_bonds_sentence(const std::vector<ReferenceDistributionTarget>& constraints) {
  // Each entry shows the label, or the bead list when there is none: beads 3 and 4 with mean 0.35
  // and std 0.001 read "beads 3-4 (0.35 nm, width 0.001 nm)".
  std::vector<std::string> named;
  for (const auto& t : constraints)
    named.push_back(fmt::format("{} ({:.4g} nm, width {:.3g} nm)",
                                t.label.value_or(fmt::format("beads {}", fmt::join(t.beads, "-"))),
                                t.mean, t.std));
  // The width limit is stored as a fraction, so it is multiplied by 100 to be printed as a
  // percentage.
  return fmt::format(
      "The reference's bonds {} became constraints, each narrower than {:g} % of its length, "
      "and target_terms does not name \"constraints\".",
      fmt::join(named, ", "), 100.0 * kCgConstraintRelativeWidth);
}

}  // namespace

JsonValue parameter_tuning_result_value(const ParameterTuningResult& r) {
  return JsonValue(JsonObject{{"status", JsonValue(r.status)},
                              {"method", JsonValue(r.method)},
                              {"source", JsonValue(r.source)},
                              {"objective", JsonValue(r.objective)},
                              {"message", JsonValue(r.message)},
                              {"report", optimization_report_value(r.report)}});
}

// Reads the optimiser-independent settings and fills in defaults. The pso and bo blocks are copied
// as raw JSON, not interpreted here.
FittingSettings cg_fitting_settings(const JsonValue& request, const std::string& out_dir) {
  FittingSettings s;
  s.swarm_size = opt_u64(&request, "swarm_size");
  if (const JsonValue* p = cg_json_member(request, "pso")) s.pso = *p;
  if (const JsonValue* b = cg_json_member(request, "bo")) s.bo = *b;
  s.method = text_or(&request, "method", "bayesian_optimization");
  // The short name is replaced by the long one, so later code and the reported method see a single
  // spelling.
  if (s.method == "bo") s.method = "bayesian_optimization";
  s.objective = text_or(&request, "objective", "bonded_parameter_parity");
  s.max_evaluations = opt_u64(&request, "max_evaluations").value_or(32);
  s.seed = opt_u64(&request, "seed").value_or(42);
  if (const JsonValue* init = cg_json_member(request, "initial_parameters"))
    if (const auto* o = std::get_if<JsonObject>(&init->storage()))
      for (const auto& [k, v] : *o) {
        // JSON numbers are held in one of three forms, and all three must be tried: with the
        // double case alone, a whole number such as 3 or -3 held as an integer would be dropped.
        // Values that are not numbers are skipped, and a repeated key keeps its last value.
        if (const double* d = std::get_if<double>(&v.storage()))
          s.initial_parameters[k] = *d;
        else if (const auto* u = std::get_if<std::uint64_t>(&v.storage()))
          s.initial_parameters[k] = static_cast<double>(*u);
        else if (const auto* i = std::get_if<common::JsonNegInt>(&v.storage()))
          s.initial_parameters[k] = static_cast<double>(i->value);
      }
  s.out_dir = out_dir;
  return s;
}

// Describes an evaluator program that the request configures directly. Nothing is run or written
// by the code here; the first missing or rejected setting ends the call with its error.
std::expected<JsonFileEvaluator, std::string> cg_configure_json_file_evaluator(
    const JsonValue& evaluator, const ReferenceTargetSet& targets,
    const std::optional<std::map<std::string, double>>& reference_metrics,
    const MetricScoringSettings& scoring, bool require, const std::string& out_dir) {
  const JsonValue* json_file = cg_json_member(evaluator, "json_file");
  if (!json_file)
    return std::unexpected(std::string("optimization.evaluator.json_file is required"));
  JsonFileEvaluator ev;
  // The setting's full name is passed along with the path, and a refusal from the join is returned
  // before anything else is filled in.
  auto work_dir = cg_join_inside_out_dir("optimization.evaluator.json_file.work_dir", out_dir,
                                         text_or(json_file, "work_dir", ""));
  if (!work_dir) return std::unexpected(work_dir.error());
  ev.work_dir = std::move(*work_dir);
  ev.request_filename = text_or(json_file, "request_filename", "candidate.json");
  ev.result_filename = text_or(json_file, "result_filename", "result.json");
  // Without a command block ev.command keeps its initial value; with one, a missing program
  // becomes an empty string.
  if (const JsonValue* cmd = cg_json_member(json_file, "command"))
    ev.command = JsonFileEvaluatorCommand{text_or(cmd, "program", ""),
                                          text_list(cg_json_member(cmd, "args"))};
  ev.reference_targets = targets;
  ev.reference_metrics = metrics_or_empty(reference_metrics);
  ev.metric_scoring = scoring;
  if (const JsonValue* block = cg_json_member(json_file, "candidate_extraction")) {
    auto config = cg_candidate_extraction_config(*block, targets);
    if (!config) return std::unexpected(config.error());
    ev.candidate_extraction = std::move(*config);
  }
  // One argument drives both flags, so a simulation fit and the demand for a candidate trajectory
  // go together.
  ev.simulation_fit = require;
  ev.require_candidate_trajectory = require;
  ev.evaluations = 0;
  return ev;
}

std::expected<JsonValue, std::string> cg_runner_to_value(const JsonValue& runner) {
  // Non-finite numbers are written as null, since JSON has no form for them.
  auto v = common::json_record_to_value(kSimulationRunnerRequestSpec, runner,
                                        common::JsonNonFinite::Null);
  if (!v) return std::unexpected(v.error());
  // Every member of the runner block is written; absent ones as null.
  if (auto* o = std::get_if<JsonObject>(&v->storage()))
    for (std::string_view key : {"kind", "work_dir", "python", "gro", "top", "template_dir",
                                 "replacements", "protocol", "candidate_extraction"}) {
      bool found = false;
      for (const auto& [k, x] : *o) found = found || k == key;
      if (!found) o->emplace_back(std::string(key), JsonValue(nullptr));
    }
  // A value that is not an object comes back without the added keys; cg_runner_spec is the one
  // that rejects it.
  return v;
}

// Prepares a runner evaluation: creates the work folder, writes the settings document into it, and
// returns an evaluator whose command loads that document. The steps touch the disk in order, so an
// error in a late step, such as candidate_extraction, leaves the earlier output in place.
std::expected<JsonFileEvaluator, std::string> cg_runner_spec(
    const JsonValue& runner, const ReferenceTargetSet& targets,
    const std::optional<std::map<std::string, double>>& reference_metrics,
    const MetricScoringSettings& scoring, bool require, const std::string& out_dir,
    const std::optional<ForcefieldRequest>& forcefield, const std::string& interpreter) {
  auto work_dir = cg_join_inside_out_dir("optimization.runner.work_dir", out_dir,
                                         text_or(&runner, "work_dir", kRunnerDefaultWorkDir));
  if (!work_dir) return std::unexpected(work_dir.error());
  // The error_code overloads turn filesystem failures into returned strings; the plain overloads
  // would throw through a function that reports errors by value.
  std::error_code ec;
  fs::create_directories(*work_dir, ec);
  if (ec)
    return std::unexpected(
        fmt::format("failed to create runner work_dir '{}': {}", *work_dir, ec.message()));
  // The evaluator runs inside its evaluation folder, so it is handed the
  // settings document by absolute path.
  fs::path spec_path = fs::path(*work_dir) / kRunnerSpecFileName;
  spec_path = fs::absolute(spec_path, ec).lexically_normal();
  if (ec)
    return std::unexpected(fmt::format("failed to resolve runner settings path: {}", ec.message()));

  auto value = cg_runner_to_value(runner);
  if (!value) return std::unexpected(value.error());
  auto* doc = std::get_if<JsonObject>(&value->storage());
  if (!doc) return std::unexpected(std::string("failed to serialize optimization.runner"));
  // The evaluator starts in another folder, so the current directory of this process is recorded
  // as base_dir for it.
  const fs::path cwd = fs::current_path(ec);
  if (ec)
    return std::unexpected(fmt::format("failed to read the current directory: {}", ec.message()));
  // Overwrites a key in place or appends it. The object is a sequence of pairs, so a plain append
  // could leave two entries under one key; replacing also means these values win over the same
  // keys in the request.
  auto set = [&](std::string_view key, JsonValue v) {
    for (auto& [k, old] : *doc)
      if (k == key) {
        old = std::move(v);
        return;
      }
    doc->emplace_back(std::string(key), std::move(v));
  };
  set("schema_version", JsonValue(kRunnerSpecSchema));
  set("base_dir", JsonValue(cwd.string()));
  set("out_dir", JsonValue(out_dir));
  set("simulation_fit", JsonValue(require));
  set("require_candidate_trajectory", JsonValue(require));
  set("require_parameter_replacements", JsonValue(require));
  // This has to come before the document is written, because the directory and include list it
  // yields are stored there. Without a force field neither key is set.
  if (forcefield) {
    auto ff = cg_materialize_forcefield(*forcefield, out_dir);
    if (!ff) return std::unexpected(ff.error());
    set("forcefield_directory", JsonValue(ff->directory));
    JsonArray includes;
    for (const auto& inc : ff->includes) includes.emplace_back(inc);
    set("forcefield_includes", JsonValue(std::move(includes)));
  }
  common::JsonWriteOptions opts;
  // Sorted keys make the text independent of the order in which members were added above.
  opts.sort_keys = true;
  if (auto w =
          structure::write_file_atomic(spec_path.string(), common::json_write_pretty(*value, opts));
      !w)
    return std::unexpected(w.error().to_string());

  JsonFileEvaluator ev;
  // The extraction block is also part of the written document; it is parsed here so that this
  // process has the configuration in typed form too.
  if (const JsonValue* block = cg_json_member(runner, "candidate_extraction")) {
    auto config = cg_candidate_extraction_config(*block, targets);
    if (!config) return std::unexpected(config.error());
    ev.candidate_extraction = std::move(*config);
  }
  ev.work_dir = *work_dir;
  ev.request_filename = "candidate.json";
  ev.result_filename = "result.json";
  // A python entry in the runner block wins over the interpreter passed in. The module is started
  // with -m and receives the absolute path of the document just written.
  ev.command = JsonFileEvaluatorCommand{
      text_or(&runner, "python", interpreter),
      {"-m", std::string(kRunnerEvaluatorModule), "--spec", spec_path.string()}};
  ev.reference_targets = targets;
  ev.reference_metrics = metrics_or_empty(reference_metrics);
  ev.metric_scoring = scoring;
  ev.simulation_fit = require;
  ev.require_candidate_trajectory = require;
  ev.evaluations = 0;
  return ev;
}

// The stage's entry point. Input checks come first, then exactly one fit, then the message is
// completed, and last the report is written and returned. An error at any step ends the stage
// before the report file and its artifact entry.
std::expected<ParameterTuningResult, std::string> cg_run_fitting_stage(
    const JsonValue& request, const BondedReferenceStats& statistics,
    const std::optional<ReferenceTargetSet>& targets_in, std::optional<std::uint64_t> frame_count,
    const std::optional<std::map<std::string, double>>& reference_metrics,
    const std::string& out_dir, const std::string& name,
    const std::optional<ForcefieldRequest>& forcefield, CgArtifactList& artifacts,
    const FittingStageHooks& hooks) {
  const FittingSettings settings = cg_fitting_settings(request, out_dir);

  const std::vector<std::string> terms = text_list(cg_json_member(request, "target_terms"));
  // A copy is needed because the caller's statistics are const and the classes not named in
  // target_terms are cleared below.
  BondedReferenceStats stats = statistics;
  if (!terms.empty()) {
    if (!names(terms, "bonds")) stats.bonds.clear();
    if (!names(terms, "angles")) stats.angles.clear();
    if (!names(terms, "dihedrals")) stats.dihedrals.clear();
  }
  std::optional<ReferenceTargetSet> targets;
  // targets_in stays unfiltered; the skipped case further down compares the two to find
  // constraints that the filter removed.
  if (targets_in) targets = filter_reference_targets(*targets_in, terms);

  std::optional<std::string> warning;
  // allow_single_frame turns off the whole check, including the per-term count and the
  // on_insufficient_samples error. Otherwise a warning is kept and joined to the final message,
  // unless the request asks for an error. The check sees the filtered terms, so a thin class that
  // was not requested does not trigger it.
  if (!opt_bool(&request, "allow_single_frame").value_or(false)) {
    warning = sample_warning(request, stats, targets, frame_count);
    if (warning && text_or(&request, "on_insufficient_samples", "") == "error")
      return std::unexpected(*warning);
  }
  // Two bonded classes under one parameter name would be fitted as one
  // entry; refuse before anything runs.
  if (targets)
    if (auto classes = cg_check_parameter_classes(*targets); !classes)
      return std::unexpected(classes.error());

  const MetricScoringSettings scoring =
      metric_scoring_from_value(cg_json_member(request, "metric_scoring"));
  // Only the four names tested below are special. Any other text behaves like "auto", where the
  // blocks present decide the fit.
  const std::string mode = text_or(&request, "fitting_mode", "auto");
  const JsonValue* runner = cg_json_member(request, "runner");
  const JsonValue* evaluator = cg_json_member(request, "evaluator");

  auto has_extraction = [](const JsonValue* block) {
    return cg_json_member(block, "candidate_extraction") != nullptr;
  };
  // Dereferences targets, and evaluator when there is no runner, so each branch must test them
  // before calling. When both blocks are given the runner is used and the evaluator is ignored.
  auto external = [&](bool require) -> std::expected<OptimizationReport, std::string> {
    auto ev = runner ? cg_runner_spec(*runner, *targets, reference_metrics, scoring, require,
                                      out_dir, forcefield, hooks.interpreter)
                     : cg_configure_json_file_evaluator(*evaluator, *targets, reference_metrics,
                                                        scoring, require, out_dir);
    if (!ev) return std::unexpected(ev.error());
    // Neither builder receives the hooks, so the trajectory analysis is attached here, before the
    // fit starts.
    ev->analyse_trajectory = hooks.analyse_trajectory;
    return run_external_evaluator_fit(*targets, *ev, settings, {});
  };
  // The written return type lets each branch assign a plain string to report as an error.
  auto fail = [](std::string m) -> std::expected<OptimizationReport, std::string> {
    return std::unexpected(std::move(m));
  };

  std::expected<OptimizationReport, std::string> report;
  if (mode == "simulation_fit" || mode == "external_evaluator") {
    if (!targets)
      report = fail(fmt::format(
          "optimization.fitting_mode={} requires reference targets from reference_source", mode));
    else if (!runner && !evaluator)
      report = fail(fmt::format(
          "optimization.fitting_mode={} requires optimization.evaluator or optimization.runner",
          mode));
    else
      report = external(mode == "simulation_fit");
  } else if (mode == "distribution_fit") {
    if (!targets)
      report = fail(
          "optimization.fitting_mode=distribution_fit requires reference targets from "
          "reference_source");
    else
      report = fit_reference_distributions(*targets, settings);
  } else if (mode == "direct_statistics") {
    // Targets are optional here: without them the values are assigned from the filtered
    // statistics.
    report = targets ? assign_target_statistics(*targets, settings)
                     : assign_direct_statistics(stats, settings);
  } else if (runner) {
    // No mode was named, so a candidate_extraction block decides: with one, the run counts as a
    // simulation fit and needs a trajectory; without one, it does not. For an evaluator the block
    // is looked up inside json_file.
    if (!targets)
      report = fail("optimization.runner requires reference targets from reference_source");
    else
      report = external(has_extraction(runner));
  } else if (evaluator) {
    if (!targets)
      report = fail("optimization.evaluator requires reference targets from reference_source");
    else
      report = external(has_extraction(cg_json_member(evaluator, "json_file")));
  } else {
    // With neither a runner nor an evaluator the fit needs no outside program and uses targets
    // when there are any.
    report = targets ? fit_reference_distributions(*targets, settings)
                     : fit_bonded_statistics(stats, settings);
  }
  if (!report) return std::unexpected(report.error());
  // A fit can also report failure through its status. That becomes an error here, so no report
  // file is written for it.
  if (report->status == "error") return std::unexpected(report->message);
  // The extra sentence is added only if the filter removed every constraint and the fit was
  // skipped. A filled targets implies a filled targets_in, which makes the dereference valid.
  if (report->status == "skipped" && targets && targets->constraints.empty() &&
      !targets_in->constraints.empty())
    append_sentence(report->message, constrained_bonds_sentence(targets_in->constraints));

  // This tests the named mode, so a simulation fit chosen through candidate_extraction alone does
  // not get the sentence.
  if (mode == "simulation_fit") {
    if (report->message.empty())
      report->message = std::string(kSimulationMessage);
    else
      append_sentence(report->message, kSimulationSentence);
  }
  // Added last, so the warning ends the message in both the written report and the returned
  // result.
  if (warning) append_sentence(report->message, *warning);

  // A name of "run1" gives run1_tuning_report.json inside out_dir.
  const std::string path = (fs::path(out_dir) / (name + "_tuning_report.json")).string();
  if (auto w = structure::write_file_atomic(path, optimization_report_to_json_pretty(*report)); !w)
    return std::unexpected(w.error().to_string());
  // Reached only after a successful write, so the list gains no entry for a file that could not be
  // written.
  artifacts.emplace_back(path, "bonded_optimization_report");

  ParameterTuningResult result;
  result.status = report->status;
  result.method = settings.method;
  result.source = text_or(&request, "source", "external_trajectory");
  result.objective = settings.objective;
  result.message = report->message;
  // The move comes after status and message have been copied, because both are read from the
  // report being moved.
  result.report = std::move(*report);
  return result;
}

}  // namespace kelm::cg
