#pragma once
// Runs an outside program as a child process: argument vector (never a
// shell), its own process group, optional working directory and
// environment, stdin fed and both outputs drained together, and a time limit
// after which the whole group is stopped.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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
  // A session's child that did not end by itself once its round had failed
  // (its output closed, an interrupted wait): the session killed its group.
  bool stopped_here = false;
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

// A child kept running and spoken to in rounds: each round writes a request
// to its stdin and reads a reply of a length the caller knows from its
// stdout, its stderr drained all along (the last few KiB kept). A round has
// a time limit; a child that misses it is killed with its group. A child
// that ends, or whose round fails, is reaped and the session is over. Only
// the process that started the child speaks to it: in a forked copy of that
// process the session is over, and ending it closes the pipes there without
// signalling the child.
class ChildSession {
 public:
  // Starts request.argv as child_run does (work_dir, env); stdin_data and
  // timeout are not used, kill_grace is the wait for an exit on finish.
  [[nodiscard]] static std::expected<std::unique_ptr<ChildSession>, std::string> start(
      const ChildRequest& request);
  ~ChildSession();  // finish(kill_grace)
  ChildSession(const ChildSession&) = delete;
  ChildSession& operator=(const ChildSession&) = delete;

  // Writes the pieces of `request` whole while reading exactly as many
  // bytes as the pieces of `reply` hold into them, all within `timeout`.
  // False when the child ended, missed the limit or a pipe failed: the
  // session is then over and ended() says how.
  [[nodiscard]] bool exchange(std::span<const std::span<const unsigned char>> request,
                              std::span<const std::span<unsigned char>> reply,
                              std::chrono::milliseconds timeout);
  // The same, `waiting` called about every 100 ms while the round waits on
  // the child; false from it ends the session (the child killed) and the
  // round fails.
  [[nodiscard]] bool exchange(std::span<const std::span<const unsigned char>> request,
                              std::span<const std::span<unsigned char>> reply,
                              std::chrono::milliseconds timeout,
                              const std::function<bool()>& waiting);
  bool alive() const;
  // How many bytes of its reply the last round read, whole or not.
  std::size_t round_read() const;
  // The child's process id while the session lasts, else -1.
  int pid() const;
  // True when its stdout holds bytes to read (or has closed): a round
  // begun now would not wait for the child to write.
  bool reply_waiting() const;
  // Reaps the child if it has ended since it was last spoken to (killed
  // from outside, say), without waiting; false once the session is over.
  bool reap_if_ended();
  // How the child ended (exit code, signal, timed_out, the end of its stderr).
  const ChildResult& ended() const;
  // Closes its stdin, gives it `grace` to exit, then kills its group.
  const ChildResult& finish(std::chrono::milliseconds grace);
  // The last bytes it wrote to stderr so far.
  const std::string& err_tail() const;
  // How many bytes its stdout pipe holds: replies the caller has not read
  // yet, up to this size, never keep the child from reading on.
  std::size_t reply_room() const;

 private:
  struct State;
  explicit ChildSession(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace kelm::common

