// Writers of the builder's output documents and the schema roots of the
// result, event, manifest and charge-manifest kinds.

#include <cstdio>

#include "kelm/build/reports.hpp"
#include "schema_generator.hpp"
#include "kelm/common/json_schema.hpp"
#include "kelm/topology/schema.hpp"

namespace kelm::build {

using namespace kelm::common;

// Non-finite numbers become null here, while build_manifest_to_json passes JsonNonFinite::Error,
// so the same value can pass in a record and fail in a manifest.
[[nodiscard]] std::expected<std::string, std::string> build_record_compact_text(
    const JsonRecordSpec& spec, const JsonValue& record) {
  return json_record_write(spec, record, JsonNonFinite::Null, JsonNumberStyle::Document);
}

[[nodiscard]] std::expected<JsonValue, std::string> build_validation_report_to_json(
    const JsonValue& report) {
  return json_record_to_value(kBuildValidationReport, report, JsonNonFinite::Null);
}

[[nodiscard]] std::expected<JsonValue, std::string> build_success_envelope_to_json(
    const JsonValue& envelope) {
  return json_record_to_value(kSuccessEnvelope, envelope, JsonNonFinite::Null);
}

[[nodiscard]] std::expected<JsonValue, std::string> build_error_envelope_to_json(
    const JsonValue& envelope) {
  return json_record_to_value(kErrorEnvelope, envelope, JsonNonFinite::Null);
}

// Takes its arguments by value and moves them into the object, so a caller that still needs them
// must keep a copy.
JsonValue build_error_envelope(std::string request_id, JsonArray errors, JsonArray warnings,
                               JsonValue failure_diagnostics) {
  JsonObject o{{"schema_version", JsonValue(kRequestSchemaVersion)},
               {"status", JsonValue("error")},
               {"request_id", JsonValue(std::move(request_id))},
               {"errors", JsonValue(std::move(errors))},
               {"warnings", JsonValue(std::move(warnings))}};
  // The key is left out when there are no diagnostics, so readers must test for its presence and
  // not for a null value.
  if (!failure_diagnostics.is_null())
    o.emplace_back("failure_diagnostics", std::move(failure_diagnostics));
  return JsonValue(std::move(o));
}

// Turns one event into one line of compact JSON without the newline, which build_emit_run_event
// adds. The event's own tag selects the variant whose schema checks the remaining fields.
[[nodiscard]] std::expected<std::string, std::string> build_run_event_line(const JsonValue& event) {
  const JsonValue* tag = event.find("event");
  const auto* name = tag ? std::get_if<std::string>(&tag->storage()) : nullptr;
  if (!name) return std::unexpected("RunEvent: missing field `event`");
  for (const auto& var : kRunEvent.variants) {
    if (var.name != *name) continue;
    auto body = json_record_to_text_value(*var.body, event, JsonNonFinite::Null);
    if (!body) return std::unexpected(body.error());
    // The tag is put in first and the body members are moved in behind it in the order the record
    // writer gave them, so a line starts with its event name.
    JsonObject out{{"event", JsonValue(*name)}};
    for (auto& m : std::get<JsonObject>(body->storage())) out.push_back(std::move(m));
    return json_write_compact(JsonValue(std::move(out)), {.signed_exponent = true});
  }
  return std::unexpected("RunEvent: unknown variant `" + *name + "`");
}

// Reports nothing to the caller, so a run goes on whether or not its events could be written.
void build_emit_run_event(const JsonValue& event, bool stream) {
  if (!stream) return;
  auto line = build_run_event_line(event);
  if (!line) return;  // a malformed event is dropped, never half-written
  *line += '\n';
  // The newline is already part of the buffer, so line and ending go out in one call, and the
  // flush lets a reader of stderr follow the run live.
  std::fwrite(line->data(), 1, line->size(), stderr);
  std::fflush(stderr);
}

// A manifest holding a NaN or an infinity comes back as an error instead of text with a null in
// its place.
[[nodiscard]] std::expected<std::string, std::string> build_manifest_to_json(
    const JsonValue& manifest) {
  return json_record_write_pretty(kBuildManifestSchema, manifest, JsonNonFinite::Error,
                                  JsonNumberStyle::Document);
}

JsonValue build_root_schema_result() {
  // Each root function takes its own generator and uses that same object for the body and then for
  // the root document.
  auto g = schema_generator();
  JsonValue body = g.union_body(kResultEnvelopeSchema);
  return g.root_document(kResultEnvelopeSchema.name, std::move(body));
}

JsonValue build_root_schema_run_event() {
  auto g = schema_generator();
  JsonValue body = g.tagged_body(kRunEvent);
  return g.root_document(kRunEvent.name, std::move(body));
}

JsonValue build_root_schema_manifest() {
  auto g = schema_generator();
  JsonValue body = g.record_body(kBuildManifestSchema);
  return g.root_document(kBuildManifestSchema.name, std::move(body));
}

JsonValue build_root_schema_charge_manifest() {
  auto g = schema_generator();
  JsonValue body = g.record_body(kBuildChargeManifest);
  return g.root_document(kBuildChargeManifest.name, std::move(body));
}

JsonValue build_root_schema_topology_graph() {
  return kelm::topology::topo_topology_graph_schema();
}

}  // namespace kelm::build
