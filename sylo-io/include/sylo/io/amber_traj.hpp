#pragma once
// AMBER's ASCII coordinate files read as trajectories beside a topology.
// A restart (inpcrd, rst7) is one frame: a title, the atom count and the
// time (ps) when the line gives one, coordinates in 12-column fields (6 a
// line), then velocities (AMBER's units, read as Å/ps: × 20.455) and the box
// (three lengths, three angles) where the file holds them. An mdcrd is a
// title and then, per frame, the coordinates in 8-column fields (10 a line)
// and a box line of three lengths when the run had a box: whether it has
// one is told by the line after the first frame's coordinates. Angles are
// 90° (the format stores none). A replica run's mdcrd (ptraj's) opens each
// frame with a "REMD" line, passed over. Values that fill their fields and
// touch read by the fields, others by white space; a value that is not
// finite (nan, inf, or beyond a float's range) is refused naming its line.
// An mdcrd frame cut short ends the frames: the reads that reach it fail.
//
// Where the counts cannot tell (an mdcrd of one atom whose line after the
// first frame holds 3 values, or of two atoms and 6: a box line or the next
// frame; a restart of two atoms with 6 values after its positions:
// velocities or a box), `has_box` decides (the topology's IFBOX, or the
// caller's word); without it the file is refused naming the ambiguity.
//
// `topology_box` (the topology's own box; none by default) is given to
// every frame of a file that holds no box, as ParmEd gives a structure its
// prmtop's box; opening such a file leaves a notice saying so.
// `topology_triclinic` says the topology's box is a general triclinic one
// (IFBOX 3), whose angles only the coordinate files hold: a file of no box,
// or of box lines of lengths alone, reads without one and its opening
// leaves a notice saying so; refused where the caller gave has_box=True.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/io/gro_traj.hpp"
#include "sylo/io/indexed_source.hpp"

namespace sylo::io {

// AMBER's velocity unit in Å/ps.
inline constexpr float kAmberVelocityScale = 20.455f;

class AmberRestartReader final : public IndexedSource {
 public:
  // The restart's time, none when its count line gives none.
  std::optional<float> time() const noexcept { return frame_.time; }
  // That the frame took the topology's box (at open).
  std::vector<std::string> take_notices() override { return std::exchange(notices_, {}); }

 private:
  explicit AmberRestartReader(std::string path)
      : IndexedSource(std::move(path), "inpcrd", "AMBER restart") {}
  friend core::TrajResult<std::unique_ptr<AmberRestartReader>> io_amber_restart_open(
      const std::string& path, std::optional<bool> has_box, core::FrameBox topology_box,
      bool has_box_given, bool topology_triclinic);
  core::TrajResult<void> take_in() override;
  std::optional<FileIdentity> identity_now() const override;
  core::TrajResult<void> load(std::size_t f, IndexedFrame& out, Wants wants) override;
  bool watched() const override { return lines_.seekable(); }

  TextLineReader lines_;
  IndexedFrame frame_;
  std::optional<bool> has_box_;
  bool has_box_given_ = false;  // has_box_ is the caller's, not the topology's guess
  core::FrameBox topology_box_;
  bool topology_triclinic_ = false;
  std::vector<std::string> notices_;
};

core::TrajResult<std::unique_ptr<AmberRestartReader>> io_amber_restart_open(
    const std::string& path, std::optional<bool> has_box = std::nullopt,
    core::FrameBox topology_box = {}, bool has_box_given = false, bool topology_triclinic = false);

class MdcrdReader final : public IndexedSource {
 public:
  bool boxed() const noexcept { return boxed_; }
  // Whether each frame opens with a replica run's "REMD" line.
  bool replica_lines() const noexcept { return remd_; }
  // That the frames take the topology's box (at open).
  std::vector<std::string> take_notices() override { return std::exchange(notices_, {}); }

 private:
  explicit MdcrdReader(std::string path) : IndexedSource(std::move(path), "mdcrd", "AMBER mdcrd") {}
  friend core::TrajResult<std::unique_ptr<MdcrdReader>> io_mdcrd_open(
      const std::string& path, std::size_t n_atoms, std::optional<bool> has_box,
      core::FrameBox topology_box, bool has_box_given, bool topology_triclinic);
  core::TrajResult<void> take_in() override;
  std::optional<FileIdentity> identity_now() const override;
  core::TrajResult<void> load(std::size_t f, IndexedFrame& out, Wants wants) override;
  bool watched() const override { return lines_.seekable(); }
  // One frame's lines from where the reader stands.
  core::TrajResult<void> parse_frame(IndexedFrame& out);
  // Why the first frame did not read, and what the file looks like instead.
  std::string not_mdcrd(const core::TrajError& why);
  // A fault of the frame's layout (not of its values), marked for take_in.
  core::TrajError shape_fault(std::string text);
  bool shape_fault_ = false;

  TextLineReader lines_;
  std::vector<FrameStart> starts_;
  std::size_t coord_lines_ = 0;
  bool boxed_ = false;
  bool remd_ = false;
  std::optional<bool> has_box_;
  bool has_box_given_ = false;  // has_box_ is the caller's, not the topology's guess
  core::FrameBox topology_box_;
  bool topology_triclinic_ = false;
  std::vector<std::string> notices_;
};

// An mdcrd of n_atoms atoms (the file does not say how many it holds).
core::TrajResult<std::unique_ptr<MdcrdReader>> io_mdcrd_open(
    const std::string& path, std::size_t n_atoms, std::optional<bool> has_box = std::nullopt,
    core::FrameBox topology_box = {}, bool has_box_given = false, bool topology_triclinic = false);

// The part of a field an AMBER restart's last line ends in, where the file
// ends without its line feed inside one of the 12-column fields every
// writer gives it (F12.7): a cut that would read as another value. None
// where the line ends at a field's end, or is not laid out in those columns
// (its whole fields are no numbers, or it holds several words and no whole
// field).
std::optional<std::string_view> io_amber_cut_field(std::string_view line);

// What an AMBER coordinate file's first bytes show: NetCDF (classic,
// 64-bit offset, CDF-5 or HDF5), an ASCII restart (a count line after the
// title), an mdcrd (a line of numbers after it), or neither.
enum class AmberContent : std::uint8_t { Netcdf, Restart, Mdcrd, Other };
AmberContent io_amber_content(std::string_view head);
// The same, for the file at `path` (Other when it cannot be read).
AmberContent io_amber_file_content(const std::string& path);

// The structure format a text file's first lines (each trimmed, up to 8)
// show: "g96", "pdb", "mol2", "prmtop", "psf", "cif", "crd" (CHARMM),
// "lammps" (a LAMMPS data file), "gro", "txyz" (Tinker) or "xyz"; empty
// where they show none.
std::string_view io_text_format_shown(const std::vector<std::string>& head);

}  // namespace sylo::io
