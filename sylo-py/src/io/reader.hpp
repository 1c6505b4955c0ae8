#pragma once
// TrajectoryReader: the reader a PyTrajectory holds, one of ten kinds, with
// the kind's rewind. It counts the frames it has delivered or skipped since
// the last rewind, so frame indices can be resolved against what is left.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sylo/core/source.hpp"

namespace sylo::py {

enum class ReaderKind : std::uint8_t { Dcd, Xtc, Gro, Gromos96, H5md, Tng, Cpt, Trr, Pdb, Memory };

class TrajectoryReader final : public core::FrameSource {
 public:
  using Rewind = std::function<core::TrajResult<void>(core::FrameSource&)>;

  TrajectoryReader(ReaderKind kind, std::unique_ptr<core::FrameSource> src, Rewind rewind)
      : kind_(kind), src_(std::move(src)), rewind_(std::move(rewind)) {}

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
    auto n = src_->read_chunk(max_frames, builder);
    if (n) position_ += *n;
    return n;
  }
  core::TrajResult<std::size_t> skip_frames(std::size_t n) override {
    auto s = src_->skip_frames(n);
    if (s) position_ += *s;
    return s;
  }
  core::TrajResult<std::size_t> read_chunk_selected(std::size_t max_frames,
                                                    std::span<const std::uint32_t> atom_indices,
                                                    core::FrameChunkBuilder& builder) override {
    auto n = src_->read_chunk_selected(max_frames, atom_indices, builder);
    if (n) position_ += *n;
    return n;
  }

  core::TrajResult<void> rewind() {
    auto r = rewind_(*src_);
    if (r) position_ = 0;
    return r;
  }
  // Frames consumed since opening or the last rewind.
  std::size_t position() const { return position_; }
  // For fast paths that read past this wrapper.
  void advance(std::size_t n) { position_ += n; }
  // GRO, Gromos96 and checkpoint readers cross gaps by reading and discarding.
  bool skips_by_reading() const {
    return kind_ == ReaderKind::Gro || kind_ == ReaderKind::Gromos96 || kind_ == ReaderKind::Cpt;
  }

 private:
  ReaderKind kind_;
  std::unique_ptr<core::FrameSource> src_;
  Rewind rewind_;
  std::size_t position_ = 0;
};

// Frames the reader will still deliver, found by reading from where it
// stands; the reader is then returned to that same position.
core::TrajResult<std::size_t> remaining_frames(TrajectoryReader& reader, std::size_t chunk_frames);

}  // namespace sylo::py
