#pragma once
// Local helix axes from every four consecutive Calpha atoms: per residue an
// axis, axis point, radius, twist, rise and bending, a residue frame, and
// how that frame turned against the first (or the previous) frame.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sylo/core/records.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/engine/plan.hpp"

namespace sylo::engine {

struct HelixResidueAtoms {
  bool has_sidechain = false;
  std::uint32_t sidechain_atom = 0;
  std::uint32_t ca_atom = 0;
};

// Residue frames of one frame: axis, residue vector and normal per residue.
struct HelixFrameBasis {
  std::vector<core::Vec3d> axis, residue_vector, normal;
};

struct HelixOrientationPlan : PlanDefaults {
  core::Selection ca_selection;
  std::optional<core::Selection> sidechain_selection;
  double length_scale = 1.0;
  bool incremental = false;

  core::TrajResult<void> init(const core::System& sys, Device);
  std::optional<std::span<const std::uint32_t>> io_selection() const {
    if (!selected_io_) return std::nullopt;
    return std::span<const std::uint32_t>(io_selection_);
  }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System&, Device);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> sel,
                                                const core::System&, Device);
  core::TrajResult<PlanOutput> finalize();

 private:
  core::TrajResult<void> frame(const core::FrameChunk& chunk, std::size_t f,
                               std::span<const std::uint32_t> ca,
                               std::span<const std::uint32_t> sc);

  std::vector<HelixResidueAtoms> residue_atoms_;
  std::vector<std::string> labels_;
  std::vector<std::uint32_t> io_selection_;
  std::vector<float> time_, axis_, center_, residue_vector_, normal_, rise_, radius_, twist_,
      bending_, tilt_, rotation_, theta1_, theta2_, theta3_;
  std::optional<HelixFrameBasis> first_basis_, previous_basis_;
  std::uint64_t frames_ = 0;
  bool selected_io_ = false;
  bool used_box_ = false;
  bool use_sidechain_ = false;
};

// Sets the optional side-chain selection.
HelixOrientationPlan& helix_orientation_plan_configure(HelixOrientationPlan& plan,
                                                       std::optional<core::Selection> sidechain);

static_assert(AnalysisPlan<HelixOrientationPlan>);

}  // namespace sylo::engine
