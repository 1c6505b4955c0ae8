/*
 * Measures a built structure for broken junction bonds, atoms that sit too close and positions
 * that are not finite, then turns the worst finding into an error. Bonds are first reduced to a
 * table of atom pairs exempt from the clash test. The report builder uses that table while it
 * searches near neighbours, and the failure function reads only the finished report. Building the
 * table apart lets a caller reuse it while atoms move, as long as bonds and atom count stay the
 * same.
 */
#include "kelm/build/qc.hpp"

#include "kelm/build/graph_rules.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "kelm/build/clash.hpp"
#include "sylo/core/spatial_hash.hpp"

namespace kelm::build {

// Exempts bonded atoms and atoms sharing a neighbour. Each pair is stored once under its lower
// index, in a flat table: atom i owns partners[offsets[i]] up to offsets[i + 1]. For n = 3 with
// bonds 0-1 and 1-2, the pairs are 0-1, 0-2 and 1-2, giving offsets 0, 2, 3, 3 and partners 1, 2,
// 2.
QcExclusions build_qc_exclusions(
    std::size_t n, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& bonds) {
  using Pair = std::pair<std::uint64_t, std::uint64_t>;
  // Half-edges sorted by atom give each atom's neighbours without a tree map.
  std::vector<Pair> half;
  half.reserve(2 * bonds.size());
  std::vector<Pair> excluded;
  for (const auto& [a, b] : bonds) {
    excluded.emplace_back(std::min(a, b), std::max(a, b));
    half.emplace_back(a, b);
    half.emplace_back(b, a);
  }
  std::sort(half.begin(), half.end());
  for (std::size_t lo = 0; lo < half.size();) {
    std::size_t hi = lo + 1;
    while (hi < half.size() && half[hi].first == half[lo].first) ++hi;
    // The run from lo to hi lists the neighbours of one atom, so pairing them yields the atoms two
    // bonds apart.
    for (std::size_t p = lo; p < hi; ++p)
      for (std::size_t q = p + 1; q < hi; ++q)
        excluded.emplace_back(std::min(half[p].second, half[q].second),
                              std::max(half[p].second, half[q].second));
    lo = hi;
  }
  // Sorted and unique: the same ascending distinct pairs a set would hold.
  std::sort(excluded.begin(), excluded.end());
  excluded.erase(std::unique(excluded.begin(), excluded.end()), excluded.end());
  QcExclusions x;
  x.pair_count = excluded.size();
  x.offsets.assign(n + 1, 0);
  for (const auto& [a, b] : excluded)
    if (a < n) ++x.offsets[a + 1];
  // Turns the counts, stored one slot ahead, into start positions.
  for (std::size_t i = 0; i < n; ++i) x.offsets[i + 1] += x.offsets[i];
  x.partners.reserve(x.offsets[n]);
  for (const auto& [a, b] : excluded)  // ascending, so each atom's partners come sorted
    if (a < n) x.partners.push_back(b);
  return x;
}

BuildQcReport build_qc_report(const std::vector<BuiltAtom>& atoms,
                              const std::vector<std::pair<std::uint64_t, std::uint64_t>>& bonds,
                              const BuildQcContext& ctx) {
  return build_qc_report_excluding(atoms, build_qc_exclusions(atoms.size(), bonds), ctx);
}

BuildQcReport build_qc_report_excluding(const std::vector<BuiltAtom>& atoms,
                                        const QcExclusions& excl, const BuildQcContext& ctx) {
  BuildQcReport r;
  r.inter_residue_bond_count = ctx.inter_residue_bond_count;
  r.terminal_connectivity_consistent = ctx.terminal_connectivity_consistent;
  r.sequence_token_template_consistent = ctx.sequence_token_template_consistent;
  const std::size_t n = atoms.size();

  r.severe_bond_violations = build_bond_qc_violations(ctx.junction_bonds, atoms);

  // A table made for another atom count is not indexed at all; every pair is then judged as
  // nonbonded.
  const bool sized = excl.offsets.size() == n + 1;
  auto excluded = [&](std::size_t i, std::size_t j) {
    if (!sized) return false;
    const auto first = excl.partners.begin() + static_cast<std::ptrdiff_t>(excl.offsets[i]);
    const auto last = excl.partners.begin() + static_cast<std::ptrdiff_t>(excl.offsets[i + 1]);
    return std::binary_search(first, last, static_cast<std::uint64_t>(j));
  };
  std::optional<float> min_d;
  std::vector<Point3> at(n);
  for (std::size_t i = 0; i < n; ++i) {
    at[i] = atoms[i].coords;
    if (!r.non_finite_atom &&
        !(std::isfinite(at[i][0]) && std::isfinite(at[i][1]) && std::isfinite(at[i][2])))
      r.non_finite_atom = i + 1;
  }
  auto judge = [&](std::size_t i, std::size_t j) {
    // A near search meets a pair from both ends, so only j above i is judged and each clash counts
    // once.
    if (j <= i || j >= n || excluded(i, j)) return;
    const float dx = at[i][0] - at[j][0], dy = at[i][1] - at[j][1], dz = at[i][2] - at[j][2];
    const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
    if (!min_d)
      min_d = d;
    else if (!std::isnan(d))
      min_d = std::min(*min_d, d);
    // Offsets of 0.3, 0.4 and 0 give 0.5, a severe clash. The count goes on past eight, but only
    // the first eight are kept as examples, with atoms numbered from 1.
    if (d < 0.8f) {
      ++r.severe_nonbonded_clash_count;
      if (r.severe_clash_examples.size() < 8) r.severe_clash_examples.push_back({i + 1, j + 1, d});
    }
  };
  ClashColumns columns;
  if (columns.build_cells(at, 4.0f)) {
    for (std::size_t i = 0; i < n; ++i)
      columns.for_each_near(i, [&](std::size_t j) { judge(i, j); });
  } else {
    // The fallback when the column grid cannot be built. All atoms are inserted before the first
    // query, so no neighbour is missed.
    auto hash = sylo::core::spatial_hash_new(4.0f, 2 * n);
    for (std::size_t i = 0; i < n; ++i) sylo::core::spatial_hash_insert(hash, i, atoms[i].coords);
    sylo::core::NearCellCache cache;
    for (std::size_t i = 0; i < n; ++i)
      sylo::core::spatial_hash_for_each_near(hash, atoms[i].coords, cache,
                                             [&](std::size_t j) { judge(i, j); });
  }
  // No distance was measured. If some pair is not exempt, the search range of 4.0 is reported
  // instead: four atoms have 6 pairs, so 3 exempt ones give 4.0, while three atoms with 3 exempt
  // give no value. Doubles keep the product from overflowing.
  if (min_d) {
    r.min_nonbonded_distance_angstrom = min_d;
  } else if (n > 0) {
    const double pairs = static_cast<double>(n) * static_cast<double>(n - 1) / 2.0;
    if (static_cast<double>(excl.pair_count) < pairs) r.min_nonbonded_distance_angstrom = 4.0f;
  }
  return r;
}

// Reports one problem only, in order of rank: a non-finite position, then a bond, then a clash.
kelm::build::BuildResult<void> build_qc_failure_message(const BuildQcReport& r) {
  if (r.non_finite_atom)
    return kelm::build::invalid_config(fmt::format(
        "build QC failed: atom {} has a position that is not finite", *r.non_finite_atom));
  if (!r.severe_bond_violations.empty()) {
    const auto& v = r.severe_bond_violations.front();
    return kelm::build::invalid_config(
        fmt::format("build QC failed: inter-residue bond '{}' measured {:.3f} A; expected {:.3f} A",
                    v.edge_id, v.measured_distance_angstrom, v.expected_distance_angstrom));
  }
  if (r.severe_nonbonded_clash_count == 0 || r.severe_clash_examples.empty()) return {};
  const auto& c = r.severe_clash_examples.front();
  return kelm::build::invalid_config(
      fmt::format("build QC failed: severe nonbonded clash between atoms {} and {} at {:.3f} A",
                  c.atom_a, c.atom_b, c.distance_angstrom));
}

}  // namespace kelm::build
