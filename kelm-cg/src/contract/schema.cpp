/*
 * Produces the JSON schema documents for five cg record types and renders them as text. A caller
 * makes a generator with the shared options, passes it by value to one of the root functions, and
 * gives the returned document to the text writer.
 */
#include "kelm/cg/contract/schema.hpp"

#include "kelm/cg/contract/agent.hpp"
#include "kelm/cg/records/build.hpp"
#include "kelm/cg/records/request.hpp"
#include "kelm/cg/records/simulate.hpp"

namespace kelm::cg {

using common::JsonRecordSpec;
using common::JsonSchemaGenerator;
using common::JsonValue;

namespace {

// The root record's body runs directly, so the root is never a definition.
JsonValue root_document(JsonSchemaGenerator& g, const JsonRecordSpec& root) {
  // A separate statement so that the walk over the record has finished with g before g is asked to
  // wrap the result.
  JsonValue body = g.record_body(root);
  return g.root_document(root.name, std::move(body));
}

}  // namespace

JsonSchemaGenerator cg_schema_generator() {
  return JsonSchemaGenerator({.optional_default_null = true,
                              .omit_empty_definitions = true,
                              .record_defaults_in_full = true});
}

JsonValue cg_root_schema_cg_request(JsonSchemaGenerator g) {
  return root_document(g, kCgRequestSpec);
}
JsonValue cg_root_schema_cg_result(JsonSchemaGenerator g) {
  return root_document(g, kCgResultSpec);
}
JsonValue cg_root_schema_cg_event(JsonSchemaGenerator g) { return root_document(g, kCgEventSpec); }
JsonValue cg_root_schema_build_request(JsonSchemaGenerator g) {
  return root_document(g, kBuildRequestSpec);
}
JsonValue cg_root_schema_simulate_request(JsonSchemaGenerator g) {
  return root_document(g, kSimulateRequestSpec);
}

// Sorted keys make the text independent of the order in which members were added.
std::string cg_schema_text(const JsonValue& document) {
  return common::json_write_pretty(document, {.sort_keys = true});
}

}  // namespace kelm::cg
