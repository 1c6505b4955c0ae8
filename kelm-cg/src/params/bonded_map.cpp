/*
 * Builds the JSON document that ties each bonded term of a coarse-grained model to its numeric
 * values and to the names of the parameters behind them. There are two layouts: one entry per
 * bond, angle or dihedral taken from statistics, or one entry per class of equivalent terms taken
 * from reference targets. The provenance function sits on top: it picks the layout, derives
 * targets from the source mapping when it has only term groups, and then adds mapping details to
 * the finished document. Two converters translate between term groups and reference targets, one
 * in each direction.
 */
#include "kelm/cg/params/bonded_map.hpp"

#include <algorithm>
#include <cmath>

#include "kelm/cg/fit/bounds.hpp"
#include "kelm/cg/source/mapping_result.hpp"
#include "kelm/common/json_record.hpp"

namespace kelm::cg {

using common::JsonArray;
using common::JsonObject;
using common::JsonValue;

namespace {

// JSON has no spelling for NaN or infinity, so a non-finite value becomes null and the document
// stays parseable.
JsonValue number(double v) { return std::isfinite(v) ? JsonValue(v) : JsonValue(nullptr); }

// The offset is added to the written copy only, so beads 0, 1, 2 with offset 1 come out as 1, 2, 3
// while the caller's ids stay zero-based.
template <class Ints>
JsonValue index_list(const Ints& ids, std::uint64_t offset = 0) {
  JsonArray a;
  a.reserve(ids.size());
  for (const auto i : ids) a.emplace_back(static_cast<std::uint64_t>(i + offset));
  return a;
}

// A key that is absent and a key that holds a non-string give the same null, so a reader of the
// map cannot tell the two apart.
JsonValue string_or_null(const JsonValue& request, std::string_view key) {
  const auto* v = request.find(key);
  return v && v->is_string() ? *v : JsonValue(nullptr);
}

JsonValue units_table() {
  return JsonObject{
      {"angle", "degree"},   {"angle_force", "kJ mol^-1 rad^-2"}, {"bond_force", "kJ mol^-1 nm^-2"},
      {"bond_length", "nm"}, {"dihedral_force", "kJ mol^-1"},     {"dihedral_phase", "degree"}};
}

// Writes the fields shared by both layouts. Nothing in the request is mandatory here: missing or
// wrongly typed entries fall back to null or, for the mapping mode, to the default text.
void header(JsonObject& doc, const JsonValue& request) {
  const auto name = string_or_null(request, "name");
  const auto* name_text = std::get_if<std::string>(&name.storage());
  std::string mode = "small_molecule_auto";
  // The default mode survives unless mapping is an object and its mode is a string; any other
  // shape is ignored without an error.
  if (const auto* mapping = request.find("mapping"); mapping && mapping->is_object())
    if (const auto* m = mapping->find("mode"); m && m->is_string())
      mode = std::get<std::string>(m->storage());
  const auto* source = request.find("source");
  doc.emplace_back("schema_version", "kelm-cg.bonded-parameter-map.v1");
  doc.emplace_back("name", name);
  doc.emplace_back("smiles", string_or_null(request, "smiles"));
  doc.emplace_back("repeat_smiles", string_or_null(request, "repeat_smiles"));
  doc.emplace_back("source", source ? common::json_sorted(*source) : JsonValue(nullptr));
  doc.emplace_back("mapping_mode", mode);
  // A request named "abc" gives "abc_martini.itp"; without a string name the result is just
  // "_martini.itp".
  doc.emplace_back("itp", (name_text ? *name_text : std::string()) + "_martini.itp");
}

JsonValue optional_text(const std::optional<std::string>& s) {
  return s ? JsonValue(*s) : JsonValue(nullptr);
}

// Counts single terms, not classes: two classes with 3 and 5 members give 8, where the list size
// gives 2.
std::size_t instance_count(const std::vector<ReferenceDistributionTarget>& list) {
  std::size_t n = 0;
  for (const auto& t : list) n += t.members.size();
  return n;
}

}  // namespace

// The bond list drives the output, not the statistics, so every bond gets an entry in input order.
// A bond that was never sampled still appears, with source_stat set to null.
JsonArray map_bond_entry(std::span<const BeadPair> bonds, std::span<const BondStatistic> stats,
                         FittedValues fitted) {
  JsonArray out;
  out.reserve(bonds.size());
  for (const auto& [a, b] : bonds) {
    const auto p = cg_bond_parameters(a, b, stats, fitted);
    // For bonds, angles and dihedrals alike, index 0 names the equilibrium value and index 1 the
    // force.
    const auto names = cg_bond_stat_parameter_names(a, b);
    // The search expects statistics stored with the smaller bead first. A bond given as (4, 1)
    // therefore looks for (1, 4), while the entry itself still lists the beads as 4, 1.
    const auto i = std::min(a, b), j = std::max(a, b);
    const auto it = std::find_if(stats.begin(), stats.end(), [&](const BondStatistic& s) {
      return s.bead_i == i && s.bead_j == j;
    });
    out.push_back(common::json_sorted(JsonObject{
        {"beads_zero_based", JsonArray{a, b}},
        {"itp_atoms_one_based", JsonArray{a + 1, b + 1}},
        {"itp_section", "bonds"},
        {"itp_values",
         JsonObject{{"force", number(p.force)}, {"funct", 1u}, {"length_nm", number(p.value)}}},
        {"parameter_names", JsonObject{{"force", names[1]}, {"length_angstrom", names[0]}}},
        {"source_stat", it != stats.end() ? bond_stat_to_json(*it) : JsonValue(nullptr)},
    }));
  }
  return out;
}

// Unlike bonds, angles are listed from the statistics alone, so an angle without a statistic has
// no entry and source_stat is always filled.
JsonArray map_angle_entry(std::span<const AngleStatistic> stats, FittedValues fitted) {
  JsonArray out;
  out.reserve(stats.size());
  for (const auto& s : stats) {
    const auto p = cg_angle_parameters(s, fitted);
    const auto names = cg_angle_stat_parameter_names(s);
    // Collecting the ids in one array lets the same list be written twice, zero-based for the
    // model and one-based for the topology file.
    const std::array<std::uint64_t, 3> beads{s.bead_i, s.bead_j, s.bead_k};
    out.push_back(common::json_sorted(JsonObject{
        {"beads_zero_based", index_list(beads)},
        {"itp_atoms_one_based", index_list(beads, 1)},
        {"itp_section", "angles"},
        {"itp_values",
         JsonObject{{"angle_deg", number(p.value)}, {"force", number(p.force)}, {"funct", 2u}}},
        {"parameter_names", JsonObject{{"angle_deg", names[0]}, {"force", names[1]}}},
        {"source_stat", angle_stat_to_json(s)},
    }));
  }
  return out;
}

// Works like the angle version, but the value passes through cg_dihedral_itp_phase first, because
// the topology line carries a phase and not the reference dihedral. The dihedral lines in the itp
// writer use the same conversion, which keeps map and file in agreement.
JsonArray map_dihedral_entry(std::span<const DihedralStatistic> stats, FittedValues fitted) {
  JsonArray out;
  out.reserve(stats.size());
  for (const auto& s : stats) {
    const auto p = cg_dihedral_parameters(s, fitted);
    const auto names = cg_dihedral_stat_parameter_names(s);
    const std::array<std::uint64_t, 4> beads{s.bead_i, s.bead_j, s.bead_k, s.bead_l};
    out.push_back(common::json_sorted(JsonObject{
        {"beads_zero_based", index_list(beads)},
        {"itp_atoms_one_based", index_list(beads, 1)},
        {"itp_section", "dihedrals"},
        {"itp_values", JsonObject{{"force", number(p.force)},
                                  {"funct", 1u},
                                  {"multiplicity", 1u},
                                  {"phase_deg", number(cg_dihedral_itp_phase(p.value))}}},
        {"parameter_names", JsonObject{{"force", names[1]}, {"phase_deg", names[0]}}},
        {"source_stat", dihedral_stat_to_json(s)},
    }));
  }
  return out;
}

namespace {

// Common shape of a class entry. The values and names are stated once for the class, and the
// member list tells which beads share them. Members stay zero-based and are written at whatever
// length they have; there is no one-based copy as in the per-term layout.
JsonValue class_entry(const ReferenceDistributionTarget& t, std::string_view section,
                      JsonObject names, JsonObject values) {
  JsonArray members;
  members.reserve(t.members.size());
  for (const auto& m : t.members) members.push_back(index_list(m));
  return common::json_sorted(JsonObject{
      {"class_label", optional_text(t.label)},
      {"itp_section", section},
      {"itp_values", std::move(values)},
      {"members_zero_based", std::move(members)},
      {"parameter_names", std::move(names)},
      {"source_target", reference_target_to_json(t)},
  });
}

JsonValue force_name_or_null(const ReferenceDistributionTarget& t) {
  const auto f = cg_force_parameter_name(t);
  return f ? JsonValue(*f) : JsonValue(nullptr);
}

}  // namespace

// Serves bonds and constraints alike; the flag changes only the section name. A constraint entry
// therefore still carries a force number, although the topology writer prints none for
// constraints.
JsonValue bonded_map_bonds_json(const ReferenceDistributionTarget& t, FittedValues fitted,
                                bool constraints) {
  const auto p = cg_target_parameters(t, fitted);
  JsonObject names;
  // A target without a force parameter leaves the key out here, whereas angle and dihedral entries
  // keep the key with a null value. Readers have to accept both forms.
  if (const auto f = cg_force_parameter_name(t)) names.emplace_back("force", *f);
  // The key under which the length name is stored depends on the target's units, while the number
  // below is converted to nm whatever those units are.
  names.emplace_back(cg_length_parameter_key(t.units), cg_value_parameter_name(t));
  return class_entry(t, constraints ? "constraints" : "bonds", std::move(names),
                     JsonObject{{"force", number(p.force)},
                                {"funct", 1u},
                                {"length_nm", number(cg_length_to_nm(t.units, p.value))}});
}

JsonValue bonded_map_angles_json(const ReferenceDistributionTarget& t, FittedValues fitted) {
  const auto p = cg_target_parameters(t, fitted);
  return class_entry(
      t, "angles",
      JsonObject{{"angle_deg", cg_value_parameter_name(t)}, {"force", force_name_or_null(t)}},
      JsonObject{{"angle_deg", number(p.value)}, {"force", number(p.force)}, {"funct", 2u}});
}

JsonValue bonded_map_dihedrals_json(const ReferenceDistributionTarget& t, FittedValues fitted) {
  const auto p = cg_target_parameters(t, fitted);
  return class_entry(
      t, "dihedrals",
      JsonObject{{"force", force_name_or_null(t)}, {"phase_deg", cg_value_parameter_name(t)}},
      JsonObject{{"force", number(p.force)},
                 {"funct", 1u},
                 {"multiplicity", 1u},
                 {"phase_deg", number(cg_dihedral_itp_phase(p.value))}});
}

// Class layout of the map. Entries follow the order of the targets in the set, so an entry can be
// matched to its target by position.
JsonValue cg_bonded_parameter_map_terms(const JsonValue& request, std::uint64_t bead_count,
                                        const ReferenceTargetSet& set, FittedValues fitted) {
  JsonObject doc;
  header(doc, request);
  // Applies one counting function to the four lists, so class counts and instance counts have the
  // same keys.
  const auto counts = [&](auto f) {
    return JsonObject{{"angles", f(set.angles)},
                      {"bonds", f(set.bonds)},
                      {"constraints", f(set.constraints)},
                      {"dihedrals", f(set.dihedrals)}};
  };
  doc.emplace_back("bonded_parameter_classing",
                   JsonObject{{"class_counts", counts([](const auto& l) {
                                 // The braces reject a narrowing conversion at compile time, where
                                 // a cast would let it through.
                                 return JsonValue(std::uint64_t{l.size()});
                               })},
                              {"class_source", "reference_targets"},
                              {"enabled", true},
                              {"raw_instance_counts", counts([](const auto& l) {
                                 return JsonValue(std::uint64_t{instance_count(l)});
                               })}});
  doc.emplace_back("units", units_table());
  JsonArray constraints, bonds, angles, dihedrals;
  for (const auto& t : set.constraints)
    constraints.push_back(bonded_map_bonds_json(t, fitted, true));
  for (const auto& t : set.bonds) bonds.push_back(bonded_map_bonds_json(t, fitted, false));
  for (const auto& t : set.angles) angles.push_back(bonded_map_angles_json(t, fitted));
  for (const auto& t : set.dihedrals) dihedrals.push_back(bonded_map_dihedrals_json(t, fitted));
  doc.emplace_back("constraints", std::move(constraints));
  doc.emplace_back("bonds", std::move(bonds));
  doc.emplace_back("angles", std::move(angles));
  doc.emplace_back("dihedrals", std::move(dihedrals));
  doc.emplace_back("bead_count", bead_count);
  return common::json_sorted(JsonValue(std::move(doc)));
}

// Chooses the layout. When targets are given, connections and stats are not read at all. The
// per-term layout has no constraints section and no classing summary, and bead_count is written by
// the class layout only.
JsonValue cg_bonded_parameter_map(const JsonValue& request, std::uint64_t bead_count,
                                  std::span<const BeadPair> connections,
                                  const BondedReferenceStats& stats,
                                  const ReferenceTargetSet* targets, FittedValues fitted) {
  if (targets) return cg_bonded_parameter_map_terms(request, bead_count, *targets, fitted);
  JsonObject doc;
  header(doc, request);
  doc.emplace_back("units", units_table());
  doc.emplace_back("bonds", map_bond_entry(connections, stats.bonds, fitted));
  doc.emplace_back("angles", map_angle_entry(stats.angles, fitted));
  doc.emplace_back("dihedrals", map_dihedral_entry(stats.dihedrals, fitted));
  return common::json_sorted(JsonValue(std::move(doc)));
}

// Turns one group of equivalent terms into a distribution target by measuring each member on the
// mapped source model. Lengths use nm over a range starting at 0, angles 0 to 180 degrees,
// dihedrals -180 to 180 degrees.
ReferenceDistributionTarget cg_source_term_target(
    ReferenceTargetKind kind, std::optional<std::string> label,
    const std::vector<std::vector<std::uint64_t>>& members, const CgMappingResult& model,
    const ReferenceBinConfig& config) {
  std::vector<double> samples;
  samples.reserve(members.size());
  for (const auto& m : members)
    if (const auto s = cg_source_bead_term_sample(kind, m, model)) samples.push_back(*s);
  // The first member stands for the whole class; an empty group gives an empty bead list instead
  // of reading front() of an empty vector.
  std::vector<std::uint64_t> beads =
      members.empty() ? std::vector<std::uint64_t>{} : members.front();
  switch (kind) {
    case ReferenceTargetKind::Constraint:
    case ReferenceTargetKind::Bond:
      return build_distribution_target(kind, std::move(label), std::move(beads), members, samples,
                                       "nm", false, 0.0, config.bonded_max_range_nm,
                                       config.bond_bin_width_nm);
    case ReferenceTargetKind::Angle:
      return build_distribution_target(kind, std::move(label), std::move(beads), members, samples,
                                       "deg", false, 0.0, 180.0, config.angle_bin_width_deg);
    case ReferenceTargetKind::Dihedral:
      // Dihedrals leave the switch and use the final return, which also gives the function a
      // result on every path.
      break;
  }
  return build_distribution_target(kind, std::move(label), std::move(beads), members, samples,
                                   "deg", true, -180.0, 180.0, config.dihedral_bin_width_deg);
}

// Runs every group of the four kinds through cg_source_term_target, keeping group order. The bin
// widths and the bond range come from the new set's own default bin_config, so the returned set
// describes the bins it was built with.
ReferenceTargetSet cg_source_reference_targets(const CgMappingResult& model,
                                               const BondedTermGroups& terms) {
  ReferenceTargetSet set;
  const auto convert = [&](ReferenceTargetKind kind, const std::vector<BondedTermGroup>& groups,
                           std::vector<ReferenceDistributionTarget>& out) {
    for (const auto& g : groups) {
      std::vector<std::vector<std::uint64_t>> members;
      members.reserve(g.members.size());
      for (const auto& m : g.members) members.emplace_back(m.begin(), m.end());
      std::optional<std::string> label;
      // An unnamed group becomes a target with no label; default_extraction_terms turns that back
      // into an empty name.
      if (!g.name.empty()) label = g.name;
      out.push_back(cg_source_term_target(kind, std::move(label), members, model, set.bin_config));
    }
  };
  convert(ReferenceTargetKind::Constraint, terms.constraint_groups, set.constraints);
  convert(ReferenceTargetKind::Bond, terms.bond_groups, set.bonds);
  convert(ReferenceTargetKind::Angle, terms.angle_groups, set.angles);
  convert(ReferenceTargetKind::Dihedral, terms.dihedral_groups, set.dihedrals);
  return set;
}

// Reverse direction: reference targets become term groups for extraction. The width is the number
// of beads a term of that kind needs.
BondedTermGroups default_extraction_terms(const ReferenceTargetSet& set) {
  BondedTermGroups out;
  const auto convert = [](const std::vector<ReferenceDistributionTarget>& targets,
                          std::size_t width, std::vector<BondedTermGroup>& groups) {
    for (const auto& t : targets) {
      BondedTermGroup g;
      g.name = t.label.value_or(std::string());
      for (const auto& m : t.members)
        if (m.size() >= width)
          g.members.emplace_back(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(width));
      // The group is added even when all its members were dropped, so group positions keep
      // matching target positions.
      groups.push_back(std::move(g));
    }
  };
  convert(set.constraints, 2, out.constraint_groups);
  convert(set.bonds, 2, out.bond_groups);
  convert(set.angles, 3, out.angle_groups);
  convert(set.dihedrals, 4, out.dihedral_groups);
  return out;
}

// Parameter sources have a fixed priority: explicit targets first, then targets derived from the
// term groups, then plain statistics. Terms are ignored whenever targets are present.
JsonValue cg_bonded_parameter_provenance(const JsonValue& request, const CgMappingResult& model,
                                         const BondedTermGroups* terms,
                                         const BondedReferenceStats& stats,
                                         const ReferenceTargetSet* targets, FittedValues fitted) {
  // Declared at function level because chosen may point into it and is read by the map call below.
  std::optional<ReferenceTargetSet> derived;
  if (!targets && terms) derived = cg_source_reference_targets(model, *terms);
  const auto* chosen = targets ? targets : derived ? &*derived : nullptr;
  auto doc = cg_bonded_parameter_map(request, model.beads.size(), model.mapping.connections, stats,
                                     chosen, fitted);
  // A reference, so the edits below change doc itself. The get relies on cg_bonded_parameter_map
  // returning an object; with any other kind it would throw.
  auto& object = std::get<JsonObject>(doc.storage());
  // Only derived targets need the summary corrected, since the class layout labels its source as
  // reference_targets by default.
  if (derived)
    for (auto& [key, value] : object)
      if (key == "bonded_parameter_classing" && value.is_object()) {
        auto& summary = std::get<JsonObject>(value.storage());
        for (auto& [k, v] : summary)
          if (k == "class_source") v = "source_mapping.bonded_terms";
        // This append grows the nested summary, after its own loop has ended. The outer object
        // must not grow until the outer loop is done, because growing it could invalidate the
        // iterators in use.
        summary.emplace_back("reference_distribution_available", false);
      }
  object.emplace_back("source_mapping_templates", model.mapping_template);
  object.emplace_back("mapping_provenance", model.provenance);
  // Sorted again because the keys added above were appended after the map had been sorted.
  return common::json_sorted(doc);
}

}  // namespace kelm::cg
