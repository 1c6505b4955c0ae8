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

#include <stdlib.h>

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

}  // namespace sylo::testing

// Skips the calling test when a fixture file is missing.
#define SYLO_REQUIRE_FIXTURE(p) \
  if (!std::filesystem::exists(p)) GTEST_SKIP() << "fixture folder absent (SYLO_FIXTURES): " << (p)
