#include "contract/types.hpp"

namespace sylo::contract {

using kelm::common::JsonArray;
using kelm::common::JsonFieldSpec;
using kelm::common::JsonKeyPolicy;
using kelm::common::JsonKind;
using kelm::common::JsonObject;
using kelm::common::JsonType;
using P = kelm::common::JsonPresence;

namespace {

constexpr JsonType kStr{JsonKind::String};
constexpr JsonType kBool{JsonKind::Bool};
constexpr JsonType kU64{JsonKind::U64};
constexpr JsonType kNz{JsonKind::NonZeroU64};
constexpr JsonType kU8{JsonKind::U8};
constexpr JsonType kF64{JsonKind::F64};
constexpr JsonType kAny{JsonKind::Any};
constexpr JsonType kObj{JsonKind::Object};
constexpr JsonType kStrList{JsonKind::List, &kStr};
constexpr JsonType kU64List{JsonKind::List, &kU64};
constexpr JsonType kStrMap{JsonKind::Map, &kStr};

constexpr JsonType enum_t(const JsonEnumSpec& e) { return {JsonKind::Enum, nullptr, nullptr, &e}; }
constexpr JsonType rec_t(const JsonRecordSpec& r) { return {JsonKind::Record, nullptr, &r}; }

JsonValue d_version() { return JsonValue(std::string(kContractVersion)); }
JsonValue d_auto() { return JsonValue("auto"); }
JsonValue d_dot() { return JsonValue("."); }
JsonValue d_none() { return JsonValue("none"); }
JsonValue d_ok() { return JsonValue("ok"); }
JsonValue d_plot() { return JsonValue("plot"); }
JsonValue d_true() { return JsonValue(true); }
JsonValue d_false() { return JsonValue(false); }
JsonValue d_1000() { return JsonValue(std::uint64_t{1000}); }
JsonValue d_list() { return JsonValue(JsonArray{}); }
JsonValue d_object() { return JsonValue(JsonObject{}); }

constexpr std::string_view kStreamNames[] = {"none", "ndjson"};
constexpr std::string_view kStatusNames[] = {"ok", "dry_run"};
constexpr std::string_view kErrorStatusNames[] = {"error"};
constexpr std::string_view kManifestStatusNames[] = {"ok", "error"};
constexpr std::string_view kRunStartedNames[] = {"run_started"};
constexpr std::string_view kAnalysisStartedNames[] = {"analysis_started"};
constexpr std::string_view kCheckpointNames[] = {"checkpoint"};
constexpr std::string_view kAnalysisCompletedNames[] = {"analysis_completed"};
constexpr std::string_view kAnalysisFailedNames[] = {"analysis_failed"};
constexpr std::string_view kRunCompletedNames[] = {"run_completed"};
constexpr std::string_view kRunFailedNames[] = {"run_failed"};
constexpr std::string_view kErrorCodeNames[] = {
    "E_CONFIG_LOAD",        "E_CONFIG_VALIDATION",   "E_CONFIG_VERSION",
    "E_CONFIG_MISSING_FIELD", "E_ANALYSIS_UNKNOWN",  "E_ANALYSIS_SPEC",
    "E_SELECTION_EMPTY",    "E_SELECTION_INVALID",   "E_SYSTEM_LOAD",
    "E_TRAJECTORY_LOAD",    "E_TRAJECTORY_EOF",      "E_RUNTIME_EXEC",
    "E_OUTPUT_DIR",         "E_OUTPUT_WRITE",        "E_DEVICE_UNAVAILABLE",
    "E_ATLAS_FETCH",        "E_INPUT_MISSING",       "E_UNSUPPORTED_FORMAT",
    "E_TOPOLOGY_TRAJECTORY_MISMATCH", "E_TOPOLOGY_ATOM_MISSING", "E_NO_FRAMES",
    "E_EXTERNAL_TABLE_LOAD", "E_EXTERNAL_TABLE_COLUMN", "E_PLOT_RENDER",
    "E_BUNDLE_PARTIAL",     "E_INTERNAL",
};

}  // namespace

constexpr JsonEnumSpec kStreamMode{"StreamMode", kStreamNames};
constexpr JsonEnumSpec kSuccessStatus{"SuccessStatus", kStatusNames};
constexpr JsonEnumSpec kRunResultStatus{"RunResultStatus", kStatusNames};
constexpr JsonEnumSpec kErrorStatus{"ErrorStatus", kErrorStatusNames};
constexpr JsonEnumSpec kErrorCode{"ErrorCode", kErrorCodeNames};
constexpr JsonEnumSpec kPlotManifestStatus{"PlotManifestStatus", kManifestStatusNames};
constexpr JsonEnumSpec kRunStartedEventKind{"RunStartedEventKind", kRunStartedNames};
constexpr JsonEnumSpec kAnalysisStartedEventKind{"AnalysisStartedEventKind", kAnalysisStartedNames};
constexpr JsonEnumSpec kCheckpointEventKind{"CheckpointEventKind", kCheckpointNames};
constexpr JsonEnumSpec kAnalysisCompletedEventKind{"AnalysisCompletedEventKind", kAnalysisCompletedNames};
constexpr JsonEnumSpec kAnalysisFailedEventKind{"AnalysisFailedEventKind", kAnalysisFailedNames};
constexpr JsonEnumSpec kRunCompletedEventKind{"RunCompletedEventKind", kRunCompletedNames};
constexpr JsonEnumSpec kRunFailedEventKind{"RunFailedEventKind", kRunFailedNames};

namespace {

constexpr JsonType kIoSpecT{JsonKind::Union, nullptr, nullptr, nullptr, &kIoSpec};
constexpr JsonType kIoSpecMap{JsonKind::Map, &kIoSpecT};
constexpr JsonType kAnalysisRequestT = rec_t(kAnalysisRequest);
constexpr JsonType kAnalysisRequestList{JsonKind::List, &kAnalysisRequestT};
constexpr JsonType kCheckpointConfigT = rec_t(kCheckpointConfig);
constexpr JsonType kPlotAxisSpecT = rec_t(kPlotAxisSpec);
constexpr JsonType kPlotRecommendationT = rec_t(kPlotRecommendation);
constexpr JsonType kPlotRecommendationList{JsonKind::List, &kPlotRecommendationT};
constexpr JsonType kCompanionT = rec_t(kArtifactCompanionMetadata);
constexpr JsonType kCompanionList{JsonKind::List, &kCompanionT};
constexpr JsonType kArtifactMetadataT = rec_t(kArtifactMetadata);
constexpr JsonType kRunResultEntryT = rec_t(kRunResultEntry);
constexpr JsonType kRunResultEntryList{JsonKind::List, &kRunResultEntryT};
constexpr JsonType kRunErrorPayloadT = rec_t(kRunErrorPayload);
constexpr JsonType kSuccessEnvelopeT = rec_t(kRunSuccessEnvelope);
constexpr JsonType kErrorEnvelopeT = rec_t(kRunErrorEnvelope);
constexpr JsonType kPlotArtifactT = rec_t(kPlotArtifact);
constexpr JsonType kPlotArtifactList{JsonKind::List, &kPlotArtifactT};
constexpr JsonType kPlotSkippedItemT = rec_t(kPlotSkippedItem);
constexpr JsonType kPlotSkippedItemList{JsonKind::List, &kPlotSkippedItemT};
constexpr JsonType kStreamModeT = enum_t(kStreamMode);
constexpr JsonType kSuccessStatusT = enum_t(kSuccessStatus);
constexpr JsonType kRunResultStatusT = enum_t(kRunResultStatus);
constexpr JsonType kErrorStatusT = enum_t(kErrorStatus);
constexpr JsonType kErrorCodeT = enum_t(kErrorCode);
constexpr JsonType kPlotManifestStatusT = enum_t(kPlotManifestStatus);
constexpr JsonType kRunStartedKindT = enum_t(kRunStartedEventKind);
constexpr JsonType kAnalysisStartedKindT = enum_t(kAnalysisStartedEventKind);
constexpr JsonType kCheckpointKindT = enum_t(kCheckpointEventKind);
constexpr JsonType kAnalysisCompletedKindT = enum_t(kAnalysisCompletedEventKind);
constexpr JsonType kAnalysisFailedKindT = enum_t(kAnalysisFailedEventKind);
constexpr JsonType kRunCompletedKindT = enum_t(kRunCompletedEventKind);
constexpr JsonType kRunFailedKindT = enum_t(kRunFailedEventKind);

constexpr const JsonType* kIoSpecAlts[] = {&kStr, &kObj};
constexpr const JsonType* kEnvelopeAlts[] = {&kSuccessEnvelopeT, &kErrorEnvelopeT};

constexpr JsonFieldSpec kRunRequestFields[] = {
    {"version", &kStr, P::Defaulted, d_version},
    {"run_id", &kStr, P::Optional},
    {"system", &kIoSpecT, P::Optional},
    {"topology", &kIoSpecT, P::Optional},
    {"trajectory", &kIoSpecT, P::Optional},
    {"traj", &kIoSpecT, P::Optional},
    {"inputs", &kIoSpecMap, P::Optional},
    {"device", &kStr, P::Defaulted, d_auto},
    {"stream", &kStreamModeT, P::Defaulted, d_none},
    {"chunk_frames", &kNz, P::Optional},
    {"output_dir", &kStr, P::Defaulted, d_dot},
    {"checkpoint", &kCheckpointConfigT, P::Optional},
    {"fail_fast", &kBool, P::Defaulted, d_true},
    {"analyses", &kAnalysisRequestList},
};
constexpr JsonFieldSpec kCheckpointConfigFields[] = {
    {"enabled", &kBool, P::Defaulted, d_false},
    {"interval_frames", &kNz, P::Defaulted, d_1000},
};
constexpr JsonFieldSpec kAnalysisRequestFields[] = {
    {"name", &kStr},
    {"out", &kStr, P::Optional},
    {"device", &kStr, P::Optional},
    {"chunk_frames", &kNz, P::Optional},
};
constexpr JsonFieldSpec kPlotAxisSpecFields[] = {
    {"field", &kStr},
    {"units", &kStr, P::Optional},
    {"source", &kStr, P::Optional},
};
// An empty `columns` is not written, so the schema shows no default.
constexpr JsonFieldSpec kCompanionFields[] = {
    {"path", &kStr},
    {"format", &kStr},
    {"role", &kStr},
    {"source_key", &kStr, P::Optional},
    {"columns", &kStrList, P::Defaulted, d_list, false, false},
};
constexpr JsonFieldSpec kPlotRecommendationFields[] = {
    {"plot_type", &kStr},
    {"x", &kPlotAxisSpecT, P::Optional},
    {"y", &kPlotAxisSpecT, P::Optional},
    {"z", &kPlotAxisSpecT, P::Optional},
    {"title", &kStr},
    {"artifact", &kStr, P::Optional},
    {"shape", &kU64List, P::Optional},
};
constexpr JsonFieldSpec kRunErrorPayloadFields[] = {
    {"code", &kErrorCodeT},
    {"message", &kStr},
    {"context", &kObj, P::Defaulted, d_object},
    {"details", &kAny, P::Optional},
    {"traceback", &kStr, P::Optional},
};
constexpr JsonFieldSpec kArtifactMetadataFields[] = {
    {"path", &kStr},
    {"format", &kStr},
    {"bytes", &kU64},
    {"sha256", &kStr},
    {"kind", &kStr, P::Optional},
    {"fields", &kStrList, P::Optional},
    {"description", &kStr, P::Optional},
    {"units", &kStrMap, P::Optional},
    {"preview_stats", &kObj, P::Optional},
    {"plot_recommendations", &kPlotRecommendationList, P::Optional},
    {"companions", &kCompanionList, P::Optional},
};
constexpr JsonFieldSpec kRunResultEntryFields[] = {
    {"analysis", &kStr},
    {"out", &kStr},
    {"status", &kRunResultStatusT},
    {"artifact", &kArtifactMetadataT, P::Optional},
};
constexpr JsonFieldSpec kSuccessEnvelopeFields[] = {
    {"schema_version", &kStr},
    {"status", &kSuccessStatusT},
    {"exit_code", &kU8},
    {"run_id", &kStr, P::Optional},
    {"output_dir", &kStr, P::Optional},
    {"system", &kObj, P::Optional},
    {"trajectory", &kObj, P::Optional},
    {"analysis_count", &kU64},
    {"started_at", &kStr},
    {"finished_at", &kStr},
    {"elapsed_ms", &kU64},
    {"warnings", &kStrList, P::Defaulted, d_list},
    {"results", &kRunResultEntryList, P::Defaulted, d_list},
};
constexpr JsonFieldSpec kErrorEnvelopeFields[] = {
    {"schema_version", &kStr},
    {"status", &kErrorStatusT},
    {"exit_code", &kU64},
    {"run_id", &kStr, P::Optional},
    {"output_dir", &kStr, P::Optional},
    {"system", &kObj, P::Optional},
    {"trajectory", &kObj, P::Optional},
    {"analysis_count", &kU64},
    {"started_at", &kStr},
    {"finished_at", &kStr},
    {"elapsed_ms", &kU64},
    {"warnings", &kStrList, P::Defaulted, d_list},
    {"results", &kRunResultEntryList, P::Defaulted, d_list},
    {"error", &kRunErrorPayloadT},
};
constexpr JsonFieldSpec kRunStartedFields[] = {
    {"event", &kRunStartedKindT},
    {"run_id", &kStr, P::Optional},
    {"config_path", &kStr},
    {"dry_run", &kBool},
    {"analysis_count", &kU64},
    {"completed", &kU64},
    {"total", &kU64},
    {"progress_pct", &kF64},
    {"eta_ms", &kU64, P::Optional},
};
constexpr JsonFieldSpec kAnalysisStartedFields[] = {
    {"event", &kAnalysisStartedKindT},
    {"index", &kU64},
    {"analysis", &kStr},
    {"out", &kStr},
    {"completed", &kU64},
    {"total", &kU64},
    {"progress_pct", &kF64},
    {"eta_ms", &kU64, P::Optional},
};
constexpr JsonFieldSpec kCheckpointEventFields[] = {
    {"event", &kCheckpointKindT},
    {"analysis_index", &kU64},
    {"analysis_name", &kStr},
    {"frames_processed", &kU64},
    {"frames_total", &kU64, P::Optional},
    {"progress_pct", &kF64, P::Optional},
    {"eta_ms", &kU64, P::Optional},
};
constexpr JsonFieldSpec kAnalysisCompletedFields[] = {
    {"event", &kAnalysisCompletedKindT},
    {"index", &kU64},
    {"analysis", &kStr},
    {"status", &kRunResultStatusT},
    {"out", &kStr},
    {"timing_ms", &kU64, P::Optional},
    {"completed", &kU64},
    {"total", &kU64},
    {"progress_pct", &kF64},
    {"eta_ms", &kU64, P::Optional},
};
constexpr JsonFieldSpec kAnalysisFailedFields[] = {
    {"event", &kAnalysisFailedKindT},
    {"index", &kU64, P::Optional},
    {"analysis", &kStr, P::Optional},
    {"error", &kRunErrorPayloadT},
    {"completed", &kU64},
    {"total", &kU64},
    {"progress_pct", &kF64},
    {"eta_ms", &kU64, P::Optional},
};
constexpr JsonFieldSpec kRunCompletedFields[] = {
    {"event", &kRunCompletedKindT},
    {"final_envelope", &kSuccessEnvelopeT},
};
constexpr JsonFieldSpec kRunFailedFields[] = {
    {"event", &kRunFailedKindT},
    {"final_envelope", &kErrorEnvelopeT},
};
constexpr JsonFieldSpec kPlotManifestFields[] = {
    {"schema_version", &kStr, P::Defaulted, d_version},
    {"status", &kPlotManifestStatusT, P::Defaulted, d_ok},
    {"plot_count", &kU64},
    {"artifacts", &kPlotArtifactList, P::Defaulted, d_list},
    {"skipped", &kPlotSkippedItemList, P::Defaulted, d_list},
};
constexpr JsonFieldSpec kPlotArtifactFields[] = {
    {"path", &kStr},
    {"format", &kStr},
    {"role", &kStr, P::Defaulted, d_plot},
    {"plot_type", &kStr, P::Optional},
    {"title", &kStr, P::Optional},
    {"source_artifact", &kStr, P::Optional},
};
constexpr JsonFieldSpec kPlotSkippedItemFields[] = {
    {"reason", &kStr},
    {"analysis", &kStr, P::Optional},
    {"plot_type", &kStr, P::Optional},
};

constexpr JsonType kRunStartedT = rec_t(kRunStartedEvent);
constexpr JsonType kAnalysisStartedT = rec_t(kAnalysisStartedEvent);
constexpr JsonType kCheckpointEventT = rec_t(kCheckpointEvent);
constexpr JsonType kAnalysisCompletedT = rec_t(kAnalysisCompletedEvent);
constexpr JsonType kAnalysisFailedT = rec_t(kAnalysisFailedEvent);
constexpr JsonType kRunCompletedT = rec_t(kRunCompletedEvent);
constexpr JsonType kRunFailedT = rec_t(kRunFailedEvent);
constexpr const JsonType* kEventAlts[] = {&kRunStartedT,       &kAnalysisStartedT, &kCheckpointEventT,
                                          &kAnalysisCompletedT, &kAnalysisFailedT,  &kRunCompletedT,
                                          &kRunFailedT};

}  // namespace

constexpr JsonRecordSpec kRunRequest{"RunRequest", kRunRequestFields, JsonKeyPolicy::Reject};
constexpr JsonRecordSpec kCheckpointConfig{"CheckpointConfig", kCheckpointConfigFields, JsonKeyPolicy::Reject};
constexpr JsonRecordSpec kAnalysisRequest{"AnalysisRequest", kAnalysisRequestFields, JsonKeyPolicy::Keep};
constexpr JsonRecordSpec kPlotAxisSpec{"PlotAxisSpec", kPlotAxisSpecFields, JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kArtifactCompanionMetadata{"ArtifactCompanionMetadata", kCompanionFields,
                                                    JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kPlotRecommendation{"PlotRecommendation", kPlotRecommendationFields, JsonKeyPolicy::Keep};
constexpr JsonRecordSpec kRunErrorPayload{"RunErrorPayload", kRunErrorPayloadFields, JsonKeyPolicy::Keep};
constexpr JsonRecordSpec kArtifactMetadata{"ArtifactMetadata", kArtifactMetadataFields, JsonKeyPolicy::Keep};
constexpr JsonRecordSpec kRunResultEntry{"RunResultEntry", kRunResultEntryFields, JsonKeyPolicy::Keep};
constexpr JsonRecordSpec kRunSuccessEnvelope{"RunSuccessEnvelope", kSuccessEnvelopeFields, JsonKeyPolicy::Keep};
constexpr JsonRecordSpec kRunErrorEnvelope{"RunErrorEnvelope", kErrorEnvelopeFields, JsonKeyPolicy::Keep};
constexpr JsonRecordSpec kRunStartedEvent{"RunStartedEvent", kRunStartedFields, JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kAnalysisStartedEvent{"AnalysisStartedEvent", kAnalysisStartedFields, JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kCheckpointEvent{"CheckpointEvent", kCheckpointEventFields, JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kAnalysisCompletedEvent{"AnalysisCompletedEvent", kAnalysisCompletedFields,
                                                 JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kAnalysisFailedEvent{"AnalysisFailedEvent", kAnalysisFailedFields, JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kRunCompletedEvent{"RunCompletedEvent", kRunCompletedFields, JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kRunFailedEvent{"RunFailedEvent", kRunFailedFields, JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kPlotManifest{"PlotManifest", kPlotManifestFields, JsonKeyPolicy::Keep};
constexpr JsonRecordSpec kPlotArtifact{"PlotArtifact", kPlotArtifactFields, JsonKeyPolicy::Keep};
constexpr JsonRecordSpec kPlotSkippedItem{"PlotSkippedItem", kPlotSkippedItemFields, JsonKeyPolicy::Keep};

constexpr JsonUnionSpec kIoSpec{"IoSpec", kIoSpecAlts};
constexpr JsonUnionSpec kRunEnvelope{"RunEnvelope", kEnvelopeAlts};
constexpr JsonUnionSpec kRunEventSchema{"RunEventSchema", kEventAlts};

std::span<const std::string_view> contract_error_code_names() { return kErrorCodeNames; }

ContractRead contract_deserialize_run_request(std::string_view text) {
    return kelm::common::json_record_read(kRunRequest, text);
}
ContractRead contract_deserialize_run_success_envelope(std::string_view text) {
    return kelm::common::json_record_read(kRunSuccessEnvelope, text);
}
ContractRead contract_deserialize_run_error_envelope(std::string_view text) {
    return kelm::common::json_record_read(kRunErrorEnvelope, text);
}

namespace {
constexpr ContractEventType kEventTypes[] = {
    {"run_started", &kRunStartedEvent},         {"analysis_started", &kAnalysisStartedEvent},
    {"checkpoint", &kCheckpointEvent},          {"analysis_completed", &kAnalysisCompletedEvent},
    {"analysis_failed", &kAnalysisFailedEvent}, {"run_completed", &kRunCompletedEvent},
    {"run_failed", &kRunFailedEvent},
};
}  // namespace

std::span<const ContractEventType> contract_event_types() { return kEventTypes; }

const JsonRecordSpec* contract_event_spec(std::string_view kind) {
    for (const auto& e : kEventTypes)
        if (e.kind == kind) return e.spec;
    return nullptr;
}

std::expected<JsonValue, std::string> contract_serialize(const JsonRecordSpec& spec, const JsonValue& record) {
    return kelm::common::json_record_to_value(spec, record);
}

std::expected<std::string, std::string> contract_write_text(const JsonRecordSpec& spec, const JsonValue& record) {
    return kelm::common::json_record_write(spec, record);
}

}  // namespace sylo::contract
