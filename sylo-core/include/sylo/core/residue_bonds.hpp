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
#include "sylo/core/residue_names.hpp"
#include "sylo/core/system.hpp"

namespace sylo::core {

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

// A system's molecules, the one rule every route numbers them by (readers,
// from_arrays, the writers' default ids): the components of the listed
// bonds, with those the residues and distances imply where the list is
// partial or empty (system_all_bonds: taken at `positions` in `cell`),
// numbered from 1 in atom order. So each water, ion and ligand is its own,
// and a TER record parts no bonded atoms. Whatever the list, a site no
// bond joins goes with the atom it sits on: a water's extra sites (TIP4P's
// MW, TIP5P's lone pairs; a water-site name in a water holding its O,
// whatever its element) with their O by the one water rule (water_sites),
// a Drude particle or lone pair with the nearest atom within bonding
// distance; without positions, a Drude particle with its host by name and
// any other site with the atom before it in its residue; a residue of
// sites alone (coarse-grained beads) is one molecule.
std::vector<std::uint32_t> system_molecules(const System& sys, std::span<const Float4> positions,
                                            const FrameBox& cell);
// The same in the System's own cell (positions0_cell).
std::vector<std::uint32_t> system_molecules(const System& sys, std::span<const Float4> positions);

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
