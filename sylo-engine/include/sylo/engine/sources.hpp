#pragma once
// Frame sources of a frame-indexed run: a budgeted view of a reader, and
// frames gathered in memory by index list.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sylo/core/source.hpp"

namespace sylo::engine {

// Serves at most `budget` frames of `reader`, from where the reader stands.
class BoundedFrameSource final : public core::FrameSource {
 public:
  BoundedFrameSource(core::FrameSource& reader, std::size_t budget)
      : reader_(&reader), remaining_(budget) {}

  std::size_t n_atoms() const override { return reader_->n_atoms(); }
  std::optional<std::size_t> n_frames_hint() const override;
  core::TrajResult<std::size_t> read_chunk(std::size_t max_frames,
                                           core::FrameChunkBuilder& builder) override;
  core::TrajResult<std::size_t> skip_frames(std::size_t n) override;
  core::TrajResult<std::size_t> read_chunk_selected(std::size_t max_frames,
                                                    std::span<const std::uint32_t> atom_indices,
                                                    core::FrameChunkBuilder& builder) override;
  std::size_t remaining() const { return remaining_; }

 private:
  core::FrameSource* reader_;
  std::size_t remaining_;
};

// One frame held in memory: all atoms, box, optional time.
struct CollectedFrame {
  std::vector<core::Float4> coords;
  core::FrameBox box;
  std::optional<float> time;
};

// Copies frame i of a chunk (no velocities, forces or lambda).
CollectedFrame engine_chunk_frame(const core::FrameChunk& chunk, std::size_t i);

// Frames gathered by index list. Each distinct frame is stored once; `order`
// lists, per requested position, which stored frame it delivers.
class CollectedFrames final : public core::FrameSource {
 public:
  CollectedFrames(std::vector<CollectedFrame> frames, std::vector<std::size_t> order,
                  std::vector<std::size_t> sources, std::size_t n_atoms)
      : frames_(std::move(frames)),
        order_(std::move(order)),
        sources_(std::move(sources)),
        n_atoms_(n_atoms) {}

  std::size_t n_atoms() const override { return n_atoms_; }
  std::optional<std::size_t> n_frames_hint() const override { return order_.size(); }
  core::TrajResult<std::size_t> read_chunk(std::size_t max_frames,
                                           core::FrameChunkBuilder& builder) override;
  // Skip and selected read keep the interface defaults (read and discard /
  // read full frames and gather).

  std::size_t size() const { return order_.size(); }
  const CollectedFrame& at(std::size_t pos) const { return frames_[order_[pos]]; }
  std::size_t distinct() const { return frames_.size(); }
  // Frame index (as requested) of each delivered position.
  const std::vector<std::size_t>& sources() const { return sources_; }

 private:
  std::vector<CollectedFrame> frames_;
  std::vector<std::size_t> order_;
  std::vector<std::size_t> sources_;
  std::size_t n_atoms_;
  std::size_t cursor_ = 0;
};

// Gathers the frames named by `indices` (counted from where the reader
// stands), in request order; indices past the end yield nothing. When
// `read_to_skip` is set, gaps are crossed by reading and discarding instead
// of the reader's own skip.
core::TrajResult<CollectedFrames> engine_collect_frames(core::FrameSource& reader,
                                                        std::span<const std::size_t> indices,
                                                        std::size_t chunk_frames, bool include_box,
                                                        bool include_time, bool read_to_skip);

// Frames begin, begin+step, ... below end (counted from where the reader
// stands), stopping quietly at the end of the trajectory. step >= 1.
core::TrajResult<CollectedFrames> engine_read_frame_range(
    core::FrameSource& reader, std::size_t begin, std::size_t end, std::size_t step,
    std::size_t chunk_frames, bool include_box, bool include_time, bool read_to_skip);

// Frames from the reader's position to its end, read in chunks.
core::TrajResult<std::size_t> engine_count_frames(core::FrameSource& reader,
                                                  std::size_t chunk_frames);

// Frames per chunk for `atoms` atoms per frame: about 8 MiB of coordinates,
// rounded to a power of two between 16 and 256 (64 when there are no atoms).
std::uint64_t engine_chunk_frames_for_atoms(std::uint64_t atoms);

}  // namespace sylo::engine
