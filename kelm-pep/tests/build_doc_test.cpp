/*
 * Tests build specifications from JSON text through to a finished peptide: the forms the reader
 * accepts, the messages for bad input, the requests the builder refuses, and a few worked builds.
 * Two helpers reduce a result to one string, with "<ok>" for success, so that tables of input and
 * expected message can be checked in a plain loop. The last test goes through real files in a
 * temporary folder, including a directory and a named pipe.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "helpers.hpp"
#include "kelm/pep/build.hpp"
#include "kelm/pep/build_doc.hpp"
#include "sylo/testing/support.hpp"

namespace build_doc_test {

using namespace kelm::pep;
using K = ResidueKind;

namespace {

// The reader's message without its position suffix.
std::string message_of(std::string_view text) {
  auto r = pep_deserialize_build_spec(text);
  if (r) return "<ok>";
  // Searches from the end, so the same words inside a quoted value do not cut the message short.
  // If there is no suffix, rfind gives npos and substr keeps the whole message.
  auto at = r.error().rfind(" at line ");
  return r.error().substr(0, at);
}

std::string build_error(std::string_view text) {
  auto spec = pep_deserialize_build_spec(text);
  // The prefix shows which stage refused the input: with it the reader, without it the builder.
  // Unlike message_of, this keeps any position in the reader's message.
  if (!spec) return "read: " + spec.error();
  auto s = pep_build_from_spec(*spec);
  return s ? "<ok>" : s.error();
}

}  // namespace

TEST(PepSpecRead, DefaultsAndForms) {
  BuildSpec empty;
  // Both empty forms must equal a default-constructed spec; the second also shows that white space
  // around the value is allowed.
  EXPECT_EQ(*pep_deserialize_build_spec("{}"), empty);
  EXPECT_EQ(*pep_deserialize_build_spec(" [] \n\n"), empty);
  // Sets the fields by name and writes one chain as an object and the other as an array, to show
  // that the forms mix within a list.
  auto full = pep_deserialize_build_spec(
      R"({"residues": ["ALA", "GLY"], "chains": [{"id": "A", "residues": ["CYS"],
        "preset": null}, ["B", ["ALA", "GLY"]]], "preset": null, "phi": [-57, -57.5],
        "psi": null, "omega": [], "oxt": true, "detect_ss": false, "mutations": ["A1G"], "output": "o.pdb",
        "format": null})");
  // Stops the test here on failure, because the lines below dereference the result.
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->residues, (std::vector<std::string>{"ALA", "GLY"}));
  ASSERT_EQ(full->chains.size(), 2u);
  EXPECT_EQ(full->chains[0], (ChainDef{"A", {"CYS"}, std::nullopt}));
  EXPECT_EQ(full->chains[1], (ChainDef{"B", {"ALA", "GLY"}, std::nullopt}));
  // The whole number and the fraction must both arrive as doubles.
  EXPECT_EQ(full->phi, (std::vector<double>{-57.0, -57.5}));
  // The next two checks belong together: null leaves psi unset, while an empty array leaves omega
  // set with no elements.
  EXPECT_FALSE(full->psi);
  EXPECT_EQ(full->omega, std::vector<double>{});
  EXPECT_TRUE(full->oxt);
  EXPECT_EQ(full->output, "o.pdb");
  EXPECT_FALSE(full->format);
  // Seven of the eleven places are given. The true in seventh place lands in oxt, and the fields
  // after it keep their defaults.
  auto positional = pep_deserialize_build_spec(R"([["ALA"], [], "beta", null, null, null, true])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->preset, "beta");
  EXPECT_TRUE(positional->oxt);
}

// Among other things the table requires that null is refused for lists and booleans, that a
// repeated key is refused even when both values are equal, that a positional record fails on one
// element too many, and that neither a byte order mark before the value nor text after it is
// accepted.
TEST(PepSpecRead, Messages) {
  struct Case {
    const char* text;
    // The whole message without its position. The comparison is exact, so a change of wording in
    // the reader has to be made here too.
    const char* want;
  } cases[] = {
      {R"({"residues": "ALA-GLY"})", "invalid type: string \"ALA-GLY\", expected an array"},
      {R"({"residues": null})", "invalid type: null, expected an array"},
      {R"({"chains": null})", "invalid type: null, expected an array"},
      {R"({"mutations": null})", "invalid type: null, expected an array"},
      {R"({"residues": [1]})", "invalid type: integer `1`, expected a string"},
      {R"({"preset": 3.5})", "invalid type: floating point `3.5`, expected a string"},
      {R"({"oxt": null})", "invalid type: null, expected a boolean"},
      {R"({"oxt": "true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"detect_ss": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"phi": "x"})", "invalid type: string \"x\", expected an array"},
      {R"({"phi": [1, "2"]})", "invalid type: string \"2\", expected a number"},
      {R"({"phi": [true]})", "invalid type: boolean `true`, expected a number"},
      {R"({"phi": null, "phi": null})", "duplicate field `phi`"},
      {R"({"phi": [1], "phi": [1]})", "duplicate field `phi`"},
      {R"({"oxt": false, "oxt": false})", "duplicate field `oxt`"},
      {R"({"chains": [{"id": "A", "residues": [], "id": "B"}]})", "duplicate field `id`"},
      {R"({"chains": [{"residues": ["ALA"]}]})", "missing field `id`"},
      {R"({"chains": [{}]})", "missing field `id`"},
      {R"({"chains": [{"id": "A"}]})", "missing field `residues`"},
      {R"({"chains": [{"id": null, "residues": []}]})", "invalid type: null, expected a string"},
      {R"({"chains": ["A"]})", "invalid type: string \"A\", expected an object"},
      {R"({"chains": [["A"]]})", "invalid length 1, expected an array of 3 values"},
      {R"({"chains": [[]]})", "invalid length 0, expected an array of 3 values"},
      {R"({"chains": [["A", [], null, 4]]})", "trailing characters"},
      {R"([[], [], null, null, null, null, false, false, [], null, null, 1])",
       "trailing characters"},
      {"\"x\"", "invalid type: string \"x\", expected an object"},
      {"3", "invalid type: integer `3`, expected an object"},
      {"{} {}", "trailing characters"},
      {"{}\nrest", "trailing characters"},
      {R"({"residues": ["A",]})", "trailing comma"},
      {R"({"oxt": true,})", "trailing comma"},
      {"", "EOF while parsing a value"},
      {" \n\t ", "EOF while parsing a value"},
      {"\xEF\xBB\xBF{}", "expected value"},
      {R"({"residues": ["A")", "EOF while parsing a list"},
      {R"({"residues")", "EOF while parsing an object"},
      {R"({"residues" ["A"]})", "expected `:`"},
      {R"({residues: []})", "key must be a string"},
      {R"({"x": tru})", "unknown field `x`, expected one of `residues`, `chains`, `preset`, `phi`, "
       "`psi`, `omega`, `oxt`, `detect_ss`, `mutations`, `output`, `format`"},
      {R"({"phi": tru})", "expected ident"},
      // A misspelt or differently cased key is named, in either record.
      {R"({"Residues": ["ALA"]})", "unknown field `Residues`, expected one of `residues`, `chains`, "
       "`preset`, `phi`, `psi`, `omega`, `oxt`, `detect_ss`, `mutations`, `output`, `format`"},
      {R"({"chains": [{"id": "A", "residues": [], "oxt": true}]})",
       "unknown field `oxt`, expected one of `id`, `residues`, `preset`"},
  };
  // The input is printed on failure because the line number is the same for every case. EXPECT
  // lets the remaining cases run.
  for (const Case& c : cases) EXPECT_EQ(message_of(c.text), c.want) << c.text;
  // Positions: line and column of the place where reading stopped.
  EXPECT_EQ(pep_deserialize_build_spec("{\n  \"oxt\": 1\n}").error(),
            "invalid type: integer `1`, expected a boolean at line 2 column 10");
  // Deep nesting under an unknown key is refused at the key.
  EXPECT_EQ(message_of(R"({"x": )" + std::string(100000, '[') + std::string(100000, ']') + "}")
                .rfind("unknown field `x`", 0),
            0u);
}

// The table also fixes which error wins and how things are counted. With chain A given twice, an
// unknown residue is reported before the duplicate ID. Blank residues are counted from 1 in the
// list joined with '-'. Mutations apply in order: A3G turns residue 3 into GLY, so A3S no longer
// finds ALA there. Two residues need one phi and one psi, so empty arrays fail.
TEST(PepSpecBuild, Roads) {
  struct Case {
    const char* text;
    // Either "<ok>" or the full text from build_error, including the "read: " prefix where the
    // reader is expected to refuse.
    const char* want;
  } cases[] = {
      {"{}", "must provide 'residues' or 'chains'"},
      {R"({"residues": [], "chains": []})", "must provide 'residues' or 'chains'"},
      {R"({"Residues": ["ALA"], "omgea": [1]})",
       "read: unknown field `Residues`, expected one of `residues`, `chains`, `preset`, `phi`, "
       "`psi`, `omega`, `oxt`, `detect_ss`, `mutations`, `output`, `format` at line 1 column 11"},
      // A blank residue is refused, not dropped.
      {R"({"residues": ["ALA", "", "SER"]})", "blank residue name at position 2 of 'ALA--SER'"},
      {R"({"chains": [{"id": "A", "residues": ["ALA", " "]}]})",
       "blank residue name at position 2 of 'ALA- '"},
      // A name with white space around it is refused at its pointer, in either form.
      {R"({"residues": [" GLY"]})",
       "read: /residues/0: residue name ' GLY' has white space around it; write it as 'GLY'"},
      {R"({"residues": ["ALA", "GLY "]})",
       "read: /residues/1: residue name 'GLY ' has white space around it; write it as 'GLY'"},
      {R"({"chains": [{"id": "A", "residues": ["GLY"]}, {"id": "B", "residues": ["\tALA"]}]})",
       "read: /chains/1/residues/0: residue name '\tALA' has white space around it; write it as 'ALA'"},
      {R"({"chains": [["A", ["SER", "ALA\u00a0"]]]})",
       "read: /chains/0/1/1: residue name 'ALA\xC2\xA0' has white space around it; write it as 'ALA'"},
      {R"([["ALA", "\nGLY"]])",
       "read: /0/1: residue name '\nGLY' has white space around it; write it as 'GLY'"},
      {R"({"chains": [{"id": "AB", "residues": ["ALA"]}]})",
       "chain id must be one character, got 'AB'"},
      {R"({"chains": [{"id": "", "residues": ["ALA"]}]})",
       "chain id must be one character, got ''"},
      {R"({"chains": [{"id": "\u00e9", "residues": ["ALA"]}]})",
       "chain id must be one character, got '\xC3\xA9'"},
      {R"({"chains": [{"id": "\n", "residues": ["ALA"]}]})",
       "chain id must be a printable character, got '\\x0a'"},
      {R"({"chains": [{"id": "\u0000", "residues": ["ALA"]}]})",
       "chain id must be a printable character, got '\\x00'"},
      {R"({"chains": [{"id": "A", "residues": []}]})", "empty sequence"},
      {R"({"chains": [{"id": "A", "residues": ["ALA"]}, {"id": "B", "residues": ["GLY"], "preset": "coil"}]})",
       "unknown preset 'coil' for chain 'B'"},
      {R"({"residues": ["ALA"], "preset": "coil"})", "unknown preset 'coil'"},
      {R"({"residues": ["ALA", "GLY"], "phi": [-60]})", "must provide both phi and psi or neither"},
      {R"({"residues": ["ALA", "GLY"], "psi": [-60]})", "must provide both phi and psi or neither"},
      {R"({"residues": ["ALA", "GLY"], "phi": [], "psi": []})",
       "phi/psi_im1 arrays must have length sequence_len - 1"},
      {R"({"chains": [{"id": "A", "residues": ["ALA"]}, {"id": "A", "residues": ["XYZ"]}]})",
       "unknown residue name 'XYZ'"},
      {R"({"chains": [{"id": "A", "residues": ["ALA"]}, {"id": "A", "residues": ["GLY"]}]})",
       "duplicate chain ID 'A'"},
      {R"({"residues": ["ALA", "ALA", "ALA"], "mutations": ["A3G", "A3S"]})",
       "mutation at position 3: expected ALA but found GLY"},
      {R"({"residues": ["ALA"], "preset": "alpha", "phi": [1, 2], "psi": [3]})", "<ok>"},
      {R"({"residues": ["ALA"], "omega": [1, 2, 3]})", "<ok>"},
  };
  for (const Case& c : cases) EXPECT_EQ(build_error(c.text), c.want) << c.text;
}

TEST(PepSpecBuild, Examples) {
  // G3A names the third residue counting from 1, which is r[2] below. The mutation must change GLY
  // to ALA, and the OXT atom must come last in the final residue.
  auto one = pep_build_from_spec(*pep_deserialize_build_spec(
      R"({"residues": ["ALA", "CYS", "GLY", "SER"], "preset": "alpha", "mutations": ["G3A"], "oxt": true,
            "output": "peptide.pdb"})"));
  ASSERT_TRUE(one);
  const auto& r = one->chains[0].residues;
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[2].kind, K::ALA);
  EXPECT_EQ(r[3].atoms.back().name, "OXT");
  using pep_test::dihedral;
  using pep_test::pos;
  // This is the phi angle of the second residue, measured from the C of the residue before it; the
  // alpha preset is expected to give -57 degrees.
  EXPECT_NEAR(dihedral(pos(r[0], "C"), pos(r[1], "N"), pos(r[1], "CA"), pos(r[1], "C")), -57, 1e-9);

  // One list entry may hold several names joined by '-', so these two entries give three residues.
  auto joined =
      pep_build_from_spec(*pep_deserialize_build_spec(R"({"residues": ["ALA-GLY", "SER"]})"));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->chains[0].residues.size(), 3u);

  // Two chains with disulfide detection: the later chain clears the first.
  auto two = pep_build_from_spec(*pep_deserialize_build_spec(
      R"({"chains": [{"id": "A", "residues": ["CYS", "GLY", "CYS"]},
                       {"id": "B", "residues": ["ALA", "CYS"], "preset": "beta"}], "detect_ss": true})"));
  ASSERT_TRUE(two);
  // Starts far above any real distance, so the first pair of atoms replaces it. The loops compare
  // every atom of one chain with every atom of the other.
  double closest = 1e9;
  for (const auto& ra : two->chains[0].residues)
    for (const auto& a : ra.atoms)
      for (const auto& rb : two->chains[1].residues)
        for (const auto& b : rb.atoms)
          closest = std::min(closest, pep_test::dist(a.position, b.position));
  EXPECT_GE(closest, 10.0);
  // With the chains at least 10 apart, a detected disulfide can only join residues of the same
  // chain. The loop also passes when none was detected.
  for (const auto& d : two->disulfides) EXPECT_EQ(d.chain1, d.chain2);
  std::vector<int> ids;
  for (const auto& c : two->chains)
    for (const auto& x : c.residues) ids.push_back(x.resid);
  // Residue numbers run on across chains: A has 1 to 3 and B continues with 4 and 5 instead of
  // starting again at 1.
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(PepSpecRead, Files) {
  sylo::testing::TempDir dir("pep_spec");
  // The blank line at the end of the file must not count as trailing text.
  auto ok = pep_read_build_spec(dir.file("s.json", "{\"residues\": [\"ALA\"]}\n\n"));
  ASSERT_TRUE(ok);
  const std::string trailing = dir.file("t.json", "{}\nmore text\n");
  EXPECT_EQ(pep_read_build_spec(trailing).error(),
            fmt::format("invalid JSON in '{}': trailing characters at line 2 column 1", trailing));
  // A byte order mark is valid UTF-8, so the file passes the encoding check and fails as JSON.
  // Only the start of the message is compared.
  const std::string bom = dir.file("b.json", "\xEF\xBB\xBF{}");
  EXPECT_EQ(pep_read_build_spec(bom).error().rfind(
                fmt::format("invalid JSON in '{}': expected value", bom), 0),
            0u);
  // The byte FF cannot occur in UTF-8, so this fails before parsing and has the "failed to read"
  // wording, not the "invalid JSON" one.
  const std::string bad = dir.file("u.json", "{\"residues\": [\"\xFF\"]}");
  EXPECT_EQ(pep_read_build_spec(bad).error(),
            fmt::format("failed to read '{}': stream did not contain valid UTF-8", bad));
  // A directory exists and stat succeeds on it, so it is the file type check that must refuse it.
  EXPECT_EQ(pep_read_build_spec(dir.path.string()).error(),
            fmt::format("failed to read '{}': not a regular file", dir.path.string()));
  const std::string fifo = dir.file("pipe");
  // Nothing ever writes to this pipe, so a reader that opened it before checking its type would
  // hang the test instead of failing it. mkfifo also needs the name to be unused.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(pep_read_build_spec(fifo).error(),
            fmt::format("failed to read '{}': not a regular file", fifo));
  // The reason is the system's text for the errno value that stat leaves for a missing file.
  EXPECT_EQ(pep_read_build_spec(dir.file("none.json")).error(),
            fmt::format("failed to read '{}': No such file or directory", dir.file("none.json")));
}
}  // namespace build_doc_test
