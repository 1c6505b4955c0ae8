/*
 * Counts atoms with non-finite coordinates per frame, and copies the selected atoms' coordinates
 * into a reduced trajectory. Both plans call prepare from init, which builds a sorted index list
 * in io_. Each has two ways in: process_chunk picks the selected rows out of a full chunk, while
 * process_chunk_selected takes every row of a chunk already cut down to the selection.
 */
#include "sylo/engine/plans/geometry/structure.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "sylo/engine/plans/geometry/common.hpp"

namespace sylo::engine {

namespace {

constexpr std::uint32_t kExponent = 0x7f800000u;

// In an IEEE 754 float, all exponent bits set means infinity or NaN. 1.0f has the bits 0x3f800000
// and fails the test. Looking at bits also keeps working where the compiler assumes finite
// arithmetic.
bool not_finite(float v) noexcept {
  return (std::bit_cast<std::uint32_t>(v) & kExponent) == kExponent;
}

}  // namespace

// An atom counts once, however many of its coordinates are bad.
bool atom_not_finite(const core::Float4& r) noexcept {
  return not_finite(r.x) || not_finite(r.y) || not_finite(r.z);
}

core::TrajResult<void> SelectedAtomsPlan::prepare(const core::System& sys) {
  const auto v = selection.view();
  // A copy is sorted, so the selection keeps its own order.
  io_.assign(v.begin(), v.end());
  std::sort(io_.begin(), io_.end());
  return check_group_bounds(io_, sys.n_atoms());
}

// --------------------------------------------------------------- check structure

core::TrajResult<void> CheckStructurePlan::init(const core::System& sys, Device) {
  data.clear();
  return prepare(sys);
}

core::TrajResult<void> CheckStructurePlan::process_chunk(const core::FrameChunk& chunk,
                                                         const core::System&, Device) {
  if (auto r = check_group_bounds(selection.view(), chunk.n_atoms); !r) return r;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto rows = chunk.frame_coords(f);
    std::size_t n = 0;
    for (const std::uint32_t a : selection.view()) n += atom_not_finite(rows[a]) ? 1 : 0;
    data.push_back(static_cast<float>(n));
  }
  return {};
}

// A count does not depend on row order, so the rows need no mapping back to atoms.
core::TrajResult<void> CheckStructurePlan::process_chunk_selected(const core::FrameChunk& chunk,
                                                                  std::span<const std::uint32_t>,
                                                                  const core::System&, Device) {
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    std::size_t n = 0;
    for (const core::Float4& r : chunk.frame_coords(f)) n += atom_not_finite(r) ? 1 : 0;
    data.push_back(static_cast<float>(n));
  }
  return {};
}

core::TrajResult<PlanOutput> CheckStructurePlan::finalize() {
  return PlanOutput(out::Series{std::exchange(data, {})});
}

// ------------------------------------------------------------- strip trajectory

core::TrajResult<void> StripTrajectoryPlan::init(const core::System& sys, Device) {
  coords.clear();
  frames.reset(selection.size());
  return prepare(sys);
}

core::TrajResult<void> StripTrajectoryPlan::process_chunk(const core::FrameChunk& chunk,
                                                          const core::System&, Device) {
  if (auto r = check_group_bounds(selection.view(), chunk.n_atoms); !r) return r;
  if (!selection.empty()) {
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
      const auto rows = chunk.frame_coords(f);
      for (const std::uint32_t a : selection.view())
        coords.insert(coords.end(), {rows[a].x, rows[a].y, rows[a].z});
    }
  }
  // Called for an empty selection too, so its frames are still registered.
  frames.add_chunk(chunk);
  return {};
}

core::TrajResult<void> StripTrajectoryPlan::process_chunk_selected(const core::FrameChunk& chunk,
                                                                   std::span<const std::uint32_t>,
                                                                   const core::System&, Device) {
  const std::size_t base = coords.size();
  coords.resize(base + 3 * chunk.n_frames * chunk.n_atoms);
  // Taken after the resize, which may move the buffer.
  float* o = coords.data() + base;
  // Limits the copy to the number of rows the buffer was enlarged for.
  for (const core::Float4& r :
       std::span<const core::Float4>(chunk.coords).first(chunk.n_frames * chunk.n_atoms)) {
    o[0] = r.x;
    o[1] = r.y;
    o[2] = r.z;
    o += 3;
  }
  frames.add_chunk(chunk);
  return {};
}

core::TrajResult<PlanOutput> StripTrajectoryPlan::finalize() {
  // Has to be set before take builds the trajectory.
  frames.n_atoms = selection.size();
  return PlanOutput(frames.take(std::exchange(coords, {})));
}

}  // namespace sylo::engine
