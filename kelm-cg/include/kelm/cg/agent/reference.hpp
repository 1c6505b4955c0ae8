#pragma once
// Reference data of an agent run: statistics and distribution targets from
// a trajectory mapped through the beads, a precomputed target set, or an
// xTB run of the SMILES molecule; metric sidecar files merged on top; and
// the reference settings read out of the request (bonded terms, transform).

#include <cstdint>
#include <array>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/cg/base/artifact_list.hpp"
#include "kelm/cg/fit/targets.hpp"
#include "kelm/cg/records/bonded_stats.hpp"
#include "kelm/cg/mapped/extract.hpp"
#include "kelm/cg/base/reference_result.hpp"
#include "kelm/cg/source/mapping_result.hpp"
#include "kelm/cg/source/xtb.hpp"
#include "kelm/cg/topology/bonded_groups.hpp"
#include "kelm/common/json.hpp"

namespace kelm::cg {

using CgArtifacts = CgArtifactList;

// One metric sidecar file of the reference.
struct ReferenceMetricSource {
  std::string path;
  std::string kind;
  std::optional<std::string> namespace_;
  std::optional<std::string> artifact_kind;
};

// What every reference producer reads of the run.
struct ReferenceExtractionContext {
  std::string name;
  std::string output_dir;
  CgBeadMapping beads;  // names and atom groups; connections as the mapping's bonds
  std::vector<ReferenceMetricSource> metric_sources;
  std::optional<std::string> mapped_trajectory_path;
  std::optional<BondedTermGroups> bonded_terms;
  std::optional<ReferenceTransform> transform;
};

struct ReferenceTrajectoryInput {
  MappedTrajectorySettings options;
  std::string source_kind;
  std::string path;
};

// The common record of every reference source.
struct ReferenceExtraction {
  std::string source_kind;
  BondedReferenceStats stats;
  CgArtifacts artifacts;
  std::string mapped_by;
  std::optional<std::string> source_path;
  std::uint64_t frames_read = 0;
  std::uint64_t frames_written = 0;
  std::optional<ReferenceTargetSet> target_set;
  std::optional<std::vector<std::array<float, 3>>> first_frame_beads;
  std::optional<std::string> mapped_trajectory;
  std::map<std::string, double> metrics;
};

struct XtbReferenceInput {
  MappedTrajectorySettings options;
  std::string smiles;
  XtbRunSettings settings;
  std::optional<std::string> work_dir;
};

// `reference_source.metrics` as sidecar records (paths as given).
std::vector<ReferenceMetricSource> cg_reference_metric_sources(const common::JsonValue& request);

// Merges each sidecar's finite numbers into `metrics` and its artifacts,
// then the sidecar itself, into `artifacts`; stops at the first failure.
std::expected<void, std::string> cg_merge_reference_metric_sources(
    const std::vector<ReferenceMetricSource>& sources, std::map<std::string, double>& metrics,
    CgArtifacts& artifacts);

// Maps the trajectory, writes the target file (and the mapped trajectory
// when the context names one); sidecars are not merged here.
std::expected<ReferenceExtraction, std::string> cg_reference_extract_trajectory_statistics(
    const MappedTrajectorySettings& options, const std::string& trajectory,
    const ReferenceExtractionContext& context);

std::expected<ReferenceExtraction, std::string> cg_agent_extract_reference(
    const ReferenceTrajectoryInput& input, const ReferenceExtractionContext& context);

ReferenceTrajectoryInput cg_reference_trajectory_input(std::string source_kind, std::string path,
                                                       MappedTrajectorySettings options);
ReferenceTrajectoryInput cg_source_reference_trajectory_input(std::string path,
                                                              MappedTrajectorySettings options);

// The loaded target set with statistics derived from its targets; a bead
// index at or beyond the context's bead count is refused.
std::expected<ReferenceExtraction, std::string> cg_agent_precomputed_reference(
    const common::JsonValue& request, const ReferenceExtractionContext& context);

using CgXtbRunner = std::function<std::expected<XtbReferenceOutput, std::string>(
    const std::string& name, const std::string& smiles, const std::string& base_dir,
    const XtbRunSettings& settings)>;

// xtb optimisation and MD under work_dir (else the output directory), then
// the trajectory extraction of the MD frames (or the optimised structure).
std::expected<ReferenceExtraction, std::string> cg_agent_xtb_reference(
    const XtbReferenceInput& input, const ReferenceExtractionContext& context,
    const CgXtbRunner& runner = {});

// None without `reference_source.bonded_terms`.
std::expected<std::optional<BondedTermGroups>, std::string> cg_agent_load_bonded_terms(
    const common::JsonValue& request);

std::optional<ReferenceTransform> cg_agent_reference_transform(const common::JsonValue& request);

// The result's `reference` section.
CgReferenceOutcome cg_reference_outcome(const ReferenceExtraction& extraction);

}  // namespace kelm::cg
