/*
 * Writes the result files of a coarse-grained run: bead PDB, readiness report, bonded statistics,
 * .itp, bonded parameter map and force-field artifacts. The two public writers make their PDB and
 * .itp text in different ways, then hand callables to one shared template that fixes the order of
 * the remaining files. The mapping writer also sends its coordinates through the readiness step,
 * which can unwrap bonded beads across the periodic cell before the PDB is written. Files written
 * here enter the caller's artifact list after their write succeeds. The first error ends the call
 * and leaves earlier files and entries in place.
 */
#include "kelm/cg/agent/outputs.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <variant>

#include <fmt/format.h>

#include "../base/request_fields.hpp"
#include "artifact_text.hpp"
#include "kelm/cg/agent/artifacts.hpp"
#include "kelm/cg/base/messages.hpp"
#include "kelm/cg/fit/bonded_parameters.hpp"
#include "kelm/cg/params/bonded_map.hpp"
#include "kelm/cg/params/model_files.hpp"
#include "kelm/cg/source/mapping_documents.hpp"
#include "kelm/common/json_record.hpp"
#include "kelm/structure/text.hpp"
#include "sylo/core/box.hpp"

namespace kelm::cg {

namespace {

namespace fs = std::filesystem;
using common::JsonArray;
using common::JsonObject;
using common::JsonValue;
using detail::opt_bool;
using detail::opt_string;
using detail::opt_u64;

// Settings taken from the request's output section. dihedrals_given is kept apart from the
// dihedral switch itself, so that the readiness report can tell a choice made in the request from
// the default.
struct Emission {
  ItpOptions itp;
  bool unwrap = true;
  bool dihedrals_given = false;
};

Emission emission_settings(const JsonValue* output) {
  Emission e;
  if (const JsonValue* ex = cg_json_member(output, "exclusions")) {
    if (const std::string* mode = opt_string(ex, "mode")) e.itp.exclusions.mode = *mode;
    // A hop count of 0 is raised to 1, so a request cannot bring a count below one bond to the
    // .itp writer or the report.
    if (auto hops = opt_u64(ex, "n_hops")) e.itp.exclusions.n_hops = *hops == 0 ? 1 : *hops;
  }
  if (const JsonValue* d = cg_json_member(output, "dihedrals")) {
    // A dihedrals section without "enabled" still counts as given and turns dihedrals off. With no
    // section at all, the ItpOptions default stands.
    e.dihedrals_given = true;
    e.itp.dihedrals = opt_bool(d, "enabled").value_or(false);
  }
  e.unwrap = opt_bool(cg_json_member(output, "coordinates"), "unwrap_polymer").value_or(true);
  return e;
}

// The `best_parameters` pairs of a fitting report.
std::vector<std::pair<std::string, double>> fitted_values(const JsonValue* report) {
  // Accepts two shapes: a list of [name, value] pairs or an object of name to value. Entries that
  // do not fit are skipped rather than reported, and a missing report or block gives an empty
  // list. List order and repeated names are kept.
  std::vector<std::pair<std::string, double>> out;
  const JsonValue* best = report ? report->find("best_parameters") : nullptr;
  // JSON numbers are stored as different types by sign and form, so 1250.0, 1250 and -3 each need
  // their own branch. A value in none of these three yields nullopt and its entry is dropped.
  auto number = [](const JsonValue& v) -> std::optional<double> {
    if (const double* d = std::get_if<double>(&v.storage())) return *d;
    if (const auto* u = std::get_if<std::uint64_t>(&v.storage())) return static_cast<double>(*u);
    if (const auto* n = std::get_if<common::JsonNegInt>(&v.storage()))
      return static_cast<double>(n->value);
    return std::nullopt;
  };
  if (!best) return out;
  if (const auto* list = std::get_if<JsonArray>(&best->storage())) {
    for (const JsonValue& pair : *list) {
      const auto* p = std::get_if<JsonArray>(&pair.storage());
      // The size test must come first, because the two elements are indexed right after it.
      if (!p || p->size() != 2 || !(*p)[0].is_string()) continue;
      if (auto v = number((*p)[1])) out.emplace_back(std::get<std::string>((*p)[0].storage()), *v);
    }
  } else if (const auto* obj = std::get_if<JsonObject>(&best->storage())) {
    for (const auto& [k, v] : *obj)
      if (auto x = number(v)) out.emplace_back(k, *x);
  }
  return out;
}

using detail::write_text;

std::string out_file(const std::string& out_dir, const std::string& file) {
  return (fs::path(out_dir) / file).string();
}

// Records a file for the caller. The path goes in as lossy text, so the entry may differ from the
// path on disk when that path is not valid text.
void push(CgArtifacts& artifacts, const std::string& path, std::string kind) {
  artifacts.emplace_back(cg_lossy_path_text(path), std::move(kind));
}

// An absent distance becomes JSON null, which keeps the key in the report instead of dropping it.
JsonValue distance_value(std::optional<double> d) { return d ? JsonValue(*d) : JsonValue(nullptr); }

// Returns a reference into the request, or to a static empty string when there is no name. The
// request must therefore outlive the result. Without a name the output files start at their
// suffix, as in "_martini.itp".
const std::string& request_name(const JsonValue& request) {
  static const std::string empty;
  const std::string* n = opt_string(&request, "name");
  return n ? *n : empty;
}

// Statistics, .itp, parameter map and .top: the part both writers share.
template <typename ItpFn, typename MapFn>
std::expected<void, std::string> write_topology_files(const JsonValue& request,
                                                      const std::string& out_dir,
                                                      CgArtifacts& artifacts,
                                                      const BondedReferenceStats& stats,
                                                      const CgOutputServices& services,
                                                      ItpFn itp_text, MapFn map_doc) {
  // The order is fixed: statistics, .itp, parameter map, force-field artifacts. The two text
  // callables run only when their file is wanted, so any side effect they have, such as a
  // placeholder warning, is absent when the .itp is switched off.
  const std::string& name = request_name(request);
  const JsonValue* output = cg_json_member(&request, "output");
  // Checked before anything is written here, so a missing statistics writer fails with no topology
  // files on disk. The force-field writer is checked only when its turn comes, after the .itp and
  // map.
  if (!services.write_bonded_stats)
    return std::unexpected(std::string("bonded statistics writer is not available"));
  if (auto w = services.write_bonded_stats(name, out_dir, artifacts, stats); !w) return w;
  if (opt_bool(output, "write_topology_itp").value_or(true)) {
    const std::string itp = out_file(out_dir, name + "_martini.itp");
    if (auto w = write_text(itp, itp_text()); !w) return w;
    push(artifacts, itp, "martini_topology_itp");
    // The map is nested under the .itp switch: with write_topology_itp false it is not written,
    // whatever write_bonded_parameter_map says.
    if (opt_bool(output, "write_bonded_parameter_map").value_or(true)) {
      const std::string map = out_file(out_dir, name + "_bonded_parameter_map.json");
      if (auto w = write_text(map, common::json_write_pretty(common::json_sorted(map_doc()))); !w)
        return w;
      push(artifacts, map, "bonded_parameter_map_json");
    }
  }
  if (!services.write_forcefield_artifacts)
    return std::unexpected(std::string("force-field artifact writer is not available"));
  return services.write_forcefield_artifacts(request, out_dir, artifacts);
}

// The bonds that neither a reference statistic nor a fit gives a value,
// which the topology writes at the placeholder 0.47 nm and 1250 kJ/mol/nm2.
std::vector<std::pair<std::uint64_t, std::uint64_t>> placeholder_bonds(
    const CgBondList& bonds, const BondedReferenceStats& stats, const ReferenceTargetSet* plan,
    bool own_terms, FittedValues fitted) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  // With a target set or the model's own bonded terms, no bond is reported as a placeholder and
  // the list stays empty.
  if (plan || own_terms) return out;
  for (const auto& [a, b] : bonds) {
    // Statistics and parameter names are looked up with the lower bead first, so a bond stored as
    // (5, 2) is searched as i = 2, j = 5. Without this step a reversed bond would look unmeasured.
    const auto i = std::min(a, b), j = std::max(a, b);
    const bool measured =
        std::any_of(stats.bonds.begin(), stats.bonds.end(),
                    [&](const auto& s) { return s.bead_i == i && s.bead_j == j; });
    const auto names = cg_bond_stat_parameter_names(i, j);
    // Only the first parameter name of the bond is looked up. A fit that supplies just another of
    // its names does not count as a value for the bond.
    const bool fit = std::any_of(fitted.begin(), fitted.end(),
                                 [&](const auto& f) { return f.first == names[0]; });
    if (!measured && !fit) out.emplace_back(i, j);
  }
  return out;
}

// Says where a topology's bonds are placeholders: a comment under the
// itp's first line, and a warning in the run's result.
std::string with_placeholder_note(std::string itp,
                                  std::span<const std::pair<std::uint64_t, std::uint64_t>> bonds,
                                  std::vector<JsonValue>* warnings) {
  // No placeholders means the text passes through unchanged and no warning is added.
  if (bonds.empty()) return itp;
  std::string pairs;
  for (std::size_t k = 0; k < bonds.size(); ++k) {
    // At most eight pairs are spelled out. With 10 bonds the loop stops at k = 8 and adds " and 2
    // more".
    if (k == 8) {
      pairs += fmt::format(" and {} more", bonds.size() - k);
      break;
    }
    // Beads are counted from 0 in memory and from 1 in the message, so the bond (0, 1) is shown as
    // 1-2.
    pairs += fmt::format("{}{}-{}", k ? ", " : "", bonds[k].first + 1, bonds[k].second + 1);
  }
  const std::string message = fmt::format(
      "{} of the topology's bonds ({}) carry the placeholder 0.47 nm and 1250 kJ mol-1 nm-2, "
      "neither fitted nor measured from a reference: the topology is a bead map, not a model to "
      "run; fit them (a reference trajectory or xtb) or take them from a Martini topology",
      bonds.size(), pairs);
  // The caller may pass no warning list; the note then appears only in the .itp.
  if (warnings)
    warnings->push_back(
        JsonValue(JsonObject{{"code", JsonValue("kelm_cg.placeholder_bonded_terms")},
                             {"message", JsonValue(message)},
                             {"severity", JsonValue("warning")}}));
  // The insertion point is just past the first newline, which leaves the first line of the .itp
  // first. Text without a newline gets the note at its end.
  const std::size_t eol = itp.find('\n');
  const std::size_t at = eol == std::string::npos ? itp.size() : eol + 1;
  return itp.insert(at, "; " + message + "\n");
}

}  // namespace

// Longest straight-line bond length, with no periodic correction, so a bond cut by the cell
// boundary shows up as a large value. Bonds that name a bead out of range are skipped, and the
// result is empty when no bond could be measured.
std::optional<double> cg_max_bonded_distance(const CgPositions& positions,
                                             const CgBondList& bonds) {
  std::optional<double> best;
  bool any_finite = false;
  for (auto [i, j] : bonds) {
    if (i >= positions.size() || j >= positions.size()) continue;
    double sum = 0.0;
    for (int a = 0; a < 3; ++a) {
      const float d = positions[j][a] - positions[i][a];
      sum += static_cast<double>(d) * static_cast<double>(d);
    }
    const double dist = std::sqrt(sum);
    if (std::isnan(dist)) {
      // NaN is kept only while nothing better is known. For lengths NaN, 3, 5 the result goes NaN,
      // 3, 5; for 5, NaN it stays 5; it is NaN only if all measured bonds are.
      if (!best) best = dist;
      continue;
    }
    // The flag is needed because any comparison with a stored NaN is false, so without it the
    // first real length could not replace the NaN.
    if (!any_finite || dist > *best) best = dist;
    any_finite = true;
  }
  return best;
}

// Makes bonded beads contiguous by walking the bond graph depth first. The lowest-numbered bead of
// each connected group stays put and the others are placed relative to a neighbour already placed.
// Separate groups are not moved relative to each other, and a bead without bonds keeps its
// position.
std::expected<CgPositions, std::string> unwrap_bonded_coordinates(const CgPositions& positions,
                                                                  const CgBondList& bonds,
                                                                  const CgCell& box) {
  const std::size_t n = positions.size();
  std::vector<std::vector<std::size_t>> neighbours(n);
  for (auto [i, j] : bonds) {
    if (i >= n || j >= n) continue;
    neighbours[i].push_back(j);
    neighbours[j].push_back(i);
  }
  sylo::core::FrameBox frame_box;
  sylo::core::FrameBox::Triclinic tri;
  // The cell is flattened row by row: box[1][2] lands in m[5].
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) tri.m[static_cast<std::size_t>(r * 3 + c)] = box[r][c];
  frame_box.value = tri;

  CgPositions result = positions;
  std::vector<bool> visited(n, false);
  std::vector<std::size_t> stack;
  for (std::size_t root = 0; root < n; ++root) {
    if (visited[root]) continue;
    visited[root] = true;
    stack.push_back(root);
    while (!stack.empty()) {
      const std::size_t c = stack.back();
      stack.pop_back();
      for (std::size_t m : neighbours[c]) {
        if (visited[m]) continue;
        // The start point is the already moved position of c, the end point the original position
        // of m. In a cell 10 wide, a bead at 9.8 bonded to one at 0.3 gives a displacement of 0.5,
        // so the second bead goes to 10.3.
        const sylo::core::Vec3d a{result[c][0], result[c][1], result[c][2]};
        const sylo::core::Vec3d b{positions[m][0], positions[m][1], positions[m][2]};
        auto d = sylo::core::minimum_image_displacement(a, b, frame_box, 1.0);
        if (!d) return std::unexpected(cg_error_unwrap_source_coordinates(d.error().to_string()));
        for (int k = 0; k < 3; ++k) result[m][k] = result[c][k] + static_cast<float>((*d)[k]);
        // Marked when placed, not when popped, so a bead is placed once even in a ring. The bond
        // that closes a ring places nothing, and its length follows from the path taken.
        visited[m] = true;
        stack.push_back(m);
      }
    }
  }
  return result;
}

// Builds the coordinates to write together with a report on them. An unwrap error is returned as
// an error, not noted in the report.
std::expected<CgReadiness, std::string> cg_simulation_readiness(const JsonValue& request,
                                                                const CgMappingResult& model,
                                                                const CgPositions& working) {
  const JsonValue* output = cg_json_member(&request, "output");
  const Emission e = emission_settings(output);
  const CgBondList& bonds = model.mapping.connections;
  CgReadiness out;
  JsonObject report;
  // Without coordinates there is nothing to measure or unwrap. The distances are null and
  // out.coordinates stays empty.
  if (working.empty()) {
    report = {{"unwrap_applied", JsonValue(false)},
              {"reason", JsonValue("no_coordinates")},
              {"max_bonded_distance_before_angstrom", JsonValue(nullptr)},
              {"max_bonded_distance_after_angstrom", JsonValue(nullptr)}};
  } else {
    const bool available = model.source_cell.has_value();
    const auto before = cg_max_bonded_distance(working, bonds);
    // Unwrapping needs both the request's consent and a cell from the source. If either is missing
    // the coordinates pass through as they are, and the report shows which one, with equal
    // distances before and after.
    if (e.unwrap && available) {
      auto unwrapped = unwrap_bonded_coordinates(working, bonds, *model.source_cell);
      if (!unwrapped) return std::unexpected(unwrapped.error());
      out.coordinates = std::move(*unwrapped);
      report = {{"unwrap_requested", JsonValue(true)},
                {"unwrap_applied", JsonValue(true)},
                {"box_vectors_available", JsonValue(true)},
                {"max_bonded_distance_before_angstrom", distance_value(before)},
                {"max_bonded_distance_after_angstrom",
                 distance_value(cg_max_bonded_distance(out.coordinates, bonds))}};
    } else {
      out.coordinates = working;
      report = {{"unwrap_requested", JsonValue(e.unwrap)},
                {"unwrap_applied", JsonValue(false)},
                {"box_vectors_available", JsonValue(available)},
                {"max_bonded_distance_before_angstrom", distance_value(before)},
                {"max_bonded_distance_after_angstrom", distance_value(before)}};
    }
  }
  const std::string& mode = e.itp.exclusions.mode;
  JsonObject topology{
      {"exclusions",
       JsonValue(JsonObject{{"mode", JsonValue(mode)},
                            {"n_hops", JsonValue(e.itp.exclusions.n_hops)},
                            {"explicit_exclusions_expected",
                             JsonValue(mode == "explicit_all_intra" || mode == "explicit_nhop")}})},
      {"dihedrals",
       JsonValue(JsonObject{
           {"enabled", JsonValue(e.itp.dihedrals)},
           {"default",
            JsonValue(e.dihedrals_given ? "request"
                                        : "disabled_for_generated_topology_stability")}})},
      {"bead_count", JsonValue(std::uint64_t{model.mapping.bead_names.size()})},
      {"bond_count", JsonValue(std::uint64_t{bonds.size()})}};
  // Keys are sorted so that the document does not depend on the order in which the members are
  // listed here.
  out.document = common::json_sorted(
      JsonValue(JsonObject{{"schema_version", JsonValue("kelm-cg.simulation-readiness.v1")},
                           {"name", JsonValue(request_name(request))},
                           {"coordinate_output", JsonValue(std::move(report))},
                           {"topology_output", JsonValue(std::move(topology))}}));
  return out;
}

std::expected<void, std::string> cg_agent_write_outputs(
    const JsonValue& request, const CgMappingResult& model, const std::string& out_dir,
    CgArtifacts& artifacts, const CgOutputInputs& inputs, const CgOutputServices& services) {
  static const BondedReferenceStats no_stats;
  const BondedReferenceStats& stats = inputs.stats ? *inputs.stats : no_stats;
  const std::string& name = request_name(request);
  const JsonValue* output = cg_json_member(&request, "output");
  const Emission e = emission_settings(output);
  // This switch covers the readiness report too: with write_cg_pdb false neither file is written
  // and no unwrapping takes place.
  if (opt_bool(output, "write_cg_pdb").value_or(true)) {
    const std::string* cg_pdb = opt_string(output, "cg_pdb");
    const std::string pdb_path =
        cg_resolve_output_path(out_dir, cg_pdb ? *cg_pdb : name + "_cg.pdb");
    CgPositions working;
    // Coordinates passed in by the caller win over the bead positions stored in the model.
    if (inputs.coordinates) {
      working = *inputs.coordinates;
    } else {
      for (const SourceBead& b : model.beads) working.push_back(b.coord);
    }
    auto readiness = cg_simulation_readiness(request, model, working);
    if (!readiness) return std::unexpected(readiness.error());
    // The PDB takes the coordinates from the readiness step, unwrapped where that applied, so file
    // and report describe the same positions. A null pointer tells the writer that there are none.
    const std::string pdb =
        cg_write_bead_center_pdb(model, working.empty() ? nullptr : &readiness->coordinates);
    if (auto w = write_text(pdb_path, pdb); !w) return w;
    push(artifacts, pdb_path, "coarse_grained_pdb");
    const std::string ready_path = out_file(out_dir, name + "_simulation_readiness.json");
    if (auto w = write_text(ready_path, common::json_write_pretty(readiness->document)); !w)
      return w;
    push(artifacts, ready_path, "simulation_readiness_json");
  }
  // The callables below capture this list and the other locals by reference. That holds because
  // write_topology_files calls them before it returns.
  const auto fitted = fitted_values(inputs.fitting_report);
  const BondedTermGroups* own_terms = model.bonded_topology ? &*model.bonded_topology : nullptr;
  return write_topology_files(
      request, out_dir, artifacts, stats, services,
      [&] {
        return with_placeholder_note(
            cg_write_source_itp(name, model, stats, inputs.target_set, fitted, e.itp),
            placeholder_bonds(model.mapping.connections, stats, inputs.target_set,
                              own_terms != nullptr, fitted),
            inputs.warnings);
      },
      [&] {
        return cg_bonded_parameter_provenance(request, model, own_terms, stats, inputs.target_set,
                                              fitted);
      });
}

std::expected<void, std::string> cg_agent_write_smiles_outputs(
    const JsonValue& request, const CgBeadMapping& model, const std::string& out_dir,
    CgArtifacts& artifacts, const CgOutputInputs& inputs, const CgOutputServices& services) {
  static const BondedReferenceStats no_stats;
  const BondedReferenceStats& stats = inputs.stats ? *inputs.stats : no_stats;
  const std::string& name = request_name(request);
  const JsonValue* output = cg_json_member(&request, "output");
  const Emission e = emission_settings(output);
  if (opt_bool(output, "write_cg_pdb").value_or(true)) {
    const std::string* cg_pdb = opt_string(output, "cg_pdb");
    const std::string pdb_path =
        cg_resolve_output_path(out_dir, cg_pdb ? *cg_pdb : name + "_cg.pdb");
    // These coordinates go straight to the scaffold writer: there is no unwrapping and no
    // readiness report on this path, so the unwrap setting has no effect here.
    auto pdb = cg_write_scaffold_pdb(name, model, inputs.coordinates);
    if (!pdb) return std::unexpected(pdb.error());
    if (auto w = write_text(pdb_path, *pdb); !w) return w;
    push(artifacts, pdb_path, "coarse_grained_pdb");
  }
  const auto fitted = fitted_values(inputs.fitting_report);
  // The .itp writer takes its own model type, filled here from the mapping; bead names serve as
  // the bead types.
  SmilesItpModel itp_model;
  itp_model.bead_types = model.bead_names;
  itp_model.bead_charges.assign(model.bead_charges.begin(), model.bead_charges.end());
  itp_model.bonds = model.connections;
  return write_topology_files(
      request, out_dir, artifacts, stats, services,
      [&] {
        return with_placeholder_note(
            cg_write_smiles_itp(name, itp_model, stats, inputs.target_set, fitted, e.itp),
            placeholder_bonds(model.connections, stats, inputs.target_set, false, fitted),
            inputs.warnings);
      },
      [&] {
        return cg_bonded_parameter_map(request, model.bead_names.size(), model.connections, stats,
                                       inputs.target_set, fitted);
      });
}

}  // namespace kelm::cg
