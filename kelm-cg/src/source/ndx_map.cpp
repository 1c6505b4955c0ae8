/*
 * Builds a complete mapping result from the bead groups of an index file named in the request. The
 * groups are read and range-checked first, since the later loops index the atoms directly; each
 * group then becomes one bead, placed at the mean of its atoms and filed under a residue. Tables
 * filled in that loop, from atoms to beads and from residues to beads, feed the connections,
 * provenance and summary afterwards. A bead's number is its group's position, so the per-bead
 * lists must keep that order.
 */
#include "kelm/cg/source/ndx_map.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "kelm/cg/source/provenance.hpp"
#include "kelm/common/unicode_text.hpp"
#include "../base/request_fields.hpp"
#include "sylo/io/ndx_mapping.hpp"

namespace kelm::cg {

namespace {

using common::JsonArray;
using common::JsonObject;
using common::JsonValue;

JsonValue index_list(const std::vector<std::uint64_t>& v) {
  JsonArray a;
  for (auto i : v) a.emplace_back(i);
  return JsonValue(std::move(a));
}

JsonValue string_list(const std::vector<std::string>& v) {
  JsonArray a;
  for (const auto& s : v) a.emplace_back(s);
  return JsonValue(std::move(a));
}

}  // namespace

// Skips residues that received no bead, while the others keep their original index and a role
// based on the full residue count.
JsonArray cg_ndx_residue_role_entries(const std::vector<std::vector<std::uint64_t>>& residue_beads,
                                      const std::vector<SourceResidue>& residues, bool polymer) {
  JsonArray out;
  for (std::size_t i = 0; i < residues.size() && i < residue_beads.size(); ++i) {
    if (residue_beads[i].empty()) continue;
    const SourceResidue& r = residues[i];
    out.push_back(cg_residue_role_entry(i, cg_residue_role(i, residues.size(), polymer), r.resid,
                                        r.name, r.chain, residue_beads[i]));
  }
  return out;
}

// Gives every residue a row, unlike the role entries above: a residue without beads, or one beyond
// the end of residue_beads, is listed with a count of 0.
JsonArray cg_ndx_residue_bead_counts(const std::vector<std::vector<std::uint64_t>>& residue_beads,
                                     const std::vector<SourceResidue>& residues, bool polymer) {
  JsonArray out;
  for (std::size_t i = 0; i < residues.size(); ++i) {
    const SourceResidue& r = residues[i];
    const std::uint64_t n = i < residue_beads.size() ? residue_beads[i].size() : 0;
    out.push_back(
        JsonValue(JsonObject{{"bead_count", JsonValue(n)},
                             {"chain", JsonValue(cg_chain_text(r.chain))},
                             {"resid", JsonValue(static_cast<std::int64_t>(r.resid))},
                             {"residue_index", JsonValue(std::uint64_t{i})},
                             {"resname", JsonValue(r.name)},
                             {"role", JsonValue(cg_residue_role(i, residues.size(), polymer))}}));
  }
  return out;
}

// Indices are zero-based in memory but reported from 1: with 10 atoms, a stored 10 fails and the
// message says 11. The check stops at the first bad index, and bead_atoms must have an entry for
// each bead name.
std::expected<void, std::string> cg_ndx_check_atom_range(const sylo::io::NdxBeadMapping& groups,
                                                        std::uint64_t n_atoms) {
  for (std::size_t k = 0; k < groups.bead_names.size(); ++k)
    for (std::size_t i : groups.bead_atoms[k])
      if (i >= n_atoms)
        return std::unexpected(
            fmt::format("mapping.ndx bead '{}' references atom index {} but source has {} atoms",
                        groups.bead_names[k], i + 1, n_atoms));
  return {};
}

std::expected<CgMappingResult, std::string> cg_map_with_ndx(
    const JsonValue& request, const SourceHandoff& paths, const structure::StructureData& structure,
    const std::vector<SourceResidue>& residues) {
  const std::string* ndx_path = detail::opt_string(cg_json_member(&request, "mapping"), "ndx");
  if (!ndx_path) return std::unexpected(std::string("mapping.mode=ndx requires mapping.ndx"));
  auto groups = sylo::io::cg_read_ndx_mapping(std::string_view(*ndx_path));
  if (!groups) return std::unexpected(groups.error().chain());
  const auto& atoms = structure.atoms;
  const std::size_t n_atoms = atoms.size();
  if (auto in_range = cg_ndx_check_atom_range(*groups, n_atoms); !in_range)
    return std::unexpected(in_range.error());

  const bool polymer = cg_request_polymer_flag(request);
  // Atoms listed in no residue stay at residue 0, and an atom listed in several ends with the last
  // one.
  std::vector<std::size_t> residue_of(n_atoms, 0);
  for (std::size_t r = 0; r < residues.size(); ++r)
    for (std::uint64_t a : residues[r].atom_indices)
      if (a < n_atoms) residue_of[a] = r;

  CgMappingResult result;
  std::vector<std::vector<std::uint64_t>> residue_beads(residues.size());
  // These two tables differ when groups overlap: atom_to_bead keeps only the last bead to claim an
  // atom, while beads_of_atom keeps them all. An atom in beads 0 and 2 maps to 2 in the provenance
  // but takes part in connections for both.
  std::map<std::uint64_t, std::uint64_t> atom_to_bead;
  std::vector<std::vector<std::uint64_t>> beads_of_atom(n_atoms);
  JsonArray document_beads;
  for (std::size_t k = 0; k < groups->bead_names.size(); ++k) {
    std::vector<std::uint64_t> members(groups->bead_atoms[k].begin(), groups->bead_atoms[k].end());
    // The first atom decides the residue: members {5, 2} with atom 5 in residue 1 file the bead
    // there even if atom 2 is in residue 0. An empty group goes to residue 0.
    const SourceResidue& res = residues[members.empty() ? 0 : residue_of[members.front()]];
    residue_beads[members.empty() ? 0 : residue_of[members.front()]].push_back(k);
    SourceBead bead;
    bead.index = k;
    bead.name = groups->bead_names[k];
    bead.bead_type = bead.name;
    bead.features = {"gromacs_ndx_mapping"};
    // Sums the coordinates; the division below turns them into a mean without mass weights, so x
    // values 1 and 3 give 2.
    for (std::uint64_t a : members) {
      bead.atom_names.emplace_back(common::unicode_trim(atoms[a].name));
      for (int c = 0; c < 3; ++c) bead.coord[c] += atoms[a].coords[c];
      atom_to_bead[a] = k;
      beads_of_atom[a].push_back(k);
    }
    if (!members.empty())
      for (float& c : bead.coord) c /= static_cast<float>(members.size());
    // Moved only now, because the loop and the mean above still need members.
    bead.atom_indices = std::move(members);
    bead.resname = res.name;
    bead.resid = res.resid;
    bead.chain = res.chain;
    document_beads.push_back(
        JsonValue(JsonObject{{"atom_indices", index_list(bead.atom_indices)},
                             {"atom_names", string_list(bead.atom_names)},
                             {"chain", JsonValue(cg_chain_text(bead.chain))},
                             {"name", JsonValue(bead.name)},
                             {"resid", JsonValue(static_cast<std::int64_t>(bead.resid))},
                             {"resname", JsonValue(bead.resname)}}));
    result.beads.push_back(std::move(bead));
  }

  std::vector<std::pair<std::uint64_t, std::uint64_t>> connections;
  // Lifts atom bonds to bead pairs. Bonds inside one bead vanish through x != y, and min/max gives
  // both directions the same key: atoms in beads 3 and 1 yield (1, 3). Bonds naming an unknown
  // atom are ignored.
  for (auto [a, b] : structure.bonds) {
    if (a >= n_atoms || b >= n_atoms) continue;
    for (std::uint64_t x : beads_of_atom[a])
      for (std::uint64_t y : beads_of_atom[b])
        if (x != y) connections.emplace_back(std::min(x, y), std::max(x, y));
  }
  // std::unique removes only neighbouring equals, so the sort must come first; two beads joined by
  // several bonds then keep one connection.
  std::sort(connections.begin(), connections.end());
  connections.erase(std::unique(connections.begin(), connections.end()), connections.end());

  result.mapping_template =
      JsonValue(JsonObject{{"beads", JsonValue(std::move(document_beads))},
                           {"generated_by", JsonValue("kelm-cg.ndx")},
                           {"schema_version", JsonValue("kelm-cg.ndx_mapping.v1")},
                           {"source", JsonValue(*ndx_path)}});
  result.provenance = cg_source_provenance(
      request, paths, residues, atoms,
      cg_ndx_residue_role_entries(residue_beads, residues, polymer), atom_to_bead, "ndx");
  std::uint64_t hints = 0;
  if (const JsonValue* h = cg_json_member(&request, "chemistry_hints"))
    if (const auto* list = std::get_if<JsonArray>(&h->storage())) hints = list->size();
  result.mapping_summary = JsonValue(
      JsonObject{{"aromaticity_source", JsonValue("not_applicable_ndx_mapping")},
                 {"bond_count", JsonValue(std::uint64_t{structure.bonds.size()})},
                 {"bond_source", JsonValue("explicit_topology_or_coordinates_connectivity")},
                 {"chemistry_hint_count", JsonValue(hints)},
                 {"polymer_enabled", JsonValue(polymer)},
                 {"residue_bead_counts",
                  JsonValue(cg_ndx_residue_bead_counts(residue_beads, residues, polymer))},
                 {"residue_count", JsonValue(std::uint64_t{residues.size()})},
                 {"warning_count", JsonValue(std::uint64_t{0})}});
  // Keeps the per-bead vectors in mapping in step with result.beads; this mode gives each bead a
  // charge of 0.
  for (const SourceBead& b : result.beads) {
    result.mapping.bead_features.push_back(b.features);
    result.mapping.bead_charges.push_back(0);
  }
  // The names are moved out only here, after the range check and the bead loop have read them;
  // groups->bead_names must not be used past this line.
  result.mapping.bead_names = std::move(groups->bead_names);
  for (auto& g : groups->bead_atoms) result.mapping.bead_atoms.emplace_back(g.begin(), g.end());
  result.mapping.connections = std::move(connections);
  if (structure.box_matrix) result.source_cell = *structure.box_matrix;
  result.mapped_residue_count = residues.size();
  result.aa_atom_count = n_atoms;
  return result;
}

}  // namespace kelm::cg
