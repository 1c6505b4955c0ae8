/*
 * Builds error and warning records whose optional path is rewritten as a JSON pointer, and turns
 * such records into JSON objects. The error and warning builders share one helper and differ only
 * in the severity text they pass. The sorted form is the plain record form put through
 * json_sorted.
 */
#include "kelm/common/error_detail.hpp"

namespace kelm::common {

namespace {

ErrorDetail make(std::string_view code, std::string_view severity, std::optional<std::string> path,
                 std::string message) {
  std::optional<std::string> pointer;
  if (path) pointer = agent_json_pointer(std::string_view(*path));
  // Prose that opens with the field names it by the same pointer.
  if (pointer) message = json_prose_at_pointer(std::move(message), *pointer);
  // The pointer is moved only now, because the message rewrite above still reads it.
  return {std::string(code), std::string(severity), std::move(message), std::move(pointer)};
}

constexpr JsonFieldSpec kErrorDetailFields[] = {
    {"code", &kJsonString},
    {"path", &kJsonString, JsonPresence::Optional, nullptr, true, false},
    {"message", &kJsonString},
    {"severity", &kJsonString},
};

}  // namespace

const JsonRecordSpec kErrorDetail{"ErrorDetail", kErrorDetailFields, JsonKeyPolicy::Ignore};

ErrorDetail agent_error_detail(std::string_view code, std::optional<std::string> path,
                               std::string message) {
  return make(code, "error", std::move(path), std::move(message));
}

ErrorDetail agent_warning_detail(std::string_view code, std::optional<std::string> path,
                                 std::string message) {
  return make(code, "warning", std::move(path), std::move(message));
}

JsonValue error_detail_record(const ErrorDetail& d) {
  JsonObject o{{"code", JsonValue(d.code)}};
  // An absent path leaves the member out instead of writing null, so the record has three or four
  // members.
  if (d.path) o.emplace_back("path", JsonValue(*d.path));
  o.emplace_back("message", JsonValue(d.message));
  o.emplace_back("severity", JsonValue(d.severity));
  return JsonValue(std::move(o));
}

JsonValue error_detail_to_value(const ErrorDetail& d) {
  return json_sorted(error_detail_record(d));
}

}  // namespace kelm::common
