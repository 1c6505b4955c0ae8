/*
 * Checks how the CRYST1 record of a PDB file becomes a 3x3 cell matrix whose rows are the box
 * vectors. One test compares cubic, hexagonal and skewed cells with values worked out by hand, the
 * other covers inputs without a cell and inputs that fail. Results come in two layers: an outer
 * error for unreadable or malformed input, and an inner optional that is empty when the input
 * simply has no cell.
 */
#include "kelm/cg/source/cell.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace source_cell_test {

using namespace kelm::cg;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the XXXXXX in place, so this must be a writable array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/cg_cell_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path / name) << text;
    return (path / name).string();
  }
};

std::string cryst1(float a, float b, float c, float al, float be, float ga) {
  char line[80];
  // Fixed columns matter: a 6-character tag and three 9-wide lengths put the alpha field at offset
  // 33, which the truncation case relies on.
  std::snprintf(line, sizeof line, "CRYST1%9.3f%9.3f%9.3f%7.2f%7.2f%7.2f P 1           1\n", a, b,
                c, al, be, ga);
  return line;
}

void expect_row(const std::array<float, 3>& r, float x, float y, float z, float tol) {
  EXPECT_NEAR(r[0], x, tol);
  EXPECT_NEAR(r[1], y, tol);
  EXPECT_NEAR(r[2], z, tol);
}

}  // namespace

TEST(SourceCell, Cryst1Cells) {
  TempDir dir;
  auto cell = [&](const std::string& text) {
    auto r = cg_source_cryst1_box(dir.write("m.pdb", text), std::nullopt);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : CellMatrix{};
  };
  // The first CRYST1 record wins, so the edge is 50 and not 10, and the CRLF line before it does
  // no harm.
  auto cube =
      cell("REMARK x\r\n" + cryst1(50, 50, 50, 90, 90, 90) + cryst1(10, 10, 10, 90, 90, 90));
  expect_row(cube[0], 50, 0, 0, 0);
  // The cosine of 90 degrees in float is about -4.4e-8, not zero; times 50 it leaves -2.19e-6, and
  // the matrix keeps that residue.
  EXPECT_FLOAT_EQ(cube[1][0], 50.0f * std::cos(90.0f * static_cast<float>(M_PI / 180.0)));
  expect_row(cube[1], -2.19e-6f, 50, 0, 1e-7f);
  expect_row(cube[2], -2.19e-6f, -2.19e-6f, 50, 1e-7f);
  auto hex = cell(cryst1(30, 30, 30, 90, 90, 120));
  expect_row(hex[1], -15.0f, 25.98f, 0, 1e-2f);
  expect_row(hex[2], 0, 0, 30, 1e-4f);
  auto skew = cell(cryst1(40, 40, 40, 60, 60, 90));
  // The third row is x = 40 cos 60 = 20, y = 20 and z = sqrt(1600 - 400 - 400) = 28.28.
  expect_row(skew[2], 20.0f, 20.0f, 28.28f, 1e-2f);
  // With gamma 0 the usual divisor sin(gamma) vanishes; the y part must then be 0, leaving z =
  // sqrt(100 - 25).
  auto flat = cell(cryst1(10, 10, 10, 90, 60, 0));
  EXPECT_EQ(flat[2][1], 0.0f);
  EXPECT_NEAR(flat[2][2], std::sqrt(100.0f - 25.0f), 1e-4);
}

TEST(SourceCell, NoCellAndErrors) {
  TempDir dir;
  const std::string rec = cryst1(50, 50, 50, 90, 90, 90);
  EXPECT_TRUE(*cg_source_cryst1_box(dir.write("model.PDB", rec), std::nullopt));
  // An explicit format overrides the extension, which on its own matches in upper case too.
  EXPECT_FALSE(*cg_source_cryst1_box(dir.write("model2.PDB", rec), std::string("gro")));
  EXPECT_FALSE(*cg_source_cryst1_box(dir.write("m.pdbqt", rec), std::nullopt));
  EXPECT_FALSE(*cg_source_cryst1_box(dir.write(".pdb", rec), std::nullopt));
  EXPECT_FALSE(*cg_source_cryst1_box(dir.write("none.pdb", "ATOM\n"), std::nullopt));
  // The first 33 characters end right after c, so alpha is the first field found missing.
  auto cut = cg_source_cryst1_box(dir.write("cut.pdb", rec.substr(0, 33) + "\n"), std::nullopt);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "invalid CRYST1 alpha field in source PDB CRYST1 record");
  auto bad = cg_source_cryst1_box(dir.write("bad.pdb", "CRYST1    x.000\n"), std::nullopt);
  EXPECT_EQ(bad.error(), "invalid CRYST1 a field in source PDB CRYST1 record");
  auto missing = cg_source_cryst1_box((dir.path / "absent.pdb").string(), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("failed to read source coordinates for CRYST1 box: "));
  // The explicit length 3 keeps the leading NUL, which a plain C string constructor would stop at.
  const std::string with_nul = dir.write("nul.pdb", rec) + std::string("\0.x", 3);
  EXPECT_EQ(cg_source_cryst1_box(with_nul, std::string("pdb")).error(),
            "failed to read source coordinates for CRYST1 box: path contains a NUL byte");
}
}  // namespace source_cell_test
