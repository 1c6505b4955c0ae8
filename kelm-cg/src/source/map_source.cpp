/*
 * Maps an atomistic source structure to coarse-grained beads, residue by residue. Preparation
 * reads the coordinates, finds the cell, applies the selection, settles the bonds, checks the
 * chemistry hints and groups the residues, each step working on what the one before left. The auto
 * mapping then splits each residue's own bond graph into beads, and only afterwards links beads
 * using the bonds of the whole structure. Template mode leaves before preparation through the
 * replay callback, and NDX mode leaves right after it. The per-residue bead lists and the
 * atom-to-bead map tie the later steps together: connections, role templates, provenance and count
 * checks.
 */
#include "kelm/cg/source/map_source.hpp"

#include "kelm/cg/base/messages.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <span>

#include <fmt/format.h>

#include "kelm/cg/graph/molecule_graph.hpp"
#include "kelm/cg/source/auto_map.hpp"
#include "kelm/cg/source/bonds.hpp"
#include "kelm/cg/source/cell.hpp"
#include "kelm/cg/source/chemistry_hints.hpp"
#include "kelm/cg/source/mapping_template.hpp"
#include "kelm/cg/source/ndx_map.hpp"
#include "kelm/cg/source/provenance.hpp"
#include "kelm/cg/source/residues.hpp"
#include "kelm/cg/source/selection.hpp"
#include "kelm/common/unicode_text.hpp"
#include "kelm/structure/dispatch.hpp"
#include "../base/request_fields.hpp"

namespace kelm::cg {

namespace {

using common::JsonArray;
using common::JsonObject;
using common::JsonValue;
using detail::opt_bool;
using detail::opt_string;
using detail::opt_u64;
using detail::sorted_object;

// "H", "M" or "T" (the last residue first), alone for a lone bead.
std::string terminal_name(std::size_t residue, std::size_t residues, std::size_t k,
                          std::size_t beads) {
  // The last residue is tested first, so a lone residue is "T". Three residues of two beads each
  // are named H1, H2, M1, M2, T1, T2.
  const char* letter = residue + 1 == residues ? "T" : (residue == 0 ? "H" : "M");
  return beads == 1 ? std::string(letter) : letter + std::to_string(k);
}

}  // namespace

std::expected<PreparedSource, std::string> cg_prepare_source_structure(const JsonValue& request,
                                                                       const SourceHandoff& paths) {
  const auto has_nul = [](const std::optional<std::string>& p) {
    return p && p->find('\0') != std::string::npos;
  };
  if (paths.coordinates.find('\0') != std::string::npos || has_nul(paths.topology))
    return std::unexpected(cg_err_source_coordinates("path contains a NUL byte"));
  structure::StructureReadOptions opts;
  opts.format = paths.format;
  opts.prmtop_path = paths.topology;
  auto read = structure::structure_read_file(paths.coordinates, opts);
  if (!read)
    return std::unexpected(cg_err_source_coordinates(structure::fmt_structure_error(read.error())));
  PreparedSource out;
  out.structure = std::move(*read);
  // The box from the structure reader wins, and the CRYST1 record is only a fallback. An error
  // from that fallback is dropped and leaves source_cell unset, since a mapping can go on without
  // a cell.
  if (out.structure.box_matrix)
    out.source_cell = *out.structure.box_matrix;
  else if (auto cell = cg_source_cryst1_box(paths.coordinates, paths.format); cell && *cell)
    out.source_cell = **cell;
  if (const JsonValue* source = cg_json_member(&request, "source")) {
    // The structure is moved into the selection, so out.structure must be assigned again from the
    // result before anything reads it.
    auto selected = cg_apply_source_selection(source, paths.coordinates, paths.format,
                                              std::move(out.structure), out.warnings);
    if (!selected) return std::unexpected(selected.error());
    out.structure = std::move(*selected);
  }
  // Inference comes after the selection, so only atoms in the selected structure are paired. It
  // writes the bonds into out.structure, where the hint check and the mapping read them.
  auto bond_source = cg_infer_source_bonds(request, out.structure, out.warnings);
  if (!bond_source) return std::unexpected(bond_source.error());
  out.bond_source = std::move(*bond_source);
  if (auto hints = cg_record_chemistry_hints(request, out.structure, out.warnings); !hints)
    return std::unexpected(hints.error());
  // Grouping uses the selected atoms, so the atom indices held by the residues refer to this
  // structure and not to the file.
  out.residues = group_source_residues(out.structure.atoms);
  if (out.residues.empty())
    return std::unexpected(std::string("source coordinates contain no residues"));
  return out;
}

namespace {

// Martini 3 charges the side chains of lysine and arginine +1 and of
// aspartate and glutamate -1, on the bead holding the charged group. A
// residue whose file gives formal charges keeps them; one without the
// group's atoms is named in `uncharged`.
void charge_side_chain(std::string_view resname, std::int64_t resid,
                       std::span<const std::uint64_t> bead_indices, std::vector<SourceBead>& beads,
                       std::vector<std::string>& uncharged) {
  struct Charged {
    std::string_view residue;
    std::array<std::string_view, 3> atoms;  // the charged group, the first its centre
    std::int32_t charge;
  };
  static constexpr Charged kCharged[] = {{"LYS", {"NZ", "CE", ""}, 1},
                                         {"ARG", {"CZ", "NH1", "NH2"}, 1},
                                         {"ASP", {"CG", "OD1", "OD2"}, -1},
                                         {"GLU", {"CD", "OE1", "OE2"}, -1}};
  const std::string_view name = common::unicode_trim(resname);
  // The match is exact and case-sensitive after trimming, so residues under any other name keep
  // the charges they have.
  const auto* hit = std::find_if(std::begin(kCharged), std::end(kCharged),
                                 [&](const Charged& c) { return c.residue == name; });
  if (hit == std::end(kCharged) || bead_indices.empty()) return;
  // One non-zero charge on any bead of the residue is enough to leave the whole residue as it is.
  for (std::uint64_t b : bead_indices)
    if (beads[b].formal_charge != 0) return;
  // The atoms are tried in order and the first one found takes the whole charge, so exactly one
  // bead changes. For ARG with CZ in one bead and NH1 in the next, the bead with CZ gets +1; if CZ
  // is missing, the bead with NH1 gets it.
  for (std::string_view atom : hit->atoms) {
    if (atom.empty()) continue;
    for (std::uint64_t b : bead_indices)
      if (std::find(beads[b].atom_names.begin(), beads[b].atom_names.end(), atom) !=
          beads[b].atom_names.end()) {
        beads[b].formal_charge = hit->charge;
        return;
      }
  }
  // Reached only when none of the group's atoms is in any bead of the residue; the caller gathers
  // these names into one warning.
  uncharged.push_back(fmt::format("{} {}", name, resid));
}

}  // namespace

std::expected<CgMappingResult, std::string> cg_map_source_structure(
    const JsonValue& request, const SourceHandoff& paths, const CgTemplateReplayFn& replay) {
  const JsonValue* mapping = cg_json_member(&request, "mapping");
  const std::string* mode = opt_string(mapping, "mode");
  if (mode && *mode == "template") {
    if (!replay)
      return std::unexpected(std::string("mapping.mode=template needs the template replay"));
    return replay(request, paths);
  }

  auto prepared = cg_prepare_source_structure(request, paths);
  if (!prepared) return std::unexpected(prepared.error());
  // These references point into prepared, which must therefore outlive them. The warnings stay
  // there until they are moved into the result at the end.
  const structure::StructureData& structure = prepared->structure;
  const std::vector<SourceResidue>& residues = prepared->residues;
  std::vector<JsonValue>& warnings = prepared->warnings;
  const std::string& bond_source = prepared->bond_source;

  // The NDX mapping takes only the file's own box and raises its own warnings.
  if (mode && *mode == "ndx") return cg_map_with_ndx(request, paths, structure, residues);

  CgMappingResult result;
  result.source_cell = prepared->source_cell;
  const bool polymer = cg_request_polymer_flag(request);
  const bool terminal_aware = cg_request_terminal_aware(request, polymer);
  // A missing size means 4, and a size of 0 is raised to 1 so that the partition gets a positive
  // target.
  const std::uint64_t target =
      std::max<std::uint64_t>(opt_u64(mapping, "target_bead_size").value_or(4), 1);
  const auto& atoms = structure.atoms;

  std::vector<std::vector<std::uint64_t>> residue_beads;
  std::vector<std::string> uncharged;
  JsonArray role_entries;
  for (std::size_t r = 0; r < residues.size(); ++r) {
    const SourceResidue& res = residues[r];
    const auto& members = res.atom_indices;
    // The graph numbers a residue's atoms from 0, while the structure uses its own indices; this
    // map leads from the second to the first. For a residue with atoms 10, 11 and 12, atom 11
    // becomes 1.
    std::map<std::uint64_t, std::uint64_t> local;
    for (std::size_t k = 0; k < members.size(); ++k) local.emplace(members[k], k);
    std::vector<std::string> elements;
    std::vector<std::array<float, 3>> positions;
    for (std::uint64_t a : members) {
      elements.push_back(atom_element_symbol(atoms[a]));
      positions.push_back(atoms[a].coords);
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> local_bonds;
    // Only bonds with both ends inside the residue enter its graph. With atoms 10 to 12, the bond
    // 11-12 becomes 1-2 and the bond 12-13 is left out here; bonds between residues count later,
    // when the beads are connected.
    for (auto [a, b] : structure.bonds) {
      auto ia = local.find(a), ib = local.find(b);
      if (ia != local.end() && ib != local.end()) local_bonds.emplace_back(ia->second, ib->second);
    }
    const MoleculeGraph graph = molecule_graph_from_atoms(elements, local_bonds, &positions);
    const CgBeadMapping auto_beads = cg_auto_map_molecule(graph, target);

    // kept holds positions in auto_beads and kept_atoms the matching atom lists in structure
    // indices. The two grow in step, so slot k in one belongs to slot k in the other even after
    // empty beads have been passed over.
    std::vector<std::size_t> kept;
    std::vector<std::vector<std::uint64_t>> kept_atoms;
    for (std::size_t b = 0; b < auto_beads.bead_atoms.size(); ++b) {
      std::vector<std::uint64_t> source_atoms;
      for (std::uint64_t l : auto_beads.bead_atoms[b])
        if (l < members.size()) source_atoms.push_back(members[l]);
      // An empty bead would have no position, since the average below divides by its atom count.
      if (source_atoms.empty()) continue;
      kept.push_back(b);
      kept_atoms.push_back(std::move(source_atoms));
    }
    std::vector<std::uint64_t> bead_indices;
    for (std::size_t k = 0; k < kept.size(); ++k) {
      const std::size_t b = kept[k];
      SourceBead bead;
      // The index equals the position the bead will take in result.beads. charge_side_chain and
      // the residue bead lists use it as a subscript, so beads must be appended in this order and
      // not removed later.
      bead.index = result.beads.size();
      bead.bead_type = auto_beads.bead_names[b];
      // The number and total come from the kept beads, not from the partition, so names run from 1
      // without gaps and a residue left with one bead gets the bare letter.
      bead.name =
          terminal_aware ? terminal_name(r, residues.size(), k + 1, kept.size()) : bead.bead_type;
      bead.features = auto_beads.bead_features[b];
      bead.formal_charge = auto_beads.bead_charges[b];
      // The list is moved out, so kept_atoms[k] must not be read after this; the code below uses
      // bead.atom_indices instead.
      bead.atom_indices = std::move(kept_atoms[k]);
      std::array<float, 3> sum{0.0f, 0.0f, 0.0f};
      for (std::uint64_t a : bead.atom_indices) {
        bead.atom_names.emplace_back(common::unicode_trim(atoms[a].name));
        for (int c = 0; c < 3; ++c) sum[c] += atoms[a].coords[c];
      }
      // The bead sits at the plain average of its atoms, without mass weights: x values of 1, 2
      // and 6 give 3.
      for (int c = 0; c < 3; ++c)
        bead.coord[c] = sum[c] / static_cast<float>(bead.atom_indices.size());
      bead.resname = res.name;
      bead.resid = res.resid;
      bead.chain = res.chain;
      result.mapping.bead_names.push_back(bead.name);
      result.mapping.bead_atoms.push_back(bead.atom_indices);
      bead_indices.push_back(bead.index);
      result.beads.push_back(std::move(bead));
    }
    // This needs the residue's beads to be stored already, because it changes their charges in
    // result.beads.
    charge_side_chain(res.name, res.resid, bead_indices, result.beads, uncharged);
    // The role entry has to read bead_indices before the list is moved into residue_beads below.
    role_entries.push_back(cg_residue_role_entry(r, cg_residue_role(r, residues.size(), polymer),
                                                 res.resid, res.name, res.chain, bead_indices));
    residue_beads.push_back(std::move(bead_indices));
  }

  // If an atom were listed in more than one bead, the later bead would win, because each
  // assignment overwrites the last.
  std::map<std::uint64_t, std::uint64_t> atom_to_bead;
  for (const SourceBead& b : result.beads)
    for (std::uint64_t a : b.atom_indices) atom_to_bead[a] = b.index;
  result.mapping.connections = cg_bead_connections(structure.bonds, atom_to_bead, residue_beads);

  // With three or more residues the second one stands for the middle. With fewer, the first serves
  // as both head and middle, and a lone residue fills all three roles.
  const std::size_t middle = residues.size() >= 3 ? 1 : 0;
  auto role_template = [&](const char* role, std::size_t r) {
    return cg_residue_role_template(role, residues[r].name, residue_beads[r], result.beads, atoms,
                                    structure.bonds);
  };
  JsonValue role_templates(JsonObject{{"head", role_template("head", 0)},
                                      {"middle", role_template("middle", middle)},
                                      {"tail", role_template("tail", residues.size() - 1)}});
  const std::string* strategy = opt_string(mapping, "strategy");
  const std::string* hint = opt_string(mapping, "repeat_unit_hint");
  const std::string* name = opt_string(&request, "name");
  result.mapping_template = sorted_object(JsonObject{
      {"schema_version", JsonValue(std::string(kMappingTemplateSchema))},
      {"name", JsonValue(hint ? *hint : (name ? *name : std::string()))},
      {"generated_by", JsonValue("kelm-cg.auto")},
      {"mapping_granularity", JsonValue("residue_graph_partition")},
      {"strategy", JsonValue(strategy ? *strategy : std::string("polymer_residue_graph"))},
      {"target_bead_size", JsonValue(opt_u64(mapping, "target_bead_size").value_or(4))},
      {"preserve_functional_groups",
       JsonValue(opt_bool(mapping, "preserve_functional_groups").value_or(true))},
      {"terminal_aware", JsonValue(terminal_aware)},
      {"polymer_enabled", JsonValue(polymer)},
      {"repeat_unit_hint", detail::string_or_null(hint)},
      {"residue_role_templates", std::move(role_templates)},
      {"validation",
       JsonValue(
           JsonObject{{"match_by", JsonValue(JsonArray{JsonValue("atom_name"), JsonValue("element"),
                                                       JsonValue("local_graph")})},
                      {"require_connected_beads", JsonValue(true)}})}});

  result.provenance = cg_source_provenance(request, paths, residues, atoms, std::move(role_entries),
                                           atom_to_bead, "auto");
  // The count check also receives the warnings list, so it runs before the summary below reads
  // that list's size.
  if (auto counts = cg_check_bead_counts(request, residues, residue_beads, polymer, warnings);
      !counts)
    return std::unexpected(counts.error());

  // A missing value or one that is not an array counts as no hints.
  std::uint64_t hints = 0;
  if (const JsonValue* h = cg_json_member(&request, "chemistry_hints"))
    if (const auto* list = std::get_if<JsonArray>(&h->storage())) hints = list->size();
  // The aromaticity source is worked out from the bond label, so "inferred_distance" must match
  // the text returned by cg_infer_source_bonds; a change in one place needs the same change in the
  // other.
  result.mapping_summary = sorted_object(JsonObject{
      {"bond_source", JsonValue(bond_source)},
      {"aromaticity_source",
       JsonValue(bond_source == "inferred_distance" ? "geometry" : "explicit_or_geometry")},
      {"polymer_enabled", JsonValue(polymer)},
      {"terminal_aware", JsonValue(terminal_aware)},
      {"residue_count", JsonValue(std::uint64_t{residues.size()})},
      {"bond_count", JsonValue(std::uint64_t{structure.bonds.size()})},
      {"warning_count", JsonValue(std::uint64_t{warnings.size()})},
      {"chemistry_hint_count", JsonValue(hints)},
      {"residue_bead_counts",
       JsonValue(cg_ndx_residue_bead_counts(residue_beads, residues, polymer))}});

  // Charges are copied only now because charge_side_chain may alter them after a bead is stored.
  // Names and atom lists were copied as each bead was made, and these loops keep the same bead
  // order, so the parallel lists line up.
  for (const SourceBead& b : result.beads) {
    result.mapping.bead_features.push_back(b.features);
    result.mapping.bead_charges.push_back(b.formal_charge);
  }
  if (!uncharged.empty()) {
    std::string names;
    // At most eight residues are named so that the message stays short; ten of them give eight
    // names followed by "and 2 more".
    for (std::size_t k = 0; k < uncharged.size() && k < 8; ++k)
      names += (k ? ", " : "") + uncharged[k];
    if (uncharged.size() > 8) names += fmt::format(" and {} more", uncharged.size() - 8);
    warnings.push_back(sorted_object(
        {{"code", JsonValue("kelm_cg.residue_charge_left_zero")},
         {"severity", JsonValue("warning")},
         {"message", JsonValue(fmt::format("{} charged residues ({}) lack the atoms of their "
                                           "charged group, so their beads carry charge 0",
                                           uncharged.size(), names))}}));
  }
  // This empties the list inside prepared, so any new warning has to be added above this line.
  result.warnings = std::move(warnings);
  result.mapped_residue_count = residues.size();
  // Counts the atoms of the selected structure, including any that ended up in no bead.
  result.aa_atom_count = atoms.size();
  return result;
}

}  // namespace kelm::cg
