/*
 * Answers small questions about a request or a fitting result for the agent: which kind of source
 * it names, which terms are optimized and which warnings a fit earns, and it also hands out schema
 * texts. The functions share no state and read JSON through null-tolerant lookups, so absent and
 * null members take the same path.
 */
#include "kelm/cg/agent/utilities.hpp"

#include "kelm/cg/contract/schema.hpp"
#include "kelm/cg/records/optimization.hpp"
#include "kelm/cg/source/bonds.hpp"
#include "rule_helpers.hpp"

namespace kelm::cg {

using common::JsonValue;

namespace {

const JsonValue* present(const JsonValue& o, std::string_view key) {
  return cg_json_member(&o, key);
}

using rules::text;

}  // namespace

// The order of the tests decides the label. A source member settles it at once, even when its kind
// is missing or not a string, which gives an empty label. Otherwise a trajectory source with
// mapping mode "ndx" wins over repeat_smiles, and that over smiles.
std::string cg_agent_source_kind_label(const JsonValue& request) {
  if (const JsonValue* source = present(request, "source")) {
    const std::string* kind = text(source, "kind");
    return kind ? *kind : std::string();
  }
  const std::string* mode = text(present(request, "mapping"), "mode");
  if (present(request, "trajectory_source") && mode && *mode == "ndx")
    return "trajectory_ndx_reference";
  if (present(request, "repeat_smiles")) return "repeat_smiles";
  if (present(request, "smiles")) return "smiles";
  return "unknown";
}

std::expected<std::string, std::string> cg_agent_schema_document(std::string_view kind) {
  if (kind == "request") return cg_schema_text(cg_root_schema_cg_request());
  if (kind == "result") return cg_schema_text(cg_root_schema_cg_result());
  if (kind == "event") return cg_schema_text(cg_root_schema_cg_event());
  return std::unexpected("unknown kelm-cg schema kind: " + std::string(kind));
}

// An array is returned as given, even when empty; the three default terms apply only when the
// member is absent, null or not an array.
common::JsonArray cg_agent_optimized_terms(const JsonValue* optimization) {
  const JsonValue* terms = cg_json_member(optimization, "target_terms");
  if (terms && terms->is_array()) return std::get<common::JsonArray>(terms->storage());
  return {JsonValue("bonds"), JsonValue("angles"), JsonValue("dihedrals")};
}

std::vector<JsonValue> cg_agent_fit_warnings(const JsonValue* fitting) {
  const JsonValue* status = cg_json_member(fitting, "status");
  if (!status || !status->is_string() || std::get<std::string>(status->storage()) != kFitNotImproved)
    return {};
  // A fit without a message still gets a warning, with the status word as its text.
  const JsonValue* message = cg_json_member(fitting, "message");
  return {JsonValue(common::JsonObject{
      {"code", JsonValue(kFitNotImprovedCode)},
      {"message", message ? *message : JsonValue(std::string(kFitNotImproved))},
      {"severity", JsonValue("warning")}})};
}

BondedTermGroups clone_cg_bonded_topology(const BondedTermGroups& topology) { return topology; }

}  // namespace kelm::cg
