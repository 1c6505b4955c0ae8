// The fitting stage: mode selection and its messages, sample warnings, the
// tuning report and artifact, the JSON-file evaluator and the managed runner
// against Python stubs, and the settings the stage resolves.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sylo/testing/support.hpp"
#include "kelm/cg/records/request.hpp"
#include "kelm/cg/fit/bounds.hpp"
#include "kelm/cg/fit/stage.hpp"
#include "kelm/common/json_read.hpp"
#include "kelm/common/json_record.hpp"

namespace fit_stage_test {

using namespace kelm::cg;
using kelm::common::JsonValue;
namespace fs = std::filesystem;

namespace {

using Scratch = sylo::testing::TempDir;
using sylo::testing::read_file;

// Runs in a folder and comes back.
struct InDir {
  // The initialiser runs before the constructor body, so this holds the folder from before the
  // change. The working folder belongs to the whole process, so a test that did not put it back
  // would move every relative path used after it.
  fs::path old = fs::current_path();
  explicit InDir(const fs::path& p) { fs::current_path(p); }
  ~InDir() { fs::current_path(old); }
};

// A request the spec refuses is recorded as a non-fatal failure with its text, and the test goes
// on with an empty value.
JsonValue tuning(const std::string& text) {
  auto r = kelm::common::json_record_read(kParameterTuningRequestSpec, text);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : JsonValue();
}

// Bond samples are in ångström, so 4.7, 4.8 and 4.9 become a target with a mean of 0.48 nm. The
// default set has three bond samples and two angle samples, and no constraint or dihedral; the
// sample-count cases depend on those two numbers.
ReferenceTargetSet reference(std::vector<double> samples = {4.7, 4.8, 4.9}) {
  GroupedSamples g;
  g.bonds.push_back({{{0, 1}}, samples, std::nullopt, {0, 1}});
  g.angles.push_back({{{0, 1, 2}}, {120.0, 121.0}, std::nullopt, {0, 1, 2}});
  return build_reference_target_set(g, {}, {});
}

// The last number of each entry is its sample count: 10, 10 and 1. The lone dihedral sample is
// what trips the per-term warning, and three terms with two parameters each make the six
// parameters of an unfiltered fit.
BondedReferenceStats statistics() {
  BondedReferenceStats s;
  s.bonds.push_back({0, 1, 0.47, 0.02, 10});
  s.angles.push_back({0, 1, 2, 120.0, 5.0, 10});
  s.dihedrals.push_back({0, 1, 2, 3, -60.0, 10.0, 1});
  return s;
}

// An evaluator (or runner module) answering with the sum of the parameters,
// or with a candidate trajectory when asked to.
constexpr const char* kStubBody = R"(import json, os, sys
req = json.load(open(os.environ["KELM_CG_CANDIDATE_JSON"]))
out = {"schema_version": "kelm-cg.objective-result.v1"}
if "--trajectory" in sys.argv or os.environ.get("STUB_TRAJECTORY"):
    out["candidate_trajectory"] = {"path": "traj.xtc"}
else:
    out["objective"] = sum(abs(p - 1.0) for p in req["candidate"]["parameters"])
with open(os.environ["KELM_CG_RESULT_JSON"], "w") as f:
    json.dump(out, f)
with open("argv.json", "w") as f:
    json.dump(sys.argv[1:], f)
)";

// kelm_md/cg_martini_openmm_evaluator.py under `root`, found through PYTHONPATH.
struct StubRunnerModule {
  std::string old;
  // Tells an unset PYTHONPATH from one set to an empty string, so the destructor can bring back
  // exactly the state it found.
  bool had = false;
  explicit StubRunnerModule(const fs::path& root) {
    fs::create_directories(root / "kelm_md");
    // Writes an empty file that makes the folder a package. Each temporary stream closes at the
    // end of its statement, so both files are complete before a Python child is started.
    std::ofstream(root / "kelm_md" / "__init__.py") << "";
    std::ofstream(root / "kelm_md" / "cg_martini_openmm_evaluator.py") << kStubBody;
    // The value is copied into a string before setenv runs, since getenv's pointer may no longer
    // be valid after the variable changes.
    if (const char* p = getenv("PYTHONPATH")) old = p, had = true;
    // Replaces the variable instead of prepending to it, so for the life of this object `root` is
    // its sole entry. Child processes inherit it.
    setenv("PYTHONPATH", root.c_str(), 1);
  }
  ~StubRunnerModule() {
    if (had)
      setenv("PYTHONPATH", old.c_str(), 1);
    else
      unsetenv("PYTHONPATH");
  }
};

// The artifact list sits beside the result and not inside it, so a test can also check what a
// failed run registered.
struct StageRun {
  std::expected<ParameterTuningResult, std::string> result;
  CgArtifactList artifacts;
};

// Runs the stage with the fixed statistics and the base name "mol", which gives
// mol_tuning_report.json. The default of 10 frames keeps the single-frame warning out of tests
// that are not about it.
StageRun run(const JsonValue& request, const std::optional<ReferenceTargetSet>& targets,
             const fs::path& out, std::optional<std::uint64_t> frames = 10,
             const FittingStageHooks& hooks = {}) {
  StageRun r;
  r.result = cg_run_fitting_stage(request, statistics(), targets, frames, std::nullopt,
                                  out.string(), "mol", std::nullopt, r.artifacts, hooks);
  return r;
}

}  // namespace

// Checks which combinations of mode, targets and evaluator blocks are refused, and the exact
// wording. Missing targets are reported before a missing evaluator: simulation_fit with neither
// gives the first message, and with targets alone the second.
TEST(FittingStage, ModeTableMessages) {
  Scratch s;
  const std::string runner = R"("runner": {"gro": "c.gro", "top": "c.top"})";
  const std::string evaluator = R"("evaluator": {"json_file": {"work_dir": "ev"}})";
  struct Case {
    std::string body;
    bool targets;
    std::string message;
  };
  // A runner or evaluator block without a fitting_mode brings the same need for targets as the
  // modes that name it. Both work_dir rules are covered too: an absolute path and one that climbs
  // out through "..".
  const Case cases[] = {
      {runner, false, "optimization.runner requires reference targets from reference_source"},
      {evaluator, false, "optimization.evaluator requires reference targets from reference_source"},
      {R"("fitting_mode": "simulation_fit")", false,
       "optimization.fitting_mode=simulation_fit requires reference targets from reference_source"},
      {R"("fitting_mode": "simulation_fit")", true,
       "optimization.fitting_mode=simulation_fit requires optimization.evaluator or "
       "optimization.runner"},
      {R"("fitting_mode": "external_evaluator")", false,
       "optimization.fitting_mode=external_evaluator requires reference targets from "
       "reference_source"},
      {R"("fitting_mode": "external_evaluator")", true,
       "optimization.fitting_mode=external_evaluator requires optimization.evaluator or "
       "optimization.runner"},
      {R"("fitting_mode": "distribution_fit")", false,
       "optimization.fitting_mode=distribution_fit requires reference targets from "
       "reference_source"},
      {R"("evaluator": {})", true, "optimization.evaluator.json_file is required"},
      {R"("fitting_mode": "external_evaluator", "evaluator": {})", true,
       "optimization.evaluator.json_file is required"},
      {R"("evaluator": {"json_file": {"work_dir": "/abs"}})", true,
       "optimization.evaluator.json_file.work_dir must stay inside output.out_dir: '/abs'"},
      {R"("runner": {"gro": "c.gro", "top": "c.top", "work_dir": "../up"})", true,
       "optimization.runner.work_dir must stay inside output.out_dir: '../up'"},
  };
  for (const auto& c : cases) {
    auto r = run(tuning("{" + c.body + "}"), c.targets ? std::optional(reference()) : std::nullopt,
                 s.path);
    // Must be fatal, because reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(r.result) << c.body;
    EXPECT_EQ(r.result.error(), c.message) << c.body;
    EXPECT_TRUE(r.artifacts.empty());
  }
  // All cases share one scratch folder, so these two checks cover the whole table: a refusal comes
  // before the report is written and before the evaluator's work folder "ev" is made.
  EXPECT_FALSE(fs::exists(s.path / "mol_tuning_report.json"));
  EXPECT_FALSE(fs::exists(s.path / "ev"));
}

TEST(FittingStage, ABondThatBecameAConstraintIsNamedWhereNothingIsLeftToFit) {
  Scratch s;
  // The three samples have a mean of 4.71 Å and a population deviation of 0.00816 Å, that is 0.471
  // nm and 0.000816 nm. Two percent of the length is 0.00942 nm, so the bond counts as narrow.
  ReferenceTargetSet narrow = reference({4.70, 4.71, 4.72});
  // With the angle gone and the bond turned into a constraint, the constraint is the one target
  // left, and target_terms filters it out.
  narrow.angles.clear();
  ASSERT_TRUE(cg_constrain_narrow_bonds(narrow));
  auto r = run(tuning(R"({"fitting_mode": "distribution_fit", "target_terms": ["bonds"]})"), narrow,
               s.path);
  // Having nothing to fit is a successful run with status "skipped", not an error; the message has
  // to explain where the bond went.
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.result->status, "skipped");
  EXPECT_EQ(r.result->report.message,
            "No reference target distributions were available for parameter tuning. The "
            "reference's bonds beads 0-1 (0.471 nm, width 0.000816 nm) became constraints, each "
            "narrower than 2 % of its length, and target_terms does not name \"constraints\".");
}

TEST(FittingStage, StatisticsFitWritesReportAndArtifact) {
  Scratch s;
  // No fitting_mode and no targets: the stage falls back to fitting the statistics. The short name
  // "bo" must come out as "bayesian_optimization" in both the result and its report.
  auto r = run(tuning(R"({"method": "bo", "max_evaluations": 4})"), std::nullopt, s.path);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.result->method, "bayesian_optimization");
  EXPECT_EQ(r.result->report.method, "bayesian_optimization");
  EXPECT_EQ(r.result->source, "external_trajectory");
  EXPECT_EQ(r.result->objective, "bonded_parameter_parity");
  // Four evaluations find nothing better than the midpoint they start from.
  EXPECT_EQ(r.result->status, "not_improved");
  EXPECT_EQ(r.result->report.status, "not_improved");
  EXPECT_EQ(r.result->report.evaluations.size(), 4u);
  // Fatal, since the next check indexes the list.
  ASSERT_EQ(r.artifacts.size(), 1u);
  EXPECT_EQ(r.artifacts[0], std::make_pair((s.path / "mol_tuning_report.json").string(),
                                           std::string("bonded_optimization_report")));
  // The file must match the returned report byte for byte, so a change to the report after it is
  // written, such as a late addition to the message, fails here.
  EXPECT_EQ(read_file(s.path / "mol_tuning_report.json"),
            optimization_report_to_json_pretty(r.result->report));
  const auto value = parameter_tuning_result_value(*r.result);
  EXPECT_EQ(value.find("message")->storage(), JsonValue(r.result->message).storage());

  // Runs into the same folder, so an existing report does not stop a second run. The name "pso" is
  // passed on as it is.
  auto pso =
      run(tuning(R"({"method": "pso", "max_evaluations": 3, "fitting_mode": "direct_statistics"})"),
          std::nullopt, s.path);
  ASSERT_TRUE(pso.result);
  EXPECT_EQ(pso.result->method, "pso");
}

// Covers the two sample checks, by frame count and by samples per term, and what
// on_insufficient_samples does with the outcome.
TEST(FittingStage, SampleWarnings) {
  Scratch s;
  const std::string single =
      "warning: bonded fitting reference has fewer than 2 frames; repeated bonded members are not "
      "a temporal "
      "distribution. Set optimization.allow_single_frame=true for smoke runs or provide a "
      "multi-frame reference "
      "for production fitting.";
  // Builds the per-term warning for n terms that have fewer than m samples.
  auto thin = [](int n, int m) {
    return "warning: " + std::to_string(n) + " bonded fitting terms have fewer than " +
           std::to_string(m) +
           " samples; set optimization.allow_single_frame=true for smoke runs or provide a "
           "multi-frame reference "
           "for production fitting.";
  };
  struct Case {
    std::string body;
    // An empty value means that the frame count is unknown, which is not the same as zero: zero
    // frames give the single-frame warning, an unknown count leads to the per-term check.
    std::optional<std::uint64_t> frames;
    bool targets;
    std::optional<std::string> warning;  // none: no warning
  };
  // With counts of 10, 10 and 1, the default minimum of 2 flags one term, a minimum of 11 flags
  // all three, and a minimum of 1 flags none because the comparison is strict. Naming only the
  // bonds removes the dihedral from the count. In the last case just the angle, with 2 samples, is
  // below 3.
  const Case cases[] = {
      {R"("fitting_mode": "direct_statistics")", 1, false, single},
      {R"("fitting_mode": "direct_statistics")", 0, false, single},
      {R"("fitting_mode": "direct_statistics", "allow_single_frame": true)", 1, false,
       std::nullopt},
      // Without a frame count the per-term count runs: the dihedral has one sample.
      {R"("fitting_mode": "direct_statistics")", std::nullopt, false, thin(1, 2)},
      {R"("fitting_mode": "direct_statistics", "min_samples_per_term": 1)", std::nullopt, false,
       std::nullopt},
      {R"("fitting_mode": "direct_statistics", "min_samples_per_term": 11)", std::nullopt, false,
       thin(3, 11)},
      {R"("fitting_mode": "direct_statistics", "target_terms": ["bonds"])", std::nullopt, false,
       std::nullopt},
      // Targets present: the target entries are counted (bond 3, angle 2 samples).
      {R"("fitting_mode": "direct_statistics", "min_samples_per_term": 3)", std::nullopt, true,
       thin(1, 3)},
  };
  for (const auto& c : cases) {
    auto r = run(tuning("{" + c.body + "}"), c.targets ? std::optional(reference()) : std::nullopt,
                 s.path, c.frames);
    ASSERT_TRUE(r.result) << c.body << r.result.error();
    const std::string& m = r.result->message;
    if (c.warning) {
      // The leading space shows that the warning is appended to the mode's own sentence and does
      // not replace it. The report has to carry the same combined text.
      EXPECT_TRUE(m.ends_with(" " + *c.warning)) << c.body << "\n" << m;
      EXPECT_EQ(r.result->report.message, m);
    } else {
      EXPECT_EQ(m.find("warning:"), std::string::npos) << c.body << "\n" << m;
    }
  }
  // The runs in the loop left a report here. Without this removal the last check of the test would
  // find that old file.
  fs::remove(s.path / "mol_tuning_report.json");
  // With "error" the text that was a warning becomes the failure itself, prefix included, and the
  // stage stops before writing a report.
  auto err = run(tuning(R"({"on_insufficient_samples": "error"})"), std::nullopt, s.path, 1);
  ASSERT_FALSE(err.result);
  EXPECT_EQ(err.result.error(), single);
  EXPECT_FALSE(fs::exists(s.path / "mol_tuning_report.json"));
}

TEST(FittingStage, TermFilterReachesTheMode) {
  Scratch s;
  auto r = run(tuning(R"({"fitting_mode": "direct_statistics", "target_terms": ["bonds"]})"),
               std::nullopt, s.path);
  ASSERT_TRUE(r.result);
  ASSERT_EQ(r.result->report.best_parameters.size(), 2u);  // the bond's length and force only
  // An empty list means no filter, not an empty selection: bond, angle and dihedral give two
  // parameters each, six in all.
  auto all = run(tuning(R"({"fitting_mode": "direct_statistics", "target_terms": []})"),
                 std::nullopt, s.path);
  ASSERT_TRUE(all.result);
  EXPECT_EQ(all.result->report.best_parameters.size(), 6u);
}

TEST(FittingStage, RefusesTwoClassesUnderOneParameterName) {
  Scratch s;
  ReferenceTargetSet t = reference();
  t.bonds.push_back(t.bonds[0]);
  // Both labels turn into the identifier "a_b", because a space and a slash are each replaced by
  // an underscore. The different members below make them two separate classes, so one parameter
  // name would stand for two values.
  t.bonds[0].label = "a b";
  t.bonds[1].label = "a/b";
  t.bonds[1].members = {{1, 2}};
  // An empty request is enough to reach the check: the targets alone select a fit that has to name
  // its parameters.
  auto r = run(tuning("{}"), t, s.path);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(),
            "optimization parameter name 'a_b_length_nm' belongs to more than one bonded class");
  EXPECT_TRUE(r.artifacts.empty());
}

TEST(FittingStage, JsonFileEvaluatorWithStubCommand) {
  Scratch s;
  std::ofstream(s.path / "stub.py") << kStubBody;
  // The script path is spliced into the JSON text as it stands. It is given with its folder
  // because the command does not run in the folder where the test was started.
  const JsonValue req =
      tuning(R"({"method": "pso", "max_evaluations": 3, "seed": 7, "evaluator": {"json_file":
        {"work_dir": "evals", "command": {"program": "python3", "args": [")" +
             (s.path / "stub.py").string() + R"("]}}}})");
  auto r = run(req, reference(), s.path);
  ASSERT_TRUE(r.result) << r.result.error();
  // The stub scores the distance from 1; the bond's force bound, wide
  // enough for the reference's narrow width, puts the start point far
  // from it, and three evaluations better it.
  EXPECT_EQ(r.result->status, "ok");
  EXPECT_EQ(r.result->message, "Optimized parameters with a consumer-provided named evaluator.");
  EXPECT_EQ(r.result->report.evaluations.size(), 3u);
  // Evaluation folders are numbered from zero with six digits, so three evaluations end at 000002.
  // The candidate file is the stage's side of the exchange, the result file the stub's.
  EXPECT_TRUE(fs::exists(s.path / "evals" / "evaluation_000000" / "candidate.json"));
  EXPECT_TRUE(fs::exists(s.path / "evals" / "evaluation_000002" / "result.json"));
  // The tuning report is the one registered artifact; the evaluation folders stay on disk without
  // being listed.
  EXPECT_EQ(r.artifacts.size(), 1u);
}

// Runs the same seeded request twice and compares the files, then checks the runner specification
// field by field and the arguments the child received.
TEST(FittingStage, RunnerSpecificationAndDeterminism) {
  Scratch s;
  StubRunnerModule module(s.path / "py");
  fs::create_directories(s.path / "run");
  // Declared last and so destroyed first: the process leaves the folder before `module` and `s`
  // are torn down.
  InDir in(s.path / "run");
  const JsonValue req = tuning(R"({"method": "pso", "max_evaluations": 3, "seed": 5,
        "runner": {"gro": "conf.gro", "top": "topol.top", "work_dir": "sim"}})");
  std::string first_report, first_spec;
  for (int round = 0; round < 2; ++round) {
    CgArtifactList artifacts;
    // The output folder is "." so that the specification can be checked for relative paths.
    auto r = cg_run_fitting_stage(req, statistics(), reference(), 10, std::nullopt, ".", "mol",
                                  std::nullopt, artifacts, {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->report.evaluations.size(), 3u);
    EXPECT_EQ(r->status, "not_improved") << r->message;
    const std::string report = read_file("mol_tuning_report.json");
    const std::string spec = read_file("sim/martini_openmm_runner_spec.json");
    if (round == 0) {
      first_report = report, first_spec = spec;
      // Clears the first round's files, so the second specification and its evaluations have to be
      // produced again and cannot be read from what was left over.
      fs::remove_all("sim");
    } else {
      // Compared as text, so field order and number formatting must repeat as well as the values.
      EXPECT_EQ(report, first_report);
      EXPECT_EQ(spec, first_spec);
    }
  }
  auto doc = kelm::common::json_parse(first_spec);
  ASSERT_TRUE(doc);
  const auto& obj = std::get<kelm::common::JsonObject>(doc->storage());
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj) keys.push_back(k);
  // The list is exact: a field added to or dropped from the specification fails here. Settings the
  // request leaves out, such as template_dir and protocol, still have their key.
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "base_dir", "candidate_extraction", "gro", "kind", "out_dir", "protocol", "python",
                "replacements", "require_candidate_trajectory", "require_parameter_replacements",
                "schema_version", "simulation_fit", "template_dir", "top", "work_dir"}));
  // The key is present with a null value, which differs from a missing key, where find gives a
  // null pointer.
  EXPECT_TRUE(doc->find("python")->is_null());
  // work_dir and out_dir keep their relative form, while base_dir records the absolute folder in
  // which the stage ran.
  EXPECT_EQ(*std::get_if<std::string>(&doc->find("work_dir")->storage()), "sim");
  EXPECT_EQ(*std::get_if<std::string>(&doc->find("out_dir")->storage()), ".");
  EXPECT_EQ(*std::get_if<std::string>(&doc->find("schema_version")->storage()),
            "kelm-cg.martini-openmm-runner.v1");
  EXPECT_EQ(*std::get_if<std::string>(&doc->find("base_dir")->storage()),
            fs::current_path().string());
  EXPECT_EQ(std::get<bool>(doc->find("simulation_fit")->storage()), false);
  // The child ran in its evaluation folder and was handed the absolute spec path.
  auto argv = kelm::common::json_parse(read_file("sim/evaluation_000000/argv.json"));
  ASSERT_TRUE(argv);
  const auto& args = std::get<kelm::common::JsonArray>(argv->storage());
  // The stub stores sys.argv without its first entry, and Python itself consumes "-m" and the
  // module name, which leaves the option and its path.
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(std::get<std::string>(args[0].storage()), "--spec");
  // A relative path would be looked up from sim/evaluation_000000, where the child runs, and would
  // miss the file.
  EXPECT_EQ(std::get<std::string>(args[1].storage()),
            (fs::current_path() / "sim" / "martini_openmm_runner_spec.json").string());
}

TEST(FittingStage, SimulationFitSentenceAndRunnerCommand) {
  Scratch s;
  StubRunnerModule module(s.path / "py");
  // The stage builds the runner's arguments, so the test cannot add "--trajectory" to them; the
  // environment variable reaches the stub by inheritance instead.
  setenv("STUB_TRAJECTORY", "1", 1);
  const JsonValue req =
      tuning(R"({"method": "pso", "max_evaluations": 2, "fitting_mode": "simulation_fit",
        "runner": {"gro": "conf.gro", "top": "topol.top",
                   "candidate_extraction": {"mapping": {"bead_names": ["A", "B", "C"], "atom_indices": [[0], [1], [2]]}}}})");
  FittingStageHooks hooks;
  int calls = 0;
  // Takes the place of reading the trajectory, since the stub names traj.xtc without creating it.
  // Returning the reference itself gives each evaluation the same score, which is why the search
  // cannot improve on its start.
  hooks.analyse_trajectory =
      [&](const CandidateExtractionConfig& c, const std::string& path, const std::string&,
          const std::optional<std::string>&) -> std::expected<CandidateData, std::string> {
    ++calls;
    EXPECT_EQ(c.bead_names.size(), 3u);
    EXPECT_TRUE(path.ends_with("traj.xtc"));
    return CandidateData{reference(), {}};
  };
  // The frame count of 1 adds the single-frame warning, so the message shows all its parts in
  // order: the search outcome, the simulation sentence, the warning.
  auto r = run(req, reference(), s.path, 1, hooks);
  // Cleared before the first fatal check, because an early return would leave the variable set for
  // later tests in this process.
  unsetenv("STUB_TRAJECTORY");
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(calls, 2);
  // Two evaluations scoring the same trajectory: no better than the first.
  const std::string expected =
      "Searched parameters with a consumer-provided named evaluator without improving on the "
      "start point: the best of 2 evaluations is the first, so the parameters are where the fit "
      "began. Simulation-backed scoring required a runner/evaluator candidate_trajectory for "
      "every completed evaluation. warning: bonded fitting reference has fewer than 2 frames;";
  // Compares the beginning alone, up to the first clause of the warning; SampleWarnings checks the
  // full warning text.
  EXPECT_TRUE(r.result->message.starts_with(expected)) << r.result->message;
  EXPECT_NE(read_file(s.path / "mol_tuning_report.json").find(expected), std::string::npos);
  // The request names no work_dir, so the evaluations go into the default folder below the output
  // folder.
  auto doc = kelm::common::json_parse(
      read_file(s.path / "martini_openmm_evaluations" / "martini_openmm_runner_spec.json"));
  ASSERT_TRUE(doc);
  // The mode simulation_fit switches on all three flags although the request sets none of them.
  for (const char* key :
       {"simulation_fit", "require_candidate_trajectory", "require_parameter_replacements"})
    EXPECT_TRUE(std::get<bool>(doc->find(key)->storage())) << key;
  // An unset force field folder is left out altogether, unlike python, which is written as null.
  EXPECT_EQ(doc->find("forcefield_directory"), nullptr);
}

TEST(FittingStage, RunnerEvaluatorValues) {
  Scratch s;
  // find points into the temporary request, which dies at the end of this statement. The value is
  // therefore copied; a reference would dangle.
  const JsonValue runner =
      *tuning(R"({"runner": {"gro": "g", "top": "t", "python": "/opt/py"}})").find("runner");
  // The block's own "python" entry wins over the "python3" passed as the last argument.
  auto ev = cg_runner_spec(runner, reference(), std::map<std::string, double>{{"rg", 1.0}}, {},
                           false, s.path.string(), std::nullopt, "python3");
  ASSERT_TRUE(ev) << ev.error();
  EXPECT_EQ(ev->work_dir, (s.path / "martini_openmm_evaluations").string());
  ASSERT_TRUE(ev->command);
  EXPECT_EQ(ev->command->program, "/opt/py");
  EXPECT_EQ(
      ev->command->args,
      (std::vector<std::string>{
          "-m", "kelm_md.cg_martini_openmm_evaluator", "--spec",
          (s.path / "martini_openmm_evaluations" / "martini_openmm_runner_spec.json").string()}));
  EXPECT_EQ(ev->reference_metrics.at("rg"), 1.0);
  EXPECT_FALSE(ev->candidate_extraction);
  EXPECT_FALSE(ev->simulation_fit);

  const JsonValue evaluator =
      *tuning(R"({"evaluator": {"json_file": {"work_dir": "w"}}})").find("evaluator");
  // Absent reference metrics become an empty map, and the file names fall back to candidate.json
  // and result.json. Passing true for the simulation fit also makes a candidate trajectory
  // compulsory.
  auto jf = cg_configure_json_file_evaluator(evaluator, reference(), std::nullopt, {}, true, "out");
  ASSERT_TRUE(jf);
  EXPECT_EQ(jf->work_dir, (fs::path("out") / "w").string());
  EXPECT_EQ(jf->request_filename, "candidate.json");
  EXPECT_EQ(jf->result_filename, "result.json");
  EXPECT_FALSE(jf->command);
  EXPECT_TRUE(jf->reference_metrics.empty());
  EXPECT_TRUE(jf->simulation_fit && jf->require_candidate_trajectory);
  // Configuring an evaluator resolves paths but creates nothing on disk.
  EXPECT_FALSE(fs::exists("out"));
}

TEST(FittingStage, RunnerWinsAndDirectStatisticsBuildsNoEvaluator) {
  Scratch s;
  StubRunnerModule module(s.path / "py");
  // An evaluator block without json_file would fail if it were used.
  const std::string both = R"("method": "pso", "max_evaluations": 2,
        "runner": {"gro": "g", "top": "t"}, "evaluator": {})";
  // ModeTableMessages shows that an empty evaluator block is refused, so success here means that
  // the runner block was chosen.
  auto r = run(tuning("{" + both + "}"), reference(), s.path);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_TRUE(
      fs::exists(s.path / "martini_openmm_evaluations" / "martini_openmm_runner_spec.json"));
  // Removed so that its absence after the next run says something about that run.
  fs::remove_all(s.path / "martini_openmm_evaluations");
  // A runner block without targets is normally refused. The explicit mode lifts that need, and the
  // block is ignored.
  auto direct =
      run(tuning(R"({"fitting_mode": "direct_statistics", )" + both + "}"), std::nullopt, s.path);
  ASSERT_TRUE(direct.result) << direct.result.error();
  EXPECT_FALSE(fs::exists(s.path / "martini_openmm_evaluations"));
}
}  // namespace fit_stage_test
