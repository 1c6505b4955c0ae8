#pragma once
// The run entry behind every plan class's `run`: chunk size, frame indices,
// System copy, device check, then the streaming loop or the indexed run.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binding/common.hpp"
#include "io/classes.hpp"
#include "io/reader.hpp"
#include "sylo/engine/executor.hpp"
#include "sylo/engine/mass_notice.hpp"

namespace sylo::py {

// What a plan reads per frame, for the chunk-size choice.
struct ChunkSelection {
  std::optional<std::size_t> count;
  std::optional<std::vector<std::uint32_t>> indices;
};

// Frames per read: the explicit request, else the size rule on the atoms
// read, refined by timed trial reads on long DCD files (which rewind).
std::size_t select_chunk_frames(TrajectoryReader& reader, std::optional<std::uint64_t> chunk_frames,
                                const ChunkSelection& sel);

// True when the device text, trimmed and lower-cased, begins with "cuda".
bool device_is_cuda(std::string_view device);

// The error of a run of every frame of a file that holds none.
[[noreturn]] void raise_no_frames();

// The frames a run read: the frames of the file it was given, or `count`
// frames on from `start` where it streamed.
struct FramesRead {
  std::optional<std::vector<std::size_t>> indices;
  std::size_t start = 0, count = 0;
};

// `final_step` ends the loop: the plan's finalize, or the hand-over of a
// part's sums (engine::TakePartialStep); `read`, given, learns the frames read.
template <engine::AnalysisPlan P, class Final = engine::FinalizeStep>
auto run_dispatch(P& plan, TrajectoryReader& reader, const core::System& system,
                  std::optional<std::uint64_t> chunk_frames, std::string_view device,
                  std::optional<std::vector<std::int64_t>> frame_indices,
                  const ChunkSelection& sel = {}, const Final& final_step = {},
                  FramesRead* read = nullptr) {
  KeepPositionOnFailure keep(reader);
  const std::size_t chunk = select_chunk_frames(reader, chunk_frames, sel);
  std::optional<std::vector<std::size_t>> resolved;
  if (frame_indices) {
    // A lag plan's lags are steps between its frames: they come sorted and
    // evenly spaced, or not at all.
    const char* lag_plan = nullptr;
    if constexpr (requires { plan.lag_frames_name(); }) lag_plan = plan.lag_frames_name();
    resolved = lag_plan ? resolve_lag_frame_indices(reader, std::move(*frame_indices), chunk,
                                                    lag_plan)
                        : resolve_frame_indices(reader, std::move(*frame_indices), chunk);
  }
  engine::Executor exec =
      unwrap(engine::engine_executor_with_device(engine::Executor(system), device));
  exec = engine::engine_executor_with_chunk_frames(std::move(exec), chunk);
  // Frame indices are frames of the file; a run without them reads every
  // frame from the first, wherever the reader stands (as a list of readers
  // and a split run do). A stream that cannot rewind is read as it stands
  // when unread, and refused by its rewind otherwise.
  if (resolved ? !resolved->empty() : reader.can_rewind() || reader.position() != 0)
    unwrap(reader.to_first_frame());
  const std::size_t start = reader.position();
  if constexpr (requires { plan.set_frame_numbers(std::span<const std::size_t>{}, start); })
    plan.set_frame_numbers(resolved ? std::span<const std::size_t>(*resolved)
                                    : std::span<const std::size_t>{},
                           start);
  engine::LoopTally tally;
  // A mass-weighted plan over atoms that weigh 0 says so once per run.
  engine::MassNoticeScope mass_notice;
  const auto run = [&] {
    return resolved
               ? engine::engine_run_frames(exec, plan, reader, *resolved, &tally, final_step)
               : engine::engine_plan_loop(exec, plan, reader, &tally, final_step);
  };
  auto out = run();
  // A plan that found what it wanted missing from a frame takes another way
  // over the same frames, with a warning: as it goes, or in a second run.
  if constexpr (requires { plan.fallback_warning(false); })
    if (auto warning = plan.fallback_warning(!out)) {
      warn_user(*warning);
      if (!out) {
        reader.return_to(start);
        tally = {};
        out = run();
      }
    }
  // A list that names no frame of the file (empty, or wholly out of it)
  // gets the plan's empty result; a run of every frame of a file without
  // one raises.
  if (tally.read_to_end && tally.frames == 0 && !resolved)
    raise_no_frames();
  if (out)
    if (auto notice = mass_notice.text()) warn_user(*notice);
  // A plan that doubts what it took from the file says so once, after the run.
  if constexpr (requires { plan.run_warning(); })
    if (out)
      if (auto warning = plan.run_warning()) warn_user(*warning);
  auto result = unwrap(std::move(out));
  if (read) *read = FramesRead{std::move(resolved), start, tally.frames};
  return result;
}

}  // namespace sylo::py
