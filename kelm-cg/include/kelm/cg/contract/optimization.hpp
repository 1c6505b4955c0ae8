#pragma once
// Records of the parameter fitting: bounds, evaluation status and records,
// the optimisation report, particle controls and named candidates, with
// the normalisation of parameter vectors by their bounds.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelm/common/json.hpp"
#include "kelm/common/json_record.hpp"

namespace kelm::cg {

struct ParameterBound {
    std::string name;
    double min = 0.0;
    double max = 0.0;
};

extern const common::JsonRecordSpec kParameterBoundSpec;
extern const common::JsonRecordSpec kEvaluationStatusSpec;
extern const common::JsonRecordSpec kEvaluationRecordSpec;
extern const common::JsonRecordSpec kOptimizationReportSpec;
extern const common::JsonRecordSpec kParticleControlsSpec;
extern const common::JsonRecordSpec kNamedParameterSpec;
extern const common::JsonRecordSpec kNamedCandidateSpec;

// Values mapped to [0, 1] by their bounds; values past the last bound are
// dropped. A degenerate bound maps values above its minimum to 1, others to 0.
std::vector<double> normalize_parameters(std::span<const double> values, std::span<const ParameterBound> bounds);

common::JsonValue parameter_bound_value(const ParameterBound& b);

// The record of a completed evaluation: objective and the single metric
// "objective" equal to `value`, status completed, no surrogate figures.
common::JsonValue completed_evaluation_record(std::uint64_t id, std::vector<double> parameters,
                                              std::span<const ParameterBound> bounds, double value,
                                              std::uint64_t seed, std::optional<std::string> phase);

// `best_parameters` as written: one [name, value] pair per parameter.
common::JsonValue best_parameters_value(std::span<const std::pair<std::string, double>> best);

}  // namespace kelm::cg
