#pragma once
// The packing agent's documents: the request records (field tables read from a
// parsed JSON value with located failures), result envelopes, run events,
// schema documents, the capabilities document and example requests.
//
// A read record is a JsonValue object holding its present fields in
// declaration order (defaults filled in, absent optional fields left out);
// the tables' writers give the compact, indented and value forms.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/common/error_detail.hpp"
#include "kelm/common/exit_code.hpp"
#include "kelm/common/json_record.hpp"
#include "kelm/pack/error.hpp"

namespace kelm::pack::agent {

using kelm::common::ErrorDetail;
using kelm::common::JsonPath;
using kelm::common::JsonRecordSpec;
using kelm::common::JsonValue;

inline constexpr std::string_view kAgentSchemaVersion = "kelm-pack.agent.v1";

// Request records.
extern const JsonRecordSpec kBuildRequest;
extern const JsonRecordSpec kComponentRequest;
extern const JsonRecordSpec kArtifactRef;
extern const JsonRecordSpec kPolymerBuildArtifactRef;
extern const JsonRecordSpec kEnvironmentRequest;
extern const JsonRecordSpec kBoxRequest;
extern const JsonRecordSpec kSolventRequest;
extern const JsonRecordSpec kMorphologyRequest;
extern const JsonRecordSpec kIonRequest;
extern const JsonRecordSpec kNeutralizeConfig;
extern const JsonRecordSpec kSaltRequest;
extern const JsonRecordSpec kCustomChemistryCatalogRequest;
extern const JsonRecordSpec kCustomIonSpeciesRequest;
extern const JsonRecordSpec kCustomSaltRequest;
extern const JsonRecordSpec kOutputRequest;
extern const kelm::common::JsonTaggedSpec kComponentSource;
extern const kelm::common::JsonUnionSpec kNeutralizeRequest;

// The chemistry-resolution request, read from text; a failure is a parse
// error carrying the reader's message and position.
extern const JsonRecordSpec kChemistryResolveRequest;
[[nodiscard]] PackResult<JsonValue> pack_read_chemistry_resolve_request(std::string_view text);

// Result records.
extern const JsonRecordSpec kArtifactEnvelope;
extern const JsonRecordSpec kRunSummary;
extern const JsonRecordSpec kRunSuccessEnvelope;
extern const JsonRecordSpec kRunErrorEnvelope;

// A failed value read: the message (no position) and the path of the
// innermost failing step.
struct RequestReadError {
  std::string message;
  JsonPath path;
  friend bool operator==(const RequestReadError&, const RequestReadError&) = default;
};

// Reads the request from its parsed value. Keys are visited in ascending
// byte order (a repeated key keeps its last value); "version" fills
// `schema_version`.
[[nodiscard]] std::expected<JsonValue, RequestReadError> pack_read_request_from_value(
    const JsonValue& value);
// Any request record (or list/map/union type) from a value, located the same way.
[[nodiscard]] std::expected<JsonValue, RequestReadError> pack_read_value(
    const kelm::common::JsonType& type, const JsonValue& value);
// The neutralisation setting: a boolean, else a NeutralizeConfig (filled to
// both members); otherwise the refusal naming both forms ("a boolean or an
// object").
[[nodiscard]] std::expected<JsonValue, std::string> pack_de_neutralize_request(
    const JsonValue& value);
std::expected<JsonValue, std::string> pack_de_neutralize_request(std::string_view text);
// The issue of a failed read: the path's pointer, E_CONFIG_VERSION for a
// failure at "schema_version" or "version", else E_CONFIG_VALIDATION.
ErrorDetail pack_request_read_issue(const RequestReadError& e);

// Result envelopes -----------------------------------------------------------

struct RunSummary {
  std::uint64_t component_count = 0;
  std::uint64_t total_atoms = 0;
  std::uint64_t water_count = 0;
  std::map<std::string, std::uint64_t> ion_counts;
};

struct ArtifactEnvelope {
  std::string coordinates;
  std::string manifest;
  std::optional<std::string> md_package;
};

struct RunSuccessEnvelope {
  std::optional<std::string> run_id;
  std::string output_dir;
  ArtifactEnvelope artifacts;
  RunSummary summary;
  std::string manifest_path;
  std::vector<ErrorDetail> warnings;
};

struct RunErrorEnvelope {
  std::optional<std::string> run_id;
  std::int32_t exit_code = kelm::common::kExitInvalidRequest;
  std::vector<ErrorDetail> errors;  // never empty; the first is `error`
  std::vector<ErrorDetail> warnings;
};

// Records in declared member order (the form of event lines and files);
// json_record_to_value of the table gives the key-ordered value form.
JsonValue run_summary_record(const RunSummary& s);
JsonValue success_envelope_record(const RunSuccessEnvelope& e);
JsonValue error_envelope_record(const RunErrorEnvelope& e);
// Key-ordered values handed to callers.
JsonValue success_envelope_value(const RunSuccessEnvelope& e);
JsonValue error_envelope_value(const RunErrorEnvelope& e);

// One error, coded and exit-coded by the kind of the failure: io →
// E_OUTPUT_WRITE/4, parse and invalid config → E_CONFIG_VALIDATION/2,
// placement → E_RUNTIME_EXEC/4; the message is the error's full text.
RunErrorEnvelope pack_run_error_envelope(std::optional<std::string> run_id, const PackError& error);
// A refused request: exit code 2, the issues in the order found.
RunErrorEnvelope pack_request_error_envelope(std::optional<std::string> run_id,
                                             std::vector<ErrorDetail> errors);

// The validate operation's answer to a valid request.
JsonValue pack_validation_report(const JsonValue& normalized_request, JsonValue resolved_inputs,
                                 const std::vector<ErrorDetail>& warnings);
// Its answer to a refused one, built from the error envelope.
JsonValue pack_validation_failure(const RunErrorEnvelope& e);

// The request check of the run and validate operations: parse, the removed
// inline "polymer" member, the typed read and the field checks; a refusal is
// an exit-code-2 envelope with every issue found.
[[nodiscard]] std::expected<JsonValue, RunErrorEnvelope> pack_agent_check_request(
    std::string_view text);
// The validate operation: exit code and the report (or the error object).
std::pair<std::int32_t, JsonValue> pack_agent_validate_json(std::string_view text);

// The run operation: exit code and the envelope (key-ordered value) of one
// request; with `stream` on, every event as one line on standard error.
std::pair<std::int32_t, JsonValue> pack_agent_run_json(std::string_view text, bool stream);

// Run events -----------------------------------------------------------------

enum class RunEventKind : std::uint8_t {
  RunStarted,
  PhaseStarted,
  PhaseProgress,
  PhaseCompleted,
  RunCompleted,
  RunFailed
};

struct RunEvent {
  RunEventKind kind = RunEventKind::RunStarted;
  std::string run_id;
  std::string phase;          // phase events
  float progress_pct = 0.0f;  // phase_progress
  std::uint64_t elapsed_ms = 0;
  std::optional<std::uint64_t> eta_ms;
  std::optional<std::string> artifact;
  JsonValue final_envelope;  // run_completed / run_failed: the envelope record (declared order)
};

// The event's members in their written order; its compact line without the
// line feed ("{}" when it cannot be rendered).
JsonValue run_event_record(const RunEvent& e);
std::string run_event_line(const RunEvent& e);
// With streaming on, writes the line and a line feed to standard error in one write.
void pack_run_event_write(const RunEvent& e, bool stream);

// Remaining time at `percent` done after `elapsed_ms`: none below 0 or NaN,
// 0 from 100 on, else elapsed × (100 − p) / p rounded half away from zero,
// saturated to the u64 range.
std::optional<std::uint64_t> pack_eta_from_elapsed(std::uint64_t elapsed_ms, float percent);
std::uint64_t pack_elapsed_ms(std::chrono::steady_clock::time_point start);
std::optional<std::uint64_t> pack_estimate_remaining_ms(std::chrono::steady_clock::time_point start,
                                                        float percent);

// Documents ------------------------------------------------------------------

// "request", "result" or "event" (exact): the schema as indented JSON text.
[[nodiscard]] PackResult<std::string> pack_agent_schema_doc(std::string_view kind);
JsonValue pack_root_schema_build_request();
JsonValue pack_root_schema_result_envelope();
JsonValue pack_root_schema_run_event();

// The capabilities document (21 members, key order); the ion and salt lists
// come from the process-wide registries and are empty when those failed.
JsonValue pack_agent_capabilities_doc();

// The example request of a build mode.
[[nodiscard]] PackResult<JsonValue> pack_agent_example_doc(std::string_view mode);

// Output paths ---------------------------------------------------------------

// `format` when given, else the lower-cased extension of `coordinates` ("pdb" without one).
std::string pack_output_format(const JsonValue& outputs);
// Whether an output format names a LAMMPS data file.
bool pack_lammps_output_format(std::string_view format);
// `md_package` when given, else "{dir}/{stem}.md-ready.json" beside the manifest.
std::string pack_md_ready_manifest_path(const JsonValue& outputs);
// The coordinates' directory when it equals the manifest's, else the manifest's.
std::string pack_output_dir(std::string_view coordinates, std::string_view manifest);

}  // namespace kelm::pack::agent
