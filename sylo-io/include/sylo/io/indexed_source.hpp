#pragma once
// A reader that reaches each frame by its number (a restart's one frame, the
// frames of an mdcrd found when it opens, the records of a NetCDF file):
// reads, skips and rewinds move a cursor over them. Before every call the
// file is compared with the one taken in; one that changed is taken in again
// as it now stands (another atom count is refused, by every call while the
// file stays so). A frame that ends the file damaged fails the reads that
// reach it; the frames before it read. A file cut inside its last frame is
// its whole frames, the cut told once by the first call that reaches it (a
// read, a skip, the count).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/source.hpp"
#include "sylo/io/file_identity.hpp"
#include "sylo/io/last_frame_cut.hpp"

namespace sylo::io {

// One frame as a reader loads it; velocities (Å/ps) and forces (kJ mol⁻¹
// nm⁻¹) empty where the frame has none or they were not asked for.
struct IndexedFrame {
  std::vector<core::Float3> xyz;
  std::vector<core::Float3> velocities, forces;
  core::FrameBox box;
  std::optional<float> time;
};

class IndexedSource : public core::FrameSource {
 public:
  std::size_t n_atoms() const override { return n_atoms_; }
  // Every whole frame, while the file is as taken in and no damaged frame
  // ends them.
  std::optional<std::size_t> n_frames_hint() const override;
  core::TrajResult<std::size_t> read_chunk(std::size_t max_frames,
                                           core::FrameChunkBuilder& builder) override;
  core::TrajResult<std::size_t> read_chunk_selected(std::size_t max_frames,
                                                    std::span<const std::uint32_t> atom_indices,
                                                    core::FrameChunkBuilder& builder) override;
  // Straight into out for readers that write coordinates themselves.
  core::TrajResult<std::optional<std::size_t>> read_into_buffer(
      std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
      std::span<float> out) override;
  core::TrajResult<std::size_t> skip_frames(std::size_t n) override;
  core::TrajResult<std::optional<core::FrameRecord>> read_frame_record(
      const core::RecordInclude& include) override;
  [[nodiscard]] core::TrajResult<void> rewind() override;
  std::string_view origin() const override { return path_; }

  std::size_t n_frames() const noexcept { return n_frames_; }

 protected:
  IndexedSource(std::string path, std::string format, std::string label)
      : path_(std::move(path)), format_(std::move(format)), label_(std::move(label)) {}
  IndexedSource(IndexedSource&&) = default;
  IndexedSource& operator=(IndexedSource&&) = default;

  struct Wants {
    bool velocities = false;
    bool forces = false;
    bool coords = true;  // false: load_coords writes them into the chunk
  };
  // Takes in the file as it now stands: n_atoms_ (a reader told its count
  // keeps it), n_frames_, and broken_ or the cut last frame (cut_.found).
  virtual core::TrajResult<void> take_in() = 0;
  // The file as it now stands; none when it cannot be told.
  virtual std::optional<FileIdentity> identity_now() const = 0;
  // Frame f (< n_frames_) into out; errors are placed by the caller.
  virtual core::TrajResult<void> load(std::size_t f, IndexedFrame& out, Wants wants) = 0;
  // Readers that write frame f's coordinates straight into a chunk: 3
  // floats an atom, or x, y, z, 1 where `lanes`; errors are placed by the
  // caller. Whole reads then load() every frame without its coordinates.
  virtual bool coords_direct() const { return false; }
  virtual core::TrajResult<void> load_coords(std::size_t, float*, bool) { return {}; }
  // Set while load_coords fills a chunk too large to stay in the caches.
  bool stream_coords_ = false;
  // False for a file that is not checked for changes (a FIFO held whole).
  virtual bool watched() const { return true; }

  // First take-in, at open: the file's identity is noted first.
  core::TrajResult<void> open_file();
  core::TrajError placed(core::TrajError e, std::optional<std::size_t> frame) const;

  std::string path_, format_, label_;
  std::size_t n_atoms_ = 0;
  std::size_t n_frames_ = 0;
  std::optional<core::TrajError> broken_;  // why frame n_frames_ does not read
  LastFrameCut cut_;  // frame n_frames_, where the file ends inside it

 private:
  core::TrajResult<void> revalidate(bool rewind);
  // Up to max_frames frames from the cursor on: every atom, or the listed
  // ones in list order.
  core::TrajResult<std::size_t> deliver(std::size_t max_frames,
                                        std::optional<std::span<const std::uint32_t>> listed,
                                        core::FrameChunkBuilder& builder);
  // Frame `cursor_` loaded, none at the end; the error is placed.
  core::TrajResult<bool> load_next(Wants wants);

  std::size_t cursor_ = 0;
  FileKey key_;
  IndexedFrame scratch_;
  core::FrameChunkBuilder into_;  // read_into_buffer's, kept for its storage
};

}  // namespace sylo::io
