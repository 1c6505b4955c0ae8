/*
 * Reports which quantum chemistry engines can be found on this machine and which task kinds each
 * accepts. One constant capability table supplies the engine names, task lists and refusal
 * messages, so probe records and task refusals agree. A probe resolves the executable from
 * environment variables or PATH, and for Psi4 and xtb also runs it to learn its version. The
 * results are gathered in EngineProbe values and turned into JSON at the end. The environment is
 * read anew on each call, while the table is built once and stays in place, so pointers into it
 * remain valid.
 */
#include "kelm/qm/probes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "kelm/common/child_process.hpp"
#include "kelm/common/unicode_text.hpp"
#include "kelm/qm/text.hpp"
#include "adapter_util.hpp"
#include "sylo/core/interner.hpp"

namespace kelm::qm {
namespace {

using detail::env_text;
using detail::lossy_text;

// Tells a line with real text from a rule such as "-----". ASCII letters and digits count
// directly; beyond ASCII only characters with an upper or lower case do, so "é" counts but a
// script without case does not.
bool has_letter_or_digit(std::string_view line) {
  for (char32_t c : kelm::common::unicode_chars(line)) {
    if (c < 0x80) {
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
      continue;
    }
    // U+FFFD stands for bytes that could not be decoded and carries no text.
    if (c == U'\uFFFD') continue;
    // Cased letters: their case mappings differ from themselves.
    const std::string t = kelm::common::unicode_char_text(c);
    if (kelm::common::unicode_upper(t) != t || kelm::common::unicode_lower(t) != t) return true;
  }
  return false;
}

// `installed` means that a path was given or found, not that the program was started. The version
// is left unset for the caller to fill in.
EngineProbe make_probe(std::string engine, std::optional<std::string> path, std::string license,
                       std::vector<std::string> tasks, std::vector<std::string> warnings) {
  EngineProbe p;
  p.engine = std::move(engine);
  p.installed = path.has_value();
  p.executable_path = std::move(path);
  p.license_status = std::move(license);
  p.supported_tasks = std::move(tasks);
  p.warnings = std::move(warnings);
  return p;
}

kelm::common::JsonValue optional_text(const std::optional<std::string>& s) {
  return s ? kelm::common::JsonValue(*s) : kelm::common::JsonValue();
}

kelm::common::JsonValue text_list(const std::vector<std::string>& items) {
  kelm::common::JsonArray a;
  for (const auto& s : items) a.emplace_back(s);
  return kelm::common::JsonValue(std::move(a));
}

// The order of rows is the order of qm_engine_names. A row without a refusal accepts any kind as
// far as qm_engine_task_refusal is concerned, even one missing from its task list.
const std::vector<QmEngineCapability>& capability_table() {
  using R = QmEngineCapability::Refusal;
  static const std::vector<QmEngineCapability> table = {
      {"psi4",
       {"generic_run"},
       R{"E_ENGINE_TASK_UNSUPPORTED",
         "Psi4 adapter currently supports only task.kind generic_run with agent-supplied input",
         kExitRuntime}},
      {"orca",
       {"single_point", "optimize", "frequency", "charges", "esp", "resp_prepare",
        "resp_postprocess", "generic_run", "orca_molden_export", "nmr_shielding", "binding_energy",
        "solvation_energy", "proton_affinity"},
       std::nullopt},
      {"multiwfn",
       {"generic_run", "esp", "resp_fit", "resp_prepare", "resp_postprocess", "population",
        "orbital_cube", "electron_density_cube", "elf_cube", "lol_cube", "laplacian_cube"},
       R{"E_ENGINE_TASK_UNSUPPORTED", "Multiwfn adapter does not support task kind '{}'",
         kExitInvalidRequest}},
      {"xtb",
       {},
       R{"E_ENGINE_TASK_UNSUPPORTED", "xTB execution adapter is not implemented yet",
         kExitRuntime}},
      {"gaussian",
       {},
       R{"E_ENGINE_TASK_UNSUPPORTED", "Gaussian execution adapter is not implemented yet",
         kExitRuntime}},
      {"workflow",
       {"resp2_workflow"},
       R{"E_TASK_UNKNOWN", "workflow engine currently supports task.kind=resp2_workflow",
         kExitInvalidRequest}},
  };
  return table;
}

const std::vector<std::string>& tasks_of(std::string_view engine) {
  // Static, because the function returns a reference and an unknown engine needs an empty list
  // that outlives the call.
  static const std::vector<std::string> none;
  const QmEngineCapability* c = qm_engine_capability(engine);
  return c ? c->tasks : none;
}

}  // namespace

const QmEngineCapability* qm_engine_capability(std::string_view engine) {
  for (const auto& c : capability_table())
    if (c.engine == engine) return &c;
  return nullptr;
}

std::vector<std::string> qm_engine_names() {
  std::vector<std::string> out;
  for (const auto& c : capability_table()) out.emplace_back(c.engine);
  return out;
}

// Returns nullopt for a listed kind, for an engine without a refusal, and also for an unknown
// engine, so nullopt alone does not prove that the engine exists. Callers can check that with
// qm_engine_capability.
std::optional<QmTaskRefusal> qm_engine_task_refusal(std::string_view engine,
                                                    std::string_view kind) {
  const QmEngineCapability* c = qm_engine_capability(engine);
  if (!c || !c->refusal) return std::nullopt;
  if (std::find(c->tasks.begin(), c->tasks.end(), kind) != c->tasks.end()) return std::nullopt;
  std::string message = c->refusal->message;
  // Puts the kind in place of the first "{}": multiwfn with "optimize" gives "Multiwfn adapter
  // does not support task kind 'optimize'". Messages without the placeholder are returned
  // unchanged.
  if (const auto at = message.find("{}"); at != std::string::npos) message.replace(at, 2, kind);
  return QmTaskRefusal{std::string(c->refusal->code), std::move(message), c->refusal->exit_code};
}

// Tries the PATH entries from left to right and returns the first regular file of that name,
// following symbolic links; a directory of the same name is passed over. An unset PATH gives
// nullopt.
std::optional<std::string> qm_find_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    // For the last entry `colon` is npos and substr takes all that remains, so that entry is still
    // tried before the loop ends.
    const std::string_view dir = rest.substr(0, colon);
    const std::string candidate =
        (std::filesystem::path(dir) / std::filesystem::path(name)).string();
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return lossy_text(candidate);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Gives the output line most likely to state the version, or nullopt if the program cannot be run,
// exceeds the limit or prints nothing useful. The exit status is not considered.
std::optional<std::string> qm_engine_version_probe(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   std::chrono::milliseconds limit) {
  kelm::common::ChildRequest req;
  req.argv.push_back(program);
  req.argv.insert(req.argv.end(), args.begin(), args.end());
  req.timeout = limit;
  req.kill_grace = std::chrono::seconds(1);
  auto run = kelm::common::child_run(req);
  if (!run || run->timed_out) return std::nullopt;
  // Standard error is used only when standard output is completely empty.
  const std::string text = lossy_text(run->out.empty() ? run->err : run->out);
  const auto lines = qm_collect_nonblank_lines(text);
  // Two passes, so a line naming the version wins even below a banner. Failing that, the first
  // line with text is taken: "-----" followed by "build 7" gives "build 7".
  for (auto line : lines)
    if (sylo::core::ascii_lower(line).find("version") != std::string::npos)
      return std::string(line);
  for (auto line : lines)
    if (has_letter_or_digit(line)) return std::string(line);
  return std::nullopt;
}

EngineProbe qm_probe_psi4() {
  auto path = qm_find_in_path("psi4");
  EngineProbe p =
      make_probe("psi4", path, "not_required_or_unchecked", tasks_of("psi4"),
                 {"Psi4 structured task rendering is not implemented yet; use generic_run with an "
                  "agent-supplied Psi4 input file"});
  if (path) p.version = qm_engine_version_probe(*path, {"--version"});
  return p;
}

EngineProbe qm_probe_orca() {
  // An explicit setting comes before the PATH search, and ORCA_BINARY before KELM_QM_ORCA. The
  // program is not started, so the version stays unset.
  auto path = env_text("ORCA_BINARY");
  if (!path) path = env_text("KELM_QM_ORCA");
  if (!path) path = qm_find_in_path("orca");
  return make_probe(
      "orca", path, "external_license_required_unchecked", tasks_of("orca"),
      {"ORCA must be installed separately; kelm-qm never bundles it",
       "ORCA does not expose a stable --version probe; version is recorded from outputs when "
       "available"});
}

EngineProbe qm_probe_multiwfn() {
  auto value = env_text("KELM_QM_MULTIWFN");
  if (!value) value = env_text("MULTIWFN_PATH");
  std::optional<std::string> path;
  // A configured value ends the search: the names on PATH are tried only when neither variable
  // gives one.
  if (value) {
    std::error_code ec;
    // The variable may name the install directory or the program: a directory /opt/mw becomes
    // /opt/mw/Multiwfn, anything else is kept as written. With the error_code overload a failed
    // check counts as "not a directory" instead of throwing.
    path = std::filesystem::is_directory(*value, ec)
               ? lossy_text((std::filesystem::path(*value) / "Multiwfn").string())
               : *value;
  } else {
    for (const char* name : {"Multiwfn", "Multiwfn_noGUI", "multiwfn"})
      if ((path = qm_find_in_path(name))) break;
  }
  std::vector<std::string> warnings{
      "Multiwfn must be installed separately; kelm-qm drives it through deterministic stdin "
      "scripts",
      "Multiwfn has no noninteractive --version probe; set KELM_QM_MULTIWFN_LIB_DIR when shared "
      "libraries are "
      "outside the system loader path"};
  // Only the presence of the variables is tested, so one that is set but empty also suppresses the
  // warning.
  if (!std::getenv("KELM_QM_MULTIWFN_LIB_DIR") && !std::getenv("LD_LIBRARY_PATH"))
    warnings.emplace_back("Multiwfn shared-library path not configured in environment");
  return make_probe("multiwfn", path, "external_license_required_unchecked", tasks_of("multiwfn"),
                    std::move(warnings));
}

EngineProbe qm_probe_xtb() {
  auto path = qm_find_in_path("xtb");
  // The warning repeats the table's refusal text. Both dereferences are unchecked, so the xtb row
  // and its refusal must stay in capability_table, or this line must change with them.
  EngineProbe p = make_probe("xtb", path, "not_required_or_unchecked", tasks_of("xtb"),
                             {qm_engine_capability("xtb")->refusal->message});
  if (path) p.version = qm_engine_version_probe(*path, {"--version"});
  return p;
}

// Runs the probes one after another in a fixed order. The Psi4 and xtb probes may each wait for a
// child process, so their delays add up. The table's gaussian and workflow rows have no probe
// here.
std::vector<EngineProbe> qm_probe_all_engines() {
  std::vector<EngineProbe> out;
  out.push_back(qm_probe_psi4());
  out.push_back(qm_probe_orca());
  out.push_back(qm_probe_multiwfn());
  out.push_back(qm_probe_xtb());
  return out;
}

// A missing path or version keeps its key, with a default JsonValue, so each record has the same
// seven keys.
kelm::common::JsonValue qm_engine_probe_to_value(const EngineProbe& p) {
  using kelm::common::JsonValue;
  // Built from one list: GCC 12 misreads growing an empty object from a
  // large translation unit (-Warray-bounds).
  return JsonValue(kelm::common::JsonObject{
      {"engine", JsonValue(p.engine)},
      {"executable_path", optional_text(p.executable_path)},
      {"installed", JsonValue(p.installed)},
      {"license_status", JsonValue(p.license_status)},
      {"supported_tasks", text_list(p.supported_tasks)},
      {"version", optional_text(p.version)},
      {"warnings", text_list(p.warnings)},
  });
}

}  // namespace kelm::qm
