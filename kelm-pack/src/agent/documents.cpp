// Schema documents, capabilities and example requests of the packing agent.

#include "kelm/common/json_schema.hpp"
#include "kelm/pack/agent.hpp"
#include "kelm/pack/registry.hpp"
#include "kelm/common/json_access.hpp"

namespace kelm::pack::agent {

using namespace kelm::common;

namespace {

// The three pack_root_schema functions each call this for a generator of their own, so the
// request, result and event schemas come from the same settings. A setting changed here changes
// all three documents at once.
JsonSchemaGenerator pack_schema_generator() {
  JsonSchemaSettings s;
  s.optional_default_null = true;
  return JsonSchemaGenerator(std::move(s));
}

// The six event kinds: the kind name as tag, then the members of each.
constexpr JsonType kSuccessT = json_record_type(kRunSuccessEnvelope);
// Serves twice, like the success type: as the final_envelope of a failed run, and as an
// alternative of the result envelope union. The schema of an error is therefore the same whether
// it comes at the end of an event stream or alone.
constexpr JsonType kErrorT = json_record_type(kRunErrorEnvelope);
// Builds the field entry for a member that may be missing. The plain entries below give only key
// and type and leave the rest to the defaults of JsonFieldSpec; this one sets all six values by
// position, so it depends on the member order of that struct.
constexpr JsonFieldSpec opt_member(std::string_view key, const JsonType* t) {
  return {key, t, JsonPresence::Optional, nullptr, true, false};
}
// The "event" key is not listed here or in the other field tables, because kRunEventSpec names it
// as the tag of the whole union.
constexpr JsonFieldSpec kRunFields[] = {
    {"schema_version", &kJsonString}, {"run_id", &kJsonString}, {"elapsed_ms", &kJsonU64}};
constexpr JsonFieldSpec kPhaseStartedFields[] = {{"schema_version", &kJsonString},
                                                 {"run_id", &kJsonString},
                                                 {"phase", &kJsonString},
                                                 {"elapsed_ms", &kJsonU64}};
// eta_ms and artifact are optional because run_event_record writes them only when the event holds
// them. progress_pct is a 32-bit float, which is why run_event_line rewrites the printed number in
// 32-bit form.
constexpr JsonFieldSpec kPhaseProgressFields[] = {
    {"schema_version", &kJsonString},    {"run_id", &kJsonString},  {"phase", &kJsonString},
    {"progress_pct", &kJsonF32},         {"elapsed_ms", &kJsonU64}, opt_member("eta_ms", &kJsonU64),
    opt_member("artifact", &kJsonString)};
// There is no eta_ms here: run_event_record adds it to progress events alone, even if a completed
// event has one set.
constexpr JsonFieldSpec kPhaseCompletedFields[] = {{"schema_version", &kJsonString},
                                                   {"run_id", &kJsonString},
                                                   {"phase", &kJsonString},
                                                   {"elapsed_ms", &kJsonU64},
                                                   opt_member("artifact", &kJsonString)};
// The type describes the full success envelope, but run_event_record copies final_envelope as it
// is given. The caller must therefore put a success envelope in this kind of event and an error
// envelope in a failed one, or the stream departs from the schema.
constexpr JsonFieldSpec kRunCompletedFields[] = {{"schema_version", &kJsonString},
                                                 {"run_id", &kJsonString},
                                                 {"elapsed_ms", &kJsonU64},
                                                 {"final_envelope", &kSuccessT}};
constexpr JsonFieldSpec kRunFailedFields[] = {{"schema_version", &kJsonString},
                                              {"run_id", &kJsonString},
                                              {"elapsed_ms", &kJsonU64},
                                              {"final_envelope", &kErrorT}};
constexpr JsonRecordSpec kRunStartedRec{"RunEvent::RunStarted", kRunFields, JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kPhaseStartedRec{"RunEvent::PhaseStarted", kPhaseStartedFields,
                                          JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kPhaseProgressRec{"RunEvent::PhaseProgress", kPhaseProgressFields,
                                           JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kPhaseCompletedRec{"RunEvent::PhaseCompleted", kPhaseCompletedFields,
                                            JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kRunCompletedRec{"RunEvent::RunCompleted", kRunCompletedFields,
                                          JsonKeyPolicy::Ignore};
constexpr JsonRecordSpec kRunFailedRec{"RunEvent::RunFailed", kRunFailedFields,
                                       JsonKeyPolicy::Ignore};
// Each row ties a tag to a variant name and its record. The tags are written a second time in
// kNames of run_event_record; a kind added or renamed in one place must be changed in the other
// too, or the events sent no longer match the schema.
constexpr JsonTagVariant kEventVariants[] = {
    {"run_started", "RunStarted", &kRunStartedRec},
    {"phase_started", "PhaseStarted", &kPhaseStartedRec},
    {"phase_progress", "PhaseProgress", &kPhaseProgressRec},
    {"phase_completed", "PhaseCompleted", &kPhaseCompletedRec},
    {"run_completed", "RunCompleted", &kRunCompletedRec},
    {"run_failed", "RunFailed", &kRunFailedRec},
};
// The second value is the key that holds the tag, the same key that run_event_record writes first.
constexpr JsonTaggedSpec kRunEventSpec{"RunEvent", "event", kEventVariants};

// Points at the same two type constants that the final_envelope members use. Being constexpr with
// static storage, they outlive each generator that reads them.
constexpr const JsonType* kEnvelopeAlternatives[] = {&kSuccessT, &kErrorT};
constexpr JsonUnionSpec kResultEnvelopeSchema{"ResultEnvelopeSchema", kEnvelopeAlternatives};

// Copies the view into a string of its own, so the JSON value does not depend on how long the
// viewed text lives.
JsonValue str(std::string_view s) { return JsonValue(std::string(s)); }

// Braced lists of literals come to this overload; names held in a vector go to the one below.
JsonValue strings(std::initializer_list<std::string_view> list) {
  JsonArray a;
  for (auto s : list) a.push_back(str(s));
  return JsonValue(std::move(a));
}

// An empty vector gives an empty array, so the ion and salt lists of the capabilities document
// keep their type when there are no names to show.
JsonValue strings(const std::vector<std::string>& list) {
  JsonArray a;
  for (const auto& s : list) a.emplace_back(s);
  return JsonValue(std::move(a));
}

// Derives the three file names from one stem: "system" gives outputs/system.pdb,
// outputs/system_manifest.json and outputs/system_manifest.md-ready.json. The paths are relative,
// and the remaining settings are the same for each example.
JsonValue outputs(std::string_view stem) {
  const std::string base = "outputs/" + std::string(stem);
  return json_obj({{"coordinates", JsonValue(base + ".pdb")},
                   {"manifest", JsonValue(base + "_manifest.json")},
                   {"md_package", JsonValue(base + "_manifest.md-ready.json")},
                   {"format", str("pdb-strict")},
                   {"write_conect", JsonValue(true)},
                   {"preserve_topology_graph", JsonValue(true)}});
}

// Shared by the solute_solvate and polymer_build_handoff examples, so an edit here changes both.
// The box is given as padding and has no fixed edges, unlike in bulk_environment.
JsonValue solvated_environment() {
  return json_obj(
      {{"box", json_obj({{"mode", str("padding")},
                         {"padding_angstrom", JsonValue(12.0)},
                         {"shape", str("cubic")}})},
       {"solvent", json_obj({{"mode", str("explicit")}, {"model", str("tip3p")}})},
       {"ions",
        json_obj({{"neutralize", json_obj({{"enabled", JsonValue(true)}})},
                  {"salt", json_obj({{"name", str("nacl")}, {"molar", JsonValue(0.15)}})}})},
       {"morphology", json_obj({{"mode", str("single_chain_solution")}})}});
}

JsonValue bulk_environment(double z, std::string_view morphology, bool axis) {
  // Kept as a separate object because alignment_axis is added only on request. It must be complete
  // before it is moved into the document below.
  JsonObject m{{"mode", str(morphology)}};
  if (axis) m.emplace_back("alignment_axis", str("z"));
  // With no solvent the salt concentration is 0.0, yet the salt is still named and neutralizing
  // stays enabled, so both bulk examples show the complete ions block.
  return json_obj(
      {{"box", json_obj({{"mode", str("fixed_size")},
                         {"size_angstrom",
                          JsonValue(JsonArray{JsonValue(80.0), JsonValue(80.0), JsonValue(z)})},
                         {"shape", str("orthorhombic")}})},
       {"solvent", json_obj({{"mode", str("none")}})},
       {"ions", json_obj({{"neutralize", json_obj({{"enabled", JsonValue(true)}})},
                          {"salt", json_obj({{"name", str("nacl")}, {"molar", JsonValue(0.0)}})}})},
       {"morphology", json_obj(std::move(m))}});
}

// Four copies of one chain, used by both bulk examples. The build manifest has the same name as in
// the hand-off example, so these examples all draw on the output of one polymer build.
JsonValue polymer_component() {
  return json_obj(
      {{"name", str("chain_a")},
       {"count", JsonValue(std::uint64_t{4})},
       {"source",
        json_obj({{"kind", str("polymer_build")},
                  {"polymer_build",
                   json_obj({{"build_manifest", str("polymer_50mer.build.json")}})}})}});
}

}  // namespace

// Works from kBuildRequest, the record that pack_validation_report also converts with. The
// published request schema and the normalized request in a report thus follow one definition.
JsonValue pack_root_schema_build_request() {
  auto g = pack_schema_generator();
  JsonValue body = g.record_body(kBuildRequest);
  return g.root_document("BuildRequest", std::move(body));
}

// The result is a union of the success and error envelopes, so one schema covers both outcomes of
// a run.
JsonValue pack_root_schema_result_envelope() {
  auto g = pack_schema_generator();
  JsonValue body = g.union_body(kResultEnvelopeSchema);
  return g.root_document("ResultEnvelopeSchema", std::move(body));
}

// Uses the tagged form, where the "event" value selects the record, while the result schema just
// lists its alternatives.
JsonValue pack_root_schema_run_event() {
  auto g = pack_schema_generator();
  JsonValue body = g.tagged_body(kRunEventSpec);
  return g.root_document("RunEvent", std::move(body));
}

// The kind must match exactly: "request" works, while "Request" or an empty string gets the
// configuration error. The accepted names appear again under schema_targets in the capabilities
// document and in the error message, so a new target needs all three places changed.
PackResult<std::string> pack_agent_schema_doc(std::string_view kind) {
  JsonValue doc;
  if (kind == "request")
    doc = pack_root_schema_build_request();
  else if (kind == "result")
    doc = pack_root_schema_result_envelope();
  else if (kind == "event")
    doc = pack_root_schema_run_event();
  else
    return invalid_config("schema target must be request, result, or event");
  // Sorting the keys makes the text independent of the order in which the generator added them.
  return json_write_pretty(doc, {.sort_keys = true});
}

// Apart from the ion and salt names, the lists are written out by hand and nothing here checks
// them against the code that does the work. A newly supported format, mode or input must be added
// here as well, or callers that read this document will not learn of it.
JsonValue pack_agent_capabilities_doc() {
  std::vector<std::string> ions;
  std::vector<std::string> salts;
  // A registry that is not available leaves its list empty and raises no error, so the document is
  // still produced. An empty supported_ion_species can therefore mean a registry that did not
  // load. The names are copied, leaving the cached registry unchanged.
  if (const auto& ion = pack_cached_ion_registry()) ions = ion->species_names;
  if (const auto& salt = pack_cached_salt_registry()) salts = salt->salt_names;
  return json_sorted(json_obj({
      {"manifest_supported", JsonValue(true)},
      {"polymer_build_handoff_supported", JsonValue(true)},
      {"polymer_build_supported", JsonValue(true)},
      {"preferred_solute_input", str("components")},
      {"schema_targets", strings({"request", "result", "event"})},
      {"schema_version", str(kAgentSchemaVersion)},
      {"streaming_supported", JsonValue(true)},
      {"supported_build_modes",
       strings({"solute_solvate", "polymer_build_handoff", "components_amorphous_bulk",
                "components_backbone_aligned_bulk"})},
      {"supported_charge_sources", strings({"charge_manifest", "prmtop"})},
      {"supported_component_kinds",
       strings({"polymer_chain", "protein", "complex", "small_molecule", "assembly"})},
      {"supported_custom_chemistry_inputs", strings({"catalog.ions", "catalog.salts"})},
      {"supported_ion_controls",
       strings({"neutralize", "neutralize.with", "salt.name", "salt.formula", "salt.species",
                "salt.molar", "catalog.ions", "catalog.salts"})},
      {"supported_ion_species", strings(ions)},
      {"supported_morphology_modes",
       strings({"single_chain_solution", "amorphous_bulk", "backbone_aligned_bulk"})},
      {"supported_output_controls",
       strings({"format", "write_conect", "preserve_topology_graph", "md_package"})},
      {"supported_output_formats",
       strings({"pdb", "pdb-strict", "brk", "ent",    "pqr",      "xyz",    "pdbx",
                "cif", "mmcif",      "gro", "g96",    "gromos96", "lammps", "lammps-data",
                "lmp", "mol2",       "crd", "inpcrd", "rst",      "rst7"})},
      {"supported_polymer_build_handoff_artifacts",
       strings({"build_manifest", "coordinates", "charge_manifest", "topology", "topology_graph"})},
      {"supported_salt_inputs",
       strings({"salt.name", "salt.formula", "salt.species", "legacy_pair"})},
      {"supported_salt_names", strings(salts)},
      {"supported_solute_inputs", strings({"components", "solute", "polymer_build"})},
      {"supported_solvent_models", strings({"spce", "tip3p", "tip4pew", "tip5p"})},
  }));
}

// The polymer files are named as the build agent's example writes them, in
// the working folder, so the two examples run one after the other.
PackResult<JsonValue> pack_agent_example_doc(std::string_view mode) {
  // Starts with the member common to all examples; each branch then appends its own. With an
  // unknown mode this partial object is dropped and only the error is returned.
  JsonObject doc{{"schema_version", str(kAgentSchemaVersion)}};
  if (mode == "solute_solvate") {
    doc.emplace_back("run_id", str("solute-solvate-001"));
    doc.emplace_back("solute",
                     json_obj({{"path", str("polymer_50mer.pdb")},
                               {"topology", str("polymer_50mer.prmtop")},
                               {"kind", str("polymer_chain")},
                               {"charge_manifest", str("polymer_50mer.charge.json")}}));
    doc.emplace_back("environment", solvated_environment());
    doc.emplace_back("outputs", outputs("system"));
  } else if (mode == "polymer_build_handoff") {
    doc.emplace_back("run_id", str("kelm-build-handoff-001"));
    // Coordinates are left out on purpose of the request: pack_read_build_handoff then takes them
    // from artifacts.coordinates in the build manifest. The topology_graph path is given here, so
    // it is used as written and not looked up in the manifest.
    doc.emplace_back("polymer_build",
                     json_obj({{"build_manifest", str("polymer_50mer.build.json")},
                               {"topology_graph", str("polymer_50mer.topology.json")}}));
    doc.emplace_back("environment", solvated_environment());
    doc.emplace_back("outputs", outputs("polymer_50mer_solvated"));
  } else if (mode == "components_amorphous_bulk") {
    doc.emplace_back("run_id", str("components-bulk-001"));
    // The small molecule is the build bundle's training molecule, which
    // build_agent_write_example_bundle writes beside the bundle.
    JsonValue dopant = json_obj(
        {{"name", str("dopant")},
         {"count", JsonValue(std::uint64_t{8})},
         {"source", json_obj({{"kind", str("artifact")},
                              {"artifact", json_obj({{"path", str("training.pdb")},
                                                     {"kind", str("small_molecule")},
                                                     {"topology", str("training.prmtop")}})}})}});
    // Two kinds of component share the box: 4 chains and 8 dopant molecules, 12 molecules in all.
    doc.emplace_back("components", JsonValue(JsonArray{polymer_component(), std::move(dopant)}));
    doc.emplace_back("environment", bulk_environment(80.0, "amorphous_bulk", false));
    doc.emplace_back("outputs", outputs("components_bulk"));
  } else if (mode == "components_backbone_aligned_bulk") {
    doc.emplace_back("run_id", str("components-aligned-001"));
    doc.emplace_back("components", JsonValue(JsonArray{polymer_component()}));
    // The longer third edge and the alignment axis go together: the box is stretched to 120 along
    // z, the axis the chains are aligned to.
    doc.emplace_back("environment", bulk_environment(120.0, "backbone_aligned_bulk", true));
    doc.emplace_back("outputs", outputs("components_aligned_bulk"));
  } else {
    // The message repeats the mode names of the branches above, and supported_build_modes in the
    // capabilities document lists them as well. All three must change together.
    return invalid_config(
        "example mode must be solute_solvate, polymer_build_handoff, components_amorphous_bulk, or "
        "components_backbone_aligned_bulk");
  }
  // Members are sorted at the end, so the order of the emplace_back calls above does not show in
  // the result.
  return json_sorted(JsonValue(std::move(doc)));
}

}  // namespace kelm::pack::agent
