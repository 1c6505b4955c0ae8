#pragma once
// The generator of the builder's JSON Schema documents: optional fields
// carry "default": null.

#include <utility>

#include "kelm/common/json_schema.hpp"

namespace kelm::build {

inline kelm::common::JsonSchemaGenerator schema_generator() {
  kelm::common::JsonSchemaSettings s;
  s.optional_default_null = true;
  return kelm::common::JsonSchemaGenerator(std::move(s));
}

}  // namespace kelm::build
