#pragma once
// Element tables and geometry-only chemistry of the polymer builder: radii,
// UFF atom typing, valence limits, bond-order estimates and ambiguity tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/build/bond_graph.hpp"

namespace kelm::build {

// Covalent radius (Å) of an element text (trimmed, any case), from the
// element table every bond guess shares (sylo::core::covalent_radius_of_element);
// 0.80 for a text that names no element.
float build_covalent_radius(std::string_view element);
// Van der Waals radius (Å) of a one-letter element text; 1.6 otherwise.
float build_vdw_radius_for_element(std::string_view element);

struct UffAtomParams {
  std::string label;
  float bond_radius = 0.0f;       // Å
  float bond_angle = 0.0f;        // radians
  float nonbond_distance = 0.0f;  // Å
  float nonbond_depth = 0.0f;     // kcal/mol
  float effective_charge = 0.0f;
  float torsion_sp3 = 0.0f;        // kcal/mol
  float torsion_sp2 = 0.0f;        // kcal/mol
  float electronegativity = 0.0f;  // GMP
  friend bool operator==(const UffAtomParams&, const UffAtomParams&) = default;
};

enum class Hybridisation : std::uint8_t { Linear, Trigonal, Tetrahedral };

// Table row of a UFF label; an unknown label gives the "C_3" row.
UffAtomParams build_uff_params_for_type(std::string_view label);
// Mean angle (degrees) between the atom's bond arms; none with fewer than two
// usable arms or a neighbour outside the atom list.
std::optional<float> build_mean_bond_angle(const std::vector<BuiltAtom>& atoms,
                                           const NeighbourLists& nbrs, std::size_t atom);
Hybridisation build_hybridisation(const std::vector<BuiltAtom>& atoms, const NeighbourLists& nbrs,
                                  std::size_t atom);
UffAtomParams build_uff_type_for_atom(const std::vector<BuiltAtom>& atoms,
                                      const NeighbourLists& nbrs, std::size_t atom);

// Largest neighbour count allowed for an element text.
std::uint64_t build_max_valence(std::string_view element);
// 1.0, 1.5, 2.0 or 3.0 from elements, distance and the atoms' geometry.
float build_estimate_bond_order(const std::vector<BuiltAtom>& atoms, const NeighbourLists& nbrs,
                                const std::vector<UffAtomParams>& types, std::size_t i,
                                std::size_t j);
// True when the atom's geometry sits near a hybridisation class boundary.
bool build_is_ambiguous_assignment(const std::vector<BuiltAtom>& atoms, const NeighbourLists& nbrs,
                                   std::size_t atom);

}  // namespace kelm::build
