#pragma once
// The GROMACS [ moleculetype ] block of one CG molecule: atoms and, where
// present, bonds, angles and dihedrals, with Martini-like defaults.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::cg {

struct ItpAtom {
  std::string name;
  float charge = 0.0f;
};
struct ItpBond {
  std::uint64_t i = 0, j = 0;
  std::optional<float> length_nm, force;
};
struct ItpAngle {
  std::uint64_t i = 0, j = 0, k = 0;
  std::optional<float> angle_deg, force;
};
struct ItpDihedral {
  std::uint64_t i = 0, j = 0, k = 0, l = 0;
  std::optional<float> phase_deg, force;
  std::optional<std::uint64_t> multiplicity;
};

// ASCII letters, digits, '-' and '_', at most 16; "MOL" when none remain.
std::string cg_moleculetype_name(std::string_view name);

std::string build_write_molecule_itp(std::string_view molecule, const std::vector<ItpAtom>& atoms,
                                     const std::vector<ItpBond>& bonds,
                                     const std::vector<ItpAngle>& angles,
                                     const std::vector<ItpDihedral>& dihedrals);

}  // namespace kelm::cg
