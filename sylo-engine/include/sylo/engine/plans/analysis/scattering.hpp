#pragma once
// Scattering functions: the static structure factor S(q) from g(r) of one
// selection, and the self part of the van Hove function G_s(r, t).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"

namespace sylo::engine {

class StructureFactorPlan : public PlanDefaults {
 public:
  core::Selection selection;
  std::vector<std::uint64_t> counts;
  std::uint64_t bins = 0;
  double r_max = 0.0;
  std::uint64_t q_bins = 0;
  double q_max = 0.0;
  double length_scale = 1.0;
  std::uint64_t n_frames = 0;
  double volume_sum = 0.0;
  bool pbc = true;

  bool needs_box() const { return pbc; }
  bool needs_time() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
};

core::TrajResult<StructureFactorPlan> structure_factor_plan_new(core::Selection selection,
                                                                std::uint64_t bins, double r_max,
                                                                std::uint64_t q_bins, double q_max,
                                                                bool pbc);

class VanHovePlan : public PlanDefaults {
 public:
  // Its lags are steps between the frames it is given (sorted, evenly spaced).
  const char* lag_frames_name() const { return "vanhove"; }
  core::Selection selection;
  double r_bin = 0.1;
  double r_max = 10.0;
  double length_scale = 1.0;
  std::optional<std::uint64_t> max_lag;
  std::optional<double> sqrt_time_bin;
  bool scale_to_average_box = true;
  bool remove_pbc_jumps = true;
  double time_scale = 1.0;

  std::vector<double> positions;  // 3 per atom per frame
  std::vector<core::FrameBox> boxes;
  std::uint64_t n_frames = 0;
  std::optional<double> first_time, last_time;
  bool has_times = false;

  std::optional<std::span<const std::uint32_t>> io_selection() const { return selection.view(); }
  bool needs_box() const { return scale_to_average_box || remove_pbc_jumps; }
  bool needs_time() const { return true; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> selection_indices,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  core::TrajResult<void> buffer(const core::FrameChunk& chunk,
                                std::span<const std::uint32_t> atoms);
};

// Frame step of a van Hove run: the mean time spacing rounded to four
// decimals (1.0 when unusable), times time_scale.
double vanhove_time_step(std::uint64_t frames, bool has_times, std::optional<double> first,
                         std::optional<double> last, double time_scale);

// Coordinate x brought within (-L/2, L/2] of prev in one step; non-finite
// values and non-positive L leave x as it is.
double unwrap_step(double x, double prev, double len);

static_assert(AnalysisPlan<StructureFactorPlan>);
static_assert(AnalysisPlan<VanHovePlan>);

}  // namespace sylo::engine
