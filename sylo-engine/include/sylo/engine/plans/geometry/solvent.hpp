#pragma once
// Nearest atoms and neighbour shells: the atom nearest a point, probe atoms
// ranked by their distance to a target (indices or coordinates), probe
// atoms within a cutoff of a target (counts or lists), the nearest sel_b
// atom of every sel_a atom, and plain coordinate copies.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sylo/core/cell_list.hpp"
#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"
#include "sylo/engine/plans/geometry/common.hpp"

namespace sylo::engine {

struct ClosestAtomPlan : PlanDefaults {
  core::Selection selection;
  std::vector<float> out;
  core::Vec3d point{0, 0, 0};
  PbcMode pbc = PbcMode::None;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
};

struct ClosestCandidate {
  double key;
  std::uint32_t atom;
};

struct ClosestPlan : PlanDefaults {
  core::Selection target, probe;
  std::vector<float> out;
  std::size_t n_solvents = 0;
  std::size_t n_frames = 0;
  PbcMode pbc = PbcMode::None;

  bool needs_box() const { return pbc == PbcMode::Orthorhombic; }
  bool needs_time() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  std::vector<ClosestCandidate> cand_;
  core::CellList cells_;
};

struct ClosestCoordsPlan : PlanDefaults {
  core::Selection target, probe;
  std::vector<std::uint32_t> io_indices, target_positions, probe_positions;
  std::vector<float> coords;
  std::vector<core::FrameBox> boxes;
  std::vector<float> times;
  std::size_t n_solvents = 0;
  std::size_t n_frames = 0;
  PbcMode pbc = PbcMode::None;
  bool has_time = false;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  std::optional<std::span<const std::uint32_t>> io_selection() const {
    if (io_indices.empty()) return std::nullopt;
    return std::span<const std::uint32_t>(io_indices);
  }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> sel,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  core::TrajResult<void> run_frames(const core::FrameChunk& chunk,
                                    std::span<const std::uint32_t> tpos,
                                    std::span<const std::uint32_t> ppos);
  std::vector<ClosestCandidate> cand_;
  core::CellList cells_;
};

// Count of probe atoms within `cutoff` (inclusive) of the nearest target atom.
struct SearchNeighborsPlan : PlanDefaults {
  core::Selection target, probe;
  std::vector<float> out;
  double cutoff = 0;
  PbcMode pbc = PbcMode::None;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  core::CellList cells_;
};
struct WatershellPlan : SearchNeighborsPlan {};

struct SearchNeighborListPlan : PlanDefaults {
  core::Selection target, probe;
  std::vector<std::uint64_t> offsets{0};
  std::vector<std::uint32_t> indices, counts;
  double cutoff = 0;
  std::size_t n_frames = 0;
  PbcMode pbc = PbcMode::None;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  core::CellList cells_;
};

struct AtomMapPlan : PlanDefaults {
  core::Selection sel_a, sel_b;
  std::vector<float> out;
  std::size_t n_frames = 0;
  PbcMode pbc = PbcMode::None;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  core::CellList cells_;
};

struct StripPlan : PlanDefaults {
  core::Selection selection;
  std::vector<float> out;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
};

// For every probe atom (in probe order) its smallest distance to the target
// atoms, +infinity with an empty target; NaN never wins. `squared` keeps
// the squared distances.
void nearest_target_distances(std::span<const core::Float4> frame,
                              std::span<const std::uint32_t> target,
                              std::span<const std::uint32_t> probe, const core::Vec3d* lengths,
                              bool squared, std::vector<double>& out);

// As nearest_target_distances (keys: distances, or squared with `squared`),
// searched on cell grids of growing reach: a probe is settled once its best
// key lies within the grid's reach, so the result equals the full loop.
// `arg` (optional) receives the position in `target` of the first target
// at the best key, 0 when none is finite. With `enough`, the search may stop
// once that many probes are settled: the rest keep +infinity, and every one
// of them lies farther than every settled probe.
void nearest_targets(std::span<const core::Float4> frame, std::span<const std::uint32_t> target,
                     std::span<const std::uint32_t> probe, const core::Vec3d* lengths, bool squared,
                     core::CellList& cells, std::vector<double>& best,
                     std::vector<std::uint32_t>* arg, std::size_t enough = SIZE_MAX);

// within[i] = 1 when probe atom i lies at distance <= cutoff of some target
// atom (the same per-pair arithmetic as nearest_target_distances). A cell
// grid over the target finds the candidates; every pair within the cutoff
// lies in the cells it visits, so the answer equals a full double loop.
void probes_within_cutoff(std::span<const core::Float4> frame,
                          std::span<const std::uint32_t> target,
                          std::span<const std::uint32_t> probe, const core::Vec3d* lengths,
                          double cutoff, core::CellList& cells, std::vector<std::uint8_t>& within);

static_assert(AnalysisPlan<ClosestAtomPlan>);
static_assert(AnalysisPlan<ClosestPlan>);
static_assert(AnalysisPlan<ClosestCoordsPlan>);
static_assert(AnalysisPlan<SearchNeighborsPlan>);
static_assert(AnalysisPlan<WatershellPlan>);
static_assert(AnalysisPlan<SearchNeighborListPlan>);
static_assert(AnalysisPlan<AtomMapPlan>);
static_assert(AnalysisPlan<StripPlan>);

}  // namespace sylo::engine
