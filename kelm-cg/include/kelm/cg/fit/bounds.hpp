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

ParameterBound cg_target_value_bound(const ReferenceDistributionTarget& t);
ParameterBound cg_target_force_bound(const ReferenceDistributionTarget& t);

std::vector<ParameterBound> bonded_parameter_bounds(const BondedReferenceStats& stats);
std::vector<ParameterBound> target_parameter_bounds(const ReferenceTargetSet& set);

}  // namespace kelm::cg
