#pragma once
// Emission of one planned leaflet: lipid order, start positions, in-plane
// relaxation, repairs against the regions and protein boundary, and the
// lipids' beads at their 3D positions.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelm/cg/membrane/confinement.hpp"
#include "kelm/cg/membrane/layout.hpp"
#include "kelm/cg/membrane/leaflet_plan.hpp"

namespace kelm::cg {

struct KeepoutDisc {
  std::optional<std::string> name;
  Point2f center{};
  float radius = 0.0f;
};

// Exclusions, then circular hole regions, then the given footprint discs.
std::vector<KeepoutDisc> leaflet_keepout_discs(const common::JsonValue& leaflet,
                                               std::span<const KeepoutDisc> footprint_discs);

// The membrane's layout rectangle: centre +- half its size (the box spans by default).
AxisBox layout_rectangle(const common::JsonValue& membrane, const BuildSystem& system);

// The oblique periodic cell of a membrane's layout, scaled to its size;
// absent unless x and y are periodic and the system resolves a cell.
InPlaneCell build_in_plane_cell(const common::JsonValue& request, const common::JsonValue& membrane,
                                bool px, bool py);

struct EmittedLeaflet {
  std::vector<PlacedBead> beads;
  PlacementMetrics metrics;
  LeafletGeometryDiagnostics geometry;
};

// `residue` is the build's running residue number; it advances by one per
// emitted lipid.
std::expected<EmittedLeaflet, std::string> build_emit_leaflet(
    const common::JsonValue& request, const common::JsonValue& membrane,
    const common::JsonValue& leaflet, const common::JsonValue& proteins,
    std::span<const KeepoutDisc> obstacles, std::span<const PlannedLipidComponent> components,
    std::int64_t& residue);

}  // namespace kelm::cg
