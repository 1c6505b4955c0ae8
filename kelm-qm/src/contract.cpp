/*
 * Describes the JSON documents of the QM tool as constexpr field tables and supplies the helpers
 * that read, write and query them. The tables are gathered into record specs, which nest through
 * JsonType constants, so a document's shape is changed in its table. Text is read through a spec
 * into a JsonValue, the key helpers look up or replace members of that value, and the write
 * functions turn it back into text through a spec. The polymer charge manifest also has a
 * hand-written decoder that starts from a parsed value and walks the same field table.
 */
#include "kelm/qm/contract.hpp"

#include <cmath>

#include <fmt/format.h>

#include "kelm/common/json_read.hpp"

namespace kelm::qm {

using namespace kelm::common;

namespace {

constexpr auto Req = JsonPresence::Required;
constexpr auto Opt = JsonPresence::Optional;
constexpr auto Def = JsonPresence::Defaulted;

// Defaults are functions because a constexpr table can hold a function's address, while the list
// or object itself is built anew at each call.
JsonValue d_empty_list() { return JsonValue(JsonArray{}); }
JsonValue d_empty_object() { return JsonValue(JsonObject{}); }
JsonValue d_true() { return JsonValue(true); }
JsonValue d_false() { return JsonValue(false); }
// A request without a schema_version is given the current agent version, so it reads as one
// written for this version.
JsonValue d_agent() { return JsonValue(kQmAgentVersion); }
JsonValue d_cli() { return JsonValue("cli"); }
JsonValue d_record() { return JsonValue("record"); }
JsonValue d_shallow() { return JsonValue("shallow"); }
JsonValue d_file() { return JsonValue("file"); }
JsonValue d_angstrom() { return JsonValue("angstrom"); }
JsonValue d_work_dir() { return JsonValue("results/qm/work"); }
JsonValue d_out_dir() { return JsonValue("results/qm"); }
JsonValue d_orca() { return JsonValue("orca"); }
JsonValue d_multiwfn() { return JsonValue("multiwfn"); }
JsonValue d_half() { return JsonValue(0.5); }

// A record's default: what reading {} gives.
JsonValue read_empty(const JsonRecordSpec& spec) {
  // The nested record's own table supplies its defaults, so they are stated once. A spec with a
  // required field would fail to read here and give an empty object instead, so records defaulted
  // this way need all their fields optional or defaulted.
  auto r = json_record_read(spec, "{}");
  return r ? std::move(*r) : JsonValue(JsonObject{});
}
JsonValue d_convergence() { return read_empty(kQmConvergenceSpec); }
JsonValue d_validation() { return read_empty(kQmValidationSpec); }
JsonValue d_runtime() { return read_empty(kQmRuntimeSpec); }
JsonValue d_output() { return read_empty(kQmOutputSpec); }
// Reading an empty object through kResp2Settings gives a delta of 0.5, which is what a workflow
// without a resp2 block receives.
JsonValue d_resp2() { return read_empty(kResp2Settings); }

// Optional field written as null when absent; `shown` puts "default": null
// in its schema.
constexpr JsonFieldSpec opt_null(std::string_view key, const JsonType* t, bool shown = true,
                                 std::uint8_t minimum = 0) {
  // The flags are passed by position, so a change in the member order of JsonFieldSpec could alter
  // their meaning without a compile error. The minimum is set for the schema.
  JsonFieldSpec f{key, t, Opt, nullptr, true, shown, false, true};
  f.schema_minimum = minimum;
  return f;
}

constexpr JsonType kF64List = json_list_type(kJsonF64);
constexpr JsonType kUsizeList = json_list_type(kJsonUsize);

// The record specs named here are defined further down, after their field tables. These constants
// can use no more than the identity of a spec, since its contents are not yet available at this
// point; that is also what lets records and tables refer to each other.
constexpr JsonType kConvergenceT = json_record_type(kQmConvergenceSpec);
constexpr JsonType kValidationT = json_record_type(kQmValidationSpec);
constexpr JsonType kEngineT = json_record_type(kQmEngineSpec);
constexpr JsonType kTaskT = json_record_type(kQmTaskSpec);
constexpr JsonType kMoleculeT = json_record_type(kQmMoleculeSpec);
constexpr JsonType kSourceT = json_record_type(kMoleculeSource);
constexpr JsonType kRuntimeT = json_record_type(kQmRuntimeSpec);
constexpr JsonType kOutputT = json_record_type(kQmOutputSpec);

constexpr JsonFieldSpec kConvergenceFields[] = {
    opt_null("energy_tol", &kJsonF64),
    opt_null("gradient_tol", &kJsonF64),
    opt_null("max_iterations", &kJsonU32),
};
constexpr JsonFieldSpec kValidationFields[] = {{"depth", &kJsonString, Def, d_shallow}};
// The engine name is the one required field. Settings stays a free object at this level because
// its shape depends on the engine; the settings specs further down describe the known shapes.
constexpr JsonFieldSpec kEngineFields[] = {
    {"name", &kJsonString},
    {"mode", &kJsonString, Def, d_cli},
    opt_null("executable", &kJsonString),
    {"version_policy", &kJsonString, Def, d_record},
    {"settings", &kJsonFreeObject, Def, d_empty_object},
};
// To this table kind is just a string, so an unknown kind is not refused by the field type. The
// known names are listed in qm_task_catalogue.
constexpr JsonFieldSpec kTaskFields[] = {
    {"kind", &kJsonString},
    {"method", &kJsonString},
    opt_null("basis", &kJsonString),
    opt_null("charge_model", &kJsonString),
    {"properties", &kJsonStringList, Def, d_empty_list},
    {"convergence", &kConvergenceT, Def, d_convergence},
};
// No field is required, so an empty object reads as a source of kind file with no path. The table
// does not tie path, topology or trajectory to kind, and code that uses a source must cope with
// those being null.
constexpr JsonFieldSpec kSourceFields[] = {
    {"kind", &kJsonString, Def, d_file},
    opt_null("path", &kJsonString),
    opt_null("format", &kJsonString),
    opt_null("topology", &kJsonString),
    opt_null("trajectory", &kJsonString),
    opt_null("selection", &kJsonString),
    opt_null("environment_selection", &kJsonString),
    {"frames", &kUsizeList, Def, d_empty_list},
};
// Charge and multiplicity have no default, so a request must state both. Charge is signed to allow
// anions, while multiplicity is unsigned.
constexpr JsonFieldSpec kMoleculeFields[] = {
    {"source", &kSourceT},
    {"charge", &kJsonI32},
    // 0 reads, for the checks to name; the schema holds the checks' bound.
    {.key = "multiplicity", .type = &kJsonU32, .schema_minimum = 1},
    {"units", &kJsonString, Def, d_angstrom},
};
// Threads may be left out, and the schema then shows null; when given, the schema asks for at
// least 1. As with multiplicity, that bound is a schema matter and the type itself admits 0.
constexpr JsonFieldSpec kRuntimeFields[] = {
    {"work_dir", &kJsonString, Def, d_work_dir},
    opt_null("threads", &kJsonU32, true, 1),
    opt_null("memory_mb", &kJsonU64),
    opt_null("scratch_dir", &kJsonString),
    {"keep_raw", &kJsonBool, Def, d_true},
};
constexpr JsonFieldSpec kOutputFields[] = {
    {"out_dir", &kJsonString, Def, d_out_dir},
    {"write_json", &kJsonBool, Def, d_true},
    {"write_npz", &kJsonBool, Def, d_false},
    {"write_xyz", &kJsonBool, Def, d_false},
};
// Engine, molecule and task must be present. The other blocks come from their own tables, so a
// request without a runtime block still gets the work directory results/qm/work and keep_raw set
// to true.
constexpr JsonFieldSpec kRequestFields[] = {
    {"schema_version", &kJsonString, Def, d_agent},
    opt_null("request_id", &kJsonString),
    {"engine", &kEngineT},
    {"molecule", &kMoleculeT},
    {"task", &kTaskT},
    {"runtime", &kRuntimeT, Def, d_runtime},
    {"output", &kOutputT, Def, d_output},
    {"validation", &kValidationT, Def, d_validation},
};

// Charge documents.
constexpr JsonType kProjectionT = json_record_type(kChargeProjectionManifest);
constexpr JsonType kSetT = json_record_type(kChargeDeployableSet);
constexpr JsonType kRuleT = json_record_type(kChargeRedistributionRule);
constexpr JsonType kSetList = json_list_type(kSetT);
constexpr JsonType kRuleList = json_list_type(kRuleT);
constexpr JsonType kBuildAtomT = json_record_type(kKelmBuildChargeAtom);
constexpr JsonType kBuildAtomList = json_list_type(kBuildAtomT);

// The optional fields spell out their flags instead of using opt_null because their flag sets
// differ from the ones it passes. The sixth flag is false on all three, which keeps a null default
// out of the schema.
constexpr JsonFieldSpec kChargeManifestFields[] = {
    {"schema_version", &kJsonString},
    {"model", &kJsonString},
    {"charge_unit", &kJsonString},
    {"total_charge_e", &kJsonF64, Opt, nullptr, true, false, true, true},
    {"atom_charges_e", &kF64List},
    {"atom_labels", &kJsonStringList, Opt, nullptr, true, false},
    {"projection", &kProjectionT, Opt, nullptr, true, false},
    {"provenance", &kJsonFreeObject},
};
constexpr JsonFieldSpec kProjectionFields[] = {
    {"policy", &kJsonString},
    {"projected_charges_e", &kF64List, Def, d_empty_list},
    {"deployable_sets", &kSetList, Def, d_empty_list},
    {"redistribution", &kRuleList, Def, d_empty_list},
    {"provenance", &kJsonFreeObject},
};
// This is the stored form of a set and requires the charges of its atoms. The form a user
// supplies, kSetInputFields, has no charges, as they are not known before a fit.
constexpr JsonFieldSpec kSetFields[] = {
    {"name", &kJsonString},
    {"atom_indices", &kUsizeList},
    {"charges_e", &kF64List},
    opt_null("role", &kJsonString),
};
// The stored rule carries the source atom's charge and its weights as required fields, while in
// kRuleInputFields the weights may be omitted and the charge has no place.
constexpr JsonFieldSpec kRuleFields[] = {
    {"source_atom", &kJsonUsize},
    {"target_atoms", &kUsizeList},
    {"weights", &kF64List},
    {"source_charge_e", &kJsonF64},
};
// The order of these entries matters. qm_de_polymer_charge_manifest assigns array elements to
// fields by position and emits its result in this order, so an insertion in the middle shifts the
// meaning of manifests given as arrays. That decoder also treats a list as a list of numbers and
// leaves kinds it does not know unchecked, so a new field of another type needs a change there
// too.
constexpr JsonFieldSpec kPolymerFields[] = {
    {"schema_version", &kJsonString}, {"source_charge_manifest", &kJsonString},
    {"source_model", &kJsonString},   {"repeat_set", &kJsonString},
    {"repeat_count", &kJsonUsize},    {"terminal_policy", &kJsonString},
    {"charge_unit", &kJsonString},    {"total_charge_e", &kJsonF64},
    {"repeat_charges_e", &kF64List},  {"atom_charges_e", &kF64List},
    {"provenance", &kJsonFreeObject},
};
// The type of partial_charges accepts any JSON value, so code that reads it must check the shape
// itself.
constexpr JsonFieldSpec kBuildFields[] = {
    {"schema_version", &kJsonString}, {"net_charge_e", &kJsonF64},
    {"atom_count", &kJsonUsize},      {"atom_charges", &kBuildAtomList},
    {"partial_charges", &kJsonAny},   {"provenance", &kJsonFreeObject},
};
constexpr JsonFieldSpec kBuildAtomFields[] = {
    {"index", &kJsonUsize},
    {"charge_e", &kJsonF64},
};

// Settings blocks.
constexpr JsonType kRuleInputT = json_record_type(kChargeProjectionRuleInput);
constexpr JsonType kSetInputT = json_record_type(kChargeDeployableSetInput);
constexpr JsonType kRuleInputList = json_list_type(kRuleInputT);
constexpr JsonType kSetInputList = json_list_type(kSetInputT);
constexpr JsonType kProjectionSettingsT = json_record_type(kChargeProjectionSettings);
constexpr JsonType kOrcaSettingsT = json_record_type(kOrcaSettings);
constexpr JsonType kResp2SettingsT = json_record_type(kResp2Settings);

// The policy must be named even when both lists are empty. The two lists use the input forms of
// the rule and set records, which ask for less than the stored forms.
constexpr JsonFieldSpec kProjectionSettingsFields[] = {
    {"policy", &kJsonString},
    opt_null("retained_source_policy", &kJsonString),
    {"redistribution", &kRuleInputList, Def, d_empty_list},
    {"deployable_sets", &kSetInputList, Def, d_empty_list},
};
constexpr JsonFieldSpec kRuleInputFields[] = {
    {"source_atom", &kJsonUsize},
    {"target_atoms", &kUsizeList},
    {"weights", &kF64List, Def, d_empty_list},
};
constexpr JsonFieldSpec kSetInputFields[] = {
    {"name", &kJsonString},
    {"atom_indices", &kUsizeList},
    opt_null("role", &kJsonString),
};
// All fields are optional or defaulted, so an empty object is a complete settings block.
constexpr JsonFieldSpec kOrcaSettingsFields[] = {
    {"keywords", &kJsonStringList, Def, d_empty_list},
    {"blocks", &kJsonFreeObject, Def, d_empty_object},
    {"export_molden", &kJsonBool, Def, d_false},
    opt_null("basename", &kJsonString),
    opt_null("moinp", &kJsonString),
    opt_null("orca_2mkl_executable", &kJsonString),
    opt_null("orca_directory", &kJsonString),
};
// Delta has no default value here, so leaving it out stays visible as null. In
// kResp2SettingsFields an absent delta turns into 0.5 and can no longer be told from one that was
// given.
constexpr JsonFieldSpec kMultiwfnSettingsFields[] = {
    opt_null("input_file", &kJsonString),
    opt_null("gas_input_file", &kJsonString),
    opt_null("solvent_input_file", &kJsonString),
    opt_null("delta", &kJsonF64),
    opt_null("charge_projection", &kProjectionSettingsT),
    opt_null("lib_dir", &kJsonString),
    opt_null("multiwfn_path", &kJsonString),
    opt_null("grid_quality", &kJsonString),
    opt_null("menu_script", &kJsonString),
    opt_null("menu_script_file", &kJsonString),
    {"expected_outputs", &kJsonStringList, Def, d_empty_list},
};
constexpr JsonFieldSpec kResp2SettingsFields[] = {{"delta", &kJsonF64, Def, d_half}};
// Gas and solution are both required, but either may be an empty object, since kOrcaSettingsFields
// has no required field. Leaving out the resp2 block has the same effect as giving an empty one.
constexpr JsonFieldSpec kResp2WorkflowFields[] = {
    {"qm_engine", &kJsonString, Def, d_orca},
    {"fit_engine", &kJsonString, Def, d_multiwfn},
    opt_null("orca_executable", &kJsonString),
    opt_null("orca_2mkl_executable", &kJsonString),
    opt_null("orca_directory", &kJsonString),
    opt_null("multiwfn_executable", &kJsonString),
    {"gas", &kOrcaSettingsT},
    {"solution", &kOrcaSettingsT},
    {"resp2", &kResp2SettingsT, Def, d_resp2},
    opt_null("charge_projection", &kProjectionSettingsT),
};

// Written-only records: optional values always written, no schema default.
constexpr JsonType kArtifactT = json_record_type(kQmArtifact);
constexpr JsonType kArtifactList = json_list_type(kArtifactT);
constexpr JsonType kEngineSummaryT = json_record_type(kQmEngineSummary);
constexpr JsonType kTaskSummaryT = json_record_type(kQmTaskSummary);
constexpr JsonType kResultSummaryT = json_record_type(kQmResultSummary);
constexpr JsonType kEnvelopeT = json_record_type(kQmResultEnvelope);
constexpr JsonType kProbeT = json_record_type(kEngineProbe);
constexpr JsonType kProbeList = json_list_type(kProbeT);

constexpr JsonFieldSpec kArtifactFields[] = {
    {"path", &kJsonString}, {"format", &kJsonString}, {"kind", &kJsonString}};
constexpr JsonFieldSpec kEngineSummaryFields[] = {
    {"name", &kJsonString},
    opt_null("version", &kJsonString, false),
    opt_null("command", &kJsonStringList, false),
};
constexpr JsonFieldSpec kTaskSummaryFields[] = {
    {"kind", &kJsonString},
    {"method", &kJsonString},
    opt_null("basis", &kJsonString, false),
};
// A run may end without an energy, a convergence verdict or an atom count, so these values are
// nullable and stay in the output as null.
constexpr JsonFieldSpec kResultSummaryFields[] = {
    opt_null("energy_hartree", &kJsonF64, false),
    opt_null("converged", &kJsonBool, false),
    opt_null("n_atoms", &kJsonUsize, false),
    opt_null("wall_time_ms", &kJsonU128, false),
};
// The initialisers run across two columns, so the field order is read left to right and then down.
// Results reach the event stream in this form too, as the completed and failed events embed the
// whole envelope.
constexpr JsonFieldSpec kEnvelopeFields[] = {
    {"schema_version", &kJsonString}, {"status", &kJsonString},
    {"exit_code", &kJsonI32},         opt_null("request_id", &kJsonString, false),
    {"engine", &kEngineSummaryT},     {"task", &kTaskSummaryT},
    {"summary", &kResultSummaryT},    {"properties", &kJsonFreeObject},
    {"artifacts", &kArtifactList},    {"warnings", &kJsonStringList},
    {"elapsed_ms", &kJsonU128},
};

// The macro puts the same two leading fields in each event table, so a consumer can read
// schema_version and request_id without looking at the event kind first. It is undefined again
// right after the last table.
#define QM_EVENT_COMMON \
  {"schema_version", &kJsonString}, opt_null("request_id", &kJsonString, false)
constexpr JsonFieldSpec kEvStarted[] = {QM_EVENT_COMMON};
constexpr JsonFieldSpec kEvCommand[] = {
    QM_EVENT_COMMON, {"engine", &kJsonString}, {"command", &kJsonStringList}};
constexpr JsonFieldSpec kEvLine[] = {QM_EVENT_COMMON, {"line", &kJsonString}};
constexpr JsonFieldSpec kEvArtifact[] = {QM_EVENT_COMMON, {"artifact", &kArtifactT}};
constexpr JsonFieldSpec kEvWarning[] = {QM_EVENT_COMMON, {"message", &kJsonString}};
constexpr JsonFieldSpec kEvResult[] = {QM_EVENT_COMMON, {"result", &kEnvelopeT}};
#undef QM_EVENT_COMMON
constexpr JsonRecordSpec kEvStartedR{"Started", kEvStarted, JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kEvCommandR{"EngineCommand", kEvCommand, JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kEvLineR{"Line", kEvLine, JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kEvArtifactR{"Artifact", kEvArtifact, JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kEvWarningR{"Warning", kEvWarning, JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kEvResultR{"Result", kEvResult, JsonKeyPolicy::Ignore};
// Stdout and stderr share one payload record, and so do completed and failed. The tag is thus what
// tells these pairs apart, and a change to a shared table affects both of its events.
constexpr JsonTagVariant kEventVariants[] = {
    {"started", "Started", &kEvStartedR},    {"engine_command", "EngineCommand", &kEvCommandR},
    {"stdout", "Stdout", &kEvLineR},         {"stderr", "Stderr", &kEvLineR},
    {"artifact", "Artifact", &kEvArtifactR}, {"warning", "Warning", &kEvWarningR},
    {"completed", "Completed", &kEvResultR}, {"failed", "Failed", &kEvResultR},
};

// Engine, task and molecule reuse the request's own types, so a field added to one of those tables
// shows up in the job manifest as well.
constexpr JsonFieldSpec kJobManifestFields[] = {
    {"schema_version", &kJsonString},
    opt_null("request_id", &kJsonString, false),
    {"engine", &kEngineT},
    {"task", &kTaskT},
    {"molecule", &kMoleculeT},
    {"artifacts", &kArtifactList},
    {"provenance", &kJsonFreeObject},
};
// Grid path, format and point count may be null here, which lets a manifest be written when there
// is no grid to point to. The cube manifest below requires its path and format.
constexpr JsonFieldSpec kEspManifestFields[] = {
    {"schema_version", &kJsonString},
    opt_null("grid_path", &kJsonString, false),
    opt_null("grid_format", &kJsonString, false),
    {"potential_unit", &kJsonString},
    {"coordinate_unit", &kJsonString},
    opt_null("point_count", &kJsonUsize, false),
    {"provenance", &kJsonFreeObject},
};
constexpr JsonFieldSpec kCubeManifestFields[] = {
    {"schema_version", &kJsonString},
    {"property", &kJsonString},
    {"grid_path", &kJsonString},
    {"grid_format", &kJsonString},
    {"coordinate_unit", &kJsonString},
    opt_null("value_unit", &kJsonString, false),
    opt_null("point_count", &kJsonUsize, false),
    {"provenance", &kJsonFreeObject},
};
// An engine that was not found is still reported as an entry, with installed false and room for a
// null path and version.
constexpr JsonFieldSpec kProbeFields[] = {
    {"engine", &kJsonString},
    {"installed", &kJsonBool},
    opt_null("executable_path", &kJsonString, false),
    opt_null("version", &kJsonString, false),
    {"license_status", &kJsonString},
    {"supported_tasks", &kJsonStringList},
    {"warnings", &kJsonStringList},
};
constexpr JsonFieldSpec kCapabilitiesFields[] = {
    {"schema_version", &kJsonString},
    {"engines", &kProbeList},
    {"supported_tasks", &kJsonStringList},
};

}  // namespace

// The specs that describe what a user supplies, meaning the request with its nested blocks and the
// settings, reject unknown keys, so a misspelt option fails instead of being dropped. The
// documents the tool produces use Ignore, so an extra key in one does not stop it from being read.
constexpr JsonRecordSpec kQmRequest{"QmRequest", kRequestFields, JsonKeyPolicy::Reject};
constexpr JsonRecordSpec kQmEngineSpec{"QmEngineSpec", kEngineFields, JsonKeyPolicy::Reject};
constexpr JsonRecordSpec kQmTaskSpec{"QmTaskSpec", kTaskFields, JsonKeyPolicy::Reject};
constexpr JsonRecordSpec kQmConvergenceSpec{"QmConvergenceSpec", kConvergenceFields,
                                            JsonKeyPolicy::Reject};
constexpr JsonRecordSpec kQmValidationSpec{"QmValidationSpec", kValidationFields,
                                           JsonKeyPolicy::Reject};
constexpr JsonRecordSpec kQmMoleculeSpec{"QmMoleculeSpec", kMoleculeFields, JsonKeyPolicy::Reject};
constexpr JsonRecordSpec kMoleculeSource{"MoleculeSource", kSourceFields, JsonKeyPolicy::Reject};
constexpr JsonRecordSpec kQmRuntimeSpec{"QmRuntimeSpec", kRuntimeFields, JsonKeyPolicy::Reject};
constexpr JsonRecordSpec kQmOutputSpec{"QmOutputSpec", kOutputFields, JsonKeyPolicy::Reject};
constexpr JsonRecordSpec kChargeManifest{"ChargeManifest", kChargeManifestFields,
                                         JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kChargeProjectionManifest{"ChargeProjectionManifest", kProjectionFields,
                                                   JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kChargeDeployableSet{"ChargeDeployableSet", kSetFields,
                                              JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kChargeRedistributionRule{"ChargeRedistributionRule", kRuleFields,
                                                   JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kPolymerChargeManifest{"PolymerChargeManifest", kPolymerFields,
                                                JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kKelmBuildChargeManifest{"KelmBuildChargeManifest", kBuildFields,
                                                  JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kKelmBuildChargeAtom{"KelmBuildChargeAtom", kBuildAtomFields,
                                              JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kChargeProjectionSettings{
    "ChargeProjectionSettings", kProjectionSettingsFields, JsonKeyPolicy::Reject};
constexpr JsonRecordSpec kChargeProjectionRuleInput{"ChargeProjectionRuleInput", kRuleInputFields,
                                                    JsonKeyPolicy::Reject};
constexpr JsonRecordSpec kChargeDeployableSetInput{"ChargeDeployableSetInput", kSetInputFields,
                                                   JsonKeyPolicy::Reject};
constexpr JsonRecordSpec kOrcaSettings{"OrcaSettings", kOrcaSettingsFields, JsonKeyPolicy::Reject};
constexpr JsonRecordSpec kMultiwfnSettings{"MultiwfnSettings", kMultiwfnSettingsFields,
                                           JsonKeyPolicy::Reject};
constexpr JsonRecordSpec kResp2WorkflowSettings{"Resp2WorkflowSettings", kResp2WorkflowFields,
                                                JsonKeyPolicy::Reject};
constexpr JsonRecordSpec kResp2Settings{"Resp2Settings", kResp2SettingsFields,
                                        JsonKeyPolicy::Reject};
constexpr JsonRecordSpec kQmArtifact{"QmArtifact", kArtifactFields, JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kQmEngineSummary{"QmEngineSummary", kEngineSummaryFields,
                                          JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kQmTaskSummary{"QmTaskSummary", kTaskSummaryFields, JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kQmResultSummary{"QmResultSummary", kResultSummaryFields,
                                          JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kQmResultEnvelope{"QmResultEnvelope", kEnvelopeFields,
                                           JsonKeyPolicy::Ignore};
// The event member holds the tag that selects one of the variants, so a payload table must not
// define a field of that name itself.
constexpr JsonTaggedSpec kQmRunEvent{"QmRunEvent", "event", kEventVariants};
constexpr JsonRecordSpec kJobManifest{"JobManifest", kJobManifestFields, JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kEspManifest{"EspManifest", kEspManifestFields, JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kCubeManifest{"CubeManifest", kCubeManifestFields, JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kEngineProbe{"EngineProbe", kProbeFields, JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kEngineCapabilities{"EngineCapabilities", kCapabilitiesFields,
                                             JsonKeyPolicy::Ignore};

// The list is built once, on the first call, and lives until the program ends, so callers may keep
// the reference. The vector keeps the order written here.
const std::vector<std::string>& qm_task_catalogue() {
  static const std::vector<std::string> kinds = {"single_point",
                                                 "generic_run",
                                                 "optimize",
                                                 "frequency",
                                                 "charges",
                                                 "esp",
                                                 "resp_fit",
                                                 "resp_prepare",
                                                 "resp_postprocess",
                                                 "orca_molden_export",
                                                 "population",
                                                 "orbital_cube",
                                                 "electron_density_cube",
                                                 "elf_cube",
                                                 "lol_cube",
                                                 "laplacian_cube",
                                                 "nmr_shielding",
                                                 "binding_energy",
                                                 "solvation_energy",
                                                 "proton_affinity",
                                                 "resp2_workflow"};
  return kinds;
}

// Text after the JSON value is tolerated here, while the charge manifest reader below keeps the
// default options. The full error object is returned, so a caller gets more than the message
// alone.
JsonRecordResult<JsonValue> qm_read_request_tracked(std::string_view text) {
  JsonRecordReadOptions o;
  o.ignore_trailing = true;
  return json_record_read(kQmRequest, text, o);
}

JsonValue qm_request_to_value(const JsonValue& request) { return qm_to_value(kQmRequest, request); }

// Just the message of a read error is passed on; other details held by the error object are
// dropped.
std::expected<JsonValue, std::string> qm_read_charge_manifest(std::string_view text) {
  auto r = json_record_read(kChargeManifest, text);
  if (!r) return std::unexpected(r.error().message);
  return std::move(*r);
}

// A failed write is reported to the caller, unlike in qm_write_pretty, which returns an empty
// object as text.
std::expected<std::string, std::string> qm_write_charge_manifest_json(const JsonValue& manifest) {
  return json_record_write_pretty(kChargeManifest, manifest);
}

// A record that does not fit its spec gives the text of an empty object, so the result is valid
// JSON either way. A caller that must notice the failure has to use a function returning an
// expected.
std::string qm_write_pretty(const JsonRecordSpec& spec, const JsonValue& record) {
  auto w = json_record_write_pretty(spec, record);
  return w ? std::move(*w) : std::string("{}");
}

std::string qm_write_compact(const JsonRecordSpec& spec, const JsonValue& record) {
  auto w = json_record_write(spec, record);
  return w ? std::move(*w) : std::string("{}");
}

// If the record does not fit the spec, the value is still returned, passed through json_sorted
// without the spec's help. The caller therefore gets the data even for a malformed record.
JsonValue qm_to_value(const JsonRecordSpec& spec, const JsonValue& record) {
  auto w = json_record_to_value(spec, record);
  return w ? std::move(*w) : json_sorted(record);
}

// Returns one event as compact JSON, without a line break at the end. The event is wrapped in a
// one-field record because json_record_write takes a record spec, whereas kQmRunEvent is a tagged
// spec.
std::string qm_run_event_line(const JsonValue& event) {
  static constexpr JsonType kEventT = json_tagged_type(kQmRunEvent);
  static constexpr JsonFieldSpec kHolder[] = {{"e", &kEventT}};
  static constexpr JsonRecordSpec kHolderR{"EventLine", kHolder, JsonKeyPolicy::Ignore};
  auto w = json_record_write(kHolderR, JsonValue(JsonObject{{"e", event}}));
  if (!w) return "{}";
  // {"e":<event>}
  return w->substr(5, w->size() - 6);
}

namespace {

std::string polymer_found(const JsonValue& v) { return json_found_text(v); }

// Returns the error text for a value that does not suit the field, or nothing when it does. Field
// kinds without a case of their own pass unchecked.
std::optional<std::string> value_type_error(const JsonFieldSpec& f, const JsonValue& v) {
  const auto& s = v.storage();
  auto bad = [&](std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", polymer_found(v),
                       kelm::common::json_type_words(expected));
  };
  switch (f.type->kind) {
    case JsonKind::String:
      if (!std::holds_alternative<std::string>(s)) return bad("a string");
      return std::nullopt;
    case JsonKind::Usize:
      // A negative integer has the right type but a bad value, so it gets its own wording. A value
      // such as 3.0 is held as a double and falls through to the type error.
      if (const auto* n = std::get_if<JsonNegInt>(&s))
        return fmt::format("invalid value: integer `{}`, expected {}", n->value,
                           kelm::common::kJsonWordsU64);
      if (!std::holds_alternative<std::uint64_t>(s)) return bad("usize");
      return std::nullopt;
    // Integers are accepted as well, because qm_number converts them; as_float_value later stores
    // them as doubles.
    case JsonKind::F64:
      if (!qm_number(v)) return bad("f64");
      return std::nullopt;
    // The elements are checked as numbers whatever the list's element type says, which suits the
    // two number lists in the polymer table. The first bad element decides the message, and an
    // empty list passes.
    case JsonKind::List: {
      const auto* a = std::get_if<JsonArray>(&s);
      if (!a) return bad("a sequence");
      for (const auto& e : *a)
        if (!qm_number(e)) return fmt::format("invalid type: {}, expected {}", polymer_found(e),
                                               kelm::common::kJsonWordsNumber);
      return std::nullopt;
    }
    case JsonKind::Object:
      if (!v.is_object()) return bad("a map");
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Turns integers into doubles so that a charge written as 1 and one written as 1.0 end up in the
// same form. It must run after value_type_error, because it dereferences the result of qm_number
// for each list element without testing it.
JsonValue as_float_value(const JsonValue& v) {
  if (const auto* a = std::get_if<JsonArray>(&v.storage())) {
    JsonArray out;
    for (const auto& e : *a) out.emplace_back(*qm_number(e));
    return JsonValue(std::move(out));
  }
  if (auto d = qm_number(v); d && !std::holds_alternative<double>(v.storage()))
    return JsonValue(*d);
  return v;
}

}  // namespace

// Decodes a manifest from either an object or an array of values in table order. The first problem
// met in table order is the one reported.
std::expected<JsonValue, std::string> qm_de_polymer_charge_manifest(const JsonValue& value) {
  const auto& fields = kPolymerChargeManifest.fields;
  JsonObject out;
  // The check comes before the conversion, which relies on it. Number fields and lists become
  // doubles, while repeat_count keeps its integer form because its kind is Usize.
  auto take = [&](const JsonFieldSpec& f, const JsonValue& v) -> std::optional<std::string> {
    if (auto e = value_type_error(f, v)) return e;
    if (f.type->kind == JsonKind::F64 || f.type->kind == JsonKind::List)
      out.emplace_back(std::string(f.key), as_float_value(v));
    else
      out.emplace_back(std::string(f.key), json_sorted(v));
    return std::nullopt;
  };
  if (const auto* a = std::get_if<JsonArray>(&value.storage())) {
    // An overlong array is refused before its elements are looked at. With eleven fields, twelve
    // elements give the message for length 12.
    if (a->size() > fields.size())
      return std::unexpected(
          fmt::format("invalid length {}, expected fewer elements in array", a->size()));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // A short array is noticed at the first absent position, so i equals its length. Three
      // elements are decoded first and then reported as length 3, which means a bad type among
      // those three is reported ahead of the length.
      if (i >= a->size())
        return std::unexpected(fmt::format("invalid length {}, expected {}", i,
                                           json_array_words(fields.size())));
      if (auto e = take(fields[i], (*a)[i])) return std::unexpected(*e);
    }
    return JsonValue(std::move(out));
  }
  const auto* o = std::get_if<JsonObject>(&value.storage());
  if (!o)
    return std::unexpected(fmt::format("invalid type: {}, expected {}", polymer_found(value),
                                       kelm::common::kJsonWordsObject));
  // Walking the table and not the input puts the result in table order and leaves out keys the
  // table does not know.
  for (const auto& f : fields) {
    const JsonValue* v = nullptr;
    // The loop runs to the end on purpose of the rule that the last of several equal keys counts,
    // as in qm_get. A null value counts as present and then fails the type check.
    for (const auto& m : *o)
      if (m.first == f.key) v = &m.second;
    if (!v) return std::unexpected(fmt::format("missing field `{}`", f.key));
    if (auto e = take(f, *v)) return std::unexpected(*e);
  }
  return JsonValue(std::move(out));
}

// Gives null for an absent key and for a value that is not an object. When a key occurs twice the
// last one is returned. The pointer refers into obj, so it must not be used after obj is changed
// or destroyed.
const JsonValue* qm_get(const JsonValue& obj, std::string_view key) {
  const auto* o = std::get_if<JsonObject>(&obj.storage());
  if (!o) return nullptr;
  const JsonValue* found = nullptr;
  for (const auto& m : *o)
    if (m.first == key) found = &m.second;
  return found;
}

// An absent key, a null and a value of another type all give an empty result; a caller that must
// tell them apart should use qm_get. An empty string is returned as a value.
std::optional<std::string> qm_get_string(const JsonValue& obj, std::string_view key) {
  const JsonValue* v = qm_get(obj, key);
  if (!v) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&v->storage())) return *s;
  return std::nullopt;
}

// Accepts the three ways a number can be stored: double, unsigned integer and negative integer.
// Integers beyond 2^53 may be rounded by the conversion. Numeric text and booleans are not
// converted.
std::optional<double> qm_number(const JsonValue& v) {
  const auto& s = v.storage();
  if (const auto* d = std::get_if<double>(&s)) return *d;
  if (const auto* u = std::get_if<std::uint64_t>(&s)) return static_cast<double>(*u);
  if (const auto* i = std::get_if<JsonNegInt>(&s)) return static_cast<double>(i->value);
  return std::nullopt;
}

std::optional<double> qm_get_number(const JsonValue& obj, std::string_view key) {
  const JsonValue* v = qm_get(obj, key);
  return v ? qm_number(*v) : std::nullopt;
}

// No conversion takes place, so 3 is returned while 3.0, held as a double, and -3 both give an
// empty result.
std::optional<std::uint64_t> qm_get_u64(const JsonValue& obj, std::string_view key) {
  const JsonValue* v = qm_get(obj, key);
  if (!v) return std::nullopt;
  if (const auto* u = std::get_if<std::uint64_t>(&v->storage())) return *u;
  return std::nullopt;
}

// Nonnegative and negative integers are stored as different alternatives, so both are tried. The
// range test keeps the cast from wrapping: 9223372036854775807 is returned, and one more gives an
// empty result.
std::optional<std::int64_t> qm_get_i64(const JsonValue& obj, std::string_view key) {
  const JsonValue* v = qm_get(obj, key);
  if (!v) return std::nullopt;
  if (const auto* u = std::get_if<std::uint64_t>(&v->storage()))
    return *u <= static_cast<std::uint64_t>(INT64_MAX)
               ? std::optional<std::int64_t>(static_cast<std::int64_t>(*u))
               : std::nullopt;
  if (const auto* i = std::get_if<JsonNegInt>(&v->storage())) return i->value;
  return std::nullopt;
}

// True is returned for a stored boolean true alone. Absent, null, the number 1 and the text true
// all count as false.
bool qm_get_true(const JsonValue& obj, std::string_view key) {
  const JsonValue* v = qm_get(obj, key);
  const bool* b = v ? std::get_if<bool>(&v->storage()) : nullptr;
  return b && *b;
}

// An existing member is overwritten where it stands, keeping the key order, and a new one goes to
// the end. A pointer obtained earlier from qm_get should not be kept across this call, since the
// object may grow or be replaced.
void qm_set(JsonValue& obj, std::string_view key, JsonValue value) {
  auto* o = std::get_if<JsonObject>(&obj.storage());
  // A value that is not an object is discarded and replaced by an empty object, so setting a key
  // on a null value creates the object. The pointer has to be fetched again because the storage
  // has changed.
  if (!o) {
    obj = JsonValue(JsonObject{});
    o = std::get_if<JsonObject>(&obj.storage());
  }
  for (auto& m : *o)
    if (m.first == key) {
      m.second = std::move(value);
      return;
    }
  o->emplace_back(std::string(key), std::move(value));
}

}  // namespace kelm::qm
