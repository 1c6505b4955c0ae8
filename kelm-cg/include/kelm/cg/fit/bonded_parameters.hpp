#pragma once
// Equilibrium values and force constants of the bonded terms of a CG model,
// from bead statistics (lengths in Å) or from reference distribution targets,
// with fitted values taking over by parameter name; and the measurement of
// one bonded instance on mapped bead positions.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelm/cg/fit/targets.hpp"
#include "kelm/cg/records/bonded_stats.hpp"

namespace kelm::cg {

struct CgMappingResult;

// The `best_parameters` of a fit; empty when there was none.
using FittedValues = std::span<const std::pair<std::string, double>>;

// (value, force): lengths in nm for the statistic rules.
struct BondedParameters {
  double value = 0.0;
  double force = 0.0;
};

BondedParameters cg_bond_parameters(std::uint64_t bead_a, std::uint64_t bead_b,
                                    std::span<const BondStatistic> stats, FittedValues fitted = {});
BondedParameters cg_angle_parameters(const AngleStatistic& stat, FittedValues fitted = {});
BondedParameters cg_dihedral_parameters(const DihedralStatistic& stat, FittedValues fitted = {});
// Value in the target's own units; force 0 for a constraint.
BondedParameters cg_target_parameters(const ReferenceDistributionTarget& target,
                                      FittedValues fitted = {});

// Names of the statistic parameters (bond pair sorted, others as stored).
std::array<std::string, 2> cg_bond_stat_parameter_names(std::uint64_t bead_a, std::uint64_t bead_b);
std::array<std::string, 2> cg_angle_stat_parameter_names(const AngleStatistic& stat);
std::array<std::string, 2> cg_dihedral_stat_parameter_names(const DihedralStatistic& stat);

// Two classes under one parameter name would be fitted as one entry and
// both take the later value; the first such name is refused with
// "optimization parameter name '<name>' belongs to more than one bonded class".
std::expected<void, std::string> cg_check_parameter_classes(const ReferenceTargetSet& targets);

// A copy holding only the lists named ("constraints", "bonds", "angles",
// "dihedrals"); an empty name list keeps all four.
ReferenceTargetSet filter_reference_targets(const ReferenceTargetSet& targets,
                                            std::span<const std::string> terms);

// A periodic type-1 dihedral has its minimum at φs + 180°, so the reference
// dihedral φ is written as the phase φ − 180° folded into (−180, 180].
double cg_dihedral_itp_phase(double reference_deg);

// Angle p0-p1-p2 at p1 in degrees; 180 when |u|·|v| is at most machine
// epsilon.
double cg_bead_angle_degrees(const std::array<double, 3>& p0, const std::array<double, 3>& p1,
                             const std::array<double, 3>& p2);

// One sample of a bonded instance on the mapped bead positions: nm for
// constraints and bonds, degrees otherwise; none for a short tuple or one
// naming a bead that is not mapped.
std::optional<double> cg_source_bead_term_sample(ReferenceTargetKind kind,
                                                 std::span<const std::uint64_t> members,
                                                 const CgMappingResult& model);

}  // namespace kelm::cg
