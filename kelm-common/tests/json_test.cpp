/*
 * Checks number formatting and the plain JSON writer by comparing exact text. The number tests run
 * tables of values through the formatters, and the writer tests build small values by hand and
 * print them compact, key-sorted or indented.
 */
#include "kelm/common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace json_test {

using namespace kelm::common;

// Plain notation covers 1e-5 up to but not including 1e16, so 9.5e-6 and 1e16 take an exponent,
// written without a plus sign. Whole numbers keep ".0" so that they read back as floats.
TEST(JsonNumbers, ShortestFormsKeepFloatsFloats) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{1.0, "1.0"},
               {1e20, "1e20"},
               {0.1, "0.1"},
               {-2.5, "-2.5"},
               {1.5e-7, "1.5e-7"},
               {1e-5, "0.00001"},
               {-1.5e-5, "-0.000015"},
               {9.5e-6, "9.5e-6"},
               {1e-7, "1e-7"},
               {1e16, "1e16"},
               {1e15, "1000000000000000.0"},
               {-1e-300, "-1e-300"}};
  for (const auto& c : cases) EXPECT_EQ(format_f64_shortest(c.v), c.text) << c.v;
  EXPECT_EQ(format_f32_shortest(0.1f), "0.1");
}

// The band differs from the one above: 1e-6 and 1e12 are still plain, 1e13 is not, and positive
// exponents carry a plus sign. 123456789 is not exact in a float; its shortest digits are
// 12345679, padded with a zero to 123456790.0.
TEST(JsonNumbers, BandedF32Forms) {
  struct Case {
    float v;
    const char* text;
  } cases[] = {{2.0f, "2.0"},
               {0.1f, "0.1"},
               {1e-7f, "1e-7"},
               {1e13f, "1e+13"},
               {1e12f, "1000000000000.0"},
               {1e-6f, "0.000001"},
               {123456789.0f, "123456790.0"},
               {1.5e20f, "1.5e+20"},
               {-0.05f, "-0.05"},
               {0.0f, "0.0"},
               {3.4028235e38f, "3.4028235e+38"},
               {1.7320508f, "1.7320508"},
               {1234567.0f, "1234567.0"},
               {-2.5e-9f, "-2.5e-9"}};
  for (const auto& c : cases) EXPECT_EQ(format_f32_shortest_banded(c.v), c.text) << c.v;
}

TEST(JsonWriter, CompactSortedAndEscaped) {
  JsonObject o;
  o.emplace_back("b", JsonValue(std::uint64_t{2}));
  o.emplace_back("a", JsonValue(std::int64_t{-5}));
  // JSON has no NaN, so it is written as null.
  o.emplace_back("C", JsonValue(JsonArray{JsonValue(std::nan("")), JsonValue(2.0), JsonValue()}));
  o.emplace_back("s", JsonValue("q\"\\\n\x01"));
  JsonValue v(std::move(o));
  EXPECT_EQ(json_write_compact(v), R"({"b":2,"a":-5,"C":[null,2.0,null],"s":"q\"\\\n\u0001"})");
  // Sorting is by byte value, which puts "C" before "a"; without the option, insertion order is
  // kept.
  EXPECT_EQ(json_write_compact(v, {.sort_keys = true}),
            R"({"C":[null,2.0,null],"a":-5,"b":2,"s":"q\"\\\n\u0001"})");
  EXPECT_EQ(json_write_compact(JsonValue(JsonObject{})), "{}");
  EXPECT_EQ(json_write_compact(JsonValue(JsonArray{})), "[]");
}

TEST(JsonWriter, PrettyTwoSpaceLayout) {
  JsonObject inner;
  inner.emplace_back(
      "z", JsonValue(JsonArray{JsonValue(1), JsonValue(JsonObject{}), JsonValue(JsonArray{})}));
  inner.emplace_back("a", JsonValue("\xC3\xA9\t"));
  JsonObject o;
  o.emplace_back("k", JsonValue(std::move(inner)));
  o.emplace_back("f", JsonValue(1.0));
  // Empty containers stay on one line, é is written as raw UTF-8 while the tab is escaped, and no
  // line feed ends the text.
  EXPECT_EQ(json_write_pretty(JsonValue(std::move(o))),
            "{\n  \"k\": {\n    \"z\": [\n      1,\n      {},\n      []\n    ],\n"
            "    \"a\": \"\xC3\xA9\\t\"\n  },\n  \"f\": 1.0\n}");
  EXPECT_EQ(json_write_pretty(JsonValue(JsonObject{})), "{}");
}
}  // namespace json_test
