#pragma once
// Where the QM programs are and what this machine offers: PATH lookup,
// "--version" probes and one record per supported engine.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/common/exit_code.hpp"
#include "kelm/common/json.hpp"

namespace kelm::qm {

using kelm::common::kExitFailed;
using kelm::common::kExitInvalidRequest;
using kelm::common::kExitOk;
using kelm::common::kExitRuntime;

struct EngineProbe {
  std::string engine;
  bool installed = false;
  std::optional<std::string> executable_path;
  std::optional<std::string> version;
  std::string license_status;
  std::vector<std::string> supported_tasks;
  std::vector<std::string> warnings;
  friend bool operator==(const EngineProbe&, const EngineProbe&) = default;
};

// What an engine adapter can run, independent of whether the engine is
// installed. The probes report `tasks`; validation and the run operation
// refuse other kinds with `refusal`. An engine without a refusal (ORCA)
// runs every catalogue kind as a rendered job.
struct QmEngineCapability {
  std::string_view engine;
  std::vector<std::string> tasks;
  struct Refusal {
    std::string_view code;  // issue code reported by validation
    std::string message;    // the run's message; "{}" stands for the task kind
    std::int32_t exit_code;
  };
  std::optional<Refusal> refusal;
};

// The table entry of an engine name; none for names outside the table.
const QmEngineCapability* qm_engine_capability(std::string_view engine);

// The engine names of the table, in its order.
std::vector<std::string> qm_engine_names();

// The failure the adapter of `engine` gives for `kind`, when the table says
// it cannot run it: code, message and exit code. The run reports it as
// validation does, under errors.
struct QmTaskRefusal {
  std::string code;
  std::string message;
  std::int32_t exit_code = kExitRuntime;
};
std::optional<QmTaskRefusal> qm_engine_task_refusal(std::string_view engine, std::string_view kind);

// First regular file named `name` in a directory of PATH; none without PATH.
std::optional<std::string> qm_find_in_path(std::string_view name);

// Runs the program (stdin empty, 10 s at most) and picks its version line:
// the first line mentioning "version" (ASCII case ignored), else the first
// line with a letter or digit. None when it cannot start or prints nothing
// usable; the exit status is not looked at.
std::optional<std::string> qm_engine_version_probe(
    const std::string& program, const std::vector<std::string>& args,
    std::chrono::milliseconds limit = std::chrono::seconds(10));

EngineProbe qm_probe_psi4();
EngineProbe qm_probe_orca();
EngineProbe qm_probe_multiwfn();
EngineProbe qm_probe_xtb();
std::vector<EngineProbe> qm_probe_all_engines();

// JSON object with the keys in ascending byte order.
kelm::common::JsonValue qm_engine_probe_to_value(const EngineProbe& probe);

}  // namespace kelm::qm
