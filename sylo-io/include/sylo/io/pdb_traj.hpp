#pragma once
// PDB and PDBQT files read as trajectories: one frame per model, the
// CRYST1 box in force, each atom once at location A or blank, else at its
// first location. The whole
// file is read at open; coordinates are Ångström as written.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/records.hpp"
#include "sylo/core/source.hpp"

namespace sylo::io {

class PdbTrajReader final : public core::FrameSource {
 public:
  PdbTrajReader(PdbTrajReader&&) noexcept = default;
  PdbTrajReader& operator=(PdbTrajReader&&) noexcept = default;

  std::size_t n_atoms() const override { return n_atoms_; }
  std::optional<std::size_t> n_frames_hint() const override { return n_frames(); }
  core::TrajResult<std::size_t> read_chunk(std::size_t max_frames,
                                           core::FrameChunkBuilder& builder) override;
  core::TrajResult<std::size_t> skip_frames(std::size_t n) override;
  core::TrajResult<std::size_t> read_chunk_selected(std::size_t max_frames,
                                                    std::span<const std::uint32_t> atom_indices,
                                                    core::FrameChunkBuilder& builder) override;
  [[nodiscard]] core::TrajResult<void> rewind() override {
    cursor = 0;
    return {};
  }

  std::size_t n_frames() const noexcept { return boxes_.size(); }
  // Index of the next frame to deliver.
  std::size_t cursor = 0;

  // Frame f's positions (n_atoms records).
  std::span<const core::Float3> frame(std::size_t f) const noexcept {
    return std::span<const core::Float3>(positions_).subspan(f * n_atoms_, n_atoms_);
  }
  const core::FrameBox& box(std::size_t f) const noexcept { return boxes_[f]; }

 private:
  PdbTrajReader() = default;
  friend core::TrajResult<PdbTrajReader> io_pdb_traj_open(const std::string& path);
  inline core::TrajResult<std::size_t> io_pdb_traj_read_chunk(PdbTrajReader& reader,
                                                              std::size_t max_frames,
                                                              core::FrameChunkBuilder& builder) {
    return reader.read_chunk(max_frames, builder);
  }
  inline core::TrajResult<std::size_t> io_pdb_traj_skip_frames(PdbTrajReader& reader,
                                                               std::size_t n) {
    return reader.skip_frames(n);
  }
  inline core::TrajResult<std::size_t> io_pdb_traj_read_selected(
      PdbTrajReader& reader, std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
      core::FrameChunkBuilder& builder) {
    return reader.read_chunk_selected(max_frames, atom_indices, builder);
  }

  std::vector<core::Float3> positions_;  // frame-major
  std::vector<core::FrameBox> boxes_;    // one per frame
  std::size_t n_atoms_ = 0;
};

core::TrajResult<PdbTrajReader> io_pdb_traj_open(const std::string& path);

// Bytes [start, end) trimmed, or empty when the line is too short or an end
// falls inside a character.
std::string_view pdb_traj_column(std::string_view line, std::size_t start, std::size_t end);
// The whole text as a 32-bit float; "invalid {name} coordinate: {text}" otherwise.
core::TrajResult<float> pdb_traj_parse_coord(std::string_view text, std::string_view name);
// CRYST1 a, b, c, alpha, beta, gamma to a box (orthorhombic when every angle
// is within 0.001 degrees of 90); a field cut short by the line end is read
// as far as it goes. The archive's 1 A placeholder and zero lengths give no
// box. Errors say why a record gives no cell; the reader then has no box.
core::TrajResult<core::FrameBox> pdb_traj_parse_cryst1(std::string_view line);

}  // namespace sylo::io
