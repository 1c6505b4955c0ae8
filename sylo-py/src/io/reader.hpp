#pragma once
// TrajectoryReader: the reader a PyTrajectory holds, one of ten kinds. It
// counts the frames it has delivered or skipped since the last rewind, so
// frame numbers of the file can be served from wherever it stands.

#include <cstdint>
#include <memory>
#include <string>

#include "sylo/core/source.hpp"

namespace sylo::py {

enum class ReaderKind : std::uint8_t { Dcd, Xtc, Gro, Gromos96, H5md, Tng, Cpt, Trr, Pdb, Memory };

class TrajectoryReader final : public core::FrameSource {
 public:
  TrajectoryReader(ReaderKind kind, std::unique_ptr<core::FrameSource> src)
      : kind_(kind), src_(std::move(src)) {}

  ReaderKind kind() const { return kind_; }
  core::FrameSource& inner() { return *src_; }
  template <class T>
  T& as() {
    return static_cast<T&>(*src_);
  }

  std::size_t n_atoms() const override { return src_->n_atoms(); }
  std::optional<std::size_t> n_frames_hint() const override { return src_->n_frames_hint(); }
  core::TrajResult<std::size_t> read_chunk(std::size_t max_frames,
                                           core::FrameChunkBuilder& builder) override {
    return track(src_->read_chunk(max_frames, builder));
  }
  core::TrajResult<std::size_t> skip_frames(std::size_t n) override {
    return track(src_->skip_frames(n));
  }
  core::TrajResult<std::size_t> read_chunk_selected(std::size_t max_frames,
                                                    std::span<const std::uint32_t> atom_indices,
                                                    core::FrameChunkBuilder& builder) override {
    return track(src_->read_chunk_selected(max_frames, atom_indices, builder));
  }

  core::TrajResult<void> rewind() override {
    auto r = src_->rewind();
    lost_ = !r;
    if (r) position_ = 0;
    return r;
  }
  // Rewinds unless the reader already stands at its first frame.
  core::TrajResult<void> to_first_frame() {
    if (position_ == 0 && !lost_) return {};
    return rewind();
  }
  // Rewinds, then skips to frame n, which the file must hold.
  core::TrajResult<void> to_frame(std::size_t n);
  // Frames consumed since opening or the last rewind; not to be trusted
  // after a failed operation, which may have moved the file part of the way.
  std::size_t position() const { return position_; }
  bool position_known() const { return !lost_; }
  // For fast paths that read past this wrapper.
  void advance(std::size_t n) { position_ += n; }
  // GRO, Gromos96 and checkpoint readers cross gaps by reading and discarding.
  bool skips_by_reading() const {
    return kind_ == ReaderKind::Gro || kind_ == ReaderKind::Gromos96 || kind_ == ReaderKind::Cpt;
  }
  // The frame count of kinds that know it exactly without reading.
  std::optional<std::size_t> exact_frame_count() const;

 private:
  core::TrajResult<std::size_t> track(core::TrajResult<std::size_t> n) {
    if (n)
      position_ += *n;
    else
      lost_ = true;
    return n;
  }

  ReaderKind kind_;
  std::unique_ptr<core::FrameSource> src_;
  std::size_t position_ = 0;
  bool lost_ = false;
};

// The file's frame count found by reading on from where the reader stands;
// the reader is left at its end.
core::TrajResult<std::size_t> count_frames_by_reading(TrajectoryReader& reader,
                                                      std::size_t chunk_frames);

// The file's frame count (the count the file declares, where it has one);
// the reader is left where it stood.
core::TrajResult<std::size_t> file_frame_count(TrajectoryReader& reader, std::size_t chunk_frames);

}  // namespace sylo::py
