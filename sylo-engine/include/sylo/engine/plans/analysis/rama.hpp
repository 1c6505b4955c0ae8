#pragma once
// Backbone phi/psi of every selected residue, per frame. Bond vectors are
// minimum-imaged by the frame's box, so a protein split across the box
// gives the angles of the whole molecule.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"

namespace sylo::engine {

struct RamaResidue {
  std::optional<std::uint32_t> n, ca, c;
};

struct RamaPlan : PlanDefaults {
  core::Selection selection;
  std::vector<RamaResidue> residues;
  std::vector<std::string> labels;
  std::vector<float> output;  // per frame: phi, psi of each residue in turn
  std::size_t frames = 0;
  bool range360 = false;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();
};

// Signed dihedral (degrees, IUPAC) of atoms i0..i3 of frame f, each bond
// vector imaged by the frame's box; absent for a zero-length axis or arm.
std::optional<double> rama_dihedral(const core::FrameChunk& chunk, std::size_t f, std::uint32_t i0, std::uint32_t i1,
                                    std::uint32_t i2, std::uint32_t i3);

static_assert(AnalysisPlan<RamaPlan>);

}  // namespace sylo::engine
