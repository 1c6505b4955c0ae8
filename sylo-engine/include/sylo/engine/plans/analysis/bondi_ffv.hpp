#pragma once
// Fractional free volume of a periodic box by random probe insertion against
// van der Waals spheres: per frame the free fraction f of seeded random
// points, the volumes derived from it, FFV = 1 - bondi_scale * (1 - f) and
// the selection's density.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"

namespace sylo::engine {

class BondiFfvPlan : public PlanDefaults {
 public:
  core::Selection selection;
  std::vector<double> vdw_radii;  // one per selected atom (Å)
  std::vector<float> times;
  std::vector<float> frame_values;  // six per frame
  double length_scale = 1.0;
  double bondi_scale = 1.3;
  double probe_radius = 0.0;
  std::uint64_t ninsert_per_nm3 = 1000;
  std::uint64_t seed = 0;   // two's-complement pattern of a signed seed
  double total_mass = 0.0;  // amu, set at init
  std::uint64_t frames_seen = 0;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  // Scratch of the cell search, rebuilt per frame.
  std::vector<std::uint32_t> cell_start_, cell_atoms_;
  std::vector<double> scaled_;
};

// Stores max(ninsert_per_nm3, 1).
BondiFfvPlan bondi_ffv_plan_configure(BondiFfvPlan plan, std::uint64_t ninsert_per_nm3);

// Insertion point k (from 0) of frame `frame` in a box of lengths L: three
// SplitMix64 draws from the state (frame * gamma) xor seed, scaled by L.
std::array<double, 3> bondi_ffv_point(std::uint64_t seed, std::uint64_t frame, std::uint64_t k,
                                      const std::array<double, 3>& box);

static_assert(AnalysisPlan<BondiFfvPlan>);

}  // namespace sylo::engine
