/*
 * Constant field tables drive the tests: the same Doc table is read from JSON text, written back
 * as text or as a value, used to rewrite field names in messages, and turned into a JSON Schema.
 * Tables point from field to type to spec, so the constants are declared innermost first. Doc
 * nests Inner and Item, and the three differ in how they treat unknown keys. A read gives either
 * the filled-in record or an error with a message and a path. A schema generator collects named
 * definitions as it describes types, so calls on one generator build on earlier ones.
 */
#include "kelm/common/json_record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "kelm/common/json_read.hpp"
#include "kelm/common/json_schema.hpp"

namespace json_record_test {

using namespace kelm::common;

namespace {

// A name's position here is the parsed value, so "ndjson" gives 1; reordering the names changes
// that result and the wording of the unknown-variant errors.
constexpr std::string_view kModeNames[] = {"none", "ndjson"};
constexpr JsonEnumSpec kMode{"Mode", kModeNames};
constexpr JsonType kModeT{JsonKind::Enum, nullptr, nullptr, &kMode};

// The order of the alternatives is visible: a failed match is worded "a string or an object", and
// the schema's anyOf lists the string first.
constexpr const JsonType* kPathAlts[] = {&kJsonString, &kJsonFreeObject};
constexpr JsonUnionSpec kPath{"PathSpec", kPathAlts};
constexpr JsonType kPathT{JsonKind::Union, nullptr, nullptr, nullptr, &kPath};
constexpr JsonType kPathMap{JsonKind::Map, &kPathT};

// The field tables point to these functions instead of holding values, so a default is built by a
// call when the field is absent.
JsonValue def_1000() { return JsonValue(std::uint64_t{1000}); }
JsonValue def_false() { return JsonValue(false); }
JsonValue def_empty_list() { return JsonValue(JsonArray{}); }

// Both fields have defaults, so a short array is enough: [true] reads as enabled true and every
// 1000.
constexpr JsonFieldSpec kInnerFields[] = {
    {"enabled", &kJsonBool, JsonPresence::Defaulted, def_false},
    {"every", &kJsonNonZeroU64, JsonPresence::Defaulted, def_1000},
};
constexpr JsonRecordSpec kInner{"Inner", kInnerFields, JsonKeyPolicy::Reject};
constexpr JsonType kInnerT{JsonKind::Record, nullptr, &kInner};

constexpr JsonFieldSpec kItemFields[] = {
    {"name", &kJsonString},
    {"size", &kJsonU8, JsonPresence::Optional},
};
// Keep retains undeclared members, placed after the declared ones in key order: name, z, b in the
// text come out as name, b, z.
constexpr JsonRecordSpec kItem{"Item", kItemFields, JsonKeyPolicy::Keep};
constexpr JsonType kItemT{JsonKind::Record, nullptr, &kItem};
constexpr JsonType kItemList{JsonKind::List, &kItemT};

// Declaration order is also the position of each value in the array form and the member order of
// written text. pct and items, with no presence given, are required. An absent tags is filled with
// an empty list on read, but the writers leave it out while empty and its schema states no
// default.
constexpr JsonFieldSpec kDocFields[] = {
    {"id", &kJsonString, JsonPresence::Optional},
    {"mode", &kModeT, JsonPresence::Defaulted, [] { return JsonValue("none"); }},
    {"count", &kJsonU64, JsonPresence::Optional},
    {"pct", &kJsonF64},
    {"inner", &kInnerT, JsonPresence::Optional},
    {"paths", &kPathMap, JsonPresence::Optional},
    {"tags", &kJsonStringList, JsonPresence::Defaulted, def_empty_list, false, false},
    {"items", &kItemList},
};
// Ignore drops unknown members such as note from the record, but their values are still parsed and
// count towards the nesting limit.
constexpr JsonRecordSpec kDoc{"Doc", kDocFields, JsonKeyPolicy::Ignore};

// Joins message and path so one comparison checks both; "<ok>" makes an unexpected success show up
// as a mismatch.
std::string err(const JsonRecordSpec& spec, std::string_view text) {
  auto r = json_record_read(spec, text);
  if (r) return "<ok>";
  return r.error().message + " @ " + json_error_path_display(r.error().path);
}

}  // namespace

// A dot goes before a key unless it comes first, an index takes brackets and no dot, and an
// unknown step shows as a question mark. The empty path is a single dot, meaning the document
// itself.
TEST(JsonRecord, PathDisplay) {
  EXPECT_EQ(json_error_path_display({}), ".");
  EXPECT_EQ(json_error_path_display({std::string("a"), std::size_t{2}, std::string("b")}),
            "a[2].b");
  EXPECT_EQ(json_error_path_display({std::size_t{3}, JsonPathUnknown{}}), "[3].?");
  EXPECT_EQ(json_error_path_display({JsonPathUnknown{}, std::string("k")}), "?.k");
}

TEST(JsonRecord, ReadsDefaultsAndOrder) {
  // The input gives items before pct to show that the record follows the table's order, not the
  // text's. The integer 5 becomes 5.0 because the field is a float, and the keys y, x inside the
  // kept member b come out sorted.
  auto r = json_record_read(
      kDoc, R"({"items":[{"name":"a","z":1,"b":{"y":1,"x":2}}],"pct":5,"note":[1]})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(
      json_write_compact(*r),
      R"({"mode":"none","pct":5.0,"tags":[],"items":[{"name":"a","b":{"x":2,"y":1},"z":1}]})");
  // Text keeps declaration order and leaves out the empty tag list; the
  // value sorts.
  EXPECT_EQ(*json_record_write(kDoc, *r),
            R"({"mode":"none","pct":5.0,"items":[{"name":"a","b":{"x":2,"y":1},"z":1}]})");
  EXPECT_EQ(json_write_compact(*json_record_to_value(kDoc, *r)),
            R"({"items":[{"b":{"x":2,"y":1},"name":"a","z":1}],"mode":"none","pct":5.0})");
  // read(write(x)) == x.
  auto back = json_record_read(kDoc, *json_record_write(kDoc, *r));
  ASSERT_TRUE(back);
  // Equality holds although the text has no tags: the second read fills in the same empty list
  // from the default.
  EXPECT_EQ(*back, *r);
}

TEST(JsonRecord, ArrayFormAndEnumForms) {
  // The eight values match Doc's fields by position. null leaves out the optional id and paths,
  // {"ndjson": null} is the object spelling of an enum name, and inner is itself given as an
  // array.
  auto r = json_record_read(kDoc, R"([null, {"ndjson": null}, 3, 1.5, [true], null, ["t"], []])");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(
      json_write_compact(*r),
      R"({"mode":"ndjson","count":3,"pct":1.5,"inner":{"enabled":true,"every":1000},"tags":["t"],"items":[]})");
}

// Reading stops at the first failure, so several rows that also lack items report the earlier
// fault. A duplicate or missing field is located at its record, whereas an unknown key joins the
// path, as in inner.bad. 18446744073709551616 is one past the unsigned 64-bit maximum and is read
// as floating point, so it fails by type and not by range. null is refused for the defaulted tags,
// though optional fields accept it.
TEST(JsonRecord, FailuresWithPositionsAndPaths) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1 and show where the reader stood. In {"pct":"x" the string ends at column
  // 10 and the error is placed there; with [1] the bracket is at column 8 and the error is at 7,
  // before the array is entered. A missing field is noticed at the closing brace. A union mismatch
  // is placed one past the value, since the whole value is read before the forms are tried.
  const Case cases[] = {
      {"{", "EOF while parsing an object at line 1 column 1 @ ."},
      {"{}", "missing field `pct` at line 1 column 2 @ ."},
      {R"({"pct":1})", "missing field `items` at line 1 column 9 @ ."},
      {R"({"pct":"x","items":[]})",
       "invalid type: string \"x\", expected a number at line 1 column 10 @ pct"},
      {R"({"pct":[1],"items":[]})",
       "invalid type: array, expected a number at line 1 column 7 @ pct"},
      {R"({"pct":1,"count":-1,"items":[]})",
       "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615 at line 1 column 19 @ count"},
      {R"({"pct":1,"count":1.0,"items":[]})",
       "invalid type: floating point `1.0`, expected an integer from 0 to 18446744073709551615 at line 1 column 20 @ count"},
      {R"({"pct":1,"count":18446744073709551616,"items":[]})",
       "invalid type: floating point `1.8446744073709552e19`, expected an integer from 0 to 18446744073709551615 at line 1 column 37 @ "
       "count"},
      {R"({"pct":1,"mode":"json","items":[]})",
       "unknown variant `json`, expected `none` or `ndjson` at line 1 column 22 @ mode"},
      {R"({"pct":1,"mode":null,"items":[]})", "expected value at line 1 column 17 @ mode"},
      {R"({"pct":1,"mode":{"ndjson":1},"items":[]})",
       "invalid type: integer `1`, expected null at line 1 column 27 @ mode"},
      {R"({"pct":1,"mode":{"ndjson":null,"x":1},"items":[]})",
       "expected value at line 1 column 31 @ mode"},
      {R"({"pct":1,"mode":"none","mode":"none"})",
       "duplicate field `mode` at line 1 column 29 @ ."},
      {R"({"pct":1, "mode" :1})", "expected value at line 1 column 19 @ mode"},
      {R"({"pct":1,"inner":{"every":0}})",
       "invalid value: integer `0`, expected an integer from 1 to 18446744073709551615 at line 1 column 27 @ inner.every"},
      {R"({"pct":1,"inner":{"bad":0}})",
       "unknown field `bad`, expected `enabled` or `every` at line 1 column 23 @ inner.bad"},
      {R"({"pct":1,"inner":[true,1,2]})", "trailing characters at line 1 column 26 @ inner"},
      {R"({"pct":1,"inner":[true,1,]})", "trailing comma at line 1 column 26 @ inner"},
      {R"({"pct":1,"paths":{"ref":null}})",
       "data matched none of the forms this field takes: a string or an object at line 1 column 29 @ paths.ref"},
      {R"({"pct":1,"paths":{"a":"x","ref":5},"items":[]})",
       "data matched none of the forms this field takes: a string or an object at line 1 column 34 @ paths.ref"},
      {R"({"pct":1,"items":[5]})",
       "invalid type: integer `5`, expected an object at line 1 column 19 @ items[0]"},
      {R"({"pct":1,"items":[[]]})",
       "invalid type: array, expected an object at line 1 column 18 @ items[0]"},
      {R"({"pct":1,"items":[{"size":256}]})",
       "invalid value: integer `256`, expected an integer from 0 to 255 at line 1 column 29 @ items[0].size"},
      {R"({"pct":1,"items":[{"name":"a","name":"b"}]})",
       "duplicate field `name` at line 1 column 36 @ items[0]"},
      {R"({"pct":1,"items":[{"x":1}]})", "missing field `name` at line 1 column 25 @ items[0]"},
      {R"({"pct":1,"tags":null,"items":[]})",
       "invalid type: null, expected an array at line 1 column 20 @ tags"},
      {R"("s")", "invalid type: string \"s\", expected an object at line 1 column 3 @ ."},
      {R"([null,"none",null])",
       "invalid length 3, expected an array of 8 values at line 1 column 18 @ ."},
      {R"([null,"none",null,1,null,null,[],[],9])", "trailing characters at line 1 column 37 @ ."},
      {R"({"pct":1,"items":[]} x)", "trailing characters at line 1 column 22 @ ."},
  };
  for (const auto& c : cases) EXPECT_EQ(err(kDoc, c.text), c.error) << c.text;
}

// Dotted fields in a message's prose become pointers only where each step is
// one the record has; values, words and unknown steps stay as written.
TEST(JsonRecord, ProsePointers) {
  // paths.ref.x converts because a map takes any key and a free object any member below it.
  // inner.every.x stays because every is a scalar, inner[0] because inner is no list, and
  // items.name because the index is missing. A lone name such as inner is left alone,
  // out/inner.every counts as part of a longer word, and a sentence's final full stop stays
  // outside the pointer.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"inner.every must be at least 1", "/inner/every must be at least 1"},
      {"items[2].name is empty; items[0].size is 3", "/items/2/name is empty; /items/0/size is 3"},
      {"paths.ref.x needs inner.enabled=true", "/paths/ref/x needs /inner/enabled=true"},
      {"wrote inner.json and 'items.name' in out/inner.every",
       "wrote inner.json and 'items.name' in out/inner.every"},
      {"inner.every.x, inner[0], pct.value, items.name", "inner.every.x, inner[0], pct.value, items.name"},
      {"inner is required; count.", "inner is required; count."},
      {"sets inner.every.", "sets /inner/every."},
      {"", ""},
  };
  for (const auto& [in, want] : rows)
    EXPECT_EQ(kelm::common::json_prose_pointers(std::string(in), kDoc), want) << in;
  // A message that opens with its own field, named from its block.
  const std::array<std::array<std::string_view, 3>, 6> at = {{
      {"/environment/ions/salt/molar", "salt.molar must be >= 0",
       "/environment/ions/salt/molar must be >= 0"},
      {"/a/b/2/c", "b[2].c: too long", "/a/b/2/c: too long"},
      {"/a/b/2/c", "b[3].c: too long", "b[3].c: too long"},
      {"/a/molar", "salt.molar must be >= 0", "salt.molar must be >= 0"},
      {"/a/b", "b must be set", "b must be set"},
      {"", "a.b must be set", "a.b must be set"},
  }};
  // The leading field must equal the last steps of the pointer: salt.molar matches the end of
  // /environment/ions/salt/molar and is replaced by the whole pointer. b[3].c fails against
  // /a/b/2/c on the index, and a single name such as b is left as it is even when it matches.
  for (const auto& [pointer, in, want] : at)
    EXPECT_EQ(kelm::common::json_prose_at_pointer(std::string(in), pointer), want) << in;
}

TEST(JsonRecord, DepthLimit) {
  // The document is level 1; an ignored value counts too.
  auto nest = [](int levels) {
    return R"({"pct":1,"items":[],"skip":)" + std::string(levels, '[') + std::string(levels, ']') +
           "}";
  };
  // With the document as level 1, 126 arrays reach level 127 and pass, while 127 arrays reach 128
  // and fail. The comparison takes the first 24 characters, the length of the expected phrase, so
  // the position is not checked.
  EXPECT_EQ(err(kDoc, nest(126)), "<ok>");
  EXPECT_EQ(err(kDoc, nest(127)).substr(0, 24), "recursion limit exceeded");
}

TEST(JsonRecord, WriterRefusesNonFiniteRequiredFloat) {
  // The plain JSON writer prints NaN as null, which would lose the required number without notice;
  // the record writer returns an error instead.
  JsonObject rec{{"pct", JsonValue(std::nan(""))}, {"items", JsonValue(JsonArray{})}};
  auto w = json_record_to_value(kDoc, JsonValue(rec));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "Doc: `pct` is not a finite number");
  JsonObject missing{{"items", JsonValue(JsonArray{})}};
  // There is no text to point into when writing, so the error starts with the record's name in
  // place of a line and column.
  EXPECT_EQ(json_record_write(kDoc, JsonValue(missing)).error(), "Doc: missing field `pct`");
}

// One name stands alone, two are joined by "or", and three or more take "one of" with commas. Enum
// names match by exact case, so "NONE" is refused.
TEST(JsonRecord, NameLists) {
  constexpr std::string_view one[] = {"a"}, three[] = {"a", "b", "c"};
  EXPECT_EQ(json_name_list(one), "`a`");
  EXPECT_EQ(json_name_list(three), "one of `a`, `b`, `c`");
  EXPECT_EQ(json_enum_parse(kMode, "NONE").error(),
            "unknown variant `NONE`, expected `none` or `ndjson`");
  EXPECT_EQ(*json_enum_parse(kMode, "ndjson"), 1u);
}

TEST(JsonSchema, RecordsReferencesAndOptionals) {
  JsonSchemaGenerator g;
  JsonObject root_props;
  // The body is made before the root document because describing the fields is what registers
  // Inner, Item, Mode and PathSpec as definitions.
  JsonValue body = g.record_body(kDoc);
  JsonValue doc = g.root_document("Doc", std::move(body));
  // Besides renaming "definitions" to "$defs", this has to rewrite the references, which the
  // generator makes as "#/definitions/...".
  json_schema_move_definitions(doc);
  // An optional field with a plain type gains "null" in its type list, while an optional reference
  // is wrapped in anyOf with a null type. The defaulted mode wraps its reference in allOf because
  // draft-07 ignores members placed beside $ref. Key policy sets additionalProperties: false for
  // Reject, true for Keep, left out for Ignore.
  EXPECT_EQ(
      json_write_compact(doc),
      R"({"$defs":{"Inner":{"additionalProperties":false,"properties":{"enabled":{"default":false,"type":"boolean"},)"
      R"("every":{"default":1000,"format":"uint64","minimum":1.0,"type":"integer"}},"type":"object"},)"
      R"("Item":{"additionalProperties":true,"properties":{"name":{"type":"string"},)"
      R"("size":{"format":"uint8","minimum":0.0,"type":["integer","null"]}},"required":["name"],"type":"object"},)"
      R"("Mode":{"enum":["none","ndjson"],"type":"string"},)"
      R"("PathSpec":{"anyOf":[{"type":"string"},{"additionalProperties":true,"type":"object"}]}},)"
      R"("$schema":"http://json-schema.org/draft-07/schema#",)"
      R"("properties":{"count":{"format":"uint64","minimum":0.0,"type":["integer","null"]},)"
      R"("id":{"type":["string","null"]},"inner":{"anyOf":[{"$ref":"#/$defs/Inner"},{"type":"null"}]},)"
      R"("items":{"items":{"$ref":"#/$defs/Item"},"type":"array"},)"
      R"("mode":{"allOf":[{"$ref":"#/$defs/Mode"}],"default":"none"},)"
      R"("paths":{"additionalProperties":{"$ref":"#/$defs/PathSpec"},"type":["object","null"]},)"
      R"("pct":{"format":"double","type":"number"},"tags":{"items":{"type":"string"},"type":"array"}},)"
      R"("required":["items","pct"],"title":"Doc","type":"object"})");
}

TEST(JsonSchema, OptionalFormsAndNameClashes) {
  // A true schema already accepts null and stays unchanged; false accepts nothing, so allowing
  // null leaves null as the one accepted type.
  EXPECT_EQ(json_schema_optional(JsonValue(true)), JsonValue(true));
  EXPECT_EQ(json_write_compact(json_schema_optional(JsonValue(false))), R"({"type":"null"})");
  JsonValue listed(
      JsonObject{{"type", JsonValue(JsonArray{JsonValue("string"), JsonValue("null")})}});
  EXPECT_EQ(json_schema_optional(listed), listed);
  // This spec has the same name and values as kMode but is a separate object, and it still gets
  // its own definition, Mode2. It is static because a constexpr JsonType can hold its address only
  // if it has static storage.
  static constexpr JsonEnumSpec other{"Mode", kModeNames};
  static constexpr JsonType otherT{JsonKind::Enum, nullptr, nullptr, &other};
  JsonSchemaGenerator g;
  EXPECT_EQ(json_write_compact(g.type_schema(kModeT)), R"({"$ref":"#/definitions/Mode"})");
  EXPECT_EQ(json_write_compact(g.type_schema(otherT)), R"({"$ref":"#/definitions/Mode2"})");
  // Asking again for a known spec returns its first name and adds nothing, so the five calls here
  // leave three definitions.
  EXPECT_EQ(json_write_compact(g.type_schema(kModeT)), R"({"$ref":"#/definitions/Mode"})");
  static constexpr JsonEnumSpec third{"Mode", kModeNames};
  static constexpr JsonType thirdT{JsonKind::Enum, nullptr, nullptr, &third};
  EXPECT_EQ(json_write_compact(g.type_schema(thirdT)), R"({"$ref":"#/definitions/Mode3"})");
  EXPECT_EQ(json_write_compact(g.type_schema(otherT)), R"({"$ref":"#/definitions/Mode2"})");
  EXPECT_EQ(g.definitions().size(), 3u);
}

// A record that holds a list of itself refers to its own definition, and the
// generation ends with the finished body; a pair lists its two element schemas.
extern const JsonRecordSpec kNode;
// The types form a loop: kNode, its fields, the list, this type, and kNode again. The extern
// declaration above supplies an address to point to before the record is defined.
constexpr JsonType kNodeT = json_record_type(kNode);
constexpr JsonType kNodeList = json_list_type(kNodeT);
constexpr JsonType kLabelled = json_pair_type(kJsonString, kJsonF64);
constexpr JsonFieldSpec kNodeFields[] = {{"children", &kNodeList}, {"weight", &kLabelled}};
const JsonRecordSpec kNode{"Node", kNodeFields, JsonKeyPolicy::Reject};

TEST(JsonSchema, SelfReferenceAndPairs) {
  JsonSchemaGenerator g({.omit_empty_definitions = true});
  // Even the outermost call returns a reference; the body is found under definitions(). The pair
  // has no name of its own, so it is written inline and Node stays the one definition.
  EXPECT_EQ(json_write_compact(g.type_schema(kNodeT)), R"({"$ref":"#/definitions/Node"})");
  ASSERT_EQ(g.definitions().size(), 1u);
  EXPECT_EQ(
      json_write_compact(g.definitions().at("Node")),
      R"({"additionalProperties":false,"properties":{"children":{"items":{"$ref":"#/definitions/Node"},"type":"array"},)"
      R"("weight":{"items":[{"type":"string"},{"format":"double","type":"number"}],"maxItems":2,"minItems":2,"type":"array"}},)"
      R"("required":["children","weight"],"type":"object"})");
  // A pair reads and writes each element by its own type.
  auto r = json_record_read(
      kNode, R"({"children":[{"children":[],"weight":["b",2]}],"weight":["a",1.5]})");
  ASSERT_TRUE(r) << r.error().message;
  // The inner weight was read from the integer 2 and comes back as 2.0, which shows that the
  // pair's second element was converted by its float type.
  EXPECT_EQ(json_write_compact(*json_record_to_value(kNode, *r)),
            R"({"children":[{"children":[],"weight":["b",2.0]}],"weight":["a",1.5]})");
  // The column is that of the failing element, 26 for the first and 32 for the second in the next
  // check, not that of the pair.
  EXPECT_EQ(json_record_read(kNode, R"({"children":[],"weight":[1,1.5]})").error().message,
            "invalid type: integer `1`, expected a string at line 1 column 26");
  EXPECT_EQ(json_record_read(kNode, R"({"children":[],"weight":["a","b"]})").error().message,
            "invalid type: string \"b\", expected a number at line 1 column 32");
  // Nothing defined: no "definitions" member.
  JsonSchemaGenerator empty({.omit_empty_definitions = true});
  EXPECT_EQ(
      json_write_compact(
          empty.root_document("Flat", JsonValue(JsonObject{{"type", JsonValue("object")}}))),
      R"({"$schema":"http://json-schema.org/draft-07/schema#","title":"Flat","type":"object"})");
}
}  // namespace json_record_test
