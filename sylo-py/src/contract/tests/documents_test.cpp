// Readers and writers of the contract documents: messages, positions, paths,
// defaults, key policies and round trips.
#include <gtest/gtest.h>

#include <cmath>

#include "contract/types.hpp"
#include "kelm/common/json_read.hpp"

namespace documents_test {

using namespace sylo::contract;
using kelm::common::json_error_path_display;
using kelm::common::json_write_compact;

namespace {

// Folds message, position and path into one string, so a single comparison covers all three. The
// path follows " @ ", and a fault at the document root shows as ".".
std::string fault(const JsonRecordSpec& spec, std::string_view text) {
  auto r = kelm::common::json_record_read(spec, text);
  if (r) return "<ok>";
  return r.error().message + " @ " + json_error_path_display(r.error().path);
}

// Runs the text through the reader and then `contract_serialize`, whose output has its keys
// sorted. Expected strings must therefore be alphabetical, unlike those for `contract_write_text`,
// which keeps the record's own field order.
std::string read_text(const JsonRecordSpec& spec, std::string_view text) {
  auto r = kelm::common::json_record_read(spec, text);
  if (!r) return "<fault> " + r.error().message;
  return json_write_compact(*contract_serialize(spec, *r));
}

// Holds bare pointers. Rows built with `.c_str()` point into temporary strings that live until the
// end of the full `check(...)` call; moving such rows into a named variable would leave the
// pointers dangling.
struct Case {
  const char* text;
  const char* expect;
};

void check(const JsonRecordSpec& spec, std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(fault(spec, c.text), c.expect) << c.text;
}

// The names stand in the record's field order, which is also the order of the 14 values in the
// array form of a run request. Adding or moving a field changes both.
const std::string kAll14 =
    "one of `version`, `run_id`, `system`, `topology`, `trajectory`, `traj`, `inputs`, `device`, "
    "`stream`, "
    "`chunk_frames`, `output_dir`, `checkpoint`, `fail_fast`, `analyses`";

}  // namespace

// Columns count from 1 and mostly name the last character read. In
// `{"analyses":[],"chunk_frames":0}` the `0` is character 31, hence column 31. A field taking a
// string or an object is reported one character later, since its value is read whole before the
// forms are tried: the `5` of `system` is character 25, the report says 26.
TEST(RunRequest, FailureTable) {
  // Reading stops at the first fault: the row with `{"x":1}` reports the missing `name` and never
  // reaches the bad `chunk_frames`. An unknown key is part of the reported path
  // (`checkpoint.every`), while a duplicate key is reported against the object that holds it
  // (`analyses[0]`). Whole-valued floats such as `5.0` are still refused where an integer is
  // expected.
  check(
      kRunRequest,
      {
          {R"({})", "missing field `analyses` at line 1 column 2 @ ."},
          {R"({"analyses":[],"chunk_frames":0})",
           "invalid value: integer `0`, expected an integer from 1 to 18446744073709551615 at line 1 column 31 @ chunk_frames"},
          {R"({"analyses":[],"chunk_frames":5.0})",
           "invalid type: floating point `5.0`, expected an integer from 1 to 18446744073709551615 at line 1 column 33 @ "
           "chunk_frames"},
          {R"({"analyses":[],"fail_fast":"yes"})",
           "invalid type: string \"yes\", expected a boolean at line 1 column 32 @ fail_fast"},
          {R"({"analyses":[],"stream":"json"})",
           "unknown variant `json`, expected `none` or `ndjson` at line 1 column 30 @ stream"},
          {R"({"analyses":[],"stream":null})", "expected value at line 1 column 25 @ stream"},
          {R"({"analyses":[],"stream":{"ndjson":1}})",
           "invalid type: integer `1`, expected null at line 1 column 35 @ stream"},
          {R"({"analyses":[],"system":5})",
           "data matched none of the forms this field takes: a string or an object at line 1 column 26 @ system"},
          {R"({"analyses":[],"inputs":{"ref":null}})",
           "data matched none of the forms this field takes: a string or an object at line 1 column 36 @ "
           "inputs.ref"},
          {R"({"analyses":[],"checkpoint":{"every":5}})",
           "unknown field `every`, expected `enabled` or `interval_frames` at line 1 column 36 @ "
           "checkpoint.every"},
          {R"({"analyses":[],"checkpoint":{"interval_frames":-1}})",
           "invalid value: integer `-1`, expected an integer from 1 to 18446744073709551615 at line 1 column 49 @ "
           "checkpoint.interval_frames"},
          {R"({"analyses":5})",
           "invalid type: integer `5`, expected an array at line 1 column 13 @ analyses"},
          {R"({"analyses":[5]})",
           "invalid type: integer `5`, expected an object at line 1 column 14 @ "
           "analyses[0]"},
          {R"({"analyses":[{"out":"x"}]})",
           "missing field `name` at line 1 column 24 @ analyses[0]"},
          {R"({"analyses":[{"chunk_frames":"8","name":"rg"}]})",
           "invalid type: string \"8\", expected an integer from 1 to 18446744073709551615 at line 1 column 32 @ "
           "analyses[0].chunk_frames"},
          {R"({"analyses":[{"name":"a","name":"b"}]})",
           "duplicate field `name` at line 1 column 31 @ analyses[0]"},
          {R"({"analyses":[],"version":null})",
           "invalid type: null, expected a string at line 1 column 29 @ version"},
          {R"({"Version":1,"analyses":[]})",
           ("unknown field `Version`, expected " + kAll14 + " at line 1 column 10 @ Version")
               .c_str()},
          {R"({"analyses":[{"x":1}],"chunk_frames":0})",
           "missing field `name` at line 1 column 20 @ analyses[0]"},
          {R"(["v",null,null,null,null,null,null,"auto","none",null,".",null,true])",
           "invalid length 13, expected an array of 14 values at line 1 column 68 @ "
           "."},
          {R"("run")",
           "invalid type: string \"run\", expected an object at line 1 column 5 @ ."},
          {"{", "EOF while parsing an object at line 1 column 1 @ ."},
      });
}

TEST(RunRequest, DefaultsFormsAndParams) {
  // `analyses` is the only field a request must have. Fields with a default are filled in, and
  // optional ones without a default, such as `system`, stay out of the output.
  EXPECT_EQ(
      read_text(kRunRequest, R"({"analyses":[]})"),
      R"({"analyses":[],"device":"auto","fail_fast":true,"output_dir":".","stream":"none","version":"kelm-md.agent.v1"})");
  // Unknown keys inside an analysis are kept as its parameters, so `Name` sits beside `name`
  // without clashing. An empty `checkpoint` object still receives its defaults, while an absent
  // one is not created.
  auto r = contract_deserialize_run_request(
      R"({"analyses":[{"Name":1,"bins":200,"name":"rdf","nested":{"b":1,"a":2},"r":0.5}],"checkpoint":{},)"
      R"("fail_fast":false,"stream":{"ndjson":null},"system":"a.gro","topology":{},"inputs":{"ref":"r.pdb"}})");
  ASSERT_TRUE(r) << r.error().message;
  // The value as read is in field order, not sorted order: `version` comes first and `analyses`
  // last. Inside an analysis `name` leads and the parameters follow sorted, and nested objects are
  // sorted too, so `{"b":1,"a":2}` becomes `{"a":2,"b":1}`.
  EXPECT_EQ(
      json_write_compact(*r),
      R"({"version":"kelm-md.agent.v1","system":"a.gro","topology":{},"inputs":{"ref":"r.pdb"},"device":"auto",)"
      R"("stream":"ndjson","output_dir":".","checkpoint":{"enabled":false,"interval_frames":1000},"fail_fast":false,)"
      R"("analyses":[{"name":"rdf","Name":1,"bins":200,"nested":{"a":2,"b":1},"r":0.5}]})");
  // In the array form a null holds the place of an optional field and is then treated as absent,
  // so `run_id` through `inputs` and `checkpoint` vanish from the result.
  auto arr = contract_deserialize_run_request(
      R"(["v0",null,null,null,null,null,null,"cpu","ndjson",64,"out",null,false,[]])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(
      json_write_compact(*arr),
      R"({"version":"v0","device":"cpu","stream":"ndjson","chunk_frames":64,"output_dir":"out","fail_fast":false,"analyses":[]})");
  // 18446744073709551615 is 2^64 - 1, the top of the accepted range, and must not be lost to a
  // signed or floating-point conversion.
  EXPECT_EQ(fault(kRunRequest, R"({"analyses":[],"chunk_frames":18446744073709551615})"), "<ok>");
}

TEST(RunRequest, DepthLimit) {
  // The request object, the `analyses` array and the analysis object already take three levels.
  // With 124 inner arrays the depth is 127, which is accepted; 125 makes 128, which is refused.
  auto doc = [](int inner) {
    return R"({"analyses":[{"name":"x","p":)" + std::string(inner, '[') + std::string(inner, ']') +
           "}]}";
  };
  EXPECT_EQ(fault(kRunRequest, doc(124)), "<ok>");
  // The first 24 characters are exactly "recursion limit exceeded"; cutting there leaves the
  // position and path out of the comparison.
  EXPECT_EQ(fault(kRunRequest, doc(125)).substr(0, 24), "recursion limit exceeded");
}

TEST(PlotAndCompanion, FormsAndWriting) {
  // An axis may be given as an array whose optional tail is left off, so `["f"]` reads as a field
  // without units. Unknown keys of the recommendation itself, `color` and `alpha`, are kept.
  EXPECT_EQ(
      read_text(kPlotRecommendation,
                R"({"title":"T","plot_type":"line","y":["f"],"color":1,"alpha":2,"shape":[]})"),
      R"({"alpha":2,"color":1,"plot_type":"line","shape":[],"title":"T","y":{"field":"f"}})");
  auto rec = kelm::common::json_record_read(
      kPlotRecommendation,
      R"({"title":"T","plot_type":"line","y":{"field":"f","scale":2},"color":1,"alpha":2})");
  // Known fields come first in record order, then the extra keys sorted, so `alpha` precedes
  // `color` although the input had them reversed. The unknown `scale` inside the axis is dropped,
  // so extras survive on the recommendation but not on its axes.
  EXPECT_EQ(*contract_write_text(kPlotRecommendation, *rec),
            R"({"plot_type":"line","y":{"field":"f"},"title":"T","alpha":2,"color":1})");
  // A recommendation has no array form, and `[]` is refused before any character is consumed,
  // which gives column 0. The axis `x` does have one, so its `[]` fails on length instead.
  check(kPlotRecommendation,
        {
            {R"([])",
             "invalid type: array, expected an object at line 1 column 0 @ ."},
            {R"({"title":"t"})", "missing field `plot_type` at line 1 column 13 @ ."},
            {R"({"plot_type":"a","title":"t","shape":[1,-2]})",
             "invalid value: integer `-2`, expected an integer from 0 to 18446744073709551615 at line 1 column 42 @ shape[1]"},
            {R"({"plot_type":"a","title":"t","x":[]})",
             "invalid length 0, expected an array of 3 values at line 1 column 35 @ "
             "x"},
        });
  // The values stand for `path`, `format` and `role` in that order, so "a" becomes the path
  // although `format` is written first. Three of five values suffice because the last two are
  // optional.
  EXPECT_EQ(read_text(kArtifactCompanionMetadata, R"(["a","b","c"])"),
            R"({"format":"b","path":"a","role":"c"})");
  EXPECT_EQ(read_text(kArtifactCompanionMetadata,
                      R"({"columns":["x","y"],"format":"b","path":"a","role":"c"})"),
            R"({"columns":["x","y"],"format":"b","path":"a","role":"c"})");
  check(kArtifactCompanionMetadata,
        {
            {R"(["a","b"])",
             "invalid length 2, expected an array of 5 values at line "
             "1 column 9 @ ."},
            {R"({"path":"a"})", "missing field `format` at line 1 column 12 @ ."},
            {R"({"columns":null,"format":"b","path":"a","role":"c"})",
             "invalid type: null, expected an array at line 1 column 15 @ columns"},
        });
}

TEST(ErrorPayload, ReadAndWrite) {
  // `code` may also be written as an object with one key and a null value. The optional `details`
  // and `traceback` disappear when null, but `attempt` is kept with its null, so a null is not
  // dropped everywhere.
  EXPECT_EQ(
      read_text(
          kRunErrorPayload,
          R"({"message":"m","code":{"E_INTERNAL":null},"stage":1,"attempt":null,"details":null,"traceback":null})"),
      R"({"attempt":null,"code":"E_INTERNAL","context":{},"message":"m","stage":1})");
  std::string all26;
  // Building the list from `contract_error_code_names` keeps the expected message in step with the
  // codes and their order. The empty check leaves out the separator before the first name.
  for (auto n : contract_error_code_names())
    all26 += (all26.empty() ? "`" : ", `") + std::string(n) + "`";
  // When several required fields are missing, the first in record order is reported: `{"extra":1}`
  // lacks both `code` and `message` but names `code`. A null `code` is reported at its first
  // letter, column 9, whereas a null `context` is reported at its last, column 15.
  check(kRunErrorPayload,
        {
            {R"({"code":"e_internal","message":"m"})",
             ("unknown variant `e_internal`, expected one of " + all26 +
              " at line 1 column 20 @ code")
                 .c_str()},
            {R"({"code":null,"message":"m"})", "expected value at line 1 column 9 @ code"},
            {R"({"context":null,"code":"E_INTERNAL","message":"m"})",
             "invalid type: null, expected an object at line 1 column 15 @ context"},
            {R"({"extra":1})", "missing field `code` at line 1 column 11 @ ."},
            {R"({"code":"E_INTERNAL"})", "missing field `message` at line 1 column 21 @ ."},
            {R"({"code":"E_INTERNAL","code":"E_INTERNAL"})",
             "duplicate field `code` at line 1 column 27 @ ."},
            {R"([])",
             "invalid type: array, expected an object at line 1 column 0 @ ."},
        });
}

TEST(Artifact, ReadAndWrite) {
  // Empty is not the same as absent: the empty `sha256` and `units` are written back, while the
  // null `kind` is dropped. The extra key `unit` is kept beside the known `units`.
  EXPECT_EQ(
      read_text(
          kArtifactMetadata,
          R"({"sha256":"","path":"p","format":"npz","bytes":18446744073709551615,"kind":null,"units":{},"unit":"x"})"),
      R"({"bytes":18446744073709551615,"format":"npz","path":"p","sha256":"","unit":"x","units":{}})");
  // `1e3` counts as floating point, though its value is whole, and is echoed as `1000.0` rather
  // than as typed. A wrong value is reported as soon as it is read, before missing fields are
  // looked for, so `{"bytes":-1}` never gets as far as the missing `path`.
  check(
      kArtifactMetadata,
      {
          {R"({"bytes":-1})",
           "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615 at line 1 column 11 @ bytes"},
          {R"({"bytes":1e3})",
           "invalid type: floating point `1000.0`, expected an integer from 0 to 18446744073709551615 at line 1 column 12 @ bytes"},
          {R"({"bytes":"1"})",
           "invalid type: string \"1\", expected an integer from 0 to 18446744073709551615 at line 1 column 12 @ bytes"},
          {R"({"bytes":1,"path":"p","units":{"a":1}})",
           "invalid type: integer `1`, expected a string at line 1 column 36 @ units.a"},
          {R"({"bytes":1,"companions":[{"format":"f","path":"p","role":"r"},{"path":5}]})",
           "invalid type: integer `5`, expected a string at line 1 column 71 @ companions[1].path"},
          {R"({"path":"p","bytes":1})", "missing field `format` at line 1 column 22 @ ."},
          {R"(["p","f",1,"s"])",
           "invalid type: array, expected an object at line 1 column 0 @ ."},
      });
}

TEST(Envelopes, ReadAndWrite) {
  // Shared members without the outer braces. With the opening brace they take 90 characters, and
  // the expected columns below build on that: `,"exit_code":256` then ends at column 106. Changing
  // a value here shifts those columns.
  const std::string base =
      R"("analysis_count":1,"elapsed_ms":5,"finished_at":"b","schema_version":"v","started_at":"a")";
  // The keys in `base` are alphabetical, so cutting it before `finished_at` lets `error` and
  // `exit_code` be put in at their sorted places. An unknown `error` is kept on a success
  // envelope, and absent `results` and `warnings` become empty arrays.
  EXPECT_EQ(
      read_text(kRunSuccessEnvelope,
                "{" + base + R"(,"error":1,"exit_code":255,"run_id":null,"status":"ok"})"),
      "{" + base.substr(0, base.find(",\"finished_at")) +
          R"(,"error":1,"exit_code":255,"finished_at":"b","results":[],"schema_version":"v","started_at":"a","status":"ok","warnings":[]})");
  // 255 is accepted above and 256 is refused here, which pins both sides of the limit. `system`
  // must be an object in an envelope, although a run request also takes a string for it.
  check(
      kRunSuccessEnvelope,
      {
          {("{" + base + R"(,"exit_code":256,"status":"ok"})").c_str(),
           "invalid value: integer `256`, expected an integer from 0 to 255 at line 1 column 106 @ exit_code"},
          {("{" + base + R"(,"exit_code":0,"status":"error"})").c_str(),
           "unknown variant `error`, expected `ok` or `dry_run` at line 1 column 121 @ status"},
          {("{" + base +
            R"(,"exit_code":0,"results":[{"analysis":"a","out":"o","status":"no"}],"status":"ok"})")
               .c_str(),
           "unknown variant `no`, expected `ok` or `dry_run` at line 1 column 155 @ "
           "results[0].status"},
          {("{" + base + R"(,"exit_code":0,"status":"ok","warnings":null})").c_str(),
           "invalid type: null, expected an array at line 1 column 134 @ warnings"},
          {("{" + base + R"(,"exit_code":0,"status":"ok","system":"s.gro"})").c_str(),
           "invalid type: string \"s.gro\", expected an object at line 1 column 135 @ system"},
          {R"({"results":[{"analysis":"a","status":"ok"}]})",
           "missing field `out` at line 1 column 42 @ results[0]"},
      });
  // The huge `exit_code` raises no fault of its own here, although the success envelope stops at
  // 255. Reading goes on to the closing brace at column 141, where the missing `error` is found.
  EXPECT_EQ(fault(kRunErrorEnvelope,
                  "{" + base + R"(,"exit_code":18446744073709551615,"status":"error"})"),
            "missing field `error` at line 1 column 141 @ .");
  EXPECT_EQ(fault(kRunErrorEnvelope, "{" + base + R"(,"status":"ok"})"),
            "unknown variant `ok`, expected `error` at line 1 column 104 @ status");
}

TEST(Events, ArrayFormsAndFaults) {
  // The reported length is the index of the first required value that is missing, not the number
  // supplied. One value is given here, but positions 1 and 2 are optional and `error` at position
  // 3 is not, so the message says 3.
  check(kAnalysisFailedEvent, {{R"(["analysis_failed"])",
                                "invalid length 3, expected an array of 8 values at line 1 "
                                "column 19 @ ."}});
  // By the same rule a lone "run_started" reports length 2, since position 1 may be left out and
  // position 2 may not. The `event` tag accepts just its own name, so another event's object is
  // refused at the tag.
  check(kRunStartedEvent,
        {
            {R"(["run_started"])",
             "invalid length 2, expected an array of 9 values at line 1 column "
             "15 @ ."},
            {R"({"event":"checkpoint"})",
             "unknown variant `checkpoint`, expected `run_started` at line 1 column 21 @ event"},
            {R"({"event":"run_started","total":1,"total":1})",
             "duplicate field `total` at line 1 column 40 @ ."},
            {R"(5)",
             "invalid type: integer `5`, expected an object at line 1 column 1 @ ."},
        });
  check(kRunFailedEvent, {{R"(["run_failed"])",
                           "invalid length 1, expected an array of 2 values at "
                           "line 1 column 14 @ ."}});
  // Positions in an array form appear in the path as indexes, so the fault inside the fourth value
  // reads `[3].code`.
  check(
      kAnalysisFailedEvent,
      {
          {R"(["analysis_failed",null,null,{"code":5}])",
           "expected value at line 1 column 38 @ [3].code"},
          {R"({"event":"analysis_failed","completed":0,"total":0,"progress_pct":null,"error":{"code":"E_INTERNAL","message":"m"}})",
           "invalid type: null, expected a number at line 1 column 70 @ progress_pct"},
      });
  // An event read from its array form is written as an object with named fields.
  EXPECT_EQ(
      read_text(kCheckpointEvent, R"(["checkpoint",0,"rdf",10])"),
      R"({"analysis_index":0,"analysis_name":"rdf","event":"checkpoint","frames_processed":10})");
  // `progress_pct` is a float field, so the integer 0 is written as `0.0`. The unknown `note` is
  // dropped here, whereas an envelope keeps its unknown keys.
  EXPECT_EQ(
      read_text(
          kRunStartedEvent,
          R"({"event":"run_started","config_path":"run.json","dry_run":false,"analysis_count":2,"completed":0,"total":2,"progress_pct":0,"note":1,"eta_ms":null})"),
      R"({"analysis_count":2,"completed":0,"config_path":"run.json","dry_run":false,"event":"run_started","progress_pct":0.0,"total":2})");
}

TEST(Events, RoundTripAndNonFiniteProgress) {
  // The nested document mixes an array-form axis, an unknown envelope key with its own nesting,
  // and companions, so that one pass goes through many record types at once.
  const char* text =
      R"({"event":"run_completed","final_envelope":{"analysis_count":1,"elapsed_ms":5,"exit_code":0,"finished_at":"b",)"
      R"("schema_version":"v","started_at":"a","status":"ok","x":{"b":1,"a":[2.5,-1]},"results":[{"analysis":"rdf","out":"o",)"
      R"("status":"dry_run","artifact":{"path":"p","format":"npz","bytes":3,"sha256":"s","plot_recommendations":[{"plot_type":"line","title":"t","x":["time_ps","ps"]}],)"
      R"("companions":[{"path":"c","format":"csv","role":"array_table","columns":["a"]}]}}]}})";
  auto r = kelm::common::json_record_read(kRunCompletedEvent, text);
  ASSERT_TRUE(r) << r.error().message;
  auto written = contract_write_text(kRunCompletedEvent, *r);
  ASSERT_TRUE(written);
  auto back = kelm::common::json_record_read(kRunCompletedEvent, *written);
  ASSERT_TRUE(back);
  // Values are compared rather than texts, because the written text may differ from the input in
  // key order, filled defaults and array forms. Equality shows that reading the written text
  // yields the same value again.
  EXPECT_EQ(*back, *r);
  // A required float that is not finite cannot be written as JSON.
  JsonValue ev = *kelm::common::json_record_read(
      kAnalysisStartedEvent,
      R"({"event":"analysis_started","index":0,"analysis":"a","out":"o","completed":0,"total":1,"progress_pct":1})");
  // JSON text cannot spell NaN, so it is planted in the value after reading. Members are reached
  // by position, and `progress_pct` is the seventh field, index 6; a field added before it would
  // make this line overwrite another one.
  std::get<kelm::common::JsonObject>(ev.storage())[6].second = JsonValue(std::nan(""));
  EXPECT_EQ(contract_serialize(kAnalysisStartedEvent, ev).error(),
            "AnalysisStartedEvent: `progress_pct` is not a finite number");
}
}  // namespace documents_test
