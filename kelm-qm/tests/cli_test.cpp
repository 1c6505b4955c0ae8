// Rendering, the validation-depth rewrite, the builder manifest as the
// polymer tools read it, and candidate order of the context matcher.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kelm/common/charge_manifest.hpp"
#include "kelm/common/json_read.hpp"
#include "kelm/common/json_record.hpp"
#include "kelm/qm/cli.hpp"
#include "kelm/qm/text.hpp"

namespace cli_test {

using namespace kelm::qm;
using kelm::common::JsonArray;
using kelm::common::JsonObject;

// Pins the layout byte for byte: two-space indent, empty containers on one line and no newline at
// the end, which is why the round-trip test below adds its own.
TEST(QmCliRender, PrettyJsonLayout) {
  JsonValue d(JsonObject{
      {"b", 1}, {"a", JsonValue(JsonArray{true, JsonValue()})}, {"c", JsonValue(JsonObject{})}});
  EXPECT_EQ(*qm_render_document(kelm::common::json_sorted(d), false),
            "{\n  \"a\": [\n    true,\n    null\n  ],\n  \"b\": 1,\n  \"c\": {}\n}");
  EXPECT_EQ(*qm_render_document(JsonValue(JsonObject{}), false), "{}");
  EXPECT_EQ(*qm_render_document(JsonValue(JsonArray{}), false), "[]");
  // Non-ASCII letters and slashes are written unescaped, 1.0 keeps its fraction so that it still
  // reads as a float, and negative zero keeps its sign.
  EXPECT_EQ(*qm_render_document(
                JsonValue(JsonArray{JsonValue("é/"), JsonValue(1.0), JsonValue(-0.0)}), false),
            "[\n  \"é/\",\n  1.0,\n  -0.0\n]");
}

// YAML 1.1 readers take a bare n or yes as a boolean, so both are quoted, as key and as value. The
// exponent form carries a dot, 1.0e-7, because those readers take 1e-7 for a string. Unlike the
// JSON form, the text ends in a newline.
TEST(QmCliRender, YamlBlocks) {
  JsonValue d(JsonObject{
      {"a", JsonValue(JsonArray{JsonValue(JsonObject{{"k", 1e-7}, {"n", JsonValue(JsonArray{})}}),
                                JsonValue(JsonArray{JsonValue("yes"), JsonValue("")})})},
      {"b", JsonValue(JsonObject{{"c", JsonValue("x y")}})}});
  EXPECT_EQ(qm_render_yaml(d),
            "a:\n  - k: 1.0e-7\n    \"n\": []\n  - - \"yes\"\n    - \"\"\nb:\n  c: \"x y\"\n");
  EXPECT_EQ(qm_render_yaml(JsonValue(JsonObject{})), "{}\n");
}

// An absent validation block is created, but one that is null is refused. Other members of the
// block survive, as x does in the second case, and the result comes out with sorted keys.
TEST(QmCliRender, DepthOverride) {
  struct Case {
    const char* text;
    const char* depth;
    const char* expected;  // rewritten text, or the failure message
    bool ok;
  };
  const Case cases[] = {
      {"{}", "deep", R"({"validation":{"depth":"deep"}})", true},
      {R"({"validation":{"depth":"shallow","x":1},"a":2})", "deep",
       R"({"a":2,"validation":{"depth":"deep","x":1}})", true},
      {"[]", "deep", "request must decode to a JSON object", false},
      {R"({"validation": null})", "shallow", "request.validation must decode to a JSON object",
       false},
      {"{} x", "deep", "trailing characters at line 1 column 4", false},
  };
  for (const auto& c : cases) {
    auto r = qm_cli_override_validation_depth(c.text, c.depth);
    // Must stop the test on a mismatch, since the next line reads either the value or the error
    // depending on the expected result.
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? *r : r.error(), c.expected) << c.text;
  }
}

// The charges are exact in binary and sum to 0.5 - 0.25 + 0.125 = 0.375, the net charge expected
// after the file is read back. Atom indices come back zero-based.
TEST(QmCliCharges, BuilderManifestReadsBack) {
  const std::string path = ::testing::TempDir() + "qm_builder_manifest.json";
  JsonValue m =
      qm_make_kelm_build_charge_manifest({0.5, -0.25, 0.125}, "in.json", "resp2", "mid", 3, "t");
  std::ofstream(path) << *qm_render_document(m, false) << "\n";
  auto read = kelm::common::read_charge_manifest_file(path);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->atom_count, std::optional<std::uint64_t>(3));
  ASSERT_TRUE(read->atom_charges);
  ASSERT_EQ(read->atom_charges->size(), 3u);
  EXPECT_EQ((*read->atom_charges)[1].index, 1u);
  EXPECT_FLOAT_EQ((*read->atom_charges)[1].charge_e, -0.25f);
  EXPECT_FLOAT_EQ(*read->net_charge_e, 0.375f);
  std::filesystem::remove(path);
}

// Atoms 5, 7 and 2 are carbons with names close to C1. The exact name must come first and the
// match that differs only in case second.
TEST(QmCliMatch, CandidateOrderPrefersNamesThenIndex) {
  auto atom = [](const char* name, const char* el) {
    kelm::structure::StructureAtom a;
    a.name = name;
    a.element = el;
    return a;
  };
  std::vector<kelm::structure::StructureAtom> training(8, atom("Z", "C"));
  training[7] = atom("c1", "C");
  training[2] = atom("C2", "C");
  training[5] = atom("C1", "C");
  training[4] = atom("OW", "O");
  training[1] = atom("O1", "O");
  auto lists = qm_mol2_atom_candidates({atom("C1", "C"), atom("O", "O"), atom("É", "C")}, training);
  EXPECT_EQ(lists[0].front(), 5u);
  EXPECT_EQ(lists[0][1], 7u);
  // No training atom is named O, so both oxygens follow in index order, and carbons are not
  // offered at all.
  EXPECT_EQ(lists[1], (std::vector<std::size_t>{1, 4}));
  // A name without a match falls back to the atoms of its element, lowest index first.
  EXPECT_EQ(lists[2].front(), 0u);
}
}  // namespace cli_test
