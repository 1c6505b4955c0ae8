// The Multiwfn adapter: menu scripts, the child run, cube and ESP manifests,
// fitted-charge manifests and the RESP2 mix of a gas and a solvent fit.

#include <cmath>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "adapter_util.hpp"
#include "kelm/qm/text.hpp"
#include "kelm/structure/text.hpp"
#include "sylo/core/unicode_text.hpp"

namespace kelm::qm {

using kelm::common::JsonArray;
using kelm::common::JsonObject;
using namespace detail;

namespace {

// Names the places in the order in which qm_resolve_multiwfn tries them, so the two have to change
// together.
constexpr const char* kMissingExe =
    "Multiwfn executable not found; set engine.executable, KELM_QM_MULTIWFN, MULTIWFN_PATH, or "
    "PATH";
// Text for the reports only. The arithmetic itself stands in run_resp2 and has to agree with it.
constexpr const char* kResp2Formula = "q_resp2 = (1 - delta) * q_gas_resp + delta * q_solvent_resp";
// One menu answer per line. The answers are matched to prompts by position alone, so a line added
// or dropped shifts all that follow.
constexpr const char* kRespScript = "7\n18\n1\ny\n0\n0\nq\n";

// A file that cannot be read and a file that is not wholly valid UTF-8 give the same empty result;
// a valid beginning is not enough.
std::optional<std::string> read_utf8(const std::string& path) {
  auto text = read_file(path);
  if (!text || kelm::structure::utf8_valid_prefix(*text) != text->size()) return std::nullopt;
  return std::move(*text);
}

// Changes ASCII letters only and leaves other bytes as they are, so the result does not depend on
// the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Ends the last menu answer with a line break so that it is a complete line. An empty script
// becomes a single newline.
std::string with_final_newline(std::string s) {
  if (s.empty() || s.back() != '\n') s += '\n';
  return s;
}

// The prefix must end in a newline, because the grid choice follows it directly. For "esp" at
// quality "3" the script reads 5, 12, 3, 2, 0, q, one answer to a line. A cube recipe carries no
// charge model.
MultiwfnRecipe cube(std::string name, std::string_view prefix, const std::string& grid,
                    std::string output) {
  return {"cube_" + std::move(name),
          std::string(prefix) + grid + "\n2\n0\nq\n",
          {std::move(output)},
          std::nullopt};
}

// The charge model is written as null when the recipe has none, so the key is present for cube
// recipes too.
JsonValue recipe_properties(const MultiwfnRecipe& r) {
  JsonArray outs;
  for (const auto& o : r.expected_outputs) outs.emplace_back(o);
  return JsonValue(
      JsonObject{{"multiwfn_recipe",
                  JsonValue(JsonObject{
                      {"charge_model", r.charge_model ? JsonValue(*r.charge_model) : JsonValue()},
                      {"expected_outputs", JsonValue(std::move(outs))},
                      {"name", r.name}})}});
}

// Lifts just the "errors" entry out of the built property and sets it on props, so the recipe or
// RESP2 summary already there is kept beside it. The keys are sorted afterwards because the new
// entry may fall out of order.
JsonValue with_error(JsonValue props, std::string code, std::string message) {
  auto e = qm_errors_property(std::move(code), std::move(message));
  qm_set(props, "errors", *e.find("errors"));
  return kelm::common::json_sorted(props);
}

// Drops the name of the setting that matched and keeps its value; solvent_input does the same for
// the other phase.
std::optional<std::string> gas_input(const JsonValue& s) {
  if (auto in = qm_multiwfn_resp2_input(s, true)) return in->second;
  return std::nullopt;
}
std::optional<std::string> solvent_input(const JsonValue& s) {
  if (auto in = qm_multiwfn_resp2_input(s, false)) return in->second;
  return std::nullopt;
}

// Records the outputs that exist and passes over absent ones without a word;
// qm_collect_missing_outputs is what reports those. The kind comes from the suffix in lower case:
// "density.cub" is a cube grid, "notes.txt" a plain multiwfn_output.
void output_artifacts(const std::string& wd, const std::vector<std::string>& names,
                      std::vector<QmArtifact>& out) {
  for (const auto& n : names) {
    std::string p = join_path(wd, n);
    if (!path_exists(p)) continue;
    if (n.size() >= 4 && n.ends_with(".cub"))
      out.push_back(qm_new_artifact(p, "cube", "cube_grid"));
    else if (n.size() >= 4 && n.ends_with(".chg"))
      out.push_back(qm_new_artifact(p, "text", "charge_table"));
    else
      out.push_back(qm_new_artifact(p, "text", "multiwfn_output"));
  }
}

// Looks at the last path part only. A name whose sole dot is the leading one has no extension, so
// ".cub" gives an empty string while "a.b.cub" gives "cub".
std::string extension(std::string_view name) {
  std::string n = file_name(name);
  auto dot = n.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return n.substr(dot + 1);
}

// The finished child: captures written and recorded.
void record_streams(const std::string& wd, const EngineRun& run,
                    std::vector<QmArtifact>& artifacts) {
  const std::string out = join_path(wd, "multiwfn.out"), err = join_path(wd, "multiwfn.err");
  (void)write_file(out, run.result.out);
  (void)write_file(err, run.result.err);
  // Standard output is listed even when empty, standard error only when it holds something.
  artifacts.push_back(qm_new_artifact(out, "text", "multiwfn_stdout"));
  if (file_size(err).value_or(0) > 0)
    artifacts.push_back(qm_new_artifact(err, "text", "multiwfn_stderr"));
}

// An empty string means that all charges are finite. The atom index in the text counts from zero,
// so a NaN in the second place is reported as atom 1.
std::string non_finite_message(const std::vector<double>& q, const std::string& source) {
  for (std::size_t i = 0; i < q.size(); ++i)
    if (!std::isfinite(q[i])) return fmt::format("non-finite charge at atom {} in {}", i, source);
  return {};
}

JsonValue numbers(const std::vector<double>& v) {
  JsonArray a;
  for (double d : v) a.emplace_back(d);
  return JsonValue(std::move(a));
}

double sum_of(const std::vector<double>& v) {
  // Negative zero is the neutral start for a floating-point sum: adding -0.0 to it keeps the sign,
  // where a start at +0.0 would turn the result into +0.0.
  double s = -0.0;
  for (double d : v) s += d;
  return s;
}

// An empty result covers both a manifest that cannot be rendered and a file that cannot be
// written. The callers then leave the artifact out and do not change the run's status for it.
std::optional<QmArtifact> write_charge_manifest(const std::string& wd, JsonValue manifest) {
  auto text = qm_write_charge_manifest_json(manifest);
  if (!text) return std::nullopt;
  std::string path = join_path(wd, "charge_manifest.json");
  if (!write_file(path, *text)) return std::nullopt;
  return qm_new_artifact(path, "json", "charge_manifest");
}

// The total is summed here from the charges as passed, so the callers run the projection first and
// the total agrees with the listed charges. Labels and projection are left out altogether when
// there are none, rather than written as null.
JsonValue charge_manifest(std::string model, const std::vector<double>& q,
                          const std::vector<std::string>& labels,
                          const std::optional<JsonValue>& projection, JsonValue provenance) {
  JsonObject m{{"schema_version", JsonValue(kQmChargeManifestVersion)},
               {"model", std::move(model)},
               {"charge_unit", "elementary_charge"},
               {"total_charge_e", JsonValue(sum_of(q))},
               {"atom_charges_e", numbers(q)}};
  if (!labels.empty()) {
    JsonArray l;
    for (const auto& s : labels) l.emplace_back(s);
    m.emplace_back("atom_labels", JsonValue(std::move(l)));
  }
  if (projection) m.emplace_back("projection", *projection);
  m.emplace_back("provenance", std::move(provenance));
  return JsonValue(std::move(m));
}

// The manifest of a fitted charge table; an error text when a charge is not
// finite (nothing is written then).
[[nodiscard]] std::expected<std::optional<QmArtifact>, std::string> fitted_charge_manifest(
    const JsonValue& settings, const std::string& wd, const MultiwfnRecipe& r,
    std::vector<std::string>& warnings) {
  // Three results are possible: an artifact, an empty optional when there is no usable table, and
  // an error text. Only the last makes run_single fail at this step; a recipe without a charge
  // table, such as a cube, takes the second.
  std::string table;
  for (const auto& n : r.expected_outputs)
    if (extension(n) == "chg" && path_exists(join_path(wd, n))) {
      table = join_path(wd, n);
      // The first existing .chg file in the order of expected_outputs is used; later ones do not
      // enter the manifest.
      break;
    }
  if (table.empty()) return std::nullopt;
  auto text = read_utf8(table);
  if (!text) return std::nullopt;
  auto q = qm_collect_trailing_numbers(*text);
  if (q.empty()) return std::nullopt;
  // Checked before the projection, so the projection and the total work on finite numbers only.
  if (auto bad = non_finite_message(q, lossy_text(table)); !bad.empty())
    return std::unexpected(bad);
  auto labels = qm_collect_leading_tokens(*text);
  auto projection = qm_apply_charge_projection(settings, q, &warnings);
  JsonValue prov(
      JsonObject{{"recipe", r.name}, {"source", lossy_text(table)}, {"tool", "Multiwfn"}});
  return write_charge_manifest(
      wd, charge_manifest(r.charge_model.value_or(r.name), q, labels, projection, prov));
}

// Called twice for a single run, once for each kind of manifest. The "cube_ESP" recipe can yield
// both files, other recipes with a .cub output only the cube manifest.
std::optional<QmArtifact> grid_manifest(const std::string& wd, const MultiwfnRecipe& r, bool esp) {
  if (esp && r.name != "cube_ESP") return std::nullopt;
  std::string grid;
  for (const auto& n : r.expected_outputs)
    if (extension(n) == "cub" && path_exists(join_path(wd, n))) {
      grid = join_path(wd, n);
      break;
    }
  if (grid.empty()) return std::nullopt;
  // A header that cannot be counted does not stop the manifest; point_count becomes null.
  auto count = qm_cube_point_count(grid);
  JsonValue prov(JsonObject{{"recipe", r.name}, {"tool", "Multiwfn"}});
  JsonValue doc;
  if (esp)
    doc = JsonValue(JsonObject{{"schema_version", "kelm-qm.esp-manifest.v1"},
                               {"grid_path", lossy_text(grid)},
                               {"grid_format", "cube"},
                               {"potential_unit", "atomic_unit"},
                               {"coordinate_unit", "bohr"},
                               {"point_count", count ? JsonValue(*count) : JsonValue()},
                               {"provenance", prov}});
  else
    doc = JsonValue(JsonObject{{"schema_version", "kelm-qm.cube-manifest.v1"},
                               {"property", r.name},
                               {"grid_path", lossy_text(grid)},
                               {"grid_format", "cube"},
                               {"coordinate_unit", "bohr"},
                               {"point_count", count ? JsonValue(*count) : JsonValue()},
                               {"provenance", prov}});
  auto text = kelm::common::json_record_write_pretty(esp ? kEspManifest : kCubeManifest, doc);
  if (!text) return std::nullopt;
  std::string path = join_path(wd, esp ? "esp_manifest.json" : "cube_manifest.json");
  if (!write_file(path, *text)) return std::nullopt;
  return qm_new_artifact(path, "json", esp ? "esp_manifest" : "cube_manifest");
}

// Shared by the success and failure paths, so it has to cope with incomplete settings: an absent
// input becomes null. So does a delta that is not finite, since JSON has no number for it.
JsonValue resp2_summary(const JsonValue& settings, double delta) {
  auto g = gas_input(settings), s = solvent_input(settings);
  return JsonValue(JsonObject{
      {"resp2",
       JsonValue(JsonObject{{"charge_model", "resp2"},
                            {"component_recipe", "resp_standard_two_stage"},
                            {"delta", std::isfinite(delta) ? JsonValue(delta) : JsonValue()},
                            {"formula", kResp2Formula},
                            {"gas_input_file", g ? JsonValue(*g) : JsonValue()},
                            {"solvent_input_file", s ? JsonValue(*s) : JsonValue()}})}});
}

// Separates two kinds of failure. With finished_failure set, the directory, the script or the
// launch failed and run_resp2 returns the outcome unchanged. Without it the child did run, and a
// bad status is wrapped by component_failure.
struct ComponentRun {
  QmRunOutcome outcome;
  bool finished_failure = false;  // returned as it stands
};

ComponentRun run_component(const JsonValue& settings, const std::string& exe,
                           const std::string& base_wd, const std::string& c,
                           const std::string& input) {
  // Each component gets its own subdirectory because both may produce the same file name: inputs
  // gas_in/water.fchk and solv_in/water.fchk both lead to water.chg.
  const std::string wd = join_path(base_wd, c);
  if (auto d = make_dirs(wd); !d)
    return {qm_error_outcome("failed to create RESP2 " + c + " work dir: " + d.error(),
                             kExitInvalidRequest),
            true};
  MultiwfnRecipe r = qm_multiwfn_resp_two_stage(input);
  const std::string script = join_path(wd, "multiwfn_input.txt");
  if (auto w = write_file(script, r.script); !w)
    return {qm_error_outcome("failed to write RESP2 " + c + " Multiwfn script: " + w.error(),
                             kExitInvalidRequest),
            true};
  QmRunOutcome o;
  o.artifacts.push_back(qm_new_artifact(script, "text", "multiwfn_script"));
  o.command = std::vector<std::string>{exe, input};
  o.properties = recipe_properties(r);
  // The child runs inside wd, so the input has to be a path that still resolves from there.
  auto run =
      run_engine("Multiwfn", {exe, input}, wd, r.script, qm_multiwfn_environment(settings, exe));
  if (!run) {
    std::string m = "failed to execute RESP2 " + c + " Multiwfn: " + run.error();
    o.status = "error";
    o.exit_code = kExitRuntime;
    o.warnings = {m};
    o.properties = with_error(o.properties, "E_MULTIWFN_PROCESS", m);
    return {std::move(o), true};
  }
  // Captures and outputs are recorded before the run is judged, so a failed component still brings
  // its files along.
  record_streams(wd, *run, o.artifacts);
  output_artifacts(wd, r.expected_outputs, o.artifacts);
  if (run->stop_warning) o.warnings.push_back(*run->stop_warning);
  // Missing outputs are looked at first since they give a warning that names the files. A child
  // that ended badly but left all its outputs is caught by the second branch.
  auto missing = qm_collect_missing_outputs(wd, r.expected_outputs);
  if (!missing.empty()) {
    o.warnings.push_back(fmt::format("RESP2 {} expected output artifacts are missing: {}", c,
                                     fmt::join(missing, ", ")));
    o.status = "error";
    o.exit_code = kExitRuntime;
  } else if (!run->ok()) {
    o.status = "error";
    o.exit_code = kExitRuntime;
  }
  // The status is not set on success, so the caller's test for "ok" rests on the default of
  // QmRunOutcome.
  return {std::move(o), false};
}

// The artifacts and warnings passed in are those gathered so far, so a solvent failure still lists
// the files of the finished gas run. The component_error entry holds the failed component's own
// warnings, exit code and status, while the outer exit code is kExitRuntime.
QmRunOutcome component_failure(const JsonValue& settings, const QmRunOutcome& failed,
                               std::vector<QmArtifact> artifacts,
                               std::vector<std::string> warnings) {
  JsonValue props = resp2_summary(settings, qm_multiwfn_resp2_delta(settings));
  JsonArray w;
  for (const auto& s : failed.warnings) w.emplace_back(s);
  qm_set(props, "component_error",
         JsonValue(JsonObject{{"exit_code", JsonValue(static_cast<std::int64_t>(failed.exit_code))},
                              {"status", failed.status},
                              {"warnings", JsonValue(std::move(w))}}));
  QmRunOutcome o;
  o.status = "error";
  o.exit_code = kExitRuntime;
  o.artifacts = std::move(artifacts);
  o.warnings = std::move(warnings);
  o.command = failed.command;
  o.properties = kelm::common::json_sorted(props);
  return o;
}

QmRunOutcome run_resp2(const JsonValue& request, const std::string& wd) {
  const JsonValue& settings = settings_of(request);
  auto g = gas_input(settings), s = solvent_input(settings);
  // Inputs are checked before the executable is looked up, so a faulty request is reported as
  // invalid even on a machine without Multiwfn.
  if (!g || !s)
    return qm_error_outcome_coded("E_RESP2_INPUT_MISSING", std::string(kQmResp2InputMissing),
                                  kExitInvalidRequest);
  if (!path_exists(*g))
    return qm_error_outcome_coded("E_RESP2_INPUT_MISSING", "RESP2 gas input file not found: " + *g,
                                  kExitInvalidRequest);
  if (!path_exists(*s))
    return qm_error_outcome_coded("E_RESP2_INPUT_MISSING",
                                  "RESP2 solvent input file not found: " + *s, kExitInvalidRequest);
  auto exe = qm_resolve_multiwfn(request);
  if (!exe) {
    QmRunOutcome o = qm_error_outcome(kMissingExe, kExitRuntime);
    o.properties = with_error(resp2_summary(settings, qm_multiwfn_resp2_delta(settings)),
                              "E_MULTIWFN_EXECUTABLE_MISSING", kMissingExe);
    return o;
  }
  // The components run in their own directories: hand them inputs that
  // still name the same files there.
  const std::string gas_abs = absolute_path(*g), solv_abs = absolute_path(*s);
  std::vector<QmArtifact> artifacts;
  std::vector<std::string> warnings;
  auto gas = run_component(settings, *exe, wd, "gas", gas_abs);
  // The solvent run starts only after a good gas run; either kind of gas failure returns first.
  if (gas.finished_failure) return gas.outcome;
  artifacts = gas.outcome.artifacts;
  warnings = gas.outcome.warnings;
  if (gas.outcome.status != "ok")
    return component_failure(settings, gas.outcome, artifacts, warnings);
  auto solv = run_component(settings, *exe, wd, "solvent", solv_abs);
  if (solv.finished_failure) return solv.outcome;
  // Appended before the status is tested, so that a solvent failure reports both components.
  artifacts.insert(artifacts.end(), solv.outcome.artifacts.begin(), solv.outcome.artifacts.end());
  warnings.insert(warnings.end(), solv.outcome.warnings.begin(), solv.outcome.warnings.end());
  if (solv.outcome.status != "ok")
    return component_failure(settings, solv.outcome, artifacts, warnings);

  // The table name is derived from the last path part alone. The path as given here and the
  // absolute one handed to run_component thus lead to the same name, as long as both end in the
  // same file name.
  const std::string gas_table = join_path(join_path(wd, "gas"), qm_multiwfn_charge_table_name(*g));
  const std::string solv_table =
      join_path(join_path(wd, "solvent"), qm_multiwfn_charge_table_name(*s));
  auto gas_rows = qm_read_charge_table(gas_table);
  if (!gas_rows)
    return qm_error_outcome_coded("E_RESP2_CHARGE_PARSE", "failed to parse RESP2 gas charge table",
                                  kExitRuntime);
  auto solv_rows = qm_read_charge_table(solv_table);
  if (!solv_rows)
    return qm_error_outcome_coded("E_RESP2_CHARGE_PARSE",
                                  "failed to parse RESP2 solvent charge table", kExitRuntime);
  // Rows are paired by position in the mix below, so the counts must agree before the second table
  // is indexed with the first one's range.
  if (gas_rows->size() != solv_rows->size())
    return qm_error_outcome_coded("E_RESP2_ATOM_COUNT_MISMATCH",
                                  fmt::format("RESP2 gas/solvent atom count mismatch: {} vs {}",
                                              gas_rows->size(), solv_rows->size()),
                                  kExitRuntime);
  // Both tables are tested before mixing, so the message can name the table at fault. After the
  // mix a bad value could no longer be traced to one of them.
  for (const auto* t : {&*gas_rows, &*solv_rows}) {
    std::vector<double> q;
    for (const auto& r : *t) q.push_back(r.charge);
    if (auto bad = non_finite_message(q, lossy_text(t == &*gas_rows ? gas_table : solv_table));
        !bad.empty())
      return qm_error_outcome(bad, kExitRuntime);
  }
  const double delta = qm_multiwfn_resp2_delta(settings);
  std::vector<ChargeTableRow> mixed;
  for (std::size_t i = 0; i < gas_rows->size(); ++i) {
    // Element and coordinates are taken from the gas row; only the charge is replaced.
    ChargeTableRow r = (*gas_rows)[i];
    // With delta 0.25, a gas charge of -0.8 and a solvent charge of -1.0 this gives -0.25 - 0.6 =
    // -0.85.
    r.charge = ((*solv_rows)[i].charge * delta) + ((1.0 - delta) * (*gas_rows)[i].charge);
    mixed.push_back(std::move(r));
  }
  std::vector<double> q;
  std::vector<std::string> labels;
  for (const auto& r : mixed) {
    q.push_back(r.charge);
    labels.push_back(r.element);
  }
  const std::string chg = join_path(wd, "RESP2.chg");
  // The inputs are finite by now, but a delta that is not finite, or an overflow, can still spoil
  // the mix. Testing before the write keeps such a table off the disk.
  if (auto bad = non_finite_message(q, lossy_text(chg)); !bad.empty())
    return qm_error_outcome(bad, kExitRuntime);
  if (auto w = write_file(chg, qm_charge_table_text(mixed)); !w)
    return qm_error_outcome_coded("E_RESP2_WRITE",
                                  "failed to write RESP2 charge table: " + w.error(), kExitRuntime);
  artifacts.push_back(qm_new_artifact(chg, "text", "charge_table"));
  // Runs after RESP2.chg is written from the mixed rows, so the table holds the plain mix while
  // the manifest takes q as it stands after this call.
  auto projection = qm_apply_charge_projection(settings, q, &warnings);
  JsonValue prov(JsonObject{{"delta", std::isfinite(delta) ? JsonValue(delta) : JsonValue()},
                            {"formula", kResp2Formula},
                            {"gas_charge_table", lossy_text(gas_table)},
                            {"gas_input_file", *g},
                            {"recipe", "resp2_gas_solvent_mixing"},
                            {"solvent_charge_table", lossy_text(solv_table)},
                            {"solvent_input_file", *s},
                            {"tool", "Multiwfn"}});
  if (auto a = write_charge_manifest(wd, charge_manifest("resp2", q, labels, projection, prov)))
    artifacts.push_back(*a);
  QmRunOutcome o;
  // A record of the whole mix rather than a command that was run: two separate runs each took one
  // of the inputs, and delta was applied here.
  o.command = std::vector<std::string>{*exe, gas_abs, solv_abs, "delta=" + qm_plain_decimal(delta)};
  o.artifacts = std::move(artifacts);
  o.warnings = std::move(warnings);
  o.properties = resp2_summary(settings, delta);
  return o;
}

QmRunOutcome run_single(const JsonValue& request, const std::string& wd) {
  const JsonValue& settings = settings_of(request);
  // An explicit input_file wins over the path of the request's molecule.
  auto input = qm_get_string(settings, "input_file");
  if (!input)
    input = qm_get_string(detail::member(detail::member(request, "molecule"), "source"), "path");
  if (!input)
    return qm_error_outcome_coded("E_MULTIWFN_INPUT_MISSING", std::string(kQmMultiwfnInputMissing),
                                  kExitInvalidRequest);
  if (!path_exists(*input))
    return qm_error_outcome_coded("E_MULTIWFN_INPUT_MISSING",
                                  "Multiwfn input file not found: " + *input, kExitInvalidRequest);
  auto recipe = qm_multiwfn_menu_script(request, *input);
  if (!recipe) return qm_error_outcome(recipe.error(), kExitInvalidRequest);
  // Written before the executable is resolved, so the script is on disk and listed as an artifact
  // even when Multiwfn cannot be found.
  const std::string script = join_path(wd, "multiwfn_input.txt");
  if (auto w = write_file(script, recipe->script); !w)
    return qm_error_outcome("failed to write Multiwfn script: " + w.error(), kExitInvalidRequest);
  QmRunOutcome o;
  o.artifacts.push_back(qm_new_artifact(script, "text", "multiwfn_script"));
  auto exe = qm_resolve_multiwfn(request);
  if (!exe) {
    o.status = "error";
    o.exit_code = kExitRuntime;
    o.warnings = {kMissingExe};
    // The recipe is reported along with the error, so the caller still sees which script and
    // outputs were planned.
    o.properties =
        with_error(recipe_properties(*recipe), "E_MULTIWFN_EXECUTABLE_MISSING", kMissingExe);
    return o;
  }
  // The child runs in the work directory: name the input as it stands here.
  const std::string in = absolute_path(*input);
  o.command = std::vector<std::string>{*exe, in};
  auto run = run_engine("Multiwfn", {*exe, in}, wd, recipe->script,
                        qm_multiwfn_environment(settings, *exe));
  if (!run) {
    std::string m = "failed to execute Multiwfn: " + run.error();
    o.status = "error";
    o.exit_code = kExitRuntime;
    o.warnings = {m};
    o.properties = with_error(recipe_properties(*recipe), "E_MULTIWFN_PROCESS", m);
    return o;
  }
  record_streams(wd, *run, o.artifacts);
  output_artifacts(wd, recipe->expected_outputs, o.artifacts);
  if (run->stop_warning) o.warnings.push_back(*run->stop_warning);
  // A charge that is not finite ends the run here, before the grid manifests and the
  // missing-output check. The captures and outputs recorded above stay in the outcome.
  auto charges = fitted_charge_manifest(settings, wd, *recipe, o.warnings);
  if (!charges) {
    o.status = "error";
    o.exit_code = kExitRuntime;
    o.warnings.push_back(charges.error());
    o.properties = recipe_properties(*recipe);
    return o;
  }
  // The outer expected is known to hold a value here; the inner optional is empty when the recipe
  // gave no charge table.
  if (*charges) o.artifacts.push_back(**charges);
  if (auto a = grid_manifest(wd, *recipe, false)) o.artifacts.push_back(*a);
  if (auto a = grid_manifest(wd, *recipe, true)) o.artifacts.push_back(*a);
  // Checked after the manifests, so whatever the run did produce is described even when something
  // else is missing.
  auto missing = qm_collect_missing_outputs(wd, recipe->expected_outputs);
  if (!missing.empty()) {
    o.warnings.push_back(
        fmt::format("Multiwfn completed but expected output artifacts are missing: {}",
                    fmt::join(missing, ", ")));
    o.status = "error";
    o.exit_code = kExitRuntime;
  } else if (!run->ok()) {
    o.status = "error";
    o.exit_code = kExitRuntime;
  }
  o.properties = recipe_properties(*recipe);
  return o;
}

}  // namespace

// Returns the name of the matching setting together with its value. The lists are in order of
// preference: when both gas_file and gas_input_file are set, gas_input_file is used.
std::optional<std::pair<std::string, std::string>> qm_multiwfn_resp2_input(
    const JsonValue& settings, bool gas) {
  static const char* const kGas[] = {"gas_input_file", "gas_file", "gas"};
  static const char* const kSolvent[] = {"solvent_input_file", "solv_input_file", "solvent_file",
                                         "solv"};
  // The arrays have three and four entries and thus different types; the spans give both arms of
  // the conditional one type.
  for (const char* k : gas ? std::span<const char* const>(kGas) : std::span<const char* const>(kSolvent))
    if (auto s = qm_get_string(settings, k)) return std::pair<std::string, std::string>(k, *s);
  return std::nullopt;
}

// The kind must match exactly, while the charge model is taken in any letter case. The kind
// "population" with the model "resp2" is no RESP2 task; it goes to run_single, where the menu
// script refuses the model.
bool qm_multiwfn_resp2_task(const JsonValue& task) {
  const std::string kind = qm_get_string(task, "kind").value_or("");
  const bool resp_kind = kind == "resp_fit" || kind == "resp_prepare" || kind == "resp_postprocess";
  return resp_kind && lower(qm_get_string(task, "charge_model").value_or("")) == "resp2";
}

// Anything but the three listed words, an absent setting included, gives "2".
std::string qm_multiwfn_grid_quality(const JsonValue& settings) {
  auto g = qm_get_string(settings, "grid_quality");
  if (g == "low") return "1";
  if (g == "high") return "3";
  if (g == "ultra") return "4";
  return "2";
}

// The result serves as an expected output and is looked up in the work directory, so it has to
// equal the name under which the program saves its table.
std::string qm_multiwfn_charge_table_name(const std::string& input) {
  std::string name = file_name(input);
  std::string stem;
  // A name with bytes that are not valid text, or no name at all, gets the fixed stem, so the
  // table is "charges.chg".
  if (name.empty() || lossy_text(name) != name) {
    stem = "charges";
  } else if (name.size() > 12 && name.ends_with(".molden.input")) {
    // The double suffix goes as a whole: "water.molden.input" gives "water.chg". The general rule
    // below removes the last part only, so it would leave "water.molden.chg", while "a.b.fchk"
    // rightly gives "a.b.chg".
    stem = name.substr(0, name.size() - 13);
  } else if (name.ends_with(".molden")) {
    stem = name.substr(0, name.size() - 7);
  } else {
    auto dot = name.rfind('.');
    stem = dot == std::string::npos ? name : name.substr(0, dot);
  }
  return stem + ".chg";
}

// The script is the same for every input; the input only decides the name of the expected table.
MultiwfnRecipe qm_multiwfn_resp_two_stage(const std::string& input) {
  return {"resp_standard_two_stage", kRespScript, {qm_multiwfn_charge_table_name(input)}, "resp"};
}

std::expected<MultiwfnRecipe, std::string> qm_multiwfn_menu_script(const JsonValue& request,
                                                                   const std::string& input) {
  const JsonValue& settings = settings_of(request);
  const JsonValue& task = member(request, "task");
  // Expected outputs of a custom script come from the settings alone. If they are absent or not an
  // array the list is empty, and then no output is recorded, described or reported missing.
  auto custom = [&](std::string name, std::string script) {
    std::vector<std::string> outs;
    if (const JsonValue* e = qm_get(settings, "expected_outputs"); e && e->is_array())
      outs = json_array_collect_strings(std::get<JsonArray>(e->storage()));
    return MultiwfnRecipe{std::move(name), with_final_newline(std::move(script)), std::move(outs),
                          qm_get_string(task, "charge_model")};
  };
  // Custom scripts are looked at before the task kind, so they override the built-in recipe of any
  // kind. Inline text wins over a script file.
  if (auto s = qm_get_string(settings, "menu_script")) return custom("custom_menu_script", *s);
  if (auto f = qm_get_string(settings, "menu_script_file")) {
    auto text = read_file(*f);
    if (!text)
      return std::unexpected(
          fmt::format("failed to read Multiwfn menu_script_file '{}': {}", *f, text.error()));
    return custom("custom_menu_script_file", *text);
  }
  const std::string kind = qm_get_string(task, "kind").value_or("");
  const std::string g = qm_multiwfn_grid_quality(settings);
  if (kind == "esp") return cube("ESP", "5\n12\n", g, "totesp.cub");
  if (kind == "electron_density_cube") return cube("electron_density", "5\n1\n", g, "density.cub");
  if (kind == "elf_cube") return cube("ELF", "5\n9\n", g, "ELF.cub");
  if (kind == "lol_cube") return cube("LOL", "5\n10\n", g, "LOL.cub");
  if (kind == "laplacian_cube") return cube("laplacian", "5\n3\n", g, "laplacian.cub");
  if (kind == "orbital_cube") {
    // "orbital" is preferred, and "orbital_number" is read only when it gives no integer.
    auto n = qm_get_i64(settings, "orbital");
    if (!n) n = qm_get_i64(settings, "orbital_number");
    if (!n)
      return std::unexpected(std::string(
          "orbital_cube requires engine.settings.orbital or engine.settings.orbital_number"));
    if (*n < 1) return std::unexpected(std::string("orbital_cube orbital number must be positive"));
    // Orbital 5 at the default grid gives the recipe "cube_orbital_5" and the answers 5, 4, 5, 2,
    // 2, 0, q. The output is MOvalue.cub whatever the orbital, so the number survives in the
    // recipe name and script only.
    return cube(fmt::format("orbital_{}", *n), fmt::format("5\n4\n{}\n", *n), g, "MOvalue.cub");
  }
  if (kind == "resp_fit" || kind == "resp_prepare" || kind == "resp_postprocess")
    return qm_multiwfn_resp_two_stage(input);
  if (kind == "population") {
    // The model is matched in any letter case, and a population task without one is taken as
    // Hirshfeld.
    std::string model = lower(qm_get_string(task, "charge_model").value_or("hirshfeld"));
    if (model == "hirshfeld")
      return MultiwfnRecipe{"population_hirshfeld",
                            "7\n1\n1\ny\n0\nq\n",
                            {qm_multiwfn_charge_table_name(input)},
                            "hirshfeld"};
    if (model == "resp") return qm_multiwfn_resp_two_stage(input);
    return std::unexpected(
        fmt::format("Multiwfn population charge model '{}' is not verified for this adapter; "
                    "supported verified models are resp and hirshfeld",
                    model));
  }
  // Reached only when neither custom script setting was given, since both return earlier.
  if (kind == "generic_run")
    return std::unexpected(
        std::string("Multiwfn generic_run requires engine.settings.menu_script or "
                    "engine.settings.menu_script_file"));
  return std::unexpected(fmt::format("Multiwfn adapter does not support task kind '{}'", kind));
}

// The first of the request, KELM_QM_MULTIWFN and MULTIWFN_PATH that is set decides, and PATH is
// then not searched, even if the value names no existing file.
std::optional<std::string> qm_resolve_multiwfn(const JsonValue& request) {
  std::optional<std::string> v = qm_get_string(member(request, "engine"), "executable");
  if (!v) v = env_text("KELM_QM_MULTIWFN");
  if (!v) v = env_text("MULTIWFN_PATH");
  // A directory is taken as the install folder: /opt/mwfn becomes /opt/mwfn/Multiwfn.
  if (v) return is_directory(*v) ? lossy_text(join_path(*v, "Multiwfn")) : *v;
  for (const char* name : {"Multiwfn", "Multiwfn_noGUI", "multiwfn"})
    if (auto p = qm_find_in_path(name)) return p;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> qm_multiwfn_environment(
    const JsonValue& settings, const std::string& executable) {
  std::vector<std::pair<std::string, std::string>> out;
  std::optional<std::string> lib = qm_get_string(settings, "lib_dir");
  if (!lib) lib = env_text("KELM_QM_MULTIWFN_LIB_DIR");
  if (lib) {
    const char* inherited = std::getenv("LD_LIBRARY_PATH");
    // The chosen directory goes in front of the inherited list, so the loader searches it first
    // while the other entries stay in reach.
    out.emplace_back("LD_LIBRARY_PATH", inherited ? *lib + ":" + inherited : *lib);
  }
  std::optional<std::string> mp = qm_get_string(settings, "multiwfn_path");
  // Without a setting the folder of the executable is used, or an empty string when the
  // executable's path has no parent.
  if (!mp) mp = qm_path_parent(executable).value_or("");
  out.emplace_back("Multiwfnpath", *mp);
  // Added only when the parent process has no value of its own, so a user's choice stands.
  if (!std::getenv("OMP_STACKSIZE")) out.emplace_back("OMP_STACKSIZE", "2G");
  return out;
}

// The solvent share of the mix: 0 leaves the gas charges, 1 the solvent charges, and the default
// weighs both equally.
double qm_multiwfn_resp2_delta(const JsonValue& settings) {
  return qm_get_number(settings, "delta").value_or(0.5);
}

// A table without a single usable row counts as unreadable, so a returned list is never empty and
// run_resp2 treats both cases as a parse error.
std::optional<std::vector<ChargeTableRow>> qm_read_charge_table(const std::string& path) {
  auto text = read_utf8(path);
  if (!text) return std::nullopt;
  std::vector<ChargeTableRow> rows;
  for (const auto& r : qm_collect_charge_table_rows(*text))
    rows.push_back({r.element, r.x, r.y, r.z, r.charge});
  if (rows.empty()) return std::nullopt;
  return rows;
}

std::string qm_charge_table_text(const std::vector<ChargeTableRow>& rows) {
  std::string out;
  // The widths are minimums with a space between the fields, so a wide number breaks the alignment
  // but does not run into its neighbour. Charges keep ten decimals, coordinates six: -0.85 is
  // written as -0.8500000000.
  for (const auto& r : rows)
    out += fmt::format("{:<2} {:12.6f} {:12.6f} {:12.6f} {:16.10f}\n", r.element, r.x, r.y, r.z,
                       r.charge);
  return out;
}

// Multiplies the first number on each of the fourth to sixth lines, where a cube file states the
// points along each axis. Axes of 80, 80 and 60 give 384000. Any malformed or overflowing value
// gives an empty result, not a partial product.
std::optional<std::uint64_t> qm_cube_point_count(const std::string& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  auto lines = qm_split_lines(*text);
  if (lines.size() < 6) return std::nullopt;
  std::uint64_t product = 1;
  for (std::size_t i = 3; i < 6; ++i) {
    std::vector<std::string_view> t;
    sylo::core::for_each_unicode_word(lines[i], [&](std::string_view w) { t.push_back(w); });
    if (t.empty()) return std::nullopt;
    std::string_view tok = t.front();
    bool neg = false;
    if (!tok.empty() && (tok.front() == '+' || tok.front() == '-')) {
      // The sign only selects the limit below; the magnitude is what counts, so -80 contributes
      // 80.
      neg = tok.front() == '-';
      tok.remove_prefix(1);
    }
    if (tok.empty()) return std::nullopt;
    // Magnitudes up to 2^63 (|INT64_MIN| included), checked.
    std::uint64_t v = 0;
    for (char c : tok) {
      if (c < '0' || c > '9') return std::nullopt;
      unsigned d = static_cast<unsigned>(c - '0');
      // Tested before the multiplication, because unsigned arithmetic would wrap silently: v * 10
      // + d fits exactly when v is at most (UINT64_MAX - d) / 10.
      if (v > (UINT64_MAX - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
    const std::uint64_t limit =
        neg ? (std::uint64_t{1} << 63) : static_cast<std::uint64_t>(INT64_MAX);
    if (v > limit) return std::nullopt;
    // The test for zero protects the division. An axis of zero points is accepted and makes the
    // whole product 0, which differs from an empty result.
    if (v != 0 && product > UINT64_MAX / v) return std::nullopt;
    product *= v;
  }
  return product;
}

// The work directory is created first because both paths write into it. Either path reports
// failure through the returned outcome's status and exit code.
QmRunOutcome qm_run_multiwfn(const JsonValue& request) {
  const std::string wd = work_dir_of(request);
  if (auto d = make_dirs(wd); !d)
    return qm_error_outcome("failed to create Multiwfn work dir: " + d.error(),
                            kExitInvalidRequest);
  if (qm_multiwfn_resp2_task(member(request, "task"))) return run_resp2(request, wd);
  return run_single(request, wd);
}

}  // namespace kelm::qm
