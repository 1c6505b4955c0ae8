// Assembly of the pack manifest from the request, the plan and the written
// files, and the digests it records.

#include "kelm/pack/agent.hpp"
#include "kelm/common/digest.hpp"
#include "kelm/pack/chemistry.hpp"
#include "kelm/pack/config.hpp"
#include "kelm/pack/manifest.hpp"
#include "kelm/pack/support.hpp"
#include "values.hpp"

namespace kelm::pack::agent {

using namespace kelm::common;

namespace {

// The overloads map an empty optional to null, so the member stays in the manifest with a null
// value. An empty string is still a value and is written as "".
JsonValue opt_value(const std::optional<std::string>& s) { return s ? JsonValue(*s) : JsonValue(); }
// Widening to double is exact but shows the float's rounding: 0.1f becomes about 0.100000001490116
// as a double.
JsonValue opt_value(const std::optional<float>& f) {
  return f ? JsonValue(static_cast<double>(*f)) : JsonValue();
}
JsonValue opt_value(const std::optional<JsonValue>& v) { return v ? *v : JsonValue(); }

// No texts gives an empty array, not null, which the required list fields rely on.
JsonValue texts(const std::vector<std::string>& v) {
  JsonArray a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

JsonValue counts(const std::map<std::string, std::uint64_t>& m) {
  JsonObject o;
  for (const auto& [k, n] : m) o.emplace_back(k, JsonValue(n));
  return o;
}

// Takes the pointer returned by find, where null means that the member is absent.
JsonValue copy_member(const JsonValue* v) { return v ? *v : JsonValue(); }

}  // namespace

// Rebuilding the top level makes the digest independent of the member order in the request. An
// absent member and an explicit null give the same digest, and a top-level member outside the list
// has no effect on it.
PackResult<std::string> pack_request_digest(const JsonValue& request) {
  // The seven top-level members in their fixed order, run_id null when absent.
  JsonObject ordered;
  for (std::string_view key : {"schema_version", "run_id", "components", "solute", "polymer_build",
                               "environment", "outputs"})
    ordered.emplace_back(std::string(key), copy_member(request.find(key)));
  auto text = json_record_write(kBuildRequest, JsonValue(std::move(ordered)), JsonNonFinite::Null);
  if (!text) return pack_fail(PackError::parse(text.error()));
  return sha256_hex(*text);
}

// Hashes the JSON text of the config, so two configs that serialise alike share a digest. The
// result is plain hex.
PackResult<std::string> pack_config_digest(const PackConfig& config) {
  auto text = pack_config_to_json(config);
  if (!text) return pack_fail(PackError::parse(text.error()));
  return sha256_hex(*text);
}

// Hashes the bytes on disk and adds the algorithm prefix, unlike the request and config digests
// above, which stay plain hex. A read error is reported together with the path.
PackResult<std::string> file_sha256_digest(const std::string& path) {
  auto d = file_sha256_hex(path);
  if (!d) return pack_fail(pack_path_io_error(path, d.error()));
  return "sha256:" + *d;
}

// Combines the plan, the request and the written coordinates file into one manifest value. The
// coordinates must be on disk before the call, because their digest is read from the file. A salt,
// request digest or config digest that fails ends the assembly with that error.
PackResult<JsonValue> pack_manifest_assemble(const ManifestInputs& in) {
  const PackPlanOutcome& plan = in.plan;
  const PlanRequest& req = in.request;

  auto salt = pack_resolve_salt(req.ions, in.catalog);
  if (!salt) return std::unexpected(salt.error());
  // Refers into salt, so salt must outlive it. An empty optional means no salt, and the three
  // target_salt members are then null.
  const std::optional<SaltRecord>& resolved = *salt;

  JsonArray input_digests;
  for (const auto& c : plan.components) input_digests.push_back(pack_component_input_digests(c));

  auto request_hash = pack_request_digest(req.request);
  if (!request_hash) return std::unexpected(request_hash.error());
  auto config_hash = pack_config_digest(in.config);
  if (!config_hash) return std::unexpected(config_hash.error());
  // A failure here does not end the assembly; the digest is written as null further down.
  auto coordinates_digest = file_sha256_digest(in.coordinates_path);

  // Works on a copy, so the plan stays unchanged. A solute that is not a JSON object starts from
  // an empty one.
  JsonObject source;
  if (const auto* o = std::get_if<JsonObject>(&plan.solute.storage())) source = *o;
  // JsonObject is a sequence of pairs and can hold a key twice, so the old path is removed before
  // the new one is appended.
  std::erase_if(source, [](const JsonMember& m) { return m.first == "path"; });
  source.emplace_back(
      "path",
      JsonValue(in.config.structures.empty() ? std::string() : in.config.structures[0].path));
  source.emplace_back("built_solute_artifact", opt_value(plan.built_solute));

  JsonArray inventory(plan.components.begin(), plan.components.end());
  // Solvent and ion entries are added only for non-zero amounts. Two components, 500 waters, 3 of
  // one ion and 0 of another give four entries.
  if (plan.water_count != 0)
    inventory.emplace_back(JsonObject{{"name", JsonValue("solvent")},
                                      {"kind", JsonValue("water")},
                                      {"model", req.solvent_model},
                                      {"molecule_count", JsonValue(plan.water_count)}});
  for (const auto& [species, n] : plan.ion_counts)
    if (n != 0)
      inventory.emplace_back(JsonObject{{"name", JsonValue(species)},
                                        {"kind", JsonValue("ion")},
                                        {"molecule_count", JsonValue(n)}});
  // Counts inventory entries, not molecules, and must be read before inventory is moved into the
  // manifest.
  const auto component_count = static_cast<std::uint64_t>(inventory.size());

  // The box is rectangular: the three lengths fill the diagonal of the vectors and each other
  // element is 0.
  const auto [x, y, z] = plan.box;
  auto f = [](float v) { return JsonValue(static_cast<double>(v)); };
  // An unset flag is written as false, in both output_metadata and outputs.
  const JsonValue write_conect = req.write_conect.value_or(JsonValue(false));
  const JsonValue preserve = req.preserve_topology_graph.value_or(JsonValue(false));
  const std::string& manifest_path = req.manifest_path;

  JsonArray warnings;
  for (const auto& w : plan.warnings) warnings.push_back(error_detail_record(w));

  // The moved arrays and the source object are used once each, while values needed in several
  // places, such as ion_counts and the handoff, are copied from the plan. The handoff goes under
  // two names with the same content.
  JsonObject m{
      {"schema_version", JsonValue(std::string(kAgentSchemaVersion))},
      {"run_id", req.run_id},
      {"source_solute_artifact", JsonValue(std::move(source))},
      {"built_solute_artifact", opt_value(plan.built_solute)},
      {"polymer_build_handoff", opt_value(plan.polymer_handoff)},
      {"md_ready_polymer_handoff", opt_value(plan.polymer_handoff)},
      {"polymer_artifact", opt_value(plan.polymer_artifact)},
      {"polymer_controls", opt_value(plan.polymer_controls)},
      {"charge_manifest_path", opt_value(plan.charge_manifest_path)},
      {"charge_manifest_paths", texts(plan.charge_manifest_paths)},
      {"charge_source_kinds", texts(plan.charge_source_kinds)},
      {"component_charge_resolution",
       JsonArray(plan.component_charges.begin(), plan.component_charges.end())},
      {"final_box_size_angstrom", JsonArray{f(x), f(y), f(z)}},
      {"final_box_vectors_angstrom",
       JsonArray{JsonArray{f(x), f(0), f(0)}, JsonArray{f(0), f(y), f(0)},
                 JsonArray{f(0), f(0), f(z)}}},
      {"final_box_dimensions_angstrom", JsonObject{{"lx", f(x)}, {"ly", f(y)}, {"lz", f(z)}}},
      {"component_inventory", JsonValue(std::move(inventory))},
      {"warnings", JsonValue(std::move(warnings))},
      {"polymer_chain_count", JsonValue(plan.polymer_chain_count)},
      {"residue_counts", counts(plan.residue_counts)},
      {"water_count", JsonValue(plan.water_count)},
      {"ion_counts", counts(plan.ion_counts)},
      {"net_charge_before_neutralization", opt_value(plan.net_charge_before_neutralization)},
      {"neutralization_policy_applied", JsonValue(plan.neutralization_policy)},
      {"target_salt_name", resolved ? opt_value(resolved->name) : JsonValue()},
      {"target_salt_concentration_molar", resolved ? opt_value(resolved->molar) : JsonValue()},
      {"target_salt_formula", resolved ? opt_value(resolved->formula) : JsonValue()},
      {"achieved_salt_count", JsonValue(plan.achieved_salt_count)},
      {"achieved_salt_counts_by_species", counts(plan.ion_counts)},
      {"morphology_mode", req.morphology_mode_value},
      {"morphology", req.morphology.value_or(JsonValue(JsonObject{}))},
      {"output_metadata",
       JsonObject{{"coordinates", JsonObject{{"path", JsonValue(in.coordinates_path)},
                                             {"format", JsonValue(in.coordinates_format)},
                                             {"write_conect", write_conect}}},
                  {"manifest",
                   JsonObject{{"path", JsonValue(manifest_path)}, {"format", JsonValue("json")}}},
                  {"md_package", JsonObject{{"path", JsonValue(in.md_package_path)},
                                            {"format", JsonValue("json")},
                                            {"preserve_topology_graph", preserve}}}}},
      {"artifact_digests",
       JsonObject{
           {"coordinates", coordinates_digest ? JsonValue(*coordinates_digest) : JsonValue()},
           {"md_package", opt_value(in.md_package_digest)},
           {"component_inputs", JsonValue(std::move(input_digests))}}},
      {"engine_decisions", JsonObject{{"normalized_pack_config_hash", JsonValue(*config_hash)},
                                      {"request_charge_sources", texts(plan.charge_manifest_paths)},
                                      {"details", plan.engine_details}}},
      {"outputs", JsonObject{{"coordinates", JsonValue(in.coordinates_path)},
                             {"manifest", JsonValue(manifest_path)},
                             {"md_package", JsonValue(in.md_package_path)},
                             {"format", JsonValue(in.coordinates_format)},
                             {"write_conect", write_conect},
                             {"preserve_topology_graph", preserve}}},
      {"provenance", pack_provenance(*request_hash, *config_hash)},
      {"summary", JsonObject{{"component_count", JsonValue(component_count)},
                             {"total_atoms", JsonValue(in.total_atoms)},
                             {"water_count", JsonValue(plan.water_count)},
                             {"ion_counts", counts(plan.ion_counts)}}},
  };
  // The value is not checked against the field table here; that is left to pack_manifest_to_json.
  return JsonValue(std::move(m));
}

}  // namespace kelm::pack::agent
