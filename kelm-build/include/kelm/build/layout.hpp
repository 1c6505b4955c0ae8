#pragma once
// One point per residue node of a polymer graph, before any atom exists:
// breadth-first placement with self-avoidance, then spring relaxation.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kelm/build/residue_graph.hpp"

namespace kelm::build {

// Modes: "extended" (straight runs, fan-out only at branch points) or
// "random_walk" (seeded persistent self-avoiding walk). Radii shorter than n
// give the remaining nodes 0.65 Å. The root lands at the origin.
kelm::build::BuildResult<std::vector<std::array<float, 3>>> build_layout_graph_walk(
    std::uint64_t n, const std::vector<EdgeBuildSpec>& edges, std::uint64_t root, float step,
    std::string_view mode, std::array<float, 3> growth, std::uint64_t seed,
    const std::vector<float>& radii);

}  // namespace kelm::build
