#include "contract/schema.hpp"

#include <fmt/format.h>

#include "contract/ops.hpp"
#include "contract/types.hpp"
#include "kelm/common/json_schema.hpp"
#include "sylo/core/unicode_text.hpp"

namespace sylo::contract {

using kelm::common::JsonArray;
using kelm::common::JsonObject;
using kelm::common::JsonSchemaGenerator;

namespace {

// Sets `key` in an object, keeping the keys sorted.
void set_sorted(JsonValue& v, std::string_view key, JsonValue value) {
  auto& o = std::get<JsonObject>(v.storage());
  for (auto& m : o)
    if (m.first == key) {
      m.second = std::move(value);
      return;
    }
  auto it = o.begin();
  while (it != o.end() && it->first < key) ++it;
  o.insert(it, {std::string(key), std::move(value)});
}

JsonValue publish(std::string_view title, JsonSchemaGenerator& g, JsonValue root) {
  JsonValue doc = g.root_document(title, std::move(root));
  kelm::common::json_schema_move_definitions(doc);
  return doc;
}

}  // namespace

std::expected<JsonValue, std::string> contract_schema_document(
    std::string_view kind, std::span<const std::string> analysis_names) {
  std::string k(sylo::core::unicode_trim(kind));
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  JsonSchemaGenerator g;
  if (k == "request") {
    JsonValue doc = publish("RunRequest", g, g.record_body(kRunRequest));
    JsonValue* defs = contract_member(doc, "$defs");
    JsonValue* req = defs ? contract_member(*defs, "AnalysisRequest") : nullptr;
    JsonValue* props = req ? contract_member(*req, "properties") : nullptr;
    JsonValue* name = props ? contract_member(*props, "name") : nullptr;
    if (name && name->is_object()) {
      JsonArray names;
      for (const auto& n : analysis_names) names.emplace_back(n);
      set_sorted(*name, "enum", JsonValue(std::move(names)));
    }
    JsonValue* root_props = contract_member(doc, "properties");
    JsonValue* analyses = root_props ? contract_member(*root_props, "analyses") : nullptr;
    if (analyses && analyses->is_object())
      set_sorted(*analyses, "minItems", JsonValue(std::uint64_t{1}));
    return doc;
  }
  if (k == "result") return publish("RunEnvelope", g, g.union_body(kRunEnvelope));
  if (k == "event") return publish("RunEventSchema", g, g.union_body(kRunEventSchema));
  if (k == "plot-manifest" || k == "plot_manifest")
    return publish("PlotManifest", g, g.record_body(kPlotManifest));
  return std::unexpected(fmt::format(
      "schema target must be 'request', 'result', 'event', or 'plot-manifest', got '{}'", k));
}

}  // namespace sylo::contract
