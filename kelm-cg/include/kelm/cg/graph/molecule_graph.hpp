#pragma once
// The molecular graph of one molecule or residue: atoms with elements and
// charges, bonds with orders, ring flags on five- and six-ring atoms. Built
// from SMILES (our own parser) or from structure atoms, with aromatic
// six-rings perceived from geometry.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm::cg {

enum class BondOrder : std::uint8_t { Single = 0, Double = 1, Triple = 2, Aromatic = 3 };

struct GraphAtom {
  std::string symbol;
  std::uint32_t hydrogen_count = 0;  // written inside a SMILES bracket atom
  bool in_ring = false;              // member of a five- or six-ring
  std::uint8_t element = 0;          // atomic number; 0 unknown or wildcard
  std::int8_t formal_charge = 0;
  friend bool operator==(const GraphAtom&, const GraphAtom&) = default;
};

struct GraphBond {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  BondOrder order = BondOrder::Single;
  friend bool operator==(const GraphBond&, const GraphBond&) = default;
};

// Atoms and bonds indexed by insertion. Neighbours of an atom come in a fixed
// order: bonds where it is `first`, newest first, then bonds where it is
// `second`, newest first; a self bond once.
class MoleculeGraph {
 public:
  std::uint32_t add_atom(GraphAtom atom);
  std::uint32_t add_bond(std::uint32_t first, std::uint32_t second, BondOrder order);

  const std::vector<GraphAtom>& atoms() const { return atoms_; }
  std::vector<GraphAtom>& atoms() { return atoms_; }
  const std::vector<GraphBond>& bonds() const { return bonds_; }
  std::vector<GraphBond>& bonds() { return bonds_; }

  // Bond indices at `atom` in neighbour order.
  std::vector<std::uint32_t> incident_bonds(std::uint32_t atom) const;
  // Neighbour atoms in neighbour order (a self bond gives the atom itself).
  std::vector<std::uint32_t> neighbors(std::uint32_t atom) const;

 private:
  std::vector<GraphAtom> atoms_;
  std::vector<GraphBond> bonds_;
  std::vector<std::vector<std::uint32_t>> as_first_, as_second_;
};

using Ring = std::vector<std::uint32_t>;

// Refuses ("SMILES parse error: ...", with a position) text outside the
// grammar and text that names no molecule: an atom holding more bonds,
// hydrogens or charge than its element can, an aromatic part without a
// Kekule form.
std::expected<MoleculeGraph, std::string> molecule_graph_from_smiles(std::string_view smiles);
// The atoms a SMILES string writes (hydrogens left implicit are not
// counted), or the grammar error molecule_graph_from_smiles would give; the
// checks on the molecule itself are left to it.
std::expected<std::size_t, std::string> smiles_atom_count(std::string_view smiles);
MoleculeGraph molecule_graph_from_atoms(
    const std::vector<std::string>& elements,
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& bonds,
    const std::vector<std::array<float, 3>>* coords);
// Rings of min_size..6 atoms, each from its smallest atom in walk order.
std::vector<Ring> find_rings(const MoleculeGraph& graph, std::size_t min_size);
void mark_ring_atoms(MoleculeGraph& graph);

std::uint8_t element_atomic_number(std::string_view element);
std::string element_symbol_for_number(std::uint8_t number);

}  // namespace kelm::cg
