#pragma once
// The coded, located error that agent-facing operations report, its
// constructors and its JSON forms.

#include <optional>
#include <string>
#include <string_view>

#include "kelm/common/json.hpp"

namespace kelm::common {

struct JsonRecordSpec;

struct ErrorDetail {
    std::string code;      // "E_CONFIG_VALIDATION", ...
    std::string severity;  // "error" or "warning"
    std::string message;
    std::optional<std::string> path;  // a JSON pointer, none for the whole document
    friend bool operator==(const ErrorDetail&, const ErrorDetail&) = default;
};

// A given path becomes its JSON pointer (agent_json_pointer); one that names
// no member leaves the detail without a path.
ErrorDetail agent_error_detail(std::string_view code, std::optional<std::string> path, std::string message);
ErrorDetail agent_warning_detail(std::string_view code, std::optional<std::string> path, std::string message);

// Members in declared order ("code", "path", "message", "severity"), the path
// left out when absent: the form inside written documents and event lines.
JsonValue error_detail_to_record(const ErrorDetail& d);
// The same members in ascending key order: the form handed to callers.
JsonValue error_detail_to_value(const ErrorDetail& d);

// Field table of the detail: code, optional path, message, severity.
extern const JsonRecordSpec kErrorDetailRecord;

}  // namespace kelm::common
