// Schema documents of the builder's JSON, from the same field tables that
// drive the readers.

#include "kelm/common/json_schema.hpp"
#include "kelm/build/documents.hpp"
#include "kelm/topology/schema.hpp"

namespace kelm::build {

using namespace kelm::common;

namespace {

JsonSchemaGenerator new_generator() {
    JsonSchemaSettings s;
    s.optional_default_null = true;
    return JsonSchemaGenerator(std::move(s));
}

JsonValue root_of(const JsonRecordSpec& spec) {
    auto g = new_generator();
    JsonValue body = g.record_body(spec);
    return g.root_document(spec.name, std::move(body));
}

}  // namespace

JsonValue build_root_schema_request() { return root_of(kBuildRequest); }
JsonValue build_root_schema_source_bundle() { return root_of(kSourceBundle); }

std::expected<std::string, std::string> build_agent_schema_document(std::string_view kind) {
    JsonValue doc;
    if (kind == "request")
        doc = build_root_schema_request();
    else if (kind == "source_bundle" || kind == "source")
        doc = build_root_schema_source_bundle();
    else if (kind == "topology_graph")
        doc = kelm::topology::topo_topology_graph_schema();
    else if (kind == "result" || kind == "event" || kind == "build_manifest" || kind == "charge_manifest")
        return std::unexpected("schema kind " + std::string(kind) + " is not available in this build");
    else
        return std::unexpected(
            "schema target must be source_bundle, request, result, event, build_manifest, charge_manifest, or "
            "topology_graph");
    return json_write_compact(doc, {.sort_keys = true, .indent = 2});
}

}  // namespace kelm::build
