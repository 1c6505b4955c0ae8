// Target-mode normalisation, request resolution (seed, source files, output
// paths, warnings, digests) and the preflight-cache key and status.

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "json_view.hpp"
#include "kelm/build/agent.hpp"
#include "kelm/build/bond_graph.hpp"
#include "kelm/build/collections.hpp"
#include "kelm/build/issues.hpp"
#include "kelm/build/polymer_build.hpp"
#include "kelm/build/reports.hpp"
#include "kelm/build/source_checks.hpp"
#include "kelm/build/validate.hpp"
#include "kelm/common/json_access.hpp"
#include "kelm/common/unicode_text.hpp"
#include "sylo/core/output_path.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::build {

using namespace kelm::common;
namespace v = view;
namespace fs = std::filesystem;

namespace {

// The value must already hold an object: std::get throws on another kind, so callers pass records
// built here or a target whose fields have been read.
void set_member(JsonValue& object, std::string_view key, JsonValue value) {
  json_set_member(std::get<JsonObject>(object.storage()), key, std::move(value));
}

// Removes each member with this name, so a repeated key leaves no second copy behind. An absent
// key changes nothing.
void erase_member(JsonValue& object, std::string_view key) {
  std::erase_if(std::get<JsonObject>(object.storage()),
                [&](const JsonMember& m) { return m.first == key; });
}

// Builds JSON-like text for an error message. Tokens pass through capped_value before they are
// quoted, and an empty list gives "[]".
std::string quoted_list(const std::vector<std::string>& tokens) {
  std::string out = "[";
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i) out += ", ";
    json_append_string(out, sylo::core::capped_value(tokens[i]));
  }
  return out + "]";
}

}  // namespace

// Target-mode normalisation ------------------------------------------------------------------

[[nodiscard]] std::expected<TargetNormalization, std::vector<ErrorDetail>>
build_normalize_target_mode(const JsonValue& request, const JsonValue& bundle) {
  // The default outcome is the request unchanged, a null summary and no warnings. The early
  // returns below hand it back, so a caller can tell from the null summary that no promotion took
  // place.
  TargetNormalization out{request, JsonValue(nullptr), {}};
  const JsonValue* target = v::at(request, "target");
  if (v::text(target, "mode") != "linear_homopolymer") return out;
  const JsonValue* termini = v::at(target, "termini");
  // Both ends must carry the source default. A request that chooses an end explicitly keeps its
  // mode, since promotion would replace that choice with the bundle's own terminal token.
  if (!build_is_source_default_termini(v::text(termini, "head")) ||
      !build_is_source_default_termini(v::text(termini, "tail")))
    return out;
  const std::string repeat(unicode_trim(v::text(target, "repeat_unit")));
  if (repeat.empty()) return out;
  // Zero and absent are treated alike from here on. With neither count given there is no length to
  // expand, so the request goes on untouched.
  const std::uint64_t n = v::opt_u64(target, "n_repeat").value_or(0);
  const std::uint64_t t = v::opt_u64(target, "total_units").value_or(0);
  if (n == 0 && t == 0) return out;
  const JsonValue* caps = v::at(bundle, "capabilities");
  const JsonValue* support = v::at(caps, "sequence_token_support");
  if (!support) return out;
  const auto& modes = v::arr(caps, "supported_target_modes");
  // The rewritten request uses the sequence mode, so the bundle has to list that mode as supported
  // before anything is changed.
  if (std::none_of(modes.begin(), modes.end(), [](const JsonValue& m) {
        const std::string* s = v::str(&m);
        return s && *s == "linear_sequence_polymer";
      }))
    return out;
  std::vector<std::pair<std::string, std::string>> cross;
  for (const auto& p : v::arr(support, "allowed_adjacencies")) {
    const auto* a = std::get_if<JsonArray>(&p.storage());
    // Entries that are not a pair of strings are skipped, not reported. Pairs of equal tokens are
    // dropped too, because they say nothing about which token sits at an end.
    if (!a || a->size() != 2 || !v::str(&(*a)[0]) || !v::str(&(*a)[1])) continue;
    if (*v::str(&(*a)[0]) != *v::str(&(*a)[1]))
      cross.emplace_back(*v::str(&(*a)[0]), *v::str(&(*a)[1]));
  }
  if (cross.empty()) return out;
  const std::set<std::pair<std::string, std::string>> pairs(cross.begin(), cross.end());
  std::set<std::string> heads, tails;
  for (const auto& [a, b] : cross) {
    // A head may come before the repeat but not after it; a tail is the mirror case. With repeat A
    // and pairs [H,A], [A,A], [A,T], H is the head and T the tail. If [A,H] were allowed as well,
    // H could stand inside the chain and would be no terminal.
    if (b == repeat && a != repeat && !pairs.contains({repeat, a})) heads.insert(a);
    if (a == repeat && b != repeat && !pairs.contains({b, repeat})) tails.insert(b);
  }
  if (heads.empty() && tails.empty()) return out;
  const auto one = [](std::string code, std::string path, std::string message) {
    return std::unexpected(
        std::vector<ErrorDetail>{build_error_detail(code, std::move(path), std::move(message))});
  };
  // Promotion needs exactly one candidate at each end. With none or several at either end the
  // choice is left to the caller, and the error shows a sequence built from the first candidate in
  // sorted order.
  if (heads.size() != 1 || tails.size() != 1) {
    // Checked before the example is built, because the example holds n copies of the repeat token
    // and an unchecked count would size that vector.
    if (n > kMaxExpandedResidues)
      return one("E_INVALID_TARGET", "/target/n_repeat",
                 fmt::format("target expands to more than {} residues", kMaxExpandedResidues));
    std::vector<std::string> example;
    if (!heads.empty()) example.push_back(*heads.begin());
    example.insert(example.end(), n, repeat);
    if (!tails.empty()) example.push_back(*tails.begin());
    return one("E_TERMINAL_SEQUENCE_REQUIRED", "/target",
               fmt::format("terminal-aware source bundle requires explicit sequence mode for "
                           "repeat token '{}'; use "
                           "linear_sequence_polymer with sequence like {}",
                           sylo::core::capped_value(repeat), quoted_list(example)));
  }
  const std::string& h = *heads.begin();
  const std::string& tl = *tails.begin();
  // Both fields mean the final residue count here, terminals included, so they may be given
  // together only when they agree. A zero in either one counts as not given.
  if (n != 0 && t != 0 && n != t)
    return one("E_INVALID_TARGET", "/target/n_repeat",
               fmt::format("target.n_repeat ({}) conflicts with target.total_units ({}); "
                           "terminal-aware homopolymers "
                           "treat both as total final residues",
                           n, t));
  // total_units takes precedence; when both are set they are equal by now. A count of 10 with a
  // head and a tail leaves 8 repeats between them.
  const std::uint64_t count = t != 0 ? t : n;
  const std::uint64_t x = (h.empty() ? 0 : 1) + (tl.empty() ? 0 : 1);
  // This test and the next one come before the subtraction count - x, which is unsigned and would
  // wrap around for a count below the number of terminals. They also guarantee at least one repeat
  // unit.
  if (count < x)
    return one(
        "E_INVALID_TARGET", "/target/n_repeat",
        fmt::format(
            "terminal-aware target residue count ({}) must be greater than terminal count ({})",
            count, x));
  if (count == x)
    return one(
        "E_INVALID_TARGET", "/target/n_repeat",
        "terminal-aware target residue count must leave at least one repeat unit after termini");
  // The pointer names the field that supplied the count, so the error leads to the value the
  // caller has to change.
  if (count > kMaxExpandedResidues)
    return one("E_INVALID_TARGET", t != 0 ? "/target/total_units" : "/target/n_repeat",
               fmt::format("target expands to more than {} residues", kMaxExpandedResidues));
  JsonArray sequence;
  sequence.reserve(count - x + 2);
  sequence.emplace_back(h);
  sequence.insert(sequence.end(), count - x, JsonValue(repeat));
  sequence.emplace_back(tl);
  // Works on a copy of the target, so members not named below carry over, and the original stays
  // readable for the summary of what was requested.
  JsonValue new_target = *target;
  set_member(new_target, "mode", JsonValue("linear_sequence_polymer"));
  set_member(new_target, "sequence", JsonValue(sequence));
  // The sequence already spells out the full chain, so it is to be used once. Leaving repeat_unit
  // and n_repeat in place would describe the length a second time in the old mode's terms.
  set_member(new_target, "repeat_count", JsonValue(std::uint64_t{1}));
  erase_member(new_target, "repeat_unit");
  erase_member(new_target, "n_repeat");
  set_member(out.request, "target", std::move(new_target));
  out.warnings.push_back(build_warning_detail(
      "W_TERMINAL_SEQUENCE_AUTOPROMOTED", "/target",
      fmt::format("terminal-aware source bundle auto-promoted linear_homopolymer to "
                  "linear_sequence_polymer with explicit "
                  "termini sequence [{}, ..., {}]",
                  h, tl)));
  // Reads from the original target, not the rewritten one, so the summary shows the requested
  // counts as they came in and null for one that was absent.
  const auto opt_u = [&](std::string_view key) {
    auto u = v::opt_u64(target, key);
    return u ? JsonValue(*u) : JsonValue(nullptr);
  };
  const auto ru = v::opt_text(target, "repeat_unit");
  // size_counts in the run reads requested_n_repeat, requested_total_units, sequence and
  // resolved_repeat_units back from this record, so renaming a key here changes the counts
  // reported there. The sequence can be moved now because the new target took a copy.
  out.summary = JsonValue(JsonObject{
      {"applied", JsonValue("linear_homopolymer_to_linear_sequence_polymer")},
      {"reason", JsonValue("terminal_aware_source_bundle")},
      {"head_token", JsonValue(h)},
      {"tail_token", JsonValue(tl)},
      {"sequence", JsonValue(std::move(sequence))},
      {"requested_mode", JsonValue("linear_homopolymer")},
      {"requested_repeat_unit", ru ? JsonValue(*ru) : JsonValue(nullptr)},
      {"requested_n_repeat", opt_u("n_repeat")},
      {"requested_total_units", opt_u("total_units")},
      {"resolved_repeat_units", JsonValue(count - x)},
  });
  return out;
}

// Resolution ---------------------------------------------------------------------------------------

std::string build_derive_output_path(const std::string& coordinates, std::string_view suffix) {
  // Replaces the last extension of the coordinates' file name with the suffix: "out/chain.pdb" and
  // ".prmtop" give "out/chain.prmtop", and "a.b.pdb" gives "a.b.prmtop".
  const fs::path p(coordinates);
  std::string stem = p.filename().empty() ? std::string() : p.stem().string();
  const auto chars = unicode_chars(stem);
  // An empty stem, or one holding the replacement character U+FFFD, can't serve as a readable
  // name, so the fixed stem "polymer" stands in.
  if (stem.empty() || std::find(chars.begin(), chars.end(), U'\uFFFD') != chars.end())
    stem = "polymer";
  fs::path dir = p.parent_path();
  // A bare file name keeps its form: "chain.pdb" gives "chain.prmtop" without a leading "./". The
  // dot is used when there is no file name to go by.
  if (dir.empty() && (coordinates.empty() || p.has_root_path())) dir = ".";
  const fs::path out =
      dir.empty() ? fs::path(stem + std::string(suffix)) : dir / (stem + std::string(suffix));
  // Rebuilds the text character by character through the Unicode helpers, so that the directory
  // part gets the same decoding as the stem.
  std::string text;
  for (char32_t c : unicode_chars(out.string())) unicode_append(text, c);
  return text;
}

bool build_source_topology_is_prmtop(const JsonValue& bundle) {
  const auto ref = v::opt_text(v::at(bundle, "artifacts"), "source_topology_ref");
  return ref && build_topology_path_is_prmtop(*ref);
}

// Works in stages that each stop on error: request issues, seed, derived path problems, then path
// collisions. The records are assembled after that, so a returned resolution has passed them all.
// The incoming warnings come first in the result, followed by those added here.
[[nodiscard]] std::expected<RequestResolution, std::vector<ErrorDetail>> build_resolve_request(
    const JsonValue& request, const JsonValue& bundle, std::vector<ErrorDetail> warnings,
    JsonValue target_normalization) {
  RequestIssueScan scan = build_scan_request_issues(request, bundle);
  if (!scan.issues.empty()) return std::unexpected(std::move(scan.issues));
  auto seed = build_resolve_seed(request);
  if (!seed) return std::unexpected(std::vector<ErrorDetail>{seed.error()});

  const JsonValue* ref = v::at(request, "source_ref");
  const std::string bundle_path(v::text(ref, "bundle_path"));
  const JsonValue* source = v::at(bundle, "artifacts");
  // Bundle paths are resolved against the bundle file, so a bundle may refer to its neighbours by
  // relative name. A key the bundle leaves out stays empty and is later omitted from the source
  // record.
  const auto resolve_source = [&](std::string_view key) -> std::optional<std::string> {
    if (auto p = v::opt_text(source, key)) return build_resolve_relative_path(bundle_path, *p);
    return std::nullopt;
  };
  RequestResolution r;
  r.resolved_seed = seed->first;
  r.seed_policy = seed->second;
  r.source_coordinates =
      build_resolve_relative_path(bundle_path, v::text(source, "source_coordinates"));
  r.source_charge_manifest = resolve_source("source_charge_manifest");
  r.source_topology = resolve_source("source_topology_ref");
  r.source_forcefield_ref = resolve_source("forcefield_ref");

  std::optional<std::string> placeholder;
  bool transferable = false;
  if (r.source_forcefield_ref) {
    std::error_code ec;
    // The error_code overload reports trouble without throwing, and a failed query counts as a
    // missing file.
    const bool exists = fs::exists(*r.source_forcefield_ref, ec) && !ec;
    placeholder = build_check_forcefield_placeholder(*r.source_forcefield_ref);
    // A force field can be handed on when the file exists and is not a placeholder. Otherwise no
    // output path is set for it below, even if the request named one.
    transferable = exists && !placeholder;
  }

  const JsonValue* real = v::at(request, "realization");
  const JsonValue* artifacts = v::at(request, "artifacts");
  const std::string coords(v::text(artifacts, "coordinates"));
  const auto given = [&](std::string_view key) -> std::optional<std::string> {
    if (auto p = v::opt_text(artifacts, key)) return std::string(*p);
    return std::nullopt;
  };
  // A derived path adds a suffix to the coordinates' stem, which can take its
  // file name past what the file system allows: refused here, like a given one.
  std::vector<ErrorDetail> derived_issues;
  // A path given in the request wins. A derived one is checked at once, and its problem is
  // collected instead of returned, so one answer can list several bad paths.
  const auto given_or = [&](std::string_view key, std::string_view suffix) {
    if (auto p = given(key)) return std::move(*p);
    std::string p = build_derive_output_path(coords, suffix);
    if (auto problem = sylo::core::output_file_path_problem(
            fmt::format("artifacts.{} (derived from artifacts.coordinates)", key), p))
      derived_issues.push_back(build_error_detail("E_OUTPUT_WRITE",
                                                  fmt::format("/artifacts/{}", key),
                                                  std::move(*problem)));
    return p;
  };
  std::optional<std::string> raw;
  // Raw coordinates belong to a requested relax, so a path given without one is dropped here and
  // never reaches the artifact record.
  if (v::at(real, "relax")) raw = given_or("raw_coordinates", ".raw.pdb");
  // Ensemble mode derives a manifest path when none is given. In other modes the path is kept if
  // the request has one but not invented.
  std::optional<std::string> ensemble = v::text(real, "conformation_mode") == "ensemble"
                                            ? given_or("ensemble_manifest", ".ensemble.json")
                                            : given("ensemble_manifest");
  std::optional<std::string> ff;
  if (transferable) ff = given_or("forcefield_ref", ".ffxml");
  const std::string inpcrd = given_or("inpcrd", ".inpcrd");
  const std::string topology = given_or("topology", ".prmtop");
  const std::string graph = given_or("topology_graph", ".topology.json");
  const std::string manifest(v::text(artifacts, "build_manifest"));
  const std::string charges(v::text(artifacts, "charge_manifest"));

  // Derived paths take part in the collision test too, after lexical
  // normalisation: a derived topology must not overwrite a written output.
  // The run also writes each ensemble member's files and stages each built
  // solute beside its coordinates; the last member has the longest names.
  const auto beside = [&](std::string_view what, std::string_view key, const std::string& p) {
    if (auto problem = sylo::core::output_file_path_problem(
            fmt::format("the {} of artifacts.{}", what, key), p))
      derived_issues.push_back(build_error_detail(
          "E_OUTPUT_WRITE", fmt::format("/artifacts/{}", key), std::move(*problem)));
  };
  // The default of 4 has to match the one in build_members, because the longest member name is
  // checked here before any member is built.
  const std::uint64_t members = v::text(real, "conformation_mode") == "ensemble"
                                    ? v::opt_u64(real, "ensemble_size").value_or(4)
                                    : 1;
  if (members > 1) {
    beside("ensemble member file", "coordinates",
           build_ensemble_member_path(members, members - 1, coords));
    // Raw files get a member name of their own, so a path that fits as given may still grow too
    // long for the last member.
    if (raw)
      beside("ensemble member file", "raw_coordinates",
             build_ensemble_member_path(members, members - 1, *raw));
  }
  // The guard keeps members - 1 from wrapping for an ensemble size of zero. The solute name is
  // built on top of the member name, which is the order build_members uses.
  if (members > 0)
    beside("staged solute file", "coordinates",
           build_built_solute_path(build_ensemble_member_path(members, members - 1, coords)));
  // Reported before the collision test, so paths that can't be written are named first.
  if (!derived_issues.empty()) return std::unexpected(std::move(derived_issues));
  std::vector<std::string> all{coords, manifest, charges, inpcrd, topology, graph};
  for (const auto* p : {&raw, &ensemble, &ff})
    if (*p) all.push_back(**p);
  if (build_output_paths_collide(all))
    return std::unexpected(std::vector<ErrorDetail>{build_error_detail_from_str(
        "E_OUTPUT_COLLISION", "artifacts", "output artifact paths must differ")});

  // Holds resolved paths, given or derived. The run reads its output paths from this record and
  // not from the request, so a path left out here is not written.
  r.artifacts = JsonValue(JsonObject{});
  set_member(r.artifacts, "coordinates", JsonValue(coords));
  if (raw) set_member(r.artifacts, "raw_coordinates", JsonValue(*raw));
  set_member(r.artifacts, "build_manifest", JsonValue(manifest));
  set_member(r.artifacts, "charge_manifest", JsonValue(charges));
  set_member(r.artifacts, "inpcrd", JsonValue(inpcrd));
  set_member(r.artifacts, "topology", JsonValue(topology));
  set_member(r.artifacts, "topology_graph", JsonValue(graph));
  if (ensemble) set_member(r.artifacts, "ensemble_manifest", JsonValue(*ensemble));
  if (ff) set_member(r.artifacts, "forcefield_ref", JsonValue(*ff));

  const JsonValue* termini = v::at(v::at(request, "target"), "termini");
  for (std::string_view end : {"head", "tail"})
    if (v::text(termini, end) == "default")
      warnings.push_back(build_warning_detail_from_str("W_DEFAULT_TERMINI_RESOLVED",
                                                       fmt::format("target.termini.{}", end),
                                                       "default resolved to source_default"));
  // A placeholder costs a warning, not an error: the build can go on, but without a force field
  // among its outputs.
  if (r.source_forcefield_ref && placeholder)
    warnings.push_back(build_warning_detail(
        "W_PLACEHOLDER_FORCEFIELD", "/source_ref/bundle_path",
        *placeholder + "; forcefield_ref will not be emitted as a handoff artifact"));
  // A digest that can't be computed leaves the field empty and does not stop the resolution.
  if (auto d = build_file_sha256_digest(bundle_path)) r.bundle_digest = std::move(*d);

  JsonValue source_ref(JsonObject{{"bundle_id", JsonValue(v::text(ref, "bundle_id"))},
                                  {"bundle_path", JsonValue(bundle_path)}});
  // A digest stated in the request stays in the normalized request as it was given. The computed
  // one fills the gap, and resolved_inputs below records the computed one in either case.
  if (auto d = v::opt_text(ref, "bundle_digest"))
    set_member(source_ref, "bundle_digest", JsonValue(*d));
  else if (r.bundle_digest)
    set_member(source_ref, "bundle_digest", JsonValue(*r.bundle_digest));
  JsonValue realization(
      JsonObject{{"conformation_mode", JsonValue(v::text(real, "conformation_mode"))},
                 {"seed", JsonValue(r.resolved_seed)},
                 {"seed_policy", JsonValue(r.seed_policy)}});
  // Optional members are copied only when present, so the normalized request doesn't show a value
  // that the caller never set.
  for (std::string_view key : {"alignment_axis", "ensemble_size", "relax"})
    if (const JsonValue* m = v::at(real, key)) set_member(realization, key, *m);
  set_member(realization, "qc_policy", JsonValue(v::text(real, "qc_policy")));
  r.normalized_request =
      JsonValue(JsonObject{{"schema_version", JsonValue(kRequestSchemaVersion)},
                           {"request_id", JsonValue(v::text(request, "request_id"))},
                           {"source_ref", std::move(source_ref)}});
  if (const JsonValue* t = v::at(request, "target")) set_member(r.normalized_request, "target", *t);
  set_member(r.normalized_request, "realization", std::move(realization));
  if (const JsonValue* p = v::at(request, "conformer_policy"))
    set_member(r.normalized_request, "conformer_policy", *p);
  set_member(r.normalized_request, "port_cap_overrides",
             JsonValue(v::arr(request, "port_cap_overrides")));
  set_member(r.normalized_request, "artifacts", r.artifacts);

  const JsonValue* validation = v::at(request, "validation");
  JsonValue depth(JsonObject{{"requested_depth", JsonValue(v::text(validation, "depth"))},
                             {"default_depth", JsonValue("deep")},
                             {"cache_mode", JsonValue(v::text(validation, "cache_mode"))}});
  if (auto d = v::opt_text(validation, "cache_dir")) set_member(depth, "cache_dir", JsonValue(*d));
  // Shows the policy in force: "default" is reported as "source_default", matching the warning
  // added above, and another value passes through unchanged.
  const auto resolved_end = [&](std::string_view end) {
    const std::string_view value = v::text(termini, end);
    return JsonValue(value == "default" ? std::string_view("source_default") : value);
  };
  JsonValue sources(JsonObject{{"coordinates", JsonValue(r.source_coordinates)}});
  if (r.source_charge_manifest)
    set_member(sources, "charge_manifest", JsonValue(*r.source_charge_manifest));
  if (r.source_topology) set_member(sources, "topology", JsonValue(*r.source_topology));
  if (r.source_forcefield_ref)
    set_member(sources, "forcefield_ref", JsonValue(*r.source_forcefield_ref));
  // requested_outputs tells whether the request itself named the path. A derived inpcrd or
  // topology path therefore shows false here even though the file is among the resolved artifacts.
  JsonValue transfer(JsonObject{
      {"supported", JsonValue(build_source_topology_is_prmtop(bundle))},
      {"requested_outputs",
       JsonValue(JsonObject{{"inpcrd", JsonValue(given("inpcrd").has_value())},
                            {"topology", JsonValue(given("topology").has_value())}})},
      {"requirements",
       JsonValue(JsonObject{
           {"topology",
            JsonValue(
                "artifacts.topology auto-derives a .prmtop output; transferable source .prmtop and "
                "validated ffxml fallback take precedence when the training source is unreliable, "
                "otherwise kelm-build emits a synthetic UFF-like minimizer topology")},
           {"inpcrd", JsonValue("artifacts.inpcrd is coordinate-only and does not transfer bonded "
                                "terms by itself")}})}});
  r.resolved_inputs =
      JsonValue(JsonObject{{"source_bundle_id", JsonValue(v::text(bundle, "bundle_id"))},
                           {"source_bundle_path", JsonValue(bundle_path)}});
  if (r.bundle_digest)
    set_member(r.resolved_inputs, "source_bundle_digest", JsonValue(*r.bundle_digest));
  set_member(r.resolved_inputs, "target_mode",
             JsonValue(v::text(v::at(request, "target"), "mode")));
  set_member(r.resolved_inputs, "realization_mode", JsonValue(v::text(real, "conformation_mode")));
  set_member(r.resolved_inputs, "validation", std::move(depth));
  set_member(r.resolved_inputs, "resolved_termini_policy",
             JsonValue(JsonObject{{"head", resolved_end("head")}, {"tail", resolved_end("tail")}}));
  set_member(r.resolved_inputs, "resolved_seed", JsonValue(r.resolved_seed));
  set_member(r.resolved_inputs, "seed_policy", JsonValue(r.seed_policy));
  // The summary is null when the target mode was left as it was, and then the member is omitted
  // instead of being written as null.
  if (!target_normalization.is_null())
    set_member(r.resolved_inputs, "target_normalization", target_normalization);
  set_member(r.resolved_inputs, "resolved_artifacts", r.artifacts);
  set_member(r.resolved_inputs, "resolved_source_artifacts", std::move(sources));
  set_member(r.resolved_inputs, "topology_transfer", std::move(transfer));
  // Moved only now, because the record just above took its copy from the same value.
  r.target_normalization = std::move(target_normalization);
  r.warnings = std::move(warnings);
  // Hands on the graph that the issue scan may have expanded. When it is set, the run compiles its
  // plan from it instead of expanding the target again.
  r.expanded_graph = std::move(scan.graph);
  return r;
}

// Preflight cache ---------------------------------------------------------------------------------------

void build_redact_artifact_paths(JsonValue& value) {
  // Looks at the direct members of one record and ignores a value that is not an object. Nested
  // records are not searched.
  auto* o = std::get_if<JsonObject>(&value.storage());
  if (!o) return;
  static constexpr std::string_view keys[] = {
      "coordinates", "raw_coordinates", "build_manifest",    "charge_manifest", "inpcrd",
      "topology",    "topology_graph",  "ensemble_manifest", "forcefield_ref"};
  // A null stays null, so the key still tells an artifact that is present from one that is not,
  // while its location no longer matters. A path under "inpcrd" becomes "<artifact:inpcrd>".
  for (auto& [k, m] : *o)
    if (std::find(std::begin(keys), std::end(keys), k) != std::end(keys) && !m.is_null())
      m = JsonValue("<artifact:" + k + ">");
}

std::string build_cache_dir_name(std::string_view key) {
  std::string out;
  // Goes by character, so a multi-byte character gives one underscore and not one for each byte.
  // The colon in a cache key turns into an underscore: "v1:ab" becomes "v1_ab".
  for (char32_t c : unicode_chars(key)) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

JsonValue build_preflight_key_material(const JsonValue& normalized_request,
                                       const JsonValue& resolved_inputs, bool exact) {
  // Both inputs pass through their record descriptions before they are hashed, so the digest rests
  // on the described form and not on how the caller happened to build the value.
  auto request =
      json_record_to_value(kNormalizedBuildRequest, normalized_request, JsonNonFinite::Null);
  auto inputs = json_record_to_value(kResolvedInputsSummary, resolved_inputs, JsonNonFinite::Null);
  // A record that can't be converted is replaced by an empty object, so this function yields a
  // value to hash without an error path.
  JsonValue rq = request ? std::move(*request) : JsonValue(JsonObject{});
  JsonValue in = inputs ? std::move(*inputs) : JsonValue(JsonObject{});
  // The inexact form blanks what says where results go and how the cache is used. Two requests
  // that differ only in those texts then share a digest, while the exact form keeps them apart.
  if (!exact) {
    if (auto* o = std::get_if<JsonObject>(&rq.storage()))
      for (auto& [k, m] : *o)
        if (k == "artifacts") build_redact_artifact_paths(m);
    if (auto* o = std::get_if<JsonObject>(&in.storage()))
      for (auto& [k, m] : *o) {
        if (k == "resolved_artifacts") build_redact_artifact_paths(m);
        if (k == "validation" && m.is_object()) {
          // Both members are set whether or not they were there before, so a request without a
          // cache_dir matches one that has it.
          set_member(m, "cache_mode", JsonValue("<cache_mode>"));
          set_member(m, "cache_dir", JsonValue("<cache_dir>"));
        }
      }
  }
  // Sorting the members makes the digest independent of insertion order. The contract and schema
  // version are part of the material, so changing either one leads to new keys.
  return json_sorted(JsonValue(JsonObject{{"contract", JsonValue("kelm-build-preflight-cache.v1")},
                                          {"normalized_request", std::move(rq)},
                                          {"resolved_inputs", std::move(in)},
                                          {"schema_version", JsonValue(kRequestSchemaVersion)}}));
}

// Hashes the compact text, so the serializer's output format is part of the digest; a change in it
// would alter the cache keys built from it.
std::string build_json_sha256_digest(const JsonValue& value) {
  return build_sha256_digest(build_json_value_to_compact_string(value));
}

JsonValue build_preflight_cache_status(const JsonValue& normalized_request,
                                       const JsonValue& resolved_inputs,
                                       std::string_view cache_mode,
                                       std::optional<std::string_view> cache_dir, bool reusable,
                                       std::string_view state,
                                       std::optional<std::string_view> reason) {
  // The exact digest identifies this very request, paths included. The one after it ignores the
  // paths and is what the cache key is made from, so an entry can serve a request that writes
  // elsewhere.
  const std::string request_digest = build_json_sha256_digest(
      build_preflight_key_material(normalized_request, resolved_inputs, true));
  const std::string input_digest = build_json_sha256_digest(
      build_preflight_key_material(normalized_request, resolved_inputs, false));
  // Drops the 7 characters of "sha256:" when present, because the key carries a prefix of its own.
  // The view points into input_digest, which outlives it here.
  const std::string_view hex = std::string_view(input_digest).starts_with("sha256:")
                                   ? std::string_view(input_digest).substr(7)
                                   : input_digest;
  const std::string key = "kelm-build-preflight-v1:" + std::string(hex);
  JsonValue status(JsonObject{{"cache_key", JsonValue(key)},
                              {"request_digest", JsonValue(request_digest)},
                              {"input_digest", JsonValue(input_digest)},
                              {"cache_mode", JsonValue(cache_mode)},
                              {"reusable", JsonValue(reusable)},
                              {"state", JsonValue(state)}});
  // Without a cache directory there is no place to name, so record_path and artifact_paths are
  // left out and the status carries just the key, digests and state.
  if (cache_dir) {
    const auto text = [](const fs::path& p) {
      std::string out;
      for (char32_t c : unicode_chars(p.string())) unicode_append(out, c);
      return out;
    };
    const fs::path entry = fs::path(std::string(*cache_dir)) / build_cache_dir_name(key);
    const fs::path dir = entry / "artifacts";
    const JsonValue* resolved = v::at(resolved_inputs, "resolved_artifacts");
    JsonValue paths(JsonObject{});
    // Entry files have fixed names that don't depend on the request's own file names. The optional
    // ones are listed only if the resolved inputs have such an artifact.
    const auto put = [&](std::string_view member, std::string_view file, bool present) {
      if (present) set_member(paths, member, JsonValue(text(dir / std::string(file))));
    };
    put("coordinates", "coordinates.pdb", true);
    put("raw_coordinates", "raw_coordinates.pdb",
        v::opt_text(resolved, "raw_coordinates").has_value());
    put("build_manifest", "build_manifest.json", true);
    put("charge_manifest", "charge_manifest.json", true);
    put("inpcrd", "coordinates.inpcrd", true);
    put("topology", "topology.prmtop", v::opt_text(resolved, "topology").has_value());
    put("topology_graph", "topology_graph.json", true);
    put("ensemble_manifest", "ensemble_manifest.json",
        v::opt_text(resolved, "ensemble_manifest").has_value());
    put("forcefield_ref", "forcefield.ffxml", v::opt_text(resolved, "forcefield_ref").has_value());
    set_member(status, "record_path", JsonValue(text(entry / "record.json")));
    set_member(status, "artifact_paths", std::move(paths));
  }
  // Omitted when there is no reason, not written as null.
  if (reason) set_member(status, "reason", JsonValue(*reason));
  return status;
}

void build_rewrite_json_strings(JsonValue& value,
                                const std::map<std::string, std::string>& path_map) {
  // An explicit stack replaces recursion, so nesting depth can't exhaust the call stack. The
  // stored pointers stay valid because strings are changed in place and no array or object is
  // resized.
  std::vector<JsonValue*> stack{&value};
  while (!stack.empty()) {
    JsonValue* cur = stack.back();
    stack.pop_back();
    if (auto* s = std::get_if<std::string>(&cur->storage())) {
      // Matches a whole string value, never part of one, and leaves member names alone. A replaced
      // string is not looked up again, so with a to b and b to c in the map, a becomes b.
      if (auto it = path_map.find(*s); it != path_map.end()) *s = it->second;
    } else if (auto* a = std::get_if<JsonArray>(&cur->storage())) {
      for (auto& x : *a) stack.push_back(&x);
    } else if (auto* o = std::get_if<JsonObject>(&cur->storage())) {
      for (auto& m : *o) stack.push_back(&m.second);
    }
  }
}

}  // namespace kelm::build
