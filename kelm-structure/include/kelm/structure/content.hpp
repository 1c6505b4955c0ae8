#pragma once
// What a file holds, told by its first bytes: for names that tell nothing
// (a replica's numbered suffix, an extension no reader knows) and for
// refusals that say what a file is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::structure {

enum class FileContent : std::uint8_t {
  Unreadable,  // missing, not a regular file, or unreadable
  Empty,
  Text,        // text no rule below recognises
  Binary,      // binary data of no known magic number
  Netcdf,
  Hdf5,
  Xtc,
  Trr,
  Dcd,
  Tng,
  Cpt,
  Prmtop,         // %VERSION / %FLAG sections
  OldPrmtop,      // the layout before %FLAG sections
  Psf,
  CharmmCrd,      // "*" title lines
  CharmmRestart,  // "REST" header
  AmberRestart,   // title, then the atom count (and time)
  AmoebaRestart,  // %FLAG ATOMIC_COORDS_LIST
  Mdcrd,          // title, then rows of 8-column numbers (or a REMD line)
  Mol2,
};

// The text formats first lines show that FileContent leaves as Text:
// "cif" for an mmCIF data block (data_ first, after comments), "pdb" for
// PDB records (an ATOM or HETATM line, or HEADER, CRYST1, REMARK or MODEL
// first), else "g96", "gro", "xyz", "txyz" (Tinker) or "lammps" (a LAMMPS
// data file) by their layout.
std::optional<std::string_view> structure_text_format_of(std::string_view head);
// The same for a file's first 4 KiB.
std::optional<std::string_view> structure_file_text_format(const std::string& path);

// The content of the first 4 KiB of `head` (the whole file where shorter).
FileContent structure_content_of(std::string_view head) noexcept;
// The same for a file; Unreadable where it cannot be opened as a regular file.
FileContent structure_file_content(const std::string& path);

// "an XTC trajectory", "an AMBER topology (prmtop)" …, for messages.
std::string_view file_content_description(FileContent c) noexcept;
// Trajectory contents: frames and no topology.
bool file_content_is_trajectory(FileContent c) noexcept;

// The restarts of programs whose restarts are not read: what the file is and
// the way out ("an AMOEBA restart …, which is not read: ParmEd reads it …");
// empty for any other content.
std::string_view file_content_restart_hint(FileContent c) noexcept;
// file_content_restart_hint of a file's content.
std::string_view structure_content_restart_hint_of(const std::string& path);
// Why a file whose name names no format read here, and whose content tells
// none, is refused: the formats it could be (`text_formats` for text,
// `binary_formats` for binary data) and the format= to give.
std::string file_content_unnamed_hint(FileContent c, bool has_extension,
                                      std::string_view text_formats,
                                      std::string_view binary_formats);

}  // namespace kelm::structure
