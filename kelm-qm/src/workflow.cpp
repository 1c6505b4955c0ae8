// The RESP2 workflow: gas and solution ORCA jobs with Molden export, then a
// Multiwfn RESP2 fit on the two wavefunctions.

#include <cmath>

#include <fmt/format.h>

#include "adapter_util.hpp"

namespace kelm::qm {

using kelm::common::JsonArray;
using kelm::common::JsonObject;
using namespace detail;

namespace {

// Reported text only: it goes into the manifest and the outcome's properties, and nothing here
// evaluates it. The mixing happens in the fit job, which gets delta as a setting. With delta 0.5,
// an atom at 0.2 in gas and 0.4 in solvent comes out at 0.3.
constexpr const char* kFormula = "q_resp2 = (1 - delta) * q_gas_resp + delta * q_solvent_resp";

// The nested resp2.delta wins over a top-level delta, and 0.5 applies when neither gives a number.
// For example, resp2.delta 0.6 beside delta 0.4 yields 0.6.
double workflow_delta(const JsonValue& settings) {
  if (auto d = qm_get_number(member(settings, "resp2"), "delta")) return *d;
  if (auto d = qm_get_number(settings, "delta")) return *d;
  return 0.5;
}

// JSON has no NaN or infinity, so a non-finite value is stored as null to keep the documents that
// carry it valid.
JsonValue number(double v) { return std::isfinite(v) ? JsonValue(v) : JsonValue(); }

// Keeps the order of the list, so the manifest shows artifacts in the order their stage reported
// them.
JsonValue artifacts_value(const std::vector<QmArtifact>& list) {
  JsonArray a;
  for (const auto& x : list) a.push_back(qm_artifact_to_value(x));
  return JsonValue(std::move(a));
}

using detail::opt_string;

// Runs one ORCA job by building a fresh request from the workflow's and handing it to the ORCA
// dispatcher. Phase is "gas" or "solution" and serves both as the settings key and as the name of
// the subdirectory, so the two runs share this code and differ in their settings and output place.
QmRunOutcome phase_request(const JsonValue& request, const std::string& phase,
                           const std::string& wd) {
  const JsonValue& settings = settings_of(request);
  const JsonValue& engine = member(request, "engine");
  const JsonValue* phase_v = qm_get(settings, phase);
  // Works on a copy, because the next lines edit it. A phase that is missing or not an object
  // becomes an empty object, and the job then runs on the shared settings alone.
  JsonValue ps = phase_v && phase_v->is_object() ? *phase_v : JsonValue(JsonObject{});
  // The job name is fixed because phase_molden falls back to a file called job.molden.input.
  // Changing it here without changing that function would break the fallback.
  qm_set(ps, "basename", JsonValue("job"));
  qm_set(ps, "export_molden", JsonValue(true));
  // Workflow-level tool locations fill gaps only: a key the phase already has is left as the phase
  // gave it.
  for (const char* key : {"orca_2mkl_executable", "orca_directory"})
    if (const JsonValue* v = qm_get(settings, key); v && !qm_get(ps, key)) qm_set(ps, key, *v);
  // The request's engine is the workflow itself, so its executable is only the starting value. A
  // string in settings.orca_executable replaces it, and it applies to both phases alike.
  JsonValue exe = member(engine, "executable");
  if (auto e = qm_get_string(settings, "orca_executable")) exe = JsonValue(*e);
  const JsonValue& task = member(request, "task");
  // Method and basis are resolved separately: the phase's own string wins over the task's. A
  // solution phase that sets only basis therefore still takes its method from the task.
  JsonValue method = member(task, "method");
  if (auto m = qm_get_string(ps, "method")) method = JsonValue(*m);
  JsonValue basis = member(task, "basis");
  if (auto b = qm_get_string(ps, "basis")) basis = JsonValue(*b);
  // Each phase gets its own directory since both jobs are named "job". With work dir w, the
  // wavefunctions are looked for at w/gas/job.molden.input and w/solution/job.molden.input, and
  // neither job writes over the other's files.
  const std::string phase_dir = lossy_text(join_path(wd, phase));
  JsonValue runtime = member(request, "runtime");
  qm_set(runtime, "work_dir", JsonValue(phase_dir));
  JsonValue output = member(request, "output");
  qm_set(output, "out_dir", JsonValue(phase_dir));
  // Molecule, charge and multiplicity are passed on unchanged, so both phases start from the same
  // input structure. Settings are sorted by key after the edits above, so the order in which they
  // were added does not show.
  JsonValue sub(JsonObject{
      {"schema_version", member(request, "schema_version")},
      {"request_id", member(request, "request_id")},
      {"engine", JsonValue(JsonObject{{"name", "orca"},
                                      {"mode", "cli"},
                                      {"executable", exe},
                                      {"version_policy", member(engine, "version_policy")},
                                      {"settings", kelm::common::json_sorted(ps)}})},
      {"molecule", member(request, "molecule")},
      {"task", JsonValue(JsonObject{{"kind", "orca_molden_export"},
                                    {"method", method},
                                    {"basis", basis},
                                    {"charge_model", JsonValue()},
                                    {"properties", JsonValue(JsonArray{JsonValue("energy")})},
                                    {"convergence", member(task, "convergence")}})},
      {"runtime", runtime},
      {"output", output},
      {"validation", member(request, "validation")}});
  return qm_orca_task_dispatch(sub);
}

// Prefers the path the job itself reported, taking the first artifact of kind molden_input. Only
// when none is listed does it look on disk under the phase directory. An empty result means
// neither source gave a file, and the caller turns that into an error.
std::optional<std::string> phase_molden(const QmRunOutcome& o, const std::string& wd,
                                        const std::string& phase) {
  for (const auto& a : o.artifacts)
    if (a.kind == "molden_input") return a.path;
  std::string p = join_path(join_path(wd, phase), "job.molden.input");
  if (path_exists(p)) return lossy_text(p);
  return std::nullopt;
}

// Hands both wavefunctions to a Multiwfn resp_fit job. Their paths travel in the engine settings
// as gas_input_file and solvent_input_file, not as the molecule source, so the order of the two
// string arguments matters: swapping them would swap the roles delta weighs.
QmRunOutcome fit_request(const JsonValue& request, const std::string& wd, const std::string& gas,
                         const std::string& solution, double delta) {
  const JsonValue& settings = settings_of(request);
  JsonObject fs{
      {"delta", number(delta)}, {"gas_input_file", gas}, {"solvent_input_file", solution}};
  // Only these three workflow settings are forwarded to the fit. A new Multiwfn option given at
  // workflow level has no effect until its key is added here.
  for (const char* key : {"charge_projection", "lib_dir", "multiwfn_path"})
    if (const JsonValue* v = qm_get(settings, key)) fs.emplace_back(key, *v);
  const JsonValue& mol = member(request, "molecule");
  // The molecule path stays the request's own when it is a string. Otherwise the gas wavefunction
  // stands in, so the fit request has a source path in either case.
  JsonValue path = member(member(mol, "source"), "path");
  if (!qm_get_string(member(mol, "source"), "path")) path = JsonValue(gas);
  const std::string fit_dir = lossy_text(join_path(wd, "fit"));
  JsonValue runtime = member(request, "runtime");
  qm_set(runtime, "work_dir", JsonValue(fit_dir));
  JsonValue output = member(request, "output");
  qm_set(output, "out_dir", JsonValue(fit_dir));
  // The executable comes from settings.multiwfn_executable and is not taken from
  // engine.executable, which phase_request uses for ORCA. Validation depth is fixed at shallow
  // whatever the workflow request asked for, while both ORCA jobs inherit the request's validation
  // block.
  JsonValue sub(JsonObject{
      {"schema_version", JsonValue(kQmAgentVersion)},
      {"request_id", member(request, "request_id")},
      {"engine", JsonValue(JsonObject{
                     {"name", "multiwfn"},
                     {"mode", "cli"},
                     {"executable", opt_string(qm_get_string(settings, "multiwfn_executable"))},
                     {"version_policy", member(member(request, "engine"), "version_policy")},
                     {"settings", kelm::common::json_sorted(JsonValue(std::move(fs)))}})},
      {"molecule", JsonValue(JsonObject{
                       {"source", JsonValue(JsonObject{{"kind", "file"},
                                                       {"path", path},
                                                       {"format", "molden"},
                                                       {"topology", JsonValue()},
                                                       {"trajectory", JsonValue()},
                                                       {"selection", JsonValue()},
                                                       {"environment_selection", JsonValue()},
                                                       {"frames", JsonValue(JsonArray{})}})},
                       {"charge", member(mol, "charge")},
                       {"multiplicity", member(mol, "multiplicity")},
                       {"units", member(mol, "units")}})},
      {"task",
       JsonValue(JsonObject{{"kind", "resp_fit"},
                            {"method", "multiwfn"},
                            {"basis", JsonValue()},
                            {"charge_model", "resp2"},
                            {"properties", JsonValue(JsonArray{JsonValue("charges")})},
                            {"convergence", member(member(request, "task"), "convergence")}})},
      {"runtime", runtime},
      {"output", output},
      {"validation", JsonValue(JsonObject{{"depth", "shallow"}})}});
  return qm_run_multiwfn(sub);
}

// Takes the failed outcome by value and edits the copy, so the fields not touched here still
// describe the failing job. The lists passed in replace the outcome's own. They must already
// contain that stage's entries, which holds because the caller gathers before it checks the
// status.
QmRunOutcome stage_failed(const std::string& stage, QmRunOutcome o,
                          std::vector<QmArtifact> artifacts, std::vector<std::string> warnings) {
  o.status = "error";
  o.artifacts = std::move(artifacts);
  warnings.push_back(fmt::format("RESP2 workflow {} stage failed", stage));
  o.warnings = std::move(warnings);
  return o;
}

}  // namespace

// Runs gas, solution and fit one after the other and stops at the first that does not end with
// status ok. The order is fixed by the data: the fit needs both wavefunction paths. The manifest
// is written last, so its presence marks a run whose three stages all succeeded.
QmRunOutcome qm_run_resp2_workflow(const JsonValue& request) {
  // Checked before any directory is made or job started. A missing kind reads as an empty string
  // and is refused like a wrong one.
  if (qm_get_string(member(request, "task"), "kind").value_or("") != "resp2_workflow")
    return qm_error_outcome_coded("E_TASK_UNKNOWN",
                                  "workflow engine currently supports task.kind=resp2_workflow",
                                  kExitInvalidRequest);
  const JsonValue& settings = settings_of(request);
  // Leaving out either engine name selects the supported one. The comparison is exact, so "ORCA"
  // in capitals is refused.
  if (qm_get_string(settings, "qm_engine").value_or("orca") != "orca" ||
      qm_get_string(settings, "fit_engine").value_or("multiwfn") != "multiwfn")
    return qm_error_outcome_coded(
        "E_RESP2_WORKFLOW_ENGINE",
        "resp2_workflow currently supports qm_engine=orca and fit_engine=multiwfn",
        kExitInvalidRequest);
  const std::string wd = work_dir_of(request);
  if (auto d = make_dirs(wd); !d)
    return qm_error_outcome("failed to create RESP2 workflow work dir: " + d.error(),
                            kExitInvalidRequest);

  std::vector<QmArtifact> artifacts;
  std::vector<std::string> warnings;
  // Called before each status check, so the files and warnings of a failed stage still reach the
  // caller through stage_failed.
  auto gather = [&](const QmRunOutcome& o) {
    artifacts.insert(artifacts.end(), o.artifacts.begin(), o.artifacts.end());
    warnings.insert(warnings.end(), o.warnings.begin(), o.warnings.end());
  };
  auto gas = phase_request(request, "gas", wd);
  gather(gas);
  if (gas.status != "ok") return stage_failed("gas", gas, artifacts, warnings);
  auto solution = phase_request(request, "solution", wd);
  gather(solution);
  if (solution.status != "ok") return stage_failed("solution", solution, artifacts, warnings);
  // An ok status does not prove that a wavefunction was left behind, so both paths are looked up
  // before the fit starts. This is also the point from which the two optionals may be
  // dereferenced.
  auto gas_molden = phase_molden(gas, wd, "gas");
  if (!gas_molden)
    return qm_error_outcome_coded("E_ORCA_MOLDEN_MISSING",
                                  "RESP2 workflow gas ORCA job did not produce job.molden.input",
                                  kExitRuntime);
  auto solution_molden = phase_molden(solution, wd, "solution");
  if (!solution_molden)
    return qm_error_outcome_coded(
        "E_ORCA_MOLDEN_MISSING",
        "RESP2 workflow solution ORCA job did not produce job.molden.input", kExitRuntime);
  const double delta = workflow_delta(settings);
  auto fit = fit_request(request, wd, *gas_molden, *solution_molden, delta);
  gather(fit);
  if (fit.status != "ok") return stage_failed("fit", fit, artifacts, warnings);

  // Builds one stage's manifest entry. It lists that stage's own artifacts rather than the
  // gathered list, and sorts the keys, so appending after the caller's extra fields does not
  // affect the layout.
  auto stage = [&](const std::string& dir, JsonObject extra, const QmRunOutcome& o) {
    extra.emplace_back("artifacts", artifacts_value(o.artifacts));
    extra.emplace_back("work_dir", lossy_text(join_path(wd, dir)));
    return kelm::common::json_sorted(JsonValue(std::move(extra)));
  };
  // The status can be a literal because each failure has returned earlier.
  JsonValue manifest = kelm::common::json_sorted(JsonValue(JsonObject{
      {"schema_version", "kelm-qm.resp2-workflow-manifest.v1"},
      {"request_id", member(request, "request_id")},
      {"schema_contract", JsonValue(kQmAgentVersion)},
      {"status", "ok"},
      {"task", "resp2_workflow"},
      {"qm_engine", "orca"},
      {"fit_engine", "multiwfn"},
      {"delta", number(delta)},
      {"formula", kFormula},
      {"gas", stage("gas", {{"molden_input", *gas_molden}}, gas)},
      {"solution", stage("solution", {{"molden_input", *solution_molden}}, solution)},
      {"fit", stage("fit",
                    {{"charge_manifest",
                      lossy_text(join_path(join_path(wd, "fit"), "charge_manifest.json"))}},
                    fit)},
  }));
  const std::string manifest_path = join_path(wd, "workflow_manifest.json");
  // A manifest that cannot be written does not fail the run: the artifact is then left out of the
  // list and the charges are still returned.
  if (write_file(manifest_path, pretty(manifest)))
    artifacts.push_back(qm_new_artifact(manifest_path, "json", "workflow_manifest"));

  // The status is left at the type's default here, and the artifact list holds all three stages
  // plus the manifest when it was written.
  QmRunOutcome o;
  o.artifacts = std::move(artifacts);
  o.warnings = std::move(warnings);
  o.properties = JsonValue(JsonObject{
      {"resp2_workflow", JsonValue(JsonObject{{"delta", number(delta)},
                                              {"fit_engine", "multiwfn"},
                                              {"formula", kFormula},
                                              {"gas_molden_input", *gas_molden},
                                              {"qm_engine", "orca"},
                                              {"solution_molden_input", *solution_molden}})}});
  return o;
}

}  // namespace kelm::qm
