/*
 * Pins the written and read forms of the optimization records: scores and parameters become
 * records and are written as JSON, and status objects are read back from text. Results are
 * compared as whole strings, so key order, number spelling and error columns all count. The
 * evaluation status links the tests: one takes its schema from the spec, another reads it with the
 * same spec, and its values are then placed inside evaluation records. The batch test defines
 * small evaluators that override the single evaluation and leave batching to the base class. The
 * tests share no state and can run in any order.
 */
#include "kelm/cg/records/optimization.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kelm/common/json.hpp"
#include "kelm/common/json_schema.hpp"

namespace contract_optimization_test {

using namespace kelm::cg;
using namespace kelm::common;

namespace {

TEST(NormalizeParameters, BoundsCases) {
  const double values[] = {1, 2, 3};
  // Each value is scaled as (value - min) / (max - min), so p gives (1 - 0) / 2 = 0.5. The range
  // of q has no width; its value 2 equals the bound and gives 0.0, not the NaN of 0 / 0. The third
  // value has no bound and yields no entry.
  const ParameterBound a[] = {{"p", 0, 2}, {"q", 2, 2}};
  EXPECT_EQ(normalize_parameters(values, a), (std::vector<double>{0.5, 0.0}));
  // The value 2 now lies above a range fixed at 1, and above a zero-width range the result is 1.0.
  const ParameterBound b[] = {{"p", 0, 2}, {"q", 1, 1}};
  EXPECT_EQ(normalize_parameters(values, b), (std::vector<double>{0.5, 1.0}));
  // A NaN has to come through as NaN instead of being forced to a plausible 0 or 1. There is one
  // value for two bounds, so just index 0 is looked at.
  const double nan_value[] = {std::nan("")};
  EXPECT_TRUE(std::isnan(normalize_parameters(nan_value, a)[0]));
}

TEST(OptimizationRecords, WrittenForms) {
  const ParameterBound bounds[] = {{"bond.0_1.force_kj_mol_nm2", 0, 5000}};
  // 1250 / 5000 gives the normalized 0.25. The 7 has no bound, so it stays in `parameters` but
  // gets no normalized entry.
  auto rec = completed_evaluation_record(0, {1250, 7}, bounds, 0.5, 42, std::nullopt);
  EXPECT_EQ(*json_record_write(kEvaluationRecordSpec, rec),
            R"({"id":0,"parameters":[1250.0,7.0],"normalized_parameters":[0.25],"objective":0.5,)"
            R"("metrics":{"objective":0.5},"status":{"status":"completed"},"seed":42})");
  // An absent or non-finite objective is null; absent phase and figures leave no key.
  auto& o = std::get<JsonObject>(rec.storage());
  // Index 3 is `objective` because the object keeps its members in the order written above: id,
  // parameters, normalized_parameters, objective. A field added ahead of it would make this line
  // overwrite another member. The value form checked next sorts its keys by name, while the record
  // writer keeps the order of the spec.
  o[3].second = JsonValue(std::numeric_limits<double>::infinity());
  EXPECT_EQ(
      json_write_compact(*json_record_to_value(kEvaluationRecordSpec, rec)),
      R"({"id":0,"metrics":{"objective":0.5},"normalized_parameters":[0.25],"objective":null,)"
      R"("parameters":[1250.0,7.0],"seed":42,"status":{"status":"completed"}})");

  const std::pair<std::string, double> best[] = {{"bond.0_1.force_kj_mol_nm2", 1250}};
  JsonValue report(
      JsonObject{{"status", JsonValue("error")},
                 {"method", JsonValue("pso")},
                 {"objective", JsonValue("o")},
                 {"objective_value", JsonValue(std::numeric_limits<double>::infinity())},
                 {"converged", JsonValue(false)},
                 {"bounds", JsonValue(JsonArray{parameter_bound_value(bounds[0])})},
                 {"best_parameters", best_parameters_value(best)},
                 {"evaluations", JsonValue(JsonArray{})},
                 {"message", JsonValue("m")}});
  // The infinite objective keeps its key and becomes null. The bounds were given as the integers 0
  // and 5000 but are floating fields, hence 0.0 and 5000.0. A best parameter is a two-element
  // array, not an object.
  EXPECT_EQ(*json_record_write_pretty(kOptimizationReportSpec, report),
            "{\n  \"status\": \"error\",\n  \"method\": \"pso\",\n  \"objective\": \"o\",\n"
            "  \"objective_value\": null,\n  \"converged\": false,\n  \"bounds\": [\n    {\n"
            "      \"name\": \"bond.0_1.force_kj_mol_nm2\",\n      \"min\": 0.0,\n      \"max\": "
            "5000.0\n    }\n"
            "  ],\n  \"best_parameters\": [\n    [\n      \"bond.0_1.force_kj_mol_nm2\",\n      "
            "1250.0\n    ]\n"
            "  ],\n  \"evaluations\": [],\n  \"message\": \"m\"\n}");
}

// One alternative per variant, the failures requiring a string reason;
// 128-bit counts carry their own format.
TEST(EvaluationStatusSchema, AlternativesAndFormats) {
  JsonSchemaGenerator g;
  (void)g.type_schema(json_tagged_type(kEvaluationStatusSpec));
  const JsonValue& def = g.definitions().at("EvaluationStatus");
  const auto& alts = std::get<JsonArray>(def.find("oneOf")->storage());
  // Stops the test here if the count is off, since the lines below index into the array.
  ASSERT_EQ(alts.size(), 5u);
  EXPECT_EQ(
      json_write_compact(alts[0]),
      R"({"properties":{"status":{"enum":["completed"],"type":"string"}},"required":["status"],"type":"object"})");
  EXPECT_EQ(
      json_write_compact(alts[1]),
      R"({"properties":{"reason":{"type":"string"},"status":{"enum":["failed_simulation"],"type":"string"}},)"
      R"("required":["reason","status"],"type":"object"})");
  EXPECT_EQ(json_write_compact(g.type_schema(kJsonU128)),
            R"({"format":"uint128","minimum":0.0,"type":"integer"})");
}

// Batches score in list order, each as a single evaluation would.
TEST(OperationTables, BatchesFollowSingleEvaluations) {
  // The score carries the running call number, so it shows the order of evaluation as well as the
  // input. For the batch {1}, {}, {2} the calls are numbered 1, 2, 3: the first gives 1 * 10 + 1 =
  // 11 and the last 2 * 10 + 3 = 23.
  struct Counting : CgObjective {
    int calls = 0;
    ObjectiveEvaluation evaluate(std::span<const double> v) override {
      ++calls;
      if (v.empty()) return {std::nullopt, {EvaluationOutcome::InvalidParameters, "empty"}, {}};
      return completed_objective_evaluation(v[0] * 10 + calls);
    }
  } obj;
  // An empty batch must not call evaluate at all; one stray call would raise the counter and turn
  // the 11 below into 12.
  EXPECT_TRUE(obj.evaluate_batch({}).empty());
  const std::vector<std::vector<double>> batch = {{1}, {}, {2}};
  auto r = obj.evaluate_batch(batch);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].objective, 11.0);
  EXPECT_EQ(r[0].metrics, (std::map<std::string, double>{{"objective", 11.0}}));
  // A rejected candidate keeps its slot and does not end the batch, so results still line up with
  // inputs by index.
  EXPECT_EQ(r[1].status.outcome, EvaluationOutcome::InvalidParameters);
  EXPECT_EQ(r[2].objective, 23.0);
  EXPECT_EQ(json_write_compact(evaluation_status_value(r[1].status)),
            R"({"status":"invalid_parameters","reason":"empty"})");
  EXPECT_EQ(json_write_compact(evaluation_status_value(r[0].status)), R"({"status":"completed"})");

  // The score is the number of named parameters, which shows that each candidate reaches evaluate
  // with its own list: 0 for the first, 1 for the second.
  struct Named : CgNamedEvaluator {
    ObjectiveEvaluation evaluate(const NamedCandidate& c) override {
      return completed_objective_evaluation(static_cast<double>(c.named_parameters.size()));
    }
  } named;
  const NamedCandidate cands[] = {{{}, {}, {}}, {{1}, {0.5}, {{"p", 1, 0.5, 0, 2}}}};
  auto n = named.evaluate_batch(cands);
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[1].objective, 1.0);
}

// The status object: tag anywhere, buffered remainder read by the variant;
// a fault in the remainder takes the position after the enclosing value.
TEST(EvaluationStatusRead, TaggedForms) {
  const JsonType t = json_tagged_type(kEvaluationStatusSpec);
  const std::string names =
      "one of `completed`, `failed_simulation`, `failed_extraction`, `timed_out`, "
      "`invalid_parameters`";
  struct Case {
    const char* text;
    const char* value;  // compact form, or empty for a failure
    std::string error;
  };
  // Faults in the tag are reported where the tag stands, as with the integer at column 11. Faults
  // in the other members are found after the object has been buffered, so the null `reason`, which
  // ends at column 43, is reported at the closing brace, column 44. In the array form the lengths
  // leave out the tag: ["completed",1] has length 1 where 0 is expected. The object form of
  // `completed` skips extra members.
  const Case cases[] = {
      {R"({"reason":"r","status":"failed_simulation"})",
       R"({"status":"failed_simulation","reason":"r"})", ""},
      {R"({"status":"completed","reason":"x","note":[1]})", R"({"status":"completed"})", ""},
      {R"(["failed_extraction","r"])", R"({"status":"failed_extraction","reason":"r"})", ""},
      {R"(["completed"])", R"({"status":"completed"})", ""},
      {R"({"status":"completed","status":"completed"})", "",
       "duplicate field `status` at line 1 column 30"},
      {R"({"reason":"r"})", "", "missing field `status` at line 1 column 14"},
      {"[]", "", "missing field `status` at line 1 column 2"},
      {R"({"status":"Completed"})", "",
       "unknown variant `Completed`, expected " + names + " at line 1 column 21"},
      {R"({"status":"invalid_parameters"})", "", "missing field `reason` at line 1 column 31"},
      {R"({"status":"failed_simulation","reason":null})", "",
       "invalid type: null, expected a string at line 1 column 44"},
      {R"({"status":"failed_simulation","reason":"a","reason":"b"})", "",
       "duplicate field `reason` at line 1 column 56"},
      {R"(["failed_simulation"])", "",
       "invalid length 0, expected an array of 1 value at line 1 column 21"},
      {R"(["completed",1])", "",
       "invalid length 1, expected an array of 0 values at line 1 column 15"},
      {R"(["timed_out","a","b"])", "",
       "invalid length 2, expected an array of 0 values at line 1 column 21"},
      {R"("completed")", "",
       "invalid type: string \"completed\", expected an object at "
       "line 1 column 11"},
      {R"({"status":1,"reason":"r"})", "",
       "invalid type: integer `1`, expected the name of a variant at line 1 column 11"},
  };
  for (const auto& c : cases) {
    auto r = json_typed_read(t, c.text);
    if (*c.value) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(json_write_compact(*r), c.value) << c.text;
      // The status just read is put into a record without `objective`, which the value form writes
      // as null. The reader returns `status` before `reason`, so the expected text has to sort the
      // status keys too.
      EXPECT_EQ(
          json_write_compact(*json_record_to_value(
              kEvaluationRecordSpec,
              JsonValue(JsonObject{{"id", JsonValue(0u)},
                                   {"parameters", JsonValue(JsonArray{})},
                                   {"normalized_parameters", JsonValue(JsonArray{})},
                                   {"metrics", JsonValue(JsonObject{})},
                                   {"status", *r},
                                   {"seed", JsonValue(1u)}}))),
          std::string(
              R"({"id":0,"metrics":{},"normalized_parameters":[],"objective":null,"parameters":[],"seed":1,"status":)") +
              json_write_compact(json_sorted(*r)) + "}")
          << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
  // Inside a record the remainder's fault points past the status object,
  // its comma and the white space after it.
  auto r = json_record_read(kEvaluationRecordSpec,
                            "{\"status\": {\"status\": \"timed_out\", \"x\": 1} ,\n  \"id\": 0}");
  // The unknown `x` is skipped and the status reads well, so the fault belongs to the record
  // itself and points at its closing brace, column 10 of the second line.
  ASSERT_TRUE(!r);
  EXPECT_EQ(r.error().message, "missing field `parameters` at line 2 column 10");
  r = json_record_read(kEvaluationRecordSpec,
                       "{\"status\": {\"status\": \"failed_simulation\"} ,\n  \"id\": 0}");
  ASSERT_TRUE(!r);
  // Column 2 is the end of the indentation before "id". The path still names `status`, so the
  // field at fault can be found although the position has moved on.
  EXPECT_EQ(r.error().message, "missing field `reason` at line 2 column 2");
  EXPECT_EQ(json_error_path_display(r.error().path), "status");
}

}  // namespace
}  // namespace contract_optimization_test
