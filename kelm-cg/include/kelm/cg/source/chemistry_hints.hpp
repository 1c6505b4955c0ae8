#pragma once
// Recording the request's chemistry hints and checking each SMILES hint's
// aromatic six-rings against those the source geometry supports.

#include <expected>
#include <string>
#include <vector>

#include "kelm/common/json.hpp"
#include "kelm/structure/structure.hpp"

namespace kelm::cg {

// Appends `finding`, or fails with its compact JSON when the request's
// chemistry_policy.on_conflict is "error".
std::expected<void, std::string> cg_report_chemistry_conflict(
    const common::JsonValue& request, common::JsonValue finding,
    std::vector<common::JsonValue>& warnings);

std::expected<void, std::string> cg_record_chemistry_hints(
    const common::JsonValue& request, const structure::StructureData& structure,
    std::vector<common::JsonValue>& warnings);

}  // namespace kelm::cg
