/*
 * Checks the simulate documents: plans, validation reports, capabilities, schemas and run
 * directory status. Requests go in as JSON text and come back as a code with a JSON document, 0
 * for success and 2 for a fault, which the tests walk by key or compare as compact text. Plan and
 * status calls wrap a fatal fault in a single error object, whereas validation lists it under
 * errors. Two tests touch the file system, using directories named after the process id, and one
 * of them changes the process-wide working directory for a moment.
 */
#include "kelm/cg/simulate/simulate.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kelm/common/json.hpp"
#include "kelm/common/json_read.hpp"

namespace simulate_test {

using namespace kelm::cg;
using kelm::common::JsonArray;
using kelm::common::JsonObject;
using kelm::common::JsonValue;
namespace fs = std::filesystem;

namespace {

std::string compact(const JsonValue& v) { return kelm::common::json_write_compact(v); }

// A missing key fails the test without stopping it and yields a shared null, so there is still a
// reference to return. Passing that null on to arr() throws std::bad_variant_access. The result
// otherwise refers into v, so a temporary document can be used only within the same expression.
const JsonValue& at(const JsonValue& v, std::string_view k) {
  const JsonValue* m = v.find(k);
  EXPECT_NE(m, nullptr) << k;
  static const JsonValue none;
  return m ? *m : none;
}

const JsonArray& arr(const JsonValue& v) { return std::get<JsonArray>(v.storage()); }

std::string args_of(const JsonValue& cmd) {
  std::string out;
  for (const auto& a : arr(at(cmd, "args")))
    out += (out.empty() ? "" : " ") + std::get<std::string>(a.storage());
  return out;
}

std::string example_text(std::string_view engine) {
  return compact(*cg_simulate_example_request(engine));
}

// Key order at every level of a document.
void expect_sorted(const JsonValue& v) {
  if (auto* o = std::get_if<JsonObject>(&v.storage())) {
    // Strict less-than also rules out duplicate keys. Starting at 1 lets empty and single-key
    // objects pass.
    for (std::size_t i = 1; i < o->size(); ++i) EXPECT_LT((*o)[i - 1].first, (*o)[i].first);
    for (const auto& [k, m] : *o) expect_sorted(m);
  } else if (auto* a = std::get_if<JsonArray>(&v.storage())) {
    for (const auto& e : *a) expect_sorted(e);
  }
}

}  // namespace

TEST(SimulatePlan, GromacsExample) {
  auto [code, plan] = cg_simulate_plan_document(example_text("gromacs"), std::nullopt);
  ASSERT_EQ(code, 0) << compact(plan);
  expect_sorted(plan);
  const auto& cmds = arr(at(plan, "commands"));
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_EQ(args_of(cmds[0]),
            "grompp -f protocol/minimize.mdp -c outputs/membrane.gro -p outputs/topol.top -o "
            "minimize.tpr -n "
            "outputs/index.ndx");
  EXPECT_EQ(args_of(cmds[1]), "mdrun -deffnm minimize");
  // The second stage starts from minimize.gro, which the first mdrun produces, so the order of the
  // commands matters.
  EXPECT_EQ(args_of(cmds[2]),
            "grompp -f protocol/nvt.mdp -c minimize.gro -p outputs/topol.top -o nvt.tpr -n "
            "outputs/index.ndx");
  EXPECT_EQ(args_of(cmds[3]), "mdrun -deffnm nvt");
  EXPECT_EQ(compact(at(cmds[1], "produces")),
            R"(["minimize.gro","minimize.xtc","minimize.edr","minimize.log","minimize.cpt"])");
  EXPECT_TRUE(at(cmds[0], "cwd").is_null());
  EXPECT_EQ(at(cmds[0], "label"), JsonValue("prepare_tpr"));
  EXPECT_EQ(arr(at(plan, "required_inputs")).size(), 6u);
  EXPECT_EQ(arr(at(plan, "expected_outputs")).size(), 10u);
  const auto& cps = arr(at(plan, "checkpoints"));
  ASSERT_EQ(cps.size(), 2u);
  EXPECT_EQ(at(cps[1], "path"), JsonValue("nvt.cpt"));
  EXPECT_EQ(at(cps[1], "required"), JsonValue(false));
  EXPECT_EQ(at(arr(at(plan, "warnings"))[0], "code"), JsonValue("W_EXECUTION_NOT_OWNED"));
  EXPECT_EQ(at(at(plan, "environment"), "required_programs"),
            JsonValue(JsonArray{JsonValue("gmx")}));
  // the engine override applies before validation
  auto [c2, env] = cg_simulate_plan_document(example_text("gromacs"), std::string("openmm"));
  // The first stage of the gromacs example names no runner, so the request turns invalid once the
  // engine is openmm.
  EXPECT_EQ(c2, 2);
  EXPECT_EQ(at(at(env, "error"), "message"),
            JsonValue("/protocol/stages/0/files/runner is required for openmm plans"));
  EXPECT_EQ(at(at(env, "error"), "code"), JsonValue("E_SIMULATE_REQUEST"));
  EXPECT_EQ(at(at(env, "error"), "path"), JsonValue("/protocol/stages/0/files/runner"));
  EXPECT_EQ(cg_simulate_plan_document(example_text("gromacs"), std::string(""))
                .second.find("error")
                ->find("message")
                ->storage(),
            JsonValue("/engine must be gromacs or openmm").storage());
}

TEST(SimulatePlan, OpenmmExampleAndExistence) {
  // The exists flags depend on the working directory, so the plan is built inside tmp. The old
  // directory is restored before tmp is deleted and before the first ASSERT, which would otherwise
  // leave the test early with the whole process still in tmp.
  const fs::path cwd = fs::current_path();
  const fs::path tmp = fs::temp_directory_path() / ("kelm_sim_" + std::to_string(::getpid()));
  fs::create_directories(tmp / "outputs");
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // plan looks for it.
  std::ofstream(tmp / "outputs/topol.top") << "x";
  fs::current_path(tmp);
  auto [code, plan] = cg_simulate_plan_document(example_text("openmm"), std::nullopt);
  fs::current_path(cwd);
  fs::remove_all(tmp);
  ASSERT_EQ(code, 0);
  const auto& cmds = arr(at(plan, "commands"));
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(at(cmds[1], "program"), JsonValue("python"));
  EXPECT_EQ(args_of(cmds[1]),
            "protocol/run_openmm.py --stage production --request production_stage_request.json");
  const auto& in = arr(at(plan, "required_inputs"));
  ASSERT_EQ(in.size(), 4u);
  EXPECT_EQ(at(in[0], "exists"), JsonValue(false));
  EXPECT_EQ(at(in[1], "exists"), JsonValue(true));  // from the working directory
  EXPECT_EQ(arr(at(plan, "expected_outputs")).size(), 6u);
  EXPECT_EQ(at(arr(at(plan, "checkpoints"))[0], "path"), JsonValue("minimize.chk"));
}

TEST(SimulatePlan, RulesAndReading) {
  // Left open inside the stages array: a case appends its stages and then ]}} to close the array,
  // the protocol and the request, or ]}, to go on with another top-level key.
  const std::string base =
      R"({"engine":"gromacs","system":{"coordinates":"c.gro","topology":"t.top"},"protocol":{"stages":[)";
  const std::string stage = R"({"name":"em","type":"min","parameters":{"a":1},"files":{"mdp":""}})";
  struct Case {
    std::string text;
    std::string message;
  };
  // substr(1) drops the opening brace so that another key can come first, and substr(20) drops the
  // 20 characters of {"engine":"gromacs", to replace the engine. The case with a blank type in
  // stage 1 also has the bad mode batch, yet expects the type message alone, which pins the order
  // of the checks: stages before execution.
  const Case cases[] = {
      {R"({"schema_version":"kelm-cg.simulate.v2",)" + base.substr(1) + stage + "]}}",
       "/schema_version must be kelm-cg.simulate.v1, got kelm-cg.simulate.v2"},
      {R"({"engine":"GROMACS",)" + base.substr(20) + stage + "]}}",
       "/engine must be gromacs or openmm"},
      {R"({"engine":"gromacs","system":{"coordinates":" \t","topology":""},"protocol":{"stages":[)" +
           stage + "]}}",
       "/system/coordinates must not be empty"},
      {base + "]}}", "/protocol/stages must contain at least one stage"},
      {base + stage +
           R"(,{"name":"b","type":" ","parameters":{"a":1}}]},"execution":{"mode":"batch"}})",
       "/protocol/stages/1/type must not be empty"},
      {base + R"({"name":"em","type":"min"}]}})",
       "/protocol/stages/0/parameters must be explicit; kelm-cg simulate does not provide "
       "scientific protocol "
       "defaults"},
      {base + R"({"name":"em","type":"min","parameters":{"a":1}}]}})",
       "/protocol/stages/0/files/mdp is required for gromacs plans"},
      {base + stage + R"(]},"execution":{"mode":"batch"}})",
       "/execution/mode must be external, local, or slurm"},
      {base + stage + "]}}", ""},
  };
  for (const auto& c : cases) {
    auto [code, rep] = cg_simulate_validate_document(c.text);
    // A case without a message is the one that must be accepted; its normalized request shows the
    // defaults filled in for outputs, execution and run_id.
    if (c.message.empty()) {
      EXPECT_EQ(code, 0) << compact(rep);
      EXPECT_EQ(at(rep, "valid"), JsonValue(true));
      const auto& norm = at(rep, "normalized_request");
      EXPECT_EQ(compact(at(norm, "outputs")),
                R"({"manifest":"simulation_manifest.json","plan":"simulation_plan.json"})");
      EXPECT_EQ(compact(at(norm, "execution")),
                R"({"mode":"external","resources":{},"work_dir":null})");
      EXPECT_TRUE(at(norm, "run_id").is_null());
      expect_sorted(rep);
    } else {
      EXPECT_EQ(code, 2);
      ASSERT_EQ(arr(at(rep, "errors")).size(), 1u);
      EXPECT_EQ(at(arr(at(rep, "errors"))[0], "message"), JsonValue(c.message)) << c.text;
      // The field at fault, by the pointer its message opens with.
      EXPECT_EQ(at(arr(at(rep, "errors"))[0], "path"),
                JsonValue(c.message.substr(0, c.message.find(' '))))
          << c.text;
      EXPECT_EQ(rep.find("normalized_request"), nullptr);
    }
  }
  // faults of reading name the field (and its pointer) where one is at
  // fault, else the text's line; extra keys in maps are fine
  const std::pair<std::string, std::string> faults[] = {
      {base + stage + "]}} x", ""},
      {base + stage + R"(]},"extra":1})", "/extra"},
      {R"({"engine":"gromacs","system":{"topology":"t"},"protocol":{"stages":[]}})", "/system"}};
  // Text after the closing brace is a syntax fault, so its path is empty and the message gives a
  // line. The unknown key is pointed at directly, while the missing coordinates are reported at
  // /system, the object that lacks them.
  for (const auto& [bad, pointer] : faults) {
    auto [code, rep] = cg_simulate_validate_document(bad);
    EXPECT_EQ(code, 2);
    const JsonValue& issue = arr(at(rep, "errors"))[0];
    const std::string msg = std::get<std::string>(at(issue, "message").storage());
    EXPECT_EQ(at(issue, "path"), JsonValue(pointer)) << msg;
    EXPECT_EQ(msg.find("line") != std::string::npos, pointer.empty()) << msg;
  }
  EXPECT_NE(std::get<std::string>(
                at(arr(at(cg_simulate_validate_document(base + stage + R"(]},"extra":1})").second,
                          "errors"))[0],
                   "message")
                    .storage())
                .find("extra"),
            std::string::npos);
  // a stage name passes through verbatim; without index no -n
  auto [code, plan] = cg_simulate_plan_document(
      base + R"({"name":" em","type":"m","parameters":{"x":{"y":1}},"files":{"mdp":""}}]}})",
      std::nullopt);
  ASSERT_EQ(code, 0);
  // The name " em" keeps its leading space, so -o is followed by two spaces: one from the join and
  // one from the name.
  EXPECT_EQ(args_of(arr(at(plan, "commands"))[0]), "grompp -f  -c c.gro -p t.top -o  em.tpr");
  EXPECT_TRUE(at(plan, "run_id").is_null());
  EXPECT_TRUE(at(plan, "work_dir").is_null());
}

TEST(SimulateDocuments, CapabilitiesExamplesSchemas) {
  const JsonValue cap = cg_simulate_capabilities_document();
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix, which breaks off inside a key.
  EXPECT_EQ(
      compact(cap).rfind(
          R"({"commands":["schema","example","validate","plan","status","capabilities"],"does_n)",
          0),
      0u);
  EXPECT_EQ(
      compact(at(cap, "integration")),
      R"({"analysis_should_use_kelm_md_capabilities":true,"uses_existing_kelm_cg_build_artifacts":true,"uses_existing_kelm_cg_fitting_artifacts":true})");
  EXPECT_EQ(cap, cg_simulate_capabilities_document());
  // Engine names are matched exactly: neither the upper-case form nor the trailing space is
  // forgiven, and the name is quoted back unchanged.
  for (std::string_view e : {"GROMACS", "gromacs ", ""})
    EXPECT_EQ(cg_simulate_example_request(e).error(),
              "unsupported simulate example engine: " + std::string(e));
  const std::string g = example_text("gromacs");
  EXPECT_NE(g.find(R"("dt_ps":0.02)"), std::string::npos);
  EXPECT_NE(g.find(R"("nsteps":50000)"), std::string::npos);
  EXPECT_EQ(cg_simulate_validate_document(example_text("openmm")).first, 0);

  auto plan = cg_simulate_schema_document("plan");
  ASSERT_TRUE(plan);
  EXPECT_EQ(*plan, *cg_simulate_schema_document("result"));
  EXPECT_EQ(*plan, *cg_simulate_schema_document("manifest"));
  auto doc = kelm::common::json_parse(*plan);
  ASSERT_TRUE(doc);
  // run_id and work_dir are not required, although a plan carries them as null when the request
  // gives none.
  EXPECT_EQ(
      compact(at(*doc, "required")),
      R"(["checkpoints","commands","engine","environment","execution_mode","expected_outputs","required_inputs","schema_version","status","warnings"])");
  // JSON Schema admits additional properties unless told otherwise, so extra keys in a plan stay
  // valid.
  EXPECT_EQ(doc->find("additionalProperties"), nullptr);
  EXPECT_EQ(compact(at(at(at(*doc, "definitions"), "SimulationArtifact"), "required")),
            R"(["path","required","role"])");
  auto status = kelm::common::json_parse(*cg_simulate_schema_document("status"));
  ASSERT_TRUE(status);
  EXPECT_EQ(compact(at(at(*status, "properties"), "next_command")),
            R"({"anyOf":[{"$ref":"#/definitions/SimulationCommand"},{"type":"null"}]})");
  EXPECT_EQ(compact(at(at(*status, "properties"), "last_checkpoint")),
            R"({"type":["string","null"]})");
  EXPECT_EQ(cg_simulate_schema_document("Request").error(),
            "unknown kelm-cg simulate schema kind: Request");
}

TEST(SimulateStatus, RunDirectories) {
  const fs::path d = fs::temp_directory_path() / ("kelm_run_" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d / "a");
  auto [c0, empty] = cg_simulate_status_document(d.string());
  EXPECT_EQ(c0, 0);
  EXPECT_EQ(compact(at(empty, "detected_files")), "[]");
  EXPECT_EQ(at(empty, "restart_capable"), JsonValue(false));
  auto put = [&](const char* rel, const char* text) { std::ofstream(d / rel) << text; };
  put("md.log", "... Finished mdrun on rank 0");
  put("a/nvt.log", "completed\nERROR x");
  put("state.cpt", "");
  put("state_prev.cpt", "");
  put("a/x.cpt", "");
  put("a.cpt", "");
  put("MD.LOG", "Fatal error");
  put(".log", "Fatal error");
  put("plan.json", "{}");
  put("back\\slash.tpr", "");
  fs::create_directory_symlink(d, d / "a" / "loop");  // a link back up the tree
  auto [code, doc] = cg_simulate_status_document(d.string());
  EXPECT_EQ(code, 2);
  expect_sorted(doc);
  // Stage names are the log names without directory and extension, in listing order, so a/nvt.log
  // comes before md.log. The nvt log holds both completed and ERROR and therefore counts in both
  // lists. MD.LOG and .log also hold Fatal error but add no stage, because they are not taken as
  // logs.
  EXPECT_EQ(compact(at(doc, "completed_stages")), R"(["nvt","md"])");
  EXPECT_EQ(compact(at(doc, "failed_stages")), R"(["nvt"])");
  // This is the last checkpoint in listing order, not the last one written, which is a.cpt.
  EXPECT_EQ(at(doc, "last_checkpoint"), JsonValue("state_prev.cpt"));
  EXPECT_EQ(at(doc, "status"), JsonValue("error"));
  std::string order;
  for (const auto& f : arr(at(doc, "detected_files")))
    order += std::get<std::string>(at(f, "path").storage()) + "=" +
             std::get<std::string>(at(f, "role").storage()) + " ";
  // Paths sort by component, so a/x.cpt precedes a.cpt, although plain text order would put '.'
  // (0x2E) before '/' (0x2F). The backslash in the file name is shown as a slash.
  EXPECT_EQ(
      order,
      ".log=artifact MD.LOG=artifact a/nvt.log=log a/x.cpt=checkpoint a.cpt=checkpoint "
      "back/slash.tpr=run_input "
      "md.log=log plan.json=manifest_or_metadata state.cpt=checkpoint state_prev.cpt=checkpoint ");
  auto [c3, env] = cg_simulate_status_document((d / "md.log").string());
  EXPECT_EQ(c3, 2);
  EXPECT_EQ(at(at(env, "error"), "message"),
            JsonValue("run_dir is not a directory: " + (d / "md.log").string()));
  EXPECT_EQ(at(at(env, "error"), "code"), JsonValue("E_SIMULATE_STATUS"));
  EXPECT_EQ(at(at(cg_simulate_status_document((d / "none").string()).second, "error"), "message"),
            JsonValue("run_dir does not exist: " + (d / "none").string()));
  fs::remove_all(d);
}
}  // namespace simulate_test
