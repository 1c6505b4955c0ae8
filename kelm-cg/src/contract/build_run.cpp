// The front door of the membrane build: run and validation answers, the
// result document's forms and the NDJSON progress events.

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include <fmt/format.h>

#include "kelm/cg/contract/build_run.hpp"

#include "kelm/cg/base/envelope.hpp"
#include "kelm/cg/membrane/leaflet_plan.hpp"
#include "kelm/cg/membrane/request_gate.hpp"
#include "kelm/cg/membrane/stacked.hpp"
#include "kelm/cg/records/build.hpp"
#include "kelm/cg/records/request.hpp"
#include "kelm/common/json.hpp"
#include "kelm/common/json_read.hpp"
#include "../records/tables.hpp"
#include "../base/cg_helpers.hpp"

namespace kelm::cg {

using namespace tables;

namespace {

using detail::f32;
// The length is a template parameter so that the box size, the unit cell and each box vector can
// share one conversion, whatever their sizes.
template <std::size_t N>
JsonValue reals(const std::array<float, N>& a) {
  JsonArray out;
  for (float f : a) out.push_back(f32(f));
  return JsonValue(std::move(out));
}
// Keys are appended in the iteration order of the map without a search for duplicates, so their
// uniqueness rests on CountMap.
JsonValue counts(const CountMap& m) {
  JsonObject o;
  for (const auto& [k, v] : m) o.emplace_back(k, JsonValue(v));
  return JsonValue(std::move(o));
}
using detail::otext;

// A refusal of the request: its message and, where a field is at fault,
// that field's JSON pointer.
struct Refusal {
  std::string message;
  // Empty when no single field is to blame, as for a failure inside the build itself.
  std::string path;
};

// Every refusal carries the same code, so callers tell them apart by message and path. A folder
// that cannot be written has its own code and does not pass through here.
JsonValue issue_value(const Refusal& r) {
  return cg_issue_value("E_BUILD_REQUEST", r.message, r.path);
}

// Read, expand and validate.
std::expected<JsonValue, Refusal> read_request(std::string_view text) {
  // The steps depend on their order: the text is parsed, its arrays are checked, stacks are
  // expanded, and only then are the rules applied. The first step to fail ends the read with a
  // single refusal.
  auto read = cg_read_build_request(text);
  if (!read)
    return std::unexpected(Refusal{common::json_error_field_message(read.error()),
                                   common::json_error_field_pointer(read.error())});
  // Takes the raw text and not the parsed value, and runs before expansion, so its path already
  // refers to what the caller wrote and needs no mapping through origins.
  if (auto refused = cg_array_record_refusal(text, kBuildRequestSpec))
    return std::unexpected(Refusal{std::move(refused->message), std::move(refused->path)});
  // A rule on a membrane or zone a stack adds names the stack layer it copies.
  std::vector<StackedOrigin> origins;
  // Captures origins by reference because the list is still empty at this point and is filled by
  // the expansion below. Message and path are both mapped, so that neither names a membrane the
  // caller never wrote.
  const auto refusal = [&origins](std::string message) {
    auto r = cg_request_refusal(std::move(message), kBuildRequestSpec);
    return std::unexpected(Refusal{stacked_source_pointers(r.message, origins),
                                   stacked_source_pointers(r.path, origins)});
  };
  // Moves the parsed request away, so read must not be used after this line.
  auto expanded = build_expand_stacked_membranes(std::move(*read), &origins);
  if (!expanded) return refusal(std::move(expanded.error()));
  // Validation runs on the expanded request, so membranes and zones added by a stack must meet the
  // same rules as those written out.
  auto valid = build_validate_request(std::move(*expanded));
  if (!valid) return refusal(std::move(valid.error()));
  return std::move(*valid);
}

struct OutputIssue {
  // key is the bare member name under outputs; the caller puts /outputs/ in front of it to form
  // the pointer.
  std::string key, message;
};

// Each output must land in a folder this process can write, or in one it can
// create: checked before the work, so a build does not run for nothing.
std::optional<OutputIssue> unwritable_output(const JsonValue& request) {
  namespace fs = std::filesystem;
  const JsonValue* outputs = request.find("outputs");
  if (!outputs) return std::nullopt;
  // The outputs are tried in this fixed order and the first problem is returned, so a second bad
  // path shows up only once the first is corrected.
  for (const char* key :
       {"coordinates", "gro", "pdb", "cif", "topology", "log", "snapshot", "manifest"}) {
    const JsonValue* v = outputs->find(key);
    const auto* path = v ? std::get_if<std::string>(&v->storage()) : nullptr;
    // A missing, non-string or empty path means there is nothing to check for that output.
    if (!path || path->empty()) continue;
    // For runs/a/out.gro with only runs present, the search starts at runs/a, steps up to runs and
    // tests that folder.
    fs::path dir = fs::path(*path).parent_path();
    std::error_code ec;
    // The nearest folder that exists is the one that must take the new entry.
    for (;;) {
      // A bare file name has an empty parent, and so does the last part of a relative path, so
      // this has to be repeated on each turn of the loop.
      if (dir.empty()) dir = ".";
      // The current folder and the root end the climb even if they are reported as missing; the
      // parent of the root is the root itself, so the loop would otherwise not stop. With an error
      // code passed, a failed lookup counts as missing instead of throwing.
      if (fs::exists(dir, ec) || dir == "." || dir == dir.root_path()) break;
      dir = dir.parent_path();
    }
    // Catches a plain file standing where a folder is needed, as in notes.txt/out.gro.
    if (!fs::is_directory(dir, ec))
      return OutputIssue{
          key, fmt::format("{}: cannot write output: {} is not a directory", *path, dir.string())};
    // Adding an entry to a folder needs search permission as well as write permission. Only the
    // folder is tested, not an output file that already exists.
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
      return OutputIssue{key,
                         fmt::format("{}: cannot write output: {}: {}", *path, dir.string(),
                                     std::error_code(errno, std::generic_category()).message())};
  }
  return std::nullopt;
}

// Events go to stderr, one per line, and are flushed at once so that a reader can follow a running
// build.
void emit_build_event(const JsonObject& event) {
  std::string line;
  line.reserve(128);
  // A failed conversion may leave part of an object in the buffer, so it is dropped and only the
  // line end is sent.
  if (!build_event_to_json(JsonValue(event), line)) line.clear();
  line += '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

// The one place where the layout of the result document is set; the value and text forms below
// both start from it. The manifest path is written directly, while the other artifact paths go
// through otext.
JsonValue build_result_record(const BuildResult& r) {
  const auto& b = r.box_meta;
  JsonArray vectors;
  for (const auto& v : b.box_vectors_angstrom) vectors.push_back(reals(v));
  const auto& s = r.summary;
  const auto& a = r.artifacts;
  return JsonValue(JsonObject{
      {"schema_version", JsonValue(r.schema_version)},
      {"status", JsonValue(r.status)},
      {"run_id", otext(r.run_id)},
      {"mode", JsonValue(r.mode)},
      {"box_meta", JsonValue(JsonObject{{"box_type", JsonValue(b.box_type)},
                                        {"pbc", JsonValue(b.pbc)},
                                        {"box_size_angstrom", reals(b.box_size_angstrom)},
                                        {"unit_cell_angstrom", reals(b.unit_cell_angstrom)},
                                        {"box_vectors_angstrom", JsonValue(std::move(vectors))}})},
      {"summary", JsonValue(JsonObject{{"membrane_count", JsonValue(s.membrane_count)},
                                       {"leaflet_count", JsonValue(s.leaflet_count)},
                                       {"lipid_counts", counts(s.lipid_counts)},
                                       {"inserted_counts", counts(s.inserted_counts)},
                                       {"bead_count", JsonValue(s.bead_count)},
                                       {"solvent_counts", counts(s.solvent_counts)},
                                       {"protein_count", JsonValue(s.protein_count)},
                                       {"solute_count", JsonValue(s.solute_count)}})},
      {"charge", charge_build_summary_record(r.charge)},
      {"placement", placement_build_summary_record(r.placement)},
      {"artifacts",
       JsonValue(JsonObject{{"coordinates", otext(a.coordinates)},
                            {"gro", otext(a.gro)},
                            {"pdb", otext(a.pdb)},
                            {"cif", otext(a.cif)},
                            {"topology", otext(a.topology)},
                            {"log", otext(a.log)},
                            {"snapshot", otext(a.snapshot)},
                            {"manifest", JsonValue(a.manifest)},
                            {"output_policy", build_output_policy_record(a.output_policy)}})},
      {"warnings", JsonValue(JsonArray(r.warnings.begin(), r.warnings.end()))},
      {"elapsed_ms", JsonValue(r.elapsed_ms)}});
}

JsonValue build_result_value(const BuildResult& r) {
  return build_record_value_form(kBuildResultSpec, build_result_record(r));
}

std::string build_result_pretty(const BuildResult& r) {
  return build_record_pretty(kBuildResultSpec, build_result_record(r));
}

// The first member of the pair is a status: 0 for a finished build, 2 for a refused request or
// failed build, 4 for an output folder that cannot be written. The second is the document to hand
// back in each case.
std::pair<int, JsonValue> cg_build_run_document(std::string_view text, bool stream_ndjson) {
  // Taken before the text is read, so the start time given to the build also covers parsing and
  // checks.
  const auto start = BuildClock::now();
  auto fail = [](const Refusal& r) {
    return std::pair<int, JsonValue>{2, cg_error_envelope(issue_value(r), kBuildSchemaVersion)};
  };
  auto request = read_request(text);
  if (!request) return fail(request.error());
  const std::string version(kBuildSchemaVersion);
  if (auto issue = unwritable_output(*request))
    return {4, cg_error_envelope(
                   cg_issue_value("E_OUTPUT_WRITE", issue->message, "/outputs/" + issue->key),
                   version)};
  // Events begin only after the request and its output folders have passed, so a run refused
  // before this point emits none.
  if (stream_ndjson) {
    const JsonValue* run_id = request->find("run_id");
    emit_build_event({{"event", JsonValue("BuildStarted")},
                      {"schema_version", JsonValue(version)},
                      {"run_id", run_id && run_id->is_string() ? *run_id : JsonValue(nullptr)}});
  }
  // If this fails, BuildStarted may already have been sent and no BuildComplete follows, so a
  // listener must also watch the returned status.
  auto result = cg_build_system(*request, start);
  if (!result) return fail(Refusal{result.error(), {}});
  {
    // The layout's warnings first, then those the writers raised.
    auto warnings = build_leaflet_fill_warnings(*request);
    // With layout warnings [A] and build warnings [B] the result holds [A, B].
    warnings.insert(warnings.end(), result->warnings.begin(), result->warnings.end());
    result->warnings = std::move(warnings);
  }
  if (stream_ndjson) {
    // JSON has no form for NaN or infinity, so these become null, like an unset charge.
    const auto& q = result->charge.net_charge_before_neutralization_e;
    JsonValue net =
        q && std::isfinite(*q) ? JsonValue(static_cast<double>(*q)) : JsonValue(nullptr);
    emit_build_event({{"event", JsonValue("ChargeResolved")},
                      {"schema_version", JsonValue(version)},
                      {"net_charge_e", net}});
    emit_build_event({{"event", JsonValue("BuildComplete")},
                      {"schema_version", JsonValue(version)},
                      {"status", JsonValue(result->status)}});
  }
  return {0, build_result_value(*result)};
}

// Uses the same read as a run, so both refuse the same requests. It does not probe output folders
// or build anything, so a request found valid here can still end with status 4 when run.
std::pair<int, JsonValue> cg_build_validate_document(std::string_view text) {
  const std::string version(kBuildSchemaVersion);
  auto request = read_request(text);
  if (!request)
    return {2, JsonValue(JsonObject{{"errors", JsonValue(JsonArray{issue_value(request.error())})},
                                    {"schema_version", JsonValue(version)},
                                    {"status", JsonValue("error")},
                                    {"valid", JsonValue(false)},
                                    {"warnings", JsonValue(JsonArray{})}})};
  auto warnings = build_leaflet_fill_warnings(*request);
  // normalized_request is present only on success and holds the request after stack expansion and
  // validation; the other keys are the same in both answers.
  return {0, JsonValue(JsonObject{{"errors", JsonValue(JsonArray{})},
                                  {"normalized_request", cg_build_request_to_value(*request)},
                                  {"schema_version", JsonValue(version)},
                                  {"status", JsonValue("ok")},
                                  {"valid", JsonValue(true)},
                                  {"warnings", JsonValue(JsonArray(warnings.begin(), warnings.end()))}})};
}

}  // namespace kelm::cg
