#include "sylo/engine/plans/geometry/frames_out.hpp"

#include <algorithm>
#include <limits>
#include <new>

namespace sylo::engine {

void TrajectoryFrames::add_chunk(const core::FrameChunk& chunk) {
  const std::size_t nb = std::min(chunk.n_frames, chunk.boxes.size());
  boxes.insert(boxes.end(), chunk.boxes.begin(), chunk.boxes.begin() + static_cast<std::ptrdiff_t>(nb));
  if (chunk.time_ps) {
    const std::size_t nt = std::min(chunk.n_frames, chunk.time_ps->size());
    times.insert(times.end(), chunk.time_ps->begin(), chunk.time_ps->begin() + static_cast<std::ptrdiff_t>(nt));
    if (!chunk.time_ps->empty()) has_time = true;
  }
  n_frames += chunk.n_frames;
}

out::Trajectory TrajectoryFrames::take(std::vector<float>&& coords) {
  out::Trajectory t;
  t.coords = std::move(coords);
  t.box = std::move(boxes);
  if (has_time) t.time_ps = std::move(times);
  t.n_frames = n_frames;
  t.n_atoms = n_atoms;
  boxes.clear();
  times.clear();
  return t;
}

void reserve_trajectory_output(std::vector<float>& coords, std::optional<std::size_t> hint, std::size_t n_atoms) {
  if (!hint || *hint == 0 || n_atoms == 0) return;
  constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
  if (*hint > max / n_atoms || *hint * n_atoms > max / 3) return;
  const std::size_t n = *hint * n_atoms * 3;
  if (n > coords.max_size()) return;
  try {
    coords.reserve(n);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace sylo::engine
