#pragma once
// Small list builders of source mapping and mapped trajectories: chain
// edges through atom indices, per-bead surface radii from atoms or bead
// names (nm), and bead pairs from atom bonds.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kelm/cg/source/residues.hpp"

namespace sylo::core {
class System;
}

namespace kelm::cg {

using IndexEdge = std::pair<std::uint64_t, std::uint64_t>;  // (smaller, larger)

// One edge per consecutive pair, repeats kept.
std::vector<IndexEdge> chain_edges_from_indices(const std::vector<std::uint64_t>& indices);

// Radius of the sphere holding the summed atom volumes; the fallback for
// atoms without a radius and for beads with nothing to sum.
std::vector<double> bead_radii_from_atoms(const std::vector<std::vector<std::uint64_t>>& beads,
                                          const sylo::core::System& system, double fallback);
// The element radius of each name read as a symbol, else the fallback.
std::vector<double> bead_radii_from_names(const std::vector<std::string>& names, double fallback);

}  // namespace kelm::cg
