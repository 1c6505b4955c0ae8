#pragma once
// Helpers shared by the structure readers and writers (most of them by the
// PDB family).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/structure/amber.hpp"
#include "kelm/structure/compact.hpp"
#include "kelm/structure/formats.hpp"
#include "kelm/structure/structure.hpp"
#include "kelm/structure/text.hpp"
#include "sylo/io/frame_checks.hpp"

namespace kelm::structure {

// What a file of a format no structure reader takes holds, and the way to
// read it ("a trajectory, which holds no topology: ..."); empty where the
// name tells nothing more.
std::string_view structure_not_read_hint(std::string_view key);

// The atoms a writer walks: a structure's own, or a compact structure's at
// a frame's positions.
class AtomRange {
 public:
  AtomRange(const std::vector<StructureAtom>& atoms) noexcept  // NOLINT: implicit
      : direct_(atoms.data()), n_(atoms.size()) {}
  AtomRange(const CompactAtoms& compact) noexcept  // NOLINT: implicit
      : compact_(&compact), n_(compact.size()) {}
  std::size_t size() const noexcept { return n_; }
  const StructureAtom& operator[](std::size_t i) const {
    return compact_ ? (*compact_)[i] : direct_[i];
  }
  // An atom's position and residue number, without making the atom.
  std::array<float, 3> coords(std::size_t i) const {
    return compact_ ? compact_->coords(i) : direct_[i].coords;
  }
  std::int32_t resid(std::size_t i) const {
    return compact_ ? compact_->resid(i) : direct_[i].resid;
  }
  std::int32_t mol_id(std::size_t i) const {
    return compact_ ? compact_->mol_id(i) : direct_[i].mol_id;
  }
  std::string_view resname(std::size_t i) const {
    return compact_ ? compact_->resname(i) : std::string_view(direct_[i].resname);
  }

 private:
  const StructureAtom* direct_ = nullptr;
  const CompactAtoms* compact_ = nullptr;
  std::size_t n_ = 0;
};

// Where a writer puts its text: gathered whole (no spill), or handed on
// in pieces of about 1 MiB.
struct TextOut {
  static constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::string text;
  const TextSpill* spill = nullptr;

  // Hands the text on once it passes a piece (called at a line's end).
  StructResult<void> due() { return spill && text.size() >= kPiece ? flush() : StructResult<void>{}; }
  StructResult<void> flush() {
    if (!spill || text.empty()) return {};
    auto ok = (*spill)(text);
    text.clear();
    return ok;
  }
};

// CRYST1 record from the output box vectors, lengths scaled.
void write_cryst1(std::string& out, const StructureData& data, float scale, float d);
// Invalid data when a length of that record is one `form` does not hold.
std::optional<StructureError> cryst1_refusal(const StructureData& data, float scale, float d,
                                             const sylo::io::ValueForm& form);

// What the PDB columns cannot hold of the structure, as the PDB writer
// refuses it (the message ends in "use mmcif"); nothing when it fits.
std::optional<StructureError> pdb_check(const StructureData& data, const PdbWriteOptions& o);
std::optional<StructureError> pdb_check(const StructureData& data, AtomRange atoms,
                                        const PdbWriteOptions& o);
// The ATOM/HETATM records, with a TER record after each entry of
// `ter_after`; CONECT records of the bonds.
void pdb_append_atoms(std::string& out, const StructureData& data, const PdbWriteOptions& o);
void pdb_append_conect(std::string& out, const StructureData& data, bool hex);
// The whole PDB text of `data` with `atoms` in place of its own.
[[nodiscard]] StructResult<void> pdb_render_to(TextOut& to, const StructureData& data,
                                               AtomRange atoms, const PdbWriteOptions& o);
// The whole GRO text likewise.
[[nodiscard]] StructResult<void> gro_render_to(TextOut& to, const StructureData& data,
                                               AtomRange atoms, float scale, float d);

// What each writer keeps of a residue or atom name: its first characters,
// as many as its columns hold. PDB and PQR trim the name first; GRO and
// Gromos96 give it five columns as it stands.
inline std::string_view pdb_name_kept(std::string_view name) noexcept {
  return first_bytes_whole(ws_trim(name), 4);
}
// A PDB atom name as written: kept so, in the case it is given (AMBER's
// Na+ and Cl- are names of their own to tleap).
inline std::string pdb_atom_name_written(std::string_view name) {
  return std::string(pdb_name_kept(name));
}
inline std::string_view gromacs_name_kept(std::string_view name) noexcept {
  return first_bytes_whole(name, 5);
}
// A PDB record's columns 18-21: a residue name of four or more characters
// fills all four (CHARMM and NAMD residue names), a shorter one is
// right-aligned in 18-20.
std::string pdb_resname_columns(std::string_view resname);

// The whole text of an mmCIF file.
std::string render_mmcif(const StructureData& data, float scale, float box_sides_fix);
// What the mmCIF writer refuses to write: a value that is not a finite
// number (coordinates, box, occupancies, B-factors).
std::optional<StructureError> mmcif_values_refusal(const StructureData& data);
// Everything the mmCIF writer refuses, in its order: those values, a box
// that is no cell, and values the scale takes past a float.
std::optional<StructureError> mmcif_write_refusal(const StructureData& data, float scale,
                                                  float box_sides_fix);

// Invalid data "atom <i> <axis> coordinate <v> is not a finite number" (or
// "box value <v> …") for the first NaN or infinite coordinate or box value:
// no writer puts one into a file.
std::optional<StructureError> structure_values_refusal(const StructureData& data);
std::optional<StructureError> structure_values_refusal(const StructureData& data,
                                                       AtomRange atoms);
// The same for the values as written: each coordinate and, with `box`, the
// box's vectors (widened by d) and their lengths times the output scale must
// stay finite 32-bit floats, or no text the file holds stands for them.
std::optional<StructureError> structure_scaled_refusal(const StructureData& data, float scale,
                                                       float d, bool box = true);

// The element a writer gives atom i: its own, else the one its name spells
// (the readers' name rule, in its residue), else the empty text.
std::string written_element(const std::vector<StructureAtom>& atoms, std::size_t i);

// The residue number the five columns of a GRO or Gromos96 atom line hold:
// as it is from -9999 to 99999, a larger one wrapped as GROMACS writes it.
inline std::int64_t gromacs_resid_column(std::int32_t resid) {
  return resid > 99999 ? resid % 100000 : resid;
}
// Invalid data naming the format, the field, the atom and the range for the
// first residue number below -9999, which those columns cannot hold.
std::optional<StructureError> gromacs_resid_refusal(const StructureData& data,
                                                    std::string_view format);
std::optional<StructureError> gromacs_resid_refusal(AtomRange atoms, std::string_view format);

inline bool ascii_alnum(char32_t c) noexcept {
  return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

// An atom's insertion code when it has one that is not blank.
std::optional<char32_t> insertion_code_of(const StructureAtom& a);

// Whether a PQR file writes chains: some atom has one (not a space).
bool pqr_chains_written(const StructureData& data) noexcept;
// The insertion codes a PQR line keeps after the residue number: letters.
inline bool pqr_code_kept(char32_t c) noexcept {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

// Invalid data "<format> charge <v> of atom <i> is not a finite number" for
// the first NaN or infinite charge, for the writers that write charges.
std::optional<StructureError> structure_charges_refusal(const StructureData& data,
                                                        std::string_view format);

// Invalid data for the first atom coordinate, times `scale` in 32-bit
// arithmetic as the writers multiply, that its form does not hold: x by
// `x`, y and z by `yz` (the I/O library's forms name format and range).
std::optional<StructureError> structure_coordinates_refusal(const StructureData& data,
                                                            const sylo::io::ValueForm& x,
                                                            const sylo::io::ValueForm& yz,
                                                            float scale);
std::optional<StructureError> structure_coordinates_refusal(AtomRange atoms,
                                                            const sylo::io::ValueForm& x,
                                                            const sylo::io::ValueForm& yz,
                                                            float scale);

// Whether the structure has a box to write: a box matrix or edge lengths
// other than all zeros.
bool structure_box_given(const StructureData& data) noexcept;

// The refusal of the box a writer gives the file when it is no cell (an
// edge of no length or a negative one, or vectors singular or left-handed):
// the box given (box_matrix, else `box`), named as given, then `box`
// widened by d. No box (all zeros) passes.
std::optional<StructureError> structure_cell_refusal(const StructureData& data, float d);

// The box of a cell a structure file gives as lengths a, b, c (Å) and
// angles alpha, beta, gamma (degrees), `subject` naming it ("CRYST1 cell"):
// none for no cell (lengths all zero, or the 1 1 1 90 90 90 placeholder);
// none, with a read notice naming `path` and the cell, for an open axis
// (lengths finite and not negative, some zero); else a along x and b in
// the xy plane, or the refusal of a cell the one cell test takes for none.
StructResult<std::optional<BoxMatrix>> structure_cell_box(const float (&v)[6],
                                                          std::string_view path,
                                                          std::string_view subject);

// Counts of atoms whose occupancy, B-factor or radius was not finite and so
// read as its default; notice() tells `path`'s once, naming each field.
// Tells (read_notice) what a prmtop's text leaves to the defaults that its
// reader would otherwise take in silence: residues without RESIDUE_LABEL
// (`t` as read).
void prmtop_tell_defaults(std::string_view text, std::string_view path, const PrmtopTopology& t);

struct DefaultedValues {
  std::size_t occupancy = 0, b_factor = 0, radius = 0, negative_radius = 0;
  void notice(std::string_view path) const;
};

// A PDB file's atom lines as parsed, its cell (the first CRYST1) and
// whether any line gives a charge; the read's notices are told. The one
// read behind structure_read_pdb and the System route, which builds its
// columns from the lines without atom records between.
struct PdbFileRead {
  ParsedPdb parsed;
  std::optional<BoxMatrix> box_matrix;
  bool charges_given = false;
};
[[nodiscard]] StructResult<PdbFileRead> structure_read_pdb_lines(const std::string& path,
                                                                 const PdbReadOptions& opts);

// A value refusal of the I/O library as the structure writers report it.
inline StructureError structure_refusal(const sylo::core::TrajError& e) {
  return StructureError::invalid_data(e.message());
}

// Reads the file at `path` and parses its text with `parse`; what the parse
// refuses names the file, as the read's own failures do.
template <typename Parse>
auto read_then_parse(const std::string& path, Parse&& parse)
    -> decltype(parse(std::string_view())) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return structure_fail(bytes.error());
  auto parsed = parse(std::string_view(*bytes));
  if (!parsed) return structure_fail(structure_error_in_file(path, parsed.error()));
  return parsed;
}

namespace detail {

inline bool starts_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(0, p.size()) == p;
}

// Remainder into 0..modulus-1: the residue number a fixed-width column holds.
inline std::int64_t wrap(std::int64_t v, std::int64_t modulus) {
  std::int64_t r = v % modulus;
  return r < 0 ? r + modulus : r;
}

inline StructureError parse_err(std::string m) { return StructureError::parse(std::move(m)); }

}  // namespace detail

// The residue number the four columns of a PDB line hold: above 9999 its
// last four digits, as readers expect; hexadecimal columns hold it whole.
inline std::int64_t pdb_resid_column(std::int32_t resid, bool hex) {
  return !hex && resid > 9999 ? detail::wrap(resid, 10000) : resid;
}

}  // namespace kelm::structure
