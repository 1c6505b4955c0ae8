// The JSON Schema documents of the QM tool, one per document kind, each from
// its own draft-07 generator.

#include <algorithm>

#include "kelm/common/json_schema.hpp"
#include "kelm/qm/contract.hpp"

namespace kelm::qm {

using namespace kelm::common;

namespace {

// Pairs a kind with the record its schema is generated from; the record's name also becomes the
// document title.
struct SchemaKind {
  std::string_view kind;
  const JsonRecordSpec* record;  // null: the run event
};

// The row order is the order qm_schema_kinds reports. Names must use underscores, because the
// lookup turns hyphens into underscores before comparing. A new row also needs its name in the
// error text of qm_schema_document, which is written by hand.
const SchemaKind kKinds[] = {
    {"request", &kQmRequest},
    {"result", &kQmResultEnvelope},
    {"event", nullptr},
    {"job_manifest", &kJobManifest},
    {"molecule", &kQmMoleculeSpec},
    {"charge_manifest", &kChargeManifest},
    {"polymer_charge_manifest", &kPolymerChargeManifest},
    {"kelm_build_charge_manifest", &kKelmBuildChargeManifest},
    {"esp_manifest", &kEspManifest},
    {"cube_manifest", &kCubeManifest},
    {"engine_capabilities", &kEngineCapabilities},
    {"settings_orca", &kOrcaSettings},
    {"settings_multiwfn", &kMultiwfnSettings},
    {"settings_resp2_workflow", &kResp2WorkflowSettings},
    {"charge_projection", &kChargeProjectionSettings},
};

// Run-event variants carry no "additionalProperties"; the record bodies of
// their fields are written-only records, which carry none either.
JsonValue event_root(JsonSchemaGenerator& g) { return g.tagged_body(kQmRunEvent); }

}  // namespace

// The list is built on the first call, and later calls return a reference to the same vector.
const std::vector<std::string>& qm_schema_kinds() {
  static const std::vector<std::string> kinds = [] {
    std::vector<std::string> out;
    for (const auto& k : kKinds) out.emplace_back(k.kind);
    return out;
  }();
  return kinds;
}

std::expected<JsonValue, std::string> qm_schema_document(std::string_view kind_text) {
  std::string kind(kind_text);
  // Lets "job-manifest" find job_manifest; letter case is not folded.
  std::replace(kind.begin(), kind.end(), '-', '_');
  for (const auto& k : kKinds) {
    if (k.kind != kind) continue;
    JsonSchemaSettings settings;
    settings.optional_default_null = true;
    // Each document gets its own generator, so definitions gathered for one kind cannot turn up in
    // another.
    JsonSchemaGenerator g(settings);
    JsonValue root = k.record ? g.record_body(*k.record) : event_root(g);
    std::string_view title = k.record ? k.record->name : kQmRunEvent.name;
    JsonValue doc = g.root_document(title, std::move(root));
    auto& o = std::get<JsonObject>(doc.storage());
    // Removes "definitions" only when it is an empty object; a filled one stays.
    std::erase_if(o, [](const JsonMember& m) {
      const auto* d = std::get_if<JsonObject>(&m.second.storage());
      return m.first == "definitions" && d && d->empty();
    });
    return doc;
  }
  // Reached only when no row of the table matched.
  return std::unexpected(std::string(
      "schema target must be request, result, event, job_manifest, molecule, charge_manifest, "
      "polymer_charge_manifest, kelm_build_charge_manifest, esp_manifest, cube_manifest, "
      "engine_capabilities, "
      "settings_orca, settings_multiwfn, settings_resp2_workflow, or charge_projection"));
}

}  // namespace kelm::qm
