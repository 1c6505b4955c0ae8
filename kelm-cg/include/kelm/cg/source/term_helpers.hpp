#pragma once
// Small helpers over bonded terms, rings and index pairs shared by source
// mapping, bonded classing and the protein boundary.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "kelm/cg/graph/molecule_graph.hpp"
#include "kelm/cg/topology/bonded_groups.hpp"

namespace kelm::cg {

using MemberListSet = std::set<std::vector<std::uint64_t>>;
using BondTerm = std::array<std::uint64_t, 2>;
using AngleTerm = std::array<std::uint64_t, 3>;
using DihedralTerm = std::array<std::uint64_t, 4>;

// The members or the members reversed, whichever is lexicographically smaller.
template <std::size_t N>
std::vector<std::uint64_t> cg_canonical_members(const std::array<std::uint64_t, N>& term) {
  std::vector<std::uint64_t> fwd(term.begin(), term.end()), rev(term.rbegin(), term.rend());
  return rev < fwd ? rev : fwd;
}

// Terms whose canonical members are not in `listed`, in order, in place.
std::vector<BondTerm> cg_remove_listed_bonds(std::vector<BondTerm> bonds,
                                             const MemberListSet& listed);
std::vector<AngleTerm> cg_remove_listed_angles(std::vector<AngleTerm> angles,
                                               const MemberListSet& listed);
std::vector<DihedralTerm> cg_remove_listed_dihedrals(std::vector<DihedralTerm> dihedrals,
                                                     const MemberListSet& listed);

// One class ("angle_i_j_k", "dihedral_i_j_k_l") per term, appended to `out`.
void cg_per_term_angle_classes(std::vector<AngleTerm> angles, std::vector<BondedTermGroup>& out);
void cg_per_term_dihedral_classes(std::vector<DihedralTerm> dihedrals,
                                  std::vector<BondedTermGroup>& out);

// Rings of carbon and nitrogen atoms at least one of which has an aromatic bond.
std::size_t cg_count_aromatic_six_rings(const MoleculeGraph& graph, std::vector<Ring> rings);

using IndexPair = std::pair<std::uint64_t, std::uint64_t>;
// Pairs with both ends in `map`, each end replaced, in input order.
std::vector<IndexPair> cg_remap_index_pairs(std::vector<IndexPair> pairs,
                                            const std::map<std::uint64_t, std::uint64_t>& map);

using PlanarRing = std::vector<std::array<float, 2>>;
// More points wins; on equal counts (3 or more) the larger area, a tie to the later ring.
// An empty list gives an empty ring.
PlanarRing cg_pick_largest_ring(std::vector<PlanarRing> rings);

}  // namespace kelm::cg

namespace kelm::cg {

// Whether `candidate` may be the next point of a concave-hull walk at
// `current`: never the current point, never a used point except the start
// once the hull holds more than two points, and within reach (squared).
bool hull_candidate_in_reach(std::size_t current, std::size_t start,
                             const std::vector<std::uint8_t>& used, std::size_t hull_length,
                             const std::vector<std::array<float, 2>>& points, float reach_sq,
                             std::size_t candidate);

}  // namespace kelm::cg
