#pragma once
// The external JSON-file evaluator: per candidate a fresh evaluation
// folder with a request document, the consumer's command run there (argument
// vector, no shell), and the result document it leaves turned into an
// evaluation; completed results are scored against the reference targets,
// from the consumer's objective, its candidate targets or a candidate
// trajectory that the toolkit analyses itself.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/cg/base/out_dir_paths.hpp"
#include "kelm/cg/records/optimization.hpp"
#include "kelm/cg/fit/extraction.hpp"
#include "kelm/cg/fit/objectives.hpp"
#include "kelm/cg/fit/targets.hpp"
#include "kelm/common/json.hpp"

namespace kelm::cg {

inline constexpr std::string_view kObjectiveRequestSchema = "kelm-cg.objective-request.v1";

// Candidate targets with the structural metrics they came with (empty for
// targets the consumer computed).
struct CandidateData {
  ReferenceTargetSet targets;
  std::map<std::string, double> metrics;
};

// (configuration, trajectory path, base folder for relative names, mapped
// trajectory name) -> the trajectory's targets and metrics, or a message.
using CandidateTrajectoryAnalysis = std::function<std::expected<CandidateData, std::string>(
    const CandidateExtractionConfig&, const std::string&, const std::string&,
    const std::optional<std::string>&)>;

struct JsonFileEvaluatorCommand {
  std::string program;
  std::vector<std::string> args;
};

class JsonFileEvaluator final : public CgNamedEvaluator {
 public:
  std::string work_dir;
  std::string request_filename = "candidate.json";
  std::string result_filename = "result.json";
  std::optional<JsonFileEvaluatorCommand> command;
  ReferenceTargetSet reference_targets;
  std::uint64_t evaluations = 0;
  std::optional<CandidateExtractionConfig> candidate_extraction;
  CandidateTrajectoryAnalysis analyse_trajectory;
  MetricScoringSettings metric_scoring;
  std::map<std::string, double> reference_metrics;
  bool simulation_fit = false;
  bool require_candidate_trajectory = false;
  // An evaluation still running after this ends as timed out.
  std::chrono::milliseconds timeout{std::chrono::hours(72)};

  ObjectiveEvaluation evaluate(const NamedCandidate& candidate) override;
  std::vector<ObjectiveEvaluation> evaluate_batch(
      std::span<const NamedCandidate> candidates) override;
};

// "evaluation_" and the number, at least six digits.
std::string evaluation_directory_name(std::uint64_t number);

// The request document of one candidate.
std::string objective_request_text(std::uint64_t id, const NamedCandidate& candidate,
                                   const ReferenceTargetSet& targets);

// Scoring of a completed result document (its parsed value).
ObjectiveEvaluation score_completed_result(const JsonFileEvaluator& evaluator,
                                           const common::JsonValue& result,
                                           const std::string& result_path,
                                           const std::string& evaluation_dir);
// Nothing, or the first text that makes candidate targets incomparable.
std::optional<std::string> check_candidate_targets(const ReferenceTargetSet& reference,
                                                   const ReferenceTargetSet& candidate);
std::optional<std::string> check_candidate_target_group(
    std::string_view name, std::span<const ReferenceDistributionTarget> reference,
    std::span<const ReferenceDistributionTarget> candidate);
std::map<std::string, double> merge_observed_metrics(
    const std::map<std::string, double>& result, const std::map<std::string, double>& candidate);

}  // namespace kelm::cg
