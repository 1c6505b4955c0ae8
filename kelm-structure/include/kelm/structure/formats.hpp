#pragma once
// Readers and writers of the individual structure formats. Paths are used as
// given; writers replace the target only once the whole file is written.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/structure/structure.hpp"
#include "kelm/structure/text.hpp"

namespace kelm::structure {

// ---------------------------------------------------------------- PDB / PDBQT

struct PdbReadOptions {
  bool read_conect = true;            // turn CONECT records into bonds
  bool conect_fixed_columns = false;  // CONECT serials from five-column fields
  bool record_ter = true;             // chain terminator at each TER
  bool require_fields = false;        // bad serial, name, resname, resid is an error
  bool first_model_only = false;      // stop at the second MODEL or the first ENDMDL after a MODEL
  bool pdbqt_types = false;           // elements from the AutoDock type in columns 78-79
};

// PDBQT: no CONECT or TER, lenient fields, first model, AutoDock types.
constexpr PdbReadOptions pdbqt_read_options() noexcept {
  return {false, false, false, false, true, true};
}

// A text of a few fixed columns held in place, without a heap string: a
// PDB field spans at most four columns (bytes), an element symbol three
// letters. Longer texts keep their first bytes that fit.
class ColumnText {
 public:
  static constexpr std::size_t kCapacity = 7;
  ColumnText() noexcept = default;
  ColumnText(std::string_view t) noexcept { assign(t); }  // NOLINT: a text as any other
  ColumnText(const char* t) noexcept : ColumnText(std::string_view(t)) {}
  ColumnText& operator=(std::string_view t) noexcept { return assign(t); }
  ColumnText& operator=(const char* t) noexcept { return assign(t); }
  ColumnText& operator=(const std::string& t) noexcept { return assign(t); }
  ColumnText& assign(std::string_view t) noexcept {
    std::memset(bytes_, 0, sizeof bytes_);
    size_ = static_cast<unsigned char>(std::min(t.size(), kCapacity));
    if (size_ != 0) std::memcpy(bytes_, t.data(), size_);
    return *this;
  }
  void clear() noexcept { assign({}); }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  const char* data() const noexcept { return bytes_; }
  std::string_view view() const noexcept { return {bytes_, size_}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  operator std::string() const { return std::string(view()); }   // NOLINT
  friend bool operator==(const ColumnText& a, const ColumnText& b) noexcept {
    return std::memcmp(&a, &b, sizeof(ColumnText)) == 0;  // zero past the text
  }
  friend bool operator==(const ColumnText& a, std::string_view b) noexcept {
    return a.view() == b;
  }
  friend bool operator==(const ColumnText& a, const char* b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend bool operator==(const ColumnText& a, const std::string& b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend std::string operator+(const ColumnText& a, const ColumnText& b) {
    std::string out(a.view());
    out += b.view();
    return out;
  }
  friend std::ostream& operator<<(std::ostream& os, const ColumnText& t) { return os << t.view(); }

 private:
  char bytes_[kCapacity] = {};
  unsigned char size_ = 0;
};

struct PdbAtomLine {
  ColumnText name;
  ColumnText resname;
  ColumnText element;  // possibly empty
  ColumnText segid;
  ColumnText formal_charge;  // possibly empty
  char32_t chain = U' ';
  char32_t alt_loc = U' ';
  char32_t insertion_code = U' ';
  std::int32_t serial = 0;
  std::int32_t resid = 0;
  float x = 0, y = 0, z = 0;
  float occupancy = 1.0f;
  float b_factor = 0.0f;
  bool hetatm = false;
  std::optional<float> partial_charge;  // PDBQT columns 71-76
  // Occupancy or B-factor given but not finite, read as its default.
  bool occupancy_not_finite = false, b_factor_not_finite = false;
};

struct ParsedPdb {
  std::vector<PdbAtomLine> atoms;
  std::vector<std::pair<std::size_t, std::size_t>> bonds;
  std::vector<std::size_t> ter_after;
  std::vector<std::string> notices;  // what the reading told, for the file's reader to pass on
};

// Parses PDB text; errors are core errors (io or parse).
[[nodiscard]] sylo::core::TrajResult<ParsedPdb> structure_parse_pdb(std::string_view text,
                                                                    const PdbReadOptions& opts);
[[nodiscard]] StructResult<StructureData> structure_read_pdb(const std::string& path,
                                                             const PdbReadOptions& opts);
StructureAtom structure_atom_from_pdb_line(PdbAtomLine line);

struct PdbWriteOptions {
  float scale = 1.0f;
  bool add_box_sides = false;  // write CRYST1
  float box_sides_fix = 0.0f;  // Å added to each `box` length
  bool write_conect = false;
  bool hexadecimal_indices = false;
  bool strict = false;  // "pdb-strict" width checks
};

[[nodiscard]] StructResult<void> structure_write_pdb(const StructureData& data,
                                                     const std::string& path,
                                                     const PdbWriteOptions& opts);
// The text structure_write_pdb writes, or its refusal; nothing is written.
[[nodiscard]] StructResult<std::string> structure_render_pdb(const StructureData& data,
                                                             const PdbWriteOptions& opts);
// Appends one CONECT line: the atom's serial and up to four partner serials.
void pdb_write_conect_line(std::string& out, std::uint64_t serial,
                           std::span<const std::uint64_t> partners, bool hex);

// ---------------------------------------------------------------- mmCIF / PDBx

[[nodiscard]] StructResult<void> structure_write_mmcif(const StructureData& data,
                                                       const std::string& path, float scale,
                                                       float box_sides_fix);
[[nodiscard]] StructResult<StructureData> structure_read_mmcif(const std::string& path);

// ---------------------------------------------------------------- PQR

[[nodiscard]] StructResult<StructureData> structure_read_pqr(const std::string& path);
StructResult<void> structure_write_pqr(const StructureData& data, const std::string& path,
                                       float scale, bool add_box_sides, float box_sides_fix);
[[nodiscard]] StructResult<std::int32_t> pqr_parse_resid(std::string_view token);
// A residue-number token, with the insertion code that may follow the
// number ("36A"); a token that reads otherwise fails as pqr_parse_resid does.
using PqrResidue = ResidueNumber;
[[nodiscard]] StructResult<PqrResidue> pqr_parse_residue(std::string_view token);
StructResult<std::int32_t> pqr_parse_serial(std::string_view token);

// ---------------------------------------------------------------- XYZ / Tinker XYZ

[[nodiscard]] StructResult<StructureData> structure_read_xyz(const std::string& path);
StructResult<StructureData> structure_read_tinker_xyz(const std::string& path);
[[nodiscard]] StructResult<void> structure_write_xyz(const StructureData& data,
                                                     const std::string& path, float scale);

// ---------------------------------------------------------------- MDTraj HDF5

// The topology an MDTraj .h5 trajectory carries (names, residues, segment
// ids, chains, elements, bonds) at its first frame's positions.
[[nodiscard]] StructResult<StructureData> structure_read_mdtraj_h5(const std::string& path);

// ---------------------------------------------------------------- mol2

[[nodiscard]] StructResult<StructureData> structure_read_mol2(const std::string& path);
// The first molecule of mol2 text; errors do not name a file.
[[nodiscard]] StructResult<StructureData> structure_parse_mol2(std::string_view text);
// A structure with a box writes its CRYSIN record, `box` widened by
// box_sides_fix where the structure has no box_matrix.
StructResult<void> structure_write_mol2(const StructureData& data, const std::string& path,
                                        float scale, float box_sides_fix = 0.0f);

// ---------------------------------------------------------------- GRO

struct GroAtom {
  std::string resname;
  std::string name;
  std::string element;  // possibly empty
  std::int32_t resid = 1;
  float x = 0, y = 0, z = 0;  // nm
  static constexpr float place_to_angstrom = 10.0f;  // for the rules that measure in Å
  // GRO has no chains: one for all, as the residue rules compare them.
  static constexpr char32_t chain = U'A';
};

struct GroStructure {
  std::vector<GroAtom> atoms;
  std::optional<BoxMatrix> box_matrix;  // nm
  bool box_blank = false;                // a box line of white space only
};

// Strict: short atom lines, a missing box line and a box line with a wrong
// count of numbers are errors; lenient mode skips them. A blank box line
// gives no box in both.
[[nodiscard]] sylo::core::TrajResult<GroStructure> structure_parse_gro(std::string_view text,
                                                                       bool strict);
StructResult<StructureData> structure_read_gro(const std::string& path, bool strict);
// A GRO file's atoms as parsed and its box in Å (a box with an open axis
// dropped, each notice given), the file's text freed once parsed: what a
// reader projects without making records of the atoms.
struct GroFile {
  std::vector<GroAtom> atoms;
  std::optional<BoxMatrix> box_matrix;  // Å
};
[[nodiscard]] StructResult<GroFile> structure_read_gro_atoms(const std::string& path, bool strict);
// The element a GRO atom reads as: X for a name without a letter.
[[nodiscard]] std::string_view gro_atom_element(const GroAtom& atom) noexcept;
StructureAtom structure_atom_from_gro_line(GroAtom atom);
[[nodiscard]] StructResult<void> structure_write_gro(const StructureData& data,
                                                     const std::string& path, float scale, float d);
// The text structure_write_gro writes, or its refusal; nothing is written.
[[nodiscard]] StructResult<std::string> structure_render_gro(const StructureData& data,
                                                             float scale, float d);
// The first 15 columns of each atom line the GRO writer gives the atoms
// (residue number, residue name, atom name), atom after atom, for a writer
// of frames on them; refused as the writer refuses a residue number.
[[nodiscard]] StructResult<std::string> structure_gro_name_columns(const StructureData& data);

// ---------------------------------------------------------------- Gromos96

[[nodiscard]] StructResult<StructureData> structure_read_gromos96(const std::string& path);
StructResult<void> structure_write_gromos96(const StructureData& data, const std::string& path,
                                            float scale, float d);
void gromos96_write_box_block(std::string& out, const StructureData& data, float scale, float d);

// ---------------------------------------------------------------- CHARMM crd

// CHARMM coordinates, normal or extended; a file that holds an AMBER restart
// (AMBER's traditional .crd) reads as one, with the topology when given, and
// an AMBER mdcrd trajectory is refused naming how to convert it.
[[nodiscard]] StructResult<StructureData> structure_read_charmm_crd(
    const std::string& path, const std::optional<std::string>& prmtop_path = std::nullopt);
// Whether the text of a .crd is an AMBER restart, as the reader tells it.
bool crd_text_is_amber_restart(std::string_view text);
StructResult<void> structure_write_charmm_crd(const StructureData& data, const std::string& path,
                                              float scale);
// Trimmed text cut to at most 8 bytes, never inside a character.
std::string crd_text_field(std::string_view text);

// ---------------------------------------------------------------- CHARMM/NAMD/X-PLOR PSF

// A topology without coordinates: per atom the segment id, residue id (with
// the insertion code of a residue field such as 1H), residue name, name,
// charge and mass, the element from the atom type (or name) and the mass,
// and the bonds. The standard, EXT, X-PLOR/NAMD and CHEQ/DRUDE layouts.
[[nodiscard]] StructResult<StructureData> structure_read_psf(const std::string& path);

// ---------------------------------------------------------------- shared by writers

// Output box of the GRO and Gromos96 writers (Å, before scaling): a nearly
// orthorhombic box_matrix or `box` widened by d, else box_matrix unchanged.
BoxMatrix output_box_gromacs(const StructureData& data, float d);
// Box vectors of the PDB, PQR and mmCIF writers (Å, before scaling).
BoxMatrix output_box_vectors(const StructureData& data, float d);

}  // namespace kelm::structure
