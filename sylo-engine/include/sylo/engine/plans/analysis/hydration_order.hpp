#pragma once
// Tetrahedral order of the selected atoms on a grid: the angular S_g and
// distance S_k order parameters from each atom's four nearest selected
// neighbours, averaged per cell (z fastest), and optionally the block-wise
// interfaces where S_g crosses a threshold along one axis.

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
#include "sylo/engine/partial.hpp"
#include "sylo/engine/plan.hpp"

namespace sylo::engine {

// S_g and S_k from the four neighbour displacements.
std::array<double, 2> tetrahedral_order(const std::array<core::Vec3d, 4>& d);

class HydrationOrderPlan : public PlanDefaults {
 public:
  std::optional<double> sgang1, sgang2;
  core::Selection selection;
  std::uint64_t axis = 2;
  double bin = 1.0;
  std::uint64_t tblock = 1;
  double length_scale = 1.0;

  bool initialized = false;
  bool used_box = false;
  std::array<std::uint64_t, 3> dims{};
  core::Vec3d origin{};
  std::vector<double> sg_sum, sk_sum, block_sg;
  std::vector<std::uint64_t> counts;
  double sg_total = 0.0, sk_total = 0.0;
  std::uint64_t count_total = 0;
  std::uint64_t n_frames = 0;
  std::uint64_t block_frames = 0;
  std::uint64_t interface_blocks = 0;
  std::vector<float> interface_lower, interface_upper;

  bool needs_time() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

  // The run's first frame, where this run is a part of a longer one: the
  // grid is laid on it, not on the first frame the part reads.
  std::optional<core::FrameChunk> layout_frame;
  // The sums of a part's frames, the interfaces of the blocks it closed and
  // the grid. Parts join in run order, each but the last ending where a
  // block of tblock frames ends.
  core::TrajResult<PlanPartial> take_partial();
  core::TrajResult<void> absorb_partial(const PlanPartial& part);
  // Frames a part of a run must hold a multiple of (all but the last).
  std::uint64_t split_frame_multiple() const { return interfaces_on() ? tblock : 1; }

 private:
  bool interfaces_on() const { return sgang1 && sgang2; }
  core::TrajResult<void> layout(std::span<const core::Float4> frame, const core::FrameBox& box);
  void close_block();
  std::vector<double> frame_sg_;
  std::vector<std::uint64_t> frame_count_;
};

static_assert(AnalysisPlan<HydrationOrderPlan> && CombinesPartials<HydrationOrderPlan>);

}  // namespace sylo::engine
