#pragma once
// The in-memory structure record that every structure format is read into and
// written from, and the error of the structure subsystem.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sylo/core/error.hpp"

namespace kelm::structure {

enum class RecordKind : std::uint8_t { ATOM = 0, HETATM = 1 };

// PDB-family per-atom extras.
struct PdbAtomExtras {
  std::optional<std::string> formal_charge;  // columns 79-80 as read; absent when blank
  std::optional<float> occupancy;
  std::optional<float> b_factor;
  std::optional<float> radius;  // Å (PQR)
  std::optional<char32_t> alt_loc;
  std::optional<char32_t> insertion_code;

  friend bool operator==(const PdbAtomExtras&, const PdbAtomExtras&) = default;
};

struct StructureAtom {
  std::array<float, 3> coords{};  // Å
  std::string name;
  std::string element;  // may be empty
  std::string resname = "MOL";
  std::int32_t resid = 1;
  char32_t chain = U'A';  // a space means no chain
  // The chain identifier whole where it has more than one character (its
  // first is `chain`): mmCIF writes it, the one-column formats say they cut it.
  std::string long_chain;
  std::string segid;
  float charge = 0.0f;  // e
  std::int32_t mol_id = 1;
  RecordKind record_kind = RecordKind::ATOM;
  std::optional<PdbAtomExtras> pdb;
  std::optional<float> mass;  // amu, where the file gives one (LAMMPS Masses)
  std::string type;  // force-field atom type as the file writes it; empty where it has none

  friend bool operator==(const StructureAtom&, const StructureAtom&) = default;
};

// Sets an atom's chain from an identifier of any length: its first
// character (`blank` for an empty one), and the whole where it has more.
void structure_atom_set_chain(StructureAtom& a, std::string_view chain, char32_t blank);
// The atom's chain identifier whole, as text.
std::string structure_atom_chain(const StructureAtom& a);

// Row-major; row 0 is box vector a, row 1 is b, row 2 is c (Å).
using BoxMatrix = std::array<std::array<float, 3>, 3>;
// The cell of box vectors, in double: lengths a, b, c (the vectors' unit)
// and angles alpha, beta, gamma in degrees (90 beside a vector of length 0).
std::array<double, 6> box_matrix_cell(const BoxMatrix& m);
using BondPair = std::pair<std::uint64_t, std::uint64_t>;

// A typed bonded term: its type (from 1) and its atoms (0-based; an angle
// uses the first three).
struct TypedTerm {
  std::int32_t type = 1;
  std::array<std::uint64_t, 4> atoms{};

  friend bool operator==(const TypedTerm&, const TypedTerm&) = default;
};

// A section that gives types their values ("Masses", "Pair Coeffs", "Bond
// Coeffs" ...): the style its header's comment names (empty without one)
// and, line by line, the type and the rest of the line as written.
struct TypeSection {
  std::string header;
  std::string style;
  std::vector<std::pair<std::int32_t, std::string>> lines;

  friend bool operator==(const TypeSection&, const TypeSection&) = default;
};

// The force-field typing of a LAMMPS data file beyond its atoms: numbered
// atom types, typed bonds (one type per entry of StructureData::bonds),
// angles, dihedrals and impropers, and the sections giving the types their
// masses and coefficients.
struct TypedTopology {
  enum Kind : std::size_t { kAtom = 0, kBond, kAngle, kDihedral, kImproper, kKinds };
  std::vector<std::int32_t> atom_type;  // per atom
  std::vector<std::int32_t> bond_type;  // per bond
  std::vector<TypedTerm> angles, dihedrals, impropers;
  // Types the file declares ("N atom types" ...); at least the ones used.
  std::array<std::int32_t, kKinds> type_counts{};
  std::vector<TypeSection> sections;

  friend bool operator==(const TypedTopology&, const TypedTopology&) = default;
};

struct StructureData {
  std::vector<StructureAtom> atoms;
  std::vector<BondPair> bonds;           // 0-based
  std::vector<std::uint64_t> ter_after;  // ascending, without repeats
  // Whether `bonds` are a list the format leaves partial: a PDB's CONECT
  // records name hetero groups, disulfides and links, not the bonds of its
  // standard residues.
  bool bonds_partial = false;
  std::optional<BoxMatrix> box_matrix;   // the box as read from a file
  std::array<float, 3> box{};            // edge lengths used when box_matrix is absent
  // Whether the atoms' charges are the file's (PQR, mol2, LAMMPS charge
  // styles) rather than the 0.0 of a format without charges.
  bool charges_given = false;
  // Whether the atoms' molecule ids are the components of `bonds`, where
  // the file's own ids were crossed by its bonds (LAMMPS data): a System
  // then takes its molecules by the one rule of bonds and sites.
  bool molecules_from_bonds = false;
  std::optional<TypedTopology> typed;  // LAMMPS types and bonded terms

  friend bool operator==(const StructureData&, const StructureData&) = default;
};

class StructureError {
 public:
  enum class Kind : std::uint8_t { Io, Parse, InvalidData };

  StructureError() = default;
  StructureError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  // For Io the detail is the operating system's description of the error.
  static StructureError io(std::string description) { return {Kind::Io, std::move(description)}; }
  static StructureError io_errno(int err);
  static StructureError parse(std::string msg) { return {Kind::Parse, std::move(msg)}; }
  static StructureError invalid_data(std::string msg) {
    return {Kind::InvalidData, std::move(msg)};
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return detail_; }
  std::string to_string() const;

  friend bool operator==(const StructureError&, const StructureError&) = default;

 private:
  Kind kind_ = Kind::Parse;
  std::string detail_;
};

template <typename T>
using StructResult = std::expected<T, StructureError>;

inline std::unexpected<StructureError> structure_fail(StructureError e) {
  return std::unexpected<StructureError>(std::move(e));
}

// "io error: ...", "parse error: ...", "invalid structure data: ...".
std::string fmt_structure_error(const StructureError& e);

// Io stays Io, Parse stays Parse; every other core kind becomes InvalidData
// carrying the core message without its prefix.
StructureError structure_error_from_core(const sylo::core::TrajError& e);
// An error met while reading the file at `path`, its detail placed at the
// file once: "<path>: <detail>", the kind kept (a core error mapped as above).
StructureError structure_error_in_file(std::string_view path, const StructureError& e);
StructureError structure_error_in_file(std::string_view path, const sylo::core::TrajError& e);

}  // namespace kelm::structure

template <>
struct fmt::formatter<kelm::structure::StructureError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const kelm::structure::StructureError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
