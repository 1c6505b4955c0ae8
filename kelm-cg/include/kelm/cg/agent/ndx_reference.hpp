#pragma once
// The reference-only NDX run: beads from an index file, bead connections
// from a finished CG topology, and reference targets extracted from an
// all-atom trajectory mapped through the beads; no structure is mapped.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/cg/base/artifact_list.hpp"
#include "kelm/cg/agent/utilities.hpp"
#include "kelm/cg/fit/targets.hpp"
#include "kelm/cg/mapped/extract.hpp"
#include "kelm/cg/base/reference_result.hpp"
#include "kelm/cg/source/mapping_result.hpp"
#include "kelm/cg/source/readiness.hpp"
#include "kelm/cg/topology/bonded_groups.hpp"
#include "kelm/cg/agent/utilities.hpp"
#include "kelm/common/json.hpp"

namespace kelm::cg {

// What the reference-only NDX run of `request` refuses after reading its
// NDX groups, foreseen for validation by reading the inputs as the run does:
// the bonded terms' kind and molecule type, then the beads against the
// trajectory's target atoms. A file that cannot be read is left to the
// readiness checks' own file tests.
std::optional<ReadinessRefusal> cg_ndx_reference_readiness(
    const common::JsonValue& request, const std::vector<std::vector<std::size_t>>& bead_atoms);

// What the reference extraction is handed: the trajectory description and
// the run context.
struct CgReferenceExtraction {
  std::string label;                    // "aa_trajectory_ndx"
  MappedTrajectorySettings trajectory;  // from trajectory_source, surface settings resolved
  common::JsonValue trajectory_source;  // the request's record as given
  std::string name;
  std::string out_dir;
  CgBeadMapping mapping;  // NDX groups and the topology's bead connections
  common::JsonValue metrics;
  std::string mapped_trajectory;  // inside out_dir
  BondedTermGroups bonded_terms;
  std::optional<common::JsonValue> transform;
};

// The outcome, with the mapped statistics the fitting and writers read.
struct CgExtractedReference {
  CgReferenceOutcome outcome;
  std::optional<MappedTrajectoryResult> mapped;
  std::optional<ReferenceTargetSet> target_set;
};

// Stages the run hands over to the pipeline and the agent.
struct CgNdxReferenceServices {
  std::function<std::expected<common::JsonValue, std::string>(const common::JsonValue& request,
                                                              const CgBeadMapping&)>
      render_mapping;
  std::function<std::expected<CgExtractedReference, std::string>(const CgReferenceExtraction&)>
      extract_reference;
  std::function<std::expected<common::JsonValue, std::string>(
      const common::JsonValue& request, const CgExtractedReference&, const std::string& out_dir,
      CgArtifactList& artifacts)>
      run_fitting;
  std::function<std::expected<void, std::string>(
      const std::string& name, const std::string& out_dir, CgArtifactList& artifacts,
      const CgExtractedReference&)>
      write_bonded_stats;
};

// The trajectory_source record as extraction settings; `make_whole` absent is off.
MappedTrajectorySettings cg_trajectory_settings_from_request(
    const common::JsonValue& trajectory_source);

// Returns the CgResult record value (members in declaration order).
std::expected<common::JsonValue, std::string> cg_execute_ndx_reference(
    const common::JsonValue& request, std::chrono::steady_clock::time_point start,
    const CgNdxReferenceServices& services);

}  // namespace kelm::cg
