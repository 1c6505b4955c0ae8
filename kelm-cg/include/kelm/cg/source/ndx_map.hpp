#pragma once
// Bead mapping from a GROMACS index file: every index group is one bead,
// named and typed after the group, with no chemistry derived.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "kelm/cg/source/mapping_result.hpp"
#include "kelm/cg/source/residues.hpp"
#include "kelm/cg/source/handoff.hpp"
#include "kelm/common/json.hpp"
#include "kelm/structure/structure.hpp"
#include "sylo/io/ndx_mapping.hpp"

namespace kelm::cg {

// Per residue with beads, in residue order: its role entry.
common::JsonArray cg_ndx_residue_role_entries(
    const std::vector<std::vector<std::uint64_t>>& residue_beads,
    const std::vector<SourceResidue>& residues, bool polymer);
// Per residue: index, resid, resname, chain, role and bead count. Keys sorted.
common::JsonArray cg_ndx_residue_bead_counts(
    const std::vector<std::vector<std::uint64_t>>& residue_beads,
    const std::vector<SourceResidue>& residues, bool polymer);

// Every bead's atoms among the source's `n_atoms`; else the first one past them.
std::expected<void, std::string> cg_ndx_check_atom_range(const sylo::io::NdxBeadMapping& groups,
                                                        std::uint64_t n_atoms);

// `structure` has its bonds settled; `residues` holds at least one residue.
std::expected<CgMappingResult, std::string> cg_map_with_ndx(
    const common::JsonValue& request, const SourceHandoff& paths,
    const structure::StructureData& structure, const std::vector<SourceResidue>& residues);

}  // namespace kelm::cg
