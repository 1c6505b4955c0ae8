#pragma once
// Helix geometry of one alpha-helical stretch per frame: the stretch is a
// named residue range or the longest helical run, its Calpha atoms are fitted
// onto an ideal helix, and radius, twist, rise, length, dipole, backbone
// angles, O-N distances and ellipticity are reported with per-residue
// membership and deviations.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sylo/core/selection.hpp"
#include "sylo/engine/plan.hpp"
#include "sylo/engine/plans/analysis/secondary_structure.hpp"

namespace sylo::engine {

struct HelixPlan : PlanDefaults {
  using Fragment = std::pair<std::size_t, std::size_t>;  // first, last residue index

  core::Selection selection;
  bool fit = true;
  bool check_each_frame = false;
  std::optional<std::int32_t> residue_start, residue_end;
  double length_scale = 1.0;

  core::TrajResult<void> init(const core::System& sys, Device);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System&, Device);
  core::TrajResult<PlanOutput> finalize();

  const std::vector<std::string>& residue_labels() const noexcept { return labels_; }

 private:
  void frame(const core::FrameChunk& chunk, std::size_t f);
  void clear_series();
  std::optional<Fragment> longest_helical_run() const;

  std::optional<Fragment> fixed_fragment_, cached_fragment_;
  std::vector<BackboneResidue> residues_;
  std::vector<std::string> labels_;
  SecondaryStructureFrame rec_;
  std::vector<float> time_;
  std::vector<std::int32_t> fragment_start_, fragment_end_;
  std::vector<float> radius_, twist_, rise_, length_, dipole_, rmsd_, ca_phi_, phi_, psi_, hb3_,
      hb4_, hb5_, ellipticity_;
  std::vector<std::uint8_t> fragment_mask_;
  std::vector<float> residue_rmsd_;
  std::vector<std::uint64_t> in_fragment_counts_, jca_counts_;
  std::vector<double> jca_sums_;
  std::uint64_t frames_ = 0;
  bool used_box_ = false;
};

static_assert(AnalysisPlan<HelixPlan>);

}  // namespace sylo::engine
