#pragma once
// Text services shared by the structure readers and writers: whole-file
// reading with line cursors, Unicode white-space tokens, number parsing from
// views, fixed-column fields, fixed-decimal formatting, element guessing
// from atom names and atomic whole-file writes.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/structure/coarse_grained.hpp"
#include "kelm/structure/structure.hpp"
#include "sylo/core/element_guess.hpp"
#include "sylo/core/output_path.hpp"
#include "sylo/core/ascii.hpp"
#include "sylo/core/residue_bonds.hpp"
#include "sylo/core/residue_names.hpp"
#include "sylo/core/utf8.hpp"
#include "sylo/core/water_sites.hpp"

namespace kelm::structure {

// ---------------------------------------------------------------- files

// Whole file as bytes; open and read failures are Io errors.
[[nodiscard]] StructResult<std::string> read_file_bytes(const std::string& path);

// Byte offset of the first byte that does not belong to valid UTF-8, or
// text.size() when all of it is valid.
using sylo::core::utf8_valid_prefix;

// The Io error of a line that is not valid UTF-8.
StructureError invalid_utf8_error();

// Hands out the lines of a text. A line ends at LF; without `keep_terminator`
// the LF and one CR before it are removed. A line holding invalid UTF-8 is
// an Io error, reported when that line is reached.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text, bool keep_terminator = false) noexcept
      : text_(text), bad_(utf8_valid_prefix(text)), keep_(keep_terminator) {}

  // Next line; none at the end of the text.
  [[nodiscard]] StructResult<std::optional<std::string_view>> next();
  bool at_end() const noexcept { return pos_ >= text_.size(); }
  std::size_t remaining_bytes() const noexcept { return text_.size() - pos_; }
  // 1-based number of the last line handed out (or refused); 0 before the first.
  std::size_t line_number() const noexcept { return lines_; }

 private:
  std::string_view text_;
  std::size_t bad_;
  std::size_t pos_ = 0;
  std::size_t lines_ = 0;
  bool keep_;
};

// An error met on the cursor's last line, naming it: "line N: <detail>".
StructureError at_line(const LineCursor& cur, StructureError e);
// The refusal of a coordinate field that reads as a number but not a finite
// one (nan, inf), on the cursor's last line: "line N: <axis> coordinate
// '<text>' is not a finite number"; none for a finite value.
std::optional<StructureError> nonfinite_coordinate(const LineCursor& cur, int axis, float value,
                                                   std::string_view text);
// The same for any number field, named by `what`: "line N: <what> '<text>'
// is not a finite number". `value` is the field as handed out (a value in
// nm is tested times 10).
std::optional<StructureError> nonfinite_value(const LineCursor& cur, std::string_view what,
                                              float value, std::string_view text);

// Every line of a file (terminators removed); Io error for a failed read or
// a line that is not valid UTF-8.
[[nodiscard]] StructResult<std::vector<std::string>> read_text_lines(const std::string& path);

// Writes `content` to a fresh temporary file in the target's directory and
// renames it over `path`, so a failure never leaves a partial file there;
// published as every writer publishes (sylo::core::StagedPath): a link
// written through (or, for an output folder's artifacts, replaced), the
// mode kept, the data synced first.
[[nodiscard]] StructResult<void> write_file_atomic(
    const std::string& path, std::string_view content,
    sylo::core::LinkAtPath links = sylo::core::LinkAtPath::WriteThrough);

// A file written in pieces, through a fresh temporary file beside `path`
// that commit() renames over it; dropped (the temporary removed) when not
// committed, so a failure never leaves a partial file at `path`.
class AtomicFileStream {
 public:
  [[nodiscard]] static StructResult<AtomicFileStream> open(
      const std::string& path, sylo::core::LinkAtPath links = sylo::core::LinkAtPath::WriteThrough);
  AtomicFileStream(AtomicFileStream&& o) noexcept;
  AtomicFileStream& operator=(AtomicFileStream&& o) noexcept;
  AtomicFileStream(const AtomicFileStream&) = delete;
  AtomicFileStream& operator=(const AtomicFileStream&) = delete;
  ~AtomicFileStream();

  [[nodiscard]] StructResult<void> write(std::string_view bytes);
  StructResult<void> commit();
  std::uint64_t bytes_written() const noexcept { return written_; }

 private:
  AtomicFileStream() = default;
  std::string path_;
  std::unique_ptr<sylo::core::StagedPath> stage_;
  std::uint64_t written_ = 0;
};

// As write_file_atomic, but never replaces an existing file: fails with
// EEXIST (as an Io error) when `path` already exists.
[[nodiscard]] StructResult<void> write_file_atomic_noreplace(const std::string& path,
                                                             std::string_view content);

// ---------------------------------------------------------------- white space

std::string_view ws_trim(std::string_view text) noexcept;
// Byte length of the white-space character at pos, 0 when there is none.
std::size_t ws_len_at(std::string_view text, std::size_t pos) noexcept;
bool is_blank(std::string_view text) noexcept;

// Splits at runs of Unicode white space; tokens are never empty.
class WhitespaceSplitter {
 public:
  explicit WhitespaceSplitter(std::string_view text) noexcept : text_(text) {}
  std::optional<std::string_view> next() noexcept;

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

inline std::optional<std::string_view> split_whitespace_next(WhitespaceSplitter& s) noexcept {
  return s.next();
}
std::vector<std::string_view> collect_whitespace_tokens(std::string_view text);

// Up to N tokens of a line without allocating; `count` is the full token
// count and `last` the final token.
template <std::size_t N>
struct Tokens {
  std::array<std::string_view, N> tok{};
  std::size_t count = 0;
  std::string_view last;

  explicit Tokens(std::string_view text) noexcept {
    WhitespaceSplitter s(text);
    while (auto t = s.next()) {
      if (count < N) tok[count] = *t;
      last = *t;
      ++count;
    }
  }
  std::string_view operator[](std::size_t i) const noexcept { return tok[i]; }
};

// ---------------------------------------------------------------- numbers

// Optional "+" and ASCII digits, within range.
std::optional<std::uint64_t> parse_count(std::string_view text) noexcept;
// Optional "+" or "-" and ASCII digits, within the signed 32-bit range.
std::optional<std::int32_t> parse_i32(std::string_view text) noexcept;
// The same within the signed 64-bit range.
std::optional<std::int64_t> parse_i64(std::string_view text) noexcept;
// A residue number as text: a signed 32-bit decimal integer, or one with
// a letter after it, its insertion code ("36A" as pdb2pqr and CHARMM write).
struct ResidueNumber {
  std::int32_t number = 0;
  std::optional<char32_t> insertion_code;
};
std::optional<ResidueNumber> parse_residue_number(std::string_view text) noexcept;
// Upper-case hexadecimal digits only (the form our PDB writer produces).
std::optional<std::int32_t> parse_hex_i32(std::string_view text) noexcept;
// Decimal float with optional sign, fraction and e/E exponent, or inf,
// infinity, nan in any case; rounded to the nearest 32-bit float.
std::optional<float> parse_f32(std::string_view text) noexcept;

// ---------------------------------------------------------------- fixed columns

// Outcome of cutting [start, end) from a line.
enum class FieldState : std::uint8_t { Absent, Present, Split };
struct Field {
  FieldState state = FieldState::Absent;
  std::string_view text;  // trimmed; valid when Present
  bool present() const noexcept { return state == FieldState::Present; }
};

// Absent when the line is shorter than start; Split when a boundary falls
// inside a multi-byte character.
Field fixed_column_field(std::string_view line, std::size_t start, std::size_t end) noexcept;

// The n-th character (0-based, counted in characters) or none.
std::optional<char32_t> nth_char_of_line(std::string_view line, std::size_t n) noexcept;

// ---------------------------------------------------------------- characters

void append_utf8(std::string& out, char32_t c);
std::string utf8_of(char32_t c);
// First character of a text (U+FFFD for an invalid start), none when empty.
std::optional<char32_t> first_char(std::string_view text) noexcept;
std::size_t char_count(std::string_view text) noexcept;
// The longest prefix of at most n characters.
std::string_view first_chars(std::string_view text, std::size_t n) noexcept;
// The longest prefix of at most n bytes that does not split a character.
std::string_view first_bytes_whole(std::string_view text, std::size_t n) noexcept;

// ---------------------------------------------------------------- output

enum class Align : std::uint8_t { Left, Right };

// Text padded with blanks to at least `width` characters.
void put_text(std::string& out, std::string_view text, std::size_t width, Align align);
// The same, padded to `width` bytes: a fixed-column field, whose columns are
// bytes (a character of UTF-8 takes up to four). `text` fits the width.
void put_column(std::string& out, std::string_view text, std::size_t width, Align align);
// Fixed notation with `decimals` decimals (exact value, ties to even; a
// negative value rounding to zero keeps its sign; NaN, inf, -inf), padded
// to at least `width` characters.
void put_fixed(std::string& out, float value, int decimals, std::size_t width = 0,
               Align align = Align::Right);
std::string fixed_text(float value, int decimals);
// Decimal integer padded to at least `width`.
void put_int(std::string& out, std::int64_t value, std::size_t width = 0,
             Align align = Align::Right);
// Shortest decimal text that reads back to the same 32-bit value, without
// exponent notation.
std::string shortest_decimal(float value);

// ---------------------------------------------------------------- elements

using NamePlacement = sylo::core::NamePlacement;

// Element of an atom from its name, when no element column names one:
// sylo::core::guess_element's (the one guesser every reader, the implied
// bonds and surface typing share). None without a letter; the empty text
// for a site's name (MW, EP, LP, a water's OM); "X" for a name no table
// knows, which weighs 0 but is no site.
std::optional<std::string> guess_element_from_atom_name(
    std::string_view name, std::string_view resname, bool alone_in_residue,
    NamePlacement placement = NamePlacement::Unknown);
// Whether a text holds an ASCII letter.
bool has_ascii_letter(std::string_view text) noexcept;

// What an element column (PDB columns 77-78, a PQR's after the radius) says:
// the element it names; the empty text, no element, for X (an unknown atom)
// and for EP and LP (extra points and lone pairs); or none where the atom
// name must decide.
std::optional<std::string> element_of_column(std::string_view text);

// A residue of a protein or a nucleic acid (ALA, HSD, DA, RU5 ...): its
// atoms are never lone ions, and its united atoms are not guessed.
bool polymer_residue_name(std::string_view resname);
// A residue named as water by the common force fields and engines (SOL,
// HOH, WAT, TIP3, TIP4P, SPCE ...), in any case.
bool water_residue_name(std::string_view resname);

// Element named by a type column: PDBQT's AutoDock type (`pdbqt`) or a mol2
// atom type (a Tripos SYBYL type only); the empty text, no element, for a
// mol2 type X;
// none when the type does not name one and the atom name must decide.
std::optional<std::string> element_from_type_column(std::string_view type, bool pdbqt);

// Whether atom i is alone in its residue, residues taken as runs of
// consecutive atoms sharing resid, resname and chain.
template <typename Atom>
bool alone_in_residue(const std::vector<Atom>& atoms, std::size_t i) {
  auto same_residue = [&](std::size_t a, std::size_t b) {
    return atoms[a].resid == atoms[b].resid && atoms[a].chain == atoms[b].chain &&
           atoms[a].resname == atoms[b].resname;
  };
  return (i == 0 || !same_residue(i - 1, i)) && (i + 1 >= atoms.size() || !same_residue(i, i + 1));
}

// The end of the residue that starts at atom `begin` (of the first `n`):
// the run of atoms that share resid, chain and resname.
template <typename Atom>
std::size_t residue_run_end(const std::vector<Atom>& atoms, std::size_t begin, std::size_t n) {
  std::size_t end = begin + 1;
  while (end < n && atoms[end].resid == atoms[begin].resid &&
         atoms[end].chain == atoms[begin].chain && atoms[end].resname == atoms[begin].resname)
    ++end;
  return end;
}

// The beads of coarse-grained residues (CoarseGrainedResidues) among the
// atoms flagged in `from_name` read no element: their names spell none.
template <typename Atom>
void clear_coarse_grained_elements(std::vector<Atom>& atoms,
                                   std::span<const std::uint8_t> from_name) {
  CoarseGrainedResidues cg;
  const std::size_t n = std::min(atoms.size(), from_name.size());
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  std::vector<std::string_view> names;
  for (std::size_t begin = 0; begin < n;) {
    const std::size_t end = residue_run_end(atoms, begin, n);
    names.clear();
    bool guessed = false;
    for (std::size_t i = begin; i < end; ++i) guessed = guessed || from_name[i];
    if (guessed && cg.known(atoms[begin].resname)) {
      for (std::size_t i = begin; i < end; ++i) names.push_back(atoms[i].name);
      cg.add(atoms[begin].resname, names);
      runs.emplace_back(begin, end);
    }
    begin = end;
  }
  const std::vector<std::uint8_t> yes = cg.verdicts();
  for (std::size_t r = 0; r < runs.size(); ++r)
    if (yes[r])
      for (std::size_t i = runs[r].first; i < runs[r].second; ++i)
        if (from_name[i]) atoms[i].element.clear();
}

// The extra sites of a water model (sylo::core::water_extra_sites: one O,
// two H and a site besides, in any order, its residue's name whatever it
// is) among the atoms flagged in `from_name` read no element, so weigh 0:
// TIP4P's VS1 is no vanadium, as its MW is none.
template <typename Atom>
void clear_water_site_elements(std::vector<Atom>& atoms, std::span<const std::uint8_t> from_name) {
  const std::size_t n = std::min(atoms.size(), from_name.size());
  std::vector<std::string_view> elements;
  for (std::size_t begin = 0; begin < n;) {
    const std::size_t end = residue_run_end(atoms, begin, n);
    if (end - begin >= 4 && end - begin <= 5) {
      elements.clear();
      for (std::size_t i = begin; i < end; ++i) elements.push_back(atoms[i].element);
      for (std::size_t k : sylo::core::water_extra_sites(elements))
        if (from_name[begin + k]) atoms[begin + k].element.clear();
    }
    begin = end;
  }
}

// Where an atom lies in Å, for the readers' atom types that hold it (a
// type whose places are in other units says how to scale them); none for
// those that do not.
template <typename Atom>
std::optional<std::array<float, 3>> atom_place(const Atom& a) {
  if constexpr (requires { a.coords[2]; })
    return std::array<float, 3>{a.coords[0], a.coords[1], a.coords[2]};
  else if constexpr (requires { Atom::place_to_angstrom; a.x + a.y + a.z; })
    return std::array<float, 3>{a.x * Atom::place_to_angstrom, a.y * Atom::place_to_angstrom,
                                a.z * Atom::place_to_angstrom};
  else if constexpr (requires { a.x + a.y + a.z; })
    return std::array<float, 3>{a.x, a.y, a.z};
  else
    return std::nullopt;
}

// The Drude particles of a polarisable force field (CHARMM's: D and the
// name of the atom that carries it, DCA beside CA, DOG1 beside OG1, or
// beside that atom under another force field's name: DOT1 beside O, DOT2
// beside OXT, DOH2 beside a water's O) among the atoms flagged in
// `from_name` read no element, so weigh 0: DN is no deuterium where its
// residue holds an N and it sits on it (within sylo::core::kDrudeReach,
// where the atoms have places; a deuterium lies a bond away); D1 and DA of
// a deuterated ligand stay deuterium.
template <typename Atom>
void clear_drude_elements(std::vector<Atom>& atoms, std::span<const std::uint8_t> from_name) {
  const std::size_t n = std::min(atoms.size(), from_name.size());
  for (std::size_t begin = 0; begin < n;) {
    const std::size_t end = residue_run_end(atoms, begin, n);
    const std::string_view resname = atoms[begin].resname;
    const auto heavy = [&](std::size_t j) {
      const std::string_view e = atoms[j].element;
      return !e.empty() && e != "H" && e != "D" && e != sylo::core::kUnknownElement;
    };
    for (std::size_t i = begin; i < end; ++i) {
      if (!from_name[i]) continue;
      const auto host = sylo::core::drude_host_name(atoms[i].name);
      if (!host) continue;
      // The host's own name first; the table's other names only where none.
      std::size_t at = end;
      for (std::size_t j = begin; j < end && at == end; ++j)
        if (j != i && heavy(j) && sylo::core::ascii_iequals(*host, ws_trim(atoms[j].name))) at = j;
      for (std::size_t j = begin; j < end && at == end; ++j)
        if (j != i && heavy(j) && sylo::core::residue_names_one_atom(resname, *host, atoms[j].name))
          at = j;
      if (at == end) continue;
      const auto p = atom_place(atoms[i]), q = atom_place(atoms[at]);
      if (p && q) {
        double d2 = 0.0;
        for (int k = 0; k < 3; ++k) d2 += double((*p)[k] - (*q)[k]) * double((*p)[k] - (*q)[k]);
        if (!(d2 <= sylo::core::kDrudeReach * sylo::core::kDrudeReach)) continue;
      }
      atoms[i].element.clear();
    }
    begin = end;
  }
}

// Fills `element` of the atoms flagged in `from_name` from their names, with
// residues as alone_in_residue takes them: a flag of 1 + a NamePlacement
// gives the name's placement. Atoms whose name has no letter get `fallback`;
// the beads of coarse-grained residues, a water model's extra sites and
// Drude particles none. The guesses of names lately
// seen are kept, as files repeat them molecule after molecule.
template <typename Atom>
void assign_elements_from_names(std::vector<Atom>& atoms, std::span<const std::uint8_t> from_name,
                                std::string_view fallback) {
  struct Guess {
    std::string name, resname, element;
    std::uint8_t flag = 0;  // 0: empty slot
    bool alone = false;
  };
  std::array<Guess, 256> kept;  // the slot is a hash's top 8 bits
  const std::size_t n = atoms.size();
  for (std::size_t i = 0; i < n && i < from_name.size(); ++i) {
    if (!from_name[i]) continue;
    const bool alone = alone_in_residue(atoms, i);
    const std::string_view name = atoms[i].name, resname = atoms[i].resname;
    // Every byte of both names picks the slot: a water's OW and MW would
    // take turns in one slot if a few did.
    std::uint32_t h = 2166136261u ^ alone;
    for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    h = (h ^ 0xFFu) * 16777619u;
    for (char c : resname) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    Guess& g = kept[(h * 2654435769u) >> 24];
    if (g.flag != from_name[i] || g.alone != alone || g.name != name || g.resname != resname) {
      const auto placement = static_cast<NamePlacement>(from_name[i] - 1);
      auto e = guess_element_from_atom_name(name, resname, alone, placement);
      g = Guess{std::string(name), std::string(resname), e ? std::move(*e) : std::string(fallback),
                from_name[i], alone};
    }
    atoms[i].element = g.element;
  }
  clear_coarse_grained_elements(atoms, from_name);
  clear_water_site_elements(atoms, from_name);
  clear_drude_elements(atoms, from_name);
}

}  // namespace kelm::structure
