#pragma once
// Geometric hydrogen-bond counts per frame: donor-acceptor distance, and
// with hydrogens the donor-hydrogen-acceptor angle at the hydrogen.

#include <cstdint>
#include <optional>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"

namespace sylo::engine {

// Reads whole frames and counts each chunk as it arrives; keeps one count
// and one time per frame.
class HbondPlan : public PlanDefaults {
 public:
  core::Selection donors, acceptors;
  double dist_cutoff = 0.0;
  // The k-th hydrogen (ascending index) belongs to the k-th donor. A pair
  // counts when the angle D-H...A at the hydrogen is at least
  // `angle_cutoff` degrees (180 is a straight bond).
  std::optional<core::Selection> hydrogens;
  std::optional<double> angle_cutoff;

  bool needs_box() const { return false; }
  bool needs_time() const { return true; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  std::vector<std::uint32_t> donor_atoms_, hydrogen_atoms_;
  std::vector<float> counts_;
  std::vector<double> times_;
  std::size_t atoms_per_frame_ = 0;
  bool angled_ = false;
};

// Sets the hydrogens and the angle cutoff together.
void hbond_plan_configure(HbondPlan& plan, core::Selection hydrogens, double angle_cutoff);

static_assert(AnalysisPlan<HbondPlan>);

}  // namespace sylo::engine
