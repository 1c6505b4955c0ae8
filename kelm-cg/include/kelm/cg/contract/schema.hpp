#pragma once
// JSON Schema documents (draft-07) of the coarse-grained agent, build and
// simulate documents. Every definition body comes from its record's field
// table; each document is built on a generator of its own.

#include <string>

#include "kelm/common/json.hpp"
#include "kelm/common/json_schema.hpp"

namespace kelm::cg {

// A fresh generator with the settings every CG document uses: references
// under "#/definitions/", the draft-07 meta-schema, optional properties
// admitting null with "default": null, record defaults with every key, no
// "definitions" member when empty.
common::JsonSchemaGenerator cg_schema_generator();

// Root documents: "$schema", the root record's own schema with its "title",
// and the definitions of every record it reaches. Each consumes `g`.
common::JsonValue cg_root_schema_cg_request(common::JsonSchemaGenerator g = cg_schema_generator());
common::JsonValue cg_root_schema_cg_result(common::JsonSchemaGenerator g = cg_schema_generator());
common::JsonValue cg_root_schema_cg_event(common::JsonSchemaGenerator g = cg_schema_generator());
common::JsonValue cg_root_schema_build_request(
    common::JsonSchemaGenerator g = cg_schema_generator());
common::JsonValue cg_root_schema_build_result(
    common::JsonSchemaGenerator g = cg_schema_generator());
// The event document: "oneOf" its three variants, no definitions.
common::JsonValue cg_root_schema_build_event(common::JsonSchemaGenerator g = cg_schema_generator());
common::JsonValue cg_root_schema_simulate_request(
    common::JsonSchemaGenerator g = cg_schema_generator());

// A document as text: two spaces per level, keys in byte order.
std::string cg_schema_text(const common::JsonValue& document);

}  // namespace kelm::cg
