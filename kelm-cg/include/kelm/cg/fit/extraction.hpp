#pragma once
// Trajectory extraction settings with every default filled in: the
// reference trajectory of an agent run, a trajectory that arrives with the
// source handoff, and the candidate trajectories an external evaluator may
// return (with their bead mapping and bonded terms loaded once).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kelm/cg/fit/targets.hpp"
#include "kelm/cg/topology/bonded_groups.hpp"
#include "kelm/common/json.hpp"

namespace kelm::cg {

struct MappedTrajectorySettings;
struct SourceHandoff;

struct TrajectoryExtractionOptions {
  std::optional<std::uint64_t> start;
  std::optional<std::uint64_t> stop;
  std::optional<std::uint64_t> stride;
  std::optional<std::uint64_t> chunk_frames;
  std::optional<std::string> topology;
  std::optional<std::string> topology_format;
  std::optional<std::string> format;
  std::optional<std::string> target_selection;
  std::optional<std::vector<std::uint64_t>> atom_indices;
  std::optional<std::vector<double>> radii_nm;
  double probe_radius_nm = 0.26;
  std::uint64_t n_sphere_points = 960;
  double fallback_radius_nm = 0.235;
  std::optional<float> length_scale;
  bool mass_weighted = false;
  bool make_whole = false;
  friend bool operator==(const TrajectoryExtractionOptions&,
                         const TrajectoryExtractionOptions&) = default;
};

// Every option member of a read block (a trajectory source or a candidate
// extraction request), defaults for the absent ones, `sasa` included.
TrajectoryExtractionOptions trajectory_extraction_options(const common::JsonValue& block);
// The options of one trajectory file as the mapped-trajectory reader takes them.
MappedTrajectorySettings mapped_trajectory_settings(const TrajectoryExtractionOptions& options,
                                                    std::string path);

// The request's trajectory_source, else a source of `path`, kind "external",
// with the request's top-level topology.
common::JsonValue cg_external_trajectory_source(const common::JsonValue& request,
                                                const std::string& path);
// Options of a reference trajectory: the source's members, its topology
// falling back to the request's; no chunk size.
TrajectoryExtractionOptions cg_resolve_sasa_config(const common::JsonValue& request,
                                                   const common::JsonValue* trajectory_source);
// Options of the trajectory of the source handoff: its topology (else its
// coordinates) and topology format, the source block's target selection
// ("polymer" meaning none), every other member at its default.
TrajectoryExtractionOptions cg_source_trajectory_options(const common::JsonValue& source_block,
                                                         const SourceHandoff& handoff);

struct CandidateExtractionConfig {
  TrajectoryExtractionOptions options;
  std::vector<std::string> bead_names;
  std::vector<std::vector<std::uint64_t>> bead_atom_indices;
  std::vector<std::array<std::uint64_t, 2>> connections;
  BondedTermGroups bonded_terms;
  std::optional<std::string> mapped_trajectory_name;
};

// One term group per target of the four lists, each member list cut to its
// first 2, 2, 3 or 4 beads; shorter member lists are skipped.
BondedTermGroups cg_term_groups_from_targets(const ReferenceTargetSet& targets);

// A read candidate_extraction block resolved: bonded terms from its
// bonded_terms file (opened as written) or from the reference targets.
std::expected<CandidateExtractionConfig, std::string> cg_candidate_extraction_config(
    const common::JsonValue& block, const ReferenceTargetSet& targets);

}  // namespace kelm::cg
