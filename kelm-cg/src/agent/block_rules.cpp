// Rule sets of the agent request's blocks: polymer policy, bonded classing,
// exclusions, xTB, the reference sub-blocks, surface-area settings and
// candidate-trajectory extraction.
#include <fmt/format.h>

#include "rule_helpers.hpp"

namespace kelm::cg {

using namespace rules;

CgCheck cg_validate_polymer_policy(const JsonValue& polymer) {
  if (given_not_one_of(polymer, "role_mode", {"infer", "explicit"}))
    return fail("polymer.role_mode must be infer or explicit");
  if (given_not_one_of(polymer, "end_group_policy", {"preserve", "map_as_repeat"}))
    return fail("polymer.end_group_policy must be preserve or map_as_repeat");
  return {};
}

namespace {

std::string empty_message(std::string_view path) {
  return fmt::format("{} must not be empty", path);
}

// Label and members of each explicit class of one list.
CgCheck check_explicit_classes(const JsonValue& classing, std::string_view list_name) {
  // A list that is not found passes, and so does an empty one, since the loop then has nothing to
  // check. Positions are 0-based: a blank label in the second bond class is reported as
  // "mapping.bonded_classing.bonds[1].label must not be empty".
  const JsonArray* entries = list(classing, list_name);
  if (!entries) return {};
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const JsonValue& entry = (*entries)[i];
    const std::string path = fmt::format("mapping.bonded_classing.{}[{}]", list_name, i);
    if (missing_or_blank(entry, "label")) return fail(empty_message(path + ".label"));
    if (list_size(entry, "members") == 0) return fail(path + ".members must not be empty");
  }
  return {};
}

}  // namespace

// Checks the single-value settings first, then the explicit class lists, then the merge, rename
// and split edits, and stops at the first failure. The list checks do not look at the mode, so a
// malformed split entry is refused under "explicit" as well as under "patch". Labels are checked
// for being filled in, not compared with one another.
CgCheck cg_validate_bonded_classing(const JsonValue& classing) {
  if (!is_one_of(text(classing, "mode"), {"auto", "explicit", "patch"}))
    return fail("mapping.bonded_classing.mode must be auto, explicit, or patch");
  if (given_blank(classing, "source"))
    return fail("mapping.bonded_classing.source must not be empty");
  if (given_not_one_of(classing, "base", {"auto"}))
    return fail("mapping.bonded_classing.base must be auto");
  if (given_not_one_of(classing, "on_unclassified", {"auto", "singleton", "drop", "error"}))
    return fail("mapping.bonded_classing.on_unclassified must be auto, singleton, drop, or error");
  if (given_not_one_of(classing, "on_duplicate_member", {"error", "allow"}))
    return fail("mapping.bonded_classing.on_duplicate_member must be error or allow");

  for (std::string_view name : {"bonds", "angles", "dihedrals"})
    if (auto ok = check_explicit_classes(classing, name); !ok) return ok;
  // In a merge `from` is a list, while rename and split take a single text under the same key,
  // hence the size test here and the blank test below.
  if (const JsonArray* merges = list(classing, "merge"))
    for (std::size_t i = 0; i < merges->size(); ++i) {
      const std::string path = fmt::format("mapping.bonded_classing.merge[{}]", i);
      if (missing_or_blank((*merges)[i], "label")) return fail(empty_message(path + ".label"));
      if (list_size((*merges)[i], "from") == 0) return fail(path + ".from must not be empty");
    }
  if (const JsonArray* renames = list(classing, "rename"))
    for (std::size_t i = 0; i < renames->size(); ++i) {
      const std::string path = fmt::format("mapping.bonded_classing.rename[{}]", i);
      if (missing_or_blank((*renames)[i], "from")) return fail(empty_message(path + ".from"));
      if (missing_or_blank((*renames)[i], "to")) return fail(empty_message(path + ".to"));
    }
  if (const JsonArray* splits = list(classing, "split"))
    for (std::size_t i = 0; i < splits->size(); ++i) {
      const JsonValue& split = (*splits)[i];
      const std::string path = fmt::format("mapping.bonded_classing.split[{}]", i);
      if (missing_or_blank(split, "from")) return fail(empty_message(path + ".from"));
      // The split list itself may be missing, but a split that is present must name at least one
      // target. The null test comes first so that a missing list is not dereferenced. Paths nest
      // both positions: the first target of the third split reads
      // "mapping.bonded_classing.split[2].into[0]".
      const JsonArray* into = list(split, "into");
      if (!into || into->empty()) return fail(path + ".into must not be empty");
      for (std::size_t j = 0; j < into->size(); ++j) {
        const std::string target = fmt::format("{}.into[{}]", path, j);
        if (missing_or_blank((*into)[j], "label")) return fail(empty_message(target + ".label"));
        if (list_size((*into)[j], "members") == 0)
          return fail(target + ".members must not be empty");
      }
    }
  return {};
}

CgCheck cg_validate_exclusion_emission(const JsonValue& exclusions) {
  if (!is_one_of(text(exclusions, "mode"),
                 {"none", "nrexcl", "explicit_nhop", "explicit_all_intra"}))
    return fail(
        "output.exclusions.mode must be none, nrexcl, explicit_nhop, or explicit_all_intra");
  // Applies whatever the mode is, so an n_hops of 0 fails even with mode "none".
  if (given_zero(exclusions, "n_hops"))
    return fail("output.exclusions.n_hops must be greater than zero");
  return {};
}

// `label` is the caller's path to the block and prefixes each message, so the rules are not tied
// to one place in the request. The four numbers are tested in the listed order: with temperature_k
// and dump_fs both negative, only temperature_k is reported.
CgCheck cg_validate_xtb_request(const JsonValue& xtb, std::string_view label) {
  if (given_not_one_of(xtb, "mode", {"optimize", "optimize_and_md"}))
    return fail(fmt::format("{}.mode must be optimize or optimize_and_md", label));
  for (std::string_view key : {"temperature_k", "time_ps", "timestep_fs", "dump_fs"})
    if (given_not_finite_positive(xtb, key))
      return fail(fmt::format("{}.{} must be finite and greater than zero", label, key));
  if (given_blank(xtb, "gfn")) return fail(fmt::format("{}.gfn must not be empty", label));
  return {};
}

CgCheck cg_validate_precomputed_reference(const JsonValue& precomputed) {
  if (missing_or_blank(precomputed, "target_set"))
    return fail("reference_source.precomputed.target_set is required");
  if (given_blank(precomputed, "source_kind"))
    return fail("reference_source.precomputed.source_kind must not be empty");
  return {};
}

namespace {

// The three rules of a bonded-term source under `label`.
CgCheck check_bonded_term_source(const JsonValue& source, std::string_view label) {
  // Shared by the reference source and the candidate extraction, which differ only in the label.
  // Only the fields are looked at; the file at `path` is not opened here.
  if (!is_one_of(text(source, "kind"), {"gromacs_topology", "gromacs_itp"}))
    return fail(fmt::format("{}.kind must be gromacs_topology or gromacs_itp", label));
  if (missing_or_blank(source, "path")) return fail(fmt::format("{}.path is required", label));
  if (missing_or_blank(source, "molecule_type"))
    return fail(fmt::format("{}.molecule_type is required", label));
  return {};
}

}  // namespace

CgCheck cg_validate_bonded_term_source(const JsonValue& bonded_terms) {
  return check_bonded_term_source(bonded_terms, "reference_source.bonded_terms");
}

CgCheck cg_validate_reference_metric_source(const JsonValue& metric) {
  if (!is_one_of(text(metric, "kind"), {"json"}))
    return fail("reference_source.metrics.kind must be json");
  if (missing_or_blank(metric, "path")) return fail("reference_source.metrics.path is required");
  return {};
}

CgCheck cg_validate_reference_transform(const JsonValue& transform) {
  constexpr std::string_view kLabel = "reference_source.transform";
  for (std::string_view key : {"bond_scaling", "min_bond_length_nm"})
    if (given_not_finite_positive(transform, key))
      return fail(fmt::format("{}.{} must be finite and greater than zero", kLabel, key));
  // Within an entry the key is tested before the value. A value that is not a number leaves `v`
  // empty and fails with the same message as 0 or a negative length.
  for (const common::JsonMember* entry : sorted_entries(transform, "specific_bond_lengths_nm")) {
    if (blank(entry->first))
      return fail(fmt::format("{}.specific_bond_lengths_nm keys must not be empty", kLabel));
    auto v = number_of(entry->second);
    if (!v || !finite_positive(*v))
      return fail(fmt::format(
          "{}.specific_bond_lengths_nm values must be finite and greater than zero", kLabel));
  }
  // The offset may be zero or negative, so only infinities and NaN are refused, unlike the lengths
  // above.
  if (auto v = number(transform, "rg_offset_nm"); v && !std::isfinite(*v))
    return fail(fmt::format("{}.rg_offset_nm must be finite", kLabel));
  return {};
}

CgCheck cg_validate_sasa_request(const JsonValue& sasa, std::string_view label) {
  // Zero is a legal probe radius, whereas the fallback radius and the listed radii below must be
  // above zero.
  if (auto v = number(sasa, "probe_radius_nm"); v && !finite_non_negative(*v))
    return fail(fmt::format("{}.probe_radius_nm must be finite and non-negative", label));
  if (auto n = count(sasa, "n_sphere_points"); n && *n < 8)
    return fail(fmt::format("{}.n_sphere_points must be at least 8", label));
  if (given_not_finite_positive(sasa, "fallback_radius_nm"))
    return fail(fmt::format("{}.fallback_radius_nm must be finite and greater than zero", label));
  // A missing list is accepted but an empty one is not. Entries are reported by 0-based position,
  // so [0.2, 0] fails at "radii_nm[1]".
  if (const JsonArray* radii = list(sasa, "radii_nm")) {
    if (radii->empty()) return fail(fmt::format("{}.radii_nm must not be empty", label));
    for (std::size_t i = 0; i < radii->size(); ++i) {
      auto v = number_of((*radii)[i]);
      if (!v || !finite_positive(*v))
        return fail(fmt::format("{}.radii_nm[{}] must be finite and greater than zero", label, i));
    }
  }
  return {};
}

// The stages depend on each other: the bead names fix bead_count, the atom groups are matched
// against it, and the connection indices are then bounded by it. Keep that order when adding
// rules.
CgCheck cg_validate_candidate_extraction(const JsonValue& extraction, std::string_view label) {
  const JsonValue* mapping = member(extraction, "mapping");
  // An empty object takes the place of a missing mapping, so the lookups need no null branch;
  // bead_count is then 0 and the bead_names message is returned.
  static const JsonValue kEmpty{JsonObject{}};
  if (!mapping) mapping = &kEmpty;
  const JsonArray* names = list(*mapping, "bead_names");
  const JsonArray* atoms = list(*mapping, "atom_indices");
  const std::size_t bead_count = names ? names->size() : 0;
  if (bead_count == 0) return fail(fmt::format("{}.mapping.bead_names must not be empty", label));
  // Passing this line also proves that `atoms` is not null: a missing list counts as 0, which
  // cannot equal a bead_count already known to be above 0. The loops below rely on this when they
  // index both lists up to bead_count.
  if ((atoms ? atoms->size() : 0) != bead_count)
    return fail(
        fmt::format("{}.mapping.atom_indices length must match mapping.bead_names length", label));
  for (std::size_t i = 0; i < bead_count; ++i) {
    const auto* name = std::get_if<std::string>(&(*names)[i].storage());
    if (!name || blank(*name))
      return fail(fmt::format("{}.mapping.bead_names[{}] must not be empty", label, i));
  }
  for (std::size_t i = 0; i < bead_count; ++i) {
    const auto* group = std::get_if<JsonArray>(&(*atoms)[i].storage());
    if (!group || group->empty())
      return fail(fmt::format("{}.mapping.atom_indices[{}] must not be empty", label, i));
  }
  const JsonArray* connections = list(extraction, "connections");
  if (connections)
    for (const JsonValue& pair : *connections) {
      const auto* ends = std::get_if<JsonArray>(&pair.storage());
      // Both ends must be stored as unsigned integers and be 0-based bead positions: with 3 beads,
      // [0, 2] passes and [1, 3] fails. `valid` starts false when the entry is not a two-element
      // array, and the loop condition then keeps `ends` from being dereferenced.
      bool valid = ends && ends->size() == 2;
      for (std::size_t k = 0; valid && k < 2; ++k) {
        const auto* index = std::get_if<std::uint64_t>(&(*ends)[k].storage());
        valid = index && *index < bead_count;
      }
      if (!valid)
        return fail(fmt::format("{}.connections entries must reference valid bead indices", label));
    }
  const JsonValue* bonded_terms = member(extraction, "bonded_terms");
  // An empty connections list counts as none, yet is accepted when bonded_terms is present. Both
  // may be given together, and bonded_terms must then pass its own rules as well.
  if ((!connections || connections->empty()) && !bonded_terms)
    return fail(
        fmt::format("{} requires connections or bonded_terms for target extraction", label));
  if (bonded_terms)
    if (auto ok = check_bonded_term_source(*bonded_terms, fmt::format("{}.bonded_terms", label));
        !ok)
      return ok;
  if (given_blank(extraction, "mapped_trajectory_name"))
    return fail(fmt::format("{}.mapped_trajectory_name must not be empty", label));
  for (std::string_view key : {"format", "topology", "topology_format", "target_selection"})
    if (given_blank(extraction, key))
      return fail(fmt::format("{}.{} must not be empty", label, key));
  for (std::string_view key : {"stride", "chunk_frames"})
    if (given_zero(extraction, key))
      return fail(fmt::format("{}.{} must be greater than zero", label, key));
  if (given_not_finite_positive(extraction, "length_scale"))
    return fail(fmt::format("{}.length_scale must be finite and positive", label));
  auto start = count(extraction, "start");
  auto stop = count(extraction, "stop");
  // Compared only when both bounds are given. Equal bounds fail: 10 and 10 is refused, 10 and 11
  // passes.
  if (start && stop && !(*start < *stop))
    return fail(fmt::format("{}.start must be less than stop", label));
  // As the last rule, its result is that of the whole function. The label grows by one level, so
  // under label "x" a message begins "x.sasa.n_sphere_points".
  if (const JsonValue* sasa = member(extraction, "sasa"))
    return cg_validate_sasa_request(*sasa, fmt::format("{}.sasa", label));
  return {};
}

}  // namespace kelm::cg
