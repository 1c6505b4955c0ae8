#pragma once
// Parameter bounds of the bonded fits and the names of the parameters: two
// per bonded statistic (value, force), and per distribution target a value
// bound plus a force bound for every kind but constraints.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/cg/records/optimization.hpp"
#include "kelm/cg/fit/targets.hpp"
#include "kelm/cg/records/bonded_stats.hpp"

namespace kelm::cg {

// A free-form class label made safe inside parameter names: letters,
// digits, ".", "-" and "_" kept, runs of anything else one "_", outer "_"
// removed; "bonded_class" when nothing is left.
std::string cg_label_identifier(std::string_view label);

// Units name nanometres when, trimmed and lower-cased, they read "nm",
// "nanometer" or "nanometers"; anything else is ångström.
bool cg_units_are_nm(std::string_view units);
// "length_nm" or "length_angstrom".
std::string_view cg_length_parameter_key(std::string_view units);
// Nanometre lengths unchanged, ångström ones divided by 10.
double cg_length_to_nm(std::string_view units, double length);
std::string cg_value_parameter_name(const ReferenceDistributionTarget& t);
// None for constraints.
std::optional<std::string> cg_force_parameter_name(const ReferenceDistributionTarget& t);

// Thermal energy (kJ/mol) of the widths below: 300 K.
inline constexpr double kCgFitKt = 0.00831446261815324 * 300.0;

// The standard deviation a term of force constant `force` gives at
// kCgFitKt, in the target's units (length units for constraints and
// bonds, degrees otherwise), as the written .itp terms shape it: harmonic
// bonds, cosine-harmonic angles about `value` (degrees), periodic
// dihedrals of multiplicity 1. Zero for constraints.
double cg_thermal_width(ReferenceTargetKind kind, std::string_view units, double value,
                        double force);
// The force constant whose thermal width is `width`; +inf for a width of 0.
double cg_force_for_width(ReferenceTargetKind kind, std::string_view units, double value,
                          double width);

// A bond narrower than this fraction of its length is held fixed.
inline constexpr double kCgConstraintRelativeWidth = 0.02;
// Moves every bond target whose std is below kCgConstraintRelativeWidth
// of its mean to the constraints, in order; true when one moved.
bool cg_constrain_narrow_bonds(ReferenceTargetSet& set);

ParameterBound cg_target_value_bound(const ReferenceDistributionTarget& t);
// The force bound of a kind reaches at least a quarter of the target's own
// width: [1, max(5000, 4 k)] for bonds, [1, max(500, 4 k)] for angles,
// [0.1, max(100, 4 k)] for dihedrals, k the force constant of the
// target's std, capped at 1e7.
ParameterBound cg_target_force_bound(const ReferenceDistributionTarget& t);

std::vector<ParameterBound> bonded_parameter_bounds(const BondedReferenceStats& stats);
std::vector<ParameterBound> target_parameter_bounds(const ReferenceTargetSet& set);

}  // namespace kelm::cg
