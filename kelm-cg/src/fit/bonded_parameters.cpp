/*
 * Turns bead statistics and reference targets into the value and force constant of each bonded
 * term, with fitted parameters overriding the statistical ones. The link between a fit and a term
 * is the parameter name, so the strings built here must equal those given to the optimiser's
 * bounds; a fitted name that matches nothing is ignored. Other functions check and filter target
 * sets and measure single terms on mapped bead coordinates.
 */
#include "kelm/cg/fit/bonded_parameters.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "kelm/cg/fit/bounds.hpp"
#include "kelm/cg/fit/modes.hpp"
#include "kelm/cg/geometry/ring_measures.hpp"
#include "kelm/cg/source/mapping_result.hpp"

namespace kelm::cg {

namespace {

// Later entries win; a value name match is not compared against the force.
void apply_fitted(FittedValues fitted, const std::string& value_name, const std::string* force_name,
                  BondedParameters& p) {
  // A null force_name, as for a constraint, leaves the derived force in place whatever the list
  // holds.
  for (const auto& [name, v] : fitted) {
    if (name == value_name)
      p.value = v;
    else if (force_name && name == *force_name)
      p.force = v;
  }
}

std::array<double, 3> widen(const std::array<float, 3>& c) { return {c[0], c[1], c[2]}; }

}  // namespace

// The smaller index comes first, so beads 7 and 3 give bond_3_7_force in either order.
std::array<std::string, 2> cg_bond_stat_parameter_names(std::uint64_t bead_a,
                                                        std::uint64_t bead_b) {
  const auto i = std::min(bead_a, bead_b), j = std::max(bead_a, bead_b);
  return {fmt::format("bond_{}_{}_length_angstrom", i, j), fmt::format("bond_{}_{}_force", i, j)};
}

// Unlike bonds, the indices keep the order of the statistic: 1_2_3 and 3_2_1 are different names.
std::array<std::string, 2> cg_angle_stat_parameter_names(const AngleStatistic& s) {
  return {fmt::format("angle_{}_{}_{}_angle_deg", s.bead_i, s.bead_j, s.bead_k),
          fmt::format("angle_{}_{}_{}_force", s.bead_i, s.bead_j, s.bead_k)};
}

std::array<std::string, 2> cg_dihedral_stat_parameter_names(const DihedralStatistic& s) {
  return {fmt::format("dihedral_{}_{}_{}_{}_phase_deg", s.bead_i, s.bead_j, s.bead_k, s.bead_l),
          fmt::format("dihedral_{}_{}_{}_{}_force", s.bead_i, s.bead_j, s.bead_k, s.bead_l)};
}

// Later sources override earlier ones: the built-in default, then a matching statistic, then
// fitted values.
BondedParameters cg_bond_parameters(std::uint64_t bead_a, std::uint64_t bead_b,
                                    std::span<const BondStatistic> stats, FittedValues fitted) {
  const auto i = std::min(bead_a, bead_b), j = std::max(bead_a, bead_b);
  BondedParameters p{4.7, 1250.0};
  // Matches only statistics stored with the smaller bead index in bead_i, since i and j are sorted
  // above.
  const auto it = std::find_if(stats.begin(), stats.end(), [&](const BondStatistic& s) {
    return s.bead_i == i && s.bead_j == j;
  });
  if (it != stats.end()) p = {it->mean, target_force_constant(ReferenceTargetKind::Bond, it->std)};
  if (!fitted.empty()) {
    const auto names = cg_bond_stat_parameter_names(i, j);
    apply_fitted(fitted, names[0], &names[1], p);
  }
  // Must stay last, because the default, the mean and the fitted length are all in Angstrom up to
  // here. The default 4.7 leaves as 0.47 nm; the force is not rescaled.
  p.value /= 10.0;
  return p;
}

BondedParameters cg_angle_parameters(const AngleStatistic& s, FittedValues fitted) {
  BondedParameters p{s.mean_deg, target_force_constant(ReferenceTargetKind::Angle, s.std_deg)};
  if (!fitted.empty()) {
    const auto names = cg_angle_stat_parameter_names(s);
    apply_fitted(fitted, names[0], &names[1], p);
  }
  return p;
}

BondedParameters cg_dihedral_parameters(const DihedralStatistic& s, FittedValues fitted) {
  BondedParameters p{s.mean_deg, target_force_constant(ReferenceTargetKind::Dihedral, s.std_deg)};
  if (!fitted.empty()) {
    const auto names = cg_dihedral_stat_parameter_names(s);
    apply_fitted(fitted, names[0], &names[1], p);
  }
  return p;
}

// The value stays in the target's own units, so a bond given in Angstrom comes back in Angstrom,
// unlike the result of cg_bond_parameters.
BondedParameters cg_target_parameters(const ReferenceDistributionTarget& t, FittedValues fitted) {
  BondedParameters p{t.mean, target_force_constant(t.kind, t.std)};
  if (!fitted.empty()) {
    const auto value_name = cg_value_parameter_name(t);
    const auto force_name = cg_force_parameter_name(t);
    apply_fitted(fitted, value_name, force_name ? &*force_name : nullptr, p);
  }
  return p;
}

// Fitted values are found by name alone, so two terms with one name would silently share a
// parameter. Labels that differ can still collide once reduced to identifiers: bonds in nm
// labelled "A B" and "A/B" both give A_B_length_nm. The first repeated name is returned as the
// error.
std::expected<void, std::string> cg_check_parameter_classes(const ReferenceTargetSet& set) {
  std::set<std::string> seen;
  for (const auto* list : {&set.constraints, &set.bonds, &set.angles, &set.dihedrals})
    for (const auto& t : *list) {
      // A target's own value and force names never collide with each other.
      std::vector<std::string> names{cg_value_parameter_name(t)};
      if (auto f = cg_force_parameter_name(t)) names.push_back(std::move(*f));
      for (auto& n : names)
        if (!seen.insert(n).second)
          return std::unexpected(fmt::format(
              "optimization parameter name '{}' belongs to more than one bonded class", n));
    }
  return {};
}

// An empty list means no filtering. Otherwise only the four exact lower-case plurals select
// anything and other words are ignored, so a list of unknown words yields a set without targets
// that still carries the version and bin settings.
ReferenceTargetSet filter_reference_targets(const ReferenceTargetSet& set,
                                            std::span<const std::string> terms) {
  if (terms.empty()) return set;
  const auto named = [&](std::string_view n) {
    return std::find(terms.begin(), terms.end(), n) != terms.end();
  };
  ReferenceTargetSet out;
  out.version = set.version;
  out.bin_config = set.bin_config;
  if (named("constraints")) out.constraints = set.constraints;
  if (named("bonds")) out.bonds = set.bonds;
  if (named("angles")) out.angles = set.angles;
  if (named("dihedrals")) out.dihedrals = set.dihedrals;
  return out;
}

// Shifts the angle by 180 degrees and wraps it into (-180, 180]: 90 gives -90, and -90 gives 90.
// One correction is enough because fmod leaves a magnitude below 360.
double cg_dihedral_itp_phase(double reference_deg) {
  if (!std::isfinite(reference_deg)) return reference_deg;
  double phase = std::fmod(reference_deg - 180.0, 360.0);  // in (-360, 360)
  // The <= sends -180 to 180, so that direction has a single form; a reference of 0 gives 180.
  if (phase <= -180.0)
    phase += 360.0;
  else if (phase > 180.0)
    phase -= 360.0;
  return phase;
}

double cg_bead_angle_degrees(const std::array<double, 3>& p0, const std::array<double, 3>& p1,
                             const std::array<double, 3>& p2) {
  const std::array<double, 3> u{p0[0] - p1[0], p0[1] - p1[1], p0[2] - p1[2]};
  const std::array<double, 3> v{p2[0] - p1[0], p2[1] - p1[1], p2[2] - p1[2]};
  const double nu = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
  const double nv = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  const double denom = nu * nv;
  // The negated comparison also catches a NaN length. Coinciding beads have no defined angle and
  // count as straight.
  if (!(denom > 2.220446049250313e-16)) return 180.0;
  // Rounding can push the cosine of collinear beads just past 1, where acos would return NaN.
  const double c = std::clamp((u[0] * v[0] + u[1] * v[1] + u[2] * v[2]) / denom, -1.0, 1.0);
  return std::acos(c) * 57.29577951308232;
}

// Measures one term on the mapped beads, with lengths divided by 10 and angles in degrees. The
// result is empty when there are too few members or an index lies past the last bead; members
// beyond the needed count are ignored.
std::optional<double> cg_source_bead_term_sample(ReferenceTargetKind kind,
                                                 std::span<const std::uint64_t> m,
                                                 const CgMappingResult& model) {
  const auto n = model.beads.size();
  const std::size_t need = kind == ReferenceTargetKind::Angle      ? 3
                           : kind == ReferenceTargetKind::Dihedral ? 4
                                                                   : 2;
  if (m.size() < need) return std::nullopt;
  // All needed indices are checked first, because the lambda below indexes beads without a check.
  for (std::size_t i = 0; i < need; ++i)
    if (m[i] >= n) return std::nullopt;
  const auto at = [&](std::size_t i) { return widen(model.beads[m[i]].coord); };
  switch (kind) {
    case ReferenceTargetKind::Constraint:
    case ReferenceTargetKind::Bond: {
      const auto a = at(0), b = at(1);
      const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
      return std::sqrt(dx * dx + dy * dy + dz * dz) / 10.0;
    }
    case ReferenceTargetKind::Angle:
      return cg_bead_angle_degrees(at(0), at(1), at(2));
    case ReferenceTargetKind::Dihedral:
      return dihedral_angle_degrees(at(0), at(1), at(2), at(3));
  }
  return std::nullopt;
}

}  // namespace kelm::cg
