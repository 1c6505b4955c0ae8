#pragma once
// The concrete residue graph a build request expands into: one node per
// residue, one edge per inter-residue bond, the caps put on open motif ports,
// and the record that placing one sequence token returns. Nodes and edges
// refer to each other by position only; a residue's id in later documents is
// its index plus one.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/topology/graph.hpp"

namespace kelm::build {

struct ExpandedNode {
  std::string node_id;
  std::string request_node_id{};
  std::string sequence_token{};
  std::string token_kind{};  // "unit" or "motif"
  std::string source_token{};
  std::string template_resname{};
  std::string applied_resname{};
  // The path given when the residue was placed. Finalisation replaces it
  // by the tree parent link below and empties it: the finalised path
  // (root id, ">", ..., own id) is spelt out by build_branch_path, so a
  // long chain holds no quadratic amount of text.
  std::string branch_path{};
  std::optional<std::uint64_t> branch_parent{};    // tree parent after finalisation
  std::optional<std::string> motif_instance_id{};  // motif residues only
  std::optional<std::string> motif_token{};        // motif residues only
  std::uint64_t branch_depth = 0;
  friend bool operator==(const ExpandedNode&, const ExpandedNode&) = default;
};

struct ExpandedEdge {
  std::string edge_id{};
  std::uint64_t parent_index = 0;
  std::uint64_t child_index = 0;
  std::string parent_port{};
  std::string child_port{};
  std::string parent_junction{};
  std::string child_junction{};
  std::string parent_attach_atom{};
  std::string child_attach_atom{};
  std::vector<std::string> parent_leaving_atoms{};
  std::vector<std::string> child_leaving_atoms{};
  std::uint8_t bond_order = 1;
  std::string layout_mode{};
  std::string branch_spread{};
  std::string torsion_mode{};
  std::optional<float> torsion_deg{};
  std::optional<std::pair<float, float>> torsion_window_deg{};
  std::optional<std::string> ring_mode{};
  friend bool operator==(const ExpandedEdge&, const ExpandedEdge&) = default;
};

struct AppliedCap {
  std::uint64_t resid = 0;  // capped node index + 1
  std::string node_id;
  std::string request_node_id;
  std::string port_name;
  std::string junction;
  kelm::topology::CapBinding cap;
  std::string application_source;  // "request_override" or "bundle_default"
  std::string cap_node_id;
  std::uint64_t cap_resid = 0;  // cap root node index + 1
};

// Counters below the root ids stay at their defaults until finalisation.
struct ExpandedGraph {
  std::vector<ExpandedNode> nodes;
  std::vector<ExpandedEdge> edges;
  std::vector<AppliedCap> applied_caps;
  std::string request_root_node_id;
  std::string expanded_root_node_id;
  std::string root_token;
  std::uint64_t arm_count = 0;
  std::uint64_t max_branch_depth = 0;
  bool graph_has_cycle = false;
};

struct InstancePort {
  std::string node_id;
  std::string junction;
  std::uint64_t node_index = 0;
  friend bool operator==(const InstancePort&, const InstancePort&) = default;
};

struct TokenInstance {
  std::string request_node_id;
  std::string token;
  std::uint64_t root_node_index = 0;
  std::map<std::string, InstancePort> ports;  // byte-wise ordered, exact lookup
};

}  // namespace kelm::build
