#pragma once
// Per-atom velocities of a selection: backward differences of the positions
// over the frame times, or Maxwell-Boltzmann draws from a seeded stream.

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

// Boltzmann's constant in Å²·amu·ps⁻²·K⁻¹: with masses in amu the drawn
// velocities are in Å/ps.
inline constexpr double kBoltzmannA2AmuPs2 = 0.831446261815324;

// Velocities from positions: (r_f - r_{f-1}) / dt in selection order, dt the
// time since the last frame that had a time, 1.0 (Å per frame) when times are
// missing, equal, decreasing or not finite; the first frame gets zeros.
struct GetVelocityPlan : PlanDefaults {
  std::optional<double> previous_time;
  core::Selection selection;
  std::vector<float> out;
  std::vector<core::Float3> previous;
  std::size_t n_frames = 0;
  double time_scale = 1.0;
  bool has_previous = false;

  std::optional<std::span<const std::uint32_t>> io_selection() const;
  bool needs_box() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> source,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  void add_frame(const core::FrameChunk& chunk, std::size_t f, std::span<const std::uint32_t> rows);
  std::vector<std::uint32_t> io_;         // the selection, ascending
  std::vector<std::uint32_t> positions_;  // selection atom k -> its row in a selected chunk
};

// Velocities drawn per frame for every selected atom: Box-Muller normals
// from a 64-bit LCG restarted at `seed` by init, scaled by
// sigma = sqrt(k_B T / m) (Å/ps). Non-positive masses and temperatures give
// zeros; four draws are used per atom either way.
struct SetVelocityPlan : PlanDefaults {
  core::Selection selection;
  std::vector<float> out;
  double temperature = 298.0;
  std::uint64_t seed = 10;
  std::size_t n_frames = 0;
  std::uint64_t state = 10;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

  // Advances the state and returns the top 53 bits as a double in [0, 1).
  double next_uniform() noexcept;
};

GetVelocityPlan get_velocity_plan_new(core::Selection selection);
SetVelocityPlan set_velocity_plan_new(core::Selection selection, double temperature,
                                      std::uint64_t seed);

static_assert(AnalysisPlan<GetVelocityPlan>);
static_assert(AnalysisPlan<SetVelocityPlan>);

}  // namespace sylo::engine
