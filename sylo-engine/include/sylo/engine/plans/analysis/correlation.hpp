#pragma once
// Lag correlations of atom motion: velocity autocorrelation (finite-
// difference velocities), cross-correlation of two selections' centre
// displacements, and atomic displacement correlation. One-column time
// series over lags counted in frames.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/correlators/lag.hpp"
#include "sylo/engine/plan.hpp"
#include "sylo/engine/plans/analysis/grouping.hpp"

namespace sylo::engine {

// Σ w·x / Σ w over the selected records (w = mass or 1), in 64-bit; the
// zero vector for an empty selection or a zero weight sum.
std::array<double, 3> center_of_selection_in_coords(std::span<const core::Float4> coords,
                                                    std::span<const std::uint32_t> sel,
                                                    const core::System& sys, bool mass_weighted);
std::array<double, 3> center_of_selection_in_frame(const core::FrameChunk& chunk, std::size_t frame,
                                                   std::span<const std::uint32_t> sel,
                                                   const core::System& sys, bool mass_weighted);

// Adds Σ older·newest over a whole sample into one column.
struct PlainVisitor {
  LagCorrelator* corr;
  std::size_t len;
  void operator()(std::size_t c, const float* s, const float* o) const {
    double acc = 0.0;
    for (std::size_t j = 0; j < len; ++j) acc += static_cast<double>(o[j] * s[j]);
    corr->row(c)[0] += acc;
  }
};

// Where the velocity autocorrelation takes its velocities: the file's
// where every frame has them, else differences of positions (Auto); the
// file's, refusing a frame without them (File); positions only (Positions).
enum class VelocitySource : std::uint8_t { Auto, File, Positions };

class VelocityAutoCorrPlan : public PlanDefaults {
 public:
  // Its lags are steps between the frames it is given (sorted, evenly spaced).
  const char* lag_frames_name() const { return "velocity autocorr"; }
  core::Selection selection;
  bool normalize = false;
  bool include_zero = false;
  VelocitySource velocities = VelocitySource::Auto;
  double fallback_dt = 1.0;
  LagOptions lag;
  std::optional<std::size_t> frame_hint;

  void set_frame_hint(std::optional<std::size_t> h) { frame_hint = h; }
  // The file's frame numbers of the frames a run delivers: `indices` in
  // order, or `first` onward when there are none; for the messages.
  void set_frame_numbers(std::span<const std::size_t> indices, std::size_t first) {
    frame_numbers_.assign(indices.begin(), indices.end());
    first_frame_ = first;
  }
  bool needs_velocities() const { return velocities != VelocitySource::Positions; }
  // The warning of a run in Auto mode that met a frame without velocities.
  // A first frame without them turns the run to positions as it goes; a
  // later one fails it (`failed`), and the next run (init) takes positions.
  std::optional<std::string> fallback_warning(bool failed);
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
  // A run over share i of n of the selected atoms (over every frame); its
  // partial holds their lag sums, which add into those of all the atoms.
  void set_part(std::size_t i, std::size_t n);
  core::TrajResult<PlanPartial> take_partial();
  core::TrajResult<void> absorb_partial(const PlanPartial& part);

 private:
  std::uint64_t fft_run_bytes(std::size_t frames) const;
  // The fft lag sums of the stored velocities into corr_'s tables.
  void fft_lag_sums();
  std::size_t frame_number(std::uint64_t ordinal) const;
  core::TrajResult<void> push_velocities();

  bool absorbed_ = false;
  std::vector<float> prev_, vel_;
  bool have_prev_ = false;
  std::optional<double> prev_time_;
  double square_total_ = 0.0;
  std::uint64_t velocity_frames_ = 0;
  LagCorrelator corr_;
  LagMode mode_ = LagMode::MultiTau;
  LagShape shape_;
  FrameSeries series_;
  bool fft_done_ = false;
  // Velocities from positions in this run; the next run's, set by a fallback.
  bool from_positions_ = false, fall_back_ = false, turned_ = false;
  std::uint64_t delivered_ = 0;                  // frames seen this run
  std::optional<std::uint64_t> missing_frame_;   // the first without velocities
  std::vector<std::size_t> frame_numbers_;
  std::size_t first_frame_ = 0;
};

static_assert(SplitsByAtoms<VelocityAutoCorrPlan>);

class CrossCorrelationPlan : public PlanDefaults {
 public:
  core::Selection sel_a, sel_b;
  bool reference_frame0 = false;
  bool mass_weighted = false;
  LagOptions lag;
  std::optional<std::size_t> frame_hint;

  void set_frame_hint(std::optional<std::size_t> h) { frame_hint = h; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  bool needs_time() const { return false; }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  std::optional<std::array<double, 3>> ref_a_, ref_b_;
  CenterTrack track_a_, track_b_;  // per-atom unwrapped paths of the two selections
  std::array<float, 6> sample_{};
  std::uint64_t stored_ = 0;  // frames fft mode has stored
  FrameSeries series_;        // fft mode: both centres of every frame
  LagCorrelator corr_;
  LagMode mode_ = LagMode::MultiTau;
  bool initialized_ = false;
};

CrossCorrelationPlan cross_correlation_plan_new(core::Selection a, core::Selection b,
                                                bool reference_frame0, bool mass_weighted);

class AtomicCorrelationPlan : public PlanDefaults {
 public:
  // Its lags are steps between the frames it is given (sorted, evenly spaced).
  const char* lag_frames_name() const { return "atomiccorr"; }
  core::Selection selection;
  bool reference_frame0 = false;
  LagOptions lag;
  std::optional<std::size_t> frame_hint;

  void set_frame_hint(std::optional<std::size_t> h) { frame_hint = h; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  bool needs_box() const { return false; }
  bool needs_time() const { return false; }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
  // A run over share i of n of the selected atoms (over every frame); its
  // partial holds their lag sums, which add into those of all the atoms.
  void set_part(std::size_t i, std::size_t n);
  core::TrajResult<PlanPartial> take_partial();
  core::TrajResult<void> absorb_partial(const PlanPartial& part);

 private:
  // Σ d(t)·d(t + τ) of the stored series (fft mode), once.
  void fft_lag_sums();

  bool absorbed_ = false;
  bool fft_done_ = false;
  std::optional<std::vector<core::Float4>> reference_;
  std::vector<float> disp_;
  std::uint64_t stored_ = 0;  // frames fft mode has stored
  FrameSeries series_;        // fft mode: every frame's displacements
  LagCorrelator corr_;
  LagMode mode_ = LagMode::MultiTau;
  bool initialized_ = false;
};

static_assert(AnalysisPlan<VelocityAutoCorrPlan>);
static_assert(AnalysisPlan<CrossCorrelationPlan>);
static_assert(AnalysisPlan<AtomicCorrelationPlan>);
static_assert(SplitsByAtoms<AtomicCorrelationPlan>);

}  // namespace sylo::engine
