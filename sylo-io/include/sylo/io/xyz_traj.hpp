#pragma once
// Multi-frame XYZ files read whole at open: count line, comment line, then
// one "element x y z" line per atom (Ångström). No box, time or extras.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/records.hpp"
#include "sylo/core/source.hpp"

namespace sylo::io {

class XyzTrajReader final : public core::FrameSource {
 public:
  XyzTrajReader(XyzTrajReader&&) noexcept = default;
  XyzTrajReader& operator=(XyzTrajReader&&) noexcept = default;

  std::size_t n_atoms() const override { return n_atoms_; }
  std::optional<std::size_t> n_frames_hint() const override { return n_frames_; }
  core::TrajResult<std::size_t> read_chunk(std::size_t max_frames,
                                           core::FrameChunkBuilder& builder) override;
  core::TrajResult<std::size_t> skip_frames(std::size_t n) override;
  core::TrajResult<std::size_t> read_chunk_selected(std::size_t max_frames,
                                                    std::span<const std::uint32_t> atom_indices,
                                                    core::FrameChunkBuilder& builder) override;

  std::size_t n_frames() const noexcept { return n_frames_; }
  std::size_t cursor() const noexcept { return cursor_; }
  std::span<const core::Float3> frame(std::size_t f) const noexcept {
    return std::span<const core::Float3>(positions_).subspan(f * n_atoms_, n_atoms_);
  }

 private:
  XyzTrajReader() = default;
  friend core::TrajResult<XyzTrajReader> io_xyz_traj_open(const std::string& path);
  inline core::TrajResult<std::size_t> io_xyz_traj_read_chunk(XyzTrajReader& reader,
                                                              std::size_t max_frames,
                                                              core::FrameChunkBuilder& builder) {
    return reader.read_chunk(max_frames, builder);
  }
  inline core::TrajResult<std::size_t> io_xyz_traj_skip_frames(XyzTrajReader& reader,
                                                               std::size_t n) {
    return reader.skip_frames(n);
  }
  inline core::TrajResult<std::size_t> io_xyz_traj_read_selected(
      XyzTrajReader& reader, std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
      core::FrameChunkBuilder& builder) {
    return reader.read_chunk_selected(max_frames, atom_indices, builder);
  }

  std::vector<core::Float3> positions_;  // frame-major
  std::size_t n_frames_ = 0;
  std::size_t cursor_ = 0;
  std::size_t n_atoms_ = 0;
};

core::TrajResult<XyzTrajReader> io_xyz_traj_open(const std::string& path);

}  // namespace sylo::io
