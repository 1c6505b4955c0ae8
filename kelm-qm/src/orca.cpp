// The ORCA adapter: input rendering, one job run with its artifacts, the
// Molden export and charge manifest, and the task dispatch with derived
// energies.

#include <fmt/format.h>

#include "adapter_util.hpp"
#include "kelm/qm/text.hpp"
#include "sylo/core/interner.hpp"
#include "sylo/core/ascii.hpp"

namespace kelm::qm {

using kelm::common::JsonArray;
using kelm::common::JsonObject;
using namespace detail;

namespace {

// Turns the hartree differences of the derived energies into kcal/mol: a delta of -0.01 hartree is
// reported as about -6.275.
constexpr double kKcalPerHartree = 627.509474;

using sylo::core::ascii_iequals;

// Gives the right-hand side of a "key value" line inside an ORCA block. Strings go out bare,
// without JSON quotes, because ORCA input is not JSON. Numbers keep their compact JSON spelling.
std::string block_value_text(const JsonValue& v) {
  const auto& s = v.storage();
  if (const bool* b = std::get_if<bool>(&s)) return *b ? "true" : "false";
  if (const auto* str = std::get_if<std::string>(&s)) return *str;
  if (std::holds_alternative<double>(s) || std::holds_alternative<std::uint64_t>(s) ||
      std::holds_alternative<kelm::common::JsonNegInt>(s))
    return kelm::common::json_write_compact(v);
  // What is left here is null, an array or an object. Sorting first makes the text independent of
  // the key order in the request.
  return kelm::common::json_write_compact(kelm::common::json_sorted(v));
}

// Writes one "%name ... end" block from a setting whose JSON type picks the form. An object
// {"MaxIter": 200} under the name "scf" becomes "%scf", "    MaxIter 200", "end". A number,
// boolean or null adds no body, so just the opening and closing lines appear.
void render_block(std::string& out, const std::string& name, const JsonValue& v) {
  out += "%" + name + "\n";
  const auto& s = v.storage();
  if (const auto* text = std::get_if<std::string>(&s)) {
    // Splitting the text lets every line of a multi-line string get the same indent, while the
    // closing "end" stays on a line of its own.
    for (auto line : qm_split_lines(*text)) out += "    " + std::string(line) + "\n";
  } else if (const auto* a = std::get_if<JsonArray>(&s)) {
    // An array is taken as ready-made lines. Elements that are not strings are passed over without
    // an error.
    for (const auto& e : *a)
      if (const auto* str = std::get_if<std::string>(&e.storage())) out += "    " + *str + "\n";
  } else if (v.is_object()) {
    // The sorted copy must outlive the loop, since the loop refers to keys and values inside it.
    // Sorted keys give the same input text for equal requests.
    const JsonValue sorted = kelm::common::json_sorted(v);
    for (const auto& [k, mv] : std::get<JsonObject>(sorted.storage()))
      out += "    " + k + " " + block_value_text(mv) + "\n";
  }
  out += "end\n";
}

// The fallback "job" leads to job.inp, job.out, job.gbw and so on when the request names no
// basename.
std::string basename_setting(const JsonValue& settings) {
  return qm_get_string(settings, "basename").value_or("job");
}

// Returns an error text only for a basename that is present and refused. An absent one passes,
// because basename_setting then supplies the default.
std::optional<std::string> check_basename(const JsonValue& settings) {
  if (auto b = qm_get_string(settings, "basename")) return qm_basename_error(*b);
  return std::nullopt;
}

// Describes the job as staged, before any result exists, so the input is the one artifact it
// lists. The provenance is moved in, which leaves the caller's value spent.
JsonValue job_manifest(const JsonValue& request, const QmArtifact& input, JsonValue provenance) {
  JsonObject m{{"schema_version", "kelm-qm.job-manifest.v1"},
               {"request_id", member(request, "request_id")},
               {"engine", member(request, "engine")},
               {"task", member(request, "task")},
               {"molecule", member(request, "molecule")},
               {"artifacts", JsonValue(JsonArray{qm_artifact_to_value(input)})},
               {"provenance", std::move(provenance)}};
  return JsonValue(std::move(m));
}

void write_job_manifest(const std::string& wd, const JsonValue& manifest,
                        std::vector<QmArtifact>& artifacts) {
  auto text = kelm::common::json_record_write_pretty(kJobManifest, manifest);
  // The manifest is a by-product: if it can't be serialized or written, the job goes on and the
  // artifact list simply lacks it.
  if (!text) return;
  std::string path = join_path(wd, "job_manifest.json");
  if (write_file(path, *text)) artifacts.push_back(qm_new_artifact(path, "json", "job_manifest"));
}

// Registers the files ORCA may leave beside its input, found by basename plus suffix. It has to
// run after the engine has finished, and a file that does not exist is skipped, since which ones
// appear depends on the kind of calculation.
void collect_side_files(const std::string& wd, const std::string& base,
                        std::vector<QmArtifact>& artifacts) {
  static const std::pair<const char*, std::pair<const char*, const char*>> kFiles[] = {
      {".property.json", {"json", "orca_property_json"}},
      {".json", {"json", "orca_gbw_json"}},
      {".gbw", {"binary", "orca_gbw"}},
      {".engrad", {"text", "orca_gradient"}},
      {".hess", {"text", "orca_hessian"}},
      {".xyz", {"xyz", "optimized_structure"}},
  };
  for (const auto& [suffix, fk] : kFiles) {
    std::string path = join_path(wd, base + suffix);
    if (path_exists(path)) artifacts.push_back(qm_new_artifact(path, fk.first, fk.second));
  }
}

// Picks one charge analysis, writes it as charge_manifest.json in the work directory and returns
// the artifact. No analyses, a failed serialization or a failed write all give nullopt, which the
// caller treats as having no manifest rather than as a failed job.
std::optional<QmArtifact> orca_charge_manifest(const JsonValue& request, const std::string& wd,
                                               const std::string& base,
                                               const std::vector<ChargeAnalysis>& analyses) {
  if (analyses.empty()) return std::nullopt;
  std::string model = qm_get_string(member(request, "task"), "charge_model").value_or("hirshfeld");
  // The first analysis is the fallback when no model matches the requested one. The manifest
  // records the chosen analysis's own model name, so a reader can tell which was used.
  const ChargeAnalysis* chosen = &analyses.front();
  for (const auto& a : analyses)
    if (ascii_iequals(a.model, model)) {
      // The first match wins, and case is ignored, so a request for "hirshfeld" finds an analysis
      // labelled "HIRSHFELD".
      chosen = &a;
      break;
    }
  // Negative zero is the neutral start for floating-point addition: it leaves the sign of a sum of
  // negative zeros intact, where +0.0 would turn it positive.
  double total = -0.0;
  for (double q : chosen->atom_charges_e) total += q;
  // A total reported with the analysis takes precedence over the sum of the atom charges, which
  // may differ from it by rounding.
  if (chosen->total_charge_e) total = *chosen->total_charge_e;
  JsonArray charges;
  for (double q : chosen->atom_charges_e) charges.emplace_back(q);
  JsonValue manifest(JsonObject{
      {"schema_version", JsonValue(kQmChargeManifestVersion)},
      {"model", chosen->model},
      {"charge_unit", "elementary_charge"},
      {"total_charge_e", JsonValue(total)},
      {"atom_charges_e", JsonValue(std::move(charges))},
      {"provenance", JsonValue(JsonObject{{"source", lossy_text(join_path(wd, base + ".out"))},
                                          {"tool", "ORCA"}})}});
  auto text = qm_write_charge_manifest_json(manifest);
  if (!text) return std::nullopt;
  std::string path = join_path(wd, "charge_manifest.json");
  if (!write_file(path, *text)) return std::nullopt;
  return qm_new_artifact(path, "json", "charge_manifest");
}

// Steps shared by the two job runners once the input is staged.
struct JobSetup {
  // The input name and the base are kept apart because the command line takes the former, while
  // output and side files are found through the latter.
  std::string wd, input_name, base;
  // The first element must be the staged input: run_staged_job reads front() for the job manifest,
  // so the list may never be empty at that point. Later artifacts are appended behind it.
  std::vector<QmArtifact> artifacts;
  // Empty for a generic run, where no molecule is loaded and the atom count is therefore unknown.
  std::optional<std::uint64_t> n_atoms;
  bool molden;
  bool charges;
};

// Carries a staged job through manifest, engine run, file collection, optional Molden export and
// inspection of the output. Every exit, early or late, moves job.artifacts into the outcome, so a
// failed job still reports the files it made.
QmRunOutcome run_staged_job(const JsonValue& request, JobSetup job, JsonValue provenance) {
  // The executable is looked up before the manifest is written so that the provenance can record
  // it. If none is found, the manifest holds null and still reaches the disk ahead of the error
  // return below.
  auto exe_for_manifest = qm_resolve_orca(request);
  kelm::common::JsonObject prov = std::get<JsonObject>(provenance.storage());
  prov.emplace_back("orca_executable",
                    exe_for_manifest ? JsonValue(*exe_for_manifest) : JsonValue());
  write_job_manifest(job.wd,
                     job_manifest(request, job.artifacts.front(), JsonValue(std::move(prov))),
                     job.artifacts);

  QmRunOutcome o;
  o.n_atoms = job.n_atoms;
  auto exe = qm_resolve_orca(request);
  if (!exe) {
    const std::string msg =
        "ORCA executable not found; set engine.executable, KELM_QM_ORCA, ORCA_BINARY, or PATH";
    o.status = "error";
    o.exit_code = kExitRuntime;
    o.properties = qm_errors_property("E_ORCA_EXECUTABLE_MISSING", msg);
    o.warnings = {msg};
    o.artifacts = std::move(job.artifacts);
    return o;
  }
  // Recorded before the launch, so an outcome for a process that failed to start still shows the
  // command that was tried.
  o.command = std::vector<std::string>{*exe, job.input_name};
  auto run = run_engine("ORCA", {*exe, job.input_name}, job.wd);
  // This branch covers a process that could not be run at all. One that ran and returned a
  // non-zero status passes on, so that its output can still be saved and inspected.
  if (!run) {
    std::string msg = "failed to execute ORCA: " + run.error();
    o.status = "error";
    o.exit_code = kExitRuntime;
    o.properties = qm_errors_property("E_ORCA_PROCESS", msg);
    o.warnings = {msg};
    o.artifacts = std::move(job.artifacts);
    return o;
  }
  // The captured standard output becomes <base>.out, and the inspection further down reads it back
  // from this path. The write therefore has to come before qm_inspect_dispatch.
  const std::string out_path = join_path(job.wd, job.base + ".out");
  const std::string err_path = join_path(job.wd, job.base + ".err");
  (void)write_file(out_path, run->result.out);
  (void)write_file(err_path, run->result.err);
  if (path_exists(out_path))
    job.artifacts.push_back(qm_new_artifact(out_path, "text", "engine_output"));
  // An empty error stream is not listed as an artifact, although its file is written; a missing
  // file counts as size 0.
  if (file_size(err_path).value_or(0) > 0)
    job.artifacts.push_back(qm_new_artifact(err_path, "text", "engine_stderr"));
  collect_side_files(job.wd, job.base, job.artifacts);
  if (run->stop_warning) o.warnings.push_back(*run->stop_warning);

  // The export needs the .gbw file and so follows the ORCA run. It starts whatever exit status
  // ORCA returned.
  if (job.molden) {
    auto m = qm_orca_export_molden(settings_of(request), *exe, job.wd, job.base);
    if (m.error) {
      // A failed export ends the job before the output is inspected, so this outcome carries no
      // inspection, energy or convergence flag.
      o.status = "error";
      o.exit_code = kExitRuntime;
      o.properties = qm_errors_property("E_ORCA_2MKL_MISSING", "orca_2mkl failed or was not found");
      o.warnings.push_back(*m.error);
      o.artifacts = std::move(job.artifacts);
      return o;
    }
    // Neither an error nor a path means there was no .gbw file to convert. That is not an error
    // here; the exit status and the inspection decide the result.
    if (m.path) job.artifacts.push_back(qm_new_artifact(*m.path, "molden", "molden_input"));
  }

  JsonObject props;
  // If the inspection itself fails, converged and energy_hartree stay unset, and value_or(false)
  // below then counts the job as not converged.
  auto insp = qm_inspect_dispatch(out_path, "orca");
  if (insp) {
    props.emplace_back("inspection", qm_inspection_record(*insp));
    // A fatal error in the output overrides a convergence status found in the same output.
    o.converged = insp->convergence_status.has_value() && insp->fatal_errors.empty();
    o.energy_hartree = insp->final_energy_hartree;
    if (job.charges)
      if (auto a = orca_charge_manifest(request, job.wd, job.base, insp->charge_analysis))
        job.artifacts.push_back(*a);
  }
  // Only one error is recorded: a non-zero exit hides a missing convergence, since the latter is
  // often just its consequence. Both kinds lead to the status "error".
  const bool exited_ok = run->ok();
  if (!exited_ok)
    props.emplace_back("errors", qm_errors_property("E_ORCA_PROCESS",
                                                    "ORCA process returned a non-zero exit status")
                                     .find("errors")[0]);
  else if (!o.converged.value_or(false))
    props.emplace_back("errors",
                       qm_errors_property("E_ORCA_NONCONVERGENCE",
                                          "ORCA completed but convergence was not detected")
                           .find("errors")[0]);
  // A zero exit status alone is not enough: an ORCA run that ends normally without detected
  // convergence is still reported as an error with kExitRuntime.
  const bool ok = exited_ok && o.converged.value_or(false);
  o.status = ok ? "ok" : "error";
  o.exit_code = ok ? kExitOk : kExitRuntime;
  // Sorted keys keep the property record stable, whatever order the branches above added entries
  // in.
  o.properties = kelm::common::json_sorted(JsonValue(std::move(props)));
  o.artifacts = std::move(job.artifacts);
  return o;
}

}  // namespace

// Works on the text alone and never touches the file system. "/opt/orca/orca" gives "/opt/orca",
// "/opt/orca/" gives "/opt", "/orca" gives "/" and a bare "orca" gives an empty string. An empty
// path and "/" have no parent and give nullopt, so callers must tell nullopt from the empty
// string.
std::optional<std::string> qm_path_parent(std::string_view path) {
  if (path.empty() || path == "/") return std::nullopt;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  // Without this case the substr below would return an empty string for "/orca", which stands for
  // a bare name and not for the root.
  if (slash == 0) return std::string("/");
  return std::string(path.substr(0, slash));
}

namespace {

// runtime.memory_mb and threads as ORCA takes them: %maxcore per process
// (MB) and the process count.
std::string orca_resource_lines(const JsonValue& runtime) {
  // Either setting may be absent, and with neither the result is empty. The generic runner relies
  // on that to tell whether there is a header to put in front.
  std::string out;
  auto threads = qm_get_u64(runtime, "threads");
  if (auto mem = qm_get_u64(runtime, "memory_mb")) {
    // The request gives memory for the whole job while %maxcore is per process: 8000 MB with 4
    // threads gives "%maxcore 2000". Without a thread count the full amount is written.
    std::uint64_t per = *mem;
    if (threads) {
      // A thread count of 0 divides by 1, which avoids a division by zero.
      per = *mem / (*threads == 0 ? 1 : *threads);
      // Integer division can reach zero, as with 2 MB over 4 threads; the floor of 1 keeps
      // "%maxcore 0" out of the input.
      if (per == 0) per = 1;
    }
    out += fmt::format("%maxcore {}\n", per);
  }
  if (threads) out += fmt::format("%pal\n    nprocs {}\nend\n", *threads);
  return out;
}

// Whether an ORCA input sets its process count or memory itself (a %pal or
// %maxcore block, a PALn keyword).
bool sets_own_resources(std::string_view text) {
  // Walks the text line by line without copying it. A last line with no newline ends at
  // text.size(), and setting at to end + 1 then stops the loop.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with('%')) {
      // Seven characters are enough for "maxcore", the longer of the two names. The inner min
      // calls keep short lines such as "%" or "%pa" within bounds.
      std::string_view word = line.substr(1, std::min<std::size_t>(line.size() - 1, 7));
      if (ascii_iequals(word.substr(0, std::min<std::size_t>(word.size(), 3)), "pal") ||
          ascii_iequals(word, "maxcore"))
        return true;
    } else if (line.starts_with('!')) {
      // Looks for "pal" at the start of a keyword with a digit right behind it. In "! B3LYP PAL8"
      // the match is at index 8, with the digit at index 11. The bound i + 3 < size keeps that
      // digit lookup inside the line.
      for (std::size_t i = 0; i + 3 < line.size(); ++i)
        if ((i == 0 || line[i - 1] == ' ' || line[i - 1] == '!') &&
            ascii_iequals(line.substr(i, 3), "pal") && line[i + 3] >= '0' && line[i + 3] <= '9')
          return true;
    }
  }
  return false;
}

}  // namespace

// Builds the whole input text without touching the disk: keyword line, output block, resource
// lines, %moinp, custom blocks, then the coordinates. For method B3LYP, basis def2-SVP and kind
// "optimize" the first line reads "! B3LYP def2-SVP Opt".
std::string qm_render_orca_input(const JsonValue& request, const QmLoadedMolecule& molecule) {
  const JsonValue& task = member(request, "task");
  const JsonValue& settings = settings_of(request);
  const JsonValue& runtime = member(request, "runtime");
  std::vector<std::string> words;
  words.push_back(qm_get_string(task, "method").value_or(""));
  if (auto b = qm_get_string(task, "basis")) words.push_back(*b);
  // Kinds not named in this chain, such as "single_point" and "orca_molden_export", add no keyword
  // and so run a plain energy calculation.
  const std::string kind = qm_get_string(task, "kind").value_or("");
  if (kind == "charges") {
    auto model = qm_get_string(task, "charge_model");
    // Hirshfeld is also the default when no model is given, matching the default in
    // orca_charge_manifest. Another model adds nothing here, so its keyword has to come from the
    // settings.
    if (!model || ascii_iequals(*model, "hirshfeld")) words.emplace_back("Hirshfeld");
  } else if (kind == "optimize") {
    words.push_back(qm_get_string(settings, "opt").value_or("Opt"));
  } else if (kind == "frequency") {
    words.emplace_back("Freq");
  } else if (kind == "nmr_shielding") {
    words.emplace_back("NMR");
  }
  // User keywords go last on the line and add to those derived from the task; they do not replace
  // them.
  if (const auto* kw = qm_get(settings, "keywords"); kw && kw->is_array())
    for (auto& w : json_array_collect_strings(std::get<JsonArray>(kw->storage())))
      words.push_back(w);

  std::string out = "!";
  for (const auto& w : words) out += " " + w;
  out += "\n! NormalPrint\n";
  const JsonValue* write_json = qm_get(member(request, "output"), "write_json");
  const bool* wj = write_json ? std::get_if<bool>(&write_json->storage()) : nullptr;
  // JSON output is on unless write_json is exactly false: an absent value or one that is not a
  // boolean also turns it on. The property and .json files this asks for are among those
  // collect_side_files looks for.
  if (!wj || *wj) out += "%output\n    jsonpropfile true\n    jsongbwfile true\nend\n";
  out += orca_resource_lines(runtime);
  if (auto moinp = qm_get_string(settings, "moinp")) out += "%moinp \"" + *moinp + "\"\n";
  if (const auto* blocks = qm_get(settings, "blocks"); blocks && blocks->is_object()) {
    // Blocks are written in sorted name order, so the input does not depend on how the request was
    // laid out.
    const JsonValue sorted = kelm::common::json_sorted(*blocks);
    for (const auto& [name, v] : std::get<JsonObject>(sorted.storage())) render_block(out, name, v);
  }
  out += "\n";
  out += qm_render_orca_xyz_block(molecule);
  out += "\n";
  return out;
}

// The first source with a value wins: the request's executable, its orca_directory, the two
// environment variables, then PATH. The first two are returned without checking that the file
// exists, so a wrong path shows up only when the engine is started.
std::optional<std::string> qm_resolve_orca(const JsonValue& request) {
  if (auto e = qm_get_string(member(request, "engine"), "executable")) return e;
  if (auto d = qm_get_string(settings_of(request), "orca_directory")) return join_path(*d, "orca");
  if (auto v = env_text("KELM_QM_ORCA")) return v;
  if (auto v = env_text("ORCA_BINARY")) return v;
  return qm_find_in_path("orca");
}

// Runs orca_2mkl on <base>.gbw in the work directory. The result has three forms: a path on
// success, an error text on failure, and neither when there is no .gbw file.
OrcaMoldenResult qm_orca_export_molden(const JsonValue& settings, const std::string& orca,
                                       const std::string& wd, const std::string& base) {
  std::string tool;
  // An explicit setting beats the environment variable, which beats orca_directory. Only then is
  // the tool sought beside the ORCA executable.
  if (auto s = qm_get_string(settings, "orca_2mkl_executable")) {
    tool = *s;
  } else if (auto v = env_text("KELM_QM_ORCA_2MKL")) {
    tool = *v;
  } else if (auto d = qm_get_string(settings, "orca_directory")) {
    tool = join_path(*d, "orca_2mkl");
  } else {
    auto parent = qm_path_parent(orca);
    // Only an empty path or "/" gets here. A bare "orca" has the empty string as its parent and
    // goes on.
    if (!parent)
      return {std::nullopt, std::string("failed to resolve ORCA executable parent directory")};
    tool = join_path(*parent, "orca_2mkl");
  }
  // A bare "orca_2mkl" (from a bare ORCA name) names a file in the
  // directory of the process, like any relative path.
  if (!is_regular_file(tool))
    return {std::nullopt,
            "orca_2mkl not found; set engine.settings.orca_2mkl_executable, KELM_QM_ORCA_2MKL, "
            "engine.settings.orca_directory, or install it beside ORCA: " +
                lossy_text(tool)};
  // This check follows the search for the tool, so a missing orca_2mkl is an error even when there
  // is nothing to convert.
  if (!path_exists(join_path(wd, base + ".gbw"))) return {};
  std::string program = tool.find('/') == std::string::npos ? "./" + tool : tool;
  auto run = run_engine("orca_2mkl", {program, base, "-molden"}, wd);
  if (!run) return {std::nullopt, "failed to execute orca_2mkl: " + run.error()};
  if (!run->ok()) {
    std::string msg = "orca_2mkl failed: " + lossy_text(run->result.err);
    if (run->stop_warning) msg += "; " + *run->stop_warning;
    return {std::nullopt, msg};
  }
  // orca_2mkl gets only the base name and picks the output name itself, hence the fixed
  // ".molden.input" suffix. A zero exit status is not taken as proof that the file exists.
  std::string out = join_path(wd, base + ".molden.input");
  if (!path_exists(out))
    return {std::nullopt, std::string("orca_2mkl completed but Molden output was not produced")};
  return {out, std::nullopt};
}

// Stages a job from the structured request. The basename is checked before the directory is made,
// because it becomes part of file names; a refused name leaves nothing on disk. Errors up to the
// written input are reported as an invalid request, while later ones come from run_staged_job.
QmRunOutcome qm_run_orca_job(const JsonValue& request) {
  const JsonValue& settings = settings_of(request);
  if (auto e = check_basename(settings)) return qm_error_outcome(*e, kExitInvalidRequest);
  const std::string wd = work_dir_of(request);
  if (auto d = make_dirs(wd); !d)
    return qm_error_outcome("failed to create ORCA work dir: " + d.error(), kExitInvalidRequest);
  auto mol = qm_load_molecule(member(request, "molecule"));
  if (!mol) return qm_error_outcome(mol.error(), kExitInvalidRequest);
  const std::string base = basename_setting(settings);
  const std::string input_name = base + ".inp";
  const std::string input_path = join_path(wd, input_name);
  if (auto w = write_file(input_path, qm_render_orca_input(request, *mol)); !w)
    return qm_error_outcome("failed to write ORCA input: " + w.error(), kExitInvalidRequest);
  const std::string kind = qm_get_string(member(request, "task"), "kind").value_or("");
  // The fields are filled by position, so their order must follow the declaration of JobSetup.
  // Molden export is on either through the task kind or through the export_molden setting.
  JobSetup job{wd,
               input_name,
               base,
               {qm_new_artifact(input_path, "text", "engine_input")},
               mol->atoms.size(),
               kind == "orca_molden_export" || qm_get_true(settings, "export_molden"),
               kind == "charges"};
  JsonValue prov(JsonObject{{"molecule", qm_molecule_provenance(*mol)},
                            {"schema_version", JsonValue(kQmAgentVersion)},
                            {"tool", "kelm-qm"}});
  return run_staged_job(request, std::move(job), std::move(prov));
}

// Runs an input written by the caller. No molecule is loaded, so the outcome has no atom count and
// the provenance names the input mode instead.
QmRunOutcome qm_run_orca_generic(const JsonValue& request) {
  const JsonValue& settings = settings_of(request);
  if (auto e = check_basename(settings)) return qm_error_outcome(*e, kExitInvalidRequest);
  const std::string wd = work_dir_of(request);
  if (auto d = make_dirs(wd); !d)
    return qm_error_outcome("failed to create ORCA work dir: " + d.error(), kExitInvalidRequest);
  const std::string basename = basename_setting(settings);
  std::string input_name;
  // Only the file part of input_name is kept, so "sub/calc.inp" is staged as "calc.inp" directly
  // in the work directory. If nothing remains, the basename supplies the name.
  if (auto n = qm_get_string(settings, "input_name")) input_name = file_name(*n);
  if (input_name.empty()) input_name = basename + ".inp";
  const std::string input_path = join_path(wd, input_name);
  // The request's processes and memory in front of the agent's input, as a
  // rendered input carries them.
  const std::string header = orca_resource_lines(member(request, "runtime"));
  // Becomes true only when there is a header and the caller's input sets resources too. Without a
  // header there is no conflict to warn about.
  bool own = false;
  // Inline text has priority: input_file is not looked at when both are given.
  if (auto text = qm_get_string(settings, "input_text")) {
    own = !header.empty() && sets_own_resources(*text);
    const std::string staged = header.empty() ? *text : with_resource_header(header, *text);
    if (auto w = write_file(input_path, staged); !w)
      return qm_error_outcome("failed to write generic ORCA input: " + w.error(),
                              kExitInvalidRequest);
  } else if (auto file = qm_get_string(settings, "input_file")) {
    if (!path_exists(*file))
      return qm_error_outcome("generic ORCA input file not found: " + *file, kExitInvalidRequest);
    auto staged = stage_input_file(*file, input_path, header);
    if (!staged)
      return qm_error_outcome("failed to copy generic ORCA input: " + staged.error(),
                              kExitInvalidRequest);
    own = !header.empty() && sets_own_resources(*staged);
  } else {
    return qm_error_outcome(std::string(kQmGenericInputMissing), kExitInvalidRequest);
  }
  // The base follows the staged input name rather than the basename setting, since ORCA names its
  // side files after its input: "calc.inp" leads to calc.gbw and calc.out.
  std::string base = file_stem(input_name);
  if (base.empty()) base = basename;
  JobSetup job{wd,           input_name,
               base,         {qm_new_artifact(input_path, "text", "engine_input")},
               std::nullopt, qm_get_true(settings, "export_molden"),
               false};
  JsonValue prov(JsonObject{{"input_mode", "generic_engine_input"},
                            {"schema_version", JsonValue(kQmAgentVersion)},
                            {"tool", "kelm-qm"}});
  QmRunOutcome o = run_staged_job(request, std::move(job), std::move(prov));
  // Added after the run, so the warning is present whether the job succeeded or failed.
  if (own)
    o.warnings.push_back(
        "the ORCA input sets its own %pal or %maxcore, which ORCA uses in place of runtime.threads "
        "and memory_mb");
  return o;
}

// ---------------------------------------------------------------- derived energies

std::expected<JsonValue, std::string> qm_orca_component_molecule(const JsonValue& v,
                                                                 const JsonValue& base) {
  // Turns a component's settings into a full molecule record. Only path is required; format,
  // charge, multiplicity and units fall back to the base molecule when absent, so a charged
  // component has to state its own charge.
  auto path = qm_get_string(v, "path");
  if (!path) return std::unexpected(std::string("derived ORCA molecule settings require path"));
  const JsonValue& base_source = member(base, "source");
  JsonValue format = member(base_source, "format");
  if (auto f = qm_get_string(v, "format")) format = JsonValue(*f);
  // Topology, trajectory, selections and frames are reset rather than inherited, because they
  // belong to the base molecule's source and not to this file.
  JsonValue source(JsonObject{{"kind", "file"},
                              {"path", *path},
                              {"format", format},
                              {"topology", JsonValue()},
                              {"trajectory", JsonValue()},
                              {"selection", JsonValue()},
                              {"environment_selection", JsonValue()},
                              {"frames", JsonValue(JsonArray{})}});
  JsonValue charge = member(base, "charge");
  // A charge outside the 32-bit range is treated like an absent one, and the base molecule's
  // charge stays. The multiplicity follows the same rule with its unsigned limit.
  if (auto c = qm_get_i64(v, "charge"); c && *c >= INT32_MIN && *c <= INT32_MAX)
    charge = JsonValue(*c);
  JsonValue mult = member(base, "multiplicity");
  if (auto m = qm_get_u64(v, "multiplicity"); m && *m <= UINT32_MAX) mult = JsonValue(*m);
  JsonValue units = member(base, "units");
  if (auto u = qm_get_string(v, "units")) units = JsonValue(*u);
  return JsonValue(JsonObject{{"source", std::move(source)},
                              {"charge", std::move(charge)},
                              {"multiplicity", std::move(mult)},
                              {"units", std::move(units)}});
}

// The index counts from 0 but names count from 1: the first unlabelled fragment is "fragment_1".
// The name serves as work directory and as label in the result.
std::string qm_orca_fragment_name(const JsonValue& element, std::size_t index) {
  if (auto l = qm_get_string(element, "label")) return *l;
  return fmt::format("fragment_{}", index + 1);
}

// Pairs are given as reference, then target, and pair_energy subtracts in that direction:
// E_solution - E_gas and E_protonated - E_deprotonated. An empty result tells the dispatcher that
// the kind is not a pair task.
std::optional<QmOrcaPairTask> qm_orca_pair_task(std::string_view kind) {
  if (kind == "solvation_energy") return QmOrcaPairTask{"gas", "solution"};
  if (kind == "proton_affinity") return QmOrcaPairTask{"deprotonated", "protonated"};
  return std::nullopt;
}

std::string qm_orca_pair_target_missing(std::string_view kind, std::string_view target) {
  return fmt::format("{} requires engine.settings.{}", kind, target);
}

namespace {

// Runs one component as an ordinary single-point job on a copy of the request, so method, basis
// and other settings are the same for all components and their energies can be subtracted. The
// caller's request stays unchanged.
QmRunOutcome component_run(const JsonValue& request, const std::string& name,
                           const JsonValue& molecule) {
  JsonValue sub = request;
  qm_set(member_mut(sub, "task"), "kind", JsonValue("single_point"));
  qm_set(sub, "molecule", molecule);
  // A directory per component keeps outputs apart. The directory takes the name as it is, while
  // the basename below uses a sanitized form because it has to pass check_basename.
  qm_set(member_mut(sub, "runtime"), "work_dir",
         JsonValue(lossy_text(join_path(work_dir_of(request), name))));
  qm_set(member_mut(member_mut(sub, "engine"), "settings"), "basename",
         JsonValue(qm_sanitize_identifier(name)));
  return qm_run_orca_job(sub);
}

// Keeps the exit code and properties of the failed job but swaps in the lists gathered so far.
// Those must already include the failed job's own entries, so callers run append first.
QmRunOutcome subjob_failed(const std::string& task, QmRunOutcome failed,
                           std::vector<QmArtifact> artifacts, std::vector<std::string> warnings) {
  failed.status = "error";
  failed.artifacts = std::move(artifacts);
  warnings.push_back(task + " sub-job failed");
  failed.warnings = std::move(warnings);
  return failed;
}

void append(std::vector<QmArtifact>& a, std::vector<std::string>& w, const QmRunOutcome& o) {
  a.insert(a.end(), o.artifacts.begin(), o.artifacts.end());
  w.insert(w.end(), o.warnings.begin(), o.warnings.end());
}

// Sets no status or exit code and so relies on the defaults of QmRunOutcome. The delta takes the
// place of a total energy in energy_hartree.
QmRunOutcome derived_success(JsonValue props, double delta, std::optional<std::uint64_t> n_atoms,
                             std::vector<QmArtifact> artifacts, std::vector<std::string> warnings) {
  QmRunOutcome o;
  o.energy_hartree = delta;
  o.n_atoms = n_atoms;
  o.converged = true;
  o.artifacts = std::move(artifacts);
  o.warnings = std::move(warnings);
  o.properties = kelm::common::json_sorted(props);
  return o;
}

// JSON has no spelling for NaN or infinity, so such values become null.
JsonValue finite(double v) { return std::isfinite(v) ? JsonValue(v) : JsonValue(); }

// Computes the complex energy minus the sum of the fragment energies, with one sub-job for each.
// If the complex gives -152.80 and two fragments -76.39 and -76.40, the sum is -152.79 and the
// delta -0.01 hartree; a negative value means the complex is bound.
QmRunOutcome binding_energy(const JsonValue& request) {
  const JsonValue* frags = qm_get(settings_of(request), "fragments");
  const auto* list = frags ? std::get_if<JsonArray>(&frags->storage()) : nullptr;
  if (!list || list->empty())
    return qm_error_outcome(std::string(kQmOrcaFragmentsMissing), kExitInvalidRequest);
  // Fragment names become directories: they must stay below the work directory.
  for (std::size_t i = 0; i < list->size(); ++i)
    if (auto e =
            qm_work_dir_escape_error("binding_energy fragment label", qm_orca_fragment_name((*list)[i], i)))
      return qm_error_outcome(*e, kExitInvalidRequest);
  std::vector<QmArtifact> artifacts;
  std::vector<std::string> warnings;
  auto complex = component_run(request, "complex", member(request, "molecule"));
  // Appending comes before the status check, so that files and warnings of a failed component
  // still reach the caller.
  append(artifacts, warnings, complex);
  if (complex.status != "ok") return subjob_failed("binding_energy", complex, artifacts, warnings);
  if (!complex.energy_hartree)
    return qm_error_outcome("binding_energy complex energy was not parsed", kExitRuntime);
  JsonArray energies;
  double sum = 0.0;
  for (std::size_t i = 0; i < list->size(); ++i) {
    std::string label = qm_orca_fragment_name((*list)[i], i);
    auto mol = qm_orca_component_molecule((*list)[i], member(request, "molecule"));
    if (!mol) return qm_error_outcome(mol.error(), kExitInvalidRequest);
    auto frag = component_run(request, label, *mol);
    append(artifacts, warnings, frag);
    if (frag.status != "ok") return subjob_failed("binding_energy", frag, artifacts, warnings);
    if (!frag.energy_hartree)
      return qm_error_outcome(
          fmt::format("binding_energy fragment '{}' energy was not parsed", label), kExitRuntime);
    energies.emplace_back(
        JsonObject{{"energy_hartree", finite(*frag.energy_hartree)}, {"label", label}});
    sum += *frag.energy_hartree;
  }
  const double delta = *complex.energy_hartree - sum;
  JsonValue props(
      JsonObject{{"binding_energy", JsonValue(JsonObject{
                                        {"complex_energy_hartree", finite(*complex.energy_hartree)},
                                        {"delta_hartree", finite(delta)},
                                        {"delta_kcal_mol", finite(kKcalPerHartree * delta)},
                                        {"formula", "E_complex - sum(E_fragments)"},
                                        {"fragment_energies", JsonValue(std::move(energies))},
                                    })}});
  return derived_success(std::move(props), delta, complex.n_atoms, std::move(artifacts),
                         std::move(warnings));
}

// Computes target energy minus reference energy. Both molecules are built before the first
// sub-job, so a missing target or path is refused without spending time on ORCA.
QmRunOutcome pair_energy(const JsonValue& request, const std::string& task, const std::string& ref,
                         const std::string& target) {
  const JsonValue& settings = settings_of(request);
  const JsonValue& base = member(request, "molecule");
  // The reference is optional: without its own settings entry the request's molecule is used, as
  // for a gas-phase reference. The target has no such fallback.
  JsonValue ref_mol = base;
  if (const JsonValue* v = qm_get(settings, ref)) {
    auto m = qm_orca_component_molecule(*v, base);
    if (!m) return qm_error_outcome(m.error(), kExitInvalidRequest);
    ref_mol = std::move(*m);
  }
  const JsonValue* tv = qm_get(settings, target);
  if (!tv)
    return qm_error_outcome(qm_orca_pair_target_missing(task, target), kExitInvalidRequest);
  auto target_mol = qm_orca_component_molecule(*tv, base);
  if (!target_mol) return qm_error_outcome(target_mol.error(), kExitInvalidRequest);

  std::vector<QmArtifact> artifacts;
  std::vector<std::string> warnings;
  auto r = component_run(request, ref, ref_mol);
  append(artifacts, warnings, r);
  if (r.status != "ok") return subjob_failed(task, r, artifacts, warnings);
  auto t = component_run(request, target, *target_mol);
  append(artifacts, warnings, t);
  if (t.status != "ok") return subjob_failed(task, t, artifacts, warnings);
  if (!r.energy_hartree)
    return qm_error_outcome(fmt::format("{} {} energy was not parsed", task, ref), kExitRuntime);
  if (!t.energy_hartree)
    return qm_error_outcome(fmt::format("{} {} energy was not parsed", task, target), kExitRuntime);
  const double delta = *t.energy_hartree - *r.energy_hartree;
  JsonValue props(JsonObject{{task, JsonValue(JsonObject{
                                        {"delta_hartree", finite(delta)},
                                        {"delta_kcal_mol", finite(kKcalPerHartree * delta)},
                                        {"formula", "E_" + target + " - E_" + ref},
                                        {"reference", ref},
                                        {"reference_energy_hartree", finite(*r.energy_hartree)},
                                        {"target", target},
                                        {"target_energy_hartree", finite(*t.energy_hartree)},
                                    })}});
  // The atom count is that of the reference; in a proton affinity the target can have a different
  // one.
  return derived_success(std::move(props), delta, r.n_atoms, std::move(artifacts),
                         std::move(warnings));
}

}  // namespace

// Picks the runner by task kind. Kinds without a branch of their own, an empty one included, go to
// qm_run_orca_job. The components of derived tasks call that runner directly and do not come back
// through here.
QmRunOutcome qm_orca_task_dispatch(const JsonValue& request) {
  const std::string kind = qm_get_string(member(request, "task"), "kind").value_or("");
  if (kind == "generic_run") return qm_run_orca_generic(request);
  if (kind == "binding_energy") {
    // The sub-jobs replace the basename with one made from the component name, so the request's
    // own value has to be checked here, before it is overwritten.
    if (auto e = check_basename(settings_of(request)))
      return qm_error_outcome(*e, kExitInvalidRequest);
    return binding_energy(request);
  }
  if (auto pair = qm_orca_pair_task(kind))
    return pair_energy(request, kind, pair->reference, pair->target);
  return qm_run_orca_job(request);
}

}  // namespace kelm::qm
