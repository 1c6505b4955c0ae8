#pragma once
// Keeping a leaflet's relaxed lipid points inside its patches, out of its
// holes and inside the membrane's protein boundary, and measuring how far
// the final points break those rules.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kelm/cg/membrane/protein_boundary.hpp"

namespace kelm::cg {

struct LeafletGeometryConstraintDiagnostic {
  std::string name, kind, role;
  std::uint64_t violation_count = 0;
  float max_violation_angstrom = 0.0f;
};

struct LeafletGeometryDiagnostics {
  float tolerance_angstrom = 0.001f;
  std::uint64_t constraint_count = 0;
  std::uint64_t violation_count = 0;
  float max_violation_angstrom = 0.0f;
  std::vector<LeafletGeometryConstraintDiagnostic> constraints;
};

LeafletGeometryConstraintDiagnostic new_constraint_diagnostic(std::string name, std::string kind,
                                                              std::string role);

// Moves every point that breaks the bounds, the regions or the boundary to
// an accepted place: the single-point correction, else the nearest accepted
// cell of a growing square grid.
std::expected<void, std::string> confine_relaxed_lipid_points(std::vector<PositionRecord>& points,
                                                              const common::JsonValue& membrane,
                                                              const common::JsonValue& leaflet,
                                                              const common::JsonValue& proteins,
                                                              const AxisBox& bounds, bool px,
                                                              bool py, const InPlaneCell& cell);

std::optional<PositionRecord> propose_confined_point(const PositionRecord& p,
                                                     const common::JsonValue& leaflet,
                                                     const AxisBox& bounds, bool px, bool py,
                                                     const InPlaneCell& cell,
                                                     const ProteinBoundary* boundary);

// The point moved onto the region's edge and r + 0.001 beyond it, towards
// the region's centre (inward) or away from it.
std::optional<PositionRecord> project_point_to_region_edge(const PositionRecord& p,
                                                           const RegionGeometry& region,
                                                           bool inward, const AxisBox& bounds,
                                                           bool px, bool py,
                                                           const InPlaneCell& cell);

std::expected<LeafletGeometryDiagnostics, std::string> build_leaflet_geometry_diagnostics(
    const common::JsonValue& membrane, const common::JsonValue& leaflet,
    const common::JsonValue& proteins, const std::vector<PositionRecord>& points,
    const AxisBox& bounds, bool px, bool py, const InPlaneCell& cell);

}  // namespace kelm::cg
