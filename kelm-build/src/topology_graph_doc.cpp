// Assembly of the topology-graph document from a finished build.

#include "kelm/build/topology_graph_doc.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <set>

#include <fmt/format.h>

#include "json_view.hpp"
#include "kelm/build/bonded_terms.hpp"

namespace kelm::build {

namespace v = view;
namespace topo = kelm::topology;
using kelm::common::JsonObject;

namespace {

// Enters each edge under both of its ends, with neighbours in edge order, which in turn fixes the
// order of the searches below. Edge indexes are used unchecked and must lie within the nodes.
std::vector<std::vector<std::uint64_t>> residue_adjacency(const ExpandedGraph& g) {
  // Sized first: one allocation per node instead of a growing list.
  std::vector<std::uint64_t> degree(g.nodes.size(), 0);
  for (const auto& e : g.edges) {
    ++degree[e.parent_index];
    ++degree[e.child_index];
  }
  std::vector<std::vector<std::uint64_t>> adj(g.nodes.size());
  for (std::size_t i = 0; i < adj.size(); ++i) adj[i].reserve(degree[i]);
  for (const auto& e : g.edges) {
    adj[e.parent_index].push_back(e.child_index);
    adj[e.child_index].push_back(e.parent_index);
  }
  return adj;
}

// Falls back to node 0 when no node carries the root id, so callers must make sure the graph has
// nodes before using the result as an index.
std::uint64_t expanded_root_index(const ExpandedGraph& g) {
  for (std::size_t i = 0; i < g.nodes.size(); ++i)
    if (g.nodes[i].node_id == g.expanded_root_node_id) return i;
  return 0;
}

// Keeps what follows the last separator: m1::a gives a, and an id without a separator is returned
// whole.
std::string local_name(const std::string& id) {
  const auto p = id.rfind("::");
  return p == std::string::npos ? id : id.substr(p + 2);
}

}  // namespace

// Takes the leading letters of the trimmed text and writes them with one capital: " CL2" gives Cl.
// Text that starts with no letter, such as 2H, comes back trimmed but otherwise unchanged.
std::string build_element_symbol(std::string_view element) {
  std::size_t b = 0, e = element.size();
  while (b < e && std::isspace(static_cast<unsigned char>(element[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(element[e - 1]))) --e;
  std::string_view t = element.substr(b, e - b);
  std::size_t n = 0;
  while (n < t.size() && std::isalpha(static_cast<unsigned char>(t[n]))) ++n;
  if (n == 0) return std::string(t);
  std::string s(t.substr(0, n));
  // The cast to unsigned char is needed because the character functions are undefined for negative
  // values, which plain char can hold.
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  for (std::size_t i = 1; i < s.size(); ++i)
    s[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  return s;
}

// The four named modes count as linear without a look at the graph. A polymer_graph must prove it
// by shape: no cycle, one edge fewer than nodes, no node with three or more links, and the root at
// an end.
bool build_is_linear_chain(std::string_view mode, const ExpandedGraph& g) {
  if (mode == "linear_homopolymer" || mode == "linear_sequence_polymer" ||
      mode == "block_copolymer" || mode == "random_copolymer")
    return true;
  if (mode != "polymer_graph" || g.graph_has_cycle || g.nodes.empty()) return false;
  std::optional<std::uint64_t> root;
  for (std::size_t i = 0; i < g.nodes.size() && !root; ++i)
    if (g.nodes[i].node_id == g.expanded_root_node_id) root = i;
  // A graph without cycles that has exactly one edge fewer than nodes is a single connected tree,
  // so no separate search for stray parts is needed.
  if (!root || g.edges.size() != g.nodes.size() - 1) return false;
  std::vector<std::uint64_t> degree(g.nodes.size(), 0);
  for (const auto& e : g.edges) {
    if (e.parent_index >= g.nodes.size() || e.child_index >= g.nodes.size()) return false;
    ++degree[e.parent_index];
    ++degree[e.child_index];
  }
  // A root in the middle makes the graph branched for this purpose: in a chain of three nodes
  // rooted at the second, the root has degree 2 and the answer is false.
  if (degree[*root] > 1) return false;
  return std::none_of(degree.begin(), degree.end(), [](std::uint64_t d) { return d >= 3; });
}

// Builds a spanning forest by breadth-first search, then makes one cycle from each edge the forest
// left out: up from one end to the nearest shared ancestor, down to the other end, and back over
// the edge itself.
std::vector<topo::CycleRecord> build_topology_cycle_basis(const ExpandedGraph& g) {
  std::vector<topo::CycleRecord> out;
  const std::size_t n = g.nodes.size();
  if (g.edges.size() < n) return out;
  const auto adj = residue_adjacency(g);
  // Stored in both directions because a cycle walks some edges from child to parent and others
  // from parent to child.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> edge_id;
  for (const auto& e : g.edges) {
    edge_id[{e.parent_index, e.child_index}] = e.edge_id;
    edge_id[{e.child_index, e.parent_index}] = e.edge_id;
  }
  // Spanning forest: the root's component first, then every unreached node
  // starts a component of its own, so paths never cross components.
  std::vector<std::optional<std::uint64_t>> parent(n);
  std::vector<bool> seen(n, false);
  const auto grow = [&](std::uint64_t r) {
    seen[r] = true;
    std::deque<std::uint64_t> q{r};
    while (!q.empty()) {
      const auto u = q.front();
      q.pop_front();
      for (auto w : adj[u])
        if (!seen[w]) {
          // Marked when queued, not when taken out, so a node reachable from two sides is queued
          // once and keeps its first parent.
          seen[w] = true;
          parent[w] = u;
          q.push_back(w);
        }
    }
  };
  if (n) grow(expanded_root_index(g));
  for (std::size_t i = 0; i < n; ++i)
    if (!seen[i]) grow(i);
  // Pairs are stored with the smaller index first, so an edge is recognised whichever way it
  // points.
  std::set<std::pair<std::uint64_t, std::uint64_t>> tree;
  for (std::size_t i = 0; i < n; ++i)
    if (parent[i])
      tree.insert({std::min<std::uint64_t>(i, *parent[i]), std::max<std::uint64_t>(i, *parent[i])});
  for (std::size_t k = 0; k < g.edges.size(); ++k) {
    const auto a = g.edges[k].parent_index, b = g.edges[k].child_index;
    if (tree.contains({std::min(a, b), std::max(a, b)})) continue;
    const auto path = [&](std::uint64_t s) {
      std::vector<std::uint64_t> p{s};
      while (parent[p.back()]) p.push_back(*parent[p.back()]);
      return p;
    };
    // Each path runs from an end up to the root of its component. Both ends of an edge lie in the
    // same component, so the paths share at least the root and a meeting node exists.
    const auto pa = path(a), pb = path(b);
    const std::set<std::uint64_t> on_b(pb.begin(), pb.end());
    std::uint64_t meet = pa.back();
    for (auto x : pa)
      if (on_b.contains(x)) {
        meet = x;
        break;
      }
    // Take edges 0-1, 1-2, 2-3 and 3-0 with root 0. The edge 2-3 is left over, its paths are 2, 1,
    // 0 and 3, 0, they meet at 0, and the nodes become 2, 1, 0, 3.
    std::vector<std::uint64_t> nodes;
    for (auto x : pa) {
      nodes.push_back(x);
      if (x == meet) break;
    }
    std::vector<std::uint64_t> tail;
    for (auto x : pb) {
      if (x == meet) break;
      tail.push_back(x);
    }
    // The second path was collected from its end upwards, so it is added in reverse to continue
    // downwards from the meeting node, which is already in the list.
    nodes.insert(nodes.end(), tail.rbegin(), tail.rend());
    topo::CycleRecord rec;
    // The number comes from the position of the closing edge and not from a running count, so
    // numbers can have gaps: a sole cycle closed by the fourth edge is cycle.4.
    rec.cycle_id = fmt::format("cycle.{}", k + 1);
    for (auto x : nodes) {
      rec.node_ids.push_back(g.nodes[x].node_id);
      rec.residue_ids.push_back(x + 1);
    }
    for (std::size_t i = 0; i + 1 < nodes.size(); ++i)
      rec.edge_ids.push_back(edge_id[{nodes[i], nodes[i + 1]}]);
    // The closing edge goes last, after the edges between consecutive nodes, and leads from the
    // last node back to the first.
    rec.edge_ids.push_back(g.edges[k].edge_id);
    out.push_back(std::move(rec));
  }
  return out;
}

// Finds the far end from the root, then the node farthest from that end, and returns the route
// between them. In a tree this gives a longest path wherever the root lies. With a cycle the
// searches still measure shortest routes, and the path is labelled longest_residue_path. The
// result holds one path, or none when the route has fewer than two nodes.
std::vector<topo::AlignmentPath> build_alignment_paths(const ExpandedGraph& g) {
  if (g.nodes.size() <= 1) return {};
  const auto adj = residue_adjacency(g);
  const auto first = build_graph_bfs_farthest(g.nodes.size(), adj, expanded_root_index(g));
  const auto second = build_graph_bfs_farthest(g.nodes.size(), adj, first.farthest);
  std::vector<std::uint64_t> path{second.farthest};
  while (second.parents[path.back()]) path.push_back(*second.parents[path.back()]);
  // Following parents leads from the far end back to the start of the second search, so the list
  // is turned round to begin there.
  std::reverse(path.begin(), path.end());
  if (path.size() <= 1) return {};
  topo::AlignmentPath p{topo::AlignmentPathKind::from_str(g.graph_has_cycle ? "longest_residue_path"
                                                                            : "terminal_path"),
                        {},
                        {}};
  p.residue_ids.reserve(path.size());
  p.node_ids.reserve(path.size());
  for (auto x : path) {
    p.residue_ids.push_back(x + 1);
    p.node_ids.push_back(g.nodes[x].node_id);
  }
  return {std::move(p)};
}

// Groups nodes by motif instance id, so instances come out in order of id and the members of each
// in node order. Nodes outside any motif are ignored.
std::vector<topo::MotifInstance> build_motif_instances(const ExpandedGraph& g,
                                                       const JsonValue& library) {
  std::map<std::string, std::vector<std::uint64_t>> groups;
  for (std::size_t i = 0; i < g.nodes.size(); ++i)
    if (g.nodes[i].motif_instance_id) groups[*g.nodes[i].motif_instance_id].push_back(i);
  std::vector<topo::MotifInstance> out;
  for (const auto& [id, members] : groups) {
    // The first member speaks for the group: its token selects the library entry, and its request
    // node id is recorded for the instance.
    const auto& f = g.nodes[members.front()];
    const JsonValue* entry = f.motif_token ? library.find(*f.motif_token) : nullptr;
    // An instance whose token is absent or not in the library is left out of the result
    // altogether.
    if (!entry) continue;
    topo::MotifInstance m{id, *f.motif_token, f.request_node_id, {}, {}, {}};
    std::map<std::string, std::uint64_t> local;
    for (auto i : members) {
      m.expanded_node_ids.push_back(g.nodes[i].node_id);
      m.expanded_resids.push_back(i + 1);
      // The library names nodes by their local part, so a port declared on node a is matched to
      // the expanded node m1::a.
      local[local_name(g.nodes[i].node_id)] = i;
    }
    for (const auto& [port, spec] : v::sorted_members(v::obj(entry, "exposed_ports"))) {
      auto it = local.find(std::string(v::text(spec, "node_id")));
      // A port on a node that this instance does not contain is skipped, and the other ports are
      // kept.
      if (it == local.end()) continue;
      m.exposed_ports.push_back(
          {std::string(port), g.nodes[it->second].node_id, std::string(v::text(spec, "junction"))});
    }
    out.push_back(std::move(m));
  }
  return out;
}

// A port is open when no edge uses it and no cap closes it. Edges refer to nodes by index and caps
// by node id, hence the two separate lookups. The result keeps the order of the policies.
std::vector<topo::OpenPort> build_open_ports(const std::vector<topo::PortPolicy>& policies,
                                             const ExpandedGraph& g) {
  if (policies.empty()) return {};
  // Ports in use, by node index (a node has a few).
  std::vector<std::vector<std::string_view>> used(g.nodes.size());
  // Stores views of the port names held by the edges, so the graph must stay alive and unchanged
  // while the table is in use.
  const auto use = [&](std::uint64_t k, const std::string& port) {
    if (k < used.size()) used[k].push_back(port);
  };
  for (const auto& e : g.edges) {
    use(e.parent_index, e.parent_port);
    use(e.child_index, e.child_port);
  }
  const auto in_use = [&](std::uint64_t k, const std::string& port) {
    return k < used.size() && std::find(used[k].begin(), used[k].end(), port) != used[k].end();
  };
  std::set<std::pair<std::string, std::string>> capped;
  for (const auto& c : g.applied_caps) capped.insert({c.node_id, c.port_name});
  std::vector<topo::OpenPort> out;
  for (const auto& p : policies) {
    // Residue numbers start at 1 and node indexes at 0; the test keeps an unsigned 0 from wrapping
    // to a huge index.
    const std::uint64_t k = p.resid == 0 ? 0 : p.resid - 1;
    if (in_use(k, p.port_name) || capped.contains({p.node_id, p.port_name})) continue;
    out.push_back({p.node_id, p.request_node_id, p.resid, p.port_name, p.junction, p.port_class});
  }
  return out;
}

// Fills the document in two passes: the atom level from the built structure, then the residue
// level from the expanded graph and the sequence. Indexes in the inputs count from 0 and those
// written for atoms and residues from 1, hence the additions of one throughout. Bonds must refer
// to existing atoms, since their indexes are used unchecked.
topo::TopologyGraph build_topology_graph_document(
    std::string_view request_id, const BuiltPolymer& built,
    const std::vector<std::string>& sequence, const JsonValue& bundle, std::string_view target_mode,
    std::string_view conformation_mode,
    const std::map<std::string, AppliedJunctionSummary>& junctions, std::string_view head,
    std::string_view tail, const CompiledTargetPlan& plan,
    const std::optional<topo::RelaxMetadata>& relax) {
  const ExpandedGraph& g = plan.graph;
  const auto& atoms = built.structure.atoms;
  const bool linear = build_is_linear_chain(target_mode, g);
  topo::TopologyGraph d;
  d.request_id = std::string(request_id);
  d.bundle_id = std::string(v::text(bundle, "bundle_id"));
  d.build_plan.target_mode = topo::TargetMode::from_str(target_mode);
  d.build_plan.realization_mode = topo::RealizationMode::from_str(conformation_mode);
  d.build_plan.resolved_sequence = sequence;
  d.build_plan.request_root_node_id = g.request_root_node_id;
  d.build_plan.expanded_root_node_id = g.expanded_root_node_id;
  d.build_plan.root_token = g.root_token;
  // A linear chain reports no arms and no branch depth, whatever the graph recorded; the residue
  // fields below follow the same flag.
  d.build_plan.arm_count = linear ? 0 : g.arm_count;
  d.build_plan.max_branch_depth = linear ? 0 : g.max_branch_depth;
  d.build_plan.graph_has_cycle = g.graph_has_cycle;
  d.build_plan.requested_termini = {std::string(head), std::string(tail)};

  // Atom level.
  BondList bonds;
  bonds.reserve(built.structure.bonds.size());
  for (const auto& b : built.structure.bonds) bonds.emplace_back(b.first, b.second);
  const NeighbourLists nbrs = build_adjacency_lists(atoms.size(), bonds);
  const std::size_t n = atoms.size();
  d.atoms.reserve(n);
  d.nonbonded_typing.atom_type_indices.reserve(n);
  d.nonbonded_typing.amber_atom_types.reserve(n);
  d.nonbonded_typing.lj_classes.reserve(n);
  // Typing depends on the element text only; runs of one element share it.
  std::string last_element, sym;
  float mass = 0.0f;
  std::int64_t type_index = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& a = atoms[i];
    // The test for the first atom matters when its element text is empty: it would equal the
    // initial last_element and leave the symbol, mass and type at their starting values.
    if (i == 0 || a.element != last_element) {
      last_element = a.element;
      sym = build_element_symbol(a.element);
      mass = build_atom_mass_from_name(sym);
      type_index = build_atomic_number(sym);
    }
    topo::Atom t;
    t.index = i + 1;
    t.name = a.name;
    t.element = a.element;
    t.resid = a.resid;
    t.resname = a.resname;
    t.charge_e = a.charge;
    t.mass = mass;
    t.atom_type_index = type_index;
    t.amber_atom_type = sym;
    t.lj_class = sym;
    t.position = a.coords;
    t.neighbors.reserve(nbrs[i].size());
    for (auto j : nbrs[i]) t.neighbors.push_back(j + 1);
    d.nonbonded_typing.atom_type_indices.push_back(t.atom_type_index);
    d.nonbonded_typing.amber_atom_types.push_back(sym);
    d.nonbonded_typing.lj_classes.push_back(sym);
    d.atoms.push_back(std::move(t));
  }
  d.bonds.reserve(bonds.size());
  for (const auto& [a, b] : bonds) d.bonds.push_back({a + 1, b + 1});
  auto angles = build_angle_triples(nbrs);
  // Sorting comes first because unique removes only neighbouring duplicates; it also gives the
  // angles a fixed order.
  std::sort(angles.begin(), angles.end());
  angles.erase(std::unique(angles.begin(), angles.end()), angles.end());
  d.angles.reserve(angles.size());
  for (const auto& t : angles) d.angles.push_back({t[0] + 1, t[1] + 1, t[2] + 1});
  const auto propers = build_enumerate_proper_dihedrals(nbrs, bonds);
  d.dihedrals.reserve(propers.size());
  for (const auto& q : propers) d.dihedrals.push_back({q[0] + 1, q[1] + 1, q[2] + 1, q[3] + 1});
  for (const auto& q : build_enumerate_impropers(nbrs))
    d.impropers.push_back({q[0] + 1, q[1] + 1, q[2] + 1, q[3] + 1});
  // Exclusions: every atom within three bonds, ascending. `mark` holds the
  // atom whose search last reached each atom.
  d.exclusions.reserve(n);
  // Stamping with the number of the searching atom means the array need not be cleared between
  // atoms. SIZE_MAX stands for never reached, as no atom has that index.
  std::vector<std::size_t> mark(n, SIZE_MAX), frontier, next;
  for (std::size_t x = 0; x < n; ++x) {
    std::vector<std::uint64_t> s;
    frontier.assign(1, x);
    // Stamping the starting atom keeps it out of its own exclusion list.
    mark[x] = x;
    // Each round moves one bond outwards. In a chain of five atoms, the first reaches atoms 2, 3
    // and 4 in document numbering, and atom 5, four bonds away, is not excluded.
    for (int depth = 0; depth < 3; ++depth) {
      next.clear();
      for (auto u : frontier)
        for (auto w : nbrs[u])
          if (mark[w] != x) {
            mark[w] = x;
            next.push_back(w);
          }
      for (auto w : next) s.push_back(w + 1);
      frontier.swap(next);
    }
    std::sort(s.begin(), s.end());
    d.exclusions.push_back({x + 1, std::move(s)});
    // Counts bonded neighbours of any element, so an atom with three or more becomes a branch
    // point even if some of them are hydrogens.
    if (nbrs[x].size() > 2)
      d.branch_points.push_back({x + 1, nbrs[x].size(), atoms[x].resid, atoms[x].name});
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> links;
  for (const auto& [a, b] : bonds) {
    const std::int32_t ra = atoms[a].resid, rb = atoms[b].resid;
    if (ra == rb) continue;
    // Connections are unordered residue pairs with the lower number first, so several bonds
    // between the same two residues merge into one after sorting. The inter-residue bonds keep
    // each bond, with its ends in their original order.
    links.emplace_back(static_cast<std::uint64_t>(std::min(ra, rb)),
                       static_cast<std::uint64_t>(std::max(ra, rb)));
    d.inter_residue_bonds.push_back({a + 1, b + 1, ra, rb});
  }
  std::sort(links.begin(), links.end());
  links.erase(std::unique(links.begin(), links.end()), links.end());
  d.residue_connections.reserve(links.size());
  for (const auto& [a, b] : links) d.residue_connections.push_back({a, b});

  // Residue level.
  d.connection_definitions.reserve(g.edges.size());
  for (const auto& e : g.edges)  // built in place
    d.connection_definitions.emplace_back(
        e.edge_id, e.parent_index + 1, e.child_index + 1, e.parent_port, e.child_port,
        e.parent_junction, e.child_junction, e.parent_attach_atom, e.child_attach_atom,
        e.parent_leaving_atoms, e.child_leaving_atoms, e.bond_order);
  // Atom numbers of residues 1..count, in atom order.
  const std::size_t residue_count = built.applied_resnames.size();
  std::vector<std::vector<std::uint64_t>> by_resid(residue_count);
  // Atoms whose residue number lies outside 1 to the residue count stay in the atom list but are
  // assigned to no residue.
  for (std::size_t k = 0; k < n; ++k)
    if (atoms[k].resid >= 1 && static_cast<std::size_t>(atoms[k].resid) <= residue_count)
      by_resid[static_cast<std::size_t>(atoms[k].resid) - 1].push_back(k + 1);
  d.residues.reserve(residue_count);
  // Runs of one token share their junction lookup.
  const std::string* last_token = nullptr;
  auto last_junction = junctions.end();
  for (std::size_t x = 0; x < residue_count; ++x) {
    topo::Residue& r = d.residues.emplace_back();
    r.resid = x + 1;
    r.resname = built.applied_resnames[x];
    // Residues are counted by the applied names, which may outnumber the graph nodes or sequence
    // tokens. A residue beyond either keeps the default values for the fields drawn from it.
    if (x < g.nodes.size()) {
      const auto& n = g.nodes[x];
      r.node_id = n.node_id;
      r.request_node_id = n.request_node_id;
      r.token_kind = topo::TokenKind::from_str(n.token_kind);
      r.source_token = n.source_token;
      r.motif_instance_id = n.motif_instance_id;
      r.motif_token = n.motif_token;
      r.branch_depth = linear ? 0 : n.branch_depth;
      r.branch_path = linear ? n.node_id : build_branch_path(g, x);
    }
    if (x < sequence.size()) r.sequence_token = sequence[x];
    // Residue numbers on atoms are 32-bit signed, so no atom can belong to a residue past that
    // limit. The list is moved out, leaving by_resid spent for this residue.
    if (x + 1 <= INT32_MAX) r.atom_indices = std::move(by_resid[x]);
    if (x < sequence.size()) {
      // The null pointer marks that nothing has been looked up yet. The pointer refers into the
      // caller's sequence, which stays in place for the whole loop.
      if (!last_token || *last_token != sequence[x]) {
        last_token = &sequence[x];
        last_junction = junctions.find(sequence[x]);
      }
      // A token without a junction summary leaves the residue with no ports and raises no error.
      if (const auto j = last_junction; j != junctions.end()) {
        r.ports.reserve(2);
        r.ports.push_back({"head", j->second.head_attach_atom, j->second.head_leaving_atoms});
        r.ports.push_back({"tail", j->second.tail_attach_atom, j->second.tail_leaving_atoms});
      }
    }
  }
  d.sequence = sequence;
  d.template_sequence_resnames = built.template_resnames;
  d.applied_residue_resnames = built.applied_resnames;
  // Declared at this level because library may point to it until the metadata is written at the
  // end.
  const JsonValue empty_library{JsonObject{}};
  const JsonValue* library = bundle.find("motif_library");
  if (!library) library = &empty_library;
  d.motif_instances = build_motif_instances(g, *library);
  d.cycle_basis = build_topology_cycle_basis(g);
  d.port_policies = build_motif_port_policies(&g, *library);
  // Needs the port policies from the line before, since it filters that list down to the ports
  // still free.
  d.open_ports = build_open_ports(d.port_policies, g);
  for (const auto& c : g.applied_caps)
    d.applied_caps.push_back({c.node_id, c.request_node_id, c.resid, c.port_name, c.junction, c.cap,
                              c.application_source, c.cap_node_id, c.cap_resid});
  d.conformer_edges.reserve(g.edges.size());
  for (const auto& e : g.edges) {
    topo::ConformerEdge& c = d.conformer_edges.emplace_back();
    c.edge_id = e.edge_id;
    c.layout_mode = topo::ConformerLayoutMode::from_str(e.layout_mode);
    c.torsion_mode = topo::ConformerTorsionMode::from_str(e.torsion_mode);
    c.torsion_deg = e.torsion_deg;
    // Window and ring mode are optional on an edge; when absent, the fields keep their defaults.
    if (e.torsion_window_deg)
      c.torsion_window_deg =
          std::array<float, 2>{e.torsion_window_deg->first, e.torsion_window_deg->second};
    if (e.ring_mode) c.ring_mode = topo::ConformerRingMode::from_str(*e.ring_mode);
  }
  d.alignment_paths = build_alignment_paths(g);
  d.relax_metadata = relax;
  // A motif library that is not a JSON object is counted as size 0, which also avoids a throwing
  // std::get.
  d.metadata = JsonValue(JsonObject{
      {"motif_library_size",
       JsonValue(static_cast<std::uint64_t>(
           library->is_object() ? std::get<JsonObject>(library->storage()).size() : 0))},
      {"token_junction_count", JsonValue(static_cast<std::uint64_t>(junctions.size()))}});
  return d;
}

}  // namespace kelm::build
