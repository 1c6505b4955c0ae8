#include "kelm/common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kelm::common;

TEST(JsonNumbers, ShortestFormsKeepFloatsFloats) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{1.0, "1.0"}, {1e20, "1e20"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1.5e-7, "1.5e-07"}};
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
