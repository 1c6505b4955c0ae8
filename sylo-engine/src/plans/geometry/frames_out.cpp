#include "sylo/engine/plans/geometry/frames_out.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace sylo::engine {

void TrajectoryFrames::add_chunk(const core::FrameChunk& chunk) {
  const std::size_t nb = std::min(chunk.n_frames, chunk.boxes.size());
  boxes.insert(boxes.end(), chunk.boxes.begin(),
               chunk.boxes.begin() + static_cast<std::ptrdiff_t>(nb));
  // A time for every frame: a frame without one takes its position in the
  // run. The times are handed back where any frame of the run has one.
  const std::size_t origin = core::untimed_frame_origin() + n_frames;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const bool timed = chunk.frame_timed(f);
    times.push_back(timed ? (*chunk.time_ps)[f] : static_cast<float>(origin + f));
    has_time = has_time || timed;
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

namespace {

// Huge pages for the whole 2 MiB pages inside a large buffer; only a hint.
void advise_huge_pages(std::vector<float>& v) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::size_t huge = std::size_t{2} << 20;
  const std::size_t bytes = v.capacity() * sizeof(float);
  if (bytes < 4 * huge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
  const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(huge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)v;
#endif
}

}  // namespace

float* append_floats(std::vector<float>& out, std::size_t count) {
  const std::size_t base = out.size();
  if (count > out.capacity() - base) {
    // Fourfold growth: a third of the copies of doubling; pages never
    // written stay unbacked.
    const std::size_t want = std::max(base + count, std::min(4 * out.capacity(), out.max_size()));
    try {
      out.reserve(want);
    } catch (const std::bad_alloc&) {
      out.reserve(base + count);
    }
    advise_huge_pages(out);
  }
  out.resize(base + count);
  return out.data() + base;
}

void reserve_trajectory_output(std::vector<float>& coords, std::optional<std::size_t> hint,
                               std::size_t n_atoms) {
  if (!hint || *hint == 0) return;
  const std::size_t atoms = std::max<std::size_t>(n_atoms, 1);
  constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
  if (*hint > max / atoms || *hint * atoms > max / 3) return;
  const std::size_t n = *hint * atoms * 3;
  if (n > coords.max_size()) return;
  try {
    coords.reserve(n);
    advise_huge_pages(coords);
  } catch (const std::bad_alloc&) {}
}

}  // namespace sylo::engine
