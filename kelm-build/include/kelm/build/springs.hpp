/*
 * Turns links between residues, whose end atoms are given by name, into springs that hold atom
 * numbers and a rest length. The functions take their inputs as const references and return new
 * values, so atoms, groups and connections stay unchanged.
 */
#pragma once
// Residue centroids, inter-residue springs for graph relaxation and the
// minimiser's per-atom masses.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelm/build/bond_graph.hpp"
#include "kelm/structure/amber.hpp"

namespace kelm::build {

struct ResidueConnection {
  std::uint64_t parent_residue = 0;
  std::uint64_t child_residue = 0;
  std::string parent_atom;
  std::string child_atom;
};

// Equality compares rest_length exactly: springs that differ only by float rounding are unequal,
// and one with a NaN length does not equal even itself.
struct ResidueSpring {
  std::uint64_t parent_residue = 0;
  std::uint64_t child_residue = 0;
  std::uint64_t parent_atom = 0;
  std::uint64_t child_atom = 0;
  float rest_length = 0.0f;
  friend bool operator==(const ResidueSpring&, const ResidueSpring&) = default;
};

using ResidueGroups = std::vector<std::vector<std::uint64_t>>;

// The result is a snapshot by value; it does not follow atoms moved afterwards.
std::vector<std::array<float, 3>> build_residue_centroids(const ResidueGroups& groups,
                                                          const std::vector<BuiltAtom>& atoms);
// The result is empty when a connection yields no spring, so test it before reading.
std::optional<ResidueSpring> build_residue_spring(const ResidueConnection& c,
                                                  const ResidueGroups& groups,
                                                  const std::vector<BuiltAtom>& atoms,
                                                  float step_length);
std::vector<ResidueSpring> build_residue_spring_list(
    const std::vector<ResidueConnection>& connections, const ResidueGroups& groups,
    const std::vector<BuiltAtom>& atoms, float step_length);
std::vector<float> build_minimizer_atom_masses(const std::vector<BuiltAtom>& atoms,
                                               std::size_t first_index,
                                               const kelm::structure::PrmtopTopology& topology);

}  // namespace kelm::build
