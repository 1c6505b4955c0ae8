/*
 * Averages the coordinates of selected atoms over frames, as one mean structure or as a running
 * mean emitted after every frame. init sizes the sums to three numbers per selected atom, the
 * process functions add frames to them, and finalize turns the sums into output or moves the
 * stored rows out. process_chunk looks atoms up by selection index, while process_chunk_selected
 * reads rows that are already in selection order. The mean structure can also be built from
 * partial sums merged between plans. The trajectory form runs the running mean first and then
 * passes the same chunk to `frames`.
 */
#include "sylo/engine/plans/geometry/average.hpp"

#include <utility>

#include "sylo/engine/plans/geometry/common.hpp"

namespace sylo::engine {

namespace {

// An empty chunk passes whatever its atom count, since no row will be read. Extra atoms are
// accepted too, because callers read only the first n rows.
core::TrajResult<void> check_selected_chunk(const core::FrameChunk& chunk, std::size_t n) {
  if (chunk.n_frames != 0 && chunk.n_atoms < n)
    return core::traj_fail(
        core::TrajError::mismatch("selected chunk holds fewer atoms than the selection"));
  return {};
}

}  // namespace

core::TrajResult<void> AverageFramePlan::init(const core::System&, Device) {
  sums.assign(3 * selection.size(), 0.0);
  n_frames = 0;
  selected_io = true;
  return {};
}

core::TrajResult<void> AverageFramePlan::process_chunk(const core::FrameChunk& chunk,
                                                       const core::System&, Device) {
  if (chunk.n_frames == 0) return {};
  // The bounds check covers the whole chunk once, so the inner loop can index atoms[sel[k]]
  // unchecked.
  if (auto r = check_group_bounds(selection.view(), chunk.n_atoms); !r) return r;
  const auto sel = selection.view();
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto atoms = chunk.frame_coords(f);
    for (std::size_t k = 0; k < sel.size(); ++k) {
      const auto& p = atoms[sel[k]];
      sums[3 * k] += p.x;
      sums[3 * k + 1] += p.y;
      sums[3 * k + 2] += p.z;
    }
  }
  n_frames += chunk.n_frames;
  return {};
}

core::TrajResult<void> AverageFramePlan::process_chunk_selected(const core::FrameChunk& chunk,
                                                                std::span<const std::uint32_t>,
                                                                const core::System&, Device) {
  if (auto r = check_selected_chunk(chunk, selection.size()); !r) return r;
  const std::size_t n = selection.size();
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto atoms = chunk.frame_coords(f);
    for (std::size_t j = 0; j < n; ++j) {
      sums[3 * j] += atoms[j].x;
      sums[3 * j + 1] += atoms[j].y;
      sums[3 * j + 2] += atoms[j].z;
    }
  }
  n_frames += chunk.n_frames;
  return {};
}

// With no frames the series stays empty, which avoids dividing by zero. Otherwise the sums are
// scaled and narrowed to float only here.
core::TrajResult<PlanOutput> AverageFramePlan::finalize() {
  std::vector<float> v;
  if (n_frames != 0) {
    const double r = 1.0 / static_cast<double>(n_frames);
    v.reserve(sums.size());
    for (const double s : sums) v.push_back(static_cast<float>(s * r));
  }
  return PlanOutput{out::Series{std::move(v)}};
}

// Hands over raw sums and the frame count instead of a mean, so that merging weights plans by
// their frames. Sums of 6 over 2 frames and 3 over 3 frames give 9 / 5 = 1.8, whereas averaging
// the two means would give 2. The sums are moved out, so init must run before this plan
// accumulates again.
core::TrajResult<PlanPartial> AverageFramePlan::take_partial() {
  PlanPartial p;
  p.put("frames", std::uint64_t{n_frames});
  p.put("sums", std::exchange(sums, {}));
  return p;
}

// Needs a prior init, because the current length of sums is passed as the expected length of the
// incoming ones. The frame count is raised only after the sums were added, so a rejected partial
// does not change the divisor.
core::TrajResult<void> AverageFramePlan::absorb_partial(const PlanPartial& part) {
  const PartialReader in(part, "average");
  auto frames = in.count("frames");
  if (!frames) return core::traj_fail(frames.error());
  auto s = in.sums("sums", sums.size());
  if (!s) return core::traj_fail(s.error());
  if (auto r = add_into(sums, **s, "average"); !r) return r;
  n_frames += static_cast<std::size_t>(*frames);
  return {};
}

core::TrajResult<void> RunningAveragePlan::init(const core::System&, Device) {
  sums.assign(3 * selection.size(), 0.0);
  window_frames.clear();
  out.clear();
  next_slot = filled = n_frames = 0;
  return {};
}

// Appends one averaged row for the frame at c, which must hold sums.size() floats. With window 3
// and a coordinate running 1, 2, 3, 4 the outputs are 1, 1.5, 2 and then (6 - 1 + 4) / 3 = 3. A
// window of 0 averages over every frame so far.
void RunningAveragePlan::add_frame(const float* c) {
  const std::size_t m = sums.size();
  double divisor;
  if (window > 0 && filled < window) {
    for (std::size_t i = 0; i < m; ++i) sums[i] += c[i];
    // Frames are stored in arrival order while the window fills, so slot 0 holds the oldest one
    // when replacement starts.
    window_frames.emplace_back(c, c + m);
    divisor = static_cast<double>(++filled);
  } else if (window > 0) {
    // next_slot points at the oldest stored frame. Its value must leave the sum before the slot is
    // overwritten, and the modulo step then moves on to the next oldest.
    auto& old = window_frames[next_slot];
    for (std::size_t i = 0; i < m; ++i) {
      sums[i] = (sums[i] - old[i]) + c[i];
      old[i] = c[i];
    }
    next_slot = (next_slot + 1) % window;
    divisor = static_cast<double>(window);
  } else {
    for (std::size_t i = 0; i < m; ++i) sums[i] += c[i];
    // n_frames is incremented only at the end of the function, so the current frame has to be
    // counted here with + 1.
    divisor = static_cast<double>(n_frames + 1);
  }
  for (std::size_t i = 0; i < m; ++i) out.push_back(static_cast<float>(sums[i] / divisor));
  ++n_frames;
}

core::TrajResult<void> RunningAveragePlan::process_chunk_selected(const core::FrameChunk& chunk,
                                                                  std::span<const std::uint32_t>,
                                                                  const core::System&, Device) {
  if (auto r = check_selected_chunk(chunk, selection.size()); !r) return r;
  const std::size_t n = selection.size();
  // The buffer length must equal sums.size(), since add_frame reads that many floats from it.
  scratch_.resize(3 * n);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto atoms = chunk.frame_coords(f);
    for (std::size_t j = 0; j < n; ++j) {
      scratch_[3 * j] = atoms[j].x;
      scratch_[3 * j + 1] = atoms[j].y;
      scratch_[3 * j + 2] = atoms[j].z;
    }
    add_frame(scratch_.data());
  }
  return {};
}

core::TrajResult<void> RunningAveragePlan::process_chunk(const core::FrameChunk& chunk,
                                                         const core::System&, Device) {
  if (chunk.n_frames == 0) return {};
  if (auto r = check_group_bounds(selection.view(), chunk.n_atoms); !r) return r;
  const auto sel = selection.view();
  scratch_.resize(3 * sel.size());
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto atoms = chunk.frame_coords(f);
    for (std::size_t k = 0; k < sel.size(); ++k) {
      scratch_[3 * k] = atoms[sel[k]].x;
      scratch_[3 * k + 1] = atoms[sel[k]].y;
      scratch_[3 * k + 2] = atoms[sel[k]].z;
    }
    add_frame(scratch_.data());
  }
  return {};
}

// The row count and width travel with the moved data: n_frames rows of sums.size() columns. The
// clear afterwards puts the moved-from vector into a known empty state.
core::TrajResult<PlanOutput> RunningAveragePlan::finalize() {
  out::Matrix m{std::move(out), n_frames, sums.size()};
  out.clear();
  return PlanOutput{std::move(m)};
}

core::TrajResult<void> RunningAverageTrajectoryPlan::init(const core::System& sys, Device dev) {
  if (auto r = RunningAveragePlan::init(sys, dev); !r) return r;
  frames.reset(selection.size());
  if (frame_hint) {
    // Reserving only saves later reallocations, so a hint too large to satisfy is ignored and the
    // vectors grow as frames arrive.
    try {
      frames.boxes.reserve(*frame_hint);
      frames.times.reserve(*frame_hint);
    } catch (const std::exception&) {}
  }
  reserve_trajectory_output(out, frame_hint, selection.size());
  return {};
}

core::TrajResult<void> RunningAverageTrajectoryPlan::process_chunk(const core::FrameChunk& chunk,
                                                                   const core::System& sys,
                                                                   Device dev) {
  // The averaging step goes first because it can reject the chunk. Frame data is recorded only for
  // chunks whose averaged rows were appended in full.
  if (auto r = RunningAveragePlan::process_chunk(chunk, sys, dev); !r) return r;
  frames.add_chunk(chunk);
  return {};
}

core::TrajResult<void> RunningAverageTrajectoryPlan::process_chunk_selected(
    const core::FrameChunk& chunk, std::span<const std::uint32_t> source, const core::System& sys,
    Device dev) {
  if (auto r = RunningAveragePlan::process_chunk_selected(chunk, source, sys, dev); !r) return r;
  frames.add_chunk(chunk);
  return {};
}

core::TrajResult<PlanOutput> RunningAverageTrajectoryPlan::finalize() {
  auto coords = std::move(out);
  out.clear();
  frames.n_atoms = selection.size();
  return PlanOutput{frames.take(std::move(coords))};
}

}  // namespace sylo::engine
