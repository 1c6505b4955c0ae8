// Field tables of the packing agent's request and result records.

#include "kelm/pack/agent.hpp"
#include "record_fields.hpp"

namespace kelm::pack::agent {

using namespace kelm::common;

namespace {

using record_fields::D;
using record_fields::empty_list;
using record_fields::kErrorDetailList;
using record_fields::kErrorDetailT;
using record_fields::kMorphologyT;
using record_fields::kSpeciesMap;
using record_fields::O;
using record_fields::opt;

// Describes the agent's JSON records as constant tables, which generic readers interpret. Each
// record has a field array naming keys, types, presence and default functions; a type constant
// refers to its spec, and the spec, defined at the end, ties a name to the array. Field arrays
// point to those type constants, so nested records form a graph rooted at the build request, the
// chemistry request and the two result envelopes. Table order matters, because ValueReader matches
// array input by position and writes members in that order.
constexpr auto Req = JsonPresence::Required;

// Fills in an absent `schema_version`, so a request without one is taken to be of the current
// version.
JsonValue version() { return JsonValue(std::string(kAgentSchemaVersion)); }
JsonValue one() { return JsonValue(std::uint64_t{1}); }
JsonValue yes() { return JsonValue(true); }
JsonValue no() { return JsonValue(false); }
JsonValue cubic() { return JsonValue("cubic"); }
JsonValue solvent_none() { return JsonValue("none"); }
JsonValue single_chain() { return JsonValue("single_chain_solution"); }
// A missing solvent or morphology record is the record read from {}.
JsonValue default_solvent() { return JsonValue(JsonObject{{"mode", JsonValue("none")}}); }
// Inserted without being read through kMorphologyFields, so it does not follow a change there. If
// the default of `mode` changes in single_chain(), change it here as well; the same goes for
// solvent_none() and default_solvent().
JsonValue default_morphology() {
  return JsonValue(JsonObject{{"mode", JsonValue("single_chain_solution")}});
}
// Both lists are present though empty, matching what reading {} through kCatalogFields gives.
JsonValue default_catalog() {
  return JsonValue(JsonObject{{"ions", empty_list()}, {"salts", empty_list()}});
}
// Nested defaults have to be spelled out, since nothing fills them in later. An environment
// without `ions` thus gets `neutralize` false and a catalog with two empty lists, the same as one
// with `ions` set to {}.
JsonValue default_ions() {
  return JsonValue(JsonObject{{"neutralize", JsonValue(false)}, {"catalog", default_catalog()}});
}

// Optional members of result records: left out when absent, no schema default.
constexpr JsonFieldSpec omit(std::string_view key, const JsonType* t) {
  // Differs from opt() only in the flags after the null default. ValueReader looks at key, type,
  // presence and default function alone, so opt(), omit() and legacy() fields read alike there.
  return {key, t, O, nullptr, true, false};
}
// Legacy salt members: read and written when present, never in the schema.
constexpr JsonFieldSpec legacy(std::string_view key, const JsonType* t) {
  // The flags are positional, so a field added to JsonFieldSpec before them would shift their
  // meaning here, in omit() and in opt().
  return {key, t, O, nullptr, true, false, false, false, false};
}

// These can be built before the specs are defined because they refer to them without reading their
// contents. That lets field arrays, types and specs refer to one another in a single file.
constexpr JsonType kArtifactRefT = json_record_type(kArtifactRef);
constexpr JsonType kPolymerRefT = json_record_type(kPolymerBuildArtifactRef);
constexpr JsonType kComponentT = json_record_type(kComponentRequest);
constexpr JsonType kComponentList = json_list_type(kComponentT);
constexpr JsonType kSourceT = json_tagged_type(kComponentSource);
constexpr JsonType kEnvironmentT = json_record_type(kEnvironmentRequest);
constexpr JsonType kOutputT = json_record_type(kOutputRequest);
constexpr JsonType kBoxT = json_record_type(kBoxRequest);
constexpr JsonType kSolventT = json_record_type(kSolventRequest);
constexpr JsonType kIonT = json_record_type(kIonRequest);
constexpr JsonType kNeutralizeT = json_union_type(kNeutralizeRequest);
constexpr JsonType kNeutralizeConfigT = json_record_type(kNeutralizeConfig);
constexpr JsonType kSaltT = json_record_type(kSaltRequest);
constexpr JsonType kCatalogT = json_record_type(kCustomChemistryCatalogRequest);
constexpr JsonType kCustomIonT = json_record_type(kCustomIonSpeciesRequest);
constexpr JsonType kCustomIonList = json_list_type(kCustomIonT);
constexpr JsonType kCustomSaltT = json_record_type(kCustomSaltRequest);
constexpr JsonType kCustomSaltList = json_list_type(kCustomSaltT);
constexpr JsonType kArtifactEnvelopeT = json_record_type(kArtifactEnvelope);
constexpr JsonType kRunSummaryT = json_record_type(kRunSummary);

// Keep `schema_version` first: alias_of in read_value.cpp maps the older key `version` to index 0.
// `components`, `solute` and `polymer_build` are each optional, so a request with none of them
// still passes this table.
constexpr JsonFieldSpec kBuildRequestFields[] = {
    {"schema_version", &kJsonString, D, version},
    opt("run_id", &kJsonString),
    opt("components", &kComponentList),
    opt("solute", &kArtifactRefT),
    opt("polymer_build", &kPolymerRefT),
    {"environment", &kEnvironmentT},
    {"outputs", &kOutputT},
};
// A missing `count` becomes 1, while an explicit 0 is accepted, as the type sets no lower limit
// above zero. Negative and fractional counts are refused.
constexpr JsonFieldSpec kComponentFields[] = {
    {"name", &kJsonString},
    {"count", &kJsonUsize, D, one},
    {"source", &kSourceT},
};
constexpr JsonFieldSpec kArtifactRefFields[] = {
    {"path", &kJsonString},
    opt("topology", &kJsonString),
    opt("kind", &kJsonString),
    opt("connectivity_hint", &kJsonString),
    opt("parameter_source", &kJsonString),
    opt("charge_manifest", &kJsonString),
};
constexpr JsonFieldSpec kPolymerRefFields[] = {
    {"build_manifest", &kJsonString},     opt("coordinates", &kJsonString),
    opt("charge_manifest", &kJsonString), opt("topology", &kJsonString),
    opt("topology_graph", &kJsonString),
};
// The two switches are on unless set to false. They are defaulted, not optional, so null is an
// error and does not mean "use the default".
constexpr JsonFieldSpec kOutputFields[] = {
    {"coordinates", &kJsonString},        {"manifest", &kJsonString},
    opt("md_package", &kJsonString),      opt("format", &kJsonString),
    {"write_conect", &kJsonBool, D, yes}, {"preserve_topology_graph", &kJsonBool, D, yes},
};
// Only `box` has to be given; the other three members come from the default functions and are thus
// always present after reading.
constexpr JsonFieldSpec kEnvironmentFields[] = {
    {"box", &kBoxT},
    {"solvent", &kSolventT, D, default_solvent},
    {"ions", &kIonT, D, default_ions},
    {"morphology", &kMorphologyT, D, default_morphology},
};
// `mode` and `shape` are plain strings here, so any text passes and allowed values must be checked
// by the code that uses them. `size_angstrom` is taken as any JSON value, so its shape is not
// checked either.
constexpr JsonFieldSpec kBoxFields[] = {
    {"mode", &kJsonString},
    opt("padding_angstrom", &kJsonF32),
    {"shape", &kJsonString, D, cubic},
    opt("size_angstrom", &kJsonAny),
};
constexpr JsonFieldSpec kSolventFields[] = {
    {"mode", &kJsonString, D, solvent_none},
    opt("model", &kJsonString),
};
constexpr JsonFieldSpec kMorphologyFields[] = {
    {"mode", &kJsonString, D, single_chain},
    opt("alignment_axis", &kJsonString),
    opt("target_density_g_cm3", &kJsonF32),
};
// New fields belong at the end, since inserting one would shift the later positions in array
// input. `salt_molar` is an f32, so 0.15 is kept as about 0.150000006.
constexpr JsonFieldSpec kIonFields[] = {
    {"neutralize", &kNeutralizeT, D, no},
    opt("salt", &kSaltT),
    {"catalog", &kCatalogT, D, default_catalog},
    legacy("salt_molar", &kJsonF32),
    legacy("cation", &kJsonString),
    legacy("anion", &kJsonString),
};
// `enabled` defaults to true here, while a missing `neutralize` means false. So leaving the member
// out turns neutralisation off, and giving {} or just `with` turns it on.
constexpr JsonFieldSpec kNeutralizeConfigFields[] = {
    {"enabled", &kJsonBool, D, yes},
    opt("with", &kJsonString),
};
// Every member is optional, so {} reads as an empty record. Whether the members given are enough
// to define a salt is not decided by this table.
constexpr JsonFieldSpec kSaltFields[] = {
    opt("name", &kJsonString),
    opt("formula", &kJsonString),
    opt("species", &kSpeciesMap),
    opt("molar", &kJsonF32),
};
constexpr JsonFieldSpec kCatalogFields[] = {
    {"ions", &kCustomIonList, D, empty_list},
    {"salts", &kCustomSaltList, D, empty_list},
};
// `charge_e` is a signed 32-bit integer, so -1 is valid but -1.0 is refused. `mass_amu` is an f64
// and is not rounded to single precision as the f32 fields are.
constexpr JsonFieldSpec kCustomIonFields[] = {
    {"species", &kJsonString},  {"aliases", &kJsonStringList, D, empty_list},
    {"template", &kJsonString}, {"formula_symbol", &kJsonString},
    {"charge_e", &kJsonI32},    {"mass_amu", &kJsonF64},
};
// Unlike in kSaltFields, `name` and `species` are required, because a catalog entry has to define
// the salt. The species map holds unsigned counts, so a negative count is refused.
constexpr JsonFieldSpec kCustomSaltFields[] = {
    {"name", &kJsonString},
    {"aliases", &kJsonStringList, D, empty_list},
    opt("formula", &kJsonString),
    {"species", &kSpeciesMap},
};

// One field per variant, since variant_body reads only the first field of a variant's body; a
// second one added here would be ignored on reading.
constexpr JsonFieldSpec kArtifactVariantFields[] = {{"artifact", &kArtifactRefT}};
constexpr JsonFieldSpec kPolymerVariantFields[] = {{"polymer_build", &kPolymerRefT}};
constexpr JsonRecordSpec kArtifactVariant{"ComponentSource::Artifact", kArtifactVariantFields,
                                          JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kPolymerVariant{"ComponentSource::PolymerBuild", kPolymerVariantFields,
                                         JsonKeyPolicy::Ignore};
constexpr JsonTagVariant kSourceVariants[] = {
    {"artifact", "Artifact", &kArtifactVariant},
    {"polymer_build", "PolymerBuild", &kPolymerVariant},
};
// Tried in this order, the first match winning. No value fits both, since the first takes only
// true or false and the second only an object or an array.
constexpr const JsonType* kNeutralizeAlternatives[] = {&kJsonBool, &kNeutralizeConfigT};

constexpr JsonFieldSpec kArtifactEnvelopeFields[] = {
    {"coordinates", &kJsonString},
    {"manifest", &kJsonString},
    omit("md_package", &kJsonString),
};
constexpr JsonFieldSpec kRunSummaryFields[] = {
    {"component_count", &kJsonUsize},
    {"total_atoms", &kJsonUsize},
    {"water_count", &kJsonUsize},
    {"ion_counts", &kSpeciesMap},
};
// `run_id` is left out when absent instead of being written as null. `status` is a plain string,
// so the table does not tie it to this envelope; the code that builds the result must set the
// right text.
constexpr JsonFieldSpec kSuccessFields[] = {
    {"schema_version", &kJsonString},   {"status", &kJsonString},
    omit("run_id", &kJsonString),       {"output_dir", &kJsonString},
    {"artifacts", &kArtifactEnvelopeT}, {"summary", &kRunSummaryT},
    {"manifest_path", &kJsonString},    {"warnings", &kErrorDetailList},
};
// Carries one main `error` as well as the `errors` list; both are required, so a writer must
// supply the list even if it is empty.
constexpr JsonFieldSpec kErrorFields[] = {
    {"schema_version", &kJsonString}, {"status", &kJsonString},  omit("run_id", &kJsonString),
    {"exit_code", &kJsonI32},         {"error", &kErrorDetailT}, {"errors", &kErrorDetailList},
    {"warnings", &kErrorDetailList},
};

JsonValue tip3p() { return JsonValue("tip3p"); }
// `solvent_model` falls back to "tip3p" here, whereas `model` in kSolventFields has no default and
// stays absent. The catalog and neutralisation types are shared with the build request, so a
// change to them affects both inputs.
constexpr JsonFieldSpec kChemistryFields[] = {
    {"box_size_angstrom", &kJsonAny},
    {"solvent_model", &kJsonString, D, tip3p},
    {"salt", &kSaltT, O},
    {"water_count", &kJsonUsize, O},
    {"occupied_volume_angstrom3", &kJsonF32, O},
    {"catalog", &kCatalogT, D, default_catalog},
    {"neutralize", &kNeutralizeT, D, no},
    {"solute_net_charge_e", &kJsonF32, O},
};

}  // namespace

const JsonRecordSpec kChemistryResolveRequest{"ChemistryResolveRequest", kChemistryFields,
                                              JsonKeyPolicy::Ignore};

// Reads the text through json_record_read instead of ValueReader, so the special cases of
// read_value.cpp, such as the version alias, do not apply.
PackResult<JsonValue> pack_read_chemistry_resolve_request(std::string_view text) {
  auto r = json_record_read(kChemistryResolveRequest, text);
  // Every read failure becomes a parse error, including well-formed JSON with a wrong or missing
  // field. Only the message is kept.
  if (!r) return pack_fail(PackError::parse(r.error().message));
  return std::move(*r);
}

// alias_of compares against this object's address, so readers must be handed this very spec for
// `version` to be accepted.
const JsonRecordSpec kBuildRequest{"BuildRequest", kBuildRequestFields, JsonKeyPolicy::Ignore};
const JsonRecordSpec kComponentRequest{"ComponentRequest", kComponentFields, JsonKeyPolicy::Ignore};
const JsonRecordSpec kArtifactRef{"ArtifactRef", kArtifactRefFields, JsonKeyPolicy::Ignore};
const JsonRecordSpec kPolymerBuildArtifactRef{"PolymerBuildArtifactRef", kPolymerRefFields,
                                              JsonKeyPolicy::Ignore};
const JsonRecordSpec kEnvironmentRequest{"EnvironmentRequest", kEnvironmentFields,
                                         JsonKeyPolicy::Ignore};
const JsonRecordSpec kBoxRequest{"BoxRequest", kBoxFields, JsonKeyPolicy::Ignore};
const JsonRecordSpec kSolventRequest{"SolventRequest", kSolventFields, JsonKeyPolicy::Ignore};
const JsonRecordSpec kMorphologyRequest{"MorphologyRequest", kMorphologyFields,
                                        JsonKeyPolicy::Ignore};
const JsonRecordSpec kIonRequest{"IonRequest", kIonFields, JsonKeyPolicy::Ignore};
const JsonRecordSpec kNeutralizeConfig{"NeutralizeConfig", kNeutralizeConfigFields,
                                       JsonKeyPolicy::Ignore};
const JsonRecordSpec kSaltRequest{"SaltRequest", kSaltFields, JsonKeyPolicy::Ignore};
const JsonRecordSpec kCustomChemistryCatalogRequest{"CustomChemistryCatalogRequest", kCatalogFields,
                                                    JsonKeyPolicy::Ignore};
const JsonRecordSpec kCustomIonSpeciesRequest{"CustomIonSpeciesRequest", kCustomIonFields,
                                              JsonKeyPolicy::Ignore};
const JsonRecordSpec kCustomSaltRequest{"CustomSaltRequest", kCustomSaltFields,
                                        JsonKeyPolicy::Ignore};
const JsonRecordSpec kOutputRequest{"OutputRequest", kOutputFields, JsonKeyPolicy::Ignore};
// The tag sits beside the variant's body, as in {"kind": "artifact", "artifact": {"path":
// "a.pdb"}}. The optional `kind` of an artifact reference lies one level deeper, inside the body,
// and so does not clash with it.
const JsonTaggedSpec kComponentSource{"ComponentSource", "kind", kSourceVariants};
const JsonUnionSpec kNeutralizeRequest{"NeutralizeRequest", kNeutralizeAlternatives};

const JsonRecordSpec kArtifactEnvelope{"ArtifactEnvelope", kArtifactEnvelopeFields,
                                       JsonKeyPolicy::Ignore};
const JsonRecordSpec kRunSummary{"RunSummary", kRunSummaryFields, JsonKeyPolicy::Ignore};
const JsonRecordSpec kRunSuccessEnvelope{"RunSuccessEnvelope", kSuccessFields,
                                         JsonKeyPolicy::Ignore};
const JsonRecordSpec kRunErrorEnvelope{"RunErrorEnvelope", kErrorFields, JsonKeyPolicy::Ignore};

}  // namespace kelm::pack::agent
