/*
 * Checks how Gromacs index text becomes two parallel lists, bead names and zero-based atom
 * indices, and how bad input is reported. Literal text goes straight to the parser, whose errors
 * stand alone with no cause. Files go through the reader, which puts its own message naming the
 * path on top and keeps the underlying failure as the cause.
 */
#include "sylo/io/ndx_mapping.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gro_test_support.hpp"

namespace ndx_mapping_test {

using namespace sylo::io;
using sylo_test::ScratchDir;

TEST(NdxMapping, ReadsGromacsIndexGroups) {
  SYLO_FIXTURE_OR_SKIP(path, "engine/index.ndx");
  auto m = cg_read_ndx_mapping(std::string_view(path));
  ASSERT_TRUE(m) << m.error().chain();
  EXPECT_EQ(m->bead_names, (std::vector<std::string>{"System", "Water", "SOL"}));
  for (const auto& atoms : m->bead_atoms) {
    ASSERT_EQ(atoms.size(), 1044u);
    // Ids 1 and 1044 in the file become 0 and 1043.
    EXPECT_EQ(atoms.front(), 0u);
    EXPECT_EQ(atoms.back(), 1043u);
  }
  auto same = cg_read_ndx_mapping(std::filesystem::path(path));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->bead_atoms, m->bead_atoms);
}

TEST(NdxMapping, SectionsAndAtomLines) {
  auto m = cg_parse_ndx_mapping(
      "; leading comment\r\n[ BB ]\r\n 1 +5 ; trailing\r\n\r\n; between\n 3 3 2\n[BB] ; "
      "again\n7\n[ SC1 ]\n9");
  ASSERT_TRUE(m) << m.error().chain();
  // A repeated header opens a new bead instead of extending the earlier one, so names are not
  // unique keys.
  EXPECT_EQ(m->bead_names, (std::vector<std::string>{"BB", "BB", "SC1"}));
  // Blank and comment lines do not end a section: "1 +5" and "3 3 2" both land in the first BB as
  // 0, 4, 2, 2, 1, with file order and duplicates kept.
  EXPECT_EQ(m->bead_atoms, (std::vector<std::vector<std::size_t>>{{0, 4, 2, 2, 1}, {6}, {8}}));

  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"[   ]\n1\n", "empty NDX section name at line 1"},
      {"\n1 2\n[ A ]\n1\n", "NDX atom index line appears before first section at line 2"},
      {"[\n", "NDX atom index line appears before first section at line 1"},
      {"[ A ]\n[\n", "invalid NDX atom id '[' at line 2; expected integer"},
      {"[ A ]\n1 -5\n", "invalid NDX atom id '-5' at line 2; expected integer"},
      {"[ A ]\n5.0\n", "invalid NDX atom id '5.0' at line 2; expected integer"},
      {"[ A ]\n0x5\n", "invalid NDX atom id '0x5' at line 2; expected integer"},
      {"[ A ]\n99999999999999999999999\n",
       "invalid NDX atom id '99999999999999999999999' at line 2; expected integer"},
      {"[ A ]\n2 0\n", "invalid NDX atom id 0 at line 2; Gromacs NDX ids are 1-based"},
      {"; nothing\n\n", "Gromacs NDX mapping contains no bead sections"},
      {"[ A ]\n[ B ]\n1\n[ C ]\n2\n", "Gromacs NDX mapping section 'A' contains no atoms"},
  };
  for (const auto& c : cases) {
    auto r = cg_parse_ndx_mapping(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().cause, nullptr);
  }
}

TEST(NdxMapping, FileErrorsCarryTheirCause) {
  ScratchDir dir;
  const std::string bad = dir.write("bad.ndx", "[ A ]\n1 x\n");
  auto r = cg_read_ndx_mapping(std::string_view(bad));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to parse Gromacs NDX mapping '" + bad + "'");
  ASSERT_NE(r.error().cause, nullptr);
  EXPECT_EQ(r.error().cause->message, "invalid NDX atom id 'x' at line 2; expected integer");

  const std::string missing = dir.path("missing.ndx");
  r = cg_read_ndx_mapping(std::string_view(missing));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(),
            "failed to read Gromacs NDX mapping '" + missing + "': No such file or directory");

  // The byte 0xfe never occurs in UTF-8, so this fails as a read error, before its atom id is
  // judged.
  r = cg_read_ndx_mapping(std::string_view(dir.write("bin.ndx", "[ A ]\n1 \xfe\n")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("failed to read Gromacs NDX mapping"));
  EXPECT_EQ(r.error().cause->message, "stream did not contain valid UTF-8");
}
}  // namespace ndx_mapping_test
