/*
 * Runs real programs, either shell scripts written to a temporary directory or system tools,
 * through the two ways of driving a child. child_run feeds one input, collects the output and
 * returns once the child is done; ChildSession keeps a child alive over several exchange rounds
 * and records how it ended. The scripts provoke full pipes, ignored signals, crashes and leftover
 * grandchildren. Time limits on the waits turn a hang into a failure, and elapsed-time checks stay
 * well below the 30-second sleeps.
 */
#include "kelm/common/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>

namespace child_process_test {

namespace fs = std::filesystem;
using kelm::common::child_run;
using kelm::common::ChildRequest;
using kelm::common::ChildSession;

namespace {

// Owns a fresh directory and deletes it with its contents on destruction, so it must outlive the
// children that use its scripts.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/kelm-child-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path script(const std::string& name, const std::string& body) const {
    fs::path p = path / name;
    // The stream is closed at the end of this statement, before the script is run; Linux refuses
    // to execute a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
};

// PATH names just this directory, so a script run with it relies on shell built-ins and has to
// call other tools, such as /bin/cat, by full path.
std::vector<std::string> env_with_path(const fs::path& dir) {
  return {"PATH=" + dir.string(), "FAKE_MARK=1"};
}

}  // namespace

TEST(ChildProcess, ArgumentsStayWholeAndRunInTheWorkDirWithItsEnvironment) {
  TempDir t;
  t.script("fake",
           "for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; pwd; echo \"$FAKE_MARK\"; "
           "/bin/cat; echo err >&2; exit 3\n");
  fs::create_directory(t.path / "work");
  ChildRequest req;
  // If a shell saw these arguments, the semicolon would start a touch command and leave x.inp
  // behind. The empty last argument must still arrive, as the final [] in the output.
  req.argv = {"fake", "a;touch x.inp", "b c", ""};
  req.work_dir = (t.path / "work").string();
  req.env = env_with_path(t.path);
  req.stdin_data = "fed\n";
  auto r = child_run(req);
  ASSERT_TRUE(r) << r.error();
  // pwd may print a resolved path, so the expected directory is made canonical in case the
  // temporary directory sits behind a symbolic link.
  EXPECT_EQ(r->out,
            "[a;touch x.inp][b c][]\n" + fs::canonical(t.path / "work").string() + "\n1\nfed\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
  EXPECT_FALSE(fs::exists(t.path / "work" / "x.inp"));
}

TEST(ChildProcess, RelativeProgramPathIsResolvedBeforeTheDirectoryChanges) {
  TempDir t;
  t.script("tool", "echo ran\n");
  fs::create_directory(t.path / "work");
  auto old = fs::current_path();
  fs::current_path(t.path);
  ChildRequest req;
  // The script lies in the caller's directory, not in work. Resolving "./tool" after the change of
  // directory would look for work/tool, which does not exist.
  req.argv = {"./tool"};
  req.work_dir = "work";
  auto r = child_run(req);
  // The current directory belongs to the whole process, so it is restored before an assertion can
  // leave the test early.
  fs::current_path(old);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "ran\n");
  EXPECT_TRUE(r->success());
}

TEST(ChildProcess, LargeInputToAnEchoingChildDoesNotDeadlock) {
  TempDir t;
  ChildRequest req;
  req.argv = {"/bin/cat"};
  // One MiB is more than a pipe normally holds. A caller that wrote everything before reading
  // would block on its full pipe while cat blocked on the other.
  req.stdin_data.assign(1 << 20, 'x');
  for (std::size_t i = 0; i < req.stdin_data.size(); i += 97) req.stdin_data[i] = '\n';
  req.timeout = std::chrono::seconds(20);
  auto r = child_run(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, req.stdin_data);
}

TEST(ChildProcess, ChildThatStopsReadingGivesNoSigpipeToTheCaller) {
  ChildRequest req;
  // This program exits without reading its input, so writing the 4 MiB hits a closed pipe. The
  // default action of SIGPIPE would end the test process itself.
  req.argv = {"/bin/true"};
  req.stdin_data.assign(4 << 20, 'y');
  auto r = child_run(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 0);
}

TEST(ChildProcess, TimeLimitStopsTheWholeGroupAndKeepsCaptures) {
  TempDir t;
  // The child ignores SIGTERM and leaves a grandchild holding the pipes.
  t.script("sleeper", "trap '' TERM\necho started\nsleep 30 &\necho $! > \"$1\"\nsleep 30\n");
  ChildRequest req;
  req.argv = {(t.path / "sleeper").string(), (t.path / "pid").string()};
  req.timeout = std::chrono::milliseconds(300);
  // SIGTERM is ignored, so the child lasts through the 300 ms limit and the 300 ms grace, then
  // falls to SIGKILL.
  req.kill_grace = std::chrono::milliseconds(300);
  auto r = child_run(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_LT(r->elapsed_s, 10.0);
  EXPECT_EQ(r->out, "started\n");
  pid_t grandchild = 0;
  std::ifstream(t.path / "pid") >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Leaves a moment for the killed grandchild to disappear or be collected.
  usleep(100000);
  // Gone, or a zombie waiting for init: not left running.
  std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
  std::string pid_field, comm, state;
  // The first three fields are the process id, the name in brackets and the state. If the process
  // is gone, the file does not open, the read fails and the check is rightly skipped.
  if (stat >> pid_field >> comm >> state) {
    EXPECT_EQ(state, "Z");
  }
}

TEST(ChildProcess, SignalDeathAndStartFailuresAreReported) {
  TempDir t;
  t.script("crash", "kill -SEGV $$\n");
  ChildRequest req;
  req.argv = {(t.path / "crash").string()};
  auto r = child_run(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->signal, SIGSEGV);
  // A death by signal has no exit code, so callers must test for its presence before using it.
  EXPECT_FALSE(r->exit_code);
  EXPECT_FALSE(r->success());

  req.argv = {"no-such-program"};
  req.env = env_with_path(t.path);
  auto missing = child_run(req);
  // A program that cannot be started makes the call itself fail, whereas a crash above is a
  // successful call with a signal in its result.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "program not found: 'no-such-program'");

  req.argv = {"crash"};
  // The program can be found this time; it is the missing working directory that prevents the
  // start.
  req.work_dir = (t.path / "absent").string();
  auto bad_dir = child_run(req);
  ASSERT_FALSE(bad_dir);
  EXPECT_NE(bad_dir.error().find("cannot start 'crash'"), std::string::npos);
}

// ---------------------------------------------------------------- sessions

namespace {

// Borrows the string's bytes, so the string must live through the exchange. A temporary inside the
// call expression does, as it lasts until the full expression ends.
std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}
// The size of the string sets how many reply bytes are awaited, so it has to be filled to that
// length beforehand.
std::span<unsigned char> room(std::string& s) {
  return {reinterpret_cast<unsigned char*>(s.data()), s.size()};
}
// A failed start is recorded here and gives null, so callers assert on the pointer before using
// it.
std::unique_ptr<ChildSession> session(std::vector<std::string> argv) {
  ChildRequest req;
  req.argv = std::move(argv);
  req.kill_grace = std::chrono::milliseconds(500);
  auto s = ChildSession::start(req);
  EXPECT_TRUE(s) << (s ? "" : s.error());
  return s ? std::move(*s) : nullptr;
}

}  // namespace

TEST(ChildSession, RoundsOfAnyLengthComeBackInOrder) {
  auto cat = session({"/bin/cat"});
  ASSERT_TRUE(cat);
  // Two pieces each way; then more than the pipes hold, read while written.
  const std::string a = "head:", b = "body";
  std::string x(5, '?'), y(4, '?');
  // The reply is split by the sizes of the receiving pieces, 5 and 4 bytes, in order.
  const std::array<std::span<const unsigned char>, 2> out{bytes(a), bytes(b)};
  const std::array<std::span<unsigned char>, 2> in{room(x), room(y)};
  ASSERT_TRUE(cat->exchange(out, in, std::chrono::seconds(10)));
  EXPECT_EQ(x + y, "head:body");
  std::string big(8 << 20, 'z');
  // Varying bytes at an uneven stride make a lost, repeated or swapped block visible in the
  // comparison.
  for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>(i);
  std::string back(big.size(), '\0');
  ASSERT_TRUE(cat->exchange(std::array{bytes(big)}, std::array{room(back)}, std::chrono::seconds(30)));
  EXPECT_EQ(back, big);
  // Sent now, read later: the reply waits in the pipe.
  std::string later(3, '?');
  // With nothing to receive, the round can finish without waiting for cat's answer.
  ASSERT_TRUE(cat->exchange(std::array{bytes(std::string("abc"))}, {}, std::chrono::seconds(10)));
  ASSERT_TRUE(cat->exchange({}, std::array{room(later)}, std::chrono::seconds(10)));
  EXPECT_EQ(later, "abc");
  EXPECT_GE(cat->reply_room(), 4096u);
  EXPECT_TRUE(cat->alive());
  // cat exits with 0 at the end of its input, so this is an orderly close and not a kill.
  EXPECT_EQ(cat->finish(std::chrono::seconds(5)).exit_code, 0);
  EXPECT_FALSE(cat->alive());
}

TEST(ChildSession, AChildThatEndsOrStallsEndsTheSessionWithHowItEnded) {
  TempDir t;
  // Answers one round, then ends: by an exit with a message, by a signal.
  t.script("exits", "head -c 2; echo gone >&2; exit 7\n");
  t.script("crashes", "head -c 2; kill -SEGV $$\n");
  for (const char* name : {"exits", "crashes"}) {
    auto s = session({(t.path / name).string()});
    ASSERT_TRUE(s);
    std::string got(2, '?');
    ASSERT_TRUE(s->exchange(std::array{bytes(std::string("ok"))}, std::array{room(got)},
                            std::chrono::seconds(10)));
    EXPECT_EQ(got, "ok");
    std::string more(1, '?');
    EXPECT_FALSE(s->exchange(std::array{bytes(std::string("x"))}, std::array{room(more)},
                             std::chrono::seconds(10)))
        << name;
    EXPECT_FALSE(s->alive());
    if (std::string(name) == "exits") {
      // How the child ended, including its error output, stays readable after the session is over.
      EXPECT_EQ(s->ended().exit_code, 7);
      EXPECT_EQ(s->ended().err, "gone\n");
    } else {
      EXPECT_EQ(s->ended().signal, SIGSEGV);
    }
    EXPECT_FALSE(s->exchange({}, std::array{room(more)}, std::chrono::seconds(1)));
  }
  // One that never answers is stopped at the limit, its group with it.
  auto stuck = session({"/bin/sh", "-c", "sleep 30 & sleep 30"});
  ASSERT_TRUE(stuck);
  std::string none(1, '?');
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(stuck->exchange({}, std::array{room(none)}, std::chrono::milliseconds(200)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(stuck->ended().timed_out);
  EXPECT_EQ(stuck->ended().signal, SIGKILL);
}

TEST(ChildSession, AWatchedRoundIsAskedWhileItWaitsAndEndsWhenTold) {
  // Asked about every 100 ms while the child keeps the round waiting; false
  // ends the session at once (not at the limit, which is not reached).
  auto quiet = session({"/bin/sh", "-c", "sleep 30"});
  ASSERT_TRUE(quiet);
  EXPECT_GT(quiet->pid(), 0);
  EXPECT_FALSE(quiet->reply_waiting());
  int asked = 0;
  std::string none(1, '?');
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(quiet->exchange({}, std::array{room(none)}, std::chrono::seconds(20),
                               [&] { return ++asked < 3; }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(asked, 3);
  EXPECT_FALSE(quiet->alive());
  EXPECT_FALSE(quiet->ended().timed_out);
  EXPECT_EQ(quiet->pid(), -1);
  // A reply already written is seen without a round; a quick round is not asked.
  auto cat = session({"/bin/cat"});
  ASSERT_TRUE(cat);
  ASSERT_TRUE(cat->exchange(std::array{bytes(std::string("ab"))}, {}, std::chrono::seconds(10)));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The reply arrives at a time the test cannot know, so it polls, with a deadline to keep a lost
  // reply from looping forever.
  while (!cat->reply_waiting() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(cat->reply_waiting());
  std::string got(2, '?');
  EXPECT_TRUE(
      cat->exchange({}, std::array{room(got)}, std::chrono::seconds(10), [] { return false; }));
  EXPECT_EQ(got, "ab");
  EXPECT_TRUE(cat->alive());
}

TEST(ChildSession, AChildThatEndsUnaskedIsReapedWithoutAWait) {
  // Killed between rounds (here by itself, as from outside): reaped when
  // asked, with how it ended; a running one is left running.
  auto s = session({"/bin/sh", "-c", "head -c 1 >/dev/null; kill -KILL $$"});
  // head waits for one byte, so the child cannot kill itself before the test has sent it.
  auto cat = session({"/bin/cat"});
  ASSERT_TRUE(s && cat);
  ASSERT_TRUE(s->exchange(std::array{bytes(std::string("x"))}, {}, std::chrono::seconds(10)));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // True means still running, so the loop ends once the child has been reaped or the deadline
  // passes.
  while (s->reap_if_ended() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(s->alive());
  EXPECT_EQ(s->ended().signal, SIGKILL);
  EXPECT_FALSE(s->ended().timed_out);
  // Asking again after the reaping is allowed and gives the same answer.
  EXPECT_FALSE(s->reap_if_ended());
  EXPECT_TRUE(cat->reap_if_ended());
  EXPECT_TRUE(cat->alive());
}

TEST(ChildSession, AForkedCopyNeitherSpeaksToNorStopsTheChild) {
  auto cat = session({"/bin/cat"});
  ASSERT_TRUE(cat);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The copy's session is over; ending it here leaves the child alone.
    const bool ok = !cat->alive() && !cat->exchange({}, {}, std::chrono::seconds(1));
    // Destroying the copy runs the session's cleanup in the forked process, where it must not
    // touch the child.
    cat.reset();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  // Waiting for this one process id leaves cat's own exit status for the session to collect.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string got(2, '?');
  // A working round in the parent proves that the copy's cleanup neither stopped cat nor disturbed
  // its pipes.
  ASSERT_TRUE(cat->exchange(std::array{bytes(std::string("hi"))}, std::array{room(got)},
                            std::chrono::seconds(10)));
  EXPECT_EQ(got, "hi");
}

}  // namespace child_process_test
