#pragma once
// The reader interface through which every frame is read, and the shared
// default skip and selected-read behaviours.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"

namespace sylo::core {

// A forward-only source of frames that can start over from its first frame.
// Owned by one user, used by one thread.
class FrameSource {
 public:
  FrameSource() = default;
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;
  virtual ~FrameSource() = default;

  // Atoms per frame; fixed for the life of the source.
  virtual std::size_t n_atoms() const = 0;

  // Frame count known without reading; never moves the position.
  virtual std::optional<std::size_t> n_frames_hint() const { return std::nullopt; }

  // Resets the builder for n_atoms() and appends up to max_frames frames.
  // Returns the count read; 0 means the source is exhausted.
  [[nodiscard]] virtual TrajResult<std::size_t> read_chunk(std::size_t max_frames,
                                                           FrameChunkBuilder& builder) = 0;

  // Moves forward by up to n frames; fewer only when the source ended.
  // Default: io_default_skip_frames.
  [[nodiscard]] virtual TrajResult<std::size_t> skip_frames(std::size_t n);

  // As read_chunk, for the listed atoms only, in list order.
  // Default: io_default_read_selected.
  [[nodiscard]] virtual TrajResult<std::size_t> read_chunk_selected(
      std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
      FrameChunkBuilder& builder);

  // Returns to the first frame. Default: fails as unsupported.
  [[nodiscard]] virtual TrajResult<void> rewind();

 protected:
  FrameSource(FrameSource&&) = default;
  FrameSource& operator=(FrameSource&&) = default;
};

// Skips by reading and discarding, at most 256 frames per step, coordinates only.
[[nodiscard]] TrajResult<std::size_t> io_default_skip_frames(FrameSource& source, std::size_t n);

// Reads whole frames into a scratch builder and gathers the listed atoms.
[[nodiscard]] TrajResult<std::size_t> io_default_read_selected(
    FrameSource& source, std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
    FrameChunkBuilder& builder);

// Fails with a mismatch naming the first index not below n_atoms.
[[nodiscard]] TrajResult<void> io_check_selection_bounds(std::span<const std::uint32_t> indices,
                                                         std::size_t n_atoms);

// Same check; on success the indices widened to sizes.
[[nodiscard]] TrajResult<std::vector<std::size_t>> io_selection_to_indices(
    std::span<const std::uint32_t> indices, std::size_t n_atoms);

}  // namespace sylo::core
