#pragma once
// PDB and PDBQT files read as trajectories: one frame per model, or per run
// of atoms closed by END or ENDMDL; the CRYST1 box in force; each atom once,
// at location A or blank, else at its first location. Until the first model
// has ended, runs of atoms that do not repeat the first one's atoms are files
// joined with `cat`: one frame of all their atoms (core::PdbJoinedBlocks).
// Atoms that no record closes at the end of the file are a frame. Opening passes over
// the file once to find the frames (and reads the first); later frames are
// read from the file when they are asked for, so a damaged frame fails the
// reads that reach it and leaves the frames before it readable. A FIFO is
// read whole at open. Coordinates are Ångström as written.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sylo/core/box.hpp"
#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/pdb_gro.hpp"
#include "sylo/core/records.hpp"
#include "sylo/core/source.hpp"
#include "sylo/io/file_identity.hpp"
#include "sylo/io/frame_starts.hpp"
#include "sylo/io/gro_traj.hpp"
#include "sylo/io/last_frame_cut.hpp"

namespace sylo::io {

// The atoms of one frame as its lines are read.
struct PdbFrameAtoms {
  std::vector<core::Float3> positions;
  core::PdbAltLocs alt_locs;
  // Errors of lines at a location other than A or blank: they count only
  // when the line is kept.
  std::vector<std::pair<std::size_t, core::TrajError>> deferred;
};

class PdbTrajReader final : public core::FrameSource {
 public:
  PdbTrajReader(PdbTrajReader&&) noexcept = default;
  PdbTrajReader& operator=(PdbTrajReader&&) noexcept = default;

  std::size_t n_atoms() const override { return n_atoms_; }
  // Every frame the file holds, whatever the cursor; a damaged frame counts.
  // None once the file changed, until a call reads it again, and where a
  // frame's atom lines show another atom count (a file cut inside a frame):
  // counting by reading then fails at that frame.
  std::optional<std::size_t> n_frames_hint() const override;
  core::TrajResult<std::size_t> read_chunk(std::size_t max_frames,
                                           core::FrameChunkBuilder& builder) override;
  // Passes frames without reading their numbers; a frame with another count
  // of atom lines, alternate locations or a line that is not text is read,
  // so that it fails as a read fails.
  core::TrajResult<std::size_t> skip_frames(std::size_t n) override;
  core::TrajResult<std::size_t> read_chunk_selected(std::size_t max_frames,
                                                    std::span<const std::uint32_t> atom_indices,
                                                    core::FrameChunkBuilder& builder) override;
  [[nodiscard]] core::TrajResult<void> rewind() override;

  std::size_t n_frames() const noexcept { return frames_.size(); }
  // Index of the next frame to deliver.
  std::size_t cursor = 0;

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

  struct FrameEntry {
    FrameStart start;  // the frame's first atom line
    core::FrameBox box;
    std::optional<core::TrajError> cell_fault;  // its CRYST1 makes no cell
    std::size_t atom_lines = 0;  // ATOM and HETATM lines
    // Runs of atoms closed by END, ENDMDL or MODEL that it holds: more than
    // one for files joined with `cat`.
    std::size_t blocks = 1;
    // A line at a location other than blank or A, or one that is not text:
    // the frame is read to be passed.
    bool read_to_pass = false;
  };

  core::TrajResult<void> scan();
  // A file that changed since it was scanned is scanned again as it now is
  // (another atom count is refused); the cursor keeps its frame number.
  core::TrajResult<void> revalidate(bool rewind);
  // Frame f's box as handed out: none, told once, where it has an open axis.
  core::FrameBox delivered_box(std::size_t f);
  // Frame f's atoms, none past the last frame; errors are placed at frame f.
  core::TrajResult<std::optional<std::span<const core::Float3>>> frame_atoms(std::size_t f);
  // Frame f's atoms into atoms_; `check` refuses another atom count.
  core::TrajResult<void> parse_frame(std::size_t f, bool check = true);
  core::TrajError placed(core::TrajError e, std::size_t frame) const;

  std::string path_;
  TextLineReader lines_;
  std::vector<FrameEntry> frames_;
  // Frames [0, n_held_) in memory, frame-major: the first one, or every
  // one of a FIFO.
  std::vector<core::Float3> held_;
  std::size_t n_held_ = 0;
  // The first frame known not to read (n_frames() for what follows the
  // last one), and why.
  std::optional<std::pair<std::size_t, core::TrajError>> broken_;
  LastFrameCut cut_;  // the frame after the last, where the file ends inside it
  PdbFrameAtoms atoms_;
  std::size_t n_atoms_ = 0;
  bool counts_differ_ = false;  // a frame's atom lines give another count
  FileKey key_;                // the file as it was scanned
  core::OpenAxisCells open_axis_;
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
// box; a field that is not finite, or a record that makes no cell
// (io_cell_box), is refused.
core::TrajResult<core::FrameBox> pdb_traj_parse_cryst1(std::string_view line);
// The box of cell lengths a, b, c and angles alpha, beta, gamma (degrees),
// as CRYST1 gives them: a along x, b in the xy plane. Orthorhombic when
// every angle is within 0.001 degrees of 90; three zero lengths give no box.
// Lengths and angles that make no cell (core::cell_lengths_fault: an edge
// of 1e-6 Å or less, an angle outside (0, 180), no volume) are refused,
// the text opening with `subject`.
core::TrajResult<core::FrameBox> io_cell_box(const float (&cell)[6],
                                             std::string_view subject = "cell");

}  // namespace sylo::io
