#pragma once
// Small list builders shared by the mapping, agent and fitting code; each
// walks one input list in order.

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelm/cg/graph/molecule_graph.hpp"
#include "kelm/cg/records/bonded_stats.hpp"
#include "kelm/cg/source/mapping_result.hpp"
#include "kelm/cg/topology/bonded_groups.hpp"
#include "kelm/common/json.hpp"
#include "kelm/structure/structure.hpp"

namespace kelm::cg {

// Every bead's feature list, in bead order.
std::vector<std::vector<std::string>> collect_bead_name_lists(const std::vector<SourceBead>& beads);
// (first, last) of every non-empty residue bead list.
std::vector<std::pair<std::uint64_t, std::uint64_t>> collect_residue_bead_spans(
    const std::vector<std::vector<std::uint64_t>>& residue_beads);
// Neighbours of `atom` in `among` that are nitrogens (oxygens), in neighbour order.
std::vector<std::uint32_t> collect_nitrogen_neighbours(const MoleculeGraph& g, std::uint32_t atom,
                                                       const std::set<std::uint32_t>& among);
std::vector<std::uint32_t> collect_oxygen_neighbours(const MoleculeGraph& g, std::uint32_t atom,
                                                     const std::set<std::uint32_t>& among);
std::vector<std::uint32_t> collect_heavy_atoms(const MoleculeGraph& g,
                                               const std::vector<std::uint32_t>& atoms);
std::vector<std::string> collect_selected_element_symbols(
    const std::vector<structure::StructureAtom>& atoms, const std::vector<std::uint64_t>& indices);
std::vector<std::string> collect_element_symbols(
    const std::vector<structure::StructureAtom>& atoms);

// Statistics of precomputed angle (dihedral) targets with more than two
// (three) beads: the first beads, mean, std and samples.
std::vector<AngleStatistic> collect_precomputed_angle_stats(const common::JsonArray& targets);
std::vector<DihedralStatistic> collect_precomputed_dihedral_stats(const common::JsonArray& targets);

// One class per term, labelled "angle_i_j_k" ("dihedral_a_b_c_d").
std::vector<BondedTermGroup> collect_singleton_angle_classes(
    const std::vector<std::array<std::size_t, 3>>& angles);
std::vector<BondedTermGroup> collect_singleton_dihedral_classes(
    const std::vector<std::array<std::size_t, 4>>& dihedrals);

// {"manifest": "simulation_manifest.json", "plan": "simulation_plan.json"}.
common::JsonValue default_simulation_output_files();

}  // namespace kelm::cg
