// Located reads of the request and the bundle, and their agent error form.

#include <fmt/format.h>

#include "kelm/build/documents.hpp"

namespace kelm::build {

using namespace kelm::common;

namespace {
// Request and bundle documents: one value is read from the start of the
// text; what follows it is not looked at.
constexpr JsonRecordReadOptions kLocated{
    .unknown_key_segment = true, .skip_unknown_freely = true, .ignore_trailing = true};
}  // namespace

[[nodiscard]] std::expected<JsonValue, JsonRecordError> build_deserialize_request(
    std::string_view text) {
  return json_record_read(kBuildRequest, text, kLocated);
}

[[nodiscard]] std::expected<JsonValue, JsonRecordError> build_deserialize_source_bundle(
    std::string_view text) {
  return json_record_read(kSourceBundle, text, kLocated);
}

ErrorDetail build_read_error_detail(const JsonRecordError& e) {
  // A field at fault is named by its pointer beside the message; the text's
  // line and column then say no more.
  auto pointer = agent_json_pointer(e.path);
  const bool named = pointer && pointer->find('?') == std::string::npos;
  std::string message = named ? json_error_message_without_position(e.message) : e.message;
  return {"E_CONFIG_VALIDATION", "error", std::move(message), std::move(pointer)};
}

[[nodiscard]] std::expected<JsonValue, ErrorDetail> build_parse_request_json(
    std::string_view text) {
  auto r = build_deserialize_request(text);
  if (!r) return std::unexpected(build_read_error_detail(r.error()));
  return std::move(*r);
}

[[nodiscard]] std::expected<JsonValue, std::string> build_artifact_request_from_json(
    const JsonValue& v) {
  auto r = json_record_read(kArtifactRequest, json_write_compact(v));
  if (r) return std::move(*r);
  // The value has no text of its own: drop the position.
  std::string m = std::move(r.error().message);
  if (auto at = m.rfind(" at line "); at != std::string::npos) m.erase(at);
  return std::unexpected(std::move(m));
}

}  // namespace kelm::build
