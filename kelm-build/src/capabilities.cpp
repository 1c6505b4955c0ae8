// The builder's fixed capabilities document.

#include "kelm/build/capabilities.hpp"

#include <initializer_list>

#include "kelm/common/json_record.hpp"
#include "json_view.hpp"
#include "kelm/build/agent.hpp"
#include "kelm/build/issues.hpp"
#include "kelm/build/source_checks.hpp"
#include "kelm/build/validate.hpp"

namespace kelm::build {

using kelm::common::json_sorted;
using kelm::common::JsonArray;
using kelm::common::JsonObject;

namespace {

// Words stay in the order written at the call; nothing is sorted or checked for duplicates.
JsonValue word_list(std::initializer_list<std::string_view> xs) {
  JsonArray a;
  for (auto x : xs) a.emplace_back(x);
  return JsonValue(std::move(a));
}

// The capabilities document uses this one list for declared_target_modes, executable_target_modes
// and supported_target_modes, so a mode added here is announced under all three keys. The
// inspection report takes its supported_target_modes from the bundle instead.
JsonValue target_modes() {
  return word_list({"linear_homopolymer", "linear_sequence_polymer", "block_copolymer",
                    "random_copolymer", "star_polymer", "branched_polymer", "polymer_graph"});
}

}  // namespace

// The keys are the four realization modes, which also appear in supported_realization_modes and
// realization_mode_map. Nothing links the three places, so a new mode has to be added to each by
// hand.
JsonValue build_conformation_semantics() {
  return JsonValue(
      JsonObject{{"aligned", JsonValue("extended_chain_rotated_to_requested_axis")},
                 {"ensemble", JsonValue("multiple_seeded_random_walk_members")},
                 {"extended", JsonValue("deterministic_collinear_end_to_end_initial_chain")},
                 {"random_walk", JsonValue("seeded_self_avoiding_noncollinear_initial_chain")}});
}

// n_repeat and total_units both stand for the total of final residues when terminals are taken
// into account, while middle_repeat_units covers just the repeat-token units. Only
// linear_homopolymer has an entry.
JsonValue build_target_count_semantics() {
  return JsonValue(JsonObject{
      {"linear_homopolymer",
       JsonValue(JsonObject{
           {"middle_repeat_units", JsonValue("repeat-token units after terminal expansion")},
           {"n_repeat", JsonValue("total_final_residues_when_terminal_aware")},
           {"terminal_units",
            JsonValue("explicit head/tail units added by terminal-aware source bundles")},
           {"total_units", JsonValue("alias_for_total_final_residues_when_terminal_aware")}})}});
}

// The strings describe build behaviour but are plain text that nothing here enforces, so a change
// in what the build writes has to be repeated here by hand.
JsonValue build_artifact_contract() {
  // Adjacent literals are joined with no separator, so the space at the end of a broken-off piece
  // matters: without it "recovery/debug " and "artifact" would run together.
  return JsonValue(JsonObject{
      {"built_solute_debug",
       JsonValue("*_built_solute.pdb may be staged during execution; treat it as a recovery/debug "
                 "artifact, not the final contract output")},
      {"coordinates",
       JsonValue("strict mode writes accepted coordinates after QC passes; salvage mode may emit "
                 "non-final coordinates with acceptance_state=salvaged")},
      {"forcefield_transfer_requirement",
       JsonValue("artifacts.forcefield_ref requires bundle.artifacts.forcefield_ref "
                 "to reference a transferable, non-placeholder .ffxml")},
      {"raw_coordinates",
       JsonValue("optional pre-relax snapshot when realization.relax is enabled")},
      {"topology_transfer_requirement",
       JsonValue("artifacts.topology auto-derives a .prmtop output; transferable source .prmtop "
                 "and validated ffxml "
                 "fallback take precedence when the training source is unreliable, otherwise "
                 "kelm-build emits a "
                 "synthetic UFF-like minimizer topology")}});
}

// Separates the selectors that change the molecule from the one that does not: leaving_atoms are
// removed first, attach_atom then forms the new bond, and anchor_atoms only give orientation.
JsonValue build_junction_selector_semantics() {
  return JsonValue(JsonObject{
      {"anchor_atoms",
       JsonValue("orientation hints near the junction; they do not create bonds by themselves")},
      {"attach_atom", JsonValue("retained atom on the unit that forms the new inter-unit bond")},
      {"leaving_atoms", JsonValue("atoms removed from the unit before the new bond is created")}});
}

// Takes no input and reads no bundle, so the content is the same on every call. The builder
// version and schema versions are literals that do not follow a change made elsewhere.
JsonValue build_agent_capabilities_document() {
  // Object keys are written in alphabetical order, so a new one belongs at its sorted place.
  // realization_mode_map reduces the four realization modes to the two in base_conformation_modes:
  // aligned becomes extended and ensemble becomes random_walk.
  JsonObject o{
      {"agent_contract",
       JsonValue(JsonObject{{"deterministic_seeded_output", JsonValue(true)},
                            {"machine_readable_errors", JsonValue(true)},
                            {"preferred_handoff", word_list({"build_manifest", "charge_manifest",
                                                             "topology", "topology_graph"})},
                            {"preflight_artifact_cache", JsonValue(true)},
                            {"streaming_events", JsonValue(true)}})},
      {"artifact_contract", build_artifact_contract()},
      {"artifact_outputs",
       word_list({"coordinates", "raw_coordinates", "build_manifest", "charge_manifest", "inpcrd",
                  "topology", "topology_graph", "ensemble_manifest", "forcefield_ref"})},
      {"base_conformation_modes", word_list({"extended", "random_walk"})},
      {"builder_version", JsonValue("0.4.29")},
      {"conformation_semantics", build_conformation_semantics()},
      {"declared_target_modes", target_modes()},
      {"default_validation_cache_mode", JsonValue("off")},
      {"default_validation_depth", JsonValue("deep")},
      {"executable_target_modes", target_modes()},
      {"junction_selector_semantics", build_junction_selector_semantics()},
      {"parameter_outputs", word_list({"forcefield_ref"})},
      {"realization_mode_map", JsonValue(JsonObject{{"aligned", JsonValue("extended")},
                                                    {"ensemble", JsonValue("random_walk")},
                                                    {"extended", JsonValue("extended")},
                                                    {"random_walk", JsonValue("random_walk")}})},
      {"schema_targets", word_list({"source_bundle", "request", "result", "event", "build_manifest",
                                    "charge_manifest", "topology_graph"})},
      {"schema_versions",
       JsonValue(JsonObject{{"build_manifest", JsonValue("kelm-build.manifest.v1")},
                            {"build_request", JsonValue("kelm-build.agent.v1")},
                            {"charge_manifest", JsonValue("kelm-build.charge-manifest.v1")},
                            {"source_bundle", JsonValue("polymer-param-source.bundle.v1")},
                            {"topology_graph", JsonValue("kelm-build.topology-graph.v5")}})},
      {"supported_qc_policies", word_list({"strict", "salvage"})},
      {"supported_realization_modes",
       word_list({"extended", "random_walk", "aligned", "ensemble"})},
      {"supported_tacticity_modes",
       word_list({"inherit", "training", "isotactic", "syndiotactic", "atactic"})},
      {"supported_target_modes", target_modes()},
      {"supported_termini_policies", word_list({"default", "source_default"})},
      {"supported_validation_cache_modes", word_list({"off", "record", "prefer", "require"})},
      {"supported_validation_depths", word_list({"shallow", "deep"})},
      {"supports_conformer_policy", JsonValue(true)},
      {"supports_motif_tokens", JsonValue(true)},
      {"supports_named_termini_tokens", JsonValue(true)},
      {"supports_port_cap_overrides", JsonValue(true)},
      {"supports_relax_modes", word_list({"graph_spring", "targeted_steric"})},
      {"target_count_semantics", build_target_count_semantics()},
      {"topology_graph_features",
       word_list({"atom_neighbors", "bonds", "angles", "dihedrals", "impropers", "exclusions",
                  "nonbonded_typing", "residue_connections", "branch_points",
                  "connection_definitions", "graph_node_ids", "graph_cycle_metadata",
                  "motif_instances", "open_ports", "port_policies", "applied_caps",
                  "conformer_edges", "alignment_paths", "relax_metadata"})},
      {"topology_outputs", word_list({"inpcrd", "prmtop"})}};
  return JsonValue(std::move(o));
}

}  // namespace kelm::build

// Source-bundle inspection ----------------------------------------------------------

namespace kelm::build {

namespace {

// Keeps the order of the input. An empty list gives an empty array, not null, so a report without
// warnings still has a warnings array.
JsonValue details(const std::vector<ErrorDetail>& ds) {
  JsonArray a;
  for (const auto& d : ds) a.push_back(build_error_detail_to_json(d));
  return JsonValue(std::move(a));
}

// Returns the member by value, so the report does not depend on the bundle's lifetime. A missing
// member becomes JSON null, which keeps the report's set of keys fixed; a reader therefore cannot
// tell an absent member from one stored as null.
JsonValue member_or_null(const JsonValue* o, std::string_view key) {
  const JsonValue* m = view::at(o, key);
  return m ? *m : JsonValue(nullptr);
}

// Collects member names and drops their values: a library with members A and B gives an array of
// those two names. A null pointer or a value that is not an object gives an empty array.
JsonValue keys_of(const JsonValue* o) {
  JsonArray a;
  // The members are viewed in place: the object must outlive the loop.
  static const JsonObject kNone;
  // The named empty object makes both arms of the conditional lvalues of the same type, so the
  // reference binds to the stored members; a temporary there would force a copy of the whole
  // object. The is_object test has to come first because std::get throws on any other alternative.
  const JsonObject& members = o && o->is_object() ? std::get<JsonObject>(o->storage()) : kNone;
  for (const auto& [k, _] : view::sorted_members(members)) a.emplace_back(k);
  return JsonValue(std::move(a));
}

}  // namespace

// Returns an exit code with a report that has one of two shapes. A bundle that cannot be loaded
// gives only errors and status; a loaded one gives the full set of keys, even when validation
// finds errors. Readers should look at status before they rely on other keys.
std::pair<int, JsonValue> build_agent_inspect_source_report(const std::string& path) {
  auto bundle = build_load_source_bundle(path);
  if (!bundle)
    return {kBuildExitRejected, JsonValue(JsonObject{{"errors", details({bundle.error()})},
                                                     {"status", JsonValue("error")}})};
  const JsonValue& b = *bundle;
  const auto issues = build_validate_unit_library(path, b);
  // Only errors decide this flag; warnings are reported but do not reject the bundle. It feeds
  // artifact_validation.valid, status and the exit code, so the three cannot disagree. Any
  // validation error makes valid false, whatever it concerns.
  const bool ok = issues.errors.empty();
  // These pointers lead into the loaded bundle, which stays alive until the function returns. A
  // section the bundle lacks shows up as null fields in the report, not as a failure.
  const JsonValue* caps = b.find("capabilities");
  const JsonValue* arts = b.find("artifacts");
  const JsonValue* ctx = b.find("training_context");
  // Most bundle fields are copied as they stand, so they show what the bundle claims.
  // topology_transfer_supported is instead worked out from the bundle by
  // build_source_topology_is_prmtop, while charge_transfer_supported is the bundle's own
  // statement.
  JsonObject report{
      {"artifact_contract", build_artifact_contract()},
      {"artifact_validation",
       JsonValue(JsonObject{{"checked", word_list({"source_coordinates", "source_topology_ref",
                                                   "source_charge_manifest", "forcefield_ref",
                                                   "junction_selectors"})},
                            {"valid", JsonValue(ok)}})},
      {"artifacts", JsonValue(JsonObject{
                        {"forcefield_ref", member_or_null(arts, "forcefield_ref")},
                        {"source_charge_manifest", member_or_null(arts, "source_charge_manifest")},
                        {"source_coordinates", member_or_null(arts, "source_coordinates")},
                        {"source_topology_ref", member_or_null(arts, "source_topology_ref")}})},
      {"bundle_id", member_or_null(&b, "bundle_id")},
      {"charge_transfer_supported", member_or_null(caps, "charge_transfer_supported")},
      {"conformation_semantics", build_conformation_semantics()},
      {"errors", details(issues.errors)},
      {"junction_selector_semantics", build_junction_selector_semantics()},
      {"motif_tokens", keys_of(b.find("motif_library"))},
      {"schema_version", member_or_null(&b, "schema_version")},
      {"sequence_token_support", json_sorted(member_or_null(caps, "sequence_token_support"))},
      {"status", JsonValue(ok ? "ok" : "error")},
      {"supported_conformation_modes", member_or_null(caps, "supported_conformation_modes")},
      {"supported_tacticity_modes", member_or_null(caps, "supported_tacticity_modes")},
      {"supported_target_modes", member_or_null(caps, "supported_target_modes")},
      {"supported_termini_policies", member_or_null(caps, "supported_termini_policies")},
      {"target_count_semantics", build_target_count_semantics()},
      {"topology_transfer_supported", JsonValue(build_source_topology_is_prmtop(b))},
      {"training_context",
       JsonValue(JsonObject{{"mode", member_or_null(ctx, "mode")},
                            {"notes", member_or_null(ctx, "notes")},
                            {"training_oligomer_n", member_or_null(ctx, "training_oligomer_n")}})},
      {"unit_tokens", keys_of(b.find("unit_library"))},
      {"warnings", details(issues.warnings)}};
  // A failed validation shares its exit code with a failed load, so only the report tells the two
  // apart.
  return {ok ? kBuildExitOk : kBuildExitRejected, JsonValue(std::move(report))};
}

}  // namespace kelm::build
