// The JSON-file evaluator against a Python stub command, and the scoring of
// completed results.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sylo/testing/support.hpp"
#include "kelm/cg/fit/evaluator.hpp"
#include "kelm/common/json_read.hpp"

namespace fit_evaluator_test {

using namespace kelm::cg;
namespace fs = std::filesystem;

namespace {

using Scratch = sylo::testing::TempDir;
using sylo::testing::read_file;

// The stub records argv, cwd and the two paths, then acts on its first argument.
constexpr const char* kStub = R"(import json, os, sys, time
mode = sys.argv[1]
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "seen.json"), "w") as f:
    json.dump({"argv": sys.argv[1:], "cwd": os.getcwd(), "candidate": os.environ.get("KELM_CG_CANDIDATE_JSON"),
               "result": os.environ.get("KELM_CG_RESULT_JSON")}, f)
result = os.environ["KELM_CG_RESULT_JSON"]
def write(text):
    with open(result, "w") as f:
        f.write(text)
if mode == "ok":
    req = json.load(open(os.environ["KELM_CG_CANDIDATE_JSON"]))
    write(json.dumps({"schema_version": "kelm-cg.objective-result.v1", "objective": sum(req["candidate"]["parameters"]),
                      "metrics": {"x": 1.5}}))
elif mode == "word":
    sys.stderr.write(" word \n"); sys.exit(3)
elif mode == "blank":
    sys.stderr.write("  \n\t"); sys.stdout.write(" "); sys.exit(3)
elif mode == "bad":
    write("{not json")
elif mode == "numeric":
    write('{"status": 3}')
elif mode == "version":
    write('{"schema_version": "kelm-cg.objective-result.v2", "objective": 1}')
elif mode == "sleep":
    time.sleep(30)
)";

// Writes the stub into the scratch folder and returns an evaluator that runs it with python3. The
// work folder is a separate subfolder, so seen.json, which the stub writes beside itself, stays
// outside the evaluation folders. The evaluator holds only path strings, so the scratch object
// must outlive its use.
JsonFileEvaluator stub_evaluator(const Scratch& s, std::vector<std::string> args) {
  std::ofstream(s.path / "stub.py") << kStub;
  JsonFileEvaluator ev;
  ev.work_dir = (s.path / "work").string();
  ev.command = JsonFileEvaluatorCommand{"python3", {(s.path / "stub.py").string()}};
  // The script path has to stay the first argument to python3; what is appended after it reaches
  // the stub as sys.argv[1:], which makes the first entry of args the mode.
  ev.command->args.insert(ev.command->args.end(), args.begin(), args.end());
  return ev;
}

// Both values lie inside their bounds of 0 to 4. Their sum, 1.0 + 2.0 = 3.0, is the objective that
// the stub's ok mode reports.
NamedCandidate candidate() {
  return build_candidate_record(std::vector<double>{1.0, 2.0},
                                std::vector<ParameterBound>{{"a", 0, 4}, {"b", 0, 4}});
}

// Holds one bond group and one angle group and no other terms, so the tests below can index
// bonds[0] and angles[0] and expect the angle members to be 0, 1, 2.
ReferenceTargetSet reference() {
  GroupedSamples g;
  g.bonds.push_back({{{0, 1}}, {4.7, 4.8, 4.9}, std::nullopt, {0, 1}});
  g.angles.push_back({{{0, 1, 2}}, {120.0, 121.0}, std::nullopt, {0, 1, 2}});
  return build_reference_target_set(g, {}, {});
}

// Evaluates with no command: the result text is placed in the folder first.
ObjectiveEvaluation with_result(JsonFileEvaluator& ev, const std::string& text) {
  // The counter is read before evaluate() advances it, so this names the folder the coming
  // evaluation will use. On a fresh evaluator the first call writes to evaluation_000000 and the
  // fifth to evaluation_000004.
  const fs::path dir = fs::path(ev.work_dir) / evaluation_directory_name(ev.evaluations);
  fs::create_directories(dir);
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before evaluate() looks for it.
  std::ofstream(dir / ev.result_filename) << text;
  return ev.evaluate(candidate());
}

// Gives the targets as JSON text, ready to be spliced into a result as its candidate_targets
// member.
std::string targets_json(const ReferenceTargetSet& t) {
  return kelm::common::json_write_compact(reference_target_set_value(t));
}

}  // namespace

TEST(JsonFileEvaluator, RunsCommandInEvaluationFolders) {
  Scratch s;
  // The second argument would create a file named x if a shell interpreted it. The test later
  // checks that it reached the stub as one piece and that no such file appeared.
  auto ev = stub_evaluator(s, {"ok", "a;touch x"});
  ev.reference_targets = reference();
  const auto results =
      ev.evaluate_batch(std::vector<NamedCandidate>{candidate(), candidate(), candidate()});
  // Stops the test before results[0] is read from a batch that came back short.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].status.outcome, EvaluationOutcome::Completed) << results[0].status.reason;
  EXPECT_EQ(results[0].objective, 3.0);
  // The stub reports only x among its metrics; the evaluator adds the objective under its own
  // name.
  EXPECT_EQ(results[0].metrics, (std::map<std::string, double>{{"objective", 3.0}, {"x", 1.5}}));
  // Three candidates counted from zero use folders 0, 1 and 2, so this is the last one. The stub
  // overwrites seen.json on each run, so that file also describes this evaluation.
  const fs::path dir = fs::path(ev.work_dir) / "evaluation_000002";
  const auto request = kelm::common::json_parse(read_file(dir / "candidate.json"));
  ASSERT_TRUE(request);
  EXPECT_EQ(*request->find("schema_version"),
            kelm::common::JsonValue("kelm-cg.objective-request.v1"));
  // The id in the request is the evaluation number, the same 2 that appears in the folder name.
  EXPECT_EQ(*request->find("id"), kelm::common::JsonValue(std::uint64_t{2}));
  EXPECT_TRUE(request->find("candidate")->find("named_parameters"));
  EXPECT_TRUE(request->find("reference_targets")->find("bonds"));
  const auto seen = kelm::common::json_parse(read_file(s.path / "seen.json"));
  ASSERT_TRUE(seen);
  EXPECT_EQ(kelm::common::json_write_compact(*seen->find("argv")), R"(["ok","a;touch x"])");
  // os.getcwd() reports the path with symbolic links resolved, so the expected folder is made
  // canonical too. The result path is handed over as text and is compared as it was built.
  EXPECT_EQ(*seen->find("cwd"), kelm::common::JsonValue(fs::canonical(dir).string()));
  EXPECT_EQ(*seen->find("result"), kelm::common::JsonValue((dir / "result.json").string()));
  // The command runs inside the evaluation folder, so a path relative to the caller's directory
  // would not lead it to the request.
  EXPECT_TRUE(fs::path(std::get<std::string>(seen->find("candidate")->storage())).is_absolute());
  EXPECT_FALSE(fs::exists(dir / "x"));
  // The number is padded to six digits, but a longer one keeps all its digits instead of being
  // cut.
  EXPECT_EQ(evaluation_directory_name(42), "evaluation_000042");
  EXPECT_EQ(evaluation_directory_name(1234567), "evaluation_1234567");
}

TEST(JsonFileEvaluator, FailureTable) {
  Scratch s;
  struct Case {
    std::vector<std::string> args;
    EvaluationOutcome outcome;
    std::string reason_start, reason_end;
  };
  // Each case below builds a fresh evaluator whose count starts at zero, so they share this one
  // result path.
  const std::string result0 = (s.path / "work" / "evaluation_000000" / "result.json").string();
  // A command that exits with an error counts as a failed simulation, while a clean exit with an
  // absent or unusable result counts as a failed extraction. Mode word prints its text with spaces
  // around it and expects it trimmed. Mode blank prints only whitespace, so the reason falls back
  // to the exit status. Mode none matches no branch of the stub, which then exits normally without
  // writing a result.
  const Case cases[] = {
      {{"word"},
       EvaluationOutcome::FailedSimulation,
       "evaluator command 'python3' failed: ",
       "failed: word"},
      {{"blank"},
       EvaluationOutcome::FailedSimulation,
       "evaluator command 'python3' failed: ",
       "exit status 3"},
      {{"none"},
       EvaluationOutcome::FailedExtraction,
       "failed to read objective result '" + result0 + "': ",
       ""},
      {{"bad"},
       EvaluationOutcome::FailedExtraction,
       "failed to parse objective result '" + result0 + "': ",
       ""},
      {{"numeric"}, EvaluationOutcome::FailedExtraction, "failed to parse objective result", ""},
      {{"version"},
       EvaluationOutcome::FailedExtraction,
       "objective result '" + result0 +
           "' has schema_version 'kelm-cg.objective-result.v2', expected "
           "'kelm-cg.objective-result.v1'",
       ""},
  };
  for (const auto& c : cases) {
    auto ev = stub_evaluator(s, c.args);
    const auto e = ev.evaluate(candidate());
    EXPECT_EQ(e.status.outcome, c.outcome) << c.args[0] << ": " << e.status.reason;
    EXPECT_TRUE(e.status.reason.starts_with(c.reason_start)) << e.status.reason;
    // An empty reason_end matches every reason, so cases whose ending depends on a parser or
    // system message leave it blank.
    EXPECT_TRUE(e.status.reason.ends_with(c.reason_end)) << e.status.reason;
    EXPECT_FALSE(e.objective);
    // The file is valid JSON here, but its status is the number 3; the reason must list the forms
    // that would have been accepted.
    if (c.args[0] == "numeric") {
      EXPECT_NE(e.status.reason.find(
                    "data matched none of the forms this field takes: a string or an object"),
                std::string::npos);
    }
    // The next evaluator starts again at evaluation_000000, so the folder is cleared to keep one
    // case's files from reaching the next.
    fs::remove_all(s.path / "work");
  }
  // A result left by an earlier run is not taken for the new one.
  auto stale = stub_evaluator(s, {"none"});
  fs::create_directories(s.path / "work" / "evaluation_000000");
  std::ofstream(result0) << R"({"objective": 1.0})";
  EXPECT_EQ(stale.evaluate(candidate()).status.outcome, EvaluationOutcome::FailedExtraction);
  // A command that does not start.
  auto missing = stub_evaluator(s, {});
  // Only the program is replaced. The reason then begins with "failed to run", which sets a
  // command that could not start apart from one that started and exited with an error.
  missing.command->program = "/nonexistent/evaluator";
  const auto e = missing.evaluate(candidate());
  EXPECT_EQ(e.status.outcome, EvaluationOutcome::FailedSimulation);
  EXPECT_TRUE(
      e.status.reason.starts_with("failed to run evaluator command '/nonexistent/evaluator': "))
      << e.status.reason;
}

TEST(JsonFileEvaluator, TimeLimitAndContainedNames) {
  Scratch s;
  auto ev = stub_evaluator(s, {"sleep"});
  // The stub sleeps for 30 seconds, so the limit of 300 ms is reached long before it could finish.
  ev.timeout = std::chrono::milliseconds(300);
  const auto e = ev.evaluate(candidate());
  EXPECT_EQ(e.status.outcome, EvaluationOutcome::TimedOut);
  // An evaluation that timed out still uses up its number, so a later one gets a folder of its
  // own.
  EXPECT_EQ(ev.evaluations, 1u);

  auto escaping = stub_evaluator(s, {"ok"});
  // Seen from evaluation_000000, this name leads one level up into the work folder, which is where
  // the test then looks for a stray file.
  escaping.request_filename = "../outside.json";
  const auto r = escaping.evaluate(candidate());
  EXPECT_EQ(r.status.outcome, EvaluationOutcome::FailedExtraction);
  EXPECT_EQ(r.status.reason,
            "optimization.evaluator.json_file.request_filename must stay inside output.out_dir: "
            "'../outside.json'");
  EXPECT_FALSE(fs::exists(fs::path(escaping.work_dir) / "outside.json"));
  // The request name is made acceptable again, so the next rejection can only come from the result
  // name. That one is absolute, the second way a name can leave the folder.
  escaping.request_filename = "candidate.json";
  escaping.result_filename = "/tmp/result.json";
  EXPECT_EQ(escaping.evaluate(candidate()).status.reason,
            "optimization.evaluator.json_file.result_filename must stay inside output.out_dir: "
            "'/tmp/result.json'");
  // A rejected name must leave no folder numbered 1 behind, not even an empty one.
  EXPECT_FALSE(fs::exists(fs::path(escaping.work_dir) / "evaluation_000001"));
}

TEST(JsonFileEvaluator, StatusResolution) {
  Scratch s;
  // No command is set, so evaluate() only interprets the result text that with_result has placed.
  // The folders sit directly under the scratch path.
  JsonFileEvaluator ev;
  ev.work_dir = s.path.string();
  ev.reference_targets = reference();
  // With the status given as a plain string and no reason beside it, the status text itself
  // becomes the reason.
  auto e = with_result(ev, R"({"status": "failed_simulation"})");
  EXPECT_EQ(e.status.outcome, EvaluationOutcome::FailedSimulation);
  EXPECT_EQ(e.status.reason, "failed_simulation");
  // Status names are matched by case: the capital C makes this an unknown status rather than a
  // success.
  e = with_result(ev, R"({"status": "Completed"})");
  EXPECT_EQ(e.status.reason, "unknown objective result status 'Completed'");
  // When the status is an object, its own reason is the one that counts. It has none here, so the
  // reason is empty and the outer "top" is not used in its place.
  e = with_result(ev, R"({"reason": "top", "status": {"status": "timed_out"}})");
  EXPECT_EQ(e.status.outcome, EvaluationOutcome::TimedOut);
  EXPECT_EQ(e.status.reason, "");
  // A status other than completed does not discard the numbers: the objective and metrics are
  // still passed on as reported, and no objective entry is added to the metrics.
  e = with_result(ev,
                  R"({"status": "invalid_parameters", "objective": 1e12, "metrics": {"a": 2.0}})");
  EXPECT_EQ(e.status.outcome, EvaluationOutcome::InvalidParameters);
  EXPECT_EQ(e.objective, 1e12);
  EXPECT_EQ(e.metrics, (std::map<std::string, double>{{"a", 2.0}}));
  // An absent status is taken as completed, which then needs something to score. This is the fifth
  // evaluation on this evaluator, hence folder number 4 in the message.
  e = with_result(ev, "{}");
  EXPECT_EQ(
      e.status.reason,
      "objective result '" + (s.path / "evaluation_000004" / "result.json").string() +
          "' completed without a finite objective, candidate_targets, or candidate_trajectory");
}

TEST(CandidateScoring, DirectTargetsAndTrajectories) {
  Scratch s;
  JsonFileEvaluator ev;
  ev.work_dir = s.path.string();
  ev.reference_targets = reference();
  // Comparing the reference with itself gives a distance of zero, which makes the expected scores
  // below exact.
  const std::string same = targets_json(ev.reference_targets);

  // The result contradicts itself, with 2.5 as objective and 9.0 as the metric of that name. The
  // top-level value wins and overwrites the metric, while y is kept.
  auto e = with_result(ev, R"({"objective": 2.5, "metrics": {"objective": 9.0, "y": 1.0}})");
  EXPECT_EQ(e.objective, 2.5);
  EXPECT_EQ(e.metrics, (std::map<std::string, double>{{"objective", 2.5}, {"y", 1.0}}));

  // A given objective takes precedence over the comparison with the targets. The comparison still
  // runs, and its values are reported under the reference_target prefix.
  e = with_result(ev, R"({"objective": 2.5, "candidate_targets": )" + same + "}");
  EXPECT_EQ(e.objective, 2.5);
  EXPECT_EQ(e.metrics.at("reference_target.objective"), 0.0);
  EXPECT_TRUE(e.metrics.contains("reference_target.bonds_emd"));

  // Without an objective of its own, the result is scored by the comparison, here 0.0, and the
  // metrics it reported are merged in.
  e = with_result(ev, R"({"candidate_targets": )" + same + R"(, "metrics": {"z": 4.0}})");
  EXPECT_EQ(e.status.outcome, EvaluationOutcome::Completed);
  EXPECT_EQ(e.objective, 0.0);
  EXPECT_EQ(e.metrics.at("z"), 4.0);

  // Comparable targets: edges within 1e-12, versions equal, probabilities non-negative.
  auto shifted = ev.reference_targets;
  // The first shift of 1e-13 is below the tolerance, and negative zero is not less than zero, so
  // both pass. The second shift brings the total to about 1.01e-11, which is over the limit.
  shifted.bonds[0].bin_edges[3] += 1e-13;
  shifted.bonds[0].probabilities[0] = -0.0;
  EXPECT_EQ(check_candidate_targets(ev.reference_targets, shifted), std::nullopt);
  shifted.bonds[0].bin_edges[3] += 1e-11;
  // Only the first 42 characters are compared, enough to identify the term and the edge.
  EXPECT_EQ(check_candidate_targets(ev.reference_targets, shifted)->substr(0, 42),
            "candidate_targets.bonds[0].bin_edges[3] mi");
  auto v2 = ev.reference_targets;
  v2.version = 2;
  e = with_result(ev, R"({"candidate_targets": )" + targets_json(v2) + "}");
  EXPECT_TRUE(e.status.reason.ends_with(
      "returned incompatible candidate_targets: version mismatch: reference 1, candidate 2"))
      << e.status.reason;
  auto negative = ev.reference_targets;
  // The sign check has no tolerance: even a value this close to zero is refused, unlike the
  // negative zero above.
  negative.angles[0].probabilities[5] = -1e-300;
  EXPECT_EQ(check_candidate_targets(ev.reference_targets, negative),
            "candidate_targets.angles[0].probabilities[5] must be finite and non-negative");
  auto other = ev.reference_targets;
  // The same three beads in reverse order do not count as the same term, so the reference's 0, 1,
  // 2 is reported as missing.
  other.angles[0].members = {{2, 1, 0}};
  EXPECT_EQ(check_candidate_targets(ev.reference_targets, other),
            "candidate_targets.angles[0] missing term kind Angle members [[0, 1, 2]]");

  // Trajectories: without a configuration, and through the analysis.
  const std::string traj = R"({"candidate_trajectory": {"path": "md.xtc"}})";
  e = with_result(ev, traj);
  EXPECT_TRUE(
      e.status.reason.ends_with("returned incompatible candidate data: candidate_trajectory "
                                "requires evaluator candidate_extraction config"));
  // A default configuration is enough to get past the previous refusal; the analysis itself is
  // replaced by the function below.
  ev.candidate_extraction = CandidateExtractionConfig{};
  std::string analysed;
  ev.analyse_trajectory =
      [&](const CandidateExtractionConfig&, const std::string& path, const std::string&,
          const std::optional<std::string>&) -> std::expected<CandidateData, std::string> {
    analysed = path;
    // Returning the reference as the candidate makes the comparison zero, which can't be confused
    // with the 2.5 that the result reports.
    return CandidateData{ev.reference_targets, {{"rg_mean_nm", 1.0}}};
  };
  ev.simulation_fit = ev.require_candidate_trajectory = true;
  // This must be computed before with_result, because the evaluation advances the counter and the
  // name would then belong to the next folder.
  const auto folder = (s.path / evaluation_directory_name(ev.evaluations)).string();
  e = with_result(ev, R"({"objective": 2.5, "candidate_trajectory": {"path": "md.xtc"}})");
  // The relative path in the result is resolved against the evaluation folder before the analysis
  // receives it.
  EXPECT_EQ(analysed, (fs::path(folder) / "md.xtc").string());
  EXPECT_EQ(e.objective, 0.0);  // the trajectory's comparison, not the consumer's 2.5
  // Metrics from the analysis get the candidate_trajectory prefix, which keeps them apart from
  // those the result reports itself.
  EXPECT_EQ(e.metrics.at("candidate_trajectory.rg_mean_nm"), 1.0);
  // The same objective that was accepted earlier is refused now, because
  // require_candidate_trajectory is still set.
  e = with_result(ev, R"({"objective": 2.5})");
  EXPECT_TRUE(
      e.status.reason.ends_with("must return candidate_trajectory for simulation-backed scoring"));
  ev.analyse_trajectory =
      [](const CandidateExtractionConfig&, const std::string&, const std::string&,
         const std::optional<std::string>&) -> std::expected<CandidateData, std::string> {
    return std::unexpected(std::string("no frames"));
  };
  // The analysis error closes the reason, while the text before it names the result it came from;
  // the two checks cover both ends and leave out the path between them.
  e = with_result(ev, traj);
  EXPECT_TRUE(e.status.reason.ends_with(": no frames")) << e.status.reason;
  EXPECT_NE(e.status.reason.find("failed to extract candidate_trajectory from result '"),
            std::string::npos);
}
}  // namespace fit_evaluator_test
