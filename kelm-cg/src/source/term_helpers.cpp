/*
 * Small helpers for bonded terms, rings and index pairs that keep no state between calls. The term
 * helpers filter out listed terms or give each remaining one a class of its own, with thin
 * wrappers fixing the number of members. The others count and choose rings, renumber index pairs
 * after atoms were dropped, and test whether a point may come next on a hull.
 */
#include "kelm/cg/source/term_helpers.hpp"

#include <fmt/format.h>

#include <cmath>

namespace kelm::cg {

namespace {

// Terms are looked up in canonical form, so the set must hold canonical member lists too. The
// terms that remain keep their order and their own direction.
template <std::size_t N>
std::vector<std::array<std::uint64_t, N>> remove_listed(
    std::vector<std::array<std::uint64_t, N>> terms, const MemberListSet& listed) {
  std::erase_if(terms, [&](const auto& t) { return listed.contains(cg_canonical_members(t)); });
  return terms;
}

// Gives each term its own group with one member list: angle 3, 4, 5 becomes "angle_3_4_5". Groups
// are appended, so what out already holds stays.
template <std::size_t N>
void per_term_classes(std::vector<std::array<std::uint64_t, N>> terms, std::string_view prefix,
                      std::vector<BondedTermGroup>& out) {
  for (const auto& t : terms) {
    BondedTermGroup g;
    g.name = fmt::format("{}_{}", prefix, fmt::join(t, "_"));
    g.members.emplace_back(t.begin(), t.end());
    out.push_back(std::move(g));
  }
}

// Shoelace formula; the modulo closes the ring and fabs removes the effect of winding direction. A
// unit square sums to 2 and gives 1.
float ring_area(const PlanarRing& r) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < r.size(); ++i) {
    const auto& p = r[i];
    const auto& q = r[(i + 1) % r.size()];
    sum += p[0] * q[1] - q[0] * p[1];
  }
  return std::fabs(sum) / 2.0f;
}

}  // namespace

std::vector<BondTerm> cg_remove_listed_bonds(std::vector<BondTerm> bonds,
                                             const MemberListSet& listed) {
  return remove_listed(std::move(bonds), listed);
}
std::vector<AngleTerm> cg_remove_listed_angles(std::vector<AngleTerm> angles,
                                               const MemberListSet& listed) {
  return remove_listed(std::move(angles), listed);
}
std::vector<DihedralTerm> cg_remove_listed_dihedrals(std::vector<DihedralTerm> dihedrals,
                                                     const MemberListSet& listed) {
  return remove_listed(std::move(dihedrals), listed);
}

void cg_per_term_angle_classes(std::vector<AngleTerm> angles, std::vector<BondedTermGroup>& out) {
  per_term_classes(std::move(angles), "angle", out);
}
void cg_per_term_dihedral_classes(std::vector<DihedralTerm> dihedrals,
                                  std::vector<BondedTermGroup>& out) {
  per_term_classes(std::move(dihedrals), "dihedral", out);
}

// Counts the given rings whose atoms all have element value 6 or 7 and where at least one atom has
// an aromatic bond. Ring length is not tested here.
std::size_t cg_count_aromatic_six_rings(const MoleculeGraph& graph, std::vector<Ring> rings) {
  std::size_t count = 0;
  for (const Ring& r : rings) {
    bool ok = true;
    for (std::uint32_t a : r) {
      const auto z = graph.atoms()[a].element;
      if (z != 6 && z != 7) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    bool aromatic = false;
    for (std::uint32_t a : r) {
      for (std::uint32_t b : graph.incident_bonds(a))
        if (graph.bonds()[b].order == BondOrder::Aromatic) {
          aromatic = true;
          break;
        }
      if (aromatic) break;
    }
    count += aromatic;
  }
  return count;
}

// Compacts in place: kept never passes the pair being read, so no unread pair is overwritten. A
// pair survives only if both ends are in the map.
std::vector<IndexPair> cg_remap_index_pairs(std::vector<IndexPair> pairs,
                                            const std::map<std::uint64_t, std::uint64_t>& map) {
  std::size_t kept = 0;
  for (const auto& [a, b] : pairs) {
    auto ia = map.find(a);
    if (ia == map.end()) continue;
    auto ib = map.find(b);
    if (ib == map.end()) continue;
    pairs[kept++] = {ia->second, ib->second};
  }
  pairs.resize(kept);
  return pairs;
}

PlanarRing cg_pick_largest_ring(std::vector<PlanarRing> rings) {
  if (rings.empty()) return {};
  std::size_t choice = 0;
  for (std::size_t k = 1; k < rings.size(); ++k) {
    const auto& cand = rings[k];
    const auto& cur = rings[choice];
    if (cand.size() > cur.size()) {
      choice = k;
    } else if (cand.size() == cur.size()) {
      // Among rings of equal size the larger area wins, and a tie goes to the later ring. Below
      // three points there is no area to compare, so the later one is taken.
      if (cand.size() < 3 || !(ring_area(cur) > ring_area(cand))) choice = k;
    }
  }
  return std::move(rings[choice]);
}

}  // namespace kelm::cg

namespace kelm::cg {

bool hull_candidate_in_reach(std::size_t current, std::size_t start,
                             const std::vector<std::uint8_t>& used, std::size_t hull_length,
                             const std::vector<std::array<float, 2>>& points, float reach_sq,
                             std::size_t candidate) {
  if (candidate == current) return false;
  // A used point is refused, except the start once the hull has more than two points, which lets
  // the hull close.
  if (used[candidate] && !(candidate == start && hull_length > 2)) return false;
  const float dx = points[current][0] - points[candidate][0];
  const float dy = points[current][1] - points[candidate][1];
  // Compares squared distances. The small margin admits points exactly at the limit despite float
  // rounding.
  return dx * dx + dy * dy <= reach_sq + 1e-5f;
}

}  // namespace kelm::cg
