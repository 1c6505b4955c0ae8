// The MD-ready package: where a run's coordinates, manifest, component files
// and (on request) topology graphs and polymer hand-off lie.

#include <filesystem>
#include <system_error>

#include "kelm/pack/manifest.hpp"
#include "values.hpp"

namespace kelm::pack::agent {

using kelm::common::JsonArray;
using kelm::common::JsonObject;

// Assembles the JSON record that points a later MD step at one packing run's outputs, and writes
// it to disk. The first function works purely from the request, the plan outcome and the paths it
// is handed, and touches no file; the second turns such a record into text and stores it. The
// coordinates path, manifest path and polymer hand-off appear both at the top level and under
// md_engine_helpers, so a change to one place has to be made in the other.
JsonValue pack_md_ready_package(const PlanRequest& request, const PackPlanOutcome& plan,
                                const std::string& coordinates_path,
                                const std::string& coordinates_format,
                                const std::string& package_path) {
  // A missing flag, a null and a non-boolean value all leave this pointer null and so count as
  // true; it takes a literal false to drop the graphs and the hand-off.
  const bool* preserve_flag = request.preserve_topology_graph
                                  ? std::get_if<bool>(&request.preserve_topology_graph->storage())
                                  : nullptr;
  const bool preserve = preserve_flag ? *preserve_flag : true;
  const std::string& manifest_path = request.manifest_path;
  JsonArray graphs;
  JsonValue handoff;
  if (preserve) {
    // A component without a graph text is skipped, so topology_graphs can be shorter than
    // component_inventory and the two must not be matched by index.
    for (const auto& c : plan.components)
      if (auto g = opt_text_of(c.find("topology_graph"))) graphs.emplace_back(*g);
    if (plan.polymer_handoff) handoff = *plan.polymer_handoff;
  }
  return JsonValue(JsonObject{
      {"schema_version", JsonValue(std::string(kMdReadyPackageSchemaVersion))},
      {"run_id", request.run_id},
      {"coordinates", JsonObject{{"path", JsonValue(coordinates_path)},
                                 {"format", JsonValue(coordinates_format)},
                                 {"write_conect", request.write_conect.value_or(JsonValue(true))}}},
      {"pack_manifest", JsonObject{{"path", JsonValue(manifest_path)}}},
      {"md_package_path", JsonValue(package_path)},
      {"preserve_topology_graph", JsonValue(preserve)},
      {"topology_graphs", JsonValue(std::move(graphs))},
      {"polymer_build_handoff", handoff},
      {"component_inventory", JsonValue(JsonArray(plan.components.begin(), plan.components.end()))},
      {"md_engine_helpers",
       JsonObject{{"openmm", JsonObject{{"coordinates", JsonValue(coordinates_path)},
                                        {"pack_manifest", JsonValue(manifest_path)},
                                        {"polymer_build_handoff", handoff}}}}},
  });
}

PackResult<void> pack_md_ready_package_write(const std::string& path, const JsonValue& package) {
  // Conversion to text comes first, so a package that fails it leaves no new directory behind.
  auto text = pack_md_ready_package_to_json(package);
  if (!text) return pack_fail(PackError::parse(text.error()));
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return pack_fail(pack_path_io_error(parent.string(), ec.message()));
  return pack_write_json_document(path, *text);
}

}  // namespace kelm::pack::agent
