// Format table and the read/write dispatchers.

#include "kelm/structure/dispatch.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "kelm/structure/amber.hpp"
#include "kelm/structure/content.hpp"
#include "kelm/structure/formats.hpp"
#include "kelm/structure/lammps.hpp"
#include "kelm/structure/text.hpp"
#include "internal.hpp"
#include "sylo/core/ascii.hpp"
#include "sylo/core/compression.hpp"
#include "sylo/core/interner.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::structure {

namespace {

// One argument shape for every format, so that the table can hold plain function pointers.
// plan_write fills it by position, so the fields here must keep the order of its braced list;
// three of them are bool, and two swapped ones would still compile.
struct WriteArgs {
  float scale;
  bool add_box_sides;
  // The box margin in Å, already settled by plan_write: box_sides_fix when add_box_sides is set, 0
  // otherwise. A writer that takes d without the flag, such as write_gro, can therefore pass it on
  // without a test.
  float d;
  bool write_conect;
  bool hex;
};

using ReadFn = StructResult<StructureData> (*)(const std::string&, const StructureReadOptions&);
using WriteFn = StructResult<void> (*)(const StructureData&, const std::string&, const WriteArgs&);
// The text a format's writer publishes, for the formats that give it.
using RenderFn = StructResult<std::string> (*)(const StructureData&, const WriteArgs&);

// One format: its names and the functions that read, write and render it. find_format compares
// names byte for byte with keys that input_format_row and structure_output_format have lowered, so
// names here must be in lower case. A name must stand in one row, since the first match wins and a
// later row would not be reached by it.
struct FormatRow {
  std::initializer_list<std::string_view> names;
  ReadFn read;    // null: not readable
  WriteFn write;  // null: not writable
  // Multiplies Å coordinates on output when the spec gives no scale. It is 0.1 for GRO and
  // GROMOS96, which hold nm, so 12.34 Å is written there as 1.234.
  float default_scale;
  // Last and defaulted, so that a row without a renderer can leave it out. structure_render_text
  // and structure_render_pieces refuse such a row with an error.
  RenderFn render = nullptr;  // null: written only to a file
};

// Maps the shared read options to the PDB reader's own. Mind the sense of the two CONECT options:
// ignore_conect is negated, while non_standard_conect is passed on as it is.
[[nodiscard]] StructResult<StructureData> read_pdb(const std::string& p,
                                                   const StructureReadOptions& o) {
  PdbReadOptions r;
  r.read_conect = !o.ignore_conect;
  r.conect_fixed_columns = o.non_standard_conect;
  r.record_ter = true;
  r.require_fields = false;
  r.first_model_only = true;  // a multi-model file is its first model on every route
  return structure_read_pdb(p, r);
}

[[nodiscard]] StructResult<StructureData> read_pdbqt(const std::string& p,
                                                     const StructureReadOptions&) {
  return structure_read_pdb(p, pdbqt_read_options());
}

// Adapts a reader that takes just a path to the ReadFn signature and drops the options. The reader
// is a template argument, so each instantiation is an ordinary function whose address fits the
// table, which a capturing lambda would not give.
template <StructResult<StructureData> (*F)(const std::string&)>
[[nodiscard]] StructResult<StructureData> read_plain(const std::string& p,
                                                     const StructureReadOptions&) {
  return F(p);
}

[[nodiscard]] StructResult<StructureData> read_gro(const std::string& p,
                                                   const StructureReadOptions&) {
  return structure_read_gro(p, /*strict=*/true);  // a truncated file is refused everywhere
}

// The names of these rows pick this reader without a look at the file, since input_format_row
// consults the content just for names that have no reader. The check for a foreign restart
// therefore has to happen here, ahead of the parse.
[[nodiscard]] StructResult<StructureData> read_amber_coordinates(const std::string& p,
                                                                 const StructureReadOptions& o) {
  // Another program's restart under AMBER's names says what it is.
  if (const auto h = structure_content_restart_hint_of(p); !h.empty())
    return structure_fail(StructureError::parse(fmt::format("{} is {}", p, h)));
  return structure_read_inpcrd(p, o.prmtop_path);
}

[[nodiscard]] StructResult<StructureData> read_crd(const std::string& p,
                                                   const StructureReadOptions& o) {
  return structure_read_charmm_crd(p, o.prmtop_path);
}

// Shared by the write and render functions of both PDB rows and by structure_render_pieces, so
// that a file, a string and a spilled text get the same settings. The strict argument is all that
// separates pdb from pdb-strict here.
PdbWriteOptions pdb_options(const WriteArgs& a, bool strict) {
  PdbWriteOptions o;
  o.scale = a.scale;
  o.add_box_sides = a.add_box_sides;
  o.box_sides_fix = a.d;
  o.write_conect = a.write_conect;
  o.hexadecimal_indices = a.hex;
  o.strict = strict;
  return o;
}
[[nodiscard]] StructResult<void> write_pdb(const StructureData& s, const std::string& p,
                                           const WriteArgs& a) {
  return structure_write_pdb(s, p, pdb_options(a, false));
}
[[nodiscard]] StructResult<void> write_pdb_strict(const StructureData& s, const std::string& p,
                                                  const WriteArgs& a) {
  return structure_write_pdb(s, p, pdb_options(a, true));
}
// structure_render_pieces compares a row's render pointer with this function and its strict twin
// to choose the piecewise PDB renderer. Putting another function into those rows needs a matching
// change there.
[[nodiscard]] StructResult<std::string> render_pdb(const StructureData& s, const WriteArgs& a) {
  return structure_render_pdb(s, pdb_options(a, false));
}
[[nodiscard]] StructResult<std::string> render_pdb_strict(const StructureData& s,
                                                          const WriteArgs& a) {
  return structure_render_pdb(s, pdb_options(a, true));
}
// The PQR writer gets the flag as well as the margin. The mmCIF, mol2, GRO, GROMOS96, LAMMPS and
// inpcrd writers get d alone and see 0 when the flag is off.
[[nodiscard]] StructResult<void> write_pqr(const StructureData& s, const std::string& p,
                                           const WriteArgs& a) {
  return structure_write_pqr(s, p, a.scale, a.add_box_sides, a.d);
}
[[nodiscard]] StructResult<void> write_xyz(const StructureData& s, const std::string& p,
                                           const WriteArgs& a) {
  return structure_write_xyz(s, p, a.scale);
}
[[nodiscard]] StructResult<void> write_mmcif(const StructureData& s, const std::string& p,
                                             const WriteArgs& a) {
  return structure_write_mmcif(s, p, a.scale, a.d);
}
[[nodiscard]] StructResult<void> write_mol2(const StructureData& s, const std::string& p,
                                            const WriteArgs& a) {
  return structure_write_mol2(s, p, a.scale, a.d);
}
[[nodiscard]] StructResult<void> write_gro(const StructureData& s, const std::string& p,
                                           const WriteArgs& a) {
  return structure_write_gro(s, p, a.scale, a.d);
}
[[nodiscard]] StructResult<std::string> render_gro(const StructureData& s, const WriteArgs& a) {
  return structure_render_gro(s, a.scale, a.d);
}
[[nodiscard]] StructResult<void> write_g96(const StructureData& s, const std::string& p,
                                           const WriteArgs& a) {
  return structure_write_gromos96(s, p, a.scale, a.d);
}
[[nodiscard]] StructResult<void> write_crd(const StructureData& s, const std::string& p,
                                           const WriteArgs& a) {
  return structure_write_charmm_crd(s, p, a.scale);
}
[[nodiscard]] StructResult<void> write_lammps(const StructureData& s, const std::string& p,
                                              const WriteArgs& a) {
  return structure_write_lammps_data(s, p, a.scale, a.d);
}
[[nodiscard]] StructResult<void> write_inpcrd(const StructureData& s, const std::string& p,
                                              const WriteArgs& a) {
  return structure_write_inpcrd(s, p, a.scale, a.d);
}

// The one place that ties names to functions. A null read or write still leaves the format known:
// for "pdbqt", structure_format_known is true and structure_format_writable is false. A new row is
// enough for reading and writing; a format that is also to be rendered in pieces needs a branch in
// structure_render_pieces, and a new PDB output name has to be added to is_pdb_name too.
const FormatRow kFormats[] = {
    {{"pdb", "brk", "ent"}, read_pdb, write_pdb, 1.0f, render_pdb},
    {{"pdb-strict"}, nullptr, write_pdb_strict, 1.0f, render_pdb_strict},
    {{"pdbqt"}, read_pdbqt, nullptr, 1.0f},
    {{"pqr"}, read_plain<structure_read_pqr>, write_pqr, 1.0f},
    {{"xyz"}, read_plain<structure_read_xyz>, write_xyz, 1.0f},
    {{"txyz", "tinker", "arc"}, read_plain<structure_read_tinker_xyz>, nullptr, 1.0f},
    {{"cif", "pdbx", "mmcif"}, read_plain<structure_read_mmcif>, write_mmcif, 1.0f},
    {{"mol2"}, read_plain<structure_read_mol2>, write_mol2, 1.0f},
    {{"gro"}, read_gro, write_gro, 0.1f, render_gro},
    {{"g96", "gromos96"}, read_plain<structure_read_gromos96>, write_g96, 0.1f},
    {{"lmp", "lammps", "lammps-data", "data"}, read_plain<structure_read_lammps_data>,
     write_lammps, 1.0f},
    {{"crd"}, read_crd, write_crd, 1.0f},
    {{"cor"}, read_crd, nullptr, 1.0f},  // CHARMM's own name for its coordinates
    {{"rst", "rst7", "inpcrd"}, read_amber_coordinates, write_inpcrd, 1.0f},
    {{"amber"}, read_amber_coordinates, nullptr, 1.0f},
};

// Exact and case-sensitive, so "PDB" finds nothing. The pointer goes into the static table and can
// be kept, as WritePlan does. An empty name matches no row, which input_format_row relies on for a
// path that yields no key.
const FormatRow* find_format(std::string_view name) {
  for (const FormatRow& row : kFormats)
    for (std::string_view n : row.names)
      if (n == name) return &row;
  return nullptr;
}

// The names for which structure_write_file may fall back to mmCIF. They repeat the names of the
// two writable PDB rows of kFormats and must be kept in step with them: a name missing here would
// return the writer's error instead.
bool is_pdb_name(std::string_view f) {
  return f == "pdb" || f == "brk" || f == "ent" || f == "pdb-strict";
}

// Replaces bytes that are not valid UTF-8 by U+FFFD.
std::string lossy_utf8(std::string_view s) {
  // A pass copies the valid run at the front, adds one U+FFFD, then drops the bad byte and the
  // continuation bytes after it. The bytes 61 FF 62 become "a", U+FFFD, "b". A pass that does not
  // end the loop removes at least one byte, so the loop finishes.
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t ok = utf8_valid_prefix(s);
    out.append(s.substr(0, ok));
    if (ok == s.size()) break;
    out += "\xEF\xBF\xBD";
    s.remove_prefix(ok + 1);
    while (!s.empty() && (static_cast<unsigned char>(s.front()) & 0xC0) == 0x80) s.remove_prefix(1);
  }
  return out;
}

// Writes the mmCIF fall-back beside a PDB target without ever replacing a
// file that is already there: the first free name of stem.cif, stem.1.cif,
// stem.2.cif, ... is taken.
[[nodiscard]] StructResult<std::string> write_mmcif_fallback(const StructureData& data,
                                                             const std::string& pdb_path,
                                                             float scale, float d) {
  std::string first = structure_mmcif_fallback_path(pdb_path);
  // structure_mmcif_fallback_path ends its result in ".cif" for any input, so taking off four
  // bytes cannot underflow. For run.pdb, first is run.cif and stem is run, which leads to
  // run.1.cif and run.2.cif.
  std::string stem = first.substr(0, first.size() - 4);
  // Refusal and rendering come once, ahead of the loop: the text does not depend on the file name,
  // so a taken name costs just one more attempt to create a file.
  if (auto refused = mmcif_write_refusal(data, scale, d)) return structure_fail(std::move(*refused));
  const std::string text = render_mmcif(data, scale, d);
  for (int k = 0; k < 1000; ++k) {
    std::string candidate = k == 0 ? first : fmt::format("{}.{}.cif", stem, k);
    // The creation itself finds out whether the name is free. Testing for the file first would
    // leave a gap in which another process could create it.
    auto written = write_file_atomic_noreplace(candidate, text);
    if (written) return candidate;
    // Only an existing file moves on to the next number; another failure, such as a missing
    // directory, is returned at once. The whole error is compared, so this depends on
    // write_file_atomic_noreplace reporting EEXIST as the path, a colon and the strerror text.
    // With other wording the first taken name would end the search.
    if (written.error() ==
        StructureError::io(fmt::format("{}: {}", candidate, std::strerror(EEXIST))))
      continue;
    return structure_fail(written.error());
  }
  return structure_fail(StructureError::invalid_data(
      fmt::format("mmcif fallback path '{}' and its numbered alternatives already exist", first)));
}

}  // namespace

// Takes what follows the last dot of the last path component, in its original case. The dot in
// v1.2/out belongs to a directory and is not seen, and a name such as .pdb has no extension.
// "run." has an empty extension, which differs from none: structure_mmcif_fallback_path then still
// removes the dot.
std::optional<std::string_view> path_extension(std::string_view path) noexcept {
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // The last dot of ".." is at index 1, so the test above lets it through. A single "." is already
  // caught there, its dot being at index 0.
  if (name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

bool structure_is_prmtop_path(std::string_view path) noexcept {
  using sylo::core::ascii_iequals;
  auto ext = sylo::core::format_extension(path);
  return ext && (ascii_iequals(*ext, "prmtop") || ascii_iequals(*ext, "parm7"));
}

std::optional<StructureError> structure_compressed_file_error(const std::string& path) {
  auto c = sylo::core::compression_of_file(path);
  if (!c) return std::nullopt;
  return StructureError::parse(sylo::core::compressed_input_message(path, *c));
}

// Gives the lowered extension that chooses a reader, or nothing when there is none or it is not
// valid UTF-8. input_format_row turns nothing into an empty key and goes on to the file's content,
// whereas structure_format_from_path, used for output, answers "pdb" for the same paths.
std::optional<std::string> structure_format_key(const std::string& path) {
  auto ext = sylo::core::format_extension(path);
  if (!ext || utf8_valid_prefix(*ext) != ext->size()) return std::nullopt;
  return sylo::core::ascii_lower(*ext);
}

std::string structure_format_from_path(std::string_view path) {
  auto ext = sylo::core::format_extension(path);
  if (!ext || utf8_valid_prefix(*ext) != ext->size()) return "pdb";
  return sylo::core::ascii_lower(*ext);
}

// A format of nothing but white space counts as not given. Otherwise the name wins over the path:
// format "gro" with path out.pdb writes GRO text into out.pdb.
std::string structure_output_format(const OutputSpec& spec) {
  if (!ws_trim(spec.format).empty()) return sylo::core::ascii_lower(spec.format);
  return structure_format_from_path(spec.path);
}

// Cuts the extension together with its dot before adding the new one: run.pdb has 7 bytes, 7 - 3 -
// 1 leaves "run", and the result is run.cif. A path without an extension just gains the suffix.
std::string structure_mmcif_fallback_path(std::string_view path) {
  std::string p(path);
  auto ext = path_extension(path);
  if (ext) p.resize(p.size() - ext->size() - 1);
  p += ".cif";
  return lossy_utf8(p);
}

bool structure_format_readable(std::string_view name) {
  const FormatRow* row = find_format(name);
  return row && row->read;
}

bool structure_format_writable(std::string_view name) {
  const FormatRow* row = find_format(name);
  return row && row->write;
}

bool structure_format_known(std::string_view name) { return find_format(name) != nullptr; }

// Lists aliases too, in table order, so the text starts "pdb, brk, ent, pdbqt, pqr". The row
// pdb-strict is passed over because it has no reader.
std::string structure_readable_format_names() {
  std::string out;
  for (const FormatRow& row : kFormats)
    if (row.read)
      for (std::string_view n : row.names) {
        if (n.empty()) continue;
        if (!out.empty()) out += ", ";
        out += n;
      }
  return out;
}

// Checks a spec without any structure at hand, so a caller can refuse it early; plan_write runs
// the same checks again before a write. The first failure is the one reported, in the order path,
// compression, format, scale.
StructResult<void> output_spec_validate(const OutputSpec& spec) {
  if (ws_trim(spec.path).empty())
    return structure_fail(StructureError::invalid_data("output path cannot be empty"));
  if (auto refused = sylo::core::compressed_output_refusal(spec.path))
    return structure_fail(StructureError::invalid_data(std::move(*refused)));
  std::string format = structure_output_format(spec);
  if (!structure_format_writable(format))
    return structure_fail(
        StructureError::invalid_data(fmt::format("unsupported output format: {}", format)));
  // The negated comparison also refuses NaN, for which "greater than" is false; "scale <= 0" would
  // let it pass. An absent scale is fine, since plan_write then takes the row's default.
  if (spec.scale && !(*spec.scale > 0.0f))
    return structure_fail(StructureError::invalid_data("output scale must be positive"));
  return {};
}

namespace {

// The reader a path and its format name choose: the name when given, else
// the path's extension.
StructResult<const FormatRow*> input_format_row(const std::string& path,
                                                const std::optional<std::string>& format) {
  const std::string key =
      format ? sylo::core::ascii_lower(*format) : structure_format_key(path).value_or("");
  const FormatRow* row = find_format(key);
  // A name that names no format read here is read as what the file holds.
  if ((!row || !row->read) && !format) {
    // Reached when the path's extension leads to no reader, for example coords.txt or a path
    // ending in .pdb-strict. A format named by the caller is not second-guessed, and a wrong one
    // ends in the errors below. The names looked up here must belong to rows with a reader.
    // Content of another kind leaves row as it was, so it is refused below.
    switch (structure_file_content(path)) {
      case FileContent::Mol2:
        row = find_format("mol2");
        break;
      case FileContent::CharmmCrd:
        row = find_format("crd");
        break;
      case FileContent::AmberRestart:
        row = find_format("rst7");
        break;
      default:
        break;
    }
  }
  if (!row || !row->read) {
    // The reasons go from the most specific to the least: a compressed file, then a format that is
    // recognised but not read, then a plain unsupported name.
    if (auto err = structure_compressed_file_error(path)) return structure_fail(std::move(*err));
    if (const std::string_view hint = structure_not_read_hint(key); !hint.empty())
      return structure_fail(StructureError::parse(
          fmt::format("unsupported input format: {}: {} is {}", sylo::core::capped_value(key),
                      path, hint)));
    return structure_fail(StructureError::parse(
        fmt::format("unsupported input format: {}", sylo::core::capped_value(key))));
  }
  return row;
}

}  // namespace

// Makes the same choice as structure_read_file, with the same errors, but does not call the
// reader. Success means that a reader was chosen, not that the file parses. The file may still be
// opened, because its content is consulted when the name leads to no reader.
StructResult<void> structure_input_format_check(const std::string& path,
                                                const std::optional<std::string>& format) {
  if (auto row = input_format_row(path, format); !row) return structure_fail(row.error());
  return {};
}

// A row that input_format_row returns has a non-null read, so the pointer is called without
// another test.
StructResult<StructureData> structure_read_file(const std::string& path,
                                                const StructureReadOptions& opts) {
  auto row = input_format_row(path, opts.format);
  if (!row) return structure_fail(row.error());
  return (*row)->read(path, opts);
}

std::optional<StructureError> structure_values_refusal(const StructureData& data) {
  return structure_values_refusal(data, data.atoms);
}

// Stops NaN and infinity before a writer sees them. Coordinates come from atoms and the box from
// data, because structure_render_pieces holds the two apart. Both data.box and box_matrix are
// tested, whichever of them the writer will use.
std::optional<StructureError> structure_values_refusal(const StructureData& data,
                                                       AtomRange atoms) {
  static constexpr char kAxes[3] = {'x', 'y', 'z'};
  for (std::size_t i = 0; i < atoms.size(); ++i)
    for (int k = 0; k < 3; ++k)
      if (const float v = atoms.coords(i)[k]; !std::isfinite(v))
        return StructureError::invalid_data(
            fmt::format("atom {} {} coordinate {} is not a finite number", i, kAxes[k], v));
  auto box_refusal = [](float v) {
    return StructureError::invalid_data(fmt::format("box value {} is not a finite number", v));
  };
  for (const float v : data.box)
    if (!std::isfinite(v)) return box_refusal(v);
  if (data.box_matrix)
    for (const auto& row : *data.box_matrix)
      for (const float v : row)
        if (!std::isfinite(v)) return box_refusal(v);
  return std::nullopt;
}

// Finite input can still overflow when scaled: 1e38 Å times 10 exceeds the float limit of about
// 3.4e38. The product is taken in float for that reason. With box false, the check ends after the
// atoms.
std::optional<StructureError> structure_scaled_refusal(const StructureData& data, float scale,
                                                       float d, bool box) {
  static constexpr char kAxes[3] = {'x', 'y', 'z'};
  for (std::size_t i = 0; i < data.atoms.size(); ++i)
    for (int k = 0; k < 3; ++k)
      if (const float v = data.atoms[i].coords[k]; !std::isfinite(v * scale))
        return StructureError::invalid_data(fmt::format(
            "atom {} {} coordinate {} Å times the output scale {} is not a finite number", i,
            kAxes[k], v, scale));
  if (!box) return std::nullopt;
  static constexpr char kVectors[3] = {'a', 'b', 'c'};
  const BoxMatrix m = output_box_vectors(data, d);
  for (int r = 0; r < 3; ++r) {
    double squares = 0.0;
    for (int k = 0; k < 3; ++k) {
      const float v = m[r][k];
      if (!std::isfinite(v * scale))
        return StructureError::invalid_data(fmt::format(
            "box vector {} {} component {} Å times the output scale {} is not a finite number",
            kVectors[r], kAxes[k], v, scale));
      squares += double(v) * v;
    }
    // An edge can be too long although its components fit: 3e38 along both x and y gives about
    // 4.24e38. The squares are summed in double, where 9e76 is no problem, and the scaled length
    // is then narrowed to float for the test.
    if (const double len = std::sqrt(squares); !std::isfinite(static_cast<float>(len * scale)))
      return StructureError::invalid_data(fmt::format(
          "box edge {} of {} Å times the output scale {} is not a finite number", kVectors[r],
          len, scale));
  }
  return std::nullopt;
}

// A matrix, when there is one, decides alone: if it is all zero the answer is false, even when
// data.box has edges. Without a matrix, one non-zero edge is enough.
bool structure_box_given(const StructureData& data) noexcept {
  if (data.box_matrix) {
    for (const auto& row : *data.box_matrix)
      for (const float v : row)
        if (v != 0.0f) return true;
    return false;
  }
  return data.box != std::array<float, 3>{};
}

std::optional<StructureError> structure_cell_refusal(const StructureData& data, float d) {
  using sylo::core::FrameBox;
  // The box given is named as it was given; only a margin that makes a
  // cell of it no cell (or one of the no box) names the box widened.
  FrameBox box = FrameBox::orthorhombic(data.box[0], data.box[1], data.box[2]);
  if (data.box_matrix) {
    std::array<float, 9> rows{};
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t k = 0; k < 3; ++k) rows[3 * i + k] = (*data.box_matrix)[i][k];
    box = FrameBox::triclinic(rows);
  }
  if (auto refused = sylo::io::io_cell_refusal(box, "box")) return structure_refusal(*refused);
  // The margin is tried on a box given as three edges. With d at 0 the widened box would equal the
  // one just accepted, so there is nothing more to test.
  if (data.box_matrix || d == 0.0f) return std::nullopt;
  const FrameBox widened =
      FrameBox::orthorhombic(data.box[0] + d, data.box[1] + d, data.box[2] + d);
  if (auto refused = sylo::io::io_cell_refusal(
          widened, fmt::format("box {} x {} x {} Å widened by {} Å (add_box_sides) gives",
                               data.box[0], data.box[1], data.box[2], d)))
    return structure_refusal(*refused);
  return std::nullopt;
}

// A stored element wins, and the name is used for a guess just when it is empty. The guess also
// asks whether the atom is alone in its residue, which is why the whole vector and an index are
// passed. An empty result means that no element was found.
std::string written_element(const std::vector<StructureAtom>& atoms, std::size_t i) {
  const StructureAtom& a = atoms[i];
  if (!a.element.empty()) return a.element;
  return guess_element_from_atom_name(a.name, a.resname, alone_in_residue(atoms, i)).value_or("");
}

// Folds several cases into "none": no PDB record, no code, or a code that is a space, a tab or
// NUL. Callers then need no test for blanks of their own.
std::optional<char32_t> insertion_code_of(const StructureAtom& a) {
  if (!a.pdb || !a.pdb->insertion_code) return std::nullopt;
  const char32_t c = *a.pdb->insertion_code;
  if (c == U' ' || c == U'\t' || c == 0) return std::nullopt;
  return c;
}

std::optional<StructureError> structure_charges_refusal(const StructureData& data,
                                                        std::string_view format) {
  for (std::size_t i = 0; i < data.atoms.size(); ++i)
    if (const float q = data.atoms[i].charge; !std::isfinite(q))
      return StructureError::invalid_data(
          fmt::format("{} charge {} of atom {} is not a finite number", format, q, i));
  return std::nullopt;
}

std::optional<StructureError> gromacs_resid_refusal(const StructureData& data,
                                                    std::string_view format) {
  return gromacs_resid_refusal(data.atoms, format);
}

// Checks just the low end. The residue column is five wide, so -9999 fills it and -10000 would
// need a sixth character, while numbers above 99999 are left to wrap.
std::optional<StructureError> gromacs_resid_refusal(AtomRange atoms, std::string_view format) {
  for (std::size_t i = 0; i < atoms.size(); ++i)
    if (const std::int32_t r = atoms.resid(i); r < -9999)
      return StructureError::invalid_data(fmt::format(
          "{} residue number {} of atom {} is outside the range {} holds, -9999 to 99999 "
          "(larger numbers wrap as GROMACS writes them)",
          format, r, i, format));
  return std::nullopt;
}

std::optional<StructureError> structure_coordinates_refusal(const StructureData& data,
                                                            const sylo::io::ValueForm& x,
                                                            const sylo::io::ValueForm& yz,
                                                            float scale) {
  return structure_coordinates_refusal(data.atoms, x, yz, scale);
}

// Tests the float product of coordinate and scale, which is also what gro_render_to prints, so the
// number checked is the number written. The checks are built once, outside the loop, with y and z
// sharing a form. The first value that does not fit is reported with its axis and atom index.
std::optional<StructureError> structure_coordinates_refusal(AtomRange atoms,
                                                            const sylo::io::ValueForm& x,
                                                            const sylo::io::ValueForm& yz,
                                                            float scale) {
  static constexpr std::string_view kAxes[3] = {"x", "y", "z"};
  const sylo::io::ValueCheck checks[3] = {sylo::io::ValueCheck(x), sylo::io::ValueCheck(yz),
                                          sylo::io::ValueCheck(yz)};
  for (std::size_t i = 0; i < atoms.size(); ++i)
    for (int k = 0; k < 3; ++k)
      if (const float v = atoms.coords(i)[k] * scale; !checks[k].holds(v))
        return structure_refusal(checks[k].refusal(v, kAxes[k], i));
  return std::nullopt;
}

namespace {

// A write's format row and arguments, once the checks every format shares
// have passed.
struct WritePlan {
  // The lowered name as it was chosen, alias included: writing x.ent leaves "ent" here, not "pdb".
  // Messages and the write outcome repeat it.
  std::string format;
  const FormatRow* row;
  WriteArgs args;
};

// The common gate of structure_render_text, structure_render_pieces and structure_write_file,
// passed before any output is made. On success row and row->write are not null, but row->render
// may be, and the two render functions test it themselves. The atoms are a separate argument
// because a CompactStructure does not keep them in its StructureData.
StructResult<WritePlan> plan_write(const StructureData& data, AtomRange atoms,
                                   const OutputSpec& spec, const StructureWriteOptions& opts) {
  if (auto ok = output_spec_validate(spec); !ok) return structure_fail(ok.error());
  if (auto refused = structure_values_refusal(data, atoms))
    return structure_fail(std::move(*refused));
  std::string format = structure_output_format(spec);
  const FormatRow* row = find_format(format);
  if (!row || !row->write)
    return structure_fail(
        StructureError::invalid_data(fmt::format("unsupported output format: {}", format)));
  WriteArgs args{spec.scale.value_or(row->default_scale), opts.add_box_sides,
                 opts.add_box_sides ? opts.box_sides_fix : 0.0f, opts.write_conect,
                 opts.hexadecimal_indices};
  // Every format refuses a box that is no cell in the same words, those
  // that hold no box (XYZ, CHARMM crd) too, as the trajectory writers do.
  if (auto refused = structure_cell_refusal(data, args.d))
    return structure_fail(std::move(*refused));
  return WritePlan{std::move(format), row, args};
}

}  // namespace

StructResult<std::string> structure_render_text(const StructureData& data, const OutputSpec& spec,
                                                const StructureWriteOptions& opts) {
  auto plan = plan_write(data, data.atoms, spec, opts);
  if (!plan) return structure_fail(std::move(plan.error()));
  if (!plan->row->render)
    return structure_fail(StructureError::invalid_data(
        fmt::format("{} output is written to a file only, not rendered as text", plan->format)));
  return plan->row->render(data, plan->args);
}

// Renders a compact structure at positions supplied apart from it and hands the text to spill in
// pieces. There must be one position for each atom; the count is compared before CompactAtoms
// pairs the two. The spill callback is held by address, so it has to live until the call returns.
StructResult<void> structure_render_pieces(const CompactStructure& s,
                                           std::span<const sylo::core::Float3> coords,
                                           const OutputSpec& spec,
                                           const StructureWriteOptions& opts,
                                           const TextSpill& spill) {
  if (coords.size() != s.size())
    return structure_fail(StructureError::invalid_data(fmt::format(
        "{} positions given for a structure of {} atoms", coords.size(), s.size())));
  const CompactAtoms atoms(s, coords);
  auto plan = plan_write(s.rest(), atoms, spec, opts);
  if (!plan) return structure_fail(std::move(plan.error()));
  const RenderFn render = plan->row->render;
  if (!render)
    return structure_fail(StructureError::invalid_data(
        fmt::format("{} output is written to a file only, not rendered as text", plan->format)));
  TextOut to;
  to.spill = &spill;
  const WriteArgs& a = plan->args;
  // Formats are told apart by function address, so aliases need no list of their own. The row's
  // render function is not called, since it takes a StructureData and returns one whole string. A
  // renderable row without a branch here ends in the error at the bottom.
  if (render == render_pdb || render == render_pdb_strict)
    return pdb_render_to(to, s.rest(), atoms, pdb_options(a, render == render_pdb_strict));
  if (render == render_gro) return gro_render_to(to, s.rest(), atoms, a.scale, a.d);
  return structure_fail(StructureError::invalid_data(
      fmt::format("{} output is not rendered in pieces", plan->format)));
}

// An error from plan_write is returned before the fall-back is considered, so a non-finite
// coordinate or a refused box does not lead to an mmCIF file.
StructResult<StructureWriteOutcome> structure_write_file(const StructureData& data,
                                                         const OutputSpec& spec,
                                                         const StructureWriteOptions& opts) {
  auto plan = plan_write(data, data.atoms, spec, opts);
  if (!plan) return structure_fail(std::move(plan.error()));
  const std::string& format = plan->format;
  const FormatRow* row = plan->row;
  const WriteArgs& args = plan->args;
  auto written = row->write(data, spec.path, args);
  if (written) {
    StructureWriteOutcome done{spec.path, format, false};
    done.names_cut = structure_names_cut(data, format, opts.hexadecimal_indices);
    // Comparing the function covers all the names of the LAMMPS row, lmp, lammps, lammps-data and
    // data, without listing them.
    if (row->write == write_lammps) {
      if (auto w = lammps_zero_masses_warning(data)) done.warnings.push_back(std::move(*w));
      if (auto w = lammps_virtual_sites_warning(data, args.scale))
        done.warnings.push_back(std::move(*w));
    }
    return done;
  }
  const StructureError& err = written.error();
  // The phrase "use mmcif" in the writer's message is what switches the fall-back on, so rewording
  // that message would silently turn it off. An error of another kind, such as a failed write, is
  // returned as it is.
  if (opts.mmcif_fallback && is_pdb_name(format) &&
      err.kind() == StructureError::Kind::InvalidData &&
      err.message().find("use mmcif") != std::string::npos) {
    auto path = write_mmcif_fallback(data, spec.path, args.scale, args.d);
    if (!path) return structure_fail(path.error());
    StructureWriteOutcome done{std::move(*path), "mmcif", true};
    std::string_view why = err.message();
    // The advice has been followed by now, so it is cut from the reason: "too many atoms; use
    // mmcif" becomes "too many atoms". The outcome carries the path that was really written, which
    // may be a numbered one.
    if (why.ends_with("; use mmcif")) why.remove_suffix(std::string_view("; use mmcif").size());
    done.fallback_reason = std::string(why);
    return done;
  }
  return structure_fail(err);
}

}  // namespace kelm::structure
