/*
 * Scores candidates by exchanging JSON files with an evaluator. Each evaluation takes the next
 * number from a counter, writes a request into a directory named after it, optionally runs a
 * command there, and reads the result file back. Failures along the way come back as evaluations
 * with a status and a reason. A completed result is scored either by its own finite objective or
 * by comparing candidate distributions with the reference targets. Before that comparison the two
 * target sets are checked for matching terms and bins, since the scores are only meaningful
 * between like distributions.
 */
#include "kelm/cg/fit/evaluator.hpp"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kelm/cg/records/fitting_documents.hpp"
#include "kelm/common/child_process.hpp"
#include "kelm/common/unicode_text.hpp"
#include "kelm/structure/text.hpp"
#include "sylo/core/file_read.hpp"
#include "kelm/common/json_access.hpp"

// The POSIX environment array, which the program declares itself; child_environment copies from
// it.
extern char** environ;

namespace kelm::cg {

using common::JsonArray;
using common::JsonObject;
using common::JsonValue;
namespace fs = std::filesystem;

namespace {

// A failure carries neither an objective nor metrics, only the outcome and its reason.
ObjectiveEvaluation failed(EvaluationOutcome outcome, std::string reason) {
  return {std::nullopt, {outcome, std::move(reason)}, {}};
}
ObjectiveEvaluation failed_extraction(std::string reason) {
  return failed(EvaluationOutcome::FailedExtraction, std::move(reason));
}

using common::json_str;

using common::unicode_lossy;

// Standard error, else standard output, else the exit status.
std::string failure_detail(const common::ChildResult& r) {
  // A stream holding only whitespace counts as empty. With "\n" on standard error and "bad box" on
  // standard output, the detail is "bad box".
  for (const std::string* stream : {&r.err, &r.out}) {
    const std::string text = unicode_lossy(*stream);
    const auto trimmed = common::unicode_trim(text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (r.exit_code) return fmt::format("exit status {}", *r.exit_code);
  if (r.signal) return fmt::format("signal {}", *r.signal);
  return "exit status unknown";
}

// Inherited entries for the two variables are left out before the new ones are added, so the child
// sees exactly one value for each. The prefixes include the equals sign, so a longer name such as
// KELM_CG_RESULT_JSON_OLD is still passed on.
std::vector<std::string> child_environment(const std::string& request, const std::string& result) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("KELM_CG_CANDIDATE_JSON=") || entry.starts_with("KELM_CG_RESULT_JSON="))
      continue;
    env.emplace_back(entry);
  }
  env.push_back("KELM_CG_CANDIDATE_JSON=" + request);
  env.push_back("KELM_CG_RESULT_JSON=" + result);
  return env;
}

// JSON numbers are held in three kinds of storage, and all three become doubles; strings, nulls
// and nested values are skipped. Finiteness is not tested here, so callers pass the map through
// finite_metrics before using it.
std::map<std::string, double> metrics_of(const JsonValue& result) {
  std::map<std::string, double> out;
  if (const auto* m = result.find("metrics"))
    if (const auto* obj = std::get_if<JsonObject>(&m->storage()))
      for (const auto& [k, v] : *obj) {
        if (const auto* d = std::get_if<double>(&v.storage()))
          out[k] = *d;
        else if (const auto* u = std::get_if<std::uint64_t>(&v.storage()))
          out[k] = static_cast<double>(*u);
        else if (const auto* i = std::get_if<common::JsonNegInt>(&v.storage()))
          out[k] = static_cast<double>(i->value);
      }
  return out;
}

// Negative integers have a storage kind of their own, so without the last test an objective of -3
// would be taken as absent. Finiteness is left to the caller.
std::optional<double> objective_of(const JsonValue& result) {
  if (const auto* o = result.find("objective")) {
    if (const auto* d = std::get_if<double>(&o->storage())) return *d;
    if (const auto* u = std::get_if<std::uint64_t>(&o->storage())) return static_cast<double>(*u);
    if (const auto* i = std::get_if<common::JsonNegInt>(&o->storage()))
      return static_cast<double>(i->value);
  }
  return std::nullopt;
}

// Treats an explicit null like a missing key. When this returns true, find on the same key can be
// dereferenced.
bool present(const JsonValue& result, std::string_view key) {
  const auto* v = result.find(key);
  return v && !v->is_null();
}

// Accepts two shapes: a plain string with an optional "reason" beside it in the result, or an
// object that holds both "status" and "reason". A missing or null status yields the default
// status.
EvaluationStatus resolve_objective_status(const JsonValue& result) {
  // The index into this list is cast to EvaluationOutcome, so the order must follow the
  // enumerators.
  static constexpr std::string_view kNames[] = {
      "completed", "failed_simulation", "failed_extraction", "timed_out", "invalid_parameters"};
  const JsonValue* status = result.find("status");
  if (!status || status->is_null()) return {};
  if (const auto* name = json_str(status)) {
    const auto* reason = json_str(result.find("reason"));
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (*name != kNames[i]) continue;
      EvaluationStatus s{static_cast<EvaluationOutcome>(i), {}};
      // Indexes 1, 2 and 4 are the outcomes that carry a reason. The status name stands in when
      // none is given, so a bare "failed_simulation" gets the reason "failed_simulation". A reason
      // sent with "completed" or "timed_out" is dropped.
      if (i == 1 || i == 2 || i == 4) s.reason = reason ? *reason : *name;
      return s;
    }
    // An unknown string is reported as a failure, so a misspelt status cannot pass as a completed
    // run.
    return {EvaluationOutcome::FailedExtraction,
            fmt::format("unknown objective result status '{}'", *name)};
  }
  EvaluationStatus s;
  const auto* tag = json_str(status->find("status"));
  for (std::size_t i = 0; tag && i < std::size(kNames); ++i)
    if (*tag == kNames[i]) s.outcome = static_cast<EvaluationOutcome>(i);
  // As in the string form, completed and timed-out results keep no reason.
  if (const auto* reason = json_str(status->find("reason"));
      reason && s.outcome != EvaluationOutcome::Completed &&
      s.outcome != EvaluationOutcome::TimedOut)
    s.reason = *reason;
  return s;
}

// On a shared key the value from b replaces the one in a, so the order of calls decides which
// source wins.
void extend_metrics(std::map<std::string, double>& a, const std::map<std::string, double>& b) {
  for (const auto& [k, v] : b) a[k] = v;
}

// The prefix keeps these apart from metrics of the same name reported by the evaluator itself.
void add_candidate_trajectory_metrics(ObjectiveEvaluation& e,
                                      const std::map<std::string, double>& cm) {
  for (const auto& [k, v] : cm)
    if (std::isfinite(v)) e.metrics["candidate_trajectory." + k] = v;
}

// The comparison's objective is stored under a prefixed key, so it is reported beside the
// evaluator's own objective without replacing it. It is written after the loop and thus wins over
// a metric of x named "objective".
void add_reference_target_metrics(ObjectiveEvaluation& e, const ObjectiveEvaluation& x) {
  for (const auto& [k, v] : x.metrics) e.metrics["reference_target." + k] = v;
  if (x.objective) e.metrics["reference_target.objective"] = *x.objective;
}

std::string list_text(const std::vector<std::uint64_t>& v) {
  return fmt::format("[{}]", fmt::join(v, ", "));
}

std::string members_text(const std::vector<std::vector<std::uint64_t>>& m) {
  std::vector<std::string> parts;
  for (const auto& t : m) parts.push_back(list_text(t));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

std::string float_text(double v) { return common::format_f64_shortest(v); }

// none: no candidate data; unexpected: the incompatible-data text.
std::expected<std::optional<CandidateData>, std::string> score_candidate_trajectory(
    const JsonFileEvaluator& ev, const JsonValue& result, const std::string& result_path,
    bool trajectory_only, const std::string& evaluation_dir) {
  // Ready-made targets take precedence over a trajectory and bring no metrics. With
  // trajectory_only they are ignored, even when the result contains them.
  if (!trajectory_only && present(result, "candidate_targets"))
    return std::optional<CandidateData>(
        CandidateData{reference_target_set_from_value(*result.find("candidate_targets")), {}});
  if (!present(result, "candidate_trajectory")) return std::optional<CandidateData>{};
  if (!ev.candidate_extraction)
    return std::unexpected("candidate_trajectory requires evaluator candidate_extraction config");
  const JsonValue& traj = *result.find("candidate_trajectory");
  const std::string* path = json_str(traj.find("path"));
  fs::path p = path ? fs::path(*path) : fs::path();
  // A relative path is taken from the evaluation directory, where the command ran, and not from
  // this process's own working directory.
  if (!p.is_absolute()) p = fs::path(evaluation_dir) / p;
  std::optional<std::string> mapped;
  // A name given in the result overrides the configured one for this evaluation only.
  if (const auto* name = json_str(traj.find("mapped_trajectory_name")))
    mapped = *name;
  else
    mapped = ev.candidate_extraction->mapped_trajectory_name;
  // The analysis callback is optional, so it is tested before the call and its absence is reported
  // as an error.
  if (!ev.analyse_trajectory)
    return std::unexpected(
        fmt::format("failed to extract candidate_trajectory from result '{}': {}", result_path,
                    "no trajectory analysis is configured"));
  auto data = ev.analyse_trajectory(*ev.candidate_extraction, p.string(), evaluation_dir, mapped);
  if (!data)
    return std::unexpected(fmt::format(
        "failed to extract candidate_trajectory from result '{}': {}", result_path, data.error()));
  return std::optional<CandidateData>(std::move(*data));
}

}  // namespace

// Pads to six digits, so 7 gives "evaluation_000007" and names sort by number up to 999999. Larger
// numbers are not cut: 1234567 gives "evaluation_1234567".
std::string evaluation_directory_name(std::uint64_t number) {
  return fmt::format("evaluation_{:06}", number);
}

std::string objective_request_text(std::uint64_t id, const NamedCandidate& candidate,
                                   const ReferenceTargetSet& targets) {
  const JsonValue doc(JsonObject{{"schema_version", JsonValue(kObjectiveRequestSchema)},
                                 {"id", JsonValue(id)},
                                 {"candidate", named_candidate_value(candidate)},
                                 {"reference_targets", reference_target_set_value(targets)}});
  return common::json_write_pretty(doc);
}

ObjectiveEvaluation JsonFileEvaluator::evaluate(const NamedCandidate& candidate) {
  // The counter advances before any check can fail, so a failed evaluation uses up its number and
  // the next call gets another directory.
  const std::uint64_t n = evaluations++;
  // Both names are checked before anything is created on disk. They are joined to the evaluation
  // directory below, and joining an absolute path would discard that directory.
  if (auto e = contained_path_error("optimization.evaluator.json_file.request_filename",
                                    request_filename))
    return failed_extraction(std::move(*e));
  if (auto e =
          contained_path_error("optimization.evaluator.json_file.result_filename", result_filename))
    return failed_extraction(std::move(*e));
  const fs::path dir = fs::path(work_dir) / evaluation_directory_name(n);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return failed_extraction(
        fmt::format("failed to create evaluator directory '{}': {}", dir.string(), ec.message()));
  const fs::path request = dir / request_filename;
  const fs::path result = dir / result_filename;
  // The request must be in place before the command starts, because the child is given only its
  // path. Its id equals the number in the directory name.
  if (auto w = structure::write_file_atomic(
          request.string(), objective_request_text(n, candidate, reference_targets));
      !w)
    return failed_extraction(fmt::format("failed to write objective request '{}': {}",
                                         request.string(), w.error().to_string()));
  // Without a command nothing is run, and the result file must already be in the directory.
  if (command) {
    // A result left by an earlier run must not pass for this one.
    fs::remove(result, ec);
    common::ChildRequest req;
    req.argv.push_back(command->program);
    req.argv.insert(req.argv.end(), command->args.begin(), command->args.end());
    req.work_dir = dir.string();
    // The child runs inside dir, so the paths must be absolute. A relative
    // "work/evaluation_000000/request.json" would be looked up beneath that directory again.
    req.env =
        child_environment(fs::absolute(request, ec).string(), fs::absolute(result, ec).string());
    req.timeout = timeout;
    auto run = common::child_run(req);
    // The run itself failed here, so there is no child output to quote; the error text takes its
    // place.
    if (!run)
      return failed(
          EvaluationOutcome::FailedSimulation,
          fmt::format("failed to run evaluator command '{}': {}", command->program, run.error()));
    // Tested before success(), so that a child stopped by the timeout counts as timed out and not
    // as a failed simulation.
    if (run->timed_out) return {std::nullopt, {EvaluationOutcome::TimedOut, {}}, {}};
    if (!run->success())
      return failed(
          EvaluationOutcome::FailedSimulation,
          fmt::format("evaluator command '{}' failed: {}", command->program, failure_detail(*run)));
  }
  std::string text;
  {
    auto read = sylo::core::read_regular_file(result.string());
    if (!read)
      return failed_extraction(fmt::format("failed to read objective result '{}': {}",
                                           result.string(), read.error().reason()));
    text = std::move(*read);
    // Lossy decoding replaces invalid bytes and leaves valid text alone, so any difference means
    // the file was not valid UTF-8.
    if (unicode_lossy(text) != text)
      return failed_extraction(fmt::format("failed to read objective result '{}': {}",
                                           result.string(), "stream did not contain valid UTF-8"));
  }
  auto doc = cg_read_objective_result(text);
  if (!doc)
    return failed_extraction(fmt::format("failed to parse objective result '{}': {}",
                                         result.string(), doc.error().message));
  // Only a version string that differs is refused here; a result without one goes on.
  if (const auto* version = json_str(doc->find("schema_version"));
      version && *version != kObjectiveResultSchema)
    return failed_extraction(
        fmt::format("objective result '{}' has schema_version '{}', expected '{}'", result.string(),
                    *version, kObjectiveResultSchema));
  const EvaluationStatus status = resolve_objective_status(*doc);
  // An unsuccessful result still keeps its finite objective and metrics, so they can be recorded
  // along with the status.
  if (status.outcome != EvaluationOutcome::Completed) {
    ObjectiveEvaluation e;
    if (const auto o = objective_of(*doc); o && std::isfinite(*o)) e.objective = *o;
    e.status = status;
    e.metrics = finite_metrics(metrics_of(*doc));
    return e;
  }
  return score_completed_result(*this, *doc, result.string(), dir.string());
}

// Runs the candidates one after another, so output i belongs to candidate i and the directory
// numbers follow the same order. A failed evaluation takes its place in the list and the rest
// still run.
std::vector<ObjectiveEvaluation> JsonFileEvaluator::evaluate_batch(
    std::span<const NamedCandidate> candidates) {
  std::vector<ObjectiveEvaluation> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) out.push_back(evaluate(c));
  return out;
}

// The candidate's value wins on a shared key, but only if it is finite. With a result of 1, a
// candidate value of 2 gives 2, while NaN leaves the 1 in place.
std::map<std::string, double> merge_observed_metrics(
    const std::map<std::string, double>& result, const std::map<std::string, double>& candidate) {
  auto out = finite_metrics(result);
  for (const auto& [k, v] : candidate)
    if (std::isfinite(v)) out[k] = v;
  return out;
}

ObjectiveEvaluation score_completed_result(const JsonFileEvaluator& ev, const JsonValue& result,
                                           const std::string& path,
                                           const std::string& evaluation_dir) {
  // Checked first, so that a finite objective in the result cannot stand in for the required
  // trajectory.
  if (ev.require_candidate_trajectory && !present(result, "candidate_trajectory"))
    return failed_extraction(fmt::format(
        "objective result '{}' must return candidate_trajectory for simulation-backed scoring",
        path));
  const auto result_metrics = metrics_of(result);
  const auto objective = objective_of(result);
  // Both scoring branches call this before compare_target_sets, so that mismatched terms or bins
  // end as a failed extraction.
  auto incompatible_targets = [&](const CandidateData& d) -> std::optional<ObjectiveEvaluation> {
    if (auto m = check_candidate_targets(ev.reference_targets, d.targets))
      return failed_extraction(fmt::format(
          "objective result '{}' returned incompatible candidate_targets: {}", path, *m));
    return std::nullopt;
  };
  // The evaluator's own objective decides the score here. Any candidate data is still compared
  // with the reference, but that outcome is only added as prefixed metrics.
  if (objective && std::isfinite(*objective) && !ev.simulation_fit) {
    ObjectiveEvaluation e = completed_objective_evaluation(*objective);
    extend_metrics(e.metrics, finite_metrics(result_metrics));
    auto data = score_candidate_trajectory(ev, result, path, false, evaluation_dir);
    if (!data)
      return failed_extraction(fmt::format(
          "objective result '{}' returned incompatible candidate data: {}", path, data.error()));
    // Candidate data is optional in this branch because an objective already exists; the branch
    // below fails without it.
    if (*data) {
      if (auto bad = incompatible_targets(**data)) return *bad;
      add_candidate_trajectory_metrics(e, (*data)->metrics);
      const auto c = compare_target_sets(ev.reference_targets, (*data)->targets);
      const auto observed = merge_observed_metrics(result_metrics, (*data)->metrics);
      const auto x = combined_objective(c, ev.reference_metrics, observed, ev.metric_scoring);
      add_reference_target_metrics(e, x);
    }
    // Written last, so that a result metric also named "objective" cannot hide the value used for
    // the score.
    e.metrics["objective"] = *objective;
    return e;
  }
  // Reached when the result has no finite objective or when simulation_fit is set. In the second
  // case a reported objective is not used for the score. If a trajectory is required, ready-made
  // targets are passed over.
  auto data =
      score_candidate_trajectory(ev, result, path, ev.require_candidate_trajectory, evaluation_dir);
  if (!data)
    return failed_extraction(fmt::format(
        "objective result '{}' returned incompatible candidate data: {}", path, data.error()));
  if (!*data)
    return failed_extraction(
        fmt::format("objective result '{}' completed without a finite objective, "
                    "candidate_targets, or candidate_trajectory",
                    path));
  if (auto bad = incompatible_targets(**data)) return *bad;
  const auto c = compare_target_sets(ev.reference_targets, (*data)->targets);
  const auto observed = merge_observed_metrics(result_metrics, (*data)->metrics);
  ObjectiveEvaluation e = combined_objective(c, ev.reference_metrics, observed, ev.metric_scoring);
  // Added after the comparison, so the evaluator's metrics replace unprefixed ones of the same
  // name from combined_objective.
  extend_metrics(e.metrics, finite_metrics(result_metrics));
  add_candidate_trajectory_metrics(e, (*data)->metrics);
  return e;
}

// Returns the first mismatch as text, and nullopt when the sets are compatible. Versions come
// first, then the four groups in a fixed order.
std::optional<std::string> check_candidate_targets(const ReferenceTargetSet& r,
                                                   const ReferenceTargetSet& c) {
  if (r.version != c.version)
    return fmt::format("version mismatch: reference {}, candidate {}", r.version, c.version);
  if (auto m = check_candidate_target_group("constraints", r.constraints, c.constraints)) return m;
  if (auto m = check_candidate_target_group("bonds", r.bonds, c.bonds)) return m;
  if (auto m = check_candidate_target_group("angles", r.angles, c.angles)) return m;
  return check_candidate_target_group("dihedrals", r.dihedrals, c.dihedrals);
}

// Terms are matched by kind and members rather than by position, so the candidate may list them in
// another order. The index in a message is the position in the reference group.
std::optional<std::string> check_candidate_target_group(
    std::string_view name, std::span<const ReferenceDistributionTarget> reference,
    std::span<const ReferenceDistributionTarget> candidate) {
  if (reference.size() != candidate.size())
    return fmt::format("candidate_targets.{} length mismatch: reference {}, candidate {}", name,
                       reference.size(), candidate.size());
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const auto& r = reference[i];
    const ReferenceDistributionTarget* c = nullptr;
    for (const auto& t : candidate)
      if (t.kind == r.kind && t.members == r.members) {
        c = &t;
        break;
      }
    if (!c)
      return fmt::format("candidate_targets.{}[{}] missing term kind {} members {}", name, i,
                         reference_target_kind_display(r.kind), members_text(r.members));
    const std::string l = fmt::format("candidate_targets.{}[{}]", name, i);
    if (r.beads != c->beads)
      return fmt::format("{}.beads mismatch: reference {}, candidate {}", l, list_text(r.beads),
                         list_text(c->beads));
    if (r.units != c->units)
      return fmt::format("{}.units mismatch: reference '{}', candidate '{}'", l, r.units, c->units);
    if (r.periodic != c->periodic)
      return fmt::format("{}.periodic mismatch: reference {}, candidate {}", l, r.periodic,
                         c->periodic);
    if (r.bin_edges.size() != c->bin_edges.size())
      return fmt::format("{}.bin_edges length mismatch: reference {}, candidate {}", l,
                         r.bin_edges.size(), c->bin_edges.size());
    if (r.probabilities.size() != c->probabilities.size())
      return fmt::format("{}.probabilities length mismatch: reference {}, candidate {}", l,
                         r.probabilities.size(), c->probabilities.size());
    // The lengths are already known to agree, so this is reached only when both lists are empty.
    if (c->probabilities.empty()) return fmt::format("{}.probabilities must not be empty", l);
    // The equal lengths checked above keep j in range for both lists. The tolerance is absolute:
    // edges that differ by 1e-13 match, those that differ by 1e-9 do not. The finiteness test is
    // needed because a comparison with NaN is false and would let it through.
    for (std::size_t j = 0; j < r.bin_edges.size(); ++j)
      if (!std::isfinite(c->bin_edges[j]) || std::fabs(r.bin_edges[j] - c->bin_edges[j]) > 1e-12)
        return fmt::format("{}.bin_edges[{}] mismatch: reference {}, candidate {}", l, j,
                           float_text(r.bin_edges[j]), float_text(c->bin_edges[j]));
    // Zero is allowed for an empty bin. The sum of the probabilities is not checked here.
    for (std::size_t j = 0; j < c->probabilities.size(); ++j)
      if (!std::isfinite(c->probabilities[j]) || c->probabilities[j] < 0.0)
        return fmt::format("{}.probabilities[{}] must be finite and non-negative", l, j);
    // Only finiteness is required: the candidate's mean, deviation and domain may differ from the
    // reference, as they describe its own distribution.
    if (!std::isfinite(c->mean) || !std::isfinite(c->std) || !std::isfinite(c->domain[0]) ||
        !std::isfinite(c->domain[1]))
      return fmt::format("{}, mean, std, and domain values must be finite", l);
  }
  return std::nullopt;
}

}  // namespace kelm::cg
