#pragma once
// Per-item derivations the chain builder, the build QC and request
// validation share: name lists, lookup tables, radii, attach atoms, junction
// records and the small ordered sets of validation.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelm/build/chem.hpp"
#include "kelm/build/clash.hpp"
#include "kelm/build/expanded_graph.hpp"
#include "kelm/build/qc.hpp"
#include "kelm/build/residue_graph.hpp"

namespace kelm::build {

std::vector<std::string> build_collect_node_names(const std::vector<ResidueBuildSpec>& nodes,
                                                  std::string ResidueBuildSpec::*member);
// Residue name -> residue; a repeated name leads to the last residue.
std::map<std::string, const ResidueTemplate*> build_training_residue_index(
    const std::vector<ResidueTemplate>& residues);
// Trimmed atom name -> position; the last of equal names wins.
std::map<std::string, std::size_t> build_residue_atom_index(const std::vector<BuiltAtom>& atoms);
// Envelope radius of each node's training residue, the middle one for unknown names.
std::vector<float> build_residue_placement_radii(
    const std::vector<ResidueBuildSpec>& nodes,
    const std::map<std::string, const ResidueTemplate*>& index, const ResidueTemplate& middle);
// Child (incoming) or parent (outgoing) attach atoms of the listed edges; indices past the list are skipped.
std::vector<std::string> build_incoming_attach_atoms(const std::vector<std::uint64_t>& edge_indices,
                                                     const std::vector<EdgeBuildSpec>& edges);
std::vector<std::string> build_outgoing_attach_atoms(const std::vector<std::uint64_t>& edge_indices,
                                                     const std::vector<EdgeBuildSpec>& edges);
// All atoms of c's subtree, residue by residue in index order.
std::vector<std::uint64_t> build_subtree_atom_indices(
    std::uint64_t c, const std::vector<std::optional<std::uint64_t>>& parent,
    const std::vector<std::vector<std::uint64_t>>& atoms, std::uint64_t n);
kelm::build::BuildResult<std::vector<float>> build_edge_bond_lengths(
    const std::vector<EdgeBuildSpec>& edges, const std::vector<ResidueBuildSpec>& nodes,
    const std::map<std::string, const ResidueTemplate*>& index, const ResidueTemplate& middle,
    const std::vector<ResidueTemplate>& training);
std::vector<BuiltInterResidueBond> build_inter_residue_bonds(
    const std::vector<EdgeBuildSpec>& edges,
    const std::vector<std::optional<std::uint64_t>>& parent_atoms,
    const std::vector<std::optional<std::uint64_t>>& child_atoms,
    const std::vector<BuiltAtom>& atoms, const std::vector<float>& expected);
// Junction bonds stretched beyond max(1.8 x, x + 2.0) of their expected length x.
std::vector<BondQcViolation> build_bond_qc_violations(
    const std::vector<BuiltInterResidueBond>& bonds, const std::vector<BuiltAtom>& atoms);
// Trimmed, non-empty atom names in atom order.
std::vector<std::string> build_template_atom_names(const std::vector<BuiltAtom>& atoms);
std::vector<UffAtomParams> build_uff_types_for_range(const std::vector<BuiltAtom>& atoms,
                                                     const NeighbourLists& nbrs, std::size_t first,
                                                     std::size_t last);

// Given pairs of differing tokens and the trimmed repeat token r.
std::set<std::string> build_head_candidate_tokens(
    const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& r);
std::set<std::string> build_tail_candidate_tokens(
    const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& r);
std::set<std::pair<std::string, std::string>> build_capped_port_set(
    const std::vector<AppliedCap>& caps);
std::set<std::pair<std::string, std::string>> build_motif_request_pairs(
    const std::vector<ExpandedNode>& nodes);
std::set<std::uint64_t> build_overlap_seed_atoms(const std::vector<VdwOverlapPair>& pairs);
std::set<std::string> build_compiled_edge_id_set(const std::vector<ExpandedEdge>& edges);

}  // namespace kelm::build
