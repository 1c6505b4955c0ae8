#pragma once
// The residue and atom names a system is read by: water models and their
// massless sites, lone ions, amino and nucleic residues with the atoms of
// their tables, Drude particles. The one home of these lists: readers,
// from_arrays, the element guesser, the implied bonds, the writers, the
// mass notice and the grouped plans ask here. Every lookup ignores ASCII
// case and surrounding blanks, so names may be held as a file gives them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sylo::core {

// A residue named as a water model (HOH, SOL, TIP3, TP3M, SWM4 ...).
bool is_water_residue_name(std::string_view resname);

// A name water models give a massless extra site (TIP4P's M, MW, EPW, OM;
// TIP5P's M1/M2, LP1/LP2, EP1/EP2): within a water that holds its O it
// is a site, whatever element a column gives it.
bool is_water_site_name(std::string_view name);
// Both: a site name inside a water residue.
bool is_water_site(std::string_view name, std::string_view resname);
// Whether a name of a water's site is one of a pair of lone pairs (TIP5P's
// M1/M2, LP1/LP2, EP1/EP2), which no LAMMPS TIP4P style places.
bool is_lone_pair_site_name(std::string_view name);
// Whether a name's first letter begins virtual-site and lone-pair names
// (M, E, L: MW, EP, LP).
bool site_name_letter(char first) noexcept;

// A residue holding one ion (NA, CL-, SOD, CLA, MG2+, ION ...).
bool is_lone_ion_residue_name(std::string_view resname);
// The element of a CHARMM or AMBER ion name that does not spell it (SOD is
// Na, POT K, CLA Cl ...); none for any other name.
std::optional<std::string_view> ion_name_element(std::string_view name);

// Amino acids with their protonation states and common modified residues
// of the PDB archive (MSE, SEP, the D forms ...): a lone atom there is
// never an ion.
bool amino_acid_residue(std::string_view resname) noexcept;
// Nucleotides as the PDB, CHARMM and AMBER name them, with their 5'/3'
// terminal and free forms (DA5, DT3, DTN) and common modified bases.
bool nucleic_residue(std::string_view resname) noexcept;
// Either.
bool polymer_residue(std::string_view resname) noexcept;
// The residues `protein` selects: amino acids and caps under AMBER's,
// CHARMM's and GROMACS's names, with AMBER's chain ends (NALA, CVAL).
bool is_protein_residue(std::string_view resname);

// Where a name is a Drude particle's (D and its host's name: DCA beside
// CA, DOH2 beside a water's OH2), the host's name; none for another name.
std::optional<std::string_view> drude_host_name(std::string_view name);
// The furthest a Drude particle sits from its host (Å): a D-name further
// is a deuterium.
inline constexpr double kDrudeReach = 0.5;

// What the residue tables make of a residue name.
enum class ResidueKind : std::uint8_t { Other, Amino, Cap, Nucleic, Water };
ResidueKind residue_kind_of(std::string_view resname);
// Whether the table of a residue (amino acids with their caps, nucleic
// acids) names the atom, under any of its names.
bool residue_table_names(std::string_view resname, std::string_view atom_name);
// Whether two names are one atom of the residue's table under two force
// fields' names (O and OT1, OXT and OT2, CD1 and CD of isoleucine; a
// water's O, OW and OH2).
bool residue_names_one_atom(std::string_view resname, std::string_view a, std::string_view b);

// A residue's table: its atoms' slots under every name, and the bonds
// between its heavy atoms.
struct ResidueTemplate {
  ResidueKind kind = ResidueKind::Other;
  std::string_view name;
  std::vector<std::string> slots;  // first names
  std::unordered_map<std::string, std::uint8_t> slot_of;  // every name, upper case
  std::vector<std::pair<std::uint8_t, std::uint8_t>> bonds;
};
std::span<const ResidueTemplate> residue_templates();
// The table of a residue name (protonation states, AMBER's chain ends and
// the nucleotides' spellings read as their base's): an index into
// residue_templates(), kWaterResidueTemplate or kNoResidueTemplate.
std::size_t residue_template_of(std::string_view resname);
inline constexpr std::size_t kWaterResidueTemplate = 30;
inline constexpr std::size_t kNoResidueTemplate = 31;
// An atom name as the tables spell it: upper case, old PDB hydrogens'
// leading digits moved behind ("1HB" is HB1), a nucleotide's '*' a prime.
std::string residue_table_atom_name(std::string_view name);
// Where a hydrogen of a templated residue is bonded, as slots to try in
// turn (the first whose atom the residue holds); `name` as
// residue_table_atom_name spells it.
std::vector<std::uint8_t> residue_hydrogen_partner_slots(const ResidueTemplate& t,
                                                         std::string_view name);

}  // namespace sylo::core
