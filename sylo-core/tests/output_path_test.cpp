/*
 * Checks the rules for output paths and the staged writing of a file, in which data goes to a
 * temporary beside the target and replaces it on publishing. The path tests compare messages at
 * and just past the limits on names and whole paths. The staging tests work on real files in a
 * fresh temporary folder and follow the order beside, make, write, publish, discard. Between those
 * steps they move links, files and the working folder to see that the stage still holds to the
 * file it first resolved.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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
  // The path of repeated "ab/" stops at 1366 * 3 = 4098 bytes, so one more letter makes 4099. The
  // NUL case passes its length of 3, since the literal would otherwise end at the NUL.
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
      // Searching backwards from position 0 can match only at the start, so the message must begin
      // with the expected text but may go on after it.
      EXPECT_EQ(got->rfind(c.problem, 0), 0u) << *got;
    }
  }
  // A path of exactly 4,095 bytes made of short components is usable.
  std::string at_limit;
  while (at_limit.size() + 3 <= 4090) at_limit += "ab/";
  // The loop stops at 1363 * 3 = 4089 bytes, so this adds a last name of six letters.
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
  // The leading dot and the ten-byte suffix leave 255 - 11 = 244 bytes for the name.
  EXPECT_EQ(temp_name_beside(name, ".tmpXXXXXX"), "." + std::string(244, 'n') + ".tmpXXXXXX");
  // A cut never splits a character: "é" is two bytes.
  std::string accents;
  while (accents.size() < 255) accents += "\xC3\xA9";
  const std::string t = temp_name_beside(accents, ".XXXXXX");
  EXPECT_LE(t.size(), 255u);
  // The seven-byte suffix and the dot leave 247 bytes, which would cut a two-byte character in
  // half, so the name is cut to 246 and the whole is 254 bytes.
  EXPECT_EQ(t.size(), 1 + 246 + 7u);
}

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(StagedPath, WritesThroughLinksKeepsModesAndLeavesNothingUnpublished) {
  std::string tmpl = (fs::temp_directory_path() / "staged.XXXXXX").string();
  // The call replaces the X's in the string itself, so tmpl names the new folder afterwards.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  fs::create_directory(dir / "real");
  { std::ofstream(dir / "real" / "run.xtc") << "before"; }
  fs::permissions(dir / "real" / "run.xtc", fs::perms::owner_read | fs::perms::owner_write);
  // A relative link is resolved from the folder that holds it, so out.xtc leads through hop to
  // real/run.xtc.
  fs::create_symlink("real/run.xtc", dir / "hop");
  fs::create_symlink("hop", dir / "out.xtc");  // a chain of relative links

  auto stage = StagedPath::beside((dir / "out.xtc").string());
  ASSERT_TRUE(stage);
  EXPECT_EQ(stage->target(), (dir / "real" / "run.xtc").string());
  EXPECT_EQ(stage->fd(), -1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "real"), {}), 1);  // nothing made yet
  // A true result from make() or publish() means failure, so ASSERT_FALSE asks for success.
  ASSERT_FALSE(stage->make());
  ASSERT_EQ(::write(stage->fd(), "after", 5), 5);
  EXPECT_EQ(read_all(dir / "real" / "run.xtc"), "before");  // until published
  ASSERT_FALSE(stage->publish());
  // Discarding after a publish must leave the published file alone; the next line reads it back.
  stage->discard();
  EXPECT_EQ(read_all(dir / "real" / "run.xtc"), "after");
  EXPECT_TRUE(fs::is_symlink(dir / "out.xtc"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "real" / "run.xtc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry means that no temporary was left beside the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "real"), {}), 1);

  // Discarded unpublished, the temporary goes and the file stays.
  auto again = StagedPath::beside((dir / "out.xtc").string());
  ASSERT_TRUE(again && !again->make());
  const std::string temp = again->temp();
  EXPECT_TRUE(fs::exists(temp));
  again->discard();
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(read_all(dir / "real" / "run.xtc"), "after");

  // A link loop and a link to a folder are refused naming the path; a
  // folder named directly is the opener's to refuse.
  fs::create_symlink("loop", dir / "loop");
  fs::create_symlink("real", dir / "to-folder");
  for (const char* name : {"loop", "to-folder"}) {
    auto refused = StagedPath::beside((dir / name).string());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with((dir / name).string() + ": ")) << refused.error();
  }
  auto folder = StagedPath::beside((dir / "real").string());
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->in_place());

  // Every name of one file shares its inode key; a file put at the target
  // by another since staging is not replaced.
  fs::create_hard_link(dir / "real" / "run.xtc", dir / "hard.xtc");
  auto a = StagedPath::beside((dir / "out.xtc").string());
  auto b = StagedPath::beside((dir / "hard.xtc").string());
  ASSERT_TRUE(a && b);
  // The last identity is the inode key, equal for two hard links to one file. The first differs
  // because the two targets have different paths.
  EXPECT_EQ(a->identities().back(), b->identities().back());
  EXPECT_NE(a->identities().front(), b->identities().front());
  ASSERT_FALSE(a->make());
  ASSERT_FALSE(a->publish());
  // A stage's own publish does not count as a replacement by another.
  EXPECT_FALSE(a->replaced());
  ASSERT_FALSE(b->make());
  // b has already made its temporary when another file takes its name. Publishing must now fail
  // and leave that file's content as it is.
  fs::remove(dir / "hard.xtc");
  { std::ofstream(dir / "hard.xtc") << "another's"; }
  ASSERT_TRUE(b->publish());
  EXPECT_EQ(read_all(dir / "hard.xtc"), "another's");
  fs::rename(dir / "hard.xtc", dir / "real" / "run.xtc");
  EXPECT_TRUE(a->replaced());
  fs::remove_all(dir);
}

TEST(StagedPath, KeepsItsFolderAndTellsALongChainOfLinksFromALoop) {
  std::string tmpl = (fs::temp_directory_path() / "staged.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  fs::create_directory(dir / "a");
  fs::create_directory(dir / "b");
  const fs::path cwd = fs::current_path();

  // Staged by a relative path, then the working folder changes: the
  // temporary, the file and the checks stay in the first folder.
  fs::current_path(dir / "a");
  auto stage = StagedPath::beside("out.xtc");
  ASSERT_TRUE(stage);
  // The expected folder is made canonical because the system's temporary folder may itself be
  // reached through a link.
  EXPECT_EQ(stage->where(), (fs::canonical(dir / "a") / "out.xtc").string());
  fs::current_path(dir / "b");
  ASSERT_FALSE(stage->make());
  EXPECT_EQ(fs::canonical(fs::path(stage->temp()).parent_path()), fs::canonical(dir / "a"));
  ASSERT_EQ(::write(stage->fd(), "x", 1), 1);
  ASSERT_FALSE(stage->publish());
  EXPECT_FALSE(stage->replaced());
  stage->discard();
  // The working folder belongs to the whole process, so it is put back before the folders are
  // removed and other tests run.
  fs::current_path(cwd);
  EXPECT_EQ(read_all(dir / "a" / "out.xtc"), "x");
  EXPECT_TRUE(fs::is_empty(dir / "b"));

  // 40 links in a row are followed, as the kernel follows them; 41 are
  // too many, and said so; a loop is named a loop.
  for (int k = 0; k < 41; ++k)
    fs::create_symlink(k < 40 ? "c" + std::to_string(k + 1) : std::string("end"),
                       dir / ("c" + std::to_string(k)));
  // c0 to c39 each point to the next and c40 points to "end", so starting at c1 follows 40 links
  // and starting at c0 follows 41. No file named "end" exists, and staging still succeeds.
  auto forty = StagedPath::beside((dir / "c1").string());
  ASSERT_TRUE(forty);
  EXPECT_EQ(forty->target(), (dir / "end").string());
  auto more = StagedPath::beside((dir / "c0").string());
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error(), (dir / "c0").string() +
                              ": a chain of more than 40 links, more levels of links than the "
                              "system follows");
  fs::create_symlink("l2", dir / "l1");
  fs::create_symlink("l1", dir / "l2");
  auto loop = StagedPath::beside((dir / "l1").string());
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(), (dir / "l1").string() + ": a loop of links, which never reaches a file");
  fs::remove_all(dir);
}

}  // namespace output_path_test
