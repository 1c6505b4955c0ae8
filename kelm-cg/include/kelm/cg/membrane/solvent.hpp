#pragma once
// Solvent and salt of a membrane build: the candidate queue of a solvent
// zone (grid, squeeze passes, seeded random candidates and kicks), the
// counting, salting and neutralisation of a zone, and the emission of every
// zone of the request.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/cg/records/build.hpp"
#include "kelm/cg/membrane/cell.hpp"
#include "kelm/cg/membrane/molecules.hpp"
#include "kelm/cg/membrane/neutralize.hpp"
#include "kelm/cg/geometry/regions.hpp"

namespace kelm::cg {

struct PlacedBead {
  std::string residue_name;
  std::string bead_name;
  std::int32_t residue_id = 0;
  float charge_e = 0.0f;
  Vec3f position_angstrom{};
  float exclusion_scale = 0.0f;  // 1 lipid, 2 protein, 0 solute, solvent, ion
};

struct SolventZoneFields {
  std::optional<Vec3f> box_size_angstrom, center_angstrom;
  std::optional<float> molarity_mol_l, salt_molarity_mol_l, solvent_per_lipid,
      solvent_per_lipid_cutoff;
  std::vector<SolventComponentFields> species;
};

struct SolventPolicy {
  bool enabled = false;
  SolventComponentFields molecule{"W"};  // name, mapping ratio, molar mass, density
  float molarity_mol_l = 55.56f;
  std::optional<Vec3f> box_size_angstrom, center_angstrom;
  float excluded_bead_radius_angstrom = 2.64f;
  float grid_spacing_angstrom = 2.64f;
  float exclusion_buffer_angstrom = 2.0f;
  std::optional<float> solvent_per_lipid;
  float solvent_per_lipid_cutoff = 0.5f;
  std::vector<SolventComponentFields> species;
  std::vector<SolventZoneFields> zones;
};

struct LeafletRegionRef {
  std::string role;  // "hole" or "patch"
  RegionGeometry geometry;
};

struct MembraneSolventView {
  float center_z_angstrom = 0.0f;
  float solvent_exclusion_half_thickness_angstrom = 20.0f;
  bool solvate_voids = true;
  std::vector<std::vector<LeafletRegionRef>> leaflets;
  // Height of each leaflet's head surface once it is laid out: solvent
  // stays out of the slab between the mid-plane and that surface wherever
  // the leaflet's regions cover the point.
  std::vector<std::optional<float>> leaflet_head_z;
};

// What the solvent stages read of a build request.
struct SolventBuildInput {
  BuildSystem system;
  std::vector<MembraneSolventView> membranes;
  SolventPolicy solvent;
  IonPolicy ions;
};

SolventBuildInput solvent_build_input_from_request(const common::JsonValue& request);

struct SolventPlacementResult {
  std::vector<Vec3f> candidates;
  float min_grid_spacing_angstrom = 0.0f;
  std::uint64_t initial_candidate_count = 0;
  std::uint64_t final_candidate_count = 0;
  std::uint64_t grid_squeeze_pass_count = 0;
  std::uint64_t squeezed_candidate_count = 0;
  std::uint64_t kick_attempt_count = 0;
  std::uint64_t kicked_inserted_count = 0;
  bool shuffled = false;  // seeded queues are in random order, others in grid order
};

bool membrane_void_excludes_point(const std::vector<MembraneSolventView>& membranes,
                                  const Vec3f& p);
bool solvent_zone_contains(const SolventBuildInput& in, const SolventPolicy& zone, const Vec3f& p);

// The queue of one zone; fails only on a grid too large to generate.
std::expected<SolventPlacementResult, std::string> solvent_place_candidates(
    const SolventBuildInput& in, const std::vector<PlacedBead>& placed, const SolventPolicy& zone,
    std::uint64_t required);
// Clash test by plain scan over placed and accepted positions (reference for
// the indexed test the queue builder uses).
bool solvent_candidate_clashes_scan(const Vec3f& p, const std::vector<Vec3f>& placed,
                                    const std::vector<Vec3f>& accepted, float clearance_sq,
                                    const MinImageMetric& metric);

std::vector<std::uint64_t> counts_from_molarity(
    double volume_nm3, float molarity, const std::vector<std::pair<float, float>>& ratio_weight);

struct SolventEmissionResult {
  std::optional<std::uint64_t> random_seed;
  std::string algorithm;
  std::string mode;
  std::optional<float> min_grid_spacing_angstrom;
  std::optional<float> candidate_to_target_ratio;
  std::optional<float> placement_fill_fraction;
  std::uint64_t target_count = 0, placed_count = 0, initial_candidate_count = 0,
                final_candidate_count = 0;
  bool grid_squeeze_required = false;
  std::uint64_t grid_point_count = 0, inserted_count = 0, grid_squeeze_pass_count = 0,
                squeezed_candidate_count = 0, kick_attempt_count = 0, kicked_inserted_count = 0;
  float box_volume_nm3 = 0, excluded_volume_nm3 = 0, free_volume_nm3 = 0,
        solvent_material_volume_nm3 = 0;
  std::map<std::string, std::uint64_t> solvent_counts;
  float solvent_charge_e = 0, baseline_ion_charge_e = 0, neutralization_input_charge_e = 0;
};

std::string solvent_placement_algorithm_label(const PlacementOptions& placement, bool multi_zone);

std::expected<SolventEmissionResult, std::string> solvent_emission_zone(
    const SolventBuildInput& in, const SolventPolicy& zone, const IonPolicy& ions,
    std::optional<float> prior_charge, NeutralizationSummary& summary,
    std::vector<PlacedBead>& placed, std::int32_t& residue_counter);

// The policies of zone `z` of `in.solvent.zones`: the top-level solvent and
// ions with the zone's own fields laid over them.
std::pair<SolventPolicy, IonPolicy> solvent_zone_policy(const SolventBuildInput& in,
                                                        std::size_t z);

// What a zone can ask for before neutralisation, from the request's numbers
// alone: its counts as if nothing kept solvent out of it, with `lipids`
// lipids inside it. The run's counts never exceed these.
struct SolventZoneBound {
  float volume_nm3 = 0.0f;
  std::uint64_t solvent = 0, ions = 0;
};
SolventZoneBound solvent_zone_bound(const SolventBuildInput& in, const SolventPolicy& zone,
                                    const IonPolicy& ions, std::uint64_t lipids);

std::expected<SolventEmissionResult, std::string> build_emit_solvent(
    const SolventBuildInput& in, std::optional<float> prior_charge, NeutralizationSummary& summary,
    std::vector<PlacedBead>& placed, std::int32_t& residue_counter);

}  // namespace kelm::cg
