/*
 * Names the fit parameters of bonded terms, converts between force constants and thermal widths,
 * and derives a search range for each parameter. Names come from a term's label, or from its bead
 * indices when it has none, and the length units affect both the name and the conversion. In a
 * target set, a constraint gives one value range and every other term a value range followed by a
 * force range. Turning narrow bonds into constraints changes the names and the number of
 * parameters, so it has to happen before the ranges are built.
 */
#include "kelm/cg/fit/bounds.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "sylo/core/ascii.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::cg {

namespace {

// A spread that is not a number counts as the floor.
double floored(double spread, double floor) {
  // The explicit test is needed because std::max with NaN as its first argument returns NaN.
  return std::isnan(spread) ? floor : std::max(spread, floor);
}

// The argument order matters: a NaN x fails the inner comparison and the result is lo.
double clamp_to(double x, double lo, double hi) { return std::min(hi, std::max(lo, x)); }

// Writes n fields whatever the size of beads, with 0 for a missing index: {4} with n = 2 gives
// 4_0.
std::string bead_text(const std::vector<std::uint64_t>& beads, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += '_';
    out += std::to_string(i < beads.size() ? beads[i] : 0);
  }
  return out;
}

bool has_label(const ReferenceDistributionTarget& t) { return t.label && !t.label->empty(); }

// Terms without a label are named from their first instance, else `beads`.
const std::vector<std::uint64_t>& name_indices(const ReferenceDistributionTarget& t) {
  return t.members.empty() ? t.beads : t.members.front();
}

}  // namespace

// Keeps ASCII letters, digits, '.', '-' and '_', turns each run of other characters into one
// underscore, and trims underscores at both ends. "C1 / C2" becomes C1_C2, and a label with
// nothing left becomes bonded_class.
std::string cg_label_identifier(std::string_view label) {
  std::string out;
  bool in_run = false;
  for (std::size_t i = 0; i < label.size();) {
    const auto c = static_cast<unsigned char>(label[i]);
    const std::size_t len = sylo::core::utf8_lead_len(c);
    const bool keep = c < 0x80 && (std::isalnum(c) || c == '.' || c == '-' || c == '_');
    if (keep) {
      out += static_cast<char>(c);
      // A kept underscore also ends a run, so "a_ b" gives a__b.
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
    // Steps over a whole UTF-8 character; the cap stops a truncated one at the end from moving i
    // past the label.
    i += std::min(len, label.size() - i);
  }
  const auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return "bonded_class";
  const auto last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

// Surrounding whitespace and ASCII case are ignored. The length functions below treat every unit
// that fails this test as Angstrom.
bool cg_units_are_nm(std::string_view units) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!units.empty() && blank(units.front())) units.remove_prefix(1);
  while (!units.empty() && blank(units.back())) units.remove_suffix(1);
  using sylo::core::ascii_iequals;
  return ascii_iequals(units, "nm") || ascii_iequals(units, "nanometer") ||
         ascii_iequals(units, "nanometers");
}

std::string_view cg_length_parameter_key(std::string_view units) {
  return cg_units_are_nm(units) ? "length_nm" : "length_angstrom";
}

double cg_length_to_nm(std::string_view units, double length) {
  return cg_units_are_nm(units) ? length : length / 10.0;
}

// An unlabelled bond between beads 3 and 7 in nm gives bond_3_7_length_nm. A labelled name carries
// no kind, so a bond and a constraint with the same label and units get the same name, which
// cg_check_parameter_classes reports.
std::string cg_value_parameter_name(const ReferenceDistributionTarget& t) {
  const bool labelled = has_label(t);
  const std::string id = labelled ? cg_label_identifier(*t.label) : std::string();
  switch (t.kind) {
    case ReferenceTargetKind::Constraint:
    case ReferenceTargetKind::Bond: {
      const auto key = cg_length_parameter_key(t.units);
      if (labelled) return fmt::format("{}_{}", id, key);
      return fmt::format("{}_{}_{}", t.kind == ReferenceTargetKind::Bond ? "bond" : "constraint",
                         bead_text(name_indices(t), 2), key);
    }
    case ReferenceTargetKind::Angle:
      return labelled ? id + "_angle_deg"
                      : fmt::format("angle_{}_angle_deg", bead_text(name_indices(t), 3));
    case ReferenceTargetKind::Dihedral:
      return labelled ? id + "_phase_deg"
                      : fmt::format("dihedral_{}_phase_deg", bead_text(name_indices(t), 4));
  }
  return {};
}

// Empty for a constraint, which has no force to fit. With a label the name omits the kind, so a
// bond and an angle that share a label share this name even though their value names differ.
std::optional<std::string> cg_force_parameter_name(const ReferenceDistributionTarget& t) {
  if (t.kind == ReferenceTargetKind::Constraint) return std::nullopt;
  if (has_label(t)) return cg_label_identifier(*t.label) + "_force";
  switch (t.kind) {
    case ReferenceTargetKind::Bond:
      return fmt::format("bond_{}_force", bead_text(name_indices(t), 2));
    case ReferenceTargetKind::Angle:
      return fmt::format("angle_{}_force", bead_text(name_indices(t), 3));
    default:
      return fmt::format("dihedral_{}_force", bead_text(name_indices(t), 4));
  }
}

namespace {

constexpr double kDegPerRad = 57.29577951308232;

// sin of an angle in degrees, kept away from 0 where the cosine form has
// no quadratic width.
double angle_sine(double degrees) {
  // The floor takes effect within about 6 degrees of 0 or 180.
  return std::max(std::fabs(std::sin(degrees / kDegPerRad)), 0.1);
}

}  // namespace

// Standard deviation of a harmonic term with the given force, sqrt(kCgFitKt / force), expressed in
// the target's units. Apart from constraints, cg_force_for_width is its inverse, so the two must
// change together.
double cg_thermal_width(ReferenceTargetKind kind, std::string_view units, double value,
                        double force) {
  const double s = std::sqrt(kCgFitKt / force);
  switch (kind) {
    case ReferenceTargetKind::Constraint:
      return 0.0;
    case ReferenceTargetKind::Bond:
      return cg_units_are_nm(units) ? s : 10.0 * s;
    case ReferenceTargetKind::Angle:
      // Near its minimum a term harmonic in the cosine is stiffer by the square of the sine, so
      // the width in degrees is divided by the sine.
      return kDegPerRad * s / angle_sine(value);
    case ReferenceTargetKind::Dihedral:
      return kDegPerRad * s;
  }
  return 0.0;
}

// Brings the width back to nm or radians and solves for the force, so half the width needs four
// times the force. A zero width would divide by zero; cg_target_force_bound tests for that before
// calling.
double cg_force_for_width(ReferenceTargetKind kind, std::string_view units, double value,
                          double width) {
  double w = width;
  switch (kind) {
    case ReferenceTargetKind::Constraint:
      return 0.0;
    case ReferenceTargetKind::Bond:
      w = cg_units_are_nm(units) ? width : width / 10.0;
      break;
    case ReferenceTargetKind::Angle:
      w = width / kDegPerRad * angle_sine(value);
      break;
    case ReferenceTargetKind::Dihedral:
      w = width / kDegPerRad;
      break;
  }
  return kCgFitKt / (w * w);
}

// Moves bonds whose spread is small relative to their mean into the constraints, and tells whether
// any moved. The test is a ratio, so it works the same in nm and Angstrom. A moved term loses its
// force parameter, and without a label its name changes from bond_ to constraint_.
bool cg_constrain_narrow_bonds(ReferenceTargetSet& set) {
  std::vector<ReferenceDistributionTarget> kept;
  bool moved = false;
  for (auto& t : set.bonds) {
    if (std::isfinite(t.std) && std::isfinite(t.mean) && t.mean > 0.0 &&
        t.std < kCgConstraintRelativeWidth * t.mean) {
      t.kind = ReferenceTargetKind::Constraint;
      set.constraints.push_back(std::move(t));
      moved = true;
    } else {
      kept.push_back(std::move(t));
    }
  }
  // Every element was moved from in the loop, so the list is replaced as a whole; the remaining
  // bonds keep their order.
  set.bonds = std::move(kept);
  return moved;
}

// The range is the mean plus and minus four spreads, with a floor on the spread, cut to the
// physical limits. A bond of mean 3.5 and spread 0.1 gets 3.1 to 3.9; a dihedral of mean 170 and
// spread 5 gets 150 to 180.
ParameterBound cg_target_value_bound(const ReferenceDistributionTarget& t) {
  ParameterBound b{cg_value_parameter_name(t), 0.0, 0.0};
  switch (t.kind) {
    case ReferenceTargetKind::Constraint:
    case ReferenceTargetKind::Bond: {
      const double h = 4.0 * floored(t.std, 0.02);
      b.min = std::max(t.mean - h, 0.01);
      b.max = std::max(std::max(t.mean + h, 0.01), b.min + 1e-6);
      break;
    }
    case ReferenceTargetKind::Angle:
    case ReferenceTargetKind::Dihedral: {
      const bool angle = t.kind == ReferenceTargetKind::Angle;
      const double h = 4.0 * floored(t.std, angle ? 1.0 : 5.0);
      const double lo = angle ? 0.0 : -180.0;
      b.min = clamp_to(t.mean - h, lo, 180.0);
      // The small gap keeps max above min when both ends are clamped to the same limit.
      b.max = std::max(clamp_to(t.mean + h, lo, 180.0), b.min + 1e-6);
      break;
    }
  }
  return b;
}

ParameterBound cg_target_force_bound(const ReferenceDistributionTarget& t) {
  // Rows are picked by the numeric value of the kind, so reordering that enum would silently
  // change the limits. The mask keeps the index within the four rows.
  static constexpr double kLimits[4][2] = {{0.0, 0.0}, {1.0, 5000.0}, {1.0, 500.0}, {0.1, 100.0}};
  const auto k = static_cast<std::size_t>(t.kind) & 3;
  auto name = cg_force_parameter_name(t);
  double hi = kLimits[k][1];
  // Raises the upper limit to four times the force that reproduces the measured spread, enough to
  // reach half that width. The result never drops below the table's limit, and the raise itself is
  // capped at 1e7.
  if (t.kind != ReferenceTargetKind::Constraint && std::isfinite(t.std) && t.std > 0.0)
    hi = std::max(hi, std::min(4.0 * cg_force_for_width(t.kind, t.units, t.mean, t.std), 1e7));
  // A constraint has no force name, so one is made from its value name.
  return {name ? *name : cg_value_parameter_name(t) + "_force", kLimits[k][0], hi};
}

// Builds ranges straight from the statistics, a value and then a force for each term, with lengths
// named in Angstrom. The spread floors of 0.05, 5 and 10 are wider than those for targets: a bond
// of mean 4 and spread 0.01 gets 3.8 to 4.2.
std::vector<ParameterBound> bonded_parameter_bounds(const BondedReferenceStats& stats) {
  std::vector<ParameterBound> out;
  out.reserve(2 * (stats.bonds.size() + stats.angles.size() + stats.dihedrals.size()));
  for (const auto& s : stats.bonds) {
    const double h = 4.0 * floored(s.std, 0.05);
    out.push_back({fmt::format("bond_{}_{}_length_angstrom", s.bead_i, s.bead_j),
                   std::max(s.mean - h, 0.01), s.mean + h});
    out.push_back({fmt::format("bond_{}_{}_force", s.bead_i, s.bead_j), 1.0, 5000.0});
  }
  for (const auto& s : stats.angles) {
    const double h = 4.0 * floored(s.std_deg, 5.0);
    const double lo = clamp_to(s.mean_deg - h, 0.0, 180.0),
                 hi = clamp_to(s.mean_deg + h, 0.0, 180.0);
    out.push_back({fmt::format("angle_{}_{}_{}_angle_deg", s.bead_i, s.bead_j, s.bead_k), lo,
                   std::max(hi, lo + 1e-6)});
    out.push_back({fmt::format("angle_{}_{}_{}_force", s.bead_i, s.bead_j, s.bead_k), 1.0, 500.0});
  }
  for (const auto& s : stats.dihedrals) {
    const double h = 4.0 * floored(s.std_deg, 10.0);
    const double lo = clamp_to(s.mean_deg - h, -180.0, 180.0),
                 hi = clamp_to(s.mean_deg + h, -180.0, 180.0);
    out.push_back(
        {fmt::format("dihedral_{}_{}_{}_{}_phase_deg", s.bead_i, s.bead_j, s.bead_k, s.bead_l), lo,
         std::max(hi, lo + 1e-6)});
    out.push_back(
        {fmt::format("dihedral_{}_{}_{}_{}_force", s.bead_i, s.bead_j, s.bead_k, s.bead_l), 0.1,
         100.0});
  }
  return out;
}

// The order fixes the position of each parameter in a candidate vector: constraints first with one
// entry each, then value and force pairs for bonds, angles and dihedrals. Two constraints and one
// bond give four entries.
std::vector<ParameterBound> target_parameter_bounds(const ReferenceTargetSet& set) {
  std::vector<ParameterBound> out;
  for (const auto& t : set.constraints) out.push_back(cg_target_value_bound(t));
  for (const auto* list : {&set.bonds, &set.angles, &set.dihedrals})
    for (const auto& t : *list) {
      out.push_back(cg_target_value_bound(t));
      out.push_back(cg_target_force_bound(t));
    }
  return out;
}

}  // namespace kelm::cg
