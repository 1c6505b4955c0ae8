#pragma once
// Small services of the CG agent: the label of a request's input kind, the
// agent's schema documents, a fitting's warnings, and the copy of a bonded-term record that the
// bonded classing edits.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/cg/topology/bonded_groups.hpp"
#include "kelm/common/json.hpp"

namespace kelm::cg {

// The source's kind, else "trajectory_ndx_reference", "repeat_smiles",
// "smiles" or "unknown".
std::string cg_agent_source_kind_label(const common::JsonValue& request);

// "request", "result" or "event" (exact), as indented JSON text.
std::expected<std::string, std::string> cg_agent_schema_document(std::string_view kind);

// A fitting's terms: `optimization.target_terms` (may be null) when given,
// else "bonds", "angles", "dihedrals".
common::JsonArray cg_agent_optimized_terms(const common::JsonValue* optimization);

// The result warnings a fitting's ParameterTuningResult value (may be
// null) gives: kelm_cg.fit_not_improved, carrying the fit's message, when
// its status is "not_improved".
std::vector<common::JsonValue> cg_agent_fit_warnings(const common::JsonValue* fitting);

// A copy sharing nothing with its source.
BondedTermGroups clone_cg_bonded_topology(const BondedTermGroups& topology);

}  // namespace kelm::cg
