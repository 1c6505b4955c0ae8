/*
 * Builds the JSON rows that describe residues, beads and atom-to-bead links, along with small list
 * conversions. The request is reduced to a polymer flag, and that flag, the residue's position and
 * the total residue count then decide the role text in residue rows. The functions hold no state;
 * indices refer to the atom, residue and bead vectors passed alongside them, so these must come
 * from the same structure.
 */
#include "kelm/cg/source/mapping_rows.hpp"

#include "kelm/cg/source/bonds.hpp"
#include "kelm/common/unicode_text.hpp"

namespace kelm::cg {

using common::JsonArray;
using common::JsonObject;
using common::JsonValue;

namespace {}  // namespace

// Either setting is enough, and enabled=false is no veto: with polymer.enabled false and
// mapping.strategy "polymer_residue_graph" the result is true. A value of another type, such as
// the string "true", fails the get_if and counts as not set.
bool polymer_role_mode(const JsonValue& request) {
  if (const JsonValue* e = cg_json_member(cg_json_member(&request, "polymer"), "enabled"))
    if (const auto* b = std::get_if<bool>(&e->storage()); b && *b) return true;
  if (const JsonValue* s = cg_json_member(cg_json_member(&request, "mapping"), "strategy"))
    if (const auto* t = std::get_if<std::string>(&s->storage()); t && *t == "polymer_residue_graph")
      return true;
  return false;
}

// Keeps one name per index, in index order, so the result lines up with the index list. at()
// throws std::out_of_range on an index past the atoms instead of shortening the list.
std::vector<std::string> trimmed_atom_names(const std::vector<std::uint64_t>& indices,
                                            const std::vector<structure::StructureAtom>& atoms) {
  std::vector<std::string> out;
  out.reserve(indices.size());
  for (std::uint64_t i : indices) out.emplace_back(common::unicode_trim(atoms.at(i).name));
  return out;
}

// The role depends on both position and count, so count has to be the full residue total, not the
// number of rows being written.
JsonValue residue_provenance_row(const SourceResidue& residue, std::size_t position,
                                 std::size_t count,
                                 const std::vector<structure::StructureAtom>& atoms, bool polymer) {
  return JsonValue(JsonObject{
      {"atom_count", JsonValue(static_cast<std::uint64_t>(residue.atom_indices.size()))},
      {"atom_indices", cg_json_index_array(residue.atom_indices)},
      {"atom_names", cg_json_text_array(trimmed_atom_names(residue.atom_indices, atoms))},
      {"chain", JsonValue(cg_chain_text(residue.chain))},
      {"resid", JsonValue(static_cast<std::int64_t>(residue.resid))},
      {"residue_index", JsonValue(static_cast<std::uint64_t>(position))},
      {"resname", JsonValue(residue.name)},
      {"role", JsonValue(residue_role(polymer, position, count))},
  });
}

JsonValue residue_bead_count_row(const SourceResidue& residue, std::size_t position,
                                 std::size_t count, std::size_t bead_count, bool polymer) {
  return JsonValue(JsonObject{
      {"bead_count", JsonValue(static_cast<std::uint64_t>(bead_count))},
      {"chain", JsonValue(cg_chain_text(residue.chain))},
      {"resid", JsonValue(static_cast<std::int64_t>(residue.resid))},
      {"residue_index", JsonValue(static_cast<std::uint64_t>(position))},
      {"resname", JsonValue(residue.name)},
      {"role", JsonValue(residue_role(polymer, position, count))},
  });
}

JsonValue ndx_bead_row(const SourceBead& bead) {
  return JsonValue(JsonObject{
      {"atom_indices", cg_json_index_array(bead.atom_indices)},
      {"atom_names", cg_json_text_array(bead.atom_names)},
      {"chain", JsonValue(cg_chain_text(bead.chain))},
      {"name", JsonValue(bead.name)},
      {"resid", JsonValue(static_cast<std::int64_t>(bead.resid))},
      {"resname", JsonValue(bead.resname)},
  });
}

JsonValue atom_bead_row(std::uint64_t atom, std::uint64_t bead) {
  return JsonValue(
      JsonObject{{"aa_atom_index", JsonValue(atom)}, {"cg_bead_index", JsonValue(bead)}});
}

// Residues without beads get no row, but residue_index and role still come from the unfiltered
// position. Bead lists {{0}, {}, {1, 2}} give two rows with residue_index 0 and 2, so a reader
// must use that field and not the row's place.
std::vector<JsonValue> ndx_residue_bead_map_entries(
    const std::vector<std::vector<std::uint64_t>>& residue_beads,
    const std::vector<SourceResidue>& residues, const JsonValue& request) {
  const bool polymer = polymer_role_mode(request);
  std::vector<JsonValue> out;
  // Stops at the shorter vector, so a length mismatch drops the tail instead of reading past the
  // end.
  for (std::size_t i = 0; i < residue_beads.size() && i < residues.size(); ++i) {
    if (residue_beads[i].empty()) continue;
    const SourceResidue& r = residues[i];
    out.emplace_back(JsonObject{
        {"beads", cg_json_index_array(residue_beads[i])},
        {"chain", JsonValue(cg_chain_text(r.chain))},
        {"resid", JsonValue(static_cast<std::int64_t>(r.resid))},
        {"residue_index", JsonValue(static_cast<std::uint64_t>(i))},
        {"resname", JsonValue(r.name)},
        {"role", JsonValue(residue_role(polymer, i, residues.size()))},
    });
  }
  return out;
}

// Describes the beads of one residue as template entries. Elements follow the order of
// bead.atom_indices, and the inner bonds and connectivity are worked out from the full bond list.
// A null beads pointer yields an empty array.
JsonArray role_template_bead_entries(const std::vector<std::uint64_t>& residue_beads,
                                     const std::vector<SourceBead>* beads,
                                     const std::vector<structure::StructureAtom>& atoms,
                                     const std::vector<structure::BondPair>& bonds) {
  JsonArray out;
  if (!beads) return out;
  for (std::uint64_t b : residue_beads) {
    // An unknown bead index is skipped, so the output can be shorter than residue_beads and its
    // positions need not match.
    if (b >= beads->size()) continue;
    const SourceBead& bead = (*beads)[b];
    JsonArray local;
    for (auto& [x, y] : bonds_within_atom_group(bead.atom_indices, atoms, bonds))
      local.emplace_back(JsonArray{JsonValue(x), JsonValue(y)});
    out.emplace_back(JsonObject{
        {"atom_names", cg_json_text_array(bead.atom_names)},
        {"bead_type", JsonValue(bead.bead_type)},
        {"connected", JsonValue(atom_group_is_connected(bead.atom_indices, bonds))},
        {"elements", cg_json_text_array(template_atom_elements(atoms, bead.atom_indices))},
        {"features", cg_json_text_array(bead.features)},
        {"formal_charge", JsonValue(static_cast<std::int64_t>(bead.formal_charge))},
        {"local_bonds", JsonValue(std::move(local))},
        {"name", JsonValue(bead.name)},
    });
  }
  return out;
}

std::vector<std::int32_t> collect_bead_formal_charges(const std::vector<SourceBead>& beads) {
  std::vector<std::int32_t> out;
  out.reserve(beads.size());
  for (const auto& b : beads) out.push_back(b.formal_charge);
  return out;
}

std::vector<std::string> template_atom_elements(const std::vector<structure::StructureAtom>& atoms,
                                                const std::vector<std::uint64_t>& indices) {
  std::vector<std::string> out;
  out.reserve(indices.size());
  for (std::uint64_t i : indices) out.push_back(atom_element_symbol(atoms.at(i)));
  return out;
}

// Only the atom's name is trimmed, so name must arrive without padding: an atom stored as " CA "
// matches "CA" but not " CA ". Several atoms may match, in the order of indices, and an index past
// the atoms is skipped, whereas template_atom_elements throws on one.
std::vector<std::uint64_t> atoms_with_template_name(
    const std::vector<structure::StructureAtom>& atoms, const std::vector<std::uint64_t>& indices,
    const std::string& name) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i : indices)
    if (i < atoms.size() && common::unicode_trim(atoms[i].name) == name) out.push_back(i);
  return out;
}

std::vector<std::vector<std::uint64_t>> member_triples_to_lists(
    const std::vector<std::array<std::uint64_t, 3>>& triples) {
  std::vector<std::vector<std::uint64_t>> out;
  out.reserve(triples.size());
  for (const auto& t : triples) out.push_back({t[0], t[1], t[2]});
  return out;
}

// Lists with fewer than two members are dropped and extra members ignored: {4, 7, 9} and {4} give
// just (4, 7). Result positions can therefore differ from list positions.
std::vector<std::pair<std::uint64_t, std::uint64_t>> member_lists_first_pairs(
    const std::vector<std::vector<std::uint64_t>>& lists) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& l : lists)
    if (l.size() >= 2) out.emplace_back(l[0], l[1]);
  return out;
}

}  // namespace kelm::cg
