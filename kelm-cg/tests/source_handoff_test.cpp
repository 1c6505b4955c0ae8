/*
 * Follows a source block from JSON to resolved file paths. The first test checks JSON pointer
 * lookup against a table of stored answers, the second checks how an artifact is found in a
 * manifest and how its path is joined to the manifest's directory, and the last runs both steps
 * together through cg_resolve_source_handoff with real files. Explicit fields in the block take
 * precedence over manifest entries, and coordinates are the one artifact whose absence is an
 * error.
 */
#include "kelm/cg/source/handoff.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelm/common/json_read.hpp"
#include "sylo/testing/support.hpp"

namespace source_handoff_test {

using namespace kelm::cg;
using kelm::common::JsonValue;
namespace fs = std::filesystem;

namespace {

JsonValue json(std::string_view text) {
  auto v = kelm::common::json_parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : JsonValue{};
}

// Creates the parent directories first, because an ofstream does not create them and would fail
// without a message.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

}  // namespace

TEST(SourceHandoff, JsonPointerAgreesWithPeer) {
  // Each line holds a key, a tab and a value. The "peer" line is skipped, a "document" line
  // replaces the JSON being searched, and other keys are pointers looked up in it, so the document
  // has to come before its pointers.
  std::ifstream in(fs::path(KELM_CG_REFERENCE_DIR) / "json_pointer_peer.txt");
  ASSERT_TRUE(in);
  std::string line;
  JsonValue doc;
  std::size_t checked = 0;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    const std::string key = line.substr(0, tab), value = line.substr(tab + 1);
    if (key == "peer") continue;
    if (key == "document") {
      doc = json(value);
      continue;
    }
    const JsonValue* found = kelm::common::json_pointer_lookup(doc, key);
    if (value == "missing") {
      EXPECT_EQ(found, nullptr) << key;
    } else {
      ASSERT_NE(found, nullptr) << key;
      EXPECT_EQ(*found, json(value)) << key;
    }
    ++checked;
  }
  // The fixed count makes the test fail if the table is cut short or its rows are no longer
  // recognised, which the loop alone would pass in silence.
  EXPECT_EQ(checked, 20u);
  // A non-empty pointer must start with a slash, and ~ may be followed only by 0 or 1; both
  // malformed pointers give null rather than a partial match.
  EXPECT_EQ(kelm::common::json_pointer_lookup(doc, "artifacts"), nullptr);
  EXPECT_EQ(kelm::common::json_pointer_lookup(doc, "/artifacts/~2"), nullptr);
}

TEST(SourceHandoff, ManifestEntriesAndRelativePaths) {
  const JsonValue m =
      json(R"({"artifacts": {"coordinates": 5, "topology": {"path": "t.top"}, "x": {"path": 1}},
        "artifact_paths": {"coordinates": {"name": "a"}, "x": "from-paths"}, "md_ready_handoff": {"coordinates": "c.gro"}})");
  // An entry counts if it is a string or an object with a string "path". Here artifacts holds 5
  // and artifact_paths an object without "path", so the search goes on to md_ready_handoff.
  EXPECT_EQ(cg_manifest_artifact_path(m, "coordinates"), "c.gro");
  EXPECT_EQ(cg_manifest_artifact_path(m, "topology"), "t.top");
  // The numeric path under artifacts is passed over and the string in artifact_paths is used.
  EXPECT_EQ(cg_manifest_artifact_path(m, "x"), "from-paths");
  EXPECT_EQ(cg_manifest_artifact_path(m, "trajectory"), std::nullopt);
  EXPECT_EQ(cg_manifest_artifact_path(json("[1]"), "coordinates"), std::nullopt);
  EXPECT_EQ(
      cg_manifest_artifact_path(json(R"({"artifacts": [], "artifact_paths": "x"})"), "coordinates"),
      std::nullopt);
  // The key contains both characters that JSON pointers escape, so it must be matched as a literal
  // member name.
  EXPECT_EQ(cg_manifest_artifact_path(json(R"({"artifacts": {"a/b~": "s"}})"), "a/b~"), "s");

  // Relative paths are joined to the manifest's parent directory. Absolute paths stay as they are,
  // and so do paths whose manifest is absent, empty or just the root.
  const std::tuple<std::optional<std::string>, std::string, std::string> rows[] = {
      {"run/manifest.json", "out/model.pdb", "run/out/model.pdb"},
      {"run/manifest.json", "/abs/model.pdb", "/abs/model.pdb"},
      {"manifest.json", "model.pdb", "model.pdb"},
      {"", "model.pdb", "model.pdb"},
      {"/", "model.pdb", "model.pdb"},
      {std::nullopt, "a/model.pdb", "a/model.pdb"},
  };
  for (const auto& [manifest, path, want] : rows)
    EXPECT_EQ(cg_resolve_manifest_relative_path(manifest, path), want);
}

TEST(SourceHandoff, Resolution) {
  sylo::testing::TempDir dir;
  const fs::path run = dir.path / "run";
  write(run / "manifest.json",
        R"({"artifacts": {"coordinates": "out/model.pdb", "topology": "/abs/t.top",
        "trajectory": {"path": "traj.xtc"}}})");
  const std::string manifest = (run / "manifest.json").string();

  // The manifest supplies the three paths, while the format comes from the block itself.
  auto h = cg_resolve_source_handoff(json(R"({"path": ")" + manifest + R"(", "format": "pdb"})"));
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->coordinates, (run / "out/model.pdb").string());
  EXPECT_EQ(h->topology, "/abs/t.top");
  EXPECT_EQ(h->trajectory, (run / "traj.xtc").string());
  EXPECT_EQ(h->format, "pdb");
  EXPECT_EQ(h->topology_format, std::nullopt);

  // explicit fields win and are resolved against the manifest's directory too
  auto e = cg_resolve_source_handoff(
      json(R"({"path": ")" + manifest + R"(", "topology": "my.top", "topology_format": "top"})"));
  EXPECT_EQ(e->topology, (run / "my.top").string());
  EXPECT_EQ(e->topology_format, "top");

  // A manifest that does not exist is no error once coordinates are given, and its directory still
  // serves as the base.
  auto no_manifest =
      cg_resolve_source_handoff(json(R"({"path": "nowhere/m.json", "coordinates": "a.gro"})"));
  EXPECT_EQ(no_manifest->coordinates, "nowhere/a.gro");
  auto plain = cg_resolve_source_handoff(json(R"({"coordinates": "rel/a.gro"})"));
  EXPECT_EQ(plain->coordinates, "rel/a.gro");
  EXPECT_EQ(plain->topology, std::nullopt);

  write(run / "bad.json", "{not json");
  // A manifest that cannot be parsed and a block naming no source end in the same message, so
  // callers cannot tell them apart from the text.
  for (std::string block :
       {R"({"path": ")" + (run / "bad.json").string() + R"("})", std::string(R"({"kind": "x"})")}) {
    auto bad = cg_resolve_source_handoff(json(block));
    ASSERT_FALSE(bad) << block;
    EXPECT_EQ(bad.error(), "source coordinates are required for source-driven CG execution");
  }
}
}  // namespace source_handoff_test
