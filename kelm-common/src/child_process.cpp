#include "kelm/common/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

namespace {

// A started child: its process id (leader of its own group) and the
// caller's ends of its stdin, stdout and stderr, non-blocking.
struct Started {
  pid_t pid = -1;
  Fd in_w, out_r, err_r;
  Clock::time_point at;
};

std::expected<void, std::string> spawn_child(const ChildRequest& request, Started& out) {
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

  out.at = Clock::now();
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &res.actions, &res.attr, argv.data(),
                         request.env ? envp.data() : environ);
  if (rc != 0)
    return std::unexpected("cannot start '" + request.argv[0] + "': " + std::strerror(rc));
  for (int fd : {in_w.fd, out_r.fd, err_r.fd})
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  out.pid = pid;
  std::swap(out.in_w.fd, in_w.fd);
  std::swap(out.out_r.fd, out_r.fd);
  std::swap(out.err_r.fd, err_r.fd);
  return {};
}

}  // namespace

std::expected<ChildResult, std::string> child_run(const ChildRequest& request) {
  Started child;
  SigpipeGuard sigpipe_guard;
  if (auto ok = spawn_child(request, child); !ok) return std::unexpected(ok.error());
  const pid_t pid = child.pid;
  const auto started = child.at;
  Fd& in_w = child.in_w;
  Fd& out_r = child.out_r;
  Fd& err_r = child.err_r;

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

// ---------------------------------------------------------------- sessions

namespace {

constexpr std::size_t kErrTail = 4096;

// Waits for the child's exit until `deadline`; true once reaped (or when it
// cannot be waited for: another part of the process reaped it).
bool reap_by(pid_t pid, Clock::time_point deadline, ChildResult& r) {
  for (;;) {
    int status = 0;
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      record_status(r, status);
      return true;
    }
    if (w < 0 && errno != EINTR) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

}  // namespace

struct ChildSession::State {
  Started child;
  pid_t owner = -1;   // the process that started it
  bool over = false;  // ended (or failed): it is reaped, its pipes closed
  bool reaped = false;  // waited for already: its id may be another's now
  ChildResult ended;
  std::string err;  // the last bytes of its stderr
  std::chrono::milliseconds grace{};
  std::size_t out_room = 0;  // what its stdout pipe holds
  std::size_t round_read = 0;  // bytes of the reply the last round read

  void keep_err(const char* p, std::size_t n) {
    err.append(p, n);
    if (err.size() > kErrTail) err.erase(0, err.size() - kErrTail);
  }
  void drain_err() {
    char buf[4096];
    while (child.err_r.fd >= 0) {
      const ssize_t got = ::read(child.err_r.fd, buf, sizeof buf);
      if (got > 0) {
        keep_err(buf, static_cast<std::size_t>(got));
      } else {
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) child.err_r.reset();
        if (got < 0 && errno == EINTR) continue;
        return;
      }
    }
  }
  // Ends the child: its stdin closed, `wait` given to exit by itself, then
  // its group killed; reaped, and what it wrote to stderr kept.
  void end(std::chrono::milliseconds wait, bool timed_out) {
    if (over) return;
    over = true;
    child.in_w.reset();
    ended.timed_out = timed_out;
    // Its group is killed while it is still there to be named (a reaped
    // child's id may already be another's).
    if (!reaped && (timed_out || !reap_by(child.pid, Clock::now() + wait, ended))) {
      ::kill(-child.pid, SIGKILL);
      ended.stopped_here = !timed_out;
      // SIGKILL cannot be ignored: this wait ends promptly.
      reap_by(child.pid, Clock::now() + std::chrono::seconds(10), ended);
    }
    drain_err();
    ended.err = err;
    ended.elapsed_s = std::chrono::duration<double>(Clock::now() - child.at).count();
    child.out_r.reset();
    child.err_r.reset();
  }
};

std::expected<std::unique_ptr<ChildSession>, std::string> ChildSession::start(
    const ChildRequest& request) {
  auto state = std::make_unique<State>();
  if (auto ok = spawn_child(request, state->child); !ok) return std::unexpected(ok.error());
  state->owner = ::getpid();
  state->grace = request.kill_grace;
  // Room for a round's request and reply in the pipes where the system
  // allows it: fewer turns back and forth.
  for (int fd : {state->child.in_w.fd, state->child.out_r.fd}) ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  const int room = ::fcntl(state->child.out_r.fd, F_GETPIPE_SZ);
  state->out_room = room > 0 ? static_cast<std::size_t>(room) : 4096;
  return std::unique_ptr<ChildSession>(new ChildSession(std::move(state)));
}

ChildSession::ChildSession(std::unique_ptr<State> state) : s_(std::move(state)) {}

ChildSession::~ChildSession() {
  if (s_->owner != ::getpid()) return;  // a forked copy: the pipes close, the child is not ours
  s_->end(s_->grace, false);
}

bool ChildSession::alive() const { return !s_->over && s_->owner == ::getpid(); }

bool ChildSession::reap_if_ended() {
  if (!alive()) return false;
  int status = 0;
  if (::waitpid(s_->child.pid, &status, WNOHANG) != s_->child.pid) return true;
  record_status(s_->ended, status);
  s_->reaped = true;
  s_->end(std::chrono::milliseconds(0), false);
  return false;
}

const ChildResult& ChildSession::ended() const { return s_->ended; }

const ChildResult& ChildSession::finish(std::chrono::milliseconds grace) {
  if (s_->owner == ::getpid()) s_->end(grace, false);
  return s_->ended;
}

namespace {

// Where a vectored read or write has got to.
struct Pieces {
  std::vector<iovec> v;
  std::size_t first = 0;  // the first piece not done

  template <typename Span>
  explicit Pieces(std::span<const Span> parts) {
    for (const auto& p : parts)
      if (!p.empty())
        v.push_back(iovec{const_cast<unsigned char*>(p.data()), p.size()});
  }
  bool done() const { return first == v.size(); }
  void advance(std::size_t n) {
    while (n > 0 && first < v.size()) {
      const std::size_t k = std::min(n, v[first].iov_len);
      v[first].iov_base = static_cast<unsigned char*>(v[first].iov_base) + k;
      v[first].iov_len -= k;
      n -= k;
      if (v[first].iov_len == 0) ++first;
    }
  }
  int count() const { return static_cast<int>(std::min<std::size_t>(v.size() - first, IOV_MAX)); }
};

}  // namespace

bool ChildSession::exchange(std::span<const std::span<const unsigned char>> request,
                            std::span<const std::span<unsigned char>> reply,
                            std::chrono::milliseconds timeout) {
  static const std::function<bool()> none;
  return exchange(request, reply, timeout, none);
}

bool ChildSession::exchange(std::span<const std::span<const unsigned char>> request,
                            std::span<const std::span<unsigned char>> reply,
                            std::chrono::milliseconds timeout,
                            const std::function<bool()>& waiting) {
  if (!alive()) return false;
  State& st = *s_;
  Started& c = st.child;
  const auto deadline = Clock::now() + timeout;
  Pieces out(request), in(reply);
  st.round_read = 0;
  SigpipeGuard sigpipe_guard;
  auto next_check = Clock::now() + std::chrono::milliseconds(100);
  while (!out.done() || !in.done()) {
    // Each side is tried first and waited for only when it cannot go on.
    bool moved = false;
    if (!out.done()) {
      const ssize_t w = ::writev(c.in_w.fd, out.v.data() + out.first, out.count());
      if (w > 0) {
        out.advance(static_cast<std::size_t>(w));
        moved = true;
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        st.end(st.grace, false);  // it stopped reading: it ended, or is ending
        return false;
      }
    }
    if (!in.done()) {
      // Never past the reply: what follows belongs to the next one.
      const ssize_t r = ::readv(c.out_r.fd, in.v.data() + in.first, in.count());
      if (r > 0) {
        in.advance(static_cast<std::size_t>(r));
        st.round_read += static_cast<std::size_t>(r);
        moved = true;
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        st.end(st.grace, false);  // its stdout closed before the reply was whole
        return false;
      }
    }
    if (moved) continue;
    if (Clock::now() >= deadline) {
      st.end(std::chrono::milliseconds(0), true);
      return false;
    }
    pollfd fds[3];
    int k = 0;
    if (!out.done()) fds[k++] = {c.in_w.fd, POLLOUT, 0};
    if (!in.done()) fds[k++] = {c.out_r.fd, POLLIN, 0};
    const int err_at = k;
    if (c.err_r.fd >= 0) fds[k++] = {c.err_r.fd, POLLIN, 0};
    const int ready = ::poll(fds, static_cast<nfds_t>(k), std::min(remaining_ms(deadline), 100));
    if (ready < 0 && errno != EINTR) {
      st.end(st.grace, false);
      return false;
    }
    if (ready == 0) {
      // Nothing to read or write for a while: a child that has exited while
      // processes of its own hold its pipes open is not waited for.
      int status = 0;
      if (::waitpid(c.pid, &status, WNOHANG) == c.pid) {
        record_status(st.ended, status);
        st.reaped = true;
        ::kill(-c.pid, SIGKILL);  // its group outlives it while they hold the pipes
        st.end(std::chrono::milliseconds(0), false);
        return false;
      }
    }
    if (ready > 0 && err_at < k && fds[err_at].revents) st.drain_err();
    if (waiting && Clock::now() >= next_check) {
      next_check = Clock::now() + std::chrono::milliseconds(100);
      if (!waiting()) {
        st.end(std::chrono::milliseconds(0), false);
        return false;
      }
    }
  }
  return true;
}

std::size_t ChildSession::round_read() const { return s_ ? s_->round_read : 0; }

int ChildSession::pid() const { return alive() && !s_->reaped ? s_->child.pid : -1; }

bool ChildSession::reply_waiting() const {
  if (!alive()) return false;
  pollfd fd{s_->child.out_r.fd, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0;
}

const std::string& ChildSession::err_tail() const { return s_->err; }

std::size_t ChildSession::reply_room() const { return s_->out_room; }

}  // namespace kelm::common
