// The particle swarm and the Bayesian optimiser: sizes, failure values,
// fuzzy tuning, determinism, convergence, checkpoints and resume, and the
// fitting modes that drive them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "kelm/cg/records/fitting_documents.hpp"
#include "kelm/cg/fit/bounds.hpp"
#include "kelm/cg/fit/modes.hpp"
#include "kelm/cg/fit/objectives.hpp"
#include "kelm/cg/fit/optimizers.hpp"
#include "kelm/common/json_read.hpp"

namespace fit_optimizers_test {

using namespace kelm::cg;
using kelm::common::JsonValue;
namespace fs = std::filesystem;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// An objective from a function; fails (no objective) where it returns NaN.
struct FnObjective final : CgObjective {
  std::function<double(std::span<const double>)> fn;
  std::vector<std::size_t> batches;
  explicit FnObjective(std::function<double(std::span<const double>)> f) : fn(std::move(f)) {}
  ObjectiveEvaluation evaluate(std::span<const double> v) override {
    const double y = fn(v);
    if (std::isnan(y)) return {std::nullopt, {EvaluationOutcome::FailedSimulation, "boom"}, {}};
    return completed_objective_evaluation(y);
  }
  // Overridden only to note the batch size, from which a test reads the size of a swarm
  // generation. The work goes to the base class by its qualified name, since a plain call would
  // recurse.
  std::vector<ObjectiveEvaluation> evaluate_batch(std::span<const std::vector<double>> c) override {
    batches.push_back(c.size());
    return CgObjective::evaluate_batch(c);
  }
};

std::vector<ParameterBound> unit_bounds(std::size_t n) {
  std::vector<ParameterBound> b;
  for (std::size_t i = 0; i < n; ++i) b.push_back({"p" + std::to_string(i), 0.0, 1.0});
  return b;
}

// The key must be present, as the result of find is dereferenced unchecked. A value of another
// type makes std::get throw, which fails the test.
double number(const JsonValue& rec, const char* key) {
  return std::get<double>(rec.find(key)->storage());
}
std::string text(const JsonValue& rec, const char* key) {
  return std::get<std::string>(rec.find(key)->storage());
}

// Turns a whole run, records and best value, into text, so that two runs can be compared in one
// check.
std::string dump(const OptimizerOutcome& o) {
  OptimizationReport r;
  r.evaluations = o.evaluations;
  r.objective_value = o.best_value;
  return optimization_report_to_json_pretty(r);
}

// Binary mode keeps the bytes as written, which the checkpoint comparisons rely on. A file that
// cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Owns a fresh directory for one test and deletes it with its contents on leaving scope, also when
// a failed ASSERT returns early.
struct TempDir {
  fs::path path;
  TempDir() {
    // A writable array and not a pointer to the literal, because mkdtemp writes the generated name
    // over the X's.
    char tmpl[] = "/tmp/kelm_fit_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    // With an error_code, remove_all reports a failed deletion there instead of throwing out of
    // the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Has its minimum 0 at 0.3, 0.4, 0.5 and so on, one tenth more per parameter, which lies inside
// the unit bounds for the two or three parameters used here.
const auto kBowl = [](std::span<const double> v) {
  double s = 0;
  for (std::size_t i = 0; i < v.size(); ++i) s += (v[i] - 0.3 - 0.1 * i) * (v[i] - 0.3 - 0.1 * i);
  return s;
};

}  // namespace

TEST(OptimizerSizes, SwarmStartupAndCandidates) {
  // Columns are parameters, budget and expected size. 4 -> 14 and 25 -> 20 both fit 10 + 2 *
  // sqrt(parameters); in the last row the budget of 5 caps the swarm.
  const std::tuple<std::size_t, std::uint64_t, std::uint64_t> swarm[] = {
      {4, 100, 14}, {25, 100, 20}, {4, 5, 5}};
  for (const auto& [p, budget, n] : swarm) EXPECT_EQ(pso_swarm_size(std::nullopt, p, budget), n);
  const BoSettings d;
  // The start-up count grows with the parameters, 6 for three and 16 for twenty, but never takes
  // more than the budget: 4 evaluations allow only 4.
  const std::tuple<std::size_t, std::uint64_t, std::uint64_t> startup[] = {
      {3, 100, 6}, {20, 100, 16}, {3, 4, 4}};
  for (const auto& [p, budget, s] : startup) EXPECT_EQ(bo_startup_count(d, p, budget), s);
  // The three results fit 128 candidates per parameter held between 512 and 8192: 3 would give 384
  // and is raised, 10 gives 1280, 100 would give 12800 and is cut.
  EXPECT_EQ(bo_candidate_count(d, 3), 512u);
  EXPECT_EQ(bo_candidate_count(d, 10), 1280u);
  EXPECT_EQ(bo_candidate_count(d, 100), 8192u);
}

TEST(OptimizerSettings, DefaultsAndRequestBlocks) {
  const auto pso = pso_settings_from_request(nullptr);
  EXPECT_EQ(pso.initial_controls, (ParticleControls{0.65, 1.4, 1.4, 1.0, 0.0}));
  EXPECT_EQ(pso.max_iterations_without_global_best, 6u);
  EXPECT_EQ(pso.reboot_after_local_stall_iterations, 30u);
  EXPECT_TRUE(pso.fuzzy_self_tuning);
  EXPECT_FALSE(pso.recombine);
  // Returns by value, so the calls below cast the temporary to a const reference to take its
  // address. That pointer is good only until the end of the full expression, which covers the
  // settings call.
  auto block = [](const char* json) { return *kelm::common::json_parse(json); };
  // The strategy name is case-sensitive: the capitalised spelling leaves recombination off without
  // an error.
  EXPECT_FALSE(
      pso_settings_from_request(&(const JsonValue&)block(R"({"restart_strategy":"Recombine"})"))
          .recombine);
  EXPECT_TRUE(
      pso_settings_from_request(&(const JsonValue&)block(R"({"restart_strategy":"recombine"})"))
          .recombine);

  // The variance has a floor of 1e-12: 0 and 1e-13 are raised to it, while 0.001 passes unchanged.
  const std::pair<const char*, double> noise[] = {{"0", 1e-12}, {"1e-13", 1e-12}, {"0.001", 1e-3}};
  for (const auto& [v, want] : noise)
    EXPECT_EQ(
        bo_settings_from_request(
            &(const JsonValue&)block((std::string(R"({"noise_variance":)") + v + "}").c_str()))
            .noise_variance,
        want);
  auto bo = bo_settings_from_request(&(const JsonValue&)block(
      R"({"training_set_policy":{"max_points":10,"keep_best":32,"keep_recent":5,"keep_diverse":48}})"));
  // The keep counts are capped at max_points one by one: 32 and 48 drop to 10, while 5 already
  // fits.
  EXPECT_EQ(std::tuple(bo.max_points, bo.keep_best, bo.keep_recent, bo.keep_diverse),
            std::tuple(10u, 10u, 5u, 10u));
  bo = bo_settings_from_request(&(const JsonValue&)block(
      R"({"training_set_policy":{"max_points":0,"keep_best":3,"keep_recent":3,"keep_diverse":3}})"));
  // max_points is raised to at least 1 first, and the keep counts are then capped at that 1.
  EXPECT_EQ(std::tuple(bo.max_points, bo.keep_best, bo.keep_recent, bo.keep_diverse),
            std::tuple(1u, 1u, 1u, 1u));
  EXPECT_TRUE(bo_settings_from_request(&(const JsonValue&)block(R"({"acquisition":"log_ei"})"))
                  .logarithmic_acquisition);
  EXPECT_FALSE(bo_settings_from_request(&(const JsonValue&)block(R"({"acquisition":"ei"})"))
                   .logarithmic_acquisition);
  // Two spellings select the same handling. A penalty given along with it is dropped, because
  // excluded failures need no value for the surrogate.
  for (const char* h : {"exclude", "exclude_from_gp_but_keep_in_history"}) {
    const auto s = bo_settings_from_request(&(const JsonValue&)block(
        (std::string(R"({"failure_penalty":5,"failure_handling":")") + h + "\"}").c_str()));
    EXPECT_EQ(s.failure.handling, BoFailureHandling::Exclude);
    EXPECT_FALSE(s.failure.penalty);
  }
  EXPECT_EQ(cg_bo_failure_policy("model_as_constraint_later", 3.0).handling,
            BoFailureHandling::Constraint);
  // Without a named handling the given penalty is kept as it is.
  EXPECT_EQ(cg_bo_failure_policy(std::nullopt, 500.0).penalty, 500.0);
}

TEST(ParticleSwarm, FailureValuesAndFuzzyControls) {
  // Fuzzy memberships at phi = 0.5, delta = 0.5: inertia 0.4.
  const ParticleControls base;
  const auto c = pso_fuzzy_adapt_controls(2.0, 0.0, 1.0, 2.0, 1.0, 0.5, 1.0, base);
  EXPECT_NEAR(c.inertia, 0.4, 1e-12);
  // A zero in the fifth argument returns the base controls unchanged, compared exactly.
  EXPECT_EQ(pso_fuzzy_adapt_controls(2.0, 0.0, 1.0, 2.0, 0.0, 0.5, 1.0, base), base);

  // First result fails: 1e12 and it is the global best; later failures 10 * max(w, g).
  int calls = 0;
  // The results depend on the order of calls, not on the position: failure, 3.0, 1.0, failure.
  // With a swarm of 4 and a budget of 4 they make up a single generation.
  FnObjective obj([&](std::span<const double>) {
    return ++calls == 1 ? NAN : (calls == 2 ? 3.0 : (calls == 3 ? 1.0 : NAN));
  });
  PsoSettings s;
  auto out = pso_run(unit_bounds(2), obj, {}, 4, 1, 4, s);
  ASSERT_EQ(out.evaluations.size(), 4u);
  EXPECT_EQ(number(out.evaluations[0], "objective"), 1e12);
  EXPECT_EQ(text(*out.evaluations[0].find("status"), "status"), "failed_simulation");
  EXPECT_EQ(number(out.evaluations[3], "objective"), 1e13);  // worst is the 1e12 failure itself
  // Worst 3.0, best 1.0: a failure is worth 30.
  calls = 1;
  // The counter is shared with the first objective and now stands at 1, so the first evaluation is
  // call 2: the results are 3.0, 1.0 and a failure.
  FnObjective obj2(
      [&](std::span<const double>) { return ++calls == 2 ? 3.0 : (calls == 3 ? 1.0 : NAN); });
  out = pso_run(unit_bounds(2), obj2, {}, 3, 1, 3, s);
  EXPECT_EQ(number(out.evaluations[2], "objective"), 30.0);
  // Negative results: a failure must still score worse than all of them.
  calls = 1;
  FnObjective obj3(
      [&](std::span<const double>) { return ++calls == 2 ? -3.0 : (calls == 3 ? -5.0 : NAN); });
  out = pso_run(unit_bounds(2), obj3, {}, 3, 1, 3, s);
  // The magnitude of the worst value counts: 10 * |-3.0| = 30. Keeping the sign would give -30,
  // which would beat both real results and become the best value.
  EXPECT_EQ(number(out.evaluations[2], "objective"), 30.0);
  EXPECT_EQ(out.best_value, -5.0);
}

TEST(ParticleSwarm, GuessesBoundsAndStop) {
  FnObjective obj([](std::span<const double>) { return 1.0; });
  PsoSettings s;
  const std::vector<ParameterBound> b{{"a", 0, 1}, {"fixed", 2, 2}};
  const std::vector<InitialCandidate> guesses{{"bad", {0.5}}, {"good", {7.0, 2.0}}};
  auto out = pso_run(b, obj, guesses, 200, 3, 5, s);
  // Only the matching guess, clamped; no new best for six generations stops the run.
  const auto& first =
      std::get<kelm::common::JsonArray>(out.evaluations[0].find("parameters")->storage());
  EXPECT_EQ(std::get<double>(first[0].storage()), 1.0);
  // One generation of 5 sets the best value, then six more bring nothing better: 35 evaluations
  // out of a budget of 200.
  EXPECT_EQ(out.evaluations.size(), 5u + 6u * 5u);
  // The accepted guess takes the place of a particle and does not enlarge the swarm.
  EXPECT_EQ(obj.batches.front(), 5u);
  for (const auto& r : out.evaluations) {
    const auto& p = std::get<kelm::common::JsonArray>(r.find("parameters")->storage());
    // The bound [2, 2] has no width, so the particle must stay exactly on it through all
    // generations.
    EXPECT_EQ(std::get<double>(p[1].storage()), 2.0);
    EXPECT_EQ(text(r, "phase"), "pso");
  }
}

TEST(Optimizers, DeterministicAndConvergent) {
  const auto bounds = unit_bounds(3);
  for (const bool pso : {true, false}) {
    FnObjective a(kBowl), b(kBowl);
    // Hides the different argument orders: pso_run takes the seed before the swarm size and
    // settings, bo_run takes it last, after the settings and a name.
    const auto run = [&](FnObjective& o, std::uint64_t seed, std::uint64_t budget) {
      return pso ? pso_run(bounds, o, {}, budget, seed, std::nullopt, PsoSettings{})
                 : bo_run(bounds, o, {}, budget, BoSettings{}, "obj", seed);
    };
    // The swarm gets 300 evaluations and the surrogate search 40 to reach the same limit of 1e-3.
    // Each run has its own objective, so no state is shared between them.
    const auto x = run(a, 11, pso ? 300 : 40);
    const auto y = run(b, 11, pso ? 300 : 40);
    EXPECT_EQ(dump(x), dump(y));
    EXPECT_LE(x.best_value, 1e-3) << (pso ? "pso" : "bo");
    FnObjective c(kBowl), d(kBowl);
    EXPECT_NE(dump(run(c, 12, 5)), dump(run(d, 11, 5)));
  }
}

// The statistics objective in three parameters reaches the minimum that
// scipy's L-BFGS-B finds (the targets themselves).
TEST(Optimizers, StatisticsObjectiveMinimum) {
  std::ifstream file(fs::path(KELM_CG_REFERENCE_DIR) / "cg_fit_peers.txt");
  std::string line;
  while (std::getline(file, line) && !line.starts_with("lbfgsb ")) {}
  ASSERT_TRUE(line.starts_with("lbfgsb "));
  // Skips the seven characters of the tag and its space, then reads the numbers in groups of
  // three: targets, lower bounds, upper bounds and the solution found.
  std::istringstream in(line.substr(7));
  double v[13];
  for (double& x : v) in >> x;
  const std::vector<double> targets{v[0], v[1], v[2]};
  const std::vector<ParameterBound> bounds{{"a", v[3], v[6]}, {"b", v[4], v[7]}, {"c", v[5], v[8]}};
  // Checks the reference data first: the stored solution must agree with the targets to a
  // thousandth of each bound's width, or the comparison below would mean little.
  for (int d = 0; d < 3; ++d)
    EXPECT_NEAR(v[9 + d], targets[d], 1e-3 * (bounds[d].max - bounds[d].min));
  StatisticsObjective bo_obj(targets, bounds), pso_obj(targets, bounds);
  EXPECT_LE(bo_run(bounds, bo_obj, midpoint_initial_guess(bounds), 40, BoSettings{}, "stats", 1)
                .best_value,
            1e-3);
  EXPECT_LE(
      pso_run(bounds, pso_obj, midpoint_initial_guess(bounds), 300, 1, std::nullopt, PsoSettings{})
          .best_value,
      1e-3);
  EXPECT_NEAR(*bo_obj.evaluate(targets).objective, 0.0, 1e-15);
}

TEST(BayesianOptimizer, PhasesFailuresAndTraining) {
  // Two candidates, one of the wrong length: record 0 is the good one, clamped.
  FnObjective obj(kBowl);
  BoSettings s;
  // A small candidate set keeps each surrogate step cheap; the phases checked here do not depend
  // on it.
  s.n_candidates = 16;
  const std::vector<InitialCandidate> start{{"bad", {0.1}}, {"good", {2.0, 0.5, 0.5}}};
  auto out = bo_run(unit_bounds(3), obj, start, 9, s, "obj", 5);
  EXPECT_EQ(text(out.evaluations[0], "phase"), "initial_guess");
  EXPECT_EQ(text(out.evaluations[1], "phase"), "startup_lhs");
  // Three parameters have a start-up of 6. The guess fills one of those places as record 0 and the
  // Latin hypercube records 1 to 5, so record 6 is the first that the surrogate proposes.
  EXPECT_EQ(text(out.evaluations[6], "phase"), "gp_log_ei");
  EXPECT_TRUE(out.evaluations[6].find("predicted_sigma"));
  EXPECT_FALSE(out.evaluations[1].find("acquisition_value"));
  // S = 1: record 1 has one training point only, so it falls back.
  s.n_startup_trials = 1;
  out = bo_run(unit_bounds(3), obj, {}, 2, s, "obj", 5);
  EXPECT_EQ(text(out.evaluations[1], "phase"), "fallback_random");
  // Failures: 1e12 first, then |W| * 10 + 1.
  int calls = 0;
  FnObjective failing(
      [&](std::span<const double>) { return ++calls == 1 || calls == 3 ? NAN : 2.5; });
  out = bo_run(unit_bounds(2), failing, {}, 3, BoSettings{}, "obj", 5);
  EXPECT_EQ(number(out.evaluations[0], "objective"), 1e12);
  // The worst real result is 2.5, so the failure is worth 2.5 * 10 + 1 = 26. The earlier 1e12 does
  // not count as the worst here, unlike in the swarm.
  EXPECT_EQ(number(out.evaluations[2], "objective"), 26.0);
  // Excluded failures keep the run going on the surrogate.
  BoSettings ex;
  ex.failure.handling = BoFailureHandling::Exclude;
  ex.n_candidates = 8;
  calls = 0;
  // Every third call fails, 4 of the 12. These still use up budget and appear in the records.
  FnObjective sometimes(
      [&](std::span<const double> v) { return ++calls % 3 == 0 ? NAN : kBowl(v); });
  out = bo_run(unit_bounds(2), sometimes, {}, 12, ex, "obj", 5);
  EXPECT_EQ(out.evaluations.size(), 12u);
  // Long histories: the training set stays within max_points.
  BoSettings small;
  small.n_candidates = 4;
  small.max_points = 8;
  small.keep_best = 2;
  small.keep_recent = 3;
  small.keep_diverse = 6;
  FnObjective bowl(kBowl);
  out = bo_run(unit_bounds(2), bowl, {}, 30, small, "obj", 2);
  // The keep counts add up to 11 with a limit of 8, so the training set has to be cut. The cut
  // must not touch the history, which still holds all 30 records.
  EXPECT_EQ(out.evaluations.size(), 30u);
  EXPECT_LT(out.best_value, 0.05);
}

TEST(FitCheckpoints, SaveResumeAndMismatch) {
  TempDir tmp;
  const auto bounds = unit_bounds(3);
  BoSettings s;
  s.n_candidates = 32;
  // The folder deep does not exist yet, so saving has to create it.
  s.checkpoint_path = (tmp.path / "deep" / "bo.json").string();
  FnObjective full(kBowl);
  const auto whole = bo_run(bounds, full, {}, 12, s, "obj", 9);
  const std::string final_file = slurp(*s.checkpoint_path);
  // Interrupted after the start-up phase, then resumed: the same run, record for record.
  FnObjective first(kBowl), second(kBowl);
  // Clears the file of the full run, so that the file compared below can only come from the
  // interrupted and resumed runs.
  fs::remove_all(tmp.path / "deep");
  // The start-up takes 6 evaluations for three parameters, so a budget of 7 stops one step beyond
  // it.
  bo_run(bounds, first, {}, 7, s, "obj", 9);
  s.resume_from_checkpoint = true;
  const auto resumed = bo_run(bounds, second, {}, 12, s, "obj", 9);
  EXPECT_EQ(dump(resumed), dump(whole));
  // The stored state must match byte for byte as well, not only the records that the caller sees.
  EXPECT_EQ(slurp(*s.checkpoint_path), final_file);

  // What resumes and what starts afresh.
  const std::string path = *s.checkpoint_path;
  // Tells whether the checkpoint on disk is accepted for these settings, bounds, seed and
  // objective name. The checks below change one of them at a time from an accepted set, so each
  // refusal has a single cause.
  const auto resumes = [&](const BoSettings& settings, std::span<const ParameterBound> b,
                           std::uint64_t seed, const char* objective) {
    return bo_load_checkpoint(path, settings.logarithmic_acquisition, seed, b, objective,
                              settings.evaluator_signature)
        .has_value();
  };
  EXPECT_TRUE(resumes(s, bounds, 9, "obj"));
  auto plain = s;
  plain.logarithmic_acquisition = false;
  EXPECT_FALSE(resumes(plain, bounds, 9, "obj"));
  EXPECT_FALSE(resumes(s, bounds, 10, "obj"));
  EXPECT_FALSE(resumes(s, bounds, 9, "other"));
  auto signed_run = s;
  signed_run.evaluator_signature = "v1";
  EXPECT_FALSE(resumes(signed_run, bounds, 9, "obj"));
  auto renamed = bounds;
  renamed[0].name = "q";
  EXPECT_FALSE(resumes(s, renamed, 9, "obj"));
  auto moved = bounds;
  moved[2].max = 2.0;
  EXPECT_FALSE(resumes(s, moved, 9, "obj"));
  // Seed and bounds agree here; the file is still refused because it holds the state of the other
  // optimiser.
  EXPECT_FALSE(pso_load_checkpoint(path, 9, bounds));
  // Vectors of another length are a mismatch, never indexed.
  std::string text = slurp(path);
  const auto at = text.find("\"best_parameters\": [");
  // 20 is the length of the search text, so the value lands right after the bracket and the vector
  // has four entries for three parameters.
  text.insert(at + 20, "0.5, ");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the loader opens it.
  std::ofstream(path) << text;
  EXPECT_FALSE(resumes(s, bounds, 9, "obj"));

  // PSO: resume continues the same sequence.
  PsoSettings ps;
  ps.checkpoint_path = (tmp.path / "pso.json").string();
  ps.checkpoint_interval_evaluations = 1;
  FnObjective p1(kBowl), p2(kBowl);
  const auto pso_whole = pso_run(bounds, p1, {}, 60, 4, 6, ps);
  const std::string pso_file = slurp(*ps.checkpoint_path);
  EXPECT_NE(pso_file.find("\"schema_version\": \"kelm-cg.pso-checkpoint.v1\""), std::string::npos);
  // The same seed writes the same checkpoint, byte for byte.
  auto ps2 = ps;
  ps2.checkpoint_path = (tmp.path / "pso2.json").string();
  FnObjective p3(kBowl);
  EXPECT_EQ(dump(pso_run(bounds, p3, {}, 60, 4, 6, ps2)), dump(pso_whole));
  // The two runs differ only in their path, so equal files also show that the path is not part of
  // the stored state.
  EXPECT_EQ(slurp(*ps2.checkpoint_path), pso_file);
  EXPECT_TRUE(pso_load_checkpoint(*ps.checkpoint_path, 4, bounds));
  EXPECT_FALSE(pso_load_checkpoint(*ps.checkpoint_path, 5, bounds));
  // A state with an infinite value is not written: the previous file stays.
  Particle rebooted{{0.5, 0.5, 0.5}, {0, 0, 0}, {0.5, 0.5, 0.5}, kInf, kInf, 0, {}};
  // JSON has no way to write infinity, so a saved state could not be read back as it was. The
  // comparison below shows that the last good file is not overwritten.
  pso_save_checkpoint(ps.checkpoint_path, 4, bounds, std::vector<Particle>{rebooted},
                      std::vector<double>{0.5, 0.5, 0.5}, 1.0, 2.0, {}, 0, chacha_rng_from_seed(4));
  EXPECT_EQ(slurp(*ps.checkpoint_path), pso_file);
  // Without a path nothing is written.
  pso_save_checkpoint(std::nullopt, 4, bounds, {}, {}, 1.0, 2.0, {}, 0, chacha_rng_from_seed(4));
  (void)pso_whole;
}

TEST(FittingModes, ReportsAndMessages) {
  FittingSettings s;
  s.method = "pso";
  s.objective = "bonded_parameter_parity";
  s.max_evaluations = 0;
  BondedReferenceStats stats;
  stats.bonds = {{0, 1, 4.7, 0.1, 10}};
  auto r = fit_bonded_statistics(stats, s);
  EXPECT_EQ(r.status, "not_improved");
  EXPECT_EQ(r.evaluations.size(), 1u);  // a budget of 0 runs once
  // One bond contributes two parameters, its length and its force constant.
  EXPECT_EQ(r.best_parameters.size(), 2u);
  EXPECT_EQ(r.message,
            "Searched bonded parameters against mapped reference bond, angle, and dihedral "
            "statistics without improving on the start point: the only evaluation is the start "
            "point.");
  s.max_evaluations = 40;
  r = fit_bonded_statistics(stats, s);
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(
      r.message,
      "Optimized bonded parameters against mapped reference bond, angle, and dihedral statistics.");
  s.max_evaluations = 0;
  auto skipped = fit_bonded_statistics({}, s);
  EXPECT_EQ(skipped.status, "skipped");
  // A skipped fit still names the method that was asked for.
  EXPECT_EQ(skipped.method, "pso");
  EXPECT_EQ(skipped.message, "No bonded reference statistics were available for parameter tuning.");
  EXPECT_EQ(fit_reference_distributions({}, s).message,
            "No reference target distributions were available for parameter tuning.");

  s.initial_parameters = {{"b", 1.0}, {"a", 1.0}};
  r = fit_bonded_statistics(stats, s);
  EXPECT_EQ(r.status, "error");
  // The unknown names are listed in sorted order, although they were given as b, a.
  EXPECT_EQ(r.message, "optimization.initial_parameters contains unknown parameter name(s): a, b");
  EXPECT_EQ(r.bounds.size(), 2u);
  // An error report keeps the bounds but has no result, so its objective is +inf. The JSON text
  // shows that as null, since JSON has no infinity.
  EXPECT_EQ(r.objective_value, kInf);
  EXPECT_NE(optimization_report_to_json_pretty(r).find("\"objective_value\": null"),
            std::string::npos);
  s.initial_parameters = {{"bond_0_1_force", NAN}, {"bond_0_1_length_angstrom", 9.0}};
  // The length 9.0 lies outside its bounds, but only the value that is not finite is an error.
  EXPECT_EQ(fit_bonded_statistics(stats, s).message,
            "optimization.initial_parameters.bond_0_1_force must be finite");
  s.initial_parameters = {{"bond_0_1_length_angstrom", 99.0}};
  // Two layers to check before use: the outer one tells whether the names and values were
  // accepted, the inner one whether there is a guess at all.
  const auto guess = initial_guess_parameters(s.initial_parameters, bonded_parameter_bounds(stats));
  ASSERT_TRUE(guess && *guess);
  ASSERT_EQ((*guess)->values.size(), 2u);
  EXPECT_NEAR((*guess)->values[0], 5.1, 1e-12);  // clamped to max
  EXPECT_EQ((*guess)->values[1], 2500.5);        // midpoint

  // Statistics that are not numbers give bounds no optimiser can search.
  s.initial_parameters.clear();
  BondedReferenceStats broken;
  broken.bonds = {{0, 1, NAN, 0.1, 10}};
  r = fit_bonded_statistics(broken, s);
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.message,
            "parameter bound bond_0_1_length_angstrom is not a finite interval: [nan, nan]");

  // A checkpoint path outside the output folder is refused before the fit.
  s.pso = *kelm::common::json_parse(R"({"checkpoint_path":"../x.json"})");
  r = fit_bonded_statistics(stats, s);
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.message,
            "optimization.pso.checkpoint_path must stay inside output.out_dir: '../x.json'");
  EXPECT_TRUE(r.evaluations.empty());

  // A fit that does not better its start point says so; `converged` is the
  // optimiser's own stop, never a threshold on the objective.
  s.pso.reset();
  s.method = "bayesian_optimization";
  s.max_evaluations = 2;
  // Gives the same value everywhere, so no search can better its start point.
  struct Constant final : CgNamedEvaluator {
    double v;
    explicit Constant(double value) : v(value) {}
    ObjectiveEvaluation evaluate(const NamedCandidate&) override {
      return completed_objective_evaluation(v);
    }
  };
  struct Bowl final : CgNamedEvaluator {  // 100 + (x - 0.3)^2 / 2
    ObjectiveEvaluation evaluate(const NamedCandidate& c) override {
      const double d = c.parameters[0] - 0.3;
      return completed_objective_evaluation(100.0 + 0.5 * d * d);
    }
  };
  const std::vector<ParameterBound> b{{"x", 0, 1}};
  // 0.0 and 1e-8 would pass a small cutoff on the objective, which makes them the values that
  // would expose one. 2.0 is the ordinary case and must be reported the same way.
  for (double v : {0.0, 1e-8, 2.0}) {
    Constant ev(v);
    r = fit_external_evaluator(b, ev, s, {});
    EXPECT_EQ(r.status, "not_improved") << v;
    EXPECT_FALSE(r.converged) << v;
    EXPECT_EQ(r.message,
              "Searched parameters with a consumer-provided named evaluator without improving on "
              "the start point: the best of 2 evaluations is the first, so the parameters are "
              "where the fit began.");
  }
  s.max_evaluations = 1;
  Constant once(1.0);
  EXPECT_EQ(fit_external_evaluator(b, once, s, {}).message,
            "Searched parameters with a consumer-provided named evaluator without improving on "
            "the start point: the only evaluation is the start point.");
  // Better than the start, by less than 1 % of its objective.
  s.max_evaluations = 12;
  s.initial_parameters = {{"x", 0.5}};
  Bowl bowl;
  r = fit_external_evaluator(b, bowl, s, {});
  // The start x = 0.5 scores 100 + 0.5 * 0.2^2 = 100.02 and the minimum is 100, so the largest
  // possible gain is about 0.02 %. The search does find a lower value, yet the status stays
  // not_improved.
  EXPECT_EQ(r.status, "not_improved");
  EXPECT_LT(r.objective_value, 100.02);
  EXPECT_NE(r.message.find("betters the first (100.02) by less than 1 %"), std::string::npos)
      << r.message;
  // The swarm stops after generations without a new global best: converged.
  s.initial_parameters.clear();
  s.method = "pso";
  s.max_evaluations = 1000;
  Constant flat(3.0);
  r = fit_external_evaluator(b, flat, s, {});
  // Converged and improved are separate answers: the flat objective stops the swarm long before
  // its budget of 1000, and the status still says that nothing was gained.
  EXPECT_TRUE(r.converged);
  EXPECT_LT(r.evaluations.size(), 1000u);
  EXPECT_EQ(r.status, "not_improved");
  s.method = "bayesian_optimization";
  s.max_evaluations = 2;
  Constant ev(1.0);
  EXPECT_EQ(fit_external_evaluator({}, ev, s, {}).message,
            "No parameter bounds were provided for optimization.");
}

TEST(FittingModes, DistributionFitRecoversLength) {
  // Targets built from samples of a bond at 0.47 nm with force constant 1250.
  GroupedSamples g;
  const double sd = std::sqrt(1.0 / 1250.0);
  std::vector<double> samples;
  // Spreads 400 points evenly around 0.47. An even spread of width w has a deviation of w /
  // sqrt(12), so the factor sqrt(12) makes it sd, about 0.028. The samples hold ten times the
  // length in nm.
  for (int i = 0; i < 400; ++i)
    samples.push_back(10.0 * (0.47 + sd * ((i + 0.5) / 400.0 - 0.5) * 3.4641016151377544));
  g.bonds.push_back({{{0, 1}}, samples, std::nullopt, {0, 1}});
  const auto set = build_reference_target_set(g, {}, {});
  FittingSettings s;
  s.method = "bayesian_optimization";
  s.objective = "distribution";
  s.max_evaluations = 40;
  s.seed = 3;
  const auto r = fit_reference_distributions(set, s);
  ASSERT_EQ(r.status, "ok");
  EXPECT_EQ(r.best_parameters[0].first, "bond_0_1_length_nm");
  // The fitted length comes back in nm, not in the scale of the samples. The tolerance of 0.01 is
  // about a third of the spread.
  EXPECT_NEAR(r.best_parameters[0].second, 0.47, 0.01);
  EXPECT_EQ(r.message,
            "Optimized bonded parameters against grouped reference target distributions with EMD "
            "scoring.");
}
}  // namespace fit_optimizers_test
