// The checks a read request must pass before an engine runs.

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "kelm/common/unicode_text.hpp"
#include "kelm/qm/contract.hpp"
#include "kelm/qm/probes.hpp"
#include "kelm/qm/text.hpp"

#include <sys/stat.h>
#include "sylo/core/utf8.hpp"

namespace kelm::qm {

using kelm::common::JsonArray;

namespace {

const JsonValue& get(const JsonValue& obj, std::string_view key) {
  static const JsonValue null_value;
  const JsonValue* v = qm_get(obj, key);
  return v ? *v : null_value;
}

std::optional<std::uint64_t> index_of(const JsonValue& v) {
  if (const auto* u = std::get_if<std::uint64_t>(&v.storage())) return *u;
  return std::nullopt;
}

std::size_t count_indices(const JsonValue& v) {
  std::size_t n = 0;
  if (const auto* a = std::get_if<JsonArray>(&v.storage()))
    for (const auto& e : *a) n += index_of(e) ? 1 : 0;
  return n;
}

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
  std::set<std::uint64_t> sources;
  if (const auto* rules = std::get_if<JsonArray>(&get(block, "redistribution").storage())) {
    for (std::size_t i = 0; i < rules->size(); ++i) {
      const JsonValue& r = (*rules)[i];
      const std::string path = fmt::format("{}.redistribution[{}]", base, i);
      auto source = index_of(get(r, "source_atom"));
      if (source) sources.insert(*source);
      const std::size_t targets = count_indices(get(r, "target_atoms"));
      if (!source || targets == 0 || !get(r, "target_atoms").is_array()) {
        out.push_back(qm_issue_new(
            code, path, "redistribution rules require source_atom and non-empty target_atoms"));
        continue;
      }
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
      if (!qm_get_string(s, "name") || count_indices(get(s, "atom_indices")) == 0) {
        out.push_back(qm_issue_new(
            code, path, "deployable sets require name and non-empty zero-based atom_indices"));
        continue;
      }
      if (retained != "error") continue;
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

// The refusals of the ORCA and Psi4 adapters that need nothing but the
// request. Checked here, they stop validation and the run alike, with one
// code and message, before any engine or work directory.
void adapter_issues(const std::string& engine, const std::string& kind, const JsonValue& settings,
                    std::vector<JsonValue>& out) {
  const bool psi4 = engine == "psi4" && kind == "generic_run";
  // ORCA's two-job energy differences name their jobs themselves.
  const bool orca = engine == "orca" && kind != "solvation_energy" && kind != "proton_affinity";
  if (!psi4 && !orca) return;
  if (auto b = qm_get_string(settings, "basename"))
    if (auto e = qm_basename_error(*b))
      out.push_back(qm_issue_new("E_ENGINE_BASENAME_INVALID", "engine.settings.basename", *e));
  if (kind == "generic_run" && !qm_get_string(settings, "input_text") &&
      !qm_get_string(settings, "input_file"))
    out.push_back(qm_issue_new("E_GENERIC_INPUT_MISSING", "engine.settings",
                               std::string(kQmGenericInputMissing)));
}

}  // namespace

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
  if (!engines.contains(name))
    out.push_back(qm_issue_new("E_ENGINE_UNKNOWN", "engine.name",
                               "engine must be psi4, orca, gaussian, xtb, multiwfn, or workflow"));
  const std::string kind = qm_get_string(get(request, "task"), "kind").value_or("");
  const auto& catalogue = qm_task_catalogue();
  if (std::find(catalogue.begin(), catalogue.end(), kind) == catalogue.end())
    out.push_back(qm_issue_new("E_TASK_UNKNOWN", "task.kind", "unsupported QM task kind"));
  const JsonValue& settings = get(engine, "settings");
  if (name == "workflow" && kind == "resp2_workflow")
    for (const char* phase : {"gas", "solution"})
      if (!qm_get(settings, phase))
        out.push_back(
            qm_issue_new("E_RESP2_WORKFLOW_SETTINGS", fmt::format("engine.settings.{}", phase),
                         fmt::format("resp2_workflow requires engine.settings.{}", phase)));
  if (const JsonValue* block = qm_get(settings, "charge_projection"))
    projection_issues(*block, out);

  const JsonValue& molecule = get(request, "molecule");
  const JsonValue& source = get(molecule, "source");
  const std::string source_kind = qm_get_string(source, "kind").value_or("file");
  const auto path = qm_get_string(source, "path");
  if (qm_get_u64(molecule, "multiplicity").value_or(0) == 0)
    out.push_back(qm_issue_new("E_MOLECULE_MULTIPLICITY", "molecule.multiplicity",
                               "multiplicity must be >= 1"));
  if (source_kind == "trajectory_frames") {
    const auto* frames = std::get_if<JsonArray>(&get(source, "frames").storage());
    if (!frames || frames->empty())
      out.push_back(qm_issue_new("E_MOLECULE_FRAMES", "molecule.source.frames",
                                 "trajectory_frames source requires at least one frame"));
  }
  if (source_kind == "file" && (!path || kelm::common::unicode_trim(*path).empty()))
    out.push_back(qm_issue_new("E_MOLECULE_SOURCE", "molecule.source.path",
                               "file molecule source requires path"));
  const std::string depth = qm_get_string(get(request, "validation"), "depth").value_or("shallow");
  if (depth != "shallow" && depth != "deep")
    out.push_back(qm_issue_new("E_VALIDATION_DEPTH", "validation.depth",
                               "validation depth must be shallow or deep"));
  struct stat st {};
  if (depth == "deep" && path && ::stat(path->c_str(), &st) != 0)
    out.push_back(qm_issue_new("E_MOLECULE_SOURCE_MISSING", "molecule.source.path",
                               "molecule source path does not exist"));
  if (std::find(catalogue.begin(), catalogue.end(), kind) != catalogue.end())
    adapter_issues(name, kind, settings, out);
  return out;
}

std::optional<QmTaskRefusal> qm_validate_engine_task(const JsonValue& request) {
  const std::string kind = qm_get_string(get(request, "task"), "kind").value_or("");
  const auto& catalogue = qm_task_catalogue();
  // An unknown kind is already an issue of its own.
  if (std::find(catalogue.begin(), catalogue.end(), kind) == catalogue.end()) return std::nullopt;
  return qm_engine_task_refusal(qm_get_string(get(request, "engine"), "name").value_or(""), kind);
}

}  // namespace kelm::qm
