/*
 * Turns a request with an NDX bead mapping, a trajectory and bonded terms into a JSON result, with
 * no fitting unless the request enables it. A readiness check reads the bonded terms and tests the
 * beads against the trajectory settings without writing anything. The run repeats those tests,
 * builds one bead model, creates the output folder, then calls the supplied services in order:
 * mapping document, extraction, optional fitting, bonded statistics. The extraction result feeds
 * both later services, and one artifact list is carried through the stages and reported at the
 * end. Failures come back as values, with the first one ending the run.
 */
#include "kelm/cg/agent/ndx_reference.hpp"
#include "kelm/cg/base/error_contexts.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "../base/request_fields.hpp"
#include "kelm/cg/agent/utilities.hpp"
#include "kelm/cg/base/messages.hpp"
#include "kelm/cg/fit/extraction.hpp"
#include "kelm/cg/source/handoff.hpp"
#include "kelm/cg/source/xtb.hpp"
#include "kelm/structure/text.hpp"
#include "sylo/io/ndx_mapping.hpp"

namespace kelm::cg {

namespace {

namespace fs = std::filesystem;
using common::JsonArray;
using common::JsonObject;
using common::JsonValue;
using detail::opt_bool;
using detail::opt_string;

// Path comes first and kind second, the order in which the artifact pairs are unpacked below. Both
// are strings, so a swapped call would still compile.
JsonValue artifact(const std::string& path, const std::string& kind) {
  return JsonValue(JsonObject{{"path", JsonValue(path)}, {"kind", JsonValue(kind)}});
}

// Why the bonded terms cannot be had; `unread` when the file itself could
// not be read.
struct TermsError {
  std::string message;
  // Read by the readiness check alone. The run fails with the message whichever way the flag is
  // set.
  bool unread = false;
};

// The bonded terms of the run (`reference_source.bonded_terms`): its kind,
// its file and the named molecule type, with the run's messages.
std::expected<BondedTermGroups, TermsError> bonded_terms(const JsonValue& bonded) {
  // The kind is only tested for being one of the two names. It is not passed to the parser, so
  // both kinds take the same path from here on.
  const std::string* kind = opt_string(&bonded, "kind");
  if (!kind || (*kind != "gromacs_topology" && *kind != "gromacs_itp"))
    return std::unexpected(TermsError{
        "reference_source.bonded_terms.kind must be gromacs_topology or gromacs_itp", false});
  const std::string* top_path = opt_string(&bonded, "path");
  const std::string* molecule = opt_string(&bonded, "molecule_type");
  // A missing path or molecule type becomes an empty string and is handed on, so the read and
  // parse calls below decide what happens to it.
  const std::string path_text = top_path ? *top_path : std::string();
  const std::string molecule_text = molecule ? *molecule : std::string();
  auto text = err_read_bonded_terms_path(cg_read_file_bytes(path_text), path_text);
  // The one place that sets `unread`. A wrong kind or a failed parse leaves it false, which the
  // readiness check treats as a real refusal.
  if (!text) return std::unexpected(TermsError{text.error().chain(), true});
  auto terms = cg_parse_molecule_bonded_terms(*text, molecule_text);
  if (!terms)
    return std::unexpected(TermsError{
        cg_error_bonded_terms_context(molecule_text, path_text) + ": " + terms.error(), false});
  return std::move(*terms);
}

}  // namespace

// Returns nullopt both when nothing is wrong and when there is too little to judge, so an empty
// answer does not promise that the run will succeed. The bonded terms are tested before the beads,
// and only the first refusal is returned.
std::optional<ReadinessRefusal> cg_ndx_reference_readiness(
    const JsonValue& request, const std::vector<std::vector<std::size_t>>& bead_atoms) {
  // The lookups are nested with no null test between them, so a request without reference_source
  // relies on cg_json_member accepting a null parent.
  const JsonValue* bonded =
      cg_json_member(cg_json_member(&request, "reference_source"), "bonded_terms");
  const JsonValue* trajectory = cg_json_member(&request, "trajectory_source");
  if (!bonded || !trajectory) return std::nullopt;
  auto terms = bonded_terms(*bonded);
  if (!terms) {
    // An unreadable file gives no verdict here. The run reads it again and reports the read error
    // itself.
    if (terms.error().unread) return std::nullopt;
    const std::string* path = opt_string(bonded, "path");
    return ReadinessRefusal{"bonded_terms_read", "kelm_cg.bonded_terms_invalid",
                            "reference_source.bonded_terms", path ? *path : std::string(),
                            terms.error().message};
  }
  // Copies the indices into the 64-bit element type that the bead check takes. The run does the
  // same when it fills the model, so both test the same kind of list.
  std::vector<std::vector<std::uint64_t>> beads;
  for (const auto& g : bead_atoms) beads.emplace_back(g.begin(), g.end());
  auto refused =
      cg_trajectory_bead_refusal(cg_trajectory_settings_from_request(*trajectory), beads);
  if (!refused) return std::nullopt;
  const std::string* ndx = opt_string(cg_json_member(&request, "mapping"), "ndx");
  return ReadinessRefusal{"ndx_mapping_read", "kelm_cg.ndx_mapping_invalid", "mapping.ndx",
                          ndx ? *ndx : std::string(), std::move(*refused)};
}

// Shared by the readiness check, the run's own bead check and the extraction context. Keeping one
// conversion means the beads are tested against the same settings that the extraction later
// receives.
MappedTrajectorySettings cg_trajectory_settings_from_request(const JsonValue& ts) {
  const std::string* p = opt_string(&ts, "path");
  return mapped_trajectory_settings(trajectory_extraction_options(ts), p ? *p : std::string());
}

// Input is checked before the first write. Once the output folder exists, an error return leaves
// it and whatever has been written in place. `start` is the caller's clock reading, so elapsed_ms
// also covers time spent before this call.
std::expected<JsonValue, std::string> cg_execute_ndx_reference(
    const JsonValue& request, std::chrono::steady_clock::time_point start,
    const CgNdxReferenceServices& services) {
  const JsonValue* trajectory_source = cg_json_member(&request, "trajectory_source");
  if (!trajectory_source)
    return std::unexpected(
        std::string("trajectory_source is required for reference-only NDX mapping"));
  const JsonValue* mapping_req = cg_json_member(&request, "mapping");
  const std::string* ndx_path = opt_string(mapping_req, "ndx");
  if (!ndx_path) return std::unexpected(std::string("mapping.mode=ndx requires mapping.ndx"));
  auto groups = sylo::io::cg_read_ndx_mapping(std::string_view(*ndx_path));
  if (!groups) return std::unexpected(groups.error().chain());
  const JsonValue* reference_source = cg_json_member(&request, "reference_source");
  const JsonValue* bonded = cg_json_member(reference_source, "bonded_terms");
  if (!bonded) return std::unexpected(std::string(kCgNdxReferenceNeedsBondedTerms));
  auto terms = bonded_terms(*bonded);
  if (!terms) return std::unexpected(terms.error().message);

  // The per-bead lists must stay the same length as bead_names, because the result loop reads
  // names, atoms, features and charges with one index.
  CgBeadMapping model;
  model.bead_names = groups->bead_names;
  for (const auto& g : groups->bead_atoms) model.bead_atoms.emplace_back(g.begin(), g.end());
  // Each bond is stored with the smaller index first, so members 7 and 3 give the connection (3,
  // 7). Members with fewer than two indices are skipped, which also protects the m[1] access.
  // Repeated bonds are kept.
  for (const auto& group : terms->bond_groups)
    for (const auto& m : group.members)
      if (m.size() >= 2) model.connections.emplace_back(std::min(m[0], m[1]), std::max(m[0], m[1]));
  // The NDX groups supply names and atoms only, so each bead gets the same feature tag here and a
  // formal charge of zero below.
  model.bead_features.assign(model.bead_names.size(), {"gromacs_ndx_mapping"});
  model.bead_charges.assign(model.bead_names.size(), 0);

  // Output names stay inside the output directory; checked before anything is written.
  const std::string* name_p = opt_string(&request, "name");
  const std::string name = name_p ? *name_p : std::string();
  const JsonValue* output = cg_json_member(&request, "output");
  const std::string* out_dir_p = opt_string(output, "out_dir");
  const std::string out_dir = out_dir_p ? *out_dir_p : std::string(".");
  const std::string* mapped_p = opt_string(output, "mapped_trajectory");
  if (auto inside = cg_check_inside_out_dir("name", name); !inside)
    return std::unexpected(inside.error());
  if (mapped_p)
    if (auto inside = cg_check_inside_out_dir("output.mapped_trajectory", *mapped_p); !inside)
      return std::unexpected(inside.error());
  // A std::string can hold a NUL byte, but system path calls stop at the first one. The file
  // opened would then differ from the name that was checked.
  if (out_dir.find('\0') != std::string::npos || name.find('\0') != std::string::npos ||
      (mapped_p && mapped_p->find('\0') != std::string::npos))
    return std::unexpected(std::string("output paths must not contain a NUL byte"));
  // Beads past the trajectory's target atoms would fail the extraction:
  // refused before the output folder is made.
  if (auto refused = cg_trajectory_bead_refusal(
          cg_trajectory_settings_from_request(*trajectory_source), model.bead_atoms))
    return std::unexpected(std::move(*refused));

  std::error_code ec;
  // A folder that already exists is not an error. The error_code overload reports failure through
  // `ec` instead of throwing.
  fs::create_directories(out_dir, ec);
  if (ec) return std::unexpected(ec.message());

  CgArtifactList artifacts;
  if (opt_bool(output, "write_mapping_json").value_or(false)) {
    if (!services.render_mapping)
      return std::unexpected(std::string("mapping document renderer is not available"));
    auto doc = services.render_mapping(request, model);
    if (!doc) return std::unexpected(doc.error());
    // With out_dir "out" and name "popc" this gives out/popc_martini_mapping.json.
    const std::string path = (fs::path(out_dir) / (name + "_martini_mapping.json")).string();
    if (auto w = structure::write_file_atomic(path, common::json_write_pretty(*doc) + "\n"); !w)
      return std::unexpected(structure::fmt_structure_error(w.error()));
    artifacts.emplace_back(path, "martini_mapping_json");
  }

  CgReferenceExtraction ctx;
  ctx.label = "aa_trajectory_ndx";
  ctx.trajectory = cg_trajectory_settings_from_request(*trajectory_source);
  ctx.trajectory_source = *trajectory_source;
  ctx.name = name;
  ctx.out_dir = out_dir;
  // The model is copied, since the beads and connections of the result are built from it after the
  // extraction.
  ctx.mapping = model;
  // Without metrics the context gets an empty array, so the service still sees a list. A missing
  // transform, by contrast, leaves that field at its default.
  if (const JsonValue* m = cg_json_member(reference_source, "metrics"))
    ctx.metrics = *m;
  else
    ctx.metrics = JsonValue(JsonArray{});
  // The requested file name is joined to out_dir. Without one, name "popc" gives popc_cg.xtc in
  // that folder.
  ctx.mapped_trajectory = (fs::path(out_dir) / (mapped_p ? *mapped_p : name + "_cg.xtc")).string();
  ctx.bonded_terms = *terms;
  if (const JsonValue* t = cg_json_member(reference_source, "transform")) ctx.transform = *t;
  // Services are tested just before use, so a caller that leaves one unset gets an error message
  // instead of a failed call. The fitting service is only needed when optimization is enabled.
  if (!services.extract_reference)
    return std::unexpected(std::string("reference extraction is not available"));
  auto extracted = services.extract_reference(ctx);
  if (!extracted) return std::unexpected(extracted.error());
  JsonValue reference = cg_reference_result_from_outcome(extracted->outcome);
  // Added before fitting and statistics, so both are handed a list that already holds the
  // extraction's files.
  for (const auto& a : extracted->outcome.artifacts) artifacts.push_back(a);

  const JsonValue* optimization = cg_json_member(&request, "optimization");
  // Stays empty when fitting is off. The summary, the warnings and the result's optimization entry
  // all depend on whether it holds a value.
  std::optional<JsonValue> fitted;
  if (opt_bool(optimization, "enabled").value_or(false)) {
    if (!services.run_fitting)
      return std::unexpected(std::string("fitting stage is not available"));
    auto f = services.run_fitting(request, *extracted, out_dir, artifacts);
    if (!f) return std::unexpected(f.error());
    fitted = std::move(*f);
  }
  if (!services.write_bonded_stats)
    return std::unexpected(std::string("bonded statistics writer is not available"));
  // Runs with or without fitting, and after it, so a failed write here fails the run even though
  // the fit succeeded.
  if (auto w = services.write_bonded_stats(name, out_dir, artifacts, *extracted); !w)
    return std::unexpected(w.error());

  JsonArray optimized_terms;
  if (fitted) optimized_terms = cg_agent_optimized_terms(optimization);
  const std::vector<JsonValue> warnings = cg_agent_fit_warnings(fitted ? &*fitted : nullptr);
  const std::string* mode = opt_string(mapping_req, "mode");
  JsonObject summary{{"input_mode", JsonValue(cg_agent_source_kind_label(request))},
                     {"mapping_mode", JsonValue(mode ? *mode : std::string())},
                     {"cg_bead_count", JsonValue(std::uint64_t{model.bead_names.size()})},
                     {"optimized_terms", JsonValue(std::move(optimized_terms))}};
  if (fitted)
    if (const std::string* src = opt_string(optimization, "source"))
      summary.emplace_back("optimization_source", *src);

  JsonArray beads, connections, artifact_list;
  for (std::size_t k = 0; k < model.bead_names.size(); ++k) {
    JsonArray atoms, features;
    for (auto a : model.bead_atoms[k]) atoms.emplace_back(a);
    for (const auto& f : model.bead_features[k]) features.emplace_back(f);
    beads.push_back(JsonValue(JsonObject{{"index", JsonValue(std::uint64_t{k})},
                                         {"name", JsonValue(model.bead_names[k])},
                                         {"atom_indices", JsonValue(std::move(atoms))},
                                         {"features", JsonValue(std::move(features))},
                                         {"formal_charge", JsonValue(model.bead_charges[k])}}));
  }
  for (auto [a, b] : model.connections)
    connections.push_back(JsonValue(JsonArray{JsonValue(a), JsonValue(b)}));
  // Holds one path per kind: if two artifacts share a kind, the later one wins here while the
  // artifacts array keeps both. The map also puts the kinds of artifact_paths in sorted order.
  std::map<std::string, std::string> by_kind;
  for (const auto& [path, kind] : artifacts) {
    artifact_list.push_back(artifact(path, kind));
    by_kind[kind] = path;
  }
  JsonObject paths;
  for (const auto& [kind, path] : by_kind) paths.emplace_back(kind, JsonValue(path));

  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Whole seconds and the remaining nanoseconds are converted separately, and the fraction is cut
  // off: 2.3456789 s gives 2 * 1000 + 345 = 2345 ms.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  const std::uint64_t elapsed_ms = static_cast<std::uint64_t>(secs.count()) * 1000 +
                                   static_cast<std::uint64_t>(nanos.count()) / 1000000;

  // Reached only on success, since earlier failures returned an error string. That is why status
  // and exit_code are constants.
  JsonObject result{{"schema_version", JsonValue("kelm-cg.agent.v1")},
                    {"status", JsonValue("ok")},
                    {"exit_code", JsonValue(0)},
                    {"name", JsonValue(name)},
                    {"summary", JsonValue(std::move(summary))},
                    {"bead_count", JsonValue(std::uint64_t{model.bead_names.size()})},
                    {"beads", JsonValue(std::move(beads))},
                    {"connections", JsonValue(std::move(connections))},
                    {"warnings", JsonValue(JsonArray(warnings.begin(), warnings.end()))},
                    {"artifacts", JsonValue(std::move(artifact_list))},
                    {"artifact_paths", JsonValue(std::move(paths))},
                    {"reference", std::move(reference)}};
  // Moved out last, after the warnings have read it. Without a fit the key is left out entirely,
  // not set to null.
  if (fitted) result.emplace_back("optimization", std::move(*fitted));
  result.emplace_back("elapsed_ms", JsonValue(elapsed_ms));
  return JsonValue(std::move(result));
}

}  // namespace kelm::cg
