#pragma once
// Residues of a source structure and small operations on atom groups:
// centroid, the bonds inside a group by atom names, connectivity.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <utility>
#include <optional>
#include <set>
#include <vector>

#include "kelm/common/json.hpp"
#include "kelm/structure/structure.hpp"

namespace kelm::cg {

struct SourceResidue {
  std::string name;  // trimmed; "MOL" when empty
  std::vector<std::uint64_t> atom_indices;
  char32_t chain = U'A';  // a blank chain reads as A
  std::int32_t resid = 0;
  friend bool operator==(const SourceResidue&, const SourceResidue&) = default;
};

// Residues keyed by (chain, resid, name), in order of first appearance.
std::vector<SourceResidue> group_source_residues(
    const std::vector<structure::StructureAtom>& atoms);
std::array<float, 3> bead_centroid(const std::vector<std::uint64_t>& group,
                                   const std::vector<structure::StructureAtom>& atoms);
// The trimmed names of a bond's two atoms, smaller first, when both ends lie
// in the group.
std::optional<std::pair<std::string, std::string>> bond_name_pair(
    const std::set<std::uint64_t>& group, const std::vector<structure::StructureAtom>& atoms,
    const structure::BondPair& bond);
// Sorted, unique (name, name) pairs of bonds with both ends in the group.
std::vector<std::pair<std::string, std::string>> bonds_within_atom_group(
    const std::vector<std::uint64_t>& group, const std::vector<structure::StructureAtom>& atoms,
    const std::vector<structure::BondPair>& bonds);
bool atom_group_is_connected(const std::vector<std::uint64_t>& group,
                             const std::vector<structure::BondPair>& bonds);

}  // namespace kelm::cg

namespace kelm::cg {

// Bead-to-bead bonds from atom bonds across beads, the bead order within
// each residue and consecutive non-empty residues; sorted, unique, low first.
std::vector<std::pair<std::uint64_t, std::uint64_t>> cg_bead_connections(
    const std::vector<structure::BondPair>& bonds,
    const std::map<std::uint64_t, std::uint64_t>& atom_to_bead,
    const std::vector<std::vector<std::uint64_t>>& residue_beads);

}  // namespace kelm::cg

namespace kelm::cg {

// "standalone" without the polymer flag; else head, middle, tail (a lone
// residue is a head).
std::string cg_residue_role(std::size_t index, std::size_t count, bool polymer);

// Compares each residue's bead count with mapping.expected_beads_per_role;
// a mismatch fails (default "error") or is appended as a warning.
std::expected<void, std::string> cg_check_bead_counts(
    const common::JsonValue& request, const std::vector<SourceResidue>& residues,
    const std::vector<std::vector<std::uint64_t>>& residue_beads, bool polymer,
    std::vector<common::JsonValue>& warnings);

}  // namespace kelm::cg

namespace kelm::cg {

struct SourceBead;

// The JSON description of how one residue of a role was mapped: its beads
// with names, types, features, charges, atom names, elements, local bonds
// and connectivity. Keys sorted.
common::JsonValue cg_residue_role_template(const std::string& role, const std::string& resname,
                                           const std::vector<std::uint64_t>& residue_beads,
                                           const std::vector<SourceBead>& beads,
                                           const std::vector<structure::StructureAtom>& atoms,
                                           const std::vector<structure::BondPair>& bonds);

// Bonds between two different mapped beads, in bond order, repeats kept.
std::vector<std::pair<std::uint64_t, std::uint64_t>> bead_pairs_from_atom_bonds(
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& bonds,
    const std::map<std::uint64_t, std::uint64_t>& atom_to_bead);

}  // namespace kelm::cg
