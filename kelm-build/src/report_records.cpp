// Field tables of the builder's written documents. Optional fields come in
// three shapes: written as null (schema without default), left out when
// absent, and written as null with a null schema default.

#include "kelm/build/reports.hpp"
#include "field_types.hpp"

namespace kelm::build {

using namespace kelm::common;

namespace {

// Required.
constexpr JsonFieldSpec req(std::string_view k, const JsonType* t) { return {k, t}; }
// Optional, written as null when absent; no schema default.
constexpr JsonFieldSpec nul(std::string_view k, const JsonType* t) {
  // The flags are positional. Set beside the two helpers below, the last one is what writes an
  // absent value as null, and the sixth is what puts a null default in the schema. The nullptr
  // fills the slot where a default-producing function would go. An absent bundle_digest therefore
  // appears as "bundle_digest": null.
  return {k, t, O, nullptr, true, false, false, true};
}
// Optional, left out when absent; no schema default.
constexpr JsonFieldSpec omit(std::string_view k, const JsonType* t) {
  // Differs from nul only in the final flag, now false, so an absent value leaves no key behind.
  // With cache_dir absent, the validation record has three keys rather than four. Moving a field
  // between nul and omit changes the written document even though the value type stays the same.
  return {k, t, O, nullptr, true, false, false, false};
}
// Optional, written as null; the schema carries "default": null.
constexpr JsonFieldSpec nuld(std::string_view k, const JsonType* t) {
  // Same as nul except that the sixth flag is true. The written document looks the same for both,
  // since an absent value is null either way; only the generated schema differs, by gaining the
  // null default.
  return {k, t, O, nullptr, true, true, false, true};
}

// Default producer for the schema_version row of the charge manifest. The row stores the function
// itself, not its result, so the JsonValue is built when the function is called and the constexpr
// table holds just a pointer.
JsonValue charge_manifest_version() { return JsonValue(kChargeManifestVersion); }

// These short names are pointers to shared type descriptors, so a row can pass them as they are.
// Types declared as JsonType objects, such as kUList or the record types below, need an & at the
// point of use.
constexpr const JsonType* S = &kJsonString;
constexpr const JsonType* B = &kJsonBool;
// Used for counts, sizes and indices. Seeds and millisecond values use U64 instead. The two give
// different format strings in the schema, so swapping one for the other changes the published
// schema even where the numbers written are the same.
constexpr const JsonType* U = &kJsonUsize;  // schema format "uint"
constexpr const JsonType* U64 = &kJsonU64;  // schema format "uint64"
// Distances, charges, energies, scores and percentages share this single-precision type, so about
// seven significant decimal digits is the most these fields can carry.
constexpr const JsonType* F = &kJsonF32;
constexpr const JsonType* SL = &kJsonStringList;
// An object rather than a pointer alias, because it is built here from a kind and an element type.
// The chain mapping rows pass it as &kUList.
constexpr JsonType kUList{JsonKind::List, &kJsonUsize};

// Wraps a record spec in a JsonType so that other tables can nest it. Each spec must already be
// declared at this point, but its definition can come later, because only its identity is needed
// here. That breaks the circle in which tables need types, types need specs, and specs need
// tables. A new nested record needs a line here, a field table and a spec definition.
#define KELM_REF(NAME, SPEC) constexpr JsonType NAME = json_record_type(SPEC)
// The wrappers cover the records that some table, list, map or union below points to. Top-level
// documents such as kBuildValidationReport, kBuildManifestSchema and kBuildChargeManifest have no
// line here because no table nests them.
KELM_REF(kErrorDetailT, kErrorDetail);
KELM_REF(kResolvedArtifactT, kResolvedArtifactSummary);
KELM_REF(kNormalizedSourceRefT, kNormalizedSourceRef);
KELM_REF(kNormalizedRealizationT, kNormalizedRealization);
KELM_REF(kValidationDepthT, kValidationDepthSummary);
KELM_REF(kResolvedTerminiT, kResolvedTerminiPolicy);
KELM_REF(kTargetNormalizationT, kTargetNormalizationSummary);
KELM_REF(kResolvedSourceArtifactsT, kResolvedSourceArtifacts);
KELM_REF(kTopologyTransferT, kTopologyTransferSummary);
KELM_REF(kRequestedOutputsT, kTopologyTransferRequestedOutputs);
KELM_REF(kRequirementsT, kTopologyTransferRequirements);
KELM_REF(kNormalizedRequestT, kNormalizedBuildRequest);
KELM_REF(kResolvedInputsT, kResolvedInputsSummary);
KELM_REF(kPreflightCacheT, kPreflightCacheStatus);
KELM_REF(kPreflightSummaryT, kPreflightSummary);
KELM_REF(kRunSummaryT, kRunSummary);
KELM_REF(kFailureDiagnosticsT, kFailureDiagnostics);
KELM_REF(kRelaxReportT, kRelaxReport);
KELM_REF(kOverlapT, kOverlapStatusSummary);
KELM_REF(kTimingsT, kBuildPhaseTimingsMs);
KELM_REF(kAppliedJunctionT, kAppliedJunctionSummary);
KELM_REF(kSuccessEnvelopeT, kSuccessEnvelope);
KELM_REF(kErrorEnvelopeT, kErrorEnvelope);
KELM_REF(kHandoffCoordinatesT, kHandoffCoordinates);
KELM_REF(kChainMappingT, kHandoffChainInstanceMapping);
KELM_REF(kMdReadyHandoffT, kMdReadyHandoff);
KELM_REF(kManifestSourceBundleT, kBuildManifestSourceBundle);
KELM_REF(kManifestRealizationT, kBuildManifestRealization);
KELM_REF(kManifestArtifactsT, kBuildManifestArtifacts);
KELM_REF(kDigestsT, kBuildArtifactDigests);
KELM_REF(kManifestSummaryT, kBuildManifestSummary);
KELM_REF(kProvenanceT, kBuildManifestProvenance);
KELM_REF(kMetadataT, kBuildMetadataSummary);
KELM_REF(kAppliedTerminiT, kAppliedTerminiSummary);
KELM_REF(kAppliedTerminusT, kAppliedTerminusSummary);
KELM_REF(kAppliedCapT, kAppliedCapSummary);
KELM_REF(kQcT, kBuildQcReport);
KELM_REF(kBondViolationT, kBondQcViolation);
KELM_REF(kClashViolationT, kClashQcViolation);
KELM_REF(kSolverT, kBuildSolverReport);
KELM_REF(kAssessmentT, kTrainingSourceAssessment);
KELM_REF(kMetricsT, kTrainingSourceMetrics);
KELM_REF(kChargeAtomT, kChargeAtom);
#undef KELM_REF

// A container type holds the address of its element type, so the element must be an object with
// static lifetime, as the constants above are. Errors and warnings share this list, which gives
// both the same entry shape.
constexpr JsonType kErrorList{JsonKind::List, &kErrorDetailT};
// A JSON object with free keys, each mapped to one applied-junction record. Unlike a record, its
// keys are data and are not listed in a table. It serves the preflight summary, the failure
// diagnostics and the manifest summary.
constexpr JsonType kJunctionMap{JsonKind::Map, &kAppliedJunctionT};
constexpr JsonType kChainMappingList{JsonKind::List, &kChainMappingT};
constexpr JsonType kAppliedCapList{JsonKind::List, &kAppliedCapT};
constexpr JsonType kBondViolationList{JsonKind::List, &kBondViolationT};
constexpr JsonType kClashViolationList{JsonKind::List, &kClashViolationT};
// Used by atom_charges in the charge manifest alone; the neighbouring partial_charges field takes
// untyped JSON instead.
constexpr JsonType kChargeAtomList{JsonKind::List, &kChargeAtomT};

// Paths resolved for one build. The four nul rows stay visible as null when that artifact has no
// path, so a reader always finds nine keys. The manifest has its own artifact table, which has
// these keys apart from build_manifest; a new artifact kind has to be considered in both, and in
// the digest table.
constexpr JsonFieldSpec kResolvedArtifactFields[] = {
    req("coordinates", S),    nul("raw_coordinates", S),
    req("build_manifest", S), req("charge_manifest", S),
    req("inpcrd", S),         nul("topology", S),
    req("topology_graph", S), nul("ensemble_manifest", S),
    nul("forcefield_ref", S)};

// Validation report -----------------------------------------------------------

constexpr JsonFieldSpec kNormalizedRequestFields[] = {
    req("schema_version", S),
    req("request_id", S),
    req("source_ref", &kNormalizedSourceRefT),
    req("target", &kBuildTargetT),
    req("realization", &kNormalizedRealizationT),
    nul("conformer_policy", &kConformerPolicyT),
    req("port_cap_overrides", &kPortCapOverrideList),
    req("artifacts", &kResolvedArtifactT)};
// Only the digest can be absent. It is written as null, so a source without a digest can be told
// from a document that lacks the key altogether.
constexpr JsonFieldSpec kNormalizedSourceRefFields[] = {req("bundle_id", S), req("bundle_path", S),
                                                        nul("bundle_digest", S)};
// Carries more than the realization table of the manifest, which has no alignment_axis or
// ensemble_size. A field added here does not reach the manifest's own realization block, though it
// does reach the normalized_request copy nested in the manifest.
constexpr JsonFieldSpec kNormalizedRealizationFields[] = {
    req("conformation_mode", S), req("seed", U64),        req("seed_policy", S),
    nul("alignment_axis", S),    nul("ensemble_size", U), nul("relax", &kRelaxSpecT),
    req("qc_policy", S)};
// Shared by the validation report and the build manifest, so an edit here changes both documents.
// The seed is required and is the resolved one, which means a value must have been settled before
// this record is filled, whatever seed_policy says.
constexpr JsonFieldSpec kResolvedInputsFields[] = {
    req("source_bundle_id", S),
    req("source_bundle_path", S),
    nul("source_bundle_digest", S),
    req("target_mode", S),
    req("realization_mode", S),
    req("validation", &kValidationDepthT),
    req("resolved_termini_policy", &kResolvedTerminiT),
    req("resolved_seed", U64),
    req("seed_policy", S),
    nul("target_normalization", &kTargetNormalizationT),
    req("resolved_artifacts", &kResolvedArtifactT),
    req("resolved_source_artifacts", &kResolvedSourceArtifactsT),
    req("topology_transfer", &kTopologyTransferT)};
// cache_dir is left out when absent, while most optional strings in the neighbouring tables are
// written as null. A reader must test for the key here, not for a null value.
constexpr JsonFieldSpec kValidationDepthFields[] = {
    req("requested_depth", S), req("default_depth", S), req("cache_mode", S), omit("cache_dir", S)};
// Plain strings for the two ends. The richer per-end record, with requested policy and applied
// names, is the applied-terminus table used by the manifest summary.
constexpr JsonFieldSpec kResolvedTerminiFields[] = {req("head", S), req("tail", S)};
// Separates what was asked for from what came out. The three requested counts may each be null,
// since a request need not state its size in every form, but resolved_repeat_units is required, so
// the final count is there whichever form was used.
constexpr JsonFieldSpec kTargetNormalizationFields[] = {req("applied", S),
                                                        req("reason", S),
                                                        req("head_token", S),
                                                        req("tail_token", S),
                                                        req("sequence", SL),
                                                        req("requested_mode", S),
                                                        nul("requested_repeat_unit", S),
                                                        nul("requested_n_repeat", U),
                                                        nul("requested_total_units", U),
                                                        req("resolved_repeat_units", U)};
// Describes the inputs, so it is looser than the table of resolved outputs: just coordinates is
// required here, whereas the output table also requires charge_manifest. The other three are null
// when the source does not supply them.
constexpr JsonFieldSpec kResolvedSourceArtifactsFields[] = {
    req("coordinates", S), nul("charge_manifest", S), nul("topology", S), nul("forcefield_ref", S)};
// Pairs two records that have the same keys, topology and inpcrd, but different value types. The
// first says with a boolean whether an output was requested, the second holds a string on its
// requirements. An output added to one normally needs a row in the other.
constexpr JsonFieldSpec kTopologyTransferFields[] = {req("supported", B),
                                                     req("requested_outputs", &kRequestedOutputsT),
                                                     req("requirements", &kRequirementsT)};
constexpr JsonFieldSpec kRequestedOutputsFields[] = {req("inpcrd", B), req("topology", B)};
constexpr JsonFieldSpec kRequirementsFields[] = {req("topology", S), req("inpcrd", S)};
// A top-level document. The normalized request and resolved inputs use the same record types as
// the build manifest, so a reader can parse those two blocks with the same code in both places.
// All eight keys are required, warnings included; having none is an empty list.
constexpr JsonFieldSpec kValidationReportFields[] = {
    req("schema_version", S),
    req("status", S),
    req("valid", B),
    req("normalized_request", &kNormalizedRequestT),
    req("resolved_inputs", &kResolvedInputsT),
    req("preflight_cache", &kPreflightCacheT),
    req("preflight", &kPreflightSummaryT),
    req("warnings", &kErrorList)};
// The three optional rows are written as null, so the key set stays at nine whether or not a
// record was found. The digests and the cache key are required strings.
constexpr JsonFieldSpec kPreflightCacheFields[] = {
    req("cache_key", S),    req("request_digest", S),
    req("input_digest", S), req("cache_mode", S),
    req("reusable", B),     req("state", S),
    nul("record_path", S),  nul("artifact_paths", &kArtifactRequestT),
    nul("reason", S)};
// Three rows are required: executed, timings_ms and overlap_status. The other ten are left out
// when absent, so a preflight that did not run can shrink to those three keys. Run summaries treat
// some of the same values differently: a missing relax report is no key here but "relax": null
// there.
constexpr JsonFieldSpec kPreflightSummaryFields[] = {
    req("executed", B),
    omit("mode", S),
    omit("reason", S),
    omit("base_conformation_mode", S),
    omit("target_residue_count", U),
    omit("applied_junctions", &kJunctionMap),
    req("timings_ms", &kTimingsT),
    omit("qc", &kQcT),
    omit("solver", &kSolverT),
    omit("solver_cleanup", &kRelaxReportT),
    omit("relax", &kRelaxReportT),
    req("overlap_status", &kOverlapT),
    omit("parameter_source_decision", &kAssessmentT)};

// Envelopes -------------------------------------------------------------------

constexpr JsonFieldSpec kSuccessFields[] = {
    req("schema_version", S),      req("status", S),
    req("request_id", S),          req("artifacts", &kArtifactRequestT),
    req("summary", &kRunSummaryT), req("warnings", &kErrorList)};
// failure_diagnostics is left out when there is nothing to report, so an early failure can be
// written without it. The errors themselves are a list, unlike the run_failed event, which carries
// a single error.
constexpr JsonFieldSpec kErrorFields[] = {
    req("schema_version", S),     req("status", S),
    req("request_id", S),         req("errors", &kErrorList),
    req("warnings", &kErrorList), omit("failure_diagnostics", &kFailureDiagnosticsT)};
// The short summary for the success envelope. Many rows repeat keys of the larger manifest summary
// with the same types, so a change to one of those should be made in both. solver, solver_cleanup
// and relax are null when that step gave no report, while qc is required.
constexpr JsonFieldSpec kRunSummaryFields[] = {req("build_mode", S),
                                               req("n_repeat", U),
                                               nul("n_repeat_requested", U),
                                               req("requested_total_residues", U),
                                               req("atom_count", U),
                                               req("middle_repeat_units", U),
                                               req("terminal_units", U),
                                               req("total_repeat_units", U),
                                               req("total_residues", U),
                                               req("conformation_mode", S),
                                               req("seed", U64),
                                               req("ensemble_size", U),
                                               req("topology_graph_version", S),
                                               req("qc", &kQcT),
                                               nul("solver", &kSolverT),
                                               req("timings_ms", &kTimingsT),
                                               nul("solver_cleanup", &kRelaxReportT),
                                               nul("relax", &kRelaxReportT),
                                               req("overlap_status", &kOverlapT),
                                               req("acceptance_state", S),
                                               req("handoff_level", S),
                                               req("limitations", SL),
                                               req("parameter_source_decision", &kAssessmentT)};
// Just phase and overlap_status are required, because a run can fail before the other data exists.
// raw_coordinates is omitted here when absent, although the relax report nested in other documents
// writes the same key as null.
constexpr JsonFieldSpec kFailureDiagnosticsFields[] = {req("phase", S),
                                                       omit("qc", &kQcT),
                                                       omit("applied_junctions", &kJunctionMap),
                                                       req("overlap_status", &kOverlapT),
                                                       omit("debug_coordinates", S),
                                                       omit("raw_coordinates", S)};
// Nine rows are required and thirteen are left out when absent. The last, raw_coordinates, is
// written as null instead. A report with no optional data therefore has ten keys, and a full one
// has twenty-three. The same record describes both the solver cleanup and the user's relax step.
constexpr JsonFieldSpec kRelaxReportFields[] = {req("mode", S),
                                                req("steps_requested", U),
                                                req("steps_executed", U),
                                                req("initial_max_clash", F),
                                                req("final_max_clash", F),
                                                req("rms_displacement", F),
                                                req("initial_overlap_pairs", U),
                                                req("final_overlap_pairs", U),
                                                omit("movable_atom_count", U),
                                                req("max_atom_displacement_angstrom", F),
                                                omit("fallback_mode", S),
                                                omit("fallback_steps_requested", U),
                                                omit("fallback_steps_executed", U),
                                                omit("pre_fallback_max_clash", F),
                                                omit("pre_fallback_overlap_pairs", U),
                                                omit("initial_energy_kcal_mol", F),
                                                omit("final_energy_kcal_mol", F),
                                                omit("initial_max_force", F),
                                                omit("final_max_force", F),
                                                omit("accepted_line_search_steps", U),
                                                omit("rejected_line_search_steps", U),
                                                omit("termination_reason", S),
                                                nul("raw_coordinates", S)};
// The three required rows say whether a claim about overlaps may be made at all; the figures
// behind it are left out when there are none. A missing overlap_pairs is thus distinct from a
// measured count of 0.
constexpr JsonFieldSpec kOverlapFields[] = {
    req("status", S),         req("may_report_no_overlaps", B), req("metric", S),
    omit("report_source", S), omit("overlap_pairs", U),         omit("max_overlap_angstrom", F)};
// All seven phases are required, so a phase that was skipped still needs a number. A new phase has
// to be added here before its time can appear in the preflight, run or manifest summaries, which
// share this record.
constexpr JsonFieldSpec kTimingsFields[] = {
    req("compile_plan", U64),  req("resolve_junctions", U64), req("prepare_graph_specs", U64),
    req("build_graph", U64),   req("solver_cleanup", U64),    req("user_relax", U64),
    req("artifact_write", U64)};
// The attach atom of either side can be null, but the leaving atoms are required lists. A side
// that loses no atoms is an empty list, not null.
constexpr JsonFieldSpec kAppliedJunctionFields[] = {
    nul("head_attach_atom", S), req("head_leaving_atoms", SL), nul("tail_attach_atom", S),
    req("tail_leaving_atoms", SL)};

// The union holds pointers to the wrapped types, not to the specs, which is why both envelopes
// have a KELM_REF line. Neither alternative carries a separate tag key as the run events do.
constexpr const JsonType* kEnvelopeAlternatives[] = {&kSuccessEnvelopeT, &kErrorEnvelopeT};

// Events: request_id, then each kind's own keys.
constexpr JsonFieldSpec kRunStartedFields[] = {req("request_id", S)};
constexpr JsonFieldSpec kSourceLoadedFields[] = {
    req("request_id", S), req("training_oligomer_n", U), req("bundle_id", S)};
// One table for both phase events. Start and completion have identical keys, so the tag alone
// tells them apart.
constexpr JsonFieldSpec kPhaseFields[] = {req("request_id", S), req("phase", S)};
constexpr JsonFieldSpec kGrowthStartedFields[] = {req("request_id", S), req("target_repeats", U),
                                                  req("conformation_mode", S), req("seed", U64)};
// target_repeats is repeated from the start event, so completed_repeats can be read without
// remembering earlier events: 5 of 20 is complete information on its own. progress_pct is a
// separate required value and is not derived here.
constexpr JsonFieldSpec kGrowthProgressFields[] = {
    req("request_id", S), req("completed_repeats", U), req("target_repeats", U),
    req("progress_pct", F)};
// elapsed_ms is 64-bit like the phase timings, while the repeat count uses the same size type as
// in the start and progress events.
constexpr JsonFieldSpec kGrowthCompletedFields[] = {req("request_id", S), req("target_repeats", U),
                                                    req("elapsed_ms", U64)};
constexpr JsonFieldSpec kManifestWrittenFields[] = {req("request_id", S), req("path", S)};
constexpr JsonFieldSpec kRunCompletedFields[] = {req("request_id", S),
                                                 req("artifacts", &kArtifactRequestT)};
// Uses the key diagnostics, while the error envelope stores the same record type under
// failure_diagnostics. Code that reads both must look for two different names.
constexpr JsonFieldSpec kRunFailedFields[] = {req("request_id", S), req("error", &kErrorDetailT),
                                              omit("diagnostics", &kFailureDiagnosticsT)};
// These specs stay in the unnamed namespace because only the variant table below refers to them.
// For most of them the first argument matches the event's tag.
const JsonRecordSpec kRunStarted{"run_started", kRunStartedFields, Skip};
const JsonRecordSpec kSourceLoaded{"source_loaded", kSourceLoadedFields, Skip};
// Serves two tags, phase_started and phase_completed, so its own name "phase" matches neither of
// them. A key added to its table appears in both events.
const JsonRecordSpec kPhaseEvent{"phase", kPhaseFields, Skip};
const JsonRecordSpec kGrowthStarted{"chain_growth_started", kGrowthStartedFields, Skip};
const JsonRecordSpec kGrowthProgress{"chain_growth_progress", kGrowthProgressFields, Skip};
const JsonRecordSpec kGrowthCompleted{"chain_growth_completed", kGrowthCompletedFields, Skip};
const JsonRecordSpec kManifestWritten{"manifest_written", kManifestWrittenFields, Skip};
const JsonRecordSpec kRunCompleted{"run_completed", kRunCompletedFields, Skip};
const JsonRecordSpec kRunFailed{"run_failed", kRunFailedFields, Skip};
// Each row ties the tag value to a schema name and a record. With "event": "phase_completed", the
// lookup gives PhaseCompleted and the shared kPhaseEvent fields. There are ten tags over nine
// records. A new event needs a field table, a spec and a row here; without the row the tag is
// unknown to kRunEvent.
const JsonTagVariant kRunEventVariants[] = {
    {"run_started", "RunStarted", &kRunStarted},
    {"source_loaded", "SourceLoaded", &kSourceLoaded},
    {"phase_started", "PhaseStarted", &kPhaseEvent},
    {"chain_growth_started", "ChainGrowthStarted", &kGrowthStarted},
    {"chain_growth_progress", "ChainGrowthProgress", &kGrowthProgress},
    {"chain_growth_completed", "ChainGrowthCompleted", &kGrowthCompleted},
    {"manifest_written", "ManifestWritten", &kManifestWritten},
    {"phase_completed", "PhaseCompleted", &kPhaseEvent},
    {"run_completed", "RunCompleted", &kRunCompleted},
    {"run_failed", "RunFailed", &kRunFailed},
};

// MD hand-off and manifest ------------------------------------------------------

constexpr JsonFieldSpec kMdReadyHandoffFields[] = {
    req("version", S),
    req("coordinates", &kHandoffCoordinatesT),
    req("topology_graph", S),
    nul("topology", S),
    req("charge_manifest", S),
    req("acceptance_state", S),
    req("handoff_level", S),
    req("limitations", SL),
    req("source_structure_path", S),
    nul("source_topology_path", S),
    nul("source_charge_manifest_path", S),
    req("sequence_tokens", SL),
    req("template_sequence_resnames", SL),
    req("applied_residue_resnames", SL),
    req("copy_count", U),
    req("chain_instance_mapping", &kChainMappingList),
    nul("forcefield_ref", S)};
// The booleans are all required, so a consumer learns whether the file has strict columns, CONECT
// records or a CRYST1 record without opening it to check.
constexpr JsonFieldSpec kHandoffCoordinatesFields[] = {
    req("path", S), req("format", S), req("strict_columns", B), req("write_conect", B),
    req("has_cryst1", B)};
// Links one copy to chain indices on the source side and on the packed side. Both are lists
// because one copy can hold several chains; with two chains, a copy could map [0, 1] to [2, 3].
constexpr JsonFieldSpec kChainMappingFields[] = {req("copy_index", U),
                                                 req("source_chain_indices", &kUList),
                                                 req("packed_chain_indices", &kUList)};
// version is the one row of this table that is left out when absent; schema_version is required
// and is a separate key. target appears at this level and again inside normalized_request with the
// same type, and warnings uses the error-detail list common to all reports.
constexpr JsonFieldSpec kManifestFields[] = {req("schema_version", S),
                                             omit("version", S),
                                             req("request_id", S),
                                             req("normalized_request", &kNormalizedRequestT),
                                             req("resolved_inputs", &kResolvedInputsT),
                                             req("source_bundle", &kManifestSourceBundleT),
                                             req("target", &kBuildTargetT),
                                             req("realization", &kManifestRealizationT),
                                             req("artifacts", &kManifestArtifactsT),
                                             req("artifact_digests", &kDigestsT),
                                             req("md_ready_handoff", &kMdReadyHandoffT),
                                             req("summary", &kManifestSummaryT),
                                             req("provenance", &kProvenanceT),
                                             req("warnings", &kErrorList)};
// Repeats the three source reference keys and adds the required training context. The request's
// source_ref has no such block, so the two records cannot replace one another.
constexpr JsonFieldSpec kManifestSourceBundleFields[] = {
    req("bundle_id", S), req("bundle_path", S), nul("bundle_digest", S),
    req("training_context", &kTrainingContextT)};
constexpr JsonFieldSpec kManifestRealizationFields[] = {
    req("conformation_mode", S), req("seed", U64), req("seed_policy", S),
    nul("relax", &kRelaxSpecT), req("qc_policy", S)};
// Does not list build_manifest, since this table is part of that very document. The remaining keys
// match the resolved-artifact table, with the same rows nullable.
constexpr JsonFieldSpec kManifestArtifactsFields[] = {
    req("coordinates", S),       nul("raw_coordinates", S),
    req("charge_manifest", S),   req("inpcrd", S),
    nul("topology", S),          req("topology_graph", S),
    nul("ensemble_manifest", S), nul("forcefield_ref", S)};
// Has the same eight keys as the manifest's artifact table, so a digest can be found by the name
// of its artifact. Here all of them are nullable, even where the path is required: inpcrd must
// have a path but may have a null digest.
constexpr JsonFieldSpec kDigestsFields[] = {nul("coordinates", S),       nul("raw_coordinates", S),
                                            nul("charge_manifest", S),   nul("inpcrd", S),
                                            nul("topology", S),          nul("topology_graph", S),
                                            nul("ensemble_manifest", S), nul("forcefield_ref", S)};
// The fullest account of a finished build. template_sequence_resnames and applied_residue_resnames
// also appear in the hand-off record, and parameter_source_decision also in the provenance, so
// those values are written more than once in a manifest and must be filled from the same data.
// net_charge_e may be null, which is not the same as a neutral 0.
constexpr JsonFieldSpec kManifestSummaryFields[] = {
    req("atom_count", U),
    nul("n_repeat_requested", U),
    req("requested_total_residues", U),
    req("middle_repeat_units", U),
    req("terminal_units", U),
    req("total_repeat_units", U),
    req("total_residues", U),
    nul("net_charge_e", F),
    req("resolved_sequence", SL),
    req("template_sequence_resnames", SL),
    req("applied_residue_resnames", SL),
    req("request_root_node_id", S),
    req("expanded_root_node_id", S),
    req("graph_has_cycle", B),
    req("applied_termini", &kAppliedTerminiT),
    req("applied_caps", &kAppliedCapList),
    req("bond_count", U),
    req("realization_mode", S),
    req("ensemble_size", U),
    nul("relax", &kRelaxReportT),
    nul("solver_cleanup", &kRelaxReportT),
    nul("solver", &kSolverT),
    req("applied_junctions", &kJunctionMap),
    req("timings_ms", &kTimingsT),
    req("qc", &kQcT),
    req("overlap_status", &kOverlapT),
    req("acceptance_state", S),
    req("handoff_level", S),
    req("limitations", SL),
    req("parameter_source_decision", &kAssessmentT)};
// Both ends use one record type, so head and tail cannot drift apart in shape. Both are required,
// even when an end has nothing beyond its policy to report.
constexpr JsonFieldSpec kAppliedTerminiFields[] = {req("head", &kAppliedTerminusT),
                                                   req("tail", &kAppliedTerminusT)};
// Follows one end from the policy asked for to the name applied. Just the policy is required; each
// later stage is null if it gave no value, which shows how far the end was resolved.
constexpr JsonFieldSpec kAppliedTerminusFields[] = {
    req("requested_policy", S), nul("resolved_token", S), nul("template_resname", S),
    nul("applied_resname", S)};
// Keeps two node ids, one from the request and one for the node the cap was applied to, plus the
// id of the cap's own node. All three are required, so a cap can be traced back to its request.
constexpr JsonFieldSpec kAppliedCapFields[] = {
    req("node_id", S),         req("request_node_id", S),    req("port_name", S),
    req("cap", &kCapBindingT), req("application_source", S), req("cap_node_id", S)};
// Holds three separate version strings beside schema_version: builder, binary and algorithm.
// target_normalization is the same record as in resolved_inputs and is null in both places when
// there was none.
constexpr JsonFieldSpec kProvenanceFields[] = {req("schema_version", S),
                                               req("builder_version", S),
                                               req("binary_version", S),
                                               req("algorithm_version", S),
                                               req("topology_transfer_mode", S),
                                               req("source_bundle_path", S),
                                               nul("source_bundle_digest", S),
                                               nul("target_normalization", &kTargetNormalizationT),
                                               req("parameter_source_decision", &kAssessmentT),
                                               req("build_metadata", &kMetadataT)};
// All three values can be null, so a build made without this information still yields a complete
// record with three keys.
constexpr JsonFieldSpec kMetadataFields[] = {nul("git_commit", S), nul("build_timestamp", S),
                                             nul("target_triple", S)};

// Builder-core reports ------------------------------------------------------------

constexpr JsonFieldSpec kQcFields[] = {req("inter_residue_bond_count", U),
                                       req("terminal_connectivity_consistent", B),
                                       req("sequence_token_template_consistent", B),
                                       nul("min_nonbonded_distance_angstrom", F),
                                       req("severe_nonbonded_clash_count", U),
                                       req("severe_bond_violations", &kBondViolationList),
                                       req("severe_clash_examples", &kClashViolationList)};
// Names atoms by string within a numbered residue, and gives both the measured and the expected
// distance so that the size of the violation can be worked out: 1.9 against 1.5 is 0.4 too long.
constexpr JsonFieldSpec kBondViolationFields[] = {req("edge_id", S),
                                                  req("parent_resid", U),
                                                  req("child_resid", U),
                                                  req("parent_atom", S),
                                                  req("child_atom", S),
                                                  req("measured_distance_angstrom", F),
                                                  req("expected_distance_angstrom", F)};
// Identifies atoms by number, unlike the bond violations above, which use residue numbers and atom
// names.
constexpr JsonFieldSpec kClashViolationFields[] = {req("atom_a", U), req("atom_b", U),
                                                   req("distance_angstrom", F)};
// hard_fail_reason is the one row outside the charge manifest that uses nuld, so the schema gives
// it a null default. Changing it to nul would leave the output alone but alter the schema.
// Requested and executed passes are separate because a solver can stop early, with the cause in
// termination_reason.
constexpr JsonFieldSpec kSolverFields[] = {req("enabled", B),
                                           req("mode", S),
                                           req("seed", U64),
                                           req("passes_requested", U),
                                           req("passes_executed", U),
                                           req("rotatable_edge_count", U),
                                           req("candidate_evaluations", U),
                                           req("accepted_moves", U),
                                           req("termination_reason", S),
                                           req("best_score", F),
                                           nuld("hard_fail_reason", S)};
// reasons is written out by hand because no helper above takes a default function. empty_list sits
// in the fourth slot, where the optional helpers pass nullptr, so the fallback is an empty list
// and not null.
constexpr JsonFieldSpec kAssessmentFields[] = {req("quality", S),
                                               req("parameter_source", S),
                                               {"reasons", SL, D, empty_list},
                                               req("metrics", &kMetricsT)};
// The two measured values may be null when there is nothing to measure, but the counts and the
// junction flag are required. A count of 0 is a result, while null in the first two rows means no
// result.
constexpr JsonFieldSpec kMetricsFields[] = {
    nul("min_nonbonded_distance_angstrom", F), nul("max_local_bond_ratio", F),
    req("impossible_valence_count", U), req("ambiguous_assignment_count", U),
    req("junction_consistency_ok", B)};
constexpr JsonFieldSpec kChargeAtomFields[] = {req("index", U), req("charge_e", F)};
// No row here is plainly required. schema_version falls back to charge_manifest_version and the
// other thirteen use nuld, so their defaults show in the schema. partial_charges accepts any JSON
// value, so its shape is not constrained by this table; atom_charges is the typed form, a list of
// index and charge pairs such as index 0 with -0.5.
constexpr JsonFieldSpec kChargeManifestFields[] = {
    {"schema_version", S, D, charge_manifest_version},
    nuld("solute_path", S),
    nuld("topology_ref", S),
    nuld("source_topology_ref", S),
    nuld("target_topology_ref", S),
    nuld("forcefield_ref", S),
    nuld("charge_derivation", S),
    nuld("net_charge_e", F),
    nuld("atom_count", U),
    nuld("partial_charges", &kJsonAny),
    nuld("atom_charges", &kChargeAtomList),
    nuld("head_charge_e", F),
    nuld("repeat_charge_e", F),
    nuld("tail_charge_e", F)};

}  // namespace

// From here on the specs are outside the unnamed namespace, since they must be the same objects
// the KELM_REF lines above refer to. Defined inside it, they would be different objects with
// internal linkage. The string is the record's name and is independent of the C++ constant.
const JsonRecordSpec kResolvedArtifactSummary{"ResolvedArtifactSummary", kResolvedArtifactFields,
                                              Skip};

const JsonRecordSpec kNormalizedBuildRequest{"NormalizedBuildRequest", kNormalizedRequestFields,
                                             Skip};
const JsonRecordSpec kNormalizedSourceRef{"NormalizedSourceRef", kNormalizedSourceRefFields, Skip};
const JsonRecordSpec kNormalizedRealization{"NormalizedRealization", kNormalizedRealizationFields,
                                            Skip};
const JsonRecordSpec kResolvedInputsSummary{"ResolvedInputsSummary", kResolvedInputsFields, Skip};
const JsonRecordSpec kValidationDepthSummary{"ValidationDepthSummary", kValidationDepthFields,
                                             Skip};
const JsonRecordSpec kResolvedTerminiPolicy{"ResolvedTerminiPolicy", kResolvedTerminiFields, Skip};
const JsonRecordSpec kTargetNormalizationSummary{"TargetNormalizationSummary",
                                                 kTargetNormalizationFields, Skip};
const JsonRecordSpec kResolvedSourceArtifacts{"ResolvedSourceArtifacts",
                                              kResolvedSourceArtifactsFields, Skip};
const JsonRecordSpec kTopologyTransferSummary{"TopologyTransferSummary", kTopologyTransferFields,
                                              Skip};
const JsonRecordSpec kTopologyTransferRequestedOutputs{"TopologyTransferRequestedOutputs",
                                                       kRequestedOutputsFields, Skip};
const JsonRecordSpec kTopologyTransferRequirements{"TopologyTransferRequirements",
                                                   kRequirementsFields, Skip};
const JsonRecordSpec kBuildValidationReport{"BuildValidationReport", kValidationReportFields, Skip};
const JsonRecordSpec kPreflightCacheStatus{"PreflightCacheStatus", kPreflightCacheFields, Skip};
const JsonRecordSpec kPreflightSummary{"PreflightSummary", kPreflightSummaryFields, Skip};

const JsonRecordSpec kSuccessEnvelope{"SuccessEnvelope", kSuccessFields, Skip};
const JsonRecordSpec kErrorEnvelope{"ErrorEnvelope", kErrorFields, Skip};
const JsonRecordSpec kRunSummary{"RunSummary", kRunSummaryFields, Skip};
const JsonRecordSpec kFailureDiagnostics{"FailureDiagnostics", kFailureDiagnosticsFields, Skip};
const JsonRecordSpec kRelaxReport{"RelaxReport", kRelaxReportFields, Skip};
const JsonRecordSpec kOverlapStatusSummary{"OverlapStatusSummary", kOverlapFields, Skip};
const JsonRecordSpec kBuildPhaseTimingsMs{"BuildPhaseTimingsMs", kTimingsFields, Skip};
const JsonRecordSpec kAppliedJunctionSummary{"AppliedJunctionSummary", kAppliedJunctionFields,
                                             Skip};
// Takes the list of alternatives in place of a field table. A third kind of result would need its
// wrapped type added to kEnvelopeAlternatives.
const JsonUnionSpec kResultEnvelopeSchema{"ResultEnvelopeSchema", kEnvelopeAlternatives};
// "event" is the key that holds the tag, and the variant table maps its value to a record. None of
// the event field tables lists that key, so no event may use "event" for data of its own.
const JsonTaggedSpec kRunEvent{"RunEvent", "event", kRunEventVariants};

const JsonRecordSpec kMdReadyHandoff{"MdReadyHandoff", kMdReadyHandoffFields, Skip};
const JsonRecordSpec kHandoffCoordinates{"HandoffCoordinates", kHandoffCoordinatesFields, Skip};
const JsonRecordSpec kHandoffChainInstanceMapping{"HandoffChainInstanceMapping",
                                                  kChainMappingFields, Skip};
// The root of the manifest document. It has no wrapped type, so nesting a whole manifest in
// another record would first need a KELM_REF line.
const JsonRecordSpec kBuildManifestSchema{"BuildManifestSchema", kManifestFields, Skip};
const JsonRecordSpec kBuildManifestSourceBundle{"BuildManifestSourceBundle",
                                                kManifestSourceBundleFields, Skip};
const JsonRecordSpec kBuildManifestRealization{"BuildManifestRealization",
                                               kManifestRealizationFields, Skip};
const JsonRecordSpec kBuildManifestArtifacts{"BuildManifestArtifacts", kManifestArtifactsFields,
                                             Skip};
const JsonRecordSpec kBuildArtifactDigests{"BuildArtifactDigests", kDigestsFields, Skip};
const JsonRecordSpec kBuildManifestSummary{"BuildManifestSummary", kManifestSummaryFields, Skip};
const JsonRecordSpec kBuildManifestProvenance{"BuildManifestProvenance", kProvenanceFields, Skip};
const JsonRecordSpec kBuildMetadataSummary{"BuildMetadataSummary", kMetadataFields, Skip};
const JsonRecordSpec kAppliedTerminiSummary{"AppliedTerminiSummary", kAppliedTerminiFields, Skip};
const JsonRecordSpec kAppliedTerminusSummary{"AppliedTerminusSummary", kAppliedTerminusFields,
                                             Skip};
const JsonRecordSpec kAppliedCapSummary{"AppliedCapSummary", kAppliedCapFields, Skip};

const JsonRecordSpec kBuildQcReport{"BuildQcReport", kQcFields, Skip};
const JsonRecordSpec kBondQcViolation{"BondQcViolation", kBondViolationFields, Skip};
const JsonRecordSpec kClashQcViolation{"ClashQcViolation", kClashViolationFields, Skip};
const JsonRecordSpec kBuildSolverReport{"BuildSolverReport", kSolverFields, Skip};
const JsonRecordSpec kTrainingSourceAssessment{"TrainingSourceAssessment", kAssessmentFields, Skip};
const JsonRecordSpec kTrainingSourceMetrics{"TrainingSourceMetrics", kMetricsFields, Skip};
const JsonRecordSpec kChargeAtom{"ChargeAtom", kChargeAtomFields, Skip};
// The one public record here whose name is not simply the constant without its k: the schema name
// is ChargeManifest, with no Build prefix. Anything that looks it up by name must use that
// spelling.
const JsonRecordSpec kBuildChargeManifest{"ChargeManifest", kChargeManifestFields, Skip};

}  // namespace kelm::build
