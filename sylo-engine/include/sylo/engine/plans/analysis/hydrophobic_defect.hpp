#pragma once
// Hydrophobic packing defects: voxels of a membrane slab left empty by the
// lipid atoms (spheres of atom radius + probe radius) that lie under a
// reference atom, counted, clustered and followed through the run.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"

namespace sylo::engine {

enum class DefectGridMode : std::uint8_t { VoxelCenters = 0, LatticeNodes = 1 };
enum class DefectLeaflet : std::uint8_t { Both = 0, Upper = 1, Lower = 2 };

class HydrophobicDefectPlan : public PlanDefaults {
 public:
  core::Selection lipid_selection, reference_selection;
  double voxel_size = 1.0;
  std::optional<std::array<double, 2>> z_bounds;
  double probe_radius = 1.4;
  double defect_radius = 7.3;
  double length_scale = 1.0;
  DefectGridMode grid_mode = DefectGridMode::VoxelCenters;
  DefectLeaflet leaflet = DefectLeaflet::Both;
  std::optional<core::Selection> midplane_selection;
  std::uint64_t leaflet_bins = 1;

  // Working state.
  std::vector<double> radii;
  std::array<double, 2> z_range{0.0, 1.0};
  std::array<std::uint64_t, 3> dims{1, 1, 1};
  std::vector<double> sum;
  std::vector<std::uint32_t> first, last, min, max, run_length, max_lifetime;
  std::vector<std::uint32_t> frame_counts, frame_cluster_count, frame_largest_cluster;
  std::uint64_t n_frames = 0;

  HydrophobicDefectPlan(core::Selection lipids, core::Selection reference)
      : lipid_selection(std::move(lipids)), reference_selection(std::move(reference)) {}
  bool needs_time() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System&, Device);
  core::TrajResult<PlanOutput> finalize();

 private:
  core::TrajResult<void> process_frame(std::span<const core::Float4> frame,
                                       const core::FrameBox& box);
  std::vector<std::uint8_t> occupied_, defect_, visited_;
  std::vector<std::uint64_t> stack_;
};

HydrophobicDefectPlan& hydrophobic_defect_plan_configure(HydrophobicDefectPlan& p,
                                                         core::Selection midplane);
HydrophobicDefectPlan& hydrophobic_defect_plan_set_leaflet_bins(HydrophobicDefectPlan& p,
                                                                std::uint64_t bins);

// Bondi radius (Å) by trimmed, upper-cased element symbol; 1.70 otherwise.
double defect_element_radius(std::string_view symbol);

// Connected defect clusters of an nx x ny x nz flag grid (x fastest), six
// neighbours, x and y periodic: (count, largest size).
std::pair<std::uint32_t, std::uint32_t> defect_clusters(std::span<const std::uint8_t> flags,
                                                        const std::array<std::uint64_t, 3>& dims,
                                                        std::vector<std::uint8_t>& visited,
                                                        std::vector<std::uint64_t>& stack);

static_assert(AnalysisPlan<HydrophobicDefectPlan>);

}  // namespace sylo::engine
