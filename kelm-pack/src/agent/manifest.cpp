// Field tables of the pack manifest, the MD-ready package and their records.

#include "kelm/pack/manifest.hpp"

#include "kelm/common/error_detail.hpp"
#include "kelm/pack/agent.hpp"
#include "kelm/structure/text.hpp"
#include "record_fields.hpp"

namespace kelm::pack::agent {

using namespace kelm::common;

namespace {

using record_fields::kErrorDetailList;
using record_fields::kErrorDetailT;
using record_fields::kMorphologyT;
using record_fields::O;
using record_fields::opt;

// Shared by the residue, ion and salt species counts. The keys are free names, so a new species
// needs no change to the tables.
constexpr JsonType kCountMap = json_map_type(kJsonU64);
// Exactly three f32 numbers, used for the box size and for the Euler angles of a component.
constexpr JsonType kTriple = json_fixed_type(kJsonF32, 3);
// Three rows of three numbers. A 10 x 20 x 30 box is written as [[10,0,0],[0,20,0],[0,0,30]].
constexpr JsonType kBoxVectors = json_fixed_type(kTriple, 3);
// The record named here is declared in a header and defined near the end of this file. A constant
// expression can refer to it by address but cannot read its contents yet, which is what lets the
// field tables and the records refer to each other.
constexpr JsonType kBuiltT = json_record_type(kBuiltSoluteArtifact);
constexpr JsonType kHandoffT = json_record_type(kPolymerBuildHandoff);
constexpr JsonType kChainMapT = json_record_type(kChainInstanceMapping);
constexpr JsonType kChainMapList = json_list_type(kChainMapT);
constexpr JsonType kSourceSoluteT = json_record_type(kSourceSoluteArtifact);
constexpr JsonType kPolymerArtifactT = json_record_type(kPolymerArtifact);
constexpr JsonType kControlsT = json_record_type(kPolymerControls);
constexpr JsonType kChargeT = json_record_type(kComponentChargeResolution);
constexpr JsonType kChargeList = json_list_type(kChargeT);
constexpr JsonType kBoxDimensionsT = json_record_type(kBoxDimensions);
constexpr JsonType kComponentRecordT = json_record_type(kComponentRecord);
// Holds component records alone, for the MD-ready package. The manifest uses kInventoryList
// instead, where solvent and ion entries may stand beside the components.
constexpr JsonType kComponentRecordList = json_list_type(kComponentRecordT);
constexpr JsonType kSolventEntryT = json_record_type(kSolventInventoryEntry);
constexpr JsonType kIonInventoryT = json_record_type(kIonInventoryEntry);
// Every field of the ion shape is also in the solvent shape, so the presence of the ion fields
// cannot rule the ion shape out for a solvent entry. Keep the solvent shape ahead of it. A
// component record is told apart by its count, source_kind and path, and has no molecule_count.
constexpr const JsonType* kInventoryShapes[] = {&kComponentRecordT, &kSolventEntryT,
                                                &kIonInventoryT};
constexpr JsonUnionSpec kInventoryEntry{"ComponentInventoryEntry", kInventoryShapes};
constexpr JsonType kInventoryEntryT = json_union_type(kInventoryEntry);
constexpr JsonType kInventoryList = json_list_type(kInventoryEntryT);
constexpr JsonType kGraphSummaryT = json_record_type(kTopologyGraphSummary);
constexpr JsonType kOutputMetadataT = json_record_type(kOutputMetadata);
constexpr JsonType kCoordinatesOutputT = json_record_type(kCoordinatesOutput);
constexpr JsonType kManifestOutputT = json_record_type(kManifestOutput);
constexpr JsonType kMdPackageOutputT = json_record_type(kMdPackageOutput);
constexpr JsonType kDigestsT = json_record_type(kArtifactDigests);
constexpr JsonType kInputDigestsT = json_record_type(kComponentInputDigests);
constexpr JsonType kInputDigestsList = json_list_type(kInputDigestsT);
constexpr JsonType kDecisionsT = json_record_type(kEngineDecisions);
constexpr JsonType kProvenanceT = json_record_type(kPackProvenance);
constexpr JsonType kBuildMetadataT = json_record_type(kPackBuildMetadata);
constexpr JsonType kOpenMmT = json_record_type(kOpenMmHelperInputs);
constexpr JsonType kPreconditionsT = json_record_type(kNeutralizationPreconditions);
constexpr JsonType kSaltRecordT = json_record_type(kSaltRecordFields);
constexpr JsonType kOutputsT = json_record_type(kOutputRequest);
constexpr JsonType kSummaryT = json_record_type(kRunSummary);

// Plain entries are required and those wrapped in opt may be missing, here and in the tables
// below. pack_manifest_assemble replaces path with that of the first configured structure and
// appends built_solute_artifact, so those two do not simply mirror the planned solute.
constexpr JsonFieldSpec kSourceFields[] = {
    {"kind", &kJsonString},
    {"path", &kJsonString},
    opt("topology", &kJsonString),
    opt("topology_graph", &kJsonString),
    opt("charge_manifest", &kJsonString),
    opt("build_manifest", &kJsonString),
    opt("connectivity_hint", &kJsonString),
    opt("parameter_source", &kJsonString),
    opt("forcefield_ref", &kJsonString),
    opt("source_structure_path", &kJsonString),
    opt("source_topology_path", &kJsonString),
    opt("source_sequence_tokens", &kJsonStringList),
    opt("template_sequence_resnames", &kJsonStringList),
    opt("applied_residue_resnames", &kJsonStringList),
    {"atom_count", &kJsonU64},
    opt("built_solute_artifact", &kBuiltT),
};
// source_bundle is required but typed as any JSON, so its inner layout is not described by this
// table. The same record appears at the top level of the manifest and nested in the source solute,
// and a change here shows in both places.
constexpr JsonFieldSpec kBuiltFields[] = {
    {"path", &kJsonString},
    {"build_manifest", &kJsonString},
    opt("build_mode", &kJsonString),
    opt("target_n_repeat", &kJsonU64),
    opt("conformation_mode", &kJsonString),
    opt("seed", &kJsonU64),
    {"source_bundle", &kJsonAny},
    opt("forcefield_ref", &kJsonString),
    opt("source_sequence_tokens", &kJsonStringList),
    opt("template_sequence_resnames", &kJsonStringList),
    opt("applied_residue_resnames", &kJsonStringList),
};
// One table serves the component records, the OpenMM helper inputs, the MD-ready package and two
// members of the manifest. A field made required here becomes required in all of them, so a
// producer of any one of these has to supply it.
constexpr JsonFieldSpec kHandoffFields[] = {
    {"build_manifest", &kJsonString},
    opt("manifest_version", &kJsonString),
    {"coordinates", &kJsonString},
    opt("charge_manifest", &kJsonString),
    opt("topology", &kJsonString),
    opt("topology_graph", &kJsonString),
    opt("forcefield_ref", &kJsonString),
    {"source_bundle", &kJsonAny},
    {"summary", &kJsonAny},
    opt("source_structure_path", &kJsonString),
    opt("source_topology_path", &kJsonString),
    opt("source_sequence_tokens", &kJsonStringList),
    opt("template_sequence_resnames", &kJsonStringList),
    opt("applied_residue_resnames", &kJsonStringList),
    {"copy_count", &kJsonU64},
    {"source_chain_count_per_copy", &kJsonU64},
    {"chain_instance_mapping", &kChainMapList},
};
// Ties one copy of the source structure to its chains in the packed result. The two index lists
// are separate lists of unsigned integers, and the table itself does not force them to have equal
// length.
constexpr JsonFieldSpec kChainMapFields[] = {
    {"copy_index", &kJsonU64},
    {"source_chain_indices", &kJsonU64List},
    {"packed_chain_indices", &kJsonU64List},
};
// Only build_manifest has a fixed type. The other three members must be present but may hold any
// JSON, so a change in their inner layout needs no edit here.
constexpr JsonFieldSpec kPolymerArtifactFields[] = {{"build_manifest", &kJsonString},
                                                    {"source_ref", &kJsonAny},
                                                    {"target", &kJsonAny},
                                                    {"realization", &kJsonAny}};
constexpr JsonFieldSpec kControlsFields[] = {
    {"handoff_source", &kJsonString}, {"target", &kJsonAny}, {"realization", &kJsonAny}};
// The two charges are optional because 0 is a real result meaning neutral, and an unknown charge
// must stay distinct from it. charge_source_kinds is a required list, so a component without any
// source kinds carries an empty list and not a missing member.
constexpr JsonFieldSpec kChargeFields[] = {
    {"name", &kJsonString},
    {"count", &kJsonU64},
    {"source_kind", &kJsonString},
    opt("charge_manifest", &kJsonString),
    opt("topology", &kJsonString),
    opt("per_instance_net_charge_e", &kJsonF32),
    opt("total_component_charge_e", &kJsonF32),
    opt("charge_source", &kJsonString),
    {"charge_source_kinds", &kJsonStringList},
};
// Repeats the values of final_box_size_angstrom under names, so the two must be filled from the
// same box.
constexpr JsonFieldSpec kBoxDimensionsFields[] = {
    {"lx", &kJsonF32}, {"ly", &kJsonF32}, {"lz", &kJsonF32}};
// Used both in the mixed inventory of the manifest and in the component-only inventory of the
// package. Its amount is called count, while solvent and ion entries use molecule_count; renaming
// either one would blur the shapes of the inventory union.
constexpr JsonFieldSpec kComponentRecordFields[] = {
    {"name", &kJsonString},
    {"count", &kJsonU64},
    {"source_kind", &kJsonString},
    {"kind", &kJsonString},
    {"path", &kJsonString},
    opt("topology", &kJsonString),
    opt("topology_graph", &kJsonString),
    opt("topology_graph_summary", &kGraphSummaryT),
    opt("charge_manifest", &kJsonString),
    opt("build_manifest", &kJsonString),
    opt("forcefield_ref", &kJsonString),
    opt("connectivity_hint", &kJsonString),
    opt("parameter_source", &kJsonString),
    opt("aligned_euler", &kTriple),
    opt("polymer_md_handoff", &kHandoffT),
    // What the template's atoms were weighed by for the box sizing.
    {"mass_source", &kJsonString, O},
    // Atoms that name no element (virtual sites), left out when there are none.
    {"massless_atoms", &kJsonStringList, O, nullptr, true, true, false, false},
};
// The solvent entry always carries its model (null without one), which is
// what tells it from an ion entry.
constexpr JsonFieldSpec kSolventEntryFields[] = {{"name", &kJsonString},
                                                 {"kind", &kJsonString},
                                                 {"model", &kJsonAny},
                                                 {"molecule_count", &kJsonU64}};
// Has no model member, and that absence is the only difference in fields from the solvent entry.
// Adding one here would remove what separates the two shapes.
constexpr JsonFieldSpec kIonInventoryFields[] = {
    {"name", &kJsonString}, {"kind", &kJsonString}, {"molecule_count", &kJsonU64}};
constexpr JsonFieldSpec kGraphSummaryFields[] = {
    {"schema_version", &kJsonString}, {"build_mode", &kJsonString},
    {"architecture", &kJsonString},   {"motif_count", &kJsonU64},
    {"cycle_count", &kJsonU64},       {"branch_point_count", &kJsonU64},
    {"open_port_count", &kJsonU64},   {"applied_cap_count", &kJsonU64},
    {"port_class_count", &kJsonU64},
};
// Groups the three output files with their own settings. The outputs member of the manifest
// repeats the same paths and flags in flat form, so a new setting may need a place in both.
constexpr JsonFieldSpec kOutputMetadataFields[] = {{"coordinates", &kCoordinatesOutputT},
                                                   {"manifest", &kManifestOutputT},
                                                   {"md_package", &kMdPackageOutputT}};
constexpr JsonFieldSpec kCoordinatesOutputFields[] = {
    {"path", &kJsonString}, {"format", &kJsonString}, {"write_conect", &kJsonBool}};
constexpr JsonFieldSpec kManifestOutputFields[] = {{"path", &kJsonString},
                                                   {"format", &kJsonString}};
constexpr JsonFieldSpec kMdPackageOutputFields[] = {
    {"path", &kJsonString}, {"format", &kJsonString}, {"preserve_topology_graph", &kJsonBool}};
// Both file digests are optional. The assembly writes null for coordinates when the file cannot be
// hashed, and null for md_package when the caller passes no digest. The component_inputs list is
// required and is empty for a plan without components.
constexpr JsonFieldSpec kDigestsFields[] = {opt("coordinates", &kJsonString),
                                            opt("md_package", &kJsonString),
                                            {"component_inputs", &kInputDigestsList}};
// There is one such record per planned component, in component order. Only the name is required,
// since a component need not have each kind of input file.
constexpr JsonFieldSpec kInputDigestsFields[] = {
    {"name", &kJsonString},
    opt("coordinates", &kJsonString),
    opt("topology", &kJsonString),
    opt("topology_graph", &kJsonString),
    opt("charge_manifest", &kJsonString),
    opt("build_manifest", &kJsonString),
};
// The assembly fills request_charge_sources from the same list as the top-level
// charge_manifest_paths, so it holds paths and not source kinds. The details member is any JSON
// and is passed on from the plan unchanged.
constexpr JsonFieldSpec kDecisionsFields[] = {{"normalized_pack_config_hash", &kJsonString},
                                              {"request_charge_sources", &kJsonStringList},
                                              {"details", &kJsonAny}};
// build_metadata has to be present even when nothing is known about the build. An empty object
// satisfies that, because each field of its own table is optional.
constexpr JsonFieldSpec kProvenanceFields[] = {
    {"cli_version", &kJsonString},        {"binary_version", &kJsonString},
    {"schema_version", &kJsonString},     {"request_hash", &kJsonString},
    {"engine_config_hash", &kJsonString}, {"build_metadata", &kBuildMetadataT},
};
constexpr JsonFieldSpec kBuildMetadataFields[] = {opt("git_commit", &kJsonString),
                                                  opt("build_timestamp", &kJsonString),
                                                  opt("target_triple", &kJsonString)};
constexpr JsonFieldSpec kOpenMmFields[] = {{"coordinates", &kJsonString},
                                           {"pack_manifest", &kJsonString},
                                           opt("polymer_build_handoff", &kHandoffT)};
// The two version members are required but typed as any JSON, so the key stays in place and its
// value can be null. Contrast charge_source_kind and salt, which are opt and may be missing. No
// other table here nests this record, so it is not part of the manifest or the package.
constexpr JsonFieldSpec kResolvedInputsFields[] = {
    {"morphology_mode", &kJsonString},
    {"component_inventory_count", &kJsonU64},
    {"component_instance_count", &kJsonU64},
    {"polymer_build_handoff_present", &kJsonBool},
    {"polymer_build_manifest_version", &kJsonAny},
    {"topology_graph_present", &kJsonBool},
    {"topology_graph_version", &kJsonAny},
    {"output_format", &kJsonString},
    {"md_package", &kJsonString},
    {"write_conect", &kJsonBool},
    {"preserve_topology_graph", &kJsonBool},
    opt("charge_source_kind", &kJsonString),
    {"charge_source_kinds", &kJsonStringList},
    {"neutralization_preconditions", &kPreconditionsT},
    opt("salt", &kSaltRecordT),
};
// The missing components are listed by name, and the list is required, so an empty list is how a
// record says that no charge is missing.
constexpr JsonFieldSpec kPreconditionsFields[] = {{"requested", &kJsonBool},
                                                  {"satisfied", &kJsonBool},
                                                  {"missing_charge_components", &kJsonStringList}};
// The table ends in FieldSpecs because kSaltRecordFields is already the name of the record built
// from it. The species counts are whole numbers: a salt with one cation and two anions has counts
// 1 and 2.
constexpr JsonFieldSpec kSaltRecordFieldSpecs[] = {opt("name", &kJsonString),
                                                   opt("formula", &kJsonString),
                                                   {"species", &kCountMap},
                                                   opt("molar", &kJsonF32)};

// pack_manifest_assemble lists its members in this same order, which makes the two easy to
// compare. A required field added here needs a value there as well. Values that may be unknown,
// such as the net charge or the salt target, are opt because the assembly passes null for them.
constexpr JsonFieldSpec kManifestFields[] = {
    {"schema_version", &kJsonString},
    opt("run_id", &kJsonString),
    {"source_solute_artifact", &kSourceSoluteT},
    opt("built_solute_artifact", &kBuiltT),
    opt("polymer_build_handoff", &kHandoffT),
    opt("md_ready_polymer_handoff", &kHandoffT),
    opt("polymer_artifact", &kPolymerArtifactT),
    opt("polymer_controls", &kControlsT),
    opt("charge_manifest_path", &kJsonString),
    {"charge_manifest_paths", &kJsonStringList},
    {"charge_source_kinds", &kJsonStringList},
    {"component_charge_resolution", &kChargeList},
    {"final_box_size_angstrom", &kTriple},
    {"final_box_vectors_angstrom", &kBoxVectors},
    {"final_box_dimensions_angstrom", &kBoxDimensionsT},
    {"component_inventory", &kInventoryList},
    {"warnings", &kErrorDetailList},
    {"polymer_chain_count", &kJsonU64},
    {"residue_counts", &kCountMap},
    {"water_count", &kJsonU64},
    {"ion_counts", &kCountMap},
    opt("net_charge_before_neutralization", &kJsonF32),
    {"neutralization_policy_applied", &kJsonString},
    opt("target_salt_name", &kJsonString),
    opt("target_salt_concentration_molar", &kJsonF32),
    opt("target_salt_formula", &kJsonString),
    {"achieved_salt_count", &kJsonU64},
    {"achieved_salt_counts_by_species", &kCountMap},
    {"morphology_mode", &kJsonString},
    {"morphology", &kMorphologyT},
    {"output_metadata", &kOutputMetadataT},
    {"artifact_digests", &kDigestsT},
    {"engine_decisions", &kDecisionsT},
    {"outputs", &kOutputsT},
    {"provenance", &kProvenanceT},
    {"summary", &kSummaryT},
};

// The reference and helper records are used only by the package, so they are local to this file.
// Each is built in the order table, record, type, since a constexpr object must be defined before
// a later constant expression can read it.
constexpr JsonFieldSpec kPackManifestRefFields[] = {{"path", &kJsonString}};
constexpr JsonRecordSpec kPackManifestRef{"PackManifestRef", kPackManifestRefFields,
                                          JsonKeyPolicy::Ignore};
constexpr JsonType kPackManifestRefT = json_record_type(kPackManifestRef);
constexpr JsonFieldSpec kMdEngineHelpersFields[] = {{"openmm", &kOpenMmT}};
constexpr JsonRecordSpec kMdEngineHelpers{"MdEngineHelpers", kMdEngineHelpersFields,
                                          JsonKeyPolicy::Ignore};
constexpr JsonType kMdEngineHelpersT = json_record_type(kMdEngineHelpers);
// The package points to the manifest by path and does not embed it. Its inventory takes component
// records only, so the water and ion entries that the assembly adds to the manifest inventory do
// not belong here.
constexpr JsonFieldSpec kPackageFields[] = {
    {"schema_version", &kJsonString},
    opt("run_id", &kJsonString),
    {"coordinates", &kCoordinatesOutputT},
    {"pack_manifest", &kPackManifestRefT},
    {"md_package_path", &kJsonString},
    {"preserve_topology_graph", &kJsonBool},
    {"topology_graphs", &kJsonStringList},
    opt("polymer_build_handoff", &kHandoffT),
    {"component_inventory", &kComponentRecordList},
    {"md_engine_helpers", &kMdEngineHelpersT},
};

// Short alias that keeps each definition below to a line or two. The two local records above come
// before it and spell the policy out.
constexpr auto I = JsonKeyPolicy::Ignore;

}  // namespace

// These definitions match earlier header declarations, which the types above rely on. The
// declarations also matter for linkage: a namespace-scope const without an earlier extern
// declaration would be private to this file. The string is the name that the record carries,
// separate from the C++ name.
const JsonRecordSpec kSourceSoluteArtifact{"SourceSoluteArtifact", kSourceFields, I};
const JsonRecordSpec kBuiltSoluteArtifact{"BuiltSoluteArtifact", kBuiltFields, I};
const JsonRecordSpec kPolymerBuildHandoff{"PolymerBuildHandoff", kHandoffFields, I};
const JsonRecordSpec kChainInstanceMapping{"ChainInstanceMapping", kChainMapFields, I};
const JsonRecordSpec kPolymerArtifact{"PolymerArtifact", kPolymerArtifactFields, I};
const JsonRecordSpec kPolymerControls{"PolymerControls", kControlsFields, I};
const JsonRecordSpec kComponentChargeResolution{"ComponentChargeResolution", kChargeFields, I};
const JsonRecordSpec kBoxDimensions{"BoxDimensions", kBoxDimensionsFields, I};
const JsonRecordSpec kComponentRecord{"ComponentRecord", kComponentRecordFields, I};
const JsonRecordSpec kSolventInventoryEntry{"SolventInventoryEntry", kSolventEntryFields, I};
const JsonRecordSpec kIonInventoryEntry{"IonInventoryEntry", kIonInventoryFields, I};
const JsonRecordSpec kTopologyGraphSummary{"TopologyGraphSummary", kGraphSummaryFields, I};
const JsonRecordSpec kOutputMetadata{"OutputMetadata", kOutputMetadataFields, I};
const JsonRecordSpec kCoordinatesOutput{"CoordinatesOutput", kCoordinatesOutputFields, I};
const JsonRecordSpec kManifestOutput{"ManifestOutput", kManifestOutputFields, I};
const JsonRecordSpec kMdPackageOutput{"MdPackageOutput", kMdPackageOutputFields, I};
const JsonRecordSpec kArtifactDigests{"ArtifactDigests", kDigestsFields, I};
const JsonRecordSpec kComponentInputDigests{"ComponentInputDigests", kInputDigestsFields, I};
const JsonRecordSpec kEngineDecisions{"EngineDecisions", kDecisionsFields, I};
const JsonRecordSpec kPackProvenance{"PackProvenance", kProvenanceFields, I};
const JsonRecordSpec kPackBuildMetadata{"PackBuildMetadata", kBuildMetadataFields, I};
const JsonRecordSpec kOpenMmHelperInputs{"OpenMmHelperInputs", kOpenMmFields, I};
const JsonRecordSpec kPackResolvedInputs{"PackResolvedInputs", kResolvedInputsFields, I};
const JsonRecordSpec kNeutralizationPreconditions{"NeutralizationPreconditions",
                                                  kPreconditionsFields, I};
// The C++ name ends in Fields but this is a whole record, named SaltRecord in its spec.
const JsonRecordSpec kSaltRecordFields{"SaltRecord", kSaltRecordFieldSpecs, I};
const JsonRecordSpec kPackManifest{"PackManifest", kManifestFields, I};
const JsonRecordSpec kMdReadyPackage{"MdReadyPackage", kPackageFields, I};

// The manifest arrives as a loose JsonValue and meets its field table only at this point. A value
// that cannot be written comes back as an error text, not as a PackError, so the caller has to
// convert it.
std::expected<std::string, std::string> pack_manifest_to_json(const JsonValue& manifest) {
  return json_record_write_pretty(kPackManifest, manifest);
}

std::expected<std::string, std::string> pack_md_ready_package_to_json(const JsonValue& package) {
  return json_record_write_pretty(kMdReadyPackage, package);
}

// Adds the final newline, so the file is one byte longer than the text passed in. A digest of the
// text therefore differs from a digest of the file; hash the file when the recorded digest must
// match it. The atomic write keeps readers from seeing a half-written document, and a link at the
// path is replaced.
PackResult<void> pack_write_json_document(const std::string& path, const std::string& text) {
  auto w = kelm::structure::write_file_atomic(path, text + "\n", sylo::core::LinkAtPath::Replace);
  if (!w) return pack_fail(PackError::from(w.error()));
  return {};
}

// Both version members come from one constant and so are equal. The two hashes are stored just as
// given; the assembly passes plain hex without the sha256: prefix that file digests carry. The
// empty build_metadata object is valid because all its fields are optional.
JsonValue pack_provenance(std::string request_hash, std::string engine_config_hash) {
  return JsonValue(JsonObject{
      {"cli_version", JsonValue(std::string(kPackToolVersion))},
      {"binary_version", JsonValue(std::string(kPackToolVersion))},
      {"schema_version", JsonValue(std::string(kAgentSchemaVersion))},
      {"request_hash", JsonValue(std::move(request_hash))},
      {"engine_config_hash", JsonValue(std::move(engine_config_hash))},
      {"build_metadata", JsonValue(JsonObject{})},
  });
}

}  // namespace kelm::pack::agent
