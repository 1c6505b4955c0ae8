#pragma once
// MDTraj's HDF5 trajectories (.h5): /coordinates [frames, atoms, 3] in nm,
// /time [frames] in ps, /cell_lengths [frames, 3] in nm with /cell_angles
// [frames, 3] in degrees, /velocities [frames, atoms, 3] in nm/ps, each
// in the unit its `units` attribute names, and /topology, the topology as
// JSON text. Read through the HDF5 library and lock the H5MD reader uses,
// with its checks of damaged files and its rule for a file that changes
// under an open reader. Frames carry no step.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/source.hpp"
#include "sylo/io/file_identity.hpp"
#include "sylo/io/h5md.hpp"

namespace sylo::io {

// What an HDF5 file named .h5 holds: an `h5md` group (or a `particles`
// group without a `topology` dataset) is H5MD; a `topology` dataset is
// MDTraj's layout.
enum class H5Content : std::uint8_t { H5md, Mdtraj };
core::TrajResult<H5Content> io_h5_content(const std::string& path);

class MdtrajH5Reader final : public core::FrameSource {
 public:
  ~MdtrajH5Reader() override;

  std::size_t n_atoms() const override { return n_atoms_; }
  // The coordinates' frame count while the file is as it was when read.
  std::optional<std::size_t> n_frames_hint() const override;
  [[nodiscard]] core::TrajResult<std::size_t> read_chunk(std::size_t max_frames,
                                                         core::FrameChunkBuilder& builder) override;
  core::TrajResult<std::size_t> skip_frames(std::size_t n) override;
  [[nodiscard]] core::TrajResult<void> rewind() override;
  std::size_t cursor() const noexcept { return cursor_; }

  struct Content {
    H5Object file;
    H5mdSeries coordinates;
    std::optional<H5mdSeries> time, lengths, angles, velocities;
    std::size_t n_atoms = 0;
    std::size_t n_frames = 0;
  };

 private:
  MdtrajH5Reader() = default;
  friend core::TrajResult<std::unique_ptr<MdtrajH5Reader>> io_mdtraj_h5_open(
      const std::string& path);
  static core::TrajResult<Content> load(int fd, const std::string& path);
  static core::TrajResult<Content> load_opened(H5Object file, const std::string& path);
  core::TrajResult<void> current(bool rewind = false);
  core::TrajResult<std::size_t> read_frames(std::size_t max_frames,
                                            core::FrameChunkBuilder& builder);

  int fd_ = -1;
  FileKey key_;
  std::optional<FileIdentity> read_as_;
  std::string path_;
  Content c_;
  std::size_t n_atoms_ = 0;
  std::size_t cursor_ = 0;
  std::vector<float> scratch_, cells_;
  std::vector<double> times_;
  std::vector<core::Float3> velocities_;
};

core::TrajResult<std::unique_ptr<MdtrajH5Reader>> io_mdtraj_h5_open(const std::string& path);

// The topology JSON text the file carries.
core::TrajResult<std::string> io_mdtraj_h5_topology(const std::string& path);

}  // namespace sylo::io
