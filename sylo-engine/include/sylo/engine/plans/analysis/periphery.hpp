#pragma once
// Small whole-run plans: Haar wavelet details of a centre distance, the
// signed chirality volume of four centres, and equipartition temperatures
// of grouped atoms.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"
#include "sylo/engine/plans/analysis/dipole.hpp"
#include "sylo/engine/plans/analysis/grouping.hpp"

namespace sylo::engine {

// Detail coefficients of every Haar level of `x` (pairwise half
// differences, then the pairwise means go on), row k = level k, zero-padded
// to floor(n / 2) columns; empty for n <= 1.
out::Matrix haar_details(std::span<const float> x);

class WaveletPlan : public PlanDefaults {
 public:
  core::Selection sel_a, sel_b;
  bool mass_weighted = false;
  bool pbc = false;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  bool needs_box() const { return pbc; }
  bool needs_time() const { return false; }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  std::vector<float> series_;
};

class CheckChiralityPlan : public PlanDefaults {
 public:
  std::vector<std::array<core::Selection, 4>> groups;
  bool mass_weighted = false;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  bool needs_box() const { return false; }
  bool needs_time() const { return false; }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  std::vector<float> volumes_;
  std::uint64_t frames_ = 0;
};

// Reads coordinate lanes as velocities: pass a velocity trajectory.
class EquipartitionPlan : public PlanDefaults {
 public:
  GroupSpec spec;
  double velocity_scale = 1.0;
  double length_scale = 1.0;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  bool needs_box() const { return false; }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  std::optional<Groups> groups_;
  GroupFrameBuffer buf_;
  std::vector<double> masses_;
  std::size_t system_atoms_ = 0;
};

static_assert(AnalysisPlan<WaveletPlan>);
static_assert(AnalysisPlan<CheckChiralityPlan>);
static_assert(AnalysisPlan<EquipartitionPlan>);

}  // namespace sylo::engine
