// The checks a read request must pass before an engine runs.

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "kelm/common/unicode_text.hpp"
#include "kelm/qm/adapters.hpp"
#include "kelm/qm/contract.hpp"
#include "kelm/qm/probes.hpp"
#include "kelm/qm/text.hpp"
#include "kelm/structure/dispatch.hpp"

#include <sys/stat.h>

#include "sylo/core/elements.hpp"
#include "sylo/core/output_path.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::qm {

using kelm::common::JsonArray;

namespace {

// Stands in a shared null value for a missing key, so lookups can be nested, as in
// get(get(request, "engine"), "settings"), and a missing outer object shows up as a missing inner
// value. The result is a reference into `obj` or to the static, so `obj` must outlive it.
const JsonValue& get(const JsonValue& obj, std::string_view key) {
  static const JsonValue null_value;
  const JsonValue* v = qm_get(obj, key);
  return v ? *v : null_value;
}

// Accepts a value only when it is stored as an unsigned 64-bit integer. Nothing is converted, so a
// string such as "3" is no index.
std::optional<std::uint64_t> index_of(const JsonValue& v) {
  if (const auto* u = std::get_if<std::uint64_t>(&v.storage())) return *u;
  return std::nullopt;
}

// Counts the elements that are indices and passes over the others: [0, "x", 2] gives 2. A value
// that is no array gives 0, so a nonzero result also proves that `v` holds an array.
std::size_t count_indices(const JsonValue& v) {
  std::size_t n = 0;
  if (const auto* a = std::get_if<JsonArray>(&v.storage()))
    for (const auto& e : *a) n += index_of(e) ? 1 : 0;
  return n;
}

// Checks the block in two passes whose order matters: the redistribution rules fill `sources`,
// then the deployable sets are compared with it. A block that is no object ends the check; later
// problems are collected side by side, each with the path of the rule or set it belongs to.
void projection_issues(const JsonValue& block, std::vector<JsonValue>& out) {
  const std::string base = "engine.settings.charge_projection";
  const std::string code = "E_CHARGE_PROJECTION_INVALID";
  if (!block.is_object()) {
    out.push_back(qm_issue_new(code, base, "charge_projection must be an object"));
    return;
  }
  auto retained = qm_get_string(block, "retained_source_policy");
  if (retained && *retained != "preserve" && *retained != "error")
    out.push_back(qm_issue_new(code, base + ".retained_source_policy",
                               "retained_source_policy must be preserve or error"));
  // Holds the source atoms of the rules, duplicates merged. It must be complete before the
  // deployable sets are looked at, since a set may name the source of any rule.
  std::set<std::uint64_t> sources;
  if (const auto* rules = std::get_if<JsonArray>(&get(block, "redistribution").storage())) {
    for (std::size_t i = 0; i < rules->size(); ++i) {
      const JsonValue& r = (*rules)[i];
      const std::string path = fmt::format("{}.redistribution[{}]", base, i);
      auto source = index_of(get(r, "source_atom"));
      // The source is recorded before the rule is judged, so a rule refused below for its targets
      // still counts when the deployable sets are compared.
      if (source) sources.insert(*source);
      const std::size_t targets = count_indices(get(r, "target_atoms"));
      if (!source || targets == 0 || !get(r, "target_atoms").is_array()) {
        out.push_back(qm_issue_new(
            code, path, "redistribution rules require source_atom and non-empty target_atoms"));
        continue;
      }
      // Weights are optional: a missing, non-array or empty list raises nothing. A list with
      // entries is measured by its numeric ones, against the targets and against its own size.
      // With two targets, [0.5, "x"] has one number, so 1 != 2 raises both issues; with one target
      // it raises the second alone.
      if (const auto* w = std::get_if<JsonArray>(&get(r, "weights").storage()); w && !w->empty()) {
        std::size_t numbers = 0;
        for (const auto& x : *w) numbers += qm_number(x) ? 1 : 0;
        if (numbers != targets)
          out.push_back(qm_issue_new(code, path + ".weights",
                                     "weights length must match target_atoms length"));
        if (numbers != w->size())
          out.push_back(qm_issue_new(code, path + ".weights", "weights must be numeric"));
      }
    }
  }
  if (const auto* sets = std::get_if<JsonArray>(&get(block, "deployable_sets").storage())) {
    for (std::size_t i = 0; i < sets->size(); ++i) {
      const JsonValue& s = (*sets)[i];
      const std::string path = fmt::format("{}.deployable_sets[{}]", base, i);
      // This test also guards the std::get further down: a count above 0 means atom_indices is an
      // array, and without that std::get would throw on another type.
      if (!qm_get_string(s, "name") || count_indices(get(s, "atom_indices")) == 0) {
        out.push_back(qm_issue_new(
            code, path, "deployable sets require name and non-empty zero-based atom_indices"));
        continue;
      }
      // An absent policy compares unequal to "error" too, so the overlap between sets and rule
      // sources is refused only when the request asks for that explicitly.
      if (retained != "error") continue;
      // Each overlapping entry gets its own issue. With a rule whose source_atom is 4, the set [3,
      // 4, 5] raises one, naming atom 4. Entries that are no index are passed over.
      for (const auto& e : std::get<JsonArray>(get(s, "atom_indices").storage()))
        if (auto idx = index_of(e); idx && sources.contains(*idx))
          out.push_back(qm_issue_new(
              code, path + ".atom_indices",
              fmt::format("redistribution source_atom {} is retained in this deployable set; use "
                          "retained_source_policy='preserve' or remove it from the set",
                          *idx)));
    }
  }
}

// Shared by the ORCA component checks and the Multiwfn menu script check; the path given with the
// issue tells them apart.
constexpr const char* kSettingsCode = "E_ENGINE_SETTINGS";

// True for whatever stat can reach, a directory included, with symbolic links followed. Any
// failure of stat gives false, so a path behind an unreadable directory counts as missing too.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A molecule the run loads from a file: its kind, the reader its format
// chooses and, when `check_file`, the file. `at` names the source object
// in the request; `own_format` is false when its format is the request
// molecule's, already checked.
void loaded_molecule_issues(const JsonValue& spec, const std::string& at, bool own_format,
                            bool check_file, std::vector<JsonValue>& out) {
  // A refused source kind ends the check here, because the path and format below are read on the
  // assumption that the kind is one the run loads.
  const JsonValue& source = get(spec, "source");
  if (auto e = qm_molecule_source_kind_error(source)) {
    out.push_back(qm_issue_new("E_MOLECULE_SOURCE", at + ".kind", *e));
    return;
  }
  // A source without a path raises nothing at this point; for the request's own molecule that is
  // reported by qm_validate_request_issues.
  auto path = qm_get_string(source, "path");
  if (!path) return;
  // The format check is skipped only when a format is present and it came from the request's
  // molecule; repeating it would report one mistake once per component. Without a format the check
  // still runs, as its result then depends on this source's own path, and the issue points at
  // `.path` instead of `.format`.
  auto format = qm_get_string(source, "format");
  if (own_format || !format)
    if (auto ok = kelm::structure::structure_input_format_check(*path, format); !ok)
      out.push_back(qm_issue_new("E_MOLECULE_SOURCE", at + (format ? ".format" : ".path"),
                                 kelm::structure::fmt_structure_error(ok.error())));
  if (check_file && !exists(*path))
    out.push_back(qm_issue_new("E_MOLECULE_SOURCE_MISSING", at + ".path",
                               "component molecule path does not exist"));
}

// What no engine can run in a molecule file that reads: an atom without a
// known element, a charge that leaves fewer than no electrons, and a
// multiplicity the electron count cannot have (2S + 1 with S from the
// unpaired electrons, which share the count's parity).
void molecule_content_issues(const JsonValue& molecule,
                             const std::vector<kelm::structure::StructureAtom>& atoms,
                             const std::string& path, const std::string& at,
                             std::vector<JsonValue>& out) {
  // Summed over all atoms before charge and multiplicity are judged. The electron count is this
  // sum less the charge, so one atom without an element makes both later checks meaningless, which
  // is why the loop returns at the first one.
  std::int64_t protons = 0;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    const auto& a = atoms[i];
    const std::string_view label = qm_atom_label(a);
    const auto symbol = sylo::core::element_lookup_symbol(label);
    const auto* element = symbol ? sylo::core::element_by_symbol(*symbol) : nullptr;
    if (!element) {
      // The atom as the file names it: its name, not the element guessed.
      const std::string_view name = kelm::common::unicode_trim(a.name);
      out.push_back(qm_issue_new(
          "E_MOLECULE_ELEMENT", at,
          fmt::format("atom {} of {} ('{}') has no known element; a QM engine takes element "
                      "symbols (H, C, Cl, ...)",
                      i + 1, sylo::core::capped_value(path),
                      sylo::core::capped_value(name.empty() ? label : name))));
      return;
    }
    protons += element->atomic_number;
  }
  // An absent charge counts as 0. A negative charge adds electrons: 10 protons with charge -1 give
  // 11, with charge 1 they give 9.
  const std::int64_t charge = qm_get_i64(molecule, "charge").value_or(0);
  const std::uint64_t multiplicity = qm_get_u64(molecule, "multiplicity").value_or(0);
  const std::int64_t electrons = protons - charge;
  // Returning here keeps the spin check from casting a negative count to unsigned, where it would
  // become a huge number and let nearly any multiplicity through.
  if (electrons < 0) {
    out.push_back(qm_issue_new(
        "E_MOLECULE_CHARGE", "molecule.charge",
        fmt::format("charge {} is more than the molecule's {} protons can lose", charge, protons)));
    return;
  }
  // Zero must leave before the subtraction below, which is unsigned and would wrap to the largest
  // 64-bit value. An absent multiplicity is read as 0 and leaves here as well.
  if (multiplicity == 0) return;  // its own issue
  const std::uint64_t unpaired = multiplicity - 1;
  // The count is tested before the parity, so at most one spin issue is raised. With 9 electrons,
  // multiplicity 2 needs 1 unpaired electron and passes; multiplicity 1 needs 0, which is even
  // against an odd 9, and fails on parity; multiplicity 11 needs 10 and fails on the count.
  if (unpaired > static_cast<std::uint64_t>(electrons))
    out.push_back(qm_issue_new(
        "E_MOLECULE_SPIN", "molecule.multiplicity",
        fmt::format("multiplicity {} needs {} unpaired electrons; with charge {} the molecule has "
                    "{}",
                    multiplicity, unpaired, charge, electrons)));
  else if ((unpaired % 2) != static_cast<std::uint64_t>(electrons % 2))
    out.push_back(qm_issue_new(
        "E_MOLECULE_SPIN", "molecule.multiplicity",
        fmt::format("multiplicity {} cannot go with charge {}: the molecule has {} electrons, an "
                    "{} count, which takes an {} multiplicity",
                    multiplicity, charge, electrons, electrons % 2 ? "odd" : "even",
                    electrons % 2 ? "even (2, 4, ...)" : "odd (1, 3, ...)")));
}

// A source's file key, none where it is absent or blank.
std::optional<std::string> given_path(const JsonValue& source, std::string_view key) {
  // Trimming serves the blank test alone. The value is returned as written, surrounding spaces
  // included, so the checks that follow look at the very path the request holds.
  auto v = qm_get_string(source, key);
  if (!v || kelm::common::unicode_trim(*v).empty()) return std::nullopt;
  return v;
}

// The frames a trajectory source asks for, against the frames its file
// holds: the trajectory, else the structure file itself. `at` names the
// structure file's key; `atoms` its atom count.
void source_frame_issues(const JsonValue& source, const std::string& structure,
                         const std::string& at, std::size_t atoms, std::vector<JsonValue>& out) {
  const auto* frames = std::get_if<JsonArray>(&get(source, "frames").storage());
  if (!frames || frames->empty()) return;  // its own issue
  // Picks the file that holds the frames and, with it, the key that issues are reported under.
  // Both must change together, or an issue about the trajectory would point at the structure file.
  const auto trajectory = given_path(source, "trajectory");
  const std::string file = trajectory.value_or(structure);
  const std::string file_at = trajectory ? "molecule.source.trajectory" : at;
  const std::string shown = sylo::core::capped_value(file);
  // Only a separate trajectory needs this test; the structure file was found and read by
  // molecule_file_issues before the call.
  if (trajectory && !exists(*trajectory)) {
    out.push_back(qm_issue_new("E_MOLECULE_SOURCE_MISSING", file_at,
                               fmt::format("molecule source trajectory does not exist: {}", shown)));
    return;
  }
  // The request's `format` describes the structure file, so it is passed on only when that file
  // also holds the frames. For a separate trajectory none is given.
  auto counted =
      qm_count_source_frames(file, trajectory ? std::nullopt : qm_get_string(source, "format"));
  if (!counted) {
    out.push_back(qm_issue_new("E_MOLECULE_SOURCE_PARSE", file_at,
                               "molecule trajectory does not read: " + counted.error()));
    return;
  }
  // A trajectory must have as many atoms a frame as the structure that names them, otherwise
  // coordinates could not be matched to atoms. Without a separate trajectory there is no second
  // file to compare with.
  if (trajectory && counted->atoms != atoms) {
    out.push_back(qm_issue_new(
        "E_MOLECULE_SOURCE", file_at,
        fmt::format("{} holds {} atoms a frame where its topology {} holds {}", shown,
                    counted->atoms, sylo::core::capped_value(structure), atoms)));
    return;
  }
  // Frame numbers start at zero, so a file of 5 frames takes 0 to 4 and frame 5 is refused. The
  // loop stops at the first one past the end. Entries that are no index raise nothing here. The
  // case of a file without frames has its own text, as there is no last frame to name.
  for (std::size_t i = 0; i < frames->size(); ++i) {
    const auto frame = index_of((*frames)[i]);
    if (!frame || *frame < counted->frames) continue;
    out.push_back(qm_issue_new(
        "E_MOLECULE_FRAMES", fmt::format("molecule.source.frames[{}]", i),
        counted->frames == 0
            ? fmt::format("frame {} is past the end of {}, which holds no frame", *frame, shown)
            : fmt::format("frame {} is past the end of {}, which holds {} frame{} (0 to {})",
                          *frame, shown, counted->frames, counted->frames == 1 ? "" : "s",
                          counted->frames - 1)));
    return;
  }
}

// The request's molecule file, read as a run reads it, at either depth:
// missing, not reading, or holding what no engine runs, it stops the
// request before any engine starts. A trajectory source's molecule is its
// `path`, else its `topology`, and its frames must lie in the file that
// holds them. Multiwfn reads a molecule file in a format no structure
// reader takes (a wavefunction) itself.
void molecule_file_issues(const JsonValue& molecule, const std::string& engine,
                          const std::string& kind, std::vector<JsonValue>& out) {
  const JsonValue& source = get(molecule, "source");
  // An absent kind counts as "file", the same default qm_validate_request_issues uses. The two
  // must agree, since that caller decides by its own copy whether this check runs.
  const bool frames_kind = qm_get_string(source, "kind").value_or("file") == "trajectory_frames";
  // Follows whichever key supplied the path, so that the issues below point at `path` or
  // `topology` as the request wrote it.
  std::string key = "path";
  auto path = given_path(source, "path");
  if (!path && frames_kind) {
    key = "topology";
    path = given_path(source, "topology");
    if (!path) {
      out.push_back(qm_issue_new("E_MOLECULE_SOURCE", "molecule.source.topology",
                                 "trajectory_frames source requires topology (its atoms) or path"));
      return;
    }
  }
  // Reached without a path only by a source that is not trajectory_frames; its missing path is
  // reported by qm_validate_request_issues, and a second issue here would repeat it.
  if (!path) return;
  const std::string at = "molecule.source." + key;
  const std::string shown = sylo::core::capped_value(*path);
  if (!exists(*path)) {
    // A link there that leads nowhere it can end is no missing file.
    struct stat st {};
    // stat is called again to get a fresh errno. The order of the two conditions matters: errno
    // says something about this path only after stat has failed.
    const bool loop = ::stat(path->c_str(), &st) != 0 && errno == ELOOP;
    out.push_back(qm_issue_new(
        "E_MOLECULE_SOURCE_MISSING", at,
        loop ? fmt::format("molecule source {} is a loop of symbolic links, which leads to no "
                           "file: {}",
                           key, shown)
             : fmt::format("molecule source {} does not exist: {}", key, shown)));
    return;
  }
  // Where the check below fails for an engine or job not listed there, control goes on to the
  // read, and a format that cannot be read ends up as E_MOLECULE_SOURCE_PARSE.
  const auto format = qm_get_string(source, "format");
  // An unknown format is E_MOLECULE_SOURCE where the ORCA jobs check it.
  if (!kelm::structure::structure_input_format_check(*path, format) &&
      (engine == "multiwfn" || engine == "workflow" || (engine == "orca" && kind != "generic_run")))
    return;
  auto atoms = qm_read_molecule_atoms(*path, format);
  if (!atoms) {
    out.push_back(qm_issue_new("E_MOLECULE_SOURCE_PARSE", at,
                               "molecule file does not read: " + atoms.error()));
    return;
  }
  // The frame check runs even when the content check found something, so a request with a wrong
  // multiplicity and a frame past the end gets both issues at once.
  molecule_content_issues(molecule, *atoms, *path, at, out);
  if (frames_kind) source_frame_issues(source, *path, at, atoms->size(), out);
}

// One derived-energy component of an ORCA task, at engine.settings.<at>.
void orca_component_issues(const JsonValue& component, const JsonValue& molecule,
                           const std::string& at, bool deep, std::vector<JsonValue>& out) {
  // The component is first turned into a molecule of its own, with the request's molecule as the
  // base. If that fails there is no source to check, and the error is reported at the component
  // itself.
  auto spec = qm_orca_component_molecule(component, molecule);
  if (!spec) {
    out.push_back(qm_issue_new(kSettingsCode, at, spec.error()));
    return;
  }
  // False in one case: the component names no format while the request's molecule does.
  // loaded_molecule_issues then leaves that format alone. `deep` becomes its `check_file`, so a
  // shallow check does not look for the component's file.
  const bool own_format =
      qm_get_string(component, "format") || !qm_get_string(get(molecule, "source"), "format");
  // The derived source is a file: only its format and file can fail.
  loaded_molecule_issues(*spec, at, own_format, deep, out);
}

// The components an ORCA derived-energy task needs before its first job.
void orca_task_issues(const std::string& kind, const JsonValue& settings,
                      const JsonValue& molecule, bool deep, std::vector<JsonValue>& out) {
  // Takes a list of fragments, unlike the pair tasks further down. An absent, non-array or empty
  // list ends the check with one issue; otherwise every fragment is checked, so several faulty
  // ones are reported together.
  if (kind == "binding_energy") {
    const auto* list = std::get_if<JsonArray>(&get(settings, "fragments").storage());
    if (!list || list->empty()) {
      out.push_back(qm_issue_new(kSettingsCode, "engine.settings.fragments",
                                 std::string(kQmOrcaFragmentsMissing)));
      return;
    }
    // The label and the molecule of a fragment are checked independently. The name tested is the
    // one qm_orca_fragment_name gives for this position, and it must not lead out of the work
    // directory.
    for (std::size_t i = 0; i < list->size(); ++i) {
      const std::string at = fmt::format("engine.settings.fragments[{}]", i);
      if (auto e = qm_work_dir_escape_error("binding_energy fragment label",
                                            qm_orca_fragment_name((*list)[i], i)))
        out.push_back(qm_issue_new(kSettingsCode, at + ".label", *e));
      orca_component_issues((*list)[i], molecule, at, deep, out);
    }
    return;
  }
  // Task kinds that are neither binding_energy nor a pair task need no component and leave here.
  auto pair = qm_orca_pair_task(kind);
  if (!pair) return;
  // The reference may be left out and is checked only when present, while a missing target is an
  // issue. The setting names come from the pair, so they differ from task to task.
  if (const JsonValue* ref = qm_get(settings, pair->reference))
    orca_component_issues(*ref, molecule, "engine.settings." + pair->reference, deep, out);
  const std::string at = "engine.settings." + pair->target;
  if (const JsonValue* target = qm_get(settings, pair->target))
    orca_component_issues(*target, molecule, at, deep, out);
  else
    out.push_back(qm_issue_new(kSettingsCode, at, qm_orca_pair_target_missing(kind, pair->target)));
}

// What the Multiwfn adapter needs before it starts: its input files and
// the menu script of the task.
void multiwfn_issues(const JsonValue& request, bool deep, std::vector<JsonValue>& out) {
  // Two separate ways through: a RESP2 task needs a gas and a solvent input and returns before any
  // menu script is considered, while other tasks need one input and a script that can be built for
  // it.
  const JsonValue& settings = get(get(request, "engine"), "settings");
  const JsonValue& task = get(request, "task");
  if (qm_multiwfn_resp2_task(task)) {
    auto gas = qm_multiwfn_resp2_input(settings, true);
    auto solvent = qm_multiwfn_resp2_input(settings, false);
    if (!gas || !solvent) {
      out.push_back(qm_issue_new("E_RESP2_INPUT_MISSING", "engine.settings",
                                 std::string(kQmResp2InputMissing)));
      return;
    }
    if (!deep) return;
    // The pairs hold pointers to the inputs above, which stay alive through the loop. In each
    // input `first` is the settings key the path came from and `second` the path, so the issue
    // points at the key the request used. Both phases are tested, and two missing files give two
    // issues.
    for (const auto& [in, phase] : {std::pair{&*gas, "gas"}, std::pair{&*solvent, "solvent"}})
      if (!exists(in->second))
        out.push_back(qm_issue_new("E_RESP2_INPUT_MISSING", "engine.settings." + in->first,
                                   fmt::format("RESP2 {} input file not found: {}", phase,
                                               in->second)));
    return;
  }
  // The file test comes before the fallback to the molecule's path, so it covers the file named in
  // the settings and not the molecule's, which has its own checks.
  auto input = qm_get_string(settings, "input_file");
  if (input && deep && !exists(*input))
    out.push_back(qm_issue_new("E_MULTIWFN_INPUT_MISSING", "engine.settings.input_file",
                               "Multiwfn input file not found: " + *input));
  if (!input) input = qm_get_string(get(get(request, "molecule"), "source"), "path");
  // No return follows: the script is still built, with an empty input name, so a request lacking
  // an input and having a faulty script can hear of both.
  if (!input)
    out.push_back(qm_issue_new("E_MULTIWFN_INPUT_MISSING", "engine.settings.input_file",
                               std::string(kQmMultiwfnInputMissing)));
  // A script file is read only when the request is checked deep.
  const bool script_file =
      !qm_get_string(settings, "menu_script") && qm_get_string(settings, "menu_script_file");
  // Inline `menu_script` text takes precedence, so this holds only when the script would come from
  // a file. A shallow check must not open that file and ends here, before the script is built.
  if (script_file && !deep) return;
  auto recipe = qm_multiwfn_menu_script(request, input.value_or(""));
  if (recipe) return;
  // The rest only chooses where the error is reported: at the setting that feeds the script for
  // this kind of task, or at `task.kind` when none of the cases applies.
  const std::string kind = qm_get_string(task, "kind").value_or("");
  std::string at = "task.kind";
  if (script_file)
    at = "engine.settings.menu_script_file";
  else if (kind == "generic_run")
    at = "engine.settings.menu_script";
  else if (kind == "orbital_cube")
    at = "engine.settings.orbital";
  else if (kind == "population")
    at = "task.charge_model";
  out.push_back(qm_issue_new(kSettingsCode, at, recipe.error()));
}

// The refusals of the adapters that need nothing but the request (and,
// deep, the files it names). Checked here, they stop validation and the
// run alike, with one code and message, before any engine or work
// directory.
// A file the run writes in the work folder must fit the path a file system takes.
std::optional<JsonValue> work_dir_file_error(const JsonValue& request, std::string_view file) {
  // The length is counted in bytes as folder, one separator and file name: a folder of 20 bytes
  // with job_manifest.json (17) gives 20 + 1 + 17 = 38. A folder that is empty, or too long by
  // itself, gives nothing here, because the fault is then the folder's and not the file's.
  const std::string work_dir = qm_get_string(get(request, "runtime"), "work_dir").value_or("");
  const std::size_t path = work_dir.size() + 1 + file.size();
  if (work_dir.empty() || work_dir.size() > sylo::core::kPathMax || path <= sylo::core::kPathMax)
    return std::nullopt;
  return qm_issue_new(
      "E_RUNTIME_WORK_DIR_INVALID", "runtime.work_dir",
      fmt::format("runtime.work_dir and the file '{}' the run writes in it make a path of {} "
                  "bytes, more than the {} a path may have",
                  sylo::core::capped_value(file), path, sylo::core::kPathMax));
}

// The longest file a run writes is the basename with the engine's longest suffix.
std::optional<JsonValue> basename_length_error(const JsonValue& request, std::string_view base,
                                               std::string_view suffix) {
  // Two limits apply, the file name's first and then the whole path's. A basename of 10 bytes with
  // ".molden.input" (13) makes a name of 23; only a name that fits goes on to be measured together
  // with the work folder.
  const std::size_t name = base.size() + suffix.size();
  if (name > sylo::core::kFileNameMax)
    return qm_issue_new(
        "E_ENGINE_BASENAME_INVALID", "engine.settings.basename",
        fmt::format("engine.settings.basename has {} bytes: with the '{}' the run adds, a file "
                    "name would have {}, more than the {} one may have",
                    base.size(), suffix, name, sylo::core::kFileNameMax));
  return work_dir_file_error(request, std::string(base) + std::string(suffix));
}

// Sends the request to the checks of its engine. It expects a kind from the task catalogue, which
// the caller makes sure of. A refused pair gets no issues here, since qm_validate_engine_task
// hands that refusal to its caller. Engines without a branch below, such as xtb, leave without an
// issue.
void adapter_issues(const JsonValue& request, const std::string& engine, const std::string& kind,
                    bool deep, std::vector<JsonValue>& out) {
  // A pair its adapter cannot run is refused as such.
  if (qm_engine_task_refusal(engine, kind)) return;
  const JsonValue& settings = get(get(request, "engine"), "settings");
  const JsonValue& molecule = get(request, "molecule");
  if (engine == "multiwfn") return multiwfn_issues(request, deep, out);
  // The ORCA jobs load the molecule; a generic ORCA input names its own.
  if ((engine == "orca" && kind != "generic_run") || engine == "workflow")
    // The molecule's own file is checked with every engine's.
    loaded_molecule_issues(molecule, "molecule.source", true, false, out);
  // Absent settings take the supported engines as defaults, so this fires only on an explicit
  // other choice. One issue covers both settings, even when both differ.
  if (engine == "workflow" &&
      (qm_get_string(settings, "qm_engine").value_or("orca") != "orca" ||
       qm_get_string(settings, "fit_engine").value_or("multiwfn") != "multiwfn"))
    out.push_back(qm_issue_new(
        "E_RESP2_WORKFLOW_ENGINE", "engine.settings",
        "resp2_workflow currently supports qm_engine=orca and fit_engine=multiwfn"));
  if (engine == "orca") orca_task_issues(kind, settings, molecule, deep, out);
  // These two flags select the runs whose `basename` is checked: generic Psi4 runs, and ORCA runs
  // outside the pair tasks. After the return below exactly one of them is true, so `psi4` alone is
  // enough to choose the suffix and the engine's name in messages.
  const bool psi4 = engine == "psi4" && kind == "generic_run";
  // ORCA's two-job energy differences name their jobs themselves.
  const bool orca = engine == "orca" && !qm_orca_pair_task(kind);
  if (!psi4 && !orca) return;
  // An absent basename is fine. Its length is measured only once qm_basename_error accepts it, so
  // one basename gives at most one issue.
  if (auto b = qm_get_string(settings, "basename")) {
    if (auto e = qm_basename_error(*b))
      out.push_back(qm_issue_new("E_ENGINE_BASENAME_INVALID", "engine.settings.basename", *e));
    else if (auto f = basename_length_error(request, *b, psi4 ? ".dat" : ".molden.input"))
      out.push_back(std::move(*f));
  }
  if (kind != "generic_run") return;
  // From here on the run is generic and needs its input as text or as a file. Text wins: when it
  // is present, `input_file` is not looked at, so a missing file beside it raises nothing.
  if (qm_get_string(settings, "input_text")) return;
  // Once a file is named the check ends, found or not. Its existence is tested only when deep, and
  // the final issue is left for requests that give neither text nor file.
  if (auto file = qm_get_string(settings, "input_file")) {
    if (deep && !exists(*file))
      out.push_back(qm_issue_new(
          "E_GENERIC_INPUT_MISSING", "engine.settings.input_file",
          fmt::format("generic {} input file not found: {}", psi4 ? "Psi4" : "ORCA", *file)));
    return;
  }
  out.push_back(qm_issue_new("E_GENERIC_INPUT_MISSING", "engine.settings",
                             std::string(kQmGenericInputMissing)));
}

}  // namespace

// Names must match exactly, case included. The same four are written out in the message of
// qm_unknown_property_text, so a change here needs one there.
bool qm_is_reported_property(std::string_view name) {
  return name == "energy" || name == "gradient" || name == "dipole" || name == "charges";
}

std::string qm_unknown_property_text(std::string_view name) {
  return fmt::format(
      "requested property '{}' is not one the QM tool reports (energy, gradient, dipole, charges)",
      sylo::core::capped_value(name));
}

// Reports what the run can ignore, apart from the issues that refuse a request. A missing or
// non-array `properties` gives an empty result.
std::vector<JsonValue> qm_validate_request_warnings(const JsonValue& request) {
  std::vector<JsonValue> out;
  const JsonValue* wanted = qm_get(get(request, "task"), "properties");
  const auto* list = wanted ? std::get_if<kelm::common::JsonArray>(&wanted->storage()) : nullptr;
  if (!list) return out;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto* name = std::get_if<std::string>(&(*list)[i].storage());
    // The order of the tests matters: a name enters `seen` only after it proved to be an unknown
    // string, and the failed second insert drops repeats. ["energy", "foo", "foo"] gives one
    // warning, at task.properties[1]. Entries that are no string are passed over.
    if (!name || qm_is_reported_property(*name) || !seen.insert(*name).second) continue;
    out.push_back(qm_issue_new("W_TASK_PROPERTY_UNKNOWN", fmt::format("task.properties[{}]", i),
                               qm_unknown_property_text(*name)));
  }
  return out;
}

// Collects issues instead of stopping at the first, so one call can report several independent
// faults. An empty result means no issue was found; whether the engine can run the task at all is
// a separate question, answered by qm_validate_engine_task.
std::vector<JsonValue> qm_validate_request_issues(const JsonValue& request) {
  std::vector<JsonValue> out;
  const std::string version = qm_get_string(request, "schema_version").value_or("");
  if (version != kQmAgentVersion)
    out.push_back(qm_issue_new(
        "E_CONFIG_VERSION", "schema_version",
        fmt::format("unsupported schema '{}'; expected {}", sylo::core::capped_value(version),
                    kQmAgentVersion)));
  const JsonValue& engine = get(request, "engine");
  const std::string name = qm_get_string(engine, "name").value_or("");
  static const std::set<std::string> engines = {"psi4", "orca",     "gaussian",
                                                "xtb",  "multiwfn", "workflow"};
  // An unknown or missing engine does not end validation; the molecule, runtime and depth checks
  // below still run. A name added to the set must be added to this message too.
  if (!engines.contains(name))
    out.push_back(qm_issue_new("E_ENGINE_UNKNOWN", "engine.name",
                               "engine must be psi4, orca, gaussian, xtb, multiwfn, or workflow"));
  const std::string kind = qm_get_string(get(request, "task"), "kind").value_or("");
  const auto& catalogue = qm_task_catalogue();
  if (std::find(catalogue.begin(), catalogue.end(), kind) == catalogue.end())
    out.push_back(qm_issue_new("E_TASK_UNKNOWN", "task.kind", "unsupported QM task kind"));
  const JsonValue& settings = get(engine, "settings");
  // Each phase is tested by itself, so a request with neither `gas` nor `solution` gets two
  // issues.
  if (name == "workflow" && kind == "resp2_workflow")
    for (const char* phase : {"gas", "solution"})
      if (!qm_get(settings, phase))
        out.push_back(
            qm_issue_new("E_RESP2_WORKFLOW_SETTINGS", fmt::format("engine.settings.{}", phase),
                         fmt::format("resp2_workflow requires engine.settings.{}", phase)));
  // Optional, and checked whichever engine is named.
  if (const JsonValue* block = qm_get(settings, "charge_projection"))
    projection_issues(*block, out);

  const JsonValue& molecule = get(request, "molecule");
  const JsonValue& source = get(molecule, "source");
  const std::string source_kind = qm_get_string(source, "kind").value_or("file");
  const auto path = qm_get_string(source, "path");
  // An absent multiplicity reads as 0 and is refused like an explicit 0: there is no default.
  // molecule_content_issues relies on this and stays silent for 0.
  if (qm_get_u64(molecule, "multiplicity").value_or(0) == 0)
    out.push_back(qm_issue_new("E_MOLECULE_MULTIPLICITY", "molecule.multiplicity",
                               "multiplicity must be >= 1"));
  // An absent or empty frame list is reported here, and source_frame_issues returns quietly for
  // it, so the two never report the same list.
  if (source_kind == "trajectory_frames") {
    const auto* frames = std::get_if<JsonArray>(&get(source, "frames").storage());
    if (!frames || frames->empty())
      out.push_back(qm_issue_new("E_MOLECULE_FRAMES", "molecule.source.frames",
                                 "trajectory_frames source requires at least one frame"));
  }
  if (source_kind == "file" && (!path || kelm::common::unicode_trim(*path).empty()))
    out.push_back(qm_issue_new("E_MOLECULE_SOURCE", "molecule.source.path",
                               "file molecule source requires path"));
  // Runs at shallow depth too, so even a shallow validation opens and reads the molecule file.
  // Other source kinds are not read here.
  if (source_kind == "file" || source_kind == "trajectory_frames")
    molecule_file_issues(molecule, name, kind, out);
  // Only an explicit 0 is refused; an absent value leaves the choice to the engine.
  if (const auto threads = qm_get_u64(get(request, "runtime"), "threads"); threads && *threads == 0)
    out.push_back(qm_issue_new("E_RUNTIME_THREADS", "runtime.threads",
                               "runtime.threads must be at least 1; leave it out for the "
                               "engine's own default"));
  // Every adapter creates and works in this folder: an empty path names
  // none, and one holding NUL would name a truncated one.
  if (const auto work_dir = qm_get_string(get(request, "runtime"), "work_dir")) {
    // The three tests go from the folder to what is written in it, and the first that fails is the
    // one reported. The manifest's path is measured last, when the folder itself has passed.
    if (work_dir->empty())
      out.push_back(qm_issue_new("E_RUNTIME_WORK_DIR_INVALID", "runtime.work_dir",
                                 "runtime.work_dir must not be empty"));
    else if (auto e = sylo::core::output_dir_path_problem("runtime.work_dir", *work_dir))
      out.push_back(qm_issue_new("E_RUNTIME_WORK_DIR_INVALID", "runtime.work_dir", *e));
    else if (auto f = work_dir_file_error(request, "job_manifest.json"))
      out.push_back(std::move(*f));
  }
  // A value that is neither word is reported and then treated as shallow, since the tests below
  // compare with "deep" alone.
  const std::string depth = qm_get_string(get(request, "validation"), "depth").value_or("shallow");
  if (depth != "shallow" && depth != "deep")
    out.push_back(qm_issue_new("E_VALIDATION_DEPTH", "validation.depth",
                               "validation depth must be shallow or deep"));
  // A file or trajectory source's path is checked above, at either depth.
  const bool read = (source_kind == "file" || source_kind == "trajectory_frames") && path &&
                    !kelm::common::unicode_trim(*path).empty();
  // Covers the paths molecule_file_issues did not look at: those of other source kinds, and blank
  // ones. `read` keeps a missing file from being reported twice.
  if (depth == "deep" && path && !read && !exists(*path))
    out.push_back(qm_issue_new("E_MOLECULE_SOURCE_MISSING", "molecule.source.path",
                               "molecule source path does not exist"));
  // An unknown kind was reported above, and the adapter checks choose their branches by kind, so
  // they run for catalogue kinds only.
  if (std::find(catalogue.begin(), catalogue.end(), kind) != catalogue.end())
    adapter_issues(request, name, kind, depth == "deep", out);
  return out;
}

// Returns the refusal itself and not an issue, for the same pairs at which adapter_issues stops
// early. No value means either that the engine takes the task or that the kind is unknown, so
// callers need qm_validate_request_issues to tell these apart.
std::optional<QmTaskRefusal> qm_validate_engine_task(const JsonValue& request) {
  const std::string kind = qm_get_string(get(request, "task"), "kind").value_or("");
  const auto& catalogue = qm_task_catalogue();
  // An unknown kind is already an issue of its own.
  if (std::find(catalogue.begin(), catalogue.end(), kind) == catalogue.end()) return std::nullopt;
  return qm_engine_task_refusal(qm_get_string(get(request, "engine"), "name").value_or(""), kind);
}

}  // namespace kelm::qm
