#include <gtest/gtest.h>

#include <string>

#include "sylo/core/output_path.hpp"

namespace output_path_test {

using namespace sylo::core;

TEST(OutputPath, ProblemsNameTheField) {
  const std::string name255(255, 'n'), name256(256, 'n');
  std::string long_path;
  while (long_path.size() < 4096) long_path += "ab/";
  struct Case {
    std::string path;
    const char* problem;  // nullptr: usable
  };
  const Case cases[] = {
      {"out/a.pdb", nullptr},
      {"/" + name255, nullptr},
      {name255 + "/a.pdb", nullptr},
      {"", "f must name a file, not ''"},
      {"out/", "f must name a file, not 'out/'"},
      {"out/..", "f must name a file, not 'out/..'"},
      {".", "f must name a file, not '.'"},
      {std::string("a\0b", 3), "f must not contain a NUL byte"},
      {"out/" + name256, "f has a component of 256 bytes, more than the 255 a file name may have"},
      {name256 + "/a", "f has a component of 256 bytes, more than the 255 a file name may have"},
      {long_path + "x", "f is 4099 bytes long, more than the 4095 a path may have"},
  };
  for (const auto& c : cases) {
    const auto got = output_file_path_problem("f", c.path);
    if (!c.problem) {
      EXPECT_FALSE(got) << c.path.size() << ": " << got.value_or("");
    } else {
      ASSERT_TRUE(got) << c.path.size();
      EXPECT_EQ(got->rfind(c.problem, 0), 0u) << *got;
    }
  }
  // A path of exactly 4,095 bytes made of short components is usable.
  std::string at_limit;
  while (at_limit.size() + 3 <= 4090) at_limit += "ab/";
  at_limit += std::string(4095 - at_limit.size(), 'x');
  EXPECT_EQ(at_limit.size(), 4095u);
  EXPECT_FALSE(output_file_path_problem("f", at_limit));
}

TEST(OutputPath, FoldersMayEndInASlashButNotPassTheLimits) {
  EXPECT_FALSE(output_dir_path_problem("d", "out/"));
  EXPECT_FALSE(output_dir_path_problem("d", "."));
  EXPECT_FALSE(output_dir_path_problem("d", std::string(255, 'n') + "/"));
  EXPECT_EQ(output_dir_path_problem("d", std::string("a\0b", 3)), "d must not contain a NUL byte");
  EXPECT_EQ(output_dir_path_problem("d", std::string(256, 'n')),
            "d has a component of 256 bytes, more than the 255 a file name may have");
  std::string long_path;
  while (long_path.size() < 4096) long_path += "ab/";
  EXPECT_EQ(output_dir_path_problem("d", long_path),
            "d is 4098 bytes long, more than the 4095 a path may have");
}

TEST(OutputPath, TemporaryNamesStayWithinAFileName) {
  EXPECT_EQ(temp_name_beside("a.pdb", ".tmpXXXXXX"), ".a.pdb.tmpXXXXXX");
  const std::string name(255, 'n');
  EXPECT_EQ(temp_name_beside(name, ".tmpXXXXXX"), "." + std::string(244, 'n') + ".tmpXXXXXX");
  // A cut never splits a character: "é" is two bytes.
  std::string accents;
  while (accents.size() < 255) accents += "\xC3\xA9";
  const std::string t = temp_name_beside(accents, ".XXXXXX");
  EXPECT_LE(t.size(), 255u);
  EXPECT_EQ(t.size(), 1 + 246 + 7u);
}

}  // namespace output_path_test
