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
// Where `pep_add_oxt` puts a residue's OXT: in the plane of CA, C and O,
// across the CA-C bond from O. None for a cap or a residue lacking N, CA,
// C or O.
std::optional<Vec3> pep_oxt_position(const PepResidue& r);

// The closest two heavy atoms of a built chain may come when more than two
// bonds lie between them (Å).
inline constexpr double kPepMinContact = 2.5;
// Two atoms of a chain (residue and atom positions) and their distance.
struct PepContact {
  std::size_t residue_a = 0, atom_a = 0;
  std::size_t residue_b = 0, atom_b = 0;
  double distance = 0;
  friend bool operator==(const PepContact&, const PepContact&) = default;
};
// The pairs of a built chain's atoms more than two bonds apart and closer
// than `limit` (at most 4 Å), in atom order. Bonds are the backbone's, each
// side-chain atom's to the atom its template places it from, and the ring
// closures.
std::vector<PepContact> pep_close_contacts(const PepChain& chain, double limit = kPepMinContact);
// A proline after the first turn of a helix puts its ring where the helix
// has the amide H bonded to the carbonyl O four residues back, and no
// pucker of the ring clears that O. For a chain whose last residue is such
// a proline, the psi of the two residues before it turn by the least
// (5-degree steps, at most 60 each) that clears the backbone, CB and rings
// of the last residues; true when they turned. A proline that no turn
// clears stays as built.
bool pep_kink_before_proline(PepChain& chain);
// Turns the side chain of every residue that comes within kPepMinContact
// of another atom to the staggered rotamer (chi1 to chi4 turned by 0 or
// ±120°) that clears, fewest bonds turned first; where none clears, to the
// one that comes closest. Residues in order, each against the chain as it
// stands; side chains that clear are left as built. Those still short of
// clearing then try turns of 60° and 180° too, on one or two bonds.
void pep_clear_side_chains(PepChain& chain, std::span<const ResidueGeometry> templates);
// Names the two halves of a flat symmetric group as IUPAC does, once the
// side chain stands: PHE/TYR CD1 (with CE1) and ASP OD1 where |chi2| <= 90,
// GLU OE1 where |chi3| <= 90. The names swap; no atom moves.
void pep_name_symmetric_pairs(PepResidue& residue);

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
