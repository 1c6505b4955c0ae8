#pragma once
// The frame record of every plan that hands back a whole trajectory: each
// chunk's boxes and times, the frame count and the atoms per frame.

#include <cstddef>
#include <optional>
#include <vector>

#include "sylo/core/frame.hpp"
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
void reserve_trajectory_output(std::vector<float>& coords, std::optional<std::size_t> hint, std::size_t n_atoms);

// Grows `out` by `count` floats and returns the first of them. Capacity
// grows geometrically; large buffers ask the kernel for huge pages, which
// spares most page faults when whole trajectories are gathered.
float* append_floats(std::vector<float>& out, std::size_t count);

}  // namespace sylo::engine
