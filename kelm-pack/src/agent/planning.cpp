// Build planning: totals, box, structure entries per morphology, charges,
// salt, counter-ions, water, the packing configuration and the planning record.

#include "kelm/pack/planning.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "kelm/pack/agent.hpp"
#include "kelm/pack/handoff.hpp"
#include "kelm/pack/json_values.hpp"
#include "sylo/core/constraints.hpp"
#include "values.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::pack::agent {

using namespace kelm::common;

namespace {

// Turns a parsed request and its resolved components into one build plan: box, structure entries,
// ion and water counts, packing configuration, warnings and a JSON planning record. PlanRequest
// reads the JSON once, pack_plan_components runs the stages in order, and pack_plan_outcome copies
// the results into the form the reports use. The stages depend on each other: alignment and totals
// feed the box, the box feeds placement and salt, and water comes after the ions because it may
// depend on their counts. Failures travel back as PackResult errors, and the first one ends the
// planning.
std::optional<float> opt_f32_of(const JsonValue* v) {
  if (auto d = opt_number_of(v)) return static_cast<float>(*d);
  return std::nullopt;
}

// JSON has no NaN or infinity, so a non-finite number becomes null.
JsonValue f32_value(float f) {
  return std::isfinite(f) ? JsonValue(static_cast<double>(f)) : JsonValue();
}
JsonValue opt_f32_value(const std::optional<float>& f) { return f ? f32_value(*f) : JsonValue(); }

JsonValue text_list(const std::vector<std::string>& v) {
  JsonArray a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

JsonValue sorted(std::map<std::string, JsonValue> members) {
  return pack_json_object_copy(members);
}

// Bounds of a point set; a NaN coordinate never replaces a bound.
void bounds(const std::vector<Vec3>& points, Vec3& lo, Vec3& hi) {
  // Starting from inverted extremes lets the first finite point set both bounds. An empty set
  // leaves them inverted, so callers either refuse it beforehand or put a floor under hi - lo.
  lo = {FLT_MAX, FLT_MAX, FLT_MAX};
  hi = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
  for (const auto& p : points)
    for (int a = 0; a < 3; ++a) {
      if (p[a] < lo[a]) lo[a] = p[a];
      if (p[a] > hi[a]) hi[a] = p[a];
    }
}

float largest(const Vec3& v) { return std::fmax(std::fmax(v[0], v[1]), v[2]); }

// Saturating conversion of a rounded non-negative double to a count.
std::uint64_t to_count(double v) {
  // The negated test sends NaN to 0 along with zero and negative values.
  if (!(v > 0.0)) return 0;
  // The constant is 2 to the power 64, the first double that does not fit; casting it or anything
  // larger would be undefined behaviour.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Chains of their own for the solvent and the ions, so that neither joins
// a solute's chain: W and I, or where a solute holds one of them, the first
// letter (A to Z, then a to z and 0 to 9) that no solute and neither of the
// two holds.
struct SolventChains {
  std::string solvent, ions;
};
SolventChains solvent_chains(const std::vector<ResolvedComponent>& components) {
  std::set<char32_t> taken;
  // Chain letters are gathered from all components before either pick, so a later component's
  // chain is respected as well.
  for (const auto& c : components) taken.insert(c.structure.chains.begin(), c.structure.chains.end());
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  auto pick = [&](char preferred) {
    char c = preferred;
    if (taken.count(static_cast<char32_t>(c))) {
      auto free = std::find_if(kLetters.begin(), kLetters.end(),
                               [&](char l) { return !taken.count(static_cast<char32_t>(l)); });
      // With all 62 letters in use the preferred one is shared rather than the plan refused.
      c = free == kLetters.end() ? preferred : *free;
    }
    taken.insert(static_cast<char32_t>(c));
    return std::string(1, c);
  };
  SolventChains out;
  out.solvent = pick('W');
  out.ions = pick('I');
  return out;
}

// The common starting point for component entries: all copies in one entry, centred and free to
// rotate. Callers override what their mode needs, so a new default here reaches all three
// morphology modes.
StructureSpec base_entry(const ResolvedComponent& c) {
  StructureSpec s;
  s.path = c.path;
  s.count = c.count;
  s.name = c.name;
  s.topology = c.topology;
  s.connect = true;
  s.rotate = true;
  s.center = true;
  return s;
}

// Splits one copy off so that it can carry its own constraint or rotation. The index k starts at 0
// and the name at 1: a component "peg" with count 3 gives peg_1, peg_2 and peg_3.
StructureSpec instance_entry(const ResolvedComponent& c, std::uint64_t k) {
  StructureSpec s = base_entry(c);
  s.count = 1;
  s.name = fmt::format("{}_{}", c.name, k + 1);
  return s;
}

// The quaternion product r times q, stored as x, y, z, w. It applies q first and r second; the
// operands cannot be swapped, as rotations do not commute.
Quat hamilton(const Quat& r, const Quat& q) {
  return {r[3] * q[0] + r[0] * q[3] + r[1] * q[2] - r[2] * q[1],
          r[3] * q[1] - r[0] * q[2] + r[1] * q[3] + r[2] * q[0],
          r[3] * q[2] + r[0] * q[1] - r[1] * q[0] + r[2] * q[3],
          r[3] * q[3] - r[0] * q[0] - r[1] * q[1] - r[2] * q[2]};
}

// The empty result does not reach a finished plan, because pack_component_entries refuses other
// modes and an empty component list is refused later.
std::string_view orientation_policy(std::string_view mode) {
  if (mode == "single_chain_solution") return "single_component_centered";
  if (mode == "amorphous_bulk") return "random_orientation";
  if (mode == "backbone_aligned_bulk") return "principal_axis_aligned.azimuth_staggered";
  return "";
}

// The same count that pack_morphology_policy makes for its hints; the two must stay equal for the
// planning record and the hints to agree.
std::uint64_t distinct_architectures(const TopologyCohortCounts& c) {
  return std::uint64_t(c.linear_instances != 0) + std::uint64_t(c.branched_instances != 0) +
         std::uint64_t(c.cyclic_instances != 0) + std::uint64_t(c.branched_cyclic_instances != 0);
}

JsonValue charge_record(const ResolvedComponent& c) {
  std::optional<float> total;
  // An unknown charge leaves the total empty, which is written as null and so stays distinct from
  // a true zero. A charge of -2 with 10 copies gives -20.
  if (c.per_instance_net_charge_e)
    total = *c.per_instance_net_charge_e * static_cast<float>(c.count);
  return JsonValue(JsonObject{
      {"name", JsonValue(c.name)},
      {"count", JsonValue(c.count)},
      {"source_kind", JsonValue(c.source_kind)},
      {"charge_manifest", opt_text_value(c.charge_manifest)},
      {"topology", opt_text_value(c.topology)},
      {"per_instance_net_charge_e", opt_f32_value(c.per_instance_net_charge_e)},
      {"total_component_charge_e", opt_f32_value(total)},
      {"charge_source", opt_text_value(c.charge_source)},
      {"charge_source_kinds", text_list(c.charge_source_kinds)},
  });
}

// A present, non-null flag as given; true otherwise.
JsonValue given_or_true(const std::optional<JsonValue>& flag) {
  // A value that is present but not a boolean passes through unchanged into the record.
  return flag && !flag->is_null() ? *flag : JsonValue(true);
}

// Value form of a record of a manifest table (keys sorted, floats widened).
JsonValue table_value(const JsonRecordSpec& spec, const JsonValue& record) {
  // A record that cannot be converted by its table is still reported, as a sorted copy, instead of
  // failing the plan.
  auto v = json_record_to_value(spec, record, JsonNonFinite::Null);
  return v ? *v : json_sorted(record);
}

}  // namespace

// Request ------------------------------------------------------------------------

PlanRequest::PlanRequest(const JsonValue& whole) : request(whole) {
  // Tells an absent key from one set to null: the first gives no value, the second a JSON null.
  // given_or_true later treats both as true.
  auto given = [](const JsonValue& v, std::string_view key) -> std::optional<JsonValue> {
    if (const JsonValue* m = v.find(key)) return *m;
    return std::nullopt;
  };
  if (const JsonValue* id = whole.find("run_id")) run_id = *id;
  // Stands in for a missing environment. The reference below may bind to it, so it has to live to
  // the end of the constructor and nothing may keep a pointer to it.
  const JsonValue empty{JsonObject{}};
  const JsonValue* env = member(&whole, "environment");
  const JsonValue& environment = env ? *env : empty;
  box = BoxRequest(environment);
  if (const JsonValue* i = member(&environment, "ions")) ions = *i;
  if (const JsonValue* o = member(&whole, "outputs")) outputs = *o;

  morphology = given(environment, "morphology");
  const JsonValue* morph = member(&environment, "morphology");
  if (morphology)
    if (const JsonValue* m = morphology->find("mode")) morphology_mode_value = *m;
  alignment_axis = opt_text_of(member(morph, "alignment_axis"));

  // Kept as raw JSON; pack_plan_components parses it, where a bad size can be returned as an
  // error, which a constructor cannot do.
  if (const JsonValue* size = member(member(&environment, "box"), "size_angstrom"))
    box_size = *size;

  const JsonValue* solvent = member(&environment, "solvent");
  // The raw value goes to the planning record as the user wrote it, while the text form read next
  // selects the water template.
  if (const JsonValue* m = member(solvent, "model")) solvent_model = *m;
  solvent_model_name = opt_text_of(member(solvent, "model"));

  neutralize = pack_neutralize_enabled(ions);
  const JsonValue* n = member(&ions, "neutralize");
  // The neutralize setting may be an object as well as a plain value; the object form is the one
  // that can name the ion to use.
  if (n && n->is_object()) neutralize_with = opt_text_of(member(n, "with"));
  cation = opt_text_of(member(&ions, "cation"));
  anion = opt_text_of(member(&ions, "anion"));

  write_conect = given(outputs, "write_conect");
  preserve_topology_graph = given(outputs, "preserve_topology_graph");
  coordinates_path = text_of(member(&outputs, "coordinates"));
  manifest_path = text_of(member(&outputs, "manifest"));
  // Both derived paths read outputs, so that member must have been filled from the request before
  // this point.
  output_format = pack_output_format(outputs);
  md_package_path = pack_md_ready_manifest_path(outputs);
}

// Totals -----------------------------------------------------------------------

PackResult<ComponentTotals> pack_component_totals(
    const std::vector<ResolvedComponent>& components) {
  ComponentTotals t;
  t.total_chains = 0;
  bool overflow = false;
  // Adds n times per to a total and remembers any overflow. Once the flag is set, later calls skip
  // the arithmetic; the totals may then hold wrapped values, which is harmless because the caller
  // discards them on error.
  auto add = [&](std::uint64_t& acc, std::uint64_t n, std::uint64_t per) {
    std::uint64_t p = 0;
    overflow =
        overflow || __builtin_mul_overflow(n, per, &p) || __builtin_add_overflow(acc, p, &acc);
  };
  for (const auto& c : components) {
    t.total_mass_amu += static_cast<double>(c.count) * c.structure.total_mass_amu;
    add(t.total_atoms, c.count, c.structure.atom_count);
    add(t.total_chains, c.count, c.structure.chain_count);
    // Template counts are scaled by the copies, so a residue name occurring 3 times in a component
    // with count 10 adds 30. Names shared by several components accumulate in one slot.
    for (const auto& [name, n] : c.structure.residue_name_counts)
      add(t.residue_name_counts[name], c.count, n);
  }
  if (overflow) return invalid_config("component totals exceed the 64-bit count range");
  // The shape of the solute is meaningful for a box just when there is a single copy of a single
  // component. In other cases one point at the origin stands in, which pack_resolve_box turns into
  // equal proportions.
  if (components.size() == 1 && components[0].count == 1)
    t.lone_instance_positions = components[0].structure.positions;
  if (t.lone_instance_positions.empty()) t.lone_instance_positions.push_back({0.0f, 0.0f, 0.0f});
  // Reported chains are at least 1, even for templates that list none.
  if (t.total_chains == 0) t.total_chains = 1;
  return t;
}

// Box ----------------------------------------------------------------------------

BoxRequest::BoxRequest(const JsonValue& environment) {
  // Collects the settings from box, solvent and morphology that together decide the box, so that
  // pack_resolve_box needs no JSON. The shape keeps its default when the request gives none.
  const JsonValue* box = member(&environment, "box");
  mode = text_of(member(box, "mode"));
  if (const JsonValue* s = member(box, "shape")) shape = text_of(s);
  padding = opt_f32_of(member(box, "padding_angstrom"));
  solvent_mode = text_of(member(member(&environment, "solvent"), "mode"));
  const JsonValue* morphology = member(&environment, "morphology");
  morphology_mode = text_of(member(morphology, "mode"));
  target_density = opt_f32_of(member(morphology, "target_density_g_cm3"));
}

// Chooses the box by the first case that fits: a single chain in solution, then a given size with
// explicit solvent and a density, then a density alone or with a size, then a given size. The
// second case must stay ahead of the third, or a requested box that water is meant to fill would
// be resized to the solute's mass. The record notes which rule decided.
PackResult<BoxResolution> pack_resolve_box(const BoxRequest& request,
                                           const std::optional<Vec3>& requested,
                                           const std::vector<ResolvedComponent>& components,
                                           const ComponentTotals& totals) {
  const std::string& mode = request.mode;
  const std::string& shape = request.shape;
  const bool cubic = shape == "cubic";
  const std::optional<float>& padding = request.padding;
  const std::string& solvent_mode = request.solvent_mode;
  const std::string& morphology_mode = request.morphology_mode;
  const std::optional<float>& density = request.target_density;

  std::map<std::string, JsonValue> record{{"box_shape", JsonValue(shape)}};
  Vec3 out{};
  // Set when the final box departs from the requested size; the planner turns it into the
  // W_BOX_SIZE_OVERRIDDEN warning.
  std::optional<std::string> size_overridden;
  // A given size with unequal sides made cubic is a changed request: say so.
  const auto cube_given = [&](Vec3& v) {
    // A request of 40 x 50 x 60 becomes 60 on each edge. The message is composed before the fill,
    // as it quotes the original sides.
    const float edge = largest(v);
    if (v[0] != edge || v[1] != edge || v[2] != edge)
      size_overridden = fmt::format(
          "size_angstrom {} x {} x {} A has unequal sides and shape is cubic: every edge is {} A; "
          "give shape \"orthorhombic\" to keep the sides",
          v[0], v[1], v[2], edge);
    v.fill(edge);
  };
  if (morphology_mode == "single_chain_solution") {
    // Guards the access to components[0] and keeps the bounds below from being taken over no
    // points.
    if (components.empty() || components[0].structure.positions.empty())
      return invalid_config("solute has no atoms");
    Vec3 lo, hi, extent;
    bounds(components[0].structure.positions, lo, hi);
    // The floor gives a flat molecule or a single atom a positive extent on each axis.
    for (int a = 0; a < 3; ++a) extent[a] = std::fmax(hi[a] - lo[a], 0.001f);
    if (mode == "fixed_size") {
      if (!requested) return invalid_config("fixed_size mode requires size_angstrom");
      out = *requested;
      if (cubic) cube_given(out);
    } else if (mode == "padding") {
      // Padding is added on both sides and defaults to none. An extent of 20 x 30 x 10 with
      // padding 12 gives 44 x 54 x 34, or 54 on each edge when cubic.
      const float pad = padding.value_or(0.0f);
      for (int a = 0; a < 3; ++a) out[a] = extent[a] + 2.0f * pad;
      // A padded box grows to its largest extent by design.
      if (cubic) out.fill(largest(out));
    } else {
      return invalid_config(fmt::format("unsupported box mode '{}'",
                                        sylo::core::capped_value(mode)));
    }
    record["solute_bounds_min"] = json_value_from_f32x3(lo);
    record["solute_bounds_max"] = json_value_from_f32x3(hi);
    record["solute_extent_angstrom"] = json_value_from_f32x3(extent);
    record["box_policy"] = JsonValue(mode);
  } else if (requested && solvent_mode == "explicit" && density) {
    // Here the size stands and the density is merely recorded; it takes effect later, when
    // pack_plan_components asks how much water fills the box.
    out = *requested;
    if (cubic) cube_given(out);
    record["box_policy"] = JsonValue(mode);
    record["target_density_g_cm3"] = f32_value(*density);
    record["density_basis"] = JsonValue("fixed_box_with_explicit_solvent_fill");
  } else if (density) {
    // The negated comparison refuses NaN as well as zero and negative densities, which the
    // division below could not take.
    if (!(*density > 0.0f)) return invalid_config("target_density_g_cm3 must be > 0");
    Vec3 aspect;
    if (requested) {
      aspect = *requested;
    } else {
      Vec3 lo, hi;
      bounds(totals.lone_instance_positions, lo, hi);
      for (int a = 0; a < 3; ++a) aspect[a] = std::fmax(hi[a] - lo[a], 1.0f);
    }
    // Keeps a zero or negative side from making the product of the proportions zero or negative.
    for (auto& a : aspect) a = std::fmax(a, 0.001f);
    if (cubic) aspect = {1.0f, 1.0f, 1.0f};
    // Atomic mass units divided by g/cm3, times 1.6605390666, gives cubic angstroms. About 60221
    // amu at a density of 1 needs 100000 A3, a cube of roughly 46.4 A.
    const double volume = totals.total_mass_amu * 1.6605390666 / static_cast<double>(*density);
    const double prod = static_cast<double>(aspect[0]) * static_cast<double>(aspect[1]) *
                        static_cast<double>(aspect[2]);
    // The cube root makes the scaled sides multiply to the wanted volume: proportions 1 x 1 x 2
    // and a volume of 2000 give a scale of 10 and a box of 10 x 10 x 20.
    const double scale = std::cbrt(volume / std::fmax(prod, 1e-12));
    for (int a = 0; a < 3; ++a) out[a] = static_cast<float>(static_cast<double>(aspect[a]) * scale);
    if (requested) {
      const Vec3& asked = *requested;
      bool kept = true;
      // The tolerance is relative, 0.005 A on a 50 A side, so rounding alone raises no warning
      // when size and density happen to agree.
      for (int a = 0; a < 3; ++a)
        kept = kept && std::fabs(out[a] - asked[a]) <= 1e-4f * std::fabs(asked[a]);
      if (!kept)
        size_overridden = fmt::format(
            "size_angstrom {} x {} x {} A and target_density_g_cm3 {} cannot both hold: the box "
            "is sized to the density at {} x {} x {} A, {}",
            asked[0], asked[1], asked[2], *density, out[0], out[1], out[2],
            cubic && (asked[0] != asked[1] || asked[1] != asked[2])
                ? "shape cubic making its edges equal"
                : "size_angstrom setting only its proportions");
    }
    record["box_policy"] = JsonValue("target_density_g_cm3");
    record["target_density_g_cm3"] = f32_value(*density);
    record["density_basis"] = JsonValue("components_only");
  } else {
    if (!requested) return invalid_config("fixed_size mode requires size_angstrom");
    out = *requested;
    if (cubic) cube_given(out);
    record["box_policy"] = JsonValue(mode);
  }
  record["resolved_box_size_angstrom"] = json_value_from_f32x3(out);
  // The record is built in a map, so the branches above could add their keys in any order.
  return BoxResolution{out, sorted(std::move(record)), std::move(size_overridden)};
}

// Instances and orientation ---------------------------------------------------

TopologyCohortCounts pack_topology_cohort_counts(const std::vector<ResolvedComponent>& components) {
  TopologyCohortCounts c;
  for (const auto& comp : components) {
    // A component without a graph counts towards none of the fields, so typed_instance_count
    // equals the sum of the four architecture counts and may be below the total number of
    // instances.
    if (!comp.graph) continue;
    ++c.typed_component_count;
    c.typed_instance_count += comp.count;
    const std::string arch = pack_graph_architecture(*comp.graph);
    if (arch == "linear")
      c.linear_instances += comp.count;
    else if (arch == "branched")
      c.branched_instances += comp.count;
    else if (arch == "cyclic")
      c.cyclic_instances += comp.count;
    else
      c.branched_cyclic_instances += comp.count;
  }
  return c;
}

PackResult<Vec3> pack_align_components(std::vector<ResolvedComponent>& components,
                                       const std::optional<std::string>& axis_text) {
  // The axis defaults to z and is parsed before any component is changed. Each component then gets
  // aligned_euler, which pack_component_record reports; it is the rotation shared by all copies,
  // without the per-copy turn that pack_component_entries adds.
  auto axis = pack_parse_alignment_axis(axis_text.value_or("z"));
  if (!axis) return invalid_config(axis.error().message);
  for (auto& c : components) {
    const Quat q0 = pack_rotation_between(pack_component_axis(c), *axis);
    c.aligned_euler = sylo::core::quaternion_to_euler(q0);
  }
  return *axis;
}

// Builds the structure entries for the chosen morphology, with one hint for each copy the policy
// places. An empty component list returns an empty result before the mode is looked at, so the
// caller has to reject that case itself.
PackResult<ComponentEntries> pack_component_entries(
    const std::vector<ResolvedComponent>& components, std::string_view mode,
    const std::optional<Vec3>& axis, const Vec3& box, MorphologyPolicyFn policy) {
  ComponentEntries out;
  if (components.empty()) return out;
  // Counted once over all components, so that copies of one component are placed with knowledge of
  // the others.
  const TopologyCohortCounts cohort = pack_topology_cohort_counts(components);
  // With no policy, or one that returns nothing, the entry keeps no constraint and no hint is
  // added. The hints may thus be fewer than the entries and do not share their indices.
  auto place = [&](StructureSpec& entry, const ResolvedComponent& c,
                   const std::optional<Vec3>& orientation, std::uint64_t k) {
    if (!policy) return;
    if (auto p = policy(c, cohort, mode, box, orientation, k, c.count)) {
      entry.constraints = std::move(p->constraints);
      out.hints.push_back(std::move(p->hint));
    }
  };
  if (mode == "amorphous_bulk") {
    for (const auto& c : components) {
      // Copies without a graph need no region of their own and stay together in one entry with a
      // count; typed copies are split, since a constraint belongs to a whole entry.
      if (!c.graph) {
        out.structures.push_back(base_entry(c));
        continue;
      }
      for (std::uint64_t k = 0; k < c.count; ++k) {
        StructureSpec e = instance_entry(c, k);
        // No orientation is passed, which makes the policy derive its axis from the component.
        place(e, c, std::nullopt, k);
        out.structures.push_back(std::move(e));
      }
    }
  } else if (mode == "single_chain_solution") {
    // Half of each edge, so a 60 A box puts the entry at 30. The entry is fixed and unrotated,
    // keeping the orientation in which pack_resolve_box measured the solute.
    const Vec3 centre{box[0] * 0.5f, box[1] * 0.5f, box[2] * 0.5f};
    for (std::size_t i = 0; i < components.size(); ++i) {
      StructureSpec e = base_entry(components[i]);
      e.count = 1;
      e.fixed = true;
      e.rotate = false;
      e.positions = std::vector<Vec3>{centre};
      if (i == 0) e.name = "solute";
      out.structures.push_back(std::move(e));
    }
  } else if (mode == "backbone_aligned_bulk") {
    // The axis is used as given for the alignment and as a unit vector for the turn. A length near
    // zero would make the division meaningless, so z replaces it.
    const Vec3 ax = axis.value_or(Vec3{0.0f, 0.0f, 1.0f});
    const float len = std::sqrt(ax[0] * ax[0] + ax[1] * ax[1] + ax[2] * ax[2]);
    const Vec3 u =
        len > 1e-6f ? Vec3{ax[0] / len, ax[1] / len, ax[2] / len} : Vec3{0.0f, 0.0f, 1.0f};
    for (const auto& c : components) {
      const Quat q0 = pack_rotation_between(pack_component_axis(c), ax);
      for (std::uint64_t k = 0; k < c.count; ++k) {
        // Spreads the copies evenly around the axis: with a count of 4 they are turned by 0, 90,
        // 180 and 270 degrees. The division is sound because the loop body does not run for a
        // count of 0.
        const float theta = (static_cast<float>(k) / static_cast<float>(c.count)) * 6.2831855f;
        const float s = std::sin(theta / 2.0f);
        // A turn by theta about the unit vector u, written with the half angle and with w last, as
        // hamilton expects.
        const Quat r{u[0] * s, u[1] * s, u[2] * s, std::cos(theta / 2.0f)};
        // Alignment first, then the turn about the same axis, which leaves the aligned direction
        // where it is. In the other order the turn would act on the unaligned molecule.
        Quat q = hamilton(r, q0);
        // Removes the rounding drift of the product before the Euler conversion, which is meant
        // for unit quaternions.
        const float n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        for (auto& v : q) v /= n;
        const auto e3 = sylo::core::quaternion_to_euler(q);
        StructureSpec e = instance_entry(c, k);
        // Equal lower and upper limits pin each angle to one value, although the entry's rotate
        // flag stays true from base_entry.
        e.rot_bounds = std::array<std::array<float, 2>, 3>{
            std::array<float, 2>{e3[0], e3[0]}, {e3[1], e3[1]}, {e3[2], e3[2]}};
        place(e, c, ax, k);
        out.structures.push_back(std::move(e));
      }
    }
  } else {
    return invalid_config(fmt::format("unsupported morphology mode '{}'",
                                      sylo::core::capped_value(mode)));
  }
  return out;
}

// Charges, ions and water -----------------------------------------------------

PackResult<std::uint64_t> neutralizing_ion_count(float net_charge, std::int32_t ion_charge) {
  // Checked before the count is asked for, since an ion without charge can never balance anything.
  if (ion_charge == 0) return invalid_config("neutralization ion must define non-zero charge");
  auto n = pack_counterion_count(static_cast<double>(net_charge), ion_charge);
  // No count means either a NaN charge, answered with zero ions, or a number beyond the molecule
  // limit, which is an error.
  if (!n) {
    if (std::isnan(net_charge)) return std::uint64_t{0};
    return invalid_config(fmt::format("neutralizing ion count exceeds {}", kMaxMolecules));
  }
  return *n;
}

JsonValue pack_salt_value(const SaltRecord& salt) {
  return sorted({{"name", opt_text_value(salt.name)},
                 {"formula", opt_text_value(salt.formula)},
                 {"species", pack_count_map_value(salt.species)},
                 {"molar", opt_f32_value(salt.molar)}});
}

// Records ------------------------------------------------------------------------

JsonValue pack_component_record(const ResolvedComponent& c) {
  JsonValue summary;
  if (c.graph) summary = pack_topology_graph_summary_value(pack_topology_graph_summary(*c.graph));
  JsonValue euler;
  if (c.aligned_euler) euler = json_value_from_f32x3(*c.aligned_euler);
  // The members set here exist for each component, with null for what it lacks, so readers can
  // rely on the keys being present.
  JsonObject record{
      {"name", JsonValue(c.name)},
      {"count", JsonValue(c.count)},
      {"source_kind", JsonValue(c.source_kind)},
      {"kind", JsonValue(c.kind)},
      {"path", JsonValue(c.path)},
      {"topology", opt_text_value(c.topology)},
      {"topology_graph", opt_text_value(c.topology_graph)},
      {"topology_graph_summary", std::move(summary)},
      {"charge_manifest", opt_text_value(c.charge_manifest)},
      {"build_manifest", opt_text_value(c.build_manifest)},
      {"forcefield_ref", opt_text_value(c.forcefield_ref)},
      {"connectivity_hint", opt_text_value(c.connectivity_hint)},
      {"parameter_source", opt_text_value(c.parameter_source)},
      {"aligned_euler", std::move(euler)},
      {"polymer_md_handoff", c.md_handoff ? *c.md_handoff : JsonValue()},
      {"mass_source", JsonValue(c.structure.mass_source)},
  };
  // Atoms of the template that weigh nothing in the box sizing (virtual
  // sites, dummies), by name; only present when there are any.
  if (!c.structure.massless_atoms.empty()) {
    JsonArray names;
    for (const auto& n : c.structure.massless_atoms) names.emplace_back(n);
    record.emplace_back("massless_atoms", JsonValue(std::move(names)));
  }
  return JsonValue(std::move(record));
}

std::vector<ErrorDetail> pack_handoff_warnings(const JsonValue& request,
                                               const std::vector<ResolvedComponent>& components) {
  // The tests are independent, so one component can raise several warnings. The index i goes into
  // the field path, which is why components must keep the order of the request.
  std::vector<ErrorDetail> out;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const auto& c = components[i];
    const bool prmtop = std::find(c.charge_source_kinds.begin(), c.charge_source_kinds.end(),
                                  "prmtop.total_charge") != c.charge_source_kinds.end();
    // Warns when the prmtop supplied the charge and no manifest was given; a component with both
    // is covered by the mismatch test further down.
    if (!c.charge_manifest && prmtop)
      out.push_back(agent_warning_detail("W_CHARGE_SOURCE_PRMTOP_FALLBACK",
                                         pack_component_field_path(request, i, "source"),
                                         fmt::format("component '{}' is using prmtop.total_charge "
                                                     "fallback; charge_manifest would provide a "
                                                     "stronger charge handoff",
                                                     sylo::core::capped_value(c.name))));
    if (c.residue_charge_counted)
      out.push_back(agent_warning_detail(
          "W_CHARGE_SOURCE_STANDARD_RESIDUES", pack_component_field_path(request, i, "source"),
          fmt::format("component '{}': net charge {} e counted from its residue names "
                      "(standard_residues): {}; give a charge_manifest or topology to set it "
                      "otherwise",
                      sylo::core::capped_value(c.name),
                      c.per_instance_net_charge_e.value_or(0.0f), *c.residue_charge_counted)));
    if (c.overruled_manifest_charge_e)
      out.push_back(agent_warning_detail(
          "W_CHARGE_SOURCE_MISMATCH", pack_component_field_path(request, i, "source"),
          fmt::format("component '{}': charge_manifest net_charge_e {} e disagrees with the "
                      "prmtop's total charge {} e; the prmtop's charges are used",
                      sylo::core::capped_value(c.name), *c.overruled_manifest_charge_e,
                      c.per_instance_net_charge_e.value_or(0.0f))));
    if (c.dropped_topology)
      out.push_back(agent_warning_detail(
          "W_CHARGE_SOURCE_TOPOLOGY_IGNORED", pack_component_field_path(request, i, "source"),
          fmt::format("component '{}': topology '{}' is not used for the charge because {}; the "
                      "charge_manifest's net_charge_e stands",
                      sylo::core::capped_value(c.name),
                      sylo::core::capped_value(c.topology.value_or("")), *c.dropped_topology)));
    if (c.source_kind == "polymer_build" && !c.graph)
      out.push_back(agent_warning_detail(
          "W_TOPOLOGY_GRAPH_MISSING", pack_component_field_path(request, i, "topology_graph"),
          fmt::format("component '{}' has no topology_graph handoff; kelm-pack will fall back to "
                      "coordinate-derived packing hints",
                      sylo::core::capped_value(c.name))));
  }
  return out;
}

// Planning -----------------------------------------------------------------------

PackResult<PackBuildPlan> pack_plan_components(const PlanRequest& req,
                                               const ChemistryCatalog& catalog,
                                               std::vector<ResolvedComponent> components,
                                               MorphologyPolicyFn policy) {
  // Runs the planning stages in order and returns the plan once all have passed; an error discards
  // the partial plan. The components are taken by value because alignment writes into them.
  const JsonValue& ions = req.ions;
  const std::string& mode = req.box.morphology_mode;
  const std::optional<float>& density = req.box.target_density;

  PackBuildPlan plan;

  // Orientation of backbone-aligned packing.
  std::optional<Vec3> axis;
  // Has to run before the entries and records are made: the entries use the axis and the records
  // read each component's aligned_euler.
  if (mode == "backbone_aligned_bulk") {
    auto a = pack_align_components(components, req.alignment_axis);
    if (!a) return std::unexpected(a.error());
    axis = *a;
  }

  auto totals = pack_component_totals(components);
  if (!totals) return std::unexpected(totals.error());

  std::optional<Vec3> requested;
  if (req.box_size) {
    auto parsed = pack_parse_box_size(*req.box_size);
    if (!parsed) return std::unexpected(parsed.error());
    requested = *parsed;
  }
  // Caught here so that the message names the missing components, not the missing atoms that
  // pack_resolve_box would report.
  if (components.empty() && mode == "single_chain_solution")
    return invalid_config("no components resolved");

  auto box = pack_resolve_box(req.box, requested, components, *totals);
  if (!box) return std::unexpected(box.error());
  const Vec3 b = box->box;

  auto entries = pack_component_entries(components, mode, axis, b, policy);
  if (!entries) return std::unexpected(entries.error());

  // Occupied volume.
  double occupied = 0.0;
  // Sums the bounding-box volume of each template times its copies: 3 copies of a 10 x 10 x 20
  // molecule occupy 6000 A3. The boxes include empty corners, so this is a rough estimate; it is
  // used for water when no density is given.
  for (const auto& c : components) {
    if (c.structure.positions.empty()) return invalid_config("solute has no atoms");
    Vec3 lo, hi;
    bounds(c.structure.positions, lo, hi);
    double v = 1.0;
    for (int a = 0; a < 3; ++a) v *= static_cast<double>(std::fmax(hi[a] - lo[a], 0.0f));
    occupied += static_cast<double>(c.count) * v;
  }

  // Charge records.
  std::set<std::string> kinds;
  // Manifest paths keep component order and may repeat, whereas the source kinds pass through a
  // set and come out sorted without duplicates.
  for (const auto& c : components) {
    if (c.charge_manifest) plan.charge_manifest_paths.push_back(*c.charge_manifest);
    kinds.insert(c.charge_source_kinds.begin(), c.charge_source_kinds.end());
    plan.charge_resolution.push_back(charge_record(c));
  }
  plan.charge_source_kinds.assign(kinds.begin(), kinds.end());

  const bool neutralize = req.neutralize;
  std::optional<float> net;
  plan.neutralization_basis = "not_requested";
  if (neutralize) {
    float sum = 0.0f;
    for (const auto& c : components) {
      // One component of unknown charge would make the sum meaningless, so the plan stops instead
      // of treating it as zero.
      if (!c.per_instance_net_charge_e)
        return invalid_config(
            fmt::format("neutralize requires charge data for component '{}'",
                        sylo::core::capped_value(c.name)));
      sum += static_cast<float>(c.count) * *c.per_instance_net_charge_e;
    }
    net = sum;
    // A single copy of a single component can name its own charge source; any other mixture is
    // reported as a sum.
    plan.neutralization_basis = components.size() == 1 && components[0].count == 1
                                    ? components[0].charge_source.value_or("component_sum")
                                    : "component_sum";
  }
  plan.net_charge_before_neutralization = net;

  // Salt.
  auto salt = pack_resolve_salt(ions, catalog);
  // Two levels are tested: a failed result is an error, while a successful but empty one means
  // that no salt was asked for.
  if (!salt) return std::unexpected(salt.error());
  if (*salt) {
    std::uint64_t units = 0;
    if ((*salt)->molar) {
      // One cubic angstrom is 1e-27 litres. A 100 A cube is 1e-21 litres, so 0.15 mol per litre
      // gives 90.3, rounded to 90 formula units.
      const double litres =
          static_cast<double>(b[0]) * static_cast<double>(b[1]) * static_cast<double>(b[2]) * 1e-27;
      units = to_count(std::round(litres * static_cast<double>(*(*salt)->molar) * 6.02214076e23));
    }
    if (units > kMaxMolecules)
      return invalid_config(fmt::format("salt formula units exceed {}", kMaxMolecules));
    plan.salt_pair_count = units;
    for (const auto& [species, coefficient] : (*salt)->species) {
      std::uint64_t n = 0;
      // Multiplies by the species' coefficient: 90 units at coefficient 2 give 180 ions. Overflow
      // is tested first, because a wrapped product could slip under the limit.
      if (__builtin_mul_overflow(coefficient, units, &n) || n > kMaxMolecules)
        return invalid_config(fmt::format("ion count of '{}' exceeds {}",
                                          sylo::core::capped_value(species), kMaxMolecules));
      plan.ion_counts[species] = n;
    }
  }

  // Counter-ions.
  if (net && *net != 0.0f && !std::isnan(*net)) {
    // The last argument is true for a negative net charge, which needs a positive ion.
    auto species = pack_resolve_neutralizing_ion(ions, catalog, *net < 0.0f);
    if (!species) return std::unexpected(species.error());
    // An ion without a registry record, or listed with charge 0, counts as one elementary charge.
    std::int32_t magnitude = 1;
    // The smallest 32-bit integer has no positive counterpart, so std::abs on it would be
    // undefined; the largest value is used for it.
    if (auto rec = pack_ion_registry_lookup(catalog.ions, *species); rec && rec->charge_e != 0)
      magnitude = rec->charge_e == std::numeric_limits<std::int32_t>::min()
                      ? std::numeric_limits<std::int32_t>::max()
                      : std::abs(rec->charge_e);
    auto count = neutralizing_ion_count(*net, magnitude);
    if (!count) return std::unexpected(count.error());
    // Counter-ions join the salt's count when both use the same species: 180 from salt and 5 to
    // neutralise make one entry of 185. A species not seen before starts at 0.
    std::uint64_t& slot = plan.ion_counts[*species];
    if (__builtin_add_overflow(slot, *count, &slot) || slot > kMaxMolecules)
      return invalid_config(fmt::format("ion count of '{}' exceeds {}",
                                        sylo::core::capped_value(*species), kMaxMolecules));
  }

  // Water.
  const SolventChains chains = solvent_chains(components);
  // Just the structures are moved out; the hints stay in entries and are still needed for the
  // planning record.
  std::vector<StructureSpec> structures = std::move(entries->structures);
  if (req.box.solvent_mode == "explicit") {
    const std::optional<std::string>& model = req.solvent_model_name;
    if (!model) return invalid_config("explicit solvent mode requires solvent.model");
    // The ion counts are passed in, so salt and counter-ions must be settled before this. Adding
    // ions afterwards would push the box off its target density.
    if (density) {
      auto w = pack_water_count_for_density(b, *density, totals->total_mass_amu, catalog.ions,
                                            plan.ion_counts);
      if (!w) return std::unexpected(w.error());
      plan.water_count = *w;
    } else {
      const double v =
          static_cast<double>(b[0]) * static_cast<double>(b[1]) * static_cast<double>(b[2]);
      // Free volume times molecules per cubic angstrom, reduced to 80 percent. A 50 A cube with
      // 5000 A3 occupied leaves 120000 A3 and gives 3209 waters. The floor at zero covers solutes
      // whose bounding boxes add up to more than the box.
      plan.water_count = to_count(std::round(std::fmax(0.0, v - occupied) * 0.033422881218 * 0.8));
    }
    if (plan.water_count > kMaxMolecules)
      return invalid_config(fmt::format("water count exceeds {}", kMaxMolecules));
    if (plan.water_count > 0) {
      StructureSpec s;
      s.path = pack_data_template_path(*model);
      // A LAMMPS data file runs only with the water's types, charges, bonds,
      // angles and coefficients: the model's LAMMPS template gives them.
      if (pack_lammps_output_format(req.output_format)) {
        s.path = pack_data_lammps_template_path(*model);
        // The error-code form makes an unreadable path count as no file, leading to the message
        // below rather than an exception.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(s.path, ec))
          return invalid_config(fmt::format(
              "solvent.model '{}' has no LAMMPS parameters: a lammps data output needs its "
              "water's atom types, charges, masses, bonds, angles and Pair, Bond and Angle "
              "Coeffs, which the agent gives for spce and tip3p",
              sylo::core::capped_value(*model)));
      }
      s.name = "solvent";
      s.count = plan.water_count;
      s.chain = chains.solvent;
      structures.push_back(std::move(s));
    }
  }

  // Ion entries.
  for (const auto& [species, n] : plan.ion_counts) {
    // A species may be present with a count of 0, for instance when the salt has no molar value.
    // It stays in ion_counts for the report but gets no entry.
    if (n == 0) continue;
    StructureSpec s;
    s.path = pack_resolve_ion_template(catalog.ions, species);
    s.name = species;
    s.count = n;
    s.chain = chains.ions;
    structures.push_back(std::move(s));
  }

  // No more molecules than the packer can count.
  std::uint64_t molecules = 0;
  // The limits above hold for each kind on its own; their sum can still go past what the packer
  // counts, so it is checked again over all entries.
  for (const auto& s : structures)
    if (__builtin_add_overflow(molecules, s.count, &molecules) || molecules > kMaxMolecules)
      return invalid_config(fmt::format("total molecule count exceeds {}", kMaxMolecules));

  // Packing configuration.
  const std::string& format = req.output_format;
  PackConfig& cfg = plan.pack_config;
  // A cubic request has already become three equal edges in pack_resolve_box, so one shape serves
  // both cases.
  cfg.box.shape = "orthorhombic";
  cfg.box.size = b;
  cfg.structures = std::move(structures);
  // A constant seed, so planning the same request again does not vary the packer's starting point.
  cfg.seed = 1234567;
  cfg.add_box_sides = true;
  cfg.non_standard_conect = true;
  cfg.pbc = true;
  cfg.avoid_overlap = true;
  cfg.output = OutputSpec{req.coordinates_path, format, std::nullopt};

  // Must stay ahead of components.front() below, which is undefined on an empty list. The earlier
  // test covers single_chain_solution alone.
  if (components.empty()) return invalid_config("no components resolved");

  // Component records, first-component handoff and warnings.
  for (const auto& c : components) plan.component_records.push_back(pack_component_record(c));
  if (!plan.charge_manifest_paths.empty())
    plan.first_charge_manifest = plan.charge_manifest_paths.front();
  // The solute artifacts, hand-off and polymer controls describe the first component, so the order
  // of the request decides which one represents the run.
  const ResolvedComponent& first = components.front();
  plan.source_solute_artifact = first.source_artifact;
  // The object is a list of members, not a map, so the old atom_count is removed before the new
  // one is appended; otherwise the key would appear twice. A value that is not an object is left
  // alone.
  if (auto* o = std::get_if<JsonObject>(&plan.source_solute_artifact.storage())) {
    std::erase_if(*o, [](const JsonMember& m) { return m.first == "atom_count"; });
    o->emplace_back("atom_count", JsonValue(first.structure.atom_count));
  }
  plan.built_solute_artifact = first.built_artifact;
  plan.polymer_build_handoff = first.md_handoff;
  plan.polymer_artifact = first.polymer_artifact;
  plan.polymer_controls = first.polymer_controls;
  plan.warnings = pack_handoff_warnings(req.request, components);
  if (box->size_overridden)
    plan.warnings.push_back(agent_warning_detail("W_BOX_SIZE_OVERRIDDEN",
                                                 std::string("environment.box.size_angstrom"),
                                                 *box->size_overridden));

  plan.box_size = b;
  // Moves the totals away, so this has to come after the water step, which reads the total mass.
  plan.component_totals = std::move(*totals);

  // Planning record.
  const TopologyCohortCounts cohort = pack_topology_cohort_counts(components);
  std::uint64_t instances = 0;
  // Counts copies with and without a graph, unlike typed_instance_count in the cohort beside it.
  for (const auto& c : components) instances += c.count;
  // Read before the hints are moved into the record below; afterwards the list could appear empty.
  const bool any_hint = !entries->hints.empty();
  JsonValue morphology_policy = sorted({
      {"mode", JsonValue(mode)},
      {"alignment_axis", axis ? json_value_from_f32x3(*axis) : JsonValue()},
      {"component_instances", JsonValue(instances)},
      {"typed_graph_helper_applied", JsonValue(any_hint)},
      {"graph_architecture_cohort",
       sorted({{"typed_component_count", JsonValue(cohort.typed_component_count)},
               {"typed_instance_count", JsonValue(cohort.typed_instance_count)},
               {"distinct_architecture_count", JsonValue(distinct_architectures(cohort))},
               {"linear_instances", JsonValue(cohort.linear_instances)},
               {"branched_instances", JsonValue(cohort.branched_instances)},
               {"cyclic_instances", JsonValue(cohort.cyclic_instances)},
               {"branched_cyclic_instances", JsonValue(cohort.branched_cyclic_instances)}})},
      {"component_packing_hints", JsonValue(std::move(entries->hints))},
      {"orientation_policy", JsonValue(std::string(orientation_policy(mode)))},
  });

  const std::optional<std::string>&cation = req.cation, &anion = req.anion;
  JsonValue legacy_pair;
  // Naming one ion is enough: a request with just the cation "K+" is recorded as K+ with Cl-. With
  // neither named the pair stays null.
  if (cation || anion)
    legacy_pair = sorted({{"cation", JsonValue(cation.value_or("Na+"))},
                          {"anion", JsonValue(anion.value_or("Cl-"))}});
  JsonValue ion_policy = sorted({
      {"neutralize", JsonValue(neutralize)},
      {"neutralize_with", opt_text_value(req.neutralize_with)},
      {"legacy_pair", std::move(legacy_pair)},
      {"salt", *salt ? pack_salt_value(**salt) : JsonValue()},
      {"salt_stoichiometry",
       pack_count_map_value(*salt ? (*salt)->species : std::map<std::string, std::uint64_t>{})},
      {"salt_pair_count", JsonValue(plan.salt_pair_count)},
      {"net_charge_before_neutralization", opt_f32_value(net)},
      {"neutralization_policy", JsonValue(plan.neutralization_basis)},
  });

  JsonArray resolution_values, component_values;
  for (const auto& r : plan.charge_resolution)
    resolution_values.push_back(table_value(kComponentChargeResolution, r));
  for (const auto& r : plan.component_records)
    component_values.push_back(table_value(kComponentRecord, r));
  // Gathers the decisions of all stages in one sorted object, which pack_plan_outcome passes on as
  // engine_details. Optional parts appear as null, so their keys remain in place.
  plan.planning_record = sorted({
      {"box_resolution", box->record},
      {"morphology_policy", std::move(morphology_policy)},
      {"solvent_policy",
       sorted({{"mode", JsonValue(req.box.solvent_mode)}, {"model", req.solvent_model}})},
      {"ion_policy", std::move(ion_policy)},
      {"output_format", JsonValue(format)},
      {"write_conect", given_or_true(req.write_conect)},
      {"preserve_topology_graph", given_or_true(req.preserve_topology_graph)},
      {"md_package", JsonValue(req.md_package_path)},
      {"charge_sources",
       sorted({{"manifest_paths", text_list(plan.charge_manifest_paths)},
               {"source_kinds", text_list(plan.charge_source_kinds)},
               {"component_resolution", JsonValue(std::move(resolution_values))}})},
      {"components", JsonValue(std::move(component_values))},
      {"polymer_build_handoff", plan.polymer_build_handoff
                                    ? table_value(kPolymerBuildHandoff, *plan.polymer_build_handoff)
                                    : JsonValue()},
      {"polymer_controls",
       plan.polymer_controls ? table_value(kPolymerControls, *plan.polymer_controls) : JsonValue()},
  });
  return plan;
}

// Resolves the request's inputs and hands them to the planner, leaving the placement policy at its
// declared default. Callers that already have components can go to pack_plan_components directly.
PackResult<PackBuildPlan> pack_agent_plan(const PlanRequest& req, const ChemistryCatalog& catalog) {
  auto components = pack_agent_resolve_inputs(req.request);
  if (!components) return std::unexpected(components.error());
  return pack_plan_components(req, catalog, std::move(*components));
}

// Copies rather than moves, so the plan remains usable for the packing itself. The component
// records copied here are also what pack_md_ready_package searches for topology graphs.
PackPlanOutcome pack_plan_outcome(const PackBuildPlan& plan) {
  PackPlanOutcome o;
  o.solute = plan.source_solute_artifact;
  o.built_solute = plan.built_solute_artifact;
  o.polymer_handoff = plan.polymer_build_handoff;
  o.polymer_artifact = plan.polymer_artifact;
  o.polymer_controls = plan.polymer_controls;
  o.components = plan.component_records;
  o.component_charges = plan.charge_resolution;
  o.charge_manifest_path = plan.first_charge_manifest;
  o.charge_manifest_paths = plan.charge_manifest_paths;
  o.charge_source_kinds = plan.charge_source_kinds;
  o.warnings = plan.warnings;
  // Chains summed over the copies of all components, so it is at least 1 and not limited to
  // polymers.
  o.polymer_chain_count = plan.component_totals.total_chains;
  o.residue_counts = plan.component_totals.residue_name_counts;
  o.water_count = plan.water_count;
  o.ion_counts = plan.ion_counts;
  o.net_charge_before_neutralization = plan.net_charge_before_neutralization;
  o.neutralization_policy = plan.neutralization_basis;
  o.achieved_salt_count = plan.salt_pair_count;
  o.engine_details = plan.planning_record;
  o.box = plan.box_size;
  return o;
}

}  // namespace kelm::pack::agent
