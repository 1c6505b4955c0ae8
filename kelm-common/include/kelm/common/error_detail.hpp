#pragma once
// The coded, located error that agent-facing operations report, its
// constructors and its JSON forms.

#include <optional>
#include <string>
#include <string_view>

#include "kelm/common/json_record.hpp"

namespace kelm::common {

struct ErrorDetail {
  std::string code;      // "E_CONFIG_VALIDATION", ...
  std::string severity;  // "error" or "warning"
  std::string message;
  std::optional<std::string> path;  // a JSON pointer, none for the whole document
  friend bool operator==(const ErrorDetail&, const ErrorDetail&) = default;
};

// A given path becomes its JSON pointer (agent_json_pointer); one that names
// no member leaves the detail without a path.
ErrorDetail agent_error_detail(std::string_view code, std::optional<std::string> path,
                               std::string message);
ErrorDetail agent_warning_detail(std::string_view code, std::optional<std::string> path,
                                 std::string message);

// Its JSON form: `code`, `path` (left out when absent), `message`,
// `severity`; the table drives the writers and the schema definition.
extern const JsonRecordSpec kErrorDetail;
// The record value of an issue, for the field-table writers (declared order).
JsonValue error_detail_record(const ErrorDetail& d);
// The same members in ascending key order: the form handed to callers.
JsonValue error_detail_to_value(const ErrorDetail& d);

}  // namespace kelm::common
