/*
 * Turns the structs a build produces into JSON record trees, with one function per struct and keys
 * laid out in the order they are written here. Larger records are composed from smaller ones: the
 * placement summary embeds the flood, leaflet, solvent and diagnostics records, and the charge
 * summary embeds the component and neutralization records. The functions share no state and only
 * read their argument, so they can be called in any order. The last two functions take a finished
 * record together with the spec that describes it and give back a JSON value or indented text, so
 * a change to a record's keys has to be matched in its spec.
 */
#include "kelm/cg/contract/build_records.hpp"

#include "../records/tables.hpp"
#include "../base/cg_helpers.hpp"

namespace kelm::cg {

using namespace tables;
using tables::req;

namespace {

// Record values -------------------------------------------------------------

using detail::f32;
// The test is on the optional and not on the number, so a present 0.0 is written as a number and
// only an unset value becomes null. The key stays in the record either way.
JsonValue of32(const std::optional<float>& f) { return f ? f32(*f) : JsonValue(nullptr); }
// Components are written in index order as a three-element array, each through the same f32
// conversion as the scalar fields.
JsonValue v3(const Vec3f& v) { return JsonValue(JsonArray{f32(v[0]), f32(v[1]), f32(v[2])}); }
// The parameter type widens every count to 64-bit unsigned. A negative argument would wrap, -1
// becoming 18446744073709551615, so signed quantities such as cation_delta must not be passed
// through here.
JsonValue u(std::uint64_t n) { return JsonValue(n); }
using detail::otext;
// Seed 0 is a real seed and is written as 0; null means that no seed was recorded.
JsonValue oseed(const std::optional<std::uint64_t>& s) {
  return s ? JsonValue(*s) : JsonValue(nullptr);
}

}  // namespace

// Both flags are written even when false, so a reader of the record does not need to know any
// defaults.
JsonValue build_output_policy_record(const BuildOutputPolicy& p) {
  return JsonValue(JsonObject{{"overwrite", JsonValue(p.overwrite)},
                              {"backup_existing", JsonValue(p.backup_existing)}});
}

// The charges are converted independently, so one can be null while its neighbours hold numbers.
// Nothing is derived here: total_charge_e is copied and not computed from count and the
// per-instance charge, and the balance delta is copied in the same way.
JsonValue component_charge_summary_record(const ComponentChargeSummary& c) {
  return JsonValue(
      JsonObject{{"name", JsonValue(c.name)},
                 {"count", u(c.count)},
                 {"per_instance_net_charge_e", of32(c.per_instance_net_charge_e)},
                 {"per_instance_bead_charge_sum_e", of32(c.per_instance_bead_charge_sum_e)},
                 {"charge_balance_delta_e", of32(c.charge_balance_delta_e)},
                 {"total_charge_e", of32(c.total_charge_e)},
                 {"source", JsonValue(c.source)}});
}

// The counterion charge is cast to a signed 64-bit integer instead of going through u(), so a
// charge of -1 stays -1. The two ion deltas bypass u() as well, which keeps their sign if ions
// were removed.
JsonValue neutralization_summary_record(const NeutralizationSummary& n) {
  return JsonValue(JsonObject{
      {"enabled", JsonValue(n.enabled)},
      {"salt_method", JsonValue(n.salt_method)},
      {"counterion", otext(n.counterion)},
      {"counterion_count", u(n.counterion_count)},
      {"counterion_charge_e", n.counterion_charge_e
                                  ? JsonValue(static_cast<std::int64_t>(*n.counterion_charge_e))
                                  : JsonValue(nullptr)},
      {"cation_delta", JsonValue(n.cation_delta)},
      {"anion_delta", JsonValue(n.anion_delta)},
      {"residual_charge_e", of32(n.residual_charge_e)}});
}

// Components and sources keep the order they have in the summary. Both arrays are filled first and
// then moved into the object, and an empty list comes out as an empty array, not as null.
JsonValue charge_build_summary_record(const ChargeBuildSummary& c) {
  JsonArray comps;
  for (const auto& x : c.component_charges) comps.push_back(component_charge_summary_record(x));
  JsonArray sources;
  for (const auto& s : c.charge_sources) sources.emplace_back(s);
  return JsonValue(
      JsonObject{{"component_charges", JsonValue(std::move(comps))},
                 {"net_charge_before_neutralization_e", of32(c.net_charge_before_neutralization_e)},
                 {"solvent_charge_e", of32(c.solvent_charge_e)},
                 {"baseline_ion_charge_e", of32(c.baseline_ion_charge_e)},
                 {"neutralization_input_charge_e", of32(c.neutralization_input_charge_e)},
                 {"neutralization", neutralization_summary_record(c.neutralization)},
                 {"charge_sources", JsonValue(std::move(sources))}});
}

// Shared by two phases: the flood record embeds it directly, and the solvent record builds this
// struct from its own flat fields. A key added here therefore appears in both places.
JsonValue placement_phase_density_record(const PlacementPhaseDensitySummary& d) {
  return JsonValue(JsonObject{{"target_count", u(d.target_count)},
                              {"placed_count", u(d.placed_count)},
                              {"initial_candidate_count", u(d.initial_candidate_count)},
                              {"final_candidate_count", u(d.final_candidate_count)},
                              {"candidate_to_target_ratio", of32(d.candidate_to_target_ratio)},
                              {"placement_fill_fraction", of32(d.placement_fill_fraction)},
                              {"grid_squeeze_required", JsonValue(d.grid_squeeze_required)}});
}

// The squeeze and kick counters sit at this level, while target and placed counts are found only
// in the nested density record.
JsonValue inserted_flood_record(const InsertedFloodPlacementSummary& s) {
  return JsonValue(JsonObject{{"candidate_count", u(s.candidate_count)},
                              {"grid_squeeze_pass_count", u(s.grid_squeeze_pass_count)},
                              {"squeezed_candidate_count", u(s.squeezed_candidate_count)},
                              {"min_spacing_angstrom", of32(s.min_spacing_angstrom)},
                              {"kick_attempt_count", u(s.kick_attempt_count)},
                              {"kicked_inserted_count", u(s.kicked_inserted_count)},
                              {"density", placement_phase_density_record(s.density)}});
}

// is_exact and the error bound are copied side by side without being checked against each other; a
// bound that is unset is written as null.
JsonValue leaflet_area_summary_record(const LeafletAreaSummary& a) {
  return JsonValue(
      JsonObject{{"available_area_angstrom2", of32(a.available_area_angstrom2)},
                 {"method", JsonValue(a.method)},
                 {"is_exact", JsonValue(a.is_exact)},
                 {"reported_error_bound_angstrom2", of32(a.reported_error_bound_angstrom2)}});
}

// The overall figures come from the metrics struct and are not recomputed from the trace. Names
// such as max_push_angstrom occur at both levels: inside optimizer_trace they describe one step,
// outside it the whole placement.
JsonValue placement_metrics_record(const PlacementMetrics& m) {
  JsonArray trace;
  // One object per recorded step, in stored order. The pair clearance alone goes through of32, so
  // a step without one still gets a complete object with null in that place. With no steps the
  // trace is an empty array.
  for (const auto& s : m.optimizer_trace)
    trace.emplace_back(
        JsonObject{{"step", u(s.step)},
                   {"step_multiplier", f32(s.step_multiplier)},
                   {"max_push_angstrom", f32(s.max_push_angstrom)},
                   {"max_total_displacement_angstrom", f32(s.max_total_displacement_angstrom)},
                   {"mean_total_displacement_angstrom", f32(s.mean_total_displacement_angstrom)},
                   {"min_pair_clearance_angstrom", of32(s.min_pair_clearance_angstrom)},
                   {"max_edge_violation_angstrom", f32(s.max_edge_violation_angstrom)},
                   {"max_exclusion_violation_angstrom", f32(s.max_exclusion_violation_angstrom)}});
  // The trace is moved into the object, so it must not be read after this statement.
  return JsonValue(
      JsonObject{{"relaxation_enabled", JsonValue(m.relaxation_enabled)},
                 {"relaxation_steps", u(m.relaxation_steps)},
                 {"max_push_angstrom", f32(m.max_push_angstrom)},
                 {"trajectory_frame_count", u(m.trajectory_frame_count)},
                 {"optimizer_neighbor_cutoff_angstrom", of32(m.optimizer_neighbor_cutoff_angstrom)},
                 {"neighbor_search_rebuild_count", u(m.neighbor_search_rebuild_count)},
                 {"max_total_displacement_angstrom", f32(m.max_total_displacement_angstrom)},
                 {"mean_total_displacement_angstrom", f32(m.mean_total_displacement_angstrom)},
                 {"optimizer_trace", JsonValue(std::move(trace))},
                 {"min_pair_clearance_angstrom", of32(m.min_pair_clearance_angstrom)},
                 {"max_edge_violation_angstrom", f32(m.max_edge_violation_angstrom)},
                 {"max_exclusion_violation_angstrom", f32(m.max_exclusion_violation_angstrom)}});
}

// Each constraint carries its own violation count and maximum, and the leaflet has its own pair of
// the same names, taken from the struct and not added up from the list.
JsonValue leaflet_geometry_record(const LeafletGeometryDiagnostics& g) {
  JsonArray cs;
  for (const auto& c : g.constraints)
    cs.emplace_back(JsonObject{{"name", JsonValue(c.name)},
                               {"kind", JsonValue(c.kind)},
                               {"role", JsonValue(c.role)},
                               {"violation_count", u(c.violation_count)},
                               {"max_violation_angstrom", f32(c.max_violation_angstrom)}});
  // constraint_count is also copied from the struct instead of being taken from the size of the
  // array, so whoever fills the struct has to keep the two in step.
  return JsonValue(JsonObject{{"tolerance_angstrom", f32(g.tolerance_angstrom)},
                              {"constraint_count", u(g.constraint_count)},
                              {"violation_count", u(g.violation_count)},
                              {"max_violation_angstrom", f32(g.max_violation_angstrom)},
                              {"constraints", JsonValue(std::move(cs))}});
}

// The membrane and leaflet values identify the entry, since the placement summary stores these
// records in a plain array with no keys. Area, metrics and geometry are nested through their own
// functions.
JsonValue leaflet_placement_summary_record(const LeafletPlacementSummary& s) {
  return JsonValue(JsonObject{{"membrane", JsonValue(s.membrane)},
                              {"leaflet", JsonValue(s.leaflet)},
                              {"lipid_count", u(s.lipid_count)},
                              {"exclusion_count", u(s.exclusion_count)},
                              {"area", leaflet_area_summary_record(s.area)},
                              {"metrics", placement_metrics_record(s.metrics)},
                              {"geometry", leaflet_geometry_record(s.geometry)}});
}

// The emission result holds its density figures flat, so they are regrouped into a temporary
// struct to let the solvent and flood records share one density layout.
JsonValue solvent_placement_summary_record(const SolventEmissionResult& s) {
  // The initializers are positional and must follow the member order of
  // PlacementPhaseDensitySummary. Two counts of the same type could be swapped without a compile
  // error and would then be written under each other's key.
  PlacementPhaseDensitySummary d{s.target_count,
                                 s.placed_count,
                                 s.initial_candidate_count,
                                 s.final_candidate_count,
                                 s.candidate_to_target_ratio,
                                 s.placement_fill_fraction,
                                 s.grid_squeeze_required};
  // Target count, placed count, ratio, fill fraction and the squeeze flag appear only under
  // density; the pass and kick counters stay at the top level.
  return JsonValue(JsonObject{{"algorithm", JsonValue(s.algorithm)},
                              {"mode", JsonValue(s.mode)},
                              {"random_seed", oseed(s.random_seed)},
                              {"box_volume_nm3", f32(s.box_volume_nm3)},
                              {"excluded_volume_nm3", f32(s.excluded_volume_nm3)},
                              {"free_volume_nm3", f32(s.free_volume_nm3)},
                              {"solvent_material_volume_nm3", f32(s.solvent_material_volume_nm3)},
                              {"grid_point_count", u(s.grid_point_count)},
                              {"inserted_count", u(s.inserted_count)},
                              {"grid_squeeze_pass_count", u(s.grid_squeeze_pass_count)},
                              {"squeezed_candidate_count", u(s.squeezed_candidate_count)},
                              {"min_grid_spacing_angstrom", of32(s.min_grid_spacing_angstrom)},
                              {"kick_attempt_count", u(s.kick_attempt_count)},
                              {"kicked_inserted_count", u(s.kicked_inserted_count)},
                              {"density", placement_phase_density_record(d)}});
}

// The total number of violations is copied from the struct, separately from the list of examples,
// so a reader should take exclusion_violation_count as the figure and not the length of the array.
JsonValue placement_diagnostics_record(const PlacementDiagnostics& d) {
  JsonArray examples;
  // Residue ids are cast to a signed integer, so a negative id survives, where u() would wrap it.
  // Left and right carry the same four fields, so each example describes its pair completely.
  for (const auto& v : d.exclusion_violation_examples)
    examples.emplace_back(
        JsonObject{{"left_residue_id", JsonValue(static_cast<std::int64_t>(v.left_residue_id))},
                   {"left_residue_name", JsonValue(v.left_residue_name)},
                   {"left_atom_name", JsonValue(v.left_atom_name)},
                   {"left_position_angstrom", v3(v.left_position_angstrom)},
                   {"right_residue_id", JsonValue(static_cast<std::int64_t>(v.right_residue_id))},
                   {"right_residue_name", JsonValue(v.right_residue_name)},
                   {"right_atom_name", JsonValue(v.right_atom_name)},
                   {"right_position_angstrom", v3(v.right_position_angstrom)},
                   {"distance_angstrom", f32(v.distance_angstrom)},
                   {"exclusion_distance_angstrom", f32(v.exclusion_distance_angstrom)},
                   {"margin_angstrom", f32(v.margin_angstrom)}});
  // An unset bound becomes a single null for the whole vector, not an array of three nulls, so a
  // reader must test for null before indexing.
  auto ov3 = [](const std::optional<Vec3f>& v) { return v ? v3(*v) : JsonValue(nullptr); };
  // pbc_axes is always a three-element array, in index order 0, 1, 2.
  return JsonValue(JsonObject{
      {"bead_count", u(d.bead_count)},
      {"distinct_residue_count", u(d.distinct_residue_count)},
      {"excluded_bead_count", u(d.excluded_bead_count)},
      {"pbc_axes", JsonValue(JsonArray{JsonValue(d.pbc_axes[0]), JsonValue(d.pbc_axes[1]),
                                       JsonValue(d.pbc_axes[2])})},
      {"uses_minimum_image", JsonValue(d.uses_minimum_image)},
      {"tolerance_angstrom", f32(d.tolerance_angstrom)},
      {"bounds_min_angstrom", ov3(d.bounds_min_angstrom)},
      {"bounds_max_angstrom", ov3(d.bounds_max_angstrom)},
      {"min_inter_residue_distance_angstrom", of32(d.min_inter_residue_distance_angstrom)},
      {"min_exclusion_margin_angstrom", of32(d.min_exclusion_margin_angstrom)},
      {"exclusion_violation_count", u(d.exclusion_violation_count)},
      {"exclusion_violation_examples", JsonValue(std::move(examples))}});
}

// Leaflet records keep the order of leaflet_metrics, and the algorithm and seed at this level are
// separate from those in the solvent record.
JsonValue placement_build_summary_record(const PlacementBuildSummary& p) {
  JsonArray leaflets;
  for (const auto& l : p.leaflet_metrics) leaflets.push_back(leaflet_placement_summary_record(l));
  // solvent is dereferenced only when it is set; otherwise its key remains with null. The flood
  // and diagnostics objects are written unconditionally.
  return JsonValue(JsonObject{
      {"algorithm", JsonValue(p.algorithm)},
      {"mode", JsonValue(p.mode)},
      {"candidate_source", JsonValue(p.candidate_source)},
      {"random_seed", oseed(p.random_seed)},
      {"inserted_flood", inserted_flood_record(p.inserted_flood)},
      {"leaflet_metrics", JsonValue(std::move(leaflets))},
      {"solvent", p.solvent ? solvent_placement_summary_record(*p.solvent) : JsonValue(nullptr)},
      {"diagnostics", placement_diagnostics_record(p.diagnostics)}});
}

// A failed conversion does not carry its error out of here: the caller receives JSON null. A
// caller that needs the reason has to call json_record_to_value itself.
JsonValue build_record_value_form(const common::JsonRecordSpec& spec, const JsonValue& record) {
  auto v = common::json_record_to_value(spec, record, common::JsonNonFinite::Null);
  return v ? std::move(*v) : JsonValue(nullptr);
}

// The fallback is the four-character text null, so the returned string still parses as JSON when
// the record could not be written.
std::string build_record_pretty(const common::JsonRecordSpec& spec, const JsonValue& record) {
  auto t = common::json_record_write_pretty(spec, record, common::JsonNonFinite::Null);
  return t ? std::move(*t) : std::string("null");
}

}  // namespace kelm::cg
