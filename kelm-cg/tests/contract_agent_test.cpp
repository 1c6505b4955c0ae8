/*
 * Checks the outer contract of an agent run: the result document, the event lines and the exit
 * codes. A run parses the request text, normalizes it, announces the start, executes, and then
 * reports completion or an error. The normalize and execute steps are passed in as functions, so
 * the tests replace them with stubs and steer each outcome. Events go to standard error, which is
 * captured around the call, while the document is returned together with the code.
 */
#include "kelm/cg/contract/agent.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "kelm/cg/records/request.hpp"
#include "kelm/common/json.hpp"

namespace contract_agent_test {

using namespace kelm::cg;
using namespace kelm::common;

namespace {

// Holds no optional member such as warnings or optimization; tests append those they need. It also
// serves as the result of a successful stub run.
JsonValue minimal_result(std::string name) {
  return JsonValue(JsonObject{
      {"schema_version", JsonValue("kelm-cg.agent.v1")},
      {"status", JsonValue("ok")},
      {"exit_code", JsonValue(0)},
      {"name", JsonValue(std::move(name))},
      {"summary", JsonValue(JsonObject{{"input_mode", JsonValue("smiles")},
                                       {"mapping_mode", JsonValue("small_molecule_auto")},
                                       {"cg_bead_count", JsonValue(1)},
                                       {"optimized_terms", JsonValue(JsonArray{})}})},
      {"bead_count", JsonValue(1)},
      {"beads", JsonValue(JsonArray{JsonValue(JsonObject{{"index", JsonValue(0)},
                                                         {"name", JsonValue("B1")},
                                                         {"atom_indices", JsonValue(JsonArray{})},
                                                         {"features", JsonValue(JsonArray{})},
                                                         {"formal_charge", JsonValue(-1)}})})},
      {"connections", JsonValue(JsonArray{})},
      {"artifacts", JsonValue(JsonArray{})},
      {"artifact_paths", JsonValue(JsonObject{})},
      {"elapsed_ms", JsonValue(3)},
  });
}

TEST(CgResultWrite, MinimalResultKeysSortedAndOmissions) {
  // Keys come out in alphabetical order at each level, and members missing from the input stay
  // missing instead of turning into null.
  auto v = cg_result_to_value(minimal_result("pe"));
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(
      json_write_compact(*v),
      R"({"artifact_paths":{},"artifacts":[],"bead_count":1,"beads":[{"atom_indices":[],"features":[],)"
      R"("formal_charge":-1,"index":0,"name":"B1"}],"connections":[],"elapsed_ms":3,"exit_code":0,)"
      R"("name":"pe","schema_version":"kelm-cg.agent.v1","status":"ok","summary":{"cg_bead_count":1,)"
      R"("input_mode":"smiles","mapping_mode":"small_molecule_auto","optimized_terms":[]}})");
  JsonValue with_warning = minimal_result("pe");
  // The name is not present yet, so appending to the underlying member list creates no duplicate
  // key.
  std::get<JsonObject>(with_warning.storage())
      .emplace_back("warnings",
                    JsonValue(JsonArray{JsonValue(JsonObject{{"code", JsonValue("w")}})}));
  auto w = cg_result_to_value(with_warning);
  ASSERT_TRUE(w);
  EXPECT_EQ(json_write_compact(*w->find("warnings")), R"([{"code":"w"}])");
}

// The tuning record keeps its five keys, leaves out an absent report, and is
// read as the result's `optimization` member down to the evaluation status.
TEST(CgResultWrite, TuningRecordInResult) {
  JsonValue tuning(JsonObject{{"status", JsonValue("skipped")},
                              {"method", JsonValue("bayesian_optimization")},
                              {"source", JsonValue("none")},
                              {"objective", JsonValue("distribution")},
                              {"message", JsonValue("no reference data")}});
  // The record writer keeps declaration order, unlike the sorted value form tested above.
  EXPECT_EQ(
      *json_record_write(kParameterTuningResultSpec, tuning),
      R"({"status":"skipped","method":"bayesian_optimization","source":"none","objective":"distribution",)"
      R"("message":"no reference data"})");
  JsonValue result = minimal_result("pe");
  std::get<JsonObject>(result.storage()).emplace_back("optimization", tuning);
  auto text = json_record_write(kCgResultSpec, result);
  ASSERT_TRUE(text) << text.error();
  // Writing and reading back must leave the nested record unchanged, including the order of its
  // keys.
  auto back = json_record_read(kCgResultSpec, *text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(json_write_compact(*back->find("optimization")), json_write_compact(tuning));

  // The status failed_simulation requires a reason, which this evaluation leaves out, while the
  // rest of the report is well formed. That isolates the failure to one deeply nested member.
  const std::string report =
      R"({"status":"ok","method":"pso","objective":"o","objective_value":0.5,"converged":true,"bounds":[],)"
      R"("best_parameters":[],"evaluations":[{"id":0,"parameters":[],"normalized_parameters":[],"metrics":{},)"
      R"("status":{"status":"failed_simulation"},"seed":1}],"message":"m"})";
  const std::string bad =
      R"({"status":"ok","method":"pso","source":"xtb","objective":"o","message":"m","report":)" +
      report + "}";
  auto r = json_record_read(kParameterTuningResultSpec, bad);
  ASSERT_FALSE(r);
  // The error is placed at the comma after the status object. Exactly 26 characters follow that
  // comma, including the closing brace of the outer record, so changing the tail of either text
  // changes this number.
  EXPECT_EQ(r.error().message,
            "missing field `reason` at line 1 column " + std::to_string(bad.size() - 26));
  // The path leads from the tuning record through the list index to the object that lacks the
  // field.
  EXPECT_EQ(json_error_path_display(r.error().path), "report.evaluations[0].status");
}

TEST(CgEventWrite, LinesInDeclarationOrder) {
  const std::string pe = "pe";
  // Each event is one JSON object ended by a newline, so a reader can take the stream line by
  // line.
  EXPECT_EQ(cg_event_line("operation_started", "mapping molecule", &pe),
            "{\"schema_version\":\"kelm-cg.agent.v1\",\"event\":\"operation_started\",\"message\":"
            "\"mapping "
            "molecule\",\"name\":\"pe\"}\n");
  // A null name pointer still writes the key, with null as its value.
  EXPECT_EQ(cg_event_line("error", "x", nullptr),
            "{\"schema_version\":\"kelm-cg.agent.v1\",\"event\":\"error\",\"message\":\"x\","
            "\"name\":null}\n");
}

// Standard error redirected to a temporary file for the duration of a call.
class StderrCapture {
 public:
  StderrCapture() {
    // A file from tmpfile is removed when closed, so a capture leaves nothing on disk.
    file_ = std::tmpfile();
    // The original descriptor must be duplicated first, because dup2 then replaces it and it could
    // not be restored.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  // Restores standard error and returns what was written meanwhile. Call it once per capture,
  // since it closes both the saved descriptor and the file.
  std::string finish() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::string out;
    // The redirected descriptor shares its file offset with this stream, so after the writes the
    // position is at the end and reading must start over.
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fclose(file_);
    return out;
  }

 private:
  // Owned by the capture from construction until finish() closes it.
  std::FILE* file_;
  // Duplicate of the original standard error, needed to put it back.
  int saved_;
};

// Passes the request through unchanged, so a case using it can fail only in parsing or execution.
CgNormalizeFn accept_all() {
  return [](JsonValue r) -> std::expected<JsonValue, std::string> { return r; };
}
// Copies the request's name into the result, so the request must have a string name.
CgExecuteFn succeed() {
  return [](const JsonValue& r, CgRunClock::time_point) -> std::expected<JsonValue, std::string> {
    return minimal_result(std::get<std::string>(r.find("name")->storage()));
  };
}
// The text returned here is expected unchanged in both the error envelope and the error event.
CgExecuteFn fail() {
  return [](const JsonValue&, CgRunClock::time_point) -> std::expected<JsonValue, std::string> {
    return std::unexpected(std::string("xtb exited with status 3"));
  };
}

TEST(CgAgentRun, OutcomesEnvelopesAndEvents) {
  // One run: the request, whether events are streamed, the two stubs, and what must come out.
  struct Case {
    std::string text;
    bool stream;
    CgNormalizeFn normalize;
    CgExecuteFn execute;
    int code;
    std::string message;  // of the envelope; empty for success
    std::string events;   // event names written, in order
  };
  // Its message starts with the bare field name, while the envelope is expected to show
  // /schema_version, so the runner adds the slash that turns it into a path.
  const auto reject = [](JsonValue r) -> std::expected<JsonValue, std::string> {
    const auto& v = std::get<std::string>(r.find("schema_version")->storage());
    if (v != "kelm-cg.agent.v1")
      return std::unexpected("schema_version must be kelm-cg.agent.v1, got " + v);
    return r;
  };
  // Code 2 means the request was refused and code 1 that execution failed. Refused requests write
  // no events even with streaming on, since both parsing and normalization come before
  // operation_started. In the second row the first object takes 13 characters and a space follows,
  // so the stray brace is at column 15.
  const Case cases[] = {
      {"", true, accept_all(), succeed(), 2,
       "invalid JSON request: EOF while parsing a value at line 1 column 0", ""},
      {R"({"name":"pe"} {})", true, accept_all(), succeed(), 2,
       "invalid JSON request: trailing characters at line 1 column 15", ""},
      {R"({"name":"pe","extra":1})", true, accept_all(), succeed(), 2,
       "invalid JSON request: /extra: unknown field `extra`, expected one of `schema_version`, "
       "`name`, `smiles`, "
       "`repeat_smiles`, `source`, `bonding`, `chemistry_hints`, `chemistry_policy`, `polymer`, "
       "`mapping`, "
       "`topology`, `trajectory_source`, `reference_source`, `forcefield`, `optimization`, "
       "`output`",
       ""},
      {R"({"schema_version":"kelm-cg.agent.v2","name":"pe"})", true, reject, succeed(), 2,
       "/schema_version must be kelm-cg.agent.v1, got kelm-cg.agent.v2", ""},
      {R"({"name":"pe"})", true, accept_all(), fail(), 1, "xtb exited with status 3",
       "operation_started,error,"},
      {R"({"name":"pe"})", false, accept_all(), fail(), 1, "xtb exited with status 3", ""},
      {R"({"name":"pe"})", true, accept_all(), succeed(), 0, "",
       "operation_started,operation_complete,"},
      {R"({"name":"pe"})", false, accept_all(), succeed(), 0, "", ""},
  };
  for (const auto& c : cases) {
    // Only finish() puts standard error back, so nothing between these lines may leave the loop
    // body early.
    StderrCapture cap;
    auto [code, doc] = cg_agent_run_document(c.text, c.stream, c.normalize, c.execute);
    const std::string err = cap.finish();
    EXPECT_EQ(code, c.code) << c.text;
    EXPECT_EQ(*doc.find("exit_code"), JsonValue(c.code)) << c.text;
    if (code != 0) {
      EXPECT_EQ(json_write_compact(*doc.find("error")->find("message")),
                json_write_compact(JsonValue(c.message)))
          << c.text;
      // A refused request gets an envelope without name or elapsed time; both appear once
      // execution has begun and failed.
      EXPECT_EQ(doc.find("name") != nullptr, code == 1);
      EXPECT_EQ(doc.find("elapsed_ms") != nullptr, code == 1);
      EXPECT_EQ(*doc.find("error")->find("code"),
                JsonValue(code == 1 ? "kelm_cg.run_failed" : "kelm_cg.invalid_request"));
    }
    std::string events;
    std::size_t pos = 0;
    while ((pos = err.find("\"event\":\"", pos)) != std::string::npos) {
      // The marker is 9 characters long. Skipping it puts the position at the event name and also
      // keeps the search from finding the same marker again.
      pos += 9;
      events += err.substr(pos, err.find('"', pos) - pos) + ",";
    }
    EXPECT_EQ(events, c.events) << c.text;
    // The error event must carry the same message as the envelope, plus the name from the request.
    if (code == 1 && c.stream) {
      EXPECT_NE(err.find("\"message\":\"xtb exited with status 3\",\"name\":\"pe\"}\n"),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace contract_agent_test
