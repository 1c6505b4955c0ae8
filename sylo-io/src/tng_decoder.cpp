#include "tng_decoder.hpp"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
// Children kept for the next reader once their reader is done.
constexpr std::size_t kIdleChildren = 2;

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

// Working children between readers. Only this process's are handed out
// (a forked copy starts its own), and a busy lock is never waited for
// (a fork taken while another thread held it would wait forever).
struct Idle {
  std::mutex lock;
  pid_t owner = ::getpid();
  std::vector<std::unique_ptr<ChildSession>> children;
};
Idle& idle() {
  static Idle* kept = new Idle;  // left to the end of the process: its children end with it
  return *kept;
}

std::unique_ptr<ChildSession> take_idle() {
  Idle& p = idle();
  std::unique_lock hold(p.lock, std::try_to_lock);
  if (!hold.owns_lock()) return nullptr;
  if (p.owner != ::getpid()) {
    p.children.clear();  // the parent's: their pipes close here, they stay the parent's
    p.owner = ::getpid();
  }
  while (!p.children.empty()) {
    std::unique_ptr<ChildSession> c = std::move(p.children.back());
    p.children.pop_back();
    if (c->alive()) return c;
  }
  return nullptr;
}

void give_idle(std::unique_ptr<ChildSession> c) {
  if (!c || !c->alive()) return;
  Idle& p = idle();
  std::unique_lock hold(p.lock, std::try_to_lock);
  if (hold.owns_lock() && p.owner == ::getpid() && p.children.size() < kIdleChildren) {
    p.children.push_back(std::move(c));
    return;
  }
  hold = {};
  c.reset();  // ended outside the lock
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
  return !r.timed_out && r.signal &&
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

core::TrajResult<std::unique_ptr<ChildSession>> start_child() {
  const std::string& path = program();
  if (auto why = unusable(path))
    return core::traj_fail(core::TrajError::io(
        fmt::format("TNG-compressed data cannot be decoded: {}", *why)));
  kelm::common::ChildRequest req;
  req.argv = {path};
  req.env = child_environment();
  req.kill_grace = std::chrono::seconds(2);
  auto started = ChildSession::start(req);
  if (!started)
    return core::traj_fail(core::TrajError::io(
        fmt::format("TNG-compressed data cannot be decoded: cannot start the TNG decoder {}: {} "
                    "(too many open files or too little memory: close other files, or raise "
                    "the process's limits)",
                    path, started.error())));
  std::unique_ptr<ChildSession> c = std::move(*started);
  DecodeReply hello;
  if (!c->exchange({}, std::array{bytes_of(hello)}, kReadyWithin) || hello.magic != kReplyMagic ||
      hello.bytes > 65536) {
    const kelm::common::ChildResult& r = c->ended();
    const std::string line = last_line(r.err.empty() ? c->err_tail() : r.err);
    const std::string what =
        r.timed_out ? fmt::format("did not start within {} s and was stopped (a machine too "
                                  "loaded, or a disk too slow, to load GROMACS's library)",
                                  kReadyWithin.count())
                    : "ended before it was ready (its libraries could not be loaded: install "
                      "GROMACS's runtime library, or raise the memory limit)";
    return core::traj_fail(core::TrajError::io(fmt::format(
        "TNG-compressed data cannot be decoded: the TNG decoder {} {}{}{}", path, what,
        line.empty() ? "" : ": ", line)));
  }
  if (hello.status != 0) {
    std::string why(hello.bytes, '\0');
    const std::array text{std::span(reinterpret_cast<unsigned char*>(why.data()), why.size())};
    if (!c->exchange({}, text, kReadyWithin)) why = "no reason given";
    return core::traj_fail(core::TrajError::io(why));
  }
  return c;
}

}  // namespace

void set_decoder_program(std::string path) { given_program() = std::move(path); }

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

Decoder::Decoder() = default;

Decoder::~Decoder() {
  // What the child still owes is collected (it is decoding it now), so that
  // it can serve the next reader; one that takes long is not waited for.
  const auto until = Clock::now() + std::chrono::seconds(1);
  while (!sent_.empty() && Clock::now() < until)
    if (!receive_one(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())))
      break;
  if (sent_.empty()) give_idle(std::move(child_));
  drop_child();
}

core::TrajResult<void> Decoder::ensure_child(bool may_take) {
  if (child_ && !child_->alive()) drop_child();
  if (child_) return {};
  handed_on_ = false;
  if (may_take) child_ = take_idle();
  if (child_) {
    handed_on_ = true;
    return {};
  }
  auto c = start_child();
  if (!c) return core::traj_fail(c.error());
  child_ = std::move(*c);
  return {};
}

void Decoder::drop_child() {
  // Whatever it is doing is of no use now: it is stopped at once.
  if (child_) child_->finish(std::chrono::milliseconds(0));
  child_.reset();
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
  const std::array<std::span<unsigned char>, 2> reply{bytes_of(r), std::span(h.values)};
  const bool ok = child_ && child_->exchange({}, reply, std::min(most, decode_limit(s.values))) &&
                  r.magic == kReplyMagic && r.bytes == h.values.size();
  if (!ok) {
    // One another reader handed on may have ended while idle: the next read
    // ahead tries a child of its own.
    if (!handed_on_ || (child_ && child_->ended().timed_out)) ahead_failed_ = true;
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
  std::erase_if(streams, [&](const Stream& st) { return st.values == 0 || known(st.at); });
  if (streams.empty() || !ensure_child(true)) return;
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
  if (!child_->exchange(request, {}, decode_limit(values))) {
    if (!handed_on_) ahead_failed_ = true;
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
  const std::size_t size = single ? 4 : 8;
  // Sent ahead: its answer and those before it are collected.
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
  while (!sent_.empty())
    if (!receive_one(decode_limit(n))) break;
  const auto limit = decode_limit(n);
  // A child handed on by another reader may have ended since it was last
  // used: a failure there is tried once more on a child of its own.
  for (int attempt = 0;; ++attempt) {
    if (auto ok = ensure_child(attempt == 0); !ok) return ok;
    DecodeRequest q;
    q.single = single ? 1 : 0;
    q.values = n;
    q.bytes = stream.size();
    DecodeReply r;
    const std::array<std::span<const unsigned char>, 2> request{bytes_of(q), stream};
    const std::array<std::span<unsigned char>, 2> reply{
        bytes_of(r), std::span(static_cast<unsigned char*>(out), n * size)};
    if (!child_->exchange(request, reply, limit)) {
      if (handed_on_ && !child_->ended().timed_out) continue;
      const bool outside = ended_from_outside(child_->ended());
      std::string why = how_it_ended(*child_, limit);
      drop_child();
      if (outside)
        return core::traj_fail(core::TrajError::io(fmt::format(
            "TNG-compressed data was not decoded: its decoder, a child process, was ended from "
            "outside, not by the data (killed, or out of memory or CPU time); read it again, "
            "with more memory if it ran out ({})",
            why)));
      return core::traj_fail(core::TrajError::parse(std::move(why)));
    }
    handed_on_ = false;
    if (r.magic != kReplyMagic || r.bytes != n * size) {
      drop_child();
      return core::traj_fail(core::TrajError::parse(fmt::format(
          "{} (its decoder, a child process, gave {} values where the stream's header gives {})",
          kCannot, r.magic == kReplyMagic ? r.bytes / size : 0, n)));
    }
    if (r.status != 0) return core::traj_fail(core::TrajError::parse(kCannot));
    return {};
  }
}

}  // namespace sylo::io::tng
