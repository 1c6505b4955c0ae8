#pragma once
// Frame sources of a frame-numbered read or run: a budgeted view of a
// reader, and the one gather of frames by number.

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
  std::string_view origin() const override { return reader_->origin(); }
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

// One frame held in memory: its atoms, box, time and the extras it carries.
struct CollectedFrame {
  std::vector<core::Float4> coords;
  core::FrameBox box;
  std::optional<float> time;
  std::optional<std::vector<core::Float3>> velocities, forces;
  std::optional<float> lambda;
  std::optional<std::int64_t> step = std::nullopt;  // where the file numbers frames by step
};

// Copies frame i of a chunk with everything the chunk holds of it.
CollectedFrame engine_chunk_frame(const core::FrameChunk& chunk, std::size_t i);

// Appends every frame of `chunk` (records, box, time and the extras the
// builder takes) to the frames the builder holds; it must have room for them.
core::TrajResult<void> engine_append_frames(core::FrameChunkBuilder& builder,
                                            const core::FrameChunk& chunk);

// Frames begin, begin+step, ... below end; to the end of the file without
// an end. step >= 1.
struct FrameRange {
  std::size_t begin = 0;
  std::optional<std::size_t> end;
  std::size_t step = 1;
};

// Passes a reader once, in file order, over ascending distinct wanted frames
// (counted from where it stands): each gap is crossed with one skip of the
// reader, and each run of consecutive wanted frames is read in chunks of at
// most `chunk_frames` frames.
class FrameWalk {
 public:
  FrameWalk(core::FrameSource& reader, std::vector<std::size_t> wanted, std::size_t chunk_frames);
  // The frames of a range; `count` of them (SIZE_MAX: up to the end of the file).
  FrameWalk(core::FrameSource& reader, const FrameRange& range, std::size_t count,
            std::size_t chunk_frames);

  // Reads the next chunk of wanted frames into the builder, the listed atoms
  // only when `selection` is given; 0 once every wanted frame is read or the
  // file has ended.
  core::TrajResult<std::size_t> next(core::FrameChunkBuilder& builder,
                                     const std::vector<std::uint32_t>* selection);
  // Frame number of the first frame of the last chunk read.
  std::size_t first() const { return first_; }

 private:
  std::size_t frame(std::size_t i) const { return list_ ? wanted_[i] : begin_ + i * step_; }
  // Wanted frames from place i on that follow each other in the file.
  std::size_t run_from(std::size_t i) const;

  core::FrameSource* reader_;
  bool list_;
  std::vector<std::size_t> wanted_;
  std::size_t begin_ = 0, step_ = 1;
  std::size_t count_;
  std::size_t chunk_;
  std::size_t next_ = 0;      // place of the next frame to read
  std::size_t consumed_ = 0;  // frames skipped or read
  std::size_t run_left_ = 0;  // frames of the current run still to read
  std::size_t first_ = 0;
  bool ended_ = false;
};

// The one gather of frames by number: the frames named by an index list
// (any order, repeats, numbers past the end) or a range, counted from where
// the reader stands, in request order, while the reader is passed once as
// FrameWalk does. Runs, indexed and ranged reads and the frame editor all
// read through it. The first read says what is read: whole frames
// (read_chunk) or one selection of atoms (read_chunk_selected), which the
// reader is then asked for. The builder's include flags say what each frame
// brings along (box, time, velocities, forces, lambda), as the reader's own
// read gives them. A frame is handed on as soon as its turn comes; only a
// frame read before its turn (the list goes back, or names it again later)
// is held until then. Requests past the end of the file deliver nothing.
class IndexedFrameSource final : public core::FrameSource {
 public:
  // `indices` must outlive the source.
  IndexedFrameSource(core::FrameSource& reader, std::span<const std::size_t> indices,
                     std::size_t chunk_frames);
  IndexedFrameSource(core::FrameSource& reader, const FrameRange& range,
                     std::size_t chunk_frames);
  // Hands its read storage back to this thread's kept storage.
  ~IndexedFrameSource() override;

  std::size_t n_atoms() const override { return reader_->n_atoms(); }
  std::string_view origin() const override { return reader_->origin(); }
  // The requests within the reader's frame count, as a bounded run of the
  // same frames would say; all of them when the reader knows no count.
  std::optional<std::size_t> n_frames_hint() const override { return hint_; }
  core::TrajResult<std::size_t> read_chunk(std::size_t max_frames,
                                           core::FrameChunkBuilder& builder) override;
  core::TrajResult<std::size_t> read_chunk_selected(std::size_t max_frames,
                                                    std::span<const std::uint32_t> atom_indices,
                                                    core::FrameChunkBuilder& builder) override;
  // Every frame still to come, whole, into one chunk of the builder.
  core::TrajResult<std::size_t> read_all(core::FrameChunkBuilder& builder);
  // Frame number of each frame delivered so far, in delivery order.
  const std::vector<std::size_t>& sources() const { return sources_; }

 private:
  core::TrajResult<std::size_t> deliver(std::size_t room, std::size_t reserve,
                                        core::FrameChunkBuilder& builder);
  // Serves the requests of the next frame in file order, reading a chunk first when needed.
  core::TrajResult<void> advance(core::FrameChunkBuilder& builder, std::size_t& delivered,
                                 std::size_t room);
  // Frame and request position of the k-th request in file order.
  std::size_t pair_frame(std::size_t k) const {
    return list_ ? pairs_[k].first : range_.begin + k * range_.step;
  }
  std::size_t pair_pos(std::size_t k) const { return list_ ? pairs_[k].second : k; }
  std::size_t request_frame(std::size_t pos) const {
    return list_ ? indices_[pos] : range_.begin + pos * range_.step;
  }
  core::TrajResult<void> emit(core::FrameChunkBuilder& builder, const CollectedFrame& f,
                              std::size_t frame);

  core::FrameSource* reader_;
  bool list_;
  std::span<const std::size_t> indices_;
  FrameRange range_;
  std::size_t requests_;                                    // SIZE_MAX: a range to the end
  std::vector<std::pair<std::size_t, std::size_t>> pairs_;  // (frame, request position), sorted
  std::size_t pair_ = 0;                                    // next pair to serve
  std::optional<std::size_t> hint_;
  std::size_t chunk_frames_;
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
  std::vector<std::size_t> sources_;
};

// Frames from the reader's position to its end, passed (skipped) chunk_frames
// at a time.
core::TrajResult<std::size_t> engine_count_frames(core::FrameSource& reader,
                                                  std::size_t chunk_frames);

// Frames per chunk for `atoms` atoms per frame: about 8 MiB of coordinates,
// rounded to a power of two between 16 and 256 (64 when there are no atoms).
std::uint64_t engine_chunk_frames_for_atoms(std::uint64_t atoms);

}  // namespace sylo::engine
