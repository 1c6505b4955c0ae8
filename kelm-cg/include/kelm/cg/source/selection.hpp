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

// `source` is the request's source section (may be null). Appends the
// "kelm_cg.source_selection_applied" notice when atoms were dropped.
std::expected<structure::StructureData, std::string> cg_apply_source_selection(
    const common::JsonValue* source, const std::string& coordinates, const std::optional<std::string>& format,
    structure::StructureData structure, std::vector<common::JsonValue>& warnings);

}  // namespace kelm::cg
