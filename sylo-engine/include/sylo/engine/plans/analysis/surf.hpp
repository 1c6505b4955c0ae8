#pragma once
// Surface area of an atom selection per frame: LCPO pairwise overlaps,
// sampled spheres (with optional per-atom and per-residue areas and the
// enclosed volume) or the bounding box. One record serves both Python
// classes.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sylo/core/selection.hpp"
#include "sylo/engine/plan.hpp"
#include "sylo/engine/plans/analysis/surface_typing.hpp"

namespace sylo::engine {

enum class SurfaceAlgorithm : std::uint8_t { Bbox = 0, Lcpo = 1, Sasa = 2 };

struct LcpoAtomRecord {
  std::size_t atom = 0;
  double radius = 0.0, p1 = 0.0, p2 = 0.0, p3 = 0.0, p4 = 0.0;
};

struct LcpoTables {
  std::vector<std::size_t> candidate_atoms;  // radius above the cut-off
  std::vector<double> candidate_radii;
  std::vector<LcpoAtomRecord> records;  // candidates that are selection atoms
  double constant_area = 0.0;           // selection atoms at or below the cut-off
  // Selected atoms typed by element alone (no bond found), as the run's
  // warning names them; empty where there are none.
  std::string warning;
  // Whether the selection holds every atom of each molecule it touches: a
  // negative total is then a typing that does not fit.
  bool whole_molecules = false;
};

// LCPO tables as built for a system the caller named by a token, with the
// settings they were built with.
struct LcpoBuilt {
  std::shared_ptr<const void> token;
  std::vector<std::uint32_t> selection;
  std::optional<std::vector<std::uint32_t>> solute;
  float offset = 0.0f, nbrcut = 0.0f;
  LcpoTables tables;
};

struct SurfPlan : PlanDefaults {
  core::Selection selection;
  std::vector<double> occluder_radii;  // without the probe
  LcpoTables lcpo_tables;
  bool lcpo_stale = true;
  // The run's system, where the caller knows it unchanged for as long as
  // the token lives (none: the tables are built every run); a run on the
  // same system with the same settings takes the tables the last one built
  // (typing a protein's atoms costs more than a short run's frames).
  std::shared_ptr<const void> system_token;
  std::shared_ptr<const LcpoBuilt> lcpo_built;
  std::vector<std::array<double, 3>> sphere_points;
  std::vector<float> totals, atom_areas, volumes, residue_areas;
  std::vector<std::int32_t> residue_ids;
  std::vector<std::size_t> residue_of_atom;
  std::optional<std::vector<float>> radii;
  std::optional<core::Selection> solute_selection;
  // The sampled-sphere run's warning on the sites it left out.
  std::string site_note;
  std::size_t n_sphere_points = 64;
  float probe_radius = 1.4f, offset = 0.0f, nbrcut = 2.5f;
  bool atom_area = false, volume = false, residue_area = false;
  bool selected_io = false;
  SurfaceAlgorithm algorithm = SurfaceAlgorithm::Lcpo;
  RadiiMode radii_mode = RadiiMode::Gb;
  // LCPO frames, those whose total over whole molecules came out negative,
  // the first of them and its area.
  std::size_t lcpo_frames = 0, lcpo_negative_frames = 0, lcpo_first_negative = 0;
  double lcpo_first_negative_area = 0.0;

  // LCPO on a system with neither every bond nor reference positions types
  // from the run's first frame, which only one block of a split run sees.
  bool split_needs_whole_run(const core::System* sys) const;
  core::TrajResult<void> init(const core::System& sys, Device);
  std::optional<std::span<const std::uint32_t>> io_selection() const;
  // The first frame's box, where the typing reads that frame's distances.
  bool needs_box() const { return algorithm == SurfaceAlgorithm::Lcpo && lcpo_stale; }
  bool needs_time() const { return false; }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> source_sel,
                                                const core::System&, Device);
  core::TrajResult<PlanOutput> finalize();
  // The run's doubts: atoms typed by element alone, negative totals.
  std::optional<std::string> run_warning() const;

 private:
  void keep_lcpo_tables();
};

// The molecular-surface class drives the same record.
using MolSurfPlan = SurfPlan;

// Builder steps of the constructors.
SurfPlan& surf_plan_with_sphere_points(SurfPlan& plan, std::size_t n);  // max(n, 8)
SurfPlan& surf_plan_with_radii(SurfPlan& plan, std::optional<std::vector<float>> radii);
SurfPlan& surf_plan_configure(SurfPlan& plan, std::optional<core::Selection> solute);
// The molecular-surface defaults (sasa) over `selection` and the solute.
MolSurfPlan mol_surf_plan_new(core::Selection selection, std::optional<core::Selection> solute);
inline MolSurfPlan& mol_surf_plan_with_radii(MolSurfPlan& plan,
                                             std::optional<std::vector<float>> radii) {
  return surf_plan_with_radii(plan, std::move(radii));
}

// n = max(requested, 8) unit vectors on a golden-angle spiral.
std::vector<std::array<double, 3>> golden_spiral_points(std::size_t requested);

// Position of every surface atom in the solute list (first match).
core::TrajResult<std::vector<std::size_t>> map_surface_to_solute(
    std::span<const std::uint32_t> surface, std::span<const std::uint32_t> solute);

// LCPO's neighbours without a solute selection, in atom order: every atom
// of a molecule (atoms joined by bonds or sharing a residue) of more than
// one atom that is not solvent (the file's solvent where it marks one, else
// water).
std::vector<std::size_t> lcpo_default_neighbours(const core::System& sys);
// The same with every bond given.
std::vector<std::size_t> lcpo_default_neighbours(const core::System& sys,
                                                 std::span<const core::Bond> bonds);

// Typed on the system's bonds, with those the distances in `positions`
// give where the list is not complete, at the nearest image in `cell` (none
// given: the system's own; the overload without positions: the reference
// positions, where the system has any).
core::TrajResult<LcpoTables> build_lcpo_tables(const core::System& sys,
                                               std::span<const core::Float4> positions,
                                               std::span<const std::uint32_t> selection,
                                               const std::optional<core::Selection>& solute,
                                               double offset, double nbrcut,
                                               std::optional<core::FrameBox> cell = std::nullopt);
core::TrajResult<LcpoTables> build_lcpo_tables(const core::System& sys,
                                               std::span<const std::uint32_t> selection,
                                               const std::optional<core::Selection>& solute,
                                               double offset, double nbrcut);

static_assert(AnalysisPlan<SurfPlan>);

}  // namespace sylo::engine
