#pragma once
// The builder's coded issues: errors and warnings with a JSON-pointer path
// taken from a pointer or a dotted field name, and their JSON object form.

#include <optional>
#include <string>
#include <string_view>

#include "kelm/common/error_detail.hpp"
#include "kelm/common/json.hpp"

namespace kelm::build {

kelm::common::ErrorDetail build_error_detail(std::string_view code, std::optional<std::string> path,
                                             std::string message);
kelm::common::ErrorDetail build_error_detail_from_str(std::string_view code,
                                                      std::optional<std::string> path,
                                                      std::string_view message);
kelm::common::ErrorDetail build_warning_detail(std::string_view code,
                                               std::optional<std::string> path,
                                               std::string message);
kelm::common::ErrorDetail build_warning_detail_from_str(std::string_view code,
                                                        std::optional<std::string> path,
                                                        std::string_view message);

// {"code", "message", "path" (only with a path), "severity"}, keys in order.
kelm::common::JsonValue build_error_detail_to_json(const kelm::common::ErrorDetail& d);

}  // namespace kelm::build
