// Documents of the analysis agent contract: field tables of the run request,
// result envelopes, progress events and plot manifest, their readers and
// writers. Records are JsonValue objects shaped by their tables
// (kelm/common/json_record.hpp).
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "kelm/common/json.hpp"
#include "kelm/common/json_record.hpp"

namespace sylo::contract {

using kelm::common::JsonEnumSpec;
using kelm::common::JsonRecordSpec;
using kelm::common::JsonUnionSpec;
using kelm::common::JsonValue;

inline constexpr std::string_view kContractVersion = "kelm-md.agent.v1";

using ContractReadError = kelm::common::JsonRecordError;
using ContractRead = std::expected<JsonValue, ContractReadError>;

extern const JsonEnumSpec kStreamMode, kSuccessStatus, kRunResultStatus, kErrorStatus, kErrorCode,
    kPlotManifestStatus, kRunStartedEventKind, kAnalysisStartedEventKind, kCheckpointEventKind,
    kAnalysisCompletedEventKind, kAnalysisFailedEventKind, kRunCompletedEventKind,
    kRunFailedEventKind;

extern const JsonRecordSpec kRunRequest, kCheckpointConfig, kAnalysisRequest, kRunSuccessEnvelope,
    kRunErrorEnvelope, kRunResultEntry, kRunErrorPayload, kArtifactMetadata, kPlotRecommendation,
    kArtifactCompanionMetadata, kPlotAxisSpec, kRunStartedEvent, kAnalysisStartedEvent,
    kCheckpointEvent, kAnalysisCompletedEvent, kAnalysisFailedEvent, kRunCompletedEvent,
    kRunFailedEvent, kPlotManifest, kPlotArtifact, kPlotSkippedItem;

// Root unions of the result and event documents, and the path-or-object input.
extern const JsonUnionSpec kIoSpec, kRunEnvelope, kRunEventSchema;

// The 26 error-code names, in order.
std::span<const std::string_view> contract_error_code_names();

// Readers of whole documents (JSON text).
ContractRead contract_deserialize_run_request(std::string_view text);
ContractRead contract_deserialize_run_success_envelope(std::string_view text);
ContractRead contract_deserialize_run_error_envelope(std::string_view text);

// The seven event types by their "event" name, in order; nullptr for others.
struct ContractEventType {
  std::string_view kind;
  const JsonRecordSpec* spec;
};
std::span<const ContractEventType> contract_event_types();
const JsonRecordSpec* contract_event_spec(std::string_view kind);

// Written forms: a JSON value with sorted keys, or compact text in
// declaration order.
[[nodiscard]] std::expected<JsonValue, std::string> contract_serialize(const JsonRecordSpec& spec,
                                                                       const JsonValue& record);
[[nodiscard]] std::expected<std::string, std::string> contract_write_text(
    const JsonRecordSpec& spec, const JsonValue& record);

}  // namespace sylo::contract
