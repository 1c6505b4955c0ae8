#pragma once
// Per-leaflet planning of a membrane build (how many lipids of each
// composition entry, with which beads and footprint radius), the placement
// diagnostics of a finished build, and the orientation and charge services
// of inserted components.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/cg/records/build.hpp"
#include "kelm/cg/membrane/protein_boundary.hpp"
#include "kelm/cg/membrane/solvent.hpp"
#include "kelm/cg/membrane/tail_codes.hpp"
#include "kelm/common/json.hpp"

namespace kelm::cg {

// Most area one lipid of a leaflet may cover (Å^2): lipids cover tens to a
// few hundred; past this a leaflet of any box holds none.
inline constexpr float kMaxAreaPerLipid = 10000.0f;

// Why a leaflet's apl_angstrom2 is refused (not positive, not finite, above
// kMaxAreaPerLipid), or none: the request gate and the build share it.
std::optional<std::string> apl_refusal(std::string_view leaflet, float apl);


struct LeafletAreaSummary {
  std::optional<float> available_area_angstrom2;
  std::string method;
  bool is_exact = true;
  std::optional<float> reported_error_bound_angstrom2;
};

struct PlannedLipidComponent {
  std::string lipid;
  std::vector<BuildBeadTemplate> beads;
  std::string template_label;
  std::string charge_source;
  std::uint64_t count = 0;
  float net_charge_e = 0.0f;
  float radius_angstrom = 0.0f;
};

struct LeafletAreaPlan {
  std::vector<PlannedLipidComponent> components;
  LeafletAreaSummary area;
  // Å²: the leaflet's free area (unknown where counts are given and a
  // protein's area cannot be read) and its lipids' area at the leaflet's
  // area per lipid.
  std::optional<float> free_area_angstrom2;
  float lipid_area_angstrom2 = 0.0f;
};

// The warnings of a request whose leaflets are under-filled (lipid area
// below 90 % of the free area) or unequal (the two leaflets' lipid areas
// more than 10 % apart), one BuildIssue per leaflet at most.
std::vector<common::JsonValue> build_leaflet_fill_warnings(const common::JsonValue& request);

// Areas a leaflet loses to inserted proteins. An unset service is the
// build's own: the protein footprints outside the protein boundary and the
// boundary area near the leaflet's protein beads. A set one replaces it;
// either may fail the plan.
struct LeafletProteinAreas {
  std::function<std::expected<float, std::string>()> footprint;
  std::function<std::expected<float, std::string>(const AxisBox& rect)> boundary;
};

// `request`, `membrane`, `leaflet` and `proteins` are read request values.
std::expected<LeafletAreaPlan, std::string> build_leaflet_areas(
    const common::JsonValue& request, const common::JsonValue& membrane,
    const common::JsonValue& leaflet, const common::JsonValue& proteins,
    const LeafletProteinAreas& protein_areas = {});

// Area (Å², whole 1 Å squares) inside the membrane's protein boundary and
// within the bead exclusion radius of a protein bead of the leaflet, sampled
// on the leaflet rectangle clipped to the boundary's bounds. No boundary, no
// bead or no overlap gives 0; boundary and structure-file errors pass on.
std::expected<float, std::string> leaflet_protein_boundary_area(const AxisBox& rect,
                                                                const common::JsonValue& membrane,
                                                                const common::JsonValue& leaflet,
                                                                const common::JsonValue& proteins);
// The sampling itself, over a built boundary and bead points of one radius.
float protein_boundary_sampled_area(const AxisBox& rect, const ProteinBoundary& boundary,
                                    std::span<const PositionRecord> bead_points);

common::JsonValue leaflet_area_summary_value(const LeafletAreaSummary& s);

// Lipid counts per composition entry from a total (count / fraction / even split).
std::vector<std::uint64_t> leaflet_entry_counts(
    std::uint64_t total, std::span<const std::optional<std::uint64_t>> counts,
    std::span<const std::optional<float>> fractions);

struct PlacementExclusionViolation {
  std::int32_t left_residue_id = 0;
  std::string left_residue_name, left_atom_name;
  Vec3f left_position_angstrom{};
  std::int32_t right_residue_id = 0;
  std::string right_residue_name, right_atom_name;
  Vec3f right_position_angstrom{};
  float distance_angstrom = 0, exclusion_distance_angstrom = 0, margin_angstrom = 0;
};

struct PlacementDiagnostics {
  std::uint64_t bead_count = 0;
  std::uint64_t distinct_residue_count = 0;
  std::uint64_t excluded_bead_count = 0;
  std::array<bool, 3> pbc_axes{};
  bool uses_minimum_image = false;
  float tolerance_angstrom = 0.001f;
  std::optional<Vec3f> bounds_min_angstrom, bounds_max_angstrom;
  std::optional<float> min_inter_residue_distance_angstrom;
  std::optional<float> min_exclusion_margin_angstrom;
  std::uint64_t exclusion_violation_count = 0;
  std::vector<PlacementExclusionViolation> exclusion_violation_examples;
};

PlacementDiagnostics build_placement_diagnostics(const BuildSystem& system,
                                                 std::span<const PlacedBead> beads);
common::JsonValue placement_diagnostics_value(const PlacementDiagnostics& d);

// Angles (degrees) of copy k of an inserted component; zero unless the
// component asks for a seeded orientation in a seeded build.
Vec3f inserted_seeded_orientation(const PlacementOptions& placement,
                                  const common::JsonValue& component, std::uint64_t copy);

struct ResidueKey {
  std::int32_t id = 0;
  std::string name;
  bool operator==(const ResidueKey&) const = default;
};
struct ResidueBead {
  std::string residue_name;
  std::int32_t residue_id = 0;
};
std::vector<ResidueKey> distinct_residue_keys(std::span<const ResidueBead> beads);

struct ComponentCharge {
  std::string source;
  float charge_e = 0.0f;
};
// Net charge of a component built from a solvent-library template, checked
// against the component's own `net_charge_e`.
std::expected<ComponentCharge, std::string> solvent_library_component_charge(
    const common::JsonValue& component, const CgMoleculeTemplate& tmpl);

}  // namespace kelm::cg
