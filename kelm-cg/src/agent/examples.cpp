// The agent's example request, its example catalogue, the deep copy they
// share and the validation report.
#include <cmath>

#include "kelm/cg/agent/documents.hpp"
#include "kelm/cg/agent/gate.hpp"
#include "kelm/cg/agent/ndx_reference.hpp"
#include "kelm/cg/base/messages.hpp"
#include "kelm/cg/records/request.hpp"
#include "kelm/cg/source/readiness.hpp"
#include "kelm/common/json_record.hpp"
#include "../base/cg_helpers.hpp"

namespace kelm::cg {

using common::JsonArray;
using common::JsonObject;
using common::JsonValue;

namespace {

// An object with its keys in byte order.
JsonValue sorted_obj(JsonObject members) {
  // Callers may list or append members in whatever order suits them, since the sort happens here
  // as the object is closed. The helpers below lean on this: they append shared members after the
  // caller's own and leave the placing to this call.
  return common::json_sorted(JsonValue(std::move(members)));
}

using detail::texts;

// Taking std::uint64_t turns an int literal such as 64 or 8 into an unsigned integer before a
// JsonValue constructor is chosen, so counts stay integers while measures such as 10.0 are passed
// as doubles.
JsonValue count_value(std::uint64_t n) { return JsonValue(n); }

// The three members every catalogue entry carries, plus its own.
JsonValue entry(std::string_view name, std::string_view out_dir, JsonObject members) {
  // The members are appended without looking for an existing key, so a caller must not pass
  // schema_version, name or output itself. With mapping and repeat_smiles passed in, the finished
  // entry reads mapping, name, output, repeat_smiles, schema_version.
  members.emplace_back("schema_version", JsonValue(kCgAgentSchemaVersion));
  members.emplace_back("name", JsonValue(name));
  // The output object holds out_dir alone. An entry that needs more under output has to replace
  // this member afterwards, as the reference-only PAMAM entry does.
  members.emplace_back("output", sorted_obj({{"out_dir", JsonValue(out_dir)}}));
  return sorted_obj(std::move(members));
}

// The mapping of the polymer hand-off examples.
JsonValue polymer_handoff_mapping() {
  // Shared by the five PAA entries that start from a built chain or its manifests, so an edit here
  // changes all five. The plain paa_repeat_model entry spells out its own shorter mapping and is
  // not affected.
  return sorted_obj({{"mode", JsonValue("auto")},
                     {"repeat_unit_hint", JsonValue("PAA")},
                     {"strategy", JsonValue("polymer_residue_graph")},
                     {"terminal_aware", JsonValue(true)}});
}

// The external bonded-term reference of the G1 PAMAM examples.
JsonValue grouped_bonded_reference() {
  // The outer kind says where the reference comes from, the inner one what sort of file holds the
  // bonded terms. Both PAMAM entries use this object, so the path and molecule type stay the same
  // in the two.
  return sorted_obj({{"bonded_terms", sorted_obj({{"kind", JsonValue("gromacs_itp")},
                                                  {"molecule_type", JsonValue("MOL")},
                                                  {"path", JsonValue("G1_DATA/cg_model.itp")}})},
                     {"kind", JsonValue("external")}});
}

// Mapping by index file, with the file named under the same word as the mode. It shares the
// G1_DATA folder with the reference and the trajectories of the PAMAM entries.
JsonValue g1_ndx_mapping() {
  return sorted_obj({{"mode", JsonValue("ndx")}, {"ndx", JsonValue("G1_DATA/cg_map.ndx")}});
}

// Builds the optimization member of the two entries that switch tuning on. The source and the
// caller's extra members vary; the method, the fitting mode and the limit of 64 evaluations are
// common to both. The extra members must not repeat one of the five keys added here, because
// nothing checks for a duplicate.
JsonValue tuning(std::string_view source, JsonObject extra) {
  extra.emplace_back("enabled", JsonValue(true));
  extra.emplace_back("fitting_mode", JsonValue("distribution_fit"));
  extra.emplace_back("max_evaluations", count_value(64));
  extra.emplace_back("method", JsonValue("bayesian_optimization"));
  extra.emplace_back("source", JsonValue(source));
  return sorted_obj(std::move(extra));
}

}  // namespace

// Rebuilds the value from the leaves up, one call per nesting level, so the rule for doubles holds
// at any depth: [1.5, NaN] comes back as [1.5, null]. Arrays and objects keep their length and
// order, and keys are not sorted again, so a sorted input stays sorted.
JsonValue cg_json_value_copy(const JsonValue& value) {
  const auto& s = value.storage();
  // JSON has no spelling for NaN or infinity, so a double that is not finite becomes null here.
  // Dropping the element instead would shift array positions and lose keys.
  if (const auto* d = std::get_if<double>(&s))
    return std::isfinite(*d) ? JsonValue(*d) : JsonValue(nullptr);
  if (const auto* a = std::get_if<JsonArray>(&s)) {
    JsonArray out;
    out.reserve(a->size());
    for (const JsonValue& v : *a) out.push_back(cg_json_value_copy(v));
    return JsonValue(std::move(out));
  }
  // Keys are copied as they are, and a member whose value turns into null keeps its key, so a
  // reader can still see that the field was there.
  if (const auto* o = std::get_if<JsonObject>(&s)) {
    JsonObject out;
    out.reserve(o->size());
    for (const auto& [k, v] : *o) out.emplace_back(k, cg_json_value_copy(v));
    return JsonValue(std::move(out));
  }
  // What remains holds no children and is not a double, so the plain copy is already complete.
  return value;
}

// Each nested object is sorted on its own as it is built, and the outer call then orders the top
// level as name, optimization, output, schema_version, smiles. The optimization block is filled in
// but switched off by enabled, so it shows the fields without asking for a tuning run.
JsonValue cg_agent_example_request() {
  return sorted_obj({
      {"schema_version", JsonValue(kCgAgentSchemaVersion)},
      {"name", JsonValue("benzene")},
      {"smiles", JsonValue("c1ccccc1")},
      {"output",
       sorted_obj({{"out_dir", JsonValue("results/cg/benzene")},
                   {"write_mapping_json", JsonValue(true)},
                   {"write_topology_itp", JsonValue(true)},
                   {"write_topology_top", JsonValue(true)},
                   {"write_cg_pdb", JsonValue(true)},
                   {"write_bonded_parameter_map", JsonValue(true)},
                   {"exclusions", sorted_obj({{"mode", JsonValue("explicit_all_intra")}})},
                   {"dihedrals", sorted_obj({{"enabled", JsonValue(false)}})},
                   {"coordinates", sorted_obj({{"unwrap_polymer", JsonValue(true)}})}})},
      {"optimization", sorted_obj({{"enabled", JsonValue(false)},
                                   {"source", JsonValue("external_trajectory")},
                                   {"method", JsonValue("bayesian_optimization")},
                                   {"objective", JsonValue("bonded_parameter_parity")}})},
  });
}

// Each key names a way of using the agent, while the name inside the entry names the run. The
// entries are complete requests, built in full on every call; nothing is cached or shared between
// calls.
JsonValue cg_agent_example_catalogue() {
  JsonObject c;
  c.reserve(14);  // one per entry below; growing it trips a false -Warray-bounds in GCC 12
  c.emplace_back(
      "aa_trajectory_tuning",
      entry("benzene_traj_tuned", "cg/benzene_traj_tuned",
            {{"smiles", JsonValue("c1ccccc1")},
             {"optimization",
              tuning("aa_trajectory",
                     // Start values named as the run names the parameters of
                     // the mapped benzene's bonds.
                     {{"initial_parameters",
                       sorted_obj({{"bond_0_1_force", JsonValue(1250.0)},
                                   {"bond_0_1_length_nm", JsonValue(0.47)}})},
                      {"target_terms", texts({"constraints", "bonds", "angles", "dihedrals"})}})},
             {"trajectory_source", sorted_obj({{"kind", JsonValue("external")},
                                               {"path", JsonValue("benzene.xtc")},
                                               {"target_selection", JsonValue("resname BENZ")},
                                               {"topology", JsonValue("benzene.pdb")}})}}));
  // One PDB file serves as both coordinates and topology. Beyond its name and output folder, this
  // entry differs from the next only in the source kind and the added charge manifest.
  c.emplace_back(
      "coordinates_topology_charge_manifest_to_cg",
      entry(
          "paa_coordinates_topology_charge", "cg/paa_coordinates_topology_charge",
          {{"mapping", polymer_handoff_mapping()},
           {"source", sorted_obj({{"charge_manifest", JsonValue("paa_50mer_charge_manifest.json")},
                                  {"coordinates", JsonValue("paa_50mer.pdb")},
                                  {"format", JsonValue("pdb")},
                                  {"kind", JsonValue("coordinates_topology_charge_manifest")},
                                  {"topology", JsonValue("paa_50mer.pdb")},
                                  {"topology_format", JsonValue("pdb")}})}}));
  c.emplace_back("coordinates_topology_to_cg",
                 entry("paa_coordinates_topology", "cg/paa_coordinates_topology",
                       {{"mapping", polymer_handoff_mapping()},
                        {"source", sorted_obj({{"coordinates", JsonValue("paa_50mer.pdb")},
                                               {"format", JsonValue("pdb")},
                                               {"kind", JsonValue("coordinates_topology")},
                                               {"topology", JsonValue("paa_50mer.pdb")},
                                               {"topology_format", JsonValue("pdb")}})}}));
  {
    // Unlike the other PAMAM entry, this one has no source member: its trajectory and topology sit
    // under trajectory_source.
    JsonValue reference_only = entry(
        "pamam_g1_reference_only", "cg/pamam_g1_reference_only",
        {{"mapping", g1_ndx_mapping()},
         {"reference_source", grouped_bonded_reference()},
         {"trajectory_source", sorted_obj({{"kind", JsonValue("external")},
                                           {"path", JsonValue("G1_DATA/aa_traj.xtc")},
                                           {"topology", JsonValue("G1_DATA/aa_topol.tpr")}})}});
    // The helper has already written an output with out_dir alone, and passing a second output to
    // it would leave the key twice. The value is therefore replaced in place. The key does not
    // change, so the sorted order holds, but out_dir must be written again because the whole
    // object is overwritten.
    for (auto& [key, value] : std::get<JsonObject>(reference_only.storage()))
      if (key == "output")
        value = sorted_obj({{"mapped_trajectory", JsonValue("aa_mapped_cg.xtc")},
                            {"out_dir", JsonValue("cg/pamam_g1_reference_only")}});
    c.emplace_back("grouped_bonded_reference_only", std::move(reference_only));
  }
  c.emplace_back("paa_repeat_model",
                 entry("paa_repeat", "cg/paa_repeat",
                       {{"mapping", sorted_obj({{"mode", JsonValue("auto")},
                                                {"repeat_unit_hint", JsonValue("PAA")}})},
                        {"repeat_smiles", JsonValue("C(C(=O)O)")}}));
  c.emplace_back("pes_repeat_model",
                 entry("pes_repeat", "cg/pes_repeat",
                       {{"mapping", sorted_obj({{"mode", JsonValue("auto")},
                                                {"repeat_unit_hint", JsonValue("PES")}})},
                        {"repeat_smiles", JsonValue("O=S(=O)(c1ccc(Oc2ccc(*)cc2)cc1)")}}));
  c.emplace_back("polymer_build_manifest_to_cg",
                 entry("paa_50mer", "cg/paa_50mer",
                       {{"mapping", polymer_handoff_mapping()},
                        {"source", sorted_obj({{"kind", JsonValue("polymer_build_manifest")},
                                               {"path", JsonValue("paa_50mer.build.json")}})}}));
  c.emplace_back(
      "polymer_pack_manifest_to_cg",
      entry("paa_50mer_box", "cg/paa_50mer_box",
            {{"mapping", polymer_handoff_mapping()},
             {"source", sorted_obj({{"kind", JsonValue("polymer_pack_manifest")},
                                    {"path", JsonValue("polymer_pack_manifest.json")}})}}));
  // Reuses the example request, so the two cannot drift apart. It bypasses the entry helper
  // because the request already carries its own schema_version, name and output; its out_dir
  // begins with results/cg/, not cg/.
  c.emplace_back("smiles_small_molecule", cg_json_value_copy(cg_agent_example_request()));
  c.emplace_back("source_manifest_to_cg",
                 entry("paa_source_manifest", "cg/paa_source_manifest",
                       {{"mapping", polymer_handoff_mapping()},
                        {"source", sorted_obj({{"kind", JsonValue("source_manifest")},
                                               {"path", JsonValue("source_manifest.json")}})}}));
  // Here the trajectory belongs to the source, beside the starting coordinates and the topology,
  // so a single object describes the whole atomistic input.
  c.emplace_back(
      "source_with_gromacs_ndx_mapping",
      entry("pamam_g1_ndx_reference", "cg/pamam_g1_ndx_reference",
            {{"mapping", g1_ndx_mapping()},
             {"reference_source", grouped_bonded_reference()},
             {"source", sorted_obj({{"coordinates", JsonValue("G1_DATA/aa_start.pdb")},
                                    {"kind", JsonValue("coordinates_topology")},
                                    {"topology", JsonValue("G1_DATA/aa_topol.tpr")},
                                    {"trajectory", JsonValue("G1_DATA/aa_traj.xtc")}})}}));
  // The input is a structure file with no top-level smiles. The SMILES string appears only as a
  // hint, inside an array that holds one object, and hint_mode asks for it to be used for
  // validation.
  c.emplace_back("structure_to_cg",
                 entry("benzene_structure", "cg/benzene_structure",
                       {{"bonding", sorted_obj({{"infer_bonds", JsonValue(true)},
                                                {"on_ambiguous", JsonValue("warn")},
                                                {"source", JsonValue("infer_from_coordinates")}})},
                        {"chemistry_hints",
                         JsonValue(JsonArray{sorted_obj({{"kind", JsonValue("smiles")},
                                                         {"scope", JsonValue("molecule")},
                                                         {"value", JsonValue("c1ccccc1")}})})},
                        {"chemistry_policy", sorted_obj({{"hint_mode", JsonValue("validate")},
                                                         {"on_conflict", JsonValue("warn")}})},
                        {"mapping", sorted_obj({{"mode", JsonValue("auto")}})},
                        {"polymer", sorted_obj({{"enabled", JsonValue(false)},
                                                {"end_group_policy", JsonValue("preserve")},
                                                {"role_mode", JsonValue("infer")},
                                                {"terminal_aware", JsonValue(false)}})},
                        {"source", sorted_obj({{"coordinates", JsonValue("benzene.pdb")},
                                               {"format", JsonValue("pdb")},
                                               {"kind", JsonValue("structure")},
                                               {"selection", JsonValue("chain A")}})}}));
  // The run name and the output folder differ here, which is why the entry helper takes them as
  // two arguments. Each of the three roles expects 8 beads, and a mismatch is set to be an error,
  // not a warning.
  c.emplace_back(
      "template_assignment_only_to_cg",
      entry("pes_chain_from_trimer_template", "cg/pes_chain",
            {{"mapping",
              sorted_obj(
                  {{"bonded_classing", sorted_obj({{"mode", JsonValue("auto")},
                                                   {"source", JsonValue("template_role_order")}})},
                   {"expected_beads_per_role", sorted_obj({{"head", count_value(8)},
                                                           {"middle", count_value(8)},
                                                           {"tail", count_value(8)}})},
                   {"mode", JsonValue("template")},
                   {"on_bead_count_mismatch", JsonValue("error")},
                   {"template", JsonValue("pes_trimer_mapping_template.json")},
                   {"template_policy", JsonValue("assignment_only")}})},
             {"source", sorted_obj({{"coordinates", JsonValue("pes_chain.pdb")},
                                    {"format", JsonValue("pdb")},
                                    {"kind", JsonValue("structure")}})}}));
  // The frame count follows from two fields: time_ps of 10.0 is 10,000 fs, and one dump every 10
  // fs gives 1,000. Changing time_ps or dump_fs changes it.
  c.emplace_back(
      "xtb_tuning",
      // Hexane maps to two beads, so its bond is fitted; a 10 fs dump
      // gives the reference 1,000 frames.
      entry("hexane_xtb", "cg/hexane_xtb",
            {{"optimization", tuning("xtb", {{"target_terms", texts({"bonds", "angles"})}})},
             {"reference_source",
              sorted_obj({{"kind", JsonValue("xtb")},
                          {"xtb", sorted_obj({{"dump_fs", JsonValue(10.0)},
                                              {"gfn", JsonValue("gfn2")},
                                              {"mode", JsonValue("optimize_and_md")},
                                              {"temperature_k", JsonValue(300.0)},
                                              {"time_ps", JsonValue(10.0)}})}})},
             {"smiles", JsonValue("CCCCCC")}}));
  // Only the catalogue's own keys still need ordering, as the entries were sorted when built. A
  // new entry can thus be added anywhere above.
  return sorted_obj(std::move(c));
}

namespace {

// The refusal; a refused field is named by its JSON pointer too.
std::pair<int, JsonValue> validation_error_form(std::string message, std::string path = {}) {
  // Both early failures, unreadable JSON and a request that does not normalize, share this code;
  // the message and the path tell them apart.
  JsonObject error{{"code", JsonValue("kelm_cg.invalid_request")},
                   {"message", JsonValue(std::move(message))}};
  // The member is left out when there is no pointer, so a reader must test for its presence and
  // not expect an empty string.
  if (!path.empty()) error.emplace_back("path", JsonValue(std::move(path)));
  // A refusal carries a single error object and no name, summary or checks, whereas the full
  // report has an errors member. The 2 is the same number the full report returns when it finds
  // errors.
  return {2, sorted_obj({{"schema_version", JsonValue(kCgAgentSchemaVersion)},
                         {"valid", JsonValue(false)},
                         {"status", JsonValue("error")},
                         {"error", sorted_obj(std::move(error))}})};
}

}  // namespace

// Works in three stages: parse, normalize, then check readiness. A failure in either of the first
// two returns a refusal at once, since the next stage needs its result; the third always ends in
// the full report, whether or not it finds errors. The number returned is 0 for a valid request
// and 2 otherwise.
std::pair<int, JsonValue> cg_agent_validate_document(std::string_view request_text) {
  auto read = cg_read_request(request_text);
  if (!read)
    return validation_error_form(
        cg_error_invalid_json_request(common::json_error_field_message(read.error())),
        common::json_error_field_pointer(read.error()));
  // The parsed document is moved into normalization, so read must not be used below this point.
  // Later steps work on the normalized request.
  auto request = cg_agent_normalize_request(std::move(*read));
  if (!request) {
    auto refusal = cg_request_refusal(std::move(request.error()));
    return validation_error_form(std::move(refusal.message), std::move(refusal.path));
  }
  // The index-file check is handed in as a function, so the readiness code calls it without this
  // function running it separately. The result is kept in a local because the pointers found in it
  // below must stay valid until the report is built.
  const JsonValue readiness = cg_source_readiness_checks(*request, cg_ndx_reference_readiness);
  // A key absent from the readiness result becomes null, so the report has the same eight members
  // every time. The copy also turns numbers that are not finite into null before they reach the
  // report.
  auto copied = [&](std::string_view key) {
    const JsonValue* v = readiness.find(key);
    return v ? cg_json_value_copy(*v) : JsonValue(nullptr);
  };
  const JsonValue* errors = readiness.find("errors");
  const auto* error_list = errors ? std::get_if<JsonArray>(&errors->storage()) : nullptr;
  // Only a non-empty errors array makes the request invalid. Warnings do not count: two warnings
  // and an empty errors array still give valid true, status ok and 0.
  const bool valid = !(error_list && !error_list->empty());
  const JsonValue* name = request->find("name");
  // The number, valid and status all derive from the one flag, so they cannot disagree. A request
  // without a name reports an empty string, not null as the copied members do.
  return {valid ? 0 : 2, sorted_obj({{"schema_version", JsonValue(kCgAgentSchemaVersion)},
                                     {"valid", JsonValue(valid)},
                                     {"status", JsonValue(valid ? "ok" : "error")},
                                     {"name", name ? *name : JsonValue("")},
                                     {"summary", copied("summary")},
                                     {"checks", copied("checks")},
                                     {"warnings", copied("warnings")},
                                     {"errors", copied("errors")}})};
}

}  // namespace kelm::cg
