// The Psi4 adapter: a generic run of an agent-supplied input.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "adapter_util.hpp"
#include "kelm/qm/probes.hpp"
#include "kelm/qm/text.hpp"
#include "sylo/core/ascii.hpp"

namespace kelm::qm {

using kelm::common::JsonArray;
using kelm::common::JsonObject;
using namespace detail;
using sylo::core::ascii_iequals;

namespace {

// Suffixes are matched case-sensitively, and a name with no known suffix is reported as text.
std::string output_format(std::string_view name) {
  if (name.ends_with(".json")) return "json";
  if (name.ends_with(".cube") || name.ends_with(".cub")) return "cube";
  if (name.ends_with(".npy") || name.ends_with(".npz")) return "numpy";
  return "text";
}

// A missing or non-array setting means no outputs are expected; elements that are not strings are
// ignored.
std::vector<std::string> expected_outputs(const JsonValue& settings) {
  const JsonValue* e = qm_get(settings, "expected_outputs");
  if (!e || !e->is_array()) return {};
  return json_array_collect_strings(std::get<JsonArray>(e->storage()));
}

// A validated Psi4 request, read once: the engine settings the adapter uses,
// the work directory, the resolved executable and the request members the job
// manifest repeats (views into the request, which outlives the run).
struct Psi4Request {
  std::optional<std::string> basename;
  std::optional<std::string> input_name;
  std::optional<std::string> input_text;
  std::optional<std::string> input_file;
  std::optional<std::string> output_name;
  std::vector<std::string> expected_outputs;
  std::string work_dir;
  // Empty when no executable was found. That is reported only after the input and the manifest
  // have been written.
  std::optional<std::string> executable;
  // These four pointers are null until read_psi4_request sets them; run_psi4 dereferences them
  // without a check.
  const JsonValue* request_id = nullptr;
  const JsonValue* engine = nullptr;
  const JsonValue* task = nullptr;
  const JsonValue* molecule = nullptr;
  std::optional<std::uint64_t> threads;
  std::optional<std::uint64_t> memory_mb;
};

// Whether a Psi4 input sets its memory itself (a `memory` line, or the
// Python call), which Psi4 takes over the line the adapter puts first.
bool sets_own_memory(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // Moves past the newline; on the last line this lands beyond the end and stops the loop.
    at = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // The length test guards line[6], and the blank required there keeps longer words out: "memory
    // 4 gb" matches, "memoryless" does not. The keyword is matched in either letter case.
    if (line.size() > 6 && ascii_iequals(line.substr(0, 6), "memory") &&
        (line[6] == ' ' || line[6] == '\t'))
      return true;
    // Found anywhere in the line, so a prefixed call such as psi4.set_memory(...) counts too.
    if (line.find("set_memory(") != std::string_view::npos) return true;
  }
  return false;
}

// Collects everything without failing. Problems such as a bad basename, no input or no executable
// are left for run_psi4 to report in its own order.
Psi4Request read_psi4_request(const JsonValue& request) {
  const JsonValue& settings = settings_of(request);
  Psi4Request r;
  r.basename = qm_get_string(settings, "basename");
  r.input_name = qm_get_string(settings, "input_name");
  r.input_text = qm_get_string(settings, "input_text");
  r.input_file = qm_get_string(settings, "input_file");
  r.output_name = qm_get_string(settings, "output_name");
  r.expected_outputs = expected_outputs(settings);
  r.work_dir = work_dir_of(request);
  r.executable = qm_resolve_psi4(request);
  r.request_id = &member(request, "request_id");
  r.engine = &member(request, "engine");
  r.task = &member(request, "task");
  r.molecule = &member(request, "molecule");
  const JsonValue& runtime = member(request, "runtime");
  r.threads = qm_get_u64(runtime, "threads");
  r.memory_mb = qm_get_u64(runtime, "memory_mb");
  return r;
}

// Stages the input, writes the manifest, launches Psi4, then gathers files and inspects the
// output. Failures up to staging return kExitInvalidRequest with no artifacts; later ones return
// kExitRuntime and keep the artifacts gathered so far.
QmRunOutcome run_psi4(const Psi4Request& req) {
  // Checked before the work directory is created and before the name becomes part of any path.
  if (req.basename)
    if (auto e = qm_basename_error(*req.basename)) return qm_error_outcome(*e, kExitInvalidRequest);
  const std::string& wd = req.work_dir;
  if (auto d = make_dirs(wd); !d)
    return qm_error_outcome("failed to create Psi4 work dir: " + d.error(), kExitInvalidRequest);
  const std::string basename = req.basename.value_or("job");
  std::string input_name;
  if (req.input_name) input_name = file_name(*req.input_name);
  // With neither input_name nor basename set, the input is job.dat.
  if (input_name.empty()) input_name = basename + ".dat";
  const std::string input_path = join_path(wd, input_name);
  // runtime.memory_mb reaches Psi4 as the input's first statement (Psi4
  // takes its memory from the input only); the threads go on its command line.
  const std::string header =
      req.memory_mb ? fmt::format("memory {} mb\n", *req.memory_mb) : std::string();
  bool own_memory = false;
  // Inline text wins over input_file when both are given.
  if (req.input_text) {
    // The flag matters only if a memory line was requested, since otherwise the input overrides
    // nothing.
    own_memory = !header.empty() && sets_own_memory(*req.input_text);
    const std::string text =
        header.empty() ? *req.input_text : with_resource_header(header, *req.input_text);
    if (auto w = write_file(input_path, text); !w)
      return qm_error_outcome("failed to write generic Psi4 input: " + w.error(),
                              kExitInvalidRequest);
  } else if (req.input_file) {
    const std::string& file = *req.input_file;
    if (!path_exists(file))
      return qm_error_outcome("generic Psi4 input file not found: " + file, kExitInvalidRequest);
    auto staged = stage_input_file(file, input_path, header);
    if (!staged)
      return qm_error_outcome("failed to copy generic Psi4 input: " + staged.error(),
                              kExitInvalidRequest);
    // Looks at the text that staging returned, so the file is not read again here.
    own_memory = !header.empty() && sets_own_memory(*staged);
  } else {
    return qm_error_outcome(std::string(kQmGenericInputMissing), kExitInvalidRequest);
  }
  std::string output_name;
  if (req.output_name) output_name = file_name(*req.output_name);
  if (output_name.empty()) {
    // The output follows the input's name, so job.dat leads to job.out.
    std::string stem = file_stem(input_name);
    output_name = (stem.empty() ? basename : stem) + ".out";
  }
  const std::string output_path = join_path(wd, output_name);

  QmRunOutcome o;
  o.artifacts.push_back(qm_new_artifact(input_path, "text", "engine_input"));
  {
    const auto& exe = req.executable;
    // Written before the executable is checked, so a machine without Psi4 still gets a staged
    // input and its manifest. The input is the only artifact at this point, which is why front()
    // is the whole list.
    JsonValue manifest(
        JsonObject{{"schema_version", "kelm-qm.job-manifest.v1"},
                   {"request_id", *req.request_id},
                   {"engine", *req.engine},
                   {"task", *req.task},
                   {"molecule", *req.molecule},
                   {"artifacts", JsonValue(JsonArray{qm_artifact_to_value(o.artifacts.front())})},
                   {"provenance",
                    JsonValue(JsonObject{{"input_mode", "generic_engine_input"},
                                         {"psi4_executable", exe ? JsonValue(*exe) : JsonValue()},
                                         {"schema_version", JsonValue(kQmAgentVersion)},
                                         {"tool", "kelm-qm"}})}});
    // A manifest that cannot be rendered or written does not stop the run; it is just not listed
    // among the artifacts.
    if (auto text = kelm::common::json_record_write_pretty(kJobManifest, manifest)) {
      std::string path = join_path(wd, "job_manifest.json");
      if (write_file(path, *text))
        o.artifacts.push_back(qm_new_artifact(path, "json", "job_manifest"));
    }
  }
  const auto& exe = req.executable;
  if (!exe) {
    o.status = "error";
    o.exit_code = kExitRuntime;
    o.warnings = {
        "Psi4 executable not found; set engine.executable, KELM_QM_PSI4, PSI4_BINARY, or PATH"};
    return o;
  }
  // The order is the executable, the optional thread count, the input and the output.
  o.command = std::vector<std::string>{*exe};
  if (req.threads) {
    o.command->push_back("-n");
    // A request for zero threads is passed as one.
    o.command->push_back(std::to_string(std::max<std::uint64_t>(*req.threads, 1)));
  }
  // Bare file names, not joined paths, go on the command line, as the run is given wd.
  o.command->push_back(input_name);
  o.command->push_back(output_name);
  if (own_memory)
    o.warnings.push_back(
        "the Psi4 input sets its own memory, which Psi4 uses in place of runtime.memory_mb");
  auto run = run_engine("Psi4", *o.command, wd);
  if (!run) {
    o.status = "error";
    o.exit_code = kExitRuntime;
    o.warnings = {"failed to execute Psi4: " + run.error()};
    return o;
  }
  if (!run->result.out.empty()) {
    const std::string p = join_path(wd, "psi4.stdout");
    (void)write_file(p, run->result.out);
    o.artifacts.push_back(qm_new_artifact(p, "text", "engine_stdout"));
    // If Psi4 left no output file, its stdout stands in for it, so the inspection below has
    // something to read. An existing output file is not overwritten.
    if (!path_exists(output_path)) (void)write_file(output_path, run->result.out);
  }
  // The file is written even when stderr was empty, but becomes an artifact only if it holds
  // bytes.
  const std::string err_path = join_path(wd, "psi4.err");
  (void)write_file(err_path, run->result.err);
  if (file_size(err_path).value_or(0) > 0)
    o.artifacts.push_back(qm_new_artifact(err_path, "text", "engine_stderr"));
  if (path_exists(output_path))
    o.artifacts.push_back(qm_new_artifact(output_path, "text", "engine_output"));
  // Expected files that exist become artifacts. Those that do not are named in one warning and
  // turn the status into an error below.
  const auto& expected = req.expected_outputs;
  for (const auto& name : expected) {
    std::string p = join_path(wd, name);
    if (path_exists(p))
      o.artifacts.push_back(qm_new_artifact(p, output_format(name), "engine_artifact"));
  }
  auto missing = qm_collect_missing_outputs(wd, expected);
  if (run->stop_warning) o.warnings.push_back(*run->stop_warning);
  if (!missing.empty())
    o.warnings.push_back(fmt::format("Psi4 completed but expected output artifacts are missing: {}",
                                     fmt::join(missing, ", ")));
  // If the inspection yields nothing, converged stays unset and the run ends as an error.
  if (auto insp = qm_inspect_dispatch(output_path, "psi4")) {
    JsonObject props{{"inspection", qm_inspection_record(*insp)}};
    o.energy_hartree = insp->final_energy_hartree;
    // Requires that a convergence status was reported and that no fatal error was found.
    o.converged = insp->convergence_status.has_value() && insp->fatal_errors.empty();
    // What the input had Psi4 print besides the energy (read back from the
    // same file the inspection read).
    if (auto text = read_file(output_path)) {
      Psi4Results more = qm_scan_psi4_results(*text);
      o.engine_version = std::move(more.version);
      o.n_atoms = more.n_atoms;
      // JSON has no NaN or infinity, so such values become null and the rest of the array keeps
      // its positions.
      auto finite = [](double v) { return std::isfinite(v) ? JsonValue(v) : JsonValue(); };
      auto triple = [&](const std::array<double, 3>& v) {
        return JsonValue(JsonArray{finite(v[0]), finite(v[1]), finite(v[2])});
      };
      // Gradient, dipole and charges are left out when the output has none, not written as empty
      // values.
      if (!more.gradient_hartree_per_bohr.empty()) {
        JsonArray rows;
        for (const auto& g : more.gradient_hartree_per_bohr) rows.push_back(triple(g));
        props.emplace_back(kQmGradientProperty, JsonValue(std::move(rows)));
      }
      if (more.dipole_debye) props.emplace_back(kQmDipoleProperty, triple(*more.dipole_debye));
      if (!more.mulliken_charges_e.empty()) {
        JsonArray q;
        for (double c : more.mulliken_charges_e) q.push_back(finite(c));
        props.emplace_back(kQmMullikenProperty, JsonValue(std::move(q)));
      }
    }
    o.properties = kelm::common::json_sorted(JsonValue(std::move(props)));
  }
  // All three conditions must hold: a run that exits cleanly and converges but lacks one expected
  // file is still an error.
  const bool ok = missing.empty() && run->ok() && o.converged.value_or(false);
  o.status = ok ? "ok" : "error";
  o.exit_code = ok ? kExitOk : kExitRuntime;
  return o;
}

}  // namespace

// The first source that has a value wins: engine.executable in the request, then KELM_QM_PSI4,
// then PSI4_BINARY, then a search of PATH. A value from the first three is returned without
// checking here that the file exists.
std::optional<std::string> qm_resolve_psi4(const JsonValue& request) {
  if (auto e = qm_get_string(member(request, "engine"), "executable")) return e;
  if (auto v = env_text("KELM_QM_PSI4")) return v;
  if (auto v = env_text("PSI4_BINARY")) return v;
  return qm_find_in_path("psi4");
}

// The task kind is checked first, so a refused request touches no files. A missing kind is passed
// on as an empty string.
QmRunOutcome qm_run_psi4_entry(const JsonValue& request) {
  if (auto r = qm_engine_task_refusal("psi4",
                                      qm_get_string(member(request, "task"), "kind").value_or("")))
    return qm_error_outcome(r->message, r->exit_code);
  return run_psi4(read_psi4_request(request));
}

}  // namespace kelm::qm
