#pragma once
// Named groups of the bonded terms (constraints, bonds, angles, dihedrals)
// of a coarse-grained molecule: read from a GROMACS topology, where comment
// lines name the groups and blank lines and section headers separate them,
// or derived from the bead bonds. Indices are 0-based.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/cg/topology/gromacs_top.hpp"

namespace kelm::cg {

struct BondedTermGroup {
  std::vector<std::vector<std::size_t>> members;  // all of one arity
  std::string name;
  bool has_label = true;  // false: the group has no label at all (not the same as an empty one)
  friend bool operator==(const BondedTermGroup&, const BondedTermGroup&) = default;
};

struct BondedVirtualSite {
  std::string label;  // "2", "3", "4" or "n"
  std::size_t site = 0;
  std::uint64_t function = 0;
  std::vector<std::size_t> defining_atoms;
  std::vector<double> weights;
  friend bool operator==(const BondedVirtualSite&, const BondedVirtualSite&) = default;
};

struct BondedTermGroups {
  std::vector<BondedTermGroup> constraint_groups;
  std::vector<BondedTermGroup> bond_groups;
  std::vector<BondedTermGroup> angle_groups;
  std::vector<BondedTermGroup> dihedral_groups;
  std::vector<BondedVirtualSite> virtual_sites;
  friend bool operator==(const BondedTermGroups&, const BondedTermGroups&) = default;
};

// The bonded terms of one molecule type of topology text, grouped as the
// file lays them out; one group per term when the file groups none.
std::expected<BondedTermGroups, std::string> cg_parse_molecule_bonded_terms(
    std::string_view text, std::string_view molecule);

// Bonds, angles and dihedrals of n beads from their bonds, one group each.
BondedTermGroups cg_bonded_groups_from_bonds(
    std::size_t n, const std::vector<std::pair<std::size_t, std::size_t>>& bonds);

// One group per term of a parsed molecule type ("bond_{i}_{j}_f{function}" ...).
BondedTermGroups convert_topology_bonded_terms(const MoleculeTopology& molecule);

// One 1-based bead-index field of a term line as a 0-based index; `label`
// ("bond_group" ...) names the term kind in messages.
std::expected<std::size_t, std::string> parse_bead_index(std::string_view label,
                                                         std::optional<std::string_view> field);
// The two indices of a bond or constraint line filed into the last group, or
// into a new one (named `group_name`, else "{label}_{n}") when asked or when
// there is none; a failed line changes nothing.
std::expected<void, std::string> append_pair_term(std::vector<BondedTermGroup>& groups,
                                                  const std::vector<std::string_view>& fields,
                                                  bool start_new_group,
                                                  std::optional<std::string> group_name,
                                                  std::string_view label);

// Neighbour-derived angles (a, centre, b) and dihedrals of n beads.
std::pair<std::vector<std::array<std::size_t, 3>>, std::vector<std::array<std::size_t, 4>>>
cg_derive_angles_and_dihedrals(std::size_t n,
                               const std::vector<std::pair<std::size_t, std::size_t>>& bonds);

}  // namespace kelm::cg
