#pragma once
// Mean residue distance matrix: minimum atom-atom distance between every
// pair of residues holding selected atoms, averaged over frames, with
// optional per-frame matrices and per-residue contact statistics.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/partial.hpp"
#include "sylo/engine/plan.hpp"

namespace sylo::engine {

struct MdmatResidue {
  std::string label;                        // "ALA:12"
  std::vector<std::uint64_t> atom_indices;  // ascending
  std::vector<std::uint64_t> chunk_slots;   // positions in the selection
};

class MdmatPlan : public PlanDefaults {
 public:
  core::Selection selection;
  double truncate = 1.5;
  double length_scale = 1.0;
  bool include_contacts = false;
  bool include_frames = false;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  std::optional<std::span<const std::uint32_t>> io_selection() const {
    if (selection.empty()) return std::nullopt;
    return selection.view();
  }
  bool needs_time() const { return include_frames; }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System&, Device) {
    return frame_matrix(chunk, false);
  }
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t>, const core::System&,
                                                Device) {
    return frame_matrix(chunk, true);
  }
  core::TrajResult<PlanOutput> finalize();
  // The distance sums, contact counts and (with include_frames) the frames'
  // matrices of a run over part of the frames, absorbed in part order.
  core::TrajResult<PlanPartial> take_partial();
  core::TrajResult<void> absorb_partial(const PlanPartial& part);

  const std::vector<MdmatResidue>& residues() const noexcept { return residues_; }

 private:
  core::TrajResult<void> frame_matrix(const core::FrameChunk& chunk, bool selected);

  std::vector<MdmatResidue> residues_;
  std::vector<double> sums_;
  std::vector<float> frame_matrices_, frame_times_;
  std::vector<std::uint64_t> frame_timed_;  // 1 where the frame's label is its time
  std::vector<std::uint32_t> contact_counts_;
  std::vector<std::uint8_t> contact_flags_;
  std::uint64_t frames_ = 0;
  bool had_box_ = false;
  std::size_t system_atoms_ = 0;
};

static_assert(AnalysisPlan<MdmatPlan>);
static_assert(CombinesPartials<MdmatPlan>);

}  // namespace sylo::engine
