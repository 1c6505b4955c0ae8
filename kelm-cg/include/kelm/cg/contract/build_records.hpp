#pragma once
// Records of the membrane build result: charge bookkeeping, neutralisation,
// leaflet, inserted and solvent placement summaries and the final bead
// diagnostics, plus the output policy echoed in the artifacts, as typed
// structs and their record values (declaration order, reals as 32-bit
// values, absent as null) that the result field tables write.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelm/cg/contract/build_documents.hpp"
#include "kelm/cg/membrane/leaflet_plan.hpp"
#include "kelm/cg/membrane/layout.hpp"
#include "kelm/cg/membrane/confinement.hpp"
#include "kelm/cg/membrane/neutralize.hpp"
#include "kelm/cg/membrane/solvent.hpp"
#include "kelm/common/json_record.hpp"

namespace kelm::cg {

struct BuildOutputPolicy {
  bool overwrite = true;
  bool backup_existing = false;
};

struct ComponentChargeSummary {
  std::string name;
  std::uint64_t count = 0;
  std::optional<float> per_instance_net_charge_e;
  std::optional<float> per_instance_bead_charge_sum_e;
  std::optional<float> charge_balance_delta_e;
  std::optional<float> total_charge_e;
  std::string source;
};

struct ChargeBuildSummary {
  std::vector<ComponentChargeSummary> component_charges;
  std::optional<float> net_charge_before_neutralization_e;
  std::optional<float> solvent_charge_e, baseline_ion_charge_e, neutralization_input_charge_e;
  NeutralizationSummary neutralization;
  std::vector<std::string> charge_sources;
};

struct PlacementPhaseDensitySummary {
  std::uint64_t target_count = 0, placed_count = 0, initial_candidate_count = 0,
                final_candidate_count = 0;
  std::optional<float> candidate_to_target_ratio, placement_fill_fraction;
  bool grid_squeeze_required = false;
};

struct InsertedFloodPlacementSummary {
  std::uint64_t candidate_count = 0, grid_squeeze_pass_count = 0, squeezed_candidate_count = 0;
  std::optional<float> min_spacing_angstrom;
  std::uint64_t kick_attempt_count = 0, kicked_inserted_count = 0;
  PlacementPhaseDensitySummary density;
};

struct LeafletPlacementSummary {
  std::string membrane, leaflet;
  std::uint64_t lipid_count = 0, exclusion_count = 0;
  LeafletAreaSummary area;
  PlacementMetrics metrics;
  LeafletGeometryDiagnostics geometry;
};

struct PlacementBuildSummary {
  std::string algorithm, mode, candidate_source;
  std::optional<std::uint64_t> random_seed;
  InsertedFloodPlacementSummary inserted_flood;
  std::vector<LeafletPlacementSummary> leaflet_metrics;
  std::optional<SolventEmissionResult> solvent;  // the SolventPlacementSummary fields
  PlacementDiagnostics diagnostics;
};

// Record values, read by the tables above.
common::JsonValue build_output_policy_record(const BuildOutputPolicy& p);
common::JsonValue component_charge_summary_record(const ComponentChargeSummary& c);
common::JsonValue neutralization_summary_record(const NeutralizationSummary& n);
common::JsonValue charge_build_summary_record(const ChargeBuildSummary& c);
common::JsonValue placement_phase_density_record(const PlacementPhaseDensitySummary& d);
common::JsonValue inserted_flood_record(const InsertedFloodPlacementSummary& s);
common::JsonValue leaflet_area_summary_record(const LeafletAreaSummary& a);
common::JsonValue placement_metrics_record(const PlacementMetrics& m);
common::JsonValue leaflet_geometry_record(const LeafletGeometryDiagnostics& g);
common::JsonValue leaflet_placement_summary_record(const LeafletPlacementSummary& s);
common::JsonValue solvent_placement_summary_record(const SolventEmissionResult& s);
common::JsonValue placement_diagnostics_record(const PlacementDiagnostics& d);
common::JsonValue placement_build_summary_record(const PlacementBuildSummary& p);

// The forms of a record value: the value form (keys sorted, reals widened,
// non-finite as null) and the pretty text (declaration order).
common::JsonValue build_record_value_form(const common::JsonRecordSpec& spec,
                                          const common::JsonValue& record);
std::string build_record_pretty(const common::JsonRecordSpec& spec,
                                const common::JsonValue& record);

}  // namespace kelm::cg
