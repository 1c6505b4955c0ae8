#pragma once
// Geometry relaxations of a built chain: the targeted steric relaxation, the
// synthetic bonded cleanup, and the merge of two relaxation reports.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelm/build/clash.hpp"
#include "kelm/build/qc.hpp"
#include "kelm/build/topology_routes.hpp"
#include "kelm/topology/graph.hpp"

namespace kelm::build {

struct RelaxSpec {
  std::string mode;
  std::optional<std::uint64_t> steps;
  std::optional<float> step_scale;
  std::optional<float> clash_scale;
};

struct RelaxReport {
  std::string mode;
  std::uint64_t steps_requested = 0;
  std::uint64_t steps_executed = 0;
  float initial_max_clash = 0.0f;
  float final_max_clash = 0.0f;
  float rms_displacement = 0.0f;
  std::uint64_t initial_overlap_pairs = 0;
  std::uint64_t final_overlap_pairs = 0;
  std::optional<std::uint64_t> movable_atom_count;
  float max_atom_displacement_angstrom = 0.0f;
  std::optional<std::string> fallback_mode;
  std::optional<std::uint64_t> fallback_steps_requested;
  std::optional<std::uint64_t> fallback_steps_executed;
  std::optional<float> pre_fallback_max_clash;
  std::optional<std::uint64_t> pre_fallback_overlap_pairs;
  std::optional<float> initial_energy_kcal_mol;
  std::optional<float> final_energy_kcal_mol;
  std::optional<float> initial_max_force;
  std::optional<float> final_max_force;
  std::optional<std::uint64_t> accepted_line_search_steps;
  std::optional<std::uint64_t> rejected_line_search_steps;
  std::optional<std::string> termination_reason;
  std::optional<std::string> raw_coordinates;
};

std::vector<std::optional<std::uint64_t>> build_bond_hop_distances(
    std::size_t n, const NeighbourLists& nbrs, const std::vector<std::uint64_t>& seeds,
    std::uint64_t depth);
std::vector<std::uint64_t> build_movable_atom_list(
    const std::vector<std::optional<std::uint64_t>>& hops);

struct BondRest {
  std::uint64_t atom_i = 0;
  std::uint64_t atom_j = 0;
  float rest = 0.0f;
};
std::vector<BondRest> build_bond_rest_lengths(const BondList& bonds,
                                              const std::vector<Point3>& positions);
void build_restore_bond_lengths(std::vector<Point3>& positions, const std::vector<BondRest>& rests,
                                const std::vector<std::optional<std::uint64_t>>& hops, float cap);

void build_targeted_steric_relax(RelaxReport& report, std::vector<BuiltAtom>& atoms,
                                 const BondList& bonds, const RelaxSpec& spec,
                                 std::optional<std::string> raw_coordinates);

RelaxReport build_summarize_relax(RelaxReport base, RelaxReport fallback,
                                  const std::vector<Point3>& start,
                                  const std::vector<Point3>& final_positions);

struct SyntheticCleanupOutcome {
  std::optional<RelaxReport> report;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> message;
};

// `qc_context` is the context the build kept with the chain; `qc` is replaced.
SyntheticCleanupOutcome build_synthetic_bonded_cleanup(
    BuiltPolymer& built, const BuildQcContext& qc_context, BuildQcReport& qc,
    const std::string& training_path, const std::optional<std::string>& manifest_path);

// What the user relaxation reads of the expanded residue graph.
struct RelaxGraphEdge {
  std::uint64_t parent_index = 0;
  std::uint64_t child_index = 0;
  std::string parent_attach_atom;
  std::string child_attach_atom;
};
struct RelaxGraph {
  std::vector<std::string> node_ids;
  std::vector<RelaxGraphEdge> edges;
  std::string expanded_root_node_id;
  bool graph_has_cycle = false;
};

// "targeted_steric" (or "targeted_stearic") runs the targeted relaxation;
// any other mode the graph-spring relaxation with a targeted fallback.
RelaxReport build_user_relax(BuiltPolymer& polymer, const RelaxGraph& graph, float step_length,
                             const RelaxSpec& spec, std::optional<std::string> raw_coordinates);

struct AutoSpringOutcome {
  std::optional<RelaxReport> report;
  std::uint64_t elapsed_ms = 0;
};
// Graph-spring relaxation (64 steps, scale 0.25, clash 0.9) of a sampled
// layout ("random_walk" or "ensemble"), then a fresh QC report in `qc`.
AutoSpringOutcome build_auto_spring_relax(BuiltPolymer& polymer, const RelaxGraph& graph,
                                          std::string_view conformation_mode,
                                          const BuildQcContext& qc_context, BuildQcReport& qc);

inline constexpr const char* kOverlapMetric = "vdw_overlap_pairs_excluding_1_2_and_1_3";

struct OverlapStatusSummary {
  std::string status;  // "clear", "remaining" or "not_evaluated"
  bool may_report_no_overlaps = false;
  std::string metric = kOverlapMetric;
  std::optional<std::string> report_source;
  std::optional<std::uint64_t> overlap_pairs;
  std::optional<float> max_overlap_angstrom;
};

// The user-relax report wins over the solver-cleanup report, which wins over
// a fresh count of the polymer at clash scale 0.9.
OverlapStatusSummary build_overlap_status_summary(const BuiltPolymer* polymer,
                                                  const RelaxReport* solver_cleanup,
                                                  const RelaxReport* relax);
kelm::topology::RelaxMetadata build_relax_metadata_from_report(const RelaxReport& report);

}  // namespace kelm::build
