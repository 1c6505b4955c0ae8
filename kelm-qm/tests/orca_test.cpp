#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>

#include "fake_engines.hpp"
#include "kelm/qm/adapters.hpp"
#include "kelm/qm/contract.hpp"

namespace orca_test {

using namespace kelm::qm;
using kelm::common::json_write_compact;
using qm_fakes::FakeBin;
using qm_fakes::js;
using qm_fakes::make_request;

namespace {

// The three atoms here are what the atom counts of 3 in the job tests refer to. Coordinates pass
// through float, so -0.4692 is rendered as -0.46919999.
const std::string kWaterXyz =
    "3\nwater\nO 0.0 0.0 0.1173\nH 0.0 0.7572 -0.4692\nH 0.0 -0.7572 -0.4692\n";
// Holds a convergence line, an energy and the normal termination banner. The failure cases below
// append an error line to it, change how the process ends, or replace it with output that has only
// an energy.
const std::string kGoodOut =
    "SCF CONVERGED AFTER 9 CYCLES\nFINAL SINGLE POINT ENERGY      -76.123456789\n****ORCA "
    "TERMINATED NORMALLY****\n";

// settings is spliced in as raw JSON, while kind is quoted here. extra lands after the runtime
// object, just before the closing brace, so it must start with a comma, as in ,"output":{...}. Its
// place at the very end also means that a request with extra and one without are identical up to
// that point.
std::string request_text(const FakeBin& f, const std::string& kind, const std::string& settings,
                         const std::string& extra = "") {
  const std::string xyz = f.root() + "/water.xyz";
  if (!std::filesystem::exists(xyz)) FakeBin::write(xyz, kWaterXyz);
  return R"({"engine":{"name":"orca","settings":)" + settings +
         R"(},"molecule":{"source":{"path":)" + js(xyz) +
         R"(},"charge":0,"multiplicity":1},"task":{"kind":)" + js(kind) +
         R"(,"method":"b3lyp"},"runtime":{"work_dir":)" + js(f.root() + "/work") + "}" + extra +
         "}";
}

// Gives the code of the first error, or an empty string when the outcome has no errors property.
// If errors is present it must be a non-empty array whose first entry has a string code, since
// nothing is checked before the dereference.
std::string error_code(const QmRunOutcome& o) {
  const JsonValue* e = o.properties.find("errors");
  if (!e) return "";
  return *qm_get_string(std::get<kelm::common::JsonArray>(e->storage()).front(), "code");
}

// The values are chosen for their printed form: 1.1f has no exact float value and shows as
// 1.10000002 at eight decimals, 0.75f is exact, and -0.0f keeps its minus sign.
QmLoadedMolecule three_atoms() {
  QmLoadedMolecule m;
  m.units = "angstrom";
  for (auto [el, x] : {std::pair{"O", 0.0f}, {"H", 0.75f}, {"H", -0.75f}}) {
    kelm::structure::StructureAtom a;
    a.element = el;
    a.coords = {x, 1.1f, -0.0f};
    m.atoms.push_back(a);
  }
  return m;
}

}  // namespace

TEST(OrcaInput, RendersTheDocumentedLayout) {
  FakeBin f;
  auto req = make_request(
      R"({"engine":{"name":"orca","settings":{"keywords":["KW1",3],"blocks":{"blk":"line one"}}},)"
      R"("molecule":{"source":{},"charge":0,"multiplicity":1},"task":{"kind":"optimize","method":"b3lyp",)"
      R"("basis":"basis1"},"runtime":{"memory_mb":4000,"threads":4}})");
  // The number 3 among the keywords is dropped because it is no string. %maxcore is memory per
  // thread: 4000 MB over 4 threads gives 1000. With no output section in the request, the JSON
  // property and gbw files are switched on.
  auto text = qm_render_orca_input(req, three_atoms());
  EXPECT_EQ(text,
            "! b3lyp basis1 Opt KW1\n! NormalPrint\n%output\n    jsonpropfile true\n    "
            "jsongbwfile true\nend\n"
            "%maxcore 1000\n%pal\n    nprocs 4\nend\n%blk\n    line one\nend\n\n* xyz 0 1\n"
            "O 0.00000000 1.10000002 -0.00000000\nH 0.75000000 1.10000002 -0.00000000\n"
            "H -0.75000000 1.10000002 -0.00000000\n*\n");

  // Block bodies: strings by line, arrays of strings, objects in key order.
  auto blocks = make_request(request_text(
      f, "single_point",
      R"({"blocks":{"s":"a\r\nb\n\nc\n","g":["x",5,"y"],"e":{"pb":1,"da":true,"mc":{"k":[1,2]}},"b":null,)"
      R"("scf":{"maxiter":200,"convergence":"tight"}}})",
      R"(,"output":{"write_json":false})"));
  // The request says charge 0 and multiplicity 1, yet -1 and 2 are printed: the coordinate header
  // follows the loaded molecule. In block s the carriage return goes, the inner blank line stays
  // as an indented empty line, and the final newline adds none. The 5 in g is skipped, a nested
  // object becomes compact JSON, and a null body still gives an empty block.
  EXPECT_EQ(
      qm_render_orca_input(blocks, QmLoadedMolecule{{}, "angstrom", {}, {}, -1, 2}),
      "! b3lyp\n! NormalPrint\n%b\nend\n%e\n    da true\n    mc {\"k\":[1,2]}\n    pb 1\nend\n"
      "%g\n    x\n    y\nend\n%s\n    a\n    b\n    \n    c\nend\n"
      "%scf\n    convergence tight\n    maxiter 200\nend\n\n* xyz -1 2\n*\n");
}

// Memory is divided by threads and rounded down: 1000 over 3 gives 333. 2 over 8 would give 0 and
// is raised to 1, but a requested memory of 0 stays 0. Zero threads leaves the 100 MB undivided,
// though nprocs still prints 0.
TEST(OrcaInput, KeywordsAndMemoryRules) {
  FakeBin f;
  // task_extra follows the method inside the task object and so brings its own leading comma;
  // runtime is the bare content of the runtime braces. The newline ending each keyword line
  // matters: "! b3lyp\n" proves that mulliken adds no keyword.
  struct Case {
    std::string kind, task_extra, settings, runtime, first_lines;
  } cases[] = {
      {"charges", R"(,"charge_model":"HIRSHFELD")", "{}", "", "! b3lyp Hirshfeld\n"},
      {"charges", R"(,"charge_model":"mulliken")", "{}", "", "! b3lyp\n"},
      {"optimize", "", R"({"opt":"Opt2"})", "", "! b3lyp Opt2\n"},
      {"optimize", "", R"({"opt":1})", "", "! b3lyp Opt\n"},
      {"frequency", "", "{}", "", "! b3lyp Freq\n"},
      {"nmr_shielding", "", R"({"moinp":"a.gbw"})", "", "! b3lyp NMR\n"},
      {"single_point", "", "{}", R"("memory_mb":1000,"threads":3)", "%maxcore 333\n"},
      {"single_point", "", "{}", R"("memory_mb":2,"threads":8)", "%maxcore 1\n"},
      {"single_point", "", "{}", R"("memory_mb":0)", "%maxcore 0\n"},
      {"single_point", "", "{}", R"("memory_mb":100,"threads":0)",
       "%maxcore 100\n%pal\n    nprocs 0\nend\n"},
      {"single_point", "", R"({"moinp":"a.gbw"})", "", "%moinp \"a.gbw\"\n"},
  };
  for (const auto& c : cases) {
    std::string text = R"({"engine":{"name":"orca","settings":)" + c.settings +
                       R"(},"molecule":{"source":{},"charge":0,"multiplicity":1},"task":{"kind":)" +
                       js(c.kind) + R"(,"method":"b3lyp")" + c.task_extra +
                       R"(},"output":{"write_json":false},"runtime":{)" + c.runtime + "}}";
    auto out = qm_render_orca_input(make_request(text), QmLoadedMolecule{});
    // The expected text may stand anywhere in the output, because the %maxcore and %moinp cases
    // come after the keyword line.
    EXPECT_NE(out.find(c.first_lines), std::string::npos) << c.kind << " " << c.settings << "\n"
                                                          << out;
  }
}

TEST(OrcaInput, CoordinateBlockAndMoleculeLoading) {
  FakeBin f;
  const std::string xyz = f.root() + "/m.xyz";
  FakeBin::write(xyz, kWaterXyz);
  // The source must be valid JSON, as the parse result is dereferenced unchecked. Charge,
  // multiplicity and units differ from the usual 0, 1 and angstrom, so a value that was not
  // carried over shows up.
  auto spec = [&](const std::string& source) {
    return *kelm::common::json_parse(R"({"source":)" + source +
                                     R"(,"charge":-1,"multiplicity":2,"units":"bohr"})");
  };
  auto m = qm_load_molecule(spec(R"({"path":)" + js(xyz) + "}"));
  ASSERT_TRUE(m) << m.error();
  // The units are bohr, but the numbers are those of the file: units are recorded, not converted.
  // The block ends at the asterisk without a newline.
  EXPECT_EQ(qm_render_orca_xyz_block(*m),
            "* xyz -1 2\nO 0.00000000 0.00000000 0.11730000\nH 0.00000000 0.75720000 -0.46919999\n"
            "H 0.00000000 -0.75720000 -0.46919999\n*");
  EXPECT_EQ(
      json_write_compact(qm_molecule_provenance(*m)),
      R"({"atom_count":3,"source_format":null,"source_path":)" + js(xyz) + R"(,"units":"bohr"})");
  // The format name is matched regardless of case, unlike the source kind, where "File" is refused
  // below.
  auto upper = qm_load_molecule(spec(R"({"path":)" + js(xyz) + R"(,"format":"XYZ"})"));
  ASSERT_TRUE(upper) << upper.error();
  EXPECT_EQ(upper->atoms.size(), 3u);

  // Only the start of each message is compared, which leaves out the system's own wording after
  // "io error: ". An empty source counts as a file source, so its complaint is about the path.
  struct Bad {
    std::string source, message_prefix;
  } bad[] = {
      {R"({"kind":"trajectory_frames","frames":[0,5]})",
       "molecule source kind 'trajectory_frames' is not implemented for QM adapter execution"},
      {R"({"kind":"File","path":"x.xyz"})", "molecule source kind 'File' is not implemented"},
      {"{}", "file molecule source requires path"},
      {R"({"path":"/nonexistent/m.xyz"})", "io error: "},
  };
  for (const auto& b : bad) {
    auto r = qm_load_molecule(spec(b.source));
    ASSERT_FALSE(r) << b.source;
    EXPECT_EQ(r.error().substr(0, b.message_prefix.size()), b.message_prefix);
  }
  // A blank element falls back to the trimmed name.
  QmLoadedMolecule named;
  kelm::structure::StructureAtom a;
  a.name = "  CA ";
  named.atoms.push_back(a);
  EXPECT_EQ(qm_render_orca_xyz_block(named), "* xyz 0 1\nCA 0.00000000 0.00000000 0.00000000\n*");
}

TEST(OrcaJob, OutcomesOfTheRun) {
  FakeBin f;
  // Must be the same path that request_text puts into runtime.work_dir.
  const std::string wd = f.root() + "/work";
  // exit is the code the adapter reports, not the fake's own: a fake that exits with 1 and one
  // killed by signal 9 both give 4. energy tells whether a value is reported even though the run
  // failed; in the molden case there is none, although the fake printed one.
  struct Case {
    std::string mode;  // empty: no orca installed
    std::string settings;
    std::string status, code;
    int exit;
    bool energy;
  } cases[] = {
      {"", "{}", "error", "E_ORCA_EXECUTABLE_MISSING", 4, false},
      {R"({"stdout":)" + js(kGoodOut) + "}", "{}", "ok", "", 0, true},
      {R"({"stdout":)" + js(kGoodOut) + R"(,"exit":1})", "{}", "error", "E_ORCA_PROCESS", 4, true},
      {R"({"stdout":)" + js(kGoodOut) + R"(,"signal":9})", "{}", "error", "E_ORCA_PROCESS", 4,
       true},
      {R"({"stdout":"FINAL SINGLE POINT ENERGY -1.5\n"})", "{}", "error", "E_ORCA_NONCONVERGENCE",
       4, true},
      {R"({"stdout":)" + js(kGoodOut + "ERROR: basis set missing\n") + "}", "{}", "error",
       "E_ORCA_NONCONVERGENCE", 4, true},
      // A TD-DFT module reporting success is no fatal error.
      {R"({"stdout":)" + js(kGoodOut + "*** ORCA-CIS/TD-DFT FINISHED WITHOUT ERROR ***\n") + "}",
       "{}", "ok", "", 0, true},
      {R"({"stdout":)" + js(kGoodOut) + R"(,"files":{"{base}.gbw":"x"}})",
       R"({"export_molden":true})", "error", "E_ORCA_2MKL_MISSING", 4, false},
  };
  // The work directory and the fake are both removed first, so that a case can't pass on the files
  // of the one before, and the empty mode really runs without orca.
  for (const auto& c : cases) {
    std::filesystem::remove_all(wd);
    std::filesystem::remove(f.bin() + "/orca");
    if (!c.mode.empty()) f.install("orca", c.mode);
    auto o = qm_orca_task_dispatch(make_request(request_text(f, "single_point", c.settings)));
    EXPECT_EQ(o.status, c.status) << c.mode;
    EXPECT_EQ(o.exit_code, c.exit) << c.mode;
    EXPECT_EQ(error_code(o), c.code) << c.mode;
    EXPECT_EQ(o.energy_hartree.has_value(), c.energy) << c.mode;
    // Holds even when no orca is installed, so the count can't come from the engine's output.
    EXPECT_EQ(o.n_atoms, std::optional<std::uint64_t>(3));
    // The manifest is always written before ORCA starts.
    EXPECT_TRUE(std::filesystem::exists(wd + "/job_manifest.json"));
  }
  // The last run: ORCA got the input name alone, in the work directory.
  auto calls = f.calls("orca");
  // back() on an empty list would be undefined, hence the assertion that stops the test.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(json_write_compact(*calls.back().find("argv")), R"(["job.inp"])");
  EXPECT_EQ(*qm_get_string(calls.back(), "cwd"), wd);
  auto manifest = FakeBin::read(wd + "/job_manifest.json");
  EXPECT_NE(manifest.find("\"orca_executable\": \"" + f.bin() + "/orca\""), std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find("\"atom_count\": 3"), std::string::npos);
}

TEST(OrcaJob, ArtifactsMoldenExportAndCharges) {
  FakeBin f;
  const std::string wd = f.root() + "/work";
  // The charges add up to -0.4 + 0.2 + 0.2 = 0, which is the total expected in the manifest.
  const std::string hirsh =
      kGoodOut +
      "HIRSHFELD ANALYSIS\n\nATOM     CHARGE      SPIN\n  0 O   -0.400000   0.0\n"
      "  1 H    0.200000   0.0\n  2 H    0.200000   0.0\n\nTOTAL\n";
  f.install("orca", R"({"stdout":)" + js(hirsh) +
                        R"(,"stderr":"","files":{"{base}.gbw":"g","{base}.hess":"h"}})");
  f.install("orca_2mkl", R"({"files":{"{base}.molden.input":"[Molden Format]"}})");
  auto o = qm_orca_task_dispatch(make_request(request_text(f, "charges", R"({"basename":"w1"})")));
  ASSERT_EQ(o.status, "ok") << (o.warnings.empty() ? "" : o.warnings[0]);
  std::vector<std::string> kinds;
  for (const auto& a : o.artifacts) kinds.push_back(a.kind);
  // The order is part of the check: input and job manifest first, then what the run produced, and
  // the charge manifest derived from it last.
  EXPECT_EQ(kinds, (std::vector<std::string>{"engine_input", "job_manifest", "engine_output",
                                             "orca_gbw", "orca_hessian", "charge_manifest"}));
  // The request names no charge model, and the manifest still says hirshfeld. The comparison
  // covers the whole file, so key order, indentation and the missing final newline count too.
  EXPECT_EQ(
      FakeBin::read(wd + "/charge_manifest.json"),
      "{\n  \"schema_version\": \"kelm-qm.charge-manifest.v1\",\n  \"model\": \"hirshfeld\",\n"
      "  \"charge_unit\": \"elementary_charge\",\n  \"total_charge_e\": 0.0,\n  "
      "\"atom_charges_e\": [\n"
      "    -0.4,\n    0.2,\n    0.2\n  ],\n  \"provenance\": {\n    \"source\": \"" +
          wd + "/w1.out\",\n    \"tool\": \"ORCA\"\n  }\n}");

  // Molden export: orca_2mkl beside orca gets the base name and -molden.
  auto m = qm_orca_task_dispatch(make_request(request_text(f, "orca_molden_export", "{}")));
  ASSERT_EQ(m.status, "ok");
  EXPECT_EQ(m.artifacts.back().kind, "molden_input");
  EXPECT_EQ(json_write_compact(*f.calls("orca_2mkl").back().find("argv")), R"(["job","-molden"])");

  // No parent and an empty parent are different answers: "" and "/" give nullopt, while a bare
  // "orca" gives an empty string. The export below depends on this, as it reports an error when
  // "/" is passed as the executable.
  EXPECT_EQ(qm_path_parent(""), std::nullopt);
  EXPECT_EQ(qm_path_parent("/"), std::nullopt);
  EXPECT_EQ(qm_path_parent("orca"), std::string());
  EXPECT_EQ(qm_path_parent("/opt/orca/orca"), std::string("/opt/orca"));
  auto bare = qm_orca_export_molden(JsonValue(kelm::common::JsonObject{}), "/", wd, "job");
  EXPECT_EQ(bare.error, std::string("failed to resolve ORCA executable parent directory"));
}

TEST(OrcaJob, NamesStayInsideTheWorkDirectory) {
  FakeBin f;
  f.install("orca", R"({"stdout":)" + js(kGoodOut) + "}");
  const std::string wd = f.root() + "/work";
  // The last name goes down one level and up two, so it ends outside although it starts with a
  // plain directory.
  for (const std::string bad : {"../escape", "/tmp/abs", "a/../../b"}) {
    std::filesystem::remove_all(wd);
    auto o = qm_orca_task_dispatch(
        make_request(request_text(f, "single_point", R"({"basename":)" + js(bad) + "}")));
    // Exit code 2 marks a request that was turned down, against 4 for a run that failed. The
    // missing work directory shows that the refusal comes before anything is created.
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.warnings,
              std::vector<std::string>{
                  "engine.settings.basename must stay inside runtime.work_dir: '" + bad + "'"});
    EXPECT_FALSE(std::filesystem::exists(wd)) << bad;
  }
  // A stem, not a path, even one that would stay inside.
  auto nested = qm_orca_task_dispatch(
      make_request(request_text(f, "single_point", R"({"basename":"sub/x"})")));
  EXPECT_EQ(nested.warnings, std::vector<std::string>{"engine.settings.basename must be a file "
                                                      "name, not a path: 'sub/x'"});
  EXPECT_FALSE(std::filesystem::exists(wd));
  // Shell syntax in a name is just part of one argument.
  auto o = qm_orca_task_dispatch(
      make_request(request_text(f, "single_point", R"({"basename":"a;touch x"})")));
  EXPECT_EQ(o.status, "ok");
  EXPECT_EQ(json_write_compact(*f.calls("orca").back().find("argv")), R"(["a;touch x.inp"])");
  // Either file would appear if a shell had split the name at the semicolon and run touch.
  EXPECT_FALSE(std::filesystem::exists(wd + "/x.inp"));
  EXPECT_FALSE(std::filesystem::exists(wd + "/x"));

  // The bad label is on the second fragment and neither xyz file was created, so labels have to be
  // checked before molecules are loaded or the first component is run.
  auto frag = qm_orca_task_dispatch(make_request(request_text(
      f, "binding_energy",
      R"({"fragments":[{"path":"a.xyz","label":"ok"},{"path":"b.xyz","label":".."}]})")));
  EXPECT_EQ(frag.exit_code, 2);
  EXPECT_EQ(frag.warnings,
            std::vector<std::string>{
                "binding_energy fragment label must stay inside runtime.work_dir: '..'"});
  // The single call is the "a;touch x" run; the refused basenames added none either.
  EXPECT_TRUE(f.calls("orca").size() == 1);  // nothing ran
}

TEST(OrcaDerived, BindingAndPairEnergies) {
  FakeBin f;
  const std::string wd = f.root() + "/work";
  // The fake prints an energy chosen by the job's base name.
  const std::string body = R"({"stdout":"SCF CONVERGED\nFINAL SINGLE POINT ENERGY {E}\n"})";
  auto energy_mode = [&](const std::string& e) {
    std::string m = body;
    m.replace(m.find("{E}"), 3, e);
    return m;
  };
  // This fake reads its mode from its working directory, so each
  // component gets its own energy.
  std::string script = qm_fakes::kFakeBody;
  // Has to match the text in kFakeBody exactly. If that line changes, find returns npos and
  // replace throws std::out_of_range.
  const std::string from = "os.path.join(here, name + \".mode\")";
  script.replace(script.find(from), from.size(), "os.path.join(os.getcwd(), \"fake.mode\")");
  FakeBin::write(f.bin() + "/orca", script);
  std::filesystem::permissions(f.bin() + "/orca", std::filesystem::perms::owner_all);
  const std::string xyz = f.root() + "/frag.xyz";
  FakeBin::write(xyz, "1\n\nO 0 0 0\n");
  // The directories are those the adapter will run in, so they exist before the dispatch and their
  // contents must survive it. fragment_2 is the name given to the second fragment, which has no
  // label.
  for (auto [dir, e] : {std::pair{"complex", "-10.0"},
                        {"water dimer/A", "-4.0"},
                        {"fragment_2", "-5.5"},
                        {"gas", "-1.25"},
                        {"solution", "-1.5"}})
    FakeBin::write(wd + "/" + dir + "/fake.mode", energy_mode(e));

  auto b = qm_orca_task_dispatch(make_request(
      request_text(f, "binding_energy",
                   R"({"fragments":[{"path":)" + js(xyz) +
                       R"(,"label":"water dimer/A","charge":-1},{"path":)" + js(xyz) + "}]}")));
  ASSERT_EQ(b.status, "ok") << (b.warnings.empty() ? "" : b.warnings[0]);
  // Complex minus the sum of the fragments: -10.0 - (-4.0 + -5.5) = -0.5.
  EXPECT_EQ(*b.energy_hartree, -0.5);
  const JsonValue& be = *b.properties.find("binding_energy");
  // Exact equality works because the same product of doubles is expected on both sides, about
  // -313.75 kcal/mol.
  EXPECT_EQ(*qm_get_number(be, "delta_kcal_mol"), -0.5 * 627.509474);
  EXPECT_EQ(
      json_write_compact(*be.find("fragment_energies")),
      R"([{"energy_hartree":-4.0,"label":"water dimer/A"},{"energy_hartree":-5.5,"label":"fragment_2"}])");
  // The slash in the label makes nested directories and the space is kept there, while in the file
  // name both turn into underscores.
  EXPECT_TRUE(std::filesystem::exists(wd + "/water dimer/A/water_dimer_A.inp"));
  auto inp = FakeBin::read(wd + "/water dimer/A/water_dimer_A.inp");
  // The fragment's own charge of -1 replaces the 0 of the request's molecule.
  EXPECT_NE(inp.find("* xyz -1 1\n"), std::string::npos);

  auto s = qm_orca_task_dispatch(make_request(
      request_text(f, "solvation_energy", R"({"solution":{"path":)" + js(xyz) + "}}")));
  ASSERT_EQ(s.status, "ok");
  // Solution minus gas: -1.5 - (-1.25) = -0.25.
  EXPECT_EQ(*s.energy_hartree, -0.25);
  EXPECT_EQ(*qm_get_string(*s.properties.find("solvation_energy"), "formula"),
            "E_solution - E_gas");

  // Each of these is turned down with exit code 2 and one message. The protonated case gives a
  // plain string where an object with a path is needed.
  struct Fail {
    std::string kind, settings, message;
  } fails[] = {
      {"binding_energy", R"({"fragments":[]})",
       "binding_energy requires engine.settings.fragments as a non-empty array"},
      {"solvation_energy", "{}", "solvation_energy requires engine.settings.solution"},
      {"proton_affinity", R"({"protonated":"x.xyz"})",
       "derived ORCA molecule settings require path"},
  };
  for (const auto& c : fails) {
    auto o = qm_orca_task_dispatch(make_request(request_text(f, c.kind, c.settings)));
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.warnings, std::vector<std::string>{c.message});
  }
}

TEST(OrcaJob, TimeLimitStopsTheWholeGroup) {
  FakeBin f;
  f.install("orca", R"({"spawn_sleeper":true,"sleep":60,"stdout":"never"})");
  // The limit is not part of the request and stays in force after the call. It is raised again
  // before the first check, so a failed expectation can't leave later tests with 0.8 s.
  qm_set_engine_time_limit(std::chrono::milliseconds(800));
  const auto t0 = std::chrono::steady_clock::now();
  auto o = qm_orca_task_dispatch(make_request(request_text(f, "single_point", "{}")));
  qm_set_engine_time_limit(std::chrono::hours(72));
  // The fake sleeps 60 s: anything well below it is the 0.8 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(40));
  EXPECT_EQ(o.status, "error");
  EXPECT_EQ(error_code(o), "E_ORCA_PROCESS");
  EXPECT_EQ(o.warnings, std::vector<std::string>{"ORCA stopped after 0.8 s"});
  // The sleeper the fake started went with the group, and nothing is left to reap.
  pid_t sleeper = std::stoi(FakeBin::read(f.bin() + "/orca.sleeper"));
  // Signal 0 delivers nothing and only asks whether the process exists. A killed sleeper can
  // remain as a zombie until its new parent reaps it, so state Z counts as gone. The command name
  // in stat may itself contain a parenthesis, hence the search from the end: in "123 (sleep) S"
  // the last one is at 10 and the state at 12.
  auto gone_now = [&] {
    if (::kill(sleeper, 0) != 0) return true;
    auto stat = FakeBin::read("/proc/" + std::to_string(sleeper) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
  };
  bool gone = false;
  // Up to 50 polls 100 ms apart, about 5 s, since the kill and the reaping happen asynchronously.
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = gone_now();
    if (!gone) ::usleep(100000);
  }
  EXPECT_TRUE(gone);
  // -1 means this process has no children left. 0 would mean one still running, and a positive pid
  // one that the dispatch never waited for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(OrcaJob, GenericRunStagesTheAgentsInput) {
  FakeBin f;
  const std::string wd = f.root() + "/work";
  f.install("orca", R"({"stdout":)" + js(kGoodOut) + "}");
  auto o = qm_orca_task_dispatch(
      make_request(request_text(f, "generic_run",
                                R"({"input_name":"sub/dir/water.inp","input_text":"! HF",)"
                                R"("input_file":"/nonexistent"})")));
  // input_text takes precedence, so the nonexistent input_file does no harm. Of input_name only
  // the last component is used: the file is water.inp directly in the work directory.
  ASSERT_EQ(o.status, "ok");
  EXPECT_EQ(FakeBin::read(wd + "/water.inp"), "! HF");
  EXPECT_TRUE(std::filesystem::exists(wd + "/water.out"));
  // The request does carry a molecule, but a generic run reports no atom count.
  EXPECT_EQ(o.n_atoms, std::nullopt);
  EXPECT_NE(
      FakeBin::read(wd + "/job_manifest.json").find("\"input_mode\": \"generic_engine_input\""),
      std::string::npos);

  // The staged path itself: nothing is copied.
  auto same = qm_orca_task_dispatch(make_request(request_text(
      f, "generic_run",
      R"({"input_file":)" + js(wd + "//water.inp") + R"(,"input_name":"water.inp"})")));
  // The doubled slash makes the two paths differ as strings while naming one file. It was left by
  // the run above, so the work directory must not be cleared in between.
  EXPECT_EQ(same.status, "ok");
  // An input_text that is no string is passed over, and input_file is tried next.
  struct Case {
    std::string settings, message;
  } fails[] = {
      {"{}", "generic_run requires engine.settings.input_file or engine.settings.input_text"},
      {R"({"input_text":5,"input_file":"/nonexistent/x.inp"})",
       "generic ORCA input file not found: /nonexistent/x.inp"},
  };
  for (const auto& c : fails) {
    auto r = qm_orca_task_dispatch(make_request(request_text(f, "generic_run", c.settings)));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.warnings, std::vector<std::string>{c.message});
    EXPECT_TRUE(r.artifacts.empty());
  }
  // An empty KELM_QM_ORCA is taken as it stands and fails to start.
  ::setenv("KELM_QM_ORCA", "", 1);
  auto empty = qm_orca_task_dispatch(make_request(request_text(f, "single_point", "{}")));
  ::unsetenv("KELM_QM_ORCA");
  // The fake orca is still installed, so this also shows that an empty override does not fall back
  // to the lookup. The code is the one for a failed process, not for a missing executable.
  EXPECT_EQ(error_code(empty), "E_ORCA_PROCESS");
  EXPECT_TRUE(empty.warnings.front().starts_with("failed to execute ORCA: "))
      << empty.warnings.front();
  // A file where the work directory should be.
  FakeBin::write(f.root() + "/blocked", "x");
  // The offset is found in the shorter request and applied to the longer one, which works because
  // the two differ only after the work directory. The new path lies below a regular file, so the
  // directory can't be created.
  auto blocked = qm_orca_task_dispatch(
      make_request(request_text(f, "single_point", "{}", R"(,"output":{"write_json":false})")
                       .replace(request_text(f, "single_point", "{}").find(js(wd)), js(wd).size(),
                                js(f.root() + "/blocked/w"))));
  EXPECT_EQ(blocked.exit_code, 2);
  EXPECT_TRUE(blocked.warnings.front().starts_with("failed to create ORCA work dir: "))
      << blocked.warnings.front();
}
}  // namespace orca_test
