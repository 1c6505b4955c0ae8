#pragma once
// Residue-graph records, the training-oligomer split into residue templates,
// bond inference by distance and the graph's breadth-first spanning tree.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/build/bond_graph.hpp"
#include "kelm/build/error.hpp"

namespace kelm::build {

struct ResidueBuildSpec {
  std::string token;
  std::string template_resname;
  std::string applied_resname;
};

struct EdgeBuildSpec {
  std::string edge_id;
  std::string parent_attach_atom;
  std::vector<std::string> parent_leaving_atoms;
  std::string child_attach_atom;
  std::vector<std::string> child_leaving_atoms;
  std::string branch_spread;
  std::string torsion_mode;
  std::optional<float> torsion_deg;
  std::uint64_t parent_index = 0;
  std::uint64_t child_index = 0;
  std::optional<std::pair<float, float>> torsion_window_deg;
  std::uint8_t bond_order = 1;
};

struct ResidueTemplate {
  std::string name;
  std::vector<BuiltAtom> atoms;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bonds;  // (smaller, larger), sorted, unique
  std::array<float, 3> centroid{};
};

struct GraphTree {
  std::vector<std::optional<std::uint64_t>> parent;
  std::vector<std::optional<std::uint64_t>> parent_edge;
  std::vector<std::uint64_t> visit_order;
};

kelm::build::BuildResult<std::vector<ResidueTemplate>> build_split_training_oligomer(
    kelm::structure::StructureData structure);
std::vector<std::pair<std::uint64_t, std::uint64_t>> build_infer_residue_bonds(
    const std::vector<BuiltAtom>& atoms);
kelm::build::BuildResult<GraphTree> build_check_polymer_graph(
    std::uint64_t node_count, const std::vector<EdgeBuildSpec>& edges, std::uint64_t root);
// True when k is c or c is an ancestor of k.
bool build_is_in_subtree(const std::vector<std::optional<std::uint64_t>>& parent, std::uint64_t k,
                         std::uint64_t c);
float build_residue_envelope_radius(const ResidueTemplate& tpl);

}  // namespace kelm::build
