/*
 * Checks how engine programs are found and how their version line is chosen, using shell scripts
 * in a temporary directory that replaces PATH. A fixture changes the process environment on
 * construction and puts PATH back on destruction, so each test must create it before probing.
 * Because PATH holds nothing else, the scripts are limited to shell builtins and absolute paths.
 */
#include "kelm/qm/probes.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace probes_test {

namespace fs = std::filesystem;
using namespace kelm::qm;

namespace {

// A temporary directory of fake programs, made the whole PATH while alive.
struct FakeBin {
  fs::path dir;
  std::string old_path;
  // Tells an unset PATH from an empty one, so the destructor can restore either state.
  bool had_path;
  FakeBin() {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kelm-qm-bin-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const char* p = std::getenv("PATH");
    had_path = p != nullptr;
    if (p) old_path = p;
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~FakeBin() {
    if (had_path)
      ::setenv("PATH", old_path.c_str(), 1);
    else
      ::unsetenv("PATH");
    fs::remove_all(dir);
  }
  fs::path program(const std::string& name, const std::string& body) const {
    fs::path p = dir / name;
    // The unnamed stream closes at the end of this statement; a script still open for writing
    // could fail to execute.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
};

}  // namespace

// Both output streams count and a non-zero exit does not matter. A line naming a version, in any
// case, beats an earlier banner; otherwise the first line that is more than blanks or punctuation
// is taken, trimmed.
TEST(QmProbes, VersionLineChoice) {
  FakeBin bin;
  struct Case {
    const char* body;
    std::optional<std::string> version;
  } cases[] = {
      {"echo '  psi4 version 1.3.2  ' >&2\n", "psi4 version 1.3.2"},
      {"printf '   \\n-----\\n 6.5.1\\r\\n'\n", "6.5.1"},
      {"echo 'Banner line'; echo '  xtb VERSION 6.5.1'\n", "xtb VERSION 6.5.1"},
      {"echo 'version 2 broken'; exit 3\n", "version 2 broken"},
      {"echo '---'; echo '***' >&2\n", std::nullopt},
      {"echo '\xC3\x89t\xC3\xA9'\n", "\xC3\x89t\xC3\xA9"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new name per case, v0, v1 and so on, keeps the scripts apart.
    auto p = bin.program("v" + std::to_string(n++), c.body);
    EXPECT_EQ(qm_engine_version_probe(p.string(), {"--version"}), c.version) << c.body;
  }
  EXPECT_EQ(qm_engine_version_probe((bin.dir / "absent").string(), {}), std::nullopt);
}

TEST(QmProbes, HangingProgramGivesNoVersionWithinTheLimit) {
  FakeBin bin;
  // exec turns the shell into the sleeper, so the started process itself is what hangs.
  auto p = bin.program("xtb", "echo 'xtb version 9'\nexec /bin/sleep 60\n");
  const auto start = std::chrono::steady_clock::now();
  // The version line was already printed, but a program that outlasts the 300 ms yields nothing.
  EXPECT_EQ(qm_engine_version_probe(p.string(), {"--version"}, std::chrono::milliseconds(300)),
            std::nullopt);
  // The bound is far above 300 ms to tolerate slow machines, yet far below the 60 s sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(QmProbes, PathLookupAndEngineRecords) {
  FakeBin bin;
  fs::create_directory(bin.dir / "psi4");  // a directory of that name is skipped
  EXPECT_EQ(qm_find_in_path("psi4"), std::nullopt);
  auto xtb = bin.program("xtb", "echo ' * xtb version 6.5.1 (test)'\n");
  EXPECT_EQ(qm_find_in_path("xtb"), xtb.string());

  ::setenv("ORCA_BINARY", "", 1);
  ::unsetenv("KELM_QM_MULTIWFN");
  ::setenv("MULTIWFN_PATH", bin.dir.c_str(), 1);
  ::unsetenv("KELM_QM_MULTIWFN_LIB_DIR");
  ::setenv("LD_LIBRARY_PATH", "", 1);
  auto all = qm_probe_all_engines();
  ::unsetenv("ORCA_BINARY");
  ::unsetenv("MULTIWFN_PATH");
  ::unsetenv("LD_LIBRARY_PATH");
  // The records come in a fixed order, which the indices below rely on: psi4, orca, multiwfn, xtb.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].engine, "psi4");
  EXPECT_FALSE(all[0].installed);
  EXPECT_EQ(all[0].version, std::nullopt);
  EXPECT_EQ(all[1].engine, "orca");
  EXPECT_TRUE(all[1].installed);
  // An ORCA_BINARY that is set but empty is used as it stands.
  EXPECT_EQ(all[1].executable_path, "");
  // MULTIWFN_PATH named a directory, so the program name is appended to it.
  EXPECT_EQ(all[2].executable_path, (bin.dir / "Multiwfn").string());
  EXPECT_EQ(all[2].warnings.size(), 2u);
  EXPECT_EQ(all[3].version, "* xtb version 6.5.1 (test)");
  EXPECT_TRUE(all[3].supported_tasks.empty());

  EXPECT_EQ(
      kelm::common::json_write_compact(qm_engine_probe_to_value(all[0])),
      R"({"engine":"psi4","executable_path":null,"installed":false,"license_status":"not_required_or_unchecked",)"
      R"("supported_tasks":["generic_run"],"version":null,"warnings":["Psi4 structured task rendering is not )"
      R"(implemented yet; use generic_run with an agent-supplied Psi4 input file"]})");

  ::unsetenv("PATH");
  // With PATH unset the lookup finds nothing, though the script still exists.
  EXPECT_EQ(qm_find_in_path("xtb"), std::nullopt);
  EXPECT_FALSE(qm_probe_xtb().installed);
}
}  // namespace probes_test
