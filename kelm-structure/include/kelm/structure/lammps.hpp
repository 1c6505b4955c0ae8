#pragma once
// LAMMPS data files: atoms in the full, atomic, charge or molecular style,
// their masses, names and elements from the Masses section (its comments
// and masses), bonds and the simulation box.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/structure/structure.hpp"

namespace kelm::structure {

// One parsed line of the Atoms section.
struct LammpsAtomLine {
  std::int32_t id = 0;
  std::int32_t mol = 1;
  std::int32_t atom_type = 1;
  float charge = 0.0f;
  float x = 0.0f, y = 0.0f, z = 0.0f;

  friend bool operator==(const LammpsAtomLine&, const LammpsAtomLine&) = default;
};

// Parsers of one Atoms line by style; `tokens` are the line's white-space
// tokens without its comment.
[[nodiscard]] StructResult<LammpsAtomLine> lammps_parse_atom_full(
    std::span<const std::string_view> tokens);
StructResult<LammpsAtomLine> lammps_parse_atom_atomic(std::span<const std::string_view> tokens);
[[nodiscard]] StructResult<LammpsAtomLine> lammps_parse_atom_charge(
    std::span<const std::string_view> tokens);
StructResult<LammpsAtomLine> lammps_parse_atom_molecular(std::span<const std::string_view> tokens);

// The atoms, bonds and box, and the typing: atom types, typed bonds, angles,
// dihedrals and impropers, and the Masses and coefficient sections with
// the styles their headers' comments name. A file of types below 1, or of
// more than kLammpsMaxTypes of a kind, has no typing.
[[nodiscard]] StructResult<StructureData> structure_read_lammps_data(const std::string& path);
// Atom style "full" and a box from `box` widened by d, or a tilted or turned
// `box_matrix` in LAMMPS's restricted triclinic form (tilts within half an
// edge, reduced by lattice vectors; the atoms turned with the cell where it
// is not in that frame); coordinates and box multiplied by scale. A structure whose typing gives every atom a type is
// written by it: its types, masses and sections, its bonds by type, its
// angles, dihedrals and impropers. Otherwise one atom type per distinct
// element and mass (the atom's own, else its element's standard weight),
// and the bonds of one type. TIP4P's M site (without element or mass, in a
// water residue) is then left out with its bonds, and its water written as
// LAMMPS's TIP4P pair styles read one: O then H, H ids, the O-H bonds and
// H-O-H angle, the oxygen in an atom type of its own carrying the M site's
// charge, a molecule id of its own. Refused: TIP5P's lone pairs, which no
// pair style places; a charged site without such a water; any other atom
// without a mass, no atoms, a box with a side of no length.
[[nodiscard]] StructResult<void> structure_write_lammps_data(const StructureData& structure,
                                                             const std::string& path, float scale,
                                                             float d);
// What the writer says of the water sites it leaves out of `structure`
// (their count and names; the types and the qdist, the O-M distance in the
// file's unit, the TIP4P pair styles are given), when it leaves any out.
std::optional<std::string> lammps_virtual_sites_warning(const StructureData& structure,
                                                        float scale = 1.0f);
// What the writer says of the atom types it gives an element's weight where
// their atom's mass is 0 (each type, its atom and the weight written), when
// it does so; the water sites it leaves out are not among them.
std::optional<std::string> lammps_zero_masses_warning(const StructureData& structure);

inline constexpr std::int32_t kLammpsMaxTypes = 1'000'000;

// Whether a header names a section the typing keeps ("Masses", "Pair
// Coeffs", "PairIJ Coeffs", "Bond Coeffs", "Angle Coeffs", ... and the
// class2 cross-term sections).
bool lammps_type_section_known(std::string_view header);

// Typings of several templates in one numbering, template k's types after
// those of the templates before it. `merged` holds the type counts and the
// sections (no atoms or terms); `offsets[k]`, what template k's types gain.
// A coefficient section is kept when every template with types of its kind
// gives it (PairIJ only from one template, whose pairs no other template's
// form); Masses are kept wherever given.
struct LammpsTypeMerge {
  TypedTopology merged;
  std::vector<std::array<std::int32_t, TypedTopology::kKinds>> offsets;
};
// Nothing when they cannot share one file: a template without a typing, a
// section whose styles differ between templates, or too many types.
[[nodiscard]] std::optional<LammpsTypeMerge> lammps_merge_typings(
    std::span<const TypedTopology* const> typings);
// Appends a template's atom types and, when `bonded`, its bond types and
// terms, with types offset and term atoms moved by `atom_offset`.
void lammps_append_typing(TypedTopology& out, const TypedTopology& tmpl,
                          const std::array<std::int32_t, TypedTopology::kKinds>& type_offset,
                          std::uint64_t atom_offset, bool bonded);

}  // namespace kelm::structure
