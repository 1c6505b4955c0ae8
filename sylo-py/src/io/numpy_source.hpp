/*
 * Holds frames in a vector and hands them out in order; read_chunk moves the cursor on and rewind
 * sets it back to 0.
 */
#pragma once
// The in-memory trajectory behind PyTrajectory.from_numpy: copies of the
// frames and a cursor.

#include <cstddef>
#include <optional>
#include <vector>

#include "sylo/core/source.hpp"

namespace sylo::py {

struct NumpyFrame {
  std::vector<core::Float4> coords;
  std::optional<float> time;
  core::FrameBox box;
};

class NumpyFrameSource final : public core::FrameSource {
 public:
  // The atom count is the first frame's and stands for the whole trajectory; no frames give 0.
  // frames_ has to stay declared before n_atoms_, whose initializer reads it.
  explicit NumpyFrameSource(std::vector<NumpyFrame> frames)
      : frames_(std::move(frames)), n_atoms_(frames_.empty() ? 0 : frames_[0].coords.size()) {}

  std::size_t n_atoms() const override { return n_atoms_; }
  std::optional<std::size_t> n_frames_hint() const override { return frames_.size(); }
  core::TrajResult<std::size_t> read_chunk(std::size_t max_frames,
                                           core::FrameChunkBuilder& builder) override;
  core::TrajResult<void> rewind() override {
    cursor_ = 0;
    return {};
  }

 private:
  std::vector<NumpyFrame> frames_;
  std::size_t n_atoms_;
  std::size_t cursor_ = 0;
};

}  // namespace sylo::py
