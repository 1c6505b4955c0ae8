#pragma once
// The streaming loop: feeds chunks of frames from any FrameSource into one
// plan, then finalises it. One body, instantiated per plan type.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sylo/core/frame.hpp"
#include "sylo/core/source.hpp"
#include "sylo/engine/plan.hpp"
#include "sylo/engine/sources.hpp"

namespace sylo::engine {

// What a loop fed its plan: the frames, and whether reading ran to the end
// of the source (the plan was then finalised).
struct LoopTally {
  std::size_t frames = 0;
  bool read_to_end = false;
};

// The loop's last step: the plan's finalize, or (for a run over part of the
// frames or atoms) the hand-over of what the plan summed.
struct FinalizeStep {
  template <AnalysisPlan P>
  core::TrajResult<PlanOutput> operator()(P& plan) const {
    return plan.finalize();
  }
};

template <AnalysisPlan P, class Final = FinalizeStep>
auto engine_plan_loop(const Executor& exec, P& plan, core::FrameSource& source,
                      LoopTally* tally = nullptr, const Final& final_step = {})
    -> decltype(final_step(plan)) {
  const std::size_t n_atoms = source.n_atoms();
  if (n_atoms != exec.system.n_atoms())
    return core::traj_fail(core::TrajError::mismatch(core::io_system_atoms_mismatch_text(
        n_atoms, exec.system.n_atoms(), source.origin())));
  plan.set_frame_hint(source.n_frames_hint());
  if (auto r = plan.init(exec.system, exec.device); !r) return core::traj_fail(r.error());

  std::optional<std::vector<std::uint32_t>> selection;
  if (auto sel = plan.io_selection()) {
    selection.emplace(sel->begin(), sel->end());
    if (auto r = core::io_check_selection_bounds(*selection, n_atoms); !r)
      return core::traj_fail(r.error());
  }
  const std::size_t chunk_frames = exec.chunk_frames == 0 ? 1 : exec.chunk_frames;
  const std::size_t builder_atoms = selection ? selection->size() : n_atoms;
  // The columns are reserved by the reader's reset; the coordinates start in
  // what an earlier run of this thread left, as a later chunk starts in the last.
  core::FrameChunkBuilder builder;
  builder.n_atoms = builder_atoms;
  builder.adopt_coords(core::frame_storage_take());
  builder.include_box = plan.needs_box();
  builder.include_time = plan.needs_time();
  if constexpr (requires { plan.needs_velocities(); })
    builder.include_velocities = plan.needs_velocities();

  std::size_t frames = 0;
  for (;;) {
    auto got = selection ? source.read_chunk_selected(chunk_frames, *selection, builder)
                         : source.read_chunk(chunk_frames, builder);
    if (!got) return core::traj_fail(got.error());
    if (*got == 0) break;
    frames += *got;
    auto chunk = builder.finish();
    if (!chunk) return core::traj_fail(chunk.error());
    auto r = selection ? plan.process_chunk_selected(*chunk, *selection, exec.system, exec.device)
                       : plan.process_chunk(*chunk, exec.system, exec.device);
    if (!r) return core::traj_fail(r.error());
    // The next chunk's frames overwrite these records instead of zero-filling
    // a fresh column first.
    std::vector<core::Float4> storage = std::move(chunk->coords);
    builder.recycle(std::move(*chunk));
    builder.adopt_coords(std::move(storage));
  }
  core::frame_storage_keep(std::move(builder.coords));
  builder = core::FrameChunkBuilder{};
  selection.reset();
  if (tally) *tally = {frames, true};
  return final_step(plan);
}

}  // namespace sylo::engine

namespace sylo::engine {

// Frame-indexed run over `reader` (index 0 = where the reader stands):
// 0..m-1 streams through a budget of m frames, any other list streams the
// wanted frames in request order as the reader is passed once.
template <AnalysisPlan P, class Final = FinalizeStep>
auto engine_run_frames(const Executor& exec, P& plan, core::FrameSource& reader,
                       std::span<const std::size_t> indices, LoopTally* tally = nullptr,
                       const Final& final_step = {}) -> decltype(final_step(plan)) {
  if (engine_selection_is_identity(indices)) {
    BoundedFrameSource bounded(reader, indices.size());
    return engine_plan_loop(exec, plan, bounded, tally, final_step);
  }
  IndexedFrameSource frames(reader, indices, exec.chunk_frames);
  return engine_plan_loop(exec, plan, frames, tally, final_step);
}

}  // namespace sylo::engine
