#pragma once
// JSON Schema documents generated from the field tables of json_record.hpp.
// One generator serves one document: named types (records, enumerations,
// unions) become definitions on first reference and are used through
// references; lists, maps, optional values and primitives are written in
// place.

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "kelm/common/json.hpp"
#include "kelm/common/json_record.hpp"

namespace kelm::common {

struct JsonSchemaSettings {
  std::string meta_schema = "http://json-schema.org/draft-07/schema#";
  std::string ref_prefix = "#/definitions/";  // json_schema_move_definitions publishes it
  bool optional_default_null = false;         // optional properties carry "default": null
  bool omit_empty_definitions = false;        // no "definitions" member when nothing was defined
  bool record_defaults_in_full =
      false;  // a record default shows its absent optional members as null
};

class JsonSchemaGenerator {
 public:
  explicit JsonSchemaGenerator(JsonSchemaSettings settings = {}) : settings_(std::move(settings)) {}

  // The schema that stands where a value of type `t` is used.
  JsonValue type_schema(const JsonType& t);
  // A property's schema: optional fields admit null, defaulted ones carry
  // their default (when the table shows it in schemas).
  JsonValue field_schema(const JsonFieldSpec& f);
  // The body of a named type (what its definition holds).
  JsonValue record_body(const JsonRecordSpec& spec);
  JsonValue enum_body(const JsonEnumSpec& spec);
  JsonValue union_body(const JsonUnionSpec& spec);
  JsonValue tagged_body(const JsonTaggedSpec& spec);
  // Registers a named type under `name` (or a free variant of it) and
  // returns a reference to it.
  JsonValue reference(const void* id, std::string_view name,
                      JsonValue (JsonSchemaGenerator::*body)(const void*));

  // The root document: "$schema", "definitions" and the root schema's
  // members with "title"; references beside other members move into
  // "allOf". Consumes the generator's definitions.
  JsonValue root_document(std::string_view title, JsonValue root_schema);

  const std::map<std::string, JsonValue>& definitions() const { return defs_; }

 private:
  JsonValue record_body_id(const void* id) {
    return record_body(*static_cast<const JsonRecordSpec*>(id));
  }
  JsonValue enum_body_id(const void* id) {
    return enum_body(*static_cast<const JsonEnumSpec*>(id));
  }
  JsonValue union_body_id(const void* id) {
    return union_body(*static_cast<const JsonUnionSpec*>(id));
  }
  JsonValue tagged_body_id(const void* id) {
    return tagged_body(*static_cast<const JsonTaggedSpec*>(id));
  }

  JsonSchemaSettings settings_;
  std::map<std::string, JsonValue> defs_;
  std::map<const void*, std::string> registry_;
  std::set<std::string> names_in_use_;
};

// The optional form of a schema: null added to "type", or "anyOf" with the
// null schema when there is no "type"; true stays true.
JsonValue json_schema_optional(JsonValue schema);

// Moves every "definitions" member to `defs_key` and rewrites references that
// begin with `from` to begin with `to`, at every depth.
void json_schema_move_definitions(JsonValue& v, std::string_view defs_key = "$defs",
                                  std::string_view from = "#/definitions/",
                                  std::string_view to = "#/$defs/");

// A schema object whose "$ref" stands beside other members loses it to
// "allOf" (sub-schemas first).
void json_schema_refs_to_all_of(JsonValue& v);

}  // namespace kelm::common
