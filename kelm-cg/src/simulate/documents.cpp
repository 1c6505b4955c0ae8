// The simulate contract's fixed documents: capabilities, example requests
// and the JSON Schemas of request, plan and status.
#include <fmt/format.h>

#include "../records/tables.hpp"
#include "kelm/cg/contract/schema.hpp"
#include "kelm/cg/records/simulate.hpp"
#include "kelm/cg/simulate/simulate.hpp"
#include "kelm/common/json_schema.hpp"
#include "../base/cg_helpers.hpp"

namespace kelm::cg {

using namespace tables;

namespace {

using detail::texts;

// Sorting happens once, on the finished document, so the literals below can list their members in
// reading order and a member may be appended late.
JsonValue obj(JsonObject o) { return common::json_sorted(JsonValue(std::move(o))); }

// Plan and status records: optional members without a schema default, and
// no additionalProperties member.
constexpr JsonFieldSpec bare_opt(std::string_view key, const JsonType& t) {
  // Differs from nullable only in the second of the four flags, which is false here. The flags are
  // matched by position, so reordering the bool members of JsonFieldSpec would change the meaning
  // of this line without a compile error.
  return {key, &t, JsonPresence::Optional, nullptr, true, false, false, true};
}

// A plain copy of kJsonBool. What makes a field optional is bare_opt, not the type.
constexpr JsonType kOptBool = kJsonBool;
// These keys match the ones cg_simulate_artifact_to_json writes. Only "exists" may be null,
// because it is the one member held as an optional there.
constexpr JsonFieldSpec kArtifactFields[] = {req("role", kJsonString), req("path", kJsonString),
                                             req("required", kJsonBool),
                                             bare_opt("exists", kOptBool)};
// "cwd" is the only member that may be null, and cg_simulate_make_command leaves it unset, so the
// commands of a freshly built plan carry it as null.
constexpr JsonFieldSpec kSimulationCommandFields[] = {
    req("stage", kJsonString), req("label", kJsonString),    req("program", kJsonString),
    req("args", kStringList),  bare_opt("cwd", kJsonString), req("produces", kStringList)};
constexpr JsonFieldSpec kEnvironmentFields[] = {
    req("engine", kJsonString), req("required_programs", kStringList), req("gpu", kJsonString),
    req("cpu", kJsonString), req("notes", kStringList)};
// The same record serves errors and warnings; "severity" tells them apart.
constexpr JsonFieldSpec kIssueFields[] = {req("code", kJsonString), req("path", kJsonString),
                                          req("message", kJsonString),
                                          req("severity", kJsonString)};
// Declared ahead so that the constexpr types below can refer to the specs by address before they
// are defined further down. The extern is needed: without it each line would be a definition, not
// a declaration.
extern const JsonRecordSpec kArtifactSpec;
extern const JsonRecordSpec kCommandSpec;
extern const JsonRecordSpec kEnvironmentSpec;
extern const JsonRecordSpec kIssueSpec;
constexpr JsonType kArtifactT = common::json_record_type(kArtifactSpec);
constexpr JsonType kSimulationCommandT = common::json_record_type(kCommandSpec);
constexpr JsonType kEnvironmentT = common::json_record_type(kEnvironmentSpec);
constexpr JsonType kIssueT = common::json_record_type(kIssueSpec);
// List types get names of their own because a field spec points at its type, so the type has to
// live as long as the table.
constexpr JsonType kArtifactList = common::json_list_type(kArtifactT);
constexpr JsonType kCommandList = common::json_list_type(kSimulationCommandT);
constexpr JsonType kIssueList = common::json_list_type(kIssueT);
// Describes the object that cg_simulate_plan_to_json writes by hand, twelve members in both
// places. The schema comes from this table and the output from that function, so a member added,
// renamed or made nullable in one has to change in the other too.
constexpr JsonFieldSpec kPlanFields[] = {
    req("schema_version", kJsonString),     req("status", kJsonString),
    bare_opt("run_id", kJsonString),        req("engine", kJsonString),
    req("execution_mode", kJsonString),     bare_opt("work_dir", kJsonString),
    req("required_inputs", kArtifactList),  req("commands", kCommandList),
    req("expected_outputs", kArtifactList), req("checkpoints", kArtifactList),
    req("environment", kEnvironmentT),      req("warnings", kIssueList)};
// "next_command" is a single command record or null, not a list, and reuses the command type of
// the plan. "last_checkpoint" is likewise null when there is nothing to report.
constexpr JsonFieldSpec kStatusFields[] = {req("schema_version", kJsonString),
                                           req("status", kJsonString),
                                           req("run_dir", kJsonString),
                                           req("detected_files", kArtifactList),
                                           req("completed_stages", kStringList),
                                           req("failed_stages", kStringList),
                                           bare_opt("last_checkpoint", kJsonString),
                                           bare_opt("next_command", kSimulationCommandT),
                                           req("restart_capable", kJsonBool),
                                           req("warnings", kIssueList)};
// Definitions of the specs declared above. They come after the field arrays because each one
// refers to its array, and the name given first is what root_schema hands on for the root
// document.
const JsonRecordSpec kArtifactSpec{"SimulationArtifact", kArtifactFields, JsonKeyPolicy::Ignore};
const JsonRecordSpec kCommandSpec{"SimulationCommand", kSimulationCommandFields,
                                  JsonKeyPolicy::Ignore};
const JsonRecordSpec kEnvironmentSpec{"SimulationEnvironment", kEnvironmentFields,
                                      JsonKeyPolicy::Ignore};
const JsonRecordSpec kIssueSpec{"SimulationIssue", kIssueFields, JsonKeyPolicy::Ignore};
const JsonRecordSpec kPlanSpec{"SimulationPlan", kPlanFields, JsonKeyPolicy::Ignore};
const JsonRecordSpec kStatusSpec{"SimulationStatus", kStatusFields, JsonKeyPolicy::Ignore};

// Works in two steps on one generator: the body of the record is made first, then passed into the
// root document. Each call makes its own generator, so the plan and status schemas do not share
// one.
JsonValue root_schema(const JsonRecordSpec& spec) {
  auto g = cg_schema_generator();
  JsonValue body = g.record_body(spec);
  return g.root_document(spec.name, std::move(body));
}

}  // namespace

// Takes no input and gives the same document on each call. The engines and execution modes listed
// here are the ones cg_simulate_validate_request accepts, so a new engine or mode has to be added
// in both places, and in the plan builder as well.
JsonValue cg_simulate_capabilities_document() {
  return obj({
      {"schema_version", JsonValue(kSimulateSchemaVersion)},
      {"tool", JsonValue("kelm-cg simulate")},
      {"scope", JsonValue("planning_manifest_status_only")},
      {"does_not_own",
       texts({"simulation execution", "scheduler submission", "scientific protocol defaults"})},
      {"commands", texts({"schema", "example", "validate", "plan", "status", "capabilities"})},
      {"engines", texts({"gromacs", "openmm"})},
      {"execution_modes", texts({"external", "local", "slurm"})},
      {"outputs", texts({"required input artifact list", "engine command or runner plan",
                         "expected output artifact list", "checkpoint/restart artifact list",
                         "environment requirements", "static validation warnings",
                         "run directory status inspection"})},
      {"integration",
       JsonValue(JsonObject{{"uses_existing_kelm_cg_build_artifacts", JsonValue(true)},
                            {"uses_existing_kelm_cg_fitting_artifacts", JsonValue(true)},
                            {"analysis_should_use_kelm_md_capabilities", JsonValue(true)}})},
  });
}

// The engine name must match exactly, so "GROMACS" is refused. Both examples are written to meet
// the rules of cg_simulate_validate_request: named and typed stages, non-empty parameters, and the
// file entry that the engine requires.
std::expected<JsonValue, std::string> cg_simulate_example_request(std::string_view engine) {
  if (engine == "gromacs") {
    // The ensemble is a const char* so that nullptr can mean "no ensemble", as for the
    // minimization stage, which has none.
    auto stage = [](std::string_view name, std::string_view type, const char* ensemble,
                    std::string_view mdp, JsonObject params) {
      JsonObject s{{"name", JsonValue(name)},
                   {"type", JsonValue(type)},
                   {"files", JsonValue(JsonObject{{"mdp", JsonValue(mdp)}})},
                   {"parameters", JsonValue(std::move(params))}};
      // The member is left out when there is no ensemble, rather than written as null. Its place
      // at the end does not matter, since obj sorts the whole document afterwards.
      if (ensemble) s.emplace_back("ensemble", JsonValue(ensemble));
      return JsonValue(std::move(s));
    };
    // Planning this request yields six required inputs and four commands: two stages, each with a
    // grompp and an mdrun. The counts are given as uint64_t because integer_field_issue accepts
    // that stored type only. With dt_ps 0.02 and 50000 steps, the nvt stage covers 1000 ps.
    return obj({
        {"schema_version", JsonValue(kSimulateSchemaVersion)},
        {"run_id", JsonValue("cg-gromacs-001")},
        {"engine", JsonValue("gromacs")},
        {"system",
         JsonValue(JsonObject{{"coordinates", JsonValue("outputs/membrane.gro")},
                              {"topology", JsonValue("outputs/topol.top")},
                              {"index", JsonValue("outputs/index.ndx")},
                              {"parameters", texts({"martini_v3.0.0.itp"})},
                              {"build_manifest", JsonValue("outputs/membrane_manifest.json")},
                              {"fitting_report", JsonValue("outputs/tuning_report.json")}})},
        {"protocol",
         JsonValue(JsonObject{
             {"stages", JsonValue(JsonArray{
                            stage("minimize", "energy_minimization", nullptr,
                                  "protocol/minimize.mdp", {{"integrator", JsonValue("steep")}}),
                            stage("nvt", "md", "nvt", "protocol/nvt.mdp",
                                  {{"integrator", JsonValue("md")},
                                   {"dt_ps", JsonValue(0.02)},
                                   {"nsteps", JsonValue(std::uint64_t{50000})}})})}})},
        {"execution",
         JsonValue(JsonObject{
             {"mode", JsonValue("external")},
             {"work_dir", JsonValue("runs/cg-gromacs-001")},
             {"resources", JsonValue(JsonObject{{"gpu", JsonValue(true)},
                                                {"mpi_ranks", JsonValue(std::uint64_t{1})},
                                                {"omp_threads", JsonValue(std::uint64_t{8})}})}})},
    });
  }
  if (engine == "openmm") {
    // Both stages name the same runner script, so the lambda takes no file argument; the planned
    // commands tell the stages apart by the --stage value.
    auto stage = [](std::string_view name, std::string_view type, const char* ensemble,
                    JsonObject params) {
      JsonObject s{
          {"name", JsonValue(name)},
          {"type", JsonValue(type)},
          {"files", JsonValue(JsonObject{{"runner", JsonValue("protocol/run_openmm.py")}})},
          {"parameters", JsonValue(std::move(params))}};
      if (ensemble) s.emplace_back("ensemble", JsonValue(ensemble));
      return JsonValue(std::move(s));
    };
    // Leaves out the optional index and fitting report, so its plan has four required inputs, and
    // two commands, one per stage. The production stage covers 0.02 ps times 500000 steps, which
    // is 10000 ps. Its step count is named "steps" and not "nsteps", and so falls under the 32-bit
    // limit.
    return obj({
        {"schema_version", JsonValue(kSimulateSchemaVersion)},
        {"run_id", JsonValue("cg-openmm-001")},
        {"engine", JsonValue("openmm")},
        {"system",
         JsonValue(JsonObject{{"coordinates", JsonValue("outputs/membrane.pdb")},
                              {"topology", JsonValue("outputs/topol.top")},
                              {"parameters", texts({"martini_v3_openmm.xml"})},
                              {"build_manifest", JsonValue("outputs/membrane_manifest.json")}})},
        {"protocol", JsonValue(JsonObject{
                         {"stages", JsonValue(JsonArray{
                                        stage("minimize", "energy_minimization", nullptr,
                                              {{"max_iterations", JsonValue(std::uint64_t{1000})}}),
                                        stage("production", "md", "npt",
                                              {{"timestep_ps", JsonValue(0.02)},
                                               {"steps", JsonValue(std::uint64_t{500000})},
                                               {"platform", JsonValue("CUDA")}})})}})},
        {"execution",
         JsonValue(JsonObject{{"mode", JsonValue("external")},
                              {"work_dir", JsonValue("runs/cg-openmm-001")},
                              {"resources", JsonValue(JsonObject{{"gpu", JsonValue(true)}})}})},
    });
  }
  // Reached for the empty string too; there is no default engine.
  return std::unexpected(fmt::format("unsupported simulate example engine: {}", engine));
}

// The request schema comes from the shared record schemas, while the plan and status ones are
// generated from the tables above. "plan", "result" and "manifest" are three names for the same
// schema. The match is exact, and any other kind, the empty one included, returns an error text.
std::expected<std::string, std::string> cg_simulate_schema_document(std::string_view kind) {
  if (kind == "request") return cg_schema_text(cg_root_schema_simulate_request());
  if (kind == "plan" || kind == "result" || kind == "manifest")
    return cg_schema_text(root_schema(kPlanSpec));
  if (kind == "status") return cg_schema_text(root_schema(kStatusSpec));
  return std::unexpected(fmt::format("unknown kelm-cg simulate schema kind: {}", kind));
}

}  // namespace kelm::cg
