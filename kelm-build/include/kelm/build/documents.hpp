#pragma once
// The polymer builder's input documents: the build request and the source
// bundle. Each record is a field table (json_record.hpp); a read record is a
// JsonValue object holding the present fields in declaration order.

#include <expected>
#include <string>
#include <string_view>

#include "kelm/common/error_detail.hpp"
#include "kelm/common/json_record.hpp"

namespace kelm::build {

using kelm::common::ErrorDetail;
using kelm::common::JsonRecordError;
using kelm::common::JsonRecordSpec;
using kelm::common::JsonValue;

inline constexpr std::string_view kRequestSchemaVersion = "kelm-build.agent.v1";
inline constexpr std::string_view kBundleSchemaVersion = "polymer-param-source.bundle.v1";

// Request records.
extern const JsonRecordSpec kBuildRequest;
extern const JsonRecordSpec kSourceRef;
extern const JsonRecordSpec kValidationSpec;
extern const JsonRecordSpec kArtifactRequest;
extern const JsonRecordSpec kRealization;
extern const JsonRecordSpec kRelaxSpec;
extern const JsonRecordSpec kConformerPolicy;
extern const JsonRecordSpec kEdgeConformerOverride;
extern const JsonRecordSpec kPortCapOverride;
extern const JsonRecordSpec kCapBinding;
extern const JsonRecordSpec kTerminiPolicy;
extern const JsonRecordSpec kStereoSpec;
extern const JsonRecordSpec kBuildTarget;
extern const JsonRecordSpec kBlockSpec;
extern const JsonRecordSpec kBranchNode;
extern const JsonRecordSpec kBranchChild;
extern const JsonRecordSpec kGraphTargetNode;
extern const JsonRecordSpec kGraphTargetEdge;

// Source-bundle records.
extern const JsonRecordSpec kSourceBundle;
extern const JsonRecordSpec kTrainingContext;
extern const JsonRecordSpec kSourceArtifacts;
extern const JsonRecordSpec kSourceCapabilities;
extern const JsonRecordSpec kSequenceTokenSupport;
extern const JsonRecordSpec kUnitEntry;
extern const JsonRecordSpec kJunctionEntry;
extern const JsonRecordSpec kJunctionSelector;
extern const JsonRecordSpec kMotifEntry;
extern const JsonRecordSpec kMotifNodeEntry;
extern const JsonRecordSpec kMotifEdgeEntry;
extern const JsonRecordSpec kExposedPortSpec;

// The polymer parameter bundle ("version", "training_structure", optional
// "topology_ref" and "charge_manifest"); its read failure is the reader's
// message with its position. The charge manifest it names is read by
// kelm-common's charge_manifest_from_json.
extern const JsonRecordSpec kPolymerParamBundle;
[[nodiscard]] std::expected<JsonValue, std::string> polymer_param_bundle_from_json(
    std::string_view text);
// "unsupported polymer param bundle version '{}'" unless the version is
// "kelm-pack.polymer-param.v1" or "polymer-param-source.bundle.v1".
[[nodiscard]] std::expected<void, std::string> polymer_param_bundle_check_version(
    const JsonValue& bundle);

// Located reads of whole documents (nesting budget 128; an unreadable key is
// located as an unknown step below its object).
[[nodiscard]] std::expected<JsonValue, JsonRecordError> build_deserialize_request(
    std::string_view text);
[[nodiscard]] std::expected<JsonValue, JsonRecordError> build_deserialize_source_bundle(
    std::string_view text);

// A located read failure as the agent reports it: "E_CONFIG_VALIDATION",
// the message with its position, and the JSON pointer of the failing value.
ErrorDetail build_read_error_detail(const JsonRecordError& e);

[[nodiscard]] std::expected<JsonValue, ErrorDetail> build_parse_request_json(std::string_view text);

// An `ArtifactRequest` from an already parsed value; the error text carries
// no location.
[[nodiscard]] std::expected<JsonValue, std::string> build_artifact_request_from_json(
    const JsonValue& v);

// Draft-07 schema documents by kind word ("request", "source_bundle" or
// "source", "result", "event", "build_manifest", "charge_manifest",
// "topology_graph"), as indented text with sorted keys and no final line
// feed; any other word gives the "invalid config: " refusal.
[[nodiscard]] std::expected<std::string, std::string> build_agent_schema_document(
    std::string_view kind);
JsonValue build_root_schema_request();
JsonValue build_root_schema_source_bundle();

}  // namespace kelm::build
