#pragma once
// The simulate request ("kelm-cg.simulate.v1"): the system's files, the
// protocol stages, the execution and the names of the two output documents.

#include <string_view>

#include "kelm/common/json_record.hpp"

namespace kelm::cg {

inline constexpr std::string_view kSimulateSchemaVersion = "kelm-cg.simulate.v1";

extern const common::JsonRecordSpec kSimulateRequestSpec;
extern const common::JsonRecordSpec kSimulationSystemSpec;
extern const common::JsonRecordSpec kSimulationProtocolSpec;
extern const common::JsonRecordSpec kSimulationStageSpec;
extern const common::JsonRecordSpec kSimulationExecutionSpec;
extern const common::JsonRecordSpec kSimulationOutputsSpec;

// Mode "external", no working directory, no resources.
common::JsonValue default_simulation_execution();
// "simulation_manifest.json" and "simulation_plan.json".
common::JsonValue default_simulation_outputs();

common::JsonRecordResult<common::JsonValue> cg_read_simulate_request(std::string_view text);

}  // namespace kelm::cg
