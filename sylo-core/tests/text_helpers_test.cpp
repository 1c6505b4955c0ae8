#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "sylo/core/ascii.hpp"
#include "sylo/core/unicode_text.hpp"
#include "sylo/core/utf8.hpp"

namespace text_helpers_test {

using namespace sylo::core;

TEST(AsciiIequals, OnlyAsciiLettersFold) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Auto", "aUTO", true}, {"", "", true},
      {"cpu", "cpus", false}, {"\xC3\x84", "\xC3\xA4", false},  // Ä / ä: not ASCII, not folded
      {"a[", "A{", false},    {"Z@", "z@", true}};
  for (const auto& c : cases) EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Utf8, DecodeAcceptsOnlyWellFormed) {
  struct Case {
    std::string_view bytes;
    std::size_t len;
    char32_t cp;
  };
  const Case cases[] = {
      {"A", 1, U'A'},
      {"\xC3\xA9", 2, 0xE9},
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xC0\xA0", 0, 0},          // over-long space
      {"\xE0\x80\xA0", 0, 0},      // over-long space
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xE2\x82", 0, 0},          // cut short
      {"\x80", 0, 0},              // stray continuation
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(utf8_decode(c.bytes, 0, cp), c.len) << testing::PrintToString(std::string(c.bytes));
    if (c.len) {
      EXPECT_EQ(cp, c.cp);
    }
  }
  EXPECT_EQ(utf8_valid_prefix("abcdefghij\xC3\xA9k"), 13u);
  EXPECT_EQ(utf8_valid_prefix("abcdefghij\xC3(k"), 10u);
  EXPECT_TRUE(utf8_valid(""));
  const std::pair<unsigned char, std::size_t> leads[] = {{0x41, 1}, {0x80, 1}, {0xC3, 2},
                                                         {0xE2, 3}, {0xF0, 4}, {0xFF, 4}};
  for (auto [lead, len] : leads) EXPECT_EQ(utf8_lead_len(lead), len);
  EXPECT_FALSE(utf8_valid("\xED\xA0\x80"));
}

TEST(Utf8, CappedValueKeepsTwoHundredCharacters) {
  EXPECT_EQ(capped_value(""), "");
  EXPECT_EQ(capped_value(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(capped_value(std::string(201, 'a')),
            std::string(200, 'a') + "\xE2\x80\xA6 (201 bytes)");
  // Characters, not bytes: 300 two-byte letters keep 200 whole ones.
  std::string e;
  for (int i = 0; i < 300; ++i) e += "\xC3\xA9";
  EXPECT_EQ(capped_value(e), e.substr(0, 400) + "\xE2\x80\xA6 (600 bytes)");
  // A stray continuation byte counts as one character; a cut-short
  // sequence at the end is kept as it stands.
  EXPECT_EQ(capped_value("\x80\xC3"), "\x80\xC3");
}

TEST(UnicodeTrim, StrictFormIgnoresOverlongSpace) {
  const std::string_view t = "\xE3\x80\x80 x\xC2\xA0\t";
  EXPECT_EQ(unicode_trim(t), "x");
  EXPECT_EQ(unicode_trim_strict(t), "x");
  // An over-long space is white space only to the lenient form.
  const std::string_view overlong = "\xC0\xA0x";
  EXPECT_EQ(unicode_trim(overlong), "x");
  EXPECT_EQ(unicode_trim_strict(overlong), overlong);
}

}  // namespace text_helpers_test
