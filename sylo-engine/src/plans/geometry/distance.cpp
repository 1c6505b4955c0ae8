/*
 * Measures distances between atoms, group centres, fixed points and reference positions, along
 * with the minimum, Hausdorff and lowest-centre distances between two groups. Every plan follows
 * the same cycle: init resets the state and validates what it can, a process_chunk call handles a
 * batch of frames, and finalize moves the results out as a series or a frame-by-column matrix.
 * Plans with selected-atom input get chunks holding just the atoms of their layout, so they use
 * local positions and masses in that order, while the others index whole frames by atom number.
 * State persists between chunks, so chunks must arrive in frame order and init must come first.
 */
#include "sylo/engine/plans/geometry/distance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "sylo/core/centers.hpp"
#include "sylo/engine/plans/analysis/contract.hpp"
#include "sylo/engine/plans/geometry/solvent.hpp"

namespace sylo::engine {

namespace {

using core::TrajError;
using core::TrajResult;
using core::Vec3d;

// Shared answer of the plans whose process_chunk has no whole-frame path: it always fails, and the
// plan's name goes into the message so the caller can tell which one was fed the wrong kind of
// chunk.
core::TrajResult<void> whole_frames_refused(const char* name) {
  return core::traj_fail(TrajError::invalid(std::string(name) + " reads selected atoms only"));
}

// Distance of each frame's centre (all atoms of a selected chunk) from a
// fixed point, appended to `values`.
[[nodiscard]] TrajResult<void> centre_to_fixed(const core::FrameChunk& chunk,
                                               std::span<const float> masses, bool mass_weighted,
                                               const Vec3d& fixed, PbcMode pbc,
                                               std::vector<float>& values) {
  // Both are handed to pbc_lengths_for for each frame, because the box may change along the
  // trajectory. A non-null l afterwards is what turns wrapping on, and it can point into store, so
  // store has to outlive the loop body.
  Vec3d store;
  const Vec3d* l = nullptr;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // The centre runs over every atom in the chunk, so callers must have confirmed that the chunk
    // holds exactly their selection, in the order of masses.
    Vec3d d = sub3(center_of_chunk_frame(chunk, f, masses, mass_weighted), fixed);
    if (auto r = pbc_lengths_for(pbc, chunk, f, store, l); !r) return r;
    if (l) wrap_orthorhombic(d, *l);
    values.push_back(static_cast<float>(norm3(d)));
  }
  return {};
}

// Wraps the difference between the centres, not the centres themselves, and stays in double until
// the final narrowing. The length is the same whichever centre comes first.
float centre_distance(const Vec3d& ca, const Vec3d& cb, const Vec3d* l) {
  Vec3d d = sub3(cb, ca);
  if (l) wrap_orthorhombic(d, *l);
  return static_cast<float>(norm3(d));
}

// Distance of every selected atom from its target ref(j) (a point of three
// doubles), one row per frame.
template <class Ref>
[[nodiscard]] TrajResult<void> atom_distances(const core::FrameChunk& chunk,
                                              std::span<const std::uint32_t> sel, PbcMode pbc,
                                              std::vector<float>& values, std::uint64_t& n_frames,
                                              Ref&& ref) {
  // Indices in sel are used below without a check, so callers verify them against the chunk
  // beforehand.
  Vec3d store;
  const Vec3d* l = nullptr;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    if (auto r = pbc_lengths_for(pbc, chunk, f, store, l); !r) return r;
    const auto rows = chunk.frame_coords(f);
    for (std::size_t j = 0; j < sel.size(); ++j) {
      const core::Float4& p = rows[sel[j]];
      const Vec3d q = ref(j);
      // Coordinates are widened before the subtraction, so the difference from a double target is
      // not rounded to float first.
      Vec3d d{static_cast<double>(p.x) - q[0], static_cast<double>(p.y) - q[1],
              static_cast<double>(p.z) - q[2]};
      if (l) wrap_orthorhombic(d, *l);
      values.push_back(static_cast<float>(norm3(d)));
    }
    // Counted only once the row is complete, which keeps values.size() equal to n_frames times
    // sel.size(). If a later frame fails, the finished rows stay consistent with the count.
    ++n_frames;
  }
  return {};
}

// A two-group centre plan with its selected-atom layout.
template <class P>
P centre_pair_plan(core::Selection sel_a, core::Selection sel_b, bool mass_weighted, PbcMode pbc) {
  // Builds the layout while both selections are still intact: add reads their views, so the moves
  // into the plan have to come after it. a_local and b_local hold positions within a chunk of
  // io_indices atoms, while sel_a and sel_b keep the atom numbers of the whole system.
  P p;
  GroupLayoutBuilder b;
  p.a_local = b.add(sel_a.view());
  p.b_local = b.add(sel_b.view());
  p.io_indices = b.take_indices();
  p.sel_a = std::move(sel_a);
  p.sel_b = std::move(sel_b);
  p.mass_weighted = mass_weighted;
  p.pbc = pbc;
  return p;
}

}  // namespace

// ---------------------------------------------------------------- DistancePlan

DistancePlan distance_plan_new(core::Selection sel_a, core::Selection sel_b, bool mass_weighted,
                               PbcMode pbc) {
  return centre_pair_plan<DistancePlan>(std::move(sel_a), std::move(sel_b), mass_weighted, pbc);
}

TrajResult<void> DistancePlan::init(const core::System& sys, Device) {
  values.clear();
  // Masses follow the order of io_indices, so the local positions in a_local and b_local index
  // them directly.
  io_masses = masses_of(sys, io_indices);
  // Emptied so that process_chunk rebuilds the table from the system of this run; it is needed
  // only if whole frames arrive.
  full_masses_.clear();
  selected_io = true;
  const core::Selection groups[2] = {sel_a, sel_b};
  return refuse_weightless("distance", groups, sys, mass_weighted);
}

TrajResult<void> DistancePlan::process_chunk_selected(const core::FrameChunk& chunk,
                                                      std::span<const std::uint32_t> sel,
                                                      const core::System&, Device) {
  // Local positions mean something only if the chunk was read with this exact layout, so that is
  // checked before any atom is touched.
  if (auto r = check_selected_io("distance", sel, io_indices); !r) return r;
  Vec3d store;
  const Vec3d* l = nullptr;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const Vec3d ca =
        core::center_of_selection_in_frame(chunk, f, a_local, io_masses, mass_weighted);
    const Vec3d cb =
        core::center_of_selection_in_frame(chunk, f, b_local, io_masses, mass_weighted);
    if (auto r = pbc_lengths_for(pbc, chunk, f, store, l); !r) return r;
    values.push_back(centre_distance(ca, cb, l));
  }
  return {};
}

TrajResult<void> DistancePlan::process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                             Device) {
  // io_indices was built from both groups, so one check covers every atom used below.
  if (auto r = check_group_bounds(io_indices, chunk.n_atoms); !r) return r;
  if (full_masses_.empty()) full_masses_ = padded_masses(sys);
  // Gives atoms beyond the mass table a weight of 1. With 10 masses and a chunk of 12 atoms, atoms
  // 10 and 11 get 1.0 and the lookup stays in range.
  if (full_masses_.size() < chunk.n_atoms) full_masses_.resize(chunk.n_atoms, 1.0f);
  Vec3d store;
  const Vec3d* l = nullptr;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // Whole frames are indexed by atom number, hence the original selections and the full mass
    // table here instead of the local positions and io_masses.
    const Vec3d ca =
        core::center_of_selection_in_frame(chunk, f, sel_a.view(), full_masses_, mass_weighted);
    const Vec3d cb =
        core::center_of_selection_in_frame(chunk, f, sel_b.view(), full_masses_, mass_weighted);
    if (auto r = pbc_lengths_for(pbc, chunk, f, store, l); !r) return r;
    values.push_back(centre_distance(ca, cb, l));
  }
  return {};
}

TrajResult<PlanOutput> DistancePlan::finalize() {
  // Leaves values empty. The series has one distance per frame, in the order the chunks arrived.
  return PlanOutput(out::Series{std::exchange(values, {})});
}

// ----------------------------------------------------------- MultiDistancePlan

MultiDistancePlan multi_distance_plan_new(
    std::vector<std::pair<core::Selection, core::Selection>> pairs, bool mass_weighted,
    PbcMode pbc) {
  // All pairs share one layout, so a single selected read serves every pair. pair_local keeps the
  // order of pairs, and that order becomes the column order of the result. The selections are
  // moved into the plan only after the loop, which still reads their views.
  MultiDistancePlan p;
  GroupLayoutBuilder b;
  p.pair_local.reserve(pairs.size());
  for (const auto& [a, bb] : pairs) {
    auto la = b.add(a.view());
    auto lb = b.add(bb.view());
    p.pair_local.emplace_back(std::move(la), std::move(lb));
  }
  p.io_indices = b.take_indices();
  p.pairs = std::move(pairs);
  p.mass_weighted = mass_weighted;
  p.pbc = pbc;
  return p;
}

TrajResult<void> MultiDistancePlan::init(const core::System& sys, Device) {
  values.clear();
  n_frames = 0;
  io_masses = masses_of(sys, io_indices);
  // Filled up front, unlike in DistancePlan, because process_chunk uses the size of this table as
  // a bound.
  full_masses_ = padded_masses(sys);
  selected_io = true;
  // Both sides of every pair are checked before the mass test starts, so that test sees only
  // indices inside the system.
  for (const auto& [a, b] : pairs) {
    if (auto r =
            check_indices_below(a.view(), sys.n_atoms(), "multi_distance atom index out of range");
        !r)
      return r;
    if (auto r =
            check_indices_below(b.view(), sys.n_atoms(), "multi_distance atom index out of range");
        !r)
      return r;
  }
  for (const auto& [a, b] : pairs) {
    const core::Selection groups[2] = {a, b};
    if (auto r = refuse_weightless("multi_distance", groups, sys, mass_weighted); !r) return r;
  }
  return {};
}

TrajResult<void> MultiDistancePlan::process_chunk_selected(const core::FrameChunk& chunk,
                                                           std::span<const std::uint32_t> sel,
                                                           const core::System&, Device) {
  if (auto r = check_selected_io("multi_distance", sel, io_indices); !r) return r;
  Vec3d store;
  const Vec3d* l = nullptr;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // The lengths depend on the frame alone, so they are fetched once and shared by all pairs.
    if (auto r = pbc_lengths_for(pbc, chunk, f, store, l); !r) return r;
    for (const auto& [la, lb] : pair_local) {
      const Vec3d ca = core::center_of_selection_in_frame(chunk, f, la, io_masses, mass_weighted);
      const Vec3d cb = core::center_of_selection_in_frame(chunk, f, lb, io_masses, mass_weighted);
      values.push_back(centre_distance(ca, cb, l));
    }
    ++n_frames;
  }
  return {};
}

TrajResult<void> MultiDistancePlan::process_chunk(const core::FrameChunk& chunk,
                                                  const core::System&, Device) {
  // Atom numbers index the coordinates and the mass table alike, so they must be below both sizes.
  if (auto r = check_group_bounds(io_indices, std::min(chunk.n_atoms, full_masses_.size())); !r)
    return r;
  Vec3d store;
  const Vec3d* l = nullptr;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    if (auto r = pbc_lengths_for(pbc, chunk, f, store, l); !r) return r;
    // Walks pairs in the same order as pair_local, so both input paths fill identical columns.
    for (const auto& [a, b] : pairs) {
      const Vec3d ca =
          core::center_of_selection_in_frame(chunk, f, a.view(), full_masses_, mass_weighted);
      const Vec3d cb =
          core::center_of_selection_in_frame(chunk, f, b.view(), full_masses_, mass_weighted);
      values.push_back(centre_distance(ca, cb, l));
    }
    ++n_frames;
  }
  return {};
}

TrajResult<PlanOutput> MultiDistancePlan::finalize() {
  // Rows are frames and columns are pairs: with 3 frames and 2 pairs there are 6 values, and pair
  // 1 of frame 2 sits at 2 * 2 + 1 = 5. The frame count is kept separately because an empty pair
  // list gives zero columns, from which it could not be recovered.
  return PlanOutput(
      out::Matrix{std::exchange(values, {}), static_cast<std::size_t>(n_frames), pairs.size()});
}

// ---------------------------------------------------------- DistanceVectorPlan

DistanceVectorPlan distance_vector_plan_new(core::Selection sel_a, core::Selection sel_b,
                                            bool mass_weighted, PbcMode pbc) {
  return centre_pair_plan<DistanceVectorPlan>(std::move(sel_a), std::move(sel_b), mass_weighted,
                                              pbc);
}

TrajResult<void> DistanceVectorPlan::init(const core::System& sys, Device) {
  values.clear();
  n_frames = 0;
  io_masses = masses_of(sys, io_indices);
  // Both groups are tested against the system, so a bad index is reported before any chunk is
  // read.
  for (const auto* s : {&sel_a, &sel_b})
    if (auto r = check_indices_below(s->view(), sys.n_atoms(),
                                     "distance_vector atom index out of range");
        !r)
      return r;
  const core::Selection groups[2] = {sel_a, sel_b};
  return refuse_weightless("distance_vector", groups, sys, mass_weighted);
}

TrajResult<void> DistanceVectorPlan::process_chunk_selected(const core::FrameChunk& chunk,
                                                            std::span<const std::uint32_t> sel,
                                                            const core::System&, Device) {
  if (auto r = check_selected_io("distance_vector", sel, io_indices); !r) return r;
  Vec3d store;
  const Vec3d* l = nullptr;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const Vec3d ca =
        core::center_of_selection_in_frame(chunk, f, a_local, io_masses, mass_weighted);
    const Vec3d cb =
        core::center_of_selection_in_frame(chunk, f, b_local, io_masses, mass_weighted);
    if (auto r = pbc_lengths_for(pbc, chunk, f, store, l); !r) return r;
    // The sign matters here, unlike for a plain distance: the vector points from centre a to
    // centre b. Centres at x = 1 and x = 4 give +3, and swapping the groups gives -3.
    Vec3d d = sub3(cb, ca);
    if (l) wrap_orthorhombic(d, *l);
    // Three consecutive floats form one row, matching the fixed width of 3 in finalize.
    for (int k = 0; k < 3; ++k) values.push_back(static_cast<float>(d[k]));
    ++n_frames;
  }
  return {};
}

TrajResult<void> DistanceVectorPlan::process_chunk(const core::FrameChunk&, const core::System&,
                                                   Device) {
  // Only the selected layout is supported, since init prepares no masses for whole frames.
  return whole_frames_refused("distance_vector");
}

TrajResult<PlanOutput> DistanceVectorPlan::finalize() {
  return PlanOutput(out::Matrix{std::exchange(values, {}), static_cast<std::size_t>(n_frames), 3});
}

// -------------------------------------------------------- PairListDistancePlan

TrajResult<void> PairListDistancePlan::init(const core::System& sys, Device) {
  values.clear();
  n_frames = 0;
  const std::size_t n = sys.n_atoms();
  // Pairs hold atom numbers directly, with no layout or masses, so comparing both members with the
  // atom count is the whole validation.
  for (const auto& [i, j] : pairs)
    if (i >= n || j >= n)
      return core::traj_fail(TrajError::mismatch("pair_list_distance atom index out of range"));
  return {};
}

TrajResult<void> PairListDistancePlan::process_chunk(const core::FrameChunk& chunk,
                                                     const core::System&, Device) {
  // Repeated for each chunk because its atom count need not equal that of the system seen by init.
  // Testing before the frame loop keeps the inner loop free of checks and leaves values untouched
  // on failure.
  for (const auto& [i, j] : pairs)
    if (i >= chunk.n_atoms || j >= chunk.n_atoms)
      return core::traj_fail(TrajError::mismatch("pair_list_distance atom index out of range"));
  Vec3d store;
  const Vec3d* l = nullptr;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    if (auto r = pbc_lengths_for(pbc, chunk, f, store, l); !r) return r;
    const auto rows = chunk.frame_coords(f);
    for (const auto& [i, j] : pairs) {
      // The order of i and j does not affect the result, since only the length is kept.
      Vec3d d = f32_diff(rows[i], rows[j]);
      if (l) wrap_orthorhombic(d, *l);
      values.push_back(static_cast<float>(norm3(d)));
    }
    ++n_frames;
  }
  return {};
}

TrajResult<PlanOutput> PairListDistancePlan::finalize() {
  return PlanOutput(
      out::Matrix{std::exchange(values, {}), static_cast<std::size_t>(n_frames), pairs.size()});
}

// -------------------------------------------------------- PairwiseDistancePlan

PairwiseDistancePlan pairwise_distance_plan_configure(core::Selection sel_a, core::Selection sel_b,
                                                      PbcMode pbc) {
  PairwiseDistancePlan p;
  GroupLayoutBuilder b;
  auto la = b.add(sel_a.view());
  auto lb = b.add(sel_b.view());
  // Copied element by element into the plan's own index type, which the inner loops read as 64-bit
  // positions.
  p.a_local.assign(la.begin(), la.end());
  p.b_local.assign(lb.begin(), lb.end());
  p.io_indices = b.take_indices();
  // One operand is widened before multiplying, so the product is formed in 64 bits. It must be
  // read before the selections are moved from. Groups of 3 and 4 atoms give 12 columns.
  p.pair_count = static_cast<std::uint64_t>(sel_a.size()) * sel_b.size();
  p.sel_a = std::move(sel_a);
  p.sel_b = std::move(sel_b);
  p.pbc = pbc;
  return p;
}

// Checks no bounds itself: the atoms are verified when each chunk is compared with io_indices.
TrajResult<void> PairwiseDistancePlan::init(const core::System&, Device) {
  values.clear();
  n_frames = 0;
  selected_io = true;
  return {};
}

TrajResult<void> PairwiseDistancePlan::process_chunk_selected(const core::FrameChunk& chunk,
                                                              std::span<const std::uint32_t> sel,
                                                              const core::System&, Device) {
  // The positions in a_local and b_local fit selected chunks only, so such a chunk is rejected
  // when the flag is off.
  if (!selected_io)
    return core::traj_fail(TrajError::mismatch(
        "pairwise_distance selected chunk received while selected IO is disabled"));
  if (auto r = check_selected_io("pairwise_distance", sel, io_indices); !r) return r;
  Vec3d store;
  const Vec3d* l = nullptr;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    if (auto r = pbc_lengths_for(pbc, chunk, f, store, l); !r) return r;
    const auto rows = chunk.frame_coords(f);
    // The b group runs fastest, so the column of a pair is its a position times the size of b plus
    // its b position. With 4 atoms in b, the pair (2, 1) is column 2 * 4 + 1 = 9.
    for (const std::uint64_t pa : a_local)
      for (const std::uint64_t pb : b_local) {
        Vec3d d = f32_diff(rows[pa], rows[pb]);
        if (l) wrap_orthorhombic(d, *l);
        values.push_back(static_cast<float>(norm3(d)));
      }
    ++n_frames;
  }
  return {};
}

TrajResult<void> PairwiseDistancePlan::process_chunk(const core::FrameChunk&, const core::System&,
                                                     Device) {
  return whole_frames_refused("pairwise_distance");
}

TrajResult<PlanOutput> PairwiseDistancePlan::finalize() {
  // pair_count gives the width, so it has to match the number of values the double loop appends
  // per frame.
  return PlanOutput(out::Matrix{std::exchange(values, {}), static_cast<std::size_t>(n_frames),
                                static_cast<std::size_t>(pair_count)});
}

// --------------------------------------------------------- DistanceToPointPlan

TrajResult<void> DistanceToPointPlan::init(const core::System& sys, Device) {
  values.clear();
  n_frames = 0;
  return check_group_bounds(selection.view(), sys.n_atoms());
}

TrajResult<void> DistanceToPointPlan::process_chunk(const core::FrameChunk& chunk,
                                                    const core::System&, Device) {
  // Required by atom_distances, which indexes the rows unchecked; the chunk's own atom count is
  // what counts here.
  if (auto r = check_group_bounds(selection.view(), chunk.n_atoms); !r) return r;
  // Every atom has the same target, so the callback ignores its position argument.
  return atom_distances(chunk, selection.view(), pbc, values, n_frames,
                        [&](std::size_t) { return point; });
}

TrajResult<PlanOutput> DistanceToPointPlan::finalize() {
  return PlanOutput(
      out::Matrix{std::exchange(values, {}), static_cast<std::size_t>(n_frames), selection.size()});
}

// ----------------------------------------------------- DistanceToReferencePlan

TrajResult<void> DistanceToReferencePlan::init(const core::System& sys, Device) {
  values.clear();
  n_frames = 0;
  // Dropped so that a second run takes its reference afresh instead of measuring against the
  // previous trajectory.
  reference_coords.reset();
  if (auto r = check_group_bounds(selection.view(), sys.n_atoms()); !r) return r;
  if (reference == ReferenceMode::Topology) {
    if (!sys.positions0)
      return core::traj_fail(TrajError::mismatch("no topology reference coords"));
    // The stored positions can be fewer than the system's atoms, so they need a bounds check of
    // their own before being indexed.
    if (auto r = check_group_bounds(selection.view(), sys.positions0->size()); !r) return r;
    std::vector<core::Float4> ref;
    ref.reserve(selection.size());
    // Stored in selection order, so entry j belongs to the j-th selected atom and not to atom
    // number j.
    for (const std::uint32_t a : selection.view()) ref.push_back((*sys.positions0)[a]);
    reference_coords = std::move(ref);
  }
  return {};
}

TrajResult<void> DistanceToReferencePlan::process_chunk(const core::FrameChunk& chunk,
                                                        const core::System&, Device) {
  if (auto r = check_group_bounds(selection.view(), chunk.n_atoms); !r) return r;
  // Taken from the first chunk that has a frame and then kept for all later ones. Chunks must
  // therefore arrive in order, or the reference would be some other frame.
  if (!reference_coords && reference == ReferenceMode::FirstFrame && chunk.n_frames > 0) {
    const auto rows = chunk.frame_coords(0);
    std::vector<core::Float4> ref;
    ref.reserve(selection.size());
    for (const std::uint32_t a : selection.view()) ref.push_back(rows[a]);
    reference_coords = std::move(ref);
  }
  if (!reference_coords) {
    // A chunk without frames needs no reference, so it passes and leaves the capture to a later
    // one.
    if (chunk.n_frames == 0) return {};
    return core::traj_fail(TrajError::mismatch("reference not initialized"));
  }
  const auto& ref = *reference_coords;
  // j is the position within the selection, the same order in which ref was filled.
  return atom_distances(chunk, selection.view(), pbc, values, n_frames, [&](std::size_t j) {
    return Vec3d{ref[j].x, ref[j].y, ref[j].z};
  });
}

TrajResult<PlanOutput> DistanceToReferencePlan::finalize() {
  return PlanOutput(
      out::Matrix{std::exchange(values, {}), static_cast<std::size_t>(n_frames), selection.size()});
}

// --------------------------------------------------- DistanceCenterToPointPlan

TrajResult<void> DistanceCenterToPointPlan::init(const core::System& sys, Device) {
  values.clear();
  // Parallel to the selection, which is also the atom order demanded of every chunk.
  io_masses = masses_of(sys, selection.view());
  return refuse_weightless("distance_center_to_point", selection, sys, mass_weighted);
}

TrajResult<void> DistanceCenterToPointPlan::process_chunk_selected(
    const core::FrameChunk& chunk, std::span<const std::uint32_t> sel, const core::System&,
    Device) {
  // Compares order as well as content. The same atoms in another order would be paired with the
  // wrong masses, since the centre matches atoms and masses by position.
  if (!std::ranges::equal(sel, selection.view()))
    return core::traj_fail(TrajError::mismatch(
        "distance_center_to_point selected chunk does not match expected selection"));
  return centre_to_fixed(chunk, io_masses, mass_weighted, point, pbc, values);
}

TrajResult<void> DistanceCenterToPointPlan::process_chunk(const core::FrameChunk&,
                                                          const core::System&, Device) {
  return whole_frames_refused("distance_center_to_point");
}

TrajResult<PlanOutput> DistanceCenterToPointPlan::finalize() {
  return PlanOutput(out::Series{std::exchange(values, {})});
}

// ----------------------------------------------- DistanceCenterToReferencePlan

TrajResult<void> DistanceCenterToReferencePlan::init(const core::System& sys, Device) {
  values.clear();
  io_masses = masses_of(sys, selection.view());
  // An empty value marks the reference as not yet taken, which process_chunk_selected relies on.
  reference_center.reset();
  if (auto r = refuse_weightless("distance_center_to_reference", selection, sys, mass_weighted);
      !r)
    return r;
  // This mode has nothing to compute before a frame arrives, so the centre stays unset here.
  if (reference == ReferenceMode::FirstFrame) return {};
  if (!sys.positions0) return core::traj_fail(TrajError::mismatch("no topology reference coords"));
  const auto& ref = *sys.positions0;
  double sx = 0, sy = 0, sz = 0, w = 0;
  const auto sel = selection.view();
  for (std::size_t j = 0; j < sel.size(); ++j) {
    // Atoms without a stored position are left out of both the sums and the weight, so they do not
    // pull the centre towards zero.
    if (sel[j] >= ref.size()) continue;
    const double m = mass_weighted ? io_masses[j] : 1.0;
    sx += m * ref[sel[j]].x;
    sy += m * ref[sel[j]].y;
    sz += m * ref[sel[j]].z;
    w += m;
  }
  // Masses 1 and 3 at x = 0 and x = 4 give sx = 12 and w = 4, so the centre is at 3. If no atom
  // contributed, the sums are zero and the centre is the origin instead of the NaN that 0 / 0
  // would give.
  reference_center = w > 0.0 ? Vec3d{sx / w, sy / w, sz / w} : Vec3d{sx, sy, sz};
  return {};
}

TrajResult<void> DistanceCenterToReferencePlan::process_chunk_selected(
    const core::FrameChunk& chunk, std::span<const std::uint32_t> sel, const core::System&,
    Device) {
  if (!std::ranges::equal(sel, selection.view()))
    return core::traj_fail(TrajError::mismatch(
        "distance_center_to_reference selected chunk does not match expected selection"));
  if (!reference_center) {
    // Uses the same centre routine and masses as the later measurement, so reference and frames
    // are weighted alike. The value is then kept across chunks.
    if (reference == ReferenceMode::FirstFrame && chunk.n_frames > 0)
      reference_center = center_of_chunk_frame(chunk, 0, io_masses, mass_weighted);
    else if (reference == ReferenceMode::Topology)
      return core::traj_fail(TrajError::mismatch("reference not initialized"));
  }
  if (!reference_center) return {};  // no frame yet
  return centre_to_fixed(chunk, io_masses, mass_weighted, *reference_center, pbc, values);
}

TrajResult<void> DistanceCenterToReferencePlan::process_chunk(const core::FrameChunk&,
                                                              const core::System&, Device) {
  return whole_frames_refused("distance_center_to_reference");
}

TrajResult<PlanOutput> DistanceCenterToReferencePlan::finalize() {
  return PlanOutput(out::Series{std::exchange(values, {})});
}

// ----------------------------------------------------------------- MindistPlan

TrajResult<void> MindistPlan::init(const core::System& sys, Device) {
  values.clear();
  return check_pair_bounds(sel_a, sel_b, sys.n_atoms());
}

TrajResult<void> MindistPlan::process_chunk(const core::FrameChunk& chunk, const core::System&,
                                            Device) {
  // An empty group has no nearest atom. One zero per frame keeps the series as long as the
  // trajectory.
  if (sel_a.empty() || sel_b.empty()) {
    values.insert(values.end(), chunk.n_frames, 0.0f);
    return {};
  }
  if (auto r = check_pair_bounds(sel_a, sel_b, chunk.n_atoms); !r) return r;
  Vec3d store;
  const Vec3d* l = nullptr;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    if (auto r = pbc_lengths_for(pbc, chunk, f, store, l); !r) return r;
    // The smallest of every sel_a atom's nearest squared distance; NaN never wins.
    nearest_targets(chunk.frame_coords(f), sel_b.view(), sel_a.view(), l, true, cells_, best_,
                    nullptr);
    // Works on squared distances, whose order is the same as that of the distances, so a single
    // root per frame is enough. Minima of 9 and 4 give m = 4 and a result of 2.
    double m = std::numeric_limits<double>::infinity();
    for (const double d2 : best_)
      if (d2 < m) m = d2;
    // m stays infinite when no distance compared as smaller, for instance when all are NaN; such a
    // frame is reported as 0.
    values.push_back(std::isfinite(m) ? static_cast<float>(std::sqrt(m)) : 0.0f);
  }
  return {};
}

TrajResult<PlanOutput> MindistPlan::finalize() {
  return PlanOutput(out::Series{std::exchange(values, {})});
}

// --------------------------------------------------------------- HausdorffPlan

namespace {

// The larger of the two directed Hausdorff distances, each pair's image
// taken once: the image of a - b is minus that of b - a, bit for bit, so one
// pass gives every atom of either set its nearest in the other. Squared
// lengths throughout, one root at the end (the root keeps their order).
// length2(d, m, c) is the squared length of d's image, or +infinity where no
// image of d is shorter than both m and c, the minima it could lower. `col`
// holds the second set's minima.
template <class Length2>
double hausdorff(std::span<const core::Float4> rows, std::span<const std::uint32_t> from,
                 std::span<const std::uint32_t> to, const Length2& length2,
                 std::vector<double>& col) {
  // One slot per atom of the second set, reset for each frame. For points 0 and 10 against 0 and 1
  // on a line, the row minima are 0 and 81 and the column minima 0 and 1, so h is 81 and the
  // result 9.
  col.assign(to.size(), std::numeric_limits<double>::infinity());
  double h = 0.0;
  for (const std::uint32_t a : from) {
    const core::Float4 pa = rows[a];
    double m = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < to.size(); ++k) {
      const double r2 = length2(f32_diff(pa, rows[to[k]]), m, col[k]);
      // The running minimum has to be the first argument: std::min returns that one when the
      // comparison is false, whereas the reverse order would hand back the NaN.
      m = std::min(m, r2);  // a NaN length replaces no minimum
      col[k] = std::min(col[k], r2);
    }
    if (m > h) h = m;
  }
  // The other direction: each atom of the second set now has its nearest in the first, gathered
  // during the same pass.
  for (const double m : col)
    if (m > h) h = m;
  return std::sqrt(h);
}

// Takes the two minima only to fit the callback's signature; with no image to search there is
// nothing to skip.
double plain_length2(const Vec3d& d, double, double) {
  return d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
}

}  // namespace

TrajResult<void> HausdorffPlan::init(const core::System& sys, Device) {
  values.clear();
  return check_pair_bounds(sel_a, sel_b, sys.n_atoms());
}

TrajResult<void> HausdorffPlan::process_chunk(const core::FrameChunk& chunk, const core::System&,
                                              Device) {
  // Must precede the search, where an empty group would leave the minima at infinity and make that
  // the result.
  if (sel_a.empty() || sel_b.empty()) {
    values.insert(values.end(), chunk.n_frames, 0.0f);
    return {};
  }
  if (auto r = check_pair_bounds(sel_a, sel_b, chunk.n_atoms); !r) return r;
  std::vector<double> col;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // Rebuilt for every frame, as each carries its own box. An empty value means raw differences
    // are used.
    std::optional<core::MinimumImage> image;
    if (pbc == PbcMode::Orthorhombic) {
      const core::FrameBox box = core::box_along_axes(chunk.frame_box(f));
      // Imaging asks for a cell: no box is refused; an open axis (an edge
      // of zero) is left alone and the others imaged.
      if (!core::box_open_axis(box) || !box.as_orthorhombic())
        if (auto c = core::box_cell_matrices(box); !c) return core::traj_fail(std::move(c.error()));
      auto im = core::MinimumImage::of(box);
      if (!im) return core::traj_fail(std::move(im.error()));
      image = *im;
    }
    const auto rows = chunk.frame_coords(f);
    double h;
    if (!image) {
      h = hausdorff(rows, sel_a.view(), sel_b.view(), plain_length2, col);
    } else if (image->triclinic()) {
      // Where the image costs most, a pair is first bounded by its fractions.
      const auto bounded = [&im = *image](const Vec3d& d, double m, double c) {
        const Vec3d df = im.fractions(d);
        const double low = im.floor2(df);
        // Skipping needs both tests. With low = 5, m = 4 and c = 9 the pair cannot improve the row
        // but may still lower the column, so its length is computed. While either minimum is
        // infinite, a finite bound never skips the pair.
        return low >= m && low >= c ? std::numeric_limits<double>::infinity() : im.length2(d, df);
      };
      h = hausdorff(rows, sel_a.view(), sel_b.view(), bounded, col);
    } else {
      // No bound is tried here: the image is applied directly and the minima are ignored.
      const auto imaged = [&im = *image](const Vec3d& d, double, double) {
        return plain_length2(im.apply(d), 0, 0);
      };
      h = hausdorff(rows, sel_a.view(), sel_b.view(), imaged, col);
    }
    values.push_back(static_cast<float>(h));
  }
  return {};
}

TrajResult<PlanOutput> HausdorffPlan::finalize() {
  return PlanOutput(out::Series{std::exchange(values, {})});
}

// ------------------------------------------------------------- LowestCurvePlan

TrajResult<void> LowestCurvePlan::init(const core::System& sys, Device) {
  // Infinity lets the first finite distance win. Only this running minimum is kept, so memory does
  // not grow with the number of frames.
  min_distance = std::numeric_limits<double>::infinity();
  seen = false;
  full_masses_ = padded_masses(sys);
  if (auto r = check_pair_bounds(sel_a, sel_b, sys.n_atoms()); !r) return r;
  const core::Selection groups[2] = {sel_a, sel_b};
  return refuse_weightless("lowest_curve", groups, sys, mass_weighted);
}

TrajResult<void> LowestCurvePlan::process_chunk(const core::FrameChunk& chunk, const core::System&,
                                                Device) {
  // Both the coordinates and full_masses_ are indexed by atom number, so the groups must fit the
  // shorter of the two.
  const std::size_t n = std::min(chunk.n_atoms, full_masses_.size());
  if (auto r = check_pair_bounds(sel_a, sel_b, n); !r) return r;
  Vec3d store;
  const Vec3d* l = nullptr;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const Vec3d ca =
        core::center_of_selection_in_frame(chunk, f, sel_a.view(), full_masses_, mass_weighted);
    const Vec3d cb =
        core::center_of_selection_in_frame(chunk, f, sel_b.view(), full_masses_, mass_weighted);
    if (auto r = pbc_lengths_for(pbc, chunk, f, store, l); !r) return r;
    Vec3d d = sub3(cb, ca);
    if (l) wrap_orthorhombic(d, *l);
    const double r = norm3(d);
    // A NaN distance compares false and leaves the minimum unchanged.
    if (r < min_distance) min_distance = r;
    // Records that a frame was read, whatever its distance, so finalize can tell an empty
    // trajectory apart.
    seen = true;
  }
  return {};
}

TrajResult<PlanOutput> LowestCurvePlan::finalize() {
  // Gives 0 when no frame was read or no distance was finite. The state is only read here; init
  // resets it for the next run.
  const float v = seen && std::isfinite(min_distance) ? static_cast<float>(min_distance) : 0.0f;
  // The whole trajectory reduces to a single value, so the series has one element and not one per
  // frame.
  return PlanOutput(out::Series{{v}});
}

}  // namespace sylo::engine
