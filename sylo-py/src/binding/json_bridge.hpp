// JSON documents to Python through Python's own `json` module, and the field
// readers that accept either a mapping or an object with attributes.
#pragma once
#include "binding/common.hpp"

#include <optional>
#include <string>

#include "kelm/common/json.hpp"

namespace sylo::py {

Ref py_json_value_to_object(const kelm::common::JsonValue& value);
Ref py_json_loads(const std::string& text);
Ref py_get_required_field(PyObject* obj, const char* name);
std::optional<Ref> py_get_optional_field(PyObject* obj, const char* name);

}  // namespace sylo::py
