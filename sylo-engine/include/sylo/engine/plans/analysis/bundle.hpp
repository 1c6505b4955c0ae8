#pragma once
// Helix bundle: per axis the mass-weighted centres of a top, a bottom and an
// optional kink group, the bundle turned so that its mean bottom-to-top axis
// is +z, and per axis its ends, direction, length, tilts and kink.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sylo/core/selection.hpp"
#include "sylo/engine/plan.hpp"

namespace sylo::engine {

struct BundleAxisAtoms {
  std::vector<std::uint64_t> top_atoms, bottom_atoms;
  std::optional<std::vector<std::uint64_t>> kink_atoms;
};

struct BundlePlan : PlanDefaults {
  core::Selection top_selection, bottom_selection;
  std::optional<core::Selection> kink_selection;
  std::uint64_t n_axes = 0;
  double length_scale = 1.0;
  bool use_z_reference = false;
  bool mass_weighted = true;

  core::TrajResult<void> init(const core::System& sys, Device);
  std::optional<std::span<const std::uint32_t>> io_selection() const {
    if (!selected_io_) return std::nullopt;
    return std::span<const std::uint32_t>(io_selection_);
  }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> sel,
                                                const core::System&, Device);
  core::TrajResult<PlanOutput> finalize();

 private:
  core::TrajResult<void> frames(const core::FrameChunk& chunk,
                                const std::vector<BundleAxisAtoms>& axes,
                                std::span<const float> masses);

  std::vector<std::string> labels_;
  std::vector<BundleAxisAtoms> axes_;
  std::vector<std::uint32_t> io_selection_;
  std::vector<float> io_masses_;
  std::vector<float> time_, reference_axis_, top_, bottom_, mid_, direction_, length_, distance_,
      z_shift_, tilt_, radial_tilt_, lateral_tilt_, kink_, kink_angle_, kink_radial_, kink_lateral_;
  std::uint64_t frames_ = 0;
  bool selected_io_ = false;
  bool used_box_ = false;
};

// Sets the optional kink selection.
BundlePlan& bundle_plan_configure(BundlePlan& plan, std::optional<core::Selection> kink);

static_assert(AnalysisPlan<BundlePlan>);

}  // namespace sylo::engine
