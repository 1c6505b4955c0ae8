#pragma once
// Radial distribution function between two selections, of single atoms or
// of group centres (whole selection, per residue, per molecule), in 3-D or
// in the xy plane, normalised by a reference density or the mean box volume.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/partial.hpp"
#include "sylo/engine/plan.hpp"
#include "sylo/engine/plans/analysis/contract.hpp"
#include "sylo/engine/plans/analysis/pair_kernel.hpp"

namespace sylo::engine {

// (chain id, residue id, residue-name id).
using RdfResidueKey = std::tuple<std::uint32_t, std::int32_t, std::uint32_t>;

struct RdfGroup {
  std::vector<std::uint32_t> atoms;  // selection order
  std::optional<RdfResidueKey> residue_key;
  std::optional<std::int32_t> molecule_id;
};

// Groups of one selection: whole selection (center), per molecule, per
// residue, else per atom; first rule that yields a group wins.
std::vector<RdfGroup> build_rdf_groups(const core::System& sys, std::span<const std::uint32_t> sel,
                                       bool center, bool byres, bool bymol);
bool rdf_groups_intramolecular(const RdfGroup& a, const RdfGroup& b);

class RdfPlan : public PlanDefaults {
 public:
  core::Selection sel_a, sel_b;
  PairIoLayout layout;
  std::uint64_t bins = 0;
  float r_max = 0.0f;
  bool pbc = false;
  bool center1 = false, center2 = false;
  bool byres1 = false, byres2 = false;
  bool bymol1 = false, bymol2 = false;
  bool no_intramol = false;
  bool mass_weighted = true;
  double density = 0.033456;
  bool volume = false;
  bool raw_rdf = false;
  bool intrdf = false;
  bool number_density = false;
  bool planar = false;

  std::vector<std::uint64_t> counts;
  std::uint64_t n_frames = 0;
  double volume_sum = 0.0;
  std::uint64_t excluded_pairs = 0;
  std::vector<RdfGroup> groups_a, groups_b;
  bool selected_io = true;

  bool grouped() const noexcept {
    return center1 || center2 || byres1 || byres2 || bymol1 || bymol2 || no_intramol;
  }

  core::TrajResult<void> init(const core::System& sys, Device dev);
  // Plain mode reads the union of both selections; grouped mode whole frames.
  // Decided by the options alone, so it holds before init as well.
  std::optional<std::span<const std::uint32_t>> io_selection() const {
    if (grouped()) return std::nullopt;
    return std::span<const std::uint32_t>(layout.io_selection);
  }
  bool needs_box() const { return pbc || volume; }
  bool needs_time() const { return false; }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> selection,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();
  // The counts, frames and summed volume of a run over part of the frames;
  // absorbed after init, in part order, they finalise as one run.
  core::TrajResult<PlanPartial> take_partial();
  core::TrajResult<void> absorb_partial(const PlanPartial& part);

 private:
  void fold_histogram();
  core::TrajResult<void> frame_box(const core::FrameChunk& chunk, std::size_t f,
                                   PbcLengths& lengths);
  void count_plain(std::span<const core::Float4> frame, std::span<const std::uint32_t> a_pos,
                   std::span<const std::uint32_t> b_pos, const PbcLengths* box);
  void count_grouped(std::span<const core::Float4> frame, const PbcLengths* box);

  // Per-run state built by init. Plain mode: each side's atoms (also the
  // skip keys: equal atoms never pair) and their slots in a selected chunk.
  // Grouped mode: positions of the centres and the skip keys, when the
  // skip rule reduces to equal keys (keyed_).
  std::vector<std::uint32_t> a_glob_, b_glob_, a_slot_, b_slot_;
  std::vector<std::uint32_t> group_pos_a_, group_pos_b_, key_a_, key_b_;
  bool keyed_ = true;
  bool plain_keys_ = true;
  bool symmetric_ = false;  // both sides are one list: unordered pairs, counted twice
  std::uint64_t max_index_ = 0;
  std::vector<double> masses_;
  std::vector<core::Float4> centers_;
  std::vector<std::uint64_t> hist_;  // symmetric runs: unordered pairs
  detail::PairHistogrammer hist_engine_;
};

// Shares both selections; density 0.033456, mass-weighted centres, every
// other option off, `bins` zero counts. Fails only when memory runs out.
core::TrajResult<RdfPlan> rdf_plan_new(core::Selection sel_a, core::Selection sel_b,
                                       std::uint64_t bins, float r_max, bool pbc);

static_assert(AnalysisPlan<RdfPlan>);
static_assert(CombinesPartials<RdfPlan>);

}  // namespace sylo::engine
