#pragma once
// Fixed-column fields of PDB and GRO text: cutting fields by byte columns,
// reading them as text, integers and numbers, the GRO box line and PDB
// CONECT records. Columns are 0-based byte offsets; a field [start, end) is
// cut only as far as the line reaches. Trimming removes Unicode white space.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sylo/core/error.hpp"

namespace sylo::core {

// Optional sign then decimal digits, nothing else, within the signed 32-bit range.
std::optional<std::int32_t> parse_i32_text(std::string_view text);
// Decimal number (optional sign, digits with an optional point, optional
// exponent) or inf / infinity / nan in any case, rounded to the nearest
// 32-bit float; no white space allowed.
std::optional<float> parse_f32_text(std::string_view text);
// The same value, with a fast path for plain fixed-point text.
std::optional<float> parse_f32_text_fast(std::string_view text);

// Plain fixed-point text in [p, e) (an optional sign, digits with at most
// one point, nothing else) whose digits a float holds exactly (at most
// 2^24) and that has at most 10 decimals: its value as parse_f32_text
// reads it. The double nearest the inverse power of ten, multiplied and
// rounded to float, gives the correctly rounded quotient for every such
// digit count and power (a check of all of them shows it), without a
// division's latency. False for any other text.
[[gnu::always_inline]] inline bool plain_decimal_f32(const char* p, const char* e, float& out) noexcept {
  static constexpr double kInversePow10[] = {1e0, 1e-1, 1e-2, 1e-3, 1e-4, 1e-5,
                                             1e-6, 1e-7, 1e-8, 1e-9, 1e-10};
  bool neg = false;
  if (p < e && (*p == '-' || *p == '+')) neg = *p++ == '-';
  std::uint64_t m = 0;
  int digits = 0, frac = 0;
  bool point = false;
  for (; p < e; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      if (++digits > 18) return false;
      m = m * 10 + static_cast<unsigned>(c - '0');
      frac += point;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (digits == 0 || m > (std::uint64_t{1} << 24) || frac > 10) return false;
  const float v = static_cast<float>(static_cast<double>(m) * kInversePow10[frac]);
  out = neg ? -v : v;
  return true;
}

// Trimmed field, or none when the line is shorter than start (or a column
// falls inside a multi-byte character).
std::optional<std::string_view> fixed_column_field(std::string_view line, std::size_t start,
                                                   std::size_t end);
// Trimmed field as new text; "line too short" when the line is shorter than start.
[[nodiscard]] TrajResult<std::string> fixed_column_text_strict(std::string_view line,
                                                               std::size_t start, std::size_t end);
[[nodiscard]] inline TrajResult<std::string> fixed_column_text(std::string_view line,
                                                               std::size_t start, std::size_t end) {
  return fixed_column_text_strict(line, start, end);
}
// Trimmed field as new text. A line shorter than start gives "missing {} field"
// when required, else the empty text.
[[nodiscard]] TrajResult<std::string> fixed_column_named_text(std::string_view line,
                                                              std::size_t start, std::size_t end,
                                                              std::string_view field,
                                                              bool required);
[[nodiscard]] inline TrajResult<std::string> parse_text_field(std::string_view line,
                                                              std::size_t start, std::size_t end,
                                                              std::string_view field,
                                                              bool required) {
  return fixed_column_named_text(line, start, end, field, required);
}
// Integer of the trimmed field; none when absent, blank or not an integer.
std::optional<std::int32_t> fixed_column_int(std::string_view line, std::size_t start,
                                             std::size_t end);

// The text is not trimmed here. None: "missing {} field"; not a number
// (empty included): "invalid {} '{}'".
[[nodiscard]] TrajResult<float> parse_required_f32_field(std::optional<std::string_view> text,
                                                         std::string_view field);
// Non-empty text that reads gives the integer. Required: none or empty gives
// "missing {} field", unreadable "invalid {} '{}'"; otherwise those give none.
[[nodiscard]] TrajResult<std::optional<std::int32_t>> parse_i32_field(
    std::optional<std::string_view> text, std::string_view field, bool required);
// Number of the trimmed text; none when absent, blank or not a number.
std::optional<float> parse_optional_f32_field(std::optional<std::string_view> text);

// The n-th character of the line counted in UTF-8 characters (its bytes), or
// none when the line is shorter.
std::optional<std::string_view> nth_char_of_line(std::string_view line, std::size_t n);

// Rows are the box vectors a, b, c, in the file's unit.
using GroBoxMatrix = std::array<std::array<float, 3>, 3>;
// Why the 3 or 9 values of a GRO box line (nm, in GRO order) make no cell
// (box_cell_fault: "<subject> edge lengths ... nm make no cell ..."); none
// for a cell, for zeros only (GROMACS's no box) and for another count.
std::optional<std::string> gro_box_fault(std::span<const float> nm,
                                         std::string_view subject = "GRO box");
// Whether the 3 or 9 values of a GRO box line have an open axis
// (box_open_axis): the readers read such a box as none, and tell it.
bool gro_box_open_axis(std::span<const float> nm);
// Three values give a diagonal box; nine stand in GRO order
// a(x) b(y) c(z) a(y) a(z) b(x) b(z) c(x) c(y). A blank line gives no box
// (a missing one is the caller's to tell); another count fails in strict
// mode and gives no box otherwise. Values that make no cell
// (gro_box_fault) fail in both modes, but for an open axis, which is given
// as it stands for the caller to tell.
[[nodiscard]] TrajResult<std::optional<GroBoxMatrix>> parse_gro_box_line(std::string_view line,
                                                                         bool strict);

// The numbers of a GRO box line whose %10.5f fields run together (a value
// wider than ten characters leaves no blank before it): each number is an
// optional sign, digits, a point and five decimals. None where the line does
// not read so. The readers fall back to it where blanks do not give 3 or 9
// numbers.
std::optional<std::vector<float>> split_gro_box_decimals(std::string_view line);

// The numbers of a GRO atom line, in the file's units: x, y, z and, when
// the line has six or more, vx, vy, vz. They follow the first 20 bytes
// (residue number and name, atom name and number; the whole line is read
// when it is shorter or byte 21 falls inside a character), separated by
// white space or, where fields touch, in columns as wide as the distance
// between the line's first two decimal points (GROMACS writes more decimals
// on request). A line of the white-space form (see gro_whitespace_form)
// holds them after its first three words instead. A position that is not
// finite is refused.
struct GroAtomNumbers {
  std::array<float, 6> values{};
  std::size_t count = 0;  // 3, or 6 with a velocity
};
[[nodiscard]] TrajResult<GroAtomNumbers> parse_gro_atom_numbers(std::string_view line,
                                                                bool whitespace_form = false);

// Whether an atom line, given with its line terminator, is of the
// white-space form: 20 to 43 bytes, too short for the fixed columns, read
// as residue number, residue name, atom name, x, y, z.
bool gro_whitespace_form(std::string_view line_with_terminator);

// The refusal of atom line `index` (0-based) of `count`, given with its line
// terminator, that is too short for its fields: under 20 bytes ("GRO atom
// line too short", or that it is blank), or of the white-space form with
// fewer than its six words. Both GRO readers refuse these lines alike.
std::optional<TrajError> gro_atom_line_refusal(std::string_view line_with_terminator,
                                               std::size_t index, std::size_t count);

// The refusal of a number field holding nan, inf or a value beyond the
// float range (in the unit it is handed out in): "<what> '<text>' is not a
// finite number".
TrajError value_not_finite(std::string_view what, std::string_view text);
// The same for a PDB or GRO coordinate: "<axis> coordinate '<text>' ...".
TrajError coordinate_not_finite(std::string_view axis, std::string_view text);

// Atom-index pairs (smaller, larger), sorted, without repeats. With fixed
// columns each line holds six serial fields at [6,11) ... [31,36); otherwise
// the tokens after the record name are read and unreadable ones skipped.
std::vector<std::pair<std::size_t, std::size_t>> parse_conect_bonds(
    std::span<const std::string> lines,
    const std::unordered_map<std::int32_t, std::size_t>& serial_to_index, bool fixed_columns);
std::vector<std::pair<std::size_t, std::size_t>> parse_conect_bonds(
    std::span<const std::string_view> lines,
    const std::unordered_map<std::int32_t, std::size_t>& serial_to_index, bool fixed_columns);

// CRYST1 values that stand for "no cell": the PDB archive's 1 x 1 x 1
// Angstrom placeholder with right angles (NMR and cryo-EM entries), or three
// zero lengths.
bool pdb_cryst1_means_no_cell(float a, float b, float c, float alpha, float beta, float gamma);

// An END record: columns 1-6 "END" and blanks (not ENDMDL, nor PDBQT's
// ENDROOT and ENDBRANCH). With ENDMDL and MODEL it closes a frame of atoms.
bool pdb_is_end_record(std::string_view line) noexcept;

// Alternate locations of PDB and mmCIF atoms. Every atom is kept once: at
// location A or none where it has one, otherwise at its first location in
// the file. Records name one atom when their names, residue names and
// residues (PDB: columns 13-16 trimmed, 18-21 and 22-27 (chain, residue
// number, insertion code)) match and they lie in the same model. Where the
// locations of one residue name different residues, the residue of the
// location kept for its first located atom stays and the other residue's
// located atoms are dropped; atoms without a location are always kept.
class PdbAltLocs {
 public:
  // Records the next PDB atom line; `model` tells models apart.
  void add(std::string_view line, std::size_t model = 0);
  // Records the next atom by its fields: `residue` names its residue within
  // a model (the caller's encoding of chain, number and insertion code),
  // `alt` its location, empty for none.
  void add(std::string_view name, std::string_view resname, std::string_view residue,
           std::string_view alt, std::size_t model = 0);
  // Whether some recorded atom has a location other than none or A.
  bool any_other() const noexcept { return any_other_; }
  // One flag per recorded atom, in order: 1 kept, 0 dropped.
  std::vector<std::uint8_t> keep() const;
  // How many recorded lines are kept.
  std::size_t kept() const;
  std::size_t size() const noexcept { return lines_.size(); }
  void clear() noexcept {
    lines_.clear();
    keys_.clear();
    any_other_ = false;
  }

 private:
  struct Line {
    std::size_t at;  // name, resname and residue in keys_, one after the other
    std::uint32_t name_len, resname_len, residue_len;
    std::size_t model;
    bool primary;  // location A or none
    bool located;  // a location
  };
  std::vector<Line> lines_;
  std::string keys_;
  bool any_other_ = false;
};

// Files joined with `cat`. The blocks of atoms that END, ENDMDL or MODEL
// close, until the first model has ended, are frames (VMD's multi-frame
// files) only where each repeats the first: the same count of atoms, each of
// the same name and residue name (columns 13-16 and 18-21 trimmed; chains,
// residue numbers and serials not compared). Otherwise they are one
// structure of all their atoms. Atoms that nothing closes at the end of the
// file are a frame, whole or cut short, where they repeat the first atoms of
// that structure, and one more block otherwise. Each atom counts once, as
// the alternate-location rule keeps it within its block.
class PdbJoinedBlocks {
 public:
  // The next ATOM or HETATM line of the open block.
  void add(std::string_view line);
  bool open_has_atoms() const noexcept { return n_open_ > 0; }
  // The open block is closed.
  void close();
  // Whether the blocks closed so far are frames; then the first block is
  // the structure, else all of them.
  bool frames() const noexcept { return !joined_; }
  // The blocks and atoms of the structure.
  std::size_t structure_blocks() const noexcept { return joined_ || blocks_ == 0 ? blocks_ : 1; }
  std::size_t structure_atoms() const noexcept {
    return joined_ ? first_.size() * repeats_ + rest_.size() : first_.size();
  }
  // At the end of the file: whether the open block is a frame of the
  // structure, whole or cut short, rather than one more block of it.
  bool open_is_frame() const;

 private:
  std::vector<std::string> kept_open() const;
  // name, a tab, residue name: of the first block, and of the blocks from
  // the first that does not repeat it on.
  std::vector<std::string> first_, rest_, open_;
  std::size_t repeats_ = 0;  // blocks equal to the first, itself included, before rest_
  // While the first block's keys stand for the open block's (open_ empty).
  bool matching_ = true;
  // The open block's lines: columns 18-27 of each, the locations given
  // (line, location), and whether one is other than A.
  std::size_t n_open_ = 0;
  std::string residues_;
  std::vector<std::pair<std::size_t, std::string>> located_;
  bool other_ = false;
  std::size_t blocks_ = 0;
  bool joined_ = false;
};

}  // namespace sylo::core
