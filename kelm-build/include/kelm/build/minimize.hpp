#pragma once
// AMBER-style energy of a chain under a prmtop topology and the minimiser
// that relaxes a built polymer against it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelm/build/bond_graph.hpp"
#include "kelm/structure/amber.hpp"

namespace kelm::build {

using Vec3 = std::array<float, 3>;

struct TermWeights {
  float bond = 1.0f;
  float angle = 1.0f;
  float torsion = 1.0f;
  float improper = 1.0f;
  float lennard_jones = 1.0f;
  float coulomb = 1.0f;
};

struct NonbondedPair {
  std::uint64_t i = 0;
  std::uint64_t j = 0;
  float lj_a = 0.0f;
  float lj_b = 0.0f;
  float charge_scale = 1.0f;
  friend bool operator==(const NonbondedPair&, const NonbondedPair&) = default;
};

struct EnergyEvaluation {
  std::vector<Vec3> gradient;
  float energy = 0.0f;
  float max_force = 0.0f;
};

// The nonbonded pairs of a topology, generated in (i, j) order on demand so
// that memory stays linear in the atom count. Holds a reference to the
// topology it was made from.
struct NonbondedModel {
  const kelm::structure::PrmtopTopology* topology = nullptr;
  std::size_t atom_count = 0;
  std::uint64_t ntypes = 0;
  std::vector<std::vector<std::uint64_t>> excluded_above;  // per atom, ascending partners j > i
  // Per atom, ascending 1-4 partners j > i with their (SCEE, SCNB).
  std::vector<std::vector<std::pair<std::uint64_t, std::array<float, 2>>>> one_four_above;
};

NonbondedModel build_minimize_nonbonded_model(const kelm::structure::PrmtopTopology& topology);
// Calls f(pair) for every pair of the model in (i, j) order.
template <typename F>
void build_minimize_for_each_pair(const NonbondedModel& model, F&& f);
std::vector<NonbondedPair> build_minimize_nonbonded_pairs(
    const kelm::structure::PrmtopTopology& topology);

EnergyEvaluation build_minimize_energy(const std::vector<Vec3>& positions,
                                       const kelm::structure::PrmtopTopology& topology,
                                       const std::vector<NonbondedPair>& pairs,
                                       const TermWeights& weights);
// The same energy with the pairs drawn from a model (nullptr: no pairs).
EnergyEvaluation build_minimize_energy(const std::vector<Vec3>& positions,
                                       const kelm::structure::PrmtopTopology& topology,
                                       const NonbondedModel* model, const TermWeights& weights);
// The same into out, reusing its gradient storage.
void build_minimize_energy_into(EnergyEvaluation& out, const std::vector<Vec3>& positions,
                                const kelm::structure::PrmtopTopology& topology,
                                const NonbondedModel* model, const TermWeights& weights);

// Torsion angle in (-pi, pi]; none when two consecutive arms are collinear.
std::optional<float> build_minimize_torsion_angle(const Vec3& p1, const Vec3& p2, const Vec3& p3,
                                                  const Vec3& p4);
// dE/dphi times the derivative of the angle above, per point.
std::optional<std::array<Vec3, 4>> build_minimize_torsion_gradient(const Vec3& p1, const Vec3& p2,
                                                                   const Vec3& p3, const Vec3& p4,
                                                                   float de_dphi);

struct MinimizeStage {
  TermWeights weights;
  std::uint64_t step_limit = 0;
  std::uint64_t projection_sweeps = 0;
  float max_displacement = 0.0f;
  float projection_cap = 0.0f;
};

struct MinimizeStageResult {
  EnergyEvaluation evaluation;
  std::string termination_reason;
  std::uint64_t accepted_steps = 0;
  std::uint64_t rejected_steps = 0;
  std::uint64_t steps = 0;
};

struct MinimizeReport {
  std::string termination_reason = "max_steps";
  std::uint64_t steps = 0;
  std::uint64_t accepted_steps = 0;
  std::uint64_t rejected_steps = 0;
  std::uint64_t moved_atom_count = 0;
  float initial_energy = 0.0f;
  float final_energy = 0.0f;
  float initial_max_force = 0.0f;
  float final_max_force = 0.0f;
};

// Step limits of the four staged-schedule stages for a budget.
std::array<std::uint64_t, 4> build_minimize_staged_limits(std::uint64_t budget);
std::vector<float> build_minimize_atom_masses(const std::vector<BuiltAtom>& atoms,
                                              const kelm::structure::PrmtopTopology& topology);
std::uint64_t build_minimize_max_residue_atoms(const std::vector<BuiltAtom>& atoms);
// The bonds the projection visits, with rest lengths and mass shares, gathered
// once for every sweep of a minimisation. `lag` bonds apart, two bonds of the
// list share no atom: one sweep can start that far behind the one before it.
struct BondProjection {
  struct Bond {
    std::uint32_t i, j;
    float r0, wi, wj;
  };
  std::vector<Bond> bonds;
  std::size_t lag = 1;
  // Set when bond k joins path[k] and path[k + 1] and no atom comes twice
  // (a linear chain): the bond parameters r0, wi, wj, each per parity of
  // the bond index in descending order, path_stride floats apart; entry w
  // holds bond parity + 2·(path_base - w), zeros past either end.
  std::vector<std::uint32_t> path;
  std::vector<float> path_params;
  std::size_t path_base = 0, path_stride = 0;
};
BondProjection build_minimize_bond_projection(const kelm::structure::PrmtopTopology& topology,
                                              std::size_t atom_count,
                                              const std::vector<float>& masses);
// Gauss-Seidel sweeps over the bonds in list order. Up to `max_lanes` sweeps
// run interleaved, each `lag` bonds behind the one before: every bond still
// sees exactly the positions the one-sweep-at-a-time order gives it.
void build_minimize_project_bonds(std::vector<Vec3>& positions, const BondProjection& projection,
                                  std::uint64_t sweeps, float cap, unsigned max_lanes = 8);
void build_minimize_project_bonds(std::vector<Vec3>& positions,
                                  const kelm::structure::PrmtopTopology& topology,
                                  const std::vector<float>& masses, std::uint64_t sweeps,
                                  float cap);
MinimizeStageResult build_minimize_stage(std::vector<Vec3>& positions,
                                         const kelm::structure::PrmtopTopology& topology,
                                         const NonbondedModel* pairs,
                                         const BondProjection& projection,
                                         const std::vector<float>& masses, const Vec3& c0,
                                         const MinimizeStage& stage, float scale);
// Relaxes the atoms in place; every outcome is in the report.
MinimizeReport build_minimize_structure(std::vector<BuiltAtom>& atoms,
                                        const kelm::structure::PrmtopTopology& topology,
                                        std::uint64_t budget, float scale);

// ---- implementation of the pair generator ----

namespace detail {
NonbondedPair nonbonded_pair_params(const NonbondedModel& model, std::uint64_t i, std::uint64_t j,
                                    const std::array<float, 2>* one_four, bool& keep);
}

template <typename F>
void build_minimize_for_each_pair(const NonbondedModel& model, F&& f) {
  const std::size_t n = model.atom_count;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& ex = model.excluded_above[i];
    const auto& of = model.one_four_above[i];
    std::size_t pe = 0, po = 0;
    for (std::size_t j = i + 1; j < n; ++j) {
      while (pe < ex.size() && ex[pe] < j) ++pe;
      while (po < of.size() && of[po].first < j) ++po;
      const bool is_excluded = pe < ex.size() && ex[pe] == j;
      const std::array<float, 2>* scales =
          (po < of.size() && of[po].first == j) ? &of[po].second : nullptr;
      if (is_excluded && !scales) continue;
      bool keep = true;
      const NonbondedPair p = detail::nonbonded_pair_params(model, i, j, scales, keep);
      if (keep) f(p);
    }
  }
}

}  // namespace kelm::build
