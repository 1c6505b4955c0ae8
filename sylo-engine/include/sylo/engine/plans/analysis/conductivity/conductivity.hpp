#pragma once
// Ionic conductivity by the Einstein relation: the translational charge
// dipole M(t) = Σ q_g r_g(t) of grouped, unwrapped centres, correlated
// over lags as e²⟨|M(t+τ) − M(t)|²⟩ / (6 k_B T V̄); with `transference`
// also the correlations of every ordered pair of group types.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/correlators/lag.hpp"
#include "sylo/engine/plan.hpp"
#include "sylo/engine/plans/analysis/grouping.hpp"
#include "sylo/engine/plans/analysis/msd/msd.hpp"

namespace sylo::engine {

class ConductivityPlan : public PlanDefaults {
 public:
  GroupSpec spec;
  std::vector<double> charges;  // one per system atom
  double temperature = 300.0;
  bool transference = false;
  double length_scale = 1.0;
  std::optional<FrameDecimation> frame_decimation;
  std::optional<DtDecimation> dt_decimation;
  double time_tolerance = 1e-5;
  LagOptions lag;
  std::optional<std::size_t> frame_hint;
  // Bytes of the same run held beside this plan (the current plan's
  // dielectric frames), counted against the budget with its own.
  std::uint64_t reserved_bytes = 0;

  void set_frame_hint(std::optional<std::size_t> h) { frame_hint = h; }
  // The state of a run, without the temperature check of `init`.
  core::TrajResult<void> conductivity_init(const core::System& sys);
  core::TrajResult<void> conductivity_stream_chunk(const core::FrameChunk& chunk);
  core::TrajResult<PlanOutput> conductivity_finalize();

  core::TrajResult<void> init(const core::System& sys, Device dev);
  std::optional<std::span<const std::uint32_t>> io_selection() const {
    if (!io_) return std::nullopt;
    return std::span<const std::uint32_t>(*io_);
  }
  bool needs_box() const { return true; }
  bool needs_time() const { return true; }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System&, Device) {
    return conductivity_stream_chunk(chunk);
  }
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> sel,
                                                const core::System&, Device);
  core::TrajResult<PlanOutput> finalize() { return conductivity_finalize(); }

  LagMode resolved_mode() const noexcept { return mode_; }
  // What the run can allocate over `frames` frames (after init), the
  // reserved bytes included.
  std::uint64_t run_bytes(std::size_t frames) const;
  // Names the water residues the run could not cut into waters.
  std::optional<std::string> run_warning() const { return whole_.warning("conductivity"); }

 private:
  core::TrajResult<PlanOutput> finalize_inner();
  void visit_total(std::size_t c, const float* x, const float* y);
  void visit_transference(std::size_t c, const float* x, const float* y);
  // All the fft strategy allocates for n stored frames.
  std::uint64_t fft_run_bytes(std::size_t n) const;

  std::size_t system_atoms_ = 0;
  bool grouped_ = false;
  Groups groups_;
  std::vector<std::uint64_t> type_ids_, type_counts_;
  std::vector<double> masses_, inv_masses_, group_charge_;
  std::vector<std::size_t> charged_;
  CenterTrack track_;
  WholeGroups whole_;
  std::vector<float> positions_;
  std::vector<Vec3d> scratch_, currents_;
  std::array<float, 3> total_{};
  LagCorrelator corr_;
  LagShape shape_;
  FrameSeries series_;
  std::vector<float> frame_;  // one frame of the fft series
  LagMode mode_ = LagMode::MultiTau;
  bool total_only_ = true;
  std::optional<std::vector<std::uint32_t>> io_;
  FrameClock clock_;
  std::uint64_t processed_ = 0;
  std::uint64_t frames_given_ = 0;  // every frame of the run, kept or not
  double volume_sum_ = 0.0;        // |det H| over the frames whose box spans a volume
  std::uint64_t volume_count_ = 0;
  TransportProfile profile_;
};

void conductivity_plan_configure(ConductivityPlan& plan, std::vector<std::uint64_t> group_types);
void conductivity_plan_set_multi_tau_m(ConductivityPlan& plan, std::uint64_t m);
void conductivity_plan_set_multi_tau_levels(ConductivityPlan& plan, std::uint64_t levels);

// e² / (6 k_B T V) with V̄ in cubes of the scaled length unit converted to m³.
double conductivity_prefactor(double temperature, double mean_volume, double length_scale);

// S_AB(τ) = Σ_i (A(i+τ) − A(i))·(B(i+τ) − B(i)) of two 3-component streams
// (frame-major x, y, z), τ = 1 .. n-1 at entry τ-1, by FFT on mean-shifted
// series.
std::vector<double> fft_cross_msd(std::span<const double> a, std::span<const double> b,
                                  std::size_t n);

static_assert(AnalysisPlan<ConductivityPlan>);

}  // namespace sylo::engine
