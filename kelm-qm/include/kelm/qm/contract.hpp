#pragma once
// The QM tool's documents: one field table per record (reader, writers and
// JSON Schema all come from it). Read records are JSON objects holding every
// field in declaration order, defaults filled in.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/common/json.hpp"
#include "kelm/common/json_record.hpp"
#include "kelm/qm/probes.hpp"

namespace kelm::qm {

using kelm::common::JsonArray;
using kelm::common::JsonObject;
using kelm::common::JsonValue;

inline constexpr std::string_view kQmAgentVersion = "kelm-qm.agent.v1";
inline constexpr std::string_view kQmChargeManifestVersion = "kelm-qm.charge-manifest.v1";
inline constexpr std::string_view kQmPolymerManifestVersion = "kelm-qm.polymer-charge-manifest.v1";
inline constexpr std::string_view kKelmBuildManifestVersion = "kelm-build.charge-manifest.v1";

// Request family (unknown keys refused).
extern const kelm::common::JsonRecordSpec kQmRequest;
extern const kelm::common::JsonRecordSpec kQmEngineSpec;
extern const kelm::common::JsonRecordSpec kQmTaskSpec;
extern const kelm::common::JsonRecordSpec kQmConvergenceSpec;
extern const kelm::common::JsonRecordSpec kQmValidationSpec;
extern const kelm::common::JsonRecordSpec kQmMoleculeSpec;
extern const kelm::common::JsonRecordSpec kMoleculeSource;
extern const kelm::common::JsonRecordSpec kQmRuntimeSpec;
extern const kelm::common::JsonRecordSpec kQmOutputSpec;
// Charge documents (unknown keys skipped).
extern const kelm::common::JsonRecordSpec kChargeManifest;
extern const kelm::common::JsonRecordSpec kChargeProjectionManifest;
extern const kelm::common::JsonRecordSpec kChargeDeployableSet;
extern const kelm::common::JsonRecordSpec kChargeRedistributionRule;
extern const kelm::common::JsonRecordSpec kPolymerChargeManifest;
extern const kelm::common::JsonRecordSpec kKelmBuildChargeManifest;
extern const kelm::common::JsonRecordSpec kKelmBuildChargeAtom;
// Settings blocks (described, never read into records).
extern const kelm::common::JsonRecordSpec kChargeProjectionSettings;
extern const kelm::common::JsonRecordSpec kChargeProjectionRuleInput;
extern const kelm::common::JsonRecordSpec kChargeDeployableSetInput;
extern const kelm::common::JsonRecordSpec kOrcaSettings;
extern const kelm::common::JsonRecordSpec kMultiwfnSettings;
extern const kelm::common::JsonRecordSpec kResp2WorkflowSettings;
extern const kelm::common::JsonRecordSpec kResp2Settings;
// Written only.
extern const kelm::common::JsonRecordSpec kQmArtifact;
extern const kelm::common::JsonRecordSpec kQmEngineSummary;
extern const kelm::common::JsonRecordSpec kQmTaskSummary;
extern const kelm::common::JsonRecordSpec kQmResultSummary;
extern const kelm::common::JsonRecordSpec kQmResultEnvelope;
extern const kelm::common::JsonTaggedSpec kQmRunEvent;
extern const kelm::common::JsonRecordSpec kJobManifest;
extern const kelm::common::JsonRecordSpec kEspManifest;
extern const kelm::common::JsonRecordSpec kCubeManifest;
extern const kelm::common::JsonRecordSpec kEngineProbe;
extern const kelm::common::JsonRecordSpec kEngineCapabilities;

// The tool's 21 task kinds, in catalogue order.
const std::vector<std::string>& qm_task_catalogue();

// A request from text: reading ends after the first JSON value. Failures
// carry the error path.
[[nodiscard]] kelm::common::JsonRecordResult<JsonValue> qm_read_request_tracked(
    std::string_view text);
// The completed request as a JSON value (every key, keys sorted).
JsonValue qm_request_to_value(const JsonValue& request);

// The checks of a read request, in their fixed order: {"code", "message",
// "path"} objects; empty when the request may run.
std::vector<JsonValue> qm_validate_request_issues(const JsonValue& request);
// Warnings of validation: each requested property the QM tool does not report
// (the run warns of them too), at "task.properties[i]".
std::vector<JsonValue> qm_validate_request_warnings(const JsonValue& request);
// The properties a result can hold, and the warning about one it cannot.
bool qm_is_reported_property(std::string_view name);
std::string qm_unknown_property_text(std::string_view name);
// The refusal the capability table gives the request's engine and task kind
// (a kind outside the catalogue is left to the checks above).
std::optional<QmTaskRefusal> qm_validate_engine_task(const JsonValue& request);

// A charge manifest from a whole text (only blanks may follow).
[[nodiscard]] std::expected<JsonValue, std::string> qm_read_charge_manifest(std::string_view text);
// Pretty text, declaration order; fails for a non-finite number.
[[nodiscard]] std::expected<std::string, std::string> qm_write_charge_manifest_json(
    const JsonValue& manifest);

// A polymer charge manifest out of a parsed JSON value (messages without
// positions).
[[nodiscard]] std::expected<JsonValue, std::string> qm_de_polymer_charge_manifest(
    const JsonValue& value);

// A record written as pretty text (declaration order), as one compact line,
// or into a JSON value with sorted keys. Records built here always fit their
// table, so failures only come from non-finite numbers in required fields.
std::string qm_write_pretty(const kelm::common::JsonRecordSpec& spec, const JsonValue& record);
std::string qm_write_compact(const kelm::common::JsonRecordSpec& spec, const JsonValue& record);
JsonValue qm_to_value(const kelm::common::JsonRecordSpec& spec, const JsonValue& record);
// One run event as a compact line (without the newline); "{}" when it
// cannot be written.
std::string qm_run_event_line(const JsonValue& event);

// The fifteen JSON Schema documents by kind ("-" accepted for "_"), or the
// refusal text.
[[nodiscard]] std::expected<JsonValue, std::string> qm_schema_document(std::string_view kind);
const std::vector<std::string>& qm_schema_kinds();

// Small accessors over read records and free objects.
const JsonValue* qm_get(const JsonValue& obj, std::string_view key);
std::optional<std::string> qm_get_string(const JsonValue& obj, std::string_view key);
std::optional<double> qm_get_number(const JsonValue& obj, std::string_view key);
std::optional<std::uint64_t> qm_get_u64(const JsonValue& obj, std::string_view key);
std::optional<std::int64_t> qm_get_i64(const JsonValue& obj, std::string_view key);
bool qm_get_true(const JsonValue& obj, std::string_view key);
std::optional<double> qm_number(const JsonValue& v);
void qm_set(JsonValue& obj, std::string_view key, JsonValue value);

}  // namespace kelm::qm
