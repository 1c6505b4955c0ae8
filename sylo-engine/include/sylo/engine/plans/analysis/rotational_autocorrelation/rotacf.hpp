#pragma once
// Rotational autocorrelation of one unit vector per group (a bond or a
// plane normal): first and second Legendre polynomials of the angle turned
// over each lag, per group type and over all groups.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/correlators/lag.hpp"
#include "sylo/engine/plan.hpp"
#include "sylo/engine/plans/analysis/grouping.hpp"

namespace sylo::engine {

struct OrientationSpec {
  struct Plane {
    std::array<std::uint64_t, 3> pos;
  };  // 1-based places in the group
  struct Vector {
    std::array<std::uint64_t, 2> pos;
  };
  struct PlaneSelections {
    std::array<core::Selection, 3> sel;
  };
  struct VectorSelections {
    std::array<core::Selection, 2> sel;
  };
  std::variant<Vector, Plane, VectorSelections, PlaneSelections> form = Vector{{1, 2}};
  bool is_plane() const noexcept {
    return std::holds_alternative<Plane>(form) || std::holds_alternative<PlaneSelections>(form);
  }
};

// Atoms A, B, C of every group (C = B for vectors).
core::TrajResult<std::vector<std::array<std::size_t, 3>>> rotacf_orientation_atoms(
    const OrientationSpec& o, const Groups& groups);

class RotAcfPlan : public PlanDefaults {
 public:
  // Its lags are steps between the frames it is given (sorted, evenly spaced).
  const char* lag_frames_name() const { return "rotacf"; }
  GroupSpec spec;
  OrientationSpec orientation;
  bool p2_legendre = true;
  double length_scale = 1.0;
  LagOptions lag;
  std::optional<FrameDecimation> frame_decimation;
  std::optional<DtDecimation> dt_decimation;
  double time_tolerance = 1e-5;
  std::optional<std::size_t> frame_hint;

  void set_frame_hint(std::optional<std::size_t> h) { frame_hint = h; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
  LagMode resolved_mode() const noexcept { return mode_; }

 private:
  void visit(std::size_t c, const float* a, const float* b);
  // All the fft strategy allocates for n stored frames.
  std::uint64_t fft_run_bytes(std::size_t n) const;

  std::optional<Groups> groups_;
  std::vector<std::array<std::size_t, 3>> atoms_;
  std::vector<std::uint64_t> type_ids_, type_counts_;
  std::vector<float> current_;
  FrameSeries series_;
  LagShape shape_;
  LagCorrelator corr_;
  LagMode mode_ = LagMode::MultiTau;
  FrameClock clock_;
  std::uint64_t used_ = 0;
};

void rot_acf_plan_configure(RotAcfPlan& plan, std::vector<std::uint64_t> group_types);

static_assert(AnalysisPlan<RotAcfPlan>);

}  // namespace sylo::engine
