// The polymer parameter bundle reader and its version check.
#include <gtest/gtest.h>

#include "kelm/build/documents.hpp"

namespace param_bundle_test {

using namespace kelm::build;
using kelm::common::json_write_compact;

// Covers the two steps a bundle text goes through: polymer_param_bundle_from_json reads it into a
// struct or returns an error string, then polymer_param_bundle_check_version judges the version.
// The reader takes arbitrary version strings such as "v", so a successful read says nothing about
// support. Accepted input is compared after writing it back as compact JSON, which shows that
// unknown keys and null optional fields are dropped.
TEST(PolymerParamBundle, ReadsObjectAndListForms) {
  const std::pair<const char*, const char*> ok[] = {
      {R"({"version": "kelm-pack.polymer-param.v1", "training_structure": "t.pdb", "notes": {"x": [1]}})",
       R"({"version":"kelm-pack.polymer-param.v1","training_structure":"t.pdb"})"},
      {R"(["v", "t.pdb"])", R"({"version":"v","training_structure":"t.pdb"})"},
      {R"(["v", "t.pdb", "top.prmtop", "q.json"])",
       R"({"version":"v","training_structure":"t.pdb","topology_ref":"top.prmtop","charge_manifest":"q.json"})"},
      {R"({"version": "v", "training_structure": "t", "topology_ref": null})",
       R"({"version":"v","training_structure":"t"})"},
  };
  for (const auto& [text, want] : ok) {
    auto b = polymer_param_bundle_from_json(text);
    ASSERT_TRUE(b) << text << ": " << b.error();
    EXPECT_EQ(json_write_compact(*b), want) << text;
  }
}

TEST(PolymerParamBundle, Refusals) {
  // Columns count from 1 and mark where reading stopped. For a repeated key that is its closing
  // quote: the second "version" spans columns 18 to 26, hence 26. A missing field is noticed at
  // the closing brace, column 27 in the first case.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"training_structure": "t"})", "missing field `version` at line 1 column 27"},
      {R"({"version": null, "training_structure": "t"})",
       "invalid type: null, expected a string at line 1 column 16"},
      {R"(["v"])",
       "invalid length 1, expected an array of 4 values at line 1 column 5"},
      {R"(["v", "t", null, null, 5])", "trailing characters at line 1 column 24"},
      {R"({"version": "v", "version": "w", "training_structure": "t"})",
       "duplicate field `version` at line 1 column 26"},
      {R"({"version": "v", "training_structure": "t"} x)",
       "trailing characters at line 1 column 45"},
      {R"(3)", "invalid type: integer `3`, expected an object at line 1 column 1"},
  };
  for (const auto& [text, want] : bad) {
    auto b = polymer_param_bundle_from_json(text);
    ASSERT_FALSE(b) << text;
    EXPECT_EQ(b.error(), want) << text;
  }
}

TEST(PolymerParamBundle, Versions) {
  for (const char* v : {"kelm-pack.polymer-param.v1", "polymer-param-source.bundle.v1"})
    EXPECT_TRUE(polymer_param_bundle_check_version(*polymer_param_bundle_from_json(
        std::string(R"({"training_structure": "t", "version": ")") + v + "\"}")));
  // "v0" passes the reader and is refused in the second step, which keeps the two kinds of failure
  // apart.
  EXPECT_EQ(
      polymer_param_bundle_check_version(*polymer_param_bundle_from_json(R"(["v0", "t"])")).error(),
      "unsupported polymer param bundle version 'v0'");
}
}  // namespace param_bundle_test
