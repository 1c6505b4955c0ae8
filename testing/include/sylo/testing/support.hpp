#pragma once
// Shared by the GoogleTest units of every library: where the interop
// fixtures are, and a private scratch folder.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <string>
#include <system_error>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sylo::testing {

// SYLO_FIXTURES when set, else the folder beside the repository.
inline std::filesystem::path fixtures_dir() {
  if (const char* env = std::getenv("SYLO_FIXTURES"); env && *env) return env;
#ifdef SYLO_FIXTURES_DEFAULT
  return SYLO_FIXTURES_DEFAULT;
#else
  return {};
#endif
}

// A whole file's bytes ("" when it cannot be read).
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A folder with an unpredictable name, removed with everything in it.
struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const char* prefix = "sylo_test") {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "_XXXXXX")).string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path operator/(const std::string& name) const { return path / name; }
  // Path of a file in the folder.
  std::string file(const std::string& name) const { return (path / name).string(); }
  // Writes `content` to a file in the folder and returns its path.
  std::string file(const std::string& name, std::string_view content) const {
    const auto full = path / name;
    std::error_code ec;
    std::filesystem::create_directories(full.parent_path(), ec);
    std::ofstream(full, std::ios::binary) << content;
    return full.string();
  }
};

// Runs `body` (returning a std::string) in a child process in which no
// file may grow past `limit` bytes: SIGXFSZ is ignored, so such writes fail
// with EFBIG as on a full disk. Returns what body returned, or a note of how
// the child ended.
template <class F>
std::string in_child_with_file_limit(rlim_t limit, F&& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    const std::string out = body();
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    out += " [child ended with status " + std::to_string(status) + "]";
  return out;
}

}  // namespace sylo::testing

// Skips the calling test when a fixture file is missing.
#define SYLO_REQUIRE_FIXTURE(p) \
  if (!std::filesystem::exists(p)) GTEST_SKIP() << "fixture folder absent (SYLO_FIXTURES): " << (p)
