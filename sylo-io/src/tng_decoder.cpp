#include "tng_decoder.hpp"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kelm/common/child_process.hpp"
#include "tng_library.hpp"
#include "tng_scan.hpp"

extern char** environ;

namespace sylo::io::tng {

namespace {

namespace fs = std::filesystem;
using kelm::common::ChildSession;
using Clock = std::chrono::steady_clock;

constexpr const char* kCannot = "holds TNG-compressed data the TNG library cannot decode";
// Loading GROMACS's library takes a fraction of a second; a cold disk, a
// few seconds.
constexpr auto kReadyWithin = std::chrono::seconds(10);
// A decode is given 5 s and a second per million values (the library
// decodes ten million a second and more, a thousand-atom frame in well
// under a millisecond): far more than any stream needs, soon enough for a
// decoder caught in a loop.
std::chrono::milliseconds decode_limit(std::size_t values) {
  return std::chrono::milliseconds(5000 + values / 1000);
}

// Why the program cannot be run, or nothing: what the environment lacks.
std::optional<std::string> unusable(const std::string& path) {
  std::error_code ec;
  if (path.empty())
    return std::string("no TNG decoder program was given to this process");
  if (!fs::is_regular_file(path, ec))
    return fmt::format("the TNG decoder program is missing at {} (it is installed with the "
                       "module, in the data folder beside it: reinstall the package, or copy "
                       "that folder with the module)",
                       path);
  if (::access(path.c_str(), X_OK) != 0)
    return fmt::format("the TNG decoder program {} cannot be run ({}): give it its execute "
                       "permission, or install the package on a file system that allows "
                       "running programs",
                       path, std::strerror(errno));
  return std::nullopt;
}

// The program, as the binding layer gives it when the module is imported.
std::string& given_program() {
  static std::string path;
  return path;
}
const std::string& program() { return given_program(); }

// The caller's, with one thread for the libraries GROMACS's loads (the
// decoders use none; OpenBLAS otherwise starts one per core as it loads).
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view v(*e);
    if (!v.starts_with("OMP_NUM_THREADS=") && !v.starts_with("OPENBLAS_NUM_THREADS="))
      env.emplace_back(v);
  }
  env.emplace_back("OMP_NUM_THREADS=1");
  env.emplace_back("OPENBLAS_NUM_THREADS=1");
  return env;
}

// The process's children. Each is lent to one decoder's call at a time
// and comes back at its end, owing that decoder the answers it sent ahead
// (another decoder that takes it reads them and lets them go). The lock is
// held only to choose and mark a slot, never while a child is spoken to or
// started; a fork waits for it, and the forked copy then closes its copies
// of the pipes (the children stay the parent's, unsignalled).
struct Slot {
  std::unique_ptr<ChildSession> child;
  bool lent = false;          // to a call now (or being started for one)
  std::uint64_t owed_to = 0;  // the decoder it owes answers, 0 none
  std::size_t owed_bytes = 0, owed_values = 0;
};

struct Pool {
  std::mutex lock;
  pid_t owner = ::getpid();
  std::array<Slot, kChildren> slots;
  std::atomic<std::uint64_t> next_id{1};
  // A child that never said it was ready: its failure, given at once to
  // the reads that follow, and the child started after it, taken in the
  // pool's place once it says it is ready.
  std::optional<core::TrajError> not_ready;
  std::unique_ptr<ChildSession> candidate;

  // Forgets the children of the process it was copied from: only their
  // pipes close here. Called with the lock held.
  void forget_inherited() {
    if (owner == ::getpid()) return;
    for (Slot& s : slots) {
      s.child.reset();
      s = Slot{};
    }
    candidate.reset();
    not_ready.reset();
    owner = ::getpid();
  }
  // Takes out the idle children that ended, to be dropped outside the lock.
  void take_ended(std::vector<std::unique_ptr<ChildSession>>& out) {
    for (Slot& s : slots)
      if (!s.lent && s.child && !s.child->reap_if_ended()) {
        out.push_back(std::move(s.child));
        s = Slot{};
      }
  }
};

Pool& pool();

void before_fork() { pool().lock.lock(); }
void after_fork_parent() { pool().lock.unlock(); }
void after_fork_child() {
  Pool& p = pool();
  p.forget_inherited();
  p.lock.unlock();
}

// At exit the idle children are told to end (their input closes) and
// reaped, so that none outlives the process.
void end_children_at_exit() {
  Pool& p = pool();
  std::vector<std::unique_ptr<ChildSession>> ending;
  std::unique_ptr<ChildSession> candidate;
  {
    std::lock_guard hold(p.lock);
    p.forget_inherited();
    for (Slot& s : p.slots)
      if (!s.lent && s.child) {
        ending.push_back(std::move(s.child));
        s = Slot{};
      }
    candidate = std::move(p.candidate);
  }
  for (auto& c : ending) c->finish(std::chrono::milliseconds(500));
  if (candidate) candidate->finish(std::chrono::milliseconds(0));  // still loading: of no use now
}

Pool& pool() {
  static Pool* const made = [] {
    auto* p = new Pool;  // never destroyed: a decoder may run in another static's destructor
    ::pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    std::atexit(end_children_at_exit);
    return p;
  }();
  return *made;
}

TngWaitHooks& wait_hooks() {
  static TngWaitHooks hooks;
  return hooks;
}

// The calling program's other threads run while a round waits on a child.
struct Leave {
  Leave() {
    if (auto f = wait_hooks().leave) f();
  }
  ~Leave() {
    if (auto f = wait_hooks().back) f();
  }
  Leave(const Leave&) = delete;
  Leave& operator=(const Leave&) = delete;
};

// What /proc says of a process: its state letter and CPU time so far.
struct Seen {
  Clock::time_point at;
  char state = '?';
  double cpu_s = 0.0;
};

std::optional<Seen> seen(int pid) {
  if (pid <= 0) return std::nullopt;
  char name[64];
  std::snprintf(name, sizeof name, "/proc/%d/stat", pid);
  std::ifstream in(name);
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // "pid (comm) S ppid ...": fields after the command's closing parenthesis,
  // utime and stime the 12th and 13th of them, in clock ticks.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> f;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  while (!rest.empty() && f.size() < 13) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    const auto end = std::min(rest.find(' '), rest.size());
    if (end > 0) f.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (f.size() < 13 || f[0].empty()) return std::nullopt;
  static const double tick = 1.0 / static_cast<double>(std::max(::sysconf(_SC_CLK_TCK), 1L));
  const double ticks = std::strtod(std::string(f[11]).c_str(), nullptr) +
                       std::strtod(std::string(f[12]).c_str(), nullptr);
  return Seen{Clock::now(), f[0][0], ticks * tick};
}

// One round with a child, and what it was seen doing while it kept the
// round waiting (looked at first after 100 ms: a round that ends sooner
// costs nothing).
struct Round {
  int pid = -1;
  std::optional<Seen> first, last;
  std::string frozen;  // the cgroup seen frozen with it
  bool interrupted = false;
  // A child seen stopped (state T) for a second ends the wait (`stopped`),
  // wherever it waits: a stopped child answers nothing until it is let run.
  bool stopped = false;
  std::optional<Clock::time_point> stopped_at;
  Clock::time_point began = Clock::now();

  double waited_s() const { return std::chrono::duration<double>(Clock::now() - began).count(); }
};

// The cgroup that holds a process frozen (the unified hierarchy's
// cgroup.events, or the version-1 freezer's state), or empty.
std::string frozen_cgroup(int pid) {
  char name[64];
  std::snprintf(name, sizeof name, "/proc/%d/cgroup", pid);
  std::ifstream in(name);
  std::string line;
  while (std::getline(in, line)) {
    // "0::/path" (unified), "7:freezer:/path" (version 1).
    const auto a = line.find(':'), b = line.find(':', a == std::string::npos ? a : a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (path.find("..") != std::string::npos) continue;
    if (controllers.empty()) {
      std::ifstream events("/sys/fs/cgroup" + path + "/cgroup.events");
      std::string l;
      while (std::getline(events, l))
        if (l == "frozen 1") return "/sys/fs/cgroup" + path;
    } else if (controllers == "freezer") {
      std::ifstream state("/sys/fs/cgroup/freezer" + path + "/freezer.state");
      std::string s;
      if (std::getline(state, s) && s == "FROZEN") return "/sys/fs/cgroup/freezer" + path;
    }
  }
  return {};
}

bool exchange(ChildSession& c, std::span<const std::span<const unsigned char>> request,
              std::span<const std::span<unsigned char>> reply, std::chrono::milliseconds limit,
              Round& round) {
  round.pid = c.pid();
  round.began = Clock::now();
  const Leave leave;
  return c.exchange(request, reply, limit, [&round] {
    if (auto now = seen(round.pid)) {
      if (!round.first) round.first = now;
      round.last = now;
      // A frozen cgroup's process sleeps (S, or D under the version-1 freezer).
      if (round.frozen.empty() && (now->state == 'S' || now->state == 'D'))
        round.frozen = frozen_cgroup(round.pid);
      if (now->state == 'T' || now->state == 't') {
        if (!round.stopped_at) round.stopped_at = now->at;
        if (now->at - *round.stopped_at >= std::chrono::seconds(1)) {
          round.stopped = true;
          return false;
        }
      } else {
        round.stopped_at.reset();
      }
    }
    if (auto f = wait_hooks().interrupted; f && f()) {
      round.interrupted = true;
      return false;
    }
    return true;
  });
}

constexpr const char* kInterrupted =
    "TNG-compressed data was not decoded: the read was interrupted";

// What a round that missed its limit saw of its child, and of its answer.
Stall stall_of(const Round& r, std::chrono::milliseconds limit, const ChildSession& c,
               std::span<const unsigned char> answer) {
  Stall s;
  s.pid = r.pid;
  s.limit = limit;
  s.state = r.last ? r.last->state : '?';
  s.cpu_s = r.first && r.last ? r.last->cpu_s - r.first->cpu_s : 0.0;
  s.seen_s = r.first && r.last ? std::chrono::duration<double>(r.last->at - r.first->at).count() : 0.0;
  s.waited_s = r.waited_s();
  s.frozen = r.frozen;
  s.bytes = c.round_read();
  const std::size_t head = std::min<std::size_t>({s.bytes, answer.size(), 8});
  s.head.assign(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(head));
  return s;
}

// A child seen stopped for a second while a decode waited on it.
std::string stopped_text(const Round& r) {
  const double cpu = r.first && r.last ? r.last->cpu_s - r.first->cpu_s : 0.0;
  const double seen = r.first && r.last ? std::chrono::duration<double>(r.last->at - r.first->at).count() : 0.0;
  return fmt::format(
      "TNG-compressed data was not decoded: its decoder, a child process (pid {}), stopped "
      "answering because it was not running (stopped, state {}; {:.2f} s of CPU time in {:.1f} s, "
      "{:.1f} s waited): it was stopped from outside (SIGSTOP, or a debugger); it was ended and "
      "the next read starts another: let the decoder run (send it no SIGSTOP) and read again",
      r.pid, r.last ? r.last->state : 'T', cpu, seen, r.waited_s());
}

std::string hex_bytes(std::span<const unsigned char> head) {
  std::string out;
  for (unsigned char b : head) out += fmt::format("{}{:02x}", out.empty() ? "" : " ", b);
  return out;
}

// A child that sent the head of its reply and then not the rest (or one of
// fewer values than asked for, or an error status with no values): it was
// running, and answered what no decoder of the package answers.
std::string short_answer_text(int pid, const DecodeReply& r, std::size_t values,
                              std::size_t value_bytes, std::chrono::milliseconds limit) {
  return fmt::format(
      "TNG-compressed data was not decoded: its decoder, a child process (pid {}), answered with "
      "status {} and {} bytes to follow where {} values ({} bytes) were asked, and the rest of "
      "its answer did not come within {} s; it was ended and the next read starts another (a "
      "damaged program, or not the package's own: reinstall the package)",
      pid, r.status, r.bytes, values, values * value_bytes, limit.count() / 1000);
}

// Reads and lets go the answers a child owes another decoder; false (the
// child ended) when they do not come.
bool drain(ChildSession& c, std::size_t bytes, std::size_t values) {
  if (bytes == 0) return true;
  std::vector<unsigned char> sink(bytes);
  const std::array reply{std::span(sink)};
  Round round;
  return exchange(c, {}, reply, decode_limit(values), round);
}

template <typename T>
std::span<unsigned char> bytes_of(T& value) {
  return {reinterpret_cast<unsigned char*>(&value), sizeof value};
}

std::string last_line(const std::string& text) {
  std::string_view t(text);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.remove_suffix(1);
  if (const auto nl = t.rfind('\n'); nl != std::string_view::npos) t.remove_prefix(nl + 1);
  if (t.size() > 240) t = t.substr(0, 240);
  return std::string(t);
}

// A child ended by a signal the data cannot send: killed from outside, by
// the kernel when memory ran out, or at its CPU-time limit.
bool ended_from_outside(const kelm::common::ChildResult& r) {
  return !r.timed_out && !r.stopped_here && r.signal &&
         (*r.signal == SIGKILL || *r.signal == SIGTERM || *r.signal == SIGXCPU ||
          *r.signal == SIGHUP || *r.signal == SIGINT);
}

// How a child that failed a decode ended, for the message.
std::string how_it_ended(const ChildSession& c, std::chrono::milliseconds limit) {
  const kelm::common::ChildResult& r = c.ended();
  std::string what;
  if (r.timed_out) {
    // A decoder caught in a loop on crafted data: the data's fault.
    what = fmt::format("did not finish within {} s", limit.count() / 1000);
  } else if (r.signal) {
    const char* name = ::sigabbrev_np(*r.signal);
    what = name ? fmt::format("was ended by signal SIG{}", name)
                : fmt::format("was ended by signal {}", *r.signal);
  } else if (r.exit_code) {
    what = fmt::format("exited with status {}", *r.exit_code);
  } else {
    what = "stopped answering";
  }
  const std::string line = last_line(r.err);
  return fmt::format("{} ({}, a child process, {}{}{})", kCannot, "its decoder", what,
                     line.empty() ? "" : ": ", line);
}

constexpr const char* kReinstall =
    " (a damaged program, or not the package's own: reinstall the package)";

std::string signal_name(int sig) {
  const char* name = ::sigabbrev_np(sig);
  return name ? fmt::format("SIG{}", name) : std::to_string(sig);
}

// How a child that failed before it said it was ready ended (one ended from
// outside is told by the caller).
std::string before_ready(const kelm::common::ChildResult& r) {
  if (r.stopped_here)
    return std::string("closed its output before it was ready, and the reader ended it") +
           kReinstall;
  if (r.signal)
    return fmt::format("was ended by signal {} before it was ready{}", signal_name(*r.signal),
                       kReinstall);
  if (r.exit_code) {
    // 127: the program's own libraries were not found (the loader's exit).
    if (*r.exit_code == 127 ||
        r.err.find("error while loading shared libraries") != std::string::npos)
      return fmt::format(
          "exited with status {} before it was ready: its libraries could not be loaded (install "
          "GROMACS's runtime library, or raise the memory limit)",
          *r.exit_code);
    return fmt::format("exited with status {} before it was ready{}", *r.exit_code, kReinstall);
  }
  return std::string("closed its output before it was ready") + kReinstall;
}

core::TrajError cannot_decode(const std::string& path, const std::string& what,
                              const std::string& err) {
  const std::string line = last_line(err);
  return core::TrajError::io(
      fmt::format("TNG-compressed data cannot be decoded: the TNG decoder {} {}{}{}", path, what,
                  line.empty() ? "" : ": ", line));
}

core::TrajResult<std::unique_ptr<ChildSession>> spawn(const std::string& path) {
  kelm::common::ChildRequest req;
  req.argv = {path, std::to_string(::getpid())};  // it ends with this process
  req.env = child_environment();
  req.kill_grace = std::chrono::seconds(2);
  auto started = ChildSession::start(req);
  if (!started)
    return core::traj_fail(core::TrajError::io(
        fmt::format("TNG-compressed data cannot be decoded: cannot start the TNG decoder {}: {} "
                    "(too many open files or too little memory: close other files, or raise "
                    "the process's limits)",
                    path, started.error())));
  return std::move(*started);
}

// Waits for a new child's ready message: its failure, or nothing. `late`
// is set when it did not come in time.
std::optional<core::TrajError> greet(ChildSession& c, const std::string& path, bool& late) {
  DecodeReply hello;
  Round round;
  const bool answered = exchange(c, {}, std::array{bytes_of(hello)}, kReadyWithin, round);
  if (round.interrupted) return core::TrajError::io(kInterrupted);
  if (round.stopped) {
    // Not the machine's load: it is ended, and the next read starts another.
    c.finish(std::chrono::milliseconds(0));
    return core::TrajError::io(fmt::format(
        "TNG-compressed data was not decoded: the TNG decoder {} (pid {}) was stopped (state T) before it "
        "was ready: it was stopped from outside (SIGSTOP, or a debugger); it was ended and the next read "
        "starts another: let the decoder run (send it no SIGSTOP) and read again",
        path, round.pid));
  }
  if (!answered) {
    const kelm::common::ChildResult& r = c.ended();
    const std::string& err = r.err.empty() ? c.err_tail() : r.err;
    if (ended_from_outside(r)) {
      const std::string line = last_line(err);
      return core::TrajError::io(fmt::format(
          "TNG-compressed data was not decoded: the TNG decoder {} was ended by signal {} from "
          "outside before it was ready, not by the data: read again{}{}",
          path, signal_name(*r.signal), line.empty() ? "" : ": ", line));
    }
    if (!r.timed_out) return cannot_decode(path, before_ready(r), err);
    late = true;
    return cannot_decode(path,
                         fmt::format("did not start within {} s and was stopped (a machine too "
                                     "loaded, or a disk too slow, to load GROMACS's library)",
                                     kReadyWithin.count()),
                         err);
  }
  if (hello.magic != kReplyMagic || hello.bytes > 65536) {
    c.finish(std::chrono::milliseconds(0));
    return cannot_decode(
        path, std::string("answered something other than its ready message") + kReinstall,
        c.ended().err);
  }
  if (hello.status != 0) {
    std::string why(hello.bytes, '\0');
    const std::array text{std::span(reinterpret_cast<unsigned char*>(why.data()), why.size())};
    Round reason;
    if (!exchange(c, {}, text, kReadyWithin, reason) || why.empty())
      return cannot_decode(path,
                           fmt::format("answered its ready message with status {} and no reason",
                                       hello.status),
                           c.err_tail());
    return core::TrajError::io(why);
  }
  return std::nullopt;
}

// A child that said it is ready, or why there is none. After a child that
// never said it was ready, the reads that follow are refused at once with
// its failure, until the one child started after it is ready.
core::TrajResult<std::unique_ptr<ChildSession>> start_child() {
  const std::string& path = program();
  if (auto why = unusable(path))
    return core::traj_fail(core::TrajError::io(
        fmt::format("TNG-compressed data cannot be decoded: {}", *why)));
  Pool& p = pool();
  std::optional<core::TrajError> refused;
  std::unique_ptr<ChildSession> next;
  {
    std::lock_guard hold(p.lock);
    p.forget_inherited();
    if (p.not_ready) {
      refused = p.not_ready;
      next = std::move(p.candidate);
    }
  }
  if (refused) {
    if (next && next->alive() && next->reply_waiting()) {
      bool late = false;
      if (!greet(*next, path, late)) {
        std::lock_guard hold(p.lock);
        p.not_ready.reset();
        return next;
      }
      next.reset();
    }
    if (!next || !next->alive()) {
      next.reset();
      if (auto c = spawn(path)) next = std::move(*c);
    }
    std::unique_ptr<ChildSession> extra;
    {
      std::lock_guard hold(p.lock);
      if (!p.candidate) p.candidate = std::move(next);
      extra = std::move(next);  // one started by another thread meanwhile
    }
    if (extra) extra->finish(std::chrono::milliseconds(0));
    return core::traj_fail(std::move(*refused));
  }
  auto started = spawn(path);
  if (!started) return started;
  std::unique_ptr<ChildSession> c = std::move(*started);
  bool late = false;
  if (auto failed = greet(*c, path, late)) {
    if (late) {
      std::unique_ptr<ChildSession> after;
      if (auto s = spawn(path)) after = std::move(*s);
      {
        std::lock_guard hold(p.lock);
        p.not_ready = *failed;
        if (!p.candidate) p.candidate = std::move(after);
      }
      if (after) after->finish(std::chrono::milliseconds(0));
    }
    return core::traj_fail(std::move(*failed));
  }
  return c;
}

}  // namespace

std::optional<std::string> stall_text(const Stall& s) {
  const long limit_s = static_cast<long>(s.limit.count() / 1000);
  const std::string lead = fmt::format(
      "TNG-compressed data was not decoded: its decoder, a child process (pid {}), ", s.pid);
  const std::string again = "; it was ended and the next read starts another";
  if (s.bytes > 0)
    return lead + fmt::format(
                      "answered {} byte{} that open no answer of the package's decoder ({}), and "
                      "nothing more within {} s{}{}",
                      s.bytes, s.bytes == 1 ? "" : "s", hex_bytes(s.head), limit_s, again,
                      kReinstall);
  // Computing all along is a decoder caught in a loop on the data: not told here.
  const bool stopped = s.state == 'T' || s.state == 't';
  if (!stopped && !(s.seen_s >= 1.0 && s.cpu_s < 0.1 * s.seen_s)) return std::nullopt;
  const std::string seen = fmt::format("{:.2f} s of CPU time in {:.1f} s, {:.1f} s waited",
                                       s.cpu_s, s.seen_s, s.waited_s);
  const std::string late = fmt::format("did not answer within {} s because it was not running", limit_s);
  if (stopped)
    return lead + fmt::format("{} (stopped, state {}; {}): it was stopped from outside (SIGSTOP, "
                              "or a debugger){}: let the decoder run (send it no SIGSTOP) and "
                              "read again",
                              late, s.state, seen, again);
  if (!s.frozen.empty()) {
    const bool v1 = s.frozen.find("/freezer/") != std::string::npos;
    return lead + fmt::format("{} (frozen, its cgroup {} frozen; state {}, {}){}: let the decoder "
                              "run (thaw the cgroup: write {} to {}/{}) and read again",
                              late, s.frozen, s.state, seen, again, v1 ? "THAWED" : "0", s.frozen,
                              v1 ? "freezer.state" : "cgroup.freeze");
  }
  if (s.state == 'R')
    return lead + fmt::format("{} (starved of the processor: state R, ready to run; {}): the "
                              "machine's other work held the processor{}: lighten the machine's "
                              "load and read again",
                              late, seen, again);
  if (s.state == 'D')
    return lead + fmt::format("{} (held in the kernel, state D; {}): swapped out, or waiting on a "
                              "slow or hung disk{}: free memory, let the disk catch up and read "
                              "again",
                              late, seen, again);
  return lead + fmt::format("did not answer within {} s and sat asleep all the while (state {}; "
                            "{}), waiting on something other than the request it was sent, as no "
                            "decoder of the package does{}{}",
                            limit_s, s.state, seen, again, kReinstall);
}

std::string foreign_answer_text(std::size_t bytes, std::span<const unsigned char> head) {
  return fmt::format(
      "TNG-compressed data was not decoded: its decoder, a child process, answered {} bytes that "
      "are no answer of the package's decoder ({}); it was ended and the next read starts "
      "another{}",
      bytes, hex_bytes(head.first(std::min<std::size_t>(head.size(), 8))), kReinstall);
}

void set_decoder_program(std::string path) { given_program() = std::move(path); }

void set_wait_hooks(TngWaitHooks hooks) { wait_hooks() = hooks; }

void reap_ended_decoders() {
  Pool& p = pool();
  std::vector<std::unique_ptr<ChildSession>> ended;
  std::unique_lock hold(p.lock);
  p.forget_inherited();
  p.take_ended(ended);
  hold.unlock();
}

struct Decoder::Held {
  std::uint64_t at = 0;
  std::vector<unsigned char> stream;  // what was decoded, to be sure it is what is asked for
  std::vector<unsigned char> values;
  bool single = true;
};

struct Decoder::Sent {
  std::uint64_t at = 0;
  std::vector<unsigned char> stream;
  std::size_t values = 0;
  bool single = true;
  std::size_t reply_bytes() const { return sizeof(DecodeReply) + values * (single ? 4 : 8); }
};

// The child a call has been lent, given back however the call ends.
struct Decoder::Lent {
  Decoder& decoder;
  ~Lent() { decoder.give_back(); }
};

Decoder::Decoder() : id_(pool().next_id++) {}

Decoder::~Decoder() {
  // Answers its child still owes are read and let go by the next taker.
  give_back();
}

void Decoder::reclaim() {
  if (slot_ >= 0 || sent_.empty()) return;
  Pool& p = pool();
  std::vector<std::unique_ptr<ChildSession>> ended;
  {
    std::lock_guard hold(p.lock);
    p.forget_inherited();
    p.take_ended(ended);
    for (std::size_t i = 0; i < p.slots.size(); ++i) {
      Slot& s = p.slots[i];
      if (s.lent || !s.child || s.owed_to != id_) continue;
      s.lent = true;
      s.owed_to = 0;
      slot_ = static_cast<int>(i);
      child_ = s.child.get();
      handed_on_ = true;
      return;
    }
  }
  sent_.clear();
  sent_bytes_ = 0;
}

core::TrajResult<void> Decoder::ensure_child() {
  if (child_ && !child_->alive()) drop_child();
  if (child_) return {};
  Pool& p = pool();
  if (slot_ < 0) {
    // One of the pool's, in this order: owing this decoder, idle, a free
    // place, owing another decoder; all lent (to calls of other threads):
    // wait for one.
    sent_.clear();
    sent_bytes_ = 0;
    for (;;) {
      std::vector<std::unique_ptr<ChildSession>> ended;
      std::unique_lock hold(p.lock);
      p.forget_inherited();
      p.take_ended(ended);
      auto pick = [&](auto&& fits) -> int {
        for (std::size_t i = 0; i < p.slots.size(); ++i)
          if (!p.slots[i].lent && fits(p.slots[i])) return static_cast<int>(i);
        return -1;
      };
      int i = pick([](const Slot& s) { return s.child && s.owed_to == 0; });
      if (i < 0) i = pick([](const Slot& s) { return !s.child; });
      if (i < 0) i = pick([](const Slot&) { return true; });
      if (i >= 0) {
        Slot& s = p.slots[static_cast<std::size_t>(i)];
        s.lent = true;
        const std::size_t bytes = s.owed_to ? s.owed_bytes : 0, values = s.owed_values;
        s.owed_to = 0;
        s.owed_bytes = s.owed_values = 0;
        slot_ = i;
        ChildSession* c = s.child.get();
        hold.unlock();
        ended.clear();
        if (c && drain(*c, bytes, values)) {
          child_ = c;
          handed_on_ = true;
          return {};
        }
        break;  // a free place, or a child that ended: a new one is started there
      }
      hold.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // A new child in this call's place (where one that ended stood).
  handed_on_ = false;
  auto c = start_child();
  std::unique_ptr<ChildSession> old;
  std::lock_guard hold(p.lock);
  Slot& s = p.slots[static_cast<std::size_t>(slot_)];
  old = std::move(s.child);
  if (!c) {
    s = Slot{};
    slot_ = -1;
    return core::traj_fail(c.error());
  }
  s.child = std::move(*c);
  child_ = s.child.get();
  return {};
}

void Decoder::give_back() {
  if (slot_ < 0) return;
  Pool& p = pool();
  std::unique_ptr<ChildSession> ended;
  std::lock_guard hold(p.lock);
  Slot& s = p.slots[static_cast<std::size_t>(slot_)];
  slot_ = -1;
  child_ = nullptr;
  if (p.owner != ::getpid()) return;  // lent before a fork: the copy's pool starts afresh
  if (!s.child || !s.child->alive()) {
    ended = std::move(s.child);
    s = Slot{};
    sent_.clear();
    sent_bytes_ = 0;
    return;
  }
  s.lent = false;
  s.owed_to = sent_.empty() ? 0 : id_;
  s.owed_bytes = sent_bytes_;
  s.owed_values = 0;
  for (const Sent& x : sent_) s.owed_values += x.values;
}

void Decoder::drop_child() {
  // Whatever it is doing is of no use now: it is stopped at once (and its
  // place in the pool taken by the next child started).
  if (child_) child_->finish(std::chrono::milliseconds(0));
  child_ = nullptr;
  sent_.clear();
  sent_bytes_ = 0;
}

bool Decoder::known(std::uint64_t at) const {
  return std::any_of(held_.begin(), held_.end(), [at](const Held& h) { return h.at == at; }) ||
         std::any_of(sent_.begin(), sent_.end(), [at](const Sent& h) { return h.at == at; });
}

void Decoder::clear() {
  held_.clear();
  held_bytes_ = 0;
  // Answers still owed are read and let go when next collected.
  for (Sent& s : sent_) s.at = std::uint64_t(-1);
}

bool Decoder::receive_one(std::chrono::milliseconds most) {
  Sent& s = sent_.front();
  Held h;
  h.at = s.at;
  h.single = s.single;
  h.values.resize(s.values * (s.single ? 4 : 8));
  DecodeReply r;
  r.magic = 0;  // set again only by an answer that came
  const std::array<std::span<unsigned char>, 2> reply{bytes_of(r), std::span(h.values)};
  const auto limit = std::min(most, decode_limit(s.values));
  Round round;
  const bool ok = child_ && exchange(*child_, {}, reply, limit, round) &&
                  r.magic == kReplyMagic && r.bytes == h.values.size();
  if (!ok) {
    const bool timed_out = child_ && child_->ended().timed_out;
    const auto stall = timed_out && r.magic != kReplyMagic
                           ? stall_text(stall_of(round, limit, *child_, bytes_of(r)))
                           : std::nullopt;
    if (round.interrupted)
      failed_ = core::TrajError::io(kInterrupted);
    else if (round.stopped)
      failed_ = core::TrajError::io(stopped_text(round));
    else if (timed_out && r.magic == kReplyMagic)
      failed_ = core::TrajError::io(
          short_answer_text(round.pid, r, s.values, s.single ? 4 : 8, limit));
    else if (stall)
      failed_ = core::TrajError::io(*stall);
    // One that sat in the pool may have ended there: the next read ahead
    // tries a new one.
    else if (!handed_on_ || timed_out)
      ahead_failed_ = true;
    drop_child();
    return false;
  }
  handed_on_ = false;
  h.stream = std::move(s.stream);
  sent_bytes_ -= s.reply_bytes();
  sent_.pop_front();
  // The library's own refusal is left to the frame's read that reaches it.
  if (r.status == 0 && h.at != std::uint64_t(-1)) {
    held_bytes_ += h.values.size();
    held_.push_back(std::move(h));
  }
  // Answers a reader passed over go, oldest first.
  while (held_bytes_ > 4 * kAheadBytes) {
    held_bytes_ -= held_.front().values.size();
    held_.erase(held_.begin());
  }
  return true;
}

void Decoder::read_ahead(std::vector<Stream> streams) {
  if (ahead_failed_) return;
  const Lent lent{*this};
  reclaim();
  std::erase_if(streams, [&](const Stream& st) { return st.values == 0 || known(st.at); });
  if (streams.empty() || !ensure_child()) return;
  // Never more than the reply pipe holds: the child, its answers unread,
  // then never stops reading requests, and writing them never waits long.
  std::vector<DecodeRequest> qs(streams.size());
  std::vector<std::span<const unsigned char>> request;
  std::size_t taken = 0, values = 0, owed = sent_bytes_;
  for (; taken < streams.size(); ++taken) {
    Stream& st = streams[taken];
    const std::size_t reply = sizeof(DecodeReply) + st.values * (st.single ? 4 : 8);
    if (owed + reply > child_->reply_room()) break;
    owed += reply;
    values += st.values;
    qs[taken].single = st.single ? 1 : 0;
    qs[taken].values = st.values;
    qs[taken].bytes = st.bytes.size();
    request.push_back(bytes_of(qs[taken]));
    request.push_back(st.bytes);
  }
  if (taken == 0) return;
  Round round;
  if (!exchange(*child_, request, {}, decode_limit(values), round)) {
    if (!handed_on_ && !round.interrupted) ahead_failed_ = true;
    drop_child();
    return;
  }
  sent_bytes_ = owed;
  for (std::size_t i = 0; i < taken; ++i)
    sent_.push_back(Sent{streams[i].at, std::move(streams[i].bytes), streams[i].values,
                         streams[i].single});
}

core::TrajResult<void> Decoder::decode(std::uint64_t at, std::span<const unsigned char> stream,
                                       bool single, void* out, std::size_t n) {
  if (n == 0) return {};
  const Lent lent{*this};
  reclaim();
  const std::size_t size = single ? 4 : 8;
  // Sent ahead: its answer and those before it are collected.
  failed_.reset();
  if (std::any_of(sent_.begin(), sent_.end(), [at](const Sent& s) { return s.at == at; })) {
    while (!sent_.empty()) {
      const bool this_one = sent_.front().at == at;
      if (!receive_one(decode_limit(n)) || this_one) break;
    }
  }
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (it->at != at) continue;
    const bool same = it->single == single && it->values.size() == n * size &&
                      std::equal(it->stream.begin(), it->stream.end(), stream.begin(), stream.end());
    if (same) std::memcpy(out, it->values.data(), n * size);
    held_bytes_ -= it->values.size();
    held_.erase(it);
    if (same) return {};
    break;
  }
  // The child answers in order: what it still owes comes first.
  while (!sent_.empty() && !failed_)
    if (!receive_one(decode_limit(n))) break;
  // A child that stopped answering what was sent ahead, or a read
  // interrupted: this read fails, the next starts another child.
  if (failed_) {
    core::TrajError e = std::move(*failed_);
    failed_.reset();
    return core::traj_fail(std::move(e));
  }
  const auto limit = decode_limit(n);
  // A child that sat in the pool may have ended since it was last used: a
  // failure there is tried once more on a new one.
  for (;;) {
    if (auto ok = ensure_child(); !ok) return ok;
    DecodeRequest q;
    q.single = single ? 1 : 0;
    q.values = n;
    q.bytes = stream.size();
    DecodeReply r;
    r.magic = 0;  // set again only by an answer that came
    const std::array<std::span<const unsigned char>, 2> request{bytes_of(q), stream};
    const std::array<std::span<unsigned char>, 2> reply{
        bytes_of(r), std::span(static_cast<unsigned char*>(out), n * size)};
    Round round;
    if (!exchange(*child_, request, reply, limit, round)) {
      if (round.interrupted) {
        drop_child();
        return core::traj_fail(core::TrajError::io(kInterrupted));
      }
      if (round.stopped) {
        drop_child();
        return core::traj_fail(core::TrajError::io(stopped_text(round)));
      }
      if (child_->ended().timed_out && r.magic == kReplyMagic) {
        std::string why = short_answer_text(round.pid, r, n, size, limit);
        drop_child();
        return core::traj_fail(core::TrajError::io(std::move(why)));
      }
      if (child_->ended().timed_out)
        if (auto why = stall_text(stall_of(round, limit, *child_, bytes_of(r)))) {
          drop_child();
          return core::traj_fail(core::TrajError::io(std::move(*why)));
        }
      if (handed_on_ && !child_->ended().timed_out) continue;
      const bool outside = ended_from_outside(child_->ended());
      const bool stopped = child_->ended().stopped_here && !child_->ended().timed_out;
      const std::optional<int> code = child_->ended().exit_code;
      const std::optional<int> sig = child_->ended().signal;
      const std::string line = last_line(child_->ended().err);
      std::string why = how_it_ended(*child_, limit);
      drop_child();
      if (code == kDecoderOutOfMemory)
        return core::traj_fail(core::TrajError::io(fmt::format(
            "TNG-compressed data was not decoded: its decoder, a child process, ran out of "
            "memory within its address space ({} MiB, and {} bytes a value and {} times the "
            "stream for what it decodes, never above the process's own limit): free memory, "
            "or raise the process's address-space limit",
            kDecoderBaseBytes >> 20, kDecoderBytesPerValue, kDecoderStreamTimes)));
      if (outside)
        return core::traj_fail(core::TrajError::io(fmt::format(
            "TNG-compressed data was not decoded: its decoder, a child process, was ended by "
            "signal {} from outside, not by the data (killed, or out of memory or CPU time); read "
            "it again, with more memory if it ran out{}{}",
            signal_name(*sig), line.empty() ? "" : ": ", line)));
      if (stopped)
        return core::traj_fail(core::TrajError::io(fmt::format(
            "TNG-compressed data was not decoded: its decoder, a child process, closed its output "
            "before its answer was whole, and the reader ended it{}",
            kReinstall)));
      return core::traj_fail(core::TrajError::parse(std::move(why)));
    }
    handed_on_ = false;
    if (r.magic != kReplyMagic) {
      drop_child();
      return core::traj_fail(core::TrajError::io(foreign_answer_text(
          sizeof r + n * size, std::span<const unsigned char>(bytes_of(r)))));
    }
    if (r.bytes != n * size) {
      drop_child();
      return core::traj_fail(core::TrajError::parse(fmt::format(
          "{} (its decoder, a child process, gave {} values where the stream's header gives {})",
          kCannot, r.bytes / size, n)));
    }
    if (r.status != 0) return core::traj_fail(core::TrajError::parse(kCannot));
    return {};
  }
}

}  // namespace sylo::io::tng
