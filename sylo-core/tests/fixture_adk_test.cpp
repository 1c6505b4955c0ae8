// Real-data check: a GRO structure cut with the fixed-column helpers, built
// into a System and selected on. Counts are those a peer library reports for
// the same file and expressions.

#include "sylo/testing/support.hpp"
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sylo/core/pdb_gro.hpp"
#include "sylo/core/system.hpp"

namespace fixture_adk_test {

using namespace sylo::core;

namespace {

using sylo::testing::fixtures_dir;
using sylo::testing::TempDir;

}  // namespace

// Reads the file line by line in its fixed order: title, atom count, one line per atom, box. The
// columns gathered on the way become a System, on which the selections are counted. Without the
// fixture file the test is skipped, not failed.
TEST(FixtureAdk, GroColumnsIntoSystemAndSelections) {
  const auto path = fixtures_dir() / "peer" / "adk_oplsaa.gro";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "fixtures not found: " << path;

  std::ifstream in(path);
  std::string title, count_line, line;
  ASSERT_TRUE(std::getline(in, title) && std::getline(in, count_line));
  auto n = fixed_column_int(count_line, 0, count_line.size());
  ASSERT_EQ(n, 47681);

  StringInterner strings;
  AtomTable t;
  std::vector<Float4> pos;
  for (std::int32_t i = 0; i < *n; ++i) {
    ASSERT_TRUE(std::getline(in, line));
    // Columns are half-open ranges, so 0 to 5 is followed by 5 to 10. Columns 15 to 20, the atom
    // number in a GRO file, are not read.
    auto resid = parse_i32_field(fixed_column_field(line, 0, 5), "resid", true);
    auto resname = fixed_column_named_text(line, 5, 10, "resname", true);
    auto name = fixed_column_named_text(line, 10, 15, "name", true);
    auto x = parse_required_f32_field(fixed_column_field(line, 20, 28), "x");
    auto y = parse_required_f32_field(fixed_column_field(line, 28, 36), "y");
    auto z = parse_required_f32_field(fixed_column_field(line, 36, 44), "z");
    ASSERT_TRUE(resid && resname && name && x && y && z) << line;
    t.name.push_back(strings.intern_upper(*name));
    t.resname.push_back(strings.intern_upper(*resname));
    // Two dereferences: the outer one opens the parse result, the inner one the optional number it
    // holds.
    t.resid.push_back(**resid);
    // Chain, element and mass are not in the file, but each column still gets one entry per atom
    // so that all keep the same length.
    t.chain.push_back(strings.intern_upper(""));
    t.element.push_back(strings.intern_upper(""));
    t.mass.push_back(0.0f);
    // GRO lengths are in nanometres, and the factor 10 turns them into ångström. The box below is
    // compared unscaled.
    pos.push_back({*x * 10.0f, *y * 10.0f, *z * 10.0f, 1.0f});
  }
  ASSERT_TRUE(std::getline(in, line));
  auto box = parse_gro_box_line(line, true);
  ASSERT_TRUE(box && *box);
  // Each row is one box vector. The third is as long as the others: the root of 4.00085² +
  // 4.00085² + 5.65806² is 8.0017.
  const GroBoxMatrix want{{{8.00170f, 0, 0}, {0, 8.00170f, 0}, {4.00085f, 4.00085f, 5.65806f}}};
  EXPECT_EQ(**box, want);

  System sys = system_new(std::move(t), std::move(strings), std::move(pos));
  ASSERT_TRUE(system_set_bonds(sys, std::vector<std::pair<std::size_t, std::size_t>>{}, {}));
  ASSERT_TRUE(system_check_positions0(sys));

  // The counts check each other: 855 + 2486 is the 3341 of protein, and 3341 + 44340 is all 47681
  // atoms.
  const std::pair<const char*, std::size_t> counts[] = {
      {"protein", 3341},      {"protein and name CA", 214},
      {"backbone", 855},      {"protein and not backbone", 2486},
      {"resid 10:20", 150},   {"resname SOL and name OW", 11084},
      {"resname NA+", 4},     {"name CA or resid 1-3", 273},
      {"not protein", 44340},
  };
  for (auto [expr, want_count] : counts) {
    auto sel = system_select(sys, expr);
    ASSERT_TRUE(sel) << expr;
    EXPECT_EQ(sel->size(), want_count) << expr;
  }
}
}  // namespace fixture_adk_test
