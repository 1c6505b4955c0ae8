/*
 * Checks how request text is read into records with their defaults filled in, and how those
 * records are written again. Text goes through a spec-driven reader that gives either a value or
 * an error with line and column; the value then goes to the compact, pretty or sorted writer.
 * Error messages are compared word for word, including the column, so a change in when the reader
 * consumes a character shows up here. Round trips tie the two directions together: what was
 * written must read back as an equal value. The last test covers a separate writer that adds
 * entries to an object still being built.
 */
#include "kelm/cg/records/request.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kelm/common/json.hpp"
#include "kelm/common/json_read.hpp"

namespace contract_request_test {

using namespace kelm::cg;
using namespace kelm::common;

namespace {

// Gives the error message, or the marker "<ok>" for text that reads well, so accepted inputs can
// sit in the same table as rejected ones.
std::string err(const JsonRecordSpec& spec, std::string_view text) {
  auto r = cg_read_json_text(spec, text);
  return r ? "<ok>" : r.error().message;
}

// Reads and writes with one spec, so the result shows dropped nulls and filled defaults. Either
// failure comes back as prefixed text and appears in the comparison instead of being dereferenced.
std::string read_text(const JsonRecordSpec& spec, std::string_view text) {
  auto r = cg_read_json_text(spec, text);
  if (!r) return "error: " + r.error().message;
  auto w = json_record_write(spec, *r);
  return w ? *w : "write error: " + w.error();
}

// The spec is held by pointer and not owned; the rows point at the global spec objects.
struct Row {
  const JsonRecordSpec* spec;
  std::string text;
  std::string expected;
};

// Columns count the raw characters consumed on the current line and start again at 0 after a
// newline. For {"Name":"x"} the fault is at 7, the end of the key; after a newline directly
// followed by an object where an array is due it is at column 0, as the brace has been seen but
// not consumed.
TEST(CgRequestRead, ErrorTable) {
  const Row rows[] = {
      {&kCgRequestSpec, "{}", "missing field `name` at line 1 column 2"},
      {&kCgRequestSpec, "[]",
       "invalid length 1, expected an array of 16 values at line 1 column 2"},
      {&kCgRequestSpec, R"(["kelm-cg.agent.v1"])",
       "invalid length 1, expected an array of 16 values at line 1 column 20"},
      {&kCgRequestSpec, "", "EOF while parsing a value at line 1 column 0"},
      {&kCgRequestSpec, "  \n ", "EOF while parsing a value at line 2 column 1"},
      {&kCgRequestSpec, "\f{}", "expected value at line 1 column 1"},
      {&kCgRequestSpec, R"({"name":"x",)", "EOF while parsing a value at line 1 column 12"},
      {&kCgRequestSpec, R"(["kelm-cg.agent.v1",)", "EOF while parsing a value at line 1 column 20"},
      {&kCgRequestSpec, R"({"name":"x"} {})", "trailing characters at line 1 column 14"},
      {&kCgRequestSpec, R"({"name":"x"}x)", "trailing characters at line 1 column 13"},
      {&kCgRequestSpec, R"({"name":"x","chemistry_hints":null})",
       "invalid type: null, expected an array at line 1 column 34"},
      {&kCgRequestSpec, R"({"name":"x","output":null})",
       "invalid type: null, expected an object at line 1 column 25"},
      {&kCgRequestSpec, R"({"Name":"x"})",
       "unknown field `Name`, expected one of `schema_version`, `name`, `smiles`, `repeat_smiles`, "
       "`source`, "
       "`bonding`, `chemistry_hints`, `chemistry_policy`, `polymer`, `mapping`, `topology`, "
       "`trajectory_source`, `reference_source`, `forcefield`, `optimization`, `output` at line 1 "
       "column 7"},
      {&kCgRequestSpec, R"({"smiles":null,"smiles":null,"name":"x"})",
       "duplicate field `smiles` at line 1 column 23"},
      {&kCgRequestSpec, "{\"name\":\"x\",\n}", "trailing comma at line 2 column 1"},
      {&kCgRequestSpec, "{\n\n\n\n}", "missing field `name` at line 5 column 1"},
      {&kCgRequestSpec, "{\"name\":\"x\",\"chemistry_hints\":\n{}}",
       "invalid type: object, expected an array at line 2 column 0"},
      {&kCgRequestSpec, "{\"name\":\"x\",\n]", "key must be a string at line 2 column 1"},
      {&kCgRequestSpec,
       R"({"name":"x","chemistry_policy":{"hint_mode":"validate","on_confict":"warn"}})",
       "unknown field `on_confict`, expected `hint_mode` or `on_conflict` at line 1 column 67"},
      {&kCgRequestSpec, R"({"name":"x","output":{"exclusions":{"n_hops":-1}}})",
       "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615 at line 1 column 47"},
      {&kCgRequestSpec, R"({"name":"x","output":{"exclusions":{"mode":"nrexcl","depth":2}}})",
       "unknown field `depth`, expected `mode` or `n_hops` at line 1 column 59"},
      {&kCgRequestSpec,
       R"({"name":"x","trajectory_source":{"path":"t.xtc","sasa":{"n_sphere_points":-1}}})",
       "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615 at line 1 column 76"},
      {&kCgRequestSpec, R"({"name":"x","trajectory_source":{"path":"t.xtc","stride":1.0}})",
       "invalid type: floating point `1.0`, expected an integer from 0 to 18446744073709551615 at line 1 column 60"},
      {&kCgRequestSpec, R"({"name":"x","trajectory_source":[]})",
       "invalid length 0, expected an array of 15 values at line 1 column 34"},
      {&kCgRequestSpec, R"({"name":"x","source":{"kind":3}})",
       "invalid type: integer `3`, expected a string at line 1 column 30"},
      {&kCgRequestSpec, R"({"name":"x","source":[]})",
       "invalid length 0, expected an array of 10 values at line 1 column 23"},
      {&kCgRequestSpec,
       R"({"name":"x","source":["s",null,null,null,null,null,null,null,null,null,null]})",
       "trailing characters at line 1 column 72"},
      {&kCgRequestSpec, R"({"name":"x","polymer":{"enabled":1}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 34"},
      {&kCgRequestSpec, R"({"name":"x","forcefield":{"include":["a.itp"]}})",
       "unknown field `include`, expected one of `kind`, `source`, `version`, `path`, `dest`, "
       "`include_files`, "
       "`materialize`, `overwrite` at line 1 column 35"},
      {&kCgRequestSpec, R"({"name":"x","forcefield":{"kind":null}})",
       "invalid type: null, expected a string at line 1 column 37"},
      {&kCgRequestSpec, R"({"name":"x","mapping":{"bonded_classing":{"bonds":[["b",[[1,2,3]]]]}}})",
       "trailing characters at line 1 column 63"},
      {&kCgRequestSpec, R"({"name":"x","mapping":{"bonded_classing":{"angles":[["a",[[1,2]]]]}}})",
       "invalid length 2, expected an array of length 3 at line 1 column 63"},
      {&kCgRequestSpec, R"({"name":"x","mapping":{"bonded_classing":{"rename":[["a"]]}}})",
       "invalid length 1, expected an array of 2 values at line 1 column 57"},
      {&kCgRequestSpec, R"({"name":"x","chemistry_hints":[{"kind":"smiles"}]})",
       "missing field `scope` at line 1 column 48"},
      {&kCgRequestSpec, R"({"name":"x","reference_source":{"xtb":{"seed":-1}}})",
       "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615 at line 1 column 48"},
      {&kCgRequestSpec, R"({"name":"x","reference_source":{"precomputed":["label"]}})",
       "invalid length 1, expected an array of 2 values at line 1 "
       "column 55"},
      {&kCgRequestSpec, R"({"name":"x","reference_source":{"metrics":null}})",
       "invalid type: null, expected an array at line 1 column 46"},
      {&kCgRequestSpec, R"({"name":"x","reference_source":[1,2,3,4,5,6,7]})",
       "invalid type: integer `1`, expected a string at line 1 column 33"},
      {&kReferenceSourceSpec, R"(["external",null,null,null,[],null,7])",
       "trailing characters at line 1 column 36"},
      {&kMoleculeDefinitionDihedralSpec, "[]",
       "invalid length 0, expected an array of 4 values at line 1 "
       "column 2"},
      {&kDihedralEmissionRequestSpec, "[true,false]", "trailing characters at line 1 column 7"},
      {&kCgRequestSpec, R"({"name":"x","smiles":"\u0041",})", "trailing comma at line 1 column 31"},
      {&kCgRequestSpec, R"({"n\u0061me":"x","name":"y"})",
       "duplicate field `name` at line 1 column 23"},
      {&kCgRequestSpec, R"({"name":"x","optimization":{"runner":{"gro":"a.gro"}}})",
       "missing field `top` at line 1 column 52"},
      {&kCgRequestSpec, R"({"name":"x","optimization":{"runner":["k",null,null,"a.gro"]}})",
       "invalid length 4, expected an array of 9 values at line 1 column "
       "60"},
      {&kCgRequestSpec,
       R"({"name":"x","optimization":{"runner":{"gro":"a","top":"b","protocol":{"seed":-5,"cpu_threads":-1}}}})",
       "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615 at line 1 column 96"},
      {&kCgRequestSpec, R"({"name":"x","optimization":{"bo":{"training_set_policy":[1,2,3]}}})",
       "invalid length 3, expected an array of 4 values at line 1 "
       "column 63"},
      {&kCgRequestSpec,
       R"({"name":"x","optimization":{"evaluator":{"json_file":{"work_dir":"w","candidate_extraction":{}}}}})",
       "missing field `mapping` at line 1 column 94"},
      {&kCgRequestSpec, R"({"name":"x","optimization":{"initial_parameters":null}})",
       "invalid type: null, expected an object at line 1 column 53"},
      {&kCgRequestSpec,
       R"({"name":"x","mapping":{"bonded_classing":{"split":[{"from":"a","into":[{"label":"c","members":[[]]}]}]}}})",
       "<ok>"},
  };
  for (const auto& row : rows) {
    std::string got = err(*row.spec, row.text);
    if (got != "<ok>") {
      auto r = cg_read_json_text(*row.spec, row.text);
      got = r.error().message;
    }
    // Adds the input text to a failure, since the rows have no names of their own.
    EXPECT_EQ(got, row.expected) << row.text;
  }
}

extern const JsonType kNestedLists;
// The element type is the type itself, so this describes lists of lists to any depth, with the
// empty list as the one possible leaf. The reader can then go as deep as the text does, and
// nothing but the depth limit stops it.
constexpr JsonType kNestedLists{JsonKind::List, &kNestedLists};

TEST(CgRequestRead, NestingLimit) {
  // Builds n opening brackets followed by n closing ones, so nest(2) is [[]].
  auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  const JsonRecordReadOptions cg{.eof_after_comma_is_value = true};
  // These two reads mark both sides of the limit: 127 levels are accepted, and the 128th opening
  // bracket is refused at its own column, before any closing bracket is reached.
  EXPECT_TRUE(json_typed_read(kNestedLists, nest(127), cg));
  auto deep = json_typed_read(kNestedLists, nest(128), cg);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 128");
}

TEST(CgRequestRead, ObjectAndArrayFormsAgree) {
  const auto a = cg_read_request(R"({"name": "x"})");
  // The array form is positional and may stop early: two of the 16 elements are given, and the
  // rest are treated like absent keys. The version is spelled out because `name` comes second;
  // being equal to the default, it leaves both requests the same.
  const auto b = cg_read_request(R"(["kelm-cg.agent.v1", "x"])");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a->find("schema_version"), JsonValue("kelm-cg.agent.v1"));
  // An absent list becomes an empty array, although an explicit null for it is an error in the
  // table above.
  EXPECT_EQ(*a->find("chemistry_hints"), JsonValue(JsonArray{}));
  EXPECT_EQ(*a->find("output"), cg_default_output_request());
  // An optional field without a default leaves no key behind, so code that looks it up must expect
  // a null pointer.
  EXPECT_EQ(a->find("source"), nullptr);

  // An absent output writes the .top; an empty output object does not.
  const auto empty_out = cg_read_request(R"({"name":"x","output":{}})");
  ASSERT_TRUE(empty_out);
  // Two sets of defaults are at work. An absent `output` takes the whole default record, while a
  // present one is filled field by field, and the two disagree on this flag.
  EXPECT_EQ(*empty_out->find("output")->find("write_topology_top"), JsonValue(false));
  EXPECT_EQ(*a->find("output")->find("write_topology_top"), JsonValue(true));

  // A null given for an optional field counts as absent and is not written back.
  EXPECT_EQ(read_text(kCgSourceSpec, R"({"kind":"structure","coordinates":null})"),
            R"({"kind":"structure"})");
  EXPECT_EQ(read_text(kCgSourceSpec, R"(["structure"])"), R"({"kind":"structure"})");
  // A record whose fields are all optional or defaulted accepts an empty array, unlike those that
  // report an invalid length above.
  EXPECT_EQ(read_text(kExclusionEmissionRequestSpec, "[]"), R"({"mode":"explicit_all_intra"})");
  EXPECT_EQ(read_text(kForcefieldRequestSpec, "[]"),
            R"({"kind":"martini3","source":"bundled","include_files":[],"materialize":"copy"})");
  // The reader keeps an unfamiliar version string as it is, so a caller that cares about the
  // version has to compare it. The first 40 characters reach just into the next key.
  EXPECT_EQ(read_text(kCgRequestSpec, R"({"schema_version":"kelm-cg.agent.v2","name":"x"})")
                .substr(0, 40),
            R"({"schema_version":"kelm-cg.agent.v2","na)");
}

TEST(CgRequestWrite, FloatsAndRoundTrip) {
  // The length scale is a 32-bit float, and 0.01 has no exact form in it. The record writer prints
  // the shortest text for that width, 0.01, whereas the value form widens the number to a double
  // and shows 0.009999999776482582.
  const auto r =
      cg_read_json_text(kTrajectorySourceSpec, R"({"path":"t.xtc","length_scale":0.01})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*json_record_write(kTrajectorySourceSpec, *r),
            R"({"path":"t.xtc","kind":"external","length_scale":0.01})");
  EXPECT_EQ(json_write_compact(*json_record_to_value(kTrajectorySourceSpec, *r)),
            R"({"kind":"external","length_scale":0.009999999776482582,"path":"t.xtc"})");
  // Built by hand without `kind`, which shows that the writer fills in defaults as well as the
  // reader. NaN has no JSON spelling and becomes null.
  JsonValue nan_rec(
      JsonObject{{"path", JsonValue("p")}, {"length_scale", JsonValue(std::nan(""))}});
  EXPECT_EQ(json_write_compact(*json_record_to_value(kTrajectorySourceSpec, nan_rec)),
            R"({"kind":"external","length_scale":null,"path":"p"})");

  // read(value-write(x)) == x for a request touching every nested record.
  const char* full = R"({"name":"m","smiles":"CCO","source":{"kind":"structure","path":"a.pdb"},
      "bonding":{"infer_bonds":true},"chemistry_hints":[["smiles","molecule","CCO"]],
      "chemistry_policy":{"hint_mode":"validate"},"polymer":[true,"infer"],
      "mapping":{"target_bead_size":4,"expected_beads_per_role":{"tail":1,"head":2},
        "bonded_classing":{"bonds":[{"label":"b","members":[[0,1]]}],"split":[{"from":"a","into":[["c",[[1,2,3],[]]]]}]}},
      "trajectory_source":{"path":"t.xtc","atom_indices":[3,1],"sasa":[0.14,960]},
      "reference_source":{"kind":"xtb","xtb":[null,300],"precomputed":[null,"t.json"],
        "bonded_terms":["gromacs_itp","a.top","MOL"],"metrics":[{"path":"m.json"}],"transform":{"specific_bond_lengths_nm":{"B":0.47}}},
      "forcefield":{"include_files":["a.itp"]},
      "output":{"exclusions":{"mode":"explicit_nhop","n_hops":3},"dihedrals":[],"coordinates":{}}})";
  // The request mixes object and array forms for nested records and leaves many fields out. The
  // reader brings both into one shape, and that shape is what the comparisons below work on.
  const auto x = cg_read_request(full);
  ASSERT_TRUE(x) << x.error().message;
  // This form has sorted keys and gives absent optional fields as null in places, so the second
  // read has to ignore key order and treat those nulls as absent for the values to be equal.
  const auto v = json_record_to_value(kCgRequestSpec, *x);
  ASSERT_TRUE(v);
  const auto y = cg_read_request(json_write_compact(*v));
  ASSERT_TRUE(y) << y.error().message;
  EXPECT_EQ(*y, *x);
  // The same round trip through the record writers, compact and then pretty, whose keys follow the
  // spec.
  const auto text = json_record_write(kCgRequestSpec, *x);
  ASSERT_TRUE(text);
  EXPECT_EQ(*cg_read_request(*text), *x);
  const auto pretty = json_record_write_pretty(kCgRequestSpec, *x);
  ASSERT_TRUE(pretty);
  EXPECT_EQ(*cg_read_request(*pretty), *x);
  // The version was not in the input, so its place at the top shows that the default is stored and
  // written first. The prefix of 41 characters ends at the comma.
  EXPECT_EQ(pretty->substr(0, 41), "{\n  \"schema_version\": \"kelm-cg.agent.v1\",");
}

TEST(CgRequestWrite, PrettyEmptyContainers) {
  // Empty containers stay on one line in the pretty form, without a line break between the
  // brackets.
  EXPECT_EQ(json_write_pretty(JsonValue(
                JsonObject{{"a", JsonValue(JsonArray{})}, {"b", JsonValue(JsonObject{})}})),
            "{\n  \"a\": [],\n  \"b\": {}\n}");
}

}  // namespace

namespace {

// Entries written into an object already under way, then the spellings read
// back by the enumeration's reader.
TEST(BondedTermKindEntry, WrittenAndRead) {
  std::string out = "{";
  // Entries are appended straight to the string, which already holds the opening brace. The helper
  // tracks whether an entry exists: the first one gets a line break and the indent, later ones a
  // comma ahead of that.
  CgPrettyObject obj{out, "    "};
  cg_write_bonded_term_kind_entry(obj, "kind", BondedTermKind::Constraint);
  // A quote in the key has to be escaped, or the text would no longer be valid JSON.
  cg_write_bonded_term_kind_entry(obj, "k\"2", BondedTermKind::Dihedral);
  EXPECT_TRUE(obj.has_entry);
  // The entry writer adds no closing brace; whoever opened the object has to close it.
  EXPECT_EQ(out, "{\n    \"kind\": \"constraint\",\n    \"k\\\"2\": \"dihedral\"");
  const JsonType t = json_enum_type(kBondedTermKindSpec);
  EXPECT_EQ(*json_typed_read(t, R"("angle")"), JsonValue("angle"));
  // Spellings are case-sensitive. The fault is at column 6, the closing quote of the six-character
  // text.
  EXPECT_EQ(json_typed_read(t, R"("Bond")").error().message,
            "unknown variant `Bond`, expected one of `constraint`, `bond`, `angle`, `dihedral` at "
            "line 1 column 6");
}

}  // namespace
}  // namespace contract_request_test
