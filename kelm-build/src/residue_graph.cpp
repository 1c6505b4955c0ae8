/*
 * Turns a training oligomer's atoms into per-residue templates and checks the graph that a polymer
 * is grown along. The splitter groups atoms, moves bonds to residue-local positions, and falls
 * back on distance-based inference where a residue has no usable bond. The graph check walks
 * breadth first from the root and yields parent links plus a visit order in which a parent
 * precedes its children; the subtree test climbs such parent links. The envelope radius reads the
 * centroid that the splitter stored, so it needs a template whose centroid is filled in.
 */
#include "kelm/build/residue_graph.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <tuple>

#include "ascii_text.hpp"
#include "kelm/build/chem.hpp"
#include "sylo/core/elements.hpp"

namespace kelm::build {

namespace {

bool blank(const std::string& s) { return trim_view(s).empty(); }

// Removing duplicates needs the sort first, since std::unique drops adjacent equals only.
void sort_unique(std::vector<std::pair<std::uint64_t, std::uint64_t>>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

kelm::build::BuildResult<std::vector<ResidueTemplate>> build_split_training_oligomer(
    kelm::structure::StructureData s) {
  std::vector<ResidueTemplate> out;
  std::map<std::tuple<char32_t, std::int32_t, std::string>, std::size_t> index;
  // Maps an input atom index to its template and its position there, so that bonds given by global
  // index can be translated after the atoms have been moved out.
  std::vector<std::pair<std::size_t, std::uint64_t>> where;  // template, position
  where.reserve(s.atoms.size());
  for (auto& a : s.atoms) {
    const char32_t chain = a.chain == U' ' ? U'A' : a.chain;
    std::string resname = blank(a.resname) ? std::string("MOL") : a.resname;
    // The key joins chain, residue number and name, so atoms of one residue meet in one template
    // even when they are not contiguous in the input. Templates keep the order of first
    // appearance.
    auto [it, fresh] = index.try_emplace({chain, a.resid, resname}, out.size());
    if (fresh) out.push_back(ResidueTemplate{resname, {}, {}, {}});
    auto& tpl = out[it->second];
    BuiltAtom copy = std::move(a);
    copy.chain = chain;
    copy.resname = std::move(resname);
    copy.charge = 0.0f;
    copy.mol_id = 1;
    where.emplace_back(it->second, tpl.atoms.size());
    tpl.atoms.push_back(std::move(copy));
  }
  if (out.size() < 3) return invalid_config("training oligomer must contain at least 3 residues");
  for (auto& tpl : out) {
    std::array<float, 3> sum{};
    for (const auto& a : tpl.atoms)
      for (int k = 0; k < 3; ++k) sum[k] += a.coords[k];
    const float inv = 1.0f / static_cast<float>(tpl.atoms.size());
    for (int k = 0; k < 3; ++k) tpl.centroid[k] = sum[k] * inv;
  }
  if (!s.bonds.empty()) {
    for (const auto& [a, b] : s.bonds) {
      // Out-of-range indices are skipped, as are bonds between residues and self-bonds: a template
      // describes the inside of one residue. With residues of 10 atoms, bond (12, 10) becomes (0,
      // 2) in the second template.
      if (a >= where.size() || b >= where.size()) continue;
      if (where[a].first != where[b].first || where[a].second == where[b].second) continue;
      out[where[a].first].bonds.emplace_back(std::min(where[a].second, where[b].second),
                                             std::max(where[a].second, where[b].second));
    }
    for (auto& tpl : out) {
      sort_unique(tpl.bonds);
      if (tpl.bonds.empty()) tpl.bonds = build_infer_residue_bonds(tpl.atoms);
    }
  } else {
    for (auto& tpl : out) tpl.bonds = build_infer_residue_bonds(tpl.atoms);
  }
  return out;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> build_infer_residue_bonds(
    const std::vector<BuiltAtom>& atoms) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::vector<float> radius;
  radius.reserve(atoms.size());
  for (const auto& a : atoms) radius.push_back(build_covalent_radius(a.element));
  for (std::size_t i = 0; i < atoms.size(); ++i)
    for (std::size_t j = i + 1; j < atoms.size(); ++j) {
      const auto& p = atoms[i].coords;
      const auto& q = atoms[j].coords;
      const float dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
      const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
      // The limit is the radius sum plus 0.45, held between 0.9 and 2.2: radii of 0.75 and 0.75
      // give 1.95, while 1.2 and 1.0 would give 2.65 and are cut to 2.2. Pairs closer than 0.35
      // are not bonded either.
      const float cutoff = std::min(2.2f, std::max(0.9f, radius[i] + radius[j] + 0.45f));
      if (d >= 0.35f && d <= cutoff) out.emplace_back(i, j);
    }
  return out;
}

kelm::build::BuildResult<GraphTree> build_check_polymer_graph(
    std::uint64_t n, const std::vector<EdgeBuildSpec>& edges, std::uint64_t root) {
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> adj(
      static_cast<std::size_t>(n));
  for (std::uint64_t j = 0; j < edges.size(); ++j) {
    const auto p = edges[j].parent_index, c = edges[j].child_index;
    if (p >= n || c >= n) return invalid_config("polymer graph edge references invalid node");
    adj[p].emplace_back(c, j);
    adj[c].emplace_back(p, j);
  }
  if (root >= n) return invalid_config("polymer graph root references invalid node");
  GraphTree tree;
  tree.parent.assign(n, std::nullopt);
  tree.parent_edge.assign(n, std::nullopt);
  std::vector<bool> marked(n, false);
  std::deque<std::uint64_t> queue{root};
  marked[root] = true;
  while (!queue.empty()) {
    const std::uint64_t m = queue.front();
    queue.pop_front();
    tree.visit_order.push_back(m);
    for (const auto& [x, j] : adj[m]) {
      // Marking on entry to the queue, not on leaving it, keeps a node from being queued twice, so
      // cycles, parallel edges and self-loops end here.
      if (marked[x]) continue;
      marked[x] = true;
      tree.parent[x] = m;
      tree.parent_edge[x] = j;
      queue.push_back(x);
    }
  }
  if (tree.visit_order.size() < n) return invalid_config("polymer graph must be connected");
  return tree;
}

bool build_is_in_subtree(const std::vector<std::optional<std::uint64_t>>& parent, std::uint64_t k,
                         std::uint64_t c) {
  if (k == c) return true;
  // A parent list holding a cycle must not loop for ever.
  for (std::size_t steps = 0; steps <= parent.size(); ++steps) {
    if (k >= parent.size() || !parent[k]) return false;
    k = *parent[k];
    if (k == c) return true;
  }
  return false;
}

float build_residue_envelope_radius(const ResidueTemplate& tpl) {
  if (tpl.atoms.empty()) return 0.65f;
  float best = 0.0f;
  for (const auto& a : tpl.atoms) {
    const auto el = sylo::core::guess_element_from_name(a.element);
    if (el && *el == "H") continue;
    const float dx = a.coords[0] - tpl.centroid[0], dy = a.coords[1] - tpl.centroid[1],
                dz = a.coords[2] - tpl.centroid[2];
    const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
    if (!std::isnan(d)) best = std::max(best, d);
  }
  // Hydrogens and NaN distances don't count, so a residue of hydrogens alone yields the lower
  // bound 0.65, the same as an empty one.
  return std::clamp(best, 0.65f, 4.0f);
}

}  // namespace kelm::build
