#pragma once
// Runs an outside program as a child process: argument vector (never a
// shell), its own process group, optional working directory and
// environment, stdin fed and both outputs drained together, and a time limit
// after which the whole group is stopped.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kelm::common {

struct ChildRequest {
  // argv[0] names the program: a bare name is looked up in PATH (the
  // child's environment's PATH when `env` is given), a relative path with
  // "/" is made absolute before the working directory changes.
  std::vector<std::string> argv;
  std::string work_dir;                         // empty: the caller's
  std::optional<std::vector<std::string>> env;  // "KEY=value" entries; absent: inherited
  std::string stdin_data;
  std::chrono::milliseconds timeout{std::chrono::hours(72)};
  std::chrono::milliseconds kill_grace{std::chrono::seconds(5)};  // SIGTERM to SIGKILL
};

struct ChildResult {
  std::optional<int> exit_code;  // set when the child exited normally
  std::optional<int> signal;     // set when a signal ended it
  bool timed_out = false;        // the limit passed and the group was stopped
  std::string out;
  std::string err;
  double elapsed_s = 0.0;

  bool success() const { return !timed_out && exit_code && *exit_code == 0; }
};

// Finds a program the way `ChildRequest::argv[0]` is resolved; nothing when
// no executable file is found.
std::optional<std::string> child_resolve_program(
    const std::string& program, const std::optional<std::vector<std::string>>& env);

// Fails (with a message) only when the child cannot be started; every run
// that started gives a result, whatever its exit.
[[nodiscard]] std::expected<ChildResult, std::string> child_run(const ChildRequest& request);

}  // namespace kelm::common
