/*
 * Describes a simulate request as constant field tables and parses JSON text against them. The
 * tables nest: the request holds system, protocol, execution and outputs records, and the protocol
 * holds a list of stage records. Defaults are attached as functions, so the tables stay
 * compile-time constants while the JSON values are built at run time. The reader at the end hands
 * the top-level spec to the shared record reader, which works through the nested ones.
 */
#include "kelm/cg/records/simulate.hpp"

#include "tables.hpp"
#include "../base/cg_helpers.hpp"

namespace kelm::cg {

using namespace tables;

namespace {

constexpr JsonType kStringMap = common::json_map_type(kJsonString);
constexpr JsonType kAnyMap = common::json_map_type(kJsonAny);
// Here "parameters" is a list of strings, whereas the stage field of the same name is a map with
// values of any type.
constexpr JsonFieldSpec kSystemFields[] = {
    req("coordinates", kJsonString),    req("topology", kJsonString),
    opt("index", kJsonString),          def("parameters", kStringList, d_empty_list),
    opt("build_manifest", kJsonString), opt("fitting_report", kJsonString)};
constexpr JsonFieldSpec kStageFields[] = {
    req("name", kJsonString), req("type", kJsonString), opt("ensemble", kJsonString),
    def("files", kStringMap, d_empty_map), def("parameters", kAnyMap, d_empty_map)};
// Refers to a spec defined further down; this works in a constant expression because only its
// identity is needed here, not its contents.
constexpr JsonType kStageListItem = common::json_record_type(kSimulationStageSpec);
constexpr JsonType kStageList = common::json_list_type(kStageListItem);
constexpr JsonFieldSpec kSimulationProtocolFields[] = {req("stages", kStageList)};
using detail::d_external;
constexpr JsonFieldSpec kExecutionFields[] = {def("mode", kJsonString, d_external),
                                              nullable("work_dir", kJsonString),
                                              def("resources", kAnyMap, d_empty_map)};
// This name and the plan name below are repeated in default_simulation_outputs(), so change both
// places together. Otherwise a request with "outputs": {} and one without "outputs" would get
// different file names.
JsonValue d_manifest() { return JsonValue("simulation_manifest.json"); }
JsonValue d_plan() { return JsonValue("simulation_plan.json"); }
constexpr JsonFieldSpec kOutputsFields[] = {def("manifest", kJsonString, d_manifest),
                                            def("plan", kJsonString, d_plan)};
JsonValue d_simulate_schema() { return JsonValue(kSimulateSchemaVersion); }
// Covers a request with no "execution" key; the per-field defaults above serve a block that is
// present but incomplete.
JsonValue d_execution() { return default_simulation_execution(); }
JsonValue d_outputs() { return default_simulation_outputs(); }
constexpr JsonType kSystemT = common::json_record_type(kSimulationSystemSpec);
constexpr JsonType kSimulationProtocolT = common::json_record_type(kSimulationProtocolSpec);
constexpr JsonType kExecutionT = common::json_record_type(kSimulationExecutionSpec);
constexpr JsonType kOutputsT = common::json_record_type(kSimulationOutputsSpec);
constexpr JsonFieldSpec kRequestFields[] = {
    def("schema_version", kJsonString, d_simulate_schema),
    opt_elem("run_id", kJsonString),
    req("engine", kJsonString),
    req("system", kSystemT),
    req("protocol", kSimulationProtocolT),
    def("execution", kExecutionT, d_execution),
    def("outputs", kOutputsT, d_outputs),
};

}  // namespace

const JsonRecordSpec kSimulationSystemSpec{"SimulationSystem", kSystemFields,
                                           JsonKeyPolicy::Reject};
const JsonRecordSpec kSimulationStageSpec{"SimulationStage", kStageFields, JsonKeyPolicy::Reject};
const JsonRecordSpec kSimulationProtocolSpec{"SimulationProtocol", kSimulationProtocolFields,
                                             JsonKeyPolicy::Reject};
const JsonRecordSpec kSimulationExecutionSpec{"SimulationExecution", kExecutionFields,
                                              JsonKeyPolicy::Reject};
const JsonRecordSpec kSimulationOutputsSpec{"SimulationOutputs", kOutputsFields,
                                            JsonKeyPolicy::Reject};
const JsonRecordSpec kSimulateRequestSpec{"SimulateRequest", kRequestFields, JsonKeyPolicy::Reject};

// Must agree with the defaults in kExecutionFields. "work_dir" has no default there and is left
// out here too.
JsonValue default_simulation_execution() {
  return JsonValue(
      JsonObject{{"mode", JsonValue("external")}, {"resources", JsonValue(JsonObject{})}});
}

JsonValue default_simulation_outputs() {
  return JsonValue(JsonObject{{"manifest", JsonValue("simulation_manifest.json")},
                              {"plan", JsonValue("simulation_plan.json")}});
}

// The comma option belongs to this call, not to the spec, so other code reading with
// kSimulateRequestSpec has to pass it as well to parse alike.
common::JsonRecordResult<JsonValue> cg_read_simulate_request(std::string_view text) {
  return common::json_record_read(kSimulateRequestSpec, text, {.eof_after_comma_is_value = true});
}

}  // namespace kelm::cg
