#pragma once
// Nearest image of displacements by one frame's box (core::MinimumImage):
// no image without a box or with a singular cell. A displacement that needs
// no image comes back bit for bit.

#include "sylo/core/box.hpp"
#include "sylo/core/frame.hpp"

namespace sylo::engine {

class FrameImage {
 public:
  static FrameImage of(const core::FrameChunk& chunk, std::size_t f) {
    if (f >= chunk.boxes.size()) return FrameImage{};
    return of(chunk.boxes[f]);
  }
  static FrameImage of(const core::FrameBox& box) {
    FrameImage im;
    if (auto m = core::MinimumImage::of(box)) im.image_ = *m;
    return im;
  }

  core::Vec3d apply(const core::Vec3d& d) const { return image_.apply(d); }

 private:
  core::MinimumImage image_;
};

}  // namespace sylo::engine
