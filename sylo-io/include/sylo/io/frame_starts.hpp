#pragma once
// Where the frames a reader has passed begin, kept in memory as it passes
// them, so that a later skip seeks instead of passing those frames again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sylo/core/error.hpp"

namespace sylo::io {

struct FrameStart {
  std::uint64_t offset = 0;  // byte offset in the file
  std::uint64_t line = 0;    // lines before it (text formats)
};

class FrameStarts {
 public:
  // Whether frame k is the first one whose start is not yet known.
  bool wants(std::size_t k) const noexcept { return k == starts_.size(); }
  // Notes the start of frame k when it is the first unknown one. Without
  // memory for it nothing is noted: frames are then passed as before.
  void note(std::size_t k, FrameStart at) noexcept {
    if (!wants(k)) return;
    try {
      starts_.push_back(at);
    } catch (...) {
    }
  }
  std::optional<FrameStart> at(std::size_t k) const {
    if (k < starts_.size()) return starts_[k];
    return std::nullopt;
  }

  struct Known {
    std::size_t frame;
    FrameStart start;
  };
  // The known frame furthest on from `from` and at most `target`, when it
  // lies beyond `from`. Starts past `size` (the file shrank since they were
  // passed) are forgotten.
  std::optional<Known> nearest(std::size_t from, std::size_t target, std::uint64_t size) {
    while (!starts_.empty() && starts_.back().offset > size) starts_.pop_back();
    if (starts_.empty()) return std::nullopt;
    const std::size_t k = std::min(target, starts_.size() - 1);
    if (k <= from) return std::nullopt;
    return Known{k, starts_[k]};
  }

  // Passes n frames of a binary file from `frame`, which begins at byte
  // `offset`: straight to the furthest known start on the way, then frame by
  // frame with pass(offset), which checks the frame there and moves offset
  // on to the next (true), or finds the end of the file (false). Each
  // frame's start is noted; frame and offset are left where passing stopped.
  template <class Pass>
  core::TrajResult<std::size_t> skip(std::size_t& frame, std::uint64_t& offset, std::size_t n,
                                     std::uint64_t size, Pass&& pass) {
    std::size_t done = 0;
    if (auto known = nearest(frame, frame + n, size)) {
      done = known->frame - frame;
      frame = known->frame;
      offset = known->start.offset;
    }
    for (; done < n; ++done, ++frame) {
      note(frame, {offset});
      auto passed = pass(offset);
      if (!passed) return core::traj_fail(std::move(passed.error()));
      if (!*passed) break;
    }
    return done;
  }

 private:
  std::vector<FrameStart> starts_;
};

}  // namespace sylo::io
