#pragma once
// Fraction of native contacts per frame: pairs in contact in a reference
// (topology positions or the run's first frame) are fixed once per run.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"
#include "sylo/engine/plans/geometry/common.hpp"

namespace sylo::engine {

struct NativeContactsPlan : PlanDefaults {
  std::optional<double> min_cutoff;
  core::Selection sel_a, sel_b;
  std::vector<std::array<std::uint32_t, 2>> pairs;
  std::vector<float> values;
  double cutoff = 7.0;
  PbcMode pbc = PbcMode::None;
  ReferenceMode reference_mode = ReferenceMode::FirstFrame;
  bool pairs_built = false;
  bool same_selection = false;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

  // r <= cutoff and, when given, r >= min_cutoff; NaN is never in contact.
  bool in_contact(double r) const noexcept {
    return r <= cutoff && (!min_cutoff || r >= *min_cutoff);
  }
};

// Fills plan.pairs from coordinates indexed by atom; `lengths` folds the
// differences when given.
void native_contacts_build_pairs(NativeContactsPlan& plan, std::span<const core::Float4> coords,
                                 const core::Vec3d* lengths);

static_assert(AnalysisPlan<NativeContactsPlan>);

}  // namespace sylo::engine
