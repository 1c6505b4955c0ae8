// The polymer builder's hand-off as the packer reads it: the build manifest,
// the artifact paths it names (relative to its folder) and the topology
// graph, checked against the manifest's request and bundle ids.

#include <filesystem>

#include <fmt/format.h>

#include "kelm/common/json_read.hpp"
#include "kelm/common/unicode_text.hpp"
#include "kelm/pack/handoff.hpp"
#include "kelm/structure/text.hpp"
#include "kelm/topology/graph.hpp"
#include "values.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::pack::agent {

namespace fs = std::filesystem;
using kelm::common::JsonValue;

namespace {

// Every failure made by fail carries this code, so callers tell the causes apart by path and
// message.
constexpr std::string_view kCode = "E_CONFIG_VALIDATION";

// The path is a JSON pointer into the packing request, even when the fault lies inside a file that
// the request names.
std::unexpected<ErrorDetail> fail(std::string_view path, std::string message) {
  return std::unexpected(
      kelm::common::agent_error_detail(kCode, std::string(path), std::move(message)));
}

// Whole file as UTF-8 text; the operating system's text (or the UTF-8 fault) on failure.
[[nodiscard]] std::expected<std::string, std::string> read_utf8(const std::string& path) {
  auto bytes = kelm::structure::read_file_bytes(path);
  if (!bytes) return std::unexpected(bytes.error().message());
  // The valid prefix is shorter than the file as soon as one byte sequence is broken. An empty
  // file passes here and is left to the parser.
  if (kelm::structure::utf8_valid_prefix(*bytes) != bytes->size())
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

std::optional<std::string> string_member(const JsonValue& v, std::string_view key) {
  return opt_text_of(v.find(key));
}

}  // namespace

// With the manifest out/a.build.json, "a.pdb" becomes out/a.pdb, while an absolute path is
// returned as it is. Segments such as ".." are not folded, and the file need not exist.
std::string pack_resolve_handoff_path(std::string_view build_manifest, std::string_view path) {
  const fs::path p(path);
  if (p.is_absolute()) return p.string();
  fs::path base = fs::path(build_manifest).parent_path();
  // A manifest named without a folder has an empty parent path, so a.build.json and "a.pdb" give
  // ./a.pdb.
  if (base.empty()) base = ".";
  return (base / p).string();
}

// The first pointer wins if it leads to a string, even an empty one. A value of another type
// counts as absent, and the second pointer is tried.
std::optional<std::string> pack_manifest_string_at(const JsonValue& doc, std::string_view first,
                                                   std::string_view second) {
  for (std::string_view pointer : {first, second})
    if (const JsonValue* v = kelm::common::json_pointer_get(doc, pointer))
      if (const auto* s = std::get_if<std::string>(&v->storage())) return *s;
  return std::nullopt;
}

// Works in stages, each relying on the one before: manifest text, version, artifact paths, then
// the graph. The first fault ends the read, and the result is filled only after the checks it
// depends on, so no partial hand-off is returned.
std::expected<BuildHandoffDocuments, ErrorDetail> pack_read_build_handoff(const JsonValue& ref) {
  constexpr std::string_view kManifestPath = "/polymer_build/build_manifest";
  constexpr std::string_view kGraphPath = "/polymer_build/topology_graph";
  const std::string build_manifest = text_of(ref.find("build_manifest"));
  // Trimming is only for this test; the path is opened exactly as given.
  if (kelm::common::unicode_trim(build_manifest).empty())
    return fail(kManifestPath, "polymer_build.build_manifest cannot be empty");

  auto text = read_utf8(build_manifest);
  if (!text) return fail(kManifestPath, "failed to read build manifest: " + text.error());
  auto manifest = kelm::common::json_parse(*text);
  if (!manifest)
    return fail(kManifestPath, "failed to parse build manifest: " + manifest.error().to_string());

  // Stays empty when the manifest is not an object, so an array or a bare number ends in the
  // version error below.
  std::string found;
  if (manifest->is_object()) {
    const JsonValue* v = manifest->find("schema_version");
    // "version" is read only when schema_version is absent. A schema_version that is present but
    // wrong is not rescued by it.
    if (!v) v = manifest->find("version");
    found = text_of(v);
  }
  if (found != kBuildManifestVersion)
    return fail(kManifestPath,
                fmt::format("unsupported polymer build manifest version '{}'; expected {}",
                            sylo::core::capped_value(found),
                            kBuildManifestVersion));

  // A path given in the request is taken as written, like the manifest's
  // own path; a path the build manifest names is relative to its folder,
  // as the build writes it. Each is resolved once.
  auto given = [&](std::string_view key) { return opt_text_of(ref.find(key)); };
  auto from_manifest = [&](std::optional<std::string> p) -> std::optional<std::string> {
    if (!p) return std::nullopt;
    return pack_resolve_handoff_path(build_manifest, *p);
  };
  // The request comes first, then /artifacts, then /md_ready_handoff. Only the manifest's values
  // are resolved against its folder; resolving a request path as well would add that folder twice.
  auto pick = [&](std::string_view key) -> std::optional<std::string> {
    if (auto v = given(key)) return v;
    return from_manifest(pack_manifest_string_at(*manifest, fmt::format("/artifacts/{}", key),
                                                 fmt::format("/md_ready_handoff/{}", key)));
  };
  // Does not use pick, because coordinates are required and /artifacts is the only place in the
  // manifest that is searched for them.
  std::optional<std::string> coordinates = given("coordinates");
  if (!coordinates)
    coordinates = from_manifest(
        opt_text_of(kelm::common::json_pointer_get(*manifest, "/artifacts/coordinates")));
  if (!coordinates)
    return fail(
        "/polymer_build/coordinates",
        "polymer_build handoff requires coordinates or artifacts.coordinates in build manifest");
  const auto charge_manifest = pick("charge_manifest");
  const auto topology = pick("topology");
  const auto graph_path = pick("topology_graph");
  // Read from the manifest alone; a forcefield_ref in the request is not looked at.
  const auto forcefield_ref = from_manifest(pack_manifest_string_at(
      *manifest, "/artifacts/forcefield_ref", "/md_ready_handoff/forcefield_ref"));

  BuildHandoffDocuments out;
  // The graph is optional, but once a path is found each fault in it fails the whole hand-off.
  if (graph_path) {
    const std::string& resolved = *graph_path;
    auto graph_text = read_utf8(resolved);
    if (!graph_text)
      return fail(kGraphPath, "failed to read topology_graph: " + graph_text.error());
    auto graph = kelm::topology::topo_read_topology_graph(*graph_text);
    if (!graph)
      return fail(kGraphPath, "failed to parse topology_graph: " + graph.error().to_string());
    if (graph->schema_version != kelm::topology::kTopologyGraphVersion)
      return fail(kGraphPath,
                  fmt::format("unsupported topology_graph version '{}'",
                              sylo::core::capped_value(graph->schema_version)));
    // The ids are compared only if the manifest has them. A manifest without request_id or
    // bundle_id is accepted with any graph that passes the other checks.
    if (auto id = string_member(*manifest, "request_id"); id && *id != graph->request_id)
      return fail(kGraphPath, "topology_graph request_id does not match build manifest");
    if (auto id =
            opt_text_of(kelm::common::json_pointer_get(*manifest, "/source_bundle/bundle_id"));
        id && *id != graph->bundle_id)
      return fail(kGraphPath, "topology_graph bundle_id does not match build manifest");
    // Atoms are numbered from 1, so in a graph of 50 atoms a bond that names atom 0 or 51 is
    // refused.
    if (auto i = kelm::topology::topo_first_bond_outside_atoms(*graph)) {
      const auto& b = graph->bonds[*i];
      return fail(kGraphPath,
                  fmt::format("topology_graph bonds[{}] = ({}, {}) names an atom outside the "
                              "graph's {} atoms (numbered from 1)",
                              *i, b.a, b.b, graph->atoms.size()));
    }
    // Moved only after the last check, since the messages above still read the graph's bonds and
    // atoms.
    out.topology_graph = std::move(*graph);
    out.topology_graph_path = resolved;
  }
  out.build_manifest = build_manifest;
  out.coordinates = *coordinates;
  out.charge_manifest = charge_manifest;
  out.topology = topology;
  out.forcefield_ref = forcefield_ref;
  // The manifest is moved last because the lookups above read it by reference; a pick call after
  // this line would search a moved-from value.
  out.manifest = std::move(*manifest);
  return out;
}

}  // namespace kelm::pack::agent
