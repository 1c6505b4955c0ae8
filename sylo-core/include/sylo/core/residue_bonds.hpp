#pragma once
// The bonds a structure file leaves out. A PDB lists in CONECT records only
// what no residue table tells (hetero groups, disulfides, links); GRO and
// mmCIF list none. The bonds of standard residues (amino acids with their
// protonation variants and caps, nucleic acids, waters) follow from residue
// and atom names, as every force field's residue library gives them, and
// those of consecutive residues of one chain too where the atoms lie within
// bonding distance; distances decide only what no name tells: disulfides
// between cysteines, links to ligands, the atoms of residues outside the
// tables. So close contacts of an unminimised model bond nothing, and a
// chain's pieces apart (a missing loop, a mask's residues) stay apart.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sylo/core/frame.hpp"
#include "sylo/core/records.hpp"
#include "sylo/core/system.hpp"

namespace sylo::core {

// What the residue tables make of a residue name (trimmed, upper case).
enum class ResidueKind : std::uint8_t { Other, Amino, Cap, Nucleic, Water };
ResidueKind residue_kind_of(std::string_view resname);
// Whether the table of a residue (amino acids with their caps, nucleic
// acids; names trimmed, upper case) names the atom, under any of its names.
bool residue_table_names(std::string_view resname, std::string_view atom_name);
// Whether two names (trimmed, upper case) are one atom of the residue's
// table under two force fields' names (O and OT1, OXT and OT2, CD1 and CD
// of isoleucine; a water's O, OW and OH2).
bool residue_names_one_atom(std::string_view resname, std::string_view a, std::string_view b);
// A residue named as a water model (HOH, SOL, TIP3 ...; upper-cased text).
bool is_water_residue_name(std::string_view resname);

// The element an atom is read as for bonds and surface typing (upper case):
// its element text where that names an element (deuterium read as H); else
// guess_element's of its name, residue and whether it is alone in its
// residue: "X" for a name no table knows, the empty text for a site's
// name (MW, EP, a water's OM). A name without a letter gives its first
// character (possibly empty).
std::string atom_symbol(const System& sys, std::size_t atom);
// Covalent radius (Å) of such a symbol: the element table's
// (covalent_radius_of_element: C 0.76, H 0.31, I 1.39, FE 1.32 ...); 0.77
// for a symbol that names no element.
double covalent_radius(std::string_view symbol);

// A particle of no element and no mass (a Drude particle, a lone pair, a
// virtual site, a four- or five-site water's extra site), whatever its
// name (a water's OM is no oxygen): by distance bonded to its nearest atom
// alone (it stays in its molecule), no atom bonded to it so, no hydrogen's
// partner, and no surface of its own. An atom beyond the mass column is not
// one (its mass is unknown, not 0), nor one of element X (a name no table
// knows: an atom of unknown element).
bool massless_site(const System& sys, std::size_t atom);

// Whether the System's bonds are every bond: some are listed, by a source
// that lists them all (a topology, a mol2 file, from_arrays' bonds).
bool system_bonds_complete(const System& sys);

// The bonds the System's listed ones leave out, sorted and apart from
// `bonds`: those of the residue tables and chain links (a TER record stops
// a chain; where `positions` holds one record per atom, a link joins only
// atoms within bonding distance: of residues next in the file, of one chain
// or across a chain change, and of residues of one chain and segment
// wherever they stand in the file; without, residues next in the file of
// one chain and segment), and, with positions, those
// that distances give (covalent radii plus 0.45 Å). Every distance is taken at
// the nearest image where `cell` is one (a cubic or triclinic box no
// thinner than a bond's reach), so a hydrogen across a face from its heavy
// atom is still bonded. Without positions only the names speak. Empty where
// the bonds are complete.
std::vector<Bond> system_implied_bonds(const System& sys, std::span<const Float4> positions,
                                       const FrameBox& cell);
// The same in the System's own cell (positions0_cell): for its reference
// positions, or positions of no other cell.
std::vector<Bond> system_implied_bonds(const System& sys, std::span<const Float4> positions);

// The first link of residues next to each other in the file that the names
// make (one chain and segment, no TER record, no end) and `positions` do
// not, where neither the tail (C, O3') nor the head (N, P) is linked to
// another residue: (tail, head) atoms. A real gap, or a chain the cell
// wraps read without its cell. None without positions, or where the bonds
// are complete.
std::optional<Bond> system_unlinked_chain_pair(const System& sys,
                                               std::span<const Float4> positions,
                                               const FrameBox& cell);

// The listed bonds with the implied ones, sorted.
std::vector<Bond> system_all_bonds(const System& sys, std::span<const Float4> positions,
                                   const FrameBox& cell);
std::vector<Bond> system_all_bonds(const System& sys, std::span<const Float4> positions);

// The System's positions0_cell as a box; none where it has none.
FrameBox system_positions0_box(const System& sys);

// Molecules where the bonds are not every bond: the components of the
// listed and implied bonds (system_all_bonds), with each extra site of a
// water (TIP4P's MW, TIP5P's lone pairs: neither O nor H) joined to its O
// though unbonded, numbered from 1 in atom order. So each water, ion and
// ligand is its own, and a TER record parts no bonded atoms. Where the
// bonds are complete, their components, with the water sites joined alike.
std::vector<std::uint32_t> system_implied_molecules(const System& sys,
                                                   std::span<const Float4> positions,
                                                   const FrameBox& cell);
std::vector<std::uint32_t> system_implied_molecules(const System& sys,
                                                   std::span<const Float4> positions);

// Connected components of a bond graph over n atoms, numbered from 1 in atom
// order (an unbonded atom is one).
std::vector<std::uint32_t> bond_components(std::size_t n, std::span<const Bond> bonds);

// Bond partners per atom: partners of atom a are
// partners[offsets[a] .. offsets[a + 1]).
struct BondAdjacency {
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> partners;
  std::span<const std::uint32_t> of(std::size_t a) const {
    return {partners.data() + offsets[a], partners.data() + offsets[a + 1]};
  }
};
BondAdjacency bond_adjacency(std::size_t n, std::span<const Bond> bonds);

}  // namespace sylo::core
