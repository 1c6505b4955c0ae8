/*
 * Checks Unicode case mapping, trimming and conversion between UTF-8 and code points, with inputs
 * spelled as raw bytes.
 */
#include <gtest/gtest.h>

#include "kelm/common/unicode_text.hpp"

namespace unicode_text_test {

using namespace kelm::common;

TEST(UnicodeText, UpperFollowsFullCaseMapping) {
  // Some literals are split because a hex escape takes in every hex digit after it: "\x9F"
  // followed directly by e would be one escape.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ala-gly", "ALA-GLY"},
      {"Hid", "HID"},
      {"stra\xC3\x9F"
       "e",
       "STRASSE"},  // ß -> SS
      {"\xC5\xBF"
       "er",
       "SER"},  // long s
      {"\xC4\xB1"
       "le",
       "ILE"},                   // dotless i
      {"\xEF\xAC\x81", "FI"},    // fi ligature
      {"\xC3\xA9", "\xC3\x89"},  // é -> É
      {"x\xFFy", "X\xFFY"},      // invalid byte kept
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(unicode_upper(c.in), c.out) << c.in;
}

TEST(UnicodeText, LowerAndTrim) {
  EXPECT_EQ(unicode_lower("Alpha-HELIX"), "alpha-helix");
  EXPECT_EQ(unicode_lower("\xE2\x84\xAA"), "k");  // Kelvin sign
  EXPECT_EQ(unicode_lower("\xC3\x89"), "\xC3\xA9");
  // Trimming covers the ideographic space U+3000 and the no-break space U+00A0, not just ASCII
  // blanks.
  EXPECT_EQ(unicode_trim(" \t\xE3\x80\x80 ALA \xC2\xA0\n"), "ALA");
  EXPECT_EQ(unicode_trim("\xC2\xA0"), "");
  EXPECT_EQ(unicode_trim("A B"), "A B");
}

TEST(UnicodeText, CharsAndBack) {
  // Eight bytes give four characters. The invalid byte becomes U+FFFD, so it cannot be recovered,
  // whereas unicode_upper keeps it.
  auto chars = unicode_chars("a\xC3\xA9\xF0\x9F\x98\x80\xFF");
  ASSERT_EQ(chars.size(), 4u);
  EXPECT_EQ(chars[1], U'\u00E9');
  EXPECT_EQ(chars[2], U'\U0001F600');
  EXPECT_EQ(chars[3], U'\uFFFD');
  EXPECT_EQ(unicode_char_text(U'\u00E9'), "\xC3\xA9");
  EXPECT_EQ(unicode_char_text(U'\U0001F600'), "\xF0\x9F\x98\x80");
}
}  // namespace unicode_text_test
