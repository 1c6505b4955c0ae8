/*
 * Describes the JSON shape of a build result and of build events as constant tables, then uses
 * those tables both to publish schemas and to write values. Field lists point to types, types
 * point to record specs, and specs point back to field lists, so nested records form a graph
 * linked by address. The schema functions walk that graph through a generator, while the writers
 * hand the same specs to the shared record serializer. A change to one table therefore moves the
 * schema and the written output together.
 */
#include "kelm/cg/contract/build_documents.hpp"

#include "kelm/cg/records/build.hpp"
#include "kelm/cg/contract/schema.hpp"
#include "kelm/common/json_schema.hpp"
#include "../records/tables.hpp"

namespace kelm::cg {

using namespace tables;
using common::JsonKind;
using common::JsonSchemaGenerator;

namespace {

// A result member that may be absent: always written (null when absent),
// never required, no schema default.
constexpr JsonFieldSpec opt_null(std::string_view key, const JsonType& t) {
  // Stores the address of `t`, not a copy, so the type passed in must have static storage. A
  // temporary would not compile here, because its address cannot be part of a constexpr table.
  return {key, &t, JsonPresence::Optional, nullptr, true, false, false, true};
}

// Wider than the usize counts, and used for `elapsed_ms` in the result.
constexpr JsonType kU128{JsonKind::U128};
// Signed counterpart of the usize counts, for the ion deltas, which can go below zero.
constexpr JsonType kIsize{JsonKind::Isize};
constexpr JsonType kF32x6 = common::json_fixed_type(kJsonF32, 6);
// Built from the three-float type, so a value is three rows of three numbers, not a flat list of
// nine.
constexpr JsonType kF32x3x3 = common::json_fixed_type(kF32x3, 3);
constexpr JsonType kBoolx3 = common::json_fixed_type(kJsonBool, 3);
constexpr JsonType kCountMap = common::json_map_type(kJsonUsize);

// Called on specs that are only defined near the end of the file. That works because constant
// evaluation here needs just their address; reading a spec's name or fields at this point would
// not compile.
constexpr JsonType ref(const JsonRecordSpec& r) { return common::json_record_type(r); }

// BuildResult and the records it holds directly --------------------------------

constexpr JsonFieldSpec kBoxFields[] = {
    req("box_type", kJsonString),          req("pbc", kJsonString),
    req("box_size_angstrom", kF32x3),      req("unit_cell_angstrom", kF32x6),
    req("box_vectors_angstrom", kF32x3x3),
};

constexpr JsonFieldSpec kSummaryFields[] = {
    req("membrane_count", kJsonUsize), req("leaflet_count", kJsonUsize),
    req("lipid_counts", kCountMap),    req("inserted_counts", kCountMap),
    req("bead_count", kJsonUsize),     req("solvent_counts", kCountMap),
    req("protein_count", kJsonUsize),  req("solute_count", kJsonUsize),
};

constexpr JsonFieldSpec kOutputPolicyFields[] = {req("overwrite", kJsonBool),
                                                 req("backup_existing", kJsonBool)};

// Named rather than written inline because a field spec holds a pointer to its type. The same
// pattern repeats below: a nested record gets a type constant first, then the field list that uses
// it.
constexpr JsonType kOutputPolicyT = ref(kBuildOutputPolicySpec);
// The manifest is the one path that must be present; the other outputs are null when there is
// nothing to report for them.
constexpr JsonFieldSpec kArtifactFields[] = {
    opt_null("coordinates", kJsonString), opt_null("gro", kJsonString),
    opt_null("pdb", kJsonString),         opt_null("cif", kJsonString),
    opt_null("topology", kJsonString),    opt_null("log", kJsonString),
    opt_null("snapshot", kJsonString),    req("manifest", kJsonString),
    req("output_policy", kOutputPolicyT),
};

constexpr JsonFieldSpec kIssueFields[] = {req("code", kJsonString), req("path", kJsonString),
                                          req("message", kJsonString),
                                          req("severity", kJsonString)};

// Charge records ---------------------------------------------------------------

constexpr JsonFieldSpec kComponentChargeFields[] = {
    req("name", kJsonString),
    req("count", kJsonUsize),
    opt_null("per_instance_net_charge_e", kJsonF32),
    opt_null("per_instance_bead_charge_sum_e", kJsonF32),
    opt_null("charge_balance_delta_e", kJsonF32),
    opt_null("total_charge_e", kJsonF32),
    req("source", kJsonString),
};

// `counterion_count` is unsigned, whereas the two deltas are signed and may record a decrease. The
// counterion's name and charge are separately nullable, so a reader must not assume that one
// implies the other.
constexpr JsonFieldSpec kNeutralizationFields[] = {
    req("enabled", kJsonBool),
    req("salt_method", kJsonString),
    opt_null("counterion", kJsonString),
    req("counterion_count", kJsonUsize),
    opt_null("counterion_charge_e", kJsonI32),
    req("cation_delta", kIsize),
    req("anion_delta", kIsize),
    opt_null("residual_charge_e", kJsonF32),
};

// A list needs its item type as a named constant too, which gives the chain spec, item, list,
// field.
constexpr JsonType kComponentChargeItem = ref(kComponentChargeSummarySpec);
constexpr JsonType kComponentChargeList = common::json_list_type(kComponentChargeItem);
constexpr JsonType kNeutralizationT = ref(kNeutralizationSummarySpec);
constexpr JsonFieldSpec kChargeFields[] = {
    req("component_charges", kComponentChargeList),
    opt_null("net_charge_before_neutralization_e", kJsonF32),
    opt_null("solvent_charge_e", kJsonF32),
    opt_null("baseline_ion_charge_e", kJsonF32),
    opt_null("neutralization_input_charge_e", kJsonF32),
    req("neutralization", kNeutralizationT),
    req("charge_sources", kStringList),
};

// Placement records ------------------------------------------------------------

constexpr JsonFieldSpec kDensityFields[] = {
    req("target_count", kJsonUsize),
    req("placed_count", kJsonUsize),
    req("initial_candidate_count", kJsonUsize),
    req("final_candidate_count", kJsonUsize),
    opt_null("candidate_to_target_ratio", kJsonF32),
    opt_null("placement_fill_fraction", kJsonF32),
    req("grid_squeeze_required", kJsonBool),
};
// Shared by the inserted flood and solvent summaries, so editing the density fields changes both
// places in the result.
constexpr JsonType kDensityT = ref(kPlacementPhaseDensitySummarySpec);

constexpr JsonFieldSpec kInsertedFloodFields[] = {
    req("candidate_count", kJsonUsize),
    req("grid_squeeze_pass_count", kJsonUsize),
    req("squeezed_candidate_count", kJsonUsize),
    opt_null("min_spacing_angstrom", kJsonF32),
    req("kick_attempt_count", kJsonUsize),
    req("kicked_inserted_count", kJsonUsize),
    req("density", kDensityT),
};

constexpr JsonFieldSpec kAreaFields[] = {
    opt_null("available_area_angstrom2", kJsonF32),
    req("method", kJsonString),
    req("is_exact", kJsonBool),
    opt_null("reported_error_bound_angstrom2", kJsonF32),
};

// One sample of the optimizer's progress. Several keys reappear in the metrics record below, but
// the two lists are independent, so a renamed key has to be changed in both if they are to stay
// alike.
constexpr JsonFieldSpec kTraceFields[] = {
    req("step", kJsonUsize),
    req("step_multiplier", kJsonF32),
    req("max_push_angstrom", kJsonF32),
    req("max_total_displacement_angstrom", kJsonF32),
    req("mean_total_displacement_angstrom", kJsonF32),
    opt_null("min_pair_clearance_angstrom", kJsonF32),
    req("max_edge_violation_angstrom", kJsonF32),
    req("max_exclusion_violation_angstrom", kJsonF32),
};
constexpr JsonType kTraceItem = ref(kOptimizerTraceSampleSpec);
constexpr JsonType kTraceList = common::json_list_type(kTraceItem);

constexpr JsonFieldSpec kMetricsFields[] = {
    req("relaxation_enabled", kJsonBool),
    req("relaxation_steps", kJsonUsize),
    req("max_push_angstrom", kJsonF32),
    req("trajectory_frame_count", kJsonUsize),
    opt_null("optimizer_neighbor_cutoff_angstrom", kJsonF32),
    req("neighbor_search_rebuild_count", kJsonUsize),
    req("max_total_displacement_angstrom", kJsonF32),
    req("mean_total_displacement_angstrom", kJsonF32),
    req("optimizer_trace", kTraceList),
    opt_null("min_pair_clearance_angstrom", kJsonF32),
    req("max_edge_violation_angstrom", kJsonF32),
    req("max_exclusion_violation_angstrom", kJsonF32),
};

// One entry per named constraint. The geometry record below holds these in a list next to its own
// `violation_count` and `max_violation_angstrom`; the tables do not check that those totals agree
// with the entries.
constexpr JsonFieldSpec kConstraintFields[] = {
    req("name", kJsonString),
    req("kind", kJsonString),
    req("role", kJsonString),
    req("violation_count", kJsonUsize),
    req("max_violation_angstrom", kJsonF32),
};
constexpr JsonType kConstraintItem = ref(kLeafletGeometryConstraintDiagnosticSpec);
constexpr JsonType kConstraintList = common::json_list_type(kConstraintItem);

constexpr JsonFieldSpec kGeometryFields[] = {
    req("tolerance_angstrom", kJsonF32), req("constraint_count", kJsonUsize),
    req("violation_count", kJsonUsize),  req("max_violation_angstrom", kJsonF32),
    req("constraints", kConstraintList),
};

// These three records are nested under every leaflet entry, so the type constants must precede the
// leaflet field list.
constexpr JsonType kAreaT = ref(kLeafletAreaSummarySpec);
constexpr JsonType kMetricsT = ref(kPlacementMetricsSpec);
constexpr JsonType kGeometryT = ref(kLeafletGeometryDiagnosticsSpec);
constexpr JsonFieldSpec kLeafletSummaryFields[] = {
    req("membrane", kJsonString),       req("leaflet", kJsonString), req("lipid_count", kJsonUsize),
    req("exclusion_count", kJsonUsize), req("area", kAreaT),         req("metrics", kMetricsT),
    req("geometry", kGeometryT),
};

// The seed is an unsigned 64-bit integer and nullable, as in the enclosing placement record. The
// two seeds are separate members, and nothing here makes them equal.
constexpr JsonFieldSpec kSolventSummaryFields[] = {
    req("algorithm", kJsonString),
    req("mode", kJsonString),
    opt_null("random_seed", kJsonU64),
    req("box_volume_nm3", kJsonF32),
    req("excluded_volume_nm3", kJsonF32),
    req("free_volume_nm3", kJsonF32),
    req("solvent_material_volume_nm3", kJsonF32),
    req("grid_point_count", kJsonUsize),
    req("inserted_count", kJsonUsize),
    req("grid_squeeze_pass_count", kJsonUsize),
    req("squeezed_candidate_count", kJsonUsize),
    opt_null("min_grid_spacing_angstrom", kJsonF32),
    req("kick_attempt_count", kJsonUsize),
    req("kicked_inserted_count", kJsonUsize),
    req("density", kDensityT),
};

// Gives both residue ids of a violation one type, so the left and right sides cannot drift apart.
// It is signed, so negative ids can be represented.
constexpr JsonType kResidueId = common::kJsonI32;
constexpr JsonFieldSpec kViolationFields[] = {
    req("left_residue_id", kResidueId),  req("left_residue_name", kJsonString),
    req("left_atom_name", kJsonString),  req("left_position_angstrom", kF32x3),
    req("right_residue_id", kResidueId), req("right_residue_name", kJsonString),
    req("right_atom_name", kJsonString), req("right_position_angstrom", kF32x3),
    req("distance_angstrom", kJsonF32),  req("exclusion_distance_angstrom", kJsonF32),
    req("margin_angstrom", kJsonF32),
};
constexpr JsonType kViolationItem = ref(kPlacementExclusionViolationSpec);
constexpr JsonType kViolationList = common::json_list_type(kViolationItem);

// The bounds and the two distance minima are nullable, while counts and flags are required.
// `exclusion_violation_count` is its own member, so readers should use it for the total instead of
// measuring the length of the examples list.
constexpr JsonFieldSpec kDiagnosticsFields[] = {
    req("bead_count", kJsonUsize),
    req("distinct_residue_count", kJsonUsize),
    req("excluded_bead_count", kJsonUsize),
    req("pbc_axes", kBoolx3),
    req("uses_minimum_image", kJsonBool),
    req("tolerance_angstrom", kJsonF32),
    opt_null("bounds_min_angstrom", kF32x3),
    opt_null("bounds_max_angstrom", kF32x3),
    opt_null("min_inter_residue_distance_angstrom", kJsonF32),
    opt_null("min_exclusion_margin_angstrom", kJsonF32),
    req("exclusion_violation_count", kJsonUsize),
    req("exclusion_violation_examples", kViolationList),
};

constexpr JsonType kInsertedFloodT = ref(kInsertedFloodPlacementSummarySpec);
constexpr JsonType kLeafletSummaryItem = ref(kLeafletPlacementSummarySpec);
constexpr JsonType kLeafletSummaryList = common::json_list_type(kLeafletSummaryItem);
constexpr JsonType kSolventSummaryT = ref(kSolventPlacementSummarySpec);
constexpr JsonType kDiagnosticsT = ref(kPlacementDiagnosticsSpec);
// `solvent` is the only nested record that may be null in these tables; consumers can rely on the
// others being required members.
constexpr JsonFieldSpec kPlacementFields[] = {
    req("algorithm", kJsonString),          req("mode", kJsonString),
    req("candidate_source", kJsonString),   opt_null("random_seed", kJsonU64),
    req("inserted_flood", kInsertedFloodT), req("leaflet_metrics", kLeafletSummaryList),
    opt_null("solvent", kSolventSummaryT),  req("diagnostics", kDiagnosticsT),
};

// The result --------------------------------------------------------------------

constexpr JsonType kBoxT = ref(kBuildBoxSummarySpec);
constexpr JsonType kBuildSummaryT = ref(kBuildSummarySpec);
constexpr JsonType kChargeT = ref(kChargeBuildSummarySpec);
constexpr JsonType kPlacementT = ref(kPlacementBuildSummarySpec);
constexpr JsonType kArtifactsT = ref(kBuildArtifactsSpec);
constexpr JsonType kIssueItem = ref(kBuildIssueSpec);
constexpr JsonType kIssueList = common::json_list_type(kIssueItem);
// Top of the graph: the records above are reachable from here, so this list decides what a whole
// result contains.
constexpr JsonFieldSpec kResultFields[] = {
    req("schema_version", kJsonString),
    req("status", kJsonString),
    opt_null("run_id", kJsonString),
    req("mode", kJsonString),
    req("box_meta", kBoxT),
    req("summary", kBuildSummaryT),
    req("charge", kChargeT),
    req("placement", kPlacementT),
    req("artifacts", kArtifactsT),
    req("warnings", kIssueList),
    req("elapsed_ms", kU128),
};

// Events: `event` first, then the variant's members.
constexpr JsonFieldSpec kStartedFields[] = {
    req("event", kJsonString), req("schema_version", kJsonString), opt_null("run_id", kJsonString)};
constexpr JsonFieldSpec kChargeResolvedFields[] = {req("event", kJsonString),
                                                   req("schema_version", kJsonString),
                                                   opt_null("net_charge_e", kJsonF32)};
constexpr JsonFieldSpec kCompleteFields[] = {
    req("event", kJsonString), req("schema_version", kJsonString), req("status", kJsonString)};

// One key policy shared by every spec below. Changing it alters how all the records and events
// treat keys outside their field lists.
constexpr auto kOpen = JsonKeyPolicy::Ignore;

}  // namespace

// These definitions sit outside the unnamed namespace because they must be the same objects whose
// addresses `ref` took above. The field arrays they point to stay private to this file.
const JsonRecordSpec kBuildBoxSummarySpec{"BuildBoxSummary", kBoxFields, kOpen};
const JsonRecordSpec kBuildSummarySpec{"BuildSummary", kSummaryFields, kOpen};
const JsonRecordSpec kBuildOutputPolicySpec{"BuildOutputPolicy", kOutputPolicyFields, kOpen};
const JsonRecordSpec kBuildArtifactsSpec{"BuildArtifacts", kArtifactFields, kOpen};
const JsonRecordSpec kBuildIssueSpec{"BuildIssue", kIssueFields, kOpen};
const JsonRecordSpec kComponentChargeSummarySpec{"ComponentChargeSummary", kComponentChargeFields,
                                                 kOpen};
const JsonRecordSpec kNeutralizationSummarySpec{"NeutralizationSummary", kNeutralizationFields,
                                                kOpen};
const JsonRecordSpec kChargeBuildSummarySpec{"ChargeBuildSummary", kChargeFields, kOpen};
const JsonRecordSpec kPlacementPhaseDensitySummarySpec{"PlacementPhaseDensitySummary",
                                                       kDensityFields, kOpen};
const JsonRecordSpec kInsertedFloodPlacementSummarySpec{"InsertedFloodPlacementSummary",
                                                        kInsertedFloodFields, kOpen};
const JsonRecordSpec kLeafletAreaSummarySpec{"LeafletAreaSummary", kAreaFields, kOpen};
const JsonRecordSpec kOptimizerTraceSampleSpec{"OptimizerTraceSample", kTraceFields, kOpen};
const JsonRecordSpec kPlacementMetricsSpec{"PlacementMetrics", kMetricsFields, kOpen};
const JsonRecordSpec kLeafletGeometryConstraintDiagnosticSpec{"LeafletGeometryConstraintDiagnostic",
                                                              kConstraintFields, kOpen};
const JsonRecordSpec kLeafletGeometryDiagnosticsSpec{"LeafletGeometryDiagnostics", kGeometryFields,
                                                     kOpen};
const JsonRecordSpec kLeafletPlacementSummarySpec{"LeafletPlacementSummary", kLeafletSummaryFields,
                                                  kOpen};
const JsonRecordSpec kSolventPlacementSummarySpec{"SolventPlacementSummary", kSolventSummaryFields,
                                                  kOpen};
const JsonRecordSpec kPlacementExclusionViolationSpec{"PlacementExclusionViolation",
                                                      kViolationFields, kOpen};
const JsonRecordSpec kPlacementDiagnosticsSpec{"PlacementDiagnostics", kDiagnosticsFields, kOpen};
const JsonRecordSpec kPlacementBuildSummarySpec{"PlacementBuildSummary", kPlacementFields, kOpen};
const JsonRecordSpec kBuildResultSpec{"BuildResult", kResultFields, kOpen};
// For the three event specs the name is also wire data: it is the value `event` must hold, both in
// the schema and when an event is written. Renaming "BuildStarted" here changes the format.
const JsonRecordSpec kBuildStartedEventSpec{"BuildStarted", kStartedFields, kOpen};
const JsonRecordSpec kChargeResolvedEventSpec{"ChargeResolved", kChargeResolvedFields, kOpen};
const JsonRecordSpec kBuildCompleteEventSpec{"BuildComplete", kCompleteFields, kOpen};

namespace {

// Read by both the event schema and the event writer. A new event needs an entry here, otherwise
// it is missing from the schema and rejected on writing. The order also sets the order of the
// `oneOf` alternatives.
const JsonRecordSpec* const kEventVariants[] = {&kBuildStartedEventSpec, &kChargeResolvedEventSpec,
                                                &kBuildCompleteEventSpec};

// One variant's object schema: its body with `event` fixed to the variant's name.
JsonValue event_variant_schema(JsonSchemaGenerator& g, const JsonRecordSpec& spec) {
  // The generator comes in by reference so that all variants and the final root document work on
  // the same one.
  JsonValue body = g.record_body(spec);
  // Fixing the tag keeps the alternatives exclusive. With a plain string tag, an object holding
  // just `event` and `schema_version` would satisfy both the started and the charge-resolved
  // schema, and `oneOf` accepts exactly one match.
  for (auto& [member, props] : std::get<JsonObject>(body.storage())) {
    if (member != "properties") continue;
    // Edits the node in place. For the charge-resolved spec, `event` becomes {"enum":
    // ["ChargeResolved"], "type": "string"}, and the other properties stay as generated.
    for (auto& [key, node] : std::get<JsonObject>(props.storage()))
      if (key == "event")
        node =
            JsonValue(JsonObject{{"enum", JsonValue(JsonArray{JsonValue(std::string(spec.name))})},
                                 {"type", JsonValue("string")}});
  }
  return body;
}

}  // namespace

JsonValue cg_root_schema_build_result(JsonSchemaGenerator g) {
  // The body is generated first, so whatever the generator gathers about nested records is in
  // place when the root document is assembled.
  JsonValue body = g.record_body(kBuildResultSpec);
  return g.root_document(kBuildResultSpec.name, std::move(body));
}

JsonValue cg_root_schema_build_event(JsonSchemaGenerator g) {
  JsonArray variants;
  for (const auto* spec : kEventVariants) variants.push_back(event_variant_schema(g, *spec));
  // The union has no record spec of its own, so its name is given literally.
  return g.root_document("BuildEvent",
                         JsonValue(JsonObject{{"oneOf", JsonValue(std::move(variants))}}));
}

// Always yields a value. If the request does not convert under its spec, the input itself comes
// back through `json_sorted` and the conversion error is dropped, so getting a value is no proof
// that the request is valid.
JsonValue cg_build_request_to_value(const JsonValue& request) {
  auto v = common::json_record_to_full_value(kBuildRequestSpec, request);
  return v ? std::move(*v) : common::json_sorted(request);
}

// Matching is exact and case-sensitive: "result" yields a document, while "Result" returns the
// error text with that word appended.
std::expected<std::string, std::string> cg_build_schema_document(std::string_view kind) {
  JsonValue doc;
  if (kind == "request")
    doc = cg_root_schema_build_request();
  else if (kind == "result")
    doc = cg_root_schema_build_result();
  else if (kind == "event")
    doc = cg_root_schema_build_event();
  else
    return std::unexpected("unknown kelm-cg build schema kind: " + std::string(kind));
  return cg_schema_text(doc);
}

// Non-finite floats are turned into null because JSON has no notation for NaN or infinity. The
// other writers below use the same setting.
std::expected<JsonValue, std::string> build_result_to_json(const JsonValue& result) {
  return common::json_record_to_value(kBuildResultSpec, result, common::JsonNonFinite::Null);
}

std::expected<void, std::string> build_result_write_pretty(const JsonValue& result,
                                                           std::string& sink) {
  // The text is completed before the sink is touched, so on failure the sink keeps exactly what it
  // held. On success the text is appended, and earlier content stays.
  auto text =
      common::json_record_write_pretty(kBuildResultSpec, result, common::JsonNonFinite::Null);
  if (!text) return std::unexpected(text.error());
  sink += *text;
  return {};
}

std::expected<void, std::string> build_event_to_json(const JsonValue& event, std::string& sink) {
  const JsonValue* tag = event.find("event");
  // `name` is null both when the tag is absent and when it is not a string, so the two cases share
  // one path.
  const auto* name = tag ? std::get_if<std::string>(&tag->storage()) : nullptr;
  for (const auto* spec : kEventVariants) {
    // The null test must come before the dereference. With "BuildComplete", the first two variants
    // are skipped and the third one's spec writes the event.
    if (!name || *name != spec->name) continue;
    auto text = common::json_record_write(*spec, event, common::JsonNonFinite::Null);
    if (!text) return std::unexpected(text.error());
    // Appends without adding a separator, so a caller that collects several events in one sink has
    // to supply its own.
    sink += *text;
    return {};
  }
  // Reached for a missing tag, a non-string tag and an unlisted name alike; the sink is unchanged
  // in all three cases.
  return std::unexpected("BuildEvent: unknown variant");
}

}  // namespace kelm::cg
