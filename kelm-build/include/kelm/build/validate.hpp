#pragma once
// Validation of a build request against its source bundle: settings parsers,
// the request issue collection, target-mode normalisation, request
// resolution, the preflight-cache key and status, the deep preflight and the
// validation entry behind `build_agent_validate`.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/build/expand.hpp"
#include "kelm/build/qc.hpp"
#include "kelm/build/relax.hpp"
#include "kelm/build/solver.hpp"
#include "kelm/build/topology_routes.hpp"

namespace kelm::build {

// Settings.
IssueResult<std::string> build_parse_validation_depth(std::string_view depth);
IssueResult<std::string> build_parse_cache_mode(std::string_view mode);
IssueResult<std::string> build_parse_qc_policy(std::string_view policy);
// Why a force-field file is only a placeholder; none for a usable or unreadable file.
std::optional<std::string> build_check_forcefield_placeholder(const std::string& path);

inline constexpr std::uint64_t kMaxRelaxSteps = 100000;

// Every problem of a request against its bundle, in the fixed section order,
// and the graph the target expanded to (absent when it did not expand), so
// that plan compilation need not expand it again.
struct RequestIssueScan {
  std::vector<ErrorDetail> issues;
  std::optional<ExpandedGraph> graph;
};
RequestIssueScan build_scan_request_issues(const JsonValue& request, const JsonValue& bundle);
std::vector<ErrorDetail> build_collect_request_issues(const JsonValue& request,
                                                      const JsonValue& bundle);

// A "linear_homopolymer" on a terminal-aware bundle becomes an explicit
// "linear_sequence_polymer": the request to use, its summary record (null
// when unchanged) and the warnings; or the one error.
struct TargetNormalization {
  JsonValue request;
  JsonValue summary;  // TargetNormalizationSummary record or null
  std::vector<ErrorDetail> warnings;
};
[[nodiscard]] std::expected<TargetNormalization, std::vector<ErrorDetail>>
build_normalize_target_mode(const JsonValue& request, const JsonValue& bundle);

struct RequestResolution {
  JsonValue normalized_request;    // NormalizedBuildRequest record
  JsonValue target_normalization;  // null when none
  JsonValue resolved_inputs;       // ResolvedInputsSummary record
  std::string seed_policy;
  std::vector<ErrorDetail> warnings;
  std::string source_coordinates;
  JsonValue artifacts;  // ResolvedArtifactSummary record
  std::optional<std::string> bundle_digest;
  std::optional<std::string> source_charge_manifest;
  std::optional<std::string> source_topology;
  std::optional<std::string> source_forcefield_ref;
  std::uint64_t resolved_seed = 0;
  // The expanded target of the issue collection, for plan compilation.
  std::optional<ExpandedGraph> expanded_graph;
};
[[nodiscard]] std::expected<RequestResolution, std::vector<ErrorDetail>> build_resolve_request(
    const JsonValue& request, const JsonValue& bundle, std::vector<ErrorDetail> warnings,
    JsonValue target_normalization);

// True when two paths name one file after lexical normalisation.
bool build_output_paths_collide(const std::vector<std::string>& paths);
// True when the bundle's source topology has the extension prmtop (any case).
bool build_source_topology_is_prmtop(const JsonValue& bundle);

// The output path of `coordinates`' folder and stem with `suffix` appended.
std::string build_derive_output_path(const std::string& coordinates, std::string_view suffix);

// Preflight cache.
JsonValue build_preflight_key_material(const JsonValue& normalized_request,
                                       const JsonValue& resolved_inputs, bool exact);
std::string build_json_sha256_digest(const JsonValue& value);
JsonValue build_preflight_cache_status(const JsonValue& normalized_request,
                                       const JsonValue& resolved_inputs,
                                       std::string_view cache_mode,
                                       std::optional<std::string_view> cache_dir, bool reusable,
                                       std::string_view state,
                                       std::optional<std::string_view> reason);
void build_rewrite_json_strings(JsonValue& value,
                                const std::map<std::string, std::string>& path_map);
std::string build_cache_dir_name(std::string_view key);
void build_redact_artifact_paths(JsonValue& value);

// Deep preflight. The build of the compiled plan and the cache recording (the
// build run's) run through hooks, so that tests can supply doubles.
JsonValue build_shallow_preflight_note();
struct PreflightBuildInput {
  const JsonValue& request;
  const JsonValue& bundle;
  const RequestResolution& resolution;
  const CompiledTargetPlan& plan;
  std::string stereochemistry;  // "inherit" passed as "training"
  bool enforce_qc = false;      // set when the request has no relax
  std::string output_coordinates;
};
struct PreflightHooks {
  // The builder proper: build_polymer_from_graph by default.
  std::function<kelm::build::BuildResult<BuiltPolymer>(const PreflightBuildInput&)>
      build_from_graph;
  // Records the cache entry of a deep validation; the updated status or the issues.
  std::function<std::expected<JsonValue, std::vector<ErrorDetail>>(
      const JsonValue& request, const RequestResolution& resolution, const JsonValue& preflight,
      JsonValue status)>
      record_cache;
};
const PreflightHooks& build_default_preflight_hooks();
IssueResult<TrainingSourceAssessment> build_check_training_source(
    const CompiledTargetPlan& plan, const RequestResolution& resolution);
[[nodiscard]] std::expected<JsonValue, std::vector<ErrorDetail>> build_deep_preflight(
    const JsonValue& request, const JsonValue& bundle, const RequestResolution& resolution,
    const PreflightHooks& hooks);
// The scratch folder's name prefix for a request id.
std::string build_preflight_scratch_prefix(std::string_view request_id);

// Record values of the builder-core reports, as the preflight summary holds them.
JsonValue build_relax_report_record(const RelaxReport& r);
JsonValue build_overlap_status_record(const OverlapStatusSummary& s);
JsonValue build_qc_report_record(const BuildQcReport& q);
JsonValue build_solver_report_record(const BuildSolverReport& r);
JsonValue build_assessment_record(const TrainingSourceAssessment& a);
JsonValue build_timings_record(const BuildPhaseTimingsMs& t);
// The plan's applied junctions as the summary's object from token to summary.
JsonValue build_applied_junction_list(
    const std::map<std::string, AppliedJunctionSummary>& junctions);
RelaxGraph build_relax_graph(const ExpandedGraph& graph);

// A failed build's diagnostics record and its run_failed event (diagnostics may be null).
JsonValue build_failure_diagnostics(
    std::string_view phase, const BuildQcReport* qc,
    const std::map<std::string, AppliedJunctionSummary>& applied_junctions,
    const OverlapStatusSummary& overlap, std::optional<std::string> debug_coordinates,
    std::optional<std::string> raw_coordinates);
JsonValue build_run_failed_event(std::string_view request_id, const ErrorDetail& error,
                                 JsonValue diagnostics);

// The whole validation: exit code 0 and the report, or 2 and the failure document.
std::pair<int, JsonValue> build_validate_agent_request(std::string_view text);
std::pair<int, JsonValue> build_validate_agent_request(std::string_view text,
                                                       const PreflightHooks& hooks);

}  // namespace kelm::build
