// Psi4 runs (fake and real), xtb output against xtb's own JSON, the probes,
// and the RESP2 workflow over fake ORCA, orca_2mkl and Multiwfn.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "fake_engines.hpp"
#include "kelm/common/child_process.hpp"
#include "kelm/qm/adapters.hpp"
#include "kelm/qm/contract.hpp"
#include "kelm/qm/probes.hpp"

namespace engines_test {

using namespace kelm::qm;
using kelm::common::json_parse;
using kelm::common::json_write_compact;
using qm_fakes::FakeBin;
using qm_fakes::js;
using qm_fakes::make_request;

namespace {

// Splices settings in as raw JSON, so it must be the text of a whole object, while wd and kind go
// through js and may hold characters that need escaping. The molecule source is empty, so a run
// gets its input only from the settings.
std::string psi4_request(const std::string& wd, const std::string& kind,
                         const std::string& settings) {
  return R"({"engine":{"name":"psi4","settings":)" + settings +
         R"(},"molecule":{"source":{},"charge":0,"multiplicity":1},"task":{"kind":)" + js(kind) +
         R"(,"method":"scf"},"runtime":{"work_dir":)" + js(wd) + "}}";
}

// Keeps the order in which the artifacts were recorded, so the comparisons below check order as
// well as content.
std::vector<std::string> kinds(const QmRunOutcome& o) {
  std::vector<std::string> out;
  for (const auto& a : o.artifacts) out.push_back(a.kind);
  return out;
}

// The last lines make Psi4 dump its own energy variable to energy.json in the working directory.
// That gives the real run a reference that does not pass through the text output the adapter
// parses.
const char* kWaterInput = R"(molecule {
O
H 1 0.96
H 1 0.96 2 104.5
}
set basis sto-3g
e = energy('scf')
import json
json.dump({"energy": e}, open("energy.json", "w"))
)";

}  // namespace

// One FakeBin serves the whole test, and the steps build on each other: first no psi4 on the PATH,
// then a fake whose mode stays in force for the runs after it.
TEST(Psi4Run, GenericRunWithAFake) {
  FakeBin f;
  const std::string wd = f.root() + "/work";
  // A task kind other than generic_run is turned away before the work directory is created, which
  // the next check on wd relies on.
  auto refused = qm_run_psi4_entry(make_request(psi4_request(wd, "single_point", "{}")));
  EXPECT_EQ(refused.exit_code, 4);
  EXPECT_FALSE(std::filesystem::exists(wd));

  // No executable: input and manifest recorded, provenance null.
  auto none =
      qm_run_psi4_entry(make_request(psi4_request(wd, "generic_run", R"({"input_text":"x"})")));
  // FakeBin has reduced PATH to its own empty bin directory and cleared the PSI4 variables, so no
  // psi4 can be found here. The exit code is 4, yet the input and manifest are still left on disk.
  EXPECT_EQ(none.exit_code, 4);
  EXPECT_EQ(kinds(none), (std::vector<std::string>{"engine_input", "job_manifest"}));
  EXPECT_NE(FakeBin::read(wd + "/job_manifest.json").find("\"psi4_executable\": null"),
            std::string::npos);

  // Output only on stdout: it becomes the output file and is inspected.
  f.install("psi4",
            R"({"stdout":"SCF has converged\nTotal Energy = -1.5\n","files":{"r.npy":"1"}})");
  // Several rules meet in this request: the directories in input_name are dropped, input_text is
  // used although input_file names a path that does not exist, and the number 3 among the expected
  // outputs is passed over.
  auto o = qm_run_psi4_entry(make_request(
      psi4_request(wd, "generic_run",
                   R"({"input_name":"sub/dir/w.in","input_text":"x","input_file":"/nonexistent",)"
                   R"("expected_outputs":["r.npy",3,"g.cube"]})")));
  // The fake exits with 0, so the error status comes from the missing g.cube alone. The energy and
  // the files that were produced are still reported.
  EXPECT_EQ(o.status, "error");
  EXPECT_EQ(o.warnings, std::vector<std::string>{
                            "Psi4 completed but expected output artifacts are missing: g.cube"});
  // The fake writes only r.npy, so engine_output here is the w.out that the adapter filled from
  // stdout. The expected file that was found comes last.
  EXPECT_EQ(kinds(o), (std::vector<std::string>{"engine_input", "job_manifest", "engine_stdout",
                                                "engine_output", "engine_artifact"}));
  EXPECT_EQ(o.artifacts.back().format, "numpy");
  EXPECT_EQ(*o.energy_hartree, -1.5);
  // Bare names suffice because the program runs inside the work directory. sub/dir/w.in became
  // w.in, and the output name follows from it.
  EXPECT_EQ(json_write_compact(*f.calls("psi4").back().find("argv")), R"(["w.in","w.out"])");
  EXPECT_EQ(FakeBin::read(wd + "/w.out"), "SCF has converged\nTotal Energy = -1.5\n");

  // With no expected outputs listed, the same fake output now counts as success.
  auto ok =
      qm_run_psi4_entry(make_request(psi4_request(wd, "generic_run", R"({"input_text":"x"})")));
  EXPECT_EQ(ok.status, "ok");
  // An absolute basename would place files outside the work directory, so it is refused with a
  // message that quotes the value.
  auto esc = qm_run_psi4_entry(
      make_request(psi4_request(wd, "generic_run", R"({"basename":"/etc/x","input_text":"x"})")));
  EXPECT_EQ(esc.warnings,
            std::vector<std::string>{
                "engine.settings.basename must stay inside runtime.work_dir: '/etc/x'"});
}

// No FakeBin here: it would hide the installed psi4 by replacing PATH.
TEST(Psi4Run, RealWaterScf) {
  auto psi4 = qm_find_in_path("psi4");
  if (!psi4) GTEST_SKIP() << "psi4 is not installed (make test installs Debian's psi4)";
  char tmpl[] = "/tmp/qm_psi4_XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string wd = root + "/work";
  auto o = qm_run_psi4_entry(
      make_request(psi4_request(wd, "generic_run", R"({"input_text":)" + js(kWaterInput) + "}")));
  ASSERT_EQ(o.status, "ok") << (o.warnings.empty() ? "" : o.warnings[0]);
  auto expected = json_parse(FakeBin::read(wd + "/energy.json"));
  ASSERT_TRUE(expected);
  // The energy parsed from the printed output must match the value Psi4 held in memory. The
  // tolerance leaves room for the digits lost in printing.
  EXPECT_NEAR(*o.energy_hartree, *qm_get_number(*expected, "energy"), 1e-10);

  std::string bad = kWaterInput;
  // The first "O\n" in the input is the oxygen line of the molecule block, so this swaps in an
  // element symbol that does not exist and makes the real program fail.
  bad.replace(bad.find("O\n"), 2, "Qq\n");
  auto b = qm_run_psi4_entry(make_request(
      psi4_request(root + "/bad", "generic_run", R"({"input_text":)" + js(bad) + "}")));
  EXPECT_EQ(b.status, "error");
  EXPECT_EQ(b.exit_code, 4);
  std::filesystem::remove_all(root);
}

TEST(XtbOutput, ParsesTheEnergyXtbReports) {
  auto xtb = qm_find_in_path("xtb");
  if (!xtb) GTEST_SKIP() << "xtb is not installed (make test installs Debian's xtb)";
  char tmpl[] = "/tmp/qm_xtb_XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  // XYZ layout: the atom count, a comment line that may be empty but must be there, then one line
  // per atom.
  FakeBin::write(root + "/w.xyz", "3\n\nO 0 0 0.1173\nH 0 0.7572 -0.4692\nH 0 -0.7572 -0.4692\n");
  kelm::common::ChildRequest req;
  // The bare file name resolves because the child runs in root. With --json xtb also writes
  // xtbout.json there, which serves as the reference energy.
  req.argv = {*xtb, "w.xyz", "--json"};
  req.work_dir = root;
  req.timeout = std::chrono::seconds(120);
  auto run = kelm::common::child_run(req);
  ASSERT_TRUE(run) << run.error();
  // The text to parse is the captured stdout. The test never writes xtb.out, so the path is only a
  // name that goes with the text.
  auto parsed = qm_parse_xtb_output(root + "/xtb.out", run->out);
  auto expected = json_parse(FakeBin::read(root + "/xtbout.json"));
  ASSERT_TRUE(expected);
  ASSERT_TRUE(parsed.final_energy_hartree);
  EXPECT_NEAR(*parsed.final_energy_hartree, *qm_get_number(*expected, "total energy"), 1e-8);
  // xtb reports its normal termination on stderr, so the status has to be recognised from that
  // stream by itself.
  EXPECT_EQ(qm_parse_xtb_output("e", run->err).convergence_status,
            std::optional<std::string>("terminated_normally"));
  std::filesystem::remove_all(root);
}

TEST(EngineProbes, RealVersionsAndAHangingProgram) {
  auto psi4 = qm_find_in_path("psi4");
  auto xtb = qm_find_in_path("xtb");
  // psi4 leaves a timer file in its working directory, even for --version.
  char tmpl[] = "/tmp/qm_probe_XXXXXX";
  const std::string scratch = ::mkdtemp(tmpl);
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(scratch);
  if (psi4) {
    // The psi4 version must match as a whole, whereas for xtb below only the start of the line is
    // pinned.
    EXPECT_EQ(qm_engine_version_probe(*psi4, {"--version"}), std::optional<std::string>("1.3.2"));
  }
  if (xtb) {
    auto v = qm_engine_version_probe(*xtb, {"--version"});
    EXPECT_TRUE(v && v->starts_with("* xtb version 6.5.1")) << v.value_or("<none>");
  }
  // Leave the scratch directory before deleting it, or the process would be left in a directory
  // that no longer exists.
  std::filesystem::current_path(old_cwd);
  std::filesystem::remove_all(scratch);
  FakeBin f;
  // The fake comes after the real probes because FakeBin replaces PATH. It sleeps before it
  // prints, so a probe that gives up early never sees the version text.
  f.install("xtb", R"({"sleep":120,"stdout":"xtb version 9"})");
  const auto t0 = std::chrono::steady_clock::now();
  auto probe = qm_probe_xtb();
  // The fake sleeps 120 s: anything well below it is the probe's own 10 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  // Finding the program is enough for installed. A probe that timed out leaves only the version
  // empty.
  EXPECT_TRUE(probe.installed);
  EXPECT_EQ(probe.version, std::nullopt);
}

// Runs the workflow from ORCA through orca_2mkl to the Multiwfn fit. The request uses the relative
// path water.xyz and sets no work directory, so the test must change into the fake root around
// each real run.
TEST(Resp2Workflow, GasSolutionAndFit) {
  FakeBin f;
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(f.root());
  FakeBin::write("water.xyz", "3\nw\nO 0 0 0.1\nH 0 0.7 -0.4\nH 0 -0.7 -0.4\n");
  const std::string good = "SCF CONVERGED\nFINAL SINGLE POINT ENERGY -76.0\n";
  // {base} becomes the first argument without its extension, so an argument of job.inp yields
  // job.gbw, and job given to orca_2mkl yields job.molden.input.
  f.install("orca", R"({"stdout":)" + js(good) + R"(,"files":{"{base}.gbw":"g"}})");
  f.install("orca_2mkl", R"({"files":{"{base}.molden.input":"m"}})");
  const std::string table = "O 0 0 0 -0.8\nH 0 0 1 0.4\nH 0 1 0 0.4\n";
  // Both phases get the same charge table, so this test covers the chain of files and not the
  // mixing of charges.
  f.install("Multiwfn", R"({"files":{"job.chg":)" + js(table) + "}}");
  auto request = [](const std::string& settings, const std::string& kind = "resp2_workflow") {
    return make_request(
        R"({"request_id":"r1","engine":{"name":"workflow","executable":"orca","settings":)" +
        settings +
        R"(},"molecule":{"source":{"path":"water.xyz"},"charge":0,"multiplicity":1},)"
        R"("task":{"kind":)" +
        js(kind) + R"(,"method":"b3lyp","basis":"def2-SVP"}})");
  };
  // Default work directory (relative), workflow-level orca_2mkl and Multiwfn.
  auto o = qm_run_resp2_workflow(request(
      R"j({"gas":{"method":"hf"},"solution":{"keywords":["CPCM(Water)"],"basename":"x","export_molden":false},)j"
      R"("orca_2mkl_executable":)" +
      js(f.bin() + "/orca_2mkl") +
      R"(,"multiwfn_executable":"Multiwfn",)"
      R"("resp2":{},"delta":0.3})"));
  const std::string wd = f.root() + "/results/qm/work";
  // Restored before the first ASSERT, which may return early: FakeBin's destructor deletes its
  // root, and later tests must not be left inside it.
  std::filesystem::current_path(old_cwd);
  ASSERT_EQ(o.status, "ok") << (o.warnings.empty() ? "" : o.warnings.back());
  EXPECT_EQ(o.artifacts.back().kind, "workflow_manifest");
  EXPECT_EQ(*qm_get_number(*o.properties.find("resp2_workflow"), "delta"), 0.3);
  // The phase's own method hf replaces the task's b3lyp, while the basis def2-SVP is inherited,
  // hence the "de" that follows.
  EXPECT_EQ(FakeBin::read(wd + "/gas/job.inp").substr(0, 7), "! hf de");
  // The solution settings ask for basename x and no Molden export, yet the input is still job.inp
  // and the fit got its Molden file: the workflow's own choices win over those two settings.
  EXPECT_NE(FakeBin::read(wd + "/solution/job.inp").find("CPCM(Water)"), std::string::npos);
  auto manifest = json_parse(FakeBin::read(wd + "/workflow_manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(*qm_get_string(*manifest, "request_id"), "r1");
  // Paths in the manifest stay relative when the work directory is relative.
  EXPECT_EQ(*qm_get_string(*manifest->find("fit"), "charge_manifest"),
            "results/qm/work/fit/charge_manifest.json");
  EXPECT_TRUE(std::filesystem::exists(wd + "/fit/charge_manifest.json"));
  EXPECT_TRUE(std::filesystem::exists(wd + "/fit/RESP2.chg"));

  // The task kind is matched with its case, so RESP2_workflow is unknown. This request and the
  // next are refused, so they can run from the old working directory.
  auto unknown = qm_run_resp2_workflow(request("{}", "RESP2_workflow"));
  EXPECT_EQ(unknown.warnings, std::vector<std::string>{
                                  "workflow engine currently supports task.kind=resp2_workflow"});
  // This refusal gives exit code 2, while the failing phases below give 4.
  auto pairing = qm_run_resp2_workflow(request(R"({"fit_engine":"Multiwfn"})"));
  EXPECT_EQ(pairing.exit_code, 2);

  // A phase that leaves no Molden file.
  std::filesystem::current_path(f.root());
  // ORCA now converges but leaves no .gbw file. The orca_2mkl fake would still write its Molden
  // file if it were started, so the expected message shows that the conversion is not reached
  // without one.
  f.set_mode("orca", R"({"stdout":)" + js(good) + "}");
  // Removes the Molden files of the first run, which could otherwise pass for output of this one.
  std::filesystem::remove_all("results");
  const std::string tool =
      R"({"gas":{},"solution":{},"orca_2mkl_executable":)" + js(f.bin() + "/orca_2mkl") + "}";
  auto missing = qm_run_resp2_workflow(request(tool));
  f.set_mode("orca", R"({"stdout":"nothing"})");
  auto failed = qm_run_resp2_workflow(request(tool));
  std::filesystem::current_path(old_cwd);
  EXPECT_EQ(missing.exit_code, 4);
  // The only warning names the gas phase: the workflow stops at the first phase that fails and
  // does not go on to the solution.
  EXPECT_EQ(missing.warnings, std::vector<std::string>{
                                  "RESP2 workflow gas ORCA job did not produce job.molden.input"});
  // Only the last warning is compared, as the failed ORCA stage may put its own messages before
  // it.
  EXPECT_EQ(failed.warnings.back(), "RESP2 workflow gas stage failed");
  EXPECT_EQ(failed.exit_code, 4);
}
}  // namespace engines_test
