// Simulation plans: records and their JSON form, the request rules, the
// plan builder and the plan and validate entry points.
#include <sys/stat.h>

#include <fmt/format.h>

#include <limits>

#include "kelm/cg/base/envelope.hpp"
#include "kelm/cg/records/request.hpp"
#include "kelm/cg/records/simulate.hpp"
#include "kelm/cg/simulate/simulate.hpp"
#include "kelm/common/json_record.hpp"
#include "kelm/common/unicode_text.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::cg {

using common::JsonArray;
using common::JsonObject;
using common::JsonValue;

namespace {

// Only an unset optional becomes null; an empty string that is present stays an empty string.
JsonValue opt_text(const std::optional<std::string>& s) { return s ? JsonValue(*s) : JsonValue(); }

namespace SYLO_UNITY_ID {
// Sits in a nested namespace, so calls have to spell out SYLO_UNITY_ID; an empty vector gives an
// empty array, not null.
JsonValue text_list(const std::vector<std::string>& v) {
  JsonArray a;
  for (const auto& s : v) a.emplace_back(s);
  return JsonValue(std::move(a));
}
}  // namespace SYLO_UNITY_ID

// Keeps the order of the vector, which matters for commands, since each stage relies on the files
// of the one before.
template <typename T, typename F>
JsonValue record_list(const std::vector<T>& v, F&& to_json) {
  JsonArray a;
  for (const auto& x : v) a.push_back(to_json(x));
  return JsonValue(std::move(a));
}

// Treats a null member like an absent one, and the readers below inherit that rule. The pointer
// refers into o, so it is good only while o is alive and unchanged.
const JsonValue* member(const JsonValue& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  return v && !v->is_null() ? v : nullptr;
}

// Gives "" for an absent, null or non-string member alike. Use opt_text_of where an absent text
// must be told from an empty one.
std::string text_of(const JsonValue& o, std::string_view key) {
  const JsonValue* v = member(o, key);
  auto* s = v ? std::get_if<std::string>(&v->storage()) : nullptr;
  return s ? *s : std::string();
}

std::optional<std::string> opt_text_of(const JsonValue& o, std::string_view key) {
  const JsonValue* v = member(o, key);
  auto* s = v ? std::get_if<std::string>(&v->storage()) : nullptr;
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

// Returns a reference into o, or to a shared empty array when the member is absent, null or of
// another type. Callers can loop without a check, but must not pass a temporary as o.
const JsonArray& array_of(const JsonValue& o, std::string_view key) {
  static const JsonArray empty;
  const JsonValue* v = member(o, key);
  auto* a = v ? std::get_if<JsonArray>(&v->storage()) : nullptr;
  return a ? *a : empty;
}

const JsonObject& object_of(const JsonValue& o, std::string_view key) {
  static const JsonObject empty;
  const JsonValue* v = member(o, key);
  auto* m = v ? std::get_if<JsonObject>(&v->storage()) : nullptr;
  return m ? *m : empty;
}

// Lets lookups be chained through absent sections: with no "protocol" in the request,
// array_of(sub(r, "protocol"), "stages") is just empty. The member is returned whatever its type;
// only absent and null are replaced.
const JsonValue& sub(const JsonValue& o, std::string_view key) {
  static const JsonValue empty{JsonObject{}};
  const JsonValue* v = member(o, key);
  return v ? *v : empty;
}

// Text made up of white space alone counts as blank, so "  " is refused as a name or path.
bool blank(std::string_view s) { return common::unicode_trim(s).empty(); }

// Tests presence only. Unlike member, it also counts a key whose value is null.
bool has_key(const JsonObject& m, std::string_view key) {
  for (const auto& [k, v] : m)
    if (k == key) return true;
  return false;
}

// Takes the message before the path, while the issue record is filled in the order code, path,
// message, severity. All are strings, so a swap would compile.
JsonValue issue_value(std::string_view code, std::string message, std::string path = {}) {
  return cg_simulate_issue_to_json(
      {std::string(code), std::move(path), std::move(message), "error"});
}

JsonValue error_envelope(std::string message, std::string path = {}) {
  return cg_error_envelope(issue_value("E_SIMULATE_REQUEST", std::move(message), std::move(path)),
                           kSimulateSchemaVersion);
}

// Builds the answer of the validate command. The members are appended in byte order by hand, since
// nothing sorts this object, so a new one belongs at its sorted place. A null normalized leaves
// "normalized_request" out altogether.
JsonValue report(bool valid, std::optional<std::string> message, const JsonValue* normalized,
                 std::string path = {}) {
  JsonArray errors;
  if (message)
    errors.push_back(issue_value("E_SIMULATE_REQUEST", std::move(*message), std::move(path)));
  JsonObject o{{"errors", JsonValue(std::move(errors))}};
  if (normalized) o.emplace_back("normalized_request", cg_simulate_request_to_json(*normalized));
  o.emplace_back("schema_version", JsonValue(kSimulateSchemaVersion));
  o.emplace_back("status", JsonValue(valid ? "ok" : "error"));
  o.emplace_back("valid", JsonValue(valid));
  o.emplace_back("warnings", JsonValue(JsonArray{}));
  return JsonValue(std::move(o));
}

// Integer fields of stage parameters and execution resources, with the
// range their engines read them in: GROMACS takes nsteps as a 64-bit
// integer, OpenMM its step and iteration counts and both engines their
// thread and rank counts as 32-bit ones. Negative counts are refused.
struct IntegerField {
  std::string_view key;
  std::uint64_t max;
};
// Held as uint64_t so that the range check compares two unsigned values and no sign conversion can
// creep in.
constexpr std::uint64_t kInt32Max = std::numeric_limits<std::int32_t>::max(),
                        kInt64Max = std::numeric_limits<std::int64_t>::max();
// Applied to the stages of both engines, not only to the one that uses the name. A count of
// 3000000000 passes as "nsteps" but is refused as "steps", whose limit is 2147483647.
constexpr IntegerField kStageIntegers[] = {
    {"nsteps", kInt64Max}, {"steps", kInt32Max}, {"max_iterations", kInt32Max}};
constexpr IntegerField kResourceIntegers[] = {{"mpi_ranks", kInt32Max}, {"omp_threads", kInt32Max}};

// The first member of `map` named in `fields` that is not an integer in its
// range, as a message under `path`.
template <std::size_t N>
std::optional<std::string> integer_field_issue(const JsonObject& map, std::string_view path,
                                               const IntegerField (&fields)[N]) {
  // Goes through the request's members, not the table, so absent fields pass and the first
  // offender in request order is the one reported. The fields are few, so a linear scan for each
  // member is enough.
  for (const auto& [key, value] : map)
    for (const auto& f : fields) {
      if (key != f.key) continue;
      const auto* u = std::get_if<std::uint64_t>(&value.storage());
      // The test is on the stored type as well as the size: a count held as a double or as a
      // string is refused even when its value would fit.
      if (!u || *u > f.max)
        return fmt::format("{}.{} must be an integer from 0 to {}, got {}", path, key, f.max,
                           common::json_write_compact(value));
    }
  return std::nullopt;
}

// The pattern is known only at run time, hence fmt::runtime; a malformed one would throw instead
// of failing to compile. The stage name is an argument, so braces in it are copied as they are.
std::string per_stage(std::string_view pattern, const std::string& name) {
  return fmt::format(fmt::runtime(pattern), name);
}

}  // namespace

// Leaves the working directory unset, which the JSON form shows as null.
SimulationCommand cg_simulate_make_command(std::string stage, std::string label,
                                           std::string program, std::vector<std::string> args,
                                           std::vector<std::string> produces) {
  return {std::move(stage), std::move(label), std::move(program),
          std::move(args),  std::nullopt,     std::move(produces)};
}

// Looks at the file system at the moment of planning, so the same request can give a different
// "exists" later. A relative path is resolved against the directory of the running process, not
// against the plan's work_dir.
SimulationArtifact cg_simulate_make_artifact(std::string role, std::string path, bool required) {
  struct stat st {};
  // stat follows symbolic links and succeeds for directories too. Any failure, such as a missing
  // search permission, counts as not existing.
  const bool exists = ::stat(path.c_str(), &st) == 0;
  return {std::move(role), std::move(path), required, exists};
}

// The optional has three outcomes in JSON: true, false, or null when nobody looked. The keys here
// and in the writers below are listed in byte order by hand.
JsonValue cg_simulate_artifact_to_json(const SimulationArtifact& a) {
  return JsonValue(JsonObject{{"exists", a.exists ? JsonValue(*a.exists) : JsonValue()},
                              {"path", JsonValue(a.path)},
                              {"required", JsonValue(a.required)},
                              {"role", JsonValue(a.role)}});
}

// "produces" goes before "program" because the fourth letter, d, sorts before g.
JsonValue cg_simulate_command_to_json(const SimulationCommand& c) {
  return JsonValue(JsonObject{{"args", SYLO_UNITY_ID::text_list(c.args)},
                              {"cwd", opt_text(c.cwd)},
                              {"label", JsonValue(c.label)},
                              {"produces", SYLO_UNITY_ID::text_list(c.produces)},
                              {"program", JsonValue(c.program)},
                              {"stage", JsonValue(c.stage)}});
}

JsonValue cg_simulate_issue_to_json(const SimulationIssue& i) {
  return JsonValue(JsonObject{{"code", JsonValue(i.code)},
                              {"message", JsonValue(i.message)},
                              {"path", JsonValue(i.path)},
                              {"severity", JsonValue(i.severity)}});
}

// The environment is a single nested record, so it is built here, while lists of records go
// through their own writers. The keys have to stay in step with the plan schema's field table.
JsonValue cg_simulate_plan_to_json(const SimulationPlan& p) {
  const auto& e = p.environment;
  JsonValue env(JsonObject{{"cpu", JsonValue(e.cpu)},
                           {"engine", JsonValue(e.engine)},
                           {"gpu", JsonValue(e.gpu)},
                           {"notes", SYLO_UNITY_ID::text_list(e.notes)},
                           {"required_programs", SYLO_UNITY_ID::text_list(e.required_programs)}});
  return JsonValue(JsonObject{
      {"checkpoints", record_list(p.checkpoints, cg_simulate_artifact_to_json)},
      {"commands", record_list(p.commands, cg_simulate_command_to_json)},
      {"engine", JsonValue(p.engine)},
      {"environment", std::move(env)},
      {"execution_mode", JsonValue(p.execution_mode)},
      {"expected_outputs", record_list(p.expected_outputs, cg_simulate_artifact_to_json)},
      {"required_inputs", record_list(p.required_inputs, cg_simulate_artifact_to_json)},
      {"run_id", opt_text(p.run_id)},
      {"schema_version", JsonValue(p.schema_version)},
      {"status", JsonValue(p.status)},
      {"warnings", record_list(p.warnings, cg_simulate_issue_to_json)},
      {"work_dir", opt_text(p.work_dir)},
  });
}

// Produces the normalized request: each known member is present, with a default or null where the
// request had none, and members not named here are dropped. Stage files, stage parameters,
// resources and system parameters are copied as they stand, without looking inside.
JsonValue cg_simulate_request_to_json(const JsonValue& r) {
  const JsonValue& sys = sub(r, "system");
  const JsonValue& exec = sub(r, "execution");
  const JsonValue& outs = sub(r, "outputs");
  JsonArray stages;
  for (const auto& st : array_of(sub(r, "protocol"), "stages"))
    stages.push_back(JsonValue(JsonObject{{"ensemble", opt_text(opt_text_of(st, "ensemble"))},
                                          {"files", JsonValue(object_of(st, "files"))},
                                          {"name", JsonValue(text_of(st, "name"))},
                                          {"parameters", JsonValue(object_of(st, "parameters"))},
                                          {"type", JsonValue(text_of(st, "type"))}}));
  // Defaults are filled in for the mode, the two output names and the schema version. A mode that
  // is present but not a string becomes "" and not "external", the same reading that the
  // validation uses.
  JsonValue out(JsonObject{
      {"engine", JsonValue(text_of(r, "engine"))},
      {"execution",
       JsonValue(JsonObject{{"mode", JsonValue(member(exec, "mode") ? text_of(exec, "mode")
                                                                    : std::string("external"))},
                            {"resources", JsonValue(object_of(exec, "resources"))},
                            {"work_dir", opt_text(opt_text_of(exec, "work_dir"))}})},
      {"outputs",
       JsonValue(JsonObject{
           {"manifest",
            JsonValue(opt_text_of(outs, "manifest").value_or("simulation_manifest.json"))},
           {"plan", JsonValue(opt_text_of(outs, "plan").value_or("simulation_plan.json"))}})},
      {"protocol", JsonValue(JsonObject{{"stages", JsonValue(std::move(stages))}})},
      {"run_id", opt_text(opt_text_of(r, "run_id"))},
      {"schema_version",
       JsonValue(opt_text_of(r, "schema_version").value_or(std::string(kSimulateSchemaVersion)))},
      {"system",
       JsonValue(JsonObject{{"build_manifest", opt_text(opt_text_of(sys, "build_manifest"))},
                            {"coordinates", JsonValue(text_of(sys, "coordinates"))},
                            {"fitting_report", opt_text(opt_text_of(sys, "fitting_report"))},
                            {"index", opt_text(opt_text_of(sys, "index"))},
                            {"parameters", JsonValue(array_of(sys, "parameters"))},
                            {"topology", JsonValue(text_of(sys, "topology"))}})},
  });
  // Map members in byte order as well.
  return common::json_sorted(out);
}

// Stops at the first broken rule, so the order of the checks decides which message is seen. On
// success the request comes back unchanged: defaults are assumed for checking but not written into
// it. Every message starts with the dotted path of the member concerned.
std::expected<JsonValue, std::string> cg_simulate_validate_request(JsonValue r) {
  auto fail = [](std::string m) { return std::unexpected(std::move(m)); };
  // A request without a version is taken to be of the current one.
  const std::string version =
      opt_text_of(r, "schema_version").value_or(std::string(kSimulateSchemaVersion));
  if (version != kSimulateSchemaVersion)
    return fail(fmt::format("schema_version must be {}, got {}", kSimulateSchemaVersion,
                            sylo::core::capped_value(version)));
  // A missing engine reads as "" and so gets the same message as an unknown one.
  const std::string engine = text_of(r, "engine");
  if (engine != "gromacs" && engine != "openmm") return fail("engine must be gromacs or openmm");
  const JsonValue& sys = sub(r, "system");
  if (blank(text_of(sys, "coordinates"))) return fail("system.coordinates must not be empty");
  if (blank(text_of(sys, "topology"))) return fail("system.topology must not be empty");
  const JsonArray& stages = array_of(sub(r, "protocol"), "stages");
  if (stages.empty()) return fail("protocol.stages must contain at least one stage");
  // The index in the path counts from zero, so a blank name in the second stage is reported as
  // "protocol.stages[1].name must not be empty".
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const std::string p = fmt::format("protocol.stages[{}]", i);
    if (blank(text_of(stages[i], "name"))) return fail(p + ".name must not be empty");
    if (blank(text_of(stages[i], "type"))) return fail(p + ".type must not be empty");
    // object_of makes absent, null, non-object and empty parameters look the same, so this one
    // test refuses them all.
    if (object_of(stages[i], "parameters").empty())
      return fail(p +
                  ".parameters must be explicit; kelm-cg simulate does not provide scientific "
                  "protocol defaults");
    const JsonObject& files = object_of(stages[i], "files");
    if (engine == "openmm" && !has_key(files, "runner"))
      return fail(p + ".files.runner is required for openmm plans");
    if (engine == "gromacs" && !has_key(files, "mdp"))
      return fail(p + ".files.mdp is required for gromacs plans");
    // Passes the stage's path along, which gives messages such as
    // "protocol.stages[0].parameters.steps must be an integer from 0 to 2147483647, got
    // 3000000000".
    if (auto m = integer_field_issue(object_of(stages[i], "parameters"), p + ".parameters",
                                     kStageIntegers))
      return fail(std::move(*m));
  }
  const JsonValue& exec = sub(r, "execution");
  // Only an absent or null mode means "external". One that is present but not text reads as "" and
  // fails the next test.
  const std::string mode = member(exec, "mode") ? text_of(exec, "mode") : std::string("external");
  if (mode != "local" && mode != "slurm" && mode != "external")
    return fail("execution.mode must be external, local, or slurm");
  if (auto m = integer_field_issue(object_of(exec, "resources"), "execution.resources",
                                   kResourceIntegers))
    return fail(std::move(*m));
  return r;
}

// Expects a request that has passed cg_simulate_validate_request and checks nothing again: an
// engine other than "gromacs" would be planned as openmm, and missing texts would end up as empty
// arguments. It starts no program; its only outside contact is the stat made for each artifact.
SimulationPlan cg_simulate_build_plan(const JsonValue& r) {
  SimulationPlan plan;
  plan.schema_version = std::string(kSimulateSchemaVersion);
  plan.status = "ok";
  plan.run_id = opt_text_of(r, "run_id");
  plan.engine = text_of(r, "engine");
  const JsonValue& exec = sub(r, "execution");
  plan.execution_mode = member(exec, "mode") ? text_of(exec, "mode") : std::string("external");
  plan.work_dir = opt_text_of(exec, "work_dir");

  const JsonValue& sys = sub(r, "system");
  const std::string coordinates = text_of(sys, "coordinates");
  const std::string topology = text_of(sys, "topology");
  const auto index = opt_text_of(sys, "index");
  auto& in = plan.required_inputs;
  // Coordinates, topology and parameter files are marked as required; the index, the manifest and
  // the report are listed only when named, and as not required.
  in.push_back(cg_simulate_make_artifact("coordinates", coordinates, true));
  in.push_back(cg_simulate_make_artifact("topology", topology, true));
  if (index) in.push_back(cg_simulate_make_artifact("index", *index, false));
  // Entries that are not strings are passed over.
  for (const auto& p : array_of(sys, "parameters"))
    if (auto* s = std::get_if<std::string>(&p.storage()))
      in.push_back(cg_simulate_make_artifact("parameter", *s, true));
  if (auto m = opt_text_of(sys, "build_manifest"))
    in.push_back(cg_simulate_make_artifact("build_manifest", *m, false));
  if (auto f = opt_text_of(sys, "fitting_report"))
    in.push_back(cg_simulate_make_artifact("fitting_report", *f, false));

  const bool gromacs = plan.engine == "gromacs";
  // Chains the GROMACS stages: the first reads the system coordinates, each later one the final
  // structure of its predecessor. For stages minimize and nvt, the first grompp gets "-c
  // outputs/membrane.gro" and the second "-c minimize.gro".
  std::string current = coordinates;
  for (const auto& st : array_of(sub(r, "protocol"), "stages")) {
    const std::string name = text_of(st, "name");
    // Captures the name by reference, which holds because the lambda does not outlive this turn of
    // the loop.
    auto file = [&](std::string_view pattern) { return per_stage(pattern, name); };
    std::string entry;
    for (const auto& [k, v] : object_of(st, "files"))
      if (k == (gromacs ? "mdp" : "runner"))
        if (auto* s = std::get_if<std::string>(&v.storage())) entry = *s;
    if (gromacs) {
      // Output names are bare, such as nvt.tpr, with no work_dir in front. All stages share the
      // topology and, when given, the index.
      std::vector<std::string> args{"grompp", "-f",     entry, "-c",          current,
                                    "-p",     topology, "-o",  file("{}.tpr")};
      if (index) {
        args.push_back("-n");
        args.push_back(*index);
      }
      // The order of the two commands matters: mdrun with -deffnm takes its input from the .tpr of
      // that name, which grompp has to write first.
      plan.commands.push_back(
          cg_simulate_make_command(name, "prepare_tpr", "gmx", std::move(args), {file("{}.tpr")}));
      plan.commands.push_back(cg_simulate_make_command(
          name, "run_stage", "gmx", {"mdrun", "-deffnm", name},
          {file("{}.gro"), file("{}.xtc"), file("{}.edr"), file("{}.log"), file("{}.cpt")}));
      // Must come after the grompp arguments are built, or the stage would be told to start from
      // its own result.
      current = file("{}.gro");
      // Each output also goes through stat, so planning again after a run, from the directory that
      // holds the files, shows them as existing.
      for (auto [role, pattern] : {std::pair{"stage_tpr", "{}.tpr"},
                                   {"trajectory", "{}.xtc"},
                                   {"energy", "{}.edr"},
                                   {"log", "{}.log"},
                                   {"final_structure", "{}.gro"}})
        plan.expected_outputs.push_back(cg_simulate_make_artifact(role, file(pattern), true));
      plan.checkpoints.push_back(cg_simulate_make_artifact("checkpoint", file("{}.cpt"), false));
    } else {
      // One command does the whole stage. Unlike the GROMACS branch, no starting structure is
      // passed along; the script gets the stage name and the name of a request file.
      plan.commands.push_back(cg_simulate_make_command(
          name, "run_stage", "python",
          {entry, "--stage", name, "--request", file("{}_stage_request.json")},
          {file("{}.dcd"), file("{}.log"), file("{}.chk"), file("{}_final.pdb")}));
      for (auto [role, pattern] : {std::pair{"trajectory", "{}.dcd"},
                                   {"log", "{}.log"},
                                   {"final_structure", "{}_final.pdb"}})
        plan.expected_outputs.push_back(cg_simulate_make_artifact(role, file(pattern), true));
      plan.checkpoints.push_back(cg_simulate_make_artifact("checkpoint", file("{}.chk"), false));
    }
  }
  // Filled by position: engine, programs, GPU text, CPU text, notes. The GPU and CPU members are
  // both strings, so the compiler would not notice them being swapped.
  if (gromacs)
    plan.environment = {"gromacs",
                        {"gmx"},
                        "requested by execution.resources.gpu; not enforced by kelm-cg",
                        "requested by execution.resources; not enforced by kelm-cg",
                        {"Gromacs version/module selection is owned by the runner"}};
  else
    plan.environment = {
        "openmm",
        {"python"},
        "OpenMM platform is provided in stage parameters or runner config",
        "runner-owned",
        {"OpenMM execution is script/API driven; kelm-cg emits a runner command plan"}};
  // Added to every plan, so the warnings list is never empty here, while the status stays "ok".
  plan.warnings.push_back(
      {"W_EXECUTION_NOT_OWNED", "execution",
       "kelm-cg simulate emits a plan only; JRV or another runner owns execution, scheduling, "
       "monitoring, and retries",
       "warning"});
  return plan;
}

// Reads, applies the engine override, checks, then builds. Each step that fails ends the call with
// code 2 and an error envelope holding message and path; success gives 0 and the plan.
SimulateAnswer cg_simulate_plan_document(std::string_view text,
                                         const std::optional<std::string>& engine) {
  auto read = cg_read_simulate_request(text);
  if (!read)
    return {2, error_envelope(common::json_error_field_message(read.error()),
                              common::json_error_field_pointer(read.error()))};
  JsonValue request = std::move(*read);
  // Done before validation so that the new engine is held to its own rules: the gromacs example
  // overridden to openmm is refused, as its stages have no files.runner. The override replaces an
  // engine member that is there and does not add one.
  if (engine)
    if (auto* o = std::get_if<JsonObject>(&request.storage()))
      for (auto& [k, v] : *o)
        if (k == "engine") v = JsonValue(*engine);
  // Looks at the original text, not at the parsed request, so the override has no influence on it.
  if (auto refused = cg_array_record_refusal(text, kSimulateRequestSpec))
    return {2, error_envelope(std::move(refused->message), std::move(refused->path))};
  auto valid = cg_simulate_validate_request(std::move(request));
  if (!valid) {
    // Turns the plain rule message into the message and path that the envelope needs.
    auto r = cg_request_refusal(std::move(valid.error()), kSimulateRequestSpec);
    return {2, error_envelope(std::move(r.message), std::move(r.path))};
  }
  return {0, cg_simulate_plan_to_json(cg_simulate_build_plan(*valid))};
}

// Makes the same checks in the same order as the plan entry point, but takes no engine override,
// builds no plan and so stats no artifact. Failures are returned as a report with "valid" false,
// not as an error envelope.
SimulateAnswer cg_simulate_validate_document(std::string_view text) {
  auto read = cg_read_simulate_request(text);
  if (!read)
    return {2, report(false, common::json_error_field_message(read.error()), nullptr,
                      common::json_error_field_pointer(read.error()))};
  if (auto refused = cg_array_record_refusal(text, kSimulateRequestSpec))
    return {2, report(false, std::move(refused->message), nullptr, std::move(refused->path))};
  auto valid = cg_simulate_validate_request(std::move(*read));
  if (!valid) {
    auto r = cg_request_refusal(std::move(valid.error()), kSimulateRequestSpec);
    return {2, report(false, std::move(r.message), nullptr, std::move(r.path))};
  }
  // Only here does the report carry the normalized request; report converts it before the request
  // goes out of scope.
  return {0, report(true, std::nullopt, &*valid)};
}

}  // namespace kelm::cg
