#pragma once
// Rows and small lists that source mappings, NDX mappings and template
// replay put into their documents: residue roles, trimmed atom names, the
// residue, bead-count, NDX-bead and atom-to-bead rows, the residue-to-bead
// map of NDX mappings and the bead entries of residue role templates.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kelm/cg/source/mapping_result.hpp"
#include "kelm/cg/source/residues.hpp"
#include "kelm/common/json.hpp"
#include "kelm/structure/structure.hpp"

namespace kelm::cg {

// On when `polymer.enabled` is true or `mapping.strategy` is exactly
// "polymer_residue_graph".
bool polymer_role_mode(const common::JsonValue& request);
inline std::string residue_role(bool polymer, std::size_t position, std::size_t count) {
  return cg_residue_role(position, count, polymer);
}

std::vector<std::string> trimmed_atom_names(const std::vector<std::uint64_t>& indices,
                                            const std::vector<structure::StructureAtom>& atoms);

common::JsonValue residue_provenance_row(const SourceResidue& residue, std::size_t position,
                                         std::size_t count,
                                         const std::vector<structure::StructureAtom>& atoms,
                                         bool polymer);
common::JsonValue residue_bead_count_row(const SourceResidue& residue, std::size_t position,
                                         std::size_t count, std::size_t bead_count, bool polymer);
common::JsonValue ndx_bead_row(const SourceBead& bead);
common::JsonValue atom_bead_row(std::uint64_t atom, std::uint64_t bead);

// One entry per residue with beads: residue_index, role, resid, resname,
// chain and the beads in list order.
std::vector<common::JsonValue> ndx_residue_bead_map_entries(
    const std::vector<std::vector<std::uint64_t>>& residue_beads,
    const std::vector<SourceResidue>& residues, const common::JsonValue& request);

// The "beads" list of a residue role template: one self-describing entry per
// bead index below the bead count; none without a bead table.
common::JsonArray role_template_bead_entries(const std::vector<std::uint64_t>& residue_beads,
                                             const std::vector<SourceBead>* beads,
                                             const std::vector<structure::StructureAtom>& atoms,
                                             const std::vector<structure::BondPair>& bonds);

std::vector<std::int32_t> collect_bead_formal_charges(const std::vector<SourceBead>& beads);
std::vector<std::string> template_atom_elements(const std::vector<structure::StructureAtom>& atoms,
                                                const std::vector<std::uint64_t>& indices);
// The indices whose trimmed atom name equals `name` (which is not trimmed).
std::vector<std::uint64_t> atoms_with_template_name(
    const std::vector<structure::StructureAtom>& atoms, const std::vector<std::uint64_t>& indices,
    const std::string& name);
std::vector<std::vector<std::uint64_t>> member_triples_to_lists(
    const std::vector<std::array<std::uint64_t, 3>>& triples);
std::vector<std::pair<std::uint64_t, std::uint64_t>> member_lists_first_pairs(
    const std::vector<std::vector<std::uint64_t>>& lists);

}  // namespace kelm::cg
