#pragma once
// Lag correlations of atom motion: velocity autocorrelation (finite-
// difference velocities), cross-correlation of two selections' centre
// displacements, and atomic displacement correlation. One-column time
// series over lags counted in frames.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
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

class VelocityAutoCorrPlan : public PlanDefaults {
 public:
  // Its lags are steps between the frames it is given (sorted, evenly spaced).
  const char* lag_frames_name() const { return "velocity autocorr"; }
  core::Selection selection;
  bool normalize = false;
  bool include_zero = false;
  double fallback_dt = 1.0;
  LagOptions lag;
  std::optional<std::size_t> frame_hint;

  void set_frame_hint(std::optional<std::size_t> h) { frame_hint = h; }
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
  bool absorbed_ = false;
  std::vector<float> prev_, vel_;
  bool have_prev_ = false;
  std::optional<double> prev_time_;
  double square_total_ = 0.0;
  std::uint64_t velocity_frames_ = 0;
  LagCorrelator corr_;
  LagMode mode_ = LagMode::MultiTau;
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
  std::uint64_t stored_ = 0;  // frames fft mode would have stored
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
  bool absorbed_ = false;
  std::optional<std::vector<core::Float4>> reference_;
  std::vector<float> disp_;
  std::uint64_t stored_ = 0;  // frames fft mode would have stored
  LagCorrelator corr_;
  LagMode mode_ = LagMode::MultiTau;
  bool initialized_ = false;
};

static_assert(AnalysisPlan<VelocityAutoCorrPlan>);
static_assert(AnalysisPlan<CrossCorrelationPlan>);
static_assert(AnalysisPlan<AtomicCorrelationPlan>);
static_assert(SplitsByAtoms<AtomicCorrelationPlan>);

}  // namespace sylo::engine
