// Target expansion into one residue graph: branch trees, termini caps,
// explicit polymer graphs, motif port caps, finalisation, plan compilation
// and residue-graph searches.

#include <algorithm>
#include <chrono>
#include <deque>
#include <set>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "expand_internal.hpp"
#include "json_view.hpp"
#include "kelm/build/expand.hpp"
#include "kelm/build/issues.hpp"
#include "kelm/common/unicode_text.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::build {

using namespace kelm::common;
using sylo::core::capped_value;
namespace v = view;

namespace {

// Serves generated residues, where one text such as linear.3 fills the three naming slots and no
// residue name is applied.
TokenNaming same_names(std::string_view id) { return {id, id, id, std::nullopt}; }

// Motif instances by request node id: the motif token of the instance's last
// motif node and every node of that request id, gathered in one pass.
struct MotifInstance {
  std::string token;
  // Indexes into graph.nodes in ascending order. Nodes of the request id that carry no motif token
  // are in here too, so users of the list compare motif_token again.
  std::vector<std::uint64_t> nodes;
};
// A first loop finds the request ids that own a motif token, and the second collects their nodes.
// Knowing the ids beforehand lets a node without a token be kept even when it comes before the
// node that has one. The set holds views into the graph's strings, so the graph must stay
// unchanged meanwhile.
std::map<std::string, MotifInstance> motif_instances(const ExpandedGraph& graph) {
  std::map<std::string, MotifInstance> by_request;
  std::set<std::string_view> motif_requests;
  for (const auto& node : graph.nodes)
    if (node.motif_token) motif_requests.insert(node.request_node_id);
  for (std::uint64_t i = 0; i < graph.nodes.size(); ++i) {
    const ExpandedNode& node = graph.nodes[i];
    if (!motif_requests.contains(node.request_node_id)) continue;
    MotifInstance& inst = by_request[node.request_node_id];
    if (node.motif_token) inst.token = *node.motif_token;
    inst.nodes.push_back(i);
  }
  return by_request;
}

}  // namespace

// Branch trees ----------------------------------------------------------------------------

IssueResult<void> build_expand_branch_children(const JsonValue& bundle, const TokenInstance& parent,
                                               const JsonValue& children, std::string_view path,
                                               std::vector<ExpandedNode>& nodes,
                                               std::vector<ExpandedEdge>& edges,
                                               const JsonValue* policy) {
  // Grows the branches of one parent by appending to nodes and edges, then recurses into nested
  // children. Anything but an array counts as having no children. After an error the entries
  // appended so far remain, so the caller has to discard both vectors, as expand_branched does by
  // dropping its graph.
  const auto* list = std::get_if<JsonArray>(&children.storage());
  if (!list) return {};
  // Lives for one call, hence for one parent: a parent junction may carry a single branch, while
  // the same name can be used again on a deeper node.
  std::set<std::string, std::less<>> used;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const JsonValue& child = (*list)[i];
    const std::string cpath = fmt::format("{}.children[{}]", path, i);
    const std::string_view pj = v::text(child, "parent_junction"),
                           cj = v::text(child, "child_junction");
    // Trimming serves the blank test alone. The duplicate check and the port lookup work on the
    // text as written, so "a" and " a" are two different junctions.
    if (unicode_trim(pj).empty())
      return expand_fail("E_INVALID_TARGET", cpath + ".parent_junction",
                         "parent_junction is required");
    if (unicode_trim(cj).empty())
      return expand_fail("E_INVALID_TARGET", cpath + ".child_junction",
                         "child_junction is required");
    if (!used.emplace(pj).second)
      return expand_fail("E_INVALID_TARGET", cpath + ".parent_junction",
                         fmt::format("junction '{}' reused on the same node", capped_value(pj)));
    const auto seq = v::text_list(v::arr(child, "sequence"));
    if (seq.empty())
      return expand_fail("E_INVALID_TARGET", cpath + ".sequence",
                         "branch child sequence must be non-empty");
    // A missing repeat_count becomes 0 and is rejected like an explicit zero; there is no default
    // of one.
    const std::uint64_t repeat = v::opt_u64(child, "repeat_count").value_or(0);
    if (repeat == 0)
      return expand_fail("E_INVALID_TARGET", cpath + ".repeat_count", "repeat_count must be >= 1");
    // The run is walked by position, never spelt out; its length is checked first.
    const unsigned __int128 run = static_cast<unsigned __int128>(seq.size()) * repeat;
    // The product needs 128 bits: 2 tokens times 2^63 repeats would wrap to 0 in 64 bits and pass.
    // The inner min keeps the subtraction from wrapping once nodes has reached the limit, leaving
    // a budget of 0. Passing this test also makes the later narrowing of run to 64 bits lossless.
    if (run > kMaxExpandedResidues - std::min<std::uint64_t>(nodes.size(), kMaxExpandedResidues))
      return expand_too_many(cpath + ".repeat_count");
    // Starts each child entry again from the shared parent; within the run, prev then moves along
    // to the residue added last.
    TokenInstance prev = parent;
    for (std::uint64_t k = 1; k <= static_cast<std::uint64_t>(run); ++k) {
      const std::string node_path = fmt::format("{}.{}", cpath, k);
      // k counts from 1 and the sequence is read cyclically: sequence A, B with repeat_count 2
      // gives k = 1 to 4 and the tokens A, B, A, B, named by the child path plus .1 to .4.
      auto inst = build_instantiate_token(bundle, seq[(k - 1) % seq.size()], same_names(node_path),
                                          nodes, edges, policy);
      if (!inst) return std::unexpected(std::move(inst.error()));
      // Only the first link of the run uses the junctions named in the request. Later links join
      // the tail of the previous residue to the head of the new one.
      const std::string_view pport = k == 1 ? pj : std::string_view("tail");
      const std::string_view cport = k == 1 ? cj : std::string_view("head");
      // The number after # is the position the new edge will take, counted from 1. It is read
      // after the instantiation, because that call is handed the edge list as well.
      std::string edge_id = fmt::format("{}:{}->{}:{}#{}", prev.request_node_id, pport, node_path,
                                        cport, edges.size() + 1);
      auto c = build_connect_instance_ports(bundle, nodes, edges, prev, pport, *inst, cport,
                                            std::move(edge_id), policy, nullptr, cpath);
      if (!c) return std::unexpected(std::move(c.error()));
      prev = std::move(*inst);
    }
    // A nested child is one more residue on the tail of the finished run, and its own children
    // branch from there. Paths grow with the nesting, for example
    // target.branch_tree.children[0].branch.children[1].1 for the first residue of a second-level
    // run.
    if (const JsonValue* nested = v::at(child, "child")) {
      const std::string node_path = cpath + ".branch";
      auto inst = build_instantiate_token(bundle, v::text(nested, "token"), same_names(node_path),
                                          nodes, edges, policy);
      if (!inst) return std::unexpected(std::move(inst.error()));
      std::string edge_id =
          fmt::format("{}:tail->{}:head#{}", prev.request_node_id, node_path, edges.size() + 1);
      auto c = build_connect_instance_ports(bundle, nodes, edges, prev, "tail", *inst, "head",
                                            std::move(edge_id), policy, nullptr, node_path);
      if (!c) return std::unexpected(std::move(c.error()));
      // The recursion takes a reference, so a missing children list is read from this static empty
      // array. Its loop then runs zero times, which ends the recursion.
      static const JsonValue none{JsonArray{}};
      const JsonValue* grandchildren = v::at(nested, "children");
      auto r = build_expand_branch_children(bundle, *inst, grandchildren ? *grandchildren : none,
                                            node_path, nodes, edges, policy);
      if (!r) return r;
    }
  }
  return {};
}

// Finalisation ------------------------------------------------------------------------------

IssueResult<ExpandedGraph> build_finalize_expanded_graph(ExpandedGraph graph) {
  const std::size_t n = graph.nodes.size();
  // The value n doubles as the mark for "not found". An empty graph has n = 0 and therefore fails
  // the root test below as well.
  std::size_t root = n;
  for (std::size_t i = 0; i < n; ++i)
    if (graph.nodes[i].node_id == graph.expanded_root_node_id) {
      root = i;
      break;
    }
  if (root == n)
    return expand_fail("E_RUNTIME_BUILD", std::nullopt,
                       fmt::format("compiled root '{}' not present in expanded node set",
                                   capped_value(graph.expanded_root_node_id)));
  // Adjacency in compressed rows, each row in the order the edges add to it.
  std::vector<std::size_t> start(n + 1, 0);
  // Slot i + 1 first counts the links of node i, and the running sum then turns the counts into
  // row starts. For edges 0-1 and 1-2 the counts are 1, 2, 1 and start becomes 0, 1, 3, 4, so the
  // row of node 1 is adj[1] and adj[2], holding 0 and 2.
  for (const auto& e : graph.edges) {
    if (e.parent_index < n) ++start[e.parent_index + 1];
    if (e.child_index < n) ++start[e.child_index + 1];
  }
  for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
  std::vector<std::uint64_t> adj(start[n]);
  // Write cursors, one per row. They are a copy because start has to keep the row bounds for the
  // search and for arm_count.
  std::vector<std::size_t> fill(start.begin(), start.end() - 1);
  for (const auto& e : graph.edges) {
    if (e.parent_index < n && e.child_index < n) {
      adj[fill[e.parent_index]++] = e.child_index;
      adj[fill[e.child_index]++] = e.parent_index;
    }
  }
  std::vector<std::uint64_t> depth(n, 0);
  std::vector<std::optional<std::uint64_t>> parent(n);
  std::vector<char> seen(n, 0);
  // A plain vector read through a moving head index. Nothing is removed from it, so at the end its
  // size is the number of nodes reached, which the connectivity test relies on.
  std::vector<std::uint64_t> queue;
  queue.reserve(n);
  queue.push_back(root);
  seen[root] = 1;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint64_t u = queue[head];
    for (std::size_t p = start[u]; p < start[u + 1]; ++p) {
      const std::uint64_t w = adj[p];
      if (seen[w]) continue;
      // Marked when queued, not when taken out, so a node enters the queue once even if several
      // neighbours reach it. The breadth-first order makes depth the smallest number of links to
      // the root; among equally near parents, the one dequeued first wins.
      seen[w] = 1;
      parent[w] = u;
      depth[w] = depth[u] + 1;
      queue.push_back(w);
    }
  }
  // Has to come before the summary values below: the cycle test holds just for a connected graph,
  // and an unreached node would otherwise report depth 0 and no parent, as if it were a root.
  if (queue.size() < n)
    return expand_fail("E_INVALID_TARGET", "/target/graph_edges",
                       "compiled build graph must be connected");
  std::uint64_t max_depth = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ExpandedNode& node = graph.nodes[i];
    node.branch_depth = depth[i];
    node.branch_parent = parent[i];
    // Swapping with a temporary releases the stored path, not just its text. build_branch_path
    // rebuilds a path from the branch_parent links set here, so long chains need not hold a
    // growing string per node.
    std::string().swap(node.branch_path);
    max_depth = std::max(max_depth, depth[i]);
  }
  // The width of the root's row, which is the number of links at the root, whether the root is
  // their parent or their child end.
  graph.arm_count = start[root + 1] - start[root];
  graph.max_branch_depth = max_depth;
  // A connected graph of n nodes needs n - 1 edges, so any edge beyond that closes a ring: 4 nodes
  // with 3 edges form a tree, with 4 edges they contain a cycle.
  graph.graph_has_cycle = graph.edges.size() >= n;
  return graph;
}

std::string build_branch_path(const ExpandedGraph& graph, std::uint64_t index) {
  // An index outside the graph gives an empty path instead of an error. A path still stored on the
  // node takes precedence over the walk along the parents, which needs a finalised graph to give
  // more than the node's own id.
  if (index >= graph.nodes.size()) return {};
  const ExpandedNode& node = graph.nodes[index];
  if (!node.branch_path.empty()) return node.branch_path;
  std::vector<std::uint64_t> chain{index};
  while (true) {
    const auto& p = graph.nodes[chain.back()].branch_parent;
    // The walk ends at the root, which has no parent, or at a parent index outside the graph. The
    // length test stops it if the parent links form a loop, since a proper chain cannot be longer
    // than the number of nodes.
    if (!p || *p >= graph.nodes.size() || chain.size() > graph.nodes.size()) break;
    chain.push_back(*p);
  }
  std::string out;
  // The chain was gathered from the node upwards, so it is read backwards to put the root first.
  // Node c below b below a gives a>b>c.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!out.empty()) out += '>';
    out += graph.nodes[*it].node_id;
  }
  return out;
}

// Termini ---------------------------------------------------------------------------------------

bool build_is_source_default_termini(std::string_view value) {
  const std::string_view t = unicode_trim(value);
  // Folds ASCII capitals of the input only, so the words passed in must be lower case. The size
  // test has to come first, because std::equal is given no end for the second range.
  const auto ieq = [&](std::string_view w) {
    return t.size() == w.size() && std::equal(t.begin(), t.end(), w.begin(), [](char a, char b) {
             return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
           });
  };
  // A blank or missing setting means the same as the three spelt-out words.
  return t.empty() || ieq("default") || ieq("training") || ieq("source_default");
}

IssueResult<std::optional<std::string>> build_resolve_termini_policy(const JsonValue& bundle,
                                                                     std::string_view value,
                                                                     std::string_view path) {
  const std::string_view t = unicode_trim(value);
  // Success has two forms: an empty optional says the ends stay as the source has them, and a
  // filled one names the unit to use as a cap. The default words are tested first, so they win
  // over a library token with the same spelling.
  if (build_is_source_default_termini(t)) return std::optional<std::string>();
  if (v::lookup(v::obj(bundle, "unit_library"), t))
    return std::optional<std::string>(std::string(t));
  return expand_fail(
      "E_UNSUPPORTED_TERMINI", std::string(path),
      fmt::format("unsupported termini policy '{}' ; expected default/source_default or a "
                  "token from unit_library",
                  capped_value(t)));
}

IssueResult<ExpandedGraph> build_resolve_termini(const JsonValue& target, const JsonValue& bundle,
                                                 const JsonValue* policy, ExpandedGraph graph) {
  // Closes the free ends of a star or branched graph with cap residues. Both settings are resolved
  // before anything is added, so a bad tail setting is reported before a head cap is built.
  const JsonValue* termini = v::at(target, "termini");
  auto head = build_resolve_termini_policy(bundle, v::text(termini, "head"), "target.termini.head");
  if (!head) return std::unexpected(std::move(head.error()));
  auto tail = build_resolve_termini_policy(bundle, v::text(termini, "tail"), "target.termini.tail");
  if (!tail) return std::unexpected(std::move(tail.error()));
  if (!*head && !*tail) return graph;
  // Fixed before any cap is added. The loop at the end stops at this count, so it leaves the new
  // caps alone; with a growing bound, caps would be given caps of their own.
  const std::size_t n = graph.nodes.size();
  std::vector<std::uint8_t> used(n, 0);  // bit 0: "head" bonded, bit 1: "tail" bonded
  for (const auto& e : graph.edges) {
    const auto mark = [&](std::uint64_t i, const std::string& port) {
      // Other port names set no bit, so a residue bonded through a named junction alone still
      // counts as free at both head and tail.
      if (i < n) used[i] |= port == "head" ? 1 : port == "tail" ? 2 : 0;
    };
    mark(e.parent_index, e.parent_port);
    mark(e.child_index, e.child_port);
  }
  // Adds one cap to residue i. The node list may move when it grows, so residues are addressed by
  // index and no reference is held across the push. The graph is this function's own copy, and a
  // failure halfway discards it.
  const auto attach = [&](std::size_t i, const std::string& token,
                          bool is_head) -> IssueResult<void> {
    const std::string_view end = is_head ? "head" : "tail";
    const std::string_view path = is_head ? "target.termini.head" : "target.termini.tail";
    // Built from branch_path, which finalisation clears. Termini must therefore be resolved before
    // build_finalize_expanded_graph runs, or the caps would share the bare names .head_cap and
    // .tail_cap.
    const std::string cap_id = graph.nodes[i].branch_path + (is_head ? ".head_cap" : ".tail_cap");
    auto cap = detail::make_node(bundle, graph.nodes.size(), token,
                                 {cap_id, graph.nodes[i].request_node_id, "unit", token, cap_id,
                                  std::nullopt, std::nullopt, graph.nodes[i].branch_depth + 1},
                                 std::nullopt);
    if (!cap) return std::unexpected(std::move(cap.error()));
    // Taken just before the push, so it is the index the cap will have, the same number make_node
    // was given.
    const std::uint64_t c = graph.nodes.size();
    graph.nodes.push_back(std::move(*cap));
    std::string edge_id = fmt::format("{}:{}->{}:{}#{}", graph.nodes[i].node_id, end, cap_id,
                                      is_head ? "tail" : "head", graph.edges.size() + 1);
    // A cap on a head is approached by its tail, and a cap on a tail by its head. The edge id is
    // written with that opposite end, while the bond uses the junction returned from here.
    auto junction = build_pick_cap_junction(bundle, token, is_head ? "tail" : "head",
                                            is_head ? "head" : "tail", path);
    if (!junction) return std::unexpected(std::move(junction.error()));
    // The existing residue goes first and the cap second at both ends, so a head cap is passed as
    // the second partner too, even though it precedes the residue in chain direction.
    auto edge = build_bind_junction_edge(bundle, std::move(edge_id),
                                         {i, graph.nodes[i].sequence_token, end},
                                         {c, token, *junction}, policy, nullptr, path);
    if (!edge) return std::unexpected(std::move(edge.error()));
    graph.edges.push_back(std::move(*edge));
    return {};
  };
  // A residue free at both ends gets two caps, head first. The last residue of an arm has bit 0
  // set and bit 1 clear, so its value is 1 and it gets just the tail cap.
  for (std::size_t i = 0; i < n; ++i) {
    if (*head && !(used[i] & 1))
      if (auto r = attach(i, **head, true); !r) return std::unexpected(std::move(r.error()));
    if (*tail && !(used[i] & 2))
      if (auto r = attach(i, **tail, false); !r) return std::unexpected(std::move(r.error()));
  }
  return graph;
}

// Polymer graphs and motif port caps ---------------------------------------------------------------

namespace {

// The first entry with a matching id wins. The pointer leads into the policy JSON, which has to
// outlive its use.
const JsonValue* find_edge_override(const JsonValue* policy, std::string_view edge_id) {
  for (const auto& o : v::arr(policy, "edge_overrides"))
    if (v::text(o, "edge_id") == edge_id) return &o;
  return nullptr;
}

// Builds the graph as the request spells it out: ids are checked first, then nodes are
// instantiated in list order, then edges bind them. Edges come last because they may refer to a
// node listed anywhere. Unlike the star and branched modes, no termini are resolved here.
IssueResult<ExpandedGraph> expand_polymer_graph(const JsonValue& request, const JsonValue& bundle) {
  const JsonValue* target = v::at(request, "target");
  const JsonValue* policy = v::at(request, "conformer_policy");
  if (!v::has_array(target, "graph_nodes"))
    return expand_fail("E_INVALID_TARGET", "/target/graph_nodes",
                       "polymer_graph requires graph_nodes");
  const auto& gnodes = v::arr(target, "graph_nodes");
  if (gnodes.empty())
    return expand_fail("E_INVALID_TARGET", "/target/graph_nodes", "graph_nodes must be non-empty");
  // The first listed node is the root unless graph_root names another; a blank graph_root counts
  // as absent. Whether the name exists is tested after the edges are bound, so an edge error is
  // reported first.
  std::string root_id(v::text(gnodes.front(), "id"));
  if (auto r = v::opt_text(target, "graph_root"); r && !unicode_trim(*r).empty())
    root_id = std::string(*r);
  // Finds duplicate ids now and later leads from the root id back to its list entry for the token.
  // It has the same keys as instances, so that later lookup cannot miss once the root was found
  // there.
  std::map<std::string, std::size_t, std::less<>> position;
  for (std::size_t i = 0; i < gnodes.size(); ++i) {
    const std::string_view id = v::text(gnodes[i], "id");
    const std::string path = fmt::format("/target/graph_nodes/{}/id", i);
    if (unicode_trim(id).empty())
      return expand_fail("E_INVALID_TARGET", path, "graph node id must be non-empty");
    if (!position.emplace(id, i).second)
      return expand_fail("E_INVALID_TARGET", path, fmt::format("duplicate graph node id '{}'",
                                                           capped_value(id)));
  }
  ExpandedGraph graph;
  std::map<std::string, TokenInstance, std::less<>> instances;
  for (const auto& gn : gnodes) {
    const std::string_view id = v::text(gn, "id");
    // The first naming slot keeps the requested id, which edges and overrides use; the other two
    // get the prefixed form. Node a1 is thus passed as a1, graph.a1 and graph.a1.
    const std::string base = fmt::format("graph.{}", id);
    auto inst = build_instantiate_token(bundle, v::text(gn, "token"),
                                        {id, base, base, v::opt_text(gn, "applied_resname")},
                                        graph.nodes, graph.edges, policy);
    if (!inst) return std::unexpected(std::move(inst.error()));
    instances.insert_or_assign(std::string(id), std::move(*inst));
  }
  // Junctions taken so far, by requested node id. Both ends of an edge are entered, so a junction
  // can be used once in the whole graph whether it appears as from or as to.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> used;
  const auto& gedges = v::arr(target, "graph_edges");
  for (std::size_t k = 0; k < gedges.size(); ++k) {
    const JsonValue& e = gedges[k];
    const std::string_view from = v::text(e, "from"), to = v::text(e, "to");
    const std::string_view fj = v::text(e, "from_junction"), tj = v::text(e, "to_junction");
    const std::string path = fmt::format("/target/graph_edges/{}", k);
    if (from == to)
      return expand_fail("E_INVALID_TARGET", path, "graph edge may not connect a node to itself");
    const auto a = instances.find(from);
    if (a == instances.end())
      return expand_fail("E_INVALID_TARGET", path + "/from",
                         fmt::format("graph edge references unknown node '{}'",
                                     capped_value(from)));
    const auto b = instances.find(to);
    if (b == instances.end())
      return expand_fail("E_INVALID_TARGET", path + "/to",
                         fmt::format("graph edge references unknown node '{}'",
                                     capped_value(to)));
    if (!used[std::string(from)].emplace(fj).second)
      return expand_fail("E_INVALID_TARGET", path + "/from_junction",
                         fmt::format("junction '{}' reused on graph node '{}'", capped_value(fj),
                                     capped_value(from)));
    if (!used[std::string(to)].emplace(tj).second)
      return expand_fail("E_INVALID_TARGET", path + "/to_junction",
                         fmt::format("junction '{}' reused on graph node '{}'", capped_value(tj),
                                     capped_value(to)));
    // Without an id the edge is named from its ends and its place in the list, counted from 1: the
    // first edge from a to b may read a:tail->b:head#1.
    std::string edge_id = v::opt_text(e, "id")
                              ? std::string(*v::opt_text(e, "id"))
                              : fmt::format("{}:{}->{}:{}#{}", from, fj, to, tj, k + 1);
    // Generated ids are matched as well, so an edge without an id of its own can still be
    // overridden. The lookup has to precede the connect call, which takes edge_id by move.
    const JsonValue* over = find_edge_override(policy, edge_id);
    auto c = build_connect_instance_ports(bundle, graph.nodes, graph.edges, a->second, fj,
                                          b->second, tj, std::move(edge_id), policy, over, path);
    if (!c) return std::unexpected(std::move(c.error()));
  }
  const auto root = instances.find(root_id);
  if (root == instances.end())
    return expand_fail("E_INVALID_TARGET", "/target/graph_root",
                       fmt::format("graph_root '{}' not present in graph_nodes",
                                   capped_value(root_id)));
  graph.request_root_node_id = root_id;
  // The request id names what was asked for, while the expanded id is that of the instance's root
  // node. Finalisation starts its search from the expanded one, so it must match a node_id
  // exactly.
  graph.expanded_root_node_id = graph.nodes[root->second.root_node_index].node_id;
  graph.root_token = std::string(v::text(gnodes[position.find(root_id)->second], "token"));
  return graph;
}

// Closes the motif ports that no edge uses. A cap from the request comes first, then the bundle's
// default_cap, and a port with neither stays open. New residues are appended without final depth
// or parent, so complete finalises the graph again afterwards.
IssueResult<void> apply_motif_port_caps(ExpandedGraph& graph, const JsonValue& request,
                                        const JsonValue& bundle) {
  const JsonValue* policy = v::at(request, "conformer_policy");
  struct Override {
    const JsonValue* cap;
    std::string cap_path;
  };
  // Keyed by request node id and port name. The list is checked in full before motifs are looked
  // at, so a duplicate is an error even in a graph without any.
  std::map<std::pair<std::string, std::string>, Override> overrides;
  const auto& list = v::arr(request, "port_cap_overrides");
  for (std::size_t j = 0; j < list.size(); ++j) {
    std::pair key{std::string(v::text(list[j], "node_id")), std::string(v::text(list[j], "port"))};
    if (overrides.contains(key))
      return expand_fail("E_INVALID_TARGET", fmt::format("port_cap_overrides[{}]", j),
                         fmt::format("duplicate port cap override for node '{}' port '{}'",
                                     capped_value(key.first), capped_value(key.second)));
    // An override without a cap is read as an empty object and still goes through the checks
    // below; it does not fall back to the default cap. The object is static because the map keeps
    // a pointer to it after this loop.
    static const JsonValue no_cap{JsonObject{}};
    const JsonValue* cap = v::at(list[j], "cap");
    overrides.emplace(std::move(key),
                      Override{cap ? cap : &no_cap, fmt::format("port_cap_overrides[{}].cap", j)});
  }
  // Taken once, before any cap is added. Ports of a motif that arrives as a cap are therefore not
  // capped in turn, and the stored indexes stay valid because nodes are appended at the end.
  const auto instances = motif_instances(graph);
  if (instances.empty()) return {};
  // Ports already bound, per node.
  const std::size_t n = graph.nodes.size();
  std::vector<std::set<std::string, std::less<>>> used(n);
  for (const auto& e : graph.edges) {
    if (e.parent_index < n) used[e.parent_index].insert(e.parent_port);
    if (e.child_index < n) used[e.child_index].insert(e.child_port);
  }
  const auto& library = v::obj(bundle, "motif_library");
  for (const auto& [rid, inst] : instances) {
    const std::string& token = inst.token;
    const JsonValue* motif = v::lookup(library, token);
    if (!motif) continue;
    // Leads from a node's name inside the motif to its index in the graph. The name is what
    // follows the last "::", so m1::A3 is cut at position 2 and the text from position 4 gives A3.
    // An id without "::" is used whole.
    std::map<std::string, std::uint64_t, std::less<>> local;
    for (std::uint64_t i : inst.nodes) {
      const ExpandedNode& node = graph.nodes[i];
      if (node.motif_token != token) continue;
      const auto cut = node.node_id.rfind("::");
      local.insert_or_assign(cut == std::string::npos ? node.node_id : node.node_id.substr(cut + 2),
                             i);
    }
    // The order of this loop decides the numbering of the caps, since each one is appended to the
    // graph when its port is reached.
    for (const auto& [port, spec] : v::sorted_members(v::obj(motif, "exposed_ports"))) {
      const std::string_view spec_node = v::text(spec, "node_id");
      const auto found = local.find(spec_node);
      // A port that points at a node the graph lacks stops the build here, whereas
      // build_motif_port_policies leaves such a port out of its list.
      if (found == local.end())
        return expand_fail(
            "E_RUNTIME_BUILD", std::nullopt,
            fmt::format("compiled motif port '{}' for node '{}' missing from expanded graph",
                        capped_value(port), capped_value(spec_node)));
      const std::uint64_t c = found->second;
      const std::string_view junction = v::text(spec, "junction");
      const auto over = overrides.find({rid, std::string(port)});
      // A bound port needs no cap, so a default is passed over silently. An override for it
      // contradicts the graph and is reported as an error.
      if (used[c].contains(junction)) {
        if (over != overrides.end())
          return expand_fail(
              "E_INVALID_TARGET", fmt::format("port_cap_overrides.{}.{}", rid, port),
              fmt::format("port '{}' on node '{}' is already bound by the graph",
                          capped_value(port), capped_value(rid)));
        continue;
      }
      // The path travels with the cap so that an error points to where the cap was chosen: the
      // override entry in the request or the default_cap in the bundle.
      const JsonValue* cap = nullptr;
      std::string cap_path, source;
      if (over != overrides.end()) {
        cap = over->second.cap;
        cap_path = over->second.cap_path;
        source = "request_override";
      } else if (const JsonValue* d = v::at(spec, "default_cap")) {
        cap = d;
        cap_path =
            build_bundle_pointer({"motif_library", token, "exposed_ports", port, "default_cap"});
        source = "bundle_default";
      } else {
        continue;
      }
      const std::string_view cap_token = v::text(cap, "token");
      // Applies to the bundle's own default as well as to an override, so a default_cap must also
      // satisfy the port's allowed_caps.
      if (!build_cap_binding_allowed(v::at(spec, "allowed_caps"), *cap))
        return expand_fail(
            "E_INVALID_TARGET", cap_path,
            fmt::format("cap '{}' not allowed on motif '{}' port '{}'",
                        capped_value(cap_token), capped_value(token), capped_value(port)));
      auto attach = build_resolve_cap_attachment(bundle, *cap, cap_path);
      if (!attach) return std::unexpected(std::move(attach.error()));
      // The cap gets a request id of its own, such as m1::p::cap for port p of m1, which keeps it
      // from being counted among the nodes of m1.
      const std::string cap_rid = fmt::format("{}::{}::cap", rid, port);
      const std::string cap_branch = fmt::format("{}.cap.{}", rid, port);
      auto inst =
          build_instantiate_token(bundle, cap_token, {cap_rid, cap_rid, cap_branch, std::nullopt},
                                  graph.nodes, graph.edges, policy);
      if (!inst) return std::unexpected(std::move(inst.error()));
      // Instantiation may have added nodes and moved the list. The motif node is known by its
      // index c, which still holds, and used is grown to keep one entry per node.
      if (used.size() < graph.nodes.size()) used.resize(graph.nodes.size());
      // build_connect_instance_ports works on instances, so the motif node is wrapped in a small
      // one whose single port maps the exposed name to the node and junction behind it.
      TokenInstance parent;
      parent.request_node_id = rid;
      parent.token = token;
      parent.root_node_index = c;
      parent.ports.emplace(std::string(port),
                           InstancePort{graph.nodes[c].node_id, std::string(junction), c});
      const std::string& cap_node_id = graph.nodes[inst->root_node_index].node_id;
      std::string edge_id = fmt::format("{}:{}->{}:{}#{}", graph.nodes[c].node_id, port,
                                        cap_node_id, *attach, graph.edges.size() + 1);
      auto bond =
          build_connect_instance_ports(bundle, graph.nodes, graph.edges, parent, port, *inst,
                                       *attach, std::move(edge_id), policy, nullptr, cap_path);
      if (!bond) return std::unexpected(std::move(bond.error()));
      // Another exposed port on the same node and junction now counts as bound, so the junction
      // does not receive a second cap.
      used[c].emplace(junction);
      AppliedCap applied;
      // Residue numbers count from 1 while node indexes count from 0: index 0 is residue 1. The
      // same shift gives cap_resid below.
      applied.resid = c + 1;
      applied.node_id = graph.nodes[c].node_id;
      applied.request_node_id = rid;
      applied.port_name = std::string(port);
      applied.junction = std::string(junction);
      applied.cap.token = std::string(cap_token);
      // Port and junction are recorded just as the cap entry states them and stay unset if it is
      // silent; the attachment that was resolved for the bond is not written here.
      if (auto p = v::opt_text(cap, "port")) applied.cap.port = std::string(*p);
      if (auto jn = v::opt_text(cap, "junction")) applied.cap.junction = std::string(*jn);
      applied.application_source = source;
      applied.cap_node_id = graph.nodes[inst->root_node_index].node_id;
      applied.cap_resid = inst->root_node_index + 1;
      graph.applied_caps.push_back(std::move(applied));
    }
  }
  return {};
}

IssueResult<std::optional<ExpandedGraph>> complete(ExpandedGraph graph, const JsonValue& request,
                                                   const JsonValue& bundle) {
  // The first pass rejects a missing root or a disconnected graph before any cap is considered.
  auto first = build_finalize_expanded_graph(std::move(graph));
  if (!first) return std::unexpected(std::move(first.error()));
  // Counted before capping, because the caps are added to this same graph and growth is the sign
  // that something changed.
  const std::size_t nodes = first->nodes.size(), edges = first->edges.size();
  if (!first->nodes.empty())
    if (auto caps = apply_motif_port_caps(*first, request, bundle); !caps)
      return std::unexpected(std::move(caps.error()));
  // Caps only add residues and links; without any the graph is final already.
  if (first->nodes.size() == nodes && first->edges.size() == edges)
    return std::optional<ExpandedGraph>(std::move(*first));
  // Caps have no depth or parent yet and may change arm_count, the greatest depth and the branch
  // paths, so these are worked out again over the enlarged graph.
  auto second = build_finalize_expanded_graph(std::move(*first));
  if (!second) return std::unexpected(std::move(second.error()));
  return std::optional<ExpandedGraph>(std::move(*second));
}

// Joins the tokens tail to head in one chain. The list must not be empty, since its first and last
// entries are read at once; build_expand_target returns earlier in that case. Termini replace the
// end tokens here, while the star and branched modes add cap residues.
IssueResult<ExpandedGraph> expand_linear(const JsonValue& request, const JsonValue& bundle,
                                         std::vector<std::string> tokens) {
  const JsonValue* target = v::at(request, "target");
  const JsonValue* policy = v::at(request, "conformer_policy");
  const JsonValue* termini = v::at(target, "termini");
  auto head = build_resolve_terminus_token(bundle, v::text(termini, "head"), tokens.front(),
                                           "target.termini.head");
  if (!head) return std::unexpected(std::move(head.error()));
  tokens.front() = std::move(*head);
  // Resolved after the head has been written back. With a single token, front and back are the
  // same entry, so the tail step starts from what the head step left.
  auto tail = build_resolve_terminus_token(bundle, v::text(termini, "tail"), tokens.back(),
                                           "target.termini.tail");
  if (!tail) return std::unexpected(std::move(tail.error()));
  tokens.back() = std::move(*tail);
  ExpandedGraph graph;
  graph.nodes.reserve(tokens.size());
  graph.edges.reserve(tokens.size());
  std::optional<TokenInstance> prev;
  // One memo is handed to each link of this chain and ends with it. The other modes connect
  // without one.
  BoundEdgeMemo memo;
  for (std::size_t p = 0; p < tokens.size(); ++p) {
    const std::string id = fmt::format(FMT_COMPILE("linear.{}"), p + 1);
    auto inst = build_instantiate_token(bundle, tokens[p], same_names(id), graph.nodes, graph.edges,
                                        policy);
    if (!inst) return std::unexpected(std::move(inst.error()));
    if (prev) {
      // p counts from 0, so it equals the number of the link that ends at this residue: p = 2
      // gives linear.2:tail->linear.3:head#2.
      std::string edge_id =
          fmt::format(FMT_COMPILE("{}:tail->{}:head#{}"), prev->request_node_id, id, p);
      // The fixed text has 17 characters and a 64-bit number at most 20 digits, so 37 of the 48
      // bytes suffice. This matters because format_to_n reports the full length even when it cuts
      // the output, and that length sizes the view below.
      char path[48];
      const auto written =
          fmt::format_to_n(path, sizeof path, FMT_COMPILE("/target/sequence/{}"), p);
      auto c = build_connect_instance_ports(bundle, graph.nodes, graph.edges, *prev, "tail", *inst,
                                            "head", std::move(edge_id), policy, nullptr,
                                            std::string_view(path, written.size), &memo);
      if (!c) return std::unexpected(std::move(c.error()));
    } else {
      // Reached for the first residue alone, while prev is still empty; it becomes the root of the
      // search during finalisation.
      graph.expanded_root_node_id = graph.nodes[inst->root_node_index].node_id;
    }
    prev = std::move(*inst);
  }
  // Must match the name the loop gives its first residue. The root token is read after the termini
  // step, so it is the replaced token if the head setting changed it.
  graph.request_root_node_id = "linear.1";
  graph.root_token = tokens.front();
  return graph;
}

// Puts the same arm on each listed junction of a core residue. The whole request is checked before
// the first node is made, and the loose ends are capped at the end.
IssueResult<ExpandedGraph> expand_star(const JsonValue& request, const JsonValue& bundle) {
  const JsonValue* target = v::at(request, "target");
  const JsonValue* policy = v::at(request, "conformer_policy");
  const std::string core(unicode_trim(v::text(target, "core_token")));
  if (core.empty())
    return expand_fail("E_INVALID_TARGET", "/target/core_token",
                       "star_polymer requires core_token");
  const auto junctions = v::text_list(v::arr(target, "core_junctions"));
  if (junctions.empty())
    return expand_fail("E_INVALID_TARGET", "/target/core_junctions",
                       "star_polymer requires core_junctions");
  // Holds views into junctions, so that list must not change while the set is in use.
  std::set<std::string_view> seen;
  for (const auto& j : junctions)
    if (!seen.insert(j).second)
      return expand_fail("E_INVALID_TARGET", "/target/core_junctions",
                         fmt::format("duplicate core junction '{}'", capped_value(j)));
  const auto arm = v::text_list(v::arr(target, "arm_sequence"));
  if (arm.empty())
    return expand_fail("E_INVALID_TARGET", "/target/arm_sequence",
                       "star_polymer requires arm_sequence");
  const std::uint64_t repeat = v::opt_u64(target, "arm_repeat_count").value_or(0);
  if (repeat == 0)
    return expand_fail("E_INVALID_TARGET", "/target/arm_repeat_count",
                       "arm_repeat_count must be >= 1");
  const unsigned __int128 per_arm = static_cast<unsigned __int128>(arm.size()) * repeat;
  // Equality is refused as well because the core takes one place itself: arms totalling one less
  // than the limit, plus the core, fill it exactly.
  if (per_arm * junctions.size() >= kMaxExpandedResidues)
    return expand_too_many("/target/arm_repeat_count");
  ExpandedGraph graph;
  auto core_inst =
      build_instantiate_token(bundle, core, same_names("root"), graph.nodes, graph.edges, policy);
  if (!core_inst) return std::unexpected(std::move(core_inst.error()));
  for (std::size_t a = 0; a < junctions.size(); ++a) {
    // Each arm sets out again from the core. Its first residue binds the junction listed for the
    // arm and the others follow tail to head, so the second arm starts with an edge named
    // root:<junction>->arm2.1:head.
    TokenInstance prev = *core_inst;
    for (std::uint64_t k = 0; k < static_cast<std::uint64_t>(per_arm); ++k) {
      const std::string id = fmt::format("arm{}.{}", a + 1, k + 1);
      auto inst = build_instantiate_token(bundle, arm[k % arm.size()], same_names(id), graph.nodes,
                                          graph.edges, policy);
      if (!inst) return std::unexpected(std::move(inst.error()));
      const std::string_view pport =
          k == 0 ? std::string_view(junctions[a]) : std::string_view("tail");
      std::string edge_id =
          fmt::format("{}:{}->{}:head#{}", prev.request_node_id, pport, id, graph.edges.size() + 1);
      // The error path names the core junction of the arm, also for links further out, since the
      // arm's residues have no entry of their own in the request.
      auto c = build_connect_instance_ports(bundle, graph.nodes, graph.edges, prev, pport, *inst,
                                            "head", std::move(edge_id), policy, nullptr,
                                            fmt::format("/target/core_junctions/{}", a));
      if (!c) return std::unexpected(std::move(c.error()));
      prev = std::move(*inst);
    }
  }
  graph.request_root_node_id = "root";
  graph.expanded_root_node_id = graph.nodes[core_inst->root_node_index].node_id;
  graph.root_token = core;
  // Has to happen before finalisation, while the nodes still hold their branch paths.
  return build_resolve_termini(*target, bundle, policy, std::move(graph));
}

// Instantiates the tree's top token as the root and leaves the rest to
// build_expand_branch_children, which appends to the same graph. The path given to that call is
// both the error location and the start of the generated node names.
IssueResult<ExpandedGraph> expand_branched(const JsonValue& request, const JsonValue& bundle) {
  const JsonValue* target = v::at(request, "target");
  const JsonValue* policy = v::at(request, "conformer_policy");
  const JsonValue* tree = v::at(target, "branch_tree");
  if (!tree)
    return expand_fail("E_INVALID_TARGET", "/target/branch_tree",
                       "branched_polymer requires branch_tree");
  ExpandedGraph graph;
  const std::string_view token = v::text(tree, "token");
  auto root =
      build_instantiate_token(bundle, token, same_names("root"), graph.nodes, graph.edges, policy);
  if (!root) return std::unexpected(std::move(root.error()));
  static const JsonValue none{JsonArray{}};
  const JsonValue* children = v::at(tree, "children");
  // A tree without children is valid: the empty array leaves the root as the sole instance, and
  // the termini step can still cap it.
  auto r = build_expand_branch_children(bundle, *root, children ? *children : none,
                                        "target.branch_tree", graph.nodes, graph.edges, policy);
  if (!r) return std::unexpected(std::move(r.error()));
  graph.request_root_node_id = "root";
  graph.expanded_root_node_id = graph.nodes[root->root_node_index].node_id;
  graph.root_token = std::string(token);
  return build_resolve_termini(*target, bundle, policy, std::move(graph));
}

}  // namespace

// Picks the expansion by mode and completes the result. Any mode other than the three named ones,
// a missing mode included, is treated as linear, and the seed matters for that case alone. An
// empty linear sequence is no error here: it returns success without a graph, which
// build_compile_expanded_plan then rejects.
IssueResult<std::optional<ExpandedGraph>> build_expand_target(const JsonValue& request,
                                                              const JsonValue& bundle,
                                                              std::uint64_t seed) {
  static const JsonValue no_target{JsonObject{}};
  const JsonValue* target = v::at(request, "target");
  if (!target) target = &no_target;
  const std::string_view mode = v::text(target, "mode");
  IssueResult<ExpandedGraph> graph = std::unexpected(ErrorDetail{});
  if (mode == "star_polymer") {
    graph = expand_star(request, bundle);
  } else if (mode == "polymer_graph") {
    graph = expand_polymer_graph(request, bundle);
  } else if (mode == "branched_polymer") {
    graph = expand_branched(request, bundle);
  } else {
    auto tokens = build_linear_target_sequence(*target, seed);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    if (tokens->empty()) return std::optional<ExpandedGraph>();
    graph = expand_linear(request, bundle, std::move(*tokens));
  }
  if (!graph) return std::unexpected(std::move(graph.error()));
  return complete(std::move(*graph), request, bundle);
}

// Plan compilation -------------------------------------------------------------------------------------

IssueResult<std::string> build_base_conformation_mode(std::string_view mode) {
  // Four request modes reduce to two base modes: aligned starts out as extended and ensemble as
  // random_walk. An empty or unknown mode is an error, so the request has to name one.
  if (mode == "extended" || mode == "aligned") return std::string("extended");
  if (mode == "random_walk" || mode == "ensemble") return std::string("random_walk");
  return expand_fail("E_UNSUPPORTED_REALIZATION", "/realization/conformation_mode",
                     fmt::format("unsupported conformation mode '{}'", capped_value(mode)));
}

std::uint64_t build_monotonic_ns() {
  // The steady clock does not jump when the system time is set. Its origin has no fixed meaning,
  // so just the difference between two readings is useful.
  const auto t = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t).count());
}

std::uint64_t build_elapsed_ms(std::uint64_t start_ns) {
  const std::uint64_t now = build_monotonic_ns();
  // The comparison keeps a start later than now from wrapping to a huge value. The division drops
  // fractions, so 1,999,999 ns counts as 1 ms.
  return now > start_ns ? (now - start_ns) / 1000000 : 0;
}

// Turns a finalised graph into the lists the build works from, in three timed stages: tokens,
// junction selectors, then node and edge specs. The graph is taken by value and ends up inside the
// plan.
IssueResult<CompiledTargetPlan> build_compile_expanded_plan(const JsonValue& request,
                                                            const JsonValue& bundle,
                                                            std::optional<ExpandedGraph> graph) {
  const std::uint64_t t0 = build_monotonic_ns();
  if (!graph)
    return expand_fail("E_INVALID_TARGET", "/target", "target expands to an empty sequence");
  CompiledTargetPlan plan;
  plan.sequence_tokens.reserve(graph->nodes.size());
  // Tokens and node specs follow the node order of the graph, so the indexes held by edges and by
  // root_node_index fit these lists too.
  for (const auto& node : graph->nodes) plan.sequence_tokens.push_back(node.sequence_token);
  plan.timings_ms.compile_plan = build_elapsed_ms(t0);

  const std::uint64_t t1 = build_monotonic_ns();
  const auto& units = v::obj(bundle, "unit_library");
  const auto& junctions = v::obj(bundle, "junction_library");
  // Gives selector failures the same code as the missing library entries below, with the
  // BuildError text as the message.
  const auto selector_issue = [](const kelm::build::BuildError& e) {
    return std::unexpected(build_error_detail("E_SOURCE_SCHEMA", std::nullopt, e.to_string()));
  };
  for (const auto& token : plan.sequence_tokens) {
    // The work depends on the token and not on its place, so a chain of 100 residues built from 2
    // tokens resolves selectors twice.
    if (plan.applied_junctions.contains(token)) continue;
    const JsonValue* unit = v::lookup(units, token);
    if (!unit)
      return expand_fail(
          "E_SOURCE_SCHEMA", std::nullopt,
          fmt::format("invalid config: sequence token '{}' missing from unit_library",
                      capped_value(token)));
    // Slot 0 is the head and slot 1 the tail. A unit that names no junction for a side leaves the
    // slot null and that side of the summary empty; a name missing from junction_library is an
    // error. Both sides are looked up before any selector is resolved.
    const JsonValue* entries[2] = {nullptr, nullptr};
    for (int side = 0; side < 2; ++side) {
      const std::string* key =
          v::str(v::lookup(v::obj(unit, "junctions"), side == 0 ? "head" : "tail"));
      if (!key) continue;
      entries[side] = v::lookup(junctions, *key);
      if (!entries[side])
        return expand_fail(
            "E_SOURCE_SCHEMA", std::nullopt,
            fmt::format("invalid config: junction '{}' missing from junction_library",
                        capped_value(*key)));
    }
    AppliedJunctionSummary summary;
    for (int side = 0; side < 2; ++side) {
      if (!entries[side]) continue;
      const JsonValue* attach = v::at(entries[side], "attach_atom");
      // A junction without attach_atom is passed on as an empty object, which leaves it to the
      // resolver to accept or refuse it.
      static const JsonValue no_selector{JsonObject{}};
      auto atom = build_resolve_junction_selector(attach ? *attach : no_selector);
      if (!atom) return selector_issue(atom.error());
      std::vector<std::string> leaving;
      for (const auto& s : v::arr(entries[side], "leaving_atoms")) {
        auto a = build_resolve_junction_selector(s);
        if (!a) return selector_issue(a.error());
        leaving.push_back(std::move(*a));
      }
      (side == 0 ? summary.head_attach_atom : summary.tail_attach_atom) = std::move(*atom);
      (side == 0 ? summary.head_leaving_atoms : summary.tail_leaving_atoms) = std::move(leaving);
    }
    plan.applied_junctions.emplace(token, std::move(summary));
  }
  plan.timings_ms.resolve_junctions = build_elapsed_ms(t1);

  const std::uint64_t t2 = build_monotonic_ns();
  auto base =
      build_base_conformation_mode(v::text(v::at(request, "realization"), "conformation_mode"));
  if (!base) return std::unexpected(std::move(base.error()));
  plan.base_conformation_mode = std::move(*base);
  plan.node_specs.reserve(graph->nodes.size());
  for (const auto& node : graph->nodes)
    plan.node_specs.push_back({node.sequence_token, node.template_resname, node.applied_resname});
  plan.edge_specs.reserve(graph->edges.size());
  // The fields are copied and not moved, because the graph itself goes into the plan whole and
  // must keep its edges intact.
  for (const auto& e : graph->edges) {
    EdgeBuildSpec s;
    s.edge_id = e.edge_id;
    s.parent_attach_atom = e.parent_attach_atom;
    s.parent_leaving_atoms = e.parent_leaving_atoms;
    s.child_attach_atom = e.child_attach_atom;
    s.child_leaving_atoms = e.child_leaving_atoms;
    s.branch_spread = e.branch_spread;
    s.torsion_mode = e.torsion_mode;
    s.torsion_deg = e.torsion_deg;
    s.parent_index = e.parent_index;
    s.child_index = e.child_index;
    s.torsion_window_deg = e.torsion_window_deg;
    s.bond_order = e.bond_order;
    plan.edge_specs.push_back(std::move(s));
  }
  // Finds the root by its id, in the same way as finalisation does. If no node matched, the field
  // would keep its initial value.
  for (std::size_t i = 0; i < graph->nodes.size(); ++i)
    if (graph->nodes[i].node_id == graph->expanded_root_node_id) {
      plan.root_node_index = i;
      break;
    }
  // The graph is empty of use after this move, so everything read from it has to come earlier.
  plan.graph = std::move(*graph);
  plan.timings_ms.prepare_graph_specs = build_elapsed_ms(t2);
  return plan;
}

IssueResult<CompiledTargetPlan> build_compile_target_plan(const JsonValue& request,
                                                          const JsonValue& bundle,
                                                          std::uint64_t seed) {
  const std::uint64_t t0 = build_monotonic_ns();
  auto graph = build_expand_target(request, bundle, seed);
  if (!graph) return std::unexpected(std::move(graph.error()));
  // Read before compiling starts, so the time of the later stages is not counted as expansion.
  const std::uint64_t expand_ms = build_elapsed_ms(t0);
  auto plan = build_compile_expanded_plan(request, bundle, std::move(*graph));
  // Adds the expansion time to the token stage already recorded and stops at the largest value
  // instead of wrapping. A failed compile has no timings and is returned as it is.
  if (plan)
    plan->timings_ms.compile_plan = expand_ms > UINT64_MAX - plan->timings_ms.compile_plan
                                        ? UINT64_MAX
                                        : expand_ms + plan->timings_ms.compile_plan;
  return plan;
}

// Residue-graph searches -------------------------------------------------------------------------------

GraphSearch build_graph_bfs_farthest(std::uint64_t n,
                                     const std::vector<std::vector<std::uint64_t>>& adjacency,
                                     std::uint64_t start) {
  GraphSearch s;
  s.parents.assign(n, std::nullopt);
  // The largest value means "not reached" and also serves as the unvisited mark during the search,
  // so nodes in other components keep it along with an empty parent. With a start outside the
  // graph, the result is returned in this state.
  s.distances.assign(n, UINT64_MAX);
  if (start >= n) return s;
  s.distances[start] = 0;
  s.farthest = start;
  std::vector<std::uint64_t> queue{start};
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint64_t u = queue[head];
    // The adjacency list may be shorter than n; nodes past its end count as having no neighbours.
    // Neighbours numbered n or above are skipped just below.
    if (u >= adjacency.size()) continue;
    for (std::uint64_t w : adjacency[u]) {
      if (w >= n || s.distances[w] != UINT64_MAX) continue;
      s.distances[w] = s.distances[u] + 1;
      s.parents[w] = u;
      queue.push_back(w);
    }
  }
  // Unreached nodes are left out, and the >= lets the highest index win a tie. With node 0 linked
  // to 1 and 2 and the search starting at 0, the distances are 0, 1, 1 and the farthest node is 2.
  for (std::uint64_t i = 0; i < n; ++i)
    if (s.distances[i] != UINT64_MAX && s.distances[i] >= s.distances[s.farthest]) s.farthest = i;
  return s;
}

// Lists the exposed ports of the motif instances, whether bound or not, with the caps each may
// take. It changes nothing: a missing graph, a library that is no object or an unknown motif token
// just gives fewer or no entries.
std::vector<kelm::topology::PortPolicy> build_motif_port_policies(const ExpandedGraph* graph,
                                                                  const JsonValue& motif_library) {
  std::vector<kelm::topology::PortPolicy> out;
  if (!graph) return out;
  const auto instances = motif_instances(*graph);
  const auto* library = std::get_if<JsonObject>(&motif_library.storage());
  if (!library) return out;
  for (const auto& [rid, inst] : instances) {
    const std::string& token = inst.token;
    const JsonValue* motif = v::lookup(*library, token);
    if (!motif) continue;
    // The same inner-name lookup as in apply_motif_port_caps, here with the full node id kept
    // beside the index, as both go into the policy.
    std::map<std::string, std::pair<std::uint64_t, std::string>, std::less<>> local;
    for (std::uint64_t i : inst.nodes) {
      const ExpandedNode& node = graph->nodes[i];
      if (node.motif_token != token) continue;
      const auto cut = node.node_id.rfind("::");
      local.insert_or_assign(cut == std::string::npos ? node.node_id : node.node_id.substr(cut + 2),
                             std::pair{i, node.node_id});
    }
    // Copies a cap entry as written. Port and junction stay unset when absent, which keeps "not
    // stated" apart from an empty text.
    const auto binding = [](const JsonValue& c) {
      kelm::topology::CapBinding b;
      b.token = std::string(v::text(c, "token"));
      if (auto p = v::opt_text(c, "port")) b.port = std::string(*p);
      if (auto j = v::opt_text(c, "junction")) b.junction = std::string(*j);
      return b;
    };
    for (const auto& [port, spec] : v::sorted_members(v::obj(motif, "exposed_ports"))) {
      const auto found = local.find(v::text(spec, "node_id"));
      if (found == local.end()) continue;
      kelm::topology::PortPolicy p;
      // Counted from 1 like the residue numbers of applied caps, so the two can be compared
      // directly.
      p.resid = found->second.first + 1;
      p.node_id = found->second.second;
      p.request_node_id = rid;
      p.port_name = std::string(port);
      p.junction = std::string(v::text(spec, "junction"));
      if (auto c = v::opt_text(spec, "port_class")) p.port_class = std::string(*c);
      if (const JsonValue* d = v::at(spec, "default_cap")) p.default_cap = binding(*d);
      for (const auto& c : v::arr(spec, "allowed_caps")) p.allowed_caps.push_back(binding(c));
      out.push_back(std::move(p));
    }
  }
  return out;
}

}  // namespace kelm::build
