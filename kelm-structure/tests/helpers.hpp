/*
 * Supplies fixture paths, scratch directories and whole-file reads to the tests. KS_FIXTURE
 * declares a variable and can return from the calling function, so it belongs directly in a test
 * body.
 */
#pragma once
// Shared test helpers: fixture lookup and scratch files.

#include <gtest/gtest.h>

#include "sylo/testing/support.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kelm::structure::testing {

using sylo::testing::fixtures_dir;

// Path of a fixture; the calling test is skipped when the folder is absent.
#define KS_FIXTURE(var, rel)                                                             \
  const std::string var = (::kelm::structure::testing::fixtures_dir() / (rel)).string(); \
  if (!std::filesystem::exists(::kelm::structure::testing::fixtures_dir()))              \
    GTEST_SKIP() << "fixtures folder absent (set SYLO_FIXTURES)";                        \
  ASSERT_TRUE(std::filesystem::exists(var)) << var

// A fresh directory per test, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    auto base = std::filesystem::temp_directory_path();
    std::string tmpl = (base / "kelm-structure-XXXXXX").string();
    // mkdtemp fills in the X's inside tmpl's own buffer and returns a pointer to it, so path_ has
    // to copy the name before tmpl goes.
    char* made = ::mkdtemp(tmpl.data());
    path_ = made ? made : tmpl;
  }
  ~ScratchDir() {
    // With an error code, a failed removal is not thrown out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string write(const std::string& name, const std::string& text) const {
    // The unnamed stream closes at the end of this statement, so the text is flushed before the
    // path is returned.
    std::ofstream(file(name), std::ios::binary) << text;
    return file(name);
  }
  std::size_t entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(path_)) ++n;
    return n;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened gives an empty string.
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kelm::structure::testing
