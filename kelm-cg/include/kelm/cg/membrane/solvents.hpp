#pragma once
// Built-in Martini 3 organic solvents (looked up by normalised key) and the
// bonds between consecutive beads of the multi-bead ones.

#include <optional>
#include <string_view>
#include <vector>

#include "kelm/cg/membrane/tail_codes.hpp"

namespace kelm::cg {

// Key of 2 to 19 upper-case letters and digits; none for any other text.
std::optional<CgMoleculeTemplate> solvent_name_table(std::string_view key);

// Every key of the table, in row order (for capability listings and tests).
std::vector<std::string_view> solvent_table_keys();

struct BondPreset {
  std::optional<float> length_nm;
  std::optional<float> force_constant;  // kJ mol^-1 nm^-2
  unsigned bead_i = 0;
  unsigned bead_j = 0;
};

// Bonds of a solvent residue code (exact, case-sensitive); empty when unknown.
std::vector<BondPreset> solvent_bond_presets(std::string_view name);

}  // namespace kelm::cg
