#pragma once
// The builder's written documents: validation report, result envelopes, run
// events, the build manifest with its MD hand-off record, the builder-core
// reports and the charge manifest's schema. Each record is a field table
// (json_record.hpp) driving its writers and its schema body; a record value
// is a JsonValue object keyed by field name.

#include <expected>
#include <string>
#include <string_view>

#include "kelm/build/documents.hpp"

namespace kelm::build {

using kelm::common::JsonArray;
using kelm::common::JsonTaggedSpec;
using kelm::common::JsonUnionSpec;

inline constexpr std::string_view kManifestSchemaVersion = "kelm-build.manifest.v1";
inline constexpr std::string_view kHandoffVersion = "kelm-md.polymer-md-handoff.v1";
inline constexpr std::string_view kChargeManifestVersion = "kelm-build.charge-manifest.v1";

using kelm::common::kErrorDetail;
extern const JsonRecordSpec kResolvedArtifactSummary;

// Validation report and resolved inputs.
extern const JsonRecordSpec kNormalizedBuildRequest;
extern const JsonRecordSpec kNormalizedSourceRef;
extern const JsonRecordSpec kNormalizedRealization;
extern const JsonRecordSpec kResolvedInputsSummary;
extern const JsonRecordSpec kValidationDepthSummary;
extern const JsonRecordSpec kResolvedTerminiPolicy;
extern const JsonRecordSpec kTargetNormalizationSummary;
extern const JsonRecordSpec kResolvedSourceArtifacts;
extern const JsonRecordSpec kTopologyTransferSummary;
extern const JsonRecordSpec kTopologyTransferRequestedOutputs;
extern const JsonRecordSpec kTopologyTransferRequirements;
extern const JsonRecordSpec kBuildValidationReport;
extern const JsonRecordSpec kPreflightCacheStatus;
extern const JsonRecordSpec kPreflightSummary;

// Result envelopes.
extern const JsonRecordSpec kSuccessEnvelope;
extern const JsonRecordSpec kErrorEnvelope;
extern const JsonRecordSpec kRunSummary;
extern const JsonRecordSpec kFailureDiagnostics;
extern const JsonRecordSpec kRelaxReport;
extern const JsonRecordSpec kOverlapStatusSummary;
extern const JsonRecordSpec kBuildPhaseTimingsMs;
extern const JsonRecordSpec kAppliedJunctionSummary;
extern const JsonUnionSpec kResultEnvelopeSchema;

// Run events: a tagged union keyed by "event".
extern const JsonTaggedSpec kRunEvent;

// MD hand-off and build manifest.
extern const JsonRecordSpec kMdReadyHandoff;
extern const JsonRecordSpec kHandoffCoordinates;
extern const JsonRecordSpec kHandoffChainInstanceMapping;
extern const JsonRecordSpec kBuildManifestSchema;
extern const JsonRecordSpec kBuildManifestSourceBundle;
extern const JsonRecordSpec kBuildManifestRealization;
extern const JsonRecordSpec kBuildManifestArtifacts;
extern const JsonRecordSpec kBuildArtifactDigests;
extern const JsonRecordSpec kBuildManifestSummary;
extern const JsonRecordSpec kBuildManifestProvenance;
extern const JsonRecordSpec kBuildMetadataSummary;
extern const JsonRecordSpec kAppliedTerminiSummary;
extern const JsonRecordSpec kAppliedTerminusSummary;
extern const JsonRecordSpec kAppliedCapSummary;

// Builder-core reports and the charge manifest.
extern const JsonRecordSpec kBuildQcReport;
extern const JsonRecordSpec kBondQcViolation;
extern const JsonRecordSpec kClashQcViolation;
extern const JsonRecordSpec kBuildSolverReport;
extern const JsonRecordSpec kTrainingSourceAssessment;
extern const JsonRecordSpec kTrainingSourceMetrics;
extern const JsonRecordSpec kChargeAtom;
extern const JsonRecordSpec kBuildChargeManifest;

// A record's compact text in the builder's number forms (32-bit floats by
// their own shortest digits, exponents signed); a non-finite float is null.
[[nodiscard]] std::expected<std::string, std::string> build_record_compact_text(
    const JsonRecordSpec& spec, const JsonValue& record);

// Value forms handed back to callers: keys sorted, a non-finite float null.
[[nodiscard]] std::expected<JsonValue, std::string> build_validation_report_to_json(
    const JsonValue& report);
[[nodiscard]] std::expected<JsonValue, std::string> build_success_envelope_to_json(
    const JsonValue& envelope);
[[nodiscard]] std::expected<JsonValue, std::string> build_error_envelope_to_json(
    const JsonValue& envelope);
// The error envelope of a failed run; diagnostics may be null (left out).
JsonValue build_error_envelope(std::string request_id, JsonArray errors, JsonArray warnings,
                               JsonValue failure_diagnostics = nullptr);

// One NDJSON event line (no line feed), keys in written order.
[[nodiscard]] std::expected<std::string, std::string> build_run_event_line(const JsonValue& event);
// Writes the line and a line feed on standard error when `stream` is set.
void build_emit_run_event(const JsonValue& event, bool stream);

// The manifest as stored: pretty text in field order. A non-finite number
// in a required field is an error naming it, so nothing half-right is stored.
[[nodiscard]] std::expected<std::string, std::string> build_manifest_to_json(
    const JsonValue& manifest);

// Schema root documents of the other five kinds.
JsonValue build_root_schema_result();
JsonValue build_root_schema_run_event();
JsonValue build_root_schema_manifest();
JsonValue build_root_schema_charge_manifest();
JsonValue build_root_schema_topology_graph();

}  // namespace kelm::build
