#pragma once
// The fitting stage of a CG agent run: reads the request's optimization
// block, checks that the reference has enough samples, picks one fitting
// mode (statistics, reference distributions, direct assignment or an
// external evaluator / managed runner), writes the tuning report and lists
// it as an artifact.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "kelm/cg/base/artifact_list.hpp"
#include "kelm/cg/fit/evaluator.hpp"
#include "kelm/cg/fit/modes.hpp"
#include "kelm/cg/fit/settings.hpp"
#include "kelm/cg/fit/targets.hpp"
#include "kelm/cg/forcefield/forcefield.hpp"
#include "kelm/cg/records/bonded_stats.hpp"
#include "kelm/common/json.hpp"

namespace kelm::cg {

inline constexpr std::string_view kRunnerSpecSchema = "kelm-cg.martini-openmm-runner.v1";
inline constexpr std::string_view kRunnerSpecFileName = "martini_openmm_runner_spec.json";
inline constexpr std::string_view kRunnerDefaultWorkDir = "martini_openmm_evaluations";
inline constexpr std::string_view kRunnerEvaluatorModule = "kelm_md.cg_martini_openmm_evaluator";

struct ParameterTuningResult {
  std::string status;
  std::string method;
  std::string source;
  std::string objective;
  std::string message;
  OptimizationReport report;
};

// The ParameterTuningResult record value (members in declaration order).
common::JsonValue parameter_tuning_result_value(const ParameterTuningResult& r);

// What the caller supplies beyond the request.
struct FittingStageHooks {
  // Program a runner without `python` starts (the Python binding passes
  // sys.executable).
  std::string interpreter = "python3";
  // Analysis of candidate trajectories that evaluations return.
  CandidateTrajectoryAnalysis analyse_trajectory;
};

// FittingSettings of a read optimization block: "bo" spelled out, 32
// evaluations and seed 42 by default, checkpoints resolved under out_dir.
FittingSettings cg_fitting_settings(const common::JsonValue& request, const std::string& out_dir);

// The JSON-file evaluator of optimization.evaluator; its work_dir must stay
// inside out_dir. Creates nothing.
std::expected<JsonFileEvaluator, std::string> cg_configure_json_file_evaluator(
    const common::JsonValue& evaluator, const ReferenceTargetSet& targets,
    const std::optional<std::map<std::string, double>>& reference_metrics,
    const MetricScoringSettings& scoring, bool require, const std::string& out_dir);

// The runner block as a generic JSON object, absent members as null.
std::expected<common::JsonValue, std::string> cg_runner_to_value(const common::JsonValue& runner);

// Writes the runner's settings document into its working directory
// (created, inside out_dir; the force field materialised when given) and
// returns the evaluator that starts the runner module on it.
std::expected<JsonFileEvaluator, std::string> cg_runner_spec(
    const common::JsonValue& runner, const ReferenceTargetSet& targets,
    const std::optional<std::map<std::string, double>>& reference_metrics,
    const MetricScoringSettings& scoring, bool require, const std::string& out_dir,
    const std::optional<ForcefieldRequest>& forcefield, const std::string& interpreter = "python3");

// Runs the stage for a read optimization block. On success the report is
// written to out_dir/name_tuning_report.json and one
// "bonded_optimization_report" artifact is appended.
std::expected<ParameterTuningResult, std::string> cg_run_fitting_stage(
    const common::JsonValue& request, const BondedReferenceStats& statistics,
    const std::optional<ReferenceTargetSet>& targets, std::optional<std::uint64_t> frame_count,
    const std::optional<std::map<std::string, double>>& reference_metrics,
    const std::string& out_dir, const std::string& name,
    const std::optional<ForcefieldRequest>& forcefield, CgArtifactList& artifacts,
    const FittingStageHooks& hooks = {});

}  // namespace kelm::cg
