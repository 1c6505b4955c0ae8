#pragma once
// What inserted proteins take from a leaflet before lipids are laid out:
// the footprint area of the proteins outside the protein boundary, and one
// exclusion disc per bead of the boundary's proteins.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kelm/cg/geometry/regions.hpp"
#include "kelm/cg/membrane/toolkit_ops.hpp"  // ExclusionZone
#include "kelm/common/json.hpp"

namespace kelm::cg {

// Read MembraneRequest and LeafletRequest values and the `proteins` list.
std::expected<float, std::string> leaflet_protein_footprint_area(const common::JsonValue& membrane,
                                                                 const common::JsonValue& leaflet,
                                                                 const common::JsonValue& proteins);
std::expected<std::vector<ExclusionZone>, std::string> protein_boundary_bead_zones(
    const common::JsonValue& membrane, const common::JsonValue& leaflet,
    const common::JsonValue& proteins);

}  // namespace kelm::cg
