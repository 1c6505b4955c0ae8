/*
 * Checks the Multiwfn adapter from menu script to charge manifest, without the real program. The
 * pure helpers (scripts, table names, point counts, decimals, environment) are called directly,
 * while the runs go through qm_run_multiwfn with a FakeBin script that writes prepared cubes or
 * charge tables. Each run is judged by its outcome, by the files in its work directory and by the
 * calls the fake recorded. PATH, the working directory and several environment variables belong to
 * the whole process, so the tests that change them depend on putting them back.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "fake_engines.hpp"
#include "kelm/qm/adapters.hpp"
#include "kelm/qm/contract.hpp"

namespace multiwfn_test {

using namespace kelm::qm;
using kelm::common::json_parse;
using kelm::common::json_write_compact;
using qm_fakes::FakeBin;
using qm_fakes::js;
using qm_fakes::make_request;

namespace {

// Builds the request by pasting JSON text: settings and source must be complete objects, and
// task_extra must begin with a comma because it is added after the method inside task. Only kind
// and work_dir are escaped.
std::string mw_request(const std::string& work_dir, const std::string& kind,
                       const std::string& settings, const std::string& task_extra = "",
                       const std::string& source = "{}") {
  return R"({"engine":{"name":"multiwfn","settings":)" + settings + R"(},"molecule":{"source":)" +
         source + R"(,"charge":0,"multiplicity":1},"task":{"kind":)" + js(kind) +
         R"(,"method":"m")" + task_extra + R"(},"runtime":{"work_dir":)" + js(work_dir) + "}}";
}

// Returns the code of the first reported error, or an empty string when the outcome has no errors
// property, so a comparison with an expected code then simply fails.
std::string code_of(const QmRunOutcome& o) {
  const JsonValue* e = o.properties.find("errors");
  if (!e) return "";
  return *qm_get_string(std::get<kelm::common::JsonArray>(e->storage()).front(), "code");
}

// Columns are element, x, y, z and charge. The charges add up to zero: -0.8 + 0.4 + 0.4.
const std::string kGasTable =
    "O   0.000000   0.000000   0.117300  -0.8000000000\n"
    "H   0.000000   0.757200  -0.469200   0.4000000000\n"
    "H   0.000000  -0.757200  -0.469200   0.4000000000\n";
// Same atoms in the same order as the gas table, with larger charges and looser spacing, so the
// reader cannot depend on fixed columns.
const std::string kSolvTable =
    "O   0.0 0.0 0.1173  -1.0\nH 0.0 0.7572 -0.4692 0.5\nH 0.0 -0.7572 -0.4692 0.5\n";

}  // namespace

// Pins the exact keystrokes sent to Multiwfn. One changed or missing line would move every later
// answer to a different menu prompt.
TEST(MultiwfnScripts, RecipesByTaskAndSettings) {
  // The third answer in the cube scripts follows grid_quality: low gives 1, high 3, ultra 4, and
  // no setting 2. The match is case-sensitive, so "LOW" also gives 2. For orbital_cube, 5.0 is not
  // taken as an integer and orbital_number 7 is used instead. A menu_script replaces the recipe
  // even for esp, and gets a final newline if it lacks one.
  struct Case {
    std::string kind, settings, task_extra, name, script, outputs;
  } cases[] = {
      {"esp", "{}", "", "cube_ESP", "5\n12\n2\n2\n0\nq\n", "totesp.cub"},
      {"elf_cube", R"({"grid_quality":"high"})", "", "cube_ELF", "5\n9\n3\n2\n0\nq\n", "ELF.cub"},
      {"lol_cube", R"({"grid_quality":"LOW"})", "", "cube_LOL", "5\n10\n2\n2\n0\nq\n", "LOL.cub"},
      {"laplacian_cube", R"({"grid_quality":"ultra"})", "", "cube_laplacian", "5\n3\n4\n2\n0\nq\n",
       "laplacian.cub"},
      {"electron_density_cube", R"({"grid_quality":"low"})", "", "cube_electron_density",
       "5\n1\n1\n2\n0\nq\n", "density.cub"},
      {"orbital_cube", R"({"orbital":5.0,"orbital_number":7})", "", "cube_orbital_7",
       "5\n4\n7\n2\n2\n0\nq\n", "MOvalue.cub"},
      {"resp_fit", "{}", "", "resp_standard_two_stage", "7\n18\n1\ny\n0\n0\nq\n", "water.chg"},
      {"population", "{}", R"(,"charge_model":"Hirshfeld")", "population_hirshfeld",
       "7\n1\n1\ny\n0\nq\n", "water.chg"},
      {"population", "{}", R"(,"charge_model":"resp")", "resp_standard_two_stage",
       "7\n18\n1\ny\n0\n0\nq\n", "water.chg"},
      {"generic_run", R"({"menu_script":"1\n2","expected_outputs":["a.cub",3,"b.chg"]})", "",
       "custom_menu_script", "1\n2\n", "a.cub,b.chg"},
      {"esp", R"({"menu_script":""})", "", "custom_menu_script", "\n", ""},
  };
  // The input name has a directory and a double suffix, and the expected charge table is plain
  // water.chg, since Multiwfn writes it into its working directory.
  for (const auto& c : cases) {
    auto r = qm_multiwfn_menu_script(
        make_request(mw_request("w", c.kind, c.settings, c.task_extra)), "dir/water.molden.input");
    ASSERT_TRUE(r) << c.kind << ": " << r.error();
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->script, c.script) << c.kind;
    // Joins the outputs with commas so that one string checks names, number and order. The
    // non-string 3 in the generic_run case has to be gone by now.
    std::string outs;
    for (const auto& o : r->expected_outputs) outs += (outs.empty() ? "" : ",") + o;
    EXPECT_EQ(outs, c.outputs) << c.kind;
  }
  // Here orbital is the integer 0, so it is taken and rejected although orbital_number 3 would be
  // valid. That is the counterpart of the 5.0 case above. The charge model is lower-cased before
  // it is matched and quoted, while the task kind keeps its case, so ESP is unsupported.
  struct Bad {
    std::string kind, settings, task_extra, message;
  } bad[] = {
      {"population", "{}", R"(,"charge_model":"CM5")",
       "Multiwfn population charge model 'cm5' is not verified for this adapter; supported "
       "verified models are resp "
       "and hirshfeld"},
      {"generic_run", "{}", "",
       "Multiwfn generic_run requires engine.settings.menu_script or "
       "engine.settings.menu_script_file"},
      {"orbital_cube", R"({"orbital":0,"orbital_number":3})", "",
       "orbital_cube orbital number must be positive"},
      {"orbital_cube", "{}", "",
       "orbital_cube requires engine.settings.orbital or engine.settings.orbital_number"},
      {"ESP", "{}", "", "Multiwfn adapter does not support task kind 'ESP'"},
      {"esp", R"({"menu_script_file":"/nonexistent/s.txt"})", "",
       "failed to read Multiwfn menu_script_file '/nonexistent/s.txt': "},
  };
  for (const auto& b : bad) {
    auto r = qm_multiwfn_menu_script(
        make_request(mw_request("w", b.kind, b.settings, b.task_extra)), "w.wfn");
    ASSERT_FALSE(r) << b.kind;
    // Only the start of the message is compared, because the one for an unreadable script file
    // goes on with a reason that is not pinned here.
    EXPECT_EQ(r.error().substr(0, b.message.size()), b.message);
  }
  // The directory is dropped and .molden.input counts as a single suffix. A name that is nothing
  // but a suffix leaves an empty stem and gives .chg, while an empty name falls back to
  // charges.chg.
  for (auto [in, out] : {std::pair{"water.molden.input", "water.chg"},
                         {"water.molden", "water.chg"},
                         {"a/water.wfn", "water.chg"},
                         {"water", "water.chg"},
                         {".molden", ".chg"},
                         {"", "charges.chg"}})
    EXPECT_EQ(qm_multiwfn_charge_table_name(in), out) << in;
}

// Starts with a complete esp run, then goes through the ways a run can fail: missing output, bad
// exit status, no input, no program.
TEST(MultiwfnRun, SingleRunWithCubeAndEspManifests) {
  FakeBin f;
  const std::string wd = f.root() + "/work";
  const std::string input = f.root() + "/mol.wfn";
  FakeBin::write(input, "wfn");
  // Header of a cube file: two comment lines, the atom count with the origin, then one line per
  // axis that begins with its number of points. The count -80 is negative on purpose, since the
  // sign does not change how many points there are.
  const std::string cube = "comment\ncomment\n 3 0 0 0\n-80 0.1 0 0\n80 0 0.1 0\n80 0 0 0.1\n";
  f.install("Multiwfn", R"({"files":{"totesp.cub":)" + js(cube) + "}}");
  auto o =
      qm_run_multiwfn(make_request(mw_request(wd, "esp", R"({"input_file":)" + js(input) + "}")));
  ASSERT_EQ(o.status, "ok") << (o.warnings.empty() ? "" : o.warnings[0]);
  std::vector<std::string> kinds;
  for (const auto& a : o.artifacts) kinds.push_back(a.kind);
  // The files of the run come first, then the manifests derived from them. An esp run gets two
  // manifests, one for the cube and one for the potential.
  EXPECT_EQ(kinds, (std::vector<std::string>{"multiwfn_script", "multiwfn_stdout", "cube_grid",
                                             "cube_manifest", "esp_manifest"}));
  auto call = f.calls("Multiwfn").back();
  EXPECT_EQ(*qm_get_string(call, "cwd"), wd);
  // The input path is the only argument. The menu answers go in through stdin.
  EXPECT_EQ(json_write_compact(*call.find("argv")), "[" + js(input) + "]");
  // No setting names a program directory, so Multiwfnpath becomes the directory in which the
  // executable was found.
  EXPECT_EQ(*qm_get_string(*call.find("env"), "Multiwfnpath"), f.bin());
  // Compared as a whole text, which fixes the key order, the two-space indent and the absence of a
  // final newline. The point count is 80 * 80 * 80 = 512000, with the sign of -80 dropped.
  EXPECT_EQ(
      FakeBin::read(wd + "/esp_manifest.json"),
      "{\n  \"schema_version\": \"kelm-qm.esp-manifest.v1\",\n  \"grid_path\": \"" + wd +
          "/totesp.cub\",\n  \"grid_format\": \"cube\",\n  \"potential_unit\": \"atomic_unit\",\n"
          "  \"coordinate_unit\": \"bohr\",\n  \"point_count\": 512000,\n  \"provenance\": {\n"
          "    \"recipe\": \"cube_ESP\",\n    \"tool\": \"Multiwfn\"\n  }\n}");
  EXPECT_NE(FakeBin::read(wd + "/cube_manifest.json").find("\"value_unit\": null"),
            std::string::npos);

  // Missing outputs outweigh the exit status; a bad exit alone fails quietly.
  f.set_mode("Multiwfn", R"({"exit":1})");
  // Each of these runs has a work directory of its own, so files from an earlier run cannot stand
  // in for the missing ones.
  auto miss = qm_run_multiwfn(
      make_request(mw_request(wd + "2", "elf_cube", R"({"input_file":)" + js(input) + "}")));
  EXPECT_EQ(miss.exit_code, 4);
  EXPECT_EQ(miss.warnings,
            std::vector<std::string>{
                "Multiwfn completed but expected output artifacts are missing: ELF.cub"});
  // Now the expected file exists and only the exit status is bad: still exit code 4, but with no
  // warning.
  f.set_mode("Multiwfn", R"({"exit":1,"files":{"ELF.cub":"x"}})");
  auto bad_exit = qm_run_multiwfn(
      make_request(mw_request(wd + "3", "elf_cube", R"({"input_file":)" + js(input) + "}")));
  EXPECT_EQ(bad_exit.exit_code, 4);
  EXPECT_TRUE(bad_exit.warnings.empty());

  // Neither input_file nor a source path is given. That is an error in the request and gives 2,
  // while the missing program below gives 4.
  auto no_input = qm_run_multiwfn(make_request(mw_request(wd, "esp", "{}")));
  EXPECT_EQ(code_of(no_input), "E_MULTIWFN_INPUT_MISSING");
  EXPECT_EQ(no_input.exit_code, 2);
  // The bin directory is the whole PATH, so deleting the fake leaves nothing to find.
  std::filesystem::remove(f.bin() + "/Multiwfn");
  auto no_exe =
      qm_run_multiwfn(make_request(mw_request(wd, "esp", R"({"input_file":)" + js(input) + "}")));
  EXPECT_EQ(code_of(no_exe), "E_MULTIWFN_EXECUTABLE_MISSING");
  EXPECT_EQ(no_exe.exit_code, 4);
}

// Sends more than a pipe buffer holds in both directions. The adapter has to keep feeding stdin
// and draining stdout, or parent and child would wait for each other.
TEST(MultiwfnRun, LargeScriptToAnEchoingProgram) {
  FakeBin f;
  const std::string wd = f.root() + "/work";
  const std::string input = f.root() + "/mol.wfn";
  FakeBin::write(input, "wfn");
  f.install("Multiwfn", R"({"echo":true})");
  std::string script;
  while (script.size() < (1u << 20)) script += "0123456789abcdef\n";
  // The loop above stops at 61681 lines of 17 bytes, which is 1048577 bytes, the first size to
  // reach 1 MiB.
  auto o = qm_run_multiwfn(make_request(
      mw_request(wd, "generic_run",
                 R"({"menu_script":)" + js(script) + R"(,"input_file":)" + js(input) + "}")));
  EXPECT_EQ(o.status, "ok");
  // The script already ends in a newline, so nothing is appended to it and the echoed output must
  // have exactly its size.
  EXPECT_EQ(FakeBin::read(wd + "/multiwfn.out").size(), script.size());
}

TEST(MultiwfnRun, FittedChargesAndNonFiniteCharges) {
  FakeBin f;
  const std::string wd = f.root() + "/work";
  const std::string input = f.root() + "/water.molden.input";
  FakeBin::write(input, "molden");
  f.install("Multiwfn", R"({"files":{"water.chg":)" + js(kGasTable) + "}}");
  // The settings are empty here, so the input comes from molecule.source.path.
  auto o = qm_run_multiwfn(
      make_request(mw_request(wd, "resp_fit", "{}", "", R"({"path":)" + js(input) + "}")));
  ASSERT_EQ(o.status, "ok");
  // Read back through the manifest reader instead of as plain JSON, so the file must also satisfy
  // the reader's own checks.
  auto m = qm_read_charge_manifest(FakeBin::read(wd + "/charge_manifest.json"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(*qm_get_string(*m, "model"), "resp");
  EXPECT_EQ(json_write_compact(*m->find("atom_labels")), R"(["O","H","H"])");
  EXPECT_EQ(json_write_compact(*m->find("provenance")),
            R"({"recipe":"resp_standard_two_stage","source":)" + js(wd + "/water.chg") +
                R"(,"tool":"Multiwfn"})");

  // A charge that is no finite number: nothing written, the run fails.
  std::filesystem::remove_all(wd);
  // The text nan is read as a number, so the row is not skipped as malformed and the check for
  // finite charges has to catch it. The work directory was deleted first, so no earlier manifest
  // can be mistaken for a new one.
  f.set_mode("Multiwfn", R"({"files":{"water.chg":"O 0 0 0 -0.8\nH 0 0 1 nan\n"}})");
  auto bad = qm_run_multiwfn(
      make_request(mw_request(wd, "resp_fit", "{}", "", R"({"path":)" + js(input) + "}")));
  EXPECT_EQ(bad.status, "error");
  EXPECT_EQ(bad.exit_code, 4);
  // Atoms are counted from zero: atom 1 is the hydrogen in the second row.
  EXPECT_EQ(bad.warnings.back(), "non-finite charge at atom 1 in " + wd + "/water.chg");
  EXPECT_FALSE(std::filesystem::exists(wd + "/charge_manifest.json"));
}

// RESP2 runs Multiwfn twice, in the subdirectories gas and solvent of the work directory, then
// mixes the two charge tables atom by atom into RESP2.chg.
TEST(MultiwfnRun, Resp2MixesGasAndSolventFits) {
  FakeBin f;
  // Relative inputs and work directory, as a request usually gives them.
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(f.root());
  FakeBin::write("in/gas.molden.input", "g");
  FakeBin::write("in/solv.molden.input", "s");
  // The fake writes the gas or the solvent table by its working directory.
  f.install("Multiwfn", R"({"files":{"{stem}.chg":"@TABLE@"}})");
  // Patches the fake's Python source so that the text it writes comes from tables/<name of its
  // working directory>. From run/fit/gas three steps up lead back to the root, so the gas run
  // reads tables/gas. The search text must match kFakeBody with its indentation, or replace
  // throws.
  std::string script = qm_fakes::kFakeBody;
  script.replace(script.find("        f.write(sub(text))"),
                 std::string("        f.write(sub(text))").size(),
                 "        f.write(open(os.path.join(os.getcwd(), '..', '..', '..', 'tables', "
                 "os.path.basename(os.getcwd()))).read())");
  // Overwrites the installed script in place, so it keeps the execute permission that install gave
  // it.
  FakeBin::write(f.bin() + "/Multiwfn", script);
  FakeBin::write("tables/gas", kGasTable);
  FakeBin::write("tables/solvent", kSolvTable);
  // Replaces the {stem} mode, as that placeholder drops only the last extension: gas.molden.input
  // would give gas.molden.chg, but the adapter looks for gas.chg. Each run creates both names, and
  // the patched script ignores the text x.
  const std::string stem_fix = R"({"files":{"gas.chg":"x","solv.chg":"x"}})";
  f.set_mode("Multiwfn", stem_fix);
  auto req = [&](const std::string& settings) {
    return make_request(mw_request("run/fit", "resp_fit", settings, R"(,"charge_model":"RESP2")"));
  };
  // The two inputs are given under different spellings of the setting, gas_input_file and solv.
  // The menu_script has no effect here, because both components use the standard RESP recipe.
  auto o = qm_run_multiwfn(
      req(R"({"gas_input_file":"in/gas.molden.input","solv":"in/solv.molden.input",)"
          R"("delta":0.25,"menu_script":"ignored"})"));
  std::filesystem::current_path(old_cwd);
  ASSERT_EQ(o.status, "ok") << (o.warnings.empty() ? "" : o.warnings.back());
  // Each component got its input under a name valid in its own directory.
  auto calls = f.calls("Multiwfn");
  // One call for each component, gas first. An early stop here also protects the indexing of calls
  // below.
  ASSERT_EQ(calls.size(), 2u);
  // The request gave a path relative to the root. It is made absolute because the component runs
  // in a different directory, where in/gas.molden.input would not exist.
  EXPECT_EQ(json_write_compact(*calls[0].find("argv")),
            "[" + js(f.root() + "/in/gas.molden.input") + "]");
  EXPECT_EQ(*qm_get_string(calls[1], "cwd"), f.root() + "/run/fit/solvent");
  EXPECT_EQ(o.command->back(), "delta=0.25");
  auto table = FakeBin::read(f.root() + "/run/fit/RESP2.chg");
  // Oxygen: 0.25 * -1.0 + 0.75 * -0.8 = -0.85.
  EXPECT_EQ(table.substr(0, table.find('\n') + 1),
            "O      0.000000     0.000000     0.117300    -0.8500000000\n");
  auto m = qm_read_charge_manifest(FakeBin::read(f.root() + "/run/fit/charge_manifest.json"));
  ASSERT_TRUE(m);
  EXPECT_EQ(*qm_get_string(*m, "model"), "resp2");
  // Solvent times delta plus (1 - delta) times gas, in that grouping.
  const double d = 0.25;
  const auto& q = std::get<kelm::common::JsonArray>(m->find("atom_charges_e")->storage());
  // Compared for exact equality, so a formula that is equal on paper but grouped differently could
  // fail in the last bit. The check after it gives the plain value.
  EXPECT_EQ(*qm_number(q[0]), (-1.0 * d) + ((1.0 - d) * -0.8));
  EXPECT_NEAR(*qm_number(q[0]), -0.85, 1e-15);
  // Hydrogen: 0.25 * 0.5 + 0.75 * 0.4 = 0.425.
  EXPECT_EQ(*qm_number(q[1]), (0.5 * d) + ((1.0 - d) * 0.4));
  // The summary repeats the input paths as the request gave them, not in the absolute form passed
  // to the program.
  EXPECT_EQ(
      json_write_compact(*o.properties.find("resp2")),
      R"({"charge_model":"resp2","component_recipe":"resp_standard_two_stage","delta":0.25,)"
      R"("formula":"q_resp2 = (1 - delta) * q_gas_resp + delta * q_solvent_resp",)"
      R"("gas_input_file":"in/gas.molden.input","solvent_input_file":"in/solv.molden.input"})");

  // Leaving out one of the two inputs and naming a file that does not exist share one error code,
  // so only the message tells them apart.
  struct Fail {
    std::string settings, code, message;
  } fails[] = {
      {R"({"gas":"in/gas.molden.input"})", "E_RESP2_INPUT_MISSING",
       "RESP2 requires engine.settings.gas_input_file and engine.settings.solvent_input_file"},
      {R"({"gas":"in/none","solv":"in/solv.molden.input"})", "E_RESP2_INPUT_MISSING",
       "RESP2 gas input file not found: in/none"},
  };
  // The requests use relative paths again, so the root has to be the working directory until the
  // last run is done.
  std::filesystem::current_path(f.root());
  for (const auto& c : fails) {
    auto r = qm_run_multiwfn(req(c.settings));
    EXPECT_EQ(code_of(r), c.code);
    EXPECT_EQ(r.warnings, std::vector<std::string>{c.message});
  }
  // A fourth atom in the solvent table only. Charges are paired by row, so tables of different
  // length cannot be mixed.
  FakeBin::write("tables/solvent", kSolvTable + "Na 0 0 0 1.0\n");
  auto mismatch =
      qm_run_multiwfn(req(R"({"gas":"in/gas.molden.input","solv":"in/solv.molden.input"})"));
  FakeBin::write("tables/solvent", "O 0 0 0 inf\n");
  auto inf = qm_run_multiwfn(
      req(R"({"gas_file":"in/gas.molden.input","solvent_file":"in/solv.molden.input"})"));
  std::filesystem::current_path(old_cwd);
  EXPECT_EQ(mismatch.warnings,
            std::vector<std::string>{"RESP2 gas/solvent atom count mismatch: 3 vs 4"});
  EXPECT_EQ(code_of(mismatch), "E_RESP2_ATOM_COUNT_MISMATCH");
  EXPECT_EQ(inf.exit_code, 4);
}

TEST(MultiwfnRun, CubePointCountsAndChargeTables) {
  FakeBin f;
  // Adds the two comment lines and the atom line, so each case supplies only the three axis lines
  // that follow them.
  auto count = [&](const std::string& lines456) {
    FakeBin::write(f.root() + "/c.cub", "a\nb\n1 0 0 0\n" + lines456);
    return qm_cube_point_count(f.root() + "/c.cub");
  };
  // Only the first field of a line matters, and either sign is accepted.
  EXPECT_EQ(count("-80 x\n80\n+80\n"), std::optional<std::uint64_t>(512000));
  // The smallest signed 64-bit value has the magnitude 2^63, which no signed 64-bit integer can
  // hold, so magnitude and result must be unsigned.
  EXPECT_EQ(count("-9223372036854775808\n1\n1\n"),
            std::optional<std::uint64_t>(9223372036854775808ull));
  EXPECT_EQ(count("9223372036854775808\n1\n1\n"), std::nullopt);  // beyond i64
  // 2^32 * 2^32 is 2^64, one more than an unsigned 64-bit integer can hold. The overflow gives no
  // count instead of a wrapped 0.
  EXPECT_EQ(count("4294967296\n4294967296\n1\n"), std::nullopt);  // product overflows
  EXPECT_EQ(count("80\n80\n"), std::nullopt);
  // A blank line is not skipped: it stands in the place of the second axis and makes the count
  // fail.
  EXPECT_EQ(count("80\n\n80\n"), std::nullopt);
  EXPECT_EQ(count("-\n1\n1\n"), std::nullopt);

  // Coordinates get six decimals and charges ten, and the columns line up for labels of one or two
  // letters.
  EXPECT_EQ(qm_charge_table_text({{"O", 0, 0, 1, -0.5}, {"Cl", 1.25, -2, 0, 0.125}}),
            "O      0.000000     0.000000     1.000000    -0.5000000000\n"
            "Cl     1.250000    -2.000000     0.000000     0.1250000000\n");
  FakeBin::write(f.root() + "/t.chg",
                 "header line\nO 0 0 0 -0.5\nH 0 0 1 0.25 extra\nbad 1 2 x 4\n");
  // A row needs a label and four numbers. The header line and the row with x are skipped without
  // an error, and text after the charge is ignored, which leaves two rows.
  auto rows = qm_read_charge_table(f.root() + "/t.chg");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].charge, 0.25);
  // Never uses an exponent and adds no ".0", so a value such as delta appears as plain digits in
  // the command, like the delta=0.25 above.
  EXPECT_EQ(qm_plain_decimal(1.0), "1");
  EXPECT_EQ(qm_plain_decimal(1e-7), "0.0000001");
  EXPECT_EQ(qm_plain_decimal(-2.5e20), "-250000000000000000000");
}

TEST(MultiwfnEnvironment, LibraryPathAndProgramDirectory) {
  FakeBin f;
  ::unsetenv("LD_LIBRARY_PATH");
  ::setenv("OMP_STACKSIZE", "1G", 1);
  // The result lists only the variables to set. OMP_STACKSIZE is already in the environment and is
  // therefore left out, and with LD_LIBRARY_PATH unset the library directory stands alone, without
  // a colon.
  auto env = qm_multiwfn_environment(*json_parse(R"({"lib_dir":"/opt/mwfn/lib"})"),
                                     "/usr/local/bin/Multiwfn");
  EXPECT_EQ(env, (std::vector<std::pair<std::string, std::string>>{
                     {"LD_LIBRARY_PATH", "/opt/mwfn/lib"}, {"Multiwfnpath", "/usr/local/bin"}}));
  ::setenv("LD_LIBRARY_PATH", "/usr/lib", 1);
  ::unsetenv("OMP_STACKSIZE");
  // A lib_dir that is not a string is ignored, so LD_LIBRARY_PATH is not touched even though it
  // has a value. The multiwfn_path setting supplies the program directory, and the missing stack
  // size gets the default 2G.
  env = qm_multiwfn_environment(*json_parse(R"({"lib_dir":5,"multiwfn_path":"/m"})"), "Multiwfn");
  EXPECT_EQ(env, (std::vector<std::pair<std::string, std::string>>{{"Multiwfnpath", "/m"},
                                                                   {"OMP_STACKSIZE", "2G"}}));
  ::setenv("KELM_QM_MULTIWFN_LIB_DIR", "/k", 1);
  env = qm_multiwfn_environment(*json_parse("{}"), "Multiwfn");
  // The extra directory goes in front of the existing value, so its libraries are found first.
  EXPECT_EQ(env.front(), (std::pair<std::string, std::string>{"LD_LIBRARY_PATH", "/k:/usr/lib"}));
  ::unsetenv("KELM_QM_MULTIWFN_LIB_DIR");
  ::unsetenv("LD_LIBRARY_PATH");

  // Resolution: a directory gets "Multiwfn" joined; an empty variable wins.
  auto req = [&](const std::string& exe) {
    // exe is either empty or a further member of the engine object, starting with its own comma.
    return make_request(
        R"({"engine":{"name":"multiwfn")" + exe +
        R"(},"molecule":{"source":{},"charge":0,"multiplicity":1},"task":{"kind":"esp","method":"m"}})");
  };
  EXPECT_EQ(qm_resolve_multiwfn(req(R"(,"executable":)" + js(f.bin()))), f.bin() + "/Multiwfn");
  ::setenv("KELM_QM_MULTIWFN", "", 1);
  ::setenv("MULTIWFN_PATH", "/x", 1);
  // KELM_QM_MULTIWFN is set but empty, and it still hides MULTIWFN_PATH. The result is an empty
  // string, which is different from finding nothing.
  EXPECT_EQ(qm_resolve_multiwfn(req("")), std::string());
  ::unsetenv("KELM_QM_MULTIWFN");
  ::unsetenv("MULTIWFN_PATH");
  // With both variables gone and no fake installed in the only PATH directory, there is no
  // candidate left and the result has no value.
  EXPECT_EQ(qm_resolve_multiwfn(req("")), std::nullopt);
}
}  // namespace multiwfn_test
