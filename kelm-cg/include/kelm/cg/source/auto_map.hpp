#pragma once
// Automatic partition of one molecular graph's heavy atoms into Martini
// beads: six-rings as fixed pairs or triples, recognised functional groups
// as three-atom beads, the rest cut breadth-first into chunks of the target
// size. Deterministic: every order follows atom indices or neighbour order.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kelm/cg/graph/molecule_graph.hpp"
#include "kelm/cg/source/mapping_result.hpp"

namespace kelm::cg {

// `bead_names` hold the bead types; a target of 0 counts as 1.
CgBeadMapping cg_auto_map_molecule(const MoleculeGraph& graph, std::uint64_t target_bead_size);

// Type of a seed or cut bead by its elements and size.
std::string cg_auto_bead_type(const MoleculeGraph& graph, const std::vector<std::uint64_t>& atoms);

// Carboxyl-, amide-, sulfonyl- and phosphoryl-like triples among the
// still unplaced atoms `unplaced` (breadth-first order), each ascending,
// disjoint, ordered by their smallest index.
std::vector<std::array<std::uint32_t, 3>> cg_find_group_seeds(
    const MoleculeGraph& graph, const std::vector<std::uint32_t>& unplaced);

// The bead's feature labels, each once, in ascending byte order.
std::vector<std::string> cg_detect_functional_groups(const MoleculeGraph& graph,
                                                     const std::vector<std::uint64_t>& atoms);

}  // namespace kelm::cg
