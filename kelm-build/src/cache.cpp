// The preflight artifact cache: lookup and reuse by a build run, copying of
// cached artifacts to requested paths, and recording during deep validation.

#include "kelm/build/cache.hpp"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "json_view.hpp"
#include "kelm/build/agent.hpp"
#include "kelm/build/documents.hpp"
#include "kelm/build/issues.hpp"
#include "kelm/build/polymer_build.hpp"
#include "kelm/build/reports.hpp"
#include "kelm/build/run.hpp"
#include "kelm/build/source_checks.hpp"
#include "kelm/common/json_read.hpp"
#include "kelm/common/json_record.hpp"
#include "kelm/structure/text.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::build {

namespace v = view;
namespace fs = std::filesystem;
using kelm::common::error_detail_record;
using kelm::common::JsonArray;
using kelm::common::JsonObject;
using sylo::core::capped_value;

namespace {

// Lookup takes a record with any other schema_version as not found, so changing this text retires
// the records written before.
constexpr std::string_view kRecordVersion = "kelm-build.preflight-cache.v1";
// These names become the members of the artifact objects built below, each present even when its
// value is null.
constexpr std::string_view kArtifactNames[] = {
    "coordinates", "raw_coordinates", "build_manifest",    "charge_manifest", "inpcrd",
    "topology",    "topology_graph",  "ensemble_manifest", "forcefield_ref"};

// Structure artifacts a run wrote as mmCIF because PDB columns could not
// hold them: the cache keeps them under the layout name with "cif".
bool structure_artifact(std::string_view name) {
  return name == "coordinates" || name == "raw_coordinates";
}

// The recorded path must be the layout's own path or, for the two structure artifacts, what
// build_path_like makes of the layout path when given the recorded one, which admits the mmCIF
// form.
bool layout_path_matches(const JsonValue* layout, std::string_view name, const std::string& path) {
  const std::string want(v::text(layout, name));
  return want == path || (structure_artifact(name) && build_path_like(want, path) == path);
}

// Requested structure paths follow the cached files into mmCIF.
JsonValue requested_like_cached(JsonValue requested, const JsonValue& cached) {
  if (!requested.is_object()) return requested;
  for (auto& [name, value] : std::get<JsonObject>(requested.storage())) {
    auto c = v::opt_text(cached, name);
    // A path changes only when the cached run wrote that structure artifact and the request asked
    // for it; where either side has no path the member is left alone.
    if (structure_artifact(name) && c && value.is_string())
      value = JsonValue(build_path_like(std::get<std::string>(value.storage()), *c));
  }
  return requested;
}

ErrorDetail cache_error(std::string message) {
  return build_error_detail("E_PREFLIGHT_CACHE", "/validation/cache_dir", std::move(message));
}

// An artifact without a path becomes an explicit null, so the object has the same members in the
// same order whatever came in.
JsonValue artifact_request_json(const JsonValue& artifacts) {
  JsonObject o;
  for (auto name : kArtifactNames) {
    auto p = v::opt_text(artifacts, name);
    o.emplace_back(std::string(name), p ? JsonValue(*p) : JsonValue(nullptr));
  }
  return JsonValue(std::move(o));
}

[[nodiscard]] std::expected<void, std::string> write_whole(const std::string& path,
                                                           std::string_view text) {
  auto w = kelm::structure::write_file_atomic(path, text, sylo::core::LinkAtPath::Replace);
  if (!w) return std::unexpected(w.error().message());
  return {};
}

// Only backslashes and quotes are escaped: the path a"b prints as Some("a\"b") and a missing one
// as None.
std::string debug_path(const std::optional<std::string>& p) {
  if (!p) return "None";
  std::string out = "Some(\"";
  for (char c : *p) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\")";
}

// A bare file name has an empty parent, which stands for the current directory. A folder that
// exists already is no error. The detail carries no artifact path; the copy step adds it through
// at_artifact.
std::optional<ErrorDetail> make_parent(const std::string& requested) {
  fs::path parent = fs::path(requested).parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec)
    return build_error_detail(
        "E_OUTPUT_WRITE", std::nullopt,
        fmt::format("failed to create output parent for '{}': {}", capped_value(requested),
                    ec.message()));
  return std::nullopt;
}

// Both failures come back without a path; the caller knows the artifact name and sets it with
// at_artifact.
[[nodiscard]] std::expected<JsonValue, ErrorDetail> read_cached_json(const std::string& path) {
  auto text = build_read_regular_file(path);
  if (!text)
    return std::unexpected(build_error_detail(
        "E_PREFLIGHT_CACHE", std::nullopt,
        fmt::format("failed to read cached JSON artifact '{}': {}", capped_value(path),
                    text.error())));
  auto value = kelm::common::json_parse(*text);
  if (!value)
    return std::unexpected(build_error_detail(
        "E_PREFLIGHT_CACHE", std::nullopt,
        fmt::format("cached JSON artifact '{}' is invalid: {}", capped_value(path),
                    value.error().to_string())));
  return std::move(*value);
}

ErrorDetail at_artifact(ErrorDetail d, std::string_view name) {
  d.path = fmt::format("/artifacts/{}", name);
  return d;
}

std::optional<ErrorDetail> write_json_artifact(const std::string& requested,
                                               const JsonValue& value) {
  if (auto e = make_parent(requested)) return e;
  if (auto w = write_whole(requested, build_json_value_to_string(value) + "\n"); !w)
    return build_error_detail(
        "E_OUTPUT_WRITE", std::nullopt,
        fmt::format("failed to write cached JSON artifact '{}': {}",
                    capped_value(requested), w.error()));
  return std::nullopt;
}

}  // namespace

// A source that was not given and one that cannot be hashed both yield null. Lookup compares this
// object as text with the copy in the record, so renaming a member makes stored records fail that
// comparison.
JsonValue build_source_file_digests(const RequestResolution& res) {
  const auto digest = [](const std::optional<std::string>& p) {
    if (!p) return JsonValue(nullptr);
    auto d = build_file_sha256_digest(*p);
    return d ? JsonValue(*d) : JsonValue(nullptr);
  };
  return JsonValue(JsonObject{{"charge_manifest", digest(res.source_charge_manifest)},
                              {"coordinates", digest(res.source_coordinates)},
                              {"forcefield_ref", digest(res.source_forcefield_ref)},
                              {"topology", digest(res.source_topology)}});
}

// Reports the first artifact that cannot be hashed or whose hash differs. Artifacts for which
// digests holds no string are passed over.
std::optional<ErrorDetail> build_verify_cached_digests(const JsonValue& cached,
                                                       const JsonValue& digests) {
  for (const auto& [name, path] : build_artifact_path_map(cached)) {
    const JsonValue* want = digests.is_object() ? digests.find(name) : nullptr;
    const std::string* text = want ? std::get_if<std::string>(&want->storage()) : nullptr;
    if (!text) continue;
    auto got = build_file_sha256_digest(path);
    if (!got)
      return build_error_detail(
          "E_PREFLIGHT_CACHE", "/artifact_digests/" + name,
          fmt::format("failed to hash cached artifact '{}': {}", capped_value(path),
                      got.error()));
    if (*got != *text)
      return build_error_detail("E_PREFLIGHT_CACHE", "/artifact_digests/" + name,
                                fmt::format("cached artifact digest mismatch for '{}'", name));
  }
  return std::nullopt;
}

// Brings the cached files to the requested paths in three steps: plain copies, then JSON files
// whose embedded paths are rewritten, then the build manifest. The manifest must come last because
// it records digests of the files written before it. Only names with a path on both sides are
// handled, and the first failure stops the work, leaving files already written in place.
std::optional<ErrorDetail> build_materialize_cached_artifacts(const JsonValue& cached,
                                                              const JsonValue& requested) {
  const auto from = build_artifact_path_map(cached);
  const auto to = build_artifact_path_map(requested);
  std::map<std::string, std::string> path_map;
  for (const auto& [name, c] : from)
    if (auto it = to.find(name); it != to.end()) path_map[c] = it->second;
  for (std::string_view name :
       {"coordinates", "raw_coordinates", "inpcrd", "topology", "forcefield_ref"}) {
    auto c = from.find(std::string(name));
    auto r = to.find(std::string(name));
    if (c == from.end() || r == to.end()) continue;
    std::error_code ec;
    // Checked apart from the read below so that a vanished file is reported as a cache error,
    // while a failed read or write counts as E_OUTPUT_WRITE.
    if (!fs::exists(c->second, ec))
      return at_artifact(
          build_error_detail("E_PREFLIGHT_CACHE", std::nullopt,
                             fmt::format("cached artifact '{}' is missing",
                                         capped_value(c->second))),
          name);
    if (auto e = make_parent(r->second)) return at_artifact(*e, name);
    auto data = build_read_regular_file(c->second);
    std::expected<void, std::string> w =
        data ? write_whole(r->second, *data) : std::unexpected(data.error());
    if (!w)
      return at_artifact(
          build_error_detail("E_OUTPUT_WRITE", std::nullopt,
                             fmt::format("failed to copy cached artifact '{}' to '{}': {}",
                                         capped_value(c->second), capped_value(r->second),
                                         w.error())),
          name);
  }
  // These files can name other artifacts, so they are parsed and rewritten instead of copied; a
  // plain copy would still point into the cache.
  for (std::string_view name : {"topology_graph", "ensemble_manifest", "charge_manifest"}) {
    auto c = from.find(std::string(name));
    auto r = to.find(std::string(name));
    if (c == from.end() || r == to.end()) continue;
    auto value = read_cached_json(c->second);
    if (!value) return at_artifact(value.error(), name);
    build_rewrite_json_strings(*value, path_map);
    if (auto e = write_json_artifact(r->second, *value)) return at_artifact(*e, name);
  }
  auto c = from.find("build_manifest");
  auto r = to.find("build_manifest");
  if (c != from.end() && r != to.end()) {
    // Taken from the requested files and not from the cache, because rewriting paths can change
    // the bytes of the JSON artifacts.
    JsonValue digests = build_artifact_digests(requested);
    auto value = read_cached_json(c->second);
    if (!value) return at_artifact(value.error(), "build_manifest");
    // The manifest names its artifacts relative to its own folder.
    std::map<std::string, std::string> manifest_map = path_map;
    // Adds the relative form of each pair to the full paths, so a manifest string in either form
    // is rewritten.
    for (const auto& [name, cp] : from)
      if (auto it = to.find(name); it != to.end())
        manifest_map[build_manifest_relative_path(cp, c->second)] =
            build_manifest_relative_path(it->second, r->second);
    build_rewrite_json_strings(*value, manifest_map);
    if (value->is_object()) {
      auto& o = std::get<JsonObject>(value->storage());
      for (auto& m : o)
        if (m.first == "artifact_digests") m.second = digests;
    }
    // The manifest keeps its field order: written as stored, not re-sorted.
    if (auto e = make_parent(r->second)) return at_artifact(*e, "build_manifest");
    // If the manifest serializer fails, the general one is used, so the file is still written.
    auto text = build_manifest_to_json(*value);
    if (auto w = write_whole(r->second, (text ? *text : build_json_value_to_string(*value)) + "\n");
        !w)
      return at_artifact(
          build_error_detail(
              "E_OUTPUT_WRITE", std::nullopt,
              fmt::format("failed to write cached JSON artifact '{}': {}",
                          capped_value(r->second), w.error())),
          "build_manifest");
  }
  return std::nullopt;
}

// The result tells the caller how to go on. With finish set, the run is settled and the pair holds
// its exit code and JSON, for a hit as for a failure. With finish empty a normal build is due, and
// warning, if set, says why a record that was found could not be used.
CacheLookup build_lookup_preflight_cache(const JsonValue& request, const RequestResolution& res,
                                         bool stream) {
  CacheLookup out;
  const JsonValue* validation = v::at(request, "validation");
  // A mode that does not parse counts as off, and off leaves the function before the cache is
  // looked at.
  const std::string mode(build_parse_cache_mode(v::text(validation, "cache_mode")).value_or("off"));
  if (mode != "prefer" && mode != "require") return out;
  const std::string request_id(v::text(request, "request_id"));
  // Supplies the expected key, input digest, record path and file layout that the record is
  // checked against.
  const JsonValue status = build_preflight_cache_status(res.normalized_request, res.resolved_inputs,
                                                        mode, v::opt_text(validation, "cache_dir"),
                                                        true, "lookup", std::nullopt);
  std::optional<std::string> record_path;
  if (auto p = v::opt_text(status, "record_path")) record_path = std::string(*p);
  const JsonValue* layout = v::at(status, "artifact_paths");

  // Settles the run as failed: emits the event and stores the error envelope, in its unconverted
  // form when build_error_envelope_to_json gives no value.
  const auto fail = [&](ErrorDetail d) {
    build_emit_run_event(build_run_failed_event(request_id, d, nullptr), stream);
    JsonValue env =
        build_error_envelope(request_id, JsonArray{error_detail_record(d)}, JsonArray{});
    auto value = build_error_envelope_to_json(env);
    out.finish =
        std::pair<int, JsonValue>{kBuildExitFailed, value ? std::move(*value) : std::move(env)};
    return out;
  };
  // No matching record is an ordinary miss for prefer, which goes on without a warning; require
  // turns it into a failure.
  const auto not_found = [&]() {
    if (mode == "prefer") return out;
    return fail(
        cache_error(fmt::format("required preflight artifact cache was not found or did not match "
                                "this request; expected record_path={} "
                                "input_digest={}",
                                debug_path(record_path), v::text(status, "input_digest"))));
  };
  // A record that exists but fails a check stops a require run, while a prefer run gets a warning
  // and builds normally.
  const auto check_failed = [&](ErrorDetail d) {
    if (mode == "require") return fail(std::move(d));
    out.warning =
        build_warning_detail("W_PREFLIGHT_CACHE_MISS", "/validation/cache_dir", d.message);
    return out;
  };

  std::error_code ec;
  if (!record_path || !fs::exists(*record_path, ec)) return not_found();
  auto text = build_read_regular_file(*record_path);
  if (!text)
    return check_failed(cache_error(
        fmt::format("failed to read preflight cache record '{}': {}",
                                      capped_value(*record_path), text.error())));
  auto record = kelm::common::json_parse(*text);
  if (!record)
    return check_failed(cache_error(fmt::format("invalid preflight cache record '{}': {}",
                                                capped_value(*record_path),
                                                record.error().to_string())));
  const auto member_is = [&](std::string_view key, std::string_view want) {
    auto p = v::opt_text(*record, key);
    return p && *p == want;
  };
  // A record for another version, key or input is a miss, not damage, so it raises no warning in
  // prefer mode. The is_object test must stay first, ahead of the member reads.
  if (!record->is_object() || !member_is("schema_version", kRecordVersion) ||
      !member_is("cache_key", v::text(status, "cache_key")) ||
      !member_is("input_digest", v::text(status, "input_digest")))
    return not_found();

  const JsonValue empty{JsonObject{}};
  const JsonValue* cached_value = record->find("artifacts");
  auto cached = build_artifact_request_from_json(cached_value ? *cached_value : empty);
  if (!cached)
    return check_failed(
        cache_error("preflight cache record has invalid artifacts: " + cached.error()));
  // Only the layout's own files are trusted: a record naming anything else is not used.
  for (const auto& [name, path] : build_artifact_path_map(*cached))
    if (!layout_path_matches(layout, name, path))
      return check_failed(cache_error(fmt::format(
          "preflight cache record has invalid artifacts: '{}' lies outside the cache entry",
          name)));
  // The source files are hashed again now, so an edit made after recording is caught. A record
  // lacking the member is refused too.
  const JsonValue* sources = record->find("source_digests");
  if (!sources || build_json_value_to_compact_string(*sources) !=
                      build_json_value_to_compact_string(build_source_file_digests(res)))
    return check_failed(
        cache_error("preflight cache record was made from source files that have changed since"));
  // Hashes are compared before anything is copied, so an artifact that no longer matches its
  // stored digest does not reach the requested paths.
  const JsonValue* digests = record->find("artifact_digests");
  if (auto e = build_verify_cached_digests(*cached, digests ? *digests : JsonValue(nullptr)))
    return check_failed(*e);
  // Checked before the copy step, because the reply is built from run_result and files should not
  // be written for a record that cannot give one.
  const JsonValue* result = record->find("run_result");
  if (!result || !result->is_object())
    return check_failed(cache_error("preflight cache record is missing run_result"));
  JsonValue requested = requested_like_cached(build_artifact_path_set(res.artifacts), *cached);
  if (auto e = build_materialize_cached_artifacts(*cached, requested)) return check_failed(*e);

  // The reply is the stored result with cached paths replaced by requested ones; the record itself
  // stays as it was read.
  JsonValue copy = *result;
  std::map<std::string, std::string> path_map;
  const auto to = build_artifact_path_map(requested);
  for (const auto& [name, c] : build_artifact_path_map(*cached))
    if (auto it = to.find(name); it != to.end()) path_map[c] = it->second;
  build_rewrite_json_strings(copy, path_map);
  auto& o = std::get<JsonObject>(copy.storage());
  const JsonValue hit = error_detail_record(
      build_warning_detail("W_PREFLIGHT_CACHE_HIT", "/validation/cache_dir",
                           fmt::format("reused preflight artifact cache '{}'",
                                       capped_value(*record_path))));
  bool has_warnings = false;
  for (auto& m : o) {
    // The requested paths of artifacts the cached run wrote; the rest stay null.
    if (m.first == "artifacts") {
      JsonObject a;
      for (auto name : kArtifactNames) {
        const bool written = v::opt_text(*cached, name).has_value();
        auto p = v::opt_text(requested, name);
        a.emplace_back(std::string(name), written && p ? JsonValue(*p) : JsonValue(nullptr));
      }
      m.second = JsonValue(std::move(a));
    }
    if (m.first == "warnings") {
      has_warnings = true;
      if (m.second.is_array()) std::get<JsonArray>(m.second.storage()).push_back(hit);
    }
  }
  // A stored result without a warnings member gets one, so the reuse is still reported.
  if (!has_warnings) o.emplace_back("warnings", JsonValue(JsonArray{hit}));
  // The record keeps the result but not its exit code, so the code is worked out again from
  // status.
  const int code = v::text(copy, "status") == "salvaged" ? kBuildExitSalvaged : kBuildExitOk;
  const JsonValue* arts = copy.find("artifacts");
  // Emits the closing events of a run, manifest first, each only when its data is there.
  if (auto m = v::opt_text(arts, "build_manifest"))
    build_emit_run_event(JsonValue(JsonObject{{"event", JsonValue("manifest_written")},
                                              {"request_id", JsonValue(request_id)},
                                              {"path", JsonValue(*m)}}),
                         stream);
  if (arts && build_artifact_request_from_json(*arts))
    build_emit_run_event(JsonValue(JsonObject{{"event", JsonValue("run_completed")},
                                              {"request_id", JsonValue(request_id)},
                                              {"artifacts", artifact_request_json(*arts)}}),
                         stream);
  out.finish = std::pair<int, JsonValue>{code, kelm::common::json_sorted(std::move(copy))};
  return out;
}

// Runs the request with its outputs redirected into the cache layout, then writes the record
// describing them. The record goes last, so a failed run leaves no new record behind. A status
// without layout or record path comes back unchanged; on success its state becomes written and its
// paths are those the run produced.
[[nodiscard]] std::expected<JsonValue, std::vector<ErrorDetail>> build_record_preflight_cache(
    const JsonValue& request, const RequestResolution& res, const JsonValue& preflight,
    JsonValue status) {
  const JsonValue* layout = v::at(status, "artifact_paths");
  auto record_path = v::opt_text(status, "record_path");
  if (!layout || !record_path) return status;
  const std::string record(*record_path);
  const auto one = [](ErrorDetail d) {
    return std::unexpected(std::vector<ErrorDetail>{std::move(d)});
  };

  JsonValue cache_request = request;
  auto& ro = std::get<JsonObject>(cache_request.storage());
  for (auto& m : ro) {
    if (m.first == "artifacts") m.second = artifact_request_json(*layout);
    if (m.first == "validation" && m.second.is_object()) {
      auto& vo = std::get<JsonObject>(m.second.storage());
      // The inner run must not consult the cache it is filling: with mode off,
      // build_lookup_preflight_cache returns at once.
      std::erase_if(vo, [](const auto& x) { return x.first == "cache_dir"; });
      for (auto& x : vo)
        if (x.first == "cache_mode") x.second = JsonValue("off");
    }
  }
  auto text = build_request_to_json(cache_request);
  if (!text) return one(cache_error("failed to serialize cache build request: " + text.error()));
  auto [code, result] = build_run_agent_request(build_json_value_to_compact_string(*text), false);
  // Any exit code other than kBuildExitOk is refused, so no record is written for such a run.
  if (code != kBuildExitOk)
    return one(cache_error("failed to materialize preflight artifact cache: " +
                           build_json_value_to_compact_string(result)));
  const JsonValue* arts = result.find("artifacts");
  const JsonValue empty{JsonObject{}};
  auto returned = build_artifact_request_from_json(arts ? *arts : empty);
  if (!returned)
    return one(
        cache_error("cached run did not return a valid artifact contract: " + returned.error()));
  // Only the files the run wrote are recorded (and later required).
  JsonValue written = artifact_request_json(*returned);
  // A clock set before 1970 gives a negative count, stored as 0 below instead of wrapping to a
  // huge unsigned value.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // Lookup reads schema_version, cache_key, input_digest, artifacts, source_digests,
  // artifact_digests and run_result, so a member renamed here must be renamed there too. The other
  // members are stored but not read by it.
  JsonValue doc(JsonObject{
      {"artifact_digests", build_artifact_digests(written)},
      {"artifacts", written},
      {"cache_key", JsonValue(v::text(status, "cache_key"))},
      {"created_unix_seconds", JsonValue(static_cast<std::uint64_t>(secs < 0 ? 0 : secs))},
      {"input_digest", JsonValue(v::text(status, "input_digest"))},
      {"normalized_request", res.normalized_request},
      {"preflight", preflight},
      {"request_digest", JsonValue(v::text(status, "request_digest"))},
      {"resolved_inputs", res.resolved_inputs},
      {"run_result", result},
      {"schema_version", JsonValue(kRecordVersion)},
      {"source_digests", build_source_file_digests(res)}});
  const auto write_error = [&](std::string msg) {
    return one(build_error_detail("E_OUTPUT_WRITE", "/validation/cache_dir", std::move(msg)));
  };
  if (auto parent = fs::path(record).parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return write_error(parent.string() + ": " + ec.message());
  }
  if (auto w = write_whole(record, build_json_value_to_string(doc) + "\n"); !w)
    return write_error(w.error());
  // Only members already in status are updated. artifact_paths narrows from the whole layout to
  // the files the run reported as written.
  for (auto& m : std::get<JsonObject>(status.storage())) {
    if (m.first == "state") m.second = JsonValue("written");
    if (m.first == "artifact_paths") m.second = build_artifact_path_set(written);
  }
  return status;
}

}  // namespace kelm::build
