#pragma once
// Expansion of a build request's target into one residue graph: linear token
// lists, junction binding, token placement, branch trees, termini and motif
// caps, finalisation, plan compilation and residue-graph searches. The
// request and the bundle are read records (documents.hpp); every failure is
// one coded issue.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/build/expanded_graph.hpp"
#include "kelm/build/residue_graph.hpp"
#include "kelm/build/training_assess.hpp"
#include "kelm/common/error_detail.hpp"
#include "kelm/common/json.hpp"
#include "kelm/build/error.hpp"

namespace kelm::build {

using kelm::common::ErrorDetail;
using kelm::common::JsonValue;

template <typename T>
using IssueResult = std::expected<T, ErrorDetail>;

// Largest residue count a target may expand to.
inline constexpr std::uint64_t kMaxExpandedResidues = 1000000;

// Tokens of a linear target ("linear_homopolymer", "linear_sequence_polymer",
// "block_copolymer", "random_copolymer"); random copolymers are shuffled by
// the seeded 64-bit LCG. Counts are checked before anything is allocated.
IssueResult<std::vector<std::string>> build_linear_target_sequence(const JsonValue& target,
                                                                   std::uint64_t seed);
// The token that takes a linear chain's end for a termini value.
IssueResult<std::string> build_resolve_terminus_token(const JsonValue& bundle,
                                                      std::string_view policy,
                                                      std::string_view end_token,
                                                      std::string_view path);
// Junction (unit cap) or port (motif cap) at which a `CapBinding` record attaches.
IssueResult<std::string> build_resolve_cap_attachment(const JsonValue& bundle, const JsonValue& cap,
                                                      std::string_view path);
// True when `allowed` (an array of `CapBinding`) is empty or lists `cap`.
bool build_cap_binding_allowed(const JsonValue* allowed, const JsonValue& cap);

// Junction binding.
kelm::build::BuildResult<std::string> build_resolve_junction_selector(const JsonValue& selector);
struct UnitJunction {
  std::string key;
  const JsonValue* entry = nullptr;  // into the bundle's junction_library
};
IssueResult<UnitJunction> build_lookup_unit_junction(const JsonValue& bundle,
                                                     std::string_view token,
                                                     std::string_view junction,
                                                     std::string_view path);
struct EdgeEnd {
  std::uint64_t index = 0;
  std::string_view token;
  std::string_view port;
};
// `policy` is the request's conformer policy record, `edge_override` one of its
// edge overrides; either may be null.
IssueResult<ExpandedEdge> build_bind_junction_edge(const JsonValue& bundle, std::string edge_id,
                                                   EdgeEnd parent, EdgeEnd child,
                                                   const JsonValue* policy,
                                                   const JsonValue* edge_override,
                                                   std::string_view path);
// The last edge bound, for a caller that binds the same two ports over and
// over against one bundle (a linear chain): a bind with the same tokens,
// ports, policy and override copies it instead of looking it all up again.
struct BoundEdgeMemo {
  std::string parent_token, parent_port, child_token, child_port;
  const JsonValue* policy = nullptr;
  const JsonValue* edge_override = nullptr;
  std::optional<ExpandedEdge> edge;  // without its id and indices
};
IssueResult<void> build_connect_instance_ports(
    const JsonValue& bundle, const std::vector<ExpandedNode>& nodes,
    std::vector<ExpandedEdge>& edges, const TokenInstance& parent, std::string_view parent_port,
    const TokenInstance& child, std::string_view child_port, std::string edge_id,
    const JsonValue* policy, const JsonValue* edge_override, std::string_view path,
    BoundEdgeMemo* memo = nullptr);
IssueResult<std::string> build_pick_cap_junction(const JsonValue& bundle, std::string_view token,
                                                 std::string_view preferred,
                                                 std::string_view alternative,
                                                 std::string_view path);
std::string_view build_default_branch_spread();

// Places one unit or motif token into the graph lists.
struct TokenNaming {
  std::string_view request_node_id;
  std::string_view node_id_base;
  std::string_view branch_path;
  std::optional<std::string_view> applied_resname;
};
IssueResult<TokenInstance> build_instantiate_token(const JsonValue& bundle, std::string_view token,
                                                   TokenNaming naming,
                                                   std::vector<ExpandedNode>& nodes,
                                                   std::vector<ExpandedEdge>& edges,
                                                   const JsonValue* policy);
// "motif root_node_id '...' not present in motif nodes" at the motif's root_node_id.
ErrorDetail build_motif_root_issue(std::string_view motif_key, std::string_view root_id);

IssueResult<void> build_expand_branch_children(const JsonValue& bundle, const TokenInstance& parent,
                                               const JsonValue& children, std::string_view path,
                                               std::vector<ExpandedNode>& nodes,
                                               std::vector<ExpandedEdge>& edges,
                                               const JsonValue* policy);

// Root check, connectivity, depths, tree parents, arm count, depth and cycle flag.
IssueResult<ExpandedGraph> build_finalize_expanded_graph(ExpandedGraph graph);
// A finalised node's branch path: the ids from the root down to it joined by ">".
std::string build_branch_path(const ExpandedGraph& graph, std::uint64_t index);

// Termini.
bool build_is_source_default_termini(std::string_view value);
IssueResult<std::optional<std::string>> build_resolve_termini_policy(const JsonValue& bundle,
                                                                     std::string_view value,
                                                                     std::string_view path);
IssueResult<ExpandedGraph> build_resolve_termini(const JsonValue& target, const JsonValue& bundle,
                                                 const JsonValue* policy, ExpandedGraph graph);

// The expanded graph of a request, or nothing for a linear target without tokens.
IssueResult<std::optional<ExpandedGraph>> build_expand_target(const JsonValue& request,
                                                              const JsonValue& bundle,
                                                              std::uint64_t seed);

// "extended"/"aligned" -> "extended", "random_walk"/"ensemble" -> "random_walk".
IssueResult<std::string> build_base_conformation_mode(std::string_view mode);

struct BuildPhaseTimingsMs {
  std::uint64_t compile_plan = 0;
  std::uint64_t resolve_junctions = 0;
  std::uint64_t prepare_graph_specs = 0;
  std::uint64_t build_graph = 0;
  std::uint64_t solver_cleanup = 0;
  std::uint64_t user_relax = 0;
  std::uint64_t artifact_write = 0;
};

struct CompiledTargetPlan {
  ExpandedGraph graph;
  std::vector<std::string> sequence_tokens;
  std::string base_conformation_mode;
  std::vector<ResidueBuildSpec> node_specs;
  std::vector<EdgeBuildSpec> edge_specs;
  std::map<std::string, AppliedJunctionSummary> applied_junctions;
  std::uint64_t root_node_index = 0;
  BuildPhaseTimingsMs timings_ms;
};

IssueResult<CompiledTargetPlan> build_compile_target_plan(const JsonValue& request,
                                                          const JsonValue& bundle,
                                                          std::uint64_t seed);
// The same from a graph the caller has already expanded with the same
// request, bundle and seed (nothing for an empty target).
IssueResult<CompiledTargetPlan> build_compile_expanded_plan(const JsonValue& request,
                                                            const JsonValue& bundle,
                                                            std::optional<ExpandedGraph> graph);

// Whole milliseconds since `start_ns` of the monotonic clock, saturating.
std::uint64_t build_monotonic_ns();
std::uint64_t build_elapsed_ms(std::uint64_t start_ns);

// Breadth-first search over residue adjacency lists.
struct GraphSearch {
  std::vector<std::optional<std::uint64_t>> parents;
  std::vector<std::uint64_t> distances;  // UINT64_MAX: unreached
  std::uint64_t farthest = 0;
};
GraphSearch build_graph_bfs_farthest(std::uint64_t n,
                                     const std::vector<std::vector<std::uint64_t>>& adjacency,
                                     std::uint64_t start);
std::vector<kelm::topology::PortPolicy> build_motif_port_policies(const ExpandedGraph* graph,
                                                                  const JsonValue& motif_library);

// A bundle path from its segments, each kept whole (keys may hold "." or "[").
std::string build_bundle_pointer(std::initializer_list<std::string_view> segments);

}  // namespace kelm::build
