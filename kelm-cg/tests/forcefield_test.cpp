/*
 * Checks the Martini 3 force-field functions from listing and installing files to validating a
 * request and materialising it, plus the bond statistics helper. The store tests share a fixture
 * that builds a small directory of files under the temp path and points SYLO_MARTINI3_DIR at it,
 * so the variable must be set before a bundled call and is cleared afterwards. Inspect reads that
 * store, install copies it and adds a manifest, and materialise does the same below an output
 * directory or works from a given path. Errors are compared as text, so a change of wording in the
 * library shows up here.
 */
#include "kelm/cg/forcefield/forcefield.hpp"

#include <gtest/gtest.h>

#include "kelm/cg/fit/lists.hpp"
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace forcefield_test {

using namespace kelm::cg;
using kelm::common::JsonValue;
namespace fs = std::filesystem;

namespace {

// A file that can't be opened gives an empty string, the same as an empty file, so callers compare
// against known non-empty content.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates missing parent directories and truncates an existing file, which lets tests use it both
// to lay out a store and to alter an installed file.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A store of small stand-in files; "abc" for the master file, whose digest
// is the published test vector.
struct ForcefieldStore : ::testing::Test {
  // The process id and test name are both part of the path, so tests running in parallel processes
  // don't touch each other's files.
  fs::path root;
  void SetUp() override {
    root = fs::temp_directory_path() /
           fs::path("kelm_ff_" + std::to_string(::getpid()) + "_" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left, since stray files would
    // trip the "already exists" checks.
    fs::remove_all(root);
    // NOTICE.md is left out because its text comes from martini3_notice_text() and not from the
    // store. Files other than the master hold their own name, so their contents differ from one
    // another.
    for (std::string_view n : kMartini3FileNames)
      if (n != "NOTICE.md")
        put(root / "store" / n, n == "martini_v3.0.0.itp" ? std::string("abc") : std::string(n));
    ::setenv("SYLO_MARTINI3_DIR", (root / "store").c_str(), 1);
  }
  // GoogleTest calls this after a fatal assertion in the test body too, so the variable doesn't
  // outlive the directory it points at.
  void TearDown() override {
    ::unsetenv("SYLO_MARTINI3_DIR");
    fs::remove_all(root);
  }
  std::string dir(std::string_view sub) const { return (root / sub).string(); }
};

// An absent key records a failure and yields a static empty value instead of dereferencing null,
// so the test can go on. The reference otherwise points into v, which must outlive its use; a
// temporary document lasts only to the end of the full expression.
const JsonValue& member(const JsonValue& v, std::string_view k) {
  const JsonValue* m = v.find(k);
  EXPECT_NE(m, nullptr) << k;
  static const JsonValue none;
  return m ? *m : none;
}

// std::get throws when the value holds another type, which GoogleTest reports as a failure of the
// running test.
std::string str(const JsonValue& v) { return std::get<std::string>(v.storage()); }

}  // namespace

TEST_F(ForcefieldStore, InspectListsTheTenFilesWithTheirDigests) {
  auto doc = forcefield_inspect("martini3");
  ASSERT_TRUE(doc) << doc.error();
  const auto& files = std::get<kelm::common::JsonArray>(member(*doc, "files").storage());
  ASSERT_EQ(files.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i)
    EXPECT_EQ(str(member(files[i], "path")), kMartini3FileNames[i]);
  EXPECT_EQ(str(member(files[2], "sha256")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Entry 1 has the size of the built-in notice text even though the store holds no NOTICE.md.
  EXPECT_EQ(std::get<std::uint64_t>(member(files[1], "bytes").storage()),
            martini3_notice_text().size());
  EXPECT_EQ(str(member(*doc, "source")), "bundled");
  EXPECT_EQ(str(member(*doc, "root")), dir("store"));
  EXPECT_EQ(*doc, *forcefield_inspect("martini3"));
  // keys in byte order, members of files too
  const auto& top = std::get<kelm::common::JsonObject>(doc->storage());
  // The strict comparison rules out duplicate keys as well as wrong order.
  for (std::size_t i = 1; i < top.size(); ++i) EXPECT_LT(top[i - 1].first, top[i].first);
  // The kind must match exactly: a different case or a missing "3" is refused.
  for (std::string_view kind : {"Martini3", "martini"})
    EXPECT_EQ(forcefield_inspect(kind).error(),
              "unsupported bundled forcefield kind '" + std::string(kind) + "'");
}

TEST_F(ForcefieldStore, MissingStoreIsNamed) {
  ::unsetenv("SYLO_MARTINI3_DIR");
  const std::string head =
      "martini3 force-field files are not available: set SYLO_MARTINI3_DIR to a directory holding "
      "the Martini 3.0.0 "
      "files ";
  // With the variable unset, the first name in the list is the one reported as missing.
  EXPECT_EQ(forcefield_inspect("martini3").error(), head + "('LICENSE' missing)");
  fs::remove(root / "store" / "martini_v3.0.0_sugars_v1.itp");
  ::setenv("SYLO_MARTINI3_DIR", dir("store").c_str(), 1);
  EXPECT_EQ(forcefield_install("martini3", dir("out"), false).error(),
            head + "('martini_v3.0.0_sugars_v1.itp' missing)");
  // The store is checked for completeness before the destination is created, so a gap late in the
  // list leaves nothing behind.
  EXPECT_FALSE(fs::exists(root / "out"));
  // A default request uses the bundled source, which is unavailable while one store file is
  // missing.
  EXPECT_FALSE(is_forcefield_available(ForcefieldRequest{}));
}

TEST_F(ForcefieldStore, InstallWritesFilesAndManifest) {
  // None of these three directory levels exists yet, so install has to create the parents too.
  const fs::path dest = root / "a" / "b" / "ff";
  auto m = forcefield_install("martini3", dest.string(), false);
  ASSERT_TRUE(m) << m.error();
  const std::string text = slurp(dest / "kelm_cg_forcefield_manifest.json");
  EXPECT_EQ(text, forcefield_manifest_text(*m));
  EXPECT_NE(text.back(), '\n');
  // rfind with position 0 can match only at the start, which makes this a prefix check on key
  // order and two-space indentation.
  EXPECT_EQ(text.rfind("{\n  \"default_include\": \"martini_v3.0.0.itp\",\n  \"files\": [", 0), 0u);
  EXPECT_EQ(str(member(*m, "source")), "bundled_install");
  EXPECT_EQ(slurp(dest / "NOTICE.md"), martini3_notice_text());
  EXPECT_EQ(member(*m, "files"), member(*forcefield_inspect("martini3"), "files"));

  // a second install without overwrite stops at the first file, changing nothing
  put(dest / "martini_v3.0.0.itp", "changed");
  EXPECT_EQ(forcefield_install("martini3", dest.string(), false).error(),
            "forcefield destination '" + (dest / "LICENSE").string() +
                "' already exists; pass overwrite=true to replace it");
  EXPECT_EQ(slurp(dest / "martini_v3.0.0.itp"), "changed");
  ASSERT_TRUE(forcefield_install("martini3", dest.string(), true));
  EXPECT_EQ(slurp(dest / "martini_v3.0.0.itp"), "abc");
  // The kind is rejected before the destination is touched, even with overwrite set.
  EXPECT_FALSE(forcefield_install("Martini3", dir("never"), true));
  EXPECT_FALSE(fs::exists(root / "never"));
}

TEST_F(ForcefieldStore, InstallStopsAtExistingEntries) {
  // only the sugars file exists: eight files written, then the stop
  const fs::path d1 = root / "d1";
  put(d1 / "martini_v3.0.0_sugars_v1.itp", "old");
  auto r = forcefield_install("martini3", d1.string(), false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("martini_v3.0.0_sugars_v1.itp' already exists"), std::string::npos);
  // Existence is tested file by file during the copy, and files already written stay in place. The
  // solvents file comes before the sugars file and is there; the sterols file and the manifest
  // come later and are not.
  EXPECT_TRUE(fs::exists(d1 / "martini_v3.0.0_solvents_v1.itp"));
  EXPECT_FALSE(fs::exists(d1 / "martini_v3.0_sterols_v1.0.itp"));
  EXPECT_FALSE(fs::exists(d1 / "kelm_cg_forcefield_manifest.json"));
  // a directory named NOTICE.md: already there, or not writable over
  const fs::path d2 = root / "d2";
  fs::create_directories(d2 / "NOTICE.md");
  EXPECT_NE(
      forcefield_install("martini3", d2.string(), false).error().find("NOTICE.md' already exists"),
      std::string::npos);
  // Overwrite skips the existence check, so the failure now comes from opening a directory for
  // writing, and the system's reason is passed on in the message.
  EXPECT_EQ(forcefield_install("martini3", d2.string(), true).error(),
            "failed to write bundled forcefield file '" + (d2 / "NOTICE.md").string() +
                "': io error: " + (d2 / "NOTICE.md").string() + ": Is a directory");
}

TEST(ForcefieldBlock, RulesInOrder) {
  // A valid request maps to an empty string, so accepted and rejected requests fit in the same
  // table.
  auto msg = [](ForcefieldRequest b) {
    auto r = validate_forcefield_request(b);
    return r ? std::string() : r.error();
  };
  ForcefieldRequest b;
  EXPECT_EQ(msg(b), "");
  struct Case {
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*edit)(ForcefieldRequest&);
    const char* message;
  };
  const Case cases[] = {
      {[](ForcefieldRequest& r) {
         // Kind and source are both wrong here; only the kind message is expected, which pins that
         // rule as the earlier one.
         r.kind = "Martini3";
         r.source = "x";
       },
       "forcefield.kind must be martini3"},
      {[](ForcefieldRequest& r) { r.path = ""; },
       "forcefield.path is only accepted when forcefield.source=path"},
      {[](ForcefieldRequest& r) { r.source = "path"; },
       "forcefield.path is required when forcefield.source=path"},
      {[](ForcefieldRequest& r) {
         r.source = "path";
         // A path of blanks counts as empty, but it is a different error from a path that was not
         // given at all.
         r.path = "   ";
       },
       "forcefield.path must not be empty"},
      {[](ForcefieldRequest& r) { r.source = "url"; }, "forcefield.source must be bundled or path"},
      {[](ForcefieldRequest& r) { r.materialize = "Copy"; },
       "forcefield.materialize must be copy or none"},
      {[](ForcefieldRequest& r) { r.materialize = "none"; },
       "forcefield.materialize=none requires forcefield.source=path"},
      {[](ForcefieldRequest& r) {
         // Source and path are filled in so that the earlier rules pass; dest is then still
         // checked although materialize=none copies nothing.
         r.source = "path";
         r.path = "p";
         r.materialize = "none";
         r.dest = " ";
       },
       "forcefield.dest must not be empty"},
      {[](ForcefieldRequest& r) { r.dest = "/abs"; },
       "forcefield.dest must be relative to output.out_dir"},
      {[](ForcefieldRequest& r) { r.dest = "a/../../x"; },
       "forcefield.dest must stay inside output.out_dir"},
      {[](ForcefieldRequest& r) {
         // The first entry is fine and the second is empty, so the check has to look past the
         // first.
         r.include_files = {"a.itp", ""};
       },
       "forcefield.include_files entries must not be empty"},
      {[](ForcefieldRequest& r) { r.include_files = {"sub/../x.itp"}; },
       "forcefield.include_files entries must be relative file paths inside the forcefield "
       "directory"},
      {[](ForcefieldRequest& r) { r.include_files = {"../x.itp"}; },
       "forcefield.include_files entries must be relative file paths inside the forcefield "
       "directory"},
      {[](ForcefieldRequest& r) {
         // A leading "./" and a subdirectory are accepted. A ".." part is refused even where the
         // path would resolve inside the directory, as with "sub/../x.itp" above.
         r.include_files = {"./martini_v3.0.0.itp", "sub/x.itp"};
       },
       ""},
  };
  for (const auto& c : cases) {
    ForcefieldRequest r;
    c.edit(r);
    EXPECT_EQ(msg(r), c.message);
  }
  // An empty object takes the defaults, and with no include list the master file is the single
  // include.
  auto from_json = forcefield_request_from_value(JsonValue(kelm::common::JsonObject{}));
  EXPECT_EQ(from_json.source, "bundled");
  EXPECT_EQ(forcefield_include_files(from_json), std::vector<std::string>{"martini_v3.0.0.itp"});
}

TEST_F(ForcefieldStore, MaterialiseBundledAndFromPath) {
  ForcefieldRequest b;
  auto m = cg_materialize_forcefield(b, dir("out"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->directory, dir("out/forcefields/martini3"));
  // For a copied force field the includes are relative to the output directory, not to the
  // force-field directory.
  EXPECT_EQ(m->includes, std::vector<std::string>{"forcefields/martini3/martini_v3.0.0.itp"});
  EXPECT_TRUE(fs::exists(root / "out/forcefields/martini3/kelm_cg_forcefield_manifest.json"));
  EXPECT_TRUE(cg_materialize_forcefield(b, dir("out")));  // overwrite absent: replaces
  b.overwrite = false;
  EXPECT_NE(
      cg_materialize_forcefield(b, dir("out")).error().find("martini3/LICENSE' already exists"),
      std::string::npos);
  // Resetting the request also drops overwrite=false from the step before.
  b = {};
  b.include_files = {"other.itp"};
  EXPECT_EQ(cg_materialize_forcefield(b, dir("out2")).error(),
            "forcefield include 'other.itp' does not exist under '" +
                dir("out2/forcefields/martini3") + "'");
  // The include is looked up after the files are copied, so they remain when it isn't found.
  EXPECT_TRUE(fs::exists(root / "out2/forcefields/martini3/LICENSE"));

  // a complete directory as the source
  ASSERT_TRUE(forcefield_install("martini3", dir("src"), false));
  ForcefieldRequest p;
  p.source = "path";
  p.path = dir("src");
  EXPECT_TRUE(is_forcefield_available(p));
  // With none the source directory is used in place: the includes carry its full path, and the
  // manifest goes directly into the output directory.
  p.materialize = "none";
  auto none = cg_materialize_forcefield(p, dir("o3"));
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->directory, dir("src"));
  EXPECT_EQ(none->manifest_path, dir("o3/kelm_cg_forcefield_manifest.json"));
  EXPECT_EQ(none->includes, std::vector<std::string>{dir("src/martini_v3.0.0.itp")});

  // copying a directory onto itself leaves the files as they are
  p.materialize = "copy";
  // Out dir plus "src" is the source directory itself. Opening a file for truncating before
  // reading it would empty it, so the content is checked afterwards.
  p.dest = "src";
  auto self = cg_materialize_forcefield(p, root.string());
  ASSERT_TRUE(self) << self.error();
  EXPECT_EQ(slurp(root / "src/martini_v3.0.0.itp"), "abc");

  fs::remove(root / "src/martini_v3.0.0_ions_v1.itp");
  EXPECT_EQ(
      cg_materialize_forcefield(p, dir("o4")).error(),
      "Martini3 forcefield file 'martini_v3.0.0_ions_v1.itp' is missing from '" + dir("src") + "'");
  EXPECT_FALSE(is_forcefield_available(p));
  // A regular file given as the directory is reported as not existing.
  p.path = dir("src/LICENSE");
  EXPECT_EQ(check_forcefield_directory(*p.path).error(),
            "Martini3 forcefield directory '" + dir("src/LICENSE") + "' does not exist");
}

TEST(ForcefieldBlock, BondStatistics) {
  // The pairs (1,2) and (1,0) are separate ordered keys, and (3,3) has no samples and is dropped,
  // which leaves three results in key order: (0,5), (1,0), (1,2).
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<double>> s{
      {{1, 2}, {1.0, 2.0, 3.0}}, {{0, 5}, {4.0}}, {{1, 0}, {2.0, 2.0}}, {{3, 3}, {}}};
  auto out = bond_statistics_from_samples(std::move(s));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(std::make_pair(out[0].bead_i, out[0].bead_j),
            (std::pair<std::uint64_t, std::uint64_t>{0, 5}));
  EXPECT_EQ(std::make_pair(out[1].bead_i, out[1].bead_j),
            (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
  EXPECT_EQ(out[0].std, 0.0);
  EXPECT_EQ(out[2].mean, 2.0);
  // The deviation divides by n, not n - 1: the samples 1, 2, 3 have mean 2 and squared deviations
  // 1 + 0 + 1, so sqrt(2/3) = 0.8165. Dividing by n also gives the single sample above a deviation
  // of 0 and not 0/0.
  EXPECT_DOUBLE_EQ(out[2].std, 0.816496580927726);
  EXPECT_EQ(out[2].samples, 3u);
}
}  // namespace forcefield_test
