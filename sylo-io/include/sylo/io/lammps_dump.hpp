#pragma once
// LAMMPS text dumps (dump atom, dump custom): frames of "ITEM: TIMESTEP",
// "ITEM: NUMBER OF ATOMS", "ITEM: BOX BOUNDS" and "ITEM: ATOMS <columns>"
// blocks. Atoms are put in the order of their ids (the file's order without
// an id column). Positions come from x y z, else xs ys zs (scaled), else
// xu yu zu, else xsu ysu zsu; image flags are not applied. A tilted box's
// bounds are the bounding box LAMMPS writes, turned back into the cell.
// Steps come from TIMESTEP; a dump names no time and no units, so frames
// have no time and velocities and forces are given as the file holds them.
// Opening passes over the file once to find where each frame begins;
// later frames are read when asked for. A frame that does not read, or
// holds another atom count, fails the reads that reach it and leaves the
// frames before it readable.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sylo/core/box.hpp"
#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/source.hpp"
#include "sylo/io/file_identity.hpp"
#include "sylo/io/frame_starts.hpp"
#include "sylo/io/gro_traj.hpp"
#include "sylo/io/last_frame_cut.hpp"

namespace sylo::io {

class LammpsDumpReader final : public core::FrameSource {
 public:
  LammpsDumpReader(LammpsDumpReader&&) noexcept = default;
  LammpsDumpReader& operator=(LammpsDumpReader&&) noexcept = default;

  std::size_t n_atoms() const override { return n_atoms_; }
  std::optional<std::size_t> n_frames_hint() const override;
  core::TrajResult<std::size_t> read_chunk(std::size_t max_frames,
                                           core::FrameChunkBuilder& builder) override;
  core::TrajResult<std::size_t> skip_frames(std::size_t n) override;
  core::TrajResult<std::size_t> read_chunk_selected(std::size_t max_frames,
                                                    std::span<const std::uint32_t> atom_indices,
                                                    core::FrameChunkBuilder& builder) override;
  [[nodiscard]] core::TrajResult<void> rewind() override;

  std::size_t n_frames() const noexcept { return frames_.size(); }

  // The cell of a frame: the box's lower corner, edge lengths and tilt
  // factors xy, xz, yz.
  struct Cell {
    double lo[3] = {0, 0, 0};
    double len[3] = {0, 0, 0};
    double tilt[3] = {0, 0, 0};
    bool given = false;
  };
  // Where an ATOMS block's columns are: -1 for a column it lacks.
  struct Columns {
    int id = -1;
    int pos[3] = {-1, -1, -1};
    bool scaled = false;
    std::uint8_t set = 0;  // which coordinate set: plain, scaled, unwrapped, scaled unwrapped
    int vel[3] = {-1, -1, -1};
    int force[3] = {-1, -1, -1};
    std::size_t count = 0;
  };

 private:
  LammpsDumpReader() = default;
  friend core::TrajResult<LammpsDumpReader> io_lammps_dump_open(const std::string& path);

  struct FrameEntry {
    FrameStart atoms;  // the frame's first atom line
    core::FrameBox box;
    Cell cell;
    std::int64_t step = 0;
    std::uint32_t columns = 0;  // index into columns_
  };
  // One frame's atoms in id order.
  struct Atoms {
    std::vector<core::Float3> pos, vel, force;
  };

  core::TrajResult<void> scan();
  core::TrajResult<void> revalidate(bool rewind);
  // `shapes`, where given, gathers the atom lines that end in their line
  // feed; `unfed` is given the one that does not (the file's last).
  core::TrajResult<void> parse_atoms(const FrameEntry& e, Atoms& out,
                                     LineShapes* shapes = nullptr, std::string* unfed = nullptr);
  // Frame f's atoms, none past the last frame; errors are placed at frame f.
  core::TrajResult<const Atoms*> frame_atoms(std::size_t f);
  core::TrajResult<std::size_t> deliver(std::size_t max_frames,
                                        std::optional<std::span<const std::uint32_t>> listed,
                                        core::FrameChunkBuilder& builder);
  core::TrajError placed(core::TrajError e, std::size_t frame) const;

  std::string path_;
  TextLineReader lines_;
  std::vector<FrameEntry> frames_;
  std::vector<Columns> columns_;
  std::vector<Atoms> held_;  // frame 0, or every frame of a FIFO
  std::optional<core::TrajError> broken_;
  LastFrameCut cut_;  // the frame after the last, where the file ends inside it
  Atoms scratch_, current_;
  std::vector<std::pair<std::int64_t, std::uint32_t>> order_;
  std::size_t n_atoms_ = 0;
  std::size_t cursor_ = 0;
  FileKey key_;
  core::OpenAxisCells open_axis_;  // bounds of no extent on an axis: no box
};

core::TrajResult<LammpsDumpReader> io_lammps_dump_open(const std::string& path);

}  // namespace sylo::io
