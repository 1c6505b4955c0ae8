// Our GRO and Gromos96 files as GROMACS reads them (skipped without gmx).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <vector>

#include "helpers.hpp"
#include "kelm/structure/dispatch.hpp"

// Writes one fixture structure as GRO and as Gromos96, has GROMACS's editconf turn each into a new
// GRO file, and reads that file back to compare the atom count, the last atom and the box. A
// search of PATH decides first whether the test runs. The program is then started directly,
// without a shell, and has to exit with 0 before its output is read.
extern char** environ;

namespace gmx_interop_test {

namespace ks = kelm::structure;
using ks::testing::ScratchDir;

namespace {

std::string find_on_path(const std::string& exe) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':'))
    if (!dir.empty() && ::access((dir + "/" + exe).c_str(), X_OK) == 0) return dir + "/" + exe;
  return {};
}

// Runs a program with its output discarded; returns its exit status.
int run_quiet(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  // posix_spawn finds the end of the arguments by this null. The pointers lead into the strings of
  // argv, the function's own copy, which outlives the call.
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  // An end by signal gives -1 like a failed spawn, so a comparison with 0 catches both.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(GmxInterop, EditconfReadsOurGroAndG96) {
  std::string gmx = find_on_path("gmx");
  if (gmx.empty()) GTEST_SKIP() << "gmx not on PATH";
  KS_FIXTURE(src, "peer/adk_open.pdb");
  auto s = ks::structure_read_file(src);
  ASSERT_TRUE(s);
  s->box_matrix.reset();  // its CRYST1 cell, for a cube of 80 Å
  s->box = {80, 80, 80};
  ScratchDir dir;
  for (const char* name : {"out.gro", "out.g96"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(ks::structure_write_file(*s, {dir.file(name), "", {}}));
    // The .gro ending makes editconf write GRO for both inputs: out.g96 comes back as
    // gmx_out.g96.gro.
    std::string back = dir.file(std::string("gmx_") + name + ".gro");
    ASSERT_EQ(run_quiet({gmx, "-quiet", "editconf", "-f", dir.file(name), "-o", back}), 0);
    auto r = ks::structure_read_file(back);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->atoms.size(), s->atoms.size());
    EXPECT_EQ(r->atoms.back().name, "OT2");
    EXPECT_NEAR(r->atoms.back().coords[2], 21.494f, 0.01f);
    EXPECT_NEAR((*r->box_matrix)[2][2], 80.0f, 1e-3f);
  }
}
}  // namespace gmx_interop_test
