// The operations behind the kelm-qm subcommands: run, validate, inspect,
// charge-manifest conversion and tiling, doctor, capabilities and example.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kelm/common/json_record.hpp"
#include "kelm/qm/adapters.hpp"
#include "kelm/qm/cli.hpp"
#include "kelm/qm/contract.hpp"
#include "kelm/qm/probes.hpp"
#include "kelm/qm/text.hpp"
#include "kelm/structure/text.hpp"
#include "adapter_util.hpp"

namespace kelm::qm {

using kelm::common::json_sorted;
using kelm::common::JsonArray;
using kelm::common::JsonObject;

// The file is taken whole or refused. An unreadable file gives the reader's own message and bad
// encoding gives a fixed one, so callers can put either text straight into a failure document.
std::expected<std::string, std::string> qm_read_text_file(const std::string& path) {
  auto bytes = kelm::structure::read_file_bytes(path);
  if (!bytes) return std::unexpected(bytes.error().message());
  // The valid prefix equals the size just when the whole content is UTF-8. A bad byte at offset 10
  // of a 50-byte file gives 10 != 50, and the file is refused rather than cut short there.
  if (kelm::structure::utf8_valid_prefix(*bytes) != bytes->size())
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

// Loops until the whole text is out, since one write may take just part of it. Empty text succeeds
// without a system call. The descriptor stays open and belongs to the caller. On an error, an
// earlier part of the text may already have been written.
std::expected<void, std::string> qm_write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // A signal that arrives before anything was written leaves the text unchanged, so the same
      // bytes are tried again. Without this a harmless signal would end the output midway.
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    // Drops what the kernel took: if 4096 of 10000 bytes were written, the next turn starts at
    // byte 4096 with 5904 left. The cast holds because negative results have left the loop body
    // above.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// The schema version stamped on run envelopes, event lines, validation reports and example
// requests. The polymer and kelm-build manifests and the doctor report carry versions of their
// own.
constexpr std::string_view kAgent = kQmAgentVersion;

// Keeps the order of the strings. An empty vector becomes an empty array, not null, so a caller
// that means "no value" has to pass a null itself, as the run envelope does for a missing command.
JsonValue strings_value(const std::vector<std::string>& v) {
  JsonArray a;
  for (const auto& s : v) a.emplace_back(s);
  return JsonValue(std::move(a));
}

using detail::opt_string;

using detail::member;

// Folds an absent value into the empty string, so the caller can't tell the two apart. Where that
// difference matters, as with the basis in task_summary, qm_get_string is used directly with
// opt_string.
std::string string_of(const JsonValue& obj, std::string_view key) {
  return qm_get_string(obj, key).value_or("");
}

using detail::failure_document;

// The envelope in declaration order (event lines write it so); the
// document form is the same value sorted.
JsonValue envelope(std::string status, std::int32_t exit_code,
                   const std::optional<std::string>& request_id, std::string engine_name,
                   JsonValue command, JsonValue task, JsonValue energy, JsonValue converged,
                   JsonValue n_atoms, std::uint64_t wall_ms, JsonValue properties,
                   JsonValue artifacts, JsonValue warnings, std::uint64_t elapsed_ms,
                   JsonValue version = JsonValue()) {
  // Both the failed and the finished run build their result here, so the two share one set of keys
  // and a reader can rely on their presence. What a run can't supply is passed as null, and the
  // engine version defaults to null for requests that fail before an engine starts.
  return JsonValue(JsonObject{
      {"schema_version", kAgent},
      {"status", std::move(status)},
      {"exit_code", JsonValue(static_cast<std::int64_t>(exit_code))},
      {"request_id", opt_string(request_id)},
      {"engine", JsonValue(JsonObject{{"name", std::move(engine_name)},
                                      {"version", std::move(version)},
                                      {"command", std::move(command)}})},
      {"task", std::move(task)},
      {"summary", JsonValue(JsonObject{{"energy_hartree", std::move(energy)},
                                       {"converged", std::move(converged)},
                                       {"n_atoms", std::move(n_atoms)},
                                       {"wall_time_ms", JsonValue(wall_ms)}})},
      {"properties", std::move(properties)},
      {"artifacts", std::move(artifacts)},
      {"warnings", std::move(warnings)},
      {"elapsed_ms", JsonValue(elapsed_ms)},
  });
}

// The pointer is null when the request text could not be parsed. The three keys are still given
// then, with an empty kind and method and a null basis, so the shape of the envelope doesn't
// depend on how far the request came.
JsonValue task_summary(const JsonValue* request) {
  if (!request) return JsonValue(JsonObject{{"kind", ""}, {"method", ""}, {"basis", JsonValue()}});
  const JsonValue& task = member(*request, "task");
  return JsonValue(JsonObject{{"kind", string_of(task, "kind")},
                              {"method", string_of(task, "method")},
                              {"basis", opt_string(qm_get_string(task, "basis"))}});
}

// Envelope for a request that stops before an engine is chosen. Command, energy, convergence and
// atom count are null, and the one elapsed time fills both wall_time_ms and elapsed_ms. The exit
// code in the document is the literal 2, so it has to stay in step with the kExitInvalidRequest
// that callers return beside it.
JsonValue failed_envelope(const std::optional<std::string>& request_id, std::string engine_name,
                          const JsonValue* request, std::vector<JsonValue> issues,
                          std::uint64_t elapsed) {
  // The issues go under properties.errors, the same place engine_reason_as_errors uses for failed
  // runs, so a caller has one place to look. The properties are sorted here by themselves because
  // event lines carry the envelope unsorted.
  return envelope(
      "error", 2, request_id, std::move(engine_name), JsonValue(), task_summary(request),
      JsonValue(), JsonValue(), JsonValue(), elapsed,
      json_sorted(JsonValue(JsonObject{{"errors", JsonValue(JsonArray(std::move(issues)))}})),
      JsonValue(JsonArray{}), JsonValue(JsonArray{}), elapsed);
}

// Events go to standard output, one per line. The newline is joined to the text before the call,
// so line and terminator are handed over together.
void emit_event(JsonValue event) {
  // A failed write of a progress line is not the run's failure.
  (void)qm_write_fd(1, qm_run_event_line(event) + "\n");
}

// The members shared by the event lines, placed first so that a reader meets the event kind before
// its payload. The request id is null if the request gave none or could not be parsed.
JsonValue event_head(std::string_view kind, const std::optional<std::string>& request_id) {
  return JsonValue(JsonObject{
      {"event", kind}, {"schema_version", kAgent}, {"request_id", opt_string(request_id)}});
}

// Appends the extra members behind the head in the order given, so the call site decides the order
// on the line. Names aren't checked against the head, and an extra must not reuse event,
// schema_version or request_id.
void emit(std::string_view kind, const std::optional<std::string>& request_id,
          std::vector<std::pair<std::string, JsonValue>> extra = {}) {
  JsonValue e = event_head(kind, request_id);
  // This reference points into e, so the members have to be appended before e is moved into
  // emit_event. The std::get can't throw here because event_head builds an object.
  auto& o = std::get<JsonObject>(e.storage());
  for (auto& m : extra) o.push_back(std::move(m));
  emit_event(std::move(e));
}

// Each property the task asks for is in the result, or a warning names it.
void name_missing_properties(const JsonValue& request, std::string_view engine,
                             QmRunOutcome& out) {
  auto has_artifact = [&](std::string_view kind) {
    return std::any_of(out.artifacts.begin(), out.artifacts.end(),
                       [&](const QmArtifact& a) { return a.kind == kind; });
  };
  // The properties need not be an object at this point: engine_reason_as_errors, which replaces
  // other values with an empty object, runs later and just for failed runs. Hence the check before
  // find.
  auto has_property = [&](std::string_view key) {
    return out.properties.is_object() && out.properties.find(key) != nullptr;
  };
  // Charges that the output's inspection found also count as delivered. An empty charge_analysis
  // list doesn't, since it would satisfy the request without giving a number. Each level is
  // checked because an outcome may lack the inspection or hold another type there.
  auto inspected_charges = [&] {
    const JsonValue* insp =
        out.properties.is_object() ? out.properties.find("inspection") : nullptr;
    const JsonValue* q = insp && insp->is_object() ? insp->find("charge_analysis") : nullptr;
    const auto* list = q ? std::get_if<JsonArray>(&q->storage()) : nullptr;
    return list && !list->empty();
  };
  // A task without a properties array asked for nothing by name, so there is nothing to warn
  // about.
  const JsonValue* wanted = member(request, "task").find("properties");
  const auto* list = wanted ? std::get_if<JsonArray>(&wanted->storage()) : nullptr;
  if (!list) return;
  std::set<std::string> seen;
  for (const auto& v : *list) {
    const auto* name = std::get_if<std::string>(&v.storage());
    // Entries that aren't strings are passed over, and a repeated name is handled once: a request
    // for charges, charges and dipole gives at most one warning about charges.
    if (!name || !seen.insert(*name).second) continue;
    // Left without a value on purpose of the chain below: each known name assigns it, and the
    // branch for unknown names continues the loop before it is read. A new branch must do one or
    // the other.
    bool given;
    if (*name == "energy")
      given = out.energy_hartree.has_value();
    else if (*name == "gradient")
      given = has_property(kQmGradientProperty) || has_artifact("orca_gradient");
    else if (*name == "dipole")
      given = has_property(kQmDipoleProperty);
    else if (*name == "charges")
      given = has_property(kQmMullikenProperty) || inspected_charges() ||
              has_artifact("charge_manifest");
    else {
      // An unknown name gets its own text instead of the "not in the result" one, since no run
      // could have delivered it.
      out.warnings.push_back(qm_unknown_property_text(*name));
      continue;
    }
    if (!given)
      out.warnings.push_back(fmt::format(
          "requested property '{}' is not in the result: the {} run reported none", *name, engine));
  }
}

// Uses the steady clock, so a change of the system time during a long run can't make the duration
// negative. Fractions are cut off: 1.9 ms is reported as 1.
std::uint64_t millis_since(std::chrono::steady_clock::time_point t0) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count());
}

// A failed run's reason under "errors", where a caller looks first: the
// fatal errors the output's inspection found, else the run's warnings.
void engine_reason_as_errors(std::string_view engine, QmRunOutcome& out) {
  // Makes sure the properties are an object, since the lookups below and the std::get near the end
  // need one.
  if (!out.properties.is_object()) out.properties = JsonValue(JsonObject{});
  // A non-empty errors list is left as it is. This keeps the issue that a refused engine and task
  // pair has already put there, with its own code and path, from being joined by a generic
  // E_ENGINE_FAILED.
  if (const JsonValue* e = out.properties.find("errors"))
    if (const auto* list = std::get_if<JsonArray>(&e->storage()); list && !list->empty()) return;
  JsonArray errors;
  const JsonValue* insp = out.properties.find("inspection");
  const JsonValue* fatal = insp && insp->is_object() ? insp->find("fatal_errors") : nullptr;
  // The message texts are copied into the new list. That matters because insp, fatal and list
  // point into out.properties, which is moved from further down.
  if (const auto* list = fatal ? std::get_if<JsonArray>(&fatal->storage()) : nullptr)
    for (const JsonValue& f : *list)
      if (const auto* text = std::get_if<std::string>(&f.storage()))
        errors.push_back(
            JsonValue(JsonObject{{"code", "E_ENGINE_FAILED"},
                                 {"message", fmt::format("{} stopped: {}", engine, *text)}}));
  // Warnings serve as the reason just when the inspection named no fatal error. They include those
  // added by name_missing_properties, which runs first, and they stay in the warnings as well.
  if (errors.empty())
    for (const std::string& w : out.warnings)
      errors.push_back(JsonValue(JsonObject{{"code", "E_ENGINE_FAILED"}, {"message", w}}));
  // With neither fatal errors nor warnings there is no reason to give, so no empty errors list is
  // added.
  if (errors.empty()) return;
  // The object is moved out, extended and put back sorted. From here on the pointers taken into
  // out.properties above must not be used.
  JsonObject props = std::move(std::get<JsonObject>(out.properties.storage()));
  props.emplace_back("errors", JsonValue(std::move(errors)));
  out.properties = kelm::common::json_sorted(JsonValue(std::move(props)));
}

}  // namespace

// Shared by run and validate, so a malformed request gives the same E_CONFIG_PARSE issue in both.
// The error value is a finished issue object that callers place into their errors list unchanged.
std::expected<JsonValue, JsonValue> qm_parse_request(std::string_view text) {
  auto r = qm_read_request_tracked(text);
  if (r) return std::move(*r);
  const auto& path = r.error().path;
  // Becomes true as soon as one step of the error's path is known. If the path is empty or wholly
  // unknown, as may happen with broken JSON syntax, there is no field to name and the parser's
  // plain message is kept.
  bool nameable = false;
  for (const auto& s : path)
    if (!std::holds_alternative<kelm::common::JsonPathUnknown>(s)) nameable = true;
  // Falls back to an empty location when the path can't be written as a pointer, so the issue is
  // still reported.
  const std::string where = kelm::common::agent_json_pointer(path).value_or(std::string());
  // A field at fault is named; the text's line and column then say no more.
  std::string message =
      nameable ? kelm::common::json_error_field_message(r.error()) : r.error().message;
  return std::unexpected(qm_issue_new("E_CONFIG_PARSE", where, std::move(message)));
}

// Parses, validates, asks for a refusal, runs one adapter, then completes the outcome and wraps
// it. Failures come back as a document with an exit code. With stream set, the same result is also
// the payload of the last event, completed or failed, so a reader of the stream can stop there.
QmOpResult qm_run_request(std::string_view request_text, bool stream) {
  const auto t0 = std::chrono::steady_clock::now();
  auto request = qm_parse_request(request_text);
  if (!request) {
    // Nothing of the request can be trusted to exist yet, so the id is null, the engine is
    // "unknown" and the task summary is given no request. The failed event is the sole line of
    // such a stream, as "started" comes after parsing.
    JsonValue env =
        failed_envelope(std::nullopt, "unknown", nullptr, {request.error()}, millis_since(t0));
    if (stream) emit("failed", std::nullopt, {{"result", env}});
    return {kExitInvalidRequest, json_sorted(env)};
  }
  const JsonValue& req = *request;
  const std::optional<std::string> request_id = qm_get_string(req, "request_id");
  const std::string engine_name = string_of(member(req, "engine"), "name");
  // Sent before validation, so a request that parses but has issues gives started and then failed.
  if (stream) emit("started", request_id);
  auto issues = qm_validate_request_issues(req);
  if (!issues.empty()) {
    // Unlike the parse failure above, this passes the parsed request on, and the envelope can name
    // the engine, the id and the task that were turned down.
    JsonValue env =
        failed_envelope(request_id, engine_name, &req, std::move(issues), millis_since(t0));
    if (stream) emit("failed", request_id, {{"result", env}});
    return {kExitInvalidRequest, json_sorted(env)};
  }
  QmRunOutcome out;
  const std::string kind = string_of(member(req, "task"), "kind");
  // Asked before the dispatch, so a refused pair starts no engine. The outcome then has no
  // command, which also keeps name_missing_properties from adding warnings about a run that did
  // not take place.
  if (auto r = qm_engine_task_refusal(engine_name, kind)) {
    // A refusal is the request's error, the same issue that validation gives.
    out.status = "error";
    out.exit_code = r->exit_code;
    out.properties = JsonValue(JsonObject{
        {"errors", JsonValue(JsonArray{qm_issue_new(r->code, "task.kind", r->message)})}});
  } else if (engine_name == "orca")
    out = qm_orca_task_dispatch(req);
  else if (engine_name == "psi4")
    out = qm_run_psi4_entry(req);
  else if (engine_name == "multiwfn")
    out = qm_run_multiwfn(req);
  else if (engine_name == "workflow")
    out = qm_run_resp2_workflow(req);
  else
    out = qm_error_outcome("unknown engine", kExitInvalidRequest);
  // Looks just at outcomes that got as far as a command. It has to come before
  // engine_reason_as_errors, because a failed run with no fatal error in its inspection takes its
  // reasons from the warnings, these included.
  if (out.command) name_missing_properties(req, engine_name, out);
  if (out.status != "ok") engine_reason_as_errors(engine_name, out);

  // These events are sent after the adapter has returned, in a fixed order: the command, then
  // artifacts, then warnings. They describe the finished run and give no progress while the engine
  // works.
  if (stream) {
    if (out.command)
      emit("engine_command", request_id,
           {{"engine", engine_name}, {"command", strings_value(*out.command)}});
    for (const auto& a : out.artifacts)
      emit("artifact", request_id, {{"artifact", qm_artifact_to_value(a)}});
    for (const auto& w : out.warnings) emit("warning", request_id, {{"message", w}});
  }
  // An outcome counts as good just when its status is exactly "ok". Any other text leads to the
  // failed event and, through the next lines, to a failure code.
  const bool ok = out.status == "ok";
  // A failed outcome whose code lies below kExitInvalidRequest, such as a 0 left in place, is
  // reported as kExitFailed, so the process can't end as a success. Higher codes and the code of
  // an ok run pass unchanged.
  const std::int32_t code =
      ok || out.exit_code >= kExitInvalidRequest ? out.exit_code : kExitFailed;
  const std::uint64_t wall = millis_since(t0);
  // The clock is read a second time and the larger value kept, so elapsed_ms is at least
  // wall_time_ms.
  const std::uint64_t elapsed = std::max(wall, millis_since(t0));
  JsonArray artifacts;
  for (const auto& a : out.artifacts) artifacts.push_back(qm_artifact_to_value(a));
  // JSON has no numeral for NaN or infinity, so a non-finite energy is written as null, just like
  // an absent one.
  auto num = [](const std::optional<double>& v) {
    return v && std::isfinite(*v) ? JsonValue(*v) : JsonValue();
  };
  JsonValue env =
      envelope(out.status, code, request_id, engine_name,
               out.command ? strings_value(*out.command) : JsonValue(), task_summary(&req),
               num(out.energy_hartree), out.converged ? JsonValue(*out.converged) : JsonValue(),
               out.n_atoms ? JsonValue(*out.n_atoms) : JsonValue(), wall,
               out.properties.is_object() ? out.properties : JsonValue(JsonObject{}),
               JsonValue(std::move(artifacts)), strings_value(out.warnings), elapsed,
               out.engine_version ? JsonValue(*out.engine_version) : JsonValue());
  // The event takes the envelope in declaration order and the returned document is the sorted
  // copy, so env must still be whole when json_sorted reads it.
  if (stream) emit(ok ? "completed" : "failed", request_id, {{"result", env}});
  return {code, json_sorted(env)};
}

namespace {

// The one shape of a rejected request, used by validation and by the example command. The exit
// code is not written into the document, so a caller that takes just the document has to choose
// its own code.
QmOpResult rejected_report(std::vector<JsonValue> issues, std::vector<JsonValue> warnings,
                           std::int32_t exit_code = kExitInvalidRequest) {
  return QmOpResult{
      exit_code,
      json_sorted(JsonValue(JsonObject{{"errors", JsonValue(JsonArray(std::move(issues)))},
                                       {"schema_version", kAgent},
                                       {"status", "error"},
                                       {"valid", false},
                                       {"warnings", JsonValue(JsonArray(std::move(warnings)))}}))};
}

}  // namespace

// Runs the checks of qm_run_request without starting an engine. Issues and a refusal are gathered
// into one report, while the run stops at the first group it meets.
QmOpResult qm_validate_request(std::string_view request_text) {
  std::vector<JsonValue> warnings;
  // Holds the warnings by reference, so it sees those filled in after the parse although it is
  // defined before them. It also moves them out, so it may be called once and its result must be
  // returned straight away.
  auto report = [&warnings](std::vector<JsonValue> issues,
                            std::int32_t exit_code = kExitInvalidRequest) {
    return rejected_report(std::move(issues), std::move(warnings), exit_code);
  };
  auto request = qm_parse_request(request_text);
  // The warnings are still empty here, since they can be worked out just from a parsed request.
  if (!request) return report({request.error()});
  warnings = qm_validate_request_warnings(*request);
  auto issues = qm_validate_request_issues(*request);
  // A combination the adapter refuses fails here as it would fail the run;
  // beside other issues the run stops at those, with exit code 2.
  std::int32_t exit_code = kExitInvalidRequest;
  if (auto r = qm_validate_engine_task(*request)) {
    // The test has to come before the push_back below, which makes the list non-empty. A refusal
    // alone gives the refusal's code; a refusal beside a bad field gives kExitInvalidRequest.
    if (issues.empty()) exit_code = r->exit_code;
    issues.push_back(qm_issue_new(r->code, "task.kind", r->message));
  }
  if (!issues.empty()) return report(std::move(issues), exit_code);
  // A valid request is sent back in its normalized form, so the caller can see how its text was
  // understood. Warnings alone don't make a request invalid.
  return {kExitOk,
          json_sorted(JsonValue(JsonObject{{"normalized_request", qm_request_to_value(*request)},
                                           {"schema_version", kAgent},
                                           {"status", "ok"},
                                           {"valid", true},
                                           {"warnings", JsonValue(JsonArray(std::move(warnings)))}}))};
}

// The exit code tells whether the file could be inspected, not whether the engine succeeded: an
// output that holds just fatal errors is recognised and returns kExitOk with those errors in the
// record. A failed dispatch and an unrecognised file share the E_INSPECT_OUTPUT answer.
QmOpResult qm_inspect_output(const std::string& path, std::string_view engine) {
  auto r = qm_inspect_dispatch(path, engine);
  // A file in which none of the engine's markers were found is no output
  // of it (an empty file, a page of prose).
  if (r && !r->convergence_status && !r->final_energy_hartree && r->fatal_errors.empty())
    r = std::unexpected(fmt::format("{} is not a recognisable {} output: none of its markers found",
                                    detail::lossy_text(path), engine));
  if (r) return {kExitOk, json_sorted(qm_inspection_record(*r))};
  return {kExitInvalidRequest,
          json_sorted(JsonValue(
              JsonObject{{"errors", JsonValue(JsonArray{JsonValue(JsonObject{
                                        {"code", "E_INSPECT_OUTPUT"}, {"message", r.error()}})})},
                         {"schema_version", kAgent},
                         {"status", "error"},
                         {"valid", false},
                         {"warnings", JsonValue(JsonArray{})}}))};
}

// ---------------------------------------------------------------- charges

namespace {

// Tiled polymers are capped at 2^24 atoms.
constexpr std::uint64_t kMaxTiledAtoms = std::uint64_t{1} << 24;

// A value that isn't an array gives an empty vector, which callers take as "no charges". An entry
// that can't be read as a number becomes 0.0 instead of being dropped, so entry i still belongs to
// atom i and later charges don't shift to the wrong atom.
std::vector<double> numbers_of(const JsonValue& v) {
  std::vector<double> out;
  if (const auto* a = std::get_if<JsonArray>(&v.storage()))
    for (const auto& e : *a) out.push_back(qm_number(e).value_or(0.0));
  return out;
}

JsonValue numbers_value(const std::vector<double>& v) {
  JsonArray a;
  a.reserve(v.size());
  for (double d : v) a.emplace_back(d);
  return JsonValue(std::move(a));
}

double charge_sum(const std::vector<double>& v) {
  double s = -0.0;
  for (double d : v) s += d;
  return s;
}

// The manifest read from a file, or a failure document.
[[nodiscard]] std::expected<JsonValue, JsonValue> load_charge_manifest(const std::string& path,
                                                                       std::string_view schema) {
  // Reading and parsing fail with different codes, so a caller can tell a bad path from bad
  // content. The schema argument just labels the failure document with the version the caller
  // would have answered in; it is not compared with the file.
  auto text = qm_read_text_file(path);
  if (!text)
    return std::unexpected(failure_document("E_CHARGE_MANIFEST_READ", text.error(), schema));
  auto m = qm_read_charge_manifest(*text);
  if (!m) return std::unexpected(failure_document("E_CHARGE_MANIFEST_PARSE", m.error(), schema));
  return std::move(*m);
}

}  // namespace

// Builds the manifest from a plain list of charges, both for direct conversion and after tiling.
// The repeat fields are null in the provenance when the charges were not tiled.
JsonValue qm_make_kelm_build_charge_manifest(std::vector<double> charges,
                                             std::string_view source_charge_manifest,
                                             std::string_view source_model,
                                             std::optional<std::string> repeat_set,
                                             std::optional<std::uint64_t> repeat_count,
                                             std::optional<std::string> terminal_policy) {
  JsonArray atoms;
  atoms.reserve(charges.size());
  // The index is the position in the list, counted from 0: charges 0.4 and -0.4 become entries
  // with index 0 and 1. The order of the input is thus the atom order of the manifest.
  for (std::size_t i = 0; i < charges.size(); ++i)
    atoms.emplace_back(
        JsonObject{{"charge_e", charges[i]}, {"index", JsonValue(std::uint64_t{i})}});
  // Net charge and atom count are worked out from the list itself, so they agree with atom_charges
  // whatever totals the source manifest gave.
  return json_sorted(JsonValue(JsonObject{
      {"schema_version", kKelmBuildManifestVersion},
      {"net_charge_e", charge_sum(charges)},
      {"atom_count", JsonValue(std::uint64_t{charges.size()})},
      {"atom_charges", JsonValue(std::move(atoms))},
      {"partial_charges", JsonValue(JsonObject{})},
      {"provenance",
       JsonValue(JsonObject{{"tool", "kelm-qm"},
                            {"source_charge_manifest", source_charge_manifest},
                            {"source_model", source_model},
                            {"repeat_set", opt_string(repeat_set)},
                            {"repeat_count", repeat_count ? JsonValue(*repeat_count) : JsonValue()},
                            {"terminal_policy", opt_string(terminal_policy)}})},
  }));
}

// Has two routes. With a repeat count the work goes to qm_project_charges, which tiles one named
// set; without one the manifest's own charges are converted once, and a repeat set or terminal
// policy given by the caller has no effect.
QmOpResult qm_convert_charge_manifest(const std::string& path, std::string_view target,
                                      std::optional<std::uint64_t> repeat_count,
                                      std::optional<std::string> repeat_set,
                                      std::optional<std::string> terminal_policy) {
  // Checked before the file is opened, so a wrong target is reported even if the path is wrong as
  // well.
  if (target != "kelm-build-charge")
    return {kExitInvalidRequest,
            failure_document("E_CONVERT_TARGET", "supported target is kelm-build-charge", kAgent)};
  // The defaults are filled in here, so the provenance records the set and policy that were used
  // and not a null.
  if (repeat_count)
    return qm_project_charges(path, *repeat_count, repeat_set.value_or("mid"),
                              terminal_policy.value_or("repeat_tiled_no_terminal_specific_charges"),
                              "kelm-build-charge");
  auto m = load_charge_manifest(path, kKelmBuildManifestVersion);
  if (!m) return {kExitInvalidRequest, std::move(m.error())};
  std::vector<double> charges;
  // Projected charges take precedence over the manifest's own atom charges. The fallback below
  // tests for an empty vector, so it covers a missing projection, a missing list and an empty list
  // alike.
  if (const JsonValue* p = qm_get(*m, "projection"); p && p->is_object())
    charges = numbers_of(member(*p, "projected_charges_e"));
  if (charges.empty()) charges = numbers_of(member(*m, "atom_charges_e"));
  return {kExitOk,
          qm_make_kelm_build_charge_manifest(std::move(charges), path, string_of(*m, "model"),
                                             std::nullopt, std::nullopt, std::nullopt)};
}

// Repeats the charges of one deployable set and returns a polymer manifest. The terminal policy is
// just recorded: the end units get the same charges as the inner ones.
QmOpResult qm_tile_polymer_charges(const std::string& path, std::uint64_t repeat_count,
                                   std::string_view repeat_set, std::string_view terminal_policy) {
  constexpr std::string_view schema = kQmPolymerManifestVersion;
  // Needs no file, so it comes first. A count of 0 would otherwise give a polymer without atoms.
  if (repeat_count == 0)
    return {kExitInvalidRequest,
            failure_document("E_REPEAT_COUNT", "repeat_count must be >= 1", schema)};
  auto m = load_charge_manifest(path, schema);
  if (!m) return {kExitInvalidRequest, std::move(m.error())};
  // Both projection and set point into the manifest held by m, so m must stay unmoved until the
  // document at the end has been built.
  const JsonValue* projection = qm_get(*m, "projection");
  const JsonValue* set = nullptr;
  if (projection && projection->is_object())
    if (const auto* sets =
            std::get_if<JsonArray>(&member(*projection, "deployable_sets").storage()))
      for (const auto& s : *sets)
        if (qm_get_string(s, "name") == std::string(repeat_set)) {
          // The first set with the name wins if the name occurs twice. A set without a name
          // doesn't match even an empty repeat_set, because an empty optional is not equal to an
          // empty string.
          set = &s;
          break;
        }
  // Past this point set is not null, and since it was found inside the projection, projection
  // isn't either. The document below relies on that when it reads the projection's policy.
  if (!set)
    return {kExitInvalidRequest,
            failure_document(
                "E_REPEAT_SET",
                fmt::format(
                    "repeat set '{}' was not found in charge_manifest.projection.deployable_sets",
                    repeat_set),
                schema)};
  const std::vector<double> unit = numbers_of(member(*set, "charges_e"));
  std::vector<double> tiled;
  // An empty set must skip this block, as the limit below divides by its size.
  if (!unit.empty()) {
    // Dividing the limit avoids a product that could wrap around in 64 bits. With 10 charges the
    // quotient is 1677721: that count gives 16777210 atoms and passes, while 1677722 would give
    // 16777220 and is refused. The check comes before the reserve, so an excessive count allocates
    // nothing.
    if (repeat_count > kMaxTiledAtoms / unit.size())
      return {kExitInvalidRequest,
              failure_document("E_REPEAT_COUNT",
                               fmt::format("repeat_count {} × {} charges exceeds 16777216 atoms",
                                           repeat_count, unit.size()),
                               schema)};
    tiled.reserve(repeat_count * unit.size());
    // Whole copies are laid end to end, so atom i of repeat r stands at r * unit.size() + i. With
    // 3 charges the second repeat begins at index 3.
    for (std::uint64_t r = 0; r < repeat_count; ++r)
      tiled.insert(tiled.end(), unit.begin(), unit.end());
  }
  // The total is summed over the tiled list, not taken as the unit's sum times the count, so it
  // matches atom_charges_e down to the rounding.
  return {kExitOk,
          json_sorted(JsonValue(JsonObject{
              {"schema_version", schema},
              {"source_charge_manifest", path},
              {"source_model", string_of(*m, "model")},
              {"repeat_set", repeat_set},
              {"repeat_count", JsonValue(repeat_count)},
              {"terminal_policy", terminal_policy},
              {"charge_unit", string_of(*m, "charge_unit")},
              {"total_charge_e", charge_sum(tiled)},
              {"repeat_charges_e", numbers_value(unit)},
              {"atom_charges_e", numbers_value(tiled)},
              {"provenance",
               JsonValue(JsonObject{
                   {"policy", "RadonPy-style capped-monomer RESP map tiled over polymer repeats"},
                   {"source_projection_policy", string_of(*projection, "policy")},
                   {"tool", "kelm-qm"}})},
          }))};
}

// Tiles first and converts the result if the kelm-build-charge form is asked for.
QmOpResult qm_project_charges(const std::string& path, std::uint64_t repeat_count,
                              std::string_view repeat_set, std::string_view terminal_policy,
                              std::string_view charge_format) {
  QmOpResult tiled = qm_tile_polymer_charges(path, repeat_count, repeat_set, terminal_policy);
  // Any other format gets the polymer manifest as it is. A tiling failure is passed on unchanged
  // too, so its document carries the polymer schema version even if the kelm-build form was
  // requested.
  if (charge_format != "kelm-build-charge" || tiled.exit_code != kExitOk) return tiled;
  auto poly = qm_de_polymer_charge_manifest(tiled.document);
  if (!poly)
    return {kExitInvalidRequest, failure_document("E_POLYMER_CHARGE_MANIFEST_PARSE", poly.error(),
                                                  kKelmBuildManifestVersion)};
  // The source fields come from the tiled manifest's own record, so the provenance names the
  // charge manifest the caller gave and not the polymer manifest in between, which is not written
  // to a file here.
  return {kExitOk, qm_make_kelm_build_charge_manifest(
                       numbers_of(member(*poly, "atom_charges_e")),
                       string_of(*poly, "source_charge_manifest"), string_of(*poly, "source_model"),
                       string_of(*poly, "repeat_set"), qm_get_u64(*poly, "repeat_count"),
                       string_of(*poly, "terminal_policy"))};
}

// ---------------------------------------------------------------- doctor

namespace {

// An unset variable and one that isn't valid UTF-8 both count as not given, and the search goes on
// to the next source. A variable set to an empty string counts as given. The value is copied
// because a later change of the environment may overwrite getenv's storage.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (kelm::structure::utf8_valid_prefix(s) != s.size()) return std::nullopt;
  return s;
}

// stat follows symbolic links, so a link to a regular file is accepted. A path that doesn't exist
// or can't be reached gives false, like one of the wrong type.
bool is_regular(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Adds a slash just where one is needed: "/opt/orca" and "/opt/orca/" both give "/opt/orca/orca".
// An empty directory gives the bare name, not "/orca", which would point at the root.
std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return fmt::format("{}{}", dir, name);
  return fmt::format("{}/{}", dir, name);
}

std::string lossy(std::string s) {
  // Paths are reported as text: invalid UTF-8 bytes become U+FFFD.
  std::string out;
  std::string_view rest = s;
  while (!rest.empty()) {
    // Copies the readable stretch and then steps over one bad byte, so three bad bytes in a row
    // give three replacement marks. The loop shortens rest on each turn and therefore ends.
    const std::size_t ok = kelm::structure::utf8_valid_prefix(rest);
    out.append(rest.substr(0, ok));
    // Without this break the step below would remove one byte more than the view holds, which is
    // undefined for remove_prefix.
    if (ok == rest.size()) break;
    out.append("\xEF\xBF\xBD");
    rest.remove_prefix(ok + 1);
  }
  return out;
}

// The candidate path is reported even if the check fails, so the user sees which location was
// tried; a null path means that no source gave one. The result also goes out through ok_out, which
// qm_doctor needs for its overall verdict.
JsonValue executable_check(std::string_view name, const std::optional<std::string>& path,
                           std::string_view found, std::string_view missing, bool& ok_out) {
  const bool ok = path && is_regular(*path);
  ok_out = ok;
  return JsonValue(JsonObject{{"message", ok ? found : missing},
                              {"name", name},
                              {"ok", ok},
                              {"path", path ? JsonValue(lossy(*path)) : JsonValue()},
                              {"severity", ok ? "info" : "error"}});
}

}  // namespace

// Looks for the three programs, then checks the library directory and the MPI launcher. For each
// program the first source that gives a path is final: a wrong explicit path is reported as an
// error and not replaced by a later source that might work.
QmOpResult qm_doctor(const QmEnvironmentOptions& o) {
  std::optional<std::string> orca = o.orca_executable;
  // The path is built from the directory without testing that the file exists, so a given
  // orca_directory ends the search for ORCA here and the environment and PATH aren't consulted.
  if (!orca && o.orca_directory) orca = join(*o.orca_directory, "orca");
  if (!orca) orca = env_value("KELM_QM_ORCA");
  if (!orca) orca = env_value("ORCA_BINARY");
  if (!orca) orca = qm_find_in_path("orca");

  // The order differs from that of ORCA itself: here the environment variable comes before the
  // given directory. The last resort is the directory of the ORCA found above, so orca must be
  // settled first.
  std::optional<std::string> mkl = o.orca_2mkl_executable;
  if (!mkl) mkl = env_value("KELM_QM_ORCA_2MKL");
  if (!mkl && o.orca_directory) mkl = join(*o.orca_directory, "orca_2mkl");
  if (!mkl && orca)
    if (auto parent = qm_path_parent(*orca)) mkl = join(*parent, "orca_2mkl");

  std::optional<std::string> mwfn = o.multiwfn_executable;
  if (!mwfn) mwfn = env_value("KELM_QM_MULTIWFN");
  if (!mwfn) mwfn = env_value("MULTIWFN_PATH");
  // An option or variable may name the installation directory instead of the program, and the
  // program name is then appended. This comes before the PATH search, whose results need no such
  // step.
  if (mwfn && is_dir(*mwfn)) mwfn = join(*mwfn, "Multiwfn");
  // The assignment inside the condition stops at the first name found. If none is, the last miss
  // leaves mwfn empty, and the check below reports a null path.
  if (!mwfn)
    for (const char* name : {"Multiwfn", "Multiwfn_noGUI", "multiwfn"})
      if ((mwfn = qm_find_in_path(name))) break;

  bool orca_ok = false, mkl_ok = false, mwfn_ok = false;
  JsonArray checks;
  checks.push_back(executable_check("orca_executable", orca, "ORCA executable found",
                                    "ORCA executable not found; configure --orca-executable, "
                                    "--orca-directory, KELM_QM_ORCA, ORCA_BINARY, or PATH",
                                    orca_ok));
  checks.push_back(
      executable_check("orca_2mkl_executable", mkl, "orca_2mkl executable found",
                       "orca_2mkl not found; configure --orca-2mkl-executable, --orca-directory, "
                       "KELM_QM_ORCA_2MKL, or install it beside ORCA",
                       mkl_ok));
  checks.push_back(
      executable_check("multiwfn_executable", mwfn, "Multiwfn executable found",
                       "Multiwfn executable not found; configure --multiwfn-executable, "
                       "KELM_QM_MULTIWFN, MULTIWFN_PATH, or PATH",
                       mwfn_ok));

  // The library directory can give warnings but doesn't enter the ready verdict. Leaving it out is
  // still ok, since the system loader may find the libraries; a configured directory that doesn't
  // exist has ok false.
  std::optional<std::string> lib = o.multiwfn_lib_dir;
  if (!lib) lib = env_value("KELM_QM_MULTIWFN_LIB_DIR");
  if (!lib)
    checks.emplace_back(JsonObject{{"message",
                                    "No Multiwfn library directory configured; acceptable when the "
                                    "system loader already finds Multiwfn shared libraries"},
                                   {"name", "multiwfn_lib_dir"},
                                   {"ok", true},
                                   {"path", JsonValue()},
                                   {"severity", "warning"}});
  else if (is_dir(*lib))
    checks.emplace_back(JsonObject{{"message", "Multiwfn shared-library directory exists"},
                                   {"name", "multiwfn_lib_dir"},
                                   {"ok", true},
                                   {"path", lossy(*lib)},
                                   {"severity", "info"}});
  else
    checks.emplace_back(
        JsonObject{{"message", "Configured Multiwfn shared-library directory was not found"},
                   {"name", "multiwfn_lib_dir"},
                   {"ok", false},
                   {"path", lossy(*lib)},
                   {"severity", "warning"}});

  // Both an absent count and a count of 0 mean one thread, so the branches below deal with a value
  // of at least 1.
  const std::uint32_t threads = o.threads.value_or(1) == 0 ? 1 : o.threads.value_or(1);
  // Stays true for a single thread, where no launcher is needed, so the missing MPI of such a host
  // doesn't block the ready verdict.
  bool mpi_ok = true;
  if (threads < 2) {
    checks.emplace_back(
        JsonObject{{"message", "threads=1 uses single-process ORCA; no MPI preflight required"},
                   {"name", "mpi_threads"},
                   {"ok", true},
                   {"severity", "info"},
                   {"threads", JsonValue(std::uint32_t{1})}});
  } else {
    std::optional<std::string> launcher = qm_find_in_path("mpirun");
    if (!launcher) launcher = qm_find_in_path("mpiexec");
    mpi_ok = launcher.has_value();
    checks.emplace_back(JsonObject{
        {"launcher", launcher ? JsonValue(lossy(*launcher)) : JsonValue()},
        {"message",
         mpi_ok ? "MPI launcher found for multi-process ORCA runs"
                : "threads>1 requested but mpirun/mpiexec was not found; use threads=1 for no-MPI "
                  "deployments"},
        {"name", "mpi_threads"},
        {"ok", mpi_ok},
        {"severity", mpi_ok ? "info" : "error"},
        {"threads", JsonValue(threads)}});
  }
  // The workflow needs all three programs, and a launcher when more than one thread is asked for.
  // One missing piece makes the status "error" and the exit code 4.
  const bool ready = orca_ok && mkl_ok && mwfn_ok && mpi_ok;
  JsonValue doc(JsonObject{
      {"checks", JsonValue(std::move(checks))},
      {"ready", JsonValue(JsonObject{{"resp2_workflow", ready}})},
      {"recommendations",
       JsonValue(JsonArray{"Use explicit ORCA and Multiwfn executable paths in JRV jobs.",
                           "Use threads=1 on no-MPI deployments, or install mpirun/mpiexec before "
                           "requesting threads>1.",
                           "Set orca_2mkl_executable explicitly when ORCA sidecar tools are not "
                           "beside the ORCA binary."})},
      {"schema_version", "kelm-qm.doctor.v1"},
      {"status", ready ? "ok" : "error"}});
  return {ready ? 0 : 4, json_sorted(doc)};
}

// The engines are probed anew on each call, so the answer reflects the machine at that moment. The
// task list comes from the same catalogue that qm_example tests its task against.
JsonValue qm_capabilities() {
  JsonArray engines;
  for (const auto& p : qm_probe_all_engines()) engines.push_back(qm_engine_probe_to_value(p));
  return json_sorted(
      JsonValue(JsonObject{{"engines", JsonValue(std::move(engines))},
                           {"schema_version", kAgent},
                           {"supported_tasks", strings_value(qm_task_catalogue())}}));
}

// Takes just the doctor's document and drops its exit code, so a machine that isn't ready still
// gets its capabilities, with the failure visible under configured_readiness. The document is
// sorted again because a key was added after the first sort.
JsonValue qm_capabilities_with_readiness(const QmEnvironmentOptions& options) {
  JsonValue doctor = qm_doctor(options).document;
  JsonValue doc = qm_capabilities();
  qm_set(doc, "configured_readiness", std::move(doctor));
  return json_sorted(doc);
}

namespace {

// Where the engine runs (a relative work directory), the way back to the
// directory the request names its molecule from.
std::string path_back_from(std::string_view dir) {
  // Adds one "../" for each named part, passing over empty parts and ".": "results/qm/orca_opt"
  // gives "../../../", and "a//b/." gives "../../". The argument has to be a relative path of
  // plain names, as qm_example_request builds it.
  std::string out;
  std::size_t start = 0;
  while (start < dir.size()) {
    std::size_t end = dir.find('/', start);
    if (end == std::string_view::npos) end = dir.size();
    if (end > start && dir.substr(start, end - start) != ".") out += "../";
    start = end + 1;
  }
  return out;
}

// Settings that make the example of an engine and task run as it stands: a
// generic run carries an input for the example's molecule (charge 0,
// multiplicity 1, Å), read from molecule.xyz by the engine itself; the
// ORCA energy differences name their components' files beside it.
JsonValue example_settings(std::string_view engine, std::string_view task, std::string_view dir) {
  // The file names used here have to match those that qm_example_inputs returns for the same
  // engine and task, or the example would name files that aren't there.
  auto file = [](const char* path) { return JsonValue(JsonObject{{"path", path}}); };
  if (engine == "orca" && task == "binding_energy")
    return JsonValue(JsonObject{
        {"fragments", JsonValue(JsonArray{file("fragment_1.xyz"), file("fragment_2.xyz")})}});
  if (engine == "orca" && task == "solvation_energy")
    return JsonValue(JsonObject{{"solution", file("molecule.xyz")}});
  if (engine == "orca" && task == "proton_affinity")
    return JsonValue(JsonObject{
        {"protonated", JsonValue(JsonObject{{"charge", 1}, {"path", "protonated.xyz"}})}});
  if (engine == "multiwfn" && task == "generic_run")
    return JsonValue(JsonObject{{"menu_script", "q\n"}});
  if (engine == "multiwfn" && task == "orbital_cube")
    return JsonValue(JsonObject{{"orbital", 1}});
  // The input texts below are read by an engine running in its work directory, so they need the
  // way back, such as "../../../molecule.xyz". The paths in the settings above are plain names,
  // relative to where the request is run from.
  const std::string xyz = path_back_from(dir) + "molecule.xyz";
  // The script takes the atom count from line one of the XYZ file, skips the comment line and
  // keeps the first four fields of each atom line. For the water file that is xyz[2:5], three
  // atoms. The text passes through fmt, so a literal brace added to it would have to be doubled.
  if (task == "generic_run" && engine == "psi4")
    return JsonValue(JsonObject{
        {"input_text",
         fmt::format(
             "# b3lyp/def2-svp energy, gradient, dipole and Mulliken charges of {0}\n"
             "# (charge 0, multiplicity 1, angstrom); Psi4 runs in runtime.work_dir.\n"
             "xyz = open(\"{0}\").read().splitlines()\n"
             "atoms = [\" \".join(line.split()[:4]) for line in xyz[2:2 + int(xyz[0])]]\n"
             "geometry(\"\\n\".join([\"0 1\"] + atoms + [\"units angstrom\"]))\n"
             "set basis def2-svp\n"
             "e, wfn = gradient(\"b3lyp\", return_wfn=True)\n"
             "oeprop(wfn, \"MULLIKEN_CHARGES\", \"DIPOLE\")\n",
             xyz)}});
  // The "0 1" in the xyzfile line repeats the charge and multiplicity of the example's molecule
  // section, so a change there has to be made here too.
  if (task == "generic_run" && engine == "orca")
    return JsonValue(JsonObject{
        {"input_text", fmt::format("# b3lyp/def2-svp single point of {0}; ORCA runs in "
                                   "runtime.work_dir.\n! B3LYP def2-SVP\n* xyzfile 0 1 {0}\n",
                                   xyz)}});
  if (task == "resp2_workflow" && engine == "workflow")
    return JsonValue(JsonObject{
        {"gas", JsonValue(JsonObject{})},
        {"solution", JsonValue(JsonObject{{"keywords", JsonValue(JsonArray{"CPCM(Water)"})}})}});
  // The remaining pairs need no settings, and an empty object keeps the key present in the
  // request.
  return JsonValue(JsonObject{});
}

// What the example's run reports, so it asks for nothing its input does not
// give: Psi4's input computes all four; an ORCA job prints its energy and
// population analysis (no .engrad unless asked); ORCA's energy differences
// give only the difference; Multiwfn gives fitted charges or grids, never an
// energy; the RESP2 workflow its fitted charges.
JsonArray example_properties(std::string_view engine, std::string_view task) {
  if (engine == "psi4") return {"energy", "gradient", "dipole", "charges"};
  if (engine == "orca") {
    // binding_energy is tested by name beside qm_orca_pair_task, so the two tests together cover
    // the difference tasks.
    if (task == "binding_energy" || qm_orca_pair_task(task)) return {"energy"};
    return {"energy", "charges"};
  }
  if (engine == "multiwfn") {
    if (task == "population" || task == "resp_fit" || task == "resp_prepare" ||
        task == "resp_postprocess")
      return {"charges"};
    return {};
  }
  if (engine == "workflow") return {"charges"};
  // Reached for engines not handled above, such as xtb, and for names outside the table, since
  // qm_example builds its request before it looks the engine up.
  return {"energy"};
}

}  // namespace

// Accepts any engine and task text and checks neither; qm_example does that afterwards. For xtb
// the method is gfn2 and the basis null, while other engines get b3lyp with def2-svp.
JsonValue qm_example_request(std::string_view engine, std::string_view task) {
  const bool xtb = engine == "xtb";
  // One directory serves as output and work directory, and example_settings counts its parts to
  // find the way back. A different work_dir in the request would make the relative path in the
  // generic inputs wrong.
  const std::string dir = fmt::format("results/qm/{}_{}", engine, task);
  return json_sorted(JsonValue(JsonObject{
      {"engine", JsonValue(JsonObject{{"mode", engine == "psi4" ? "python" : "cli"},
                                      {"name", engine},
                                      {"settings", example_settings(engine, task, dir)},
                                      {"version_policy", "record"}})},
      {"molecule", JsonValue(JsonObject{{"charge", 0},
                                        {"multiplicity", 1},
                                        {"source", JsonValue(JsonObject{{"format", "xyz"},
                                                                        {"kind", "file"},
                                                                        {"path", "molecule.xyz"}})},
                                        {"units", "angstrom"}})},
      {"output",
       JsonValue(JsonObject{
           {"out_dir", dir}, {"write_json", true}, {"write_npz", true}, {"write_xyz", true}})},
      {"request_id", fmt::format("example-{}-{}", engine, task)},
      {"runtime", JsonValue(JsonObject{
                      {"keep_raw", true}, {"memory_mb", 2000}, {"threads", 2}, {"work_dir", dir}})},
      {"schema_version", kAgent},
      {"task", JsonValue(JsonObject{{"basis", xtb ? JsonValue() : JsonValue("def2-svp")},
                                    {"kind", task},
                                    {"method", xtb ? "gfn2" : "b3lyp"},
                                    {"properties", JsonValue(example_properties(engine, task))}})},
  }));
}

std::vector<std::pair<std::string, std::string>> qm_example_inputs(std::string_view engine,
                                                                   std::string_view task) {
  // Water (Å), and the dimer and hydronium the ORCA differences name.
  const std::string water =
      "3\nwater\nO 0.000 0.000 0.117\nH 0.000 0.757 -0.469\nH 0.000 -0.757 -0.469\n";
  // The first water moved 2.9 Å along z: the oxygen goes from 0.117 to 3.017 and the hydrogens
  // from -0.469 to 2.431.
  const std::string water_2 =
      "3\nwater\nO 0.000 0.000 3.017\nH 0.000 0.757 2.431\nH 0.000 -0.757 2.431\n";
  // The dimer is the two fragments one after the other with unchanged coordinates, so the energy
  // difference compares the same geometries. An edit to one of the three texts has to be repeated
  // in the others.
  if (engine == "orca" && task == "binding_energy")
    return {{"molecule.xyz",
             "6\nwater dimer\nO 0.000 0.000 0.117\nH 0.000 0.757 -0.469\nH 0.000 -0.757 -0.469\n"
             "O 0.000 0.000 3.017\nH 0.000 0.757 2.431\nH 0.000 -0.757 2.431\n"},
            {"fragment_1.xyz", water},
            {"fragment_2.xyz", water_2}};
  // The water keeps its coordinates and a fourth atom is added 0.96 Å above the oxygen (1.077 -
  // 0.117). The charge of 1 for this file is set in example_settings.
  if (engine == "orca" && task == "proton_affinity")
    return {{"molecule.xyz", water},
            {"protonated.xyz",
             "4\nhydronium\nO 0.000 0.000 0.117\nH 0.000 0.757 -0.469\nH 0.000 -0.757 -0.469\n"
             "H 0.000 0.000 1.077\n"}};
  // Also covers the solvation energy, whose settings name molecule.xyz itself as the solution
  // geometry.
  return {{"molecule.xyz", water}};
}

// Returns either a request that can be run or the report that explains why there is none. The
// request is built first because the unknown-task answer is made by validating it.
QmOpResult qm_example(std::string_view engine, std::string_view task) {
  JsonValue request = qm_example_request(engine, task);
  // An engine outside the table keeps its document; validation names it.
  if (!qm_engine_capability(engine)) return {kExitOk, std::move(request)};
  const auto& catalogue = qm_task_catalogue();
  // A task outside the catalogue is sent through real validation as compact text, so the user
  // reads the same report that validate would give. Just the document is kept: the exit code is
  // kExitRuntime, not the one validation chose.
  if (std::find(catalogue.begin(), catalogue.end(), task) == catalogue.end())
    return {kExitRuntime, qm_validate_request(kelm::common::json_write_compact(request)).document};
  // A pair the adapters cannot run: the refusal validation gives it beside
  // the files the example writes (none is written for it).
  auto r = qm_engine_task_refusal(engine, task);
  // No refusal means the adapters can run the pair, and the request is handed out. Otherwise the
  // refusal's own code goes into the report helper but is dropped with the rest of its result, and
  // kExitRuntime is returned.
  if (!r) return {kExitOk, std::move(request)};
  return {kExitRuntime,
          rejected_report({qm_issue_new(r->code, "task.kind", r->message)}, {}, r->exit_code)
              .document};
}

}  // namespace kelm::qm
