#pragma once
// The builder's fixed capabilities document and the texts it shares with the
// source-bundle inspection report.

#include <string>
#include <utility>

#include "kelm/common/json.hpp"

namespace kelm::build {

using kelm::common::JsonValue;

JsonValue build_agent_capabilities_document();
JsonValue build_conformation_semantics();
JsonValue build_target_count_semantics();
JsonValue build_artifact_contract();
JsonValue build_junction_selector_semantics();
// Exit code (0, or 2 with errors) and the inspection report of a source bundle.
std::pair<int, JsonValue> build_agent_inspect_source_report(const std::string& path);

}  // namespace kelm::build
