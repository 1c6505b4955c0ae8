/*
 * Feeds hand-written JSON to the request and source-bundle readers and checks what comes back, as
 * text. Most request cases go through request(), which wraps a target and optional extra members
 * in an otherwise complete document. The read helpers then turn the outcome into one string: the
 * record's compact JSON on success, or the failure message and its JSON pointer. Because success
 * text in these cases contains no " @ ", that separator also serves as the test for failure. The
 * last test skips the text reader and converts values that are already parsed.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelm/build/documents.hpp"
#include "kelm/common/json.hpp"

namespace documents_read_test {

namespace {

using namespace kelm::build;
using kelm::common::json_write_compact;

const std::string kTarget = R"({"mode":"linear_homopolymer","repeat_unit":"A","n_repeat":3})";
// Holds the remaining required members without the closing brace, which request() adds.
const std::string kRest =
    R"("source_ref":{"bundle_id":"b","bundle_path":"b.json"},"realization":{"conformation_mode":"extended"},)"
    R"("artifacts":{"coordinates":"o.pdb","build_manifest":"m.json","charge_manifest":"c.json"})";

// `extra` is placed before the target and must end with a comma. Rows that pass their own
// `realization` repeat the one in kRest, but the reader works from front to back, so it stops at
// the bad seed before it reaches the second copy.
std::string request(const std::string& target, const std::string& extra = "") {
  return R"({"request_id":"r1",)" + extra + R"("target":)" + target + "," + kRest + "}";
}

// The record's compact text, or "message @ pointer" with the message's
// position left out (positions are the JSON reader's own).
std::string shown(const std::expected<JsonValue, JsonRecordError>& r) {
  if (r) return json_write_compact(*r);
  auto d = build_read_error_detail(r.error());
  EXPECT_EQ(d.code, "E_CONFIG_VALIDATION");
  std::string m = d.message;
  // Searching from the end cuts only the position suffix, so an earlier " at line " inside quoted
  // input would survive. A failure without a pointer is shown as "-".
  if (auto at = m.rfind(" at line "); at != std::string::npos) m.erase(at);
  return m + " @ " + d.path.value_or("-");
}
std::string read_request(const std::string& text) { return shown(build_deserialize_request(text)); }
std::string read_bundle(const std::string& text) {
  return shown(build_deserialize_source_bundle(text));
}

TEST(BuildRequestRead, DefaultsOfAMinimalRequest) {
  auto r = build_deserialize_request(request(R"({"mode":"m"})"));
  ASSERT_TRUE(r) << r.error().message;
  // Termini that are absent altogether come out as empty strings, unlike an empty `termini`
  // object, which gives "default" for both ends. The defaulted `validation` block likewise writes
  // `cache_dir` as null, while one read from the input without that key leaves it out.
  EXPECT_EQ(
      json_write_compact(*r),
      R"({"schema_version":"kelm-build.agent.v1","request_id":"r1","source_ref":{"bundle_id":"b","bundle_path":"b.json"},)"
      R"("target":{"mode":"m","termini":{"head":"","tail":""},"stereochemistry":{"mode":"inherit"}},)"
      R"("realization":{"conformation_mode":"extended","qc_policy":"strict"},"port_cap_overrides":[],)"
      R"("validation":{"depth":"deep","cache_mode":"off","cache_dir":null},)"
      R"("artifacts":{"coordinates":"o.pdb","build_manifest":"m.json","charge_manifest":"c.json"}})");
}

TEST(BuildRequestRead, LocatedFailures) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Each pointer leads to the innermost value being read: the third block's count is
  // /target/blocks/2/count, since array positions start at 0. Integers fail in two ways: -1 and
  // 256 have the right type but are out of range, while 2.5 and even 7.0 are refused as floating
  // point. An explicit null still counts as an occurrence, so `repeat_unit` given as null and then
  // "A" is a duplicate. The fixed pair `torsion_window_deg` reports a short array as a wrong
  // length and a long one as trailing characters.
  const Case cases[] = {
      {"", "EOF while parsing a value @ -"},
      {R"("x")", "invalid type: string \"x\", expected an object @ -"},
      {"{}", "missing field `request_id` @ -"},
      {request("{}"), "missing field `mode` @ /target"},
      {request("7"), "invalid type: integer `7`, expected an object @ /target"},
      {request(
           R"({"mode":"m","blocks":[{"token":"A","count":1},{"token":"B","count":2},{"token":"C","count":"3"}]})"),
       "invalid type: string \"3\", expected an integer from 0 to 18446744073709551615 @ /target/blocks/2/count"},
      {request(R"({"mode":"m","mode":"n"})"), "duplicate field `mode` @ /target"},
      {request(R"({"mode":"m","repeat_unit":null,"repeat_unit":"A"})"),
       "duplicate field `repeat_unit` @ /target"},
      {request(R"({"mode":"m","termini":null})"),
       "invalid type: null, expected an object @ /target/termini"},
      {request(R"({"mode":"m","n_repeat":-1})"),
       "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615 @ /target/n_repeat"},
      {request(R"({"mode":"m","n_repeat":2.5})"),
       "invalid type: floating point `2.5`, expected an integer from 0 to 18446744073709551615 @ /target/n_repeat"},
      {request(R"({"mode":"m","composition":[]})"),
       "invalid type: array, expected an object @ /target/composition"},
      {request(
           R"({"mode":"m","graph_edges":[{"from":"a","to":"b","from_junction":"t","to_junction":"h","bond_order":256}]})"),
       "invalid value: integer `256`, expected an integer from 0 to 255 @ /target/graph_edges/0/bond_order"},
      {request("[]"), "invalid length 0, expected an array of 20 values @ /target"},
      {request(R"({"mode":"m","blocks":[["A"]]})"),
       "invalid length 1, expected an array of 2 values @ /target/blocks/0"},
      {R"({"request_id" "x"})", "expected `:` @ -"},
      {R"({"request_id":"r" "x":1})", "expected `,` or `}` @ /?"},
      {request(R"({"mode":"m","zz":{"a":[1,2,}})"), "expected value @ /target/zz"},
      {request(R"({"mode":"m"})", R"("realization":{"conformation_mode":"e","seed":7.0},)"),
       "invalid type: floating point `7.0`, expected an integer from 0 to 18446744073709551615 @ /realization/seed"},
      {request(R"({"mode":"m"})", R"("realization":{"conformation_mode":"e","seed":-1},)"),
       "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615 @ /realization/seed"},
      {request(R"({"mode":"m"})", R"("conformer_policy":{"torsion_window_deg":[1]},)"),
       "invalid length 1, expected an array of length 2 @ /conformer_policy/torsion_window_deg"},
      {request(R"({"mode":"m"})", R"("conformer_policy":{"torsion_window_deg":[1,2,3]},)"),
       "trailing characters @ /conformer_policy/torsion_window_deg"},
      {request(R"({"mode":"m"})", R"("validation":null,)"),
       "invalid type: null, expected an object @ /validation"},
      {request(R"({"mode":"m"})",
               R"("port_cap_overrides":[{"node_id":"n","port":"p","cap":{"port":"x"}}],)"),
       "missing field `token` @ /port_cap_overrides/0/cap"},
  };
  // The input is printed with a mismatch because the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(read_request(c.text), c.want) << c.text;
}

TEST(BuildRequestRead, ValuesAndForms) {
  struct Case {
    std::string target;
    std::string extra;
    std::string want_part;
  };
  // Record fields and map keys treat repeats differently: a second `mode` is an error, but a
  // second "A" in `composition` replaces the first, and the map is written in key order. Unknown
  // keys are skipped even when repeated, and names are case-sensitive, so `Mode` with a number
  // does no harm. A record may also be given as an array in field order; the edge row starts with
  // null for an optional member, which is then left out, and its missing bond order becomes 1.
  const Case cases[] = {
      {R"({"mode":"m","termini":{}})", "", R"("termini":{"head":"default","tail":"default"})"},
      {R"({"mode":"m","composition":{"B":1,"A":2,"A":3}})", "", R"("composition":{"A":3,"B":1})"},
      {R"(["linear_homopolymer"])", "", R"("target":{"mode":"linear_homopolymer","termini")"},
      {R"({"mode":"m","n_repeat":18446744073709551615})", "", R"("n_repeat":18446744073709551615)"},
      {R"({"mode":"m","graph_edges":[[null,"a","b","h","t"]]})", "",
       R"("graph_edges":[{"from":"a","to":"b","from_junction":"h","to_junction":"t","bond_order":1}])"},
      {R"({"mode":"m","Mode":3,"x":{"y":[1,{"z":null}]},"x":2})", "",
       R"("target":{"mode":"m","termini")"},
      {R"({"mode":"m"})", R"("conformer_policy":null,)", R"("port_cap_overrides":[])"},
      {R"({"mode":"m"})", R"("validation":["shallow"],)",
       R"("validation":{"depth":"shallow","cache_mode":"off"})"},
  };
  for (const auto& c : cases) {
    const std::string got = read_request(request(c.target, c.extra));
    // A substring is enough to detect failure too, since an error message would not contain the
    // expected part.
    EXPECT_NE(got.find(c.want_part), std::string::npos) << got;
  }
}

TEST(BuildRequestRead, SeedAndFloatFields) {
  // The seed is the largest unsigned 64-bit integer; passing through a double would round it up to
  // 18446744073709551616. `step_scale` is narrowed to 32 bits, so 0.1 comes back as the widened
  // 0.10000000149011612.
  const std::string t =
      R"({"request_id":"r","source_ref":["b","p"],"target":["m"],"artifacts":["o",null,"m","c"],)"
      R"("realization":{"conformation_mode":"e","seed":18446744073709551615,"relax":{"step_scale":0.1}}})";
  const std::string got = read_request(t);
  EXPECT_NE(
      got.find(
          R"("seed":18446744073709551615,"relax":{"mode":"graph_spring","step_scale":0.10000000149011612})"),
      std::string::npos)
      << got;
}

TEST(BuildRequestRead, ArrayFormLengths) {
  // (record text under `source_ref` / `artifacts`, expected failure or "").
  const std::pair<std::string, std::string> rows[] = {
      {R"("source_ref":["b","p"])", ""},
      {R"("source_ref":["b"])", "invalid length 1, expected an array of 3 values"},
      {R"("artifacts":["o"])", "invalid length 2, expected an array of 9 values"},
      {R"("artifacts":["o",null,"m","c"])", ""},
      {R"("artifacts":[])", "invalid length 0, expected an array of 9 values"},
  };
  for (const auto& [field, want] : rows) {
    std::string t = R"({"request_id":"r1","target":{"mode":"m"},)" + field + ",";
    // The filler must leave out the member under test, otherwise the document would fail as a
    // duplicate field instead.
    if (field.starts_with(R"("source_ref")"))
      t +=
          R"("realization":{"conformation_mode":"e"},"artifacts":{"coordinates":"o","build_manifest":"m","charge_manifest":"c"}})";
    else
      t +=
          R"("source_ref":{"bundle_id":"b","bundle_path":"p"},"realization":{"conformation_mode":"e"}})";
    const std::string got = read_request(t);
    // Only the start of a failure is compared, which leaves its pointer unchecked here.
    if (want.empty())
      EXPECT_EQ(got.find(" @ "), std::string::npos) << got;
    else
      EXPECT_EQ(got.substr(0, want.size()), want) << got;
  }
  // Position 0, the schema version, has a default, so an empty request first misses `request_id`
  // at position 1. In the next check five values are present and positions 5 to 7 may be absent,
  // so the failure names position 8, `artifacts`.
  EXPECT_EQ(read_request("[]").substr(0, 44),
            "invalid length 1, expected an array of 9 val");
  EXPECT_EQ(read_request(R"(["v","r",["b","p"],["m"],["e"]])").substr(0, 17), "invalid length 8,");
}

TEST(BuildRequestRead, NestingLimitAndUnknownDepth) {
  // Depth through a located value: provenance of a bundle holds free JSON.
  auto bundle = [](const std::string& provenance) {
    return R"({"schema_version":"s","bundle_id":"b","training_context":{"mode":"t"},"provenance":)" +
           provenance + R"(,"capabilities":{},"artifacts":{"source_coordinates":"c"}})";
  };
  auto arrays = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The bundle object itself counts as one level: 126 arrays inside it make 127 and are accepted,
  // while 127 arrays make 128 and are refused.
  EXPECT_EQ(read_bundle(bundle(arrays(126))).find(" @ "), std::string::npos);
  EXPECT_EQ(read_bundle(bundle(arrays(127))).substr(0, 24), "recursion limit exceeded");
  // An unknown key is skipped at any depth.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Skipping must neither apply that limit nor use stack in proportion to depth, as 100000 nested
  // arrays would show. The empty array for `capabilities` is valid because its elements all have
  // defaults.
  EXPECT_EQ(read_bundle(R"({"zz":)" + deep +
                        R"(,"schema_version":"s","bundle_id":"b","training_context":["t"],)"
                        R"("capabilities":[],"artifacts":["c"]})")
                .find(" @ "),
            std::string::npos);
}

TEST(SourceBundleRead, DefaultsMapsAndFreeValues) {
  const std::string min =
      R"({"schema_version":"s","bundle_id":"b","training_context":{"mode":"t"},"capabilities":{},"artifacts":{"source_coordinates":"c"}})";
  EXPECT_EQ(
      read_bundle(min),
      R"({"schema_version":"s","bundle_id":"b","training_context":{"mode":"t","training_oligomer_n":0},"provenance":null,)"
      R"("unit_library":{},"motif_library":{},"junction_library":{},"capabilities":{"supported_target_modes":[],)"
      R"("supported_conformation_modes":[],"supported_tacticity_modes":[],"supported_termini_policies":[],)"
      R"("charge_transfer_supported":false},"artifacts":{"source_coordinates":"c"},"charge_model":null})");
  // Drops the closing brace of the minimal bundle and appends one member, so the member is read
  // after all the existing ones.
  auto with = [&](const std::string& member) {
    return min.substr(0, min.size() - 1) + "," + member + "}";
  };
  // Map keys are ordered by byte value, which puts "B" before "a" and "ab" before "b", and the
  // later "a" wins. The same holds inside free JSON such as `provenance`, while a repeated bundle
  // field is an error. In pointers a key's "/" becomes ~1 and its "~" becomes ~0, so a/b~ is shown
  // as a~1b~0; the dot in peg.v2 needs no escape.
  const std::pair<std::string, std::string> rows[] = {
      {R"("unit_library":{"b":{},"a":{},"B":{},"ab":{},"a":{"display_name":"x"}})",
       R"("unit_library":{"B":{"junctions":{}},"a":{"display_name":"x","junctions":{}},"ab":{"junctions":{}},"b":{"junctions":{}}})"},
      {R"("provenance":{"b":-3,"a":2.5,"b":1})", R"("provenance":{"a":2.5,"b":1})"},
      {R"("unit_library":null)", "invalid type: null, expected an object @ /unit_library"},
      {R"("charge_model":1,"charge_model":2)", "duplicate field `charge_model` @ -"},
      {R"("provenance":{"a":[1,{"k":tru}]})", "expected ident @ /provenance/a/1/k"},
      {R"("junction_library":{"peg.v2":{"attach_atom":["unit","name C"],"bond_order":-1},"a/b~":{}})",
       "invalid value: integer `-1`, expected an integer from 0 to 255 @ /junction_library/peg.v2/bond_order"},
      {R"("junction_library":{"a/b~":{"attach_atom":["unit"]}})",
       "invalid length 1, expected an array of 2 values @ "
       "/junction_library/a~1b~0/attach_atom"},
      {R"("capabilities":{"sequence_token_support":{"allowed_adjacencies":[{"a":"b"}]}})",
       "invalid type: object, expected an array of length 2 @ "
       "/capabilities/sequence_token_support/allowed_adjacencies/0"},
  };
  for (const auto& [member, want] : rows) {
    std::string text = with(member);
    // The minimal bundle already has `capabilities`, so the old member is removed first to avoid a
    // duplicate-field error. 18 is the length of that member with its comma.
    if (member.starts_with(R"("capabilities")"))
      text.replace(text.find(R"("capabilities":{},)"), 18, "");
    const std::string got = read_bundle(text);
    EXPECT_NE(got.find(want), std::string::npos) << member << "\n  got: " << got;
  }
  EXPECT_EQ(read_bundle("{}").substr(0, 30), "missing field `schema_version`");
  // Nine values are enough because the tenth, `charge_model`, is optional. With only four,
  // positions 4 to 6 take defaults and the failure names position 7, `capabilities`.
  EXPECT_EQ(read_bundle(R"(["s","b",["t"],null,{},{},{},[],["c"]])").find(" @ "),
            std::string::npos);
  EXPECT_EQ(read_bundle(R"(["s","b",["t"],null])").substr(0, 17), "invalid length 7,");
}

TEST(BuildRequestRead, ArtifactRequestFromValue) {
  // This path reports a bare string, with neither a pointer nor a position in the text.
  auto e = build_artifact_request_from_json(JsonValue(kelm::common::JsonObject{}));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "missing field `coordinates`");
  auto s = build_artifact_request_from_json(JsonValue("x"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "invalid type: string \"x\", expected an object");
}

}  // namespace
}  // namespace documents_read_test
