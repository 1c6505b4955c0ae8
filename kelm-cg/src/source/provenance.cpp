/*
 * Records how a request was understood and which atoms ended up in which bead, as one JSON object.
 * Two small readers settle the polymer and terminal-aware flags, and cg_source_provenance combines
 * them with the residues and the atom-to-bead map. That map has to be complete before the call,
 * since the atom links and the selection section are both drawn from it.
 */
#include "kelm/cg/source/provenance.hpp"

#include <algorithm>

#include "kelm/cg/source/mapping_result.hpp"
#include "kelm/common/unicode_text.hpp"
#include "../base/request_fields.hpp"

namespace kelm::cg {

namespace {

using common::JsonArray;
using common::JsonObject;
using common::JsonValue;
using detail::opt_bool;
using detail::opt_string;
using detail::string_or_null;

JsonValue optional_path(const std::optional<std::string>& p) {
  return p ? JsonValue(*p) : JsonValue(nullptr);
}

}  // namespace

// An explicit enabled=false falls through to the strategy check, so it cannot switch off a request
// whose strategy is "polymer_residue_graph".
bool cg_request_polymer_flag(const JsonValue& request) {
  if (opt_bool(cg_json_member(&request, "polymer"), "enabled").value_or(false)) return true;
  const std::string* strategy = opt_string(cg_json_member(&request, "mapping"), "strategy");
  return strategy && *strategy == "polymer_residue_graph";
}

// polymer.terminal_aware wins over mapping.terminal_aware, and a polymer request with neither
// defaults to true. With polymer false the settings are not consulted at all.
bool cg_request_terminal_aware(const JsonValue& request, bool polymer) {
  if (!polymer) return false;
  if (auto t = opt_bool(cg_json_member(&request, "polymer"), "terminal_aware")) return *t;
  if (auto t = opt_bool(cg_json_member(&request, "mapping"), "terminal_aware")) return *t;
  return true;
}

// The names array stays as long as the indices array: an atom index past the end adds an empty
// name instead of being dropped, so both can be read in parallel.
JsonValue cg_provenance_residue_entries(const std::vector<SourceResidue>& residues, bool polymer,
                                        const std::vector<structure::StructureAtom>& atoms) {
  JsonArray out;
  for (std::size_t i = 0; i < residues.size(); ++i) {
    const SourceResidue& r = residues[i];
    JsonArray indices, names;
    for (std::uint64_t a : r.atom_indices) {
      indices.emplace_back(a);
      names.emplace_back(a < atoms.size() ? std::string(common::unicode_trim(atoms[a].name))
                                          : std::string());
    }
    out.push_back(
        JsonValue(JsonObject{{"atom_count", JsonValue(std::uint64_t{r.atom_indices.size()})},
                             {"atom_indices", JsonValue(std::move(indices))},
                             {"atom_names", JsonValue(std::move(names))},
                             {"chain", JsonValue(cg_chain_text(r.chain))},
                             {"resid", JsonValue(static_cast<std::int64_t>(r.resid))},
                             {"residue_index", JsonValue(std::uint64_t{i})},
                             {"resname", JsonValue(r.name)},
                             {"role", JsonValue(cg_residue_role(i, residues.size(), polymer))}}));
  }
  return JsonValue(std::move(out));
}

// The map's key order makes the entries ascend by atom index, with one entry per atom.
JsonValue cg_provenance_atom_entries(const std::map<std::uint64_t, std::uint64_t>& atom_to_bead) {
  JsonArray out;
  for (auto [atom, bead] : atom_to_bead)
    out.push_back(JsonValue(
        JsonObject{{"aa_atom_index", JsonValue(atom)}, {"cg_bead_index", JsonValue(bead)}}));
  return JsonValue(std::move(out));
}

// residue_to_bead arrives ready-made and is passed through as it is, taken by value so it can be
// moved into the result. The mode text is recorded too and changes nothing else here.
JsonValue cg_source_provenance(const JsonValue& request, const SourceHandoff& paths,
                               const std::vector<SourceResidue>& residues,
                               const std::vector<structure::StructureAtom>& atoms,
                               JsonArray residue_to_bead,
                               const std::map<std::uint64_t, std::uint64_t>& atom_to_bead,
                               std::string_view mode) {
  const bool polymer = cg_request_polymer_flag(request);
  const JsonValue* mapping = cg_json_member(&request, "mapping");
  const JsonValue* source = cg_json_member(&request, "source");
  const JsonValue* poly = cg_json_member(&request, "polymer");

  // A missing or non-array chemistry_hints gives an empty array, and a hint without one of the
  // four fields keeps its place with null there.
  JsonArray hints;
  if (const JsonValue* h = cg_json_member(&request, "chemistry_hints"))
    if (const auto* list = std::get_if<JsonArray>(&h->storage()))
      for (const JsonValue& hint : *list)
        hints.push_back(
            JsonValue(JsonObject{{"kind", string_or_null(opt_string(&hint, "kind"))},
                                 {"path", string_or_null(opt_string(&hint, "path"))},
                                 {"scope", string_or_null(opt_string(&hint, "scope"))},
                                 {"value", string_or_null(opt_string(&hint, "value"))}}));
  // No policy in the request gives null, whereas a policy lacking a field gives an object with
  // null in that field.
  JsonValue policy(nullptr);
  if (const JsonValue* p = cg_json_member(&request, "chemistry_policy"))
    policy = JsonValue(JsonObject{{"hint_mode", string_or_null(opt_string(p, "hint_mode"))},
                                  {"on_conflict", string_or_null(opt_string(p, "on_conflict"))}});

  // Going through std::map puts the counts in name order whatever the residue order: residues B,
  // A, B become A 1, B 2. operator[] starts each count at zero.
  std::map<std::string, std::uint64_t> name_counts;
  for (const SourceResidue& r : residues) ++name_counts[r.name];
  JsonObject counts;
  for (const auto& [name, n] : name_counts) counts.emplace_back(name, JsonValue(n));

  // When unset, these are written as "preserve" and "infer", so a reader of the output cannot tell
  // a default from the same word given explicitly.
  const std::string* end_group = opt_string(poly, "end_group_policy");
  const std::string* role_mode = opt_string(poly, "role_mode");
  JsonValue interpretation(JsonObject{
      {"end_group_policy", JsonValue(end_group ? *end_group : std::string("preserve"))},
      {"polymer_enabled", JsonValue(polymer)},
      {"repeat_unit_hint", string_or_null(opt_string(mapping, "repeat_unit_hint"))},
      {"repeat_unit_interpretation",
       JsonValue(polymer ? "one source residue is treated as one polymer repeat/terminal unit for "
                           "source-driven "
                           "polymer mapping"
                         : "structure input is treated as standalone residue/molecule mapping")},
      {"residue_count", JsonValue(std::uint64_t{residues.size()})},
      {"residue_name_counts", JsonValue(std::move(counts))},
      {"residues", cg_provenance_residue_entries(residues, polymer, atoms)},
      {"role_mode", JsonValue(role_mode ? *role_mode : std::string("infer"))},
      {"terminal_aware", JsonValue(cg_request_terminal_aware(request, polymer))}});

  // The two selection strings are only recorded and pick the policy text; they filter nothing
  // here.
  const std::string* sel = opt_string(source, "selection");
  const std::string* target = opt_string(source, "target_selection");
  // Selected atoms are those that have a bead, ascending by index. The residue count below differs
  // in kind: it covers all residues, with or without beads.
  JsonArray selected;
  for (const auto& entry : atom_to_bead) selected.emplace_back(entry.first);
  JsonValue selection(JsonObject{
      {"default_scope", JsonValue("all atoms and residues in resolved source coordinates")},
      {"policy",
       JsonValue((sel || target)
                     ? "source.selection/source.target_selection declared; provenance records "
                       "atoms mapped by the resolved source coordinates"
                     : "default_all_source_coordinate_atoms_and_residues")},
      {"selected_atom_count", JsonValue(std::uint64_t{atom_to_bead.size()})},
      {"selected_atom_indices", JsonValue(std::move(selected))},
      {"selected_residue_count", JsonValue(std::uint64_t{residues.size()})},
      {"selection", string_or_null(sel)},
      {"target_selection", string_or_null(target)}});

  // The sections are moved into the object, so their locals must not be read past this point.
  // Topology and trajectory come out as null when the handoff has none.
  return detail::sorted_object(
      JsonObject{{"aa_atom_to_cg_bead", cg_provenance_atom_entries(atom_to_bead)},
                 {"chemistry_hints", JsonValue(std::move(hints))},
                 {"chemistry_policy", std::move(policy)},
                 {"mapping_mode", JsonValue(std::string(mode))},
                 {"residue_interpretation", std::move(interpretation)},
                 {"residue_to_bead_map", JsonValue(std::move(residue_to_bead))},
                 {"selection", std::move(selection)},
                 {"source_coordinates", JsonValue(paths.coordinates)},
                 {"source_topology", optional_path(paths.topology)},
                 {"source_trajectory", optional_path(paths.trajectory)}});
}

}  // namespace kelm::cg
