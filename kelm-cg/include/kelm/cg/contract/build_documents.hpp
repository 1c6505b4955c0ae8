#pragma once
// Documents of the membrane build contract: the canonical form of a request,
// the result and event records with their three written forms, the three
// JSON Schemas, the capability document and the example request.
//
// Result and event records are JSON values shaped by the field tables below;
// one table drives a record's value form (keys sorted), its pretty and compact
// text forms (declaration order) and its schema body.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/common/json.hpp"
#include "kelm/common/json_record.hpp"

namespace kelm::cg {

// Result records (BuildResult and everything it holds).
extern const common::JsonRecordSpec kBuildResultSpec;
extern const common::JsonRecordSpec kBuildBoxSummarySpec;
extern const common::JsonRecordSpec kBuildSummarySpec;
extern const common::JsonRecordSpec kBuildArtifactsSpec;
extern const common::JsonRecordSpec kBuildOutputPolicySpec;
extern const common::JsonRecordSpec kBuildIssueSpec;
extern const common::JsonRecordSpec kChargeBuildSummarySpec;
extern const common::JsonRecordSpec kNeutralizationSummarySpec;
extern const common::JsonRecordSpec kComponentChargeSummarySpec;
extern const common::JsonRecordSpec kPlacementBuildSummarySpec;
extern const common::JsonRecordSpec kInsertedFloodPlacementSummarySpec;
extern const common::JsonRecordSpec kPlacementPhaseDensitySummarySpec;
extern const common::JsonRecordSpec kLeafletPlacementSummarySpec;
extern const common::JsonRecordSpec kLeafletAreaSummarySpec;
extern const common::JsonRecordSpec kPlacementMetricsSpec;
extern const common::JsonRecordSpec kOptimizerTraceSampleSpec;
extern const common::JsonRecordSpec kLeafletGeometryDiagnosticsSpec;
extern const common::JsonRecordSpec kLeafletGeometryConstraintDiagnosticSpec;
extern const common::JsonRecordSpec kSolventPlacementSummarySpec;
extern const common::JsonRecordSpec kPlacementDiagnosticsSpec;
extern const common::JsonRecordSpec kPlacementExclusionViolationSpec;

// The three event variants; each record's first member is `event`.
extern const common::JsonRecordSpec kBuildStartedEventSpec;
extern const common::JsonRecordSpec kChargeResolvedEventSpec;
extern const common::JsonRecordSpec kBuildCompleteEventSpec;

// The canonical form of a request as read by cg_read_build_request: every
// declared member at every depth (absent optional ones null), 32-bit floats
// widened, non-finite ones null, keys in byte order.
common::JsonValue cg_build_request_to_value(const common::JsonValue& request);

// "request", "result" or "event" (exact bytes): the schema as two-space
// indented text, keys sorted; else "unknown kelm-cg build schema kind: {kind}".
std::expected<std::string, std::string> cg_build_schema_document(std::string_view kind);

// Result writers. The value form sorts keys and widens 32-bit reals; the
// pretty form keeps declaration order and writes reals by their shortest
// 32-bit digits. Non-finite reals and absent optionals are null in both.
std::expected<common::JsonValue, std::string> build_result_to_json(const common::JsonValue& result);
std::expected<void, std::string> build_result_write_pretty(const common::JsonValue& result,
                                                           std::string& sink);
// One event (a value whose `event` names its variant) appended to `sink` in
// compact form, members in declaration order.
std::expected<void, std::string> build_event_to_json(const common::JsonValue& event,
                                                     std::string& sink);

// The 294 molecule names a build's solvent may use, in the fixed order.
std::vector<std::string_view> supported_molecule_names();
// The capability document: the same on every call.
common::JsonValue cg_build_capabilities_document();
// The example request: the same on every call.
common::JsonValue cg_build_example_request();

}  // namespace kelm::cg
