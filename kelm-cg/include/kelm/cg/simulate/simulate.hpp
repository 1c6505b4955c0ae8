#pragma once
// Simulation plans for a built CG system: the plan records, the request
// rules and entry points, the capabilities document, example requests,
// run-directory status and the JSON Schemas of the simulate contract. Plans
// are data for an outside runner; nothing here runs an engine.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/common/json.hpp"

namespace kelm::cg {

struct SimulationArtifact {
  std::string role;
  std::string path;
  bool required = false;
  std::optional<bool> exists;
};

struct SimulationCommand {
  std::string stage;
  std::string label;
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::vector<std::string> produces;
};

struct SimulationEnvironment {
  std::string engine;
  std::vector<std::string> required_programs;
  std::string gpu;
  std::string cpu;
  std::vector<std::string> notes;
};

struct SimulationIssue {
  std::string code;
  std::string path;
  std::string message;
  std::string severity;
};

struct SimulationPlan {
  std::string schema_version;
  std::string status;
  std::optional<std::string> run_id;
  std::string engine;
  std::string execution_mode;
  std::optional<std::string> work_dir;
  std::vector<SimulationArtifact> required_inputs;
  std::vector<SimulationCommand> commands;
  std::vector<SimulationArtifact> expected_outputs;
  std::vector<SimulationArtifact> checkpoints;
  SimulationEnvironment environment;
  std::vector<SimulationIssue> warnings;
};

struct SimulationStatus {
  std::string schema_version;
  std::string status;
  std::string run_dir;
  std::vector<SimulationArtifact> detected_files;
  std::vector<std::string> completed_stages;
  std::vector<std::string> failed_stages;
  std::optional<std::string> last_checkpoint;
  std::optional<SimulationCommand> next_command;
  bool restart_capable = false;
  std::vector<SimulationIssue> warnings;
};

// An exit code (0 success or valid, 2 otherwise) and its document.
using SimulateAnswer = std::pair<int, common::JsonValue>;

SimulationCommand cg_simulate_make_command(std::string stage, std::string label,
                                           std::string program, std::vector<std::string> args,
                                           std::vector<std::string> produces);
// `exists` from a metadata query on the path as written (links followed).
SimulationArtifact cg_simulate_make_artifact(std::string role, std::string path, bool required);

// Conversions by the contract's writing rule: keys in byte order at every
// level, every field present (absent values as null).
common::JsonValue cg_simulate_artifact_to_json(const SimulationArtifact& a);
common::JsonValue cg_simulate_command_to_json(const SimulationCommand& c);
common::JsonValue cg_simulate_issue_to_json(const SimulationIssue& i);
common::JsonValue cg_simulate_plan_to_json(const SimulationPlan& p);
common::JsonValue cg_simulate_status_to_json(const SimulationStatus& s);
// A request as read (defaults filled) written back whole.
common::JsonValue cg_simulate_request_to_json(const common::JsonValue& request);

// The request rules, first failure only; the request comes back unchanged.
std::expected<common::JsonValue, std::string> cg_simulate_validate_request(
    common::JsonValue request);
// A plan from a validated request.
SimulationPlan cg_simulate_build_plan(const common::JsonValue& request);

SimulateAnswer cg_simulate_plan_document(std::string_view text,
                                         const std::optional<std::string>& engine);
SimulateAnswer cg_simulate_validate_document(std::string_view text);

common::JsonValue cg_simulate_capabilities_document();
std::expected<common::JsonValue, std::string> cg_simulate_example_request(std::string_view engine);

std::expected<void, std::string> cg_simulate_walk_run_dir(const std::string& root,
                                                          const std::string& dir,
                                                          std::vector<std::string>& paths);
std::expected<SimulationStatus, std::string> cg_simulate_inspect_run_dir(
    const std::string& run_dir);
SimulateAnswer cg_simulate_status_document(const std::string& run_dir);

std::expected<std::string, std::string> cg_simulate_schema_document(std::string_view kind);

}  // namespace kelm::cg
