#pragma once
// The two entries through which the rest of the system reads and writes
// structure files: format chosen by name or extension.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/structure/structure.hpp"

namespace kelm::structure {

// An output target (JSON keys "path", "format", "scale").
struct OutputSpec {
  std::string path;
  std::string format;          // empty or blank: taken from the path
  std::optional<float> scale;  // absent: the format's default

  friend bool operator==(const OutputSpec&, const OutputSpec&) = default;
};

struct StructureWriteOutcome {
  std::string path;               // the path actually written
  std::string format;             // the format actually written
  bool fallback_applied = false;  // a PDB request written as mmCIF
  std::vector<std::string> warnings{};  // what the writer changed (LAMMPS: sites left out)
  std::optional<std::string> names_cut{};  // what the format's columns cut or changed
  std::string fallback_reason{};  // why PDB could not hold it, where fallback_applied

  friend bool operator==(const StructureWriteOutcome&, const StructureWriteOutcome&) = default;
};

struct StructureReadOptions {
  std::optional<std::string> format;
  bool ignore_conect = false;
  bool non_standard_conect = false;
  std::optional<std::string> prmtop_path{};  // AMBER coordinate files only
};

struct StructureWriteOptions {
  bool add_box_sides = false;
  float box_sides_fix = 0.0f;  // Å
  bool write_conect = false;
  bool hexadecimal_indices = false;
  // When a PDB target cannot hold the structure: write mmCIF beside it
  // (true) or fail with the PDB writer's error, writing nothing (false).
  bool mmcif_fallback = true;
};

[[nodiscard]] StructResult<StructureData> structure_read_file(
    const std::string& path, const StructureReadOptions& opts = {});
// Whether structure_read_file knows the format a path and format name
// choose; the error it would give when not.
[[nodiscard]] StructResult<void> structure_input_format_check(
    const std::string& path, const std::optional<std::string>& format);
[[nodiscard]] StructResult<StructureWriteOutcome> structure_write_file(
    const StructureData& data, const OutputSpec& spec, const StructureWriteOptions& opts = {});
// The text structure_write_file would write at spec.path, with the same
// checks and refusals, for a caller that adds to it and publishes it once
// itself; nothing is written, and a PDB that cannot hold the structure is
// refused (no mmCIF fall-back). PDB and GRO only: any other format is
// refused.
[[nodiscard]] StructResult<std::string> structure_render_text(
    const StructureData& data, const OutputSpec& spec, const StructureWriteOptions& opts = {});

// The warning of what the writer of `format` (pdb, brk, ent, pqr, gro,
// g96, gromos96, crd) cuts or changes to fit its columns: every residue and
// atom name that reads back otherwise, chain written as one character,
// residue number written as its last digits and insertion code left out,
// what is kept of each and the atoms bearing it. None when everything fits,
// or for a format that keeps them whole.
std::optional<std::string> structure_names_cut(const StructureData& data, std::string_view format,
                                               bool hexadecimal_indices = false);

[[nodiscard]] StructResult<void> output_spec_validate(const OutputSpec& spec);
// Lower-cased format of an OutputSpec: its `format` when not blank (untrimmed),
// else the path's extension.
std::string structure_output_format(const OutputSpec& spec);
// Lower-cased extension of a path, a compression suffix passed over; "pdb"
// when there is none.
std::string structure_format_from_path(std::string_view path);
// The path with its extension replaced by "cif" (or ".cif" appended).
std::string structure_mmcif_fallback_path(std::string_view path);

// Extension of the final path component: none for "name" or ".name",
// empty for "name.".
std::optional<std::string_view> path_extension(std::string_view path) noexcept;
// Whether a path's extension (a compression suffix passed over) names an
// AMBER topology: prmtop, or parm7 as tleap writes it, in any letter case.
bool structure_is_prmtop_path(std::string_view path) noexcept;
// The refusal of a compressed file, known by its first bytes, for the
// routes that find no reader for it (the readers refuse one themselves).
std::optional<StructureError> structure_compressed_file_error(const std::string& path);
// The lower-cased extension that names a path's format (a compression
// suffix passed over); none when there is none or it is not UTF-8.
std::optional<std::string> structure_format_key(const std::string& path);

// Format names readable and writable through the dispatchers.
bool structure_format_readable(std::string_view lower_name);
bool structure_format_writable(std::string_view lower_name);
// A name of the format table, readable or writable.
bool structure_format_known(std::string_view lower_name);
// The names the read dispatcher reads, comma-separated, for a refusal.
std::string structure_readable_format_names();

}  // namespace kelm::structure
