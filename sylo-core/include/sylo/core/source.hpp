#pragma once
// The reader interface through which every frame is read, and the shared
// default skip and selected-read behaviours.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"

namespace sylo::core {

// Which parts of a frame a frame record carries.
struct RecordInclude {
  bool box = true;
  bool time = true;
  bool velocities = false;
  bool forces = false;
  bool lambda = false;
};

// One decoded frame with everything it carries. A block the frame lacks is
// delivered as zeros (velocities and forces only when asked for).
struct FrameRecord {
  std::vector<Float4> coords;
  std::optional<std::vector<Float3>> velocities;
  std::optional<std::vector<Float3>> forces;
  bool has_time = false;
  float time = 0.0f;
  bool has_lambda = false;
  float lambda = 0.0f;
  FrameBox box;
};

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

  // Whole frames as x, y, z floats (frame-major, Ångström) straight into
  // out, or the listed atoms when atom_indices is not empty. None when the
  // source has no such path; nothing is read then. Default: none.
  [[nodiscard]] virtual TrajResult<std::optional<std::size_t>> read_into_buffer(
      std::size_t max_frames, std::span<const std::uint32_t> atom_indices, std::span<float> out);

  // The next frame with the parts asked for, none at the end. Default:
  // fails as unsupported.
  [[nodiscard]] virtual TrajResult<std::optional<FrameRecord>> read_frame_record(
      const RecordInclude& include);

  // Returns to the first frame. Default: fails as unsupported.
  [[nodiscard]] virtual TrajResult<void> rewind();

  // False for a source that cannot start over (a FIFO); its rewind() then
  // fails at once, consuming nothing.
  virtual bool can_rewind() const { return true; }

  // The file the frames come from, for messages; empty when not known.
  virtual std::string_view origin() const { return {}; }

  // What opening the file passed over that the caller should hear of
  // (texts naming the file); each is handed out once. Default: none.
  virtual std::vector<std::string> take_notices() { return {}; }

 protected:
  FrameSource(FrameSource&&) = default;
  FrameSource& operator=(FrameSource&&) = default;
};

// A source that keeps count of the frames it has delivered or skipped since
// its last rewind, for every way of reading, so frame numbers of the file
// can be served from wherever it stands. After a failed call the file may
// stand anywhere: the count is kept as the position before that call, and
// the next read returns there first (by a rewind and a skip).
class TrackedSource : public FrameSource {
 public:
  explicit TrackedSource(std::unique_ptr<FrameSource> src) : src_(std::move(src)) {}
  TrackedSource(TrackedSource&&) = default;
  TrackedSource& operator=(TrackedSource&&) = default;

  std::size_t n_atoms() const override { return src_->n_atoms(); }
  std::optional<std::size_t> n_frames_hint() const override { return src_->n_frames_hint(); }
  bool can_rewind() const override { return src_->can_rewind(); }
  std::vector<std::string> take_notices() override { return src_->take_notices(); }

  [[nodiscard]] TrajResult<std::size_t> read_chunk(std::size_t max_frames,
                                                   FrameChunkBuilder& builder) override;
  [[nodiscard]] TrajResult<std::size_t> skip_frames(std::size_t n) override;
  [[nodiscard]] TrajResult<std::size_t> read_chunk_selected(
      std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
      FrameChunkBuilder& builder) override;
  [[nodiscard]] TrajResult<std::optional<std::size_t>> read_into_buffer(
      std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
      std::span<float> out) override;
  [[nodiscard]] TrajResult<std::optional<FrameRecord>> read_frame_record(
      const RecordInclude& include) override;
  [[nodiscard]] TrajResult<void> rewind() override;

  // Fails at once, consuming nothing, when the source cannot rewind: frame
  // numbers and counts need one that can.
  [[nodiscard]] TrajResult<void> require_rewind();
  // Rewinds unless the reader already stands at its first frame.
  [[nodiscard]] TrajResult<void> to_first_frame();
  // Goes to frame n, which the file must hold.
  [[nodiscard]] TrajResult<void> to_frame(std::size_t n);
  // Frames consumed since opening or the last rewind, as of the last call
  // that succeeded.
  std::size_t position() const { return position_; }
  // For a call made of several reads that failed part-way: the position is
  // again the one it started from, where the next read returns first.
  void return_to(std::size_t position) {
    if (position_ == position && !displaced_) return;
    position_ = position;
    displaced_ = true;
  }

 private:
  // Puts the file back at position() after a failed call.
  [[nodiscard]] TrajResult<void> settle();
  template <class R>
  R note(R r, std::size_t frames) {
    if (r)
      position_ += frames;
    else
      displaced_ = true;
    return r;
  }

  std::unique_ptr<FrameSource> src_;
  std::size_t position_ = 0;
  bool displaced_ = false;
};

// "trajectory atom count N does not match system atom count M", and ": file"
// when the origin is known.
std::string io_system_atoms_mismatch_text(std::size_t trajectory_atoms, std::size_t system_atoms,
                                          std::string_view origin);

// The Io error of a source that cannot stand again where it stood: its file
// changed and no longer holds the frames read so far.
TrajError io_position_lost();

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
