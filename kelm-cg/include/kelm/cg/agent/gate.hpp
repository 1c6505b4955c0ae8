#pragma once
// The request gate of the CG agent and the rule sets it calls. Every check
// reads a request as the CgRequest reader leaves it (a JSON object, absent
// optional members left out, null counted as absent), changes nothing,
// touches no file and stops at the first broken rule, whose message is the
// whole error.

#include <expected>
#include <string>
#include <string_view>

#include "kelm/common/json.hpp"

namespace kelm::cg {

using CgCheck = std::expected<void, std::string>;

// The request unchanged, or the message of the first rule it breaks.
std::expected<common::JsonValue, std::string> cg_agent_normalize_request(common::JsonValue request);

// Block rule sets; each takes its block (a JSON object) read-only.
CgCheck cg_validate_polymer_policy(const common::JsonValue& polymer);
CgCheck cg_validate_bonded_classing(const common::JsonValue& classing);
CgCheck cg_validate_exclusion_emission(const common::JsonValue& exclusions);
// `label` is the block's dotted path, put in front of every message.
CgCheck cg_validate_xtb_request(const common::JsonValue& xtb, std::string_view label);
CgCheck cg_validate_precomputed_reference(const common::JsonValue& precomputed);
CgCheck cg_validate_bonded_term_source(const common::JsonValue& bonded_terms);
CgCheck cg_validate_reference_metric_source(const common::JsonValue& metric);
CgCheck cg_validate_reference_transform(const common::JsonValue& transform);

// The optimisation block; the last rules also read the whole request.
CgCheck cg_validate_optimization_request(const common::JsonValue& optimization,
                                         const common::JsonValue& request);
// True when the runner's protocol sets trajectory_format exactly "none".
bool cg_runner_writes_no_trajectory(const common::JsonValue& runner);

// Surface-area settings and candidate-trajectory extraction, under `label`.
CgCheck cg_validate_sasa_request(const common::JsonValue& sasa, std::string_view label);
CgCheck cg_validate_candidate_extraction(const common::JsonValue& extraction,
                                         std::string_view label);

}  // namespace kelm::cg
