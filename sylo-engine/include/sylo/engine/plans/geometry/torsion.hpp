#pragma once
// Torsion states: a selection's atoms taken four at a time are classified
// per frame into four states by their dihedral (0: |phi| > 150, 1: |phi| <
// 30, 2: positive between, 3: negative between or NaN); rows hold the share
// of torsions in each state, and lagged state changes can be counted. Also
// the centroid-distance histogram of a set of ring atoms.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"

namespace sylo::engine {

using StateRow = std::array<float, 4>;

// State of a dihedral in degrees.
std::uint8_t torsion_state(double phi_degrees) noexcept;

// One row per frame of the chunk appended to `rows`; with `emit`, one state
// list per frame appended to `states`. Weights are the mean mass of a
// torsion's atoms when `weighted` and the mass column covers the frame.
// Fails with the mismatch "dihedral axis has zero length".
core::TrajResult<void> torsion_frame_states(const core::FrameChunk& chunk,
                                            std::span<const float> masses,
                                            std::span<const std::uint32_t> indices, bool weighted,
                                            bool emit, std::vector<StateRow>& rows,
                                            std::vector<std::vector<std::uint8_t>>* states);

using TransitionCounts = std::array<std::array<std::uint64_t, 4>, 4>;

// Each row of counts over its sum (a row summing to 0 stays 0).
std::array<float, 16> toroidal_transition_matrix(const TransitionCounts& counts);
// (total - trace) / total, 0 when nothing was counted.
float toroidal_transition_fraction(const TransitionCounts& counts);

// Appends each index not yet in `target`, keeping first-seen order.
void append_unique_indices(std::vector<std::uint32_t>& target, std::span<const std::uint32_t> add);

struct TorsionDiffusionPlan : PlanDefaults {
  core::Selection selection;
  std::vector<StateRow> rows;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
};

struct ToroidalDiffusionPlan : PlanDefaults {
  // Its lags are steps between the frames it is given (sorted, evenly spaced).
  const char* lag_frames_name() const { return "toroidal diffusion"; }
  core::Selection selection;
  std::vector<StateRow> rows;
  std::vector<std::uint8_t> stored_states;
  std::deque<std::vector<std::uint8_t>> history;
  std::size_t transition_lag = 1;
  TransitionCounts transition_counts{};
  std::size_t n_stored = 0;
  std::size_t n_torsions = 0;
  bool mass_weighted = false;
  bool emit_transitions = false;
  bool store_transition_states = false;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  std::vector<std::vector<std::uint8_t>> frame_states_;
};

// Stores max(transition_lag, 1).
ToroidalDiffusionPlan toroidal_diffusion_plan_configure(ToroidalDiffusionPlan plan,
                                                        std::uint64_t transition_lag);

// Spread of a selection around its centroid, one row of `bins` values per
// frame. Legacy mode: a single 1 in the last bin (bin 0 when every atom sits
// on the centroid). Histogram mode: the centroid distances counted into bins
// over [0, range_max], or over [0, largest distance of the run] when
// range_max is absent (rows then made at finalize); rows optionally
// normalised to sum 1.
struct MultiPuckerPlan : PlanDefaults {
  core::Selection selection;
  std::vector<float> histogram_rows;
  std::vector<float> distance_buffer;
  std::optional<float> range_max;
  std::uint64_t frames_seen = 0;
  std::size_t bins = 1;
  double max_distance = 0.0;
  bool histogram_mode = false;
  bool normalize = true;

  bool needs_box() const { return false; }
  bool needs_time() const { return false; }
  // Bins spanning the run's largest distance need every frame in one run.
  bool split_needs_whole_run() const { return histogram_mode && !range_max; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
};

// Legacy mode, normalised, no range; bins of 0 become 1.
MultiPuckerPlan multi_pucker_plan_configure(core::Selection selection, std::uint64_t bins);

static_assert(AnalysisPlan<TorsionDiffusionPlan>);
static_assert(AnalysisPlan<MultiPuckerPlan>);
static_assert(AnalysisPlan<ToroidalDiffusionPlan>);

}  // namespace sylo::engine
