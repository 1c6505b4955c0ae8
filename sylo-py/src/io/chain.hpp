#pragma once
// Several trajectories read one after the other as one: the frames of the
// first file, then those of the second, and so on. Each file is read from its
// first frame; frame numbers count on through the files.

#include <cstddef>
#include <optional>
#include <vector>

#include "io/reader.hpp"

namespace sylo::py {

class ChainedSource final : public core::FrameSource {
 public:
  // The readers must outlive the source and hold the same atom count.
  explicit ChainedSource(std::vector<TrajectoryReader*> members);

  std::size_t n_atoms() const override;
  // The sum of the files' hints, when each has one.
  std::optional<std::size_t> n_frames_hint() const override;
  core::TrajResult<std::size_t> read_chunk(std::size_t max_frames,
                                           core::FrameChunkBuilder& builder) override;
  core::TrajResult<std::size_t> skip_frames(std::size_t n) override;
  core::TrajResult<std::size_t> read_chunk_selected(std::size_t max_frames,
                                                    std::span<const std::uint32_t> atom_indices,
                                                    core::FrameChunkBuilder& builder) override;
  core::TrajResult<std::optional<core::FrameRecord>> read_frame_record(
      const core::RecordInclude& include) override;
  core::TrajResult<void> rewind() override;
  bool can_rewind() const override;

 private:
  // The member being read, at its first frame when first reached; none past the last.
  core::TrajResult<TrajectoryReader*> current();
  // Moves on to the next member.
  void next_member() {
    ++at_;
    started_ = false;
  }
  // Reads up to `max_frames` frames into the builder, on through as many
  // members as it takes: a read gives fewer frames than asked only at the
  // end of the chain. read(member, frames, builder) reads one member.
  template <class Read>
  core::TrajResult<std::size_t> fill(std::size_t max_frames, core::FrameChunkBuilder& builder,
                                     Read&& read);

  std::vector<TrajectoryReader*> members_;
  std::size_t at_ = 0;       // member being read
  bool started_ = false;     // members_[at_] was put at its first frame
};

}  // namespace sylo::py
