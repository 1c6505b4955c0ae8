#pragma once
// Cutting a source structure down to the atoms of a selection expression,
// renumbered from 0, before bonds and residues are settled.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kelm/common/json.hpp"
#include "kelm/structure/structure.hpp"

namespace kelm::cg {

// A copy of atom `index`, none past the end (dropped from a selection).
std::optional<structure::StructureAtom> selected_atom_copy(
    const std::vector<structure::StructureAtom>& atoms, std::uint64_t index);

// `source` is the request's source section (may be null). Appends the
// "kelm_cg.source_selection_applied" notice when atoms were dropped.
std::expected<structure::StructureData, std::string> cg_apply_source_selection(
    const common::JsonValue* source, const std::string& coordinates,
    const std::optional<std::string>& format, structure::StructureData structure,
    std::vector<common::JsonValue>& warnings);

}  // namespace kelm::cg
