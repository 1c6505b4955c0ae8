#pragma once
// GIST direct energies: the GIST grid plus per-voxel solute-water and
// water-water interaction energies (Coulomb and Lennard-Jones, plain
// cutoff, kJ/mol at any length scale), with optional per-frame records.

#include <cstdint>
#include <map>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "sylo/engine/plans/analysis/gist/grid.hpp"

namespace sylo::engine {

struct GistException {
  std::uint32_t i = 0, j = 0;
  double charge_product = 0.0, sigma = 0.0, epsilon = 0.0;
};

class GistDirectPlan : public PlanDefaults, public GistGridState {
 public:
  std::vector<std::uint64_t> water_offsets;
  std::vector<std::uint32_t> water_atoms;
  std::vector<std::uint32_t> solute_indices;
  std::vector<double> charges, sigmas, epsilons;
  std::unordered_map<std::uint64_t, std::array<double, 3>> exceptions;  // key min << 32 | max
  std::vector<double> energy_sw_direct, energy_ww_direct;
  double direct_sw_total = 0.0, direct_ww_total = 0.0;
  std::vector<double> direct_sw_frame, direct_ww_frame, pme_sw_frame, pme_ww_frame;
  std::vector<std::uint64_t> frame_offsets;
  std::vector<std::uint32_t> frame_cells;
  std::vector<double> frame_sw, frame_ww;
  double cutoff = 1.0;
  bool periodic = false;
  bool record_frame_energies = false;
  bool record_pme_frame_totals = false;

  bool needs_box() const { return periodic; }
  bool needs_time() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

  // A part's counts and energies, and its frames' records in run order.
  core::TrajResult<PlanPartial> take_partial();
  core::TrajResult<void> absorb_partial(const PlanPartial& part);

  // Summed energy of every pair (a in A, b in B, a != b) in frame k.
  struct FrameGeometry;
  core::TrajResult<double> gist_pair_energy(const core::FrameChunk& chunk, std::size_t k,
                                            std::span<const std::uint32_t> a,
                                            std::span<const std::uint32_t> b,
                                            const FrameGeometry& box) const;

 private:
  core::TrajResult<void> process_frame(const core::FrameChunk& chunk, std::size_t k);
};

core::TrajResult<GistDirectPlan> gist_direct_plan_new(
    std::vector<std::uint32_t> oxygen, std::vector<std::uint32_t> h1, std::vector<std::uint32_t> h2,
    std::vector<std::uint8_t> valid, std::vector<std::uint64_t> water_offsets,
    std::vector<std::uint32_t> water_atoms, std::vector<std::uint32_t> solute_indices,
    std::vector<double> charges, std::vector<double> sigmas, std::vector<double> epsilons,
    const std::vector<GistException>& exceptions, double spacing, double padding,
    std::uint64_t orientation_bins, double cutoff, bool periodic);

static_assert(AnalysisPlan<GistDirectPlan> && CombinesPartials<GistDirectPlan>);

}  // namespace sylo::engine
