#pragma once
// Mean square displacement of grouped atoms over lag times: unwrapped
// group centres streamed into a multi-tau or ring correlator, or stored
// whole and correlated by FFT. Per component, optionally along an axis,
// and in total, per group type and over all groups.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/correlators/fft.hpp"
#include "sylo/engine/correlators/lag.hpp"
#include "sylo/engine/partial.hpp"
#include "sylo/engine/plan.hpp"
#include "sylo/engine/plans/analysis/grouping.hpp"

namespace sylo::engine {

// Counters of the "[transport-profile]" line (KELM_MD_TRANSPORT_PROFILE).
struct TransportProfile {
  using Clock = std::chrono::steady_clock;
  bool enabled = false;
  std::uint64_t chunks = 0, frames = 0, read_ns = 0, unwrap_ns = 0, accum_ns = 0, finalize_ns = 0;
  // Enabled when the variable is set to anything but "0".
  void reset_from_env();
  static std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept;
  void write(std::string_view plan) const;
  // A lap timer read only when profiling is on: `lap` adds the time since
  // `t` to `counter` and restarts `t`.
  Clock::time_point lap_start() const { return enabled ? Clock::now() : Clock::time_point{}; }
  void lap(std::uint64_t& counter, Clock::time_point& t);
  // Runs a plan's finalize, timing it and writing the line when enabled
  // (with an output or an error alike).
  template <class F>
  auto timed_finalize(std::string_view plan, F&& f) -> decltype(f()) {
    if (!enabled) return f();
    Clock::time_point t = Clock::now();
    auto r = f();
    lap(finalize_ns, t);
    write(plan);
    return r;
  }
};

class MsdPlan : public PlanDefaults {
 public:
  // Its lags are steps between the frames it is given (sorted, evenly spaced).
  const char* lag_frames_name() const { return "msd"; }
  std::optional<std::array<double, 3>> axis;  // unit vector (a zero one as given)
  std::optional<FrameDecimation> frame_decimation;
  std::optional<DtDecimation> dt_decimation;
  double time_tolerance = 1e-5;
  std::optional<std::size_t> frame_hint;
  GroupSpec spec;
  LagOptions lag;
  double length_scale = 1.0;

  void set_frame_hint(std::optional<std::size_t> hint) { frame_hint = hint; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  // Per-atom grouping reads only the selected atoms.
  std::optional<std::span<const std::uint32_t>> io_selection() const {
    if (spec.group_by != GroupBy::Atom) return std::nullopt;
    return part_ ? std::span<const std::uint32_t>(share_atoms_) : spec.selection.view();
  }
  bool needs_box() const { return true; }
  bool needs_time() const { return true; }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t>,
                                                const core::System& sys, Device dev) {
    return process_chunk(chunk, sys, dev);
  }
  core::TrajResult<PlanOutput> finalize();

  LagMode resolved_mode() const noexcept { return mode_; }
  std::size_t n_groups() const noexcept { return groups_.groups.size(); }

  // A run over share i of n of the groups (over every frame), in the lag
  // mode the whole run takes and averaged over all the groups, so that the
  // lag sums of the shares add up to the whole run's.
  void set_part(std::size_t i, std::size_t n) { part_ = std::pair{i, n}; }
  core::TrajResult<PlanPartial> take_partial();
  core::TrajResult<void> absorb_partial(const PlanPartial& part);
  // Names the water residues the run could not cut into waters.
  std::optional<std::string> run_warning() const { return whole_.warning("msd"); }

 private:
  std::optional<std::pair<std::size_t, std::size_t>> part_;
  std::vector<std::uint32_t> share_atoms_;  // per-atom grouping: the share's atoms
  std::size_t groups_total_ = 0;            // groups of the whole run
  // Absorbed partials: frames, and for the fft mode its lags and sums.
  bool absorbed_ = false;
  std::uint64_t absorbed_frames_ = 0;
  std::vector<std::uint64_t> absorbed_lags_;
  std::vector<double> absorbed_sums_;
  std::size_t absorbed_columns_ = 0;
  FftMsdResult fft_result(std::size_t frames);
  core::TrajResult<PlanOutput> finalize_inner();
  void accumulate(std::size_t channel, const float* s, const float* o);
  // All the fft strategy allocates for n stored frames, and whether its
  // spectra are pooled then.
  std::uint64_t fft_run_bytes(std::size_t n) const;
  bool fft_pooled(std::size_t n) const;

  bool initialized_ = false;
  Groups groups_;
  std::vector<std::uint64_t> type_ids_, type_counts_;
  std::vector<double> inv_type_counts_, masses_, inv_masses_;
  CenterTrack track_;
  WholeGroups whole_;
  std::vector<float> sample_;
  LagCorrelator corr_;
  LagShape shape_;
  FrameSeries series_;
  bool direct_ = false;
  LagMode mode_ = LagMode::MultiTau;
  double inv_g_ = 0.0;
  std::size_t system_atoms_ = 0;
  std::uint64_t processed_ = 0;
  FrameClock clock_;
  TransportProfile profile_;
};

// Builder steps of the Python constructor.
void msd_plan_configure(MsdPlan& plan, std::vector<std::uint64_t> group_types);
void msd_plan_set_multi_tau_m(MsdPlan& plan, std::uint64_t m);
void msd_plan_set_multi_tau_levels(MsdPlan& plan, std::uint64_t levels);

// Stores an axis normalised when its squared norm is positive.
std::array<double, 3> normalized_axis(std::array<double, 3> a);

static_assert(AnalysisPlan<MsdPlan>);
static_assert(SplitsByAtoms<MsdPlan>);

}  // namespace sylo::engine
