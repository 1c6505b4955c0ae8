/*
 * Pins down JSON parsing, charge manifest decoding and the charge arithmetic, down to exact error
 * texts and columns. The JSON tests feed literal text to json_parse and its non-finite variant;
 * the manifest tests decode text into a struct, query it, write it back and compare. Decoding and
 * the version check are separate steps for in-memory text, while the file reader does both.
 * Failures come back as values, so a test looks at the result before it reads the payload or the
 * error.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "kelm/common/charge_manifest.hpp"
#include "kelm/common/json_read.hpp"

namespace charge_manifest_test {

using namespace kelm::common;
namespace fs = std::filesystem;

namespace {

// Success yields a fixed marker, so a bad document that decodes shows up as a text mismatch, and
// the error is read just when there is one.
std::string decode_error(std::string_view text) {
  auto m = charge_manifest_from_json(text);
  return m ? std::string("<no error>") : m.error().to_string();
}

}  // namespace

TEST(JsonRead, NumberLiteralsLongerThan64CharactersAreRefused) {
  // Sixty-four ones lie far beyond any 64-bit integer and still parse, so it is the length of the
  // literal that is refused, not its size.
  EXPECT_TRUE(json_parse("[" + std::string(64, '1') + "]"));
  // Sign, point and exponent count towards the length as well: the second literal has 3 + 70 = 73
  // characters. Its value would be an ordinary fraction, and the third one is just 1.
  for (const std::string& n : {std::string(65, '1'), "-0." + std::string(70, '5'),
                               "1e" + std::string(100'000, '0')}) {
    auto v = json_parse("[" + n + "]");
    ASSERT_FALSE(v);
    // Column 2 is where the literal starts, right after the bracket.
    EXPECT_EQ(v.error().to_string(), "number longer than 64 characters at line 1 column 2");
  }
}

TEST(JsonRead, SyntaxErrorsWithPositions) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"\n  @", "expected value at line 2 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 1"},
      {"\"a\\q\"", "invalid escape at line 1 column 4"},
      {"\"\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto v = json_parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().to_string(), c.error) << c.text;
  }
  auto ok = json_parse(" {\"k\": [1, -2, 2.5, \"\\u00e9\\ud83d\\ude00\", true, null]} ");
  ASSERT_TRUE(ok);
  const auto& arr = std::get<JsonArray>(ok->find("k")->storage());
  EXPECT_EQ(arr[0], JsonValue(std::uint64_t{1}));
  EXPECT_EQ(arr[1], JsonValue(std::int64_t{-2}));
  EXPECT_EQ(arr[2], JsonValue(2.5));
  // The escaped surrogate pair d83d de00 joins into the single code point U+1F600, hence one
  // four-byte UTF-8 sequence after the two bytes of U+00E9.
  EXPECT_EQ(arr[3], JsonValue("\xc3\xa9\xf0\x9f\x98\x80"));

  // 127 nested levels read; the 128th fails.
  EXPECT_TRUE(json_parse(std::string(127, '[') + std::string(127, ']')));
  EXPECT_EQ(json_parse(std::string(128, '[') + std::string(128, ']')).error().message,
            "recursion limit exceeded");
  // The ".0" stays in the text, so a message can tell a floating point 2.0 from the integer 2.
  EXPECT_EQ(json_found_text(JsonValue(2.0)), "floating point `2.0`");
  EXPECT_EQ(json_found_text(JsonValue("a\"b")), "string \"a\\\"b\"");
}

TEST(JsonRead, NonFiniteTokensOnlyWhenAsked) {
  // The three tokens Python's json module writes; the plain parse refuses them.
  const auto v = json_parse_non_finite("[NaN, Infinity, -Infinity, -1]");
  ASSERT_TRUE(v);
  const auto& a = std::get<JsonArray>(v->storage());
  // NaN compares unequal even to itself, so equality cannot be used here.
  EXPECT_TRUE(std::isnan(std::get<double>(a[0].storage())));
  EXPECT_EQ(std::get<double>(a[1].storage()), std::numeric_limits<double>::infinity());
  EXPECT_EQ(std::get<double>(a[2].storage()), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(json_parse("[NaN]").error().to_string(), "expected value at line 1 column 2");
  // Near misses fault exactly as the plain parse does.
  for (std::string_view text : {"[nan]", "[Nan]", "[inf]", "[-Inf]", "[-infinity]", "{"})
    EXPECT_EQ(json_parse_non_finite(text).error(), json_parse(text).error()) << text;
  // NaN is taken as a complete token first; the leftover letter at column 4 is then trailing text.
  EXPECT_EQ(json_parse_non_finite("NaNa").error().to_string(), "trailing characters at line 1 column 4");
}

TEST(ChargeManifest, DecodeForms) {
  // Every field may be absent: the version falls back to a default, and there is no net charge
  // rather than a charge of zero.
  auto empty = charge_manifest_from_json("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->schema_version, "kelm-build.charge-manifest.v1");
  EXPECT_TRUE(charge_manifest_fields(*empty).empty());
  EXPECT_FALSE(charge_manifest_net_charge(*empty));

  // One document mixes the accepted forms: atoms as an object or as an [index, charge] pair,
  // free-form JSON under partial_charges and provenance, and null for a field that is not given.
  auto m = charge_manifest_from_json(R"({
        "schema_version": "kelm-pack.charge-manifest.v1", "net_charge_e": -1, "atom_count": 3,
        "partial_charges": {"any": [1, 2]}, "atom_charges": [{"index": 0, "charge_e": -0.5}, [2, -0.5]],
        "provenance": {"deep": [[[{"x": null}]]]}, "tail_charge_e": null, "repeat_charge_e": 0.25,
        "topology_ref": null})");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_TRUE(charge_manifest_check_version(*m));
  EXPECT_EQ(*m->net_charge_e, -1.0f);
  EXPECT_EQ(*m->atom_count, 3u);
  EXPECT_EQ(*m->atom_charges, (std::vector<ChargeAtom>{{0, -0.5f}, {2, -0.5f}}));
  EXPECT_FALSE(m->tail_charge_e);
  EXPECT_FALSE(m->topology_ref);
  // The tail and repeat charges are reported together as repeat_scalars. The tail is null here, so
  // the repeat charge alone is enough to list it; atom_count and partial_charges are set but not
  // listed.
  EXPECT_EQ(charge_manifest_fields(*m),
            (std::vector<std::string>{"net_charge_e", "atom_charges", "repeat_scalars"}));
  EXPECT_EQ(charge_manifest_net_charge(*m),
            (NetChargeSource{"charge_manifest.net_charge_e", -1.0f}));

  // An empty atom list still counts as given, unlike a null or absent one.
  auto only_tail = charge_manifest_from_json(R"({"tail_charge_e": 1, "atom_charges": []})");
  ASSERT_TRUE(only_tail);
  EXPECT_EQ(charge_manifest_fields(*only_tail),
            (std::vector<std::string>{"atom_charges", "repeat_scalars"}));

  // `version` is the older name of `schema_version`; a list may stop early.
  EXPECT_EQ(
      charge_manifest_from_json(R"({"version": "kelm-pack.charge-manifest.v1"})")->schema_version,
      "kelm-pack.charge-manifest.v1");
  EXPECT_EQ(*charge_manifest_from_json("[]"), *empty);
  // In list form the position picks the field: the first is the version and the third the topology
  // reference. Positions past the end stay unset.
  auto short_list = charge_manifest_from_json(R"(["v1", null, "top.prmtop"])");
  ASSERT_TRUE(short_list);
  EXPECT_EQ(short_list->schema_version, "v1");
  EXPECT_EQ(short_list->topology_ref, "top.prmtop");

  // Decoding accepts any version string; a caller that needs a supported one has to run the check
  // itself.
  auto bad_version = charge_manifest_from_json(R"({"schema_version": "v0"})");
  ASSERT_TRUE(bad_version);
  EXPECT_EQ(charge_manifest_check_version(*bad_version).error(),
            "unsupported charge manifest version 'v0'");

  // Written documents read back; 32-bit charges keep their short form.
  m->net_charge_e = 0.1f;
  auto text = json_write_compact(charge_manifest_to_json(*m));
  // Widening 0.1f to double before printing would give 0.10000000149..., and the comma in the
  // search text makes sure the number stops after 0.1.
  EXPECT_NE(text.find("\"net_charge_e\":0.1,"), std::string::npos) << text;
  auto back = charge_manifest_from_json(text);
  ASSERT_TRUE(back) << back.error().to_string() << text;
  EXPECT_EQ(*back, *m);
}

TEST(ChargeManifest, DecodeErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // For a wrong scalar the column is that of its last character: "1" with its quotes ends at 20. A
  // duplicate is reported at the closing quote of the second key, and a missing field at the brace
  // that closes the object. `version` and `schema_version` fill the same field, so giving both is
  // a duplicate. The long list has 14 accepted positions, and its fifteenth value is the trailing
  // one. A skipped field must still be valid JSON.
  const Case cases[] = {
      {R"({"net_charge_e": "1"})", "invalid type: string \"1\", expected a number at line 1 column 20"},
      {R"({"atom_count": -1})", "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615 at line 1 column 17"},
      {R"({"atom_count": 2.0})",
       "invalid type: floating point `2.0`, expected an integer from 0 to 18446744073709551615 at line 1 column 18"},
      {R"({"solute_path": 3})", "invalid type: integer `3`, expected a string at line 1 column 17"},
      {R"({"atom_charges": {}})", "invalid type: object, expected an array at line 1 column 17"},
      {R"({"atom_charges": [{"index": 1}]})", "missing field `charge_e` at line 1 column 30"},
      {R"({"atom_charges": [{"charge_e": 1, "charge_e": 2}]})",
       "duplicate field `charge_e` at line 1 column 44"},
      {R"({"atom_charges": [[1]]})",
       "invalid length 1, expected an array of 2 values at line 1 column 21"},
      {R"({"atom_charges": [[1, 2, 3]]})", "trailing characters at line 1 column 26"},
      {R"({"schema_version": null})", "invalid type: null, expected a string at line 1 column 23"},
      {R"({"net_charge_e": 1, "net_charge_e": 2})",
       "duplicate field `net_charge_e` at line 1 column 34"},
      {R"("text")",
       "invalid type: string \"text\", expected an object at line 1 column 6"},
      {R"({"schema_version": "a", "version": "b"})",
       "duplicate field `schema_version` at line 1 column 33"},
      {R"([null])", "invalid type: null, expected a string at line 1 column 5"},
      {R"(["v", null, null, null, null, null, null, null, null, null, null, null, null, null, 1])",
       "trailing characters at line 1 column 85"},
      {R"({"x": [1,]})", "trailing comma at line 1 column 10"},
      {R"({} {})", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.text), c.error) << c.text;
  // A skipped value may nest deeper than the limit without exhausting anything.
  std::string deep = "{\"skip\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(decode_error(deep), "<no error>");
}

TEST(ChargeManifest, ReadFile) {
  // mkdtemp replaces the X characters in place, so the template must be a writable string.
  std::string tmpl = (fs::temp_directory_path() / "kelm_cm_XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  auto p = (dir / "m.json").string();
  // The temporary stream closes at the end of the statement, so the text is on file before it is
  // read. Each later write truncates what was there.
  std::ofstream(p) << R"({"net_charge_e": 2.5})";
  auto m = read_charge_manifest_file(p);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(*m->net_charge_e, 2.5f);
  std::ofstream(p) << R"({"schema_version": "other"})";
  // Unlike charge_manifest_from_json, the file reader refuses an unsupported version itself.
  EXPECT_EQ(read_charge_manifest_file(p).error(), "unsupported charge manifest version 'other'");
  std::ofstream(p) << "{";
  EXPECT_EQ(read_charge_manifest_file(p).error(),
            "failed to parse charge manifest '" + p +
                "': EOF while parsing an object at line 1 column 1");
  EXPECT_TRUE(read_charge_manifest_file((dir / "none").string())
                  .error()
                  .starts_with("failed to read charge manifest"));
  fs::remove_all(dir);
}

TEST(ChargeArithmetic, SumsMatchesSpreadsTotals) {
  const float none[] = {0.0f};
  // An empty sum is -0.0, the value that leaves any other unchanged when added; starting from it,
  // one +0.0 gives +0.0. The two zeros compare equal, so the sign bit has to be tested.
  EXPECT_TRUE(std::signbit(sum_charges({})));
  EXPECT_FALSE(std::signbit(sum_charges(none)));
  const float q[] = {0.25f, 0.25f, -0.5f};
  // These values are exact in binary and sum to exactly zero. The cases below show that a negative
  // or NaN tolerance, or a non-finite charge on either side, gives no match.
  EXPECT_TRUE(charges_match_net_charge(0.0f, q, 1e-5f));
  EXPECT_FALSE(charges_match_net_charge(0.0f, q, -1.0f));
  EXPECT_FALSE(charges_match_net_charge(0.0f, q, NAN));
  EXPECT_FALSE(charges_match_net_charge(INFINITY, q, 1.0f));
  const float bad[] = {NAN};
  EXPECT_FALSE(charges_match_net_charge(0.0f, bad, 1.0f));
  // A tolerance of zero still accepts an exact match, and the empty sum equals 0.0 despite its
  // sign.
  EXPECT_TRUE(charges_match_net_charge(0.0f, {}, 0.0f));

  EXPECT_EQ(distribute_net_charge(1.0f, 4), (std::vector<float>{0.25f, 0.25f, 0.25f, 0.25f}));
  // With no atoms to share it, or a charge that is not finite, there is no result instead of an
  // empty or NaN-filled list.
  EXPECT_FALSE(distribute_net_charge(1.0f, 0));
  EXPECT_FALSE(distribute_net_charge(NAN, 2));
  EXPECT_FALSE(distribute_net_charge(INFINITY, 2));

  const ComponentCharge mix[] = {{-1.0f, 2}, {1.0f, 3}};
  // Charge times count, summed: -1 * 2 + 1 * 3 = 1.
  EXPECT_EQ(total_molecule_charge(mix), 1.0f);
  // An unknown charge voids the total even when its count is 0.
  const ComponentCharge missing[] = {{1.0f, 3}, {std::nullopt, 0}};
  EXPECT_FALSE(total_molecule_charge(missing));
  EXPECT_EQ(total_molecule_charge({}), 0.0f);
}
}  // namespace charge_manifest_test
