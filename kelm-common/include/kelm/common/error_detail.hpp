#pragma once
// The coded, located error that agent-facing operations report.

#include <optional>
#include <string>

#include "kelm/common/json_record.hpp"

namespace kelm::common {

struct ErrorDetail {
    std::string code;      // "E_CONFIG_VALIDATION", ...
    std::string severity;  // "error" or "warning"
    std::string message;
    std::optional<std::string> path;  // a JSON pointer, none for the whole document
    friend bool operator==(const ErrorDetail&, const ErrorDetail&) = default;
};

// Its JSON form: `code`, `path` (left out when absent), `message`,
// `severity`; the table drives the writers and the schema definition.
extern const JsonRecordSpec kErrorDetail;
// The record value of an issue, for the field-table writers.
JsonValue error_detail_record(const ErrorDetail& d);

}  // namespace kelm::common
