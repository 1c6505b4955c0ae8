#pragma once
// Text of the files a simulation engine needs for a mapped CG molecule: the
// system topology (.top) and the molecule include topology (.itp) of a
// SMILES or repeat-unit model.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/cg/base/messages.hpp"
#include "kelm/cg/params/itp_sections.hpp"

namespace kelm::cg {

// ASCII digits and letters upper-cased, "-" and "_" as "_", the rest
// dropped, at most 12 kept; "MOL" when nothing is kept.
std::string cg_itp_molecule_name(std::string_view name);

std::string cg_write_martini_top(std::string_view molecule, std::string_view itp_file,
                                 std::span<const std::string> forcefield_includes);

struct SmilesItpModel {
  std::vector<std::string> bead_types;
  std::vector<std::int64_t> bead_charges;  // may be shorter than the bead list
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bonds;
};

struct ItpOptions {
  ExclusionSettings exclusions;
  bool dihedrals = false;
};

// Angles and dihedrals are those of `stats`; a class plan, when given,
// writes every bonded section instead.
std::string cg_write_smiles_itp(std::string_view molecule, const SmilesItpModel& model,
                                const BondedReferenceStats& stats, const ReferenceTargetSet* plan,
                                FittedValues fitted, const ItpOptions& options);

struct CgMappingResult;

// The .itp of a source-driven model: atoms from the mapped beads, bonded
// sections from the class plan, else from the model's own bonded topology,
// else one line per bond and statistic.
std::string cg_write_source_itp(std::string_view molecule, const CgMappingResult& model,
                                const BondedReferenceStats& stats, const ReferenceTargetSet* plan,
                                FittedValues fitted, const ItpOptions& options);

// Bead PDB of a source-driven model: the given position of each bead index
// where the list reaches it, else the bead's own centre (Å).
std::string cg_write_bead_center_pdb(const CgMappingResult& model,
                                     const std::vector<std::array<float, 3>>* positions);

}  // namespace kelm::cg
