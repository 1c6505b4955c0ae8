// Telling a file's format by its first bytes.

#include "kelm/structure/content.hpp"

#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kelm/structure/text.hpp"
#include "sylo/core/file_read.hpp"
#include "sylo/io/amber_traj.hpp"

namespace kelm::structure {

namespace {

constexpr std::size_t kSniffHeadBytes = 4096;

std::uint32_t sniff_be32(std::string_view s, std::size_t at) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data() + at);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) |
         u[3];
}
std::uint32_t sniff_le32(std::string_view s, std::size_t at) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data() + at);
  return (std::uint32_t{u[3]} << 24) | (std::uint32_t{u[2]} << 16) | (std::uint32_t{u[1]} << 8) |
         u[0];
}

// Magic numbers of the binary formats; Binary for any other binary head.
std::optional<FileContent> sniff_binary_content(std::string_view h) {
  if (h.size() >= 4 && h.starts_with("CDF") && (h[3] == '\x01' || h[3] == '\x02' || h[3] == '\x05'))
    return FileContent::Netcdf;
  if (h.starts_with("\x89HDF\r\n\x1a\n")) return FileContent::Hdf5;
  if (h.size() >= 12) {
    // DCD: the first Fortran record (84 bytes) opens with "CORD", after a
    // 4- or 8-byte length marker of either byte order.
    if ((sniff_le32(h, 0) == 84 || sniff_be32(h, 0) == 84) && h.substr(4, 4) == "CORD") return FileContent::Dcd;
    if ((sniff_le32(h, 0) == 84 || sniff_be32(h, 4) == 84) && h.substr(8, 4) == "CORD") return FileContent::Dcd;
  }
  if (h.size() >= 4) {
    // XDR (big-endian) magic numbers of GROMACS's files.
    switch (sniff_be32(h, 0)) {
      case 1995:
        return FileContent::Xtc;
      case 1993:
        return FileContent::Trr;
      case 171817:
        return FileContent::Cpt;
      default:
        break;
    }
  }
  // TNG opens with its general-information block: a header of two 64-bit
  // sizes, the block id 0, a 16-byte MD5 hash, then the block's name.
  if (h.size() >= 53 && h.substr(16, 8) == std::string_view("\0\0\0\0\0\0\0\0", 8) &&
      h.substr(40, 13) == std::string_view("GENERAL INFO\0", 13))
    return FileContent::Tng;
  if (h.find('\0') != std::string_view::npos || utf8_valid_prefix(h) + 4 < h.size())
    return FileContent::Binary;
  return std::nullopt;
}

// The first lines of a text head, "\r" removed; the last may be cut.
std::array<std::string_view, 4> sniff_first_lines(std::string_view h) {
  std::array<std::string_view, 4> out{};
  for (auto& l : out) {
    if (h.empty()) break;
    std::size_t nl = h.find('\n');
    l = h.substr(0, nl);
    if (l.ends_with('\r')) l.remove_suffix(1);
    h = nl == std::string_view::npos ? std::string_view() : h.substr(nl + 1);
  }
  return out;
}

bool sniff_all_numbers(std::string_view line, std::size_t lo, std::size_t hi) {
  std::size_t n = 0;
  WhitespaceSplitter s(line);
  while (auto t = s.next()) {
    if (++n > hi || !parse_f32(*t)) return false;
  }
  return n >= lo;
}

// A row of `lo` to `hi` integers in 6-column fields, as the prmtop layout
// before %FLAG sections writes its pointers (six digits fill a field, so
// tokens may touch).
bool sniff_six_column_integers(std::string_view line, std::size_t lo, std::size_t hi) {
  while (!line.empty() && ws_len_at(line, line.size() - 1) == 1) line.remove_suffix(1);
  std::size_t fields = 0;
  for (; !line.empty(); ++fields) {
    const std::string_view field = first_chars(line, 6);
    line.remove_prefix(field.size());
    if (fields >= hi || !parse_i32(ws_trim(field))) return false;
  }
  return fields >= lo;
}

// How many 8-column numbers a line holds; 0 where a field is no number.
std::size_t sniff_mdcrd_fields(std::string_view line) {
  while (!line.empty() && ws_len_at(line, line.size() - 1) == 1) line.remove_suffix(1);
  std::size_t fields = 0;
  for (; !line.empty(); ++fields) {
    const std::string_view field = first_chars(line, 8);
    line.remove_prefix(field.size());
    if (!parse_f32(ws_trim(field))) return 0;
  }
  return fields;
}

// An mdcrd row: 8-column numbers, at least three of them.
bool sniff_mdcrd_row(std::string_view line) { return sniff_mdcrd_fields(line) >= 3; }

// A line of 8-column numbers, at least one (an mdcrd frame's last line
// may hold one or two).
bool sniff_mdcrd_values(std::string_view line) { return sniff_mdcrd_fields(line) >= 1; }

bool sniff_amber_count_line(std::string_view line) {
  Tokens<3> count(line);
  return (count.count == 1 || count.count == 2) && parse_count(count[0]) &&
         (count.count == 1 || parse_f32(count[1]));
}

// An AMBER restart or mdcrd opens with a free-text title, which may read as
// another format's first line (REST, *, PSF, %FLAG, @<TRIPOS>): the count
// line and the numbers after the title decide, every whole line of the head
// after them holding numbers only.
std::optional<FileContent> sniff_titled_amber(std::string_view h) {
  std::size_t nl = h.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  h.remove_prefix(nl + 1);  // the title
  // The whole lines of the rest of the head ("\r" removed).
  const auto next_line = [&](std::string_view& l) {
    nl = h.find('\n');
    if (nl == std::string_view::npos) return false;
    l = h.substr(0, nl);
    if (l.ends_with('\r')) l.remove_suffix(1);
    h.remove_prefix(nl + 1);
    return true;
  };
  std::string_view second, l;
  if (!next_line(second)) return std::nullopt;
  if (sniff_amber_count_line(second)) {
    // Numbers follow the count line at once (a GRO of blank atom lines
    // has a title and a count too).
    std::size_t rows = 0;
    while (next_line(l)) {
      if (ws_trim(l).empty()) {
        if (rows == 0) return std::nullopt;
        continue;
      }
      if (!sniff_all_numbers(l, 1, 6)) return std::nullopt;
      ++rows;
    }
    return rows > 0 ? std::optional(FileContent::AmberRestart) : std::nullopt;
  }
  const auto remd = [](std::string_view line) { return Tokens<1>(line)[0] == "REMD"; };
  if (!remd(second) && !sniff_mdcrd_row(second)) return std::nullopt;
  while (next_line(l))
    if (!ws_trim(l).empty() && !remd(l) && !sniff_mdcrd_values(l)) return std::nullopt;
  return FileContent::Mdcrd;
}

FileContent sniff_text_content(std::string_view h) {
  if (auto amber = sniff_titled_amber(h)) return *amber;
  // The first line that is not blank tells the sectioned and titled formats.
  std::string_view first;
  std::size_t first_at = 0;
  for (std::size_t at = 0; at < h.size();) {
    std::size_t nl = h.find('\n', at);
    std::string_view l = ws_trim(h.substr(at, nl == std::string_view::npos ? h.npos : nl - at));
    if (!l.empty()) {
      first = l;
      first_at = at;
      break;
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  if (first.empty()) return FileContent::Text;
  if (first.starts_with("%VERSION") || first.starts_with("%FLAG"))
    return h.find("%FLAG ATOMIC_COORDS_LIST") != std::string_view::npos
               ? FileContent::AmoebaRestart
               : FileContent::Prmtop;
  Tokens<2> head(first);
  if (head[0] == "PSF") return FileContent::Psf;
  if (head[0] == "REST") return FileContent::CharmmRestart;
  if (first.front() == '*') return FileContent::CharmmCrd;
  // mol2: "@<TRIPOS>" records, after "#" comment lines.
  for (std::size_t at = first_at; at < h.size();) {
    std::size_t nl = h.find('\n', at);
    std::string_view l = ws_trim(h.substr(at, nl == std::string_view::npos ? h.npos : nl - at));
    if (l.starts_with("@<TRIPOS>")) return FileContent::Mol2;
    if (!l.empty() && l.front() != '#') break;
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  // Title-led AMBER files, told by their second line.
  const auto lines = sniff_first_lines(h);
  const std::string_view second = lines[1], third = lines[2];
  // Before %FLAG sections: a title and thirty pointers, twelve a line.
  if (sniff_six_column_integers(second, 12, 12) && sniff_six_column_integers(third, 12, 12) &&
      sniff_six_column_integers(lines[3], 6, 12))
    return FileContent::OldPrmtop;
  // (A head that ends after its count line may be a restart of no atoms;
  // a blank line after the count, as a GRO of blank atom lines has, is none.)
  const std::size_t first_nl = h.find('\n');
  const std::size_t second_nl =
      first_nl == std::string_view::npos ? first_nl : h.find('\n', first_nl + 1);
  const bool has_third = second_nl != std::string_view::npos && second_nl + 1 < h.size();
  if (sniff_amber_count_line(second) && (has_third ? sniff_all_numbers(third, 1, 6) : true))
    return FileContent::AmberRestart;
  if (Tokens<1>(second)[0] == "REMD" || sniff_mdcrd_row(second)) return FileContent::Mdcrd;
  return FileContent::Text;
}

}  // namespace

FileContent structure_content_of(std::string_view head) noexcept {
  head = head.substr(0, kSniffHeadBytes);
  if (head.empty()) return FileContent::Empty;
  if (auto b = sniff_binary_content(head)) return *b;
  return sniff_text_content(head);
}

std::optional<std::string_view> structure_text_format_of(std::string_view head) {
  head = head.substr(0, kSniffHeadBytes);
  std::vector<std::string> lines;  // the first 8, trimmed, for the other text formats
  bool first = true;
  for (std::size_t at = 0; at < head.size();) {
    const std::size_t nl = head.find('\n', at);
    std::string_view l = head.substr(at, nl == std::string_view::npos ? head.npos : nl - at);
    if (l.ends_with('\r')) l.remove_suffix(1);
    const std::string_view t = ws_trim(l);
    if (first && !t.empty() && t.front() != '#') {
      if (t.starts_with("data_")) return "cif";
      for (std::string_view r : {"HEADER", "CRYST1", "REMARK", "MODEL "})
        if (l.starts_with(r)) return "pdb";
      first = false;
    }
    if (l.starts_with("ATOM  ") || l.starts_with("HETATM")) return "pdb";
    if (lines.size() < 8) lines.emplace_back(t);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  // Formats told by their first lines' layout (PDB and mmCIF by the rules
  // above; mol2, topologies and CHARMM coordinates are contents of their own).
  const std::string_view shown = sylo::io::io_text_format_shown(lines);
  for (std::string_view k : {"g96", "gro", "xyz", "txyz", "lammps"})
    if (shown == k) return k;
  return std::nullopt;
}

std::optional<std::string_view> structure_file_text_format(const std::string& path) {
  auto file = sylo::core::open_regular_file(path);
  if (!file) return std::nullopt;
  std::array<char, kSniffHeadBytes> buf{};
  const ssize_t got = ::pread(file->fd(), buf.data(), buf.size(), 0);
  if (got <= 0) return std::nullopt;
  return structure_text_format_of(std::string_view(buf.data(), static_cast<std::size_t>(got)));
}

FileContent structure_file_content(const std::string& path) {
  auto file = sylo::core::open_regular_file(path);
  if (!file) return FileContent::Unreadable;
  std::array<char, kSniffHeadBytes> buf{};
  const ssize_t got = ::pread(file->fd(), buf.data(), buf.size(), 0);
  if (got < 0) return FileContent::Unreadable;
  return structure_content_of(std::string_view(buf.data(), static_cast<std::size_t>(got)));
}

std::string_view file_content_description(FileContent c) noexcept {
  switch (c) {
    case FileContent::Unreadable:
      return "a file that cannot be read";
    case FileContent::Empty:
      return "an empty file";
    case FileContent::Text:
      return "text of no format its first lines tell";
    case FileContent::Binary:
      return "binary data of no format its first bytes tell";
    case FileContent::Netcdf:
      return "a NetCDF file (an AMBER NetCDF trajectory or restart)";
    case FileContent::Hdf5:
      return "an HDF5 file (H5MD, MDTraj's HDF5 or NetCDF-4)";
    case FileContent::Xtc:
      return "an XTC trajectory";
    case FileContent::Trr:
      return "a TRR trajectory";
    case FileContent::Dcd:
      return "a DCD trajectory";
    case FileContent::Tng:
      return "a TNG trajectory";
    case FileContent::Cpt:
      return "a GROMACS checkpoint";
    case FileContent::Prmtop:
      return "an AMBER topology (prmtop)";
    case FileContent::OldPrmtop:
      return "an AMBER topology in the layout before %FLAG sections";
    case FileContent::Psf:
      return "a PSF topology";
    case FileContent::CharmmCrd:
      return "CHARMM coordinates";
    case FileContent::CharmmRestart:
      return "a CHARMM restart";
    case FileContent::AmberRestart:
      return "an AMBER restart";
    case FileContent::AmoebaRestart:
      return "an AMOEBA restart";
    case FileContent::Mdcrd:
      return "an AMBER mdcrd trajectory";
    case FileContent::Mol2:
      return "a mol2 file";
  }
  return "a file";
}

bool file_content_is_trajectory(FileContent c) noexcept {
  switch (c) {
    case FileContent::Netcdf:
    case FileContent::Xtc:
    case FileContent::Trr:
    case FileContent::Dcd:
    case FileContent::Tng:
    case FileContent::Cpt:
    case FileContent::AmberRestart:
    case FileContent::Mdcrd:
      return true;
    default:
      return false;
  }
}

std::string_view file_content_restart_hint(FileContent c) noexcept {
  if (c == FileContent::AmoebaRestart)
    return "an AMOEBA restart (%FLAG ATOMIC_COORDS_LIST sections), which is not read: ParmEd "
           "reads it (parmed.load_file(path) gives its coordinates, velocities and box); write "
           "them as an AMBER restart (parmed.amber.Rst7) and read that";
  if (c == FileContent::CharmmRestart)
    return "a CHARMM restart, which is not read: ParmEd reads it "
           "(parmed.charmm.CharmmRstFile(path) gives its coordinates and velocities); write them "
           "as an AMBER restart (parmed.amber.Rst7) and read that";
  return {};
}

std::string_view structure_content_restart_hint_of(const std::string& path) {
  return file_content_restart_hint(structure_file_content(path));
}

std::string file_content_unnamed_hint(FileContent c, bool has_extension,
                                      std::string_view text_formats,
                                      std::string_view binary_formats) {
  switch (c) {
    case FileContent::Unreadable:
      return fmt::format("{}, and no file is there to tell its format by its content: give format=",
                         has_extension ? "no reader takes that name"
                                       : "no extension names its format");
    case FileContent::Empty:
      return "it is empty";
    case FileContent::Binary:
      return fmt::format(
          "it holds binary data whose first bytes name no format: if it is one of {}, give "
          "format=",
          binary_formats);
    default:
      return fmt::format(
          "it holds text whose first lines name no format: if it is one of {}, give format=",
          text_formats);
  }
}

}  // namespace kelm::structure
