/*
 * Checks the text parsing behind PDB and GRO files, from cutting columns out of a line, through
 * reading numbers, up to whole box lines and CONECT records. Columns are half-open byte ranges,
 * and a cut through a multi-byte character is refused. Much of the checking is about how absence
 * is told from error: a missing or unreadable value gives an error where the field is required and
 * an empty value where it is not.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "sylo/core/pdb_gro.hpp"

namespace pdb_gro_test {

using namespace sylo::core;

TEST(FixedColumns, CuttingAndTrimming) {
  const std::string line = "ATOM      1  CA  ALA A   1";  // 26 bytes
  EXPECT_EQ(fixed_column_field(line, 12, 16), "CA");
  EXPECT_EQ(fixed_column_field(line, 22, 30), "1");  // cut at the line end
  // A start equal to the line's length of 26 gives an empty field, while a start one byte further
  // gives no field at all.
  EXPECT_EQ(fixed_column_field(line, 26, 30), "");   // starts exactly at the end
  EXPECT_EQ(fixed_column_field(line, 27, 30), std::nullopt);
  // Trimming covers Unicode spaces too, here a no-break space and an ideographic space.
  EXPECT_EQ(fixed_column_field("a\u00a0 x \u3000", 1, 20), "x");

  EXPECT_EQ(fixed_column_text_strict(line, 17, 20).value(), "ALA");
  EXPECT_EQ(fixed_column_text_strict(line, 26, 30).value(), "");
  EXPECT_EQ(fixed_column_text_strict(line, 27, 30).error().to_string(),
            "parse error: line too short");

  EXPECT_EQ(fixed_column_named_text(line, 21, 22, "chain", true).value(), "A");
  EXPECT_EQ(fixed_column_named_text(line, 30, 38, "x", true).error().to_string(),
            "parse error: missing x field");
  EXPECT_EQ(fixed_column_named_text(line, 30, 38, "x", false).value(), "");

  const std::pair<const char*, std::optional<std::int32_t>> ints[] = {
      {" 12 ", 12}, {"1 2", std::nullopt},        {"    ", std::nullopt}, {"-7", -7},
      {"+7", 7},    {"2147483648", std::nullopt},
  };
  // The range runs past the end of each text and is cut there. Outer blanks are trimmed but an
  // inner one is refused, and 2147483648 is one more than 32 bits can hold.
  for (auto [text, v] : ints) EXPECT_EQ(fixed_column_int(text, 0, 12), v) << text;
}

TEST(FixedColumns, MultiByteCutIsRefusedNotSplit) {
  const std::string line = "ab\u00e9cd";  // é spans bytes 2-3
  EXPECT_EQ(fixed_column_field(line, 3, 5), std::nullopt);
  EXPECT_EQ(fixed_column_field(line, 0, 3), std::nullopt);
  EXPECT_EQ(fixed_column_field(line, 2, 4), "\u00e9");
  EXPECT_FALSE(fixed_column_text_strict(line, 3, 5));
  auto named = fixed_column_named_text(line, 3, 5, "name", true);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().kind(), TrajError::Kind::Parse);
  EXPECT_EQ(nth_char_of_line(line, 2), "\u00e9");
  // This function counts characters, not bytes: byte 3 falls inside é, but character 3 is c.
  EXPECT_EQ(nth_char_of_line(line, 3), "c");
  EXPECT_EQ(nth_char_of_line(line, 5), std::nullopt);
}

TEST(FieldNumbers, RequiredAndOptional) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::pair<const char*, std::optional<float>> numbers[] = {
      {"1.00", 1.0f},        {"-.5", -0.5f},         {"5.", 5.0f},
      {"+1e3", 1000.0f},     {"2E-2", 0.02f},        {"INF", inf},
      {"-Infinity", -inf},   {"1e60", inf},          {"1e-60", 0.0f},
      {".", std::nullopt},   {"e5", std::nullopt},   {"1e", std::nullopt},
      {"1 0", std::nullopt}, {"0x10", std::nullopt}, {"nan(1)", std::nullopt},
      {"", std::nullopt},    {" 1", std::nullopt},   {"1.2.3", std::nullopt},
  };
  // Numbers too large or too small for a float become infinity or zero and are not refused. Blanks
  // are not trimmed at this level, so " 1" fails. An empty text is reported as invalid, and only
  // an absent field as missing.
  for (auto [text, v] : numbers) {
    auto got = parse_f32_text(text);
    EXPECT_EQ(got, v) << text;
    auto req = parse_required_f32_field(std::string_view(text), "x");
    if (v)
      EXPECT_EQ(req.value(), *v) << text;
    else
      EXPECT_EQ(req.error().to_string(), fmt::format("parse error: invalid x '{}'", text));
  }
  // NaN is unequal to itself, so it cannot go in the table above.
  EXPECT_TRUE(std::isnan(parse_f32_text("nan").value()));
  EXPECT_EQ(parse_f32_text("0.1"), 0.1f);
  EXPECT_EQ(parse_required_f32_field(std::nullopt, "y").error().to_string(),
            "parse error: missing y field");

  EXPECT_EQ(parse_optional_f32_field(std::string_view("  ")), std::nullopt);
  EXPECT_EQ(parse_optional_f32_field(std::string_view(" 1.00 ")), 1.0f);
  EXPECT_EQ(parse_optional_f32_field(std::string_view("abc")), std::nullopt);
  EXPECT_EQ(parse_optional_f32_field(std::nullopt), std::nullopt);

  using R = std::optional<std::int32_t>;
  EXPECT_EQ(parse_i32_field(std::string_view("42"), "resid", true).value(), R{42});
  // Success with an empty value: unreadable text in an optional field is dropped without an error.
  EXPECT_EQ(parse_i32_field(std::string_view("4x"), "resid", false).value(), R{});
  EXPECT_EQ(parse_i32_field(std::string_view(""), "resid", false).value(), R{});
  EXPECT_EQ(parse_i32_field(std::nullopt, "resid", false).value(), R{});
  EXPECT_EQ(parse_i32_field(std::string_view("4x"), "resid", true).error().to_string(),
            "parse error: invalid resid '4x'");
  // Unlike the float reader, the integer reader reports an empty text as missing.
  EXPECT_EQ(parse_i32_field(std::string_view(""), "resid", true).error().to_string(),
            "parse error: missing resid field");
  EXPECT_EQ(parse_i32_field(std::nullopt, "resid", true).error().to_string(),
            "parse error: missing resid field");
}

TEST(GroBoxLine, ValuesCountsAndModes) {
  using M = GroBoxMatrix;
  auto diag = parse_gro_box_line("   5.0   5.0   5.0  ", true);
  // The outer result tells an error from success, and the inner one tells a box from no box, so
  // both are tested before the matrix is read.
  ASSERT_TRUE(diag && *diag);
  EXPECT_EQ(**diag, (M{{{5, 0, 0}, {0, 5, 0}, {0, 0, 5}}}));

  auto tri = parse_gro_box_line("1 2 3 4 5 6 7 8 9", false);
  ASSERT_TRUE(tri && *tri);
  // The first three values are the diagonal; the other six fill the rest row by row, so 4 and 5
  // belong to the first row.
  EXPECT_EQ(**tri, (M{{{1, 4, 5}, {6, 2, 7}, {8, 9, 3}}}));

  EXPECT_EQ(parse_gro_box_line("1 2 3 4 5 6", true).error().to_string(),
            "parse error: GRO box line must contain 3 or 9 values");
  EXPECT_EQ(parse_gro_box_line("1 2 3 4 5 6", false).value(), std::nullopt);
  EXPECT_EQ(parse_gro_box_line(" \t ", true).value(), std::nullopt);
  EXPECT_EQ(parse_gro_box_line("", false).value(), std::nullopt);
  for (bool strict : {true, false})
    EXPECT_EQ(parse_gro_box_line("5.0 abc 5.0", strict).error().to_string(),
              "parse error: invalid GRO box value 'abc'");
  // A box that is no cell fails in both modes; zeros are GROMACS's no box.
  for (bool strict : {true, false}) {
    EXPECT_EQ(parse_gro_box_line("-5.0 5.0 5.0", strict).error().to_string(),
              "parse error: GRO box edge lengths -5, 5 and 5 nm make no cell: each must exceed "
              "1e-07 nm");
    // By that order yy is 0 and the sixth value puts 5 in the first place of b, which makes a and
    // b the same vector.
    EXPECT_EQ(parse_gro_box_line("5 0 5 0 0 5 0 0 0", strict).error().to_string(),
              "parse error: GRO box vectors a = (5, 0, 0), b = (5, 0, 0), c = (0, 0, 5) nm are "
              "singular: they span no volume");
    // Zeros give a matrix of zeros, whereas a blank line gives no matrix.
    EXPECT_EQ(**parse_gro_box_line("0 0 0", strict), M{});
  }

  // %10.5f fields that run together split after each fifth decimal, signs kept.
  auto wide = parse_gro_box_line("40000.0000040000.0000040000.00000", true);
  ASSERT_TRUE(wide && *wide);
  EXPECT_EQ(**wide, (M{{{40000, 0, 0}, {0, 40000, 0}, {0, 0, 40000}}}));
  // The sixth value follows the fifth with no space, and its minus sign must stay with it to give
  // -0.5 in the second row.
  auto run = parse_gro_box_line(" 1.00000 2.00000 3.00000 0.00000 0.00000-0.50000 0.00000 0.50000 0.50000", true);
  ASSERT_TRUE(run && *run);
  EXPECT_EQ(**run, (M{{{1, 0, 0}, {-0.5f, 2, 0}, {0.5f, 0.5f, 3}}}));
  EXPECT_EQ(split_gro_box_decimals("1.000002.00000"), (std::vector<float>{1, 2}));
  // In turn: a field with four decimals, a stray letter at the end, two values where 3 or 9 are
  // needed, and no digit before the first point.
  for (auto bad : {"1.0000 2.000003.00000", "1.00000 2.000003.00000x", "1.000002.00000", ".500001.000002.00000"})
    EXPECT_FALSE(parse_gro_box_line(bad, true)) << bad;
}

TEST(ConectRecords, FixedAndWhitespaceModes) {
  const std::unordered_map<std::int32_t, std::size_t> serial{{1, 0}, {2, 1}, {3, 2}, {10, 5}};
  using P = std::vector<std::pair<std::size_t, std::size_t>>;
  const std::vector<std::string> fixed = {
      "CONECT    1    2",
      "CONECT    2    1    3   10",
      "CONECT   99    1",       // first serial unknown: nothing
      "CONECT    3    3   77",  // self and unknown partners: nothing
      "CONECT     ",            // blank first field
      "CONECT   10    1    2    3    1    2",
  };
  // Serials are mapped to atom indices, so serial 10 appears as 5. Each pair is stored once with
  // the lower index first, and the list is sorted, although bond 1-2 is given from both ends and
  // the last record repeats partners.
  EXPECT_EQ(parse_conect_bonds(std::span<const std::string>(fixed), serial, true),
            (P{{0, 1}, {0, 5}, {1, 2}, {1, 5}, {2, 5}}));

  // The sixth field [31, 36) is read.
  const std::vector<std::string_view> sixth = {"CONECT    1   99   99   99   99    3"};
  EXPECT_EQ(parse_conect_bonds(std::span<const std::string_view>(sixth), serial, true),
            (P{{0, 2}}));

  const std::vector<std::string> loose = {"CONECT 1 x 2", "CONECT\t3\u00a01", "CONECT y 1 2"};
  // An unreadable partner is skipped and the rest of its record kept, but an unreadable first
  // serial drops the record. Tabs and no-break spaces separate fields here.
  EXPECT_EQ(parse_conect_bonds(std::span<const std::string>(loose), serial, false),
            (P{{0, 1}, {0, 2}}));
}
}  // namespace pdb_gro_test
