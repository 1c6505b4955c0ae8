/*
 * Pins down text splitting, number parsing, decimal output, element guessing, line reading, atomic
 * file writes and error conversion with fixed inputs and expected results. Refusals are checked as
 * closely as successes: a parser that rejects its input answers with an empty optional or an error
 * result, not with a default value. The tests share no state, and the one that writes files works
 * in its own scratch folder. ASSERT guards results that later lines depend on, since it ends the
 * test, while EXPECT lets the remaining checks run. Decimal output is also compared with fmt, and
 * element guesses for a whole list with guesses made atom by atom.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "helpers.hpp"
#include "kelm/structure/text.hpp"

namespace text_test {

namespace ks = kelm::structure;
using ks::testing::ScratchDir;

// The literals are cut after some escapes because a hex escape swallows every hex digit that
// follows: "\xA0c" would be read as one escape, not as a byte and the letter c.
TEST(Text, UnicodeWhitespaceTokens) {
  // Tab, no-break space, em space, ideographic space and CR all separate.
  std::string line =
      "  a\tb\xC2\xA0"
      "c\xE2\x80\x83"
      "d\xE3\x80\x80"
      "e\r ";
  // The trailing CR and space must not add an empty sixth token.
  auto toks = ks::collect_whitespace_tokens(line);
  ASSERT_EQ(toks.size(), 5u);
  EXPECT_EQ(toks[0], "a");
  EXPECT_EQ(toks[4], "e");
  // U+2028, the line separator, counts as whitespace too, so a line of nothing but separators
  // gives no tokens at all.
  EXPECT_TRUE(ks::collect_whitespace_tokens(" \t\xE2\x80\xA8 ").empty());
  // Trimming takes whole multi-byte spaces off both ends and leaves the inner space alone.
  EXPECT_EQ(ks::ws_trim("\xC2\xA0 x y\xE3\x80\x80"), "x y");
  // A non-space multi-byte character stays inside its token.
  EXPECT_EQ(ks::collect_whitespace_tokens("\xC3\xA9t\xC3\xA9 x")[0], "\xC3\xA9t\xC3\xA9");

  // Only two tokens are asked for by the template argument, yet count and last still cover the
  // whole line: the third word raises count to 3 and becomes last.
  ks::Tokens<2> t("one two three");
  EXPECT_EQ(t.count, 3u);
  EXPECT_EQ(t[1], "two");
  EXPECT_EQ(t.last, "three");
}

TEST(Text, Numbers) {
  // One leading plus is accepted, but a sign without digits, a minus or trailing text refuses the
  // whole input. The last number is 2^64, one more than 64 unsigned bits hold, and must be refused
  // rather than wrap to 0.
  EXPECT_EQ(ks::parse_count("+4"), 4u);
  EXPECT_FALSE(ks::parse_count("-4"));
  EXPECT_FALSE(ks::parse_count("+"));
  EXPECT_FALSE(ks::parse_count("4 atoms"));
  EXPECT_FALSE(ks::parse_count("18446744073709551616"));
  // The 32-bit range is not symmetric: -2147483648 fits while 2147483648 is one too many.
  // Accepting a plus must not open the way for a second sign behind it.
  EXPECT_EQ(ks::parse_i32("-2147483648"), INT32_MIN);
  EXPECT_FALSE(ks::parse_i32("2147483648"));
  EXPECT_FALSE(ks::parse_i32("+-1"));
  // 1FF is 256 + 240 + 15 = 511. Only upper-case digits are taken.
  EXPECT_EQ(ks::parse_hex_i32("1FF"), 511);
  EXPECT_FALSE(ks::parse_hex_i32("ff"));
  EXPECT_EQ(ks::parse_f32("+1.5e2"), 150.0f);
  EXPECT_EQ(ks::parse_f32(".5"), 0.5f);
  EXPECT_TRUE(std::isinf(*ks::parse_f32("-Infinity")));
  EXPECT_TRUE(std::isnan(*ks::parse_f32("nan")));
  // Near misses that must not be read up to the bad character: a D exponent, an exponent without
  // digits, a second number, and the nan(...) form that strtof would take.
  for (const char* bad : {"", "1.0D0", "1e", "abc", "1.0 2", "nan(1)"})
    EXPECT_FALSE(ks::parse_f32(bad)) << bad;
}

TEST(Text, FixedColumnsAndCharacters) {
  // Columns are byte offsets from 0. A field starting beyond the end of the line is Absent, while
  // one starting exactly at the end, as with "abc" from 3, has empty text.
  EXPECT_EQ(ks::fixed_column_field("ab", 3, 6).state, ks::FieldState::Absent);
  // The range may run past the line: bytes 3 onwards are "  12 ", which trims to "12".
  auto f = ks::fixed_column_field("abc  12 ", 3, 20);
  ASSERT_TRUE(f.present());
  EXPECT_EQ(f.text, "12");
  EXPECT_EQ(ks::fixed_column_field("abc", 3, 6).text, "");
  // A boundary inside "é" gives no usable field.
  EXPECT_EQ(ks::fixed_column_field("a\xC3\xA9xyz", 2, 4).state, ks::FieldState::Split);
  // Counts characters from 0, not bytes: the two-byte é is character 0, so A is character 1
  // although it sits at byte 2.
  EXPECT_EQ(ks::nth_char_of_line("\xC3\xA9"
                                 "AB",
                                 1),
            U'A');
  EXPECT_FALSE(ks::nth_char_of_line("AB", 2));
  // Eight bytes would end in the middle of é, so the cut moves back to the seven whole letters.
  EXPECT_EQ(ks::first_bytes_whole("abcdefg\xC3\xA9", 8), "abcdefg");
}

// Exact ties go to the even digit: 0.125 becomes 0.12 and 0.375 becomes 0.38. A negative value
// that rounds to zero keeps its sign.
TEST(Text, FixedDecimals) {
  struct Case {
    float v;
    int dec;
    const char* text;
  } cases[] = {{12.5f * 0.1f, 6, "1.250000"}, {0.125f, 2, "0.12"}, {0.375f, 2, "0.38"},
               {-0.0001f, 3, "-0.000"},       {NAN, 3, "NaN"},     {-INFINITY, 2, "-inf"}};
  for (const auto& c : cases) EXPECT_EQ(ks::fixed_text(c.v, c.dec), c.text);
  std::string out;
  // Width 8 pads on the left: the five characters of 1.000 get three spaces in front.
  ks::put_fixed(out, 1.0f, 3, 8);
  EXPECT_EQ(out, "   1.000");
  // Never switches to an exponent. The float nearest to 1e20 is really 100000002004087734272, but
  // the shortest digits that identify it are a single 1, filled up with zeros.
  EXPECT_EQ(ks::shortest_decimal(10000.0f), "10000");
  EXPECT_EQ(ks::shortest_decimal(1e20f), "100000000000000000000");
  EXPECT_EQ(ks::shortest_decimal(-1.5e-7f), "-0.00000015");
}

// Against fmt's fixed formatting over seeded values, exact ties at every
// scale and numbers too wide for the stack buffer.
TEST(Text, FixedDecimalsMatchFmt) {
  // Extremes first: the largest float, with 39 digits before the point, and the smallest negative
  // one, which prints as a signed zero at few decimals.
  std::vector<float> values{3.4028235e38f, -1e-45f, 1e30f, 0.5f, 2.5f, -2.5f};
  // The fixed seed makes each run test the same values, so a failure can be repeated.
  std::uint64_t state = 42;
  for (int i = 0; i < 100000; ++i) {
    // Unsigned arithmetic wraps modulo 2^64 by definition, which this generator relies on. Its
    // high half is used because the low bits of such a sequence repeat after short periods.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const auto bits = static_cast<std::uint32_t>(state >> 32);
    float v;
    // Copying raw bits reaches every exponent, subnormals included. Infinities and NaN are dropped
    // below, since fmt writes nan where fixed_text writes NaN.
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) values.push_back(v);
    // Random bits seldom give everyday magnitudes, so each draw also adds a value between about
    // -20619 and 20619.
    values.push_back(static_cast<float>(static_cast<std::int32_t>(bits) % 2000000) / 97.0f);
  }
  // m / 2^k is exact in a float, as |m| stays far below 2^24. Odd m with k one above the number of
  // decimals gives a tie: 1/16 = 0.0625 lies halfway between 0.062 and 0.063 at three decimals.
  for (int k = 1; k <= 20; ++k)
    for (int m = -3000; m <= 3000; ++m) values.push_back(std::ldexp(static_cast<float>(m), -k));
  // ASSERT stops at the first mismatch instead of reporting hundreds of thousands.
  for (int dec : {0, 1, 3, 6, 7, 8, 120})
    for (float v : values)
      ASSERT_EQ(ks::fixed_text(v, dec), fmt::format("{:.{}f}", v, dec)) << v << " " << dec;
}

// Each row gives the atom name, the residue name, whether the atom is alone in its residue, and
// the expected element. An empty element is an answer in itself, for sites such as MW that are no
// atom, and differs from "X" for a name that fits no element.
TEST(Text, ElementsFromAtomNames) {
  struct Case {
    const char* name;
    const char* resname;
    bool alone;
    const char* element;
  } cases[] = {
      {"CA", "ALA", false, "C"}, {"CA", "ALA", true, "C"},  // C-alpha trace
      {"CD", "LYS", false, "C"}, {"HG", "SER", false, "H"}, {"NE", "ARG", false, "N"},
      {"FE", "HEM", false, "Fe"}, {"NA", "HEM", false, "N"}, {"NB", "HEM", false, "N"},
      {"CL1", "LIG", false, "Cl"}, {"BR1", "LIG", false, "Br"}, {"ZN", "ZN", false, "Zn"},
      {"NA", "NA", true, "Na"}, {"CA", "CA", true, "Ca"}, {"K", "K", true, "K"},
      {"MG", "MG", true, "Mg"}, {"CL", "CL", true, "Cl"}, {"cl", "ion", true, "Cl"},
      {"SOD", "SOD", true, "Na"}, {"POT", "POT", true, "K"}, {"CLA", "CLA", true, "Cl"},
      {"CAL", "CAL", true, "Ca"}, {"ZN2", "ZN2", true, "Zn"}, {"NA", "NA", false, "Na"},
      {"OW", "SOL", false, "O"}, {"OW", "SOL", true, "O"}, {"MW", "SOL", false, ""},
      {"EP1", "LIG", false, ""}, {"LP", "CLA", false, ""}, {"X1", "LIG", false, "X"},
      {"OM", "TIP4", false, ""}, {"OM", "sol", false, ""}, {"OM", "LIG", false, "O"},
      {"1HB", "ALA", false, "H"}, {"MN", "ALA", false, "Mn"}, {"NI", "XX", false, "Ni"},
      // C-alpha traces of protonation states, modified residues and nucleotides
      {"CA", "HISE", true, "C"}, {"CA", "LYSH", true, "C"}, {"CA", "SEP", true, "C"},
      {"CA", "TPO", true, "C"}, {"CA", "NLE", true, "C"}, {"CA", "ADE", true, "C"},
      {"CA", "DT3", true, "C"}, {"CA", "RU5", true, "C"},
      {"D", "DOD", true, "D"},  // deuterium
      // two-letter elements no organic name starts with, outside the tables
      {"SE", "MSE", false, "Se"}, {"SI1", "LIG", false, "Si"}, {"AS1", "LIG", false, "As"},
      {"AL1", "LIG", false, "Al"}, {"AU", "LIG", false, "Au"}, {"Argon", "AR", false, "Ar"},
      {"PB", "ATP", false, "P"}, {"CD", "LIG", false, "C"}, {"HG", "LIG", false, "H"},
      // chemical-component names keep their first letter; unknown names no element
      {"CAA", "LIG", false, "C"}, {"NAB", "LIG", false, "N"}, {"OAC", "LIG", false, "O"},
      {"C1A", "LIG", false, "C"}, {"F1", "LIG", false, "F"}, {"foo", "LIG", false, "X"},
      {"FAA", "LIG", false, "F"}, {"FOO", "LIG", false, "X"}, {"Q2", "LIG", false, "X"}, {"AT", "LIG", false, "X"},
  };
  // The guess is an optional, and an empty one equals no text, so a row also fails when no guess
  // comes back.
  for (const auto& c : cases)
    EXPECT_EQ(ks::guess_element_from_atom_name(c.name, c.resname, c.alone), c.element)
        << c.name << " in " << c.resname;
  // A name without letters gives no guess, even for a lone atom.
  EXPECT_FALSE(ks::guess_element_from_atom_name("12", "X", true));

  // Placed by the PDB's columns: two letters from column 13, one from 14;
  // prefixes, ion names, ions named like their residue and an amino acid's
  // C-alpha keep theirs.
  using P = ks::NamePlacement;
  // The same name and residue can change element with placement alone: NA in HEM as a lone atom is
  // N from column 14 but Na when the placement is unknown.
  const std::tuple<const char*, const char*, bool, P, const char*> placed[] = {
      {"CA", "ADE", false, P::Column13, "Ca"}, {"CA", "ALA", true, P::Column13, "C"},
      {"CA", "CA", true, P::Column13, "Ca"},   {"CD", "PRO", false, P::Column13, "Cd"},
      {"CA", "ALA", false, P::Column14, "C"},  {"NA", "HEM", true, P::Column14, "N"},
      {"NA", "HEM", true, P::Unknown, "Na"},   {"NA", "NA", true, P::Column14, "Na"},
      {"FE", "HEM", false, P::Column14, "Fe"}, {"CL1", "LIG", false, P::Column14, "Cl"},
      {"SOD", "SOD", true, P::Column13, "Na"}, {"POT", "POT", true, P::Column13, "K"},
      {"OW", "HOH", false, P::Column13, "O"},  {"MW", "HOH", false, P::Column14, ""},
      {"OM", "TIP4", false, P::Column14, ""},
      {"SE", "MSE", false, P::Column13, "Se"}, {"SD", "MET", false, P::Column14, "S"},
      {"C1", "LIG", false, P::Column13, "C"},  {"foo", "LIG", false, P::Column14, "X"},
      {"SE", "MSE", false, P::Column14, "Se"},
  };
  for (const auto& [name, resname, alone, where, element] : placed)
    EXPECT_EQ(ks::guess_element_from_atom_name(name, resname, alone, where), element)
        << name << " in " << resname << " placed " << static_cast<int>(where);

  // Residue 1 has two atoms, so its CA is not alone, while the CA of residue 2 is. The name "1"
  // gives no guess and takes the fallback passed as the last argument.
  std::vector<ks::StructureAtom> atoms(4);
  atoms[0].name = "CA", atoms[0].resname = "ALA", atoms[0].resid = 1;
  atoms[1].name = "CB", atoms[1].resname = "ALA", atoms[1].resid = 1;
  atoms[2].name = "CA", atoms[2].resname = "CA", atoms[2].resid = 2;
  atoms[3].name = "1", atoms[3].resname = "X", atoms[3].resid = 3;
  // A flag is the placement's number plus one, as the cast near the end of this test undoes, so 1
  // means placement 0.
  std::vector<std::uint8_t> all(4, 1);
  ks::assign_elements_from_names(atoms, all, "X");
  EXPECT_EQ(atoms[0].element, "C");
  EXPECT_EQ(atoms[2].element, "Ca");
  EXPECT_EQ(atoms[3].element, "X");

  // Guesses kept across molecules never stand for another name's: every
  // atom of many names, residues, placements and lone atoms, in an order
  // that makes them share slots, gets its own guess.
  const char* names[] = {"OW", "HW1", "HW2", "MW", "CA", "NA", "CL", "FE", "C1", "1", "ca", "Na"};
  const char* resnames[] = {"SOL", "ALA", "NA", "CL", "HEM", "LIG", "CA"};
  std::vector<ks::StructureAtom> many;
  std::vector<std::uint8_t> flags;
  for (int round = 0; round < 3; ++round)
    for (std::size_t r = 0; r < std::size(resnames); ++r)
      for (std::size_t k = 0; k < std::size(names); ++k) {
        auto& a = many.emplace_back();
        // 5 and 12 share no factor, so one pass over k visits each of the 12 names once, in the
        // order 0, 5, 10, 3 and so on; round shifts the start.
        a.name = names[(k * 5 + round) % std::size(names)];
        a.resname = resnames[r];
        // Runs of one to three atoms a residue: lone atoms and not.
        a.resid = static_cast<std::int32_t>(many.size() / (1 + (k + r) % 3));
        // Cycles through 1, 2 and 3, so all three placements meet different names.
        flags.push_back(static_cast<std::uint8_t>(1 + (k + round) % 3));
      }
  // Works on a copy, so that the atom-by-atom guesses below read the untouched input.
  auto guessed = many;
  ks::assign_elements_from_names(guessed, flags, "X");
  for (std::size_t i = 0; i < many.size(); ++i) {
    // The reference answer: each atom guessed by itself, with its loneness worked out from the
    // list and its placement from the flag.
    auto one = ks::guess_element_from_atom_name(many[i].name, many[i].resname,
                                                ks::alone_in_residue(many, i),
                                                static_cast<ks::NamePlacement>(flags[i] - 1));
    EXPECT_EQ(guessed[i].element, one.value_or("X")) << i << ": " << many[i].name << " in "
                                                     << many[i].resname;
  }
}

TEST(Text, ElementsFromTypeColumns) {
  // An empty optional leaves the element to the atom name, while empty text says there is none:
  // "X" gives the latter outside PDBQT and the former within it. Case matters in PDBQT types: NA
  // is nitrogen, Na is sodium.
  const std::tuple<const char*, bool, std::optional<std::string>> cases[] = {
      {"A", true, "C"},     {"OA", true, "O"},   {"NA", true, "N"},   {"NS", true, "N"},
      {"Na", true, "Na"},   {"SA", true, "S"},   {"HD", true, "H"},   {"HS", true, "H"},
      {"CG3", true, "C"},   {"Cl", true, "Cl"},  {"Br", true, "Br"},  {"Zn", true, "Zn"},
      {"Fe", true, "Fe"},   {"C", true, "C"},    {"W", true, {}},     {"G0", true, {}},
      {"CL", true, {}},     {"C.ar", false, "C"}, {"N.3", false, "N"}, {"Cl", false, "Cl"},
      {"Na", false, "Na"},  {"O.co2", false, "O"}, {"Co.oh", false, "Co"}, {"Cr.th", false, "Cr"},
      {"Zn", false, "Zn"},  {"H.spc", false, "H"},
      // Only SYBYL types: GAFF's lower case, GLYCAM's Ho and Os, CHARMM's
      // DRUD and symbols outside SYBYL's list leave it to the name.
      {"ca", false, {}},    {"ha", false, {}},   {"os", false, {}},   {"cl", false, {}},
      {"fe", false, {}},    {"zn", false, {}},   {"Ho", false, {}},   {"Os", false, {}},
      {"Cg", false, {}},    {"DRUD", false, {}}, {"Ni", false, {}},   {"CA", false, {}},
      {"CT", false, {}},    {"HO", false, {}},   {"OW", false, {}},   {"Du", false, {}},
      {"LP", false, {}},    {"", false, {}},     {"opls_135", false, {}}, {"opls_", false, {}},
      {"c_3", false, {}},   {"X", false, ""},    {"X", true, {}},
  };
  for (const auto& [type, pdbqt, element] : cases)
    EXPECT_EQ(ks::element_from_type_column(type, pdbqt), element) << type << " " << pdbqt;
  // Element columns: an element, no element (the empty text), or the name's say.
  const std::pair<const char*, std::optional<std::string>> columns[] = {
      {"FE", "Fe"}, {" C", "C"}, {"Cl", "Cl"}, {"X", ""}, {"x", ""}, {"EP", ""}, {"lp", ""},
      {"Q", {}},    {"1", {}},   {"", {}},
  };
  // Spaces are trimmed and case is normalised, so " C" gives C and FE gives Fe.
  for (const auto& [text, element] : columns)
    EXPECT_EQ(ks::element_of_column(text), element) << text;
}

TEST(Text, LinesAndInvalidUtf8) {
  // Bad bytes are reported only when their line is reached; the two lines before still come out.
  // The first star opens the result, the second the optional line.
  ks::LineCursor cur("a\r\nb\n\xFF\n");
  EXPECT_EQ(**cur.next(), "a");
  EXPECT_EQ(**cur.next(), "b");
  auto bad = cur.next();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "io error: stream did not contain valid UTF-8");
  ks::LineCursor keep("x\r\n", true);
  EXPECT_EQ(**keep.next(), "x\r\n");
  // The end of the text is a success holding no line, not an error.
  EXPECT_FALSE(*keep.next());
  // Overlong encodings and surrogates are not UTF-8.
  EXPECT_EQ(ks::utf8_valid_prefix("ab\xC0\x80"), 2u);
  // These three bytes would encode the surrogate U+D800, so not even the first is valid.
  EXPECT_EQ(ks::utf8_valid_prefix("\xED\xA0\x80"), 0u);
}

TEST(Text, AtomicWrites) {
  ScratchDir dir;
  std::string path = dir.write("out.txt", "old");
  ASSERT_TRUE(ks::write_file_atomic(path, "new"));
  EXPECT_EQ(ks::testing::slurp(path), "new");
  EXPECT_EQ(dir.entries(), 1u);  // no temporary left behind

  // A refused write must leave the old content in place and no temporary file in the folder.
  auto noreplace = ks::write_file_atomic_noreplace(path, "other");
  ASSERT_FALSE(noreplace);
  EXPECT_EQ(noreplace.error().to_string(), "io error: " + path + ": File exists");
  EXPECT_EQ(ks::testing::slurp(path), "new");
  EXPECT_EQ(dir.entries(), 1u);

  // A link at the path is written through, by whole files and streams;
  // an output folder's planted link is replaced instead.
  const std::string link = dir.file("link.txt");
  // The relative target is resolved from the link's own folder, where out.txt lies.
  std::filesystem::create_symlink("out.txt", link);
  ASSERT_TRUE(ks::write_file_atomic(link, "through"));
  // The chain stops at the first failing step, so nothing is written or committed to a stream that
  // did not open.
  auto stream = ks::AtomicFileStream::open(link);
  ASSERT_TRUE(stream && stream->write("streamed") && stream->commit());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ks::testing::slurp(path), "streamed");
  // With Replace the link itself becomes a plain file, and its former target keeps the streamed
  // text.
  ASSERT_TRUE(ks::write_file_atomic(link, "replaced", sylo::core::LinkAtPath::Replace));
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ks::testing::slurp(path), "streamed");
  EXPECT_EQ(ks::testing::slurp(link), "replaced");
  std::filesystem::remove(link);
  ASSERT_TRUE(ks::write_file_atomic(path, "new"));

  // Parent folders are not created on the way; the write fails as an Io error.
  auto missing = ks::write_file_atomic(dir.file("no/such/dir.txt"), "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ks::StructureError::Kind::Io);

  auto read = ks::read_file_bytes(dir.file("absent"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(),
            "io error: " + dir.file("absent") + ": No such file or directory");
}

TEST(Text, ErrorsFromCore) {
  using sylo::core::TrajError;
  // A mismatch gains the prefix for invalid structure data, while parse and io errors keep their
  // kind.
  EXPECT_EQ(
      ks::structure_error_from_core(TrajError::mismatch("bond index outside system atom count"))
          .to_string(),
      "invalid structure data: bond index outside system atom count");
  EXPECT_EQ(ks::structure_error_from_core(TrajError::parse("x")).kind(),
            ks::StructureError::Kind::Parse);
  EXPECT_EQ(ks::structure_error_from_core(TrajError::io("disk")).to_string(), "io error: disk");
}
}  // namespace text_test
