/*
 * Describes the JSON layouts of bounds, evaluation records, optimization reports and named
 * candidates, and builds several of those values from C++ data. The record builder scales
 * parameters with normalize_parameters and writes the keys that the record table declares.
 * kStatusVariants is shared: it defines how a status is read and also drives
 * evaluation_status_value. The batch methods reduce a list of candidates to single evaluate calls.
 */
#include "kelm/cg/records/optimization.hpp"

#include <algorithm>
#include <cmath>

#include "../base/cg_helpers.hpp"
#include "tables.hpp"

namespace kelm::cg {

using namespace tables;

namespace {

// A two-element array of name and number, the shape best_parameters_value writes for each
// parameter.
constexpr JsonType kNameValue = common::json_pair_type(kJsonString, kJsonF64);
constexpr JsonType kNameValueList = common::json_list_type(kNameValue);

constexpr JsonFieldSpec kBoundFields[] = {req("name", kJsonString), req("min", kJsonF64),
                                          req("max", kJsonF64)};
constexpr JsonFieldSpec kReasonFields[] = {req("reason", kJsonString)};
const JsonRecordSpec kFailureSpec{"EvaluationStatusFailure", kReasonFields, JsonKeyPolicy::Ignore};
// evaluation_status_value indexes this table with the numeric outcome, so the rows must stay in
// enum order. A row with a body is an outcome that carries a reason; the other two are written as
// the tag alone.
constexpr common::JsonTagVariant kStatusVariants[] = {
    {"completed", "Completed"},
    {"failed_simulation", "FailedSimulation", &kFailureSpec},
    {"failed_extraction", "FailedExtraction", &kFailureSpec},
    {"timed_out", "TimedOut"},
    {"invalid_parameters", "InvalidParameters", &kFailureSpec},
};
constexpr JsonType kEvaluationStatusT = common::json_tagged_type(kEvaluationStatusSpec);
constexpr JsonFieldSpec kRecordFields[] = {
    req("id", kJsonU64),
    req("parameters", kF64List),
    req("normalized_parameters", kF64List),
    nullable_elem("objective", kJsonF64),
    req("metrics", kF64Map),
    req("status", kEvaluationStatusT),
    req("seed", kJsonU64),
    opt_elem("phase", kJsonString),
    opt_elem("acquisition_value", kJsonF64),
    opt_elem("predicted_mean", kJsonF64),
    opt_elem("predicted_sigma", kJsonF64),
};
constexpr JsonType kBoundT = common::json_record_type(kParameterBoundSpec);
constexpr JsonType kBoundList = common::json_list_type(kBoundT);
constexpr JsonType kRecordT = common::json_record_type(kEvaluationRecordSpec);
constexpr JsonType kRecordList = common::json_list_type(kRecordT);
constexpr JsonFieldSpec kReportFields[] = {
    req("status", kJsonString),
    req("method", kJsonString),
    req("objective", kJsonString),
    // Written as null when not finite, yet a required number in the schema.
    {"objective_value", &kJsonF64, JsonPresence::Optional, nullptr, true, true, false, true, true,
     common::JsonSchemaRequired::Always},
    req("converged", common::kJsonBool),
    req("bounds", kBoundList),
    req("best_parameters", kNameValueList),
    req("evaluations", kRecordList),
    req("message", kJsonString),
};
constexpr JsonFieldSpec kControlsFields[] = {
    req("inertia", kJsonF64), req("cognitive", kJsonF64), req("social", kJsonF64),
    req("max_velocity_fraction", kJsonF64), req("min_velocity_fraction", kJsonF64)};
constexpr JsonFieldSpec kNamedParameterFields[] = {req("name", kJsonString), req("value", kJsonF64),
                                                   req("normalized_value", kJsonF64),
                                                   req("min", kJsonF64), req("max", kJsonF64)};
constexpr JsonType kNamedParameterT = common::json_record_type(kNamedParameterSpec);
constexpr JsonType kNamedParameterList = common::json_list_type(kNamedParameterT);
constexpr JsonFieldSpec kNamedCandidateFields[] = {req("parameters", kF64List),
                                                   req("normalized_parameters", kF64List),
                                                   req("named_parameters", kNamedParameterList)};

}  // namespace

// Bounds, reports and named candidates reject unknown keys, while evaluation records and particle
// controls, which checkpoints contain, ignore them.
const JsonRecordSpec kParameterBoundSpec{"ParameterBound", kBoundFields, JsonKeyPolicy::Reject};
const common::JsonTaggedSpec kEvaluationStatusSpec{"EvaluationStatus", "status", kStatusVariants};
const JsonRecordSpec kEvaluationRecordSpec{"EvaluationRecord", kRecordFields,
                                           JsonKeyPolicy::Ignore};
const JsonRecordSpec kOptimizationReportSpec{"OptimizationReport", kReportFields,
                                             JsonKeyPolicy::Reject};
const JsonRecordSpec kParticleControlsSpec{"ParticleControls", kControlsFields,
                                           JsonKeyPolicy::Ignore};
const JsonRecordSpec kNamedParameterSpec{"NamedParameter", kNamedParameterFields,
                                         JsonKeyPolicy::Reject};
const JsonRecordSpec kNamedCandidateSpec{"NamedCandidate", kNamedCandidateFields,
                                         JsonKeyPolicy::Reject};

// Maps each value to its place between min and max, limited to 0 through 1. With bounds 2 to 6,
// the value 3 gives 0.25, and 7 gives 1.25, which is cut to 1.
std::vector<double> normalize_parameters(std::span<const double> values,
                                         std::span<const ParameterBound> bounds) {
  // With lists of unequal length the surplus entries are left out, so the result can be shorter
  // than values.
  const std::size_t n = std::min(values.size(), bounds.size());
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    double width = bounds[i].max - bounds[i].min;
    // The floor avoids division by zero when min equals max, and an inverted bound falls under it
    // too. For min = max = 1, the value 1 gives 0 and 1.5 gives 1 after clamping.
    if (!(width >= 1e-12)) width = 1e-12;  // a NaN width counts as the floor too
    const double x = (values[i] - bounds[i].min) / width;
    // A NaN value stays NaN in the output, so it does not pass for a position within the range.
    out[i] = std::isnan(x) ? x : std::clamp(x, 0.0, 1.0);
  }
  return out;
}

JsonValue parameter_bound_value(const ParameterBound& b) {
  return JsonValue(JsonObject{
      {"name", JsonValue(b.name)}, {"min", JsonValue(b.min)}, {"max", JsonValue(b.max)}});
}

using detail::f64_list;

// Writes the value twice, as the objective and as the single metric named "objective", matching
// completed_objective_evaluation. The caller asserts completion by calling this; the value itself
// is not examined.
JsonValue completed_evaluation_record(std::uint64_t id, std::vector<double> parameters,
                                      std::span<const ParameterBound> bounds, double value,
                                      std::uint64_t seed, std::optional<std::string> phase) {
  const auto normalized = normalize_parameters(parameters, bounds);
  JsonObject o{
      {"id", JsonValue(id)},
      {"parameters", f64_list(parameters)},
      {"normalized_parameters", f64_list(normalized)},
      {"objective", JsonValue(value)},
      {"metrics", JsonValue(JsonObject{{"objective", JsonValue(value)}})},
      {"status", JsonValue(JsonObject{{"status", JsonValue("completed")}})},
      {"seed", JsonValue(seed)},
  };
  // Without a phase the key is left out altogether and not written as null.
  if (phase) o.emplace_back("phase", JsonValue(std::move(*phase)));
  return JsonValue(std::move(o));
}

// A pair with the value 1.5 becomes [name, 1.5]. NaN and infinity have no JSON number form, so
// null takes their place and the name is kept.
JsonValue best_parameters_value(std::span<const std::pair<std::string, double>> best) {
  JsonArray a;
  for (const auto& [name, v] : best)
    a.emplace_back(
        JsonArray{JsonValue(name), std::isfinite(v) ? JsonValue(v) : JsonValue(nullptr)});
  return JsonValue(std::move(a));
}

JsonValue evaluation_status_value(const EvaluationStatus& s) {
  // The index is not range-checked, so a new enumerator needs a row in kStatusVariants before it
  // can be written.
  const auto& var = kStatusVariants[static_cast<std::size_t>(s.outcome)];
  JsonObject o{{"status", JsonValue(std::string(var.name))}};
  // The reason is written only for rows with a body, so one set on a timed-out status does not
  // appear in the output.
  if (var.body) o.emplace_back("reason", JsonValue(s.reason));
  return JsonValue(std::move(o));
}

// The status is left value-initialized, so this relies on the default EvaluationStatus standing
// for completion.
ObjectiveEvaluation completed_objective_evaluation(double value) {
  return {value, {}, {{"objective", value}}};
}

// Evaluates one candidate after another, and result i belongs to candidate i. If evaluate throws,
// the results gathered so far are lost with the local vector.
std::vector<ObjectiveEvaluation> CgObjective::evaluate_batch(
    std::span<const std::vector<double>> candidates) {
  std::vector<ObjectiveEvaluation> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) out.push_back(evaluate(c));
  return out;
}

// The same sequential scheme for named candidates: one result for each, in input order, and an
// empty span gives an empty vector.
std::vector<ObjectiveEvaluation> CgNamedEvaluator::evaluate_batch(
    std::span<const NamedCandidate> candidates) {
  std::vector<ObjectiveEvaluation> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) out.push_back(evaluate(c));
  return out;
}

}  // namespace kelm::cg
