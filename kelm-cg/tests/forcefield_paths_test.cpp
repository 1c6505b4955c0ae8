// Reported force-field paths and per-file digest entries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kelm/cg/forcefield/forcefield.hpp"
#include "kelm/common/json.hpp"

namespace forcefield_paths_test {

using namespace kelm::cg;

TEST(ForcefieldPaths, ReportAndSourcePaths) {
  EXPECT_EQ(forcefield_report_path("forcefields/martini3", "martini_v3.0.0.itp"),
            "forcefields/martini3/martini_v3.0.0.itp");
  // Backslashes in the directory become slashes in the report path only; the source path on the
  // next line keeps the directory as given and just adds "/" and the name.
  EXPECT_EQ(forcefield_report_path("ff\\m3", "x.itp"), "ff/m3/x.itp");
  EXPECT_EQ(forcefield_source_path("C:\\ff", "x.itp"), "C:\\ff/x.itp");
  // The byte 0xFF can't occur in valid UTF-8, so the report path carries the replacement character
  // U+FFFD (EF BF BD) in its place.
  EXPECT_EQ(forcefield_report_path("ff", "a\xff.itp"), "ff/a\xef\xbf\xbd.itp");
}

TEST(ForcefieldPaths, WrittenEntriesAndDigests) {
  const auto root =
      std::filesystem::temp_directory_path() / ("kelm_ff_entries_" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  // File 0 is left empty to cover the zero-byte case, and the rest hold three bytes. Each
  // temporary stream closes at the end of its statement, so the contents are on disk before the
  // entries are read.
  for (std::size_t i = 0; i < kMartini3FileNames.size(); ++i)
    std::ofstream(root / std::string(kMartini3FileNames[i])) << (i == 0 ? "" : "abc");
  auto entries = forcefield_written_file_entries(root.string());
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 10u);
  EXPECT_EQ(
      kelm::common::json_write_compact((*entries)[0], {.sort_keys = true}),
      R"({"bytes":0,"path":"LICENSE","sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"})");
  EXPECT_EQ(
      kelm::common::json_write_compact((*entries)[2], {.sort_keys = true}),
      R"({"bytes":3,"path":"martini_v3.0.0.itp","sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})");

  // Embedded entries read the store directory the module is pointed at.
  ::setenv("SYLO_MARTINI3_DIR", root.c_str(), 1);
  // The result is stored and the variable unset before any ASSERT, because a failing ASSERT
  // returns at once and would leave the variable set for later tests.
  auto embedded = forcefield_embedded_file_entries();
  ::unsetenv("SYLO_MARTINI3_DIR");
  ASSERT_TRUE(embedded) << embedded.error();
  EXPECT_EQ(embedded->size(), 10u);
  EXPECT_EQ((*embedded)[2], (*entries)[2]);

  std::filesystem::remove(root / std::string(kMartini3FileNames[3]));
  entries = forcefield_written_file_entries(root.string());
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error(), "failed to read forcefield file '" +
                                 (root / std::string(kMartini3FileNames[3])).string() + "'");
  std::filesystem::remove_all(root);
}
}  // namespace forcefield_paths_test
