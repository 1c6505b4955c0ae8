// RMSD plans: against a reference (plain and symmetry-corrected), the
// distance-matrix RMSD, and the frame-against-frame matrix.
#include "sylo/engine/plans/rmsd/plan.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include <fmt/format.h>

namespace sylo::engine {

namespace {

core::TrajResult<void> mismatch(const char* message) {
  return core::traj_fail(core::TrajError::mismatch(message));
}

// Order counts as well as content: {1,2} and {2,1} differ. Selected chunks are addressed by
// position, so a reordered source would pair the wrong atoms.
bool same_indices(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Copies atoms in selection order, which makes entry i of the result match entry i of the index
// list. Indices are used unchecked, so callers test the bounds first.
std::vector<core::Float4> gather(std::span<const core::Float4> frame,
                                 std::span<const std::uint32_t> indices) {
  std::vector<core::Float4> out;
  out.reserve(indices.size());
  for (const std::uint32_t i : indices) out.push_back(frame[i]);
  return out;
}

core::TrajResult<void> too_many_frames() {
  return core::traj_fail(
      core::TrajError::unsupported("pairwise_rmsd stored frames do not fit in memory"));
}

std::optional<std::size_t> checked_mul(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

}  // namespace

// Makes room for more further points, so that the appends that follow need no reallocation.
// Returns false if the size overflows, passes max_size or cannot be allocated; the stored points
// stay intact in each case.
bool frames_fit(std::vector<core::Float4>& store, std::size_t more) {
  std::size_t want;
  if (__builtin_add_overflow(store.size(), more, &want) || want > store.max_size()) return false;
  if (want <= store.capacity()) return true;
  try {
    // Growing by about half spreads the copying over many chunks. With capacity 100 and size 100,
    // adding 10 reserves 150, while adding 80 reserves the full 180. Capping at max_size keeps
    // reserve from being asked for more than a vector can hold.
    store.reserve(std::max(want, std::min(store.max_size(), store.capacity() / 2 * 3)));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// --- RmsdPlan ----------------------------------------------------------------

core::TrajResult<void> RmsdPlan::init(const core::System& sys, Device) {
  values.clear();
  const auto sel = selection.view();
  // Two index lists serve the two input forms. For selection {5,9}, atom_indices is {5,9} for
  // chunks with whole frames, and local_indices is {0,1} for chunks that carry just the selected
  // atoms.
  atom_indices.assign(sel.begin(), sel.end());
  local_indices.resize(sel.size());
  for (std::size_t i = 0; i < sel.size(); ++i) local_indices[i] = i;
  selected_io = true;
  if (auto r = check_group_bounds(sel, sys.n_atoms()); !r) return r;
  if (reference_mode == ReferenceMode::FirstFrame) {
    // Dropping an old reference lets the next non-empty chunk supply a new one.
    reference.reset();
    return {};
  }
  if (!sys.positions0) return mismatch("no topology reference coords");
  // positions0 has its own length, so the selection is checked against it as well before gather
  // reads from it.
  if (auto r = check_group_bounds(sel, sys.positions0->size()); !r) return r;
  reference = gather(*sys.positions0, sel);
  return {};
}

core::TrajResult<void> RmsdPlan::process_chunk(const core::FrameChunk& chunk, const core::System&,
                                               Device) {
  // Leaving early on an empty chunk keeps frame_coords(0) from being asked for a frame that does
  // not exist.
  if (chunk.n_frames == 0) return {};
  if (auto r = check_group_bounds(selection.view(), chunk.n_atoms); !r) return r;
  // Only the first non-empty chunk sets the reference; later chunks reuse it. That first frame is
  // also scored against itself, so the in-place value that opens the series is 0.
  if (reference_mode == ReferenceMode::FirstFrame && !reference)
    reference = gather(chunk.frame_coords(0), selection.view());
  if (!reference) return mismatch("reference not initialized");
  rmsd_to_reference_chunk(chunk, chunk.n_atoms, *reference, atom_indices, align, values);
  return {};
}

core::TrajResult<void> RmsdPlan::process_chunk_selected(const core::FrameChunk& chunk,
                                                        std::span<const std::uint32_t> source,
                                                        const core::System&, Device) {
  // local_indices is valid only if the chunk holds exactly the selected atoms in selection order,
  // so both the index list and the atom count must agree.
  if (!same_indices(source, selection.view()) || chunk.n_atoms != source.size())
    return mismatch("rmsd selected chunk does not match expected IO selection");
  if (!reference) {
    // In topology mode the reference has to come from init; taking it from the first frame would
    // silently change what is measured.
    if (reference_mode == ReferenceMode::Topology) return mismatch("reference not initialized");
    if (chunk.n_frames == 0) return {};
    const auto first = chunk.frame_coords(0);
    // The frame already consists of the selected atoms in order, so it is copied whole and needs
    // no gather.
    reference.emplace(first.begin(), first.end());
  }
  rmsd_to_reference_chunk(chunk, chunk.n_atoms, *reference, local_indices, align, values);
  return {};
}

core::TrajResult<PlanOutput> RmsdPlan::finalize() {
  out::Series s{std::move(values)};
  // A moved-from vector has an unspecified value, so clearing it gives the plan a known empty
  // state.
  values.clear();
  return PlanOutput{std::move(s)};
}

// --- SymmRmsdPlan ------------------------------------------------------------

core::TrajResult<SymmRmsdPlan> symm_rmsd_plan_new(
    SymmRmsdPlan plan, const std::vector<std::vector<std::uint64_t>>& groups,
    std::uint64_t max_permutations) {
  auto g = symm_rmsd_validate_groups(groups, plan.selection.size(), max_permutations);
  if (!g) return core::traj_fail(std::move(g.error()));
  plan.symmetry_groups = std::move(*g);
  plan.max_permutations = max_permutations;
  return plan;
}

// Sets the reference from the chunk's first frame, at most once. It does nothing if a reference
// exists, in topology mode, or for an empty chunk, so callers still have to test the reference
// afterwards. selected tells whether the frame holds just the selection or all atoms.
core::TrajResult<void> symm_rmsd_capture_reference(SymmRmsdPlan& plan,
                                                   const core::FrameChunk& chunk, bool selected) {
  if (plan.reference || plan.reference_mode != ReferenceMode::FirstFrame || chunk.n_frames == 0)
    return {};
  const auto first = chunk.frame_coords(0);
  if (selected) {
    plan.reference.emplace(first.begin(), first.end());
    return {};
  }
  // This runs before the caller's own bounds check, so the indices are tested here before gather
  // uses them.
  for (const std::size_t i : plan.atom_indices)
    if (i >= chunk.n_atoms)
      return mismatch("symmrmsd reference selection index out of frame bounds");
  plan.reference = gather(first, plan.selection.view());
  return {};
}

core::TrajResult<void> SymmRmsdPlan::process_chunk(const core::FrameChunk& chunk,
                                                   const core::System& sys, Device dev) {
  // With no groups left after validation there is nothing to permute, and the plain RMSD gives the
  // one possible candidate directly.
  if (symmetry_groups.empty()) return RmsdPlan::process_chunk(chunk, sys, dev);
  if (auto r = symm_rmsd_capture_reference(*this, chunk, false); !r) return r;
  if (!reference) return mismatch("reference not initialized");
  if (chunk.n_frames == 0) return {};
  if (auto r = check_group_bounds(selection.view(), chunk.n_atoms); !r) return r;
  // The groups permute selection positions, and atom_indices then translates a position into an
  // atom of the whole frame.
  symm_rmsd_chunk(chunk, chunk.n_atoms, *reference, atom_indices, symmetry_groups, align, values);
  return {};
}

core::TrajResult<void> SymmRmsdPlan::process_chunk_selected(const core::FrameChunk& chunk,
                                                            std::span<const std::uint32_t> source,
                                                            const core::System& sys, Device dev) {
  if (symmetry_groups.empty()) return RmsdPlan::process_chunk_selected(chunk, source, sys, dev);
  if (!same_indices(source, selection.view()))
    return mismatch("symmrmsd selected chunk does not match expected IO selection");
  if (source.size() != chunk.n_atoms)
    return mismatch("symmrmsd selected chunk atom count does not match selection");
  if (auto r = symm_rmsd_capture_reference(*this, chunk, true); !r) return r;
  if (!reference) return mismatch("reference not initialized");
  // Here a selection position already is the atom's index in the chunk, so the identity list takes
  // the place of atom_indices.
  symm_rmsd_chunk(chunk, chunk.n_atoms, *reference, local_indices, symmetry_groups, align, values);
  return {};
}

// --- DistanceRmsdPlan --------------------------------------------------------

core::TrajResult<void> DistanceRmsdPlan::init(const core::System& sys, Device) {
  values.clear();
  reference_distances.reset();
  if (auto r = check_group_bounds(selection.view(), sys.n_atoms()); !r) return r;
  if (reference_mode == ReferenceMode::FirstFrame) return {};
  // The topology distances are built without a box, so frames with wrapped distances would not be
  // measured in the same way.
  if (pbc) return mismatch("distance_rmsd with topology reference does not support PBC");
  if (!sys.positions0) return mismatch("no topology reference coords");
  if (auto r = check_group_bounds(selection.view(), sys.positions0->size()); !r) return r;
  reference_distances =
      indexed_pair_distance_list(*sys.positions0, selection.view(), false, nullptr);
  return {};
}

core::TrajResult<void> DistanceRmsdPlan::process_chunk(const core::FrameChunk& chunk,
                                                       const core::System&, Device) {
  if (chunk.n_frames == 0) return {};
  if (auto r = check_group_bounds(selection.view(), chunk.n_atoms); !r) return r;
  const auto sel = selection.view();
  core::Vec3d lengths{0, 0, 0};
  // The reference list is built with the box of its own frame, not with that of any later frame.
  // Once set, it serves all following chunks.
  if (reference_mode == ReferenceMode::FirstFrame && !reference_distances) {
    if (pbc) {
      auto l = frame_box_lengths(chunk, 0);
      if (!l) return core::traj_fail(std::move(l.error()));
      lengths = *l;
    }
    reference_distances =
        indexed_pair_distance_list(chunk.frame_coords(0), sel, pbc, pbc ? &lengths : nullptr);
  }
  if (!reference_distances) return mismatch("reference not initialized");
  const auto& ref = *reference_distances;
  // Fewer than two selected atoms form no pairs. Each frame then gets 0, which also avoids
  // dividing by a zero pair count below.
  if (ref.empty()) {
    values.insert(values.end(), chunk.n_frames, 0.0f);
    return {};
  }
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    if (pbc) {
      auto l = frame_box_lengths(chunk, f);
      if (!l) return core::traj_fail(std::move(l.error()));
      lengths = *l;
    }
    const auto frame = chunk.frame_coords(f);
    double sum = 0.0;
    // p must advance in the same row order that indexed_pair_distance_list used, since ref[p] is
    // matched by position alone.
    std::size_t p = 0;
    for (std::size_t j = 0; j < sel.size(); ++j)
      for (std::size_t k = j + 1; k < sel.size(); ++k, ++p) {
        core::Vec3d d = f32_diff(frame[sel[j]], frame[sel[k]]);
        if (pbc) wrap_orthorhombic(d, lengths);
        const double e = norm3(d) - ref[p];
        sum += e * e;
      }
    // The mean is taken over pairs, not atoms. Distances 3, 5, 4 against reference 3, 4, 6 give
    // errors 0, 1, -2 and a result of sqrt(5 / 3), about 1.29. Comparing distances needs no fit,
    // as rotating or shifting a whole frame leaves unwrapped distances unchanged.
    values.push_back(static_cast<float>(std::sqrt(sum / static_cast<double>(ref.size()))));
  }
  return {};
}

core::TrajResult<PlanOutput> DistanceRmsdPlan::finalize() {
  out::Series s{std::move(values)};
  values.clear();
  return PlanOutput{std::move(s)};
}

// --- PairwiseRmsdPlan --------------------------------------------------------

core::TrajResult<void> PairwiseRmsdPlan::init(const core::System& sys, Device) {
  selected_io = true;
  stored_frames.clear();
  frame_box_lengths.clear();
  return check_group_bounds(selection.view(), sys.n_atoms());
}

// Adds exactly one entry per frame on success, whatever the metric. finalize and matrix take the
// frame count from this list, so skipping the call for a metric without boxes would lose its
// frames.
core::TrajResult<void> PairwiseRmsdPlan::store_box(const core::FrameChunk& chunk, std::size_t f) {
  if (metric == PairwiseRmsdMetric::Dme && pbc) {
    // The engine:: prefix is needed because the member frame_box_lengths hides the free function
    // of the same name.
    auto l = engine::frame_box_lengths(chunk, f);
    if (!l) return core::traj_fail(std::move(l.error()));
    frame_box_lengths.emplace_back(*l);
  } else {
    frame_box_lengths.emplace_back(std::nullopt);
  }
  return {};
}

core::TrajResult<void> PairwiseRmsdPlan::process_chunk(const core::FrameChunk& chunk,
                                                       const core::System&, Device) {
  if (chunk.n_frames == 0) return {};
  if (auto r = check_group_bounds(selection.view(), chunk.n_atoms); !r) return r;
  // Room for the whole chunk is reserved up front, so running out of memory becomes an error
  // result before any frame of the chunk is added.
  if (!frames_fit(stored_frames, chunk.n_frames * selection.size())) return too_many_frames();
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    if (auto r = store_box(chunk, f); !r) return r;
    const auto frame = chunk.frame_coords(f);
    // Frames are packed end to end with selection.size() points each, so frame f starts at f *
    // selection.size(). matrix relies on this layout.
    for (const std::uint32_t i : selection.view()) stored_frames.push_back(frame[i]);
  }
  return {};
}

core::TrajResult<void> PairwiseRmsdPlan::process_chunk_selected(
    const core::FrameChunk& chunk, std::span<const std::uint32_t> source, const core::System&,
    Device) {
  if (!selected_io)
    return mismatch("pairwise_rmsd selected chunk received while selected IO is disabled");
  if (!same_indices(source, selection.view()) || chunk.n_atoms != source.size())
    return mismatch("pairwise_rmsd selected chunk does not match expected IO selection");
  if (!frames_fit(stored_frames, chunk.n_frames * chunk.n_atoms)) return too_many_frames();
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    if (auto r = store_box(chunk, f); !r) return r;
    const auto frame = chunk.frame_coords(f);
    // The chunk already matches the selection, so copying whole frames yields the same layout as
    // the gathering loop in process_chunk.
    stored_frames.insert(stored_frames.end(), frame.begin(), frame.end());
  }
  return {};
}

core::TrajResult<PlanOutput> PairwiseRmsdPlan::finalize() {
  const std::size_t n = frame_box_lengths.size();
  auto too_large = [n] {
    return core::traj_fail(core::TrajError::unsupported(
        fmt::format("pairwise_rmsd matrix of {} frames does not fit in memory", n)));
  };
  const auto cells = checked_mul(n, n);
  // Both the cell count and its size in bytes must fit in size_t. With a 64-bit size_t and 4-byte
  // floats, 2^31 frames give 2^62 cells, which fits, but 2^64 bytes, which does not.
  if (!cells || !checked_mul(*cells, sizeof(float))) return too_large();
  try {
    return matrix(*cells);
  } catch (const std::bad_alloc&) {
    return too_large();
  }
}

// cells must equal the square of the frame count, as finalize computes it. Only pairs with j < k
// are evaluated, and each value is mirrored.
PlanOutput PairwiseRmsdPlan::matrix(std::size_t cells) const {
  const std::size_t n = frame_box_lengths.size(), m = selection.size();
  if (n == 0) return PlanOutput{out::Matrix{}};
  // The zero fill supplies the diagonal, which is never written later, and the whole matrix when
  // fewer than two atoms are selected.
  std::vector<float> d(cells, 0.0f);
  auto put = [&](std::size_t j, std::size_t k, double v) {
    // Writes both halves at once. With 3 frames, the pair (0,2) fills cells 2 and 6.
    d[j * n + k] = d[k * n + j] = static_cast<float>(v);
  };
  if (m > 1) {
    const double md = static_cast<double>(m);
    switch (metric) {
      case PairwiseRmsdMetric::Rms: {
        // All frames are centred once before the pair loop; each fit then needs just the rotation
        // and the sum of squares.
        const CentredFrames c = centre_frames(stored_frames, m, n);
        for (std::size_t j = 0; j < n; ++j)
          for (std::size_t k = j + 1; k < n; ++k)
            put(j, k, std::sqrt(centred_fitted_square_sum(c.frame(j), c.frame(k), m) / md));
        break;
      }
      case PairwiseRmsdMetric::NoFit:
        for (std::size_t j = 0; j < n; ++j)
          for (std::size_t k = j + 1; k < n; ++k) {
            const core::Float4* a = stored_frames.data() + j * m;
            const core::Float4* b = stored_frames.data() + k * m;
            double sum = 0.0;
            for (std::size_t i = 0; i < m; ++i) {
              const double e[3] = {double(a[i].x) - b[i].x, double(a[i].y) - b[i].y,
                                   double(a[i].z) - b[i].z};
              sum += e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
            }
            put(j, k, std::sqrt(sum / md));
          }
        break;
      case PairwiseRmsdMetric::Dme: {
        // m is at least 2 here, so there is at least one pair and the division by pairs further
        // down is defined.
        const std::size_t pairs = m * (m - 1) / 2;
        const auto total = checked_mul(pairs, n);
        if (!total) throw std::bad_alloc();
        // Distances of every frame are kept side by side, pairs entries per frame. This costs
        // memory but computes each frame's list once instead of once per comparison.
        std::vector<double> lists(*total);
        for (std::size_t f = 0; f < n; ++f) {
          const auto& l = frame_box_lengths[f];
          const auto dl = pair_distance_list(std::span(stored_frames).subspan(f * m, m), pbc,
                                             l ? &*l : nullptr);
          std::copy(dl.begin(), dl.end(), lists.begin() + static_cast<std::ptrdiff_t>(f * pairs));
        }
        for (std::size_t j = 0; j < n; ++j)
          for (std::size_t k = j + 1; k < n; ++k) {
            const double* a = lists.data() + j * pairs;
            const double* b = lists.data() + k * pairs;
            double sum = 0.0;
            // Entry p names the same atom pair in both lists, since pair_distance_list walks every
            // frame in the same order.
            for (std::size_t p = 0; p < pairs; ++p) sum += (a[p] - b[p]) * (a[p] - b[p]);
            put(j, k, std::sqrt(sum / static_cast<double>(pairs)));
          }
        break;
      }
    }
  }
  return PlanOutput{out::Matrix{std::move(d), n, n}};
}

}  // namespace sylo::engine
