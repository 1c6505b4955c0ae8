#pragma once
// Making molecules whole across periodic boundaries: the all-atom and bead
// connections the walk follows, and the walk itself over positions or over
// frame atoms (four floats each).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/cg/topology/bonded_groups.hpp"
#include "sylo/core/frame.hpp"

namespace kelm::cg {

using ConnectionPair = std::pair<std::uint64_t, std::uint64_t>;  // low <= high

struct AtomConnectionSource {
  std::optional<std::string> topology;
  std::optional<std::string> topology_format;
  std::optional<std::vector<std::uint64_t>> atom_indices;
};

// Bonds of the topology (sorted, unique) or, without any, a chain through
// the target atoms; empty without a topology.
std::expected<std::vector<ConnectionPair>, std::string> cg_atom_connection_pairs(
    const AtomConnectionSource& source, std::size_t atom_count);

// All pairs of the groups in order, each as (low, high).
std::vector<ConnectionPair> collect_nested_items(const std::vector<BondedTermGroup>& groups);
// Bond and constraint pairs and site-to-constructor pairs, sorted and unique.
std::vector<ConnectionPair> cg_bead_connection_pairs(const BondedTermGroups& terms);

// Each connected component keeps its lowest index in place; the others are
// moved to the minimum image of the position they were reached from.
std::expected<std::vector<std::array<float, 3>>, std::string> make_molecules_whole(
    const std::vector<std::array<float, 3>>& positions, const std::vector<ConnectionPair>& pairs,
    const std::optional<sylo::core::FrameBox>& box);
std::expected<std::vector<float>, std::string> make_frame_atoms_whole(
    const std::vector<float>& atoms, const std::vector<ConnectionPair>& pairs,
    const std::optional<sylo::core::FrameBox>& box);

}  // namespace kelm::cg
