#pragma once
// Nematic order of tail-to-head unit vectors per frame: the largest
// eigenvalue S of the order tensor Q, its eigenvector (the director), the
// six entries of Q, the mean P2 against an optional reference axis and the
// number of vectors counted.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sylo/engine/plan.hpp"

namespace sylo::engine {

struct NematicOrderPlan : PlanDefaults {
  static constexpr std::size_t kColumns = 12;

  std::optional<std::array<double, 3>> reference_axis;  // unit vector
  std::vector<std::uint32_t> tail_indices, head_indices;
  double length_scale = 1.0;
  bool pbc = false;

  core::TrajResult<void> init(const core::System& sys, Device);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System&, Device);
  core::TrajResult<PlanOutput> finalize();

 private:
  std::vector<float> rows_, times_;
  std::uint64_t frames_ = 0;
};

// Stores axis / |axis| when |axis|^2 is finite and above 2^-52, else no axis.
NematicOrderPlan& nematic_order_plan_configure(NematicOrderPlan& plan,
                                               std::optional<std::array<double, 3>> axis);

static_assert(AnalysisPlan<NematicOrderPlan>);

}  // namespace sylo::engine
