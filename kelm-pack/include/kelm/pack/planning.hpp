#pragma once
// Build planning of the packing agent: from a checked request, its catalog
// and its resolved components to the box, the structure entries per
// morphology, the charges, salt, counter-ions and water, the packing
// configuration and the planning record.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/common/error_detail.hpp"
#include "kelm/common/json.hpp"
#include "kelm/pack/chemistry.hpp"
#include "kelm/pack/component.hpp"
#include "kelm/pack/config.hpp"
#include "kelm/pack/error.hpp"
#include "kelm/pack/manifest.hpp"
#include "kelm/pack/plan_request.hpp"
#include "kelm/pack/planning_geometry.hpp"

namespace kelm::pack::agent {

// Sums over the components, each weighted by its copy count.
struct ComponentTotals {
  std::vector<Vec3>
      lone_instance_positions;  // a lone copy's positions, else the single point (0, 0, 0)
  std::uint64_t total_atoms = 0;
  std::uint64_t total_chains = 1;
  std::map<std::string, std::uint64_t> residue_name_counts;
  double total_mass_amu = 0.0;
};
[[nodiscard]] PackResult<ComponentTotals> pack_component_totals(
    const std::vector<ResolvedComponent>& components);

// The box edges and the "box_resolution" object of the planning record.
struct BoxResolution {
  Vec3 box{};
  kelm::common::JsonValue record;
  // Set when a requested size gave way to the target density: the warning's text.
  std::optional<std::string> size_overridden;
};
// `requested` is the request's parsed `box.size_angstrom`.
[[nodiscard]] PackResult<BoxResolution> pack_resolve_box(
    const BoxRequest& request, const std::optional<Vec3>& requested,
    const std::vector<ResolvedComponent>& components, const ComponentTotals& totals);

// Copies of the components that carry a topology graph, by architecture.
struct TopologyCohortCounts {
  std::uint64_t typed_component_count = 0, typed_instance_count = 0, linear_instances = 0,
                branched_instances = 0, cyclic_instances = 0, branched_cyclic_instances = 0;
  friend bool operator==(const TopologyCohortCounts&, const TopologyCohortCounts&) = default;
};
TopologyCohortCounts pack_topology_cohort_counts(const std::vector<ResolvedComponent>& components);

// Where one copy of a typed component may lie: its region constraint and the
// packing hint that records why.
struct MorphologyPlacement {
  std::vector<ConstraintSpec> constraints;
  kelm::common::JsonValue hint;
};
// The topology-graph morphology policy.
std::optional<MorphologyPlacement> pack_morphology_policy(const ResolvedComponent& component,
                                                          const TopologyCohortCounts& cohort,
                                                          std::string_view mode, const Vec3& box,
                                                          const std::optional<Vec3>& orientation,
                                                          std::uint64_t k, std::uint64_t n);
using MorphologyPolicyFn = std::optional<MorphologyPlacement> (*)(const ResolvedComponent&,
                                                                  const TopologyCohortCounts&,
                                                                  std::string_view, const Vec3&,
                                                                  const std::optional<Vec3>&,
                                                                  std::uint64_t, std::uint64_t);

// Backbone-aligned packing: parses the axis text ("z" when absent) and sets
// every component's `aligned_euler`; returns the parsed axis.
[[nodiscard]] PackResult<Vec3> pack_align_components(std::vector<ResolvedComponent>& components,
                                                     const std::optional<std::string>& axis_text);

// Structure entries of the components for a morphology, with the packing
// hints the policy produced.
struct ComponentEntries {
  std::vector<StructureSpec> structures;
  kelm::common::JsonArray hints;
};
[[nodiscard]] PackResult<ComponentEntries> pack_component_entries(
    const std::vector<ResolvedComponent>& components, std::string_view mode,
    const std::optional<Vec3>& axis, const Vec3& box, MorphologyPolicyFn policy);

// Counter-ions of charge `ion_charge` that neutralise `net_charge`.
[[nodiscard]] PackResult<std::uint64_t> neutralizing_ion_count(float net_charge,
                                                               std::int32_t ion_charge);
// The "salt" object of the ion policy (keys sorted, absent members null).
kelm::common::JsonValue pack_salt_value(const SaltRecord& salt);

// One component inventory record (ComponentRecord) of a planned component.
kelm::common::JsonValue pack_component_record(const ResolvedComponent& component);
// "component '{}' ..." warnings of charge fallbacks and missing graphs.
std::vector<kelm::common::ErrorDetail> pack_handoff_warnings(
    const kelm::common::JsonValue& request, const std::vector<ResolvedComponent>& components);

struct PackBuildPlan {
  PackConfig pack_config;
  kelm::common::JsonValue planning_record;
  Vec3 box_size{};
  std::uint64_t water_count = 0;
  std::map<std::string, std::uint64_t> ion_counts;
  std::uint64_t salt_pair_count = 0;
  std::optional<float> net_charge_before_neutralization;
  std::string neutralization_basis;
  ComponentTotals component_totals;
  std::vector<kelm::common::JsonValue> component_records;  // ComponentRecord
  std::vector<kelm::common::JsonValue> charge_resolution;  // ComponentChargeResolution
  std::vector<std::string> charge_manifest_paths;
  std::optional<std::string> first_charge_manifest;
  std::vector<std::string> charge_source_kinds;
  std::vector<kelm::common::ErrorDetail> warnings;
  // The first component's handoff records.
  kelm::common::JsonValue source_solute_artifact;  // with the component's atom_count
  std::optional<kelm::common::JsonValue> built_solute_artifact, polymer_build_handoff,
      polymer_artifact, polymer_controls;
};

// Planning over already resolved components (steps after input resolution).
[[nodiscard]] PackResult<PackBuildPlan> pack_plan_components(
    const PlanRequest& request, const ChemistryCatalog& catalog,
    std::vector<ResolvedComponent> components, MorphologyPolicyFn policy = &pack_morphology_policy);

// Resolves the request's inputs and plans the build.
[[nodiscard]] PackResult<PackBuildPlan> pack_agent_plan(const PlanRequest& request,
                                                        const ChemistryCatalog& catalog);

// What the run's manifest assembly reads of a plan.
PackPlanOutcome pack_plan_outcome(const PackBuildPlan& plan);

}  // namespace kelm::pack::agent
