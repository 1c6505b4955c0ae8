#pragma once
// Replaying a mapping template ("kelm-cg.mapping_template.v1") over the
// residues of a source structure: the head, middle and tail templates give
// each residue its beads by atom name, optionally checked against the
// source's elements, bonds and connectivity ("strict_graph"), then the beads
// are connected, their bonded terms classed, and the mapping assembled.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/cg/source/handoff.hpp"
#include "kelm/cg/source/mapping_result.hpp"
#include "kelm/cg/source/residues.hpp"
#include "kelm/common/json.hpp"
#include "kelm/structure/structure.hpp"

namespace kelm::cg {

// Builds the provenance document of a mapping from the request, the
// resolved inputs, the residues, the structure's atoms, the residue-to-bead
// map entries, the atom-to-bead map and the mapping mode text.
using SourceProvenanceBuilder = std::function<common::JsonValue(
    const common::JsonValue& request, const SourceHandoff& handoff,
    const std::vector<SourceResidue>& residues, const std::vector<structure::StructureAtom>& atoms,
    const std::vector<common::JsonValue>& residue_map,
    const std::map<std::uint64_t, std::uint64_t>& atom_to_bead, std::string_view mode)>;

// `request` is the normalised agent request. Without a provenance builder
// the result's provenance is null.
std::expected<CgMappingResult, std::string> cg_replay_mapping_template(
    const common::JsonValue& request, const SourceHandoff& handoff,
    const SourceProvenanceBuilder& provenance = {});

// The `local_bonds` pairs of a bead template: smaller name first, sorted,
// each once; malformed entries skipped.
std::vector<std::pair<std::string, std::string>> template_local_bond_pairs(
    const common::JsonValue& bead);

}  // namespace kelm::cg
