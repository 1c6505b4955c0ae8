// Result envelopes, the validation report and run events of the packing agent.

#include <cmath>
#include <cstdio>
#include <limits>

#include <unistd.h>

#include "kelm/pack/agent.hpp"

namespace kelm::pack::agent {

using namespace kelm::common;

namespace {

// Builds plain records, because the envelope they go into is converted as a whole by
// value_or_status. pack_validation_report has no such later step for its warnings and uses
// error_detail_to_value instead. The input order is kept.
JsonValue details(const std::vector<ErrorDetail>& list) {
  JsonArray a;
  for (const auto& d : list) a.push_back(error_detail_record(d));
  return JsonValue(std::move(a));
}

// An unset md_package is left out of the record and not written as null.
JsonValue artifacts_record(const ArtifactEnvelope& a) {
  JsonObject o{{"coordinates", JsonValue(a.coordinates)}, {"manifest", JsonValue(a.manifest)}};
  if (a.md_package) o.emplace_back("md_package", *a.md_package);
  return JsonValue(std::move(o));
}

// Envelopes always convert; the one-member fallback stands for a failure of the
// JSON facility.
JsonValue value_or_status(const JsonRecordSpec& spec, const JsonValue& record,
                          std::string_view status) {
  auto v = json_record_to_value(spec, record);
  // The status passed in keeps success and failure apart even here: the caller gets
  // {"status":"ok"} or {"status":"error"} and no other member. Code that reads members back out of
  // an envelope must allow for them being absent, as pack_validation_failure does.
  if (!v) return JsonValue(JsonObject{{"status", JsonValue(std::string(status))}});
  return std::move(*v);
}

}  // namespace

// Ion counts become an object with one member per name, in the order the container yields them.
// With no ions it is an empty object, so the member is there in any case.
JsonValue run_summary_record(const RunSummary& s) {
  JsonObject counts;
  for (const auto& [k, n] : s.ion_counts) counts.emplace_back(k, JsonValue(n));
  return JsonValue(JsonObject{{"component_count", JsonValue(s.component_count)},
                              {"total_atoms", JsonValue(s.total_atoms)},
                              {"water_count", JsonValue(s.water_count)},
                              {"ion_counts", JsonValue(std::move(counts))}});
}

// Gives the record before conversion; success_envelope_value runs it through kRunSuccessEnvelope.
// The keys written here must therefore agree with that specification.
JsonValue success_envelope_record(const RunSuccessEnvelope& e) {
  JsonObject o{{"schema_version", JsonValue(std::string(kAgentSchemaVersion))},
               {"status", JsonValue("ok")}};
  if (e.run_id) o.emplace_back("run_id", *e.run_id);
  o.emplace_back("output_dir", e.output_dir);
  o.emplace_back("artifacts", artifacts_record(e.artifacts));
  o.emplace_back("summary", run_summary_record(e.summary));
  o.emplace_back("manifest_path", e.manifest_path);
  o.emplace_back("warnings", details(e.warnings));
  return JsonValue(std::move(o));
}

// The "error" member repeats the first entry of "errors" for readers that want a single cause.
// With two errors it holds the first and the list holds both; with none it is null and the list is
// empty.
JsonValue error_envelope_record(const RunErrorEnvelope& e) {
  JsonObject o{{"schema_version", JsonValue(std::string(kAgentSchemaVersion))},
               {"status", JsonValue("error")}};
  if (e.run_id) o.emplace_back("run_id", *e.run_id);
  o.emplace_back("exit_code", JsonValue(static_cast<std::int64_t>(e.exit_code)));
  o.emplace_back("error",
                 e.errors.empty() ? JsonValue(nullptr) : error_detail_record(e.errors.front()));
  o.emplace_back("errors", details(e.errors));
  o.emplace_back("warnings", details(e.warnings));
  return JsonValue(std::move(o));
}

JsonValue success_envelope_value(const RunSuccessEnvelope& e) {
  return value_or_status(kRunSuccessEnvelope, success_envelope_record(e), "ok");
}

JsonValue error_envelope_value(const RunErrorEnvelope& e) {
  return value_or_status(kRunErrorEnvelope, error_envelope_record(e), "error");
}

// Turns a single PackError into an envelope with one detail and no request path. Parse and
// InvalidConfig keep the initial values, an invalid request; Io and Placement switch to the
// runtime exit code, each with its own error code.
RunErrorEnvelope pack_run_error_envelope(std::optional<std::string> run_id,
                                         const PackError& error) {
  std::string_view code = "E_CONFIG_VALIDATION";
  std::int32_t exit_code = kExitInvalidRequest;
  // There is no default case, so a newly added kind would be reported as an invalid request until
  // it gets a case here.
  switch (error.kind()) {
    case PackError::Kind::Io:
      code = "E_OUTPUT_WRITE", exit_code = kExitRuntime;
      break;
    case PackError::Kind::Placement:
      code = "E_RUNTIME_EXEC", exit_code = kExitRuntime;
      break;
    case PackError::Kind::Parse:
    case PackError::Kind::InvalidConfig:
      break;
  }
  RunErrorEnvelope e;
  e.run_id = std::move(run_id);
  e.exit_code = exit_code;
  e.errors.push_back(agent_error_detail(code, std::nullopt, error.to_string()));
  return e;
}

// For requests rejected with a list of their own. The order matters, since error_envelope_record
// presents the first entry as the main error.
RunErrorEnvelope pack_request_error_envelope(std::optional<std::string> run_id,
                                             std::vector<ErrorDetail> errors) {
  RunErrorEnvelope e;
  e.run_id = std::move(run_id);
  e.exit_code = kExitInvalidRequest;
  e.errors = std::move(errors);
  return e;
}

JsonValue pack_validation_report(const JsonValue& normalized_request, JsonValue resolved_inputs,
                                 const std::vector<ErrorDetail>& warnings) {
  // If the conversion fails, the report falls back to the request as passed in, with sorted keys,
  // so normalized_request is filled either way.
  auto request = json_record_to_value(kBuildRequest, normalized_request);
  JsonArray w;
  for (const auto& d : warnings) w.push_back(error_detail_to_value(d));
  return json_sorted(JsonValue(JsonObject{
      {"schema_version", JsonValue(std::string(kAgentSchemaVersion))},
      {"status", JsonValue("ok")},
      {"valid", JsonValue(true)},
      {"normalized_request", request ? std::move(*request) : json_sorted(normalized_request)},
      {"resolved_inputs", std::move(resolved_inputs)},
      {"warnings", JsonValue(std::move(w))},
  }));
}

// Takes the details from the converted envelope, so they look the same in a validation report as
// in a run's error envelope. The exit code and run id are not carried over.
JsonValue pack_validation_failure(const RunErrorEnvelope& e) {
  JsonValue env = error_envelope_value(e);
  // These point into env, which must stay alive until the values are copied into the report below.
  // Either is null after the one-member fallback, and an empty array then takes its place.
  const JsonValue* errors = env.find("errors");
  const JsonValue* warnings = env.find("warnings");
  return json_sorted(JsonValue(JsonObject{
      {"schema_version", JsonValue(std::string(kAgentSchemaVersion))},
      {"status", JsonValue("error")},
      {"valid", JsonValue(false)},
      {"errors", errors ? *errors : JsonValue(JsonArray{})},
      {"warnings", warnings ? *warnings : JsonValue(JsonArray{})},
  }));
}

// Run events ------------------------------------------------------------------

JsonValue run_event_record(const RunEvent& e) {
  // Indexed by the numeric value of RunEventKind, so the names must stand in the order of the
  // enumerators, starting from zero. The same strings are the tags in kEventVariants.
  static constexpr std::string_view kNames[] = {"run_started",    "phase_started",
                                                "phase_progress", "phase_completed",
                                                "run_completed",  "run_failed"};
  const auto kind = static_cast<std::size_t>(e.kind);
  JsonObject o{{"event", JsonValue(std::string(kNames[kind]))},
               {"schema_version", JsonValue(std::string(kAgentSchemaVersion))},
               {"run_id", JsonValue(e.run_id)}};
  const bool phase = e.kind == RunEventKind::PhaseStarted ||
                     e.kind == RunEventKind::PhaseProgress ||
                     e.kind == RunEventKind::PhaseCompleted;
  if (phase) o.emplace_back("phase", e.phase);
  if (e.kind == RunEventKind::PhaseProgress)
    o.emplace_back("progress_pct", JsonValue(static_cast<double>(e.progress_pct)));
  o.emplace_back("elapsed_ms", JsonValue(e.elapsed_ms));
  if (e.kind == RunEventKind::PhaseProgress && e.eta_ms)
    o.emplace_back("eta_ms", JsonValue(*e.eta_ms));
  if ((e.kind == RunEventKind::PhaseProgress || e.kind == RunEventKind::PhaseCompleted) &&
      e.artifact)
    o.emplace_back("artifact", *e.artifact);
  // The envelope is inserted unchanged, so it has to be converted to its final form before the
  // event is made.
  if (e.kind == RunEventKind::RunCompleted || e.kind == RunEventKind::RunFailed)
    o.emplace_back("final_envelope", e.final_envelope);
  return JsonValue(std::move(o));
}

std::string run_event_line(const RunEvent& e) {
  // JSON has no number for NaN or infinity, so such an event becomes an empty object. The reader
  // still receives one valid line for it.
  if (e.kind == RunEventKind::PhaseProgress && !std::isfinite(e.progress_pct)) return "{}";
  JsonValue rec = run_event_record(e);
  std::string line = json_write_compact(rec);
  if (e.kind == RunEventKind::PhaseProgress) {
    // The percentage in its own shortest 32-bit form (85.0, not 85.0000002).
    const std::string wide = json_write_compact(JsonValue(static_cast<double>(e.progress_pct)));
    // The float was widened to double in the record, so 33.3 may print as 33.29999923706055.
    // Writing the same double with the same writer gives the exact text to look for; if it is not
    // found, the line keeps the wide number, which is still valid JSON.
    const std::string key = "\"progress_pct\":" + wide;
    if (auto at = line.find(key); at != std::string::npos)
      line.replace(at, key.size(), "\"progress_pct\":" + format_f32_shortest(e.progress_pct));
  }
  return line;
}

void pack_run_event_write(const RunEvent& e, bool stream) {
  if (!stream) return;
  std::string line = run_event_line(e);
  line += '\n';
  // The write below bypasses the stdio buffer. Flushing first keeps text already printed through
  // stderr ahead of this event.
  std::fflush(stderr);
  const char* p = line.data();
  std::size_t left = line.size();
  // write may accept only part of the line. If 150 of 200 bytes are taken, the next turn sends the
  // remaining 50.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;  // standard error gone: the run goes on without its events
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Assumes a steady pace: 3000 ms at 25 percent gives 3000 * (75 / 25) = 9000 ms left. A negative
// or NaN percentage gives no estimate, and 100 or more gives 0.
std::optional<std::uint64_t> pack_eta_from_elapsed(std::uint64_t elapsed_ms, float percent) {
  if (std::isnan(percent) || percent < 0.0f) return std::nullopt;
  if (percent >= 100.0f) return 0;
  const double p = static_cast<double>(percent);
  const double eta = std::round(static_cast<double>(elapsed_ms) * ((100.0 - p) / p));
  // At 0 percent the division gives infinity. With no time elapsed, 0 times infinity is NaN and
  // the answer is 0; with some time elapsed the result stays infinite and the next check caps it.
  if (std::isnan(eta) || eta <= 0.0) return 0;
  // The constant is 2^64, the first value too large for the result type. Casting such a double
  // would be undefined behaviour, so it is replaced by the maximum beforehand.
  if (eta >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(eta);
}

// Rounds down to whole milliseconds, so 1.9 ms counts as 1. A start later than now gives 0, where
// a plain cast would wrap to a huge number.
std::uint64_t pack_elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<std::uint64_t> pack_estimate_remaining_ms(std::chrono::steady_clock::time_point start,
                                                        float percent) {
  return pack_eta_from_elapsed(pack_elapsed_ms(start), percent);
}

}  // namespace kelm::pack::agent
