// The fifteen schema documents: their shape here, and with jsonschema (plus
// '%.8f' coordinate digits and NumPy RESP2 mixing) through a Python check.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>

#include "fake_engines.hpp"
#include "kelm/common/child_process.hpp"
#include "kelm/qm/adapters.hpp"
#include "kelm/qm/contract.hpp"
#include "kelm/qm/probes.hpp"

namespace schema_test {

using namespace kelm::qm;
using kelm::common::json_parse;
using kelm::common::json_write_compact;
using kelm::common::JsonArray;
using kelm::common::JsonObject;
using qm_fakes::FakeBin;
using qm_fakes::js;

namespace {

// Follows the keys one level at a time and throws on a missing one, which gtest reports as a
// failure naming the key. The result refers into v, so v must outlive it.
const JsonValue& at(const JsonValue& v, std::initializer_list<std::string_view> keys) {
  const JsonValue* cur = &v;
  for (auto k : keys) {
    cur = cur->find(k);
    if (!cur) throw std::runtime_error("missing " + std::string(k));
  }
  return *cur;
}

// Every "default" beside a reference to a record equals that record read from {}.
void check_record_defaults(const JsonValue& node,
                           const std::map<std::string, const kelm::common::JsonRecordSpec*>& specs,
                           int& checked) {
  // Arrays are searched element by element, because references also sit inside lists such as
  // oneOf.
  if (const auto* a = std::get_if<JsonArray>(&node.storage())) {
    for (const auto& e : *a) check_record_defaults(e, specs, checked);
    return;
  }
  const auto* o = std::get_if<JsonObject>(&node.storage());
  if (!o) return;
  const JsonValue* def = node.find("default");
  const JsonValue* all = node.find("allOf");
  // A default can stand beside a reference when the reference is wrapped in allOf; this pair is
  // what marks a defaulted record.
  if (def && all) {
    auto ref = *qm_get_string(std::get<JsonArray>(all->storage()).front(), "$ref");
    // Keeps what follows the last slash: "#/definitions/QmRuntimeSpec" gives "QmRuntimeSpec".
    auto name = ref.substr(ref.rfind('/') + 1);
    auto it = specs.find(name);
    // A failed assertion returns from this call alone and the callers go on, so the name is
    // printed to show which record lacks a spec.
    ASSERT_NE(it, specs.end()) << name;
    auto read = kelm::common::json_record_read(*it->second, "{}");
    ASSERT_TRUE(read) << name;
    EXPECT_EQ(*def, qm_to_value(*it->second, *read)) << name;
    ++checked;
  }
  // Descends into all members, the definitions included, so a record nested in another is checked
  // too.
  for (const auto& m : *o) check_record_defaults(m.second, specs, checked);
}

// Passes a double as its 64-bit pattern, so that the receiving side compares exact values, free of
// decimal rounding in the JSON text.
std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

}  // namespace

TEST(QmSchemas, DocumentShapes) {
  // On failure this reports the kind and hands back a null value, so the test can go on to the
  // next check.
  auto doc = [](std::string_view kind) {
    auto d = qm_schema_document(kind);
    EXPECT_TRUE(d) << kind;
    return d ? *d : JsonValue();
  };
  // These four refer to no other record, so the definitions member is absent rather than empty.
  for (const char* kind :
       {"settings_orca", "esp_manifest", "cube_manifest", "polymer_charge_manifest"})
    EXPECT_EQ(doc(kind).find("definitions"), nullptr) << kind;
  auto req = doc("request");
  // A required record is a bare reference; validation below has a default and so needs the allOf
  // wrapper, because older JSON Schema drafts ignore keywords next to $ref.
  EXPECT_EQ(json_write_compact(at(req, {"properties", "engine"})),
            R"({"$ref":"#/definitions/QmEngineSpec"})");
  EXPECT_EQ(json_write_compact(at(req, {"required"})), R"(["engine","molecule","task"])");
  EXPECT_EQ(
      json_write_compact(at(req, {"properties", "validation"})),
      R"({"allOf":[{"$ref":"#/definitions/QmValidationSpec"}],"default":{"depth":"shallow"}})");
  // An optional number admits null in its type and defaults to null, while the minimum of 1 still
  // rules out 0 threads.
  EXPECT_EQ(json_write_compact(at(req, {"definitions", "QmRuntimeSpec", "properties", "threads"})),
            R"({"default":null,"format":"uint32","minimum":1.0,"type":["integer","null"]})");
  EXPECT_EQ(json_write_compact(at(req, {"properties", "request_id"})),
            R"({"default":null,"type":["string","null"]})");
  // Requests refuse unknown members, so a misspelt setting is an error. The charge manifest
  // further down has no such key and stays open to additions.
  EXPECT_EQ(at(req, {"additionalProperties"}), JsonValue(false));
  EXPECT_EQ(at(req, {"title"}), JsonValue("QmRequest"));
  // The hyphenated spelling is accepted as well as job_manifest, the form used in the next test.
  EXPECT_EQ(json_write_compact(*doc("job-manifest").find("title")), R"("JobManifest")");

  auto cm = doc("charge_manifest");
  // A nullable record is an anyOf of the reference and null, unlike the type list that serves for
  // plain values.
  EXPECT_EQ(json_write_compact(at(cm, {"properties", "projection"})),
            R"({"anyOf":[{"$ref":"#/definitions/ChargeProjectionManifest"},{"type":"null"}]})");
  EXPECT_EQ(json_write_compact(at(cm, {"required"})),
            R"(["atom_charges_e","charge_unit","model","provenance","schema_version"])");
  EXPECT_EQ(cm.find("additionalProperties"), nullptr);

  auto ev = doc("event");
  const auto& variants = std::get<JsonArray>(at(ev, {"oneOf"}).storage());
  ASSERT_EQ(variants.size(), 8u);
  EXPECT_EQ(json_write_compact(at(variants[1], {"required"})),
            R"(["command","engine","event","schema_version"])");
  // Joining the names pins the set and the order at once: a new, lost or moved definition changes
  // the string.
  std::string defs;
  for (const auto& [k, v] : std::get<JsonObject>(at(ev, {"definitions"}).storage()))
    defs += k + ",";
  EXPECT_EQ(defs, "QmArtifact,QmEngineSummary,QmResultEnvelope,QmResultSummary,QmTaskSummary,");
  defs.clear();
  // Kept in a named variable because the loop holds a reference into it; a temporary document
  // inside the range expression could be destroyed before the first pass.
  const JsonValue workflow = doc("settings_resp2_workflow");
  for (const auto& [k, v] : std::get<JsonObject>(at(workflow, {"definitions"}).storage()))
    defs += k + ",";
  // Records reached through other records are listed too, such as the rule and set inputs used by
  // ChargeProjectionSettings.
  EXPECT_EQ(defs,
            "ChargeDeployableSetInput,ChargeProjectionRuleInput,ChargeProjectionSettings,"
            "OrcaSettings,Resp2Settings,");
  EXPECT_EQ(json_write_compact(at(doc("molecule"), {"required"})),
            R"(["charge","multiplicity","source"])");
  // Kinds are case-sensitive. The 29 characters cover the text up to and including "request", so
  // the rest of the list may change without touching this line.
  EXPECT_EQ(qm_schema_document("Request").error().substr(0, 29), "schema target must be request");

  // Maps the schema name to the spec that produces its defaults. A record that gains a default in
  // some schema needs an entry here, or the search fails on its name.
  const std::map<std::string, const kelm::common::JsonRecordSpec*> specs = {
      {"QmRuntimeSpec", &kQmRuntimeSpec},       {"QmOutputSpec", &kQmOutputSpec},
      {"QmValidationSpec", &kQmValidationSpec}, {"QmConvergenceSpec", &kQmConvergenceSpec},
      {"Resp2Settings", &kResp2Settings},
  };
  // Counts the comparisons made; without it, a search that matched nothing would pass.
  int checked = 0;
  for (const auto& kind : qm_schema_kinds()) check_record_defaults(doc(kind), specs, checked);
  EXPECT_EQ(checked, 6);  // runtime, output, validation, convergence (request, job manifest), resp2
}

// Gathers schemas, sample documents, number patterns and coordinate texts into one JSON file and
// has a Python script judge them, so the results do not rest on the code under test alone. The
// fake programs must be installed before each adapter runs, and the manifests are read back from
// the work directories afterwards.
TEST(QmSchemas, DocumentsCheckedByOutsideTools) {
  FakeBin f;
  // The Python the build was given: it has jsonschema and NumPy.
  const std::string python = KELM_QM_TEST_PYTHON;

  JsonObject schemas;
  for (const auto& kind : qm_schema_kinds()) schemas.emplace_back(kind, *qm_schema_document(kind));
  // Each entry is a pair of kind and document. The script gets both lists, so a schema that
  // accepts everything is caught by the invalid one.
  JsonArray valid, invalid;
  auto add = [](JsonArray& list, std::string_view kind, const JsonValue& doc) {
    list.emplace_back(JsonArray{JsonValue(kind), doc});
  };
  auto parsed_file = [](const std::string& path) {
    auto v = json_parse(FakeBin::read(path));
    EXPECT_TRUE(v) << path;
    return v ? *v : JsonValue();
  };

  // Requests as the documentation shows them, read and completed.
  const std::string xyz = f.root() + "/water.xyz";
  FakeBin::write(xyz, "3\nw\nO 0 0 0.1\nH 0 0.7 -0.4\nH 0 -0.7 -0.4\n");
  // js() supplies the quotes as well as the escaping, which is why none surround it in the text.
  const std::string minimal =
      R"({"engine":{"name":"orca"},"molecule":{"source":{"path":)" + js(xyz) +
      R"(},"charge":0,"multiplicity":1},"task":{"kind":"single_point","method":"b3lyp"}})";
  add(valid, "request", *json_parse(minimal));
  // The same request after reading, with its defaults filled in, must still satisfy the schema it
  // came from.
  add(valid, "request", qm_request_to_value(*qm_read_request_tracked(minimal)));
  // The member under test is cores, under runtime.
  add(invalid, "request",
      *json_parse(
          R"({"engine":{"name":"orca"},"molecule":{"source":{},"charge":0,"multiplicity":1},)"
          R"("task":{"kind":"k","method":"m"},"runtime":{"cores":2}})"));
  // Here threads sits under engine instead of runtime, where it belongs.
  add(invalid, "request",
      *json_parse(R"({"engine":{"name":"orca","threads":1},"molecule":{"source":{},"charge":0,)"
                  R"("multiplicity":1},"task":{"kind":"k","method":"m"}})"));
  add(valid, "settings_resp2_workflow",
      *json_parse(R"({"gas":{"keywords":["x"]},"solution":{},"resp2":{"delta":0.2},)"
                  R"("charge_projection":{"policy":"p","redistribution":)"
                  R"([{"source_atom":0,"target_atoms":[1]}]}})"));
  // opt has the wrong type, a string.
  add(invalid, "settings_orca", *json_parse(R"({"keywords":[],"opt":"x"})"));
  // A set with the extra member x: nested records refuse unknown members too.
  add(invalid, "charge_projection",
      *json_parse(R"({"policy":"p","deployable_sets":[{"name":"s","atom_indices":[0],"x":1}]})"));
  // This differs from the accepted event below in its name alone, so "begun" must be the cause of
  // the refusal.
  add(invalid, "event", *json_parse(R"({"event":"begun","schema_version":"v"})"));
  add(valid, "event", *json_parse(R"({"event":"started","schema_version":"v"})"));

  // Documents written by the adapters over fake programs.
  const std::string hirsh =
      "SCF CONVERGED\nFINAL SINGLE POINT ENERGY -76.0\nHIRSHFELD ANALYSIS\n"
      "ATOM CHARGE SPIN\n0 O -0.4 0\n1 H 0.2 0\n2 H 0.2 0\n\n";
  // The fake orca prints this text. The charges add up to the molecule's charge: -0.4 + 0.2 + 0.2
  // = 0.
  f.install("orca", R"({"stdout":)" + js(hirsh) + "}");
  auto orca = qm_orca_task_dispatch(*qm_read_request_tracked(
      R"({"request_id":"r","engine":{"name":"orca","settings":{"blocks":{"scf":{"maxiter":5}}}},"molecule":{"source":{"path":)" +
      js(xyz) +
      R"(},"charge":0,"multiplicity":1},"task":{"kind":"charges","method":"b3lyp"},"runtime":{"work_dir":)" +
      js(f.root() + "/orca") + "}}"));
  // Stops here on failure, since the manifests read next are results of this run.
  ASSERT_EQ(orca.status, "ok");
  add(valid, "job_manifest", parsed_file(f.root() + "/orca/job_manifest.json"));
  add(valid, "charge_manifest", parsed_file(f.root() + "/orca/charge_manifest.json"));

  const std::string wfn = f.root() + "/m.wfn";
  FakeBin::write(wfn, "w");
  // A minimal cube header: two comment lines, 3 atoms with the origin, then three axes of 2 points
  // each, a grid of 2 * 2 * 2 = 8 points.
  f.install("Multiwfn", R"({"files":{"totesp.cub":"c\nc\n3 0 0 0\n2 0 0 0\n2 0 0 0\n2 0 0 0\n"}})");
  auto esp = qm_run_multiwfn(*qm_read_request_tracked(
      R"({"engine":{"name":"multiwfn","settings":{"input_file":)" + js(wfn) +
      R"(}},"molecule":{"source":{},"charge":0,"multiplicity":1},"task":{"kind":"esp","method":"m"},"runtime":{"work_dir":)" +
      js(f.root() + "/esp") + "}}"));
  ASSERT_EQ(esp.status, "ok");
  // One esp run writes both manifests, so both schemas are tried on real adapter output.
  add(valid, "esp_manifest", parsed_file(f.root() + "/esp/esp_manifest.json"));
  add(valid, "cube_manifest", parsed_file(f.root() + "/esp/cube_manifest.json"));

  // RESP2 over random charge tables, written so that they read back exactly.
  std::mt19937_64 rng(34);
  std::uniform_real_distribution<double> charge(-1.5, 1.5);
  std::vector<double> qg, qs;
  std::string gas_table, solv_table;
  for (int i = 0; i < 500; ++i) {
    qg.push_back(charge(rng));
    qs.push_back(charge(rng));
    // The fmt "{}" format writes the shortest text that reads back as the same double, so the
    // adapter starts from exactly the values kept in qg and qs.
    gas_table += fmt::format("C 0 0 {} {}\n", i, qg.back());
    solv_table += fmt::format("C 0 0 {} {}\n", i, qs.back());
  }
  FakeBin::write(f.root() + "/gas.molden.input", "g");
  FakeBin::write(f.root() + "/solv.molden.input", "s");
  // The tables are named after the inputs: gas.molden.input leads to gas.chg, and
  // solv.molden.input to solv.chg.
  f.set_mode("Multiwfn",
             R"({"files":{"gas.chg":)" + js(gas_table) + R"(,"solv.chg":)" + js(solv_table) + "}}");
  // Must stay equal to the 0.37 written in the request below; both literals convert to the same
  // double.
  const double delta = 0.37;
  auto resp2 = qm_run_multiwfn(*qm_read_request_tracked(
      R"({"engine":{"name":"multiwfn","settings":{"gas_input_file":)" +
      js(f.root() + "/gas.molden.input") + R"(,"solvent_input_file":)" +
      js(f.root() + "/solv.molden.input") +
      R"(,"delta":0.37,"charge_projection":{"policy":"p","deployable_sets":[{"name":"mid","atom_indices":[1,2],"role":"mid"}]}}},)"
      R"("molecule":{"source":{},"charge":0,"multiplicity":1},"task":{"kind":"resp_fit","method":"m","charge_model":"resp2"},)"
      R"("runtime":{"work_dir":)" +
      js(f.root() + "/resp2") + "}}"));
  // On failure the last warning is printed as the likely reason.
  ASSERT_EQ(resp2.status, "ok") << (resp2.warnings.empty() ? "" : resp2.warnings.back());
  auto manifest = parsed_file(f.root() + "/resp2/charge_manifest.json");
  add(valid, "charge_manifest", manifest);
  JsonArray mix, total_in;
  const auto& mixed = std::get<JsonArray>(manifest.find("atom_charges_e")->storage());
  // The loop below indexes mixed by qg, so the sizes must agree first.
  ASSERT_EQ(mixed.size(), qg.size());
  for (std::size_t i = 0; i < qg.size(); ++i) {
    // One row holds gas charge, solvent charge, delta and the adapter's result, which lets the
    // script redo the mixing and compare bits.
    mix.emplace_back(JsonArray{JsonValue(bits(qg[i])), JsonValue(bits(qs[i])),
                               JsonValue(bits(delta)), JsonValue(bits(*qm_number(mixed[i])))});
    total_in.emplace_back(bits(*qm_number(mixed[i])));
  }
  // A single entry: all mixed charges in order, then the manifest's total. The order matters
  // because floating-point sums depend on it.
  JsonArray totals{
      JsonValue(JsonArray{JsonValue(std::move(total_in)),
                          JsonValue(bits(*qm_get_number(manifest, "total_charge_e")))})};

  JsonArray probes;
  for (const auto& p : qm_probe_all_engines()) probes.push_back(qm_engine_probe_to_value(p));
  JsonArray tasks;
  for (const auto& t : qm_task_catalogue()) tasks.emplace_back(t);
  // No adapter writes this document here, so it is put together from the probe records and the
  // task catalogue.
  add(valid, "engine_capabilities",
      JsonValue(JsonObject{{"engines", JsonValue(std::move(probes))},
                           {"schema_version", JsonValue(kQmAgentVersion)},
                           {"supported_tasks", JsonValue(std::move(tasks))}}));

  // Coordinates: our eight-decimal text of random single-precision values.
  JsonArray coords;
  std::uniform_int_distribution<std::uint32_t> any_bits;
  std::uniform_real_distribution<float> near(-200.0f, 200.0f);
  for (int i = 0; i < 100000; ++i) {
    // Odd passes draw ordinary coordinates of both signs. Even passes draw raw bit patterns, and
    // the mask clears the sign bit, so these are zero or positive and include very small values.
    float x = i % 2 ? near(rng) : std::bit_cast<float>(any_bits(rng) & 0x477fffffu);  // |x| < 65536
    if (!std::isfinite(x)) continue;
    // The float travels as its bits beside our text, so the script formats the identical value.
    coords.emplace_back(
        JsonArray{JsonValue(static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(x))),
                  JsonValue(qm_format_coordinate(x))});
  }
  // 0.001953125 is 2 to the power -9, exact in binary with nine decimals, and so a true tie at
  // eight.
  coords.emplace_back(
      JsonArray{JsonValue(static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(0.001953125f))),
                JsonValue(qm_format_coordinate(0.001953125f))});
  // The tie goes to the even digit: ...3125 becomes ...312, not ...313.
  EXPECT_EQ(qm_format_coordinate(0.001953125f), "0.00195312");

  // The lists are moved into the document and must not be used after this statement.
  JsonValue cases(JsonObject{{"schemas", JsonValue(std::move(schemas))},
                             {"valid", JsonValue(std::move(valid))},
                             {"invalid", JsonValue(std::move(invalid))},
                             {"coordinates", JsonValue(std::move(coords))},
                             {"mix", JsonValue(std::move(mix))},
                             {"totals", JsonValue(std::move(totals))}});
  const std::string cases_path = f.root() + "/cases.json";
  FakeBin::write(cases_path, json_write_compact(cases));

  kelm::common::ChildRequest req;
  req.argv = {python, std::string(KELM_QM_TEST_DIR) + "/check_documents.py", cases_path};
  // The child gets the PATH from f.old_path(), not the fake programs. The other variables are
  // passed on if set, because a Python under pyenv needs them to start.
  std::vector<std::string> env;
  env.push_back("PATH=" + f.old_path());
  for (const char* keep : {"HOME", "PYENV_VERSION", "PYENV_ROOT"})
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  req.env = env;
  req.timeout = std::chrono::minutes(5);
  auto run = kelm::common::child_run(req);
  ASSERT_TRUE(run) << run.error();
  // Looked at before the success check, so that a Python without the modules skips the test
  // instead of failing it.
  if (run->err.find("No module named") != std::string::npos)
    GTEST_SKIP() << "jsonschema or numpy missing (make test installs them): " << run->err;
  EXPECT_TRUE(run->success()) << run->out << run->err;
  // The leading newline matters: without it "10 faults" would match as well.
  EXPECT_NE(run->out.find("\n0 faults"), std::string::npos) << run->out << run->err;
}
}  // namespace schema_test
