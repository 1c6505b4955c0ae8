/*
 * Defines the schema of a coarse-graining request as nested field tables and turns problems in a
 * request into messages with JSON pointers. Each section declares its tables in an unnamed
 * namespace and then the record specs that bind them, ending in kCgRequestSpec at the root.
 * cg_read_json_text reads text against such a spec. cg_array_record_refusal separately walks the
 * same specs over raw JSON to find a record written as an array, and cg_request_refusal rewrites a
 * rule's message so that it leads with a pointer. Relations between fields are not expressed in
 * the tables.
 */
#include "kelm/cg/records/request.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "kelm/common/json_read.hpp"
#include "tables.hpp"
#include "../base/cg_helpers.hpp"

namespace kelm::cg {

using namespace tables;

namespace {

// Defaults are functions because the constexpr tables can hold a function address but not a ready
// JsonValue. Each call builds a new value, so two requests do not share one.
JsonValue d_true() { return JsonValue(true); }
JsonValue d_false() { return JsonValue(false); }
JsonValue d_dot() { return JsonValue("."); }
JsonValue d_auto() { return JsonValue("auto"); }
JsonValue d_schema() { return JsonValue(kCgAgentSchemaVersion); }
JsonValue d_martini3() { return JsonValue("martini3"); }
JsonValue d_bundled() { return JsonValue("bundled"); }
JsonValue d_explicit_all_intra() { return JsonValue("explicit_all_intra"); }
JsonValue d_gromacs_topology() { return JsonValue("gromacs_topology"); }

// Unsigned counts and indices are machine-width; only the two random seeds
// are declared as 64-bit integers.
constexpr const JsonType& kSeedU64 = common::kJsonU64;
// Fixed lengths put the arity of angles and dihedrals into the type itself, so a triple with two
// indices does not fit the declaration.
constexpr JsonType kUsizex3 = common::json_fixed_type(kJsonUsize, 3);
constexpr JsonType kUsizex4 = common::json_fixed_type(kJsonUsize, 4);
constexpr JsonType kUsizex3List = common::json_list_type(kUsizex3);
constexpr JsonType kUsizex4List = common::json_list_type(kUsizex4);
constexpr JsonType kUsizeMap = common::json_map_type(kJsonUsize);

}  // namespace

// Source and policies --------------------------------------------------------

namespace {
// Only kind is required. Which of the path and format members a given kind needs is not expressed
// here, so reading a source successfully does not mean that it is complete.
constexpr JsonFieldSpec kCgSourceFields[] = {
    req("kind", kJsonString),
    opt("path", kJsonString),
    opt("coordinates", kJsonString),
    opt("topology", kJsonString),
    opt("charge_manifest", kJsonString),
    opt("trajectory", kJsonString),
    opt("target_selection", kJsonString),
    opt("selection", kJsonString),
    opt("format", kJsonString),
    opt("topology_format", kJsonString),
};
// With three optional members an empty bonding object is acceptable and leaves the choices to the
// code that uses the request.
constexpr JsonFieldSpec kBondingPolicyFields[] = {
    opt("source", kJsonString), opt("infer_bonds", kJsonBool), opt("on_ambiguous", kJsonString)};
// A hint can carry value, path, both or neither as far as this table goes; only kind and scope
// must be given.
constexpr JsonFieldSpec kChemistryHintFields[] = {
    req("kind", kJsonString), req("scope", kJsonString), opt("value", kJsonString),
    opt("path", kJsonString)};
constexpr JsonFieldSpec kChemistryPolicyFields[] = {opt("hint_mode", kJsonString),
                                                    opt("on_conflict", kJsonString)};
constexpr JsonFieldSpec kPolymerPolicyFields[] = {
    opt("enabled", kJsonBool), opt("role_mode", kJsonString), opt("terminal_aware", kJsonBool),
    opt("end_group_policy", kJsonString)};
}  // namespace

// Reject is the policy of every record spec in the request schema, so a misspelled key is reported
// and not silently dropped. Adding a member therefore starts with its table, otherwise requests
// that use it are refused.
const JsonRecordSpec kCgSourceSpec{"CgSource", kCgSourceFields, JsonKeyPolicy::Reject};
const JsonRecordSpec kBondingPolicyRequestSpec{"BondingPolicyRequest", kBondingPolicyFields,
                                               JsonKeyPolicy::Reject};
const JsonRecordSpec kChemistryHintRequestSpec{"ChemistryHintRequest", kChemistryHintFields,
                                               JsonKeyPolicy::Reject};
const JsonRecordSpec kChemistryPolicyRequestSpec{"ChemistryPolicyRequest", kChemistryPolicyFields,
                                                 JsonKeyPolicy::Reject};
const JsonRecordSpec kPolymerPolicyRequestSpec{"PolymerPolicyRequest", kPolymerPolicyFields,
                                               JsonKeyPolicy::Reject};

// Bonded classing ------------------------------------------------------------

namespace {
// Each explicit class table fixes the size of its member tuples: pairs for bonds, triples for
// angles and quadruples for dihedrals. The pair [0, 1] fits a bond class but not an angle class.
constexpr JsonFieldSpec kExplicitBondFields[] = {req("label", kJsonString),
                                                 req("members", kUsizex2List)};
constexpr JsonFieldSpec kExplicitAngleFields[] = {req("label", kJsonString),
                                                  req("members", kUsizex3List)};
constexpr JsonFieldSpec kExplicitDihedralFields[] = {req("label", kJsonString),
                                                     req("members", kUsizex4List)};
// A merge names several source labels and one resulting label, whereas a rename maps exactly one
// label to another.
constexpr JsonFieldSpec kMergeFields[] = {req("label", kJsonString), req("from", kStringList)};
constexpr JsonFieldSpec kRenameFields[] = {req("from", kJsonString), req("to", kJsonString)};
// Member tuples here have no fixed length, unlike those of the explicit class tables, so a tuple
// of the wrong size for its kind of term is not caught by the type.
constexpr JsonFieldSpec kSplitTargetFields[] = {req("label", kJsonString),
                                                req("members", kUsizeListList)};
constexpr JsonType kSplitTargetListItem = common::json_record_type(kBondedClassSplitTargetSpec);
constexpr JsonType kSplitTargetList = common::json_list_type(kSplitTargetListItem);
// One source label is divided among the targets listed in into, each with a label and members of
// its own. An empty list is not excluded at this level.
constexpr JsonFieldSpec kSplitFields[] = {req("from", kJsonString), req("into", kSplitTargetList)};
// Both path and molecule_type are required even when kind is left to its default.
constexpr JsonFieldSpec kBondedTermSourceFields[] = {def("kind", kJsonString, d_gromacs_topology),
                                                     req("path", kJsonString),
                                                     req("molecule_type", kJsonString)};

// The record type and the list type are separate named constants because a list refers to its
// element type by pointer. The element type needs static storage to outlive the table that uses
// it.
constexpr JsonType kBondClassListItem = common::json_record_type(kExplicitBondClassSpec);
constexpr JsonType kBondClassList = common::json_list_type(kBondClassListItem);
constexpr JsonType kAngleClassListItem = common::json_record_type(kExplicitAngleClassSpec);
constexpr JsonType kAngleClassList = common::json_list_type(kAngleClassListItem);
constexpr JsonType kDihedralClassListItem = common::json_record_type(kExplicitDihedralClassSpec);
constexpr JsonType kDihedralClassList = common::json_list_type(kDihedralClassListItem);
constexpr JsonType kMergeListItem = common::json_record_type(kBondedClassMergeSpec);
constexpr JsonType kMergeList = common::json_list_type(kMergeListItem);
constexpr JsonType kRenameListItem = common::json_record_type(kBondedClassRenameSpec);
constexpr JsonType kRenameList = common::json_list_type(kRenameListItem);
constexpr JsonType kSplitListItem = common::json_record_type(kBondedClassSplitSpec);
constexpr JsonType kSplitList = common::json_list_type(kSplitListItem);
// The five collections default to empty lists, so code that iterates over them needs no check for
// a missing key. Members declared with opt have no such default and may be absent.
constexpr JsonFieldSpec kBondedClassingFields[] = {
    def("mode", kJsonString, d_auto),
    opt("source", kJsonString),
    opt("base", kJsonString),
    def("bonds", kBondClassList, d_empty_list),
    def("angles", kAngleClassList, d_empty_list),
    def("dihedrals", kDihedralClassList, d_empty_list),
    opt("on_unclassified", kJsonString),
    opt("on_duplicate_member", kJsonString),
    def("merge", kMergeList, d_empty_list),
    def("rename", kRenameList, d_empty_list),
    def("split", kSplitList, d_empty_list),
};
}  // namespace

// These definitions follow the types that already refer to them. The constexpr types above take
// only their addresses, so the order within the section does not matter to them.
const JsonRecordSpec kExplicitBondClassSpec{"ExplicitBondClass", kExplicitBondFields,
                                            JsonKeyPolicy::Reject};
const JsonRecordSpec kExplicitAngleClassSpec{"ExplicitAngleClass", kExplicitAngleFields,
                                             JsonKeyPolicy::Reject};
const JsonRecordSpec kExplicitDihedralClassSpec{"ExplicitDihedralClass", kExplicitDihedralFields,
                                                JsonKeyPolicy::Reject};
const JsonRecordSpec kBondedClassMergeSpec{"BondedClassMerge", kMergeFields, JsonKeyPolicy::Reject};
const JsonRecordSpec kBondedClassRenameSpec{"BondedClassRename", kRenameFields,
                                            JsonKeyPolicy::Reject};
const JsonRecordSpec kBondedClassSplitSpec{"BondedClassSplit", kSplitFields, JsonKeyPolicy::Reject};
const JsonRecordSpec kBondedClassSplitTargetSpec{"BondedClassSplitTarget", kSplitTargetFields,
                                                 JsonKeyPolicy::Reject};
const JsonRecordSpec kBondedTermSourceSpec{"BondedTermSource", kBondedTermSourceFields,
                                           JsonKeyPolicy::Reject};
const JsonRecordSpec kBondedClassingRequestSpec{"BondedClassingRequest", kBondedClassingFields,
                                                JsonKeyPolicy::Reject};

// Mapping --------------------------------------------------------------------

namespace {
constexpr JsonType kBondedClassingT = common::json_record_type(kBondedClassingRequestSpec);
// bonded_classing nests the whole classing table as an optional object. When it is absent, the
// defaults inside that table, such as mode "auto", have no object to be filled into.
constexpr JsonFieldSpec kCgMappingFields[] = {
    def("mode", kJsonString, d_auto),
    opt("strategy", kJsonString),
    opt("target_bead_size", kJsonUsize),
    opt("preserve_functional_groups", kJsonBool),
    opt("template", kJsonString),
    opt("template_policy", kJsonString),
    def("expected_beads_per_role", kUsizeMap, d_empty_map),
    opt("on_bead_count_mismatch", kJsonString),
    opt("ndx", kJsonString),
    opt("repeat_unit_hint", kJsonString),
    opt("terminal_aware", kJsonBool),
    opt("bonded_classing", kBondedClassingT),
};
}  // namespace

const JsonRecordSpec kCgMappingRequestSpec{"CgMappingRequest", kCgMappingFields,
                                           JsonKeyPolicy::Reject};

// Trajectory source ----------------------------------------------------------

namespace {
// The radii list has no length rule here, and neither numeric member carries a range, so zero or
// negative values are not excluded by the table.
constexpr JsonFieldSpec kSasaFields[] = {
    opt("probe_radius_nm", kJsonF64), opt("n_sphere_points", kJsonUsize), opt("radii_nm", kF64List),
    opt("fallback_radius_nm", kJsonF64)};
constexpr JsonType kSasaT = common::json_record_type(kSasaRequestSpec);
// The path entry is written out member by member because it carries a description text, which the
// short helpers used for the other rows are not given. The values are positional and must follow
// the member order of JsonFieldSpec.
constexpr JsonFieldSpec kTrajectorySourceFields[] = {
    {"path", &kJsonString, JsonPresence::Required, nullptr, true, true, false, false, true,
     common::JsonSchemaRequired::ByPresence,
     "External trajectory path accepted by kelm-md loaders, e.g. xtc, dcd, trr, pdb, xyz."},
    opt("topology", kJsonString),
    opt("format", kJsonString),
    opt("topology_format", kJsonString),
    def("kind", kJsonString, cg_default_trajectory_source_kind),
    opt("stride", kJsonUsize),
    opt("start", kJsonUsize),
    opt("stop", kJsonUsize),
    opt("length_scale", kJsonF32),
    opt("target_selection", kJsonString),
    opt("environment_selection", kJsonString),
    opt("atom_indices", kUsizeList),
    opt("mass_weighted", kJsonBool),
    opt("make_whole", kJsonBool),
    opt("sasa", kSasaT),
};
}  // namespace

const JsonRecordSpec kSasaRequestSpec{"SasaRequest", kSasaFields, JsonKeyPolicy::Reject};
const JsonRecordSpec kTrajectorySourceSpec{"TrajectorySource", kTrajectorySourceFields,
                                           JsonKeyPolicy::Reject};

// Used by the field table above before its body appears, which works because the table stores the
// function's address and does not call it.
JsonValue cg_default_trajectory_source_kind() { return JsonValue("external"); }

// Reference source -----------------------------------------------------------

namespace {
using detail::d_external;
JsonValue d_json() { return JsonValue("json"); }
// Here seed takes the 64-bit type and not the machine-width one used for counts. Units are part of
// the key names, so a changed unit would need a changed key.
constexpr JsonFieldSpec kXtbFields[] = {opt("mode", kJsonString), opt("temperature_k", kJsonF64),
                                        opt("time_ps", kJsonF64), opt("timestep_fs", kJsonF64),
                                        opt("dump_fs", kJsonF64), opt("gfn", kJsonString),
                                        opt("seed", kSeedU64),    opt("work_dir", kJsonString)};
// Once a precomputed object is given, target_set must be in it, while source_kind may be left out.
constexpr JsonFieldSpec kPrecomputedFields[] = {opt("source_kind", kJsonString),
                                                req("target_set", kJsonString)};
// The kind of a metric source defaults to "json", so the shortest entry is an object with a path
// alone.
constexpr JsonFieldSpec kMetricSourceFields[] = {
    def("kind", kJsonString, d_json), req("path", kJsonString), opt("namespace", kJsonString),
    opt("artifact_kind", kJsonString)};
// Weights and the penalty are plain numbers with no range in the table, and the two require_
// switches have no default, so an absent switch can be told apart from an explicit false.
constexpr JsonFieldSpec kMetricScoringFields[] = {
    opt("rg_weight", kJsonF64), opt("sasa_weight", kJsonF64),
    opt("missing_metric_penalty", kJsonF64), opt("require_rg", kJsonBool),
    opt("require_sasa", kJsonBool)};
// The map of specific bond lengths defaults to empty, whereas the three scalar settings stay
// absent when not given.
constexpr JsonFieldSpec kTransformFields[] = {
    opt("bond_scaling", kJsonF64), opt("min_bond_length_nm", kJsonF64),
    def("specific_bond_lengths_nm", kF64Map, d_empty_map), opt("rg_offset_nm", kJsonF64)};
constexpr JsonType kXtbT = common::json_record_type(kXtbRequestSpec);
constexpr JsonType kPrecomputedT = common::json_record_type(kPrecomputedReferenceRequestSpec);
constexpr JsonType kBondedTermSourceT = common::json_record_type(kBondedTermSourceSpec);
constexpr JsonType kMetricSourceT = common::json_record_type(kReferenceMetricSourceRequestSpec);
constexpr JsonType kMetricSourceList = common::json_list_type(kMetricSourceT);
constexpr JsonType kTransformT = common::json_record_type(kReferenceTransformRequestSpec);
// Neither xtb nor precomputed is tied to kind: a request of kind "external" that also has an xtb
// object fits the table. Rules of that sort have to be applied after reading.
constexpr JsonFieldSpec kReferenceSourceFields[] = {def("kind", kJsonString, d_external),
                                                    opt("xtb", kXtbT),
                                                    opt("precomputed", kPrecomputedT),
                                                    opt("bonded_terms", kBondedTermSourceT),
                                                    def("metrics", kMetricSourceList, d_empty_list),
                                                    opt("transform", kTransformT)};
}  // namespace

const JsonRecordSpec kXtbRequestSpec{"XtbRequest", kXtbFields, JsonKeyPolicy::Reject};
const JsonRecordSpec kPrecomputedReferenceRequestSpec{"PrecomputedReferenceRequest",
                                                      kPrecomputedFields, JsonKeyPolicy::Reject};
const JsonRecordSpec kReferenceMetricSourceRequestSpec{"ReferenceMetricSourceRequest",
                                                       kMetricSourceFields, JsonKeyPolicy::Reject};
const JsonRecordSpec kMetricScoringRequestSpec{"MetricScoringRequest", kMetricScoringFields,
                                               JsonKeyPolicy::Reject};
const JsonRecordSpec kReferenceTransformRequestSpec{"ReferenceTransformRequest", kTransformFields,
                                                    JsonKeyPolicy::Reject};
const JsonRecordSpec kReferenceSourceSpec{"ReferenceSource", kReferenceSourceFields,
                                          JsonKeyPolicy::Reject};

// Parameter tuning -----------------------------------------------------------

namespace {
// Defaults for the tuning tables below. The strings become visible values in the request that was
// read, so changing one alters the meaning of requests that omit the key.
JsonValue d_json_file() { return JsonValue("json_file"); }
JsonValue d_martini_openmm() { return JsonValue("martini_openmm"); }
JsonValue d_external_trajectory() { return JsonValue("external_trajectory"); }
JsonValue d_bayesian_optimization() { return JsonValue("bayesian_optimization"); }
JsonValue d_bonded_parameter_parity() { return JsonValue("bonded_parameter_parity"); }

// Two separate lists describe the mapping, the bead names and one index list per bead. Equal
// length is not something the table can express.
constexpr JsonFieldSpec kCandidateMappingFields[] = {req("bead_names", kStringList),
                                                     req("atom_indices", kUsizeListList)};
constexpr JsonType kCandidateMappingT =
    common::json_record_type(kCandidateTrajectoryMappingRequestSpec);
// The suffix 2 keeps this name apart from kBondedTermSourceT in the reference section. Unnamed
// namespace blocks in one source file are the same namespace, so repeating the name would be a
// redefinition.
constexpr JsonType kBondedTermSourceT2 = common::json_record_type(kBondedTermSourceSpec);
constexpr JsonType kSasaT2 = common::json_record_type(kSasaRequestSpec);
// Only the mapping is required. connections defaults to an empty list, while the frame range, the
// selections and the rest are simply absent when not given.
constexpr JsonFieldSpec kCandidateExtractionFields[] = {
    req("mapping", kCandidateMappingT),
    def("connections", kUsizex2List, d_empty_list),
    opt("bonded_terms", kBondedTermSourceT2),
    opt("mapped_trajectory_name", kJsonString),
    opt("format", kJsonString),
    opt("topology", kJsonString),
    opt("topology_format", kJsonString),
    opt("start", kJsonUsize),
    opt("stop", kJsonUsize),
    opt("stride", kJsonUsize),
    opt("length_scale", kJsonF32),
    opt("target_selection", kJsonString),
    opt("atom_indices", kUsizeList),
    opt("mass_weighted", kJsonBool),
    opt("make_whole", kJsonBool),
    opt("chunk_frames", kJsonUsize),
    opt("sasa", kSasaT2),
};
constexpr JsonType kExtractionT =
    common::json_record_type(kCandidateTrajectoryExtractionRequestSpec);
// Program and arguments are kept as separate members, so no member here is a command line that
// would have to be split into words.
constexpr JsonFieldSpec kCommandFields[] = {req("program", kJsonString),
                                            def("args", kStringList, d_empty_list)};
constexpr JsonType kCommandT = common::json_record_type(kJsonFileEvaluatorCommandRequestSpec);
// work_dir is required here but optional in the runner table further down. command is optional
// too, so an evaluator that only names its directory and files is a complete object.
constexpr JsonFieldSpec kJsonFileEvaluatorFields[] = {
    req("work_dir", kJsonString), opt("request_filename", kJsonString),
    opt("result_filename", kJsonString), opt("command", kCommandT),
    opt("candidate_extraction", kExtractionT)};
constexpr JsonType kJsonFileEvaluatorT = common::json_record_type(kJsonFileEvaluatorRequestSpec);
constexpr JsonFieldSpec kEvaluatorFields[] = {def("kind", kJsonString, d_json_file),
                                              opt("json_file", kJsonFileEvaluatorT)};
// A replacement pairs a file path with a parameter name; the placeholder and the number format may
// be left out.
constexpr JsonFieldSpec kReplacementFields[] = {
    req("path", kJsonString), req("parameter", kJsonString), opt("placeholder", kJsonString),
    opt("format", kJsonString)};
constexpr JsonType kReplacementT = common::json_record_type(kRunnerTemplateReplacementRequestSpec);
constexpr JsonType kReplacementList = common::json_list_type(kReplacementT);
// The seed is a signed 64-bit integer here, unlike the unsigned seeds of the xtb and tuning
// tables, so -1 fits this one and not the others. Only defines has a default; the other members
// are absent unless given.
constexpr JsonFieldSpec kProtocolFields[] = {
    opt("prefix", kJsonString),
    opt("temperature", kJsonF64),
    opt("pressure", kJsonF64),
    opt("friction", kJsonF64),
    opt("eq_timestep_fs", kJsonF64),
    opt("prod_timestep_fs", kJsonF64),
    opt("cutoff_nm", kJsonF64),
    opt("eq_ns", kJsonF64),
    opt("prod_ns", kJsonF64),
    opt("production_ensemble", kJsonString),
    opt("platform", kJsonString),
    opt("precision", kJsonString),
    opt("device", kJsonString),
    opt("cpu_threads", kJsonUsize),
    opt("seed", kJsonI64),
    opt("minimize_iterations", kJsonUsize),
    opt("barostat_frequency", kJsonUsize),
    opt("report_interval_steps", kJsonUsize),
    opt("trajectory_interval_steps", kJsonUsize),
    opt("checkpoint_interval_steps", kJsonUsize),
    opt("energy_interval_steps", kJsonUsize),
    opt("status_interval_steps", kJsonUsize),
    opt("trajectory_format", kJsonString),
    opt("energy_log", kJsonBool),
    opt("epsilon_r", kJsonF64),
    opt("defines_file", kJsonString),
    def("defines", kStringList, d_empty_list),
    opt("dry_run", kJsonBool),
};
constexpr JsonType kProtocolT = common::json_record_type(kMartiniOpenMmProtocolRequestSpec);
// A runner object must name its gro and top inputs, even though kind has a default. The extraction
// type is the one the JSON file evaluator uses, so a change to that table affects both.
constexpr JsonFieldSpec kRunnerFields[] = {
    def("kind", kJsonString, d_martini_openmm),
    opt("work_dir", kJsonString),
    opt("python", kJsonString),
    req("gro", kJsonString),
    req("top", kJsonString),
    opt("template_dir", kJsonString),
    def("replacements", kReplacementList, d_empty_list),
    opt("protocol", kProtocolT),
    opt("candidate_extraction", kExtractionT),
};
// Every member is optional and none has a default here, so an empty pso object is accepted and the
// reader can tell an unset switch from one set to false.
constexpr JsonFieldSpec kPsoTuningFields[] = {
    opt("fuzzy_self_tuning", kJsonBool),
    opt("fuzzy_adapt_inertia", kJsonBool),
    opt("fuzzy_adapt_cognitive", kJsonBool),
    opt("fuzzy_adapt_social", kJsonBool),
    opt("fuzzy_adapt_min_velocity", kJsonBool),
    opt("fuzzy_adapt_max_velocity", kJsonBool),
    opt("reboot_stalled_particles", kJsonBool),
    opt("reboot_after_local_stall_iterations", kJsonUsize),
    opt("restart_strategy", kJsonString),
    opt("linear_population_decrease", kJsonBool),
    opt("max_iterations_without_global_best", kJsonUsize),
    opt("checkpoint_path", kJsonString),
    opt("checkpoint_interval_evaluations", kJsonUsize),
    opt("resume_from_checkpoint", kJsonBool),
    opt("discrete_probability_dilation", kJsonBool),
    opt("discrete_probability_dilation_alpha", kJsonF64),
};
// All four counts are required once the policy object is present, so there is no partial policy.
// That the three keep_ counts fit within max_points is not checked here.
constexpr JsonFieldSpec kTrainingSetFields[] = {
    req("max_points", kJsonUsize), req("keep_best", kJsonUsize), req("keep_recent", kJsonUsize),
    req("keep_diverse", kJsonUsize)};
constexpr JsonType kTrainingSetT = common::json_record_type(kBoTrainingSetPolicyRequestSpec);
// The algorithm and acquisition are plain strings at this point, whereas a BO checkpoint declares
// them as enums. An unknown name therefore passes this table.
constexpr JsonFieldSpec kBoTuningFields[] = {
    opt("algorithm", kJsonString),
    opt("acquisition", kJsonString),
    opt("n_startup_trials", kJsonUsize),
    opt("n_candidates", kJsonUsize),
    opt("noise_variance", kJsonF64),
    opt("training_set_policy", kTrainingSetT),
    opt("failure_handling", kJsonString),
    opt("failure_penalty", kJsonF64),
    opt("checkpoint_path", kJsonString),
    opt("checkpoint_interval_evaluations", kJsonUsize),
    opt("resume_from_checkpoint", kJsonBool),
    opt("evaluator_signature", kJsonString),
};
constexpr JsonType kPsoT = common::json_record_type(kPsoTuningRequestSpec);
constexpr JsonType kBoT = common::json_record_type(kBoTuningRequestSpec);
// A second constant for the xtb record under a new name, for the same reason as the other types
// ending in 2: the reference section already defines kXtbT in this namespace.
constexpr JsonType kXtbT2 = common::json_record_type(kXtbRequestSpec);
constexpr JsonType kScoringT = common::json_record_type(kMetricScoringRequestSpec);
constexpr JsonType kEvaluatorT = common::json_record_type(kObjectiveEvaluatorRequestSpec);
constexpr JsonType kRunnerT = common::json_record_type(kSimulationRunnerRequestSpec);
// An empty tuning object reads as disabled, with the external trajectory source and Bayesian
// optimization filled in. Both pso and bo may be present whatever the method says, since the table
// does not link them.
constexpr JsonFieldSpec kTuningFields[] = {
    def("enabled", kJsonBool, d_false),
    def("source", kJsonString, d_external_trajectory),
    def("method", kJsonString, d_bayesian_optimization),
    opt("fitting_mode", kJsonString),
    opt("allow_single_frame", kJsonBool),
    opt("min_samples_per_term", kJsonUsize),
    opt("on_insufficient_samples", kJsonString),
    opt("max_evaluations", kJsonUsize),
    opt("seed", kSeedU64),
    def("initial_parameters", kF64Map, d_empty_map),
    opt("swarm_size", kJsonUsize),
    opt("pso", kPsoT),
    opt("bo", kBoT),
    def("objective", kJsonString, d_bonded_parameter_parity),
    opt("target_terms", kStringList),
    opt("xtb", kXtbT2),
    opt("metric_scoring", kScoringT),
    opt("evaluator", kEvaluatorT),
    opt("runner", kRunnerT),
};
}  // namespace

// Like the earlier sections, the specs come after the tables that mention them, and each reports
// its own type name through the first argument.
const JsonRecordSpec kCandidateTrajectoryMappingRequestSpec{
    "CandidateTrajectoryMappingRequest", kCandidateMappingFields, JsonKeyPolicy::Reject};
const JsonRecordSpec kCandidateTrajectoryExtractionRequestSpec{
    "CandidateTrajectoryExtractionRequest", kCandidateExtractionFields, JsonKeyPolicy::Reject};
const JsonRecordSpec kJsonFileEvaluatorCommandRequestSpec{"JsonFileEvaluatorCommandRequest",
                                                          kCommandFields, JsonKeyPolicy::Reject};
const JsonRecordSpec kJsonFileEvaluatorRequestSpec{"JsonFileEvaluatorRequest",
                                                   kJsonFileEvaluatorFields, JsonKeyPolicy::Reject};
const JsonRecordSpec kObjectiveEvaluatorRequestSpec{"ObjectiveEvaluatorRequest", kEvaluatorFields,
                                                    JsonKeyPolicy::Reject};
const JsonRecordSpec kRunnerTemplateReplacementRequestSpec{
    "RunnerTemplateReplacementRequest", kReplacementFields, JsonKeyPolicy::Reject};
const JsonRecordSpec kMartiniOpenMmProtocolRequestSpec{"MartiniOpenMmProtocolRequest",
                                                       kProtocolFields, JsonKeyPolicy::Reject};
const JsonRecordSpec kSimulationRunnerRequestSpec{"SimulationRunnerRequest", kRunnerFields,
                                                  JsonKeyPolicy::Reject};
const JsonRecordSpec kPsoTuningRequestSpec{"PsoTuningRequest", kPsoTuningFields,
                                           JsonKeyPolicy::Reject};
const JsonRecordSpec kBoTrainingSetPolicyRequestSpec{"BoTrainingSetPolicyRequest",
                                                     kTrainingSetFields, JsonKeyPolicy::Reject};
const JsonRecordSpec kBoTuningRequestSpec{"BoTuningRequest", kBoTuningFields,
                                          JsonKeyPolicy::Reject};
const JsonRecordSpec kParameterTuningRequestSpec{"ParameterTuningRequest", kTuningFields,
                                                 JsonKeyPolicy::Reject};

// Force field and output -----------------------------------------------------

namespace {
// An empty forcefield object stands for the bundled martini3 force field materialized as "copy".
// version, path and dest remain absent, so their absence can be noticed later.
constexpr JsonFieldSpec kForcefieldFields[] = {
    def("kind", kJsonString, d_martini3),
    def("source", kJsonString, d_bundled),
    opt("version", kJsonString),
    opt("path", kJsonString),
    opt("dest", kJsonString),
    def("include_files", kStringList, d_empty_list),
    def("materialize", kJsonString, cg_default_forcefield_materialize),
    opt("overwrite", kJsonBool),
};
constexpr JsonFieldSpec kExclusionEmissionFields[] = {
    def("mode", kJsonString, d_explicit_all_intra), opt("n_hops", kJsonUsize)};
// The two emission switches have opposite defaults: an empty dihedrals object means not enabled,
// while an empty coordinates object means that polymers are unwrapped.
constexpr JsonFieldSpec kDihedralEmissionFields[] = {def("enabled", kJsonBool, d_false)};
constexpr JsonFieldSpec kCoordinateEmissionFields[] = {def("unwrap_polymer", kJsonBool, d_true)};
constexpr JsonType kExclusionT = common::json_record_type(kExclusionEmissionRequestSpec);
constexpr JsonType kDihedralEmissionT = common::json_record_type(kDihedralEmissionRequestSpec);
constexpr JsonType kCoordinateEmissionT = common::json_record_type(kCoordinateEmissionRequestSpec);
// These defaults apply when an output object is given but a key is missing. They differ from
// cg_default_output_request in one value: write_topology_top is false here and true there, so
// {"output": {}} and no output at all give different requests.
constexpr JsonFieldSpec kCgOutputFields[] = {
    def("out_dir", kJsonString, d_dot),
    opt("mapped_trajectory", kJsonString),
    def("write_mapping_json", kJsonBool, d_true),
    def("write_topology_itp", kJsonBool, d_true),
    def("write_topology_top", kJsonBool, d_false),
    def("write_cg_pdb", kJsonBool, d_true),
    opt("cg_pdb", kJsonString),
    def("write_bonded_parameter_map", kJsonBool, d_true),
    opt("exclusions", kExclusionT),
    opt("dihedrals", kDihedralEmissionT),
    opt("coordinates", kCoordinateEmissionT),
};
// bead_indices must have exactly four entries. The phase and the force are single-precision
// numbers, unlike most other physical quantities in the request.
constexpr JsonFieldSpec kMoleculeDefinitionDihedralFields[] = {
    req("bead_indices", kUsizex4), opt("phase_degrees", kJsonF32), opt("force_kj_mol", kJsonF32),
    opt("multiplicity", kJsonUsize)};
}  // namespace

const JsonRecordSpec kForcefieldRequestSpec{"ForcefieldRequest", kForcefieldFields,
                                            JsonKeyPolicy::Reject};
const JsonRecordSpec kExclusionEmissionRequestSpec{"ExclusionEmissionRequest",
                                                   kExclusionEmissionFields, JsonKeyPolicy::Reject};
const JsonRecordSpec kDihedralEmissionRequestSpec{"DihedralEmissionRequest",
                                                  kDihedralEmissionFields, JsonKeyPolicy::Reject};
const JsonRecordSpec kCoordinateEmissionRequestSpec{
    "CoordinateEmissionRequest", kCoordinateEmissionFields, JsonKeyPolicy::Reject};
const JsonRecordSpec kCgOutputRequestSpec{"CgOutputRequest", kCgOutputFields,
                                          JsonKeyPolicy::Reject};
const JsonRecordSpec kMoleculeDefinitionDihedralSpec{
    "MoleculeDefinitionDihedral", kMoleculeDefinitionDihedralFields, JsonKeyPolicy::Reject};

JsonValue cg_default_forcefield_materialize() { return JsonValue("copy"); }

// Supplies the whole output object when the request has none. Optional members such as cg_pdb and
// exclusions are left out and not set to null, so a lookup finds them absent. A new write_ switch
// in the output table needs an entry here as well.
JsonValue cg_default_output_request() {
  return JsonValue(JsonObject{
      {"out_dir", JsonValue(".")},
      {"write_mapping_json", JsonValue(true)},
      {"write_topology_itp", JsonValue(true)},
      {"write_topology_top", JsonValue(true)},
      {"write_cg_pdb", JsonValue(true)},
      {"write_bonded_parameter_map", JsonValue(true)},
  });
}

// The request root -----------------------------------------------------------

namespace {
constexpr JsonType kHintListItem = common::json_record_type(kChemistryHintRequestSpec);
constexpr JsonType kHintList = common::json_list_type(kHintListItem);
constexpr JsonType kCgSourceT = common::json_record_type(kCgSourceSpec);
constexpr JsonType kBondingT = common::json_record_type(kBondingPolicyRequestSpec);
constexpr JsonType kChemistryPolicyT = common::json_record_type(kChemistryPolicyRequestSpec);
constexpr JsonType kPolymerT = common::json_record_type(kPolymerPolicyRequestSpec);
constexpr JsonType kMappingT = common::json_record_type(kCgMappingRequestSpec);
constexpr JsonType kTrajectorySourceT = common::json_record_type(kTrajectorySourceSpec);
constexpr JsonType kForcefieldT = common::json_record_type(kForcefieldRequestSpec);
constexpr JsonType kOutputT = common::json_record_type(kCgOutputRequestSpec);
constexpr JsonType kReferenceSourceT = common::json_record_type(kReferenceSourceSpec);
constexpr JsonType kTuningT = common::json_record_type(kParameterTuningRequestSpec);
// Only name is required, so {"name": "x"} fits this table. schema_version, chemistry_hints and
// output are then filled from their defaults, and the other blocks stay absent. That a structure
// is given through smiles, repeat_smiles or source is not enforced here.
constexpr JsonFieldSpec kCgRequestFields[] = {
    def("schema_version", kJsonString, d_schema),
    req("name", kJsonString),
    opt("smiles", kJsonString),
    opt("repeat_smiles", kJsonString),
    opt("source", kCgSourceT),
    opt("bonding", kBondingT),
    def("chemistry_hints", kHintList, d_empty_list),
    opt("chemistry_policy", kChemistryPolicyT),
    opt("polymer", kPolymerT),
    opt("mapping", kMappingT),
    opt("topology", kJsonString),
    opt("trajectory_source", kTrajectorySourceT),
    opt("reference_source", kReferenceSourceT),
    opt("forcefield", kForcefieldT),
    opt("optimization", kTuningT),
    def("output", kOutputT, cg_default_output_request),
};
}  // namespace

const JsonRecordSpec kCgRequestSpec{"CgRequest", kCgRequestFields, JsonKeyPolicy::Reject};

// Works for any record spec, not just the root. In contrast to read_lenient for the fitting
// documents, skipping unknown keys freely is not switched on.
common::JsonRecordResult<JsonValue> cg_read_json_text(const JsonRecordSpec& spec,
                                                      std::string_view text) {
  return common::json_record_read(spec, text, {.eof_after_comma_is_value = true});
}

namespace {
// Indexed by the numeric BondedTermKind, so the order must follow that enum. The same names serve
// the reader through the enum spec and the writer below, which keeps the two in agreement.
constexpr std::string_view kBondedTermKindNames[] = {"constraint", "bond", "angle", "dihedral"};
}  // namespace

const common::JsonEnumSpec kBondedTermKindSpec{"BondedTermKind", kBondedTermKindNames};

// Appends one key and value to an object being written as indented text. With has_entry set, an
// indent of two spaces, the key "kind" and the kind at index 2, it adds a comma, a line break and
// then "kind": "angle" after the indent. Closing the object is left to the caller.
void cg_write_bonded_term_kind_entry(CgPrettyObject& object, std::string_view key,
                                     BondedTermKind kind) {
  // The comma belongs to the previous entry and is written in front of the new one, so the last
  // entry is not followed by a comma. This depends on has_entry being set after each entry, as
  // done at the end.
  if (object.has_entry) object.out += ',';
  object.out += '\n';
  object.out += object.indent;
  // The key goes through the JSON writer and is not quoted by hand, so special characters in it
  // are escaped.
  object.out += common::json_write_compact(JsonValue(std::string(key)));
  object.out += ": ";
  object.out += common::json_write_compact(
      JsonValue(std::string(kBondedTermKindNames[static_cast<std::size_t>(kind)])));
  object.has_entry = true;
}

// Shorthand for rules about the whole request: their first field name is looked up among the root
// keys.
CgRequestRefusal cg_request_refusal(std::string message) {
  return cg_request_refusal(std::move(message), kCgRequestSpec);
}

namespace {

// The first record of `type` under `v` written as an array, by its pointer.
std::optional<std::string> array_record_at(const JsonValue& v, const common::JsonType& type,
                                           const std::string& at);

// Goes through the fields in table order, not in the order of the document, so with several
// offending records the one declared first is reported. Keys unknown to the spec are not visited,
// and a value that is not an object yields nothing.
std::optional<std::string> array_record_in(const JsonValue& v, const JsonRecordSpec& spec,
                                           const std::string& at) {
  if (!v.is_object()) return std::nullopt;
  for (const auto& f : spec.fields)
    if (const JsonValue* member = v.find(f.key))
      if (auto p = array_record_at(*member, *f.type, at + "/" + common::json_pointer_escape(f.key)))
        return p;
  return std::nullopt;
}

// Follows the declared type and the value side by side and returns at the first hit. Together with
// array_record_in it recurses to the depth of the types, and at grows by one step on each level.
std::optional<std::string> array_record_at(const JsonValue& v, const common::JsonType& type,
                                           const std::string& at) {
  using common::JsonKind;
  switch (type.kind) {
    // An array where a record is declared is the case being looked for. Any other wrong type, such
    // as a string, falls through array_record_in and is left for the ordinary reader to report.
    case JsonKind::Record:
      if (v.is_array()) return at;
      return array_record_in(v, *type.record, at);
    case JsonKind::Tagged:
      if (v.is_array()) return at;
      // The tag decides which body applies. A missing tag, an unknown name or a variant without a
      // body has no fields to descend into, so the search ends there without a finding.
      if (const auto* tag = v.find(type.tagged->tag_key))
        if (const auto* name = std::get_if<std::string>(&tag->storage()))
          for (const auto& variant : type.tagged->variants)
            if (variant.name == *name && variant.body) return array_record_in(v, *variant.body, at);
      return std::nullopt;
    // Arrays are legitimate for these kinds, so only their elements are examined. The index
    // becomes the next pointer step: a hint written as an array in second place gives
    // /chemistry_hints/1.
    case JsonKind::List:
    case JsonKind::Fixed:
      if (const auto* items = std::get_if<common::JsonArray>(&v.storage()))
        for (std::size_t i = 0; i < items->size(); ++i) {
          // A pair type such as [name, number] has a different type for its element at index 1,
          // held in second. The other positions, and plain lists, use item.
          const common::JsonType* item = i == 1 && type.second ? type.second : type.item;
          if (!item) continue;
          if (auto p = array_record_at((*items)[i], *item, fmt::format("{}/{}", at, i))) return p;
        }
      return std::nullopt;
    // The keys of a map are free, so each member is checked against the one element type and its
    // own key becomes the pointer step.
    case JsonKind::Map:
      if (const auto* members = std::get_if<common::JsonObject>(&v.storage()))
        for (const auto& [key, member] : *members)
          if (auto p = array_record_at(member, *type.item, at + "/" + common::json_pointer_escape(key)))
            return p;
      return std::nullopt;
    // Kinds without a case above end the search here, so a record beneath one of them would not be
    // found.
    default:
      return std::nullopt;
  }
}

}  // namespace

// Parses the text without a schema and searches it. For {"name": "x", "source": ["pdb"]} the
// result is "/source must be an object" with the pointer /source. No refusal does not mean that
// the document is valid: text that fails to parse, or a root that is itself an array, also gives
// nothing.
std::optional<CgRequestRefusal> cg_array_record_refusal(std::string_view text,
                                                        const JsonRecordSpec& spec) {
  auto raw = common::json_parse(text);
  if (!raw) return std::nullopt;
  // The empty start string is the pointer to the whole document, so the first step comes out as
  // "/key".
  auto at = array_record_in(*raw, spec, "");
  if (!at) return std::nullopt;
  return CgRequestRefusal{*at + " must be an object", *at};
}

// Splits the message into a leading field path and the remaining prose, and turns the path into a
// pointer if it really names a field. For "mapping.mode must be auto", the field is
// "mapping.mode", the rest " must be auto" and the key "mapping". If nothing leads, the message is
// kept and the pointer stays empty.
CgRequestRefusal cg_request_refusal(std::string message, const JsonRecordSpec& spec) {
  // The minimum turns "not found" into the length of the message, so a message without any
  // separator is treated as one field with an empty rest.
  const std::size_t end = std::min(message.find_first_of(" :,="), message.size());
  // field, rest and key are views into message, so the string must not be moved or changed until
  // their last use. Both return paths respect this.
  const std::string_view field = std::string_view(message).substr(0, end);
  const std::string_view rest = std::string_view(message).substr(end);
  // Cuts at the first dot or bracket: "bounds[0].min" gives "bounds". When neither occurs, the key
  // is the whole field.
  const std::string_view key = field.substr(0, field.find_first_of(".["));
  auto pointer = common::json_dotted_field_pointer(field);
  // A field leads where its first step is a key of the request; a bare key
  // only where the rule speaks of it as a field.
  const bool leads =
      pointer &&
      std::any_of(spec.fields.begin(), spec.fields.end(),
                  [&](const common::JsonFieldSpec& f) { return f.key == key; }) &&
      (key.size() < field.size() || rest.starts_with(" must") || rest.starts_with(" is required"));
  // The views are no longer needed on this path, so the message can be moved. Pointers are still
  // looked for within the prose.
  if (!leads) return {common::json_prose_pointers(std::move(message), spec), {}};
  // Builds a new string while message is intact, since rest still points into it. The pointer is
  // copied into the text here and moved out only afterwards, for the second member of the refusal.
  std::string prose = *pointer + std::string(rest);
  return {common::json_prose_pointers(std::move(prose), spec), std::move(*pointer)};
}

}  // namespace kelm::cg
