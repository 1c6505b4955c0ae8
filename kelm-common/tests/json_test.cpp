#include "kelm/common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kelm::common;

TEST(JsonNumbers, ShortestFormsKeepFloatsFloats) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{1.0, "1.0"}, {1e20, "1e20"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1.5e-7, "1.5e-7"}, {1e-5, "0.00001"}, {-1.5e-5, "-0.000015"}, {9.5e-6, "9.5e-6"}, {1e-7, "1e-7"},
               {1e16, "1e16"}, {1e15, "1000000000000000.0"}, {-1e-300, "-1e-300"}};
  for (const auto& c : cases) EXPECT_EQ(format_f64_shortest(c.v), c.text) << c.v;
  EXPECT_EQ(format_f32_shortest(0.1f), "0.1");
}

TEST(JsonWriter, CompactSortedAndEscaped) {
  JsonObject o;
  o.emplace_back("b", JsonValue(std::uint64_t{2}));
  o.emplace_back("a", JsonValue(std::int64_t{-5}));
  o.emplace_back("C", JsonValue(JsonArray{JsonValue(std::nan("")), JsonValue(2.0), JsonValue()}));
  o.emplace_back("s", JsonValue("q\"\\\n\x01"));
  JsonValue v(std::move(o));
  EXPECT_EQ(json_write_compact(v), R"({"b":2,"a":-5,"C":[null,2.0,null],"s":"q\"\\\n\u0001"})");
  EXPECT_EQ(json_write_compact(v, {.sort_keys = true}),
            R"({"C":[null,2.0,null],"a":-5,"b":2,"s":"q\"\\\n\u0001"})");
  EXPECT_EQ(json_write_compact(JsonValue(JsonObject{})), "{}");
  EXPECT_EQ(json_write_compact(JsonValue(JsonArray{})), "[]");
}

TEST(JsonWriter, PrettyTwoSpaceLayout) {
  JsonObject inner;
  inner.emplace_back("z", JsonValue(JsonArray{JsonValue(1), JsonValue(JsonObject{}), JsonValue(JsonArray{})}));
  inner.emplace_back("a", JsonValue("\xC3\xA9\t"));
  JsonObject o;
  o.emplace_back("k", JsonValue(std::move(inner)));
  o.emplace_back("f", JsonValue(1.0));
  EXPECT_EQ(json_write_pretty(JsonValue(std::move(o))),
            "{\n  \"k\": {\n    \"z\": [\n      1,\n      {},\n      []\n    ],\n"
            "    \"a\": \"\xC3\xA9\\t\"\n  },\n  \"f\": 1.0\n}");
  EXPECT_EQ(json_write_pretty(JsonValue(JsonObject{})), "{}");
}
