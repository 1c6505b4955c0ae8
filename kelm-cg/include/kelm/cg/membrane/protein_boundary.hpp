#pragma once
// The in-plane protein boundary of a membrane, built from its request and
// the inserted proteins' structure files, and the point questions asked of
// it: containment with clearance, projection, violation size, bounds; the
// leaflet's patch/hole admission and the layout bounds test.

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelm/cg/geometry/regions.hpp"
#include "kelm/common/json.hpp"

namespace kelm::cg {

struct ProteinBoundary {
  struct Circle {
    Point2f center{};
    float radius = 0.0f;  // the buffer already taken off
  };
  struct Polygon {
    VertexRing ring;
    float buffer_angstrom = 0.0f;
  };
  struct Components {
    std::vector<VertexRing> rings;
    float buffer_angstrom = 0.0f;
  };
  struct PolygonWithHoles {
    VertexRing exterior;
    std::vector<VertexRing> holes;
    float buffer_angstrom = 0.0f;
  };
  struct RingSet {
    std::vector<VertexRing> rings;  // even-odd by nesting
    float buffer_angstrom = 0.0f;
  };
  std::variant<Circle, Polygon, Components, PolygonWithHoles, RingSet> shape;
};

// The atoms of one inserted component (a read InsertedComponent value) with
// the centre its placement turns them about; none without coordinates or
// atoms.
struct ComponentAtoms {
  std::vector<std::array<float, 3>> atoms;  // file order, Å
  std::array<float, 3> centre{};            // centroid for "cog", else the origin
  std::array<float, 3> rotate_degrees{};
  std::array<float, 3> center_angstrom{};
};
std::expected<std::optional<ComponentAtoms>, std::string> read_component_atoms(
    const common::JsonValue& component);

// `membrane` is a read MembraneRequest value, `proteins` the request's
// `proteins` list. None when the membrane has no protein_boundary.
std::expected<std::optional<ProteinBoundary>, std::string> build_protein_boundary(
    const common::JsonValue& membrane, const common::JsonValue& proteins);

bool rings_bounding_boxes_disjoint(const std::vector<VertexRing>& rings);
std::optional<std::pair<VertexRing, std::vector<VertexRing>>> two_ring_polygon_with_hole(
    const std::vector<VertexRing>& rings);
std::optional<std::vector<VertexRing>> validated_ring_set(const std::vector<VertexRing>& rings);
VertexRing alpha_ring_or_concave_hull(const std::vector<Point2f>& points,
                                      const std::optional<std::vector<VertexRing>>& alpha_rings);
float buffered_rings_area(const std::vector<VertexRing>& rings, float b);
float buffered_rectangles_area(const std::vector<AxisBox>& rects, float b);

// Nesting depth of each ring: other rings (three vertices or more) that hold
// its first vertex by the crossing rule.
std::vector<std::uint64_t> collect_region_points(const std::vector<VertexRing>& rings);

bool region_shape_contains_point(const ProteinBoundary& s, const Point2f& p, float r);
Point2f protein_boundary_project_point(const ProteinBoundary& s, const Point2f& p, float r);
std::optional<Point2f> push_point_out_of_hole(const Point2f& q, float m, const VertexRing& exterior,
                                              const VertexRing& hole);
AxisBox protein_boundary_bounds(const ProteinBoundary& s);
float protein_boundary_violation(const ProteinBoundary& s, const Point2f& p, float r);

struct PositionRecord {
  float x = 0, y = 0, r = 0;
};
// Moves every record the boundary rejects onto its projection.
std::expected<void, std::string> pull_points_into_protein_boundary(
    std::vector<PositionRecord>& points, const common::JsonValue& membrane,
    const common::JsonValue& proteins);

// `regions` is a leaflet's read `regions` list (role and geometry).
bool regions_admit_point(const common::JsonValue& regions, const Point2f& p);
bool regions_admit_point_periodic(const common::JsonValue& regions, const Point2f& p,
                                  const AxisBox& box, bool px, bool py, const InPlaneCell& cell);
bool bead_fits_in_bounds(const PositionRecord& bead, const AxisBox& box, bool px, bool py,
                         const InPlaneCell& cell);
std::expected<bool, std::string> leaflet_position_admitted(const common::JsonValue& membrane,
                                                           const common::JsonValue& leaflet,
                                                           const common::JsonValue& proteins,
                                                           const PositionRecord& bead,
                                                           const AxisBox& box, bool px, bool py,
                                                           const InPlaneCell& cell);

}  // namespace kelm::cg
