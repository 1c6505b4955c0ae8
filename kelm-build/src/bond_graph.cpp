/*
 * Turns bond lists into neighbour lists and excluded atom pairs, and pulls bonds between atom
 * groups back to their target lengths by shifting whole groups. The restoring code works on a
 * plain position array: restore_lag measures how far apart constraints sharing an atom can lie,
 * and the main loop uses that distance to interleave several passes of restore_one without
 * changing the result. The overload for built atoms copies coordinates in and out around the same
 * loop.
 */
#include "kelm/build/bond_graph.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "kelm/build/issues.hpp"
#include "kelm/structure/dispatch.hpp"

namespace kelm::build {

// Each list comes out sorted and free of repeats, which the pair building below relies on. Only
// the list owner is checked against n: with n = 2, the bond (1, 5) puts 5 in list 1, so code that
// indexes by an entry must check it first.
NeighbourLists build_adjacency_lists(std::size_t n, const BondList& bonds) {
  NeighbourLists lists(n);
  for (const auto& [a, b] : bonds) {
    if (a < n) lists[a].push_back(b);
    if (b < n) lists[b].push_back(a);
  }
  for (auto& l : lists) {
    std::sort(l.begin(), l.end());
    l.erase(std::unique(l.begin(), l.end()), l.end());
  }
  return lists;
}

// Directly bonded pairs come from the bonds, pairs two bonds apart from any two neighbours of one
// atom. Pairs are stored lower index first, and the sorted lists already give l[p] < l[q]. Bonds
// 0-1 and 1-2 yield (0,1), (0,2) and (1,2).
ExcludedPairs build_excluded_pairs_1_2_1_3(std::size_t n, const BondList& bonds) {
  // Gathered, sorted and inserted in order: each insert lands at the end.
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  pairs.reserve(bonds.size() * 2);
  for (const auto& [a, b] : bonds) pairs.emplace_back(std::min(a, b), std::max(a, b));
  for (const auto& l : build_adjacency_lists(n, bonds))
    for (std::size_t p = 0; p < l.size(); ++p)
      for (std::size_t q = p + 1; q < l.size(); ++q) pairs.emplace_back(l[p], l[q]);
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  ExcludedPairs out;
  for (const auto& pr : pairs) out.emplace_hint(out.end(), pr);
  return out;
}

namespace {

// An atom listed twice in a group would move twice; indices past the end are skipped.
void shift_group(std::vector<std::array<float, 3>>& pos, const std::vector<std::size_t>& group,
                 float dx, float dy, float dz) {
  for (std::size_t a : group) {
    if (a >= pos.size()) continue;
    pos[a][0] += dx;
    pos[a][1] += dy;
    pos[a][2] += dz;
  }
}

}  // namespace

namespace {

// One constraint's correction; false when it is within tolerance or out of range.
inline bool restore_one(std::vector<std::array<float, 3>>& pos,
                        const std::vector<std::vector<std::size_t>>& groups,
                        const ResidueBondConstraint& c, std::size_t anchor_group) {
  if (c.atom_i >= pos.size() || c.atom_j >= pos.size()) return false;
  const auto& pi = pos[c.atom_i];
  const auto& pj = pos[c.atom_j];
  // Copied out before any shift, because pi and pj refer into the array that shift_group changes.
  const float d[3] = {pj[0] - pi[0], pj[1] - pi[1], pj[2] - pi[2]};
  // The floor keeps the division below defined for coincident atoms, whose correction is then zero
  // because d is zero.
  const float dist = std::max(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), 0.000001f);
  const float diff = dist - c.target_length_angstrom;
  if (std::fabs(diff) <= 0.001f) return false;
  const float f = diff / dist;
  const float cx = d[0] * f, cy = d[1] * f, cz = d[2] * f;
  const bool gi_ok = c.group_i < groups.size();
  const bool gj_ok = c.group_j < groups.size();
  // The anchor group stays put and the other group takes the whole correction; without an anchor
  // each takes half. At distance 2.0 with target 1.5 along x, cx is 0.5: group_j moves by -0.5, or
  // the two groups by +0.25 and -0.25.
  if (c.group_i == anchor_group) {
    if (c.group_j != anchor_group && gj_ok) shift_group(pos, groups[c.group_j], -cx, -cy, -cz);
  } else if (c.group_j == anchor_group) {
    if (gi_ok) shift_group(pos, groups[c.group_i], cx, cy, cz);
  } else {
    if (gi_ok) shift_group(pos, groups[c.group_i], cx * 0.5f, cy * 0.5f, cz * 0.5f);
    if (gj_ok) shift_group(pos, groups[c.group_j], -cx * 0.5f, -cy * 0.5f, -cz * 0.5f);
  }
  return true;
}

// How far one pass must run ahead of the next: one more than the largest gap
// between two constraints that touch a common atom (read or moved).
std::size_t restore_lag(std::size_t n, const std::vector<std::vector<std::size_t>>& groups,
                        const std::vector<ResidueBondConstraint>& cs) {
  // last[a] ends as the index of the last constraint touching atom a, so the second sweep finds
  // the widest span of any atom. An atom touched by constraints 2 and 5 gives a reach of at least
  // 3 and a lag of at least 4.
  std::vector<std::size_t> last(n, 0);
  auto touched = [&](const ResidueBondConstraint& c, auto&& f) {
    f(c.atom_i);
    f(c.atom_j);
    if (c.group_i < groups.size())
      for (auto a : groups[c.group_i]) f(a);
    if (c.group_j < groups.size())
      for (auto a : groups[c.group_j]) f(a);
  };
  for (std::size_t k = 0; k < cs.size(); ++k)
    touched(cs[k], [&](std::size_t a) {
      if (a < n) last[a] = k;
    });
  std::size_t reach = 0;
  for (std::size_t k = 0; k < cs.size(); ++k)
    touched(cs[k], [&](std::size_t a) {
      if (a < n) reach = std::max(reach, last[a] - k);
    });
  return reach + 1;
}

}  // namespace

void build_restore_residue_bond_lengths(std::vector<std::array<float, 3>>& pos,
                                        const std::vector<std::vector<std::size_t>>& groups,
                                        const std::vector<ResidueBondConstraint>& constraints,
                                        std::size_t anchor_group, std::size_t passes) {
  // Passes run up to four at a time, each `lag` constraints behind the one
  // before (as the bond projection's sweeps do): constraints handled together
  // touch no common atom, and each still sees what the pass-by-pass order
  // gives it. A pass that moves nothing ends the rest, which would repeat it.
  const std::size_t nc = constraints.size();
  const std::size_t L = restore_lag(pos.size(), groups, constraints);
  // A request for zero passes still runs one.
  std::size_t left = std::max<std::size_t>(passes, 1);
  const ResidueBondConstraint* C = constraints.data();
  while (left > 0) {
    // Interleaving is used only when there are more constraints than the last pass's delay. With
    // 10 constraints and a lag of 2, four passes fit since 6 < 10; at t = 5 they handle
    // constraints 5, 3 and 1 while the fourth waits.
    const std::size_t K = left >= 4 && 3 * L < nc ? 4 : (left >= 2 && L < nc ? 2 : 1);
    bool moved[4] = {};
    const std::size_t lead = (K - 1) * L;
    for (std::size_t t = 0; t < nc + lead; ++t)
      for (std::size_t j = 0; j < K; ++j)
        if (t >= j * L && t - j * L < nc)
          moved[j] |= restore_one(pos, groups, C[t - j * L], anchor_group);
    left -= K;
    for (std::size_t j = 0; j < K; ++j)
      if (!moved[j]) return;
  }
}

void build_restore_residue_bond_lengths(std::vector<BuiltAtom>& atoms,
                                        const std::vector<std::vector<std::size_t>>& groups,
                                        const std::vector<ResidueBondConstraint>& constraints,
                                        std::size_t anchor_group, std::size_t passes) {
  std::vector<std::array<float, 3>> pos(atoms.size());
  for (std::size_t i = 0; i < atoms.size(); ++i)
    pos[i] = {atoms[i].coords[0], atoms[i].coords[1], atoms[i].coords[2]};
  build_restore_residue_bond_lengths(pos, groups, constraints, anchor_group, passes);
  for (std::size_t i = 0; i < atoms.size(); ++i)
    atoms[i].coords = {pos[i][0], pos[i][1], pos[i][2]};
}

kelm::common::ErrorDetail build_source_fallback_qc_warning(
    std::string_view fallback_name, const kelm::common::ErrorDetail& qc_issue) {
  return build_warning_detail("W_SOURCE_FALLBACK_QC", std::string("/source_ref/bundle_path"),
                              fmt::format("training source fallback '{}' kept the build moving "
                                          "despite QC failure; downstream minimization "
                                          "is expected: {}",
                                          fallback_name, qc_issue.message));
}

bool build_topology_path_is_prmtop(std::string_view path) {
  return kelm::structure::structure_is_prmtop_path(path);
}

}  // namespace kelm::build
