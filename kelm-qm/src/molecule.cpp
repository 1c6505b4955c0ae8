// A request's molecule as atoms for an ORCA job: loading, the coordinate
// block and the provenance object.

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "adapter_util.hpp"
#include "kelm/common/unicode_text.hpp"
#include "kelm/structure/dispatch.hpp"
#include "sylo/core/ascii.hpp"
#include "sylo/core/compression.hpp"
#include "sylo/core/utf8.hpp"
#include "sylo/io/dcd.hpp"
#include "sylo/io/g96_traj.hpp"
#include "sylo/io/gro_traj.hpp"
#include "sylo/io/h5md.hpp"
#include "sylo/io/lammps_dump.hpp"
#include "sylo/io/netcdf.hpp"
#include "sylo/io/pdb_traj.hpp"
#include "sylo/io/tng.hpp"
#include "sylo/io/trr.hpp"
#include "sylo/io/xtc.hpp"
#include "sylo/io/xyz_traj.hpp"

namespace kelm::qm {

using kelm::common::JsonObject;

// The returned text is the refusal, so an empty optional means the source can be read. A source
// with no kind counts as "file", the one kind qm_load_molecule goes on to read.
std::optional<std::string> qm_molecule_source_kind_error(const JsonValue& source) {
  std::string kind = qm_get_string(source, "kind").value_or("file");
  if (kind == "file") return std::nullopt;
  return fmt::format("molecule source kind '{}' is not implemented for QM adapter execution", kind);
}

// Hands back a non-empty list of atoms with finite coordinates or an error text, so callers need
// not repeat those checks.
std::expected<std::vector<kelm::structure::StructureAtom>, std::string> qm_read_molecule_atoms(
    const std::string& path, const std::optional<std::string>& format) {
  kelm::structure::StructureReadOptions opts;
  opts.format = format;
  // Only data->atoms leaves this function, so no bond information from the file would reach a
  // caller.
  opts.ignore_conect = true;
  opts.non_standard_conect = true;
  auto data = kelm::structure::structure_read_file(path, opts);
  if (!data) {
    std::string why = kelm::structure::fmt_structure_error(data.error());
    // The reader's words name the file where they place the fault in it.
    if (why.find(path) == std::string::npos)
      why = fmt::format("{}: {}", sylo::core::capped_value(path), why);
    return std::unexpected(std::move(why));
  }
  // A coordinate no engine can place, or a file of no atoms, is no molecule.
  if (data->atoms.empty())
    return std::unexpected(fmt::format("{} holds no atoms", sylo::core::capped_value(path)));
  // The first bad value ends the scan. Atoms are numbered from one in the message: a NaN in
  // atoms[4].coords[2] is reported as the z coordinate of atom 5.
  for (std::size_t i = 0; i < data->atoms.size(); ++i)
    for (int k = 0; k < 3; ++k)
      if (const float v = data->atoms[i].coords[k]; !std::isfinite(v))
        return std::unexpected(fmt::format("{}: atom {} has the {} coordinate {}, not a number "
                                           "an engine can place",
                                           sylo::core::capped_value(path), i + 1, "xyz"[k], v));
  // The atoms are a member of the local result, which a plain return would copy; the move hands
  // over the whole list instead.
  return std::move(data->atoms);
}

namespace {

// Overload for openers that already return a heap reader. Ownership passes on with the pointer
// converted to the base type, so R has to derive from FrameSource.
template <class R>
std::unique_ptr<sylo::core::FrameSource> boxed(std::unique_ptr<R>&& r) {
  return std::move(r);
}
// Overload for openers that return the reader by value. R must deduce to a plain type, so callers
// pass an rvalue; an lvalue would make R a reference, which make_unique rejects.
template <class R>
std::unique_ptr<sylo::core::FrameSource> boxed(R&& r) {
  return std::make_unique<R>(std::move(r));
}

using Opened = std::expected<std::unique_ptr<sylo::core::FrameSource>, std::string>;

// Brings the differing reader types to one result type, with the reader's error flattened to text.
template <class R>
Opened opened(sylo::core::TrajResult<R>&& r) {
  if (!r) return std::unexpected(r.error().to_string());
  return boxed(std::move(*r));
}

// The trajectory reader of a format word (the structure format's, or the
// file's extension); none for a format only the structure readers take.
std::optional<Opened> open_frames(const std::string& word, const std::string& path) {
  namespace io = sylo::io;
  // Words are compared in lower case only; the caller lowers them first.
  if (word == "xtc") return opened(io::io_xtc_open(path));
  if (word == "trr") return opened(io::io_trr_open(path));
  if (word == "dcd") return opened(io::io_dcd_open(path, 1.0f));
  if (word == "nc" || word == "ncdf" || word == "netcdf") return opened(io::io_netcdf_open(path));
  if (word == "gro") return opened(io::io_gro_open(path));
  if (word == "g96") return opened(io::io_g96_open(path));
  if (word == "pdb" || word == "ent" || word == "pdbqt") return opened(io::io_pdb_traj_open(path));
  if (word == "xyz") return opened(io::io_xyz_traj_open(path));
  if (word == "h5md") return opened(io::io_h5md_open(path));
  if (word == "tng") return opened(io::io_tng_open(path));
  if (word == "lammpstrj" || word == "lammpsdump") return opened(io::io_lammps_dump_open(path));
  // An empty optional says that no trajectory reader takes the word, which is different from a
  // held error, where a reader was chosen and failed to open the file. Only the first lets the
  // caller fall back on the structure reader.
  return std::nullopt;
}

}  // namespace

std::expected<QmFrameCount, std::string> qm_count_source_frames(
    const std::string& path, const std::optional<std::string>& format) {
  // The word stays empty for a compressed file without a stated format, as well as for a path
  // without an extension. Both then go to the structure reader.
  std::string word;
  if (format) {
    word = sylo::core::ascii_lower(*format);
  } else if (!sylo::core::compression_of_file(path)) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // The dot must come after the last slash, or a directory name would supply the extension:
    // "runs.v2/mol" has none, while "runs.v2/MOL.PDB" gives "pdb".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
      word = sylo::core::ascii_lower(std::string_view(path).substr(dot + 1));
  }
  auto source = open_frames(word, path);
  if (!source) {
    auto atoms = qm_read_molecule_atoms(path, format);
    if (!atoms) return std::unexpected(std::move(atoms.error()));
    // A file read through the structure reader counts as exactly one frame.
    return QmFrameCount{atoms->size(), 1};
  }
  if (!*source) return std::unexpected(std::move(source->error()));
  // The three stars unwrap the optional, the expected and the unique_ptr. The reference is good
  // only while source lives.
  auto& reader = ***source;
  QmFrameCount n{reader.n_atoms(), 0};
  // Frames are skipped in blocks of 65536, and a short block marks the end. With 70000 frames the
  // calls yield 65536 and then 4464; with exactly 65536 a second call yields 0 and ends the loop.
  constexpr std::size_t kStep = std::size_t{1} << 16;
  for (;;) {
    auto k = reader.skip_frames(kStep);
    if (!k) return std::unexpected(k.error().to_string());
    n.frames += *k;
    if (*k < kStep) return n;
  }
}

// The source kind is checked before the path, so an unsupported kind is reported as such even when
// it carries no path.
std::expected<QmLoadedMolecule, std::string> qm_load_molecule(const JsonValue& spec) {
  const JsonValue& source = detail::member(spec, "source");
  if (auto e = qm_molecule_source_kind_error(source)) return std::unexpected(std::move(*e));
  auto path = qm_get_string(source, "path");
  if (!path) return std::unexpected(std::string("file molecule source requires path"));
  auto format = qm_get_string(source, "format");
  auto atoms = qm_read_molecule_atoms(*path, format);
  if (!atoms) return std::unexpected(std::move(atoms.error()));

  QmLoadedMolecule m;
  m.atoms = std::move(*atoms);
  // The unit is kept as a label for the provenance; the coordinates are not scaled here.
  m.units = qm_get_string(spec, "units").value_or("angstrom");
  m.source_path = path;
  m.source_format = format;
  m.charge = static_cast<std::int32_t>(qm_get_i64(spec, "charge").value_or(0));
  m.multiplicity = static_cast<std::uint32_t>(qm_get_u64(spec, "multiplicity").value_or(1));
  return m;
}

// Fixed notation with eight decimals, so 1.5 becomes "1.50000000". The largest float needs 39
// digits before the point, which with sign, point, decimals and terminator makes 50 bytes and fits
// the buffer.
std::string qm_format_coordinate(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.8f", static_cast<double>(v));
  return buf;
}

// Falls back on the atom name when the element is blank after trimming. The result is a view, so
// the atom has to outlive it.
std::string_view qm_atom_label(const kelm::structure::StructureAtom& a) {
  const std::string_view element = kelm::common::unicode_trim(a.element);
  return element.empty() ? kelm::common::unicode_trim(a.name) : element;
}

// Charge and multiplicity go on the opening line, then one line per atom, then a lone star with no
// newline after it. A neutral singlet helium at the origin opens with "* xyz 0 1" and has the line
// "He 0.00000000 0.00000000 0.00000000".
std::string qm_render_orca_xyz_block(const QmLoadedMolecule& m) {
  std::string out = fmt::format("* xyz {} {}\n", m.charge, m.multiplicity);
  for (const auto& a : m.atoms) {
    out += qm_atom_label(a);
    for (float c : a.coords) {
      out += ' ';
      out += qm_format_coordinate(c);
    }
    out += '\n';
  }
  out += '*';
  return out;
}

JsonValue qm_molecule_provenance(const QmLoadedMolecule& m) {
  // A missing path or format is written as null, so the object has the same four keys for every
  // molecule.
  auto opt = [](const std::optional<std::string>& s) { return s ? JsonValue(*s) : JsonValue(); };
  return JsonValue(JsonObject{{"atom_count", JsonValue(static_cast<std::uint64_t>(m.atoms.size()))},
                              {"source_format", opt(m.source_format)},
                              {"source_path", opt(m.source_path)},
                              {"units", JsonValue(m.units)}});
}

}  // namespace kelm::qm
