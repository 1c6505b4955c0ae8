#pragma once
// The coded, located error that agent-facing operations report.

#include <optional>
#include <string>

namespace kelm::common {

struct ErrorDetail {
    std::string code;      // "E_CONFIG_VALIDATION", ...
    std::string severity;  // "error" or "warning"
    std::string message;
    std::optional<std::string> path;  // a JSON pointer, none for the whole document
    friend bool operator==(const ErrorDetail&, const ErrorDetail&) = default;
};

}  // namespace kelm::common
