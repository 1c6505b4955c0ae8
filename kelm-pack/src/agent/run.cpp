// The packing agent's run: check, plan, pack, write the coordinates, the
// MD-ready package and the pack manifest, and report every phase as an event.

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "kelm/pack/agent.hpp"
#include "kelm/pack/chemistry.hpp"
#include "kelm/pack/engine.hpp"
#include "kelm/pack/manifest.hpp"
#include "kelm/pack/planning.hpp"
#include "kelm/pack/registry.hpp"
#include "kelm/structure/dispatch.hpp"
#include "values.hpp"

namespace kelm::pack::agent {

using namespace kelm::common;
namespace fs = std::filesystem;

namespace {

// Carries one packing request from its text to files on disk and returns an exit code with a JSON
// envelope. The entry point checks the request, settles the run id and hands a RunContext to the
// executor, which plans, packs and writes in a fixed order, since later files record the paths and
// digests of earlier ones. A failing step returns its error at once, and the entry point alone
// turns the result into the closing event and envelope. Warnings gather in the plan's outcome
// along the way and reach both the manifest and the result.
constexpr std::string_view kFallbackRunId = "kelm-pack-run";

// Creates the folder that will hold `path`, with its missing ancestors.
[[nodiscard]] PackResult<void> ensure_parent_dir(const std::string& path) {
  // A bare file name such as "out.pdb" has an empty parent: there is nothing to create.
  fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  // The error_code overload reports failure without throwing, and a folder that already exists is
  // no error.
  fs::create_directories(parent, ec);
  if (ec) return pack_fail(pack_path_io_error(parent.string(), ec.message()));
  return {};
}

PackError missing_output_spec_error() { return PackError::invalid_config("missing output spec"); }

// Inventory entries: components, the solvent when it has waters, each ion
// species with a count.
std::uint64_t run_summary_component_count(const PackPlanOutcome& plan) {
  // Counts kinds, not molecules: two components, 5000 waters, 10 NA and 0 CL give 4.
  std::uint64_t n = plan.components.size();
  if (plan.water_count > 0) ++n;
  for (const auto& [species, count] : plan.ion_counts)
    if (count > 0) ++n;
  return n;
}

// CONECT records are written unless the request turns them off.
bool writes_conect(const PlanRequest& req) {
  // Absent, null and true mean on; another value means off.
  return !req.write_conect || req.write_conect->is_null() || *req.write_conect == JsonValue(true);
}

// Holds the request by reference, so the request must outlive the context.
struct RunContext {
  const PlanRequest& request;
  std::string run_id;
  std::chrono::steady_clock::time_point start;
  bool stream = false;

  // The start event reports 0 ms by definition, and only progress events carry a remaining-time
  // estimate, worked out from the elapsed time and pct.
  void emit(RunEventKind kind, std::string_view phase = {}, float pct = 0.0f,
            std::optional<std::string> artifact = std::nullopt) const {
    RunEvent e;
    e.kind = kind;
    e.run_id = run_id;
    e.phase = std::string(phase);
    e.progress_pct = pct;
    e.elapsed_ms = kind == RunEventKind::RunStarted ? 0 : pack_elapsed_ms(start);
    if (kind == RunEventKind::PhaseProgress) e.eta_ms = pack_eta_from_elapsed(e.elapsed_ms, pct);
    e.artifact = std::move(artifact);
    pack_run_event_write(e, stream);
  }
  // Opens a phase and reports its progress at once. The caller emits PhaseCompleted itself, so a
  // phase whose step fails is left without one and the run closes with RunFailed.
  void phase(std::string_view name, float pct,
             std::optional<std::string> artifact = std::nullopt) const {
    emit(RunEventKind::PhaseStarted, name);
    emit(RunEventKind::PhaseProgress, name, pct, std::move(artifact));
  }
};

// Steps up to the packing pass their errors through pack_input_read_error, because an io failure
// there means an input could not be read. Later errors concern output and keep their kind.
[[nodiscard]] PackResult<RunSuccessEnvelope> pack_agent_execute(const RunContext& ctx) {
  const PlanRequest& req = ctx.request;
  const JsonValue& ions = req.ions;
  const std::string& manifest_path = req.manifest_path;

  auto catalog = pack_load_chemistry_catalog(ions);
  if (!catalog) return pack_fail(pack_input_read_error(catalog.error()));

  ctx.phase("world_build", 10.0f);
  auto plan = pack_agent_plan(req, *catalog);
  if (!plan) return pack_fail(pack_input_read_error(plan.error()));
  // From here on the outcome, not the plan, collects warnings, so the writer's have to be added
  // before the package and manifest are built from it.
  PackPlanOutcome outcome = pack_plan_outcome(*plan);
  std::optional<std::string> built;
  if (outcome.built_solute) built = opt_text_of(member(&*outcome.built_solute, "path"));
  ctx.emit(RunEventKind::PhaseCompleted, "world_build", 0.0f, built);

  // Solvation has no work of its own here: the plan already holds the water count, and the events
  // only report the phase.
  if (req.box.solvent_mode == "explicit") {
    ctx.phase("solvation", 25.0f);
    ctx.emit(RunEventKind::PhaseCompleted, "solvation");
  }

  // The salt is resolved here only to decide whether an ionization phase is reported; the ion
  // counts come from the plan.
  auto salt = pack_resolve_salt(ions, *catalog);
  if (!salt) return pack_fail(pack_input_read_error(salt.error()));
  if (*salt || pack_neutralize_enabled(ions)) {
    ctx.phase("ionization", 40.0f);
    ctx.emit(RunEventKind::PhaseCompleted, "ionization");
  }

  ctx.phase("packing", 55.0f);
  const PackConfig& config = plan->pack_config;
  auto packed = pack_run(config, false);
  if (!packed) return pack_fail(pack_input_read_error(packed.error()));
  if (auto d = ensure_parent_dir(req.coordinates_path); !d) return std::unexpected(d.error());
  // The output spec is optional in the config and is dereferenced by the writer call below.
  if (!config.output) return pack_fail(missing_output_spec_error());
  kelm::structure::StructureWriteOptions write;
  write.add_box_sides = config.add_box_sides;
  write.box_sides_fix = config.add_box_sides_fix.value_or(0.0f);
  write.write_conect = writes_conect(req);
  write.hexadecimal_indices = false;
  // Later steps use the path and format that the writer returns, not those of the request.
  auto written = kelm::structure::structure_write_file(packed->structure, *config.output, write);
  if (!written) return pack_fail(PackError::from(written.error()));
  // What the writer changed (a LAMMPS file's virtual sites left out) goes
  // into the manifest and the result with the plan's warnings.
  for (const std::string& w : written->warnings)
    outcome.warnings.push_back(agent_warning_detail("W_OUTPUT_ATOMS_OMITTED", std::nullopt, w));
  if (written->names_cut)
    outcome.warnings.push_back(
        agent_warning_detail("W_OUTPUT_NAMES_CUT", std::nullopt, *written->names_cut));
  // The water's LAMMPS types reach the file only where every template has
  // types of the same styles; otherwise it is written by elements.
  if (pack_lammps_output_format(written->format) && !packed->structure.typed &&
      req.solvent_model_name &&
      std::any_of(config.structures.begin(), config.structures.end(),
                  [](const auto& s) { return pack_agent_water_template(s.path); }))
    outcome.warnings.push_back(agent_warning_detail(
        "W_LAMMPS_TYPES_LOST", std::nullopt,
        fmt::format("the lammps data file is written by elements, without the Coeffs, angles "
                    "and bond types of solvent.model '{}': that needs every other component and "
                    "ion to be a LAMMPS data template with Pair Coeffs of a Lennard-Jones 12-6 "
                    "style (lj/cut..., lj/charmm...) and harmonic Bond and Angle Coeffs",
                    *req.solvent_model_name)));
  ctx.emit(RunEventKind::PhaseProgress, "packing", 85.0f, written->path);
  ctx.emit(RunEventKind::PhaseCompleted, "packing", 0.0f, written->path);

  ctx.phase("manifest", 95.0f, manifest_path);
  const std::string& md_path = req.md_package_path;
  const JsonValue package =
      pack_md_ready_package(req, outcome, written->path, written->format, md_path);
  // The package must be on disk before its digest is taken, and the digest must be known before
  // the manifest that records it is assembled.
  if (auto w = pack_md_ready_package_write(md_path, package); !w) return std::unexpected(w.error());
  std::optional<std::string> md_digest;
  // A failed digest does not stop the run; the manifest is then assembled with none.
  if (auto d = file_sha256_digest(md_path)) md_digest = *d;
  // Counted from the packed structure, not from the file, so atoms the writer left out are
  // included.
  const std::uint64_t total_atoms = packed->structure.atoms.size();
  auto manifest =
      pack_manifest_assemble(ManifestInputs{req, *catalog, config, outcome, total_atoms,
                                            written->path, written->format, md_path, md_digest});
  if (!manifest) return std::unexpected(manifest.error());
  auto text = pack_manifest_to_json(*manifest);
  if (!text) return pack_fail(PackError::parse(text.error()));
  if (auto d = ensure_parent_dir(manifest_path); !d) return std::unexpected(d.error());
  if (auto w = pack_write_json_document(manifest_path, *text); !w)
    return std::unexpected(w.error());
  ctx.emit(RunEventKind::PhaseCompleted, "manifest", 0.0f, manifest_path);

  RunSuccessEnvelope out;
  out.run_id = ctx.run_id;
  out.output_dir = pack_output_dir(written->path, manifest_path);
  out.artifacts = ArtifactEnvelope{written->path, manifest_path, md_path};
  out.summary = RunSummary{run_summary_component_count(outcome), total_atoms, outcome.water_count,
                           outcome.ion_counts};
  out.manifest_path = manifest_path;
  out.warnings = outcome.warnings;
  return out;
}

}  // namespace

// Returns the exit code with the success or error envelope. Whichever way the run ends, one
// closing event with the same envelope's record is written first.
std::pair<std::int32_t, JsonValue> pack_agent_run_json(std::string_view text, bool stream) {
  // Taken before the check, so that elapsed times include parsing and validation.
  const auto start = std::chrono::steady_clock::now();
  auto checked = pack_agent_check_request(text);
  // A refused request gets no RunStarted event, only RunFailed under the fallback id, as no run id
  // has been settled yet.
  if (!checked) {
    RunEvent failed;
    failed.kind = RunEventKind::RunFailed;
    failed.run_id = std::string(kFallbackRunId);
    failed.elapsed_ms = pack_elapsed_ms(start);
    failed.final_envelope = error_envelope_record(checked.error());
    pack_run_event_write(failed, stream);
    return {checked.error().exit_code, error_envelope_value(checked.error())};
  }
  const PlanRequest request(*checked);
  std::string run_id;
  if (auto id = opt_text_of(&request.run_id)) {
    run_id = *id;
  } else {
    // Without a text run_id, the id is the first 12 characters of the request's digest.
    auto hash = pack_request_digest(*checked);
    run_id = (hash ? *hash : std::string(kFallbackRunId)).substr(0, 12);
  }
  RunContext ctx{request, run_id, start, stream};
  ctx.emit(RunEventKind::RunStarted);
  auto result = pack_agent_execute(ctx);

  RunEvent last;
  last.run_id = run_id;
  if (result) {
    last.kind = RunEventKind::RunCompleted;
    last.elapsed_ms = pack_elapsed_ms(start);
    last.final_envelope = success_envelope_record(*result);
    pack_run_event_write(last, stream);
    return {kExitOk, success_envelope_value(*result)};
  }
  // The error is wrapped with the run id once, so the event, the exit code and the returned value
  // agree.
  const RunErrorEnvelope failure = pack_run_error_envelope(run_id, result.error());
  last.kind = RunEventKind::RunFailed;
  last.elapsed_ms = pack_elapsed_ms(start);
  last.final_envelope = error_envelope_record(failure);
  pack_run_event_write(last, stream);
  return {failure.exit_code, error_envelope_value(failure)};
}

}  // namespace kelm::pack::agent
