/*
 * Turns the node, edge, atom and template lists of a build into the lookup tables, name lists and
 * bond records that later steps read. The functions share no state and work together through their
 * results: the template index is an input of the radii and the expected bond lengths, those
 * lengths go into the inter-residue bonds, and the bonds go into the distance check. Some results
 * match their input entry for entry while others drop entries, so check which kind a list is
 * before indexing it in parallel.
 */
#include "kelm/build/graph_rules.hpp"

#include <cmath>

#include "ascii_text.hpp"
#include "kelm/build/solver.hpp"

namespace kelm::build {

namespace {

// The member pointer picks the end whose atom name is read, so both callers share one loop. An
// index past the edge list is dropped: with 3 edges, {0, 7, 2} gives two names.
std::vector<std::string> attach_atoms(const std::vector<std::uint64_t>& idx,
                                      const std::vector<EdgeBuildSpec>& edges,
                                      std::string EdgeBuildSpec::*member) {
  std::vector<std::string> out;
  for (auto j : idx)
    if (j < edges.size()) out.push_back(edges[j].*member);
  return out;
}

}  // namespace

std::vector<std::string> build_collect_node_names(const std::vector<ResidueBuildSpec>& nodes,
                                                  std::string ResidueBuildSpec::*member) {
  std::vector<std::string> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back(n.*member);
  return out;
}

// The map points into the caller's vector, which must outlive it and must not be resized or
// reordered meanwhile. When two templates share a name, the later one wins.
std::map<std::string, const ResidueTemplate*> build_training_residue_index(
    const std::vector<ResidueTemplate>& residues) {
  std::map<std::string, const ResidueTemplate*> out;
  for (const auto& r : residues) out[r.name] = &r;
  return out;
}

// Keys are trimmed names, so lookups must trim too. When two atoms trim to the same name, the
// higher index stays.
std::map<std::string, std::size_t> build_residue_atom_index(const std::vector<BuiltAtom>& atoms) {
  std::map<std::string, std::size_t> out;
  for (std::size_t k = 0; k < atoms.size(); ++k) out[trim(atoms[k].name)] = k;
  return out;
}

std::vector<float> build_residue_placement_radii(
    const std::vector<ResidueBuildSpec>& nodes,
    const std::map<std::string, const ResidueTemplate*>& index, const ResidueTemplate& middle) {
  std::vector<float> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) {
    // A residue name without a template takes the radius of the middle template, so the result
    // keeps one entry per node.
    const auto it = index.find(n.template_resname);
    out.push_back(build_residue_envelope_radius(it == index.end() ? middle : *it->second));
  }
  return out;
}

std::vector<std::string> build_incoming_attach_atoms(const std::vector<std::uint64_t>& idx,
                                                     const std::vector<EdgeBuildSpec>& edges) {
  return attach_atoms(idx, edges, &EdgeBuildSpec::child_attach_atom);
}

std::vector<std::string> build_outgoing_attach_atoms(const std::vector<std::uint64_t>& idx,
                                                     const std::vector<EdgeBuildSpec>& edges) {
  return attach_atoms(idx, edges, &EdgeBuildSpec::parent_attach_atom);
}

std::vector<std::uint64_t> build_subtree_atom_indices(
    std::uint64_t c, const std::vector<std::optional<std::uint64_t>>& parent,
    const std::vector<std::vector<std::uint64_t>>& atoms, std::uint64_t n) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 0; i < n && i < atoms.size(); ++i)
    if (build_is_in_subtree(parent, i, c)) out.insert(out.end(), atoms[i].begin(), atoms[i].end());
  return out;
}

kelm::build::BuildResult<std::vector<float>> build_edge_bond_lengths(
    const std::vector<EdgeBuildSpec>& edges, const std::vector<ResidueBuildSpec>& nodes,
    const std::map<std::string, const ResidueTemplate*>& index, const ResidueTemplate& middle,
    const std::vector<ResidueTemplate>& training) {
  std::vector<float> out;
  out.reserve(edges.size());
  for (const auto& e : edges) {
    auto l = build_expected_junction_bond_length(e, training, nodes, index, middle);
    // The first edge that fails ends the call with its error. Otherwise entry e belongs to
    // edges[e], the pairing build_inter_residue_bonds relies on.
    if (!l) return kelm::build::build_fail(l.error());
    out.push_back(*l);
  }
  return out;
}

std::vector<BuiltInterResidueBond> build_inter_residue_bonds(
    const std::vector<EdgeBuildSpec>& edges, const std::vector<std::optional<std::uint64_t>>& pa,
    const std::vector<std::optional<std::uint64_t>>& ca, const std::vector<BuiltAtom>& atoms,
    const std::vector<float>& expected) {
  std::vector<BuiltInterResidueBond> out;
  for (std::size_t e = 0; e < edges.size(); ++e) {
    // Edges without both attach atoms are left out, so a bond's position can differ from its
    // edge's position; edge_id is the link back.
    if (e >= pa.size() || e >= ca.size() || !pa[e] || !ca[e]) continue;
    if (*pa[e] >= atoms.size() || *ca[e] >= atoms.size()) continue;
    const auto& edge = edges[e];
    // Node indices count from 0 and residue numbers from 1: node 4 is reported as residue 5. An
    // edge without an expected length gets 1.5.
    out.push_back({edge.edge_id, atoms[*pa[e]].name, atoms[*ca[e]].name, edge.parent_index + 1,
                   edge.child_index + 1, *pa[e], *ca[e], e < expected.size() ? expected[e] : 1.5f});
  }
  return out;
}

std::vector<BondQcViolation> build_bond_qc_violations(
    const std::vector<BuiltInterResidueBond>& bonds, const std::vector<BuiltAtom>& atoms) {
  std::vector<BondQcViolation> out;
  for (const auto& b : bonds) {
    if (b.parent_atom_index >= atoms.size() || b.child_atom_index >= atoms.size()) continue;
    const auto& p = atoms[b.parent_atom_index].coords;
    const auto& q = atoms[b.child_atom_index].coords;
    const float dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
    const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
    // The limit is the larger of 1.8 times the expected length and that length plus 2: x = 1.5
    // gives max(2.7, 3.5) = 3.5, x = 3 gives max(5.4, 5.0) = 5.4.
    const float x = b.expected_distance_angstrom;
    // A NaN distance or expectation compares false and gives no violation.
    if (d > std::max(1.8f * x, x + 2.0f))
      out.push_back({b.edge_id, b.parent_resid, b.child_resid, b.parent_atom, b.child_atom, d, x});
  }
  return out;
}

std::vector<std::string> build_template_atom_names(const std::vector<BuiltAtom>& atoms) {
  std::vector<std::string> out;
  for (const auto& a : atoms)
    if (auto t = trim(a.name); !t.empty()) out.push_back(std::move(t));
  return out;
}

std::vector<UffAtomParams> build_uff_types_for_range(const std::vector<BuiltAtom>& atoms,
                                                     const NeighbourLists& nbrs, std::size_t first,
                                                     std::size_t last) {
  std::vector<UffAtomParams> out;
  for (std::size_t k = first; k < last; ++k) out.push_back(build_uff_type_for_atom(atoms, nbrs, k));
  return out;
}

// A token c counts when the pair (c, r) is listed but its reverse (r, c) is not. With (A,B),
// (B,A), (C,B) and r = B, A drops out because (B,A) exists, and the result is {C}.
std::set<std::string> build_head_candidate_tokens(
    const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& r) {
  const std::set<std::pair<std::string, std::string>> all(pairs.begin(), pairs.end());
  std::set<std::string> out;
  for (const auto& [c, second] : pairs)
    if (second == r && c != r && !all.contains({r, c})) out.insert(c);
  return out;
}

// The mirror of build_head_candidate_tokens: r stands first here, so (r, c) qualifies while (c, r)
// is missing.
std::set<std::string> build_tail_candidate_tokens(
    const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& r) {
  const std::set<std::pair<std::string, std::string>> all(pairs.begin(), pairs.end());
  std::set<std::string> out;
  for (const auto& [first, c] : pairs)
    if (first == r && c != r && !all.contains({c, r})) out.insert(c);
  return out;
}

std::set<std::pair<std::string, std::string>> build_capped_port_set(
    const std::vector<AppliedCap>& caps) {
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& c : caps) out.emplace(c.node_id, c.port_name);
  return out;
}

std::set<std::pair<std::string, std::string>> build_motif_request_pairs(
    const std::vector<ExpandedNode>& nodes) {
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& n : nodes)
    if (n.motif_token) out.emplace(n.request_node_id, *n.motif_token);
  return out;
}

std::set<std::uint64_t> build_overlap_seed_atoms(const std::vector<VdwOverlapPair>& pairs) {
  std::set<std::uint64_t> out;
  for (const auto& p : pairs) {
    out.insert(p.first);
    out.insert(p.second);
  }
  return out;
}

std::set<std::string> build_compiled_edge_id_set(const std::vector<ExpandedEdge>& edges) {
  std::set<std::string> out;
  for (const auto& e : edges) out.insert(e.edge_id);
  return out;
}

}  // namespace kelm::build
