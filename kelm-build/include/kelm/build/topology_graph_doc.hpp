#pragma once
// The topology-graph document of a built chain: atom-level terms, residues,
// connections, motif and port records, cycles and the alignment path.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/build/expand.hpp"
#include "kelm/build/topology_routes.hpp"
#include "kelm/topology/graph.hpp"

namespace kelm::build {

bool build_is_linear_chain(std::string_view target_mode, const ExpandedGraph& graph);
std::vector<kelm::topology::CycleRecord> build_topology_cycle_basis(const ExpandedGraph& graph);
std::vector<kelm::topology::AlignmentPath> build_alignment_paths(const ExpandedGraph& graph);
std::vector<kelm::topology::MotifInstance> build_motif_instances(const ExpandedGraph& graph,
                                                                 const JsonValue& motif_library);
std::vector<kelm::topology::OpenPort> build_open_ports(
    const std::vector<kelm::topology::PortPolicy>& policies, const ExpandedGraph& graph);
// Element symbol of an element text: leading letters, first upper-case.
std::string build_element_symbol(std::string_view element);

kelm::topology::TopologyGraph build_topology_graph_document(
    std::string_view request_id, const BuiltPolymer& built,
    const std::vector<std::string>& sequence, const JsonValue& bundle, std::string_view target_mode,
    std::string_view conformation_mode,
    const std::map<std::string, AppliedJunctionSummary>& junctions, std::string_view head,
    std::string_view tail, const CompiledTargetPlan& plan,
    const std::optional<kelm::topology::RelaxMetadata>& relax);

}  // namespace kelm::build
