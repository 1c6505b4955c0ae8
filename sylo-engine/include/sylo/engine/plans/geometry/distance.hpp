/*
 * Measures distances frame by frame and gathers them as plain state inside plan structs. A plan is
 * given its settings, init prepares it against the System, chunk calls append to the stored
 * results, and finalize turns those into the output. Plans that offer io_selection publish the
 * atoms they want read and have a second chunk entry that takes that index list; the others have
 * the whole-frame entry alone. Results are kept as 32-bit floats, except for the running minimum
 * over a whole run, which is a double. Since state carries over from chunk to chunk, one plan
 * object serves one run at a time.
 */
#pragma once
// Distance plans: between group centres (one pair, many pairs, as a
// vector), atom pairs (a list, a full table), atoms or centres against a
// point or a reference, and minimum, Hausdorff and lowest distances.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sylo/core/cell_list.hpp"
#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"
#include "sylo/engine/plans/geometry/common.hpp"

namespace sylo::engine {

using IoSpan = std::optional<std::span<const std::uint32_t>>;

// Centre distance of two groups per frame (Series).
struct DistancePlan : PlanDefaults {
  // The centre of each group is taken first and one distance is measured between the two centres,
  // so this is not a mean of atom distances: atoms at x = 0 and 4 against a single atom at x = 2
  // give 0, although every atom pair is 2 apart.
  core::Selection sel_a, sel_b;
  std::vector<std::uint32_t> io_indices, a_local, b_local;
  std::vector<float> io_masses, values;
  bool selected_io = true;
  // Weighting by mass is on by default here, unlike in the dihedral edits, where it starts off. It
  // moves the centre: masses 12 and 1 at x = 0 and 1 put it at 1/13, about 0.077, while the
  // unweighted centre is 0.5.
  bool mass_weighted = true;
  PbcMode pbc = PbcMode::None;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  // The span views io_indices without owning it, so the list must not be resized, nor the plan
  // destroyed, while a reader holds the span. An empty list still gives an engaged optional
  // holding an empty span; nullopt comes back only when selected_io is false.
  IoSpan io_selection() const { return selected_io ? IoSpan(io_indices) : std::nullopt; }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  // Here atoms have to be addressed by their place in the selected read, not by their number in
  // the System: if atoms 5 and 9 are read, they are rows 0 and 1.
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> sel,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  // A second mass list beside io_masses, because a whole frame and a selected read number their
  // atoms differently; mixing the two would weight atoms with the wrong masses.
  std::vector<float> full_masses_;
};
// Takes settings alone. No System is passed, so nothing that depends on atom masses or the atom
// count can be settled before init.
DistancePlan distance_plan_new(core::Selection sel_a, core::Selection sel_b, bool mass_weighted,
                               PbcMode pbc);

// Centre distances of many group pairs per frame (Matrix, a column per pair).
struct MultiDistancePlan : PlanDefaults {
  std::vector<std::pair<core::Selection, core::Selection>> pairs;
  std::vector<std::uint32_t> io_indices;
  // Runs parallel to pairs: entry k holds the two index lists for pairs[k], so both lists must
  // keep the same order and length.
  std::vector<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> pair_local;
  std::vector<float> io_masses, values;
  // Counted separately because the value count cannot always give it: 3 pairs over 10 frames leave
  // 30 values, but with no pairs the list stays empty however many frames pass.
  std::uint64_t n_frames = 0;
  bool selected_io = true;
  bool mass_weighted = true;
  PbcMode pbc = PbcMode::None;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  IoSpan io_selection() const { return selected_io ? IoSpan(io_indices) : std::nullopt; }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> sel,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  std::vector<float> full_masses_;
};
MultiDistancePlan multi_distance_plan_new(
    std::vector<std::pair<core::Selection, core::Selection>> pairs, bool mass_weighted,
    PbcMode pbc);

// centre(sel_b) - centre(sel_a) per frame (Matrix, 3 columns); always
// reads selected atoms.
struct DistanceVectorPlan : PlanDefaults {
  // The order of the groups matters here, unlike for a plain distance: swapping them flips the
  // sign of all three components. Without imaging, centres at (1, 0, 0) for sel_a and (4, 0, 0)
  // for sel_b give (3, 0, 0).
  core::Selection sel_a, sel_b;
  std::vector<std::uint32_t> io_indices, a_local, b_local;
  std::vector<float> io_masses, values;
  std::uint64_t n_frames = 0;
  bool mass_weighted = true;
  PbcMode pbc = PbcMode::None;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  // There is no switch back to whole frames as in DistancePlan, so the optional is engaged even
  // when the list is empty.
  IoSpan io_selection() const { return IoSpan(io_indices); }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> sel,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();
};
DistanceVectorPlan distance_vector_plan_new(core::Selection sel_a, core::Selection sel_b,
                                            bool mass_weighted, PbcMode pbc);

// Distance of each listed atom pair per frame (Matrix); whole frames.
struct PairListDistancePlan : PlanDefaults {
  // Atom indices of the two ends, one output column per entry. A pair listed twice is two entries
  // and so takes two columns.
  std::vector<std::array<std::uint32_t, 2>> pairs;
  std::vector<float> values;
  std::uint64_t n_frames = 0;
  PbcMode pbc = PbcMode::None;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
};

// |sel_a| x |sel_b| atom distances per frame (Matrix), sel_a outer.
struct PairwiseDistancePlan : PlanDefaults {
  core::Selection sel_a, sel_b;
  std::vector<std::uint32_t> io_indices;
  // With sel_a as the outer loop, atom i of sel_a and atom j of sel_b share column i x |sel_b| +
  // j. For 2 by 3 atoms, i = 1 and j = 2 land in column 5, the last of the six.
  std::vector<std::uint64_t> a_local, b_local;
  std::vector<float> values;
  std::uint64_t n_frames = 0;
  // Columns per frame, held in 64 bits because the product outgrows 32 bits easily: two selections
  // of 100,000 atoms make 10,000,000,000 pairs, while 32 bits end near 4.29 billion.
  std::uint64_t pair_count = 0;
  PbcMode pbc = PbcMode::None;
  bool selected_io = false;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  IoSpan io_selection() const { return IoSpan(io_indices); }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> sel,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();
};
PairwiseDistancePlan pairwise_distance_plan_configure(core::Selection sel_a, core::Selection sel_b,
                                                      PbcMode pbc);

// Distance of every selected atom from a fixed point (Matrix); whole frames.
struct DistanceToPointPlan : PlanDefaults {
  core::Selection selection;
  std::vector<float> values;
  // Must be given in the same length unit and coordinate frame as the atoms, since nothing in the
  // plan records a unit for it.
  core::Vec3d point{0, 0, 0};
  std::uint64_t n_frames = 0;
  PbcMode pbc = PbcMode::None;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
};

// Distance of every selected atom from its reference position (Matrix).
struct DistanceToReferencePlan : PlanDefaults {
  core::Selection selection;
  std::vector<float> values;
  // Empty until a reference has been set, which keeps "no reference yet" apart from a reference of
  // zero atoms. When the reference is the first frame, it depends on which frame is processed
  // first, so chunks must arrive in order.
  std::optional<std::vector<core::Float4>> reference_coords;
  std::uint64_t n_frames = 0;
  ReferenceMode reference = ReferenceMode::Topology;
  PbcMode pbc = PbcMode::None;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
};

// Distance of the selection's centre from a fixed point (Series).
struct DistanceCenterToPointPlan : PlanDefaults {
  core::Selection selection;
  std::vector<float> io_masses, values;
  core::Vec3d point{0, 0, 0};
  bool mass_weighted = true;
  PbcMode pbc = PbcMode::None;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  // The selection itself is the read list, so no separate index list is kept. The span looks into
  // the selection, which must stay unchanged while the span is in use.
  IoSpan io_selection() const { return IoSpan(selection.view()); }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> sel,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();
};

// Distance of the selection's centre from its reference centre (Series).
struct DistanceCenterToReferencePlan : PlanDefaults {
  // One point rather than a list of atoms, because only the centre is compared. Atoms may
  // therefore move a great deal while the result stays 0, as long as their centre stays put.
  std::optional<core::Vec3d> reference_center;
  core::Selection selection;
  std::vector<float> io_masses, values;
  // Starts at the first frame, whereas DistanceToReferencePlan starts at the topology; set it
  // explicitly when the two plans are to share a reference.
  ReferenceMode reference = ReferenceMode::FirstFrame;
  bool mass_weighted = true;
  PbcMode pbc = PbcMode::None;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  IoSpan io_selection() const { return IoSpan(selection.view()); }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> sel,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();
};

// Smallest atom-atom distance between two selections per frame (Series).
struct MindistPlan : PlanDefaults {
  core::Selection sel_a, sel_b;
  std::vector<float> values;
  PbcMode pbc = PbcMode::None;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  core::CellList cells_;
  std::vector<double> best_;
};

// Hausdorff distance between two atom sets per frame (Series); the periodic
// image works through the cell matrix, so triclinic boxes are accepted.
struct HausdorffPlan : PlanDefaults {
  // The value is the worst of the nearest distances, taken in both directions. With sel_a at x = 0
  // and 10 and sel_b at x = 0, the atom at 10 has its nearest partner 10 away, so the result is 10
  // although the smallest distance is 0.
  core::Selection sel_a, sel_b;
  std::vector<float> values;
  PbcMode pbc = PbcMode::None;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
};

// Smallest centre distance over the whole run (Series of one value).
struct LowestCurvePlan : PlanDefaults {
  core::Selection sel_a, sel_b;
  double min_distance = 0;
  bool mass_weighted = true;
  PbcMode pbc = PbcMode::None;
  // Tells whether min_distance holds a measured value yet. Its starting 0 lies below every
  // positive distance, so comparing the first frame against it would pin the minimum at 0.
  bool seen = false;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  std::vector<float> full_masses_;
};

// These checks make a plan whose methods no longer fit the concept fail to compile here, rather
// than where it is first run.
static_assert(AnalysisPlan<DistancePlan>);
static_assert(AnalysisPlan<MultiDistancePlan>);
static_assert(AnalysisPlan<DistanceVectorPlan>);
static_assert(AnalysisPlan<PairListDistancePlan>);
static_assert(AnalysisPlan<PairwiseDistancePlan>);
static_assert(AnalysisPlan<DistanceToPointPlan>);
static_assert(AnalysisPlan<DistanceToReferencePlan>);
static_assert(AnalysisPlan<DistanceCenterToPointPlan>);
static_assert(AnalysisPlan<DistanceCenterToReferencePlan>);
static_assert(AnalysisPlan<MindistPlan>);
static_assert(AnalysisPlan<HausdorffPlan>);
static_assert(AnalysisPlan<LowestCurvePlan>);

}  // namespace sylo::engine
