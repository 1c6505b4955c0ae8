// Output format, MD-ready package path and output directory of a packing run.

#include <filesystem>

#include "kelm/pack/agent.hpp"
#include "kelm/structure/dispatch.hpp"

namespace kelm::pack::agent {

namespace fs = std::filesystem;

namespace {

// Derives format, package path and directory from a run's outputs record by text handling alone,
// without touching the file system. An explicit text value in the record wins; otherwise the
// answer comes from the coordinates or manifest path.
std::string member_text(const JsonValue& record, std::string_view key) {
  if (const JsonValue* v = record.find(key))
    if (const auto* s = std::get_if<std::string>(&v->storage())) return *s;
  return {};
}

// The pointer aims into the record, so the record must outlive it; a non-text value gives null
// like a missing key.
const std::string* optional_text(const JsonValue& record, std::string_view key) {
  if (const JsonValue* v = record.find(key)) return std::get_if<std::string>(&v->storage());
  return nullptr;
}

// The parent of a path; "." when the path has no parent at all (empty or a root).
fs::path parent_or_dot(const fs::path& p) {
  if (p.empty() || p == p.root_path()) return ".";
  return p.parent_path();
}

}  // namespace

std::string pack_output_format(const JsonValue& outputs) {
  if (const std::string* f = optional_text(outputs, "format")) return *f;
  return kelm::structure::structure_format_from_path(member_text(outputs, "coordinates"));
}

bool pack_lammps_output_format(std::string_view format) {
  return format == "lmp" || format == "lammps" || format == "lammps-data" || format == "data";
}

// Manifest "out/system.json" gives "out/system.md-ready.json"; no manifest gives
// "./system_manifest.md-ready.json".
std::string pack_md_ready_manifest_path(const JsonValue& outputs) {
  if (const std::string* p = optional_text(outputs, "md_package")) return *p;
  const fs::path manifest(member_text(outputs, "manifest"));
  const fs::path dir = parent_or_dot(manifest);
  std::string stem = manifest.has_filename() ? manifest.stem().string() : std::string();
  if (stem.empty()) stem = "system_manifest";
  return (dir / (stem + ".md-ready.json")).string();
}

// The manifest's directory wins when the two differ. Paths are compared normalised: "./run/a.pdb"
// and "run/m.json" agree, and "./run" is returned as written.
std::string pack_output_dir(std::string_view coordinates, std::string_view manifest) {
  const fs::path c = parent_or_dot(fs::path(coordinates));
  const fs::path m = parent_or_dot(fs::path(manifest));
  return c.lexically_normal() == m.lexically_normal() ? c.string() : m.string();
}

}  // namespace kelm::pack::agent
