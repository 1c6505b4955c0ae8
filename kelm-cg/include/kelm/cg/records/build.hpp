#pragma once
// The membrane build request ("kelm-cg.build.v1"): field tables of its
// records, the whole-record defaults, the checks of its `system` record, the
// unit cell and box vectors, the periodic axes, the footprint checks and the
// per-atom leaflet band selection.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kelm/common/json.hpp"
#include "kelm/common/json_record.hpp"

namespace kelm::cg {

inline constexpr std::string_view kBuildSchemaVersion = "kelm-cg.build.v1";

extern const common::JsonRecordSpec kBuildRequestSpec;
extern const common::JsonRecordSpec kBuildSystemSpec;
extern const common::JsonRecordSpec kPlacementOptionsSpec;
extern const common::JsonRecordSpec kBuildOutputsSpec;
extern const common::JsonRecordSpec kBuildEnvironmentSpec;
extern const common::JsonRecordSpec kIonPolicySpec;
extern const common::JsonRecordSpec kIonComponentSpec;
extern const common::JsonRecordSpec kSolventPolicySpec;
extern const common::JsonRecordSpec kSolventZoneSpec;
extern const common::JsonRecordSpec kSolventComponentSpec;
extern const common::JsonRecordSpec kMembraneRequestSpec;
extern const common::JsonRecordSpec kStackedMembranesRequestSpec;
extern const common::JsonRecordSpec kStackedMembraneLayerSpec;
extern const common::JsonRecordSpec kLeafletRequestSpec;
extern const common::JsonRecordSpec kLeafletRegionSpec;
extern const common::JsonTaggedSpec kRegionGeometrySpec;
extern const common::JsonRecordSpec kExclusionZoneSpec;
extern const common::JsonRecordSpec kLipidComponentSpec;
extern const common::JsonRecordSpec kProteinBoundaryRequestSpec;
extern const common::JsonRecordSpec kInsertedComponentSpec;
extern const common::JsonRecordSpec kInsertedPlacementSpec;
extern const common::JsonRecordSpec kComponentFootprintSpec;
extern const common::JsonRecordSpec kBuildBeadTemplateSpec;

// Whole-record defaults, as read values.
common::JsonValue default_ion_policy();
common::JsonValue default_solvent_policy();
common::JsonValue default_build_environment();
common::JsonValue cg_build_outputs_default();
common::JsonValue cg_inserted_placement_default();
common::JsonValue default_placement_options();
common::JsonValue default_string_outer();

// One whole build request text.
common::JsonRecordResult<common::JsonValue> cg_read_build_request(std::string_view text);

using Vec3f = std::array<float, 3>;
using Mat3f = std::array<Vec3f, 3>;

struct PlacementOptions {
  std::string mode = "deterministic";
  std::string candidate_source = "grid";
  std::optional<std::uint64_t> random_seed;
  bool relaxation = true;
  std::uint64_t max_steps = 100;
  float push_tolerance_angstrom = 0.01f;
  float lipid_push_multiplier = 0.25f;
  float edge_push_multiplier = 0.5f;
};

struct BuildSystem {
  std::string force_field = "martini3";
  std::string box_type = "orthorhombic";
  std::string pbc = "xyz";
  Vec3f box_size_angstrom{};
  std::optional<std::array<float, 6>> unit_cell_angstrom;
  std::optional<Mat3f> box_vectors_angstrom;
  PlacementOptions placement;
};

// The typed record of a value read by kBuildSystemSpec.
BuildSystem build_system_from_value(const common::JsonValue& v);

// The cell vectors a, b, c of lengths and angles (degrees), in 32-bit floats,
// or one of the two unit-cell messages.
std::expected<Mat3f, std::string> unit_cell_vectors(const std::array<float, 6>& cell);

// Box type, periodic axes, unit cell and box vectors; the first failure.
std::optional<std::string> validate_unit_cell_angstrom(const BuildSystem& s);
// Relaxation steps one leaflet may take: each step is a pass over every
// lipid and leaves one trace sample in the result.
inline constexpr std::uint64_t kMaxRelaxationSteps = 100'000;

// The system checks of the build validation, in order: box size, the cell
// checks above, then placement; the first failure.
std::optional<std::string> build_validate_system(const BuildSystem& s);

// The cell vectors the build uses: the box vectors, else those of the unit
// cell, else none (the orthorhombic box of `box_size_angstrom`).
std::expected<std::optional<Mat3f>, std::string> build_resolve_unit_cell(const BuildSystem& s);

struct BuildBoxSummary {
  std::string box_type;
  std::string pbc;
  Vec3f box_size_angstrom{};
  std::array<float, 6> unit_cell_angstrom{};
  Mat3f box_vectors_angstrom{};
};
std::expected<BuildBoxSummary, std::string> build_box_vectors(const BuildSystem& s);

// Flags for x, y, z: "none" gives none, otherwise the lower-case letters present.
std::array<bool, 3> parse_periodic_axes(std::string_view pbc);

// Footprint checks of each entry of a request's `proteins` list (read values).
std::optional<std::string> validate_protein_footprints(const common::JsonValue& proteins);

// `v` rotated about x, then y, then z by angles in degrees, in 32-bit floats.
Vec3f rotate_by_euler_degrees(const Vec3f& v, const Vec3f& degrees);

// One atom of a placed component: moved from the component centre by the
// rotation to the translation; kept when its height lies strictly inside the
// band of the leaflet `side` ("upper" or "lower") around the mid-plane z0.
// Gives the placed (x, y, z) of a kept atom.
std::optional<Vec3f> leaflet_band_place(const Vec3f& position, const Vec3f& centre,
                                        const Vec3f& rotate_degrees, const Vec3f& translation,
                                        float center_z, std::string_view side);
// The same, giving only x and y.
std::optional<std::array<float, 2>> leaflet_band_select(const Vec3f& position, const Vec3f& centre,
                                                        const Vec3f& rotate_degrees,
                                                        const Vec3f& translation, float center_z,
                                                        std::string_view side);

}  // namespace kelm::cg
