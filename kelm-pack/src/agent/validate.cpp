// The packing agent's front door: the request check shared by the run and
// the validate operation, the validation report with its resolved inputs,
// and the warnings of the run's planning.

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "kelm/common/json_read.hpp"
#include "kelm/pack/agent.hpp"
#include "kelm/pack/chemistry.hpp"
#include "kelm/pack/engine.hpp"
#include "kelm/pack/handoff.hpp"
#include "kelm/pack/manifest.hpp"
#include "kelm/pack/planning.hpp"
#include "kelm/pack/planning_geometry.hpp"
#include "kelm/structure/dispatch.hpp"
#include "values.hpp"

namespace kelm::pack::agent {

using kelm::common::JsonArray;
using kelm::common::JsonObject;
using kelm::common::kExitOk;

namespace {

// Checks a packing request and, for the validate operation, reports what it resolves to. The
// request check is shared with the run: it parses the text, reads the request and validates its
// fields, stopping at the first stage that fails. Validation goes on to resolve components, load
// the chemistry catalog, resolve the salt, plan, and check the packer's inputs, each step needing
// the ones before it. The report is then built from the resolved components and salt, with the
// plan's warnings.
JsonValue texts_value(const std::vector<std::string>& v) {
  JsonArray a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

// Versions that agree come out as one text, differing ones as an array, and anything else as null.
JsonValue collapsed(std::set<std::string> set) {
  auto v = pack_collapse_string_set(std::move(set));
  if (auto* one = std::get_if<std::string>(&v)) return JsonValue(std::move(*one));
  if (auto* many = std::get_if<std::vector<std::string>>(&v)) return texts_value(*many);
  return JsonValue();
}

// Wraps the issues of a failed check in one error envelope; the run id is none as long as no
// request has been read.
std::unexpected<RunErrorEnvelope> refuse(std::optional<std::string> run_id,
                                         std::vector<ErrorDetail> errors) {
  return std::unexpected(pack_request_error_envelope(std::move(run_id), std::move(errors)));
}

}  // namespace

// Builds the summary from the request and from what was resolved. The member helper passes null
// through, so a missing environment or outputs section gives defaults here, not a crash.
JsonValue pack_resolved_inputs_value(const JsonValue& request,
                                     const std::vector<ResolvedComponent>& components,
                                     const std::optional<SaltRecord>& salt) {
  const JsonValue* env = member(&request, "environment");
  const JsonValue* outputs = member(&request, "outputs");
  const JsonValue* ions = member(env, "ions");
  std::uint64_t instances = 0;
  bool handoff = false, graph = false;
  std::set<std::string> manifest_versions, graph_versions;
  std::vector<std::string> missing;
  std::set<std::string> kinds;
  for (const auto& c : components) {
    // The sum stops at the largest 64-bit value. The builtin stores the wrapped result on
    // overflow, so it has to be replaced, and a further nonzero count overflows again and keeps it
    // there.
    if (__builtin_add_overflow(instances, c.count, &instances)) instances = UINT64_MAX;
    handoff = handoff || c.source_kind == "polymer_build";
    graph = graph || c.graph.has_value();
    if (auto v = pack_component_manifest_version(c)) manifest_versions.insert(*v);
    if (c.graph) graph_versions.insert(c.graph->schema_version);
    kinds.insert(c.charge_source_kinds.begin(), c.charge_source_kinds.end());
    // A component with no known charge per instance is listed by name, because neutralizing needs
    // the charge of each one.
    if (!c.per_instance_net_charge_e) missing.push_back(c.name);
  }
  const bool requested = ions && pack_neutralize_enabled(*ions);
  JsonValue kind;
  // No kind at all leaves this null, one kind gives its name, and several give "mixed"; the full
  // list is reported beside it.
  if (kinds.size() == 1)
    kind = JsonValue(*kinds.begin());
  else if (kinds.size() > 1)
    kind = JsonValue("mixed");
  std::string format = "pdb";
  // A format named in the request wins over the one derived from the coordinates path.
  if (auto f = opt_text_of(member(outputs, "format")))
    format = *f;
  else
    format = kelm::structure::structure_format_from_path(text_of(member(outputs, "coordinates")));
  const JsonValue* write_conect = member(outputs, "write_conect");
  const JsonValue* preserve = member(outputs, "preserve_topology_graph");
  JsonValue salt_value;
  // Without a salt the report holds null, not an empty object.
  if (salt) {
    JsonObject species;
    for (const auto& [k, n] : salt->species) species.emplace_back(k, JsonValue(n));
    salt_value = JsonObject{
        {"formula", salt->formula ? JsonValue(*salt->formula) : JsonValue()},
        {"molar", salt->molar ? JsonValue(static_cast<double>(*salt->molar)) : JsonValue()},
        {"name", salt->name ? JsonValue(*salt->name) : JsonValue()},
        {"species", JsonValue(std::move(species))},
    };
  }
  // Neutralization counts as satisfied when it was not requested, even if charges are missing.
  // When requested, a single component without a charge makes it false.
  return kelm::common::json_sorted(JsonValue(JsonObject{
      {"morphology_mode", JsonValue(text_of(member(member(env, "morphology"), "mode")))},
      {"component_inventory_count", JsonValue(static_cast<std::uint64_t>(components.size()))},
      {"component_instance_count", JsonValue(instances)},
      {"polymer_build_handoff_present", JsonValue(handoff)},
      {"polymer_build_manifest_version", collapsed(std::move(manifest_versions))},
      {"topology_graph_present", JsonValue(graph)},
      {"topology_graph_version", collapsed(std::move(graph_versions))},
      {"output_format", JsonValue(format)},
      {"md_package", JsonValue(outputs ? pack_md_ready_manifest_path(*outputs) : std::string())},
      {"write_conect", write_conect ? *write_conect : JsonValue(true)},
      {"preserve_topology_graph", preserve ? *preserve : JsonValue(true)},
      {"charge_source_kind", kind},
      {"charge_source_kinds", texts_value(std::vector<std::string>(kinds.begin(), kinds.end()))},
      {"neutralization_preconditions",
       JsonObject{{"requested", JsonValue(requested)},
                  {"missing_charge_components", texts_value(missing)},
                  {"satisfied", JsonValue(!requested || missing.empty())}}},
      {"salt", salt_value},
  }));
}

// Returns the read request, or an envelope of issues. Both the run and validation start here, so a
// change to what is accepted affects the two alike.
std::expected<JsonValue, RunErrorEnvelope> pack_agent_check_request(std::string_view text) {
  auto parsed = kelm::common::json_parse(text);
  if (!parsed)
    return refuse(std::nullopt,
                  {kelm::common::agent_error_detail("E_CONFIG_VALIDATION", std::nullopt,
                                                    parsed.error().to_string())});
  // Tested on the raw JSON before the request is read, so that this member gets its own message
  // pointing to kelm-build.
  if (parsed->is_object() && parsed->find("polymer"))
    return refuse(std::nullopt, {kelm::common::agent_error_detail(
                                    "E_UNSUPPORTED_FEATURE", "/polymer",
                                    "inline polymer build was removed from kelm-pack; build "
                                    "polymers with kelm-build and pass polymer_build or "
                                    "components")});
  auto request = pack_read_request_from_value(*parsed);
  if (!request) return refuse(std::nullopt, {pack_request_read_issue(request.error())});
  auto issues = pack_agent_validate_fields(*request);
  // The field issues are returned together, not just the first, and the envelope now carries the
  // request's run_id if it has one as text.
  if (!issues.empty()) return refuse(opt_text_of(member(&*request, "run_id")), std::move(issues));
  return std::move(*request);
}

// Returns the exit code with a report, whether the request passes or fails.
std::pair<std::int32_t, JsonValue> pack_agent_validate_json(std::string_view text) {
  auto request = pack_agent_check_request(text);
  if (!request) return {request.error().exit_code, pack_validation_failure(request.error())};
  // Shared by the failures after the request check; the envelope carries no run id.
  auto failed = [](const PackError& e) -> std::pair<std::int32_t, JsonValue> {
    // Validation writes nothing: whatever it fails to read is an input.
    const RunErrorEnvelope env = pack_run_error_envelope(std::nullopt, pack_input_read_error(e));
    return {env.exit_code, pack_validation_failure(env)};
  };
  // Resolved once and used twice, by the planning and by the report, so both describe the same
  // components.
  auto components = pack_agent_resolve_inputs(*request);
  if (!components) return failed(components.error());
  // Stands in for an absent ions section, so the catalog and salt calls below get an object and
  // not a null pointer.
  const JsonValue empty{JsonObject{}};
  const JsonValue* ions = member(member(&*request, "environment"), "ions");
  auto catalog = pack_load_chemistry_catalog(ions ? *ions : empty);
  if (!catalog) return failed(catalog.error());
  auto salt = pack_resolve_salt(ions ? *ions : empty, *catalog);
  if (!salt) return failed(salt.error());
  // The run's planning and the packer's checks before it places anything, so
  // that validation refuses what the run would; nothing is packed or written.
  auto plan = pack_plan_components(PlanRequest(*request), *catalog, *components);
  if (!plan) return failed(plan.error());
  // The input check takes the normalized config, so this has to come before it.
  auto config = pack_normalize_config(plan->pack_config);
  if (!config) return failed(config.error());
  if (auto r = pack_check_run_inputs(*config); !r) return failed(r.error());
  JsonValue resolved = pack_resolved_inputs_value(*request, *components, *salt);
  // The run's warnings: the hand-off's and the box's.
  return {kExitOk, pack_validation_report(*request, std::move(resolved), plan->warnings)};
}

}  // namespace kelm::pack::agent
