#pragma once
// The packing engine: one entry (`pack_run`) and the pieces it is built of,
// exposed for the tests and the agent.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelm/pack/config.hpp"
#include "kelm/structure/structure.hpp"
#include "sylo/core/spatial_hash.hpp"

namespace kelm::pack {

using PackedAtom = kelm::structure::StructureAtom;
using kelm::structure::BondPair;
using kelm::structure::StructureData;
using sylo::core::Quaternion;

struct PackOutput {
  StructureData structure;
  Vec3f box{};
};

// Centre then the three angles (radians), R = Z(a2)·X(a3)·Z(a1).
struct Placement {
  float x = 0, y = 0, z = 0, a1 = 0, a2 = 0, a3 = 0;
  friend bool operator==(const Placement&, const Placement&) = default;
};

struct PeriodicBox {
  bool periodic = false;
  Vec3f lower{}, upper{}, period{};
};

struct BoxContext {
  Vec3f origin{};
  Vec3f lengths{};
  PeriodicBox pbc;
};

struct MoleculeTemplate {
  std::vector<PackedAtom> atoms;
  std::vector<BondPair> bonds;
  std::vector<std::uint64_t> ter;
  float radius = 0.0f;  // bounding radius about the template origin
  float span = 1.0f;
  std::int32_t first_resid = 1;
  std::int32_t residue_count = 1;
  std::vector<AtomRadii> radii;
  std::size_t move_cap = 1;
  std::uint32_t resnumbers = 1;
  bool connect = true;
  // The file's LAMMPS typing, which the packed structure keeps when every
  // template has one; the structure's file among the run's, in the order
  // first read, and what its types gain in the packed numbering.
  std::optional<kelm::structure::TypedTopology> typed;
  std::size_t file_index = 0;
  std::array<std::int32_t, kelm::structure::TypedTopology::kKinds> type_offset{};
};

// ------------------------------------------------------------ variables

struct MoleculeLayout {
  std::vector<std::size_t> atoms;
  std::vector<Vec3f> template_coords;
  std::vector<ConstraintSpec> constraints;
  std::vector<std::pair<std::size_t, ConstraintSpec>> atom_constraints;
  std::optional<std::array<std::array<float, 2>, 3>> rot_bounds;
  bool active = false, movable = false, rotatable = false;
};

[[nodiscard]] PackResult<std::vector<MoleculeLayout>> pack_build_molecule_layouts(
    const std::vector<StructureSpec>& structures, const std::vector<PackedAtom>& atoms,
    const std::vector<std::size_t>& molecule_structures,
    const std::vector<MoleculeTemplate>& templates, std::optional<std::size_t> active_spec,
    std::optional<std::size_t> active_mol);
std::vector<float> gather_variables(const std::vector<MoleculeLayout>& layouts,
                                    const std::vector<Placement>& placements);
std::pair<std::vector<float>, std::vector<float>> variable_bounds(
    const std::vector<MoleculeLayout>& layouts, const std::vector<Placement>& placements);
std::vector<float> project_step(const std::vector<float>& x, const std::vector<float>& d,
                                float step, const std::vector<float>& lower,
                                const std::vector<float>& upper);
// Sines and cosines of the angles of each expanded molecule (c1, s1, c2, s2,
// c3, s3), six per molecule in variable order: the expansion can leave them
// for the gradient at the same point, which then computes none. An optimiser
// that copies the positions into the atoms once at its end passes
// write_atoms = false.
using AngleTrig = std::array<float, 6>;
std::size_t pack_expand_coordinates(const std::vector<float>& x, std::vector<Placement>& placements,
                                    const std::vector<MoleculeLayout>& layouts,
                                    std::vector<PackedAtom>& atoms, std::vector<Vec3f>& positions,
                                    std::vector<AngleTrig>* trig = nullptr,
                                    bool write_atoms = true);
void variable_gradient(const std::vector<Vec3f>& atom_gradients, const std::vector<float>& x,
                       const std::vector<MoleculeLayout>& layouts, std::vector<float>& out,
                       const std::vector<AngleTrig>* trig = nullptr);
std::array<std::array<float, 3>, 3> pack_rotation_matrix(float a1, float a2, float a3);

// ------------------------------------------------------------ objective

struct ObjectiveValue {
  float value = 0.0f;
  float overlap = 0.0f;
  float constraint = 0.0f;
};

// One point of the cell-ordered copy the pair loops stream over.
struct PairLane {
  float x, y, z, radius, fscale, short_radius, short_radius_scale;
  std::uint8_t movable, has_short;
  std::size_t molecule;
};

struct ObjectiveWorkspace {
  std::vector<Vec3f> gradient;
  // Cell list, rebuilt per evaluation and kept for its buffers.
  std::vector<std::uint32_t> cell_counts;
  std::vector<std::uint64_t> point_cells;
  std::vector<std::uint64_t> occupied;
  std::vector<std::size_t> cell_starts;
  std::vector<std::size_t> cursors;
  std::vector<std::size_t> grouped;
  std::vector<std::size_t> order;
  // Cell-ordered copies of the points and their gradient.
  std::vector<PairLane> lanes;
  std::vector<Vec3f> lane_gradient;
  std::vector<float> lane_x, lane_y, lane_z, lane_reach;
  std::vector<std::int32_t> lane_mol;
  // Per-atom molecule index and movable flag, made by `bind` for one set of
  // atoms and layouts and kept until the next `bind`.
  std::vector<std::size_t> atom_molecule;
  std::vector<std::uint8_t> atom_movable;

  // Makes the per-atom maps; call it again whenever the atoms' molecules or
  // the layouts change.
  void bind(const std::vector<PackedAtom>& atoms, const std::vector<MoleculeLayout>& layouts);
};

inline constexpr std::size_t kNoMolecule = static_cast<std::size_t>(-1);

// What an evaluation scores: the atoms at `positions`, with their radii and
// molecule layouts; only the points of `active_atoms` take part in the pair
// terms when it is set.
struct ObjectiveInputs {
  const std::vector<PackedAtom>& atoms;
  const std::vector<Vec3f>& positions;
  const std::vector<AtomRadii>& radii;
  const std::vector<MoleculeLayout>& layouts;
  const std::vector<std::size_t>* active_atoms = nullptr;
};

struct ObjectiveOptions {
  PeriodicBox box;
  bool use_short = false;       // add the short-range penalty
  bool include_overlap = true;  // add the pair terms, not only the constraints
  float fbins = kSqrt3f;        // cell-size factor when no pair has a reach
  float rmax = 0.0f;            // the largest radius
};

// The objective and its gradient, added into `ws.gradient` (one entry per
// atom, zeroed by the caller). `ws` must be bound to the inputs' atoms and
// layouts.
ObjectiveValue pack_objective_gradient(const ObjectiveInputs& in, const ObjectiveOptions& opt,
                                       ObjectiveWorkspace& ws);
// The objective alone; `ws.gradient` is left as it is.
ObjectiveValue pack_objective_value(const ObjectiveInputs& in, const ObjectiveOptions& opt,
                                    ObjectiveWorkspace& ws);

// ------------------------------------------------------------ grid queries

bool grid_any_overlap(const sylo::core::SpatialHashGrid& grid, std::span<const Vec3f> q,
                      std::span<const AtomRadii> qr, const std::vector<Vec3f>& g,
                      const std::vector<AtomRadii>& gr);
float grid_overlap_depth_sum(const sylo::core::SpatialHashGrid& grid, std::span<const Vec3f> q,
                             std::span<const AtomRadii> qr, const std::vector<Vec3f>& g,
                             const std::vector<AtomRadii>& gr);
float grid_short_score(const sylo::core::SpatialHashGrid& grid, std::span<const Vec3f> q,
                       std::span<const AtomRadii> qr, const std::vector<Vec3f>& g,
                       const std::vector<AtomRadii>& gr);
void final_overlap_probe(const sylo::core::SpatialHashGrid& grid, const Vec3f& p,
                         const PackedAtom& atom, const std::vector<PackedAtom>& atoms,
                         const std::vector<Vec3f>& inserted, float d2, bool& flag);
// The run's closing check: no atoms of different molecules closer than d.
[[nodiscard]] PackResult<void> pack_final_check(const std::vector<PackedAtom>& atoms, float d);

// ------------------------------------------------------------ primitives

void pack_place_template_coordinates(const MoleculeTemplate& t, const Quaternion& q, const Vec3f& c,
                                     std::vector<Vec3f>& out);
bool pack_check_structure_constraints(std::span<const Vec3f> coords, const StructureSpec& s,
                                      const BoxContext& box);
// Fails, as the whole-box centre draw does, when a template of bounding
// radius r cannot lie in the box: 2r reaches one of its edges.
[[nodiscard]] PackResult<void> pack_check_centre_room(const Vec3f& lengths, float r);
[[nodiscard]] PackResult<Vec3f> pack_random_center(kelm::common::ChaCha12& rng,
                                                   const Vec3f& lengths, float r);
// "inside box (0, 0, 0) to (10, 10, 10)": a constraint as placement failures name it.
std::string pack_describe_constraint(const ConstraintSpec& c);
// The first constraint (or atom constraint) that placed coordinates violate.
std::string pack_rejecting_constraint(std::span<const Vec3f> coords, const StructureSpec& s,
                                      const BoxContext& box);
float pack_uniform(kelm::common::ChaCha12& rng, float lo, float hi);
float pack_uniform_closed(kelm::common::ChaCha12& rng, float lo, float hi);

// ------------------------------------------------------------ naming

void pack_chain_letter(std::span<PackedAtom> atoms, const StructureSpec& s, std::uint64_t k);
[[nodiscard]] PackResult<void> pack_resnumbers(std::span<PackedAtom> atoms, std::uint32_t mode,
                                               std::int32_t first_resid, std::int32_t running,
                                               std::uint64_t copy, std::uint64_t k);
[[nodiscard]] PackResult<void> pack_write_output(
    const PackConfig& c, const std::vector<PackedAtom>& atoms, const std::vector<BondPair>& bonds,
    const std::vector<std::uint64_t>& ter, const Vec3f& box,
    const std::optional<kelm::structure::TypedTopology>& typed);

// ------------------------------------------------------------ run

// Event lines on standard error when `stream` is set.
[[nodiscard]] PackResult<PackOutput> pack_run(const PackConfig& config, bool stream);
PackResult<PackOutput> pack_run_entry(const PackConfig& config);
// What a run of a normalised configuration checks before it places anything,
// without placing: the restart files, the templates (read as the run reads
// them), the job's size and room, and that every free template fits the box
// its centres are drawn in. Validation runs it so that it refuses what the
// run would refuse; the placement itself is not tried.
[[nodiscard]] PackResult<void> pack_check_run_inputs(const PackConfig& normalized);

}  // namespace kelm::pack
