/*
 * Builds a coarse-grained mapping by applying a stored template to source coordinates. The source
 * is read, cut to its selection, given bonds and grouped into residues; each residue is then
 * matched by atom name against the template beads for its role. The beads collected in ReplayState
 * feed the connections, the bonded classes and finally the result with its summary and match
 * report. Order matters, since later steps use atom and bead indices fixed by earlier ones. The
 * first step that fails ends the replay with an error text.
 */
#include "kelm/cg/source/template_replay.hpp"

#include "kelm/cg/base/messages.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "kelm/cg/source/bonded_classing.hpp"
#include "kelm/cg/source/bonds.hpp"
#include "kelm/cg/source/cell.hpp"
#include "kelm/cg/source/chemistry_hints.hpp"
#include "kelm/cg/source/collection_helpers.hpp"
#include "kelm/cg/source/mapping_rows.hpp"
#include "kelm/cg/source/mapping_template.hpp"
#include "kelm/cg/source/selection.hpp"
#include "kelm/cg/source/template_classes.hpp"
#include "kelm/common/json_access.hpp"
#include "kelm/common/unicode_text.hpp"
#include "kelm/structure/dispatch.hpp"

namespace kelm::cg {

using common::JsonArray;
using common::JsonObject;
using common::JsonValue;

namespace {

using Pair = std::pair<std::string, std::string>;

using common::json_str;

// Replaces the member or appends it.
void set_member(JsonValue& object, const std::string& key, JsonValue value) {
  // A value that is not an object is left as it is, without an error.
  if (auto* obj = std::get_if<JsonObject>(&object.storage()))
    common::json_set_member(*obj, key, std::move(value));
}

JsonValue member_or_null(const JsonValue& object, std::string_view key) {
  // An absent key gives a default value, so the records built from this keep the same set of keys.
  const JsonValue* v = object.is_object() ? object.find(key) : nullptr;
  return v ? *v : JsonValue{};
}

// ["C", "O"]: each text quoted with backslash escapes.
std::string list_notation(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const auto& s : items) {
    std::string q = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') q.push_back('\\');
      q.push_back(c);
    }
    quoted.push_back(q + "\"");
  }
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// A missing charge, or one not stored as an integer, counts as 0. Unsigned values above the signed
// 64-bit maximum also give 0; the rest keep their low 32 bits, so -1 passes through the unsigned
// casts and comes back as -1.
std::int32_t template_charge(const JsonValue& bead) {
  const JsonValue* v = bead.find("formal_charge");
  if (!v) return 0;
  if (const auto* u = std::get_if<std::uint64_t>(&v->storage()))
    return *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int32_t>(static_cast<std::uint32_t>(*u))
               : 0;
  if (const auto* n = std::get_if<common::JsonNegInt>(&v->storage()))
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(n->value)));
  return 0;
}

// Entries that are not strings are skipped. An empty result can therefore mean an absent key, a
// value that is not a list, or a list without strings.
std::vector<std::string> template_strings(const JsonValue& bead, std::string_view key) {
  std::vector<std::string> out;
  if (const JsonValue* v = bead.find(key))
    if (const auto* a = std::get_if<JsonArray>(&v->storage()))
      for (const auto& e : *a)
        if (const auto* s = std::get_if<std::string>(&e.storage())) out.push_back(*s);
  return out;
}

// Puts the smaller name first, so that O-C and C-O compare as the same bond.
Pair ordered(std::string a, std::string b) {
  return b < a ? Pair{std::move(b), std::move(a)} : Pair{std::move(a), std::move(b)};
}

// beads, names, members and roles are parallel and indexed by bead number; residue_beads and
// residue_map are indexed by residue. A new per-bead list must grow in the same loop pass as the
// others, because template_bonded_class_keys looks up roles by bead number.
struct ReplayState {
  std::vector<SourceBead> beads;
  std::vector<std::string> names;
  std::vector<std::vector<std::uint64_t>> members;
  std::vector<std::vector<std::uint64_t>> residue_beads;
  TemplateDescriptors roles;
  std::vector<JsonValue> residue_map;
};

// Adds the beads of one residue to the state. On an error the state may already hold earlier beads
// of this residue, so the caller must give it up, as cg_replay_mapping_template does by returning.
std::expected<void, std::string> replay_residue(const JsonValue& tmpl, const SourceResidue& residue,
                                                std::size_t r, const std::string& role, bool strict,
                                                const structure::StructureData& s,
                                                ReplayState& st) {
  // The role selects the bead list: "head" is looked up under /residue_role_templates/head/beads.
  const JsonValue* list =
      common::json_pointer_lookup(tmpl, fmt::format("/residue_role_templates/{}/beads", role));
  const auto* beads = list ? std::get_if<JsonArray>(&list->storage()) : nullptr;
  if (!beads)
    return std::unexpected(
        fmt::format("mapping template is missing residue_role_templates.{}.beads", role));
  std::vector<std::uint64_t> mine;
  for (const JsonValue& bead : *beads) {
    const std::string* name = bead.is_object() ? json_str(bead.find("name")) : nullptr;
    if (!name) return std::unexpected(std::string("mapping template bead requires name"));
    const std::string* type = json_str(bead.find("bead_type"));
    const JsonValue* atom_names = bead.find("atom_names");
    const auto* names = atom_names ? std::get_if<JsonArray>(&atom_names->storage()) : nullptr;
    if (!names)
      return std::unexpected(fmt::format("mapping template bead {} requires atom_names", *name));
    std::vector<std::string> wanted;
    for (const auto& e : *names) {
      const auto* t = std::get_if<std::string>(&e.storage());
      if (!t)
        return std::unexpected(std::string("mapping template atom_names entries must be strings"));
      wanted.push_back(*t);
    }
    std::vector<std::uint64_t> atoms;
    // Each wanted name must match exactly one atom of the residue. The atoms stay in the order of
    // atom_names, not in source order.
    for (const auto& w : wanted) {
      auto found = atoms_with_template_name(s.atoms, residue.atom_indices, w);
      if (found.empty())
        return std::unexpected(fmt::format("mapping template missing atom {} in residue {} {}", w,
                                           residue.name, residue.resid));
      if (found.size() > 1)
        return std::unexpected(
            fmt::format("mapping template atom {} matched multiple atoms in residue {} {}", w,
                        residue.name, residue.resid));
      atoms.push_back(found[0]);
    }
    if (strict) {
      const auto elements = template_strings(bead, "elements");
      // No listed elements means no element check. Otherwise the two lists must agree in length
      // and order, not just in content.
      if (!elements.empty()) {
        const auto got = template_atom_elements(s.atoms, atoms);
        if (got != elements)
          return std::unexpected(fmt::format(
              "mapping template bead {} element mismatch in residue {} {}: expected {}, got {}",
              *name, residue.name, residue.resid, list_notation(elements), list_notation(got)));
      }
      const auto pairs = template_local_bond_pairs(bead);
      if (!pairs.empty()) {
        // The source pairs get the same ordering, sorting and removal of duplicates as
        // template_local_bond_pairs applies, so the plain comparison works on sets. Source bonds
        // O-C, C-O and C-N become (C, N) and (C, O). An extra source bond fails the check just as
        // a missing one does.
        std::vector<Pair> source;
        for (auto& [a, b] : bonds_within_atom_group(atoms, s.atoms, s.bonds))
          source.push_back(ordered(a, b));
        std::sort(source.begin(), source.end());
        source.erase(std::unique(source.begin(), source.end()), source.end());
        if (source != pairs)
          return std::unexpected(
              fmt::format("mapping template bead {} local bond mismatch in residue {} {}", *name,
                          residue.name, residue.resid));
      }
      const JsonValue* connected = bead.find("connected");
      const auto* flag = connected ? std::get_if<bool>(&connected->storage()) : nullptr;
      // Only an explicit true asks for connectivity; false, an absent key or another type skips
      // the test.
      if (flag && *flag && !atom_group_is_connected(atoms, s.bonds))
        return std::unexpected(
            fmt::format("mapping template bead {} is disconnected in residue {} {}", *name,
                        residue.name, residue.resid));
    }
    SourceBead b;
    // Taken before the bead is appended, so the index equals its position in st.beads across all
    // residues.
    b.index = st.beads.size();
    b.name = *name;
    // bead_type is optional in the template and falls back to the bead name.
    b.bead_type = type ? *type : *name;
    b.features = template_strings(bead, "features");
    b.atom_indices = atoms;
    b.atom_names = trimmed_atom_names(atoms, s.atoms);
    b.resname = residue.name;
    b.resid = residue.resid;
    b.chain = residue.chain;
    b.formal_charge = template_charge(bead);
    b.coord = bead_centroid(atoms, s.atoms);
    mine.push_back(b.index);
    st.names.push_back(b.name);
    st.members.push_back(atoms);
    st.roles.push_back({role, b.name, r});
    // The bead is moved last because names and roles still read b.name above.
    st.beads.push_back(std::move(b));
  }
  // The indices are copied to JSON before mine is moved into residue_beads.
  JsonArray bead_list;
  for (std::uint64_t b : mine) bead_list.emplace_back(b);
  st.residue_map.emplace_back(JsonObject{
      {"beads", JsonValue(std::move(bead_list))},
      {"chain", JsonValue(cg_chain_text(residue.chain))},
      {"resid", JsonValue(static_cast<std::int64_t>(residue.resid))},
      {"residue_index", JsonValue(static_cast<std::uint64_t>(r))},
      {"resname", JsonValue(residue.name)},
      {"role", JsonValue(role)},
  });
  st.residue_beads.push_back(std::move(mine));
  return {};
}

}  // namespace

// Entries that are not a pair of strings are skipped, and elements after the second are ignored.
// The list [["O","C"],["C","O"]] gives the single pair (C, O). An empty result makes the strict
// replay skip its bond comparison.
std::vector<std::pair<std::string, std::string>> template_local_bond_pairs(const JsonValue& bead) {
  std::vector<Pair> out;
  const JsonValue* v = bead.is_object() ? bead.find("local_bonds") : nullptr;
  const auto* list = v ? std::get_if<JsonArray>(&v->storage()) : nullptr;
  if (!list) return out;
  for (const auto& e : *list) {
    const auto* pair = std::get_if<JsonArray>(&e.storage());
    if (!pair || pair->size() < 2) continue;
    const auto* a = std::get_if<std::string>(&(*pair)[0].storage());
    const auto* b = std::get_if<std::string>(&(*pair)[1].storage());
    if (a && b) out.push_back(ordered(*a, *b));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Template problems found on loading are reported before the coordinates are read. Warnings gather
// in one list that the selection, bond, hint and bead count steps share, and that list moves into
// the result at the end.
std::expected<CgMappingResult, std::string> cg_replay_mapping_template(
    const JsonValue& request, const SourceHandoff& handoff,
    const SourceProvenanceBuilder& provenance) {
  const JsonValue* mapping = cg_json_member(&request, "mapping");
  const std::string* template_path = json_str(cg_json_member(mapping, "template"));
  if (!template_path)
    return std::unexpected(std::string("mapping.mode=template requires mapping.template"));
  const std::string* policy_text = json_str(cg_json_member(mapping, "template_policy"));
  // Two values have an effect here: strict_graph, the default, turns on the element, bond and
  // connectivity checks, and assignment_only takes connections from role order. Other text does
  // neither.
  const std::string policy = policy_text ? *policy_text : "strict_graph";
  auto tmpl = cg_load_mapping_template(*template_path);
  if (!tmpl) return std::unexpected(tmpl.error());

  // The source, prepared as the automatic mapper prepares it.
  structure::StructureReadOptions opts;
  opts.format = handoff.format;
  opts.prmtop_path = handoff.topology;
  auto read = structure::structure_read_file(handoff.coordinates, opts);
  if (!read) return std::unexpected(cg_err_source_coordinates(read.error().to_string()));
  structure::StructureData s = std::move(*read);
  std::optional<CellMatrix> box = s.box_matrix;
  // The CRYST1 lookup is only a fallback for a structure without a box. If it fails or finds
  // nothing, the box stays empty and the replay goes on.
  if (!box)
    if (auto cryst = cg_source_cryst1_box(handoff.coordinates, handoff.format); cryst && *cryst)
      box = **cryst;
  std::vector<JsonValue> warnings;
  if (const JsonValue* source = cg_json_member(&request, "source")) {
    // The selection renumbers atoms, so it has to run before bonds are inferred and residues
    // grouped. s is moved in and refilled from the result.
    auto selected = cg_apply_source_selection(source, handoff.coordinates, handoff.format,
                                              std::move(s), warnings);
    if (!selected) return std::unexpected(selected.error());
    s = std::move(*selected);
  }
  auto bond_source = cg_infer_source_bonds(request, s, warnings);
  if (!bond_source) return std::unexpected(bond_source.error());
  if (auto hints = cg_record_chemistry_hints(request, s, warnings); !hints)
    return std::unexpected(hints.error());
  const auto residues = group_source_residues(s.atoms);
  if (residues.empty())
    return std::unexpected(std::string("source coordinates contain no residues"));

  ReplayState st;
  const bool strict = policy == "strict_graph";
  for (std::size_t r = 0; r < residues.size(); ++r) {
    const std::string role = residue_role(true, r, residues.size());
    if (auto ok = replay_residue(*tmpl, residues[r], r, role, strict, s, st); !ok)
      return std::unexpected(ok.error());
  }

  // Connections and bonded classes.
  std::map<std::uint64_t, std::uint64_t> atom_to_bead;
  // If two beads list the same atom, the later bead owns it in this map. The map size is therefore
  // the number of distinct mapped atoms.
  for (std::size_t b = 0; b < st.members.size(); ++b)
    for (std::uint64_t a : st.members[b]) atom_to_bead[a] = b;
  // Computed under both policies, since mapping_summary takes bond_count from it even when the
  // connections follow role order.
  const auto geometry = cg_bead_connections(s.bonds, atom_to_bead, st.residue_beads);
  const bool role_order = policy == "assignment_only";
  auto connections = role_order ? cg_role_order_connections(st.residue_beads) : geometry;
  const std::string connection_source = role_order ? "template_role_order" : "source_geometry";
  const std::uint64_t bead_count = st.beads.size();
  // Reads the connections before they are moved into the result. The bead count and roles must
  // describe the same beads, which holds because replay_residue adds both together.
  auto keyed = template_bonded_class_keys(bead_count, connections, st.roles);
  auto classed = cg_classify_bonded_terms(cg_json_member(mapping, "bonded_classing"),
                                          std::move(keyed), bead_count);
  if (!classed) return std::unexpected(classed.error());
  JsonValue summary = std::move(classed->summary);
  set_member(summary, "connection_source", JsonValue(connection_source));
  JsonValue classing_record(JsonObject{
      {"class_counts", member_or_null(summary, "class_counts")},
      {"class_source", member_or_null(summary, "class_source")},
      {"connection_source", JsonValue(connection_source)},
      {"enabled", JsonValue(true)},
      {"mode", member_or_null(summary, "mode")},
      {"raw_instance_counts", member_or_null(summary, "raw_instance_counts")},
      {"unclassified_counts", member_or_null(summary, "unclassified_counts")},
  });
  if (role_order)
    warnings.emplace_back(JsonObject{
        {"code", JsonValue("kelm_cg.template_assignment_only")},
        {"message",
         JsonValue(
             "template replay used atom-name assignment only; local graph, local bond, and "
             "connected-bead checks were skipped; bonded classes were derived from template bead "
             "role/order, not target source geometry")},
        {"severity", JsonValue("info")},
        {"template", JsonValue(*template_path)},
    });
  // This is the last step that can add a warning, so warning_count in the summary matches the list
  // returned.
  if (auto ok = cg_check_bead_counts(request, residues, st.residue_beads, true, warnings); !ok)
    return std::unexpected(ok.error());

  // The report goes into a copy of the loaded template. This point is reached only if every
  // residue matched, so matched_residues equals residue_count and missing_atoms is empty.
  JsonValue document = *tmpl;
  const std::uint64_t atom_count = s.atoms.size();
  // With 10 atoms left after selection and 8 distinct ones in beads, 2 are unmapped. The
  // comparison keeps the unsigned difference from wrapping.
  const std::uint64_t unmapped =
      atom_count > atom_to_bead.size() ? atom_count - atom_to_bead.size() : 0;
  set_member(document, "template_match_report",
             JsonValue(JsonObject{
                 {"extra_atoms", JsonValue(JsonArray{})},
                 {"matched_residues", JsonValue(static_cast<std::uint64_t>(residues.size()))},
                 {"missing_atoms", JsonValue(JsonArray{})},
                 {"residue_count", JsonValue(static_cast<std::uint64_t>(residues.size()))},
                 {"status", JsonValue("ok")},
                 {"template", JsonValue(*template_path)},
                 {"template_policy", JsonValue(policy)},
                 {"unmapped_atoms", JsonValue(unmapped)},
             }));

  CgMappingResult out;
  // The builder may be empty; provenance then keeps its default value.
  if (provenance)
    out.provenance =
        provenance(request, handoff, residues, s.atoms, st.residue_map, atom_to_bead, "template");
  JsonArray bead_counts;
  for (std::size_t r = 0; r < residues.size(); ++r)
    bead_counts.push_back(
        residue_bead_count_row(residues[r], r, residues.size(), st.residue_beads[r].size(), true));
  const JsonValue* hints = cg_json_member(&request, "chemistry_hints");
  // A chemistry_hints value that is absent or not a list counts as zero hints.
  const auto* hint_list = hints ? std::get_if<JsonArray>(&hints->storage()) : nullptr;
  out.mapping_summary = JsonValue(JsonObject{
      {"aromaticity_source", JsonValue("template")},
      {"bond_count", JsonValue(static_cast<std::uint64_t>(geometry.size()))},
      {"bond_source", JsonValue("template")},
      {"bonded_classing_summary", summary},
      {"bonded_parameter_classing", std::move(classing_record)},
      {"chemistry_hint_count",
       JsonValue(static_cast<std::uint64_t>(hint_list ? hint_list->size() : 0))},
      {"polymer_enabled", JsonValue(true)},
      {"residue_bead_counts", JsonValue(std::move(bead_counts))},
      {"residue_count", JsonValue(static_cast<std::uint64_t>(residues.size()))},
      {"source_bond_source", JsonValue(*bond_source)},
      {"template_connection_source", JsonValue(connection_source)},
      {"template_policy", JsonValue(policy)},
      {"warning_count", JsonValue(static_cast<std::uint64_t>(warnings.size()))},
  });
  // From here on the state is taken apart. The features and charges are read from st.beads, so the
  // beads must be moved after them.
  out.mapping.bead_names = std::move(st.names);
  out.mapping.bead_atoms = std::move(st.members);
  out.mapping.connections = std::move(connections);
  out.mapping.bead_features = collect_bead_name_lists(st.beads);
  out.mapping.bead_charges = collect_bead_formal_charges(st.beads);
  out.beads = std::move(st.beads);
  out.warnings = std::move(warnings);
  out.bonded_topology = std::move(classed->classes);
  out.source_cell = box;
  out.mapping_template = std::move(document);
  out.mapped_residue_count = residues.size();
  // Counts the atoms that remain after the selection, not those in the source file.
  out.aa_atom_count = atom_count;
  return out;
}

}  // namespace kelm::cg
