#pragma once
// Bond-graph operations of the polymer builder: neighbour lists, the 1-2/1-3
// exclusion set and the pass that restores inter-residue bond lengths by
// moving whole residues.

#include <array>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/common/error_detail.hpp"
#include "kelm/structure/structure.hpp"

namespace kelm::build {

using BuiltAtom = kelm::structure::StructureAtom;
using BondList = std::vector<std::pair<std::size_t, std::size_t>>;
using NeighbourLists = std::vector<std::vector<std::size_t>>;
using ExcludedPairs = std::set<std::pair<std::size_t, std::size_t>>;

// n lists, each ascending and without repeats; a bond end at or beyond n
// gets no list of its own but still enters its partner's.
NeighbourLists build_adjacency_lists(std::size_t n, const BondList& bonds);
// Bonded pairs and pairs sharing a bonded neighbour, (low, high).
ExcludedPairs build_excluded_pairs_1_2_1_3(std::size_t n, const BondList& bonds);

struct ResidueBondConstraint {
  std::size_t group_i = 0;
  std::size_t group_j = 0;
  std::size_t atom_i = 0;
  std::size_t atom_j = 0;
  float target_length_angstrom = 0.0f;
};

// Moves whole atom groups so that each constrained bond regains its target
// length; the anchor group never moves. Atom indices out of range are skipped.
void build_restore_residue_bond_lengths(std::vector<BuiltAtom>& atoms,
                                        const std::vector<std::vector<std::size_t>>& groups,
                                        const std::vector<ResidueBondConstraint>& constraints,
                                        std::size_t anchor_group, std::size_t passes);
// The same on bare positions.
void build_restore_residue_bond_lengths(std::vector<std::array<float, 3>>& positions,
                                        const std::vector<std::vector<std::size_t>>& groups,
                                        const std::vector<ResidueBondConstraint>& constraints,
                                        std::size_t anchor_group, std::size_t passes);

// Warning added when a fallback parameter source carries a build past a QC failure.
kelm::common::ErrorDetail build_source_fallback_qc_warning(
    std::string_view fallback_name, const kelm::common::ErrorDetail& qc_issue);
// True when the path's extension is "prmtop" in any letter case.
bool build_topology_path_is_prmtop(std::string_view path);

}  // namespace kelm::build
