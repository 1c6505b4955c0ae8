#pragma once
// Backbone phi/psi of every selected residue, per frame. Bond vectors are
// minimum-imaged by the frame's box, so a protein split across the box
// gives the angles of the whole molecule.

#include <cstdint>
#include <optional>
#include <span>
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

  std::vector<std::uint32_t> io_indices;    // backbone atoms read, sorted
  std::vector<RamaResidue> local_residues;  // residues as positions in io_indices

  core::TrajResult<void> init(const core::System& sys, Device dev);
  std::optional<std::span<const std::uint32_t>> io_selection() const {
    if (io_indices.empty()) return std::nullopt;
    return std::span<const std::uint32_t>(io_indices);
  }
  bool needs_time() const { return false; }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> sel,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  void run_frames(const core::FrameChunk& chunk, const std::vector<RamaResidue>& res);
};

// Signed dihedral (degrees, IUPAC) of atoms i0..i3 of frame f, each bond
// vector imaged by the frame's box; absent for a zero-length axis or arm.
std::optional<double> rama_dihedral(const core::FrameChunk& chunk, std::size_t f, std::uint32_t i0,
                                    std::uint32_t i1, std::uint32_t i2, std::uint32_t i3);

static_assert(AnalysisPlan<RamaPlan>);

}  // namespace sylo::engine
