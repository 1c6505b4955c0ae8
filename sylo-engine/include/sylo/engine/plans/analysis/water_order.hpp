#pragma once
// Water dipole order along one box axis: per slab, the mean cosine between
// each water's dipole and the axis, the mean dipole in Debye and the count.

#include <cstdint>
#include <optional>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/partial.hpp"
#include "sylo/engine/plan.hpp"

namespace sylo::engine {

// Debye in one elementary charge times nanometre.
inline constexpr double kDebyePerENm = 48.02689838129496;

class WaterOrderPlan : public PlanDefaults {
 public:
  std::vector<std::uint32_t> oxygen_indices, hydrogen1_indices, hydrogen2_indices;
  std::vector<double> charges;
  std::uint32_t axis = 2;
  double bin = 0.25;
  std::optional<std::uint64_t> n_slices;
  double length_scale = 1.0;

  std::uint64_t n_slices_used = 0;
  double lower = 0.0, upper = 0.0;
  std::vector<double> order_sums, dipole_sums;
  std::vector<std::uint64_t> counts;
  std::uint64_t n_frames = 0;
  double extent_sum = 0.0;
  bool used_box = false;
  bool initialized = false;

  bool needs_time() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

  // The run's first frame, where this run is a part of a longer one: the
  // slabs are laid on it, not on the first frame the part reads.
  std::optional<core::FrameChunk> layout_frame;
  // The sums of a part's frames and the slabs they lie in.
  core::TrajResult<PlanPartial> take_partial();
  core::TrajResult<void> absorb_partial(const PlanPartial& part);

 private:
  core::TrajResult<void> first_frame(std::span<const core::Float4> frame,
                                     const core::FrameBox& box);
};

static_assert(AnalysisPlan<WaterOrderPlan> && CombinesPartials<WaterOrderPlan>);

}  // namespace sylo::engine
