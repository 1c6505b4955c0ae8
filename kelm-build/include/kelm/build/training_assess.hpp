#pragma once
// Grading of a training oligomer before a build: geometry and chemistry
// checks, and the parameter source the build shall use.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelm/build/residue_graph.hpp"

namespace kelm::build {

struct AppliedJunctionSummary {
  std::optional<std::string> head_attach_atom;
  std::vector<std::string> head_leaving_atoms;
  std::optional<std::string> tail_attach_atom;
  std::vector<std::string> tail_leaving_atoms;
};

struct TrainingSourceMetrics {
  std::optional<float> min_nonbonded_distance_angstrom;
  std::optional<float> max_local_bond_ratio;
  std::uint64_t impossible_valence_count = 0;
  std::uint64_t ambiguous_assignment_count = 0;
  bool junction_consistency_ok = true;
  friend bool operator==(const TrainingSourceMetrics&, const TrainingSourceMetrics&) = default;
};

struct TrainingSourceAssessment {
  std::string quality;  // "trusted", "risky", "unreliable"
  std::string
      parameter_source;  // "synthetic_pdb", "source_topology_ref", "forcefield_ref", "rejected"
  std::vector<std::string> reasons;
  TrainingSourceMetrics metrics;
};

struct TrainingSourcePaths {
  std::string training;
  std::optional<std::string> charge_manifest;
  std::optional<std::string> source_topology;
  std::optional<std::string> forcefield_xml;
};

ExcludedPairs build_bond_pair_set(const BondList& bonds);
std::set<std::string> build_node_template_resname_set(const std::vector<ResidueBuildSpec>& nodes);

// Only an unreadable or unsplittable training structure is an error; every
// fault inside the oligomer becomes a grade and reasons.
kelm::build::BuildResult<TrainingSourceAssessment> build_assess_training_source(
    const TrainingSourcePaths& paths, const std::vector<ResidueBuildSpec>& nodes,
    const std::map<std::string, AppliedJunctionSummary>& junctions);

}  // namespace kelm::build
