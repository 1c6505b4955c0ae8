/*
 * Computes per-frame cell volumes, periodic copies of a selection, and copies made by symmetry
 * operations, each appended to a flat float buffer that finalize moves out. The two copying plans
 * work out in init how many floats one frame needs, with overflow checks, and process_chunk grows
 * the buffer by that amount before filling it. The symmetry plan owns a replicate plan and
 * forwards init, process_chunk and finalize to it when no operations are set. Its operations must
 * therefore stay unchanged between init and finalize.
 */
#include "sylo/engine/plans/geometry/cell.hpp"

#include <cmath>
#include <new>
#include <stdexcept>
#include <utility>

#include "sylo/engine/plans/geometry/common.hpp"

namespace sylo::engine {

namespace {

using core::TrajError;
using core::TrajResult;

// a * b * ..., or nothing when the product leaves size_t.
std::optional<std::size_t> checked_product(std::initializer_list<std::uint64_t> factors) {
  std::size_t p = 1;
  // The comparison with SIZE_MAX comes before the cast, which would otherwise drop high bits where
  // size_t is narrower than 64 bits.
  for (const std::uint64_t f : factors)
    if (f > SIZE_MAX || __builtin_mul_overflow(p, static_cast<std::size_t>(f), &p))
      return std::nullopt;
  return p;
}

// Grows `out` by n floats; an allocation that fails is the plan's error.
TrajResult<float*> grow(std::vector<float>& out, std::size_t n, const char* plan) {
  const std::size_t base = out.size();
  try {
    // Subtracting from max_size avoids computing base + n first, which could wrap to a small
    // number and shrink the vector. The throw joins the same error path as a failed allocation.
    if (n > out.max_size() - base) throw std::length_error("size");
    out.resize(base + n);
  } catch (const std::bad_alloc&) {
    return core::traj_fail(TrajError::invalid(std::string(plan) + " output allocation failed"));
  } catch (const std::length_error&) {
    return core::traj_fail(TrajError::invalid(std::string(plan) + " output allocation failed"));
  }
  // Points at the first new float and stays valid only until the vector grows again, so callers
  // fetch a fresh pointer for each frame.
  return out.data() + base;
}

[[nodiscard]] TrajResult<std::size_t> output_per_frame(std::initializer_list<std::uint64_t> factors,
                                                       const char* plan) {
  auto p = checked_product(factors);
  if (!p) return core::traj_fail(TrajError::invalid(std::string(plan) + " output size overflows"));
  return *p;
}

}  // namespace

// --------------------------------------------------------------------- volume

TrajResult<void> VolumePlan::init(const core::System&, Device) {
  out.clear();
  return {};
}

// One value is appended per frame. A box that is neither kind stops the chunk with an error, and
// values from its earlier frames remain in out.
TrajResult<void> VolumePlan::process_chunk(const core::FrameChunk& chunk, const core::System&,
                                           Device) {
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const core::FrameBox box = chunk.frame_box(f);
    if (const auto o = core::orthorhombic_edges(box)) {
      out.push_back(o->lx * o->ly * o->lz);
    } else if (const auto* t = box.as_triclinic()) {
      double m[9];
      for (int i = 0; i < 9; ++i) m[i] = t->m[i];
      // The volume is the determinant of the three box vectors. Rows (2,0,0), (1,3,0), (0,0,4)
      // give 2 * (3 * 4 - 0) = 24. A left-handed set of vectors gives a negative determinant,
      // hence the absolute value below.
      const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                         m[2] * (m[3] * m[7] - m[4] * m[6]);
      out.push_back(std::fabs(static_cast<float>(det)));
    } else {
      return core::traj_fail(TrajError::mismatch("volume requires orthorhombic or triclinic box"));
    }
  }
  return {};
}

TrajResult<PlanOutput> VolumePlan::finalize() {
  return PlanOutput(out::Series{std::exchange(out, {})});
}

// ------------------------------------------------------------- replicate cell

TrajResult<void> ReplicateCellPlan::init(const core::System& sys, Device) {
  out.clear();
  // Zero means that a frame adds nothing, and it stays so when a repeat count is 0 or the
  // selection is empty. Otherwise it counts floats, not atoms: repeats 2, 1, 1 with 5 atoms give 2
  // * 5 * 3 = 30.
  per_frame_ = 0;
  if (auto r = check_group_bounds(selection.view(), sys.n_atoms()); !r) return r;
  if (repeats[0] == 0 || repeats[1] == 0 || repeats[2] == 0 || selection.empty()) return {};
  auto n =
      output_per_frame({repeats[0], repeats[1], repeats[2], selection.size(), 3}, "replicate_cell");
  if (!n) return core::traj_fail(std::move(n.error()));
  per_frame_ = *n;
  return {};
}

TrajResult<void> ReplicateCellPlan::process_chunk(const core::FrameChunk& chunk,
                                                  const core::System&, Device) {
  if (repeats[0] == 0 || repeats[1] == 0 || repeats[2] == 0) return {};
  if (auto r = check_group_bounds(selection.view(), chunk.n_atoms); !r) return r;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const core::FrameBox box = chunk.frame_box(f);
    // Each row of v is one cell vector. An orthorhombic box fills just the diagonal, so the shift
    // formula below serves both box kinds.
    core::Vec3d v[3] = {};
    if (const auto* o = box.as_orthorhombic()) {
      v[0][0] = o->lx;
      v[1][1] = o->ly;
      v[2][2] = o->lz;
    } else if (const auto* t = box.as_triclinic()) {
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) v[r][c] = t->m[3 * r + c];
    } else {
      return core::traj_fail(TrajError::mismatch("replicate_cell requires box vectors"));
    }
    // This test follows the box check, so an empty selection still reports a frame without box
    // vectors. A zero repeat count returns earlier and skips that check.
    if (per_frame_ == 0) continue;
    auto dst = grow(out, per_frame_, "replicate_cell");
    if (!dst) return core::traj_fail(std::move(dst.error()));
    float* o = *dst;
    const auto rows = chunk.frame_coords(f);
    // The third repeat index varies fastest, and a complete copy of the selection is written per
    // cell. Indices i = 1, j = 0, k = 2 shift the atoms by the first vector plus twice the third.
    // These loops write exactly per_frame_ floats, the amount reserved by grow.
    for (std::uint64_t i = 0; i < repeats[0]; ++i)
      for (std::uint64_t j = 0; j < repeats[1]; ++j)
        for (std::uint64_t k = 0; k < repeats[2]; ++k) {
          core::Vec3d shift;
          for (int c = 0; c < 3; ++c)
            shift[c] = static_cast<double>(i) * v[0][c] + static_cast<double>(j) * v[1][c] +
                       static_cast<double>(k) * v[2][c];
          for (const std::uint32_t a : selection.view()) {
            o[0] = static_cast<float>(static_cast<double>(rows[a].x) + shift[0]);
            o[1] = static_cast<float>(static_cast<double>(rows[a].y) + shift[1]);
            o[2] = static_cast<float>(static_cast<double>(rows[a].z) + shift[2]);
            o += 3;
          }
        }
  }
  return {};
}

TrajResult<PlanOutput> ReplicateCellPlan::finalize() {
  return PlanOutput(out::Series{std::exchange(out, {})});
}

// ----------------------------------------------------------- crystal symmetry

XtalSymmPlan xtal_symm_plan_configure(core::Selection selection,
                                      std::array<std::uint64_t, 3> repeats) {
  XtalSymmPlan p;
  // The selection is copied into the inner plan before it is moved into the outer one, as both
  // need it and a move first would leave nothing to copy.
  p.replicate.selection = selection;
  p.replicate.repeats = repeats;
  p.selection = std::move(selection);
  return p;
}

XtalSymmPlan xtal_symm_plan_set_ops(XtalSymmPlan plan, std::optional<std::vector<SymmetryOp>> ops) {
  // An empty list is turned into no list, so it selects cell replication instead of an output with
  // zero copies.
  if (ops && ops->empty()) ops.reset();
  plan.symmetry_ops = std::move(ops);
  return plan;
}

TrajResult<void> XtalSymmPlan::init(const core::System& sys, Device dev) {
  out_ops.clear();
  per_frame_ = 0;
  if (!symmetry_ops) return replicate.init(sys, dev);
  // The inner plan's init is skipped on this path, so its buffer is cleared here to drop output
  // from an earlier run.
  replicate.out.clear();
  if (auto r = check_group_bounds(selection.view(), sys.n_atoms()); !r) return r;
  auto n = output_per_frame({symmetry_ops->size(), selection.size(), 3}, "xtalsymm");
  if (!n) return core::traj_fail(std::move(n.error()));
  per_frame_ = *n;
  return {};
}

TrajResult<void> XtalSymmPlan::process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                             Device dev) {
  if (!symmetry_ops) return replicate.process_chunk(chunk, sys, dev);
  if (auto r = check_group_bounds(selection.view(), chunk.n_atoms); !r) return r;
  if (per_frame_ == 0) return {};
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    auto dst = grow(out_ops, per_frame_, "xtalsymm");
    if (!dst) return core::traj_fail(std::move(dst.error()));
    float* o = *dst;
    const auto rows = chunk.frame_coords(f);
    // Each operation is a 3 by 4 matrix stored by rows, with the translation at 3, 7 and 11. A
    // first row of -1, 0, 0, 10 maps x = 3 to 7. The box is not read here, so translations are in
    // the same units as the coordinates. Output runs through the selection once per operation.
    for (const SymmetryOp& m : *symmetry_ops)
      for (const std::uint32_t a : selection.view()) {
        const double x = rows[a].x, y = rows[a].y, z = rows[a].z;
        o[0] = static_cast<float>(m[0] * x + m[1] * y + m[2] * z + m[3]);
        o[1] = static_cast<float>(m[4] * x + m[5] * y + m[6] * z + m[7]);
        o[2] = static_cast<float>(m[8] * x + m[9] * y + m[10] * z + m[11]);
        o += 3;
      }
  }
  return {};
}

TrajResult<PlanOutput> XtalSymmPlan::finalize() {
  if (!symmetry_ops) return replicate.finalize();
  return PlanOutput(out::Series{std::exchange(out_ops, {})});
}

}  // namespace sylo::engine
