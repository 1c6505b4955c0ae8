#include "kelm/common/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace kelm::common {
namespace {

using Clock = std::chrono::steady_clock;

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string path_variable(const std::optional<std::vector<std::string>>& env) {
  if (env) {
    for (const auto& entry : *env)
      if (entry.rfind("PATH=", 0) == 0) return entry.substr(5);
    return {};
  }
  const char* p = std::getenv("PATH");
  return p ? p : "";
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct SpawnResources {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnResources() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnResources() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// SIGPIPE stays blocked in this thread while the child's stdin is written, so
// a child that stops reading gives EPIPE instead of killing the caller.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&set, nullptr, &zero) > 0) {}
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_{};
  bool was_pending_ = false;
};

int remaining_ms(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000 ? 1000 : static_cast<int>(left);
}

void record_status(ChildResult& r, int status) {
  if (WIFEXITED(status))
    r.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    r.signal = WTERMSIG(status);
}

}  // namespace

std::optional<std::string> child_resolve_program(
    const std::string& program, const std::optional<std::vector<std::string>>& env) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(program, ec);
    if (ec) return std::nullopt;
    std::string s = abs.string();
    return is_executable_file(s) ? std::optional(s) : std::nullopt;
  }
  const std::string path = path_variable(env);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // An empty entry is the working directory.
    std::string candidate = end > start ? path.substr(start, end - start) : std::string(".");
    candidate += '/';
    candidate += program;
    if (is_executable_file(candidate)) {
      std::error_code ec;
      auto abs = std::filesystem::absolute(candidate, ec);
      return ec ? candidate : abs.string();
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::expected<ChildResult, std::string> child_run(const ChildRequest& request) {
  if (request.argv.empty()) return std::unexpected("no program to run");
  auto program = child_resolve_program(request.argv[0], request.env);
  if (!program) return std::unexpected("program not found: '" + request.argv[0] + "'");

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0)
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  Fd in_r(in_pipe[0]), in_w(in_pipe[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0)
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  SpawnResources res;
  posix_spawn_file_actions_adddup2(&res.actions, in_r.fd, 0);
  posix_spawn_file_actions_adddup2(&res.actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&res.actions, err_w.fd, 2);
  if (!request.work_dir.empty())
    posix_spawn_file_actions_addchdir_np(&res.actions, request.work_dir.c_str());

  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&res.attr, &defaults);
  posix_spawnattr_setsigmask(&res.attr, &empty);
  posix_spawnattr_setpgroup(&res.attr, 0);
  posix_spawnattr_setflags(&res.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(program->data());
  for (std::size_t i = 1; i < request.argv.size(); ++i)
    argv.push_back(const_cast<char*>(request.argv[i].c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (request.env) {
    for (const auto& e : *request.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  SigpipeGuard sigpipe_guard;
  const auto started = Clock::now();
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &res.actions, &res.attr, argv.data(),
                         request.env ? envp.data() : environ);
  if (rc != 0)
    return std::unexpected("cannot start '" + request.argv[0] + "': " + std::strerror(rc));
  in_r.reset();
  out_w.reset();
  err_w.reset();
  for (int fd : {in_w.fd, out_r.fd, err_r.fd})
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  ChildResult result;
  std::size_t written = 0;
  if (request.stdin_data.empty()) in_w.reset();
  auto deadline = started + request.timeout;
  bool term_sent = false, kill_sent = false, reaped = false;
  char buf[65536];

  auto stop_group = [&] {
    if (!term_sent) {
      ::kill(-pid, SIGTERM);
      term_sent = true;
      result.timed_out = true;
      deadline = Clock::now() + request.kill_grace;
    } else if (!kill_sent) {
      ::kill(-pid, SIGKILL);
      kill_sent = true;
      deadline = Clock::now() + std::chrono::seconds(5);
    }
  };

  while (in_w.fd >= 0 || out_r.fd >= 0 || err_r.fd >= 0) {
    if (Clock::now() >= deadline) {
      if (kill_sent) break;  // the group ignores SIGKILL's effects on its pipes: give up reading
      stop_group();
    }
    pollfd fds[3];
    int n = 0;
    if (in_w.fd >= 0) fds[n++] = {in_w.fd, POLLOUT, 0};
    if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
    int ready = ::poll(fds, static_cast<nfds_t>(n), remaining_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_w.fd) {
        ssize_t w = ::write(in_w.fd, request.stdin_data.data() + written,
                            request.stdin_data.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == request.stdin_data.size() ||
            (fds[i].revents & (POLLERR | POLLHUP)))
          in_w.reset();
      } else {
        Fd& fd = fds[i].fd == out_r.fd ? out_r : err_r;
        std::string& sink = fds[i].fd == out_r.fd ? result.out : result.err;
        ssize_t got = ::read(fd.fd, buf, sizeof buf);
        if (got > 0)
          sink.append(buf, static_cast<std::size_t>(got));
        else if (got == 0 || (errno != EAGAIN && errno != EINTR))
          fd.reset();
      }
    }
  }

  // Both outputs are closed (or given up): wait for the exit, still bounded.
  while (!reaped) {
    int status = 0;
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      record_status(result, status);
      reaped = true;
      break;
    }
    if (w < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline) {
      if (kill_sent) {
        // SIGKILL cannot be ignored; this wait ends promptly.
        if (::waitpid(pid, &status, 0) == pid) record_status(result, status);
        reaped = true;
        break;
      }
      stop_group();
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (term_sent && !kill_sent) ::kill(-pid, SIGKILL);  // leftover members of the group
  result.elapsed_s = std::chrono::duration<double>(Clock::now() - started).count();
  return result;
}

}  // namespace kelm::common
