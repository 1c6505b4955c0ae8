/*
 * Turns residue connections into springs between named atoms, and supplies the centroids and
 * masses that go with a set of built atoms. Residue groups hold indexes into the atom list, and
 * the functions share no state. Connections that cannot be resolved are dropped quietly, whereas
 * centroids and masses keep one entry per group or atom so that positions still line up.
 */
#include "kelm/build/springs.hpp"

#include <algorithm>
#include <cmath>

#include "ascii_text.hpp"
#include "sylo/core/elements.hpp"

namespace kelm::build {

namespace {

// Returns an index into the atom list, not a position in the group. Both names are trimmed, the
// first match wins, and indexes beyond the list are skipped.
std::optional<std::uint64_t> find_named(const std::vector<std::uint64_t>& group,
                                        const std::vector<BuiltAtom>& atoms,
                                        std::string_view name) {
  const auto want = trim_view(name);
  for (auto a : group)
    if (a < atoms.size() && trim_view(atoms[a].name) == want) return a;
  return std::nullopt;
}

}  // namespace

std::vector<std::array<float, 3>> build_residue_centroids(const ResidueGroups& groups,
                                                          const std::vector<BuiltAtom>& atoms) {
  std::vector<std::array<float, 3>> out;
  out.reserve(groups.size());
  for (const auto& g : groups) {
    std::array<float, 3> c{0, 0, 0};
    // An empty group yields the origin, which avoids dividing by zero and keeps the result aligned
    // with the groups.
    if (!g.empty()) {
      for (auto a : g)
        if (a < atoms.size())
          for (int k = 0; k < 3; ++k) c[k] += atoms[a].coords[k];
      const float inv = 1.0f / static_cast<float>(g.size());
      for (float& x : c) x *= inv;
    }
    out.push_back(c);
  }
  return out;
}

// Gives nullopt when either residue is out of range or empty, or its named atom is not found.
std::optional<ResidueSpring> build_residue_spring(const ResidueConnection& c,
                                                  const ResidueGroups& groups,
                                                  const std::vector<BuiltAtom>& atoms,
                                                  float step_length) {
  if (c.parent_residue >= groups.size() || groups[c.parent_residue].empty()) return std::nullopt;
  const auto p = find_named(groups[c.parent_residue], atoms, c.parent_atom);
  if (!p) return std::nullopt;
  if (c.child_residue >= groups.size() || groups[c.child_residue].empty()) return std::nullopt;
  const auto q = find_named(groups[c.child_residue], atoms, c.child_atom);
  if (!q) return std::nullopt;
  const auto& a = atoms[*p].coords;
  const auto& b = atoms[*q].coords;
  const float d = std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                            (a[2] - b[2]) * (a[2] - b[2]));
  // The length is the present distance, held between 0.9 and the larger of step_length and 1.5.
  // With a step of 3.8, a distance of 5 becomes 3.8 and 0.4 becomes 0.9; with a step of 1, a
  // distance of 2 becomes 1.5.
  return ResidueSpring{c.parent_residue, c.child_residue, *p, *q,
                       std::min(std::max(d, 0.9f), std::max(step_length, 1.5f))};
}

// The result can be shorter than the connections, so use the residue indexes in each spring and
// not its position.
std::vector<ResidueSpring> build_residue_spring_list(
    const std::vector<ResidueConnection>& connections, const ResidueGroups& groups,
    const std::vector<BuiltAtom>& atoms, float step_length) {
  std::vector<ResidueSpring> out;
  for (const auto& c : connections)
    if (auto s = build_residue_spring(c, groups, atoms, step_length)) out.push_back(*s);
  return out;
}

std::vector<float> build_minimizer_atom_masses(const std::vector<BuiltAtom>& atoms,
                                               std::size_t first_index,
                                               const kelm::structure::PrmtopTopology& topology) {
  std::vector<float> out;
  out.reserve(atoms.size());
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    // The atoms may be a slice of a larger system: with first_index 100, atom 0 takes topology
    // mass 100.
    const std::size_t k = first_index + i;
    if (k < topology.masses.size() && topology.masses[k] > 0.0f) {
      out.push_back(topology.masses[k]);
      continue;
    }
    float m = 0.0f;
    if (auto el = sylo::core::guess_element_from_name(atoms[i].element))
      m = sylo::core::element_mass_by_symbol(*el);
    // Masses stay positive: an unknown element falls back to 12.
    out.push_back(m > 0.0f ? m : 12.0f);
  }
  return out;
}

}  // namespace kelm::build
