#pragma once
// The end of a reader's error about frame k > 0: the frames before it are
// whole, and how to read them.

#include <cstddef>
#include <string>

namespace sylo_test {

inline std::string whole_frames_before(std::size_t k) {
  const std::string whole =
      k == 1 ? "frame 0 before it is whole: read it"
             : "frames 0 to " + std::to_string(k - 1) + " before it are whole: read them";
  return "; " + whole + " with frame_indices=range(" + std::to_string(k) +
         ") or stream with read_chunk up to this error";
}

}  // namespace sylo_test
