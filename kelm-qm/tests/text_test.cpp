/*
 * Pins the small text and list routines: number and row readers, name cleaning, path checks and
 * the matching of atoms by element and name. Nearly all of them are called on literals and
 * compared with exact results, so the cases spell out what is skipped, kept or refused. A single
 * test touches the disk, in a temporary directory that it removes at its end.
 */
#include "kelm/qm/text.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace text_test {

using namespace kelm::qm;
using kelm::structure::StructureAtom;

// An empty value means refused. The Fortran exponent 1D3 and hexadecimal are refused, while a
// number out of range is accepted and becomes infinity or zero.
TEST(QmText, NumberGrammar) {
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"2.0", 2.0},      {"-3e2", -300.0},
      {"+1.5E-1", 0.15}, {".5", 0.5},
      {"5.", 5.0},       {"1D3", {}},
      {"abc", {}},       {"1e", {}},
      {".", {}},         {"0x10", {}},
      {"--1", {}},       {"1e400", INFINITY},
      {"1e-400", 0.0},   {"-Infinity", -INFINITY},
      {"nan(1)", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qm_parse_number(c.text), c.value) << c.text;
  }
  // Kept out of the table because NaN compares unequal to itself.
  auto nan = qm_parse_number("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(QmText, LineReaders) {
  // The last token of a line decides: "1.5 x" gives nothing, though it starts with a number.
  EXPECT_EQ(qm_collect_trailing_numbers("abc 2.0\n1.5 x\n\n-3e2"),
            (std::vector<double>{2.0, -300.0}));
  EXPECT_EQ(qm_collect_nonblank_lines("  6.0.1  \r\n\n  \nlast"),
            (std::vector<std::string_view>{"6.0.1", "last"}));
  // Unicode white space (no-break space) trims and splits too.
  EXPECT_EQ(qm_collect_leading_tokens("\xC2\xA0H 1 2\n\n O\xC2\xA0x\r\n"),
            (std::vector<std::string>{"H", "O"}));
  EXPECT_EQ(qm_split_lines("a\r\nb\n"), (std::vector<std::string_view>{"a", "b"}));
}

TEST(QmText, XyzAndChargeRows) {
  EXPECT_FALSE(qm_parse_xyz_row("C 1 2"));
  EXPECT_EQ(qm_parse_xyz_row("C 1 2 3 extra"), (QmXyzRow{"C", 1, 2, 3}));
  EXPECT_FALSE(qm_parse_xyz_row("C 1 x 3"));
  // The limit of 2 covers the lines looked at, bad ones included; otherwise the O row would be the
  // second result.
  auto rows = qm_collect_xyz_rows("C 0 0 0\nbad\nO 1 1 1\n", 2);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].element, "C");

  // The charge is the fifth field and what follows it is ignored. "H 1 1 1" has four fields and is
  // skipped.
  auto table = qm_collect_charge_table_rows(
      " C 0.0 0.1 0.2 -0.25 more\nheader line\nH 1 1 1\nH 1 1 1 0.25\n");
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0], (QmChargeTableRow{"C", 0.0, 0.1, 0.2, -0.25}));
  EXPECT_EQ(qm_charge_atom_elements(table), (std::vector<std::string>{"C", "H"}));
}

TEST(QmText, Resp2MixIsTheTwoProductsAddedInOrder) {
  std::vector<QmChargeTableRow> gas{{"O", 1, 2, 3, -0.7}, {"H", 4, 5, 6, 0.35}};
  std::vector<QmChargeTableRow> solvent{{"X", 9, 9, 9, -0.9}, {"Y", 9, 9, 9, 0.45}};
  const double delta = 0.6;
  auto mixed = qm_resp2_mix_atoms(gas, solvent, delta);
  ASSERT_EQ(mixed.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const double a = delta * solvent[i].charge;
    const double b = (1.0 - delta) * gas[i].charge;
    EXPECT_EQ(mixed[i].charge, a + b);
    EXPECT_EQ(mixed[i].element, gas[i].element);
    EXPECT_EQ(mixed[i].x, gas[i].x);
  }
}

TEST(QmText, SmallListRoutines) {
  using kelm::common::JsonArray;
  // Entries that are not strings are skipped without an error.
  EXPECT_EQ(json_array_collect_strings(JsonArray{"a", 1, nullptr, "b"}),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(qm_kelm_build_charge_atoms({}).empty());
  EXPECT_EQ(qm_kelm_build_charge_atoms({0.1, -0.1}),
            (std::vector<KelmBuildChargeAtom>{{0, 0.1}, {1, -0.1}}));
  EXPECT_EQ(qm_output_format_names({QmOutputFormat::Json, QmOutputFormat::Yaml}),
            (std::vector<std::string>{"json", "yaml"}));
  EXPECT_EQ(qm_charge_format_names({QmChargeFormat::KelmQm, QmChargeFormat::KelmBuildCharge}),
            (std::vector<std::string>{"kelm-qm", "kelm-build-charge"}));
  // The range is half-open: 2 to 6, without 3 and 5. The 9 lies outside and has no effect, and a
  // reversed range is empty.
  EXPECT_EQ(qm_indices_not_in_set(2, 7, {3, 5, 9}), (std::vector<std::size_t>{2, 4, 6}));
  EXPECT_TRUE(qm_indices_not_in_set(5, 2, {}).empty());
}

TEST(QmText, SanitizedIdentifiers) {
  EXPECT_EQ(qm_sanitize_identifier("frag A/1.b"), "frag_A_1_b");
  // The literal is split because a hex escape runs on through following hex digits and would
  // swallow the 1.
  EXPECT_EQ(qm_sanitize_identifier("\xC3\xA9"
                                   "1"),
            "_1");
  // One underscore replaces a whole character, here four bytes long, not each byte.
  EXPECT_EQ(qm_sanitize_identifier("\xF0\x9F\x98\x80-x_"), "_-x_");
  EXPECT_EQ(qm_sanitize_identifier(".."), "__");
}

TEST(QmText, NamesThatWouldLeaveTheWorkDirectory) {
  const char* what = "engine.settings.basename";
  // Two dots matter when they form a whole path component, so "a..b" and "x/..y" pass.
  for (const char* ok : {"job", "water dimer/A", "a..b", "x/..y", ""})
    EXPECT_EQ(qm_work_dir_escape_error(what, ok), std::nullopt) << ok;
  // "a/../b" would resolve to a place inside, but is refused all the same: the components are
  // judged, not the resolved path.
  for (const char* bad : {"/tmp/job", "..", "../job", "a/../b", "a/.."})
    EXPECT_EQ(
        qm_work_dir_escape_error(what, bad),
        std::string("engine.settings.basename must stay inside runtime.work_dir: '") + bad + "'")
        << bad;
  // An issue names its field by JSON pointer: "" is the whole request.
  EXPECT_EQ(kelm::common::json_write_compact(
                qm_issue_new("E_CONFIG_PARSE", ".", "missing field `engine`")),
            R"({"code":"E_CONFIG_PARSE","message":"missing field `engine`","path":""})");
  // Dots and bracketed indices both become pointer steps, so fragments[1] turns into fragments/1.
  EXPECT_EQ(kelm::common::json_write_compact(qm_issue_new(
                "E_X", "engine.settings.fragments[1].path", "m")),
            R"({"code":"E_X","message":"m","path":"/engine/settings/fragments/1/path"})");
}

TEST(QmText, MissingOutputsKeepTheirOrder) {
  char tmpl[] = "/tmp/kelm-qm-out-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  std::ofstream(dir / "b.chg") << "x";
  // The result follows the order of the request, not the alphabet.
  EXPECT_EQ(qm_collect_missing_outputs(dir.string(), {"c.cub", "b.chg", "a.txt"}),
            (std::vector<std::string>{"c.cub", "a.txt"}));
  EXPECT_TRUE(qm_collect_missing_outputs(dir.string(), {"b.chg"}).empty());
  std::filesystem::remove_all(dir);
}

TEST(QmText, CandidateAtoms) {
  auto atom = [](std::string name, std::string element) {
    StructureAtom a;
    a.name = std::move(name);
    a.element = std::move(element);
    return a;
  };
  std::vector<StructureAtom> reference{atom("C1", "C"),  atom("H1", "H"), atom("C2", "c"),
                                       atom("C3", " C"), atom("X", "C"),  atom("C9", "C"),
                                       atom("Y", "H"),   atom("Z", "C")};
  // A blank element matches all eight reference atoms.
  EXPECT_EQ(qm_element_candidates(reference, atom("Q", " ")),
            (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  // Case is ignored but reference elements are not trimmed, so " C" at index 3 is missing.
  EXPECT_EQ(qm_element_candidates(reference, atom("Q", "c")),
            (std::vector<std::size_t>{0, 2, 4, 5, 7}));
  // Only reference atom 5 shares the name: it leads, the index breaks ties.
  std::vector<StructureAtom> three{atom("a", "N"), atom("b", "O"),  atom("c", "N"), atom("d", "O"),
                                   atom("e", "O"), atom("c9", "N"), atom("f", "O"), atom("g", "N")};
  // Nitrogen sits at 0, 2, 5 and 7. Name "c9" matches "C9" without regard to case, so 5 moves to
  // the front. Sulfur has no match, yet keeps its place as an empty list.
  auto lists = qm_mol2_atom_candidates({atom("C9", "n"), atom("h", "S")}, three);
  EXPECT_EQ(lists, (std::vector<std::vector<std::size_t>>{{5, 0, 2, 7}, {}}));
  // false sorts before true, so false marks the shared name.
  EXPECT_EQ(qm_candidate_order_key(three, atom("C9", "n"), 5),
            (std::pair<bool, std::size_t>{false, 5}));
}
}  // namespace text_test
