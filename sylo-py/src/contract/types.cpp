/*
 * Describes each JSON document of the contract as constant tables and hands those tables to the
 * generic record code in kelm::common, which does the parsing, checking and writing. Name lists
 * feed enum specs, enum and record specs are wrapped as JsonType values, field tables point at
 * those types, and record specs join a field table to a policy for unknown keys. Unions then group
 * records into alternatives. The links are plain addresses of static objects, so nothing is
 * allocated for the schema and there is no set-up call. The functions at the end only choose a
 * table or look one up by event name.
 */
#include "contract/types.hpp"

namespace sylo::contract {

using kelm::common::JsonArray;
using kelm::common::JsonFieldSpec;
using kelm::common::JsonKeyPolicy;
using kelm::common::JsonKind;
using kelm::common::JsonObject;
using kelm::common::JsonType;
using P = kelm::common::JsonPresence;
using kelm::common::kJsonAny;
using kelm::common::kJsonBool;
using kelm::common::kJsonF64;
using kelm::common::kJsonFreeObject;
using kelm::common::kJsonNonZeroU64;
using kelm::common::kJsonString;
using kelm::common::kJsonStringList;
using kelm::common::kJsonStringMap;
using kelm::common::kJsonU64;
using kelm::common::kJsonU64List;
using kelm::common::kJsonU8;

namespace {

// Defaults are stored in the field tables as function addresses, because the tables are constexpr
// while a JsonValue holding a string or container is built at run time. Each call makes a new
// value, so two records never share a default list or object.
JsonValue d_version() { return JsonValue(std::string(kContractVersion)); }
JsonValue d_auto() { return JsonValue("auto"); }
JsonValue d_dot() { return JsonValue("."); }
// Used as the default of an enum field, so this text has to stay one of kStreamNames; d_ok has the
// same tie to kManifestStatusNames.
JsonValue d_none() { return JsonValue("none"); }
JsonValue d_ok() { return JsonValue("ok"); }
JsonValue d_plot() { return JsonValue("plot"); }
JsonValue d_true() { return JsonValue(true); }
JsonValue d_false() { return JsonValue(false); }
JsonValue d_1000() { return JsonValue(std::uint64_t{1000}); }
JsonValue d_list() { return JsonValue(JsonArray{}); }
JsonValue d_object() { return JsonValue(JsonObject{}); }

constexpr std::string_view kStreamNames[] = {"none", "ndjson"};
// Shared by two enum specs, SuccessStatus and RunResultStatus. A name added here widens both the
// envelope status and the status of each single result.
constexpr std::string_view kStatusNames[] = {"ok", "dry_run"};
// Has no name in common with kStatusNames, which is what lets the status field alone tell an error
// envelope from a success envelope.
constexpr std::string_view kErrorStatusNames[] = {"error"};
constexpr std::string_view kManifestStatusNames[] = {"ok", "error"};
// The event name lists hold one entry each, so the enum check on an "event" field works as a fixed
// tag: a run_started record cannot carry any other event name.
constexpr std::string_view kRunStartedNames[] = {"run_started"};
constexpr std::string_view kAnalysisStartedNames[] = {"analysis_started"};
constexpr std::string_view kCheckpointNames[] = {"checkpoint"};
constexpr std::string_view kAnalysisCompletedNames[] = {"analysis_completed"};
constexpr std::string_view kAnalysisFailedNames[] = {"analysis_failed"};
constexpr std::string_view kRunCompletedNames[] = {"run_completed"};
constexpr std::string_view kRunFailedNames[] = {"run_failed"};
// These strings are the values written to and accepted from the "code" field, so renaming one
// changes the documents themselves. The order is also visible to callers through
// contract_error_code_names.
constexpr std::string_view kErrorCodeNames[] = {
    "E_CONFIG_LOAD",
    "E_CONFIG_VALIDATION",
    "E_CONFIG_VERSION",
    "E_CONFIG_MISSING_FIELD",
    "E_ANALYSIS_UNKNOWN",
    "E_ANALYSIS_SPEC",
    "E_SELECTION_EMPTY",
    "E_SELECTION_INVALID",
    "E_SYSTEM_LOAD",
    "E_TRAJECTORY_LOAD",
    "E_TRAJECTORY_EOF",
    "E_RUNTIME_EXEC",
    "E_OUTPUT_DIR",
    "E_OUTPUT_WRITE",
    "E_DEVICE_UNAVAILABLE",
    "E_ATLAS_FETCH",
    "E_INPUT_MISSING",
    "E_UNSUPPORTED_FORMAT",
    "E_TOPOLOGY_TRAJECTORY_MISMATCH",
    "E_TOPOLOGY_ATOM_MISSING",
    "E_NO_FRAMES",
    "E_EXTERNAL_TABLE_LOAD",
    "E_EXTERNAL_TABLE_COLUMN",
    "E_PLOT_RENDER",
    "E_BUNDLE_PARTIAL",
    "E_INTERNAL",
};

}  // namespace

// A constexpr object at namespace scope would normally have internal linkage. The extern
// declarations in the header, seen first, give these specs external linkage, so the include must
// stay above them.
constexpr JsonEnumSpec kStreamMode{"StreamMode", kStreamNames};
constexpr JsonEnumSpec kSuccessStatus{"SuccessStatus", kStatusNames};
// Same names as SuccessStatus under another schema name, so the two can be split later by giving
// one of them its own list.
constexpr JsonEnumSpec kRunResultStatus{"RunResultStatus", kStatusNames};
constexpr JsonEnumSpec kErrorStatus{"ErrorStatus", kErrorStatusNames};
constexpr JsonEnumSpec kErrorCode{"ErrorCode", kErrorCodeNames};
constexpr JsonEnumSpec kPlotManifestStatus{"PlotManifestStatus", kManifestStatusNames};
constexpr JsonEnumSpec kRunStartedEventKind{"RunStartedEventKind", kRunStartedNames};
constexpr JsonEnumSpec kAnalysisStartedEventKind{"AnalysisStartedEventKind", kAnalysisStartedNames};
constexpr JsonEnumSpec kCheckpointEventKind{"CheckpointEventKind", kCheckpointNames};
constexpr JsonEnumSpec kAnalysisCompletedEventKind{"AnalysisCompletedEventKind",
                                                   kAnalysisCompletedNames};
constexpr JsonEnumSpec kAnalysisFailedEventKind{"AnalysisFailedEventKind", kAnalysisFailedNames};
constexpr JsonEnumSpec kRunCompletedEventKind{"RunCompletedEventKind", kRunCompletedNames};
constexpr JsonEnumSpec kRunFailedEventKind{"RunFailedEventKind", kRunFailedNames};

namespace {

// The null pointers fill the slots ahead of the union pointer. Only the address of kIoSpec is
// taken here, which is a constant expression even though the object is defined further down;
// reading its contents at this point would not compile.
constexpr JsonType kIoSpecT{JsonKind::Union, nullptr, nullptr, nullptr, &kIoSpec};
// For lists and maps the second member is the element type, so each value in this map may be a
// string or an object, just like a single IoSpec.
constexpr JsonType kIoSpecMap{JsonKind::Map, &kIoSpecT};
// The wrappers from here on refer to record specs defined near the end. This breaks the circle in
// which field tables need types, types need records and records need field tables.
constexpr JsonType kAnalysisRequestT = kelm::common::json_record_type(kAnalysisRequest);
constexpr JsonType kAnalysisRequestList{JsonKind::List, &kAnalysisRequestT};
constexpr JsonType kCheckpointConfigT = kelm::common::json_record_type(kCheckpointConfig);
constexpr JsonType kPlotAxisSpecT = kelm::common::json_record_type(kPlotAxisSpec);
constexpr JsonType kPlotRecommendationT = kelm::common::json_record_type(kPlotRecommendation);
constexpr JsonType kPlotRecommendationList{JsonKind::List, &kPlotRecommendationT};
constexpr JsonType kCompanionT = kelm::common::json_record_type(kArtifactCompanionMetadata);
constexpr JsonType kCompanionList{JsonKind::List, &kCompanionT};
constexpr JsonType kArtifactMetadataT = kelm::common::json_record_type(kArtifactMetadata);
constexpr JsonType kRunResultEntryT = kelm::common::json_record_type(kRunResultEntry);
constexpr JsonType kRunResultEntryList{JsonKind::List, &kRunResultEntryT};
constexpr JsonType kRunErrorPayloadT = kelm::common::json_record_type(kRunErrorPayload);
// The envelope wrappers stand here, ahead of the field tables, because run_completed and
// run_failed embed whole envelopes as a field.
constexpr JsonType kSuccessEnvelopeT = kelm::common::json_record_type(kRunSuccessEnvelope);
constexpr JsonType kErrorEnvelopeT = kelm::common::json_record_type(kRunErrorEnvelope);
constexpr JsonType kPlotArtifactT = kelm::common::json_record_type(kPlotArtifact);
constexpr JsonType kPlotArtifactList{JsonKind::List, &kPlotArtifactT};
constexpr JsonType kPlotSkippedItemT = kelm::common::json_record_type(kPlotSkippedItem);
constexpr JsonType kPlotSkippedItemList{JsonKind::List, &kPlotSkippedItemT};
constexpr JsonType kStreamModeT = kelm::common::json_enum_type(kStreamMode);
constexpr JsonType kSuccessStatusT = kelm::common::json_enum_type(kSuccessStatus);
constexpr JsonType kRunResultStatusT = kelm::common::json_enum_type(kRunResultStatus);
constexpr JsonType kErrorStatusT = kelm::common::json_enum_type(kErrorStatus);
constexpr JsonType kErrorCodeT = kelm::common::json_enum_type(kErrorCode);
constexpr JsonType kPlotManifestStatusT = kelm::common::json_enum_type(kPlotManifestStatus);
constexpr JsonType kRunStartedKindT = kelm::common::json_enum_type(kRunStartedEventKind);
constexpr JsonType kAnalysisStartedKindT = kelm::common::json_enum_type(kAnalysisStartedEventKind);
constexpr JsonType kCheckpointKindT = kelm::common::json_enum_type(kCheckpointEventKind);
constexpr JsonType kAnalysisCompletedKindT =
    kelm::common::json_enum_type(kAnalysisCompletedEventKind);
constexpr JsonType kAnalysisFailedKindT = kelm::common::json_enum_type(kAnalysisFailedEventKind);
constexpr JsonType kRunCompletedKindT = kelm::common::json_enum_type(kRunCompletedEventKind);
constexpr JsonType kRunFailedKindT = kelm::common::json_enum_type(kRunFailedEventKind);

// A JSON string and a JSON object can't be confused, so at most one alternative fits: "a.pdb"
// takes the first and {"path": "a.pdb"} the second.
constexpr const JsonType* kIoSpecAlts[] = {&kJsonString, &kJsonFreeObject};
// The alternatives are told apart by status: "ok" and "dry_run" fit only the first, "error" only
// the second.
constexpr const JsonType* kEnvelopeAlts[] = {&kSuccessEnvelopeT, &kErrorEnvelopeT};

// Only "analyses" is marked neither Optional nor Defaulted. "trajectory" and "traj" are separate
// keys, and this table neither merges them nor forbids giving both. For "chunk_frames" a zero is
// refused by the type, so leaving the key out is the way to express no choice.
constexpr JsonFieldSpec kRunRequestFields[] = {
    {"version", &kJsonString, P::Defaulted, d_version},
    {"run_id", &kJsonString, P::Optional},
    {"system", &kIoSpecT, P::Optional},
    {"topology", &kIoSpecT, P::Optional},
    {"trajectory", &kIoSpecT, P::Optional},
    {"traj", &kIoSpecT, P::Optional},
    {"inputs", &kIoSpecMap, P::Optional},
    {"device", &kJsonString, P::Defaulted, d_auto},
    {"stream", &kStreamModeT, P::Defaulted, d_none},
    {"chunk_frames", &kJsonNonZeroU64, P::Optional},
    {"output_dir", &kJsonString, P::Defaulted, d_dot},
    {"checkpoint", &kCheckpointConfigT, P::Optional},
    {"fail_fast", &kJsonBool, P::Defaulted, d_true},
    {"analyses", &kAnalysisRequestList},
};
// An empty checkpoint object stands for disabled with an interval of 1000 frames. Leaving
// "checkpoint" out of the request is a different state, since that field is Optional and has no
// default. The nonzero type keeps an interval of 0 out.
constexpr JsonFieldSpec kCheckpointConfigFields[] = {
    {"enabled", &kJsonBool, P::Defaulted, d_false},
    {"interval_frames", &kJsonNonZeroU64, P::Defaulted, d_1000},
};
// Only the keys common to all analyses are typed here. The record spec keeps other keys, so
// parameters of a particular analysis pass through without being checked by this table. "device"
// and "chunk_frames" repeat names from the run request but have no default, so an absent value
// stays distinguishable from a chosen one.
constexpr JsonFieldSpec kAnalysisRequestFields[] = {
    {"name", &kJsonString},
    {"out", &kJsonString, P::Optional},
    {"device", &kJsonString, P::Optional},
    {"chunk_frames", &kJsonNonZeroU64, P::Optional},
};
// Only "field" must be given, so an axis can be named without units or a source.
constexpr JsonFieldSpec kPlotAxisSpecFields[] = {
    {"field", &kJsonString},
    {"units", &kJsonString, P::Optional},
    {"source", &kJsonString, P::Optional},
};
// An empty `columns` is not written, so the schema shows no default.
constexpr JsonFieldSpec kCompanionFields[] = {
    {"path", &kJsonString},
    {"format", &kJsonString},
    {"role", &kJsonString},
    {"source_key", &kJsonString, P::Optional},
    {"columns", &kJsonStringList, P::Defaulted, d_list, false, false},
};
// The three axes are Optional one by one, so the table accepts a recommendation with x and y
// alone, and even one with no axis. A rule tying plot_type to certain axes would have to be
// checked elsewhere.
constexpr JsonFieldSpec kPlotRecommendationFields[] = {
    {"plot_type", &kJsonString},
    {"x", &kPlotAxisSpecT, P::Optional},
    {"y", &kPlotAxisSpecT, P::Optional},
    {"z", &kPlotAxisSpecT, P::Optional},
    {"title", &kJsonString},
    {"artifact", &kJsonString, P::Optional},
    {"shape", &kJsonU64List, P::Optional},
};
// "context" is limited to an object and falls back to an empty one, while "details" takes any JSON
// value and has no default. Code reading a completed record can therefore count on the first but
// must test for the second.
constexpr JsonFieldSpec kRunErrorPayloadFields[] = {
    {"code", &kErrorCodeT},
    {"message", &kJsonString},
    {"context", &kJsonFreeObject, P::Defaulted, d_object},
    {"details", &kJsonAny, P::Optional},
    {"traceback", &kJsonString, P::Optional},
};
// Size and digest are not optional, so an entry can be completed only once the file's final bytes
// are known. The descriptive fields may each be absent.
constexpr JsonFieldSpec kArtifactMetadataFields[] = {
    {"path", &kJsonString},
    {"format", &kJsonString},
    {"bytes", &kJsonU64},
    {"sha256", &kJsonString},
    {"kind", &kJsonString, P::Optional},
    {"fields", &kJsonStringList, P::Optional},
    {"description", &kJsonString, P::Optional},
    {"units", &kJsonStringMap, P::Optional},
    {"preview_stats", &kJsonFreeObject, P::Optional},
    {"plot_recommendations", &kPlotRecommendationList, P::Optional},
    {"companions", &kCompanionList, P::Optional},
};
// "artifact" is Optional, so an entry with status "dry_run" can be valid without describing a
// file. The table does not link the two fields, so an "ok" entry may lack one too.
constexpr JsonFieldSpec kRunResultEntryFields[] = {
    {"analysis", &kJsonString},
    {"out", &kJsonString},
    {"status", &kRunResultStatusT},
    {"artifact", &kArtifactMetadataT, P::Optional},
};
// "exit_code" is a u8 here and a u64 in the error envelope, so 256 is out of range in this table
// but fits the other. Neither "analysis_count" nor the length of "results" is checked against the
// other.
constexpr JsonFieldSpec kSuccessEnvelopeFields[] = {
    {"schema_version", &kJsonString},
    {"status", &kSuccessStatusT},
    {"exit_code", &kJsonU8},
    {"run_id", &kJsonString, P::Optional},
    {"output_dir", &kJsonString, P::Optional},
    {"system", &kJsonFreeObject, P::Optional},
    {"trajectory", &kJsonFreeObject, P::Optional},
    {"analysis_count", &kJsonU64},
    {"started_at", &kJsonString},
    {"finished_at", &kJsonString},
    {"elapsed_ms", &kJsonU64},
    {"warnings", &kJsonStringList, P::Defaulted, d_list},
    {"results", &kRunResultEntryList, P::Defaulted, d_list},
};
// Repeats the success fields and adds "error", which has no default. "results" is present here as
// well, so entries finished before a failure can still be reported. A field meant for both
// envelopes has to be added to both tables.
constexpr JsonFieldSpec kErrorEnvelopeFields[] = {
    {"schema_version", &kJsonString},
    {"status", &kErrorStatusT},
    {"exit_code", &kJsonU64},
    {"run_id", &kJsonString, P::Optional},
    {"output_dir", &kJsonString, P::Optional},
    {"system", &kJsonFreeObject, P::Optional},
    {"trajectory", &kJsonFreeObject, P::Optional},
    {"analysis_count", &kJsonU64},
    {"started_at", &kJsonString},
    {"finished_at", &kJsonString},
    {"elapsed_ms", &kJsonU64},
    {"warnings", &kJsonStringList, P::Defaulted, d_list},
    {"results", &kRunResultEntryList, P::Defaulted, d_list},
    {"error", &kRunErrorPayloadT},
};
// Carries the same completed, total and progress_pct trio as the analysis events, so a consumer
// can drive one progress display from the first event on. "eta_ms" may be missing when no estimate
// exists.
constexpr JsonFieldSpec kRunStartedFields[] = {
    {"event", &kRunStartedKindT},
    {"run_id", &kJsonString, P::Optional},
    {"config_path", &kJsonString},
    {"dry_run", &kJsonBool},
    {"analysis_count", &kJsonU64},
    {"completed", &kJsonU64},
    {"total", &kJsonU64},
    {"progress_pct", &kJsonF64},
    {"eta_ms", &kJsonU64, P::Optional},
};
constexpr JsonFieldSpec kAnalysisStartedFields[] = {
    {"event", &kAnalysisStartedKindT}, {"index", &kJsonU64},
    {"analysis", &kJsonString},        {"out", &kJsonString},
    {"completed", &kJsonU64},          {"total", &kJsonU64},
    {"progress_pct", &kJsonF64},       {"eta_ms", &kJsonU64, P::Optional},
};
// Progress here is counted in frames, not analyses, and the keys are "analysis_index" and
// "analysis_name" rather than "index" and "analysis". "frames_total" and "progress_pct" are
// Optional, which allows a checkpoint when the length is not known.
constexpr JsonFieldSpec kCheckpointEventFields[] = {
    {"event", &kCheckpointKindT},
    {"analysis_index", &kJsonU64},
    {"analysis_name", &kJsonString},
    {"frames_processed", &kJsonU64},
    {"frames_total", &kJsonU64, P::Optional},
    {"progress_pct", &kJsonF64, P::Optional},
    {"eta_ms", &kJsonU64, P::Optional},
};
// "status" uses the result status names, so a completed event can say "ok" or "dry_run" but not
// "error"; failures have their own event.
constexpr JsonFieldSpec kAnalysisCompletedFields[] = {
    {"event", &kAnalysisCompletedKindT},
    {"index", &kJsonU64},
    {"analysis", &kJsonString},
    {"status", &kRunResultStatusT},
    {"out", &kJsonString},
    {"timing_ms", &kJsonU64, P::Optional},
    {"completed", &kJsonU64},
    {"total", &kJsonU64},
    {"progress_pct", &kJsonF64},
    {"eta_ms", &kJsonU64, P::Optional},
};
// Unlike in the other analysis events, "index" and "analysis" are Optional, so a failure that
// belongs to no particular analysis can still be reported. The error payload is not.
constexpr JsonFieldSpec kAnalysisFailedFields[] = {
    {"event", &kAnalysisFailedKindT},
    {"index", &kJsonU64, P::Optional},
    {"analysis", &kJsonString, P::Optional},
    {"error", &kRunErrorPayloadT},
    {"completed", &kJsonU64},
    {"total", &kJsonU64},
    {"progress_pct", &kJsonF64},
    {"eta_ms", &kJsonU64, P::Optional},
};
// The last event embeds the entire success envelope, so a stream reader gets the result without a
// second document. An error envelope fails here on its status name.
constexpr JsonFieldSpec kRunCompletedFields[] = {
    {"event", &kRunCompletedKindT},
    {"final_envelope", &kSuccessEnvelopeT},
};
constexpr JsonFieldSpec kRunFailedFields[] = {
    {"event", &kRunFailedKindT},
    {"final_envelope", &kErrorEnvelopeT},
};
// "plot_count" has no default and must be supplied even when "artifacts" falls back to an empty
// list. The table does not compare the count with the list length.
constexpr JsonFieldSpec kPlotManifestFields[] = {
    {"schema_version", &kJsonString, P::Defaulted, d_version},
    {"status", &kPlotManifestStatusT, P::Defaulted, d_ok},
    {"plot_count", &kJsonU64},
    {"artifacts", &kPlotArtifactList, P::Defaulted, d_list},
    {"skipped", &kPlotSkippedItemList, P::Defaulted, d_list},
};
constexpr JsonFieldSpec kPlotArtifactFields[] = {
    {"path", &kJsonString},
    {"format", &kJsonString},
    {"role", &kJsonString, P::Defaulted, d_plot},
    {"plot_type", &kJsonString, P::Optional},
    {"title", &kJsonString, P::Optional},
    {"source_artifact", &kJsonString, P::Optional},
};
// A skipped plot needs only a reason, which leaves room for cases where no analysis or plot type
// was determined.
constexpr JsonFieldSpec kPlotSkippedItemFields[] = {
    {"reason", &kJsonString},
    {"analysis", &kJsonString, P::Optional},
    {"plot_type", &kJsonString, P::Optional},
};

// These wrappers can wait until after the field tables because no field refers to an event record;
// only the union below does.
constexpr JsonType kRunStartedT = kelm::common::json_record_type(kRunStartedEvent);
constexpr JsonType kAnalysisStartedT = kelm::common::json_record_type(kAnalysisStartedEvent);
constexpr JsonType kCheckpointEventT = kelm::common::json_record_type(kCheckpointEvent);
constexpr JsonType kAnalysisCompletedT = kelm::common::json_record_type(kAnalysisCompletedEvent);
constexpr JsonType kAnalysisFailedT = kelm::common::json_record_type(kAnalysisFailedEvent);
constexpr JsonType kRunCompletedT = kelm::common::json_record_type(kRunCompletedEvent);
constexpr JsonType kRunFailedT = kelm::common::json_record_type(kRunFailedEvent);
// Lists the same events in the same order as kEventTypes near the end. A new event has to be added
// to both, or the schema union and the lookup by name will disagree.
constexpr const JsonType* kEventAlts[] = {
    &kRunStartedT,     &kAnalysisStartedT, &kCheckpointEventT, &kAnalysisCompletedT,
    &kAnalysisFailedT, &kRunCompletedT,    &kRunFailedT};

}  // namespace

// Unknown keys are rejected in the request and its checkpoint block, so a misspelt key such as
// "fail_fats" is an error instead of a silently unused setting.
constexpr JsonRecordSpec kRunRequest{"RunRequest", kRunRequestFields, JsonKeyPolicy::Reject};
constexpr JsonRecordSpec kCheckpointConfig{"CheckpointConfig", kCheckpointConfigFields,
                                           JsonKeyPolicy::Reject};
// Keep is needed here: the extra keys hold the parameters of the individual analysis, and Reject
// or Ignore would refuse or lose them.
constexpr JsonRecordSpec kAnalysisRequest{"AnalysisRequest", kAnalysisRequestFields,
                                          JsonKeyPolicy::Keep};
constexpr JsonRecordSpec kPlotAxisSpec{"PlotAxisSpec", kPlotAxisSpecFields, JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kArtifactCompanionMetadata{"ArtifactCompanionMetadata", kCompanionFields,
                                                    JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kPlotRecommendation{"PlotRecommendation", kPlotRecommendationFields,
                                             JsonKeyPolicy::Keep};
constexpr JsonRecordSpec kRunErrorPayload{"RunErrorPayload", kRunErrorPayloadFields,
                                          JsonKeyPolicy::Keep};
constexpr JsonRecordSpec kArtifactMetadata{"ArtifactMetadata", kArtifactMetadataFields,
                                           JsonKeyPolicy::Keep};
constexpr JsonRecordSpec kRunResultEntry{"RunResultEntry", kRunResultEntryFields,
                                         JsonKeyPolicy::Keep};
// Envelopes keep unknown keys, so reading one and writing it again need not lose fields added by a
// newer producer.
constexpr JsonRecordSpec kRunSuccessEnvelope{"RunSuccessEnvelope", kSuccessEnvelopeFields,
                                             JsonKeyPolicy::Keep};
constexpr JsonRecordSpec kRunErrorEnvelope{"RunErrorEnvelope", kErrorEnvelopeFields,
                                           JsonKeyPolicy::Keep};
// The event records ignore unknown keys, so an extra key does not make an event invalid but is not
// carried along either. The policy belongs to each record: an envelope nested in a final event
// still follows its own Keep.
constexpr JsonRecordSpec kRunStartedEvent{"RunStartedEvent", kRunStartedFields,
                                          JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kAnalysisStartedEvent{"AnalysisStartedEvent", kAnalysisStartedFields,
                                               JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kCheckpointEvent{"CheckpointEvent", kCheckpointEventFields,
                                          JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kAnalysisCompletedEvent{"AnalysisCompletedEvent", kAnalysisCompletedFields,
                                                 JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kAnalysisFailedEvent{"AnalysisFailedEvent", kAnalysisFailedFields,
                                              JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kRunCompletedEvent{"RunCompletedEvent", kRunCompletedFields,
                                            JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kRunFailedEvent{"RunFailedEvent", kRunFailedFields, JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kPlotManifest{"PlotManifest", kPlotManifestFields, JsonKeyPolicy::Keep};
constexpr JsonRecordSpec kPlotArtifact{"PlotArtifact", kPlotArtifactFields, JsonKeyPolicy::Keep};
constexpr JsonRecordSpec kPlotSkippedItem{"PlotSkippedItem", kPlotSkippedItemFields,
                                          JsonKeyPolicy::Keep};

constexpr JsonUnionSpec kIoSpec{"IoSpec", kIoSpecAlts};
constexpr JsonUnionSpec kRunEnvelope{"RunEnvelope", kEnvelopeAlts};
constexpr JsonUnionSpec kRunEventSchema{"RunEventSchema", kEventAlts};

// The span points at a static array, so it stays valid for the whole run and the caller has
// nothing to free.
std::span<const std::string_view> contract_error_code_names() { return kErrorCodeNames; }

// Parse and shape errors come back in the error half of ContractRead, so callers must test the
// result before using the value.
ContractRead contract_deserialize_run_request(std::string_view text) {
  return kelm::common::json_record_read(kRunRequest, text);
}
// Accepts only the success shape. A caller that doesn't know which envelope it holds must look at
// the status first or try both readers.
ContractRead contract_deserialize_run_success_envelope(std::string_view text) {
  return kelm::common::json_record_read(kRunSuccessEnvelope, text);
}
ContractRead contract_deserialize_run_error_envelope(std::string_view text) {
  return kelm::common::json_record_read(kRunErrorEnvelope, text);
}

namespace {
// Each name must equal the single entry of the matching event name list; the compiler does not
// check this, and a mismatch would make lookup and validation disagree.
constexpr ContractEventType kEventTypes[] = {
    {"run_started", &kRunStartedEvent},         {"analysis_started", &kAnalysisStartedEvent},
    {"checkpoint", &kCheckpointEvent},          {"analysis_completed", &kAnalysisCompletedEvent},
    {"analysis_failed", &kAnalysisFailedEvent}, {"run_completed", &kRunCompletedEvent},
    {"run_failed", &kRunFailedEvent},
};
}  // namespace

std::span<const ContractEventType> contract_event_types() { return kEventTypes; }

// Compares the whole name with case, so "checkpoint" finds its spec and "Checkpoint" gives
// nullptr. Callers must test for nullptr before using the result; a pointer that is returned
// refers to a static spec and never expires.
const JsonRecordSpec* contract_event_spec(std::string_view kind) {
  for (const auto& e : kEventTypes)
    if (e.kind == kind) return e.spec;
  return nullptr;
}

// The record itself does not say which spec it belongs to, so the caller must pass the matching
// one. Failure is a plain message here, not the ContractReadError of the readers.
std::expected<JsonValue, std::string> contract_serialize(const JsonRecordSpec& spec,
                                                         const JsonValue& record) {
  return kelm::common::json_record_to_value(spec, record);
}

std::expected<std::string, std::string> contract_write_text(const JsonRecordSpec& spec,
                                                            const JsonValue& record) {
  return kelm::common::json_record_write(spec, record);
}

}  // namespace sylo::contract
