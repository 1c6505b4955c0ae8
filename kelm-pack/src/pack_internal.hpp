#pragma once
// State of one packing run, shared by the driver, the optimiser, movebad and relax.

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "kelm/pack/engine.hpp"

namespace kelm::pack::detail {

// Constraint mode names, in the order of ConstraintMode.
inline constexpr std::string_view kModes[] = {"inside", "outside", "above", "below", "over"};

using Clock = std::chrono::steady_clock;

// True when the variable exists and holds valid UTF-8 (an empty value counts).
bool env_switch(const char* name);

struct RunState {
  const PackConfig* cfg = nullptr;
  bool stream = false;
  kelm::common::ChaCha12 rng{std::array<std::uint32_t, 8>{}};
  BoxContext box;
  std::vector<MoleculeTemplate> templates;
  bool use_short = false;
  float rmax = 0.0f;

  std::vector<PackedAtom> atoms;
  std::vector<Vec3f> coords;
  std::vector<AtomRadii> radii;
  std::vector<BondPair> bonds;
  std::vector<std::uint64_t> ter;
  std::optional<kelm::structure::TypedTopology> typed;  // kept when every template has types
  std::int32_t running_resid = 1;

  std::size_t n_molecules = 0;
  std::vector<Placement> placements;
  std::vector<std::uint8_t> placed;
  std::vector<std::size_t> mol_struct;
  std::vector<std::size_t> mol_copy;  // 0-based copy index within its structure

  std::optional<std::vector<RestartRow>> restart_all;
  std::vector<std::optional<std::vector<RestartRow>>> restart_own;
  std::vector<std::size_t> offsets;

  sylo::core::SpatialHashGrid grid;
  Clock::time_point checkpoint;

  // Molecule index.
  std::vector<std::vector<std::size_t>> struct_mols;  // 1-based molecule numbers
  std::vector<std::vector<std::size_t>> mol_atoms;

  double t_movebad = 0.0;
};

struct GencanStats {
  std::uint64_t obj = 0, obj_only = 0, eval_grad = 0, hess_vec = 0, cg_iters = 0, ls_trials = 0,
                iters = 0;
};

// Minimises over the active molecules with the given radii; the run's
// coordinates and placements hold the final point.
[[nodiscard]] PackResult<ObjectiveValue> pack_gencan(const PackConfig& cfg, RunState& st,
                                                     const std::vector<AtomRadii>& radii,
                                                     bool include_overlap,
                                                     std::optional<std::size_t> active_spec,
                                                     std::optional<std::size_t> active_mol,
                                                     bool stream, GencanStats* stats = nullptr);

[[nodiscard]] PackResult<ObjectiveValue> pack_evaluate(const RunState& st,
                                                       std::optional<std::size_t> active_spec,
                                                       std::optional<std::size_t> active_mol,
                                                       bool include_overlap);

enum class MovebadScope { One, All };
[[nodiscard]] PackResult<void> pack_movebad(const PackConfig& cfg, RunState& st,
                                            std::optional<std::size_t> scope,
                                            bool measure_overlaps);
void pack_relax(const PackConfig& cfg, RunState& st, float cell_scale);
void pack_rebuild_grid(RunState& st);
void pack_build_molecule_index(RunState& st);

[[nodiscard]] PackResult<void> place_fixed_structures(RunState& st, std::size_t& k);
PackResult<void> place_free_molecules(RunState& st, std::size_t& k);
std::vector<std::pair<std::size_t, std::size_t>> pack_free_molecule_order(RunState& st);
[[nodiscard]] PackResult<void> pack_optimize(RunState& st);

// Progress events.
enum class Phase { TemplateLoad, CorePlacement, Movebad, Gencan, Relax };
void event_pack_started(bool sink, const std::optional<std::string>& output, std::uint64_t total,
                        const Vec3f& size, const Vec3f& origin);
void event_phase_started(bool sink, std::optional<std::uint64_t> total,
                         std::optional<std::uint64_t> max_it, Phase p);
void event_phase_complete(bool sink, std::optional<std::uint64_t> iterations,
                          Clock::duration elapsed, Phase p);
void event_molecule_placed(bool sink, const std::string& name, std::uint64_t index,
                           std::uint64_t total);
void event_gencan_iteration(bool sink, std::uint64_t it, std::uint64_t max_it,
                            std::uint64_t elapsed_ms, float f, float overlap, float constraint,
                            float pg_sup, float pg_norm);
std::uint64_t elapsed_ms(Clock::duration d);

// A random orientation of a structure: none when it does not rotate, the
// angles drawn within its bounds, or a uniform random rotation.
std::pair<Quaternion, Vec3f> pack_draw_orientation(kelm::common::ChaCha12& rng,
                                                   const StructureSpec& spec);

// Trials allowed to molecule k of n before the best is taken.
std::uint64_t pack_trial_budget(std::uint64_t k, std::uint64_t n, std::uint64_t max_attempts);
// Molecules moved and target pool size of one structure in movebad.
std::pair<std::size_t, std::size_t> movebad_counts(std::size_t bad, std::size_t n, float movefrac,
                                                   std::size_t cap);
// 0.25 -> "2.500e-1".
std::string format_exp3(float v);
// Sorted, each index once.
void pack_finish_ter(std::vector<std::uint64_t>& ter);

}  // namespace kelm::pack::detail
