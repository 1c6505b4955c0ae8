/*
 * Writes the bonded statistics and the Martini topology of a run as files under an output
 * directory, and records them in the caller's artifact list as pairs of path and kind tag. Text
 * goes out through write_text, and an entry is appended only once the step that produced it has
 * succeeded. The first failure ends the function and is returned as a message, while files and
 * entries from earlier steps stay. The two writers share nothing but that list, so either may run
 * first.
 */
#include "kelm/cg/agent/artifacts.hpp"

#include <filesystem>

#include "../base/request_fields.hpp"
#include "artifact_text.hpp"
#include "kelm/cg/forcefield/forcefield.hpp"
#include "kelm/cg/records/bonded_stats.hpp"
#include "kelm/cg/params/model_files.hpp"
#include "kelm/structure/text.hpp"

namespace kelm::cg {

using common::JsonArray;
using common::JsonObject;
using common::JsonValue;
namespace fs = std::filesystem;

using detail::write_text;

// An absolute path ignores out_dir and comes back unchanged; a relative one is joined without
// normalising, so "run" and "a/b.json" give "run/a/b.json".
std::string cg_resolve_output_path(const std::string& out_dir, const std::string& path) {
  const fs::path p(path);
  if (p.is_absolute()) return path;
  return (fs::path(out_dir) / p).string();
}

std::expected<void, std::string> cg_write_bonded_stats_json(const std::string& name,
                                                            const std::string& out_dir,
                                                            CgArtifactList& artifacts,
                                                            const BondedReferenceStats& stats) {
  if (!stats.bonds.empty()) {
    JsonArray list;
    for (const auto& b : stats.bonds)
      list.emplace_back(JsonObject{{"bead_i", JsonValue(b.bead_i)},
                                   {"bead_j", JsonValue(b.bead_j)},
                                   {"mean", JsonValue(b.mean)},
                                   {"std", JsonValue(b.std)},
                                   {"samples", JsonValue(b.samples)}});
    const std::string text = common::json_write_pretty(JsonValue(std::move(list)));
    const fs::path path = fs::path(out_dir) / (name + "_bond_stats.json");
    if (auto w = write_text(path, text); !w) return w;
    artifacts.emplace_back(path.string(), "bond_stats_json");
  }
  // Bonds alone do not trigger this second file, but once angles or dihedrals exist it repeats the
  // bonds too, as an empty array when there are none. A run named "x" with only bonds thus leaves
  // just x_bond_stats.json.
  if (!stats.angles.empty() || !stats.dihedrals.empty()) {
    JsonArray bonds, angles, dihedrals;
    for (const auto& s : stats.bonds) bonds.push_back(bond_stat_to_json(s));
    for (const auto& s : stats.angles) angles.push_back(angle_stat_to_json(s));
    for (const auto& s : stats.dihedrals) dihedrals.push_back(dihedral_stat_to_json(s));
    const JsonValue doc(JsonObject{{"angles", JsonValue(std::move(angles))},
                                   {"bonds", JsonValue(std::move(bonds))},
                                   {"dihedrals", JsonValue(std::move(dihedrals))}});
    common::JsonWriteOptions opts;
    opts.sort_keys = true;
    const fs::path path = fs::path(out_dir) / (name + "_bonded_stats.json");
    if (auto w = write_text(path, common::json_write_pretty(doc, opts)); !w) return w;
    artifacts.emplace_back(path.string(), "bonded_stats_json");
  }
  return {};
}

std::expected<void, std::string> cg_write_forcefield_artifacts(const JsonValue& request,
                                                               const std::string& out_dir,
                                                               CgArtifactList& artifacts) {
  const JsonValue* output = cg_json_member(request, "output");
  // A request without an output block writes every file.
  if (output && !detail::opt_bool(output, "write_topology_top").value_or(false)) return {};
  const std::string* name_p = detail::opt_string(&request, "name");
  const std::string name = name_p ? *name_p : std::string();
  const fs::path top = fs::path(out_dir) / (name + "_martini.top");
  const std::string itp = name + "_martini.itp";
  std::vector<std::string> includes;
  // Has to come before the topology is written, because the include list it yields goes into that
  // text. Without the block the list stays empty. A failure here returns before this call writes
  // any topology file.
  if (const JsonValue* block = cg_json_member(request, "forcefield")) {
    auto ff = cg_materialize_forcefield(forcefield_request_from_value(*block), out_dir);
    if (!ff) return std::unexpected(ff.error());
    artifacts.emplace_back(ff->manifest_path, "forcefield_manifest_json");
    artifacts.emplace_back(ff->directory, "forcefield_directory");
    includes = ff->includes;
  }
  if (auto w = write_text(top, cg_write_martini_top(name, itp, includes)); !w) return w;
  artifacts.emplace_back(top.string(), "martini_topology_top");
  return {};
}

}  // namespace kelm::cg
