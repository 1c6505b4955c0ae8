#pragma once
// Chain construction from residue templates (NeRF placement, chain start and
// append, side chains, terminal OXT) and the sequence builders on top of it.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/pep/geometry.hpp"
#include "kelm/pep/model.hpp"

namespace kelm::pep {

// Ceiling on the residues of one build, all chains together: the longest
// known protein chain (titin) has about 35,000 residues; far longer requests
// only run for minutes and fail at the output's number columns.
inline constexpr std::size_t kMaxPeptideResidues = 50'000;
// The refusal of a build of `residues` residues above the ceiling, or none.
std::optional<std::string> pep_check_residue_count(std::size_t residues);

// The point d with |d - c| = length, angle b-c-d and dihedral a-b-c-d (degrees).
Vec3 pep_place_atom(const Vec3& a, const Vec3& b, const Vec3& c, double length, double angle,
                    double dihedral) noexcept;
PepAtom pep_new_atom(std::string_view name, std::string_view element, const Vec3& position);

// A structure of one chain (id A) holding the first residue: CA at the
// origin, C on +x, N in the xy plane with positive y.
// Fails only for a template whose side chain names an atom not placed before.
[[nodiscard]] PepResult<PepStructure> pep_start_chain(const ResidueGeometry& t);
// Appends a residue to the first chain; absent angles take the template's.
// Fails when there is no chain, the chain is empty or the last residue lacks
// N, CA or C; the structure is then unchanged.
[[nodiscard]] PepResult<void> pep_append_residue(PepStructure& s, const ResidueGeometry& t,
                                                 std::optional<double> phi = std::nullopt,
                                                 std::optional<double> psi_im1 = std::nullopt,
                                                 std::optional<double> omega = std::nullopt);
// Fails when a reference atom is missing; atoms placed before stay.
[[nodiscard]] PepResult<void> pep_add_side_chain(PepResidue& residue,
                                                 std::span<const SideChainAtomSpec> side_chain);
// Adds OXT to the last residue of every chain that can take one.
void pep_add_oxt(PepStructure& s);

struct ChainRequest {
  std::vector<ResidueSpec> residues;
  char32_t id = U'A';
  std::optional<BackbonePreset> preset;
};

struct AngleArrays {
  std::span<const double> phi;
  std::span<const double> psi_im1;
  std::optional<std::span<const double>> omega;
};

[[nodiscard]] PepResult<PepStructure> pep_build_sequence(std::string_view sequence);
PepResult<PepStructure> pep_build_sequence_preset(std::string_view sequence, BackbonePreset preset);
[[nodiscard]] PepResult<PepStructure> pep_build_sequence_angles(std::string_view sequence,
                                                                const AngleArrays& angles);

// Three-letter names joined by "-"; names are read in any letter case.
[[nodiscard]] PepResult<std::vector<ResidueSpec>> pep_parse_three_letter(std::string_view text);
PepResult<PepStructure> pep_build_residues(std::span<const ResidueSpec> residues);
[[nodiscard]] PepResult<PepStructure> pep_build_residues_preset(
    std::span<const ResidueSpec> residues, BackbonePreset preset);
[[nodiscard]] PepResult<PepStructure> pep_build_residues_angles(
    std::span<const ResidueSpec> residues, const AngleArrays& angles);

// Chains in request order, residues numbered on across chains. Each chain
// after the first is moved along +y so that it clears the chains before it.
[[nodiscard]] PepResult<PepStructure> pep_build_chains(std::span<const ChainRequest> requests);

}  // namespace kelm::pep
