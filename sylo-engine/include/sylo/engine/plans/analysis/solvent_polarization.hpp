#pragma once
// Polarisation of solvent molecules near a solute: a histogram of each
// molecule's distance to the nearest solute reference point, and dipole
// statistics (in Debye) for the molecules inside a distance window.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"

namespace sylo::engine {

class SolventPolarizationPlan : public PlanDefaults {
 public:
  std::optional<double> r_hist_max;
  core::Selection solute_selection;
  std::vector<std::uint32_t> molecule_atoms;
  std::vector<std::uint64_t> molecule_offsets{0};
  std::vector<double> charges;
  std::array<std::uint64_t, 3> direction_atoms{0, 1, 2};
  double r_min = 0.0, r_max = 0.32;
  double bin = 0.01;
  std::uint64_t reference_atom = 0;
  double refdip = 0.0;
  double length_scale = 1.0;
  bool use_com = false;

  std::vector<std::uint64_t> histogram;
  std::uint64_t n_bins = 0;
  double hist_extent = 0.0;
  std::uint64_t window_count = 0;
  double dipole_sum = 0.0, dipole_sq_sum = 0.0, radial_dipole_sum = 0.0,
         radial_polarization_sum = 0.0;
  std::uint64_t n_frames = 0;
  bool used_box = false;
  bool histogram_ready = false;

  bool needs_time() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  core::TrajResult<void> size_histogram(const core::FrameBox& box);
};

// Molecules (atom1[i], atom2[i], atom3[i]) for every index of atom1; atom2
// and atom3 must be at least as long (the error says so otherwise).
core::TrajResult<SolventPolarizationPlan> solvent_polarization_plan_new(
    core::Selection solute, std::span<const std::uint32_t> atom1,
    std::span<const std::uint32_t> atom2, std::span<const std::uint32_t> atom3,
    std::vector<double> charges, double r_min, double r_max, double bin);

SolventPolarizationPlan solvent_polarization_plan_set_molecules(
    SolventPolarizationPlan plan, std::vector<std::uint32_t> molecule_atoms,
    std::vector<std::uint64_t> molecule_offsets, std::array<std::uint64_t, 3> direction_atoms);

static_assert(AnalysisPlan<SolventPolarizationPlan>);

}  // namespace sylo::engine
