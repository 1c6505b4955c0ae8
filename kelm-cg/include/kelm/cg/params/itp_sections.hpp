#pragma once
// Bonded sections and exclusions of a generated CG molecule topology (.itp):
// constraints (type 1), harmonic bonds (1), cosine angles (2) and periodic
// dihedrals (1, multiplicity 1), one parameter set per class of terms.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/cg/fit/bonded_parameters.hpp"

namespace kelm::cg {

struct ExclusionSettings {
  std::string mode = "explicit_all_intra";  // none, nrexcl, explicit_nhop, explicit_all_intra
  std::uint64_t n_hops = 1;
};

// The molecule type's nrexcl: 0 for mode "none", 1 otherwise.
int itp_nrexcl(const ExclusionSettings& settings);

// Exclusion pairs (i < j, ascending) of the settings' mode.
std::vector<std::pair<std::uint64_t, std::uint64_t>> itp_exclusion_pairs(
    std::uint64_t n_beads, std::span<const std::pair<std::uint64_t, std::uint64_t>> bonds,
    const ExclusionSettings& settings);
void itp_write_exclusions(std::string& out, std::uint64_t n_beads,
                          std::span<const std::pair<std::uint64_t, std::uint64_t>> bonds,
                          const ExclusionSettings& settings);

// "; class: <label>" when the target has a non-empty label.
void itp_write_class_comment(std::string& out, const ReferenceDistributionTarget& target);
void itp_write_bonded_sections(std::string& out, const ReferenceTargetSet& targets,
                               FittedValues fitted, bool dihedrals);

// The bead-statistics path: one bonds line per model bond, one angles line
// per angle statistic, one dihedrals line per dihedral statistic (only when
// `dihedrals` is on); no class comments, no constraints.
void itp_write_statistic_sections(std::string& out,
                                  std::span<const std::pair<std::uint64_t, std::uint64_t>> bonds,
                                  const BondedReferenceStats& stats, FittedValues fitted,
                                  bool dihedrals);

// Fixed-point text of `v` with `decimals` digits right-aligned in `width`;
// NaN, inf and -inf spelled so.
std::string itp_fixed(double v, int width, int decimals);

}  // namespace kelm::cg
