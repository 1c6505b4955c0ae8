#pragma once
// The files at the end of an agent run: the CG PDB (source beads made whole
// across the box first), the simulation readiness document, the bonded
// statistics, the Martini .itp, the bonded parameter map and the .top with
// its force field; one artifact per file in the order written.

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/cg/agent/reference.hpp"
#include "kelm/cg/fit/targets.hpp"
#include "kelm/cg/records/bonded_stats.hpp"
#include "kelm/cg/source/mapping_result.hpp"
#include "kelm/common/json.hpp"

namespace kelm::cg {

using CgPositions = std::vector<std::array<float, 3>>;
using CgBondList = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
using CgCell = std::array<std::array<float, 3>, 3>;

// The writers the fitting stage owns, handed in by the pipeline.
struct CgOutputServices {
  std::function<std::expected<void, std::string>(const std::string& name,
                                                 const std::string& out_dir, CgArtifacts& artifacts,
                                                 const BondedReferenceStats& stats)>
      write_bonded_stats;
  std::function<std::expected<void, std::string>(
      const common::JsonValue& request, const std::string& out_dir, CgArtifacts& artifacts)>
      write_forcefield_artifacts;
};

// Inputs shared by both writers.
struct CgOutputInputs {
  const BondedReferenceStats* stats = nullptr;
  const CgPositions* coordinates = nullptr;
  const ReferenceTargetSet* target_set = nullptr;
  const common::JsonValue* fitting_report = nullptr;
  // Where the writers add what the run should say of its outputs (terms
  // written at placeholder values).
  std::vector<common::JsonValue>* warnings = nullptr;
};

std::expected<void, std::string> cg_agent_write_outputs(
    const common::JsonValue& request, const CgMappingResult& model, const std::string& out_dir,
    CgArtifacts& artifacts, const CgOutputInputs& inputs, const CgOutputServices& services);

std::expected<void, std::string> cg_agent_write_smiles_outputs(
    const common::JsonValue& request, const CgBeadMapping& model, const std::string& out_dir,
    CgArtifacts& artifacts, const CgOutputInputs& inputs, const CgOutputServices& services);

// Longest in-range bond; none without one.
std::optional<double> cg_max_bonded_distance(const CgPositions& positions, const CgBondList& bonds);

// Each bonded group moved next to its lowest-indexed bead, image by image.
std::expected<CgPositions, std::string> unwrap_bonded_coordinates(const CgPositions& positions,
                                                                  const CgBondList& bonds,
                                                                  const CgCell& box);

// The "kelm-cg.simulation-readiness.v1" document and the final coordinates.
struct CgReadiness {
  common::JsonValue document;
  CgPositions coordinates;
};
std::expected<CgReadiness, std::string> cg_simulation_readiness(const common::JsonValue& request,
                                                                const CgMappingResult& model,
                                                                const CgPositions& working);

}  // namespace kelm::cg
