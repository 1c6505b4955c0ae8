#pragma once
// The failure documents of the build and simulate tools: one issue object
// and the envelope that carries it.

#include <string>
#include <string_view>

#include "kelm/common/json.hpp"

namespace kelm::cg {

// {"code", "message", "path", "severity"}, in that key order.
common::JsonValue cg_issue_value(std::string_view code, std::string message, std::string path = {},
                                 std::string_view severity = "error");

// {"error": issue, "schema_version": version, "status": "error"}.
common::JsonValue cg_error_envelope(common::JsonValue issue, std::string_view schema_version);

}  // namespace kelm::cg
