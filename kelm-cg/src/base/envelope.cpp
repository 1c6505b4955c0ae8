/*
 * Builds the JSON for reporting a problem in two layers: one function makes an issue from its
 * parts, and the other places such an issue under "error" with a schema version and a fixed
 * "error" status.
 */
#include "kelm/cg/base/envelope.hpp"

#include <utility>

namespace kelm::cg {

using common::JsonObject;
using common::JsonValue;

JsonValue cg_issue_value(std::string_view code, std::string message, std::string path,
                         std::string_view severity) {
  return JsonValue(JsonObject{{"code", JsonValue(std::string(code))},
                              {"message", JsonValue(std::move(message))},
                              {"path", JsonValue(std::move(path))},
                              {"severity", JsonValue(std::string(severity))}});
}

// The issue is nested as received, without checking its members.
JsonValue cg_error_envelope(JsonValue issue, std::string_view schema_version) {
  return JsonValue(JsonObject{{"error", std::move(issue)},
                              {"schema_version", JsonValue(std::string(schema_version))},
                              {"status", JsonValue(std::string("error"))}});
}

}  // namespace kelm::cg
