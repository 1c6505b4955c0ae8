#pragma once
// LAMMPS data files: atoms in the full, atomic, charge or molecular style,
// their masses, names and elements from the Masses section (its comments
// and masses), bonds and the simulation box.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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

[[nodiscard]] StructResult<StructureData> structure_read_lammps_data(const std::string& path);
// Atom style "full", one atom type per distinct element and mass (the
// atom's own, else its element's standard weight, else 1.0), the bonds,
// and a box from `box` widened by d; coordinates and box multiplied by
// scale.
[[nodiscard]] StructResult<void> structure_write_lammps_data(const StructureData& structure,
                                                             const std::string& path, float scale,
                                                             float d);

}  // namespace kelm::structure
