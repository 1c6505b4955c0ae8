// Field tables of the build request and the source bundle: keys in
// declaration order (the order of the array form), kinds, presence and
// defaults. Every record skips keys it does not know.

#include "kelm/build/documents.hpp"
#include "field_types.hpp"

namespace kelm::build {

using namespace kelm::common;

namespace {

// The constexpr field tables below name these functions instead of holding values: a function's
// address is a constant, while the JsonValue is built only when the function is called. A new
// default needs its own function here.
JsonValue empty_map() { return JsonValue(JsonObject{}); }
JsonValue null_value() { return JsonValue(nullptr); }
// The explicit std::uint64_t gives the number an unsigned 64-bit type instead of that of a plain
// int literal. one_value does the same.
JsonValue zero() { return JsonValue(std::uint64_t{0}); }
JsonValue one_value() { return JsonValue(std::uint64_t{1}); }
JsonValue no() { return JsonValue(false); }
JsonValue empty_text() { return JsonValue(""); }
// Only the request falls back to this constant. The bundle's schema_version entry has no default.
JsonValue request_version() { return JsonValue(kRequestSchemaVersion); }
JsonValue deep() { return JsonValue("deep"); }
JsonValue off() { return JsonValue("off"); }
JsonValue strict() { return JsonValue("strict"); }
JsonValue graph_spring() { return JsonValue("graph_spring"); }
// The suffix is needed because `auto` is a C++ keyword; default_word has it for the same reason.
JsonValue auto_word() { return JsonValue("auto"); }
JsonValue trans() { return JsonValue("trans"); }
JsonValue even() { return JsonValue("even"); }
JsonValue default_word() { return JsonValue("default"); }
JsonValue inherit() { return JsonValue("inherit"); }
// Used when the request has no `validation` key at all. It repeats by hand the depth and
// cache_mode defaults of kValidationSpecFields, which serve a present but partial object. Change
// both together, or a missing `validation` and `{}` will read differently.
JsonValue default_validation() {
  return JsonValue(
      JsonObject{{"depth", deep()}, {"cache_mode", off()}, {"cache_dir", null_value()}});
}
// A missing `termini` differs from {}: two empty texts, which validation
// takes as the default policy.
JsonValue missing_termini() {
  // Without `termini` the target gets {"head": "", "tail": ""}, whereas `"termini": {}` goes
  // through kTerminiPolicyFields and gets {"head": "default", "tail": "default"}. Replacing the
  // empty texts with "default" would erase that difference.
  return JsonValue(JsonObject{{"head", empty_text()}, {"tail", empty_text()}});
}
// Unlike `termini`, a missing `stereochemistry` and an empty one give the same mode, since
// kStereoSpecFields also defaults to "inherit".
JsonValue default_stereo() { return JsonValue(JsonObject{{"mode", inherit()}}); }

constexpr auto R = JsonPresence::Required;

// Two floats as a fixed-length array, the trailing 2 being the length, so a torsion window is
// written like [-30.0, 30.0]. The three null pointers only fill the members in between.
constexpr JsonType kF32Pair{JsonKind::Fixed, &kJsonF32, nullptr, nullptr, nullptr, 2};
constexpr JsonType kTextPair{JsonKind::Fixed, &kJsonString, nullptr, nullptr, nullptr, 2};
constexpr JsonType kTextPairList{JsonKind::List, &kTextPair};
// The keys are free text and the values unsigned counts, as in {"A": 3, "B": 2}. Only the target's
// `composition` uses it.
constexpr JsonType kCountMap{JsonKind::Map, &kJsonUsize};

// The record specs named from here on are defined at the end of the file, after the field tables
// that point back to these types. That works because a constexpr type can hold a spec's address
// before the spec is defined, but must not read its contents here.
constexpr JsonType kSourceRefT = json_record_type(kSourceRef);
constexpr JsonType kValidationSpecT = json_record_type(kValidationSpec);
constexpr JsonType kRealizationT = json_record_type(kRealization);
constexpr JsonType kEdgeOverrideT = json_record_type(kEdgeConformerOverride);
constexpr JsonType kEdgeOverrideList{JsonKind::List, &kEdgeOverrideT};
constexpr JsonType kCapBindingList{JsonKind::List, &kCapBindingT};
constexpr JsonType kTerminiPolicyT = json_record_type(kTerminiPolicy);
constexpr JsonType kStereoSpecT = json_record_type(kStereoSpec);
constexpr JsonType kBlockSpecT = json_record_type(kBlockSpec);
constexpr JsonType kBlockSpecList{JsonKind::List, &kBlockSpecT};
// This type and the next are mutually recursive: a branch node lists branch children, and a branch
// child may hold another branch node. Going through spec addresses is what lets the tables
// describe a tree of open depth.
constexpr JsonType kBranchNodeT = json_record_type(kBranchNode);
constexpr JsonType kBranchChildT = json_record_type(kBranchChild);
constexpr JsonType kBranchChildList{JsonKind::List, &kBranchChildT};
constexpr JsonType kGraphNodeT = json_record_type(kGraphTargetNode);
constexpr JsonType kGraphNodeList{JsonKind::List, &kGraphNodeT};
constexpr JsonType kGraphEdgeT = json_record_type(kGraphTargetEdge);
constexpr JsonType kGraphEdgeList{JsonKind::List, &kGraphEdgeT};

constexpr JsonType kSourceArtifactsT = json_record_type(kSourceArtifacts);
constexpr JsonType kSourceCapabilitiesT = json_record_type(kSourceCapabilities);
constexpr JsonType kSequenceTokenSupportT = json_record_type(kSequenceTokenSupport);
constexpr JsonType kUnitEntryT = json_record_type(kUnitEntry);
// The libraries are maps, so an entry's name is its key in the document and is not repeated as a
// field of the entry record.
constexpr JsonType kUnitLibrary{JsonKind::Map, &kUnitEntryT};
constexpr JsonType kMotifEntryT = json_record_type(kMotifEntry);
constexpr JsonType kMotifLibrary{JsonKind::Map, &kMotifEntryT};
constexpr JsonType kJunctionEntryT = json_record_type(kJunctionEntry);
constexpr JsonType kJunctionLibrary{JsonKind::Map, &kJunctionEntryT};
constexpr JsonType kSelectorT = json_record_type(kJunctionSelector);
constexpr JsonType kSelectorList{JsonKind::List, &kSelectorT};
constexpr JsonType kMotifNodeT = json_record_type(kMotifNodeEntry);
constexpr JsonType kMotifNodeList{JsonKind::List, &kMotifNodeT};
constexpr JsonType kMotifEdgeT = json_record_type(kMotifEdgeEntry);
constexpr JsonType kMotifEdgeList{JsonKind::List, &kMotifEdgeT};
constexpr JsonType kExposedPortT = json_record_type(kExposedPortSpec);
constexpr JsonType kExposedPortMap{JsonKind::Map, &kExposedPortT};

// Request ------------------------------------------------------------------

constexpr JsonFieldSpec kBuildRequestFields[] = {
    {"schema_version", &kJsonString, D, request_version},
    {"request_id", &kJsonString},
    {"source_ref", &kSourceRefT},
    {"target", &kBuildTargetT},
    {"realization", &kRealizationT},
    {"conformer_policy", &kConformerPolicyT, O, nullptr, true, true, false, true},
    {"port_cap_overrides", &kPortCapOverrideList, D, empty_list},
    {"validation", &kValidationSpecT, D, default_validation},
    {"artifacts", &kArtifactRequestT},
};
// The digest is the only key that may be left out. The id and the path carry neither a default nor
// the optional mark.
constexpr JsonFieldSpec kSourceRefFields[] = {
    {"bundle_id", &kJsonString},
    {"bundle_path", &kJsonString},
    {"bundle_digest", &kJsonString, O, nullptr, true, true, false, true},
};
// These defaults fill a `validation` object that is present but partial: {"depth": "x"} keeps its
// depth and gets cache_mode "off". A wholly missing object takes default_validation instead.
constexpr JsonFieldSpec kValidationSpecFields[] = {
    {"depth", &kJsonString, D, deep},
    {"cache_mode", &kJsonString, D, off},
    {"cache_dir", &kJsonString, O, nullptr, true, true, false, true},
};
// This table is read in two ways: inside a whole request, and alone by
// build_artifact_request_from_json, which writes a value out as compact text and reads it back
// without the kLocated options. A new key here affects both.
constexpr JsonFieldSpec kArtifactRequestFields[] = {
    {"coordinates", &kJsonString},
    {"raw_coordinates", &kJsonString, O, nullptr, true, true, false, true},
    {"build_manifest", &kJsonString},
    {"charge_manifest", &kJsonString},
    {"inpcrd", &kJsonString, O, nullptr, true, true, false, true},
    {"topology", &kJsonString, O, nullptr, true, true, false, true},
    {"topology_graph", &kJsonString, O, nullptr, true, true, false, true},
    {"ensemble_manifest", &kJsonString, O, nullptr, true, true, false, true},
    {"forcefield_ref", &kJsonString, O, nullptr, true, true, false, true},
};
// `relax` is optional and has no default, so a request without it stays distinct from one with
// `"relax": {}`, which becomes a record with mode "graph_spring". Giving it a default would remove
// that distinction.
constexpr JsonFieldSpec kRealizationFields[] = {
    {"conformation_mode", &kJsonString},
    {"seed", &kJsonU64, O, nullptr, true, true, false, true},
    {"alignment_axis", &kJsonString, O, nullptr, true, true, false, true},
    {"ensemble_size", &kJsonUsize, O, nullptr, true, true, false, true},
    {"relax", &kRelaxSpecT, O, nullptr, true, true, false, true},
    {"qc_policy", &kJsonString, D, strict},
};
// Only the mode gets its default here. The three numbers stay unset when missing, and the relax
// code chooses at the point of use: build_user_relax takes 64 steps, step scale 0.25 and clash
// scale 0.9.
constexpr JsonFieldSpec kRelaxSpecFields[] = {
    {"mode", &kJsonString, D, graph_spring},
    {"steps", &kJsonUsize, O, nullptr, true, true, false, true},
    {"step_scale", &kJsonF32, O, nullptr, true, true, false, true},
    {"clash_scale", &kJsonF32, O, nullptr, true, true, false, true},
};
// An empty policy object reads as layout "auto", torsion "trans", spread "even", ring mode "auto"
// and no overrides, with the torsion angle and window left unset.
constexpr JsonFieldSpec kConformerPolicyFields[] = {
    {"layout_mode", &kJsonString, D, auto_word},
    {"default_torsion", &kJsonString, D, trans},
    {"default_torsion_deg", &kJsonF32, O, nullptr, true, true, false, true},
    {"torsion_window_deg", &kF32Pair, O, nullptr, true, true, false, true},
    {"branch_spread", &kJsonString, D, even},
    {"ring_mode", &kJsonString, D, auto_word},
    {"edge_overrides", &kEdgeOverrideList, D, empty_list},
};
// ring_mode is optional here although the policy defaults it to "auto", so an override that is
// silent about rings can be told apart from one that asks for "auto". torsion_mode does have a
// default: an override that sets only ring_mode still arrives with torsion_mode "trans".
constexpr JsonFieldSpec kEdgeConformerOverrideFields[] = {
    {"edge_id", &kJsonString},
    {"torsion_mode", &kJsonString, D, trans},
    {"torsion_deg", &kJsonF32, O, nullptr, true, true, false, true},
    {"torsion_window_deg", &kF32Pair, O, nullptr, true, true, false, true},
    {"ring_mode", &kJsonString, O, nullptr, true, true, false, true},
};
// The outer `port` has neither a default nor the optional mark, while the nested cap record has an
// optional `port` key of its own. They are separate fields.
constexpr JsonFieldSpec kPortCapOverrideFields[] = {
    {"node_id", &kJsonString},
    {"port", &kJsonString},
    {"cap", &kCapBindingT},
};
// Shared by both documents: the request uses it in port_cap_overrides, the bundle in default_cap
// and allowed_caps of an exposed port. A change here alters how both are read.
constexpr JsonFieldSpec kCapBindingFields[] = {
    {"token", &kJsonString},
    {"port", &kJsonString, O, nullptr, true, true, false, true},
    {"junction", &kJsonString, O, nullptr, true, true, false, true},
};
constexpr JsonFieldSpec kTerminiPolicyFields[] = {
    {"head", &kJsonString, D, default_word},
    {"tail", &kJsonString, D, default_word},
};
constexpr JsonFieldSpec kStereoSpecFields[] = {
    {"mode", &kJsonString, D, inherit},
};
// One flat record serves all target modes. Only `mode` has neither a default nor the optional
// mark, and nothing in the table ties the other keys to its value, so a mode's need for, say,
// `n_repeat` must be checked by whoever uses the record. `termini` and `stereochemistry` are
// filled in even when missing.
constexpr JsonFieldSpec kBuildTargetFields[] = {
    {"mode", &kJsonString},
    {"repeat_unit", &kJsonString, O, nullptr, true, true, false, true},
    {"n_repeat", &kJsonUsize, O, nullptr, true, true, false, true},
    {"sequence", &kJsonStringList, O, nullptr, true, true, false, true},
    {"repeat_count", &kJsonUsize, O, nullptr, true, true, false, true},
    {"blocks", &kBlockSpecList, O, nullptr, true, true, false, true},
    {"composition", &kCountMap, O, nullptr, true, true, false, true},
    {"total_units", &kJsonUsize, O, nullptr, true, true, false, true},
    {"arm_count", &kJsonUsize, O, nullptr, true, true, false, true},
    {"arm_length", &kJsonUsize, O, nullptr, true, true, false, true},
    {"core_token", &kJsonString, O, nullptr, true, true, false, true},
    {"core_junctions", &kJsonStringList, O, nullptr, true, true, false, true},
    {"arm_sequence", &kJsonStringList, O, nullptr, true, true, false, true},
    {"arm_repeat_count", &kJsonUsize, O, nullptr, true, true, false, true},
    {"branch_tree", &kBranchNodeT, O, nullptr, true, true, false, true},
    {"graph_root", &kJsonString, O, nullptr, true, true, false, true},
    {"graph_nodes", &kGraphNodeList, O, nullptr, true, true, false, true},
    {"graph_edges", &kGraphEdgeList, O, nullptr, true, true, false, true},
    {"termini", &kTerminiPolicyT, D, missing_termini},
    {"stereochemistry", &kStereoSpecT, D, default_stereo},
};
// In the array form a block is its values in table order, so ["A", 3] means token "A" and count 3.
// Swapping rows or inserting one before the end of a table shifts the meaning of such arrays; the
// object form is unaffected.
constexpr JsonFieldSpec kBlockSpecFields[] = {
    {"token", &kJsonString},
    {"count", &kJsonUsize},
};
// The empty default for `children` is what ends the recursion in a document: a leaf can be written
// as just {"token": "A"}.
constexpr JsonFieldSpec kBranchNodeFields[] = {
    {"token", &kJsonString},
    {"children", &kBranchChildList, D, empty_list},
};
// `child` is optional, so a branch may end after its sequence without another node. A missing
// `sequence` reads as an empty list, but repeat_count has no default.
constexpr JsonFieldSpec kBranchChildFields[] = {
    {"parent_junction", &kJsonString},
    {"child_junction", &kJsonString},
    {"sequence", &kJsonStringList, D, empty_list},
    {"repeat_count", &kJsonUsize},
    {"child", &kBranchNodeT, O, nullptr, true, true, false, true},
};
constexpr JsonFieldSpec kGraphTargetNodeFields[] = {
    {"id", &kJsonString},
    {"token", &kJsonString},
    {"applied_resname", &kJsonString, O, nullptr, true, true, false, true},
};
// An edge may leave out its id, while a graph node's id has no such mark. A missing bond_order
// reads as 1, the same default as for motif edges.
constexpr JsonFieldSpec kGraphTargetEdgeFields[] = {
    {"id", &kJsonString, O, nullptr, true, true, false, true},
    {"from", &kJsonString},
    {"to", &kJsonString},
    {"from_junction", &kJsonString},
    {"to_junction", &kJsonString},
    {"bond_order", &kJsonU8, D, one_value},
};

// Source bundle --------------------------------------------------------------

constexpr JsonFieldSpec kSourceBundleFields[] = {
    {"schema_version", &kJsonString},
    {"bundle_id", &kJsonString},
    {"training_context", &kTrainingContextT},
    {"provenance", &kJsonAny, D, null_value},
    {"unit_library", &kUnitLibrary, D, empty_map},
    {"motif_library", &kMotifLibrary, D, empty_map},
    {"junction_library", &kJunctionLibrary, D, empty_map},
    {"capabilities", &kSourceCapabilitiesT},
    {"artifacts", &kSourceArtifactsT},
    {"charge_model", &kJsonAny, D, null_value},
};
// A missing training_oligomer_n becomes 0, so later code cannot tell it from a written 0.
constexpr JsonFieldSpec kTrainingContextFields[] = {
    {"mode", &kJsonString},
    {"training_oligomer_n", &kJsonUsize, D, zero},
    {"notes", &kJsonString, O, nullptr, true, true, false, true},
};
constexpr JsonFieldSpec kSourceArtifactsFields[] = {
    {"source_coordinates", &kJsonString},
    {"source_topology_ref", &kJsonString, O, nullptr, true, true, false, true},
    {"forcefield_ref", &kJsonString, O, nullptr, true, true, false, true},
    {"source_charge_manifest", &kJsonString, O, nullptr, true, true, false, true},
};
// A missing list reads as an empty one, so "not stated" and "none supported" look the same
// afterwards. sequence_token_support stays unset when missing, and charge transfer counts as
// unsupported unless the bundle says otherwise.
constexpr JsonFieldSpec kSourceCapabilitiesFields[] = {
    {"supported_target_modes", &kJsonStringList, D, empty_list},
    {"supported_conformation_modes", &kJsonStringList, D, empty_list},
    {"supported_tacticity_modes", &kJsonStringList, D, empty_list},
    {"supported_termini_policies", &kJsonStringList, D, empty_list},
    {"sequence_token_support", &kSequenceTokenSupportT, O, nullptr, true, true, false, true},
    {"charge_transfer_supported", &kJsonBool, D, no},
};
// Each adjacency is a pair of texts, as in [["A", "B"], ["B", "A"]]. The pairs are ordered arrays,
// and the table does not check their tokens against `tokens`.
constexpr JsonFieldSpec kSequenceTokenSupportFields[] = {
    {"tokens", &kJsonStringList, D, empty_list},
    {"allowed_adjacencies", &kTextPairList, D, empty_list},
};
// No key here is without a default or the optional mark, so a library entry can be as short as
// {"A": {}}, which gets an empty junction map.
constexpr JsonFieldSpec kUnitEntryFields[] = {
    {"display_name", &kJsonString, O, nullptr, true, true, false, true},
    {"junctions", &kJsonStringMap, D, empty_map},
    {"template_resname", &kJsonString, O, nullptr, true, true, false, true},
};
// bond_order has no default here, unlike the edge tables where a missing one becomes 1.
// attach_atom is a single selector, while the leaving and anchor atoms are lists that may be
// empty.
constexpr JsonFieldSpec kJunctionEntryFields[] = {
    {"attach_atom", &kSelectorT},
    {"leaving_atoms", &kSelectorList, D, empty_list},
    {"bond_order", &kJsonU8},
    {"anchor_atoms", &kSelectorList, D, empty_list},
    {"notes", &kJsonString, O, nullptr, true, true, false, true},
};
constexpr JsonFieldSpec kJunctionSelectorFields[] = {
    {"scope", &kJsonString},
    {"selector", &kJsonString},
};
constexpr JsonFieldSpec kMotifEntryFields[] = {
    {"display_name", &kJsonString, O, nullptr, true, true, false, true},
    {"root_node_id", &kJsonString, O, nullptr, true, true, false, true},
    {"nodes", &kMotifNodeList, D, empty_list},
    {"edges", &kMotifEdgeList, D, empty_list},
    {"exposed_ports", &kExposedPortMap, D, empty_map},
};
// Same keys as kGraphTargetNodeFields, but a separate table: a key added to graph nodes does not
// reach motif nodes unless it is added here too.
constexpr JsonFieldSpec kMotifNodeEntryFields[] = {
    {"id", &kJsonString},
    {"token", &kJsonString},
    {"applied_resname", &kJsonString, O, nullptr, true, true, false, true},
};
// Like a graph target edge but without an `id` key. Since unknown keys are skipped, an id written
// on a motif edge is dropped.
constexpr JsonFieldSpec kMotifEdgeEntryFields[] = {
    {"from", &kJsonString},
    {"to", &kJsonString},
    {"from_junction", &kJsonString},
    {"to_junction", &kJsonString},
    {"bond_order", &kJsonU8, D, one_value},
};
// default_cap stays unset when missing, while allowed_caps becomes an empty list. The table does
// not require the default cap to be among the allowed ones.
constexpr JsonFieldSpec kExposedPortSpecFields[] = {
    {"node_id", &kJsonString},
    {"junction", &kJsonString},
    {"port_class", &kJsonString, O, nullptr, true, true, false, true},
    {"default_cap", &kCapBindingT, O, nullptr, true, true, false, true},
    {"allowed_caps", &kCapBindingList, D, empty_list},
};

}  // namespace

// The specs stand outside the unnamed namespace because read.cpp reads through kBuildRequest,
// kSourceBundle and kArtifactRequest. Skip means a misspelt optional key raises no error: {"step":
// 10} in a relax object leaves `steps` unset.
const JsonRecordSpec kBuildRequest{"BuildRequest", kBuildRequestFields, Skip};
const JsonRecordSpec kSourceRef{"SourceRef", kSourceRefFields, Skip};
const JsonRecordSpec kValidationSpec{"ValidationSpec", kValidationSpecFields, Skip};
const JsonRecordSpec kArtifactRequest{"ArtifactRequest", kArtifactRequestFields, Skip};
const JsonRecordSpec kRealization{"Realization", kRealizationFields, Skip};
const JsonRecordSpec kRelaxSpec{"RelaxSpec", kRelaxSpecFields, Skip};
const JsonRecordSpec kConformerPolicy{"ConformerPolicy", kConformerPolicyFields, Skip};
const JsonRecordSpec kEdgeConformerOverride{"EdgeConformerOverride", kEdgeConformerOverrideFields,
                                            Skip};
const JsonRecordSpec kPortCapOverride{"PortCapOverride", kPortCapOverrideFields, Skip};
const JsonRecordSpec kCapBinding{"CapBinding", kCapBindingFields, Skip};
const JsonRecordSpec kTerminiPolicy{"TerminiPolicy", kTerminiPolicyFields, Skip};
const JsonRecordSpec kStereoSpec{"StereoSpec", kStereoSpecFields, Skip};
const JsonRecordSpec kBuildTarget{"BuildTarget", kBuildTargetFields, Skip};
const JsonRecordSpec kBlockSpec{"BlockSpec", kBlockSpecFields, Skip};
const JsonRecordSpec kBranchNode{"BranchNode", kBranchNodeFields, Skip};
const JsonRecordSpec kBranchChild{"BranchChild", kBranchChildFields, Skip};
const JsonRecordSpec kGraphTargetNode{"GraphTargetNode", kGraphTargetNodeFields, Skip};
const JsonRecordSpec kGraphTargetEdge{"GraphTargetEdge", kGraphTargetEdgeFields, Skip};

const JsonRecordSpec kSourceBundle{"SourceBundle", kSourceBundleFields, Skip};
const JsonRecordSpec kTrainingContext{"TrainingContext", kTrainingContextFields, Skip};
const JsonRecordSpec kSourceArtifacts{"SourceArtifacts", kSourceArtifactsFields, Skip};
const JsonRecordSpec kSourceCapabilities{"SourceCapabilities", kSourceCapabilitiesFields, Skip};
const JsonRecordSpec kSequenceTokenSupport{"SequenceTokenSupport", kSequenceTokenSupportFields,
                                           Skip};
const JsonRecordSpec kUnitEntry{"UnitEntry", kUnitEntryFields, Skip};
const JsonRecordSpec kJunctionEntry{"JunctionEntry", kJunctionEntryFields, Skip};
const JsonRecordSpec kJunctionSelector{"JunctionSelector", kJunctionSelectorFields, Skip};
const JsonRecordSpec kMotifEntry{"MotifEntry", kMotifEntryFields, Skip};
const JsonRecordSpec kMotifNodeEntry{"MotifNodeEntry", kMotifNodeEntryFields, Skip};
const JsonRecordSpec kMotifEdgeEntry{"MotifEdgeEntry", kMotifEdgeEntryFields, Skip};
const JsonRecordSpec kExposedPortSpec{"ExposedPortSpec", kExposedPortSpecFields, Skip};

}  // namespace kelm::build
