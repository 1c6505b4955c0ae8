/*
 * Turns the source object of a request into the file paths and formats that the mapping works
 * from. The object may name a JSON manifest; a path given in the request wins over the manifest's,
 * and relative paths are taken from the manifest's directory. The readers build on one another,
 * from raw bytes to checked UTF-8 to parsed JSON, and pass errors upward. Only missing coordinates
 * make the resolution fail.
 */
#include "kelm/cg/source/handoff.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "kelm/cg/source/bonds.hpp"
#include "kelm/common/json_read.hpp"
#include "kelm/structure/text.hpp"
#include "sylo/core/file_read.hpp"

namespace kelm::cg {

namespace fs = std::filesystem;
using common::JsonValue;

std::expected<std::string, std::string> cg_read_file_bytes(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return std::unexpected(std::string("path contains a NUL byte"));
  auto read = sylo::core::read_regular_file(path);
  if (!read) return std::unexpected(read.error().reason());
  return std::move(*read);
}

std::expected<std::string, std::string> cg_read_text_file(const std::string& path) {
  auto read = cg_read_file_bytes(path);
  if (!read) return read;
  std::string text = std::move(*read);
  // A valid prefix shorter than the text means that a malformed sequence starts inside it.
  if (structure::utf8_valid_prefix(text) != text.size())
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::expected<JsonValue, std::string> cg_read_json_file(const std::string& path) {
  auto text = cg_read_text_file(path);
  if (!text) return std::unexpected(text.error());
  auto doc = common::json_parse(*text);
  if (!doc) return std::unexpected(doc.error().to_string());
  return std::move(*doc);
}

// An entry may be the path itself or an object with a "path" string; other shapes give no path.
std::optional<std::string> cg_manifest_entry_path(const JsonValue& entry) {
  if (const auto* s = std::get_if<std::string>(&entry.storage())) return *s;
  if (entry.is_object())
    if (const JsonValue* p = entry.find("path"))
      if (const auto* s = std::get_if<std::string>(&p->storage())) return *s;
  return std::nullopt;
}

std::optional<std::string> cg_manifest_artifact_path(const JsonValue& manifest,
                                                     std::string_view key) {
  // The key is one pointer token: "~" and "/" inside it are escaped.
  std::string token;
  // Working character by character keeps the "~" of a fresh "~1" from being escaped again; the key
  // "a/b" is looked up as "/artifacts/a~1b".
  for (char c : key) {
    if (c == '~')
      token += "~0";
    else if (c == '/')
      token += "~1";
    else
      token.push_back(c);
  }
  // The sections are tried in this order, and an entry that yields no path does not stop the
  // search.
  for (std::string_view section : {"/artifacts/", "/artifact_paths/", "/md_ready_handoff/"})
    if (const JsonValue* v = common::json_pointer_lookup(manifest, std::string(section) + token))
      if (auto p = cg_manifest_entry_path(*v)) return p;
  return std::nullopt;
}

std::string cg_resolve_manifest_relative_path(const std::optional<std::string>& manifest_path,
                                              const std::string& path) {
  const fs::path p(path);
  if (p.is_absolute() || !manifest_path) return path;
  const fs::path parent = fs::path(*manifest_path).parent_path();
  // A bare file name has no parent, and a root path is its own parent; both leave the path as
  // given. Otherwise "/data/m.json" with "top/a.pdb" gives "/data/top/a.pdb".
  if (parent.empty() || parent == fs::path(*manifest_path)) return path;
  return (parent / p).string();
}

std::expected<SourceHandoff, std::string> cg_resolve_source_handoff(const JsonValue& source) {
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    if (const JsonValue* v = cg_json_member(&source, key))
      if (const auto* s = std::get_if<std::string>(&v->storage())) return *s;
    return std::nullopt;
  };
  const std::optional<std::string> manifest_path = text("path");
  std::optional<JsonValue> manifest;
  // A file that cannot be read or parsed is not an error here; the lookup then rests on the
  // request's own keys.
  if (manifest_path)
    if (auto doc = cg_read_json_file(*manifest_path)) manifest = std::move(*doc);
  auto pick = [&](std::string_view key) -> std::optional<std::string> {
    std::optional<std::string> p = text(key);
    if (!p && manifest) p = cg_manifest_artifact_path(*manifest, key);
    // Paths written directly in the request are resolved against the manifest's directory too, not
    // only those found in the manifest.
    if (p) p = cg_resolve_manifest_relative_path(manifest_path, *p);
    return p;
  };
  SourceHandoff h;
  auto coordinates = pick("coordinates");
  if (!coordinates)
    return std::unexpected(
        std::string("source coordinates are required for source-driven CG execution"));
  h.coordinates = std::move(*coordinates);
  h.topology = pick("topology");
  h.trajectory = pick("trajectory");
  // The formats are taken from the request alone; the manifest is not asked for them.
  h.format = text("format");
  h.topology_format = text("topology_format");
  return h;
}

}  // namespace kelm::cg
