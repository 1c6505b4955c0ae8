// Wiring of the agent run to the stages of the neighbouring subsystems.
#include <variant>

#include "../base/request_fields.hpp"
#include "kelm/cg/agent/artifacts.hpp"
#include "kelm/cg/agent/execute.hpp"
#include "kelm/cg/agent/gate.hpp"
#include "kelm/cg/contract/agent.hpp"
#include "kelm/cg/fit/extraction.hpp"
#include "kelm/cg/fit/stage.hpp"
#include "kelm/cg/source/provenance.hpp"
#include "kelm/cg/source/template_replay.hpp"
#include "kelm/cg/source/xtb.hpp"

namespace kelm::cg {

namespace {

using common::JsonValue;

// A candidate trajectory goes through the same statistics step as the
// reference; its target file lands in the evaluation's folder.
std::expected<CandidateData, std::string> analyse_candidate(
    const CandidateExtractionConfig& config, const std::string& trajectory, const std::string& base,
    const std::optional<std::string>& mapped_name) {
  // The config supplies the beads, connections and bonded terms, while the caller supplies the
  // folder and the mapped name. An absent mapped_name is handed on as absent, with no default put
  // in its place.
  ReferenceExtractionContext ctx;
  ctx.name = "candidate";
  ctx.output_dir = base;
  ctx.beads.bead_names = config.bead_names;
  ctx.beads.bead_atoms = config.bead_atom_indices;
  // Elements 0 and 1 of a connection become the two ends of a pair in the same order, so {3, 7}
  // turns into (3, 7).
  for (const auto& c : config.connections) ctx.beads.connections.emplace_back(c[0], c[1]);
  ctx.mapped_trajectory_path = mapped_name;
  ctx.bonded_terms = config.bonded_terms;
  auto stats = cg_reference_extract_trajectory_statistics(
      mapped_trajectory_settings(config.options, trajectory), trajectory, ctx);
  if (!stats) return std::unexpected(stats.error());
  // Both parts are moved out of stats, a local that ends here, so it must not be read after this
  // line.
  return CandidateData{std::move(*stats->target_set), std::move(stats->metrics)};
}

}  // namespace

// Builds the table of callbacks that cg_agent_execute receives. The two callbacks that need the
// interpreter hold their own copy of the string, so the returned table stays usable after the
// caller's argument is gone; capturing it by reference would leave them dangling.
CgAgentServices cg_agent_default_services(const std::string& interpreter) {
  CgAgentServices s;
  s.outputs.write_bonded_stats = cg_write_bonded_stats_json;
  s.outputs.write_forcefield_artifacts = cg_write_forcefield_artifacts;
  s.run_fitting = [interpreter](const JsonValue& request, const BondedReferenceStats& stats,
                                const ReferenceTargetSet* targets,
                                std::optional<std::uint64_t> frames,
                                const std::optional<std::map<std::string, double>>& metrics,
                                const std::string& out_dir,
                                CgArtifacts& artifacts) -> std::expected<JsonValue, std::string> {
    const std::string* name = detail::opt_string(&request, "name");
    const JsonValue* ff = cg_json_member(&request, "forcefield");
    // The stage reads the optimization block: its method, budget, seed,
    // fitting mode, evaluator and the rest.
    const JsonValue* optimization = cg_json_member(&request, "optimization");
    // The stage takes a block by reference, so a request whose optimization member is absent or
    // null gets an empty object here instead of a null pointer to dereference.
    const JsonValue block = optimization ? *optimization : JsonValue(common::JsonObject{});
    FittingStageHooks hooks;
    hooks.interpreter = interpreter;
    hooks.analyse_trajectory = analyse_candidate;
    // Pointers turn into values at this call: a null targets becomes an empty optional and a
    // non-null one is copied, a missing name becomes an empty string, and the forcefield is parsed
    // only when the request has one. The artifacts object is the caller's own, passed through
    // without a copy.
    auto r = cg_run_fitting_stage(
        block, stats, targets ? std::optional(*targets) : std::nullopt, frames, metrics, out_dir,
        name ? *name : std::string(),
        ff ? std::optional(forcefield_request_from_value(*ff)) : std::nullopt, artifacts, hooks);
    // A failed stage hands its text on unchanged; only a successful result is converted to JSON.
    if (!r) return std::unexpected(r.error());
    return parameter_tuning_result_value(*r);
  };
  // The xtb reference embeds its SMILES with RDKit in the same interpreter.
  s.run_xtb = [interpreter](const std::string& name, const std::string& smiles,
                            const std::string& base_dir, const XtbRunSettings& settings) {
    // Only the interpreter is set here; the other options keep their defaults, and the per-run
    // choices travel in settings.
    XtbRunOptions options;
    options.interpreter = interpreter;
    return run_xtb_reference(name, smiles, base_dir, settings, options);
  };
  // There are two routes. Without a trajectory source the config is resolved from the request
  // alone and paired with an empty path. With one, a source record is first built from the request
  // and path, and that record takes part in resolving the config.
  s.resolve_sasa_config = [](const JsonValue& request, const JsonValue* trajectory_source) {
    if (!trajectory_source)
      return mapped_trajectory_settings(cg_resolve_sasa_config(request, nullptr), "");
    const std::string* path = detail::opt_string(trajectory_source, "path");
    const JsonValue record = cg_external_trajectory_source(request, path ? *path : std::string());
    return mapped_trajectory_settings(cg_resolve_sasa_config(request, &record),
                                      path ? *path : std::string());
  };
  s.source_trajectory_settings = [](const JsonValue& source, const SourceHandoff& handoff) {
    // A handoff without a trajectory yields an empty path, the same convention the SASA callback
    // above uses.
    return mapped_trajectory_settings(cg_source_trajectory_options(source, handoff),
                                      handoff.trajectory.value_or(""));
  };
  s.replay = [](const JsonValue& request, const SourceHandoff& handoff) {
    // Provenance is passed in as a callback because its inputs, such as the residues, atoms and
    // atom-to-bead map, are handed over by the replay and are not known here. The residue map
    // arrives as a const vector, so a new array is built from it for the provenance call.
    return cg_replay_mapping_template(
        request, handoff,
        [](const JsonValue& req, const SourceHandoff& h, const std::vector<SourceResidue>& residues,
           const std::vector<structure::StructureAtom>& atoms,
           const std::vector<JsonValue>& residue_map,
           const std::map<std::uint64_t, std::uint64_t>& atom_to_bead, std::string_view mode) {
          return cg_source_provenance(req, h, residues, atoms, common::JsonArray(residue_map),
                                      atom_to_bead, mode);
        });
  };
  return s;
}

// Runs one request text with the default services. The execute callback refers to the local
// services object, so it may only be called before this function returns; keeping the callback for
// later would need a copy of the table.
std::pair<int, JsonValue> cg_agent_run_request(std::string_view text, bool stream_ndjson,
                                               const std::string& interpreter) {
  const CgAgentServices services = cg_agent_default_services(interpreter);
  return cg_agent_run_document(text, stream_ndjson, cg_agent_normalize_request,
                               [&services](const JsonValue& request, CgRunClock::time_point start) {
                                 return cg_agent_execute(request, start, services);
                               });
}

}  // namespace kelm::cg
