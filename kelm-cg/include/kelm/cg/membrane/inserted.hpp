#pragma once
// Centres of the copies of one inserted component (a protein or solute):
// seeded random candidates, then shrinking grid passes with local kicks,
// each copy clear of placed beads and of the other copies.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelm/cg/records/build.hpp"
#include "kelm/cg/membrane/solvent.hpp"

namespace kelm::cg {

struct InsertedPlacementResult {
  std::vector<Vec3f> centres;
  std::optional<float> min_spacing_angstrom;
  std::uint64_t target_count = 0;
  std::uint64_t initial_candidate_count = 0;
  std::uint64_t final_candidate_count = 0;
  std::uint64_t grid_squeeze_pass_count = 0;
  std::uint64_t squeezed_candidate_count = 0;
  std::uint64_t kick_attempt_count = 0;
  std::uint64_t kicked_inserted_count = 0;
};

// Where a component's centre goes and how it is turned.
struct InsertedPlacement {
  std::string center_method = "cog";
  std::string orientation = "fixed";
  Vec3f center_angstrom{};
  Vec3f rotate_degrees_xyz{};
};
// The in-plane disc a component occupies in the leaflets.
struct ComponentFootprint {
  std::optional<std::array<float, 2>> center_angstrom;
  std::optional<float> radius_angstrom;
  float buffer_angstrom = 5.0f;
};

// Typed records of read values (defaults for missing members).
InsertedPlacement inserted_placement_from_value(const common::JsonValue& v);
ComponentFootprint component_footprint_from_value(const common::JsonValue& v);
// Value forms: members by key, floats widened, non-finite as null.
common::JsonValue cg_inserted_placement_to_value(const InsertedPlacement& p);
common::JsonValue cg_component_footprint_to_value(const std::optional<ComponentFootprint>& f);

enum class InsertedWording { Protein, Flood };

bool inserted_center_inside_box(const Vec3f& p, const BuildSystem& system, float margin);
std::vector<Vec3f> inserted_grid_candidates(const BuildSystem& system, float margin, float spacing,
                                            std::span<const Vec3f> offsets);

// `component` is a read InsertedComponent value; `offsets` are its bead
// positions relative to the placement anchor.
std::expected<InsertedPlacementResult, std::string> place_inserted_component(
    const common::JsonValue& component, const BuildSystem& system,
    std::span<const PlacedBead> placed, std::span<const Vec3f> offsets, InsertedWording wording);

}  // namespace kelm::cg
