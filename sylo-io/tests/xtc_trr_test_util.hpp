#pragma once
// Helpers shared by the XTC and TRR tests: fixture lookup, scratch files,
// and the table of values GROMACS prints for the fixture trajectories.

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "frame_error_text.hpp"
#include "sylo/core/frame.hpp"

namespace xtc_trr_test {

inline std::filesystem::path fixtures_dir() {
  const char* env = std::getenv("SYLO_FIXTURES");
  if (env && *env) return env;
#ifdef SYLO_FIXTURES_DEFAULT
  return SYLO_FIXTURES_DEFAULT;
#else
  return {};
#endif
}

// Path of a fixture, or empty when the fixture folder is absent.
inline std::string fixture(const std::string& rel) {
  const auto dir = fixtures_dir();
  if (dir.empty() || !std::filesystem::exists(dir / rel)) return {};
  return (dir / rel).string();
}

#define REQUIRE_FIXTURE(var, rel)                       \
  const std::string var = ::xtc_trr_test::fixture(rel); \
  if (var.empty()) GTEST_SKIP() << "fixture folder absent (SYLO_FIXTURES): " << rel

// A private scratch directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sylo-xdr-XXXXXX").string();
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::vector<unsigned char> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spit(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

struct BlockExpect {
  std::array<double, 3> first, last, sum;
  double sum_abs;
  bool present;
};

struct FrameExpect {
  long step;
  double time;
  double lambda;
  std::array<double, 9> box;
  BlockExpect x, v, f;
};

#include "xtc_trr_gmx_values.inc"

// Tolerance of a value GROMACS printed with six significant digits.
inline double printed_tol(double v) { return std::abs(v) * 5.1e-6 + 1e-12; }

// Box in Ångström against GROMACS's printed 3x3 nm rows.
inline void expect_box(const sylo::core::FrameBox& box, const std::array<double, 9>& nm) {
  const auto v = box.values();
  bool off = false;
  for (int k : {1, 2, 3, 5, 6, 7}) off |= nm[k] != 0.0;
  if (!off) {
    ASSERT_EQ(box.tag(), sylo::core::FrameBox::Tag::Orthorhombic);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(v[k], nm[4 * k] * 10, printed_tol(nm[4 * k]) * 10);
  } else {
    ASSERT_EQ(box.tag(), sylo::core::FrameBox::Tag::Triclinic);
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(v[k], nm[k] * 10, printed_tol(nm[k]) * 10);
  }
}

}  // namespace xtc_trr_test
