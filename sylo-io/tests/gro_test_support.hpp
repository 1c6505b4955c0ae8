#pragma once
// Helpers of the text trajectory tests: fixture lookup, scratch files and
// running GROMACS's checker.

#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame_error_text.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/read_notices.hpp"
#include "sylo/core/source.hpp"

extern char** environ;

namespace sylo_test {

// Fixture folder, or none when it is absent.
inline std::optional<std::filesystem::path> fixtures_dir() {
  const char* env = std::getenv("SYLO_FIXTURES");
  std::filesystem::path p = (env && *env) ? env : SYLO_FIXTURES_DEFAULT;
  if (!std::filesystem::is_directory(p)) return std::nullopt;
  return p;
}

#define SYLO_FIXTURE_OR_SKIP(var, rel)                                          \
  auto var##_dir = ::sylo_test::fixtures_dir();                                 \
  if (!var##_dir) GTEST_SKIP() << "fixtures folder absent (set SYLO_FIXTURES)"; \
  const std::string var = (*var##_dir / (rel)).string();                        \
  if (!std::filesystem::exists(var)) GTEST_SKIP() << "fixture missing: " << var

// A private scratch folder, removed when released.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sylo-io-test-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data())) dir_ = buf.data();
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }

 private:
  std::filesystem::path dir_;
};

// An error text "kind: detail" as the trajectory readers and writers give
// it for a file: "kind: <format> error: <path>: [frame N: ]detail", past
// frame 0 with the note on the frames before it, unless the reader parses
// the whole file when it opens.
inline std::string placed(const std::string& error, const std::string& format,
                          const std::string& path, std::optional<std::size_t> frame = std::nullopt,
                          bool earlier_frames_readable = true) {
  const std::size_t cut = error.find(": ") + 2;
  return error.substr(0, cut) + format + " error: " + path + ": " +
         (frame ? "frame " + std::to_string(*frame) + ": " : "") + error.substr(cut) +
         (frame && *frame > 0 && earlier_frames_readable ? whole_frames_before(*frame) : "");
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `gmx check -f path`; its output, or none when gmx is not installed.
// The exit status is stored in status.
inline std::optional<std::string> gmx_check(const std::string& path, const ScratchDir& dir,
                                            int& status) {
  std::string gmx;
  for (const char* name : {"/usr/bin/gmx", "/usr/local/bin/gmx"})
    if (::access(name, X_OK) == 0) gmx = name;
  if (gmx.empty()) return std::nullopt;
  const std::string log = dir.path("gmx_check.log");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> args = {gmx, "-quiet", "check", "-f", path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, gmx.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::nullopt;
  int ws = 0;
  waitpid(pid, &ws, 0);
  status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return slurp(log);
}

// The error text of a result, "no error" when it holds a value.
template <class T>
std::string error_of(const sylo::core::TrajResult<T>& r) {
  return r ? std::string("no error") : r.error().to_string();
}

// Opens `text` read through a FIFO named `name` in dir, as a pipe delivers
// it, with open(path).
template <class Open>
auto open_through_fifo(const ScratchDir& dir, const std::string& name, const std::string& text,
                       Open&& open) {
  const std::string path = dir.path(name);
  ::unlink(path.c_str());
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int w = ::open(path.c_str(), O_RDWR);  // a writer that waits for no reader
  EXPECT_EQ(::write(w, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  std::thread closer([w] {
    // Closed once the reader took every byte: it then meets the end.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int left = 1;
    while (::ioctl(w, FIONREAD, &left) == 0 && left > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::close(w);
  });
  auto r = open(path);
  closer.join();
  return r;
}

// Reads the whole source in chunks of `chunk` frames into one list of chunks.
inline std::vector<sylo::core::FrameChunk> read_all(sylo::core::FrameSource& src, std::size_t chunk,
                                                    bool velocities = false) {
  std::vector<sylo::core::FrameChunk> out;
  auto b = sylo::core::FrameChunkBuilder::with_capacity(src.n_atoms(), chunk);
  b.include_velocities = velocities;
  for (;;) {
    auto got = src.read_chunk(chunk, b);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().to_string());
    if (!got || *got == 0) break;
    auto c = b.finish();
    EXPECT_TRUE(c.has_value());
    if (!c) break;
    out.push_back(std::move(*c));
  }
  return out;
}

// The frames a whole read of what `open` gives delivers, and the notices
// the open and the read tell (the open's error alone when it fails).
template <class Open>
std::pair<std::size_t, std::vector<std::string>> frames_told(Open&& open) {
  sylo::core::ReadNoticeScope notices;
  auto r = open();
  if (!r) return {0, {r.error().to_string()}};
  std::size_t n = 0;
  for (const auto& c : read_all(*r, 2)) n += c.n_frames;
  return {n, notices.take()};
}

// x of atom 0 in each frame read from where the source stands.
inline std::vector<float> first_x(sylo::core::FrameSource& src) {
  std::vector<float> xs;
  for (auto& c : read_all(src, 3))
    for (std::size_t f = 0; f < c.n_frames; ++f) xs.push_back(c.frame_coords(f)[0].x);
  return xs;
}

}  // namespace sylo_test
