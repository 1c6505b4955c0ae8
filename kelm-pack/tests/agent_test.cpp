/*
 * Checks the packing agent's JSON surface: reading requests, writing envelopes and events,
 * choosing output paths, loading ion and salt registries, and writing manifests. Most tests are
 * tables of inputs with the exact text expected back, so wording, key order and number format all
 * count as behaviour. Two renderings recur: the record form keeps the declared field order and
 * short single-precision numbers, while the value form sorts keys and widens singles to doubles.
 * Registry tests work through environment variables and files in a temporary directory, and one
 * depends on process-wide caches that no earlier test in the same process may have filled.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "kelm/common/json_read.hpp"
#include "kelm/pack/agent.hpp"
#include "kelm/pack/json_values.hpp"
#include "kelm/pack/manifest.hpp"
#include "kelm/pack/registry.hpp"

namespace agent_test {

using namespace kelm::pack::agent;
using namespace kelm::common;
namespace fs = std::filesystem;

namespace {

// A parse failure is recorded with the text and a default value is returned, so the calling test
// goes on and may report further failures that stem from this one.
JsonValue parse(std::string_view text) {
  auto v = json_parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

// Holds the two members a request must have, without the outer braces, so that request() can
// append more after them.
constexpr std::string_view kEnv =
    R"("environment":{"box":{"mode":"padding"}},"outputs":{"coordinates":"o.pdb","manifest":"m.json"})";

// Extra members follow kEnv, so an extra "environment" repeats the key and, once parsed, replaces
// the one from kEnv. An empty extra adds no comma, which would make the JSON invalid.
std::string request(std::string_view extra) {
  std::string s = "{";
  s += kEnv;
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

// The temporary stream is closed at the end of its statement, so the text is on disk before the
// caller reads the file back.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

}  // namespace

TEST(PackAgentRead, FailuresAreLocated) {
  struct Case {
    std::string text;
    std::string message;
    // Empty when the fault belongs to the request as a whole, such as a missing top-level member,
    // and no pointer is expected.
    std::optional<std::string> pointer;
    std::string code = "E_CONFIG_VALIDATION";
  };
  const std::string art = R"({"kind":"artifact","artifact":{"path":"a.pdb"}})";
  // Records may also be written as arrays, with fields matched by position. For a short array the
  // length reported is the index of the first required field that is absent: three request values
  // give 5, because components, solute and polymer_build at 2 to 4 may be left out but environment
  // at 5 may not. For an over-long array it is the first length that no longer fits, such as 7 for
  // six places. A missing `path` inside an artifact is located at the enclosing source.
  const Case cases[] = {
      {request(R"("components":[{"name":"a","count":-1,"source":)" + art + "}]"),
       "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615", "/components/0/count"},
      {request(R"("components":[{"name":"a","count":1.5,"source":)" + art + "}]"),
       "invalid type: floating point `1.5`, expected an integer from 0 to 18446744073709551615", "/components/0/count"},
      {request(
           R"("components":[{"name":"a","source":{"kind":"Artifact","artifact":{"path":"a"}}}])"),
       "unknown variant `Artifact`, expected `artifact` or `polymer_build`",
       "/components/0/source/kind"},
      {request(R"("components":[{"name":"a","source":{"artifact":{"path":"a"}}}])"),
       "missing field `kind`", "/components/0/source"},
      {request(
           R"("components":[{"name":"a","source":{"kind":"artifact","artifact":{"kind":"x"}}}])"),
       "missing field `path`", "/components/0/source"},
      {request(
           R"("components":[{"name":"a","source":["artifact",["p",null,null,null,null,null,null]]}])"),
       "invalid length 7, expected an array of 6 values", "/components/0/source"},
      {request(R"("solute":["p",null,null,null,null,null,null])"),
       "invalid length 7, expected fewer elements in array", "/solute"},
      {request(R"("components":{})"), "invalid type: object, expected an array", "/components"},
      {R"({"environment":{"box":{"mode":"padding"},"ions":{"neutralize":"yes"}},"outputs":["o.pdb","m.json"]})",
       "data matched none of the forms this field takes: a boolean or an object",
       "/environment/ions/neutralize"},
      {R"({"environment":{"box":{"mode":"padding","padding_angstrom":"10"}},"outputs":["o"]})",
       "invalid type: string \"10\", expected a number", "/environment/box/padding_angstrom"},
      {R"({"environment":{"box":{}},"outputs":["o"]})", "missing field `mode`", "/environment/box"},
      {R"({"environment":{"box":{"mode":"p"}},"outputs":["o"]})",
       "invalid length 1, expected an array of 6 values", "/outputs"},
      {request(R"("version":"x","schema_version":"y")"), "duplicate field `schema_version`",
       std::nullopt},
      {request(R"("version":3)"), "invalid type: integer `3`, expected a string", "/version",
       "E_CONFIG_VERSION"},
      {R"({"outputs":{"coordinates":"o","manifest":"m"}})", "missing field `environment`",
       std::nullopt},
      {R"(["kelm-pack.agent.v1",null,null])",
       "invalid length 5, expected an array of 7 values", std::nullopt},
      {R"("x")", "invalid type: string \"x\", expected an object", std::nullopt},
      // Of two faulty members the one whose key sorts first is reported.
      {R"({"environment":null,"components":3,"outputs":["o","m"]})",
       "invalid type: integer `3`, expected an array", "/components"},
      {request(
           R"("environment":{"box":{"mode":"p"},"ions":{"catalog":{"ions":[{"species":"X","template":"t","formula_symbol":"X","charge_e":1.0,"mass_amu":1}]}}})"),
       "invalid type: floating point `1.0`, expected an integer from -2147483648 to 2147483647",
       "/environment/ions/catalog/ions/0/charge_e"},
  };
  for (const auto& c : cases) {
    auto r = pack_read_request_from_value(parse(c.text));
    // The assertion ends the whole test if a faulty request is accepted, since r.error() below
    // would have nothing to return.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    // The reader's error is turned into the issue shown to callers. The message must pass through
    // unchanged, while the pointer and the code are worked out from the error.
    const ErrorDetail issue = pack_request_read_issue(r.error());
    EXPECT_EQ(issue.path, c.pointer) << c.text;
    EXPECT_EQ(issue.code, c.code) << c.text;
    EXPECT_EQ(issue.message, c.message);
  }
}

// The unknown key "Polymer" is accepted and dropped, which also shows that member names are
// matched with case: it does not fill polymer_build.
TEST(PackAgentRead, DefaultsAliasesAndForms) {
  // A repeated key keeps its last value; "version" fills schema_version.
  auto r = pack_read_request_from_value(
      parse(request(R"("run_id":"a","run_id":"b","version":"v2","Polymer":1)")));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  auto text = json_record_write(kBuildRequest, *r);
  ASSERT_TRUE(text.has_value());
  // Members left out of the request come back as null or with their defaults, in declared order.
  // The ions object has no cation key here, since that one is written when it was given.
  EXPECT_EQ(
      *text,
      R"({"schema_version":"v2","run_id":"b","components":null,"solute":null,"polymer_build":null,)"
      R"("environment":{"box":{"mode":"padding","padding_angstrom":null,"shape":"cubic","size_angstrom":null},)"
      R"("solvent":{"mode":"none","model":null},"ions":{"neutralize":false,"salt":null,"catalog":{"ions":[],"salts":[]}},)"
      R"("morphology":{"mode":"single_chain_solution","alignment_axis":null,"target_density_g_cm3":null}},)"
      R"("outputs":{"coordinates":"o.pdb","manifest":"m.json","md_package":null,"format":null,"write_conect":true,"preserve_topology_graph":true}})");

  // Array forms, the empty ion array, a box array with one element, a source as an array.
  r = pack_read_request_from_value(parse(
      R"(["kelm-pack.agent.v1",null,[["c",2,["polymer_build",{"build_manifest":"b.json"}]]],null,null,[["fixed_size"],[],[],[]],["o","m"]])"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const JsonValue* comps = r->find("components");
  ASSERT_TRUE(comps);
  auto comp = json_record_write(kComponentRequest, std::get<JsonArray>(comps->storage())[0]);
  EXPECT_EQ(
      *comp,
      R"({"name":"c","count":2,"source":{"kind":"polymer_build","polymer_build":{"build_manifest":"b.json","coordinates":null,"charge_manifest":null,"topology":null,"topology_graph":null}}})");
  auto value = json_record_to_value(kComponentRequest, std::get<JsonArray>(comps->storage())[0]);
  // The first 20 characters are enough to tell the two renderings apart: here count comes before
  // name, while the record form above starts with name.
  EXPECT_EQ(json_write_compact(*value).substr(0, 20), R"({"count":2,"name":"c)");
}

TEST(PackAgentRead, NeutralizeAndLegacyIonFields) {
  struct Case {
    std::string in;
    std::string written;
  };
  // A bare boolean stays a boolean, but the object and array forms are filled out, with enabled
  // taken as true unless it is given.
  const Case cases[] = {
      {"true", "true"},
      {"{}", R"({"enabled":true,"with":null})"},
      {"[]", R"({"enabled":true,"with":null})"},
      {R"({"enabled":false})", R"({"enabled":false,"with":null})"},
      {R"({"with":"Na+"})", R"({"enabled":true,"with":"Na+"})"},
  };
  for (const auto& c : cases) {
    auto v = pack_de_neutralize_request(std::string_view(c.in));
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(json_write_compact(*v), c.written);
  }
  // An explicit null is refused, unlike an empty object or array. The last text has three elements
  // where the array form has room for two.
  for (std::string_view bad : {"\"yes\"", "1", "null", "[true,null,3]"})
    EXPECT_EQ(pack_de_neutralize_request(bad).error(),
              "data matched none of the forms this field takes: a boolean or an object");

  // The older cation member is still read, and is written back after the current fields.
  auto ions = pack_read_value(json_record_type(kIonRequest),
                              parse(R"({"cation":"Na+","neutralize":false})"));
  ASSERT_TRUE(ions.has_value());
  EXPECT_EQ(*json_record_write(kIonRequest, *ions),
            R"({"neutralize":false,"salt":null,"catalog":{"ions":[],"salts":[]},"cation":"Na+"})");
  // Six places exist, so the seventh value is refused even though the six before it fit their
  // fields.
  auto full =
      pack_read_value(json_record_type(kIonRequest), parse(R"([true,null,{},0.1,"Na+","Cl-",1])"));
  EXPECT_EQ(full.error().message, "invalid length 7, expected fewer elements in array");

  auto morph = pack_read_value(json_record_type(kMorphologyRequest),
                               parse(R"({"target_density_g_cm3":0.9})"));
  EXPECT_EQ(*json_record_write(kMorphologyRequest, *morph),
            R"({"mode":"single_chain_solution","alignment_axis":null,"target_density_g_cm3":0.9})");
  // The density is held in single precision. The record form prints the shortest text for it, 0.9,
  // while the value form widens it to a double and shows the digits that 0.9 has as a single.
  EXPECT_EQ(
      json_write_compact(*json_record_to_value(kMorphologyRequest, *morph)),
      R"({"alignment_axis":null,"mode":"single_chain_solution","target_density_g_cm3":0.8999999761581421})");
}

TEST(PackAgentEnvelopes, RenderingsAndRunFailures) {
  struct Case {
    kelm::pack::PackError error;
    std::string code;
    int exit;
  };
  using kelm::pack::PackError;
  // Configuration and parse faults exit with 2, while output and placement faults exit with 4. The
  // two groups differ in what the caller can do: change the request, or look at the run.
  const Case cases[] = {
      {PackError::io("disk"), "E_OUTPUT_WRITE", 4},
      {PackError::parse("bad"), "E_CONFIG_VALIDATION", 2},
      {PackError::invalid_config("no components resolved"), "E_CONFIG_VALIDATION", 2},
      {PackError::placement("stuck"), "E_RUNTIME_EXEC", 4}};
  for (const auto& c : cases) {
    const RunErrorEnvelope e = pack_run_error_envelope("r1", c.error);
    EXPECT_EQ(e.exit_code, c.exit);
    ASSERT_EQ(e.errors.size(), 1u);
    EXPECT_EQ(e.errors[0].code, c.code);
    // The envelope carries the error's full text, including whatever prefix to_string() adds, and
    // a run failure names no request path.
    EXPECT_EQ(e.errors[0].message, c.error.to_string());
    EXPECT_FALSE(e.errors[0].path);
  }
  // The dotted path is turned into a pointer in the message as well as in the path member. With no
  // run id the run_id key is left out, and the first error is repeated under "error".
  RunErrorEnvelope refused = pack_request_error_envelope(
      std::nullopt, {agent_error_detail("E_CONFIG_VALIDATION", "outputs.coordinates",
                                        "outputs.coordinates is required")});
  EXPECT_EQ(
      json_write_compact(error_envelope_record(refused)),
      R"({"schema_version":"kelm-pack.agent.v1","status":"error","exit_code":2,)"
      R"("error":{"code":"E_CONFIG_VALIDATION","path":"/outputs/coordinates","message":"/outputs/coordinates is required","severity":"error"},)"
      R"("errors":[{"code":"E_CONFIG_VALIDATION","path":"/outputs/coordinates","message":"/outputs/coordinates is required","severity":"error"}],"warnings":[]})");
  EXPECT_EQ(
      json_write_compact(error_envelope_value(refused)),
      R"({"error":{"code":"E_CONFIG_VALIDATION","message":"/outputs/coordinates is required","path":"/outputs/coordinates","severity":"error"},)"
      R"("errors":[{"code":"E_CONFIG_VALIDATION","message":"/outputs/coordinates is required","path":"/outputs/coordinates","severity":"error"}],)"
      R"("exit_code":2,"schema_version":"kelm-pack.agent.v1","status":"error","warnings":[]})");

  // The third artifact is unset and is dropped from the output rather than written as null. Ion
  // counts come out sorted by name, and an ion with a count of 0 is kept.
  RunSuccessEnvelope ok;
  ok.run_id = "abc";
  ok.output_dir = "out";
  ok.artifacts = {"out/s.pdb", "out/m.json", std::nullopt};
  ok.summary = {3, 100, 0, {{"Na+", 12}, {"Cl-", 0}}};
  ok.manifest_path = "out/m.json";
  EXPECT_EQ(
      json_write_compact(success_envelope_record(ok)),
      R"({"schema_version":"kelm-pack.agent.v1","status":"ok","run_id":"abc","output_dir":"out",)"
      R"("artifacts":{"coordinates":"out/s.pdb","manifest":"out/m.json"},)"
      R"("summary":{"component_count":3,"total_atoms":100,"water_count":0,"ion_counts":{"Cl-":0,"Na+":12}},)"
      R"("manifest_path":"out/m.json","warnings":[]})");
  const JsonValue v = success_envelope_value(ok);
  ASSERT_TRUE(v.is_object());
  // Key order is what separates this form from the record form, so looking at the first key
  // suffices: "artifacts" sorts before the others.
  EXPECT_EQ(std::get<JsonObject>(v.storage()).front().first, "artifacts");
}

TEST(PackAgentEvents, LinesAndRemainingTime) {
  RunEvent e;
  e.kind = RunEventKind::PhaseProgress;
  e.run_id = "r";
  e.phase = "packing";
  e.progress_pct = 85.0f;
  e.elapsed_ms = 1700;
  // 1700 ms at 85 percent means 2000 ms in total, which leaves 300.
  e.eta_ms = pack_eta_from_elapsed(1700, 85.0f);
  e.artifact = "o.pdb";
  EXPECT_EQ(
      run_event_line(e),
      R"({"event":"phase_progress","schema_version":"kelm-pack.agent.v1","run_id":"r","phase":"packing",)"
      R"("progress_pct":85.0,"elapsed_ms":1700,"eta_ms":300,"artifact":"o.pdb"})");
  // The same event is reused with its phase, progress and eta still set. The expected line goes
  // from run_id to elapsed_ms and then to final_envelope, so the kind decides which members are
  // written.
  e.kind = RunEventKind::RunFailed;
  e.final_envelope =
      error_envelope_record(pack_run_error_envelope("r", kelm::pack::PackError::placement("x")));
  EXPECT_TRUE(run_event_line(e).starts_with(
      R"({"event":"run_failed","schema_version":"kelm-pack.agent.v1","run_id":"r","elapsed_ms":1700,)"
      R"("final_envelope":{"schema_version":"kelm-pack.agent.v1","status":"error","run_id":"r","exit_code":4,)"));

  struct Eta {
    std::uint64_t elapsed;
    float pct;
    std::optional<std::uint64_t> eta;
  };
  // Progress at or past 100 leaves 0, and negative or NaN progress gives no estimate. At 0 percent
  // the total is unbounded, so 7 ms yields the largest integer, but 0 ms yields 0. The last case
  // has about 2.5 ms left and expects 3, so the result is not cut down to a whole number.
  const Eta etas[] = {
      {1200, 50.0f, 1200},      {1700, 85.0f, 300},     {5, 100.0f, 0},        {5, 150.0f, 0},
      {5, -1.0f, std::nullopt}, {5, NAN, std::nullopt}, {7, 0.0f, UINT64_MAX}, {0, 0.0f, 0},
      {5, 200.0f / 3.0f, 3}};
  for (const auto& c : etas) EXPECT_EQ(pack_eta_from_elapsed(c.elapsed, c.pct), c.eta) << c.pct;
}

TEST(PackAgentPaths, OutputPaths) {
  auto outputs = [](std::string_view extra) {
    return parse(std::string("{") + std::string(extra) + "}");
  };
  // Just the last extension is replaced, so archive.tar.json keeps its .tar. A leading dot does
  // not start an extension, which is why .hidden is kept whole. An empty manifest path falls back
  // to a default name, and an explicit md_package wins over the derived one.
  EXPECT_EQ(pack_md_ready_manifest_path(outputs(R"("manifest":"out/run_manifest.json")")),
            "out/run_manifest.md-ready.json");
  EXPECT_EQ(pack_md_ready_manifest_path(outputs(R"("manifest":"manifest.json")")),
            "manifest.md-ready.json");
  EXPECT_EQ(pack_md_ready_manifest_path(outputs(R"("manifest":"out/archive.tar.json")")),
            "out/archive.tar.md-ready.json");
  EXPECT_EQ(pack_md_ready_manifest_path(outputs(R"("manifest":"out/.hidden")")),
            "out/.hidden.md-ready.json");
  EXPECT_EQ(pack_md_ready_manifest_path(outputs(R"("manifest":"")")),
            "./system_manifest.md-ready.json");
  EXPECT_EQ(pack_md_ready_manifest_path(outputs(R"("manifest":"m.json","md_package":"pkg/x.txt")")),
            "pkg/x.txt");
  // A format taken from the file extension is lowercased, and a path without an extension gives
  // pdb. An explicit format is returned in the caller's own case.
  EXPECT_EQ(pack_output_format(outputs(R"("coordinates":"box.PDB")")), "pdb");
  EXPECT_EQ(pack_output_format(outputs(R"("coordinates":"box")")), "pdb");
  EXPECT_EQ(pack_output_format(outputs(R"("coordinates":"box.gro","format":"PDBX")")), "PDBX");
  EXPECT_EQ(pack_output_dir("out/sys.pdb", "out/sys_manifest.json"), "out");
  EXPECT_NE(pack_output_dir("out/./sys.pdb", "out/m.json"), "b");
  // When the two files lie in different directories, the manifest's directory is used. Bare file
  // names give an empty string rather than ".".
  EXPECT_EQ(pack_output_dir("a/x.pdb", "b/m.json"), "b");
  EXPECT_EQ(pack_output_dir("x.pdb", "m.json"), "");
  EXPECT_EQ(pack_output_dir("/", "/"), ".");
}

TEST(PackAgentDocuments, SchemasExamplesAndCapabilities) {
  auto request = parse(*pack_agent_schema_doc("request"));
  // The count is exact, so adding or removing a schema definition means changing it here too.
  EXPECT_EQ(std::get<JsonObject>(request.find("definitions")->storage()).size(), 16u);
  EXPECT_EQ(json_write_compact(*request.find("required")), R"(["environment","outputs"])");
  for (std::string_view kind : {"result", "event"}) {
    auto doc = parse(*pack_agent_schema_doc(kind));
    EXPECT_EQ(std::get<JsonObject>(doc.find("definitions")->storage()).size(), 5u) << kind;
  }
  // Targets are compared exactly: a capital letter, a leading space or a plural is refused, as is
  // an empty name.
  for (std::string_view bad : {"Request", " request", "requests", ""})
    EXPECT_EQ(pack_agent_schema_doc(bad).error().to_string(),
              "invalid config: schema target must be request, result, or event");

  for (std::string_view mode : {"solute_solvate", "polymer_build_handoff",
                                "components_amorphous_bulk", "components_backbone_aligned_bulk"}) {
    auto ex = pack_agent_example_doc(mode);
    ASSERT_TRUE(ex.has_value());
    // Each published example is passed through the real request reader, so an example that drifts
    // away from the accepted format fails here.
    auto read = pack_read_request_from_value(*ex);
    // The text after << is evaluated when the expectation fails, so read.error() is not called on
    // a successful result.
    EXPECT_TRUE(read.has_value()) << mode << ": " << read.error().message;
  }
  EXPECT_EQ(pack_agent_example_doc("Solute_solvate").error().to_string(),
            "invalid config: example mode must be solute_solvate, polymer_build_handoff, "
            "components_amorphous_bulk, "
            "or components_backbone_aligned_bulk");
}

// Gives a test its own data directory with two template files and points the registry loader at
// it. The settings are environment variables of the whole process, so tests using this fixture
// must not run in parallel threads.
class PackRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep simultaneous runs and different tests out of each
    // other's files. Remains of an earlier run under the same name are removed first.
    dir_ = fs::temp_directory_path() /
           ("pack_registry_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write(dir_ / "na.pdb", "END\n");
    write(dir_ / "cl.pdb", "END\n");
    ::setenv("KELM_MD_PACK_DATA_DIR", dir_.c_str(), 1);
    ::unsetenv("KELM_MD_ION_REGISTRY");
    ::unsetenv("KELM_MD_SALT_REGISTRY");
  }
  void TearDown() override {
    ::unsetenv("KELM_MD_PACK_DATA_DIR");
    ::unsetenv("KELM_MD_ION_REGISTRY");
    fs::remove_all(dir_);
  }
  // Aliases and charge are pasted in as raw JSON. Aliases must therefore bring their own quotes,
  // and a charge of "1.0" can be used to provoke a type error. Doubled braces are how fmt writes a
  // literal brace.
  static std::string ion(std::string_view species, std::string_view aliases, std::string_view tmpl,
                         std::string_view charge = "1") {
    return fmt::format(
        R"({{"species":"{}","aliases":[{}],"template":"{}","formula_symbol":"{}","charge_e":{},"mass_amu":23.0}})",
        species, aliases, tmpl, species.substr(0, 2), charge);
  }
  fs::path dir_;
};

TEST_F(PackRegistry, LoadOverrideAndValidation) {
  // The main registry defines Na+ and Cl-, and the extra file, named by the environment variable,
  // defines NA+. Species are matched without regard to case, so the extra entry replaces Na+ and
  // the result holds two species, not three.
  write(dir_ / "ions.json", R"({"ions":[)" + ion("Na+", R"("na")", "na.pdb") + "," +
                                ion("Cl-", R"("cl")", "cl.pdb", "-1") + "]}");
  write(dir_ / "extra" / "ions.json", R"({"ions":[)" + ion("NA+", "", "k.pdb") + "]}");
  write(dir_ / "extra" / "k.pdb", "END\n");
  ::setenv("KELM_MD_ION_REGISTRY", (dir_ / "extra" / "ions.json").c_str(), 1);
  auto reg = pack_validate_ion_registry(*pack_load_ion_registry());
  ASSERT_TRUE(reg.has_value()) << reg.error().to_string();
  EXPECT_EQ(reg->species_names, (std::vector<std::string>{"Cl-", "NA+"}));
  // Lookup trims the surrounding spaces and ignores case.
  auto na = pack_ion_registry_lookup(*reg, "  na+ ");
  ASSERT_TRUE(na);
  // A relative template is resolved against the directory of the registry file that names it, here
  // extra, not against the main data directory.
  EXPECT_EQ(na->template_path, (dir_ / "extra" / "k.pdb").string());
  EXPECT_FALSE(pack_ion_registry_lookup(*reg, "na"));  // the replaced entry's alias went with it
  // An ion missing from the registry gets a path built from its lowercased name in the data
  // directory. No such file was created, so the path is returned without checking that it exists.
  EXPECT_EQ(pack_resolve_ion_template(*reg, "K+"), (dir_ / "k+.pdb").string());
  // A catalog entry for a registered ion comes back under the registry's spelling, while K+, which
  // is in neither the registry nor a full catalog entry, gives nothing.
  auto custom = pack_lookup_catalog_ion(*reg, parse(R"({"species":"Na+","template":"x.pdb"})"));
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->species, "NA+");
  EXPECT_FALSE(pack_lookup_catalog_ion(*reg, parse(R"({"species":"K+"})")));

  struct Bad {
    std::string file;
    std::string message;
  };
  const std::string path = (dir_ / "bad.json").string();
  // Faults found while reading the file name its path; faults found by validation name the entry
  // instead. In the alias case the species name NA itself counts as an alias, so it clashes with
  // the "na" declared by Na+.
  const Bad bads[] = {
      {R"({"ions":[)" + ion("Na+", "", "na.pdb", "1.0") + "]}",
       "invalid config: failed to parse ion registry '" + path +
           "': invalid type: floating point `1.0`, expected an integer from -2147483648 to 2147483647"},
      {R"({"ions":[)" + ion("Na+", R"("na")", "na.pdb") + "," + ion("NA", "", "na.pdb") + "]}",
       "invalid config: ion registry alias 'na' conflicts between 'NA' and 'Na+'"},
      {R"({"ions":[)" + ion("Na+", "", "missing.pdb") + "]}",
       "invalid config: ion registry entry 'Na+' template does not exist: " +
           (dir_ / "missing.pdb").string()},
      {R"({"ions":[)" + ion("Na+", "", "na.pdb", "0") + "]}",
       "invalid config: ion registry entry 'Na+' must define non-zero charge_e"},
      {R"({"ions":[)" + ion(" ", "", "na.pdb") + "]}",
       "invalid config: ion registry species names cannot be empty"},
      {"{}", "invalid config: failed to parse ion registry '" + path + "': missing field `ions`"},
  };
  for (const auto& b : bads) {
    write(path, b.file);
    auto entries = pack_read_ion_registry_file(path);
    // Collects the message from whichever stage fails. If both succeed it stays empty and cannot
    // match, so a bad file that is accepted is reported as well.
    std::string got;
    if (!entries)
      got = entries.error().to_string();
    else if (auto v = pack_validate_ion_registry(std::move(*entries)); !v)
      got = v.error().to_string();
    // Compares as many characters as the expected message has, which leaves room for a position or
    // other detail at the end.
    EXPECT_EQ(got.substr(0, b.message.size()), b.message) << b.file;
  }
}

TEST_F(PackRegistry, SaltsAgainstIons) {
  write(dir_ / "ions.json",
        R"({"ions":[)" + ion("Na+", "", "na.pdb") + "," + ion("Cl-", "", "cl.pdb", "-1") + "]}");
  auto ions = pack_validate_ion_registry(*pack_load_ion_registry());
  ASSERT_TRUE(ions.has_value());
  struct Case {
    std::string salts;
    std::string message;  // empty: valid
  };
  // In the first case "NaCl" and "Na Cl" reduce to the same key, nacl, and the later entry takes
  // it. Its lowercase species still find their ions. Na2Cl fails on the sum of charges: 2 * 1 + 1
  // * -1 = 1, not 0.
  const Case cases[] = {
      {R"([{"name":"nacl","formula":"NaCl","species":{"Na+":1,"Cl-":1}},{"name":"other","formula":"Na Cl","species":{"na+":1,"cl-":1}}])",
       ""},
      {R"([{"name":"x","formula":"  ","species":{"Na+":1}}])",
       "invalid config: salt registry entry 'x' is missing formula"},
      {R"([{"name":"x","formula":"Na","species":{"Na+":1}}])",
       "invalid config: salt must include at least one cation and one anion"},
      {R"([{"name":"x","formula":"Na2Cl","species":{"Na+":2,"Cl-":1}}])",
       "invalid config: salt formula/species must be charge neutral"},
      {R"([{"name":"x","formula":"KCl","species":{"K+":1,"Cl-":1}}])",
       "invalid config: unsupported ion species 'K+'"},
  };
  for (const auto& c : cases) {
    // The file is rewritten for each case, which works because this loader reads it again on each
    // call, unlike the cached registries tested below.
    write(dir_ / "salts.json", R"({"salts":)" + c.salts + "}");
    auto reg = pack_validate_salt_registry(*pack_load_salt_registry(), *ions);
    if (c.message.empty()) {
      ASSERT_TRUE(reg.has_value()) << reg.error().to_string();
      EXPECT_EQ(reg->by_formula.at("nacl").name, "other");
    } else {
      EXPECT_EQ(reg.error().to_string(), c.message);
    }
  }
}

// The process-wide copies keep a failed first build, whatever happens later.
TEST_F(PackRegistry, CachedFailureStays) {
  // No ions.json exists yet, so the first build of the ion copy, set off by the capabilities
  // document, fails. The caches last as long as the process, so a test that ran earlier and filled
  // them would break this one.
  write(dir_ / "salts.json", R"({"salts":[]})");
  auto caps = pack_agent_capabilities_doc();
  EXPECT_FALSE(pack_cached_ion_registry().has_value());
  EXPECT_EQ(json_write_compact(*caps.find("supported_ion_species")), "[]");
  // The registry on disk is now valid, yet the cached failure must still be returned.
  write(dir_ / "ions.json", R"({"ions":[)" + ion("Na+", "", "na.pdb") + "]}");
  EXPECT_FALSE(pack_cached_ion_registry().has_value());
  EXPECT_NE(pack_cached_ion_registry().error().find("failed to read ion registry"),
            std::string::npos);
  // The salt copy fails with the ion copy's text, shown once.
  EXPECT_EQ(pack_cached_salt_registry().error(), pack_cached_ion_registry().error());
  const auto& obj = std::get<JsonObject>(caps.storage());
  // The keys are sorted, so the first and last names together with the count pin down the extent
  // of the document. A new capability changes the count.
  ASSERT_EQ(obj.size(), 21u);
  EXPECT_EQ(obj.front().first, "manifest_supported");
  EXPECT_EQ(obj.back().first, "supported_solvent_models");
}

TEST(PackAgentIssues, PointersFromPaths) {
  // Dots and brackets separate segments and empty segments vanish, so "..a..b.." gives /a/b. Text
  // in brackets is taken as it stands, with spaces and dots, and a missing closing bracket is
  // tolerated. Within a segment "~" becomes ~0 and "/" becomes ~1, but a path that already starts
  // with a slash is just trimmed, not escaped again. Trimming covers Unicode spaces such as U+00A0
  // and U+3000.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"components[0].count", "/components/0/count"},
      {".", std::nullopt},
      {"a/b~c", "/a~1b~0c"},
      {"  /outputs/md_package ", "/outputs/md_package"},
      {"/a/b~c", "/a/b~c"},
      {"..a..b..", "/a/b"},
      {"a[]", "/a"},
      {"a[0", "/a/0"},
      {"a[ 1 ]", "/a/ 1 "},
      {"x[a.b]", "/x/a.b"},
      {"a]b", "/a]b"},
      {"\u00a0a\u3000", "/a"},
      {"[]", std::nullopt},
      {" ", std::nullopt},
  };
  for (const auto& [path, pointer] : cases) {
    const ErrorDetail d = agent_error_detail("E_X", path, "m");
    EXPECT_EQ(d.path, pointer) << path;
    EXPECT_EQ(agent_warning_detail("W_X", path, "m").severity, "warning");
  }
  // In the display form an index is put in brackets without a dot, and an unknown step is shown as
  // a question mark.
  EXPECT_EQ(json_error_path_display({std::string("a"), JsonPathUnknown{}}), "a.?");
  EXPECT_EQ(json_error_path_display({std::size_t{1}, std::size_t{2}}), "[1][2]");
  // A path that reduces to nothing leaves the path key out of the record instead of writing null.
  const ErrorDetail none = agent_error_detail("E_X", ".", "m");
  EXPECT_EQ(json_write_compact(error_detail_record(none)),
            R"({"code":"E_X","message":"m","severity":"error"})");
}

namespace {

// Builds a manifest that leaves out many optional members and gives some numbers as integers, so
// the writer has gaps to fill and values to convert. The residue counts are out of order on
// purpose for the sorting check.
JsonValue minimal_manifest() {
  const JsonValue component = parse(
      R"({"name":"chain","count":2,"source_kind":"artifact","kind":"polymer_chain","path":"c.pdb"})");
  return parse(
      std::string(R"({"schema_version":"kelm-pack.manifest.v1",)") +
      R"("source_solute_artifact":{"kind":"polymer_chain","path":"c.pdb","atom_count":10},)"
      R"("charge_manifest_paths":[],"charge_source_kinds":[],)"
      R"("component_charge_resolution":[{"name":"chain","count":2,"source_kind":"artifact","per_instance_net_charge_e":0.1,"charge_source_kinds":[]}],)"
      R"("final_box_size_angstrom":[40.0,40.0,40.0],"final_box_vectors_angstrom":[[40,0,0],[0,40,0],[0,0,40]],)"
      R"("final_box_dimensions_angstrom":{"lx":40,"ly":40,"lz":40},)"
      R"("component_inventory":[)" +
      json_write_compact(component) +
      R"(,{"name":"solvent","kind":"water","model":null,"molecule_count":5},{"name":"Cl-","kind":"ion","molecule_count":1}],)"
      R"("warnings":[],"polymer_chain_count":2,"residue_counts":{"b":1,"A":2},"water_count":5,"ion_counts":{"Na+":0,"Cl-":1},)"
      R"("neutralization_policy_applied":"none","achieved_salt_count":0,"achieved_salt_counts_by_species":{},)"
      R"("morphology_mode":"single_chain_solution","morphology":{"mode":"single_chain_solution"},)"
      R"("output_metadata":{"coordinates":{"path":"o.pdb","format":"pdb","write_conect":true},)"
      R"("manifest":{"path":"m.json","format":"json"},"md_package":{"path":"p.json","format":"json","preserve_topology_graph":true}},)"
      R"("artifact_digests":{"component_inputs":[]},)"
      R"("engine_decisions":{"normalized_pack_config_hash":"ab","request_charge_sources":[],"details":{"z":0.1,"a":[1]}},)"
      R"("outputs":{"coordinates":"o.pdb","manifest":"m.json"},)"
      R"("provenance":)" +
      json_write_compact(pack_provenance("r", "e")) + "," +
      R"("summary":{"component_count":3,"total_atoms":26,"water_count":5,"ion_counts":{"Cl-":1}}})");
}

}  // namespace

TEST(PackManifest, WrittenDocument) {
  JsonValue manifest = minimal_manifest();
  auto text = pack_manifest_to_json(manifest);
  ASSERT_TRUE(text.has_value()) << text.error();
  // The text is indented by two spaces and has no final newline. The run_id that the input lacks
  // is written as null in its declared place.
  EXPECT_TRUE(text->starts_with(
      "{\n  \"schema_version\": \"kelm-pack.manifest.v1\",\n  \"run_id\": null,\n"));
  EXPECT_TRUE(text->ends_with("\n}"));
  auto back = parse(*text);
  // The full set of top-level keys is written whatever the input held, so a new manifest field
  // changes this number.
  ASSERT_EQ(std::get<JsonObject>(back.storage()).size(), 36u);
  EXPECT_EQ(json_write_compact(*back.find("polymer_build_handoff")), "null");
  EXPECT_EQ(
      json_write_compact(*back.find("component_charge_resolution")),
      R"([{"name":"chain","count":2,"source_kind":"artifact","charge_manifest":null,"topology":null,)"
      R"("per_instance_net_charge_e":0.1,"total_component_charge_e":null,"charge_source":null,"charge_source_kinds":[]}])");
  // The kind of an inventory entry decides its shape: the polymer chain is filled out to 15
  // fields, while solvent and ion entries keep to their own short lists.
  const auto& inventory = std::get<JsonArray>(back.find("component_inventory")->storage());
  EXPECT_EQ(std::get<JsonObject>(inventory[0].storage()).size(), 15u);
  EXPECT_EQ(json_write_compact(inventory[1]),
            R"({"name":"solvent","kind":"water","model":null,"molecule_count":5})");
  EXPECT_EQ(json_write_compact(inventory[2]), R"({"name":"Cl-","kind":"ion","molecule_count":1})");
  // Sorting goes by byte value, so the capital A comes before the lowercase b.
  EXPECT_EQ(json_write_compact(*back.find("residue_counts")), R"({"A":2,"b":1})");
  EXPECT_EQ(json_write_compact(*back.find("provenance")->find("build_metadata")),
            R"({"git_commit":null,"build_timestamp":null,"target_triple":null})");
  // The input has the integer 40, but the field is a floating-point one, so it is written with a
  // decimal part.
  EXPECT_NE(text->find("\"lx\": 40.0"), std::string::npos);

  // The value rendering widens singles and orders keys.
  const JsonValue charge =
      std::get<JsonArray>(manifest.find("component_charge_resolution")->storage())[0];
  EXPECT_EQ(
      json_write_compact(*json_record_to_value(kComponentChargeResolution, charge)),
      R"({"charge_manifest":null,"charge_source":null,"charge_source_kinds":[],"count":2,"name":"chain",)"
      R"("per_instance_net_charge_e":0.10000000149011612,"source_kind":"artifact","topology":null,"total_component_charge_e":null})");

  // A non-finite required number fails the document and nothing is written.
  for (auto& [key, value] : std::get<JsonObject>(manifest.storage()))
    if (key == "final_box_dimensions_angstrom")
      value = JsonValue(JsonObject{
          {"lx", JsonValue(std::nan(""))}, {"ly", JsonValue(1.0)}, {"lz", JsonValue(1.0)}});
  auto bad = pack_manifest_to_json(manifest);
  ASSERT_FALSE(bad.has_value());
  // The error has to name the field at fault, so that a bad value can be found in a large
  // document.
  EXPECT_NE(bad.error().find("lx"), std::string::npos);

  const fs::path out =
      fs::temp_directory_path() / ("pack_manifest_" + std::to_string(::getpid()) + ".json");
  ASSERT_TRUE(pack_write_json_document(out.string(), *text).has_value());
  std::ifstream in(out);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file writer adds the final newline that the manifest text itself lacks.
  EXPECT_EQ(written, *text + "\n");
  fs::remove(out);
}

TEST(PackJsonValues, Helpers) {
  // Non-finite parts become null one at a time, and the finite ones are kept. In the next check
  // 0.1 shows more digits because the single is widened to a double.
  EXPECT_EQ(json_write_compact(json_value_from_f32x3({1.0f, NAN, INFINITY})), "[1.0,null,null]");
  EXPECT_EQ(json_write_compact(json_value_from_f32x3({0.1f, 0.0f, -2.0f})),
            "[0.10000000149011612,0.0,-2.0]");
  // Copying sorts the keys but keeps the numbers as they were: integers stay integers and 2.5
  // stays a fraction.
  EXPECT_EQ(json_write_compact(pack_json_value_copy(parse(R"({"b":[1,-2,2.5],"a":null})"))),
            R"({"a":null,"b":[1,-2,2.5]})");
  // An absent map and an empty one stay distinct, as null and {}.
  EXPECT_EQ(json_write_compact(pack_count_map_value(std::nullopt)), "null");
  EXPECT_EQ(json_write_compact(pack_count_map_value(std::map<std::string, std::uint64_t>{})), "{}");
  // The name alone is written; the number stored beside it makes no difference to the output.
  EXPECT_EQ(json_write_compact(pack_target_mode_value({4, "star_polymer"})), R"("star_polymer")");
  EXPECT_EQ(json_write_compact(pack_target_mode_value({std::nullopt, "ladder"})), R"("ladder")");
  EXPECT_EQ(json_write_compact(pack_component_requests_value(std::nullopt)), "null");

  struct Case {
    std::string text;
    std::string result;  // "none", the value's text, or the error
  };
  // A top-level null means no value, but a null nested inside one is kept. Truncated input and a
  // wrong character are told apart: "nu" ends too early at column 2, while "nux" goes wrong at
  // column 3.
  const Case cases[] = {
      {"  null", "none"},
      {"[1,{\"a\":null}]", "[1,{\"a\":null}]"},
      {"nu", "EOF while parsing a value at line 1 column 2"},
      {"nux", "expected ident at line 1 column 3"},
      {" ", "EOF while parsing a value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    JsonTextReader r(c.text);
    auto v = pack_de_optional_json_value(r);
    // The outer result tells failure from success and the inner optional tells null from a value,
    // so v is unwrapped twice to reach the JSON.
    const std::string got = !v ? v.error().to_string() : (*v ? json_write_compact(**v) : "none");
    EXPECT_EQ(got, c.result) << c.text;
  }
}

TEST(PackChemistryRequest, TextReading) {
  // The box size is kept as the JSON value it arrived as, so 30 stays 30, while the charge is read
  // as a floating-point number and -3 is written as -3.0.
  auto ok = pack_read_chemistry_resolve_request(
      R"({"box_size_angstrom": 30, "solute_net_charge_e": -3})");
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(
      json_write_compact(*ok),
      R"({"box_size_angstrom":30,"solvent_model":"tip3p","catalog":{"ions":[],"salts":[]},"neutralize":false,"solute_net_charge_e":-3.0})");
  // The box size is the sole required field and comes first, so an array of one value is complete.
  // A null also counts as present, unlike a missing key.
  EXPECT_TRUE(pack_read_chemistry_resolve_request("[30]").has_value());
  EXPECT_TRUE(pack_read_chemistry_resolve_request(R"({"box_size_angstrom":null,"catalog":[]})")
                  .has_value());
  // This reader works on the text itself, so a repeated key is still visible and is refused. In
  // the agent request tests the text is parsed into a value first, where the last of two equal
  // keys has already won.
  const std::pair<std::string, std::string> bad[] = {
      {"{}", "parse error: missing field `box_size_angstrom` at line 1 column 2"},
      {"[]",
       "parse error: invalid length 0, expected an array of 8 values"},
      {R"({"box_size_angstrom":1,"neutralize":"yes"})",
       "parse error: data matched none of the forms this field takes: a boolean or an object"},
      {R"({"box_size_angstrom":1,"water_count":12.0})",
       "parse error: invalid type: floating point `12.0`, expected an integer from 0 to 18446744073709551615"},
      {R"({"box_size_angstrom":1,"salt":{},"salt":null})", "parse error: duplicate field `salt`"},
      {R"({"box_size_angstrom":1,"catalog":{"salts":[["NaCl"]]}})",
       "parse error: invalid length 3, expected an array of 4 values"},
  };
  for (const auto& [text, message] : bad) {
    auto r = pack_read_chemistry_resolve_request(text);
    ASSERT_FALSE(r.has_value()) << text;
    // Expected messages are compared as prefixes, since the reader may append a line and column.
    EXPECT_EQ(r.error().to_string().substr(0, message.size()), message) << r.error().to_string();
  }
}

TEST(PackAgentEvents, StreamingWritesWholeLines) {
  RunEvent e;
  e.kind = RunEventKind::RunStarted;
  e.run_id = "kelm-pack-run";
  ::testing::internal::CaptureStderr();
  // With streaming off nothing may reach standard error. Each capture is ended before the next
  // begins, as gtest allows one at a time.
  pack_run_event_write(e, false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  pack_run_event_write(e, true);
  // The newline comes from the write function, not from run_event_line, and an elapsed time of 0
  // is written rather than left out.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "{\"event\":\"run_started\",\"schema_version\":\"kelm-pack.agent.v1\",\"run_id\":"
            "\"kelm-pack-run\",\"elapsed_ms\":0}\n");
  e.kind = RunEventKind::PhaseProgress;
  e.progress_pct = NAN;
  // A NaN progress cannot be written as a number, so the whole line falls back to an empty object
  // instead of losing that one member.
  EXPECT_EQ(run_event_line(e), "{}");
}
}  // namespace agent_test
