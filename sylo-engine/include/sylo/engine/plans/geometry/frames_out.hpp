#pragma once
// The frame record of every plan that hands back a whole trajectory: each
// chunk's boxes and times, the frame count and the atoms per frame.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "sylo/core/frame.hpp"
#include "sylo/engine/plan.hpp"
#include "sylo/engine/plan_output.hpp"

namespace sylo::engine {

struct TrajectoryFrames {
  std::vector<core::FrameBox> boxes;
  std::vector<float> times;
  std::size_t n_frames = 0;
  std::size_t n_atoms = 0;
  bool has_time = false;

  void reset(std::size_t atoms) {
    boxes.clear();
    times.clear();
    n_frames = 0;
    n_atoms = atoms;
    has_time = false;
  }
  // Boxes and times of the chunk's frames (as many as it carries), then its
  // frame count.
  void add_chunk(const core::FrameChunk& chunk);
  // The output with `coords`; the lists are moved out.
  out::Trajectory take(std::vector<float>&& coords);
};

// Room for hint x max(atoms, 1) x 3 floats in `coords`; skipped when the product
// overflows or the allocation fails (appending then grows as it goes).
void reserve_trajectory_output(std::vector<float>& coords, std::optional<std::size_t> hint,
                               std::size_t n_atoms);

// Grows `out` by `count` floats and returns the first of them. Capacity
// grows geometrically; large buffers ask the kernel for huge pages, which
// spares most page faults when whole trajectories are gathered.
float* append_floats(std::vector<float>& out, std::size_t count);

// Every atom of every frame as `Inner` edits it, handed back with the
// frames' boxes and times; `Coords` is Inner's coordinate list.
template <class Inner, std::vector<float> Inner::*Coords>
struct EditedTrajectoryPlan : PlanDefaults {
  Inner inner;
  TrajectoryFrames frames;
  std::optional<std::size_t> frame_hint;

  void set_frame_hint(std::optional<std::size_t> hint) { frame_hint = hint; }
  core::TrajResult<void> init(const core::System& sys, Device dev) {
    if (auto r = inner.init(sys, dev); !r) return r;
    frames.reset(sys.n_atoms());
    reserve_trajectory_output(inner.*Coords, frame_hint, std::max<std::size_t>(sys.n_atoms(), 1));
    return {};
  }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev) {
    frames.n_atoms = chunk.n_atoms;
    if (auto r = inner.process_chunk(chunk, sys, dev); !r) return r;
    frames.add_chunk(chunk);
    return {};
  }
  core::TrajResult<PlanOutput> finalize() {
    std::vector<float> coords = std::move(inner.*Coords);
    (inner.*Coords).clear();
    return PlanOutput(frames.take(std::move(coords)));
  }
};

}  // namespace sylo::engine
