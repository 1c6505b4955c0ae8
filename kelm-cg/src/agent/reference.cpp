/*
 * Turns reference data into one ReferenceExtraction that holds targets, bonded statistics, metrics
 * and artifacts. The data comes from a trajectory, from an xtb run whose output is then read as a
 * trajectory, or from a precomputed target set that skips the mapping. Metric files named in the
 * request are merged after the main source has been read, so on equal names their values replace
 * those computed here. Helpers at the end read the optional bonded terms and transform from the
 * request and reduce an extraction to a summary. Errors travel back as text, and the first one
 * ends the call.
 */
#include "kelm/cg/agent/reference.hpp"

#include <cmath>
#include <filesystem>
#include <variant>

#include <fmt/format.h>

#include "../base/request_fields.hpp"
#include "kelm/cg/base/error_contexts.hpp"
#include "kelm/cg/base/messages.hpp"
#include "kelm/cg/fit/bounds.hpp"
#include "kelm/cg/fit/lists.hpp"
#include "kelm/cg/source/handoff.hpp"
#include "kelm/common/json_read.hpp"
#include "kelm/structure/text.hpp"

namespace kelm::cg {

namespace {

namespace fs = std::filesystem;
using common::JsonArray;
using common::JsonObject;
using common::JsonValue;
using detail::opt_string;

// Copies the string, so the result does not depend on the lifetime of the JSON. An absent member
// gives nullopt, which lets callers choose their own default.
std::optional<std::string> text_member(const JsonValue* object, std::string_view key) {
  const std::string* s = opt_string(object, key);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

// Brings the four numeric storage types to double. Integers beyond 2^53 may be rounded; anything
// that is not a number gives nullopt.
std::optional<double> number_value(const JsonValue& v) {
  if (const double* d = std::get_if<double>(&v.storage())) return *d;
  if (const auto* u = std::get_if<std::uint64_t>(&v.storage())) return static_cast<double>(*u);
  if (const auto* n = std::get_if<common::JsonNegInt>(&v.storage()))
    return static_cast<double>(n->value);
  if (const auto* b = std::get_if<common::JsonBigUint>(&v.storage()))
    return static_cast<double>(b->value);
  return std::nullopt;
}

// Copies the mapped series into the form the target builder takes. The series itself is left
// intact, and each group is identified by the beads of its first member.
std::vector<GroupedTermSamples> grouped(const std::vector<BondedGroupSeries>& series) {
  std::vector<GroupedTermSamples> out;
  out.reserve(series.size());
  for (const auto& s : series) {
    GroupedTermSamples g;
    for (const auto& m : s.members) g.members.emplace_back(m.begin(), m.end());
    g.samples = s.values;
    g.label = s.label;
    g.beads.assign(s.first_member.begin(), s.first_member.end());
    out.push_back(std::move(g));
  }
  return out;
}

// The target file of a run, written whole; its artifact follows.
std::expected<std::string, std::string> write_target_file(const ReferenceTargetSet& set,
                                                          const std::string& out_dir,
                                                          const std::string& name) {
  // The path depends only on the directory and the name, so a second call for the same run
  // replaces the first file. The xtb path relies on this.
  auto text = reference_target_set_to_json_pretty(set);
  if (!text) return std::unexpected(text.error());
  const std::string path = (fs::path(out_dir) / (name + "_reference_targets.json")).string();
  if (auto w = structure::write_file_atomic(path, *text); !w)
    return std::unexpected(structure::fmt_structure_error(w.error()));
  return path;
}

// A bead index beyond the model turns into an .itp that engines refuse.
std::expected<void, std::string> check_target_beads(const ReferenceTargetSet& set,
                                                    const std::string& path,
                                                    std::uint64_t bead_count) {
  for (const auto* list : {&set.constraints, &set.bonds, &set.angles, &set.dihedrals})
    for (const auto& t : *list) {
      // Indices count from 0, so with 4 beads index 3 passes and index 4 fails; the upper end of
      // the range in the message is exclusive.
      auto check = [&](std::uint64_t b) -> std::expected<void, std::string> {
        if (b >= bead_count)
          return std::unexpected(
              fmt::format("precomputed reference target set '{}' names bead {} outside 0..{}", path,
                          b, bead_count));
        return {};
      };
      // A term's own beads and the beads of its group members are separate lists and both are
      // checked. The first bad index ends the search.
      for (auto b : t.beads)
        if (auto c = check(b); !c) return c;
      for (const auto& m : t.members)
        for (auto b : m)
          if (auto c = check(b); !c) return c;
    }
  return {};
}

}  // namespace

std::vector<ReferenceMetricSource> cg_reference_metric_sources(const JsonValue& request) {
  std::vector<ReferenceMetricSource> out;
  const JsonValue* metrics =
      cg_json_member(cg_json_member(&request, "reference_source"), "metrics");
  const auto* list = metrics ? std::get_if<JsonArray>(&metrics->storage()) : nullptr;
  // A missing section, or one that is not a list, means no extra metric files and is not an error.
  if (!list) return out;
  for (const JsonValue& m : *list) {
    ReferenceMetricSource s;
    // A missing path or kind becomes empty text instead of failing here. The merge step then
    // rejects an entry without a kind, because it accepts only "json".
    s.path = text_member(&m, "path").value_or("");
    s.kind = text_member(&m, "kind").value_or("");
    s.namespace_ = text_member(&m, "namespace");
    s.artifact_kind = text_member(&m, "artifact_kind");
    out.push_back(std::move(s));
  }
  return out;
}

// Reads the sources in order and writes into the caller's map and list. On equal names the later
// source wins. After an error, what earlier sources added is still there.
std::expected<void, std::string> cg_merge_reference_metric_sources(
    const std::vector<ReferenceMetricSource>& sources, std::map<std::string, double>& metrics,
    CgArtifacts& artifacts) {
  for (const auto& src : sources) {
    if (src.kind != "json")
      return std::unexpected(
          fmt::format("reference metric source kind '{}' is unsupported; expected json", src.kind));
    // The run shows the outermost message of a chained failure.
    auto text = err_read_reference_metric_source(cg_read_text_file(src.path), src.path);
    if (!text) return std::unexpected(text.error().message);
    auto parsed = common::json_parse(*text);
    auto doc = err_parse_reference_metric_source(
        parsed ? std::expected<JsonValue, std::string>(std::move(*parsed))
               : std::unexpected(parsed.error().to_string()),
        src.path);
    if (!doc) return std::unexpected(doc.error().message);
    const JsonValue* block = doc->find("metrics");
    // The values may sit in a "metrics" object or directly at the top level. In the second case
    // members such as an "artifacts" list are passed over below, since they are not numbers.
    if (!block || !block->is_object()) block = doc->is_object() ? &*doc : nullptr;
    if (!block) return std::unexpected(cg_error_metric_source_not_object(src.path));
    for (const auto& [key, value] : std::get<JsonObject>(block->storage())) {
      const auto v = number_value(value);
      // Non-numeric and non-finite values are skipped without an error, so the map receives only
      // finite numbers from here.
      if (!v || !std::isfinite(*v)) continue;
      const std::string name =
          src.namespace_ && !src.namespace_->empty() ? *src.namespace_ + "." + key : key;
      metrics[name] = *v;
    }
    if (const JsonValue* extra = doc->find("artifacts"); extra && extra->is_array()) {
      // Relative artifact paths are taken from the directory of the metric file, not from the
      // working directory: "plot.png" listed in "runs/a/metrics.json" becomes "runs/a/plot.png". A
      // metric file without a directory part uses ".".
      const fs::path parent = fs::path(src.path).parent_path().empty()
                                  ? fs::path(".")
                                  : fs::path(src.path).parent_path();
      for (const JsonValue& a : std::get<JsonArray>(extra->storage())) {
        const std::string* path = opt_string(&a, "path");
        const std::string* kind = opt_string(&a, "kind");
        if (!path || !kind) continue;
        const fs::path p(*path);
        artifacts.emplace_back(p.is_absolute() ? *path : (parent / p).string(), *kind);
      }
    }
    // The metric file itself is listed after the artifacts it names.
    artifacts.emplace_back(src.path, src.artifact_kind.value_or("reference_metrics_json"));
  }
  return {};
}

std::expected<ReferenceExtraction, std::string> cg_reference_extract_trajectory_statistics(
    const MappedTrajectorySettings& options, const std::string& trajectory,
    const ReferenceExtractionContext& context) {
  // A relative path for the mapped trajectory is placed under the output directory. If the context
  // gives no path, the mapper receives none and no trajectory artifact is listed.
  std::optional<std::string> mapped_path;
  if (context.mapped_trajectory_path) {
    const fs::path p(*context.mapped_trajectory_path);
    mapped_path = p.is_absolute() ? p.string() : (fs::path(context.output_dir) / p).string();
  }
  std::vector<std::pair<std::size_t, std::size_t>> bonds;
  for (auto [a, b] : context.beads.connections) bonds.emplace_back(a, b);
  // Bonded terms from the context take precedence. Otherwise the groups are derived from the bead
  // count and the mapping's connections.
  const BondedTermGroups terms =
      context.bonded_terms ? *context.bonded_terms
                           : cg_bonded_groups_from_bonds(context.beads.bead_names.size(), bonds);
  MappedTrajectorySettings settings = options;
  // The trajectory argument overrides any path already in the options, so the settings and the
  // file being read agree.
  settings.path = trajectory;
  auto mapped = cg_map_trajectory(trajectory, mapped_path, context.beads, settings, terms);
  if (!mapped) return std::unexpected(mapped.error());

  GroupedSamples samples{grouped(mapped->constraint_series), grouped(mapped->bond_series),
                         grouped(mapped->angle_series), grouped(mapped->dihedral_series)};
  // Without a transform in the context a default one is used for the targets. The test further
  // down looks at the context instead, because there it matters whether one was given.
  const ReferenceTransform transform = context.transform.value_or(ReferenceTransform{});
  ReferenceExtraction out;
  out.target_set = build_reference_target_set(samples, ReferenceBinConfig{}, transform);
  if (mapped_path) out.artifacts.emplace_back(*mapped_path, "coarse_grained_trajectory");
  auto target_path = write_target_file(*out.target_set, context.output_dir, context.name);
  if (!target_path) return std::unexpected(target_path.error());
  out.artifacts.emplace_back(*target_path, "reference_targets_json");

  if (mapped->rg_summary) {
    // The offset shifts the mean only. A constant shift leaves the spread unchanged, so the
    // standard deviation is reported as measured.
    out.metrics["rg_mean_nm"] = mapped->rg_summary->mean + transform.rg_offset_nm.value_or(0.0);
    out.metrics["rg_std_nm"] = mapped->rg_summary->std;
    out.metrics["rg_samples"] = static_cast<double>(mapped->rg_summary->count);
  }
  if (const auto& s = mapped->sasa_summary) {
    // The same three numbers are stored under both prefixes, for example sasa_mean_nm2 and
    // sasa_approx_mean_nm2, so a lookup by either name works.
    for (const char* prefix : {"sasa_", "sasa_approx_"}) {
      out.metrics[std::string(prefix) + "mean_nm2"] = s->mean;
      out.metrics[std::string(prefix) + "std_nm2"] = s->std;
      out.metrics[std::string(prefix) + "samples"] = static_cast<double>(s->count);
    }
  }
  // With a transform the bond statistics are recomputed from the scaled samples, so that they
  // match the targets. The conversion to nm comes before the scaling. Angle and dihedral
  // statistics are taken from the mapper in both cases.
  if (context.transform) {
    const GroupedSamples scaled =
        apply_distance_scale(reference_distances_to_nm(samples), transform);
    std::vector<SampledBond> sampled;
    for (const auto& g : scaled.bonds)
      if (g.beads.size() >= 2) sampled.push_back({g.beads[0], g.beads[1], g.samples});
    out.stats.bonds = bond_stats_from_samples(sampled);
  } else {
    out.stats.bonds = std::move(mapped->bond_stats);
  }
  out.stats.angles = std::move(mapped->angle_stats);
  out.stats.dihedrals = std::move(mapped->dihedral_stats);
  out.mapped_by = "trajectory";
  out.source_path = trajectory;
  out.frames_read = mapped->frames_read;
  out.frames_written = mapped->frames_written;
  // Moved out last, as nothing after this point reads the mapped frame.
  if (mapped->first_frame) out.first_frame_beads = std::move(*mapped->first_frame);
  out.mapped_trajectory = mapped_path;
  return out;
}

std::expected<ReferenceExtraction, std::string> cg_agent_extract_reference(
    const ReferenceTrajectoryInput& input, const ReferenceExtractionContext& context) {
  auto stats = cg_reference_extract_trajectory_statistics(input.options, input.path, context);
  if (!stats) return stats;
  // Runs after the extraction so that metric files can override it: a file that gives "rg_mean_nm"
  // without a namespace replaces the value from the trajectory.
  if (auto m = cg_merge_reference_metric_sources(context.metric_sources, stats->metrics,
                                                 stats->artifacts);
      !m)
    return std::unexpected(m.error());
  stats->source_kind = input.source_kind;
  return stats;
}

ReferenceTrajectoryInput cg_reference_trajectory_input(std::string source_kind, std::string path,
                                                       MappedTrajectorySettings options) {
  return {std::move(options), std::move(source_kind), std::move(path)};
}

// Same as above with the source kind fixed to "source_trajectory".
ReferenceTrajectoryInput cg_source_reference_trajectory_input(std::string path,
                                                              MappedTrajectorySettings options) {
  return {std::move(options), "source_trajectory", std::move(path)};
}

std::expected<ReferenceExtraction, std::string> cg_agent_precomputed_reference(
    const JsonValue& request, const ReferenceExtractionContext& context) {
  const JsonValue* precomputed =
      cg_json_member(cg_json_member(&request, "reference_source"), "precomputed");
  // This path is taken when the request names a precomputed source, so a missing section is an
  // error here, unlike the optional sections elsewhere.
  if (!precomputed)
    return std::unexpected(
        std::string("reference_source.kind=precomputed requires reference_source.precomputed"));
  ReferenceExtraction out;
  out.source_kind = text_member(precomputed, "source_kind").value_or("precomputed_reference");
  const std::string path = text_member(precomputed, "target_set").value_or("");
  auto text = err_read_precomputed_target_set(cg_read_text_file(path), path);
  if (!text) return std::unexpected(text.error().message);
  auto set = err_parse_precomputed_target_set(reference_target_set_from_json(*text), path);
  if (!set) return std::unexpected(set.error().message);
  // Checked before anything is derived from the set, so no statistic is built on a bead the model
  // does not have.
  if (auto c = check_target_beads(*set, path, context.beads.bead_names.size()); !c)
    return std::unexpected(c.error());

  // The statistics are copied from the set while it is still intact; it is moved into the result
  // at the end. Constraints get no statistic and stay in the target set only.
  out.stats.bonds = bond_stats_from_targets(set->bonds);
  // An angle with fewer than three beads is left out of the statistics but remains in the target
  // set. Dihedrals are handled likewise with four.
  for (const auto& t : set->angles)
    if (t.beads.size() >= 3)
      out.stats.angles.push_back({t.beads[0], t.beads[1], t.beads[2], t.mean, t.std, t.samples});
  for (const auto& t : set->dihedrals)
    if (t.beads.size() >= 4)
      out.stats.dihedrals.push_back(
          {t.beads[0], t.beads[1], t.beads[2], t.beads[3], t.mean, t.std, t.samples});
  // The input file is listed as the target artifact. No new target file is written on this path.
  out.artifacts.emplace_back(path, "reference_targets_json");
  if (auto m =
          cg_merge_reference_metric_sources(context.metric_sources, out.metrics, out.artifacts);
      !m)
    return std::unexpected(m.error());
  out.mapped_by = "precomputed_stats";
  out.target_set = std::move(*set);
  return out;
}

std::expected<ReferenceExtraction, std::string> cg_agent_xtb_reference(
    const XtbReferenceInput& input, const ReferenceExtractionContext& context,
    const CgXtbRunner& runner) {
  // xtb works under work_dir when one is given, while the target file still goes to the output
  // directory.
  const std::string base = input.work_dir ? *input.work_dir : context.output_dir;
  // A runner passed by the caller replaces the built-in xtb call; an empty one selects the
  // built-in.
  auto run = runner ? runner(context.name, input.smiles, base, input.settings)
                    : run_xtb_reference(context.name, input.smiles, base, input.settings);
  if (!run) return std::unexpected(run.error());
  MappedTrajectorySettings options = input.options;
  // Both the optimised structure and xtb's MD dump are XYZ files.
  if (!options.format) options.format = "xyz";
  auto extracted = cg_agent_extract_reference(
      cg_reference_trajectory_input("xtb", run->trajectory.value_or(run->optimized_xyz),
                                    std::move(options)),
      context);
  if (!extracted) return extracted;
  // A bond xtb holds within 2 % of its length is fitted and written as a
  // constraint: no force constant of a short CG time step reaches it.
  if (extracted->target_set && cg_constrain_narrow_bonds(*extracted->target_set))
    if (auto w = write_target_file(*extracted->target_set, context.output_dir, context.name); !w)
      return std::unexpected(w.error());
  extracted->artifacts.emplace_back(run->optimized_xyz, "xtb_optimized_xyz");
  if (run->trajectory)
    extracted->artifacts.emplace_back(*run->trajectory, "xtb_reference_trajectory");
  // Set after the extraction, which has left "trajectory" in mapped_by.
  extracted->source_kind = "xtb";
  extracted->mapped_by = "xtb_then_trajectory";
  return extracted;
}

// Three outcomes: an error, an empty optional when the request has no bonded_terms section, or the
// parsed terms. Callers must tell the empty optional from a failure.
std::expected<std::optional<BondedTermGroups>, std::string> cg_agent_load_bonded_terms(
    const JsonValue& request) {
  const JsonValue* bonded =
      cg_json_member(cg_json_member(&request, "reference_source"), "bonded_terms");
  if (!bonded) return std::nullopt;
  const std::string kind = text_member(bonded, "kind").value_or("");
  // Both kinds go through the same parser; the kind is only checked, not used further.
  if (kind != "gromacs_topology" && kind != "gromacs_itp")
    return std::unexpected(
        std::string("reference_source.bonded_terms.kind must be gromacs_topology or gromacs_itp"));
  const std::string path = text_member(bonded, "path").value_or("");
  const std::string molecule = text_member(bonded, "molecule_type").value_or("");
  auto text = err_read_bonded_terms_path(cg_read_text_file(path), path);
  if (!text) return std::unexpected(text.error().message);
  auto terms = cg_parse_molecule_bonded_terms(*text, molecule);
  // The message is built from molecule and path; the parser's own error text is not passed on.
  if (!terms) return std::unexpected(cg_error_bonded_terms_context(molecule, path));
  return std::optional<BondedTermGroups>(std::move(*terms));
}

std::optional<ReferenceTransform> cg_agent_reference_transform(const JsonValue& request) {
  const JsonValue* t = cg_json_member(cg_json_member(&request, "reference_source"), "transform");
  // An explicit null counts as no transform. The difference matters in the extraction, where the
  // presence of a transform decides how the bond statistics are made.
  if (!t || t->is_null()) return std::nullopt;
  return reference_transform_from_value(t);
}

// Copies the extraction into a summary and leaves the extraction unchanged. The target set is
// reduced to a flag, and the statistics and first-frame beads are not carried over.
CgReferenceOutcome cg_reference_outcome(const ReferenceExtraction& e) {
  CgReferenceOutcome o;
  o.source_kind = e.source_kind;
  o.mapped_by = e.mapped_by;
  o.source_path = e.source_path;
  o.frames_read = e.frames_read;
  o.frames_written = e.frames_written;
  o.artifacts = e.artifacts;
  o.has_target_set = e.target_set.has_value();
  o.mapped_trajectory = e.mapped_trajectory;
  o.metrics = e.metrics;
  return o;
}

}  // namespace kelm::cg
