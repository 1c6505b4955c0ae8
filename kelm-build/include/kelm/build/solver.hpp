#pragma once
// Junction solver: turns whole branches about their junction bonds to clear
// stretched junctions and severe clashes, scored by the build QC. Also the
// attach-atom lookup and the expected length of a junction bond.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/build/qc.hpp"
#include "kelm/build/residue_graph.hpp"

namespace kelm::build {

// Atom indices [first, last) as one run; a subtree built in node order is a
// few runs, so a long chain's edges do not each hold a full index list.
using AtomRun = std::pair<std::uint64_t, std::uint64_t>;

struct RotatableEdge {
  std::vector<AtomRun> moving_atoms;
  std::string torsion_mode;
  std::optional<float> torsion_deg;
  std::uint64_t parent_attach_atom = 0;
  std::uint64_t child_attach_atom = 0;
  std::optional<std::pair<float, float>> torsion_window_deg;
};

// Appends index i to runs, extending the last run when i follows it.
void build_append_atom_run(std::vector<AtomRun>& runs, std::uint64_t i);

struct BuildSolverReport {
  bool enabled = true;
  std::string mode = "torsion_solve";
  std::uint64_t seed = 0;
  std::uint64_t passes_requested = 3;
  std::uint64_t passes_executed = 0;
  std::uint64_t rotatable_edge_count = 0;
  std::uint64_t candidate_evaluations = 0;
  std::uint64_t accepted_moves = 0;
  std::string termination_reason;
  float best_score = 0.0f;
  std::optional<std::string> hard_fail_reason;
};

// Candidate angles (degrees) of one edge, ascending, near-repeats dropped.
std::vector<float> build_solver_candidate_angles(const RotatableEdge& edge);
float build_solver_score(const BuildQcReport& qc, const std::vector<BuiltAtom>& atoms);
bool build_solver_qc_passes(const BuildQcReport& qc);

// Changes only atom positions, by whole committed rotations.
kelm::build::BuildResult<BuildSolverReport> build_run_junction_solver(
    kelm::structure::StructureData& structure, const BuildQcContext& qc_context,
    const std::vector<RotatableEdge>& edges, std::uint64_t seed);

kelm::build::BuildResult<const BuiltAtom*> build_find_attach_atom(const ResidueTemplate& tpl,
                                                                  std::string_view name);

kelm::build::BuildResult<float> build_expected_junction_bond_length(
    const EdgeBuildSpec& edge, const std::vector<ResidueTemplate>& training,
    const std::vector<ResidueBuildSpec>& nodes,
    const std::map<std::string, const ResidueTemplate*>& by_name,
    const ResidueTemplate& default_template);

}  // namespace kelm::build
