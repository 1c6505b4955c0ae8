// Word sets of the suggestions, parameter checks on a synthetic entry and
// CSV companion parsing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>

#include "contract/agent_ops.hpp"
#include "contract/catalog.hpp"

namespace agent_ops_test {

using namespace sylo::contract;
using kelm::common::JsonArray;
using kelm::common::JsonObject;

TEST(SuggestWordSet, SplitsAndAddsSingulars) {
  const std::set<std::string> binding{"binding", "ligand", "pose", "poses", "receptor"};
  EXPECT_EQ(suggest_word_set("binding poses, ligand-receptor!"), binding);
  EXPECT_EQ(suggest_word_set("properties"), (std::set<std::string>{"properties", "property"}));
  EXPECT_EQ(suggest_word_set("analysis"), (std::set<std::string>{"analysi", "analysis"}));
  EXPECT_EQ(suggest_word_set("gas"), (std::set<std::string>{"gas"}));
  EXPECT_EQ(suggest_word_set("a_b\xC3\xA9x9"), (std::set<std::string>{"a_b", "x9"}));
}

namespace {

std::vector<std::string> messages(const JsonValue& element, const CatalogEntry& entry,
                                  bool strict = false) {
  std::vector<JsonValue> errors;
  contract_check_analysis_params(element, entry, "/analyses/0", strict,
                                 {"out", "device", "chunk_frames"}, errors);
  std::vector<std::string> out;
  for (const auto& e : errors)
    out.push_back(std::get<std::string>(e.find("path")->storage()) + " " +
                  std::get<std::string>(e.find("message")->storage()));
  return out;
}

}  // namespace

TEST(ParamChecks, BoundsChoicesAndKinds) {
  CatalogEntry entry;
  entry.name = "demo";
  CatalogFieldSpec odd{.type = "float", .semantic_type = "float"};
  odd.minimum = 2.0;
  odd.maximum = 1.0;
  CatalogFieldSpec quoted{.type = "string", .semantic_type = "string"};
  quoted.choices = std::vector<std::string>{"a\"b", "t\tn\n\\"};
  CatalogFieldSpec none{.type = "string", .semantic_type = "string"};
  none.choices = std::vector<std::string>{};
  CatalogFieldSpec big{.type = "integer", .semantic_type = "integer"};
  big.maximum = 10.0;
  entry.fields = {{"big", big}, {"none", none}, {"odd", odd}, {"quoted", quoted}};
  JsonValue element(JsonObject{{"quoted", JsonValue("x")},
                               {"odd", JsonValue(1.5)},
                               {"none", JsonValue("x")},
                               {"big", JsonValue(std::int64_t{INT64_MIN})},
                               {"name", JsonValue("demo")},
                               {"zz", JsonValue(1)}});
  EXPECT_EQ(
      messages(element, entry),
      (std::vector<std::string>{
          "/analyses/0/none Invalid choice: \"x\". Must be one of []",
          "/analyses/0/odd Value 1.5 below minimum 2",
          "/analyses/0/odd Value 1.5 above maximum 1",
          "/analyses/0/quoted Invalid choice: \"x\". Must be one of [\"a\\\"b\", \"t\\tn\\n\\\\\"]",
      }));
  JsonValue huge(JsonObject{{"big", JsonValue(std::uint64_t{18446744073709551615ull})}});
  EXPECT_EQ(
      messages(huge, entry),
      (std::vector<std::string>{"/analyses/0/big Value 18446744073709551616 above maximum 10"}));
  EXPECT_EQ(messages(JsonValue(JsonObject{{"zz", JsonValue(1)}}), entry, true),
            (std::vector<std::string>{"/analyses/0/zz Unknown field for demo: zz"}));
}

TEST(ParamChecks, EdgesOfTheClassTypes) {
  CatalogEntry entry;
  entry.name = "demo";
  CatalogFieldSpec seed{.type = "integer", .semantic_type = "integer"};
  seed.exclusive_maximum = 9223372036854775808.0;
  CatalogFieldSpec r32{.type = "float", .semantic_type = "float"};
  r32.exclusive_minimum = 0.0;
  r32.class_float = "float32";
  r32.class_scale = 10.0;
  CatalogFieldSpec r64 = r32;
  r64.class_float = "float64";
  CatalogFieldSpec pair{.type = "array", .semantic_type = "vector"};
  pair.increasing = true;
  CatalogFieldSpec ints{.type = "array", .semantic_type = "vector"};
  ints.item_type = "integer";
  CatalogFieldSpec axis{.type = "string", .semantic_type = "string"};
  axis.choices = std::vector<std::string>{"x", "y", "z"};
  axis.choices_folded = true;
  entry.fields = {{"axis", axis}, {"ints", ints}, {"pair", pair},
                  {"r32", r32},   {"r64", r64},   {"seed", seed}};
  auto one = [&](std::string_view name, JsonValue v) {
    return messages(JsonValue(JsonObject{{std::string(name), std::move(v)}}), entry);
  };
  using V = std::vector<std::string>;
  // Compared exactly: 2^63 - 1 is below 2^63 though it is 2^63 as a double.
  EXPECT_EQ(one("seed", JsonValue(std::uint64_t{9223372036854775807ull})), V{});
  EXPECT_EQ(one("seed", JsonValue(std::uint64_t{9223372036854775808ull})),
            V{"/analyses/0/seed Value 9223372036854775808 must be below 9223372036854775808"});
  EXPECT_EQ(one("seed", JsonValue(std::int64_t{INT64_MIN})), V{});
  // As the class's cast rounds: 3.4028235e37 × 10 is FLT_MAX, 3.4028236e37
  // × 10 (halfway to 2^128 and on) is infinite.
  EXPECT_EQ(one("r32", JsonValue(3.4028234663852886e37)), V{});
  EXPECT_EQ(one("r32", JsonValue(3.4028235e37)), V{});
  EXPECT_EQ(static_cast<float>(3.4028235e37 * 10.0), std::numeric_limits<float>::max());
  EXPECT_EQ(one("r32", JsonValue(1e-46)), V{});  // 1e-45 is the least 32-bit float above 0
  EXPECT_EQ(one("r64", JsonValue(3.5e37)), V{});
  EXPECT_EQ(one("r64", JsonValue(1e-300)), V{});
  for (auto [name, v, why] : {std::tuple{"r32", 3.5e37, "overflows a 32-bit float"},
                              {"r32", 3.4028236e37, "overflows a 32-bit float"},
                              {"r32", 1e-300, "rounds to 0 in a 32-bit float"},
                              {"r64", 1e308, "overflows a 64-bit float"}}) {
    const V got = one(name, JsonValue(v));
    ASSERT_EQ(got.size(), 1u) << v;
    EXPECT_TRUE(got[0].ends_with(std::string(why) + " once multiplied by 10")) << got[0];
  }
  EXPECT_EQ(one("pair", JsonValue(JsonArray{JsonValue(-20.0), JsonValue(20.0)})), V{});
  EXPECT_EQ(one("pair", JsonValue(JsonArray{JsonValue(20.0), JsonValue(-20.0)})),
            V{"/analyses/0/pair Expected increasing values, got 20 then -20"});
  EXPECT_EQ(one("pair", JsonValue(JsonArray{JsonValue(1.0), JsonValue(1.0)})),
            V{"/analyses/0/pair Expected increasing values, got 1 then 1"});
  EXPECT_EQ(one("ints", JsonValue(JsonArray{JsonValue(1), JsonValue(2.0)})),
            V{"/analyses/0/ints/1 Expected integer, got float"});
  for (const char* text : {"z", "Z", " z", "z\t"}) EXPECT_EQ(one("axis", JsonValue(text)), V{}) << text;
  EXPECT_EQ(one("axis", JsonValue("xy")).size(), 1u);
}

TEST(Companions, ColumnParsingRules) {
  const auto path = std::filesystem::temp_directory_path() / "sylo_agent_ops_companion.csv";
  {
    std::ofstream f(path);
    f << "a,b\r\n1,2\n+3,inf\n , x\n4\n-5e1,.5\n6,NaN\n\n7,1e400";
  }
  JsonValue artifact(JsonObject{
      {"companions",
       JsonValue(JsonArray{JsonValue(JsonObject{
           {"format", JsonValue("csv")},
           {"path", JsonValue(path.string())},
           {"columns", JsonValue(JsonArray{JsonValue(1), JsonValue("a"), JsonValue("b")})}})})}});
  auto b = contract_artifact_companions(artifact, "b");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->empty());  // the column index counts every element: "b" is column 2, never filled
  auto a = contract_artifact_companions(artifact, "a");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 5u);
  EXPECT_EQ((*a)[0], 2.0);
  EXPECT_TRUE(std::isinf((*a)[1]));
  EXPECT_EQ((*a)[2], 0.5);
  EXPECT_TRUE(std::isnan((*a)[3]));
  EXPECT_TRUE(std::isinf((*a)[4]));
  EXPECT_FALSE(contract_artifact_companions(artifact, "c"));
  std::filesystem::remove(path);
}

namespace {

// A two-entry catalog; counts how often it is asked.
struct FakeCatalog {
  int lookups = 0;
  std::optional<CatalogEntry> operator()(std::string_view name) {
    ++lookups;
    CatalogEntry e;
    e.name = std::string(name);
    if (name == "rdf")
      e.required_fields = {"selection", "selection_b", "selection"};
    else if (name != "bare")
      return std::nullopt;
    return e;
  }
};

std::vector<SuggestionCandidate> ranked() {
  return {{"rdf", 12.5, "phrase match: radial distribution"},
          {"unknown", 9.0, "name match: unknown"},
          {"bare", std::nan(""), "tag match: x"},
          {"rdf", INFINITY, "again"}};
}

}  // namespace

TEST(SuggestionEntries, MissingFieldsScoresAndLimits) {
  FakeCatalog catalog;
  CatalogLookup lookup = std::ref(catalog);
  auto all = suggestion_entries_build(ranked(), 10, {}, lookup);
  EXPECT_EQ(catalog.lookups, 4);
  ASSERT_EQ(all.size(), 3u);  // the unknown candidate is dropped
  const JsonValue first(
      JsonObject{{"missing_fields", JsonValue(JsonArray{"selection", "selection_b", "selection"})},
                 {"name", "rdf"},
                 {"reason", "phrase match: radial distribution"},
                 {"score", 12.5}});
  EXPECT_EQ(all[0], first);
  const JsonValue bare(JsonObject{{"missing_fields", JsonValue(JsonArray{})},
                                  {"name", "bare"},
                                  {"reason", "tag match: x"},
                                  {"score", nullptr}});
  EXPECT_EQ(all[1], bare);
  EXPECT_TRUE(all[2].find("score")->is_null());

  // Exact membership: "Selection" is not "selection".
  auto some = suggestion_entries_build(ranked(), 1, {"selection", "Selection_b"}, lookup);
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(*some[0].find("missing_fields"), JsonValue(JsonArray{"selection_b"}));

  // The unknown candidate counts toward top_n.
  EXPECT_EQ(suggestion_entries_build(ranked(), 2, {}, lookup).size(), 1u);
  catalog.lookups = 0;
  EXPECT_TRUE(suggestion_entries_build(ranked(), 0, {}, lookup).empty());
  EXPECT_EQ(catalog.lookups, 0);
}
}  // namespace agent_ops_test
