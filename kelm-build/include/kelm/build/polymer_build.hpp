#pragma once
// One all-atom polymer chain from a residue graph: templates cut from the
// training oligomer, laid out, oriented, joined at their junction atoms,
// corrected to the expected junction lengths, optionally solved, written
// to a PDB side file and judged by the build QC.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/build/topology_routes.hpp"
#include "kelm/common/chacha.hpp"

namespace kelm::build {

// Turning angle (radians) of node i about its own direction.
kelm::pack::PackResult<float> build_parse_tacticity(std::string_view tacticity, std::uint64_t node,
                                                    kelm::common::ChaCha12& rng);

// <dir of path, or ".">/<stem, or "system">_built_solute.pdb
std::string build_built_solute_path(std::string_view coordinates_path);

struct PolymerBuildInput {
    std::string artifact_path;
    std::uint64_t nmer = 0;
    std::vector<ResidueBuildSpec> nodes;
    std::vector<EdgeBuildSpec> edges;
    std::uint64_t root = 0;
    std::string mode;       // "extended" or "random_walk"
    std::string tacticity;  // "training", "default", "isotactic", "syndiotactic" or "atactic"
    std::uint64_t seed = 0;
    bool enforce_qc = false;  // extended mode only
    std::string coordinates_path;
};

kelm::pack::PackResult<BuiltPolymer> build_polymer_from_graph(const PolymerBuildInput& in);

}  // namespace kelm::build
