#pragma once
// In-plane layout of a membrane leaflet: one footprint disc per lipid, the
// start positions (grids and seeded random sources), the relaxation that
// pushes crowded discs apart and into the bounds, and the trace and metrics
// the build result reports. All in 32-bit floats, lengths in Å.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/cg/records/build.hpp"
#include "kelm/cg/membrane/protein_boundary.hpp"
#include "kelm/common/json.hpp"

namespace kelm::cg {

struct LayoutDisc {
  float x = 0, y = 0, r = 0;
};

// The in-plane frame every layout kernel measures in: bounds, periodic
// flags and the optional cell (used only when both axes are periodic).
struct LayoutFrame {
  AxisBox bounds;
  bool px = false, py = false;
  InPlaneCell cell;
  bool cell_applies() const { return px && py && cell.present; }
};

Point2f layout_min_image_delta_2d(const Point2f& p, const Point2f& q, const LayoutFrame& f);
// Pairs (i, j), i < j, of discs in the same or adjacent bins of side
// max(4 r_max, 1); every pair when the cell applies. Ascending (i, j).
std::vector<std::pair<std::uint32_t, std::uint32_t>> layout_build_neighbor_pairs(
    std::span<const LayoutDisc> discs, const LayoutFrame& f);
float layout_max_push(std::span<const LayoutDisc> discs, std::span<const Point2f> reference,
                      const LayoutFrame& f);
std::optional<float> layout_min_pair_clearance(std::span<const LayoutDisc> discs,
                                               const LayoutFrame& f);
float layout_max_edge_violation(std::span<const LayoutDisc> discs, const LayoutFrame& f);
float layout_pair_clearance_metrics(std::span<const LayoutDisc> discs,
                                    std::span<const LayoutDisc> exclusions, const LayoutFrame& f);

struct OptimizerTraceSample {
  std::uint64_t step = 0;
  float step_multiplier = 0;
  float max_push_angstrom = 0;
  float max_total_displacement_angstrom = 0;
  float mean_total_displacement_angstrom = 0;
  std::optional<float> min_pair_clearance_angstrom;
  float max_edge_violation_angstrom = 0;
  float max_exclusion_violation_angstrom = 0;
};

struct PlacementMetrics {
  bool relaxation_enabled = false;
  std::uint64_t relaxation_steps = 0;
  float max_push_angstrom = 0;
  std::uint64_t trajectory_frame_count = 0;
  std::optional<float> optimizer_neighbor_cutoff_angstrom;
  std::uint64_t neighbor_search_rebuild_count = 0;
  float max_total_displacement_angstrom = 0;
  float mean_total_displacement_angstrom = 0;
  std::vector<OptimizerTraceSample> optimizer_trace;
  std::optional<float> min_pair_clearance_angstrom;
  float max_edge_violation_angstrom = 0;
  float max_exclusion_violation_angstrom = 0;
};

OptimizerTraceSample layout_displacement_stats_step(std::span<const LayoutDisc> discs,
                                                    const LayoutFrame& f,
                                                    std::span<const LayoutDisc> exclusions,
                                                    std::uint64_t step, float multiplier,
                                                    float max_push, std::span<const Point2f> start);
PlacementMetrics layout_total_displacement_stats(
    std::span<const LayoutDisc> discs, const LayoutFrame& f, std::span<const LayoutDisc> exclusions,
    bool enabled, std::uint64_t steps, float max_push, std::optional<float> cutoff,
    std::uint64_t rebuilds, std::span<const Point2f> start,
    std::vector<OptimizerTraceSample> trace);

// Text form: members in record order, reals as shortest f32 decimals, NaN
// and absent as null. Value form: reals widened, members ordered by key.
std::string optimizer_trace_sample_json(const OptimizerTraceSample& s);
std::string placement_metrics_json(const PlacementMetrics& m);
common::JsonValue optimizer_trace_sample_value(const OptimizerTraceSample& s);
common::JsonValue placement_metrics_value(const PlacementMetrics& m);

std::vector<LayoutDisc> layout_rectangular_grid(std::span<const float> radii, float area_per_lipid,
                                                const AxisBox& bounds);

struct LayoutRelaxationSettings {
  std::uint64_t max_steps = 100;
  float push_tolerance_angstrom = 0.01f;
  float lipid_push_multiplier = 0.25f;
  float edge_push_multiplier = 0.5f;
  float spacing_slack = 0.0f;
  bool relaxation = true;
};

// max((A - sum (2r)^2) / 2A, 0), 0 for a bounds area A <= 0.
float layout_spacing_slack(const AxisBox& bounds, std::span<const float> radii);

struct LayoutRegionContext {
  const common::JsonValue* regions = nullptr;  // the leaflet's read `regions` list
  const common::JsonValue* leaflet = nullptr;
  const ProteinBoundary* boundary = nullptr;
};

PlacementMetrics layout_relax_box(std::vector<LayoutDisc>& discs, const AxisBox& bounds,
                                  std::span<const LayoutDisc> exclusions,
                                  const LayoutRelaxationSettings& s, bool px, bool py);
PlacementMetrics layout_relax_cell(std::vector<LayoutDisc>& discs, const AxisBox& bounds,
                                   std::span<const LayoutDisc> exclusions,
                                   const LayoutRelaxationSettings& s, bool px, bool py,
                                   const InPlaneCell& cell);
PlacementMetrics layout_relax_regions(std::vector<LayoutDisc>& discs, const AxisBox& bounds,
                                      std::span<const LayoutDisc> exclusions,
                                      const LayoutRelaxationSettings& s, bool px, bool py,
                                      const InPlaneCell& cell, const LayoutRegionContext& ctx);

// Start positions of a leaflet's lipids, one disc per radius in order.
struct LeafletCandidateInput {
  const PlacementOptions* placement = nullptr;
  std::span<const float> radii;
  float area_per_lipid = 60.0f;
  AxisBox bounds;
  InPlaneCell cell;
  bool px = false, py = false;
  const common::JsonValue* membrane = nullptr;
  const common::JsonValue* leaflet = nullptr;
  const common::JsonValue* proteins = nullptr;
};
std::expected<std::vector<LayoutDisc>, std::string> leaflet_candidate_positions(
    const LeafletCandidateInput& in);

// The failure leaflet_candidate_positions is certain to give for n lipids,
// found without placing any (`in.radii` is not read): only the shrinking
// grids can place them, and even their finest pass has fewer than n points.
// Nothing when a placement may succeed.
std::optional<std::string> leaflet_candidate_shortfall(const LeafletCandidateInput& in,
                                                       std::uint64_t n);

std::string_view build_placement_method_label(const PlacementOptions& p);

// The floors topped up to n, one lipid at a time to the largest deficit.
std::vector<std::uint64_t> spatial_group_quotas(std::uint64_t n,
                                                std::span<const std::uint64_t> weights);

// Composition entry index of each lipid of a leaflet, in placement order.
std::vector<std::uint64_t> leaflet_lipid_sequence(const PlacementOptions& p,
                                                  std::string_view membrane_name,
                                                  std::string_view leaflet_name,
                                                  std::span<const std::uint64_t> counts);

}  // namespace kelm::cg
