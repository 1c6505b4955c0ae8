#pragma once
// Frame sources of a frame-indexed run: a budgeted view of a reader, and
// frames gathered in memory by index list.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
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

// Passes a reader once, in file order, over a sorted list of distinct wanted
// frames (counted from where it stands): each gap is crossed with one skip
// of the reader, and each run of consecutive wanted frames is read in chunks
// of at most `chunk_frames` frames.
class FrameWalk {
 public:
  FrameWalk(core::FrameSource& reader, std::vector<std::size_t> wanted, std::size_t chunk_frames);

  // Reads the next chunk of wanted frames into the builder, the listed atoms
  // only when `selection` is given; 0 once every wanted frame is read or the
  // file has ended.
  core::TrajResult<std::size_t> next(core::FrameChunkBuilder& builder,
                                     const std::vector<std::uint32_t>* selection);
  // Frame number of the first frame of the last chunk read.
  std::size_t first() const { return first_; }

 private:
  core::FrameSource* reader_;
  std::vector<std::size_t> wanted_;
  std::size_t chunk_;
  std::size_t next_ = 0;      // place in wanted_ of the next frame to read
  std::size_t consumed_ = 0;  // frames skipped or read
  std::size_t run_left_ = 0;  // frames of the current run still to read
  std::size_t first_ = 0;
  bool ended_ = false;
};

// Gathers the frames named by `indices` (counted from where the reader
// stands), in request order; indices past the end yield nothing.
core::TrajResult<CollectedFrames> engine_collect_frames(core::FrameSource& reader,
                                                        std::span<const std::size_t> indices,
                                                        std::size_t chunk_frames, bool include_box,
                                                        bool include_time);

// The frames named by `indices` (counted from where the reader stands), in
// request order, while the reader is passed once as FrameWalk does. The
// first read says what is read: whole frames (read_chunk) or one selection
// of atoms (read_chunk_selected), which the reader is then asked for. A
// frame is handed on as soon as its turn comes; only a frame read before its
// turn (the list goes back, or names it again later) is held until then.
// Velocities, forces and lambda values are not delivered.
class IndexedFrameSource final : public core::FrameSource {
 public:
  IndexedFrameSource(core::FrameSource& reader, std::span<const std::size_t> indices,
                     std::size_t chunk_frames);

  std::size_t n_atoms() const override { return reader_->n_atoms(); }
  // The requests within the reader's frame count, as a bounded run of the
  // same frames would say; all of them when the reader knows no count.
  std::optional<std::size_t> n_frames_hint() const override { return hint_; }
  core::TrajResult<std::size_t> read_chunk(std::size_t max_frames,
                                           core::FrameChunkBuilder& builder) override;
  core::TrajResult<std::size_t> read_chunk_selected(std::size_t max_frames,
                                                    std::span<const std::uint32_t> atom_indices,
                                                    core::FrameChunkBuilder& builder) override;

 private:
  core::TrajResult<std::size_t> deliver(std::size_t max_frames, core::FrameChunkBuilder& builder);
  // Serves the requests of the next frame in file order, reading a chunk first when needed.
  core::TrajResult<void> advance(core::FrameChunkBuilder& builder, std::size_t& delivered,
                                 std::size_t room);

  core::FrameSource* reader_;
  std::span<const std::size_t> indices_;
  std::vector<std::pair<std::size_t, std::size_t>> pairs_;  // (frame, request position), sorted
  std::size_t pair_ = 0;                                    // next pair to serve
  std::optional<std::size_t> hint_;
  FrameWalk walk_;
  enum class Mode { Unset, Whole, Selected } mode_ = Mode::Unset;
  std::vector<std::uint32_t> selection_;
  core::FrameChunkBuilder read_builder_;
  std::optional<core::FrameChunk> chunk_;  // the chunk being served
  std::size_t chunk_first_ = 0;            // its first frame number
  std::size_t chunk_at_ = 0;               // its next frame to serve
  bool exhausted_ = false;                 // every frame that exists was served
  std::size_t next_pos_ = 0;               // next request position to deliver
  std::map<std::size_t, CollectedFrame> held_;  // read before their turn
};

// Frames begin, begin+step, ... below end (counted from where the reader
// stands), stopping quietly at the end of the trajectory. step >= 1.
core::TrajResult<CollectedFrames> engine_read_frame_range(core::FrameSource& reader,
                                                          std::size_t begin, std::size_t end,
                                                          std::size_t step,
                                                          std::size_t chunk_frames,
                                                          bool include_box, bool include_time);

// Frames from the reader's position to its end, passed (skipped) chunk_frames
// at a time.
core::TrajResult<std::size_t> engine_count_frames(core::FrameSource& reader,
                                                  std::size_t chunk_frames);

// Frames per chunk for `atoms` atoms per frame: about 8 MiB of coordinates,
// rounded to a power of two between 16 and 256 (64 when there are no atoms).
std::uint64_t engine_chunk_frames_for_atoms(std::uint64_t atoms);

}  // namespace sylo::engine
