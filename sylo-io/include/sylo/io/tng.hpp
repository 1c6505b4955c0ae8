#pragma once
// TNG trajectories through the TNG library, loaded at the first TNG call.
// Without the library every TNG operation fails with a clear error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/io/file_identity.hpp"
#include "sylo/core/source.hpp"

struct tng_trajectory;

namespace sylo::io::tng {
struct Scan;
struct ScannedSet;
}  // namespace sylo::io::tng

namespace sylo::io {

using core::Float3;
using core::FrameBox;
using core::FrameChunkBuilder;
using core::TrajError;
using core::TrajResult;

// Whether the TNG library could be loaded; the reason when not.
bool io_tng_available(std::string* why = nullptr);

class TngReader final : public core::FrameSource {
 public:
  ~TngReader() override;

  std::size_t n_atoms() const override { return n_atoms_; }
  // Frames holding positions, the whole ones of a file cut short; none
  // while the file is not the one last scanned.
  std::optional<std::size_t> n_frames_hint() const override;
  [[nodiscard]] TrajResult<std::size_t> read_chunk(std::size_t max_frames,
                                                   FrameChunkBuilder& builder) override;
  TrajResult<std::size_t> skip_frames(std::size_t n) override;
  [[nodiscard]] TrajResult<void> rewind() override;

  // The library's frame number of frame k: its MD step in GROMACS files.
  std::optional<std::int64_t> frame_number(std::size_t k) const;
  float length_scale() const noexcept { return length_scale_; }

 private:
  TngReader() = default;
  friend TrajResult<std::unique_ptr<TngReader>> io_tng_open(const std::string& path);
  friend TrajResult<void> io_tng_rewind(TngReader& reader);

  // Scans the file the reader holds and opens the library on it; a file
  // whose atom count changed since the reader opened it is refused.
  [[nodiscard]] TrajResult<void> load(bool opening);
  // The scan and the library's handles describe the file as it now is.
  [[nodiscard]] TrajResult<void> current();
  void close_handles() noexcept;

  struct Next {
    std::int64_t frame = 0;
    const tng::ScannedSet* set = nullptr;
    std::vector<float> positions;
    double time_s = 0.0;
  };
  [[nodiscard]] TrajResult<std::optional<Next>> next_positions();
  TrajResult<std::size_t> read_frames(std::size_t max_frames, FrameChunkBuilder& builder);
  TrajResult<std::size_t> skip_stored(std::size_t n);
  TrajResult<float> frame_time_block(std::int64_t frame);
  // The handle that reads one block (box, velocity, force, frame time).
  [[nodiscard]] TrajResult<tng_trajectory*> block_handle(int which);

  std::string path_;
  int fd_ = -1;           // the file scanned; the library opens it through /proc
  std::string lib_path_;  // what the library opens
  FileKey key_;           // device, inode, size, modification and change times when scanned
  std::unique_ptr<tng::Scan> scan_;
  std::optional<FrameBox> static_box_;
  tng_trajectory* handle_ = nullptr;
  // The library keeps one frame set in memory per handle and answers a
  // second block's query from it even after the frame has moved on, so
  // every block is read through a handle of its own.
  tng_trajectory* block_handles_[4] = {nullptr, nullptr, nullptr, nullptr};
  std::size_t n_atoms_ = 0;
  std::size_t cursor_ = 0;   // index of the next frame
  std::size_t reading_ = 0;  // index of the frame being read, for messages
  float length_scale_ = 10.0f;
};

[[nodiscard]] TrajResult<std::unique_ptr<TngReader>> io_tng_open(const std::string& path);
// Re-opens the file; on failure the reader keeps its state and position.
[[nodiscard]] TrajResult<void> io_tng_rewind(TngReader& reader);

class TngWriter {
 public:
  TngWriter(const TngWriter&) = delete;
  TngWriter& operator=(const TngWriter&) = delete;
  ~TngWriter();

  std::size_t n_atoms() const noexcept { return n_atoms_; }
  bool is_open() const noexcept { return handle_ != nullptr; }

 private:
  TngWriter() = default;
  friend TrajResult<std::unique_ptr<TngWriter>> io_tng_create_writer(const std::string&,
                                                                     std::size_t);
  friend TrajResult<void> io_tng_write_frame(TngWriter&, std::span<const Float3>, const FrameBox&,
                                             std::uint64_t, std::optional<float>,
                                             std::optional<std::span<const Float3>>,
                                             std::optional<std::span<const Float3>>);
  friend TrajResult<void> io_tng_close_writer(TngWriter&);

  // The creation steps and the library calls of one frame; the public
  // functions place their errors at the file.
  static TrajResult<std::unique_ptr<TngWriter>> create_file(const std::string& path,
                                                            std::size_t n_atoms);
  TrajResult<void> write_frame(std::span<const Float3> coords, const FrameBox& box,
                               std::uint64_t step, std::optional<float> time,
                               std::optional<std::span<const Float3>> velocities,
                               std::optional<std::span<const Float3>> forces);

  // Declares the position, velocity and force blocks the file holds, as
  // its first frame holds them.
  TrajResult<void> declare_blocks(bool compressed, bool velocities, bool forces);

  std::optional<std::int64_t> last_frame_;
  std::optional<double> last_time_s_;
  tng_trajectory* handle_ = nullptr;
  std::string path_;
  std::size_t n_atoms_ = 0;
  std::size_t frames_ = 0;           // frames written
  std::uint64_t first_step_ = 0;     // frame numbers count steps from the first frame's
  std::optional<std::array<bool, 3>> blocks_;  // compressed positions, velocities, forces
  std::vector<double> scratch_;
};

[[nodiscard]] TrajResult<std::unique_ptr<TngWriter>> io_tng_create_writer(const std::string& path,
                                                                          std::size_t n_atoms);
// Coordinates in Å, time in ps (the step when absent), velocities in Å/ps,
// forces in kJ/mol/nm.
[[nodiscard]] TrajResult<void> io_tng_write_frame(TngWriter& writer, std::span<const Float3> coords,
                                                  const FrameBox& box, std::uint64_t step,
                                                  std::optional<float> time,
                                                  std::optional<std::span<const Float3>> velocities,
                                                  std::optional<std::span<const Float3>> forces);
// Finishes and closes the file; the writer's flush. Always succeeds.
[[nodiscard]] TrajResult<void> io_tng_close_writer(TngWriter& writer);

// A non-zero library status as "TNG {failure|critical|unknown}: {context}".
[[nodiscard]] TrajResult<void> io_tng_status_error(int status, const std::string& context);

}  // namespace sylo::io
