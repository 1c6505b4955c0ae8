#pragma once
// The provenance document of one source mapping: the files read, the atoms
// and residues taken, how residues were interpreted, the request's chemistry
// hints and policy, and the bead each mapped atom went to.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/cg/source/residues.hpp"
#include "kelm/cg/source/handoff.hpp"
#include "kelm/common/json.hpp"
#include "kelm/structure/structure.hpp"

namespace kelm::cg {

// polymer.enabled true, or mapping.strategy exactly "polymer_residue_graph".
bool cg_request_polymer_flag(const common::JsonValue& request);
// False without the polymer flag; else polymer.terminal_aware, then
// mapping.terminal_aware, then true.
bool cg_request_terminal_aware(const common::JsonValue& request, bool polymer);

// The `residues` entries: index, role, resid, resname, chain, atom count,
// atom indices and trimmed atom names. Keys sorted.
common::JsonValue cg_provenance_residue_entries(const std::vector<SourceResidue>& residues,
                                                bool polymer,
                                                const std::vector<structure::StructureAtom>& atoms);
// {aa_atom_index, cg_bead_index} per mapped atom, ascending.
common::JsonValue cg_provenance_atom_entries(
    const std::map<std::uint64_t, std::uint64_t>& atom_to_bead);

// `residue_to_bead` is stored unchanged; `mode` is "auto", "ndx" or "template".
common::JsonValue cg_source_provenance(const common::JsonValue& request, const SourceHandoff& paths,
                                       const std::vector<SourceResidue>& residues,
                                       const std::vector<structure::StructureAtom>& atoms,
                                       common::JsonArray residue_to_bead,
                                       const std::map<std::uint64_t, std::uint64_t>& atom_to_bead,
                                       std::string_view mode);

}  // namespace kelm::cg
