/*
 * Builds a readiness report for a request by opening its inputs and recording what was found, so
 * several problems can appear in one answer. cg_source_readiness_checks drives the work and hands
 * one ReadinessLists to the helpers, which append JSON objects to its checks, warnings and errors.
 * The source is examined first, because it yields the coordinate atom count that the NDX range
 * check needs later. A finding does not stop the report: an unreadable file leaves its count
 * empty, and the steps that need that count are skipped. The lists are moved into the returned
 * object at the very end, next to a summary of how the request was read.
 */
#include "kelm/cg/source/readiness.hpp"

#include <filesystem>

#include "kelm/cg/base/messages.hpp"
#include "kelm/cg/forcefield/forcefield.hpp"
#include "kelm/cg/source/bonds.hpp"
#include "kelm/cg/source/handoff.hpp"
#include "kelm/cg/source/ndx_map.hpp"
#include "kelm/common/child_process.hpp"
#include "kelm/structure/amber.hpp"
#include "kelm/structure/dispatch.hpp"
#include "kelm/structure/projection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/core/file_read.hpp"
#include "sylo/io/ndx_mapping.hpp"

namespace kelm::cg {

namespace fs = std::filesystem;
using common::JsonArray;
using common::JsonObject;
using common::JsonValue;

namespace {

// A member of another JSON type is treated like an absent one, so a number under "path" reads as
// not declared. Callers pass a null obj when a whole section is missing from the request.
std::optional<std::string> text(const JsonValue* obj, std::string_view key) {
  if (const JsonValue* v = cg_json_member(obj, key))
    if (const auto* s = std::get_if<std::string>(&v->storage())) return *s;
  return std::nullopt;
}

// Only a JSON true counts. A missing member, a null, the number 1 or the string "true" all give
// false.
bool flag(const JsonValue* obj, std::string_view key) {
  const JsonValue* v = cg_json_member(obj, key);
  const auto* b = v ? std::get_if<bool>(&v->storage()) : nullptr;
  return b && *b;
}

// Keeps the key in the report with a JSON null when there is no value, so readers of the report
// find the same keys either way.
JsonValue text_or_null(const std::optional<std::string>& s) {
  return s ? JsonValue(*s) : JsonValue{};
}

// Whether the run's whole-file read of an existing `path` stops at the file
// itself: it cannot be opened, is no regular file (a FIFO, device, directory
// or socket) or is above the whole-file limit. A missing file is the
// existence check's to report.
bool whole_file_refused(const std::string& path) {
  // The error_code overload keeps a failing status query from throwing; the failure then shows in
  // the returned status.
  std::error_code ec;
  if (!fs::exists(fs::status(path, ec))) return false;
  auto f = sylo::core::open_regular_file(path);
  // The limit is inclusive: a file of exactly kWholeFileReadLimit bytes is accepted, and one byte
  // more is refused.
  return !f || f->size() > sylo::core::kWholeFileReadLimit;
}

// An input the run would refuse: a check named `name` and an error, both
// carrying the run's own message.
void input_refused(std::string_view name, std::string_view code, const std::string& field,
                   const std::string& path, const std::string& message, ReadinessLists& lists) {
  // The objects built in this file list their keys in alphabetical order; put a new key in its
  // sorted place.
  lists.checks.emplace_back(JsonObject{{"field", JsonValue(field)},
                                       {"message", JsonValue(message)},
                                       {"name", JsonValue(name)},
                                       {"path", JsonValue(path)},
                                       {"status", JsonValue("error")}});
  lists.errors.emplace_back(JsonObject{{"code", JsonValue(code)},
                                       {"field", JsonValue(field)},
                                       {"message", JsonValue(message)},
                                       {"path", JsonValue(path)}});
}

// Values of source.kind for which template_match_preconditions reports "available". The comparison
// is exact, including case.
constexpr std::string_view kTemplateKinds[] = {"structure",
                                               "source_manifest",
                                               "coordinates_topology",
                                               "coordinates_topology_charge_manifest",
                                               "polymer_pack_manifest",
                                               "polymer_build_manifest"};

}  // namespace

// Appends one check in either case and an error only when the path is missing. It tests existence
// alone, so a directory passes here and has to be caught by a later read. Callers hand in an empty
// path when a required member is absent, which turns the omission into a reported error.
void cg_check_input_file_exists(const std::string& field, const std::string& path,
                                ReadinessLists& lists) {
  std::error_code ec;
  // A JSON string may contain a NUL, and a system call would stop reading the path there: "a.gro",
  // NUL, "x" would be tested as "a.gro". Such paths are therefore counted as missing before the
  // file system is asked.
  const bool exists =
      path.find('\0') == std::string::npos && !path.empty() && fs::exists(fs::status(path, ec));
  lists.checks.emplace_back(JsonObject{{"field", JsonValue(field)},
                                       {"name", JsonValue("file_exists")},
                                       {"path", JsonValue(path)},
                                       {"status", JsonValue(exists ? "ok" : "error")}});
  if (!exists)
    lists.errors.emplace_back(JsonObject{{"code", JsonValue("kelm_cg.source_missing")},
                                         {"field", JsonValue(field)},
                                         {"message", JsonValue(field + " does not exist")},
                                         {"path", JsonValue(path)}});
}

// Evaluates the declared selection against the structure at evaluation_path and reports how far it
// got. Without an expression the status is "not_declared"; with no readable structure it is
// "not_available" plus a warning; a bad expression or an empty result is an error.
// coordinate_atoms is used only for the closing count comparison and may be empty.
void cg_check_target_selection(const JsonValue& source,
                               const std::optional<std::string>& evaluation_path,
                               std::optional<std::uint64_t> coordinate_atoms,
                               ReadinessLists& lists) {
  auto expr = text(&source, "selection");
  // "selection" takes precedence; "target_selection" is read only when the first is absent or not
  // a string.
  if (!expr) expr = text(&source, "target_selection");
  if (!expr) {
    lists.checks.emplace_back(JsonObject{{"name", JsonValue("target_selection_declared")},
                                         {"status", JsonValue("not_declared")}});
    return;
  }
  lists.checks.emplace_back(JsonObject{{"name", JsonValue("target_selection_declared")},
                                       {"status", JsonValue("declared")},
                                       {"target_selection", JsonValue(*expr)}});
  // Used where the expression could not be judged at all. That says nothing against the expression
  // itself, so it goes to the warnings and leaves the error list alone.
  auto unavailable = [&](std::string message) {
    lists.warnings.emplace_back(
        JsonObject{{"code", JsonValue("kelm_cg.selection_validation_unavailable")},
                   {"message", JsonValue(std::move(message))}});
    lists.checks.emplace_back(JsonObject{{"name", JsonValue("target_selection_selects_atoms")},
                                         {"status", JsonValue("not_available")},
                                         {"target_selection", JsonValue(*expr)}});
  };
  if (!evaluation_path) {
    unavailable(
        "source.target_selection was declared but no readable topology path was available for "
        "selection "
        "evaluation");
    return;
  }
  const auto format = text(&source, "topology_format");
  // The string_view handed over points into format, so format has to stay alive for the whole
  // call.
  auto system = structure::system_from_structure_file(
      *evaluation_path, format ? std::optional<std::string_view>(*format) : std::nullopt);
  if (!system) {
    unavailable("failed to read topology for source.target_selection: " +
                system.error().to_string());
    return;
  }
  // From here on the structure is known to be readable, so a failure is the fault of the
  // expression and is recorded as an error, unlike the read failure above.
  auto selected = sylo::core::system_select(*system, *expr);
  if (!selected) {
    lists.errors.emplace_back(JsonObject{{"code", JsonValue("kelm_cg.selection_invalid")},
                                         {"message", JsonValue(selected.error().to_string())},
                                         {"target_selection", JsonValue(*expr)}});
    lists.checks.emplace_back(JsonObject{{"name", JsonValue("target_selection_selects_atoms")},
                                         {"status", JsonValue("error")},
                                         {"target_selection", JsonValue(*expr)}});
    return;
  }
  // A valid expression that matches nothing still fails: n = 0 gives status "error" and a
  // selection_empty error, while n = 1 is already "ok".
  const std::uint64_t n = selected->size();
  lists.checks.emplace_back(JsonObject{{"name", JsonValue("target_selection_selects_atoms")},
                                       {"selected_atoms", JsonValue(n)},
                                       {"status", JsonValue(n > 0 ? "ok" : "error")},
                                       {"target_selection", JsonValue(*expr)}});
  if (n == 0)
    lists.errors.emplace_back(
        JsonObject{{"code", JsonValue("kelm_cg.selection_empty")},
                   {"message", JsonValue("source.target_selection selected no atoms")},
                   {"target_selection", JsonValue(*expr)}});
  // This is context for the selection result only. With 5000 topology atoms and 4998 coordinate
  // atoms the check says "warning" and no error is added here; cg_check_source_manifest raises the
  // mismatch error itself when it has both counts.
  if (coordinate_atoms) {
    const std::uint64_t topology_atoms = system->n_atoms();
    lists.checks.emplace_back(
        JsonObject{{"coordinate_atoms", JsonValue(*coordinate_atoms)},
                   {"name", JsonValue("selection_topology_atom_count_context")},
                   {"status", JsonValue(topology_atoms == *coordinate_atoms ? "ok" : "warning")},
                   {"topology_atoms", JsonValue(topology_atoms)}});
  }
}

// Resolves the source's files, checks that they exist, counts their atoms, compares the counts and
// then checks the selection. aa_atom_count is filled only if it arrives empty. coordinate_count
// may be null; otherwise it is overwritten, and is left empty when the coordinates could not be
// read.
void cg_check_source_manifest(const JsonValue& source, ReadinessLists& lists,
                              std::optional<std::uint64_t>& aa_atom_count,
                              std::optional<std::uint64_t>* coordinate_count) {
  const auto manifest_path = text(&source, "path");
  std::optional<JsonValue> manifest;
  if (manifest_path) {
    std::error_code ec;
    // A manifest that does not exist is passed over here, because the existence check on
    // source.path further down reports it. Parsing comes first since the artifact paths below may
    // come from the manifest.
    if (fs::exists(fs::status(*manifest_path, ec))) {
      if (auto doc = cg_read_json_file(*manifest_path)) {
        manifest = std::move(*doc);
        lists.checks.emplace_back(JsonObject{{"name", JsonValue("source_manifest_parse")},
                                             {"path", JsonValue(*manifest_path)},
                                             {"status", JsonValue("ok")}});
      } else {
        // After a parse failure the function carries on with manifest empty, so only paths written
        // directly in the source are found.
        lists.errors.emplace_back(
            JsonObject{{"code", JsonValue("kelm_cg.source_manifest_parse_failed")},
                       {"message", JsonValue("source.path exists but is not readable JSON")},
                       {"path", JsonValue(*manifest_path)}});
      }
    }
  }
  // Paths are resolved against the manifest's directory as the run
  // resolves them, so the check reads the files the run will read.
  auto locate = [&](std::string_view key, bool from_manifest) -> std::optional<std::string> {
    // A path given in the source wins over the manifest's artifact of the same key. Both kinds
    // then pass through the same resolution against manifest_path.
    auto p = text(&source, key);
    if (!p && from_manifest && manifest) p = cg_manifest_artifact_path(*manifest, key);
    if (p) p = cg_resolve_manifest_relative_path(manifest_path, *p);
    return p;
  };
  const auto coordinates = locate("coordinates", true);
  const auto topology = locate("topology", true);
  const auto charge_manifest = locate("charge_manifest", true);
  // The manifest is not consulted for the trajectory, so it counts only when the source names it
  // itself.
  const auto trajectory = locate("trajectory", false);
  // Only declared paths are tested. A source without a topology, for instance, gets no
  // source.topology check and no error for it from this block.
  if (manifest_path) cg_check_input_file_exists("source.path", *manifest_path, lists);
  if (coordinates) cg_check_input_file_exists("source.coordinates", *coordinates, lists);
  if (topology) cg_check_input_file_exists("source.topology", *topology, lists);
  if (charge_manifest)
    cg_check_input_file_exists("source.charge_manifest", *charge_manifest, lists);
  if (trajectory) cg_check_input_file_exists("source.trajectory", *trajectory, lists);

  std::optional<std::uint64_t> coordinate_atoms, topology_atoms;
  if (coordinates) {
    structure::StructureReadOptions opts;
    opts.format = text(&source, "format");
    // The file is read in full to count its atoms. An existence check that failed above does not
    // prevent this attempt, so a missing file yields both the source_missing error and a count
    // warning.
    auto read = structure::structure_read_file(*coordinates, opts);
    if (read) {
      coordinate_atoms = read->atoms.size();
      lists.checks.emplace_back(JsonObject{{"atom_count", JsonValue(*coordinate_atoms)},
                                           {"name", JsonValue("coordinate_atom_count")},
                                           {"path", JsonValue(*coordinates)},
                                           {"status", JsonValue("ok")}});
    } else {
      // A failed read leaves coordinate_atoms empty, which skips the count comparison here and the
      // NDX range check in the caller. The failure alone is a warning; it becomes an error only if
      // whole_file_refused blames the file itself.
      lists.warnings.emplace_back(
          JsonObject{{"code", JsonValue("kelm_cg.coordinate_atom_count_unavailable")},
                     {"message", JsonValue(read.error().to_string())},
                     {"path", JsonValue(*coordinates)}});
      // Every source road reads these coordinates whole and stops here too.
      if (whole_file_refused(*coordinates))
        input_refused("file_readable", "kelm_cg.source_unreadable", "source.coordinates",
                      *coordinates, cg_err_source_coordinates(read.error().to_string()), lists);
    }
  }
  if (topology) {
    // The empty error is only a starting value; both branches below assign count before it is
    // read.
    std::expected<std::uint64_t, std::string> count = std::unexpected(std::string());
    // A path recognised as prmtop goes to its own reader, and topology_format is not looked at on
    // that branch. The atom count is then the number of atom names in the file.
    if (structure::structure_is_prmtop_path(*topology)) {
      auto prm = structure::structure_read_prmtop(*topology);
      count = prm ? std::expected<std::uint64_t, std::string>(prm->atom_names.size())
                  : std::unexpected(prm.error().to_string());
    } else {
      structure::StructureReadOptions opts;
      opts.format = text(&source, "topology_format");
      auto read = structure::structure_read_file(*topology, opts);
      count = read ? std::expected<std::uint64_t, std::string>(read->atoms.size())
                   : std::unexpected(read.error().to_string());
    }
    if (count) {
      topology_atoms = *count;
      lists.checks.emplace_back(JsonObject{{"atom_count", JsonValue(*count)},
                                           {"name", JsonValue("topology_atom_count")},
                                           {"path", JsonValue(*topology)},
                                           {"status", JsonValue("ok")}});
    } else {
      lists.warnings.emplace_back(
          JsonObject{{"code", JsonValue("kelm_cg.topology_atom_count_unavailable")},
                     {"message", JsonValue(count.error())},
                     {"path", JsonValue(*topology)}});
    }
  }
  // The coordinate count is preferred, and the topology count stands in when the coordinates gave
  // none.
  if (!aa_atom_count) aa_atom_count = coordinate_atoms ? coordinate_atoms : topology_atoms;
  // Passed out separately because aa_atom_count may have come from the topology, while the NDX
  // bound must be held to the coordinates.
  if (coordinate_count) *coordinate_count = coordinate_atoms;
  // Needs both counts, so one unreadable file means no comparison at all. With 1200 coordinate
  // atoms and 1198 topology atoms the check is "error" and an atom_count_mismatch error carries
  // both numbers.
  if (coordinate_atoms && topology_atoms) {
    const bool same = *coordinate_atoms == *topology_atoms;
    lists.checks.emplace_back(
        JsonObject{{"coordinate_atoms", JsonValue(*coordinate_atoms)},
                   {"name", JsonValue("coordinate_topology_atom_count_match")},
                   {"status", JsonValue(same ? "ok" : "error")},
                   {"topology_atoms", JsonValue(*topology_atoms)}});
    if (!same)
      lists.errors.emplace_back(
          JsonObject{{"code", JsonValue("kelm_cg.atom_count_mismatch")},
                     {"coordinate_atoms", JsonValue(*coordinate_atoms)},
                     {"message", JsonValue("source coordinate and topology atom counts differ")},
                     {"topology_atoms", JsonValue(*topology_atoms)}});
  }
  // The selection is evaluated on the topology when one is declared and on the coordinates
  // otherwise; with neither, it is reported as not available.
  cg_check_target_selection(source, topology ? topology : coordinates, coordinate_atoms, lists);
  const std::string kind = text(&source, "kind").value_or("");
  bool available = false;
  for (std::string_view k : kTemplateKinds) available = available || kind == k;
  // Purely informative: "not_available" adds neither a warning nor an error.
  lists.checks.emplace_back(JsonObject{
      {"message",
       JsonValue(
           "template mode can replay kelm-cg.mapping_template.v1 files against source residue atom "
           "names; auto mode emits a reusable generated template")},
      {"name", JsonValue("template_match_preconditions")},
      {"status", JsonValue(available ? "available" : "not_available")}});
}

namespace {

// The NDX file of an NDX mapping, read as the run reads it. A source run
// also holds its beads to the atoms of its coordinates; a selection
// changes that count, so the bound is checked only without one. What a
// reference-only run refuses next is `ndx_reference`'s to find.
void check_ndx_mapping(const JsonValue& request, const std::string& path,
                       std::optional<std::uint64_t> source_atoms,
                       const NdxReferenceCheck& ndx_reference, ReadinessLists& lists) {
  std::error_code ec;
  // Returns silently for a missing file because the caller has already run the existence check on
  // mapping.ndx, and a second error would only repeat it.
  if (path.find('\0') != std::string::npos || !fs::exists(fs::status(path, ec))) return;
  auto groups = sylo::io::cg_read_ndx_mapping(std::string_view(path));
  const auto refused = [&](const std::string& message) {
    input_refused("ndx_mapping_read", "kelm_cg.ndx_mapping_invalid", "mapping.ndx", path, message,
                  lists);
  };
  // Reports the whole error chain and stops, since the checks below all work on the parsed groups.
  if (!groups) return refused(groups.error().chain());
  const JsonValue* source = cg_json_member(&request, "source");
  // The reference-only run (no source, no SMILES) maps with the bonded terms.
  const bool reference_only = !source && !cg_json_member(&request, "smiles") &&
                              !cg_json_member(&request, "repeat_smiles") &&
                              cg_json_member(&request, "trajectory_source");
  // Only the presence of bonded_terms matters at this point; its path is tested by
  // cg_source_readiness_checks.
  const bool bonded =
      cg_json_member(cg_json_member(&request, "reference_source"), "bonded_terms") != nullptr;
  if (reference_only && bonded) {
    // The callback may be empty, in which case nothing further is checked for this kind of
    // request. When it is set, it gets the parsed bead atoms and returns a finding only if there
    // is something to refuse.
    if (ndx_reference)
      if (auto r = ndx_reference(request, groups->bead_atoms))
        input_refused(r->name, r->code, r->field, r->path, r->message, lists);
    return;
  }
  // A reference-only request without bonded terms cannot proceed, so the same message goes into a
  // failed check and an error. The field names the missing member, and no path is given because
  // there is none to show.
  if (reference_only) {
    const std::string message(kCgNdxReferenceNeedsBondedTerms);
    lists.checks.emplace_back(JsonObject{{"field", JsonValue("reference_source.bonded_terms")},
                                         {"message", JsonValue(message)},
                                         {"name", JsonValue("ndx_reference_bonded_terms")},
                                         {"status", JsonValue("error")}});
    lists.errors.emplace_back(JsonObject{{"code", JsonValue("kelm_cg.bonded_terms_missing")},
                                         {"field", JsonValue("reference_source.bonded_terms")},
                                         {"message", JsonValue(message)}});
    return;
  }
  // The range test needs a source and a known coordinate count. Here the mere presence of a
  // selection key is enough to skip it, whatever type its value has.
  if (!source || !source_atoms || cg_json_member(source, "selection") ||
      cg_json_member(source, "target_selection"))
    return;
  if (auto in_range = cg_ndx_check_atom_range(*groups, *source_atoms); !in_range)
    refused(in_range.error());
}

}  // namespace

// Used for the report's optimized_terms when the request has no optimization.target_terms.
std::vector<std::string> cg_default_optimized_terms() { return {"bonds", "angles", "dihedrals"}; }

// Runs the checks section by section and returns an object with checks, errors, summary and
// warnings. Sections absent from the request are skipped, apart from the bonded statistics check
// and the summary, which are produced regardless. ndx_reference is passed on to check_ndx_mapping
// and may be empty.
JsonValue cg_source_readiness_checks(const JsonValue& request,
                                     const NdxReferenceCheck& ndx_reference) {
  ReadinessLists lists;
  std::optional<std::uint64_t> aa_atom_count, coordinate_atoms;
  const JsonValue* source = cg_json_member(&request, "source");
  // Must precede the mapping block, which hands coordinate_atoms to the NDX check. Without a
  // source both counts stay empty.
  if (source) cg_check_source_manifest(*source, lists, aa_atom_count, &coordinate_atoms);

  const JsonValue* mapping = cg_json_member(&request, "mapping");
  const JsonValue* trajectory = cg_json_member(&request, "trajectory_source");
  const JsonValue* reference = cg_json_member(&request, "reference_source");
  // The existence of a declared NDX file is checked in any mapping mode, but its content is read
  // only when the mode is "ndx".
  if (auto ndx = text(mapping, "ndx")) {
    cg_check_input_file_exists("mapping.ndx", *ndx, lists);
    if (text(mapping, "mode") == "ndx")
      check_ndx_mapping(request, *ndx, coordinate_atoms, ndx_reference, lists);
  }
  // The path is mandatory once trajectory_source is present: leaving it out passes an empty
  // string, which fails the existence check. The topology is optional and tested only if given.
  // bonded_terms and precomputed below treat their paths as mandatory in the same way.
  if (trajectory) {
    cg_check_input_file_exists("trajectory_source.path", text(trajectory, "path").value_or(""),
                               lists);
    if (auto top = text(trajectory, "topology"))
      cg_check_input_file_exists("trajectory_source.topology", *top, lists);
  }
  if (const JsonValue* bonded = cg_json_member(reference, "bonded_terms"))
    cg_check_input_file_exists("reference_source.bonded_terms.path",
                               text(bonded, "path").value_or(""), lists);
  if (const JsonValue* pre = cg_json_member(reference, "precomputed"))
    cg_check_input_file_exists("reference_source.precomputed.target_set",
                               text(pre, "target_set").value_or(""), lists);

  // The check and the error repeat the requested kind, source and path, with null for those not
  // given, so the report shows what was looked for.
  if (const JsonValue* ff = cg_json_member(&request, "forcefield")) {
    const bool ok = is_forcefield_available(forcefield_request_from_value(*ff));
    const JsonValue kind = text_or_null(text(ff, "kind")), src = text_or_null(text(ff, "source")),
                    path = text_or_null(text(ff, "path"));
    lists.checks.emplace_back(JsonObject{{"field", JsonValue("forcefield")},
                                         {"kind", kind},
                                         {"name", JsonValue("forcefield_available")},
                                         {"path", path},
                                         {"source", src},
                                         {"status", JsonValue(ok ? "ok" : "error")}});
    if (!ok)
      lists.errors.emplace_back(
          JsonObject{{"code", JsonValue("kelm_cg.forcefield_missing")},
                     {"field", JsonValue("forcefield")},
                     {"kind", kind},
                     {"message", JsonValue("forcefield files are not available")},
                     {"path", path},
                     {"source", src}});
  }

  const JsonValue* optimization = cg_json_member(&request, "optimization");
  const bool optimizing = flag(optimization, "enabled");
  const auto opt_source = text(optimization, "source");
  const auto reference_kind = text(reference, "kind");
  // The executable is looked up when either the reference or an enabled optimization asks for xtb.
  // An empty optional compares unequal to "xtb", so absent members do not trigger it.
  if ((reference && reference_kind == "xtb") || (optimizing && opt_source == "xtb")) {
    const auto found = common::child_resolve_program("xtb", std::nullopt);
    lists.checks.emplace_back(JsonObject{{"name", JsonValue("xtb_executable")},
                                         {"path", text_or_null(found)},
                                         {"status", JsonValue(found ? "ok" : "missing")}});
    // A missing executable has the status "missing" and yields a warning, so it does not add to
    // the error list.
    if (!found)
      lists.warnings.emplace_back(JsonObject{
          {"code", JsonValue("kelm_cg.xtb_missing")},
          {"message", JsonValue("xTB was requested but no xtb executable was found on PATH")}});
  }
  if (optimizing) {
    const bool xtb = opt_source == "xtb";
    const JsonValue* evaluations = cg_json_member(optimization, "max_evaluations");
    // An estimate by category, not a measurement: source "xtb" is "high" and everything else
    // "medium". max_evaluations is copied as the request gave it, with 32 reported when it is
    // absent.
    lists.checks.emplace_back(JsonObject{
        {"cost_class", JsonValue(xtb ? "high" : "medium")},
        {"max_evaluations", evaluations ? *evaluations : JsonValue(std::uint64_t{32})},
        {"message",
         JsonValue(
             xtb ? "xTB optimization/MD plus parameter tuning can be minutes to hours depending on "
                   "system size"
                 : "AA trajectory bonded-stat tuning cost scales with trajectory frames and bead "
                   "count")},
        {"method", text_or_null(text(optimization, "method"))},
        {"name", JsonValue("optimization_runtime_estimate")},
        {"source", text_or_null(opt_source)},
        {"status", JsonValue("estimated")}});
  }
  // Tests what is declared, not whether it exists: a trajectory_source with a bad path still gives
  // "ok" here, while the existence check reports the path.
  const bool stats = trajectory || (source && text(source, "trajectory")) ||
                     (reference && (reference_kind == "xtb" || reference_kind == "precomputed"));
  lists.checks.emplace_back(
      JsonObject{{"message", JsonValue("bonded stats require trajectory_source, source.trajectory, "
                                       "xTB reference trajectory, or "
                                       "precomputed reference targets")},
                 {"name", JsonValue("bonded_stats_preconditions")},
                 {"status", JsonValue(stats ? "ok" : "not_available")}});

  // The first match wins, so a request with both a source and smiles is described by source.kind.
  // The trajectory mode also requires the mapping mode "ndx"; otherwise the SMILES members are
  // tried.
  std::string input_mode = "unknown";
  if (source)
    input_mode = text(source, "kind").value_or("");
  else if (trajectory && mapping && text(mapping, "mode") == "ndx")
    input_mode = "trajectory_ndx_reference";
  else if (cg_json_member(&request, "repeat_smiles"))
    input_mode = "repeat_smiles";
  else if (cg_json_member(&request, "smiles"))
    input_mode = "smiles";
  JsonArray terms;
  // An explicit target_terms replaces the defaults, even when it is an empty array. A value that
  // is not an array is shown as an empty list.
  if (const JsonValue* t = cg_json_member(optimization, "target_terms"))
    terms = t->is_array() ? std::get<JsonArray>(t->storage()) : JsonArray{};
  else
    for (auto& s : cg_default_optimized_terms()) terms.emplace_back(s);
  // The mapping mode tells two defaults apart: a mapping without a mode is "auto", while no
  // mapping at all is "small_molecule_auto".
  JsonValue summary(JsonObject{
      {"aa_atom_count", source && aa_atom_count ? JsonValue(*aa_atom_count) : JsonValue{}},
      {"input_mode", JsonValue(input_mode)},
      {"mapping_mode", JsonValue(mapping ? text(mapping, "mode").value_or("auto")
                                         : std::string("small_molecule_auto"))},
      {"optimization_source", optimizing ? text_or_null(opt_source) : JsonValue{}},
      {"optimized_terms", JsonValue(std::move(terms))},
  });
  // The lists are moved from here, so any further check has to be appended above this point.
  return JsonValue(JsonObject{{"checks", JsonValue(JsonArray(std::move(lists.checks)))},
                              {"errors", JsonValue(JsonArray(std::move(lists.errors)))},
                              {"summary", std::move(summary)},
                              {"warnings", JsonValue(JsonArray(std::move(lists.warnings)))}});
}

}  // namespace kelm::cg
