// Schema documents of the builder's JSON, from the same field tables that
// drive the readers.

#include "kelm/common/json_schema.hpp"
#include "kelm/build/documents.hpp"
#include "kelm/build/reports.hpp"
#include "kelm/topology/schema.hpp"
#include "schema_generator.hpp"

namespace kelm::build {

using namespace kelm::common;

namespace {

// One generator instance builds the body and then wraps it, so both steps run under the settings
// that schema_generator() applies.
JsonValue root_of(const JsonRecordSpec& spec) {
  auto g = schema_generator();
  JsonValue body = g.record_body(spec);
  return g.root_document(spec.name, std::move(body));
}

}  // namespace

JsonValue build_root_schema_request() { return root_of(kBuildRequest); }
JsonValue build_root_schema_source_bundle() { return root_of(kSourceBundle); }

// Kinds are matched exactly and by case; "source" is accepted as a second spelling of
// "source_bundle". An unmatched kind, the empty string included, returns the error text before
// anything is serialized, so doc is assigned whenever the writer is reached.
[[nodiscard]] std::expected<std::string, std::string> build_agent_schema_document(
    std::string_view kind) {
  JsonValue doc;
  if (kind == "request")
    doc = build_root_schema_request();
  else if (kind == "source_bundle" || kind == "source")
    doc = build_root_schema_source_bundle();
  else if (kind == "result")
    doc = build_root_schema_result();
  else if (kind == "event")
    doc = build_root_schema_run_event();
  else if (kind == "build_manifest")
    doc = build_root_schema_manifest();
  else if (kind == "charge_manifest")
    doc = build_root_schema_charge_manifest();
  else if (kind == "topology_graph")
    doc = build_root_schema_topology_graph();
  else
    return std::unexpected(
        "invalid config: schema target must be source_bundle, request, result, event, "
        "build_manifest, "
        "charge_manifest, or topology_graph");
  // Sorted keys keep the text independent of the order in which the schema builders add their
  // members.
  return json_write_pretty(doc, {.sort_keys = true, .signed_exponent = true});
}

}  // namespace kelm::build
