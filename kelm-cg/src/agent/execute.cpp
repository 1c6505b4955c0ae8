/*
 * Runs one request and returns its JSON result, or an error string from the step that failed. The
 * entry point at the end picks a road by the fields the request holds: a source structure, a
 * SMILES string, or a reference-only NDX run. The first two roads keep the same order: map the
 * input to beads, make the output folder, write the mapping documents if wanted, gather reference
 * statistics, fit if asked, write the outputs and assemble the result. They share a RunState that
 * each stage adds to, so later stages see what earlier ones left.
 */
#include "kelm/cg/agent/execute.hpp"

#include "kelm/cg/agent/artifacts.hpp"

#include <filesystem>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "../base/request_fields.hpp"
#include "kelm/cg/agent/utilities.hpp"
#include "kelm/cg/base/messages.hpp"
#include "kelm/cg/graph/molecule_graph.hpp"
#include "kelm/cg/agent/ndx_reference.hpp"
#include "kelm/cg/source/auto_map.hpp"
#include "kelm/cg/source/mapping_documents.hpp"
#include "kelm/common/json_record.hpp"
#include "kelm/structure/text.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::cg {

namespace {

namespace fs = std::filesystem;
using common::JsonArray;
using common::JsonObject;
using common::JsonValue;
using detail::opt_bool;
using detail::opt_string;
using detail::opt_u64;

// What the run has gathered so far.
struct RunState {
  // Path and kind of each recorded file, in recording order; assemble() derives both artifacts and
  // artifact_paths from it.
  CgArtifacts artifacts;
  BondedReferenceStats stats;
  // Empty when no reference gave one. In source_road an empty value also lets the source
  // trajectory be read after a precomputed reference.
  std::optional<ReferenceTargetSet> target_set;
  // Does not hold 0: take_in() stores no value when no frame was read, so fitting can tell "no
  // count" from a real one.
  std::optional<std::uint64_t> frames;
  std::map<std::string, double> metrics;
  // Bead positions from the reference. After an extraction source_road prefers them to the mapped
  // ones; smiles_road has no others to give the writers.
  std::optional<CgPositions> reference_coordinates;
  // Becomes the reference block of the result. Its presence also tells run_fitting() that the
  // metrics come from a reference and should be passed on.
  std::optional<JsonValue> reference;
  std::optional<JsonValue> fitting;
};

// Merges a finished extraction into the run. Artifacts are appended while the other fields are
// replaced, so a second call overwrites the statistics, metrics and reference of the first but
// keeps its files listed.
void take_in(RunState& st, ReferenceExtraction&& e) {
  for (const auto& [path, kind] : e.artifacts)
    st.artifacts.emplace_back(cg_lossy_path_text(path), kind);
  // Built from the whole extraction, so this must come before the moves below take its statistics,
  // metrics and target set away.
  st.reference = cg_reference_result_from_outcome(cg_reference_outcome(e));
  st.stats = std::move(e.stats);
  st.metrics = std::move(e.metrics);
  st.frames = e.frames_read ? std::optional<std::uint64_t>(e.frames_read) : std::nullopt;
  st.target_set = std::move(e.target_set);
  st.reference_coordinates = std::move(e.first_frame_beads);
}

// The output folder, and the folders the request's name holds inside it
// ("sub/benzene" writes sub/benzene_cg.pdb and the rest there).
std::expected<void, std::string> make_out_dir(const std::string& out_dir,
                                              const std::string& name) {
  // Operating system calls take paths as NUL-terminated strings, so an embedded NUL would cut the
  // path short and name a different folder.
  if (out_dir.find('\0') != std::string::npos)
    return std::unexpected(std::string("output.out_dir must not contain a NUL byte"));
  // A name without a slash, such as benzene, has an empty parent and leaves out_dir itself;
  // sub/benzene with out_dir "out" gives out/sub. An absolute name would replace out_dir in this
  // join, which is why the gate limits the name in check_write_paths().
  const fs::path folder = fs::path(name).parent_path();
  const fs::path dir = folder.empty() ? fs::path(out_dir) : fs::path(out_dir) / folder;
  std::error_code ec;
  // A folder that already exists sets no error, so a repeated run can write into the same place.
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        fmt::format("{}: {}", sylo::core::capped_value(dir.string()), ec.message()));
  return {};
}

// Writes doc as JSON after json_sorted() and records the file under kind. The folder must already
// exist, so both roads call make_out_dir() before their first document.
std::expected<void, std::string> write_document(const JsonValue& doc, const std::string& out_dir,
                                                const std::string& file, const std::string& kind,
                                                CgArtifacts& artifacts) {
  const std::string path = (fs::path(out_dir) / file).string();
  if (auto w =
          structure::write_file_atomic(path, common::json_write_pretty(common::json_sorted(doc)));
      !w)
    return std::unexpected(structure::fmt_structure_error(w.error()));
  // Recorded only after the write succeeded, so the result does not list a document that was not
  // written.
  artifacts.emplace_back(cg_lossy_path_text(path), kind);
  return {};
}

// Succeeds and leaves st.fitting empty unless optimization.enabled is true. When fitting is asked
// for but no service is set, the run fails rather than returning an unfitted result as if it were
// complete.
std::expected<void, std::string> run_fitting(RunState& st, const JsonValue& request,
                                             const std::string& out_dir,
                                             const CgAgentServices& services) {
  const JsonValue* optimization = cg_json_member(&request, "optimization");
  if (!opt_bool(optimization, "enabled").value_or(false)) return {};
  if (!services.run_fitting) return std::unexpected(std::string("fitting stage is not available"));
  // Absence is passed on as absence: a null target set, no frame count, and no metrics without a
  // reference. An empty metrics map therefore means a reference that yielded none.
  auto result = services.run_fitting(
      request, st.stats, st.target_set ? &*st.target_set : nullptr, st.frames,
      st.reference ? std::optional(st.metrics) : std::nullopt, out_dir, st.artifacts);
  if (!result) return std::unexpected(result.error());
  st.fitting = std::move(*result);
  return {};
}

// Whole seconds and the remainder are converted apart, and the fraction of a millisecond is
// dropped: 2.3459 s gives 2 * 1000 + 345900000 / 1000000 = 2345.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  if (secs.count() < 0) return 0;
  return static_cast<std::uint64_t>(secs.count()) * 1000 +
         static_cast<std::uint64_t>(nanos.count()) / 1000000;
}

// Builds the result in its final member order. It moves the reference and the fitting out of st,
// so the output writers, whose inputs point into st, must have finished before this is called.
JsonValue assemble(const JsonValue& request, RunState& st, JsonObject summary,
                   const CgBeadMapping& model, std::vector<JsonValue> warnings,
                   std::optional<JsonValue> mapping_summary,
                   std::chrono::steady_clock::time_point start) {
  const JsonValue* optimization = cg_json_member(&request, "optimization");
  // Stays an empty list when no fit ran, even if the request names terms, so the summary tells
  // what was done and not what was asked.
  summary.emplace_back(
      "optimized_terms",
      JsonValue(st.fitting ? cg_agent_optimized_terms(optimization) : JsonArray{}));
  if (st.fitting)
    if (const std::string* src = opt_string(optimization, "source"))
      summary.emplace_back("optimization_source", *src);
  JsonArray beads, connections, artifacts;
  for (const CgBead& b : cg_collect_rendered_beads(model)) beads.push_back(cg_bead_to_value(b));
  for (auto [a, b] : model.connections)
    connections.push_back(JsonValue(JsonArray{JsonValue(a), JsonValue(b)}));
  // Holds one path per kind, in sorted order of kind. When two files share a kind the later one
  // wins here, while the artifacts list keeps both.
  std::map<std::string, std::string> by_kind;
  for (const auto& [path, kind] : st.artifacts) {
    artifacts.push_back(
        JsonValue(JsonObject{{"path", JsonValue(path)}, {"kind", JsonValue(kind)}}));
    by_kind[kind] = path;
  }
  JsonObject paths;
  for (const auto& [kind, path] : by_kind) paths.emplace_back(kind, JsonValue(path));
  const std::string* name = opt_string(&request, "name");
  // Must read st.fitting before it is moved into the result below. Fit warnings follow the ones
  // the caller passed in.
  for (JsonValue& w : cg_agent_fit_warnings(st.fitting ? &*st.fitting : nullptr))
    warnings.push_back(std::move(w));
  JsonObject result{{"schema_version", JsonValue("kelm-cg.agent.v1")},
                    {"status", JsonValue("ok")},
                    {"exit_code", JsonValue(0)},
                    {"name", JsonValue(name ? *name : std::string())},
                    {"summary", JsonValue(std::move(summary))},
                    {"bead_count", JsonValue(std::uint64_t{model.bead_names.size()})},
                    {"beads", JsonValue(std::move(beads))},
                    {"connections", JsonValue(std::move(connections))},
                    {"warnings", JsonValue(JsonArray(std::move(warnings)))}};
  // Optional members are left out rather than written as null; smiles_road, for one, passes no
  // mapping summary.
  if (mapping_summary) result.emplace_back("mapping_summary", std::move(*mapping_summary));
  result.emplace_back("artifacts", JsonValue(std::move(artifacts)));
  result.emplace_back("artifact_paths", JsonValue(std::move(paths)));
  if (st.reference) result.emplace_back("reference", std::move(*st.reference));
  if (st.fitting) result.emplace_back("optimization", std::move(*st.fitting));
  result.emplace_back("elapsed_ms", JsonValue(elapsed_ms(start)));
  return JsonValue(std::move(result));
}

// The fallback is a label for the summary, not a mode a request may name: check_mapping() in the
// gate takes auto, template or ndx.
std::string mapping_mode(const JsonValue& request) {
  const std::string* mode = opt_string(cg_json_member(&request, "mapping"), "mode");
  return mode ? *mode : std::string("small_molecule_auto");
}

// Fills what both roads need for an extraction. Bonded terms and the mapped trajectory path stay
// unset for the caller to add; the precomputed branch of source_road uses the context without
// them.
ReferenceExtractionContext base_context(const JsonValue& request, const std::string& out_dir,
                                        const CgBeadMapping& model) {
  ReferenceExtractionContext ctx;
  const std::string* name = opt_string(&request, "name");
  ctx.name = name ? *name : std::string();
  ctx.output_dir = out_dir;
  ctx.beads.bead_names = model.bead_names;
  ctx.beads.bead_atoms = model.bead_atoms;
  ctx.beads.connections = model.connections;
  ctx.metric_sources = cg_reference_metric_sources(request);
  ctx.transform = cg_agent_reference_transform(request);
  return ctx;
}

std::string mapped_trajectory_name(const JsonValue& request) {
  const std::string* given = opt_string(cg_json_member(&request, "output"), "mapped_trajectory");
  const std::string* name = opt_string(&request, "name");
  return given ? *given : (name ? *name : std::string()) + "_cg.xtc";
}

// No reference_source block means external. A block without a kind gives an empty string, which
// matches neither xtb nor precomputed, so smiles_road goes on to look for a trajectory_source.
std::string reference_kind(const JsonValue& request) {
  const JsonValue* rs = cg_json_member(&request, "reference_source");
  if (!rs) return "external";
  const std::string* kind = opt_string(rs, "kind");
  return kind ? *kind : std::string();
}

// Requires a source member, which cg_agent_execute() tests before calling, as it is dereferenced
// at once. Handoff and mapping are settled first, so a source that cannot be mapped fails before
// make_out_dir() is reached.
std::expected<JsonValue, std::string> source_road(const JsonValue& request,
                                                  std::chrono::steady_clock::time_point start,
                                                  const CgAgentServices& services) {
  const JsonValue& source = *cg_json_member(&request, "source");
  auto handoff = cg_resolve_source_handoff(source);
  if (!handoff) return std::unexpected(handoff.error());
  auto mapping = cg_map_source_structure(request, *handoff, services.replay);
  if (!mapping) return std::unexpected(mapping.error());
  const std::string* out_p = opt_string(cg_json_member(&request, "output"), "out_dir");
  const std::string out_dir = out_p ? *out_p : std::string(".");
  const std::string* name_p = opt_string(&request, "name");
  const std::string name = name_p ? *name_p : std::string();
  if (auto d = make_out_dir(out_dir, name); !d) return std::unexpected(d.error());

  RunState st;
  // One flag governs all three documents, and leaving it out means they are written.
  if (opt_bool(cg_json_member(&request, "output"), "write_mapping_json").value_or(true)) {
    if (auto w =
            write_document(cg_render_source_mapping(request, *mapping), out_dir,
                           name + "_martini_mapping.json", "martini_mapping_json", st.artifacts);
        !w)
      return std::unexpected(w.error());
    if (auto w = write_document(mapping->provenance, out_dir, name + "_aa_to_cg_provenance.json",
                                "aa_to_cg_mapping_provenance", st.artifacts);
        !w)
      return std::unexpected(w.error());
    if (auto w = write_document(mapping->mapping_template, out_dir, name + "_mapping_template.json",
                                "mapping_template_json", st.artifacts);
        !w)
      return std::unexpected(w.error());
  }
  CgPositions coordinates;
  for (const SourceBead& b : mapping->beads) coordinates.push_back(b.coord);

  const JsonValue* rs = cg_json_member(&request, "reference_source");
  if (rs && reference_kind(request) == "precomputed") {
    auto ref =
        cg_agent_precomputed_reference(request, base_context(request, out_dir, mapping->mapping));
    if (!ref) return std::unexpected(ref.error());
    take_in(st, std::move(*ref));
    // The source structure already places the beads, so positions from a precomputed reference are
    // dropped and the mapped ones stay.
    st.reference_coordinates.reset();
  }
  // A target set from the precomputed reference makes the trajectory unnecessary. Without one the
  // trajectory is still read, and take_in() then replaces the precomputed statistics and metrics.
  if (!st.target_set && handoff->trajectory) {
    MappedTrajectorySettings options = services.source_trajectory_settings
                                           ? services.source_trajectory_settings(source, *handoff)
                                           : MappedTrajectorySettings{};
    auto input = cg_source_reference_trajectory_input(*handoff->trajectory, std::move(options));
    ReferenceExtractionContext ctx = base_context(request, out_dir, mapping->mapping);
    ctx.mapped_trajectory_path = mapped_trajectory_name(request);
    auto terms = cg_agent_load_bonded_terms(request);
    if (!terms) return std::unexpected(terms.error());
    // Terms loaded for the request win; the topology found by the mapping is the fallback. It is
    // cloned because the output writer still receives the whole mapping later.
    if (*terms)
      ctx.bonded_terms = std::move(**terms);
    else if (mapping->bonded_topology)
      ctx.bonded_terms = clone_cg_bonded_topology(*mapping->bonded_topology);
    auto ref = cg_agent_extract_reference(input, ctx);
    if (!ref) return std::unexpected(ref.error());
    take_in(st, std::move(*ref));
    if (st.reference_coordinates) coordinates = std::move(*st.reference_coordinates);
  }
  if (auto f = run_fitting(st, request, out_dir, services); !f) return std::unexpected(f.error());
  // Points into st.fitting, so the writers must run before assemble() moves it away. A missing
  // report and a JSON null both reach them as a null pointer.
  const JsonValue* report = st.fitting ? st.fitting->find("report") : nullptr;
  CgOutputInputs inputs{&st.stats, &coordinates, st.target_set ? &*st.target_set : nullptr,
                        report && !report->is_null() ? report : nullptr, &mapping->warnings};
  if (auto w = cg_agent_write_outputs(request, *mapping, out_dir, st.artifacts, inputs,
                                      services.outputs);
      !w)
    return std::unexpected(w.error());

  JsonObject summary{
      {"input_mode", JsonValue(cg_agent_source_kind_label(request))},
      {"mapping_mode", JsonValue(mapping_mode(request))},
      {"aa_atom_count", JsonValue(mapping->aa_atom_count)},
      {"cg_bead_count", JsonValue(std::uint64_t{mapping->mapping.bead_names.size()})},
      {"mapped_residue_count", JsonValue(mapping->mapped_residue_count)}};
  return assemble(request, st, std::move(summary), mapping->mapping, mapping->warnings,
                  mapping->mapping_summary, start);
}

// Requires smiles or repeat_smiles to hold text, since the pointer is dereferenced without a
// further test. When both are given smiles is mapped, matching the gate, which checks the grammar
// and size of that one.
std::expected<JsonValue, std::string> smiles_road(const JsonValue& request,
                                                  std::chrono::steady_clock::time_point start,
                                                  const CgAgentServices& services) {
  const std::string* smiles = opt_string(&request, "smiles");
  if (!smiles) smiles = opt_string(&request, "repeat_smiles");
  auto graph = molecule_graph_from_smiles(*smiles);
  if (!graph) return std::unexpected(graph.error());
  const std::uint64_t bead_size =
      opt_u64(cg_json_member(&request, "mapping"), "target_bead_size").value_or(4);
  const CgBeadMapping model = cg_auto_map_molecule(*graph, bead_size);
  // A string can parse and still yield no bead. Stopping here keeps an empty model away from the
  // writers, and the message names the field that was mapped.
  if (model.bead_names.empty())
    return std::unexpected(
        cg_err_smiles_no_bead(opt_string(&request, "smiles") ? "smiles" : "repeat_smiles"));
  const JsonValue* output = cg_json_member(&request, "output");
  const std::string* out_p = opt_string(output, "out_dir");
  const std::string out_dir = out_p ? *out_p : std::string(".");
  const std::string* name_p = opt_string(&request, "name");
  const std::string name = name_p ? *name_p : std::string();
  if (auto d = make_out_dir(out_dir, name); !d) return std::unexpected(d.error());

  RunState st;
  if (opt_bool(output, "write_mapping_json").value_or(true))
    if (auto w =
            write_document(cg_render_smiles_mapping(request, model), out_dir,
                           name + "_martini_mapping.json", "martini_mapping_json", st.artifacts);
        !w)
      return std::unexpected(w.error());

  // Loaded ahead of the choice below, so xtb, precomputed and trajectory references all get the
  // same terms.
  auto terms = cg_agent_load_bonded_terms(request);
  if (!terms) return std::unexpected(terms.error());
  ReferenceExtractionContext ctx = base_context(request, out_dir, model);
  ctx.mapped_trajectory_path = mapped_trajectory_name(request);
  if (*terms) ctx.bonded_terms = std::move(**terms);
  const std::string kind = reference_kind(request);
  const JsonValue* rs = cg_json_member(&request, "reference_source");
  // Has three states: empty when there is no reference to read, an error, or an extraction. Branch
  // order matters, as xtb and precomputed win over a trajectory_source that is also present. When
  // it stays empty the run goes on with empty statistics.
  std::optional<std::expected<ReferenceExtraction, std::string>> ref;
  if (kind == "xtb") {
    const JsonValue* xtb = cg_json_member(rs, "xtb");
    XtbReferenceInput input;
    // This branch passes null where the trajectory branch passes its trajectory_source, so one
    // that the request also holds is not handed on here.
    input.options = services.resolve_sasa_config ? services.resolve_sasa_config(request, nullptr)
                                                 : MappedTrajectorySettings{};
    input.smiles = *smiles;
    input.settings = cg_resolve_xtb_settings(xtb);
    if (const std::string* wd = opt_string(xtb, "work_dir"))
      input.work_dir = cg_resolve_output_path(out_dir, *wd);
    ref = cg_agent_xtb_reference(input, ctx, services.run_xtb);
  } else if (kind == "precomputed") {
    ref = cg_agent_precomputed_reference(request, ctx);
  } else if (const JsonValue* ts = cg_json_member(&request, "trajectory_source")) {
    const std::string* path = opt_string(ts, "path");
    MappedTrajectorySettings options = services.resolve_sasa_config
                                           ? services.resolve_sasa_config(request, ts)
                                           : MappedTrajectorySettings{};
    ref = cg_agent_extract_reference(
        cg_reference_trajectory_input("external_trajectory", path ? *path : std::string(),
                                      std::move(options)),
        ctx);
  }
  if (ref) {
    if (!*ref) return std::unexpected(ref->error());
    take_in(st, std::move(**ref));
  }
  if (auto f = run_fitting(st, request, out_dir, services); !f) return std::unexpected(f.error());
  const JsonValue* report = st.fitting ? st.fitting->find("report") : nullptr;
  std::vector<JsonValue> warnings;
  // Without reference coordinates the writers get a null pointer, unlike in source_road, where the
  // source always supplies positions.
  CgOutputInputs inputs{&st.stats, st.reference_coordinates ? &*st.reference_coordinates : nullptr,
                        st.target_set ? &*st.target_set : nullptr,
                        report && !report->is_null() ? report : nullptr, &warnings};
  if (auto w = cg_agent_write_smiles_outputs(request, model, out_dir, st.artifacts, inputs,
                                             services.outputs);
      !w)
    return std::unexpected(w.error());

  JsonObject summary{{"input_mode", JsonValue(cg_agent_source_kind_label(request))},
                     {"mapping_mode", JsonValue(mapping_mode(request))},
                     {"aa_atom_count", JsonValue(std::uint64_t{graph->atoms().size()})},
                     {"cg_bead_count", JsonValue(std::uint64_t{model.bead_names.size()})}};
  // The warnings are moved only now, after the writers, because inputs holds a pointer to them.
  return assemble(request, st, std::move(summary), model, std::move(warnings), std::nullopt, start);
}

// The reference-only NDX run calls the same extraction, fitting and writers.
CgNdxReferenceServices ndx_services(const CgAgentServices& services) {
  // Adapts the services to the interface of the NDX run. Two of the lambdas hold services by
  // reference, so the returned object must not outlive it; cg_agent_execute() uses it within a
  // single call.
  CgNdxReferenceServices s;
  s.render_mapping = [](const JsonValue& request,
                        const CgBeadMapping& model) -> std::expected<JsonValue, std::string> {
    return cg_render_smiles_mapping(request, model);
  };
  s.extract_reference =
      [](const CgReferenceExtraction& e) -> std::expected<CgExtractedReference, std::string> {
    ReferenceExtractionContext ctx;
    ctx.name = e.name;
    ctx.output_dir = e.out_dir;
    ctx.beads = e.mapping;
    // cg_reference_metric_sources() takes a request, so the bare metrics are wrapped as
    // reference_source.metrics to go through the same reader as in the other roads.
    ctx.metric_sources = cg_reference_metric_sources(
        JsonValue(JsonObject{{"reference_source", JsonValue(JsonObject{{"metrics", e.metrics}})}}));
    std::error_code ec;
    // Resolved against the current folder. If that fails, the path is kept as given instead of
    // ending the run.
    const fs::path mapped = fs::absolute(e.mapped_trajectory, ec);
    ctx.mapped_trajectory_path = ec ? e.mapped_trajectory : mapped.string();
    ctx.bonded_terms = e.bonded_terms;
    if (e.transform && !e.transform->is_null())
      ctx.transform = reference_transform_from_value(&*e.transform);
    auto ref = cg_agent_extract_reference(
        cg_reference_trajectory_input(e.label, e.trajectory.path, e.trajectory), ctx);
    if (!ref) return std::unexpected(ref.error());
    CgExtractedReference out;
    out.outcome = cg_reference_outcome(*ref);
    // Carries over the statistics and frame counts only; other members keep their defaults.
    MappedTrajectoryResult stats;
    stats.bond_stats = ref->stats.bonds;
    stats.angle_stats = ref->stats.angles;
    stats.dihedral_stats = ref->stats.dihedrals;
    stats.frames_read = ref->frames_read;
    stats.frames_written = ref->frames_written;
    out.mapped = std::move(stats);
    out.target_set = std::move(ref->target_set);
    return out;
  };
  s.run_fitting = [&services](const JsonValue& request, const CgExtractedReference& ref,
                              const std::string& out_dir,
                              CgArtifactList& artifacts) -> std::expected<JsonValue, std::string> {
    if (!services.run_fitting)
      return std::unexpected(std::string("fitting stage is not available"));
    BondedReferenceStats stats;
    // Filled by position, so the order bonds, angles, dihedrals must match the struct. Without a
    // mapped result the statistics stay empty.
    if (ref.mapped)
      stats = {ref.mapped->bond_stats, ref.mapped->angle_stats, ref.mapped->dihedral_stats};
    const std::uint64_t frames = ref.outcome.frames_read;
    // Follows take_in() in passing 0 frames as no count. Metrics are passed unconditionally, since
    // this stage is handed an extracted reference.
    return services.run_fitting(request, stats, ref.target_set ? &*ref.target_set : nullptr,
                                frames ? std::optional<std::uint64_t>(frames) : std::nullopt,
                                std::optional(ref.outcome.metrics), out_dir, artifacts);
  };
  s.write_bonded_stats =
      [&services](const std::string& name, const std::string& out_dir, CgArtifactList& artifacts,
                  const CgExtractedReference& ref) -> std::expected<void, std::string> {
    // A missing writer is an error, so the call cannot pass for success with nothing written.
    if (!services.outputs.write_bonded_stats)
      return std::unexpected(std::string("bonded statistics writer is not available"));
    BondedReferenceStats stats;
    if (ref.mapped)
      stats = {ref.mapped->bond_stats, ref.mapped->angle_stats, ref.mapped->dihedral_stats};
    return services.outputs.write_bonded_stats(name, out_dir, artifacts, stats);
  };
  return s;
}

}  // namespace

// The order of the tests is the precedence: source wins over SMILES, and both win over the NDX
// reference run, so an NDX mapping beside a source takes source_road. The caller supplies start,
// so elapsed_ms can include time spent before this call.
std::expected<JsonValue, std::string> cg_agent_execute(const JsonValue& request,
                                                       std::chrono::steady_clock::time_point start,
                                                       const CgAgentServices& services) {
  if (cg_json_member(&request, "source")) return source_road(request, start, services);
  if (cg_json_member(&request, "smiles") || cg_json_member(&request, "repeat_smiles"))
    return smiles_road(request, start, services);
  const std::string* mode = opt_string(cg_json_member(&request, "mapping"), "mode");
  if (mode && *mode == "ndx" && cg_json_member(&request, "trajectory_source"))
    return cg_execute_ndx_reference(request, start, ndx_services(services));
  return std::unexpected(std::string(
      "kelm-cg execution requires smiles, repeat_smiles, or an executable source handoff"));
}

}  // namespace kelm::cg
