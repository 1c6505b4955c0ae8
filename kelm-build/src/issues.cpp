// Issue constructors of the builder and their JSON objects.

#include "kelm/build/issues.hpp"

#include "kelm/common/json_record.hpp"

namespace kelm::build {

using namespace kelm::common;

namespace {

// Picks one of two constructors by the severity word: the exact text "error" gives the error form
// and any other word gives a warning, so a misspelt severity would come out as a warning.
ErrorDetail make(std::string_view code, std::string_view severity, std::optional<std::string> path,
                 std::string message) {
  return severity == "error" ? agent_error_detail(code, std::move(path), std::move(message))
                             : agent_warning_detail(code, std::move(path), std::move(message));
}

}  // namespace

ErrorDetail build_error_detail(std::string_view code, std::optional<std::string> path,
                               std::string message) {
  return make(code, "error", std::move(path), std::move(message));
}

// For messages held as views: the message text is copied into an owned string, so the caller's
// buffer need not outlive the call.
ErrorDetail build_error_detail_from_str(std::string_view code, std::optional<std::string> path,
                                        std::string_view message) {
  return make(code, "error", std::move(path), std::string(message));
}

ErrorDetail build_warning_detail(std::string_view code, std::optional<std::string> path,
                                 std::string message) {
  return make(code, "warning", std::move(path), std::move(message));
}

ErrorDetail build_warning_detail_from_str(std::string_view code, std::optional<std::string> path,
                                          std::string_view message) {
  return make(code, "warning", std::move(path), std::string(message));
}

JsonValue build_error_detail_to_json(const ErrorDetail& d) {
  auto v = json_record_to_value(kErrorDetail, error_detail_record(d));
  // A record that cannot be converted becomes JSON null, so the caller sees the failure as a value
  // and not as an error.
  return v ? std::move(*v) : JsonValue(nullptr);
}

}  // namespace kelm::build
