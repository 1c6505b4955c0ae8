#pragma once
// The end of a reader's error about frame k > 0: the frames before it are
// whole, and how to read them.

#include <cstddef>
#include <string>

namespace sylo_test {

inline std::string whole_frames_before(std::size_t k) {
  const std::string it = k == 1 ? "it" : "them";
  const std::string whole =
      k == 1 ? std::string("frame 0 before it is whole")
             : "frames 0 to " + std::to_string(k - 1) + " before it are whole";
  return "; " + whole + ": read " + it + " with read_frames(range(" + std::to_string(k) +
         ")) or stream " + it + " with read_chunk(max_frames=1)";
}

// What a reader tells of a file that ends inside its last frame, frame k.
inline std::string cut_notice(const std::string& path, std::size_t k, const std::string& why) {
  const std::string n = std::to_string(k);
  return path + ": frame " + n + " is cut (" + why + "): read as its " + n + " whole " +
         (k == 1 ? "frame" : "frames") + ", frame " + n + " dropped";
}

}  // namespace sylo_test
