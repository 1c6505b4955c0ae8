#pragma once
// The planner's small computations: rotations between directions, placement
// regions in the box (face slabs, core-grid cells, axis slabs), the water
// count of a target density, topology-graph summaries and port classes,
// component axes, and template summaries of structure files.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelm/common/json.hpp"
#include "kelm/pack/component.hpp"
#include "kelm/pack/error.hpp"
#include "kelm/pack/registry.hpp"
#include "kelm/structure/structure.hpp"
#include "kelm/topology/graph.hpp"

namespace kelm::pack::agent {

using Vec3 = std::array<float, 3>;
using Quat = std::array<float, 4>;  // (x, y, z, w)

struct RegionBox {
  Vec3 min{};
  Vec3 max{};
  friend bool operator==(const RegionBox&, const RegionBox&) = default;
};

// Unit quaternion of the shortest rotation carrying `from` onto `to`.
Quat pack_rotation_between(const Vec3& from, const Vec3& to);

// A requested region clamped into [0, L] per axis and widened to at least
// clamp(0.12 L, 2, 8) Å.
RegionBox pack_normalize_region_box(const Vec3& min, const Vec3& max, const Vec3& box);
// Copy `i` of `n` in a slab of fraction `f` at the low (even i) or high (odd
// i) face of `axis`, banded along the next axis; `m` is the margin fraction.
RegionBox pack_shell_face_region(const Vec3& box, unsigned axis, std::uint64_t i, std::uint64_t n,
                                 float f, float m);
// Copy `i` of `n` in a cell of a k×k×k grid over the inner box.
RegionBox pack_core_grid_region(const Vec3& box, std::uint64_t i, std::uint64_t n, float m);
// Slab k of n across `axis` after an inset of fraction f from the walls.
RegionBox pack_region_axis_slab(const Vec3& box, unsigned axis, std::uint64_t k, std::uint64_t n,
                                float f);
// Side of the core grid for n copies: ceil(cbrtf(max(n, 1))), at least 1.
std::uint64_t pack_core_grid_side(std::uint64_t n);

// Waters that bring the box to `density_g_cm3` beside `mass_in_box_amu` and the
// ions; invalid config for an ion species the registry does not hold.
[[nodiscard]] PackResult<std::uint64_t> pack_water_count_for_density(
    const Vec3& box, float density_g_cm3, double mass_in_box_amu, const IonRegistry& ions,
    const std::map<std::string, std::uint64_t>& ion_counts);

struct TopologyGraphSummary {
  std::string schema_version;
  std::string build_mode;
  std::string architecture;
  std::uint64_t motif_count = 0, cycle_count = 0, branch_point_count = 0, open_port_count = 0,
                applied_cap_count = 0, port_class_count = 0;
  friend bool operator==(const TopologyGraphSummary&, const TopologyGraphSummary&) = default;
};

// "linear", "cyclic", "branched" or "branched_cyclic".
std::string pack_graph_architecture(const kelm::topology::TopologyGraph& graph);
TopologyGraphSummary pack_topology_graph_summary(const kelm::topology::TopologyGraph& graph);
// The summary as a record value of the manifest's table (declared order).
kelm::common::JsonValue pack_topology_graph_summary_value(const TopologyGraphSummary& s);
// Distinct port classes of open ports and port policies whose trimmed text is
// not empty, kept as written, ascending.
std::vector<std::string> pack_graph_port_classes(const kelm::topology::TopologyGraph& graph);

// Direction from the first to the last residue of the graph's first
// alignment path; none when it cannot be told.
std::optional<Vec3> pack_residue_path_direction(const kelm::topology::TopologyGraph& graph);
std::optional<Vec3> pack_residue_path_direction(const ResolvedComponent& component);
// The long axis of a component: its residue path, else the principal axis of
// the smallest moment of its positions.
Vec3 pack_component_axis(const kelm::topology::TopologyGraph* graph,
                         const std::vector<Vec3>& positions);
Vec3 pack_component_axis(const ResolvedComponent& component);

// Dotted path of a field of input component `index` ("components[2].source",
// "polymer_build.source", "solute.source"); none without any input.
std::optional<std::string> pack_component_field_path(const kelm::common::JsonValue& request,
                                                     std::uint64_t index, std::string_view suffix);

// Standard atomic weight of an element symbol (trimmed, any case); 0 for a
// text that names no element (virtual sites, dummies).
double pack_element_mass(std::string_view symbol);

struct TemplateSummary : StructureSummary {
  kelm::structure::StructureData structure;
};
// Reads a template structure (format from the extension) and summarises it.
[[nodiscard]] PackResult<TemplateSummary> pack_template_summary(
    const std::string& path, const std::optional<std::string>& topology);

// Nothing, the single text, or the ascending list.
std::variant<std::monostate, std::string, std::vector<std::string>> pack_collapse_string_set(
    std::set<std::string> set);

}  // namespace kelm::pack::agent
