#pragma once
// GROMACS topology reading: include expansion and one molecule type's atoms
// (with charges) and bonded terms, or only its net charge. Numbers keep the
// file's units; atom numbers are the file's 1-based numbers. Errors are
// plain message texts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/common/charge_manifest.hpp"

namespace kelm::cg {

struct TopologyAtom {
  std::uint64_t nr = 0;
  std::string atom_type;
  std::uint64_t residue_nr = 0;
  std::string residue_name;
  std::string atom_name;
  std::uint64_t charge_group = 0;
  float charge = 0.0f;
  friend bool operator==(const TopologyAtom&, const TopologyAtom&) = default;
};

struct TopologyBond {
  std::uint64_t ai = 0, aj = 0;
  std::uint64_t function = 1;
  std::optional<float> length{}, force{};
  friend bool operator==(const TopologyBond&, const TopologyBond&) = default;
};

struct TopologyAngle {
  std::uint64_t ai = 0, aj = 0, ak = 0;
  std::uint64_t function = 2;
  std::optional<float> value{}, force{};
  friend bool operator==(const TopologyAngle&, const TopologyAngle&) = default;
};

struct TopologyDihedral {
  std::uint64_t ai = 0, aj = 0, ak = 0, al = 0;
  std::uint64_t function = 1;
  std::optional<float> phase, force;
  std::optional<std::uint64_t> multiplicity;
  friend bool operator==(const TopologyDihedral&, const TopologyDihedral&) = default;
};

struct TopologyConstraint {
  std::uint64_t ai = 0, aj = 0;
  std::uint64_t function = 1;
  std::optional<float> length{};
  friend bool operator==(const TopologyConstraint&, const TopologyConstraint&) = default;
};

struct TopologyVirtualSite {
  std::string kind;  // "2", "3", "4" or "n"
  std::uint64_t site = 0;
  std::uint64_t function = 0;
  std::vector<std::uint64_t> defining_atoms;
  std::vector<float> parameters;
  friend bool operator==(const TopologyVirtualSite&, const TopologyVirtualSite&) = default;
};

struct MoleculeTopology {
  std::string name;
  std::vector<TopologyAtom> atoms;
  std::vector<TopologyBond> bonds;
  std::vector<TopologyAngle> angles;
  std::vector<TopologyDihedral> dihedrals;
  std::vector<TopologyConstraint> constraints;
  std::vector<TopologyVirtualSite> virtual_sites;
  friend bool operator==(const MoleculeTopology&, const MoleculeTopology&) = default;
};

// The files whose expansion is under way (canonical paths, outermost
// first) and the bytes expanded so far; one per top-level read.
struct TopologyIncludeSet {
  std::vector<std::string> chain;
  std::uint64_t expanded_bytes = 0;
};

// Limits that keep a pathological include tree from exhausting memory.
inline constexpr std::size_t kTopologyMaxIncludeDepth = 64;
inline constexpr std::uint64_t kTopologyMaxExpandedBytes = 256ull << 20;

using TopResult = std::expected<std::string, std::string>;

// The file's text with every `#include "name"` replaced by the included
// file's expanded text and one empty line.
std::expected<std::string, std::string> read_topology_with_includes(const std::string& path,
                                                                    TopologyIncludeSet& includes);

// The named molecule type of topology text.
std::expected<MoleculeTopology, std::string> read_gromacs_topology_charges(
    std::string_view text, std::string_view molecule);
std::expected<MoleculeTopology, std::string> read_gromacs_molecule_topology(
    const std::string& path, std::string_view molecule);

// Sum of the named molecule type's [ atoms ] charges.
std::expected<float, std::string> molecule_type_net_charge(std::string_view text,
                                                           std::string_view molecule);
// Labelled "gromacs_topology:{path}:{molecule}".
std::expected<common::NetChargeSource, std::string> gromacs_topology_net_charge(
    const std::string& path, std::string_view molecule);

std::expected<std::uint64_t, std::string> parse_topology_index_field(std::string_view text,
                                                                     std::string_view field,
                                                                     std::size_t line,
                                                                     std::string_view molecule);
std::expected<float, std::string> parse_topology_float_field(std::string_view text,
                                                             std::string_view field,
                                                             std::size_t line,
                                                             std::string_view molecule);

}  // namespace kelm::cg
