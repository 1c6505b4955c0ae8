#pragma once
// The evaluation record of one scored candidate, shared by the optimisers:
// a completed record of `value`, the evaluation's metrics (with "objective"
// set to the value) and its status when it is not completed.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kelm/cg/records/optimization.hpp"

namespace kelm::cg {

common::JsonValue scored_record(std::uint64_t id, std::vector<double> candidate,
                                std::span<const ParameterBound> bounds, double value,
                                std::uint64_t seed, std::string phase,
                                const ObjectiveEvaluation& eval);

}  // namespace kelm::cg
