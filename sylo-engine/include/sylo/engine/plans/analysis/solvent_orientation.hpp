#pragma once
// Orientation of solvent triplets (oxygen and two hydrogens for water)
// around a solute: radial profiles of cos(theta1) and 3 cos^2(theta2) - 1,
// and the angle distributions inside a distance window.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/records.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"

namespace sylo::engine {

// Reference points of one frame: every scaled solute atom, or with use_com
// their mass-weighted centre taken whole around the first atom.
core::TrajResult<std::vector<core::Vec3d>> sorient_reference_positions(
    std::span<const core::Float4> frame, std::span<const std::uint32_t> solute,
    std::span<const float> masses, const core::FrameBox& box, double length_scale, bool use_com);

// Bin of the angle between u and v among b equal cos intervals over [-1, 1]
// (parallel in the last bin); none when either vector is zero.
std::optional<std::uint64_t> orientation_bin(const core::Vec3d& u, const core::Vec3d& v,
                                             std::uint64_t b);

class SolventOrientationPlan : public PlanDefaults {
 public:
  core::Selection solute_selection;
  std::vector<std::uint32_t> atom1_indices, atom2_indices, atom3_indices;
  double r_min = 0.0, r_max = 0.5;
  double cbin = 0.02, rbin = 0.02;
  bool use_com = false;
  bool use_vector23 = false;
  std::optional<double> r_profile_max;
  double length_scale = 1.0;

  std::uint64_t n_radial_bins = 0, n_cos1_bins = 0, n_cos2_bins = 0;
  double profile_extent = 0.0;
  std::vector<std::uint64_t> cos1_histogram, cos2_histogram, radial_counts;
  std::vector<double> radial_cos1_sums, radial_p2_sums;
  std::uint64_t window_count = 0;
  std::array<double, 2> window_sums{};
  std::uint64_t n_frames = 0;
  std::uint64_t n_reference_positions = 0;
  bool used_box = false;
  bool initialized = false;

  bool needs_time() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  core::TrajResult<void> first_frame(const core::FrameBox& box);
};

static_assert(AnalysisPlan<SolventOrientationPlan>);

}  // namespace sylo::engine
