/*
 * Copies frames from memory into the chunk builder, moving the cursor on with each one.
 */
#include "io/numpy_source.hpp"

#include <algorithm>
#include <cstring>

namespace sylo::py {

core::TrajResult<std::size_t> NumpyFrameSource::read_chunk(std::size_t max_frames,
                                                           core::FrameChunkBuilder& builder) {
  if (cursor_ >= frames_.size()) return std::size_t{0};
  // A request for 0 frames is raised to 1, so a return of 0 tells only that the frames are used
  // up.
  const std::size_t m = std::max<std::size_t>(max_frames, 1);
  builder.reset(n_atoms_, m);
  std::size_t n = 0;
  while (n < m && cursor_ < frames_.size()) {
    const NumpyFrame& f = frames_[cursor_++];
    auto dst = builder.begin_frame(f.box, f.time);
    std::memcpy(dst.data(), f.coords.data(), f.coords.size() * sizeof(core::Float4));
    ++n;
  }
  return n;
}

}  // namespace sylo::py
