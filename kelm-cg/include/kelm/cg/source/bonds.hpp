#pragma once
// The bond step of source mapping: keep the structure's bonds, or infer them
// from distances and covalent radii when the request allows it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/cg/base/json_fields.hpp"
#include "kelm/common/json.hpp"
#include "kelm/structure/structure.hpp"

namespace kelm::cg {

// The atom's element field trimmed, else the first ASCII letter of its name
// upper-cased, else "X".
std::string atom_element_symbol(const structure::StructureAtom& atom);

// Covalent radius (Å) of a symbol, 0 for symbols outside the table.
float element_covalent_radius(std::string_view symbol);

// Returns the bond origin label ("explicit_topology",
// "coordinates_connectivity" or "inferred_distance"); may replace an empty
// bond list and append one warning object to `warnings`.
std::expected<std::string, std::string> cg_infer_source_bonds(
    const common::JsonValue& request, structure::StructureData& structure,
    std::vector<common::JsonValue>& warnings);

}  // namespace kelm::cg
