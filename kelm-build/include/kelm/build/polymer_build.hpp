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
kelm::build::BuildResult<float> build_parse_tacticity(std::string_view tacticity,
                                                      std::uint64_t node,
                                                      kelm::common::ChaCha12& rng);

// <dir of path, or ".">/<stem, or "system">_built_solute.pdb
std::string build_built_solute_path(std::string_view coordinates_path);

// Writes a built structure as PDB (CONECT records when it has bonds). One the
// fixed columns cannot hold (more than 99,999 atoms, residue numbers past
// 9,999) goes to mmCIF beside it instead, the extension replaced by "cif",
// replacing an earlier file there. Returns the path written.
kelm::structure::StructResult<std::string> build_write_structure_pdb(
    const kelm::structure::StructureData& data, const std::string& path);
// True for a path the mmCIF fall-back above wrote: its extension is "cif".
bool build_is_mmcif_path(std::string_view path);
// The path a file written alongside `written` gets: `path` itself, or its
// mmCIF fall-back name when `written` fell back.
std::string build_path_like(const std::string& path, std::string_view written);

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

kelm::build::BuildResult<BuiltPolymer> build_polymer_from_graph(const PolymerBuildInput& in);

}  // namespace kelm::build
