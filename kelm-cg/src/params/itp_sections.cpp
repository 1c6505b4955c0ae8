/*
 * Writes the bonded and exclusion sections of a GROMACS topology include as fixed-width text,
 * appending to a string owned by the caller. Bonded terms come either from classes of reference
 * targets, where all members share one set of parameters, or from per-term statistics. Both routes
 * use the same line helpers, which turn zero-based bead ids into the one-based atom numbers of the
 * format. Exclusions are worked out separately from the bond graph.
 */
#include "kelm/cg/params/itp_sections.hpp"

#include <cmath>
#include <deque>
#include <set>

#include <fmt/format.h>

#include "kelm/cg/fit/bounds.hpp"

namespace kelm::cg {

namespace {

// The constraint heading has no force column, unlike the bond heading; each heading must match the
// fields its line helper prints.
constexpr std::string_view kConstraintsHead = "\n[ constraints ]\n; i  j  funct  length(nm)\n";
constexpr std::string_view kBondsHead = "\n[ bonds ]\n; i  j  funct  length(nm)  force\n";
constexpr std::string_view kAnglesHead = "\n[ angles ]\n; i  j  k  funct  angle(deg)  force\n";
constexpr std::string_view kDihedralsHead =
    "\n[ dihedrals ]\n; i  j  k  l  funct  angle(deg)  force  multiplicity\n";

void constraint_line(std::string& out, std::uint64_t i, std::uint64_t j, double length_nm) {
  fmt::format_to(std::back_inserter(out), "{:>5} {:>5} {:>5} {}\n", i + 1, j + 1, 1,
                 itp_fixed(length_nm, 10, 5));
}

void bond_line(std::string& out, std::uint64_t i, std::uint64_t j, double length_nm, double force) {
  fmt::format_to(std::back_inserter(out), "{:>5} {:>5} {:>5} {} {}\n", i + 1, j + 1, 1,
                 itp_fixed(length_nm, 10, 5), itp_fixed(force, 10, 3));
}

void angle_line(std::string& out, std::uint64_t i, std::uint64_t j, std::uint64_t k, double angle,
                double force) {
  fmt::format_to(std::back_inserter(out), "{:>5} {:>5} {:>5} {:>5} {} {}\n", i + 1, j + 1, k + 1, 2,
                 itp_fixed(angle, 10, 4), itp_fixed(force, 10, 3));
}

// `reference` is the reference dihedral; the line carries its phase.
void dihedral_line(std::string& out, std::uint64_t i, std::uint64_t j, std::uint64_t k,
                   std::uint64_t l, double reference, double force) {
  // The first literal 1 is the function type and the last is the multiplicity, in the order the
  // heading gives.
  fmt::format_to(std::back_inserter(out), "{:>5} {:>5} {:>5} {:>5} {:>5} {} {} {:>5}\n", i + 1,
                 j + 1, k + 1, l + 1, 1, itp_fixed(cg_dihedral_itp_phase(reference), 10, 4),
                 itp_fixed(force, 10, 3), 1);
}

}  // namespace

// Width is a minimum, not a limit: 0.47 with width 10 and 5 decimals is padded by three spaces,
// while a longer number pushes the line wider. Non-finite values are handled first to fix their
// spelling, since fmt would print nan in lower case.
std::string itp_fixed(double v, int width, int decimals) {
  if (std::isnan(v)) return fmt::format("{:>{}}", "NaN", width);
  if (std::isinf(v)) return fmt::format("{:>{}}", v > 0 ? "inf" : "-inf", width);
  return fmt::format("{:>{}.{}f}", v, width, decimals);
}

// Any mode other than "none" gives 1, including names this code does not know.
int itp_nrexcl(const ExclusionSettings& settings) { return settings.mode == "none" ? 0 : 1; }

// Returns zero-based pairs, smaller bead first, unique and ascending in every mode. Modes other
// than the two explicit ones give an empty list.
std::vector<std::pair<std::uint64_t, std::uint64_t>> itp_exclusion_pairs(
    std::uint64_t n, std::span<const std::pair<std::uint64_t, std::uint64_t>> bonds,
    const ExclusionSettings& s) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  if (s.mode == "explicit_all_intra") {
    // Written straight out: already unique and ascending.
    if (n > 1) pairs.reserve(n * (n - 1) / 2);
    // For n = 3 this yields (0,1), (0,2), (1,2); the bonds play no part.
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::uint64_t j = i + 1; j < n; ++j) pairs.emplace_back(i, j);
    return pairs;
  }
  if (s.mode != "explicit_nhop") return pairs;
  std::vector<std::vector<std::uint64_t>> adjacent(n);
  for (const auto& [u, v] : bonds) {
    // Bonds that name a bead outside the molecule are dropped, as they would index past the
    // adjacency table.
    if (u >= n || v >= n) continue;
    adjacent[u].push_back(v);
    adjacent[v].push_back(u);
  }
  // Each pair is reached from both of its ends, so the set removes the repeat and also supplies
  // the ascending order.
  std::set<std::pair<std::uint64_t, std::uint64_t>> found;
  std::vector<char> visited(n);
  std::deque<std::pair<std::uint64_t, std::uint64_t>> queue;
  for (std::uint64_t src = 0; src < n; ++src) {
    std::fill(visited.begin(), visited.end(), 0);
    // Marking the start bead keeps it from being paired with itself when a ring leads back to it.
    visited[src] = 1;
    queue.assign(1, {src, 0});
    while (!queue.empty()) {
      const auto [v, d] = queue.front();
      queue.pop_front();
      // Beads at the hop limit are not expanded. In the chain 0-1-2-3 with two hops, bead 0 pairs
      // with 1 and 2, and the search stops at 2 before reaching 3. Zero hops gives no pairs.
      if (d >= s.n_hops) continue;
      for (const auto w : adjacent[v]) {
        if (visited[w]) continue;
        // Marked when queued, not when taken out, so a bead reachable by two routes enters the
        // queue once, at its shortest distance.
        visited[w] = 1;
        found.emplace(std::min(src, w), std::max(src, w));
        queue.emplace_back(w, d + 1);
      }
    }
  }
  pairs.assign(found.begin(), found.end());
  return pairs;
}

void itp_write_exclusions(std::string& out, std::uint64_t n,
                          std::span<const std::pair<std::uint64_t, std::uint64_t>> bonds,
                          const ExclusionSettings& settings) {
  const auto pairs = itp_exclusion_pairs(n, bonds, settings);
  // Without pairs not even the heading is written.
  if (pairs.empty()) return;
  out += "\n[ exclusions ]\n; i  j\n";
  // Two 5-wide fields, a space and a newline make 12 characters; larger atom numbers merely let
  // the string grow further.
  out.reserve(out.size() + pairs.size() * 12);
  auto it = std::back_inserter(out);
  for (const auto& [i, j] : pairs) fmt::format_to(it, "{:>5} {:>5}\n", i + 1, j + 1);
}

void itp_write_class_comment(std::string& out, const ReferenceDistributionTarget& t) {
  if (t.label && !t.label->empty())
    fmt::format_to(std::back_inserter(out), "; class: {}\n", *t.label);
}

// Each list that has classes gets its section, in the order constraints, bonds, angles, dihedrals.
// Parameters are computed once per class and repeated for its members, and members with too few
// beads are skipped without a message.
void itp_write_bonded_sections(std::string& out, const ReferenceTargetSet& set, FittedValues fitted,
                               bool dihedrals) {
  if (!set.constraints.empty()) {
    out += kConstraintsHead;
    for (const auto& t : set.constraints) {
      itp_write_class_comment(out, t);
      // Only the length is used; a constraint has no force to print.
      const double len = cg_length_to_nm(t.units, cg_target_parameters(t, fitted).value);
      for (const auto& m : t.members)
        if (m.size() >= 2) constraint_line(out, m[0], m[1], len);
    }
  }
  if (!set.bonds.empty()) {
    out += kBondsHead;
    for (const auto& t : set.bonds) {
      itp_write_class_comment(out, t);
      const auto p = cg_target_parameters(t, fitted);
      const double len = cg_length_to_nm(t.units, p.value);
      for (const auto& m : t.members)
        if (m.size() >= 2) bond_line(out, m[0], m[1], len, p.force);
    }
  }
  if (!set.angles.empty()) {
    out += kAnglesHead;
    for (const auto& t : set.angles) {
      itp_write_class_comment(out, t);
      const auto p = cg_target_parameters(t, fitted);
      for (const auto& m : t.members)
        if (m.size() >= 3) angle_line(out, m[0], m[1], m[2], p.value, p.force);
    }
  }
  // The flag suppresses the whole section, heading included, even when dihedral classes exist.
  if (dihedrals && !set.dihedrals.empty()) {
    out += kDihedralsHead;
    for (const auto& t : set.dihedrals) {
      itp_write_class_comment(out, t);
      const auto p = cg_target_parameters(t, fitted);
      for (const auto& m : t.members)
        if (m.size() >= 4) dihedral_line(out, m[0], m[1], m[2], m[3], p.value, p.force);
    }
  }
}

// Counterpart for models without classes: bonds follow the connection list, while angles and
// dihedrals follow the statistics. There is no constraints section and no class comment.
void itp_write_statistic_sections(std::string& out,
                                  std::span<const std::pair<std::uint64_t, std::uint64_t>> bonds,
                                  const BondedReferenceStats& stats, FittedValues fitted,
                                  bool dihedrals) {
  if (!bonds.empty()) {
    out += kBondsHead;
    for (const auto& [a, b] : bonds) {
      const auto p = cg_bond_parameters(a, b, stats.bonds, fitted);
      bond_line(out, a, b, p.value, p.force);
    }
  }
  if (!stats.angles.empty()) {
    out += kAnglesHead;
    for (const auto& s : stats.angles) {
      const auto p = cg_angle_parameters(s, fitted);
      angle_line(out, s.bead_i, s.bead_j, s.bead_k, p.value, p.force);
    }
  }
  if (dihedrals && !stats.dihedrals.empty()) {
    out += kDihedralsHead;
    for (const auto& s : stats.dihedrals) {
      const auto p = cg_dihedral_parameters(s, fitted);
      dihedral_line(out, s.bead_i, s.bead_j, s.bead_k, s.bead_l, p.value, p.force);
    }
  }
}

}  // namespace kelm::cg
