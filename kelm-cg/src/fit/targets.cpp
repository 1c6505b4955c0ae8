/*
 * Turns grouped bonded-term samples into reference distributions, one histogram with mean, spread
 * and domain per group, and carries the result to and from JSON. build_reference_target_set drives
 * the numeric half: distances are divided by ten, rescaled by the transform, and then each group
 * is binned over a range chosen for its kind. The remaining functions map the structs to JSON
 * values and back, and both directions must keep the same key names. The value readers have no way
 * to report an error, so text goes through a typed reader first. No mutable state is shared;
 * samples are changed in copies.
 */
#include "kelm/cg/fit/targets.hpp"

#include "kelm/cg/base/list_steps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "../base/cg_helpers.hpp"
#include "kelm/cg/records/fitting_documents.hpp"
#include "kelm/cg/records/request.hpp"
#include "kelm/common/json_record.hpp"

namespace kelm::cg {

using common::JsonArray;
using common::JsonObject;
using common::JsonValue;

namespace {

constexpr double kDegToRad64 = 0.017453292519943295;
constexpr double kRadToDeg64 = 57.29577951308232;

// Null for a missing value and for one held as any other type, integers included, so a caller can
// leave its field unset.
const double* double_of(const JsonValue* v) {
  return v ? std::get_if<double>(&v->storage()) : nullptr;
}

// Rounds up so that a partial bin counts as a whole one: 3.6 gives 4. The negated test also
// catches NaN, for which every ordered comparison is false.
std::uint64_t saturating_bins(double quotient) {
  if (!(quotient > 0.0)) return 0;  // negative or NaN
  const double c = std::ceil(quotient);
  // As a double this literal is 2^64, one past the largest uint64. Converting a value that large
  // is undefined, so it is capped here, infinity included.
  if (c >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(c);
}

JsonValue u64_list(const std::vector<std::uint64_t>& v) {
  JsonArray a;
  a.reserve(v.size());
  for (auto x : v) a.emplace_back(x);
  return JsonValue(std::move(a));
}

using detail::f64_list;

// Elements that are not unsigned integers are dropped and later ones move up, so positions in the
// result need not match the JSON array.
std::vector<std::uint64_t> u64_list_from(const JsonValue* v) {
  std::vector<std::uint64_t> out;
  if (const auto* a = v ? std::get_if<JsonArray>(&v->storage()) : nullptr)
    for (const auto& e : *a)
      if (const auto* u = std::get_if<std::uint64_t>(&e.storage())) out.push_back(*u);
  return out;
}

// Unlike u64_list_from this keeps one output per element, with NaN standing for anything that is
// not a number. Edges and probabilities are matched by index, so dropping an element would shift
// the ones after it.
std::vector<double> f64_values_from(const JsonValue* v) {
  std::vector<double> out;
  if (const auto* a = v ? std::get_if<JsonArray>(&v->storage()) : nullptr)
    for (const auto& e : *a) {
      if (const auto* d = std::get_if<double>(&e.storage()))
        out.push_back(*d);
      else if (const auto* u = std::get_if<std::uint64_t>(&e.storage()))
        out.push_back(static_cast<double>(*u));
      else if (const auto* n = std::get_if<common::JsonNegInt>(&e.storage()))
        out.push_back(static_cast<double>(n->value));
      else
        out.push_back(std::numeric_limits<double>::quiet_NaN());
    }
  return out;
}

using detail::f64_from;

std::vector<ReferenceDistributionTarget> target_list_from(const JsonValue* v) {
  std::vector<ReferenceDistributionTarget> out;
  if (const auto* a = v ? std::get_if<JsonArray>(&v->storage()) : nullptr)
    for (const auto& e : *a) out.push_back(reference_target_from_value(e));
  return out;
}

JsonValue target_list_value(const std::vector<ReferenceDistributionTarget>& v) {
  JsonArray a;
  a.reserve(v.size());
  for (const auto& t : v) a.push_back(reference_target_value(t));
  return JsonValue(std::move(a));
}

}  // namespace

// The table order must follow the enum values 0 to 3, because reference_target_from_value inverts
// this function by trying each index. The mask keeps the index inside the table for any other
// value; 4 would give "constraint".
std::string_view reference_target_kind_name(ReferenceTargetKind kind) {
  static constexpr std::string_view kNames[] = {"constraint", "bond", "angle", "dihedral"};
  return kNames[static_cast<std::size_t>(kind) & 3];
}

std::string_view reference_target_kind_display(ReferenceTargetKind kind) {
  static constexpr std::string_view kNames[] = {"Constraint", "Bond", "Angle", "Dihedral"};
  return kNames[static_cast<std::size_t>(kind) & 3];
}

JsonValue reference_target_kind_to_json(ReferenceTargetKind kind) {
  return JsonValue(reference_target_kind_name(kind));
}

// The typed read rejects bad text; the accepted value is then wrapped as a one-key object so that
// reference_target_from_value does the mapping from name to enum in one place.
std::expected<ReferenceTargetKind, std::string> read_reference_target_kind(std::string_view text) {
  static constexpr common::JsonType kKind = common::json_enum_type(kBondedTermKindSpec);
  auto read = common::json_typed_read(kKind, text);
  if (!read) return std::unexpected(read.error().message);
  return reference_target_from_value(JsonValue(JsonObject{{"kind", *read}})).kind;
}

// A missing or non-object block gives a transform with nothing set, which apply_distance_scale
// treats as no change. Ranges are not checked here; reference_length_scale ignores lengths and
// factors that are not finite and positive.
ReferenceTransform reference_transform_from_value(const JsonValue* block) {
  ReferenceTransform t;
  if (!block || !block->is_object()) return t;
  if (const auto* d = double_of(block->find("bond_scaling"))) t.bond_scaling = *d;
  if (const auto* d = double_of(block->find("min_bond_length_nm"))) t.min_bond_length_nm = *d;
  if (const auto* d = double_of(block->find("rg_offset_nm"))) t.rg_offset_nm = *d;
  if (const auto* m = block->find("specific_bond_lengths_nm"))
    if (const auto* obj = std::get_if<JsonObject>(&m->storage()))
      for (const auto& [k, v] : *obj) t.specific_bond_lengths_nm[k] = f64_from(&v);
  return t;
}

// Bins samples on a grid from lo and normalises the counts by the number of samples that landed in
// it. With lo 0, hi 180 and width 50 the quotient 3.6 gives four bins with edges 0, 50, 100, 150
// and 200. An empty or inverted range still gives one bin, and a width that is not finite and
// positive is replaced by 1. Both output vectors are overwritten.
void histogram_probabilities(std::span<const double> samples, double lo, double hi, double width,
                             std::vector<double>& edges, std::vector<double>& probabilities) {
  if (!(std::isfinite(width) && width > 0.0)) width = 1.0;
  const std::uint64_t bins = std::max<std::uint64_t>(saturating_bins((hi - lo) / width), 1);
  // The search below reads edges[k + 1] for k up to bins - 1, so the grid has to hold one more
  // position than there are bins.
  edges = collect_grid_positions(
      lo, width, 0, static_cast<std::int64_t>(std::min<std::uint64_t>(bins, INT64_MAX - 1)));
  probabilities.assign(bins, 0.0);
  std::vector<double>& counts = probabilities;
  // The limits come from the stored edges and not from hi: in the 0 to 180 grid of width 50, a
  // sample of 190 still counts, since the last edge is 200.
  const double first = edges.front(), last = edges.back();
  for (double x : samples) {
    if (!std::isfinite(x) || x < first || x > last) continue;
    // The bin is the number of edges <= x, less one: guessed from the
    // spacing, then settled against the stored edges.
    std::size_t k =
        static_cast<std::size_t>(std::min((x - first) / width, static_cast<double>(bins)));
    while (k > 0 && edges[k] > x) --k;
    while (k < bins && edges[k + 1] <= x) ++k;
    // Bins are closed below and open above, so 100 on that grid falls in bin 2. A sample equal to
    // the last edge ends with k == bins and is folded into the last bin here.
    counts[std::min<std::size_t>(k, bins - 1)] += 1.0;
  }
  // Only counted samples enter the total, so the result sums to one up to rounding even when some
  // were skipped. With none counted the probabilities stay zero, avoiding a division by zero.
  double total = 0.0;
  for (double c : counts) total += c;
  if (total > 0.0)
    for (double& c : counts) c /= total;
}

// The histogram is limited to lo..hi rounded up to whole bins, while mean, std and domain use all
// finite samples, also those outside that range. The two can therefore describe different subsets
// of the input.
ReferenceDistributionTarget build_distribution_target(
    ReferenceTargetKind kind, std::optional<std::string> label, std::vector<std::uint64_t> beads,
    std::vector<std::vector<std::uint64_t>> members, std::span<const double> samples,
    std::string_view units, bool periodic, double lo, double hi, double width) {
  ReferenceDistributionTarget t;
  t.kind = kind;
  t.label = std::move(label);
  t.beads = std::move(beads);
  t.members = std::move(members);
  t.units = std::string(units);
  t.periodic = periodic;
  histogram_probabilities(samples, lo, hi, width, t.bin_edges, t.probabilities);
  double lo_seen = std::numeric_limits<double>::infinity(), hi_seen = -lo_seen;
  std::size_t finite = 0;
  double sum = 0.0, s_sum = 0.0, c_sum = 0.0;
  for (double x : samples) {
    if (!std::isfinite(x)) continue;
    ++finite;
    lo_seen = std::min(lo_seen, x);
    hi_seen = std::max(hi_seen, x);
    if (periodic) {
      // Angles are summed as unit vectors because a plain average fails across the wrap: 170 and
      // -170 would average to 0, while the vector sum points at 180 degrees.
      s_sum += std::sin(x * kDegToRad64);
      c_sum += std::cos(x * kDegToRad64);
    } else {
      sum += x;
    }
  }
  // Mean and spread over the finite samples: one stray NaN must not make
  // the whole target unusable.
  if (finite > 0) {
    const double n = static_cast<double>(finite);
    if (periodic) {
      t.mean = std::atan2(s_sum, c_sum) * kRadToDeg64;
      // r is the mean vector's length, 1 when all angles agree and near 0 when they cancel. The
      // lower bound keeps the logarithm finite, limiting std to about 426 degrees; the upper one
      // stops rounding above 1 from putting a negative number under the root. For 170 and -170, r
      // is 0.985 and std about 10 degrees.
      const double r = std::clamp(std::sqrt(s_sum * s_sum + c_sum * c_sum) / n, 1e-12, 1.0);
      t.std = std::sqrt(-2.0 * std::log(r)) * kRadToDeg64;
    } else {
      t.mean = sum / n;
      double ss = 0.0;
      for (double x : samples)
        if (std::isfinite(x)) ss += (x - t.mean) * (x - t.mean);
      // Divides by n, not n - 1, so a single sample gives 0 and not a division by zero. Samples 1,
      // 2 and 3 give about 0.816.
      t.std = std::sqrt(ss / n);
    }
    // The observed minimum and maximum, taken linearly even for periodic data: 170 and -170 give
    // -170..170. Without finite samples the requested range is stored instead, and mean and std
    // keep their defaults.
    t.domain = {lo_seen, hi_seen};
  } else {
    t.domain = {lo, hi};
  }
  // Counts the whole input, non-finite samples included, so it can exceed the number behind the
  // mean.
  t.samples = samples.size();
  return t;
}

// Input distances are in angstroms: 4.7 becomes 0.47 nm. Angles and dihedrals are copied
// unchanged. Nothing marks a set as converted, so a second call would divide again.
GroupedSamples reference_distances_to_nm(const GroupedSamples& samples) {
  GroupedSamples out = samples;
  for (auto* list : {&out.constraints, &out.bonds})
    for (auto& g : *list)
      for (double& x : g.samples) x /= 10.0;
  return out;
}

// Picks one factor for a group; the first rule that applies wins: the global scaling, then the
// minimum length, then a specific length, and otherwise 1. The samples must already be in nm,
// since their mean is compared with lengths in nm. A group without finite samples has m = 0, which
// switches off the rules that divide by the mean.
double reference_length_scale(const GroupedTermSamples& group, std::size_t index,
                              std::string_view prefix, const ReferenceTransform& transform) {
  double sum = 0.0;
  std::size_t n = 0;
  for (double x : group.samples)
    if (std::isfinite(x)) sum += x, ++n;
  const double m = n > 0 ? sum / static_cast<double>(n) : 0.0;
  auto usable = [](std::optional<double> v) { return v && std::isfinite(*v) && *v > 0.0; };
  if (usable(transform.bond_scaling)) return *transform.bond_scaling;
  // Only lengthens: a mean of 0.25 with a minimum of 0.30 gives 1.2. A mean already at or above
  // the minimum falls through to the specific lengths.
  if (usable(transform.min_bond_length_nm) && m > 0.0 && *transform.min_bond_length_nm > m)
    return *transform.min_bond_length_nm / m;
  const auto& specific = transform.specific_bond_lengths_nm;
  // Keys count from one, so the first bond is looked up as "B1" and the first constraint as "C1".
  // The group label is tried only when that key is absent; an indexed entry with an unusable
  // length does not fall back to the label.
  auto it = specific.find(std::string(prefix) + std::to_string(index + 1));
  if (it == specific.end() && group.label) it = specific.find(*group.label);
  if (it != specific.end() && std::isfinite(it->second) && it->second > 0.0 && m > 0.0)
    return it->second / m;
  return 1.0;
}

// Multiplies each distance by its group's factor, so the mean reaches the wanted length and the
// spread grows by the same ratio. Angles and dihedrals are never scaled.
GroupedSamples apply_distance_scale(const GroupedSamples& samples,
                                    const ReferenceTransform& transform) {
  GroupedSamples out = samples;
  if (!transform.bond_scaling && !transform.min_bond_length_nm &&
      transform.specific_bond_lengths_nm.empty() && !transform.rg_offset_nm)
    return out;
  auto scale = [&](std::vector<GroupedTermSamples>& list, std::string_view prefix) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const double f = reference_length_scale(list[i], i, prefix, transform);
      // A factor within one double epsilon of 1 counts as no change, so rounding in the length
      // ratio does not disturb the samples.
      if (std::fabs(f - 1.0) <= 2.220446049250313e-16) continue;
      for (double& x : list[i].samples) x *= f;
    }
  };
  scale(out.constraints, "C");
  scale(out.bonds, "B");
  return out;
}

// The order matters: conversion to nm comes first because the transform's lengths are in nm, and
// binning comes last so that histogram and statistics describe the scaled distances. Groups keep
// their input order within each list.
ReferenceTargetSet build_reference_target_set(const GroupedSamples& samples,
                                              const ReferenceBinConfig& config,
                                              const ReferenceTransform& transform) {
  const GroupedSamples g = apply_distance_scale(reference_distances_to_nm(samples), transform);
  ReferenceTargetSet set;
  set.version = 1;
  set.bin_config = config;
  auto build = [](const std::vector<GroupedTermSamples>& groups, ReferenceTargetKind kind,
                  std::string_view units, bool periodic, double lo, double hi, double width) {
    std::vector<ReferenceDistributionTarget> out;
    out.reserve(groups.size());
    for (const auto& grp : groups)
      out.push_back(build_distribution_target(kind, grp.label, grp.beads, grp.members, grp.samples,
                                              units, periodic, lo, hi, width));
    return out;
  };
  set.constraints = build(g.constraints, ReferenceTargetKind::Constraint, "nm", false, 0.0,
                          config.bonded_max_range_nm, config.bond_bin_width_nm);
  set.bonds = build(g.bonds, ReferenceTargetKind::Bond, "nm", false, 0.0,
                    config.bonded_max_range_nm, config.bond_bin_width_nm);
  set.angles = build(g.angles, ReferenceTargetKind::Angle, "deg", false, 0.0, 180.0,
                     config.angle_bin_width_deg);
  // The one periodic kind, which selects the circular mean and spread. Angles stop at 180 without
  // wrapping and use the linear formulas.
  set.dihedrals = build(g.dihedrals, ReferenceTargetKind::Dihedral, "deg", true, -180.0, 180.0,
                        config.dihedral_bin_width_deg);
  return set;
}

// An unset label is written as null, which reference_target_from_value reads back as unset because
// it accepts only strings there.
JsonValue reference_target_value(const ReferenceDistributionTarget& t) {
  JsonArray members;
  members.reserve(t.members.size());
  for (const auto& m : t.members) members.push_back(u64_list(m));
  return JsonValue(JsonObject{
      {"kind", JsonValue(reference_target_kind_name(t.kind))},
      {"label", t.label ? JsonValue(*t.label) : JsonValue()},
      {"beads", u64_list(t.beads)},
      {"members", JsonValue(std::move(members))},
      {"units", JsonValue(t.units)},
      {"periodic", JsonValue(t.periodic)},
      {"mean", JsonValue(t.mean)},
      {"std", JsonValue(t.std)},
      {"samples", JsonValue(t.samples)},
      {"domain", JsonValue(JsonArray{JsonValue(t.domain[0]), JsonValue(t.domain[1])})},
      {"bin_edges", f64_list(t.bin_edges)},
      {"probabilities", f64_list(t.probabilities)},
  });
}

JsonValue reference_bin_config_value(const ReferenceBinConfig& c) {
  return JsonValue(JsonObject{{"bond_bin_width_nm", JsonValue(c.bond_bin_width_nm)},
                              {"angle_bin_width_deg", JsonValue(c.angle_bin_width_deg)},
                              {"dihedral_bin_width_deg", JsonValue(c.dihedral_bin_width_deg)},
                              {"bonded_max_range_nm", JsonValue(c.bonded_max_range_nm)}});
}

JsonValue reference_target_set_value(const ReferenceTargetSet& s) {
  // Widened to 64 bits because reference_target_set_from_value accepts the version only in that
  // integer type.
  return JsonValue(JsonObject{{"version", JsonValue(std::uint64_t{s.version})},
                              {"bin_config", reference_bin_config_value(s.bin_config)},
                              {"constraints", target_list_value(s.constraints)},
                              {"bonds", target_list_value(s.bonds)},
                              {"angles", target_list_value(s.angles)},
                              {"dihedrals", target_list_value(s.dihedrals)}});
}

JsonValue reference_target_to_json(const ReferenceDistributionTarget& t) {
  return common::json_sorted(reference_target_value(t));
}

// JsonNonFinite::Error asks the writer to fail on NaN or infinity, so callers must handle the
// error for a set holding such numbers.
std::expected<std::string, std::string> reference_target_set_to_json_pretty(
    const ReferenceTargetSet& s) {
  return common::json_record_write_pretty(kReferenceTargetSetSpec, reference_target_set_value(s),
                                          common::JsonNonFinite::Error);
}

// Lenient reader: a key that is absent or of the wrong type does not stop the read, and label,
// units, periodic and samples then keep their defaults. The kind may be a string or an object with
// exactly one key, whose key is taken as the name.
ReferenceDistributionTarget reference_target_from_value(const JsonValue& v) {
  ReferenceDistributionTarget t;
  if (const auto* k = v.find("kind")) {
    std::string_view name;
    if (const auto* s = std::get_if<std::string>(&k->storage()))
      name = *s;
    else if (const auto* o = std::get_if<JsonObject>(&k->storage()); o && o->size() == 1)
      name = (*o)[0].first;
    // A name that matches none of the four leaves the default kind in place.
    for (int i = 0; i < 4; ++i)
      if (name == reference_target_kind_name(static_cast<ReferenceTargetKind>(i)))
        t.kind = static_cast<ReferenceTargetKind>(i);
  }
  if (const auto* l = v.find("label"))
    if (const auto* s = std::get_if<std::string>(&l->storage())) t.label = *s;
  t.beads = u64_list_from(v.find("beads"));
  if (const auto* m = v.find("members"))
    if (const auto* a = std::get_if<JsonArray>(&m->storage()))
      for (const auto& e : *a) t.members.push_back(u64_list_from(&e));
  if (const auto* u = v.find("units"))
    if (const auto* s = std::get_if<std::string>(&u->storage())) t.units = *s;
  if (const auto* p = v.find("periodic"))
    if (const auto* b = std::get_if<bool>(&p->storage())) t.periodic = *b;
  t.mean = f64_from(v.find("mean"));
  t.std = f64_from(v.find("std"));
  if (const auto* s = v.find("samples"))
    if (const auto* u = std::get_if<std::uint64_t>(&s->storage())) t.samples = *u;
  const auto domain = f64_values_from(v.find("domain"));
  // Any other number of entries leaves the default domain, so a partial pair is never stored.
  if (domain.size() == 2) t.domain = {domain[0], domain[1]};
  t.bin_edges = f64_values_from(v.find("bin_edges"));
  t.probabilities = f64_values_from(v.find("probabilities"));
  return t;
}

ReferenceTargetSet reference_target_set_from_value(const JsonValue& v) {
  ReferenceTargetSet s;
  if (const auto* ver = v.find("version"))
    if (const auto* u = std::get_if<std::uint64_t>(&ver->storage()))
      s.version = static_cast<std::uint32_t>(*u);
  // Defaults survive only when the whole block is absent; once it is present all four fields are
  // assigned from f64_from, even for a missing key.
  if (const auto* c = v.find("bin_config")) {
    s.bin_config.bond_bin_width_nm = f64_from(c->find("bond_bin_width_nm"));
    s.bin_config.angle_bin_width_deg = f64_from(c->find("angle_bin_width_deg"));
    s.bin_config.dihedral_bin_width_deg = f64_from(c->find("dihedral_bin_width_deg"));
    s.bin_config.bonded_max_range_nm = f64_from(c->find("bonded_max_range_nm"));
  }
  s.constraints = target_list_from(v.find("constraints"));
  s.bonds = target_list_from(v.find("bonds"));
  s.angles = target_list_from(v.find("angles"));
  s.dihedrals = target_list_from(v.find("dihedrals"));
  return s;
}

// Errors can come only from the reading step; the conversion after it has no failure path.
std::expected<ReferenceTargetSet, std::string> reference_target_set_from_json(
    std::string_view text) {
  auto read = cg_read_reference_target_set(text);
  if (!read) return std::unexpected(read.error().message);
  return reference_target_set_from_value(*read);
}

}  // namespace kelm::cg
