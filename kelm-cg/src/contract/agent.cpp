/*
 * Turns a request text into an exit code and a JSON document, and can report progress as JSON
 * lines on stderr while it works. The text is parsed, normalized by one callback and run by
 * another, and the run's result must then pass the CgResult table before it counts as a success. A
 * request refused before the run gives code 2, a failure during or after it gives code 1, and
 * success gives 0. The constexpr tables in the first half describe the fields of each record; the
 * record specs tie them to names and are what the JSON writer is given.
 */
#include "kelm/cg/contract/agent.hpp"

#include <unistd.h>

#include <cerrno>

#include "kelm/cg/base/messages.hpp"
#include "kelm/cg/records/optimization.hpp"
#include "kelm/cg/records/request.hpp"
#include "../records/tables.hpp"

namespace kelm::cg {

using namespace tables;

namespace {

// These types are named constants because field entries refer to them, as the warnings entry does
// by address. The record types mention specs defined further down; that works in a constant
// expression because only the specs' addresses are needed here, not their contents.
constexpr JsonType kAnyList = common::json_list_type(kJsonAny);
constexpr JsonType kConnections = common::json_list_type(kUsizex2);
constexpr JsonType kStringMap = common::json_map_type(kJsonString);
constexpr JsonType kSummaryT = common::json_record_type(kCgSummarySpec);
constexpr JsonType kTuningResultT = common::json_record_type(kParameterTuningResultSpec);
constexpr JsonType kReportT = common::json_record_type(kOptimizationReportSpec);
constexpr JsonType kBeadT = common::json_record_type(kCgBeadSpec);
constexpr JsonType kCgBeadList = common::json_list_type(kBeadT);
constexpr JsonType kArtifactT = common::json_record_type(kCgArtifactSpec);
constexpr JsonType kArtifactList = common::json_list_type(kArtifactT);
constexpr JsonType kReferenceT = common::json_record_type(kCgReferenceResultSpec);
constexpr JsonType kMetadataT = common::json_record_type(kCgReferenceMetadataSpec);

// The warnings entry is spelled out in full because it is neither required nor optional: its
// presence is Defaulted, with d_empty_list supplying the default. A field added to the result has
// to be entered here too, since cg_result_to_value works from this table.
constexpr JsonFieldSpec kCgResultFields[] = {
    req("schema_version", kJsonString),
    req("status", kJsonString),
    req("exit_code", kJsonI32),
    req("name", kJsonString),
    req("summary", kSummaryT),
    req("bead_count", kJsonUsize),
    req("beads", kCgBeadList),
    req("connections", kConnections),
    {"warnings", &kAnyList, JsonPresence::Defaulted, d_empty_list, false, false},
    opt("mapping_summary", kJsonAny),
    req("artifacts", kArtifactList),
    req("artifact_paths", kStringMap),
    opt("reference", kReferenceT),
    opt("optimization", kTuningResultT),
    req("elapsed_ms", common::kJsonU128),
};
constexpr JsonFieldSpec kTuningResultFields[] = {
    req("status", kJsonString),    req("method", kJsonString),  req("source", kJsonString),
    req("objective", kJsonString), req("message", kJsonString), opt("report", kReportT)};
constexpr JsonFieldSpec kCgSummaryFields[] = {
    req("input_mode", kJsonString),          req("mapping_mode", kJsonString),
    opt("aa_atom_count", kJsonUsize),        req("cg_bead_count", kJsonUsize),
    opt("mapped_residue_count", kJsonUsize), req("optimized_terms", kStringList),
    opt("optimization_source", kJsonString),
};
constexpr JsonFieldSpec kCgBeadFields[] = {
    req("index", kJsonUsize), req("name", kJsonString), req("atom_indices", kUsizeList),
    req("features", kStringList), req("formal_charge", kJsonI32)};
constexpr JsonFieldSpec kCgArtifactFields[] = {req("path", kJsonString), req("kind", kJsonString)};
// The name entry is Optional because cg_event_line leaves the key out when it is given no name.
constexpr JsonFieldSpec kCgEventFields[] = {
    req("schema_version", kJsonString),
    req("event", kJsonString),
    req("message", kJsonString),
    {"name", &kJsonString, JsonPresence::Optional, nullptr, true, true, false, true}};
constexpr JsonFieldSpec kCgReferenceResultFields[] = {
    req("source_kind", kJsonString),       req("target_set_available", kJsonBool),
    opt("mapped_trajectory", kJsonString), req("metrics", kF64Map),
    req("metadata", kMetadataT),           req("artifacts", kArtifactList)};
constexpr JsonFieldSpec kCgReferenceMetadataFields[] = {
    req("frames_read", kJsonUsize), req("frames_written", kJsonUsize),
    opt("source_path", kJsonString), req("mapped_by", kJsonString)};

}  // namespace

// The tables above already use these specs, so the header must declare them extern; that
// declaration is also what gives these const objects external linkage instead of making them
// private to this file.
const JsonRecordSpec kCgResultSpec{"CgResult", kCgResultFields, JsonKeyPolicy::Ignore};
const JsonRecordSpec kParameterTuningResultSpec{"ParameterTuningResult", kTuningResultFields,
                                                JsonKeyPolicy::Ignore};
const JsonRecordSpec kCgSummarySpec{"CgSummary", kCgSummaryFields, JsonKeyPolicy::Ignore};
const JsonRecordSpec kCgBeadSpec{"CgBead", kCgBeadFields, JsonKeyPolicy::Ignore};
const JsonRecordSpec kCgArtifactSpec{"CgArtifact", kCgArtifactFields, JsonKeyPolicy::Ignore};
const JsonRecordSpec kCgEventSpec{"CgEvent", kCgEventFields, JsonKeyPolicy::Ignore};
const JsonRecordSpec kCgReferenceResultSpec{"CgReferenceResult", kCgReferenceResultFields,
                                            JsonKeyPolicy::Ignore};
const JsonRecordSpec kCgReferenceMetadataSpec{"CgReferenceMetadata", kCgReferenceMetadataFields,
                                              JsonKeyPolicy::Ignore};

std::expected<JsonValue, std::string> cg_result_to_value(const JsonValue& result) {
  return common::json_record_to_value(kCgResultSpec, result);
}

// Builds one newline-terminated JSON object. A null name leaves the key out, while an empty string
// still adds it to the object handed to the writer.
std::string cg_event_line(std::string_view event, std::string_view message,
                          const std::string* name) {
  JsonObject o{{"schema_version", JsonValue(kCgAgentSchemaVersion)},
               {"event", JsonValue(event)},
               {"message", JsonValue(message)}};
  if (name) o.emplace_back("name", JsonValue(*name));
  auto text = common::json_record_write(kCgEventSpec, JsonValue(std::move(o)));
  // If the record cannot be written the line becomes an empty object, so a reader that parses line
  // by line still gets valid JSON.
  return (text ? *text : std::string("{}")) + "\n";
}

// Events are best effort: a write error drops the rest of the line without telling the caller, so
// the outcome of a run never depends on whether stderr can be written.
void cg_agent_emit_event(bool stream, std::string_view event, std::string_view message,
                         const std::string& name) {
  if (!stream) return;
  const std::string line = cg_event_line(event, message, &name);
  // One write keeps the line whole among concurrent writers; a short write
  // (a pipe near capacity) continues from where it stopped.
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    // An interrupted write returns -1 like any other error, so this test has to come before the
    // next one; otherwise a signal would cut the line short.
    if (n < 0 && errno == EINTR) continue;
    // Zero ends the loop as well, because done would not advance and the loop could spin.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

namespace {

// The cast truncates to whole milliseconds, so 1.9 ms reads as 1. A negative span is held at 0,
// since converting it to unsigned would give a huge number.
std::uint64_t elapsed_ms_since(CgRunClock::time_point start) {
  const auto d = CgRunClock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The error; a refused field is named by its JSON pointer too.
JsonValue error_object(std::string_view code, std::string message, std::string path = {}) {
  // The path key appears only when there is a pointer to give, so its absence means that no single
  // field is to blame. Sorting comes last, which makes the order of insertion irrelevant.
  JsonObject o{{"code", JsonValue(code)}, {"message", JsonValue(std::move(message))}};
  if (!path.empty()) o.emplace_back("path", JsonValue(std::move(path)));
  return common::json_sorted(JsonValue(std::move(o)));
}

// The code 2 is given twice, as the exit code and inside the document, and the two must stay
// equal. There is no name or elapsed_ms here, unlike in a failed run.
std::pair<int, JsonValue> invalid_request(std::string message, std::string path = {}) {
  return {2, common::json_sorted(JsonValue(JsonObject{
                 {"schema_version", JsonValue(kCgAgentSchemaVersion)},
                 {"status", JsonValue("error")},
                 {"exit_code", JsonValue(2)},
                 {"error",
                  error_object("kelm_cg.invalid_request", std::move(message), std::move(path))},
             }))};
}

}  // namespace

// No event is sent until the request has been read and normalized, so a refused request shows only
// in the returned document. The clock starts before parsing, so the time reported for a failed run
// includes reading and normalizing.
std::pair<int, JsonValue> cg_agent_run_document(std::string_view text, bool stream_ndjson,
                                                const CgNormalizeFn& normalize,
                                                const CgExecuteFn& execute) {
  const auto start = CgRunClock::now();
  auto request = cg_read_request(text);
  if (!request)
    return invalid_request(
        cg_error_invalid_json_request(common::json_error_field_message(request.error())),
        common::json_error_field_pointer(request.error()));
  auto valid = normalize(std::move(*request));
  if (!valid) {
    auto refusal = cg_request_refusal(std::move(valid.error()));
    return invalid_request(std::move(refusal.message), std::move(refusal.path));
  }
  // A missing or non-string name becomes the empty string, so later events and the failure
  // document have a string to carry.
  const JsonValue* name_value = valid->find("name");
  const std::string name =
      name_value && name_value->is_string() ? std::get<std::string>(name_value->storage()) : "";

  cg_agent_emit_event(stream_ndjson, "operation_started", "mapping molecule", name);
  // Sends the error event first and only then moves the message into the document; the other order
  // would send an emptied message. It holds name and start by reference, so it must not outlive
  // this call.
  auto run_failed = [&](std::string message) -> std::pair<int, JsonValue> {
    cg_agent_emit_event(stream_ndjson, "error", message, name);
    return {1, common::json_sorted(JsonValue(JsonObject{
                   {"schema_version", JsonValue(kCgAgentSchemaVersion)},
                   {"status", JsonValue("error")},
                   {"exit_code", JsonValue(1)},
                   {"name", JsonValue(name)},
                   {"error", error_object("kelm_cg.run_failed", std::move(message))},
                   {"elapsed_ms", JsonValue(elapsed_ms_since(start))},
               }))};
  };
  // The callback gets the same start point, so a time it measures from there shares its origin
  // with the failure document's.
  auto result = execute(*valid, start);
  if (!result) return run_failed(std::move(result.error()));
  // A result that breaks its own table is a pipeline fault, not a success.
  auto value = cg_result_to_value(*result);
  if (!value) return run_failed(std::move(value.error()));
  // A fit that did not improve on its start point is told as it happens.
  if (const JsonValue* warnings = value->find("warnings"))
    if (const auto* list = std::get_if<common::JsonArray>(&warnings->storage()))
      for (const JsonValue& w : *list) {
        const JsonValue* code = w.find("code");
        const JsonValue* message = w.find("message");
        // Only warnings with the matching code and a string message become events. The others are
        // passed over here but remain in the returned document.
        if (code && *code == JsonValue(kFitNotImprovedCode) && message && message->is_string())
          cg_agent_emit_event(stream_ndjson, "fit_not_improved",
                              std::get<std::string>(message->storage()), name);
      }
  // Reached only after the result has passed its table, so a started run reports either an error
  // or completion, not both.
  cg_agent_emit_event(stream_ndjson, "operation_complete", "mapping complete", name);
  return {0, std::move(*value)};
}

}  // namespace kelm::cg
