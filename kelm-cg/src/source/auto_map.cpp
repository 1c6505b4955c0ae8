/*
 * Divides the heavy atoms of a molecule graph into beads and derives the bonds between those
 * beads. Connected ring atoms are collected first and the remaining heavy atoms after them, with
 * one shared array of marks keeping an atom out of a second component. Six-atom ring components
 * are cut into beads by a fixed pattern; other components first give up three-atom groups around a
 * carbon, phosphorus or sulfur, and what is left is cut by the target size. Each bead gets a type,
 * a charge and feature labels, and graph bonds that cross from one bead to another become the
 * connections.
 */
#include "kelm/cg/source/auto_map.hpp"

#include <algorithm>
#include <deque>
#include <set>
#include <unordered_set>

namespace kelm::cg {

namespace {

// Atomic numbers, compared with GraphAtom::element.
constexpr std::uint8_t kC = 6, kN = 7, kO = 8, kF = 9, kP = 15, kS = 16, kCl = 17, kBr = 35,
                       kI = 53;

// Hydrogen and an element number of 0 both fail, so such atoms never enter a bead.
bool heavy(const GraphAtom& a) { return a.element >= 2; }

enum class ComponentKind { AromaticSixRing, AliphaticSixRing, FiveRing, Generic };

struct Component {
  std::vector<std::uint32_t> atoms;  // breadth-first order
  ComponentKind kind = ComponentKind::Generic;
};

// Breadth-first from `start` over unassigned heavy atoms that pass `accept`.
std::vector<std::uint32_t> bfs(const MoleculeGraph& g, std::uint32_t start,
                               std::vector<char>& assigned, bool rings_only) {
  std::vector<std::uint32_t> order;
  std::deque<std::uint32_t> queue{start};
  // Atoms are marked when queued, not when taken out; otherwise an atom reached from both sides of
  // a ring would be queued twice.
  assigned[start] = 1;
  while (!queue.empty()) {
    const std::uint32_t a = queue.front();
    queue.pop_front();
    order.push_back(a);
    for (std::uint32_t nb : g.neighbors(a)) {
      const GraphAtom& atom = g.atoms()[nb];
      if (assigned[nb] || !heavy(atom) || (rings_only && !atom.in_ring)) continue;
      assigned[nb] = 1;
      queue.push_back(nb);
    }
  }
  return order;
}

// One aromatic bond at one of the atoms is enough.
bool touches_aromatic_bond(const MoleculeGraph& g, const std::vector<std::uint32_t>& atoms) {
  for (std::uint32_t a : atoms)
    for (std::uint32_t b : g.incident_bonds(a))
      if (g.bonds()[b].order == BondOrder::Aromatic) return true;
  return false;
}

// The six atoms of a ring in walking order: from the first atom to its first
// neighbour in the ring, then on along the ring, so consecutive atoms are
// bonded. A system that is no simple cycle keeps its breadth-first order.
std::vector<std::uint32_t> ring_walk(const MoleculeGraph& g,
                                     const std::vector<std::uint32_t>& ring) {
  // The ring must not be empty, as its first atom starts the walk.
  std::vector<std::uint32_t> order{ring.front()};
  while (order.size() < ring.size()) {
    std::uint32_t next = order.back();
    for (std::uint32_t nb : g.neighbors(order.back()))
      if (std::find(ring.begin(), ring.end(), nb) != ring.end() &&
          std::find(order.begin(), order.end(), nb) == order.end()) {
        next = nb;
        break;
      }
    // No unvisited ring neighbour was found, so the walk is stuck and the given order is returned
    // whole.
    if (next == order.back()) return ring;
    order.push_back(next);
  }
  return order;
}

std::int32_t charge_sum(const MoleculeGraph& g, const std::vector<std::uint64_t>& atoms) {
  std::int32_t sum = 0;
  for (std::uint64_t a : atoms) sum += g.atoms()[a].formal_charge;
  return sum;
}

}  // namespace

// The tests run in order of precedence: oxygen, sulfur, nitrogen, then neither of them. A bead of
// S, O and O is therefore "SP1", as oxygen is found first and it has fewer than four atoms; C, C
// and N give "SN1".
std::string cg_auto_bead_type(const MoleculeGraph& graph, const std::vector<std::uint64_t>& atoms) {
  auto has = [&](std::uint8_t z) {
    return std::any_of(atoms.begin(), atoms.end(),
                       [&](std::uint64_t a) { return graph.atoms()[a].element == z; });
  };
  const std::size_t k = atoms.size();
  if (has(kO)) return k >= 4 ? "P1" : "SP1";
  if (has(kS)) return "SQ1";
  if (has(kN)) return "SN1";
  return k >= 3 ? "C1" : "SC2";
}

// Picks disjoint three-atom groups greedily, in the order of unplaced, using only neighbours that
// are themselves in unplaced. An acetate carbon with its two oxygens is one seed.
std::vector<std::array<std::uint32_t, 3>> cg_find_group_seeds(
    const MoleculeGraph& graph, const std::vector<std::uint32_t>& unplaced) {
  const std::unordered_set<std::uint32_t> members(unplaced.begin(), unplaced.end());
  std::unordered_set<std::uint32_t> taken;
  std::vector<std::array<std::uint32_t, 3>> seeds;
  for (std::uint32_t a : unplaced) {
    if (taken.contains(a)) continue;
    std::vector<std::uint32_t> oxygens, nitrogens;
    for (std::uint32_t nb : graph.neighbors(a)) {
      if (!members.contains(nb)) continue;
      if (graph.atoms()[nb].element == kO) oxygens.push_back(nb);
      if (graph.atoms()[nb].element == kN) nitrogens.push_back(nb);
    }
    const std::uint8_t z = graph.atoms()[a].element;
    std::array<std::uint32_t, 3> candidate{};
    // Takes the first two oxygens in neighbour order; a third one, as in a sulfonate, is left for
    // the caller to place.
    if ((z == kC || z == kP || z == kS) && oxygens.size() >= 2)
      candidate = {a, oxygens[0], oxygens[1]};
    else if (z == kC && oxygens.size() == 1 && !nitrogens.empty())
      candidate = {a, oxygens[0], nitrogens[0]};
    else
      continue;
    std::sort(candidate.begin(), candidate.end());
    // If an earlier seed holds one of the three, the whole candidate is dropped and no other
    // combination is tried for this centre.
    if (std::any_of(candidate.begin(), candidate.end(),
                    [&](std::uint32_t x) { return taken.contains(x); }))
      continue;
    taken.insert(candidate.begin(), candidate.end());
    seeds.push_back(candidate);
  }
  // Seeds are sorted inside and share no atom, so their first entries differ and the order is
  // fully determined.
  std::sort(seeds.begin(), seeds.end(), [](const auto& x, const auto& y) { return x[0] < y[0]; });
  return seeds;
}

// Labels come back sorted and without repeats. A bead of bonded C, O and N, with no other carbon
// on the oxygen and no ring or charge, gives "amide" and "polar".
std::vector<std::string> cg_detect_functional_groups(const MoleculeGraph& graph,
                                                     const std::vector<std::uint64_t>& atoms) {
  const std::set<std::uint64_t> bead(atoms.begin(), atoms.end());
  std::set<std::string> labels;
  bool ring = false, polar = false, halogen = false;
  // With inside set, only neighbours in the same bead count. The ether test leaves it unset, so an
  // oxygen is still labelled when its carbons went to other beads.
  auto count_in = [&](std::uint64_t a, std::uint8_t z, bool inside) {
    std::size_t n = 0;
    for (std::uint32_t nb : graph.neighbors(static_cast<std::uint32_t>(a)))
      if (graph.atoms()[nb].element == z && (!inside || bead.contains(nb))) ++n;
    return n;
  };
  for (std::uint64_t a : atoms) {
    const GraphAtom& atom = graph.atoms()[a];
    if (atom.formal_charge != 0) labels.insert("charged");
    switch (atom.element) {
      case kC: {
        const std::size_t o = count_in(a, kO, true);
        if (o >= 2) labels.insert("carboxylate_or_carboxylic_acid");
        if (o >= 1 && count_in(a, kN, true) > 0) labels.insert("amide");
        break;
      }
      case kO:
        if (count_in(a, kC, false) >= 2) labels.insert("ether");
        break;
      case kS:
        if (count_in(a, kO, true) >= 2) labels.insert("sulfone_or_sulfonate");
        break;
      case kP:
        if (count_in(a, kO, true) >= 2) labels.insert("phosphate");
        break;
      default:
        break;
    }
    ring = ring || atom.in_ring;
    polar = polar || atom.element == kN || atom.element == kO || atom.element == kP ||
            atom.element == kS;
    halogen = halogen || atom.element == kF || atom.element == kCl || atom.element == kBr ||
              atom.element == kI;
  }
  if (ring) labels.insert("ring");
  if (polar) labels.insert("polar");
  if (halogen) labels.insert("halogenated");
  if (labels.empty()) labels.insert("hydrocarbon");
  return {labels.begin(), labels.end()};
}

CgBeadMapping cg_auto_map_molecule(const MoleculeGraph& graph, std::uint64_t target_bead_size) {
  // At least 1, since a chunk of zero atoms would never advance the loop that cuts up the rest.
  const std::size_t target = std::max<std::uint64_t>(target_bead_size, 1);
  const auto& atoms = graph.atoms();
  std::vector<char> assigned(atoms.size(), 0);
  std::vector<Component> components;
  // Rings go first, because the second pass accepts any heavy atom and would otherwise run from a
  // chain into a ring. Ring atoms that are bonded to each other form one component: two fused
  // six-rings have ten atoms and stay Generic.
  for (std::uint32_t i = 0; i < atoms.size(); ++i) {
    if (!atoms[i].in_ring || !heavy(atoms[i]) || assigned[i]) continue;
    Component c{bfs(graph, i, assigned, true), ComponentKind::Generic};
    if (c.atoms.size() == 5)
      c.kind = ComponentKind::FiveRing;
    else if (c.atoms.size() == 6)
      c.kind = touches_aromatic_bond(graph, c.atoms) ? ComponentKind::AromaticSixRing
                                                     : ComponentKind::AliphaticSixRing;
    components.push_back(std::move(c));
  }
  for (std::uint32_t i = 0; i < atoms.size(); ++i)
    if (heavy(atoms[i]) && !assigned[i])
      components.push_back({bfs(graph, i, assigned, false), ComponentKind::Generic});

  CgBeadMapping out;
  // The four lists run in parallel, one entry per bead. The charge has to be summed before members
  // is moved away.
  auto add = [&](std::vector<std::uint64_t> members, std::string type,
                 std::vector<std::string> features) {
    out.bead_charges.push_back(charge_sum(graph, members));
    out.bead_names.push_back(std::move(type));
    out.bead_features.push_back(std::move(features));
    out.bead_atoms.push_back(std::move(members));
  };
  // Type and features are both worked out before members is handed over.
  auto add_chemistry = [&](std::vector<std::uint64_t> members) {
    std::string type = cg_auto_bead_type(graph, members);
    std::vector<std::string> features = cg_detect_functional_groups(graph, members);
    add(std::move(members), std::move(type), std::move(features));
  };
  for (const Component& c : components) {
    const auto& a = c.atoms;
    if (a.empty()) continue;
    if (c.kind == ComponentKind::AromaticSixRing) {
      // Pairs of bonded neighbours along the ring: the three beads make a triangle.
      const auto w = ring_walk(graph, a);
      for (std::size_t k = 0; k < 6; k += 2) add({w[k], w[k + 1]}, "TC5", {"aromatic_ring"});
      continue;
    }
    if (c.kind == ComponentKind::AliphaticSixRing) {
      // Breadth-first order suits this cut: a ring 0-1-2-3-4-5 entered at 0 is listed as 0, 1, 5,
      // 2, 4, 3, and the beads {0, 1, 5} and {2, 4, 3} are each a bonded run of three. The target
      // size plays no part for six-rings.
      for (std::size_t k = 0; k < 6; k += 3)
        add({a[k], a[k + 1], a[k + 2]}, "SC3", {"aliphatic_ring"});
      continue;
    }
    const auto seeds = cg_find_group_seeds(graph, a);
    std::unordered_set<std::uint32_t> in_seed;
    for (const auto& s : seeds) {
      in_seed.insert(s.begin(), s.end());
      add_chemistry({s[0], s[1], s[2]});
    }
    std::vector<std::uint64_t> rest;
    for (std::uint32_t x : a)
      if (!in_seed.contains(x)) rest.push_back(x);
    for (std::size_t pos = 0; pos < rest.size();) {
      const std::size_t n = rest.size() - pos;
      // A remainder of three or fewer is taken whole, even above the target. Ten atoms at target 4
      // give 4, 4 and 2; five atoms at target 2 give 2 and 3.
      const std::size_t take = n < 4 ? n : std::min(target, n);
      add_chemistry({rest.begin() + static_cast<std::ptrdiff_t>(pos),
                     rest.begin() + static_cast<std::ptrdiff_t>(pos + take)});
      pos += take;
    }
  }

  // Beads joined by at least one bond, each pair once, sorted.
  std::vector<std::uint64_t> bead_of(atoms.size(), UINT64_MAX);
  // Atoms that no bead holds, such as hydrogens, keep UINT64_MAX, and their bonds are passed over
  // below.
  for (std::size_t b = 0; b < out.bead_atoms.size(); ++b)
    for (std::uint64_t x : out.bead_atoms[b]) bead_of[x] = b;
  std::set<std::pair<std::uint64_t, std::uint64_t>> pairs;
  for (const GraphBond& bond : graph.bonds()) {
    if (bond.first >= atoms.size() || bond.second >= atoms.size()) continue;
    const std::uint64_t x = bead_of[bond.first], y = bead_of[bond.second];
    if (x == UINT64_MAX || y == UINT64_MAX || x == y) continue;
    // The smaller index goes first, so bonds crossing in either direction fall on the same pair.
    pairs.emplace(std::min(x, y), std::max(x, y));
  }
  out.connections.assign(pairs.begin(), pairs.end());
  return out;
}

}  // namespace kelm::cg
