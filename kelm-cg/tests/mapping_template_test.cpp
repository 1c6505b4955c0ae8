/*
 * Checks the loading of a mapping template from disk: a document with the right schema_version
 * comes back unchanged, and each kind of failure gives an error that names the path. The files
 * live in a fresh temporary directory, removed at the end.
 */
#include "kelm/cg/source/mapping_template.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace mapping_template_test {

using namespace kelm::cg;
namespace fs = std::filesystem;

TEST(MappingTemplate, LoadChecksSchemaVersion) {
  char tmpl[] = "/tmp/cg_tmpl_XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  auto write = [&](const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the path is handed out.
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  const std::string good =
      write("t.json", R"({"schema_version":"kelm-cg.mapping_template.v1","name":"P"})");
  auto doc = cg_load_mapping_template(good);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(kelm::common::json_write_compact(*doc),
            R"({"schema_version":"kelm-cg.mapping_template.v1","name":"P"})");
  // A wrong version, a version that is not a string, a root that is not an object and a missing
  // key all give the same message.
  for (const char* bad : {R"({"schema_version":"kelm-cg.other.v1"})", R"({"schema_version":1})",
                          "[]", R"("x")", "{}"}) {
    const std::string p = write("bad.json", bad);
    EXPECT_EQ(cg_load_mapping_template(p).error(),
              "mapping template " + p + " must use schema_version kelm-cg.mapping_template.v1")
        << bad;
  }
  const std::string broken = write("broken.json", "{");
  EXPECT_TRUE(cg_load_mapping_template(broken).error().starts_with(
      "failed to parse mapping template " + broken + ": "));
  const std::string missing = (dir / "none.json").string();
  EXPECT_EQ(cg_load_mapping_template(missing).error(),
            "failed to read mapping template " + missing + ": No such file or directory");
  fs::remove_all(dir);
}
}  // namespace mapping_template_test
