#include "kelm/common/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace child_process_test {

namespace fs = std::filesystem;
using kelm::common::child_run;
using kelm::common::ChildRequest;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/kelm-child-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path script(const std::string& name, const std::string& body) const {
    fs::path p = path / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
};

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
  req.argv = {"fake", "a;touch x.inp", "b c", ""};
  req.work_dir = (t.path / "work").string();
  req.env = env_with_path(t.path);
  req.stdin_data = "fed\n";
  auto r = child_run(req);
  ASSERT_TRUE(r) << r.error();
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
  req.argv = {"./tool"};
  req.work_dir = "work";
  auto r = child_run(req);
  fs::current_path(old);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "ran\n");
  EXPECT_TRUE(r->success());
}

TEST(ChildProcess, LargeInputToAnEchoingChildDoesNotDeadlock) {
  TempDir t;
  ChildRequest req;
  req.argv = {"/bin/cat"};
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
  usleep(100000);
  // Gone, or a zombie waiting for init: not left running.
  std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
  std::string pid_field, comm, state;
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
  EXPECT_FALSE(r->exit_code);
  EXPECT_FALSE(r->success());

  req.argv = {"no-such-program"};
  req.env = env_with_path(t.path);
  auto missing = child_run(req);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "program not found: 'no-such-program'");

  req.argv = {"crash"};
  req.work_dir = (t.path / "absent").string();
  auto bad_dir = child_run(req);
  ASSERT_FALSE(bad_dir);
  EXPECT_NE(bad_dir.error().find("cannot start 'crash'"), std::string::npos);
}
}  // namespace child_process_test
