#pragma once
// The input files of a source-driven run: the request's source section,
// completed from the manifest it names and resolved against the manifest's
// directory.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kelm/common/json.hpp"

namespace kelm::cg {

struct SourceHandoff {
  std::string coordinates;
  std::optional<std::string> topology;
  std::optional<std::string> trajectory;
  std::optional<std::string> format;
  std::optional<std::string> topology_format;
  friend bool operator==(const SourceHandoff&, const SourceHandoff&) = default;
};

// `source` is the request's source object.
std::expected<SourceHandoff, std::string> cg_resolve_source_handoff(
    const common::JsonValue& source);
// The path under artifacts, artifact_paths or md_ready_handoff, first found.
std::optional<std::string> cg_manifest_artifact_path(const common::JsonValue& manifest,
                                                     std::string_view key);
// A string, or an object's string `path`.
std::optional<std::string> cg_manifest_entry_path(const common::JsonValue& entry);
// Absolute paths as they are; others joined to the manifest's directory.
std::string cg_resolve_manifest_relative_path(const std::optional<std::string>& manifest_path,
                                              const std::string& path);

// The whole file's bytes; the error is the system's description.
std::expected<std::string, std::string> cg_read_file_bytes(const std::string& path);
// The whole file as UTF-8 text; the error is the system's description.
std::expected<std::string, std::string> cg_read_text_file(const std::string& path);
// A manifest read and parsed, or the reason it could not be.
std::expected<common::JsonValue, std::string> cg_read_json_file(const std::string& path);

}  // namespace kelm::cg
