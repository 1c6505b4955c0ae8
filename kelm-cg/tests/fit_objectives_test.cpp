// Objectives of the bonded fits: statistics distance, distribution EMD,
// target-set comparison, structural metrics and named candidates.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kelm/cg/fit/bounds.hpp"
#include "kelm/cg/fit/objectives.hpp"

namespace fit_objectives_test {

using namespace kelm::cg;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a target by hand on an even grid that starts at 0. n probabilities need n + 1 edges: {0,
// 1, 0, 0} with width 0.5 gets 0, 0.5, 1, 1.5 and 2. An empty member list leaves the beads empty
// too.
ReferenceDistributionTarget grid_target(ReferenceTargetKind kind, std::vector<double> probabilities,
                                        double width, bool periodic = false,
                                        std::vector<std::vector<std::uint64_t>> members = {
                                            {0, 1}}) {
  ReferenceDistributionTarget t;
  t.kind = kind;
  t.members = std::move(members);
  t.beads = t.members.empty() ? std::vector<std::uint64_t>{} : t.members[0];
  t.periodic = periodic;
  // Runs before the probabilities are moved into the target: afterwards their size would no longer
  // give the number of bins.
  for (std::size_t i = 0; i <= probabilities.size(); ++i)
    t.bin_edges.push_back(static_cast<double>(i) * width);
  t.probabilities = std::move(probabilities);
  return t;
}

// Notes what it is handed and answers each entry point differently: a single call gives 2.0 with a
// failed status, a batch gives 3.0 completed. The result therefore shows which route a wrapper
// took.
struct RecordingEvaluator final : CgNamedEvaluator {
  std::vector<std::size_t> batch_sizes;
  std::vector<NamedCandidate> seen;
  ObjectiveEvaluation evaluate(const NamedCandidate& c) override {
    seen.push_back(c);
    batch_sizes.push_back(1);
    return {2.0, {EvaluationOutcome::FailedSimulation, "why"}, {{"m", 1.0}}};
  }
  std::vector<ObjectiveEvaluation> evaluate_batch(std::span<const NamedCandidate> cs) override {
    // One entry per call, not per candidate, so a batch split into single calls would show up as a
    // row of ones.
    batch_sizes.push_back(cs.size());
    seen.insert(seen.end(), cs.begin(), cs.end());
    return std::vector<ObjectiveEvaluation>(cs.size(), completed_objective_evaluation(3.0));
  }
};

}  // namespace

TEST(StatisticsObjective, NormalisedDistance) {
  StatisticsObjective obj({1.0, 2.0, 3.0}, {{"a", 0, 2}, {"b", 0, 4}, {"c", 1, 1}});
  // Three terms over a candidate of five values; the degenerate bound divides by 1e-9.
  const auto e = obj.evaluate(std::vector<double>{2.0, 4.0, 3.0, 9.0, 9.0});
  // a is off by 1 of 2 and b by 2 of 4, so both add 0.5^2 = 0.25, and c adds nothing. The divisor
  // is the candidate's length 5, not the 3 targets.
  EXPECT_DOUBLE_EQ(*e.objective, (0.25 + 0.25) / 5.0);
  EXPECT_EQ(e.metrics, (std::map<std::string, double>{{"objective", 0.1}}));
  // Being off by 1e-9 counts as one whole unit here, so the sum is 1 over 3 values. The tolerance
  // is wide because 3.0 + 1e-9 is itself rounded.
  EXPECT_NEAR(*obj.evaluate(std::vector<double>{1.0, 2.0, 3.0 + 1e-9}).objective, 1.0 / 3.0, 1e-6);
  // An empty candidate has no terms and length 0; the result must be 0 and not the NaN of 0 / 0.
  EXPECT_EQ(*obj.evaluate(std::vector<double>{}).objective, 0.0);
  EXPECT_TRUE(obj.evaluate_batch({}).empty());
}

TEST(DistributionObjective, EmdAndComparison) {
  const double w = 0.5;
  auto p = grid_target(ReferenceTargetKind::Bond, {0, 1, 0, 0}, w);
  auto q = grid_target(ReferenceTargetKind::Bond, {0, 0, 1, 0}, w);
  EXPECT_EQ(target_emd(p, p), 0.0);
  // The whole mass moves by one bin, so the distance is one bin width, in the unit of the edges.
  EXPECT_DOUBLE_EQ(target_emd(p, q), w);
  auto pp = grid_target(ReferenceTargetKind::Dihedral, {0.1, 0.5, 0.3, 0.1}, 90.0, true);
  auto rotated = pp;
  // pp shifted by one bin, with the last value wrapping to the front. For this periodic pair the
  // expected distance is 0, though three of the four bins differ.
  rotated.probabilities = {0.1, 0.1, 0.5, 0.3};
  EXPECT_NEAR(target_emd(pp, rotated), 0.0, 1e-15);
  auto none = p;
  none.probabilities.clear();
  EXPECT_EQ(target_emd(none, p), kInf);

  // L2 aggregation: constraint 0.001 and bond 0.002 with factor 500.
  ReferenceTargetSet ref, cand;
  auto c = grid_target(ReferenceTargetKind::Constraint, {1, 0}, 0.001);
  auto c2 = grid_target(ReferenceTargetKind::Constraint, {0, 1}, 0.001);
  auto b = grid_target(ReferenceTargetKind::Bond, {1, 0}, 0.002, false, {{1, 2}});
  auto b2 = grid_target(ReferenceTargetKind::Bond, {0, 1}, 0.002, false, {{1, 2}});
  ref.constraints = {c};
  ref.bonds = {b};
  cand.constraints = {c2};
  cand.bonds = {b2};
  auto cmp = compare_target_sets(ref, cand);
  // Each term moves its mass by one bin: 0.001 * 500 = 0.5 for the constraint and 0.002 * 500 =
  // 1.0 for the bond, joined as a root of squares, about 1.118. raw_total is the plain sum without
  // the factor.
  EXPECT_NEAR(cmp.constraints_bonds, std::sqrt(0.5 * 0.5 + 1.0 * 1.0), 1e-12);
  EXPECT_NEAR(cmp.raw_total, 0.003, 1e-15);
  const auto e = bonded_emd_objective_terms(cmp);
  EXPECT_EQ(e.metrics.size(), 11u);
  EXPECT_EQ(e.metrics.at("bonds_to_angles_factor"), 500.0);
  // A reference term without a candidate of its kind and members is +inf.
  cand.bonds[0].members = {{2, 1}};
  // {2, 1} does not match {1, 2}: the order of beads in a member counts, so the reference bond is
  // left without a partner.
  EXPECT_EQ(compare_target_sets(ref, cand).total, kInf);
}

TEST(DistributionObjective, CandidateDistributions) {
  GroupedSamples g;
  std::vector<double> samples;
  for (int i = 0; i < 200; ++i) samples.push_back(4.7 + 0.2 * ((i % 21) - 10) / 10.0);
  g.bonds.push_back({{{0, 1}}, samples, std::nullopt, {0, 1}});
  g.angles.push_back({{{0, 1, 2}}, {120.0, 121.0, 119.0}, std::nullopt, {0, 1, 2}});
  const auto set = build_reference_target_set(g, {}, {});
  // No values: means and spreads of the targets (at least one bin).
  const auto empty = candidate_distributions(set, {});
  EXPECT_NEAR(empty.bonds[0].mean, set.bonds[0].mean, 1e-12);
  // A vector ending after the bond value: no force constant there, angle at its mean.
  const auto part = candidate_distributions(set, std::vector<double>{0.5});
  EXPECT_NEAR(part.bonds[0].mean, 0.5, 1e-12);
  EXPECT_NEAR(part.angles[0].mean, 120.0, 1e-9);
  // The candidate sits on the reference grid.
  EXPECT_EQ(part.bonds[0].bin_edges, set.bonds[0].bin_edges);
  DistributionObjective obj(set);
  // Values are read bond first, then angle, each as its mean followed by its force constant. Only
  // the bond length differs between the two vectors.
  const double near = *obj.evaluate(std::vector<double>{0.47, 1250, 120, 100}).objective;
  const double far = *obj.evaluate(std::vector<double>{0.60, 1250, 120, 100}).objective;
  EXPECT_LT(near, far);
  std::span<const double> cursor;
  const std::vector<double> two{0.4, 0.5};
  cursor = two;
  auto bonds = set.bonds;
  bonds.push_back(bonds[0]);
  bonds.push_back(bonds[0]);
  // The cursor is taken by reference and advanced past the values used. The first bond takes both,
  // and the others find none left and fall back to their own mean.
  const auto model = model_bond_targets(bonds, cursor);
  EXPECT_TRUE(cursor.empty());
  EXPECT_NEAR(model[2].mean, set.bonds[0].mean, 1e-9);

  // The objective equals the comparison of whole candidate sets, metric for
  // metric, also with repeated members and short vectors.
  GroupedSamples h = g;
  h.constraints.push_back({{{3, 4}}, {3.0, 3.2}, std::nullopt, {3, 4}});
  h.bonds.push_back(h.bonds[0]);
  h.dihedrals.push_back({{{0, 1, 2, 3}}, {-170.0, 175.0, 160.0}, std::nullopt, {0, 1, 2, 3}});
  const auto rich = build_reference_target_set(h, {}, {});
  DistributionObjective fast(rich);
  // The vectors stop at different places: before any value, after the constraint, after the first
  // bond, and after nine values that reach the dihedral. The last one adds a negative force
  // constant and a NaN.
  const std::vector<std::vector<double>> vectors{
      {},
      {0.31},
      {0.31, 0.5, 900.0},
      {0.3, 0.45, 2000.0, 0.5, 10.0, 118.0, 40.0, 170.0, 3.0},
      {0.3, 0.45, -1.0, 0.5, NAN}};
  for (const auto& v : vectors) {
    const auto slow = distribution_objective_evaluate(rich, v);
    const auto quick = fast.evaluate(v);
    // Compared exactly, not within a tolerance. As NaN never equals itself, this also demands that
    // the vector ending in NaN gives no NaN objective.
    EXPECT_EQ(quick.objective, slow.objective) << v.size();
    EXPECT_EQ(quick.metrics, slow.metrics) << v.size();
  }

  // The objective sees a width finer than its bins: a bond 0.002 nm wide
  // on 0.01 nm bins scores best with the force constant of that width.
  GroupedSamples sharp;
  std::vector<double> near_samples;
  // A sine has a root mean square of 1 / sqrt(2), so the factor sqrt(2) makes the spread of the
  // samples about 0.002.
  for (int i = 0; i < 400; ++i) near_samples.push_back(0.205 + 0.002 * std::sin(0.7 * i) * 1.41421356);
  sharp.bonds.push_back({{{0, 1}}, near_samples, std::nullopt, {0, 1}});
  const auto sharp_set = build_reference_target_set(sharp, {}, {});
  const double sd = sharp_set.bonds[0].std;
  // A harmonic bond has variance kT / k, so this is the force constant whose width equals the
  // spread of the samples.
  const double k_ref = kCgFitKt / (sd * sd);
  DistributionObjective sharp_obj(sharp_set);
  auto at = [&](double k) { return sharp_obj.evaluate(std::vector<double>{0.205, k}); };
  EXPECT_NEAR(at(k_ref).metrics.at("bonds_width"), 0.0, 1e-9);
  EXPECT_LT(*at(k_ref).objective, *at(k_ref * 4.0).objective);
  EXPECT_LT(*at(k_ref).objective, *at(k_ref / 4.0).objective);
  // Four times the force constant halves the width, which leaves a gap of sd / 2; times the factor
  // 500 that is about 0.5.
  EXPECT_NEAR(at(k_ref * 4.0).metrics.at("bonds_width"), 500.0 * sd / 2.0, 1e-6);
  EXPECT_EQ(at(k_ref).objective, distribution_objective_evaluate(sharp_set, std::vector<double>{0.205, k_ref}).objective);

  // Crafted edges asking for a huge grid score +inf instead of allocating.
  auto crafted = set;
  crafted.bonds[0].bin_edges = {0.0, 1e-12, 3.0};
  crafted.bonds[0].probabilities = {0.5, 0.5};
  EXPECT_EQ(*DistributionObjective(crafted).evaluate(std::vector<double>{0.47, 1250}).objective,
            kInf);
}

TEST(StructuralMetrics, ScoringAndCombinedObjective) {
  EXPECT_EQ(normalize_metric_key("Sasa.Approx.Mean.NM2"), "sasa_approx_mean_nm2");
  // The space and the bracket each become an underscore of their own; neighbouring ones are not
  // merged.
  EXPECT_EQ(normalize_metric_key("SASA approx (nm^2)"), "sasa_approx__nm_2_");
  EXPECT_EQ(normalize_metric_key("\xc3\xa9x"), "_x");
  // Normalises to rg_mean__nm_, whose extra underscores keep it from matching rg_mean_nm.
  EXPECT_FALSE(find_metric_mean({{"Rg-Mean (nm)", 1.0}}, StructuralMetric::Rg));
  EXPECT_EQ(find_metric_mean({{"RG_MEAN_NM", 1.5}}, StructuralMetric::Rg), 1.5);
  EXPECT_EQ(find_metric_mean({{"a_rg_mean_nm", 2.0}, {"xrg_mean_nm", 3.0}}, StructuralMetric::Rg),
            2.0);
  EXPECT_EQ(find_metric_mean({{"sasa_approx_mean_nm2", 9.0}}, StructuralMetric::Sasa), 9.0);

  TargetSetComparison cmp;
  cmp.total = 2.0;
  MetricScoringSettings s;
  // sasa: reference 10 without std -> scale 0.5; candidate 11 contributes 4.
  auto e = combined_objective(cmp, {{"sasa_mean_nm2", 10.0}}, {{"sasa_mean_nm2", 11.0}}, s);
  EXPECT_DOUBLE_EQ(*e.objective, 6.0);
  EXPECT_DOUBLE_EQ(e.metrics.at("sasa_scale_nm2"), 0.5);
  EXPECT_DOUBLE_EQ(e.metrics.at("bonded_emd_objective"), 2.0);
  EXPECT_DOUBLE_EQ(e.metrics.at("structural_metric_objective"), 4.0);
  EXPECT_FALSE(e.metrics.contains("rg_reference_mean_nm"));
  // Equal metrics: objective stays the EMD total, detail keys present.
  e = combined_objective(cmp, {{"rg_mean_nm", 1.0}, {"rg_std_nm", 0.1}}, {{"rg_mean_nm", 1.0}}, s);
  EXPECT_EQ(*e.objective, 2.0);
  EXPECT_EQ(e.metrics.at("rg_scale_nm"), 0.1);
  EXPECT_FALSE(e.metrics.contains("structural_metric_objective"));
  s.require_rg = true;
  s.rg_weight = 2.0;
  e = combined_objective(cmp, {}, {}, s);
  // The penalty grows with the weight: 2.0 * 1e6.
  EXPECT_EQ(e.metrics.at("rg_missing_reference_penalty"), 2e6);
  s.rg_weight = 0.0;
  e = combined_objective(cmp, {{"rg_mean_nm", 1.0}}, {}, s);
  // A weight of 0 switches the penalty off even while require_rg is still set.
  EXPECT_FALSE(e.metrics.contains("rg_missing_penalty"));
  EXPECT_EQ(*e.objective, 2.0);
}

TEST(NamedEvaluatorObjective, PassesCandidatesThrough) {
  RecordingEvaluator ev;
  NamedEvaluatorObjective obj({{"a", 0, 2}, {"b", 1, 1}}, ev);
  const auto single = obj.evaluate(std::vector<double>{1.0, 2.0, 7.0});
  EXPECT_EQ(single.status.outcome, EvaluationOutcome::FailedSimulation);
  EXPECT_EQ(single.metrics.at("m"), 1.0);
  ASSERT_EQ(ev.seen.size(), 1u);
  EXPECT_EQ(ev.seen[0].parameters.size(), 3u);
  // a is halfway through [0, 2]. b lies above its zero-width bound and must come out as 1.0, not
  // as a division by zero. The third value has no bound, so it stays in the raw parameters only.
  EXPECT_EQ(ev.seen[0].normalized_parameters, (std::vector<double>{0.5, 1.0}));
  EXPECT_EQ(ev.seen[0].named_parameters.size(), 2u);
  EXPECT_EQ(ev.seen[0].named_parameters[1].name, "b");
  const auto batch = obj.evaluate_batch(std::vector<std::vector<double>>{{0, 1}, {1, 1}, {2, 1}});
  EXPECT_EQ(batch.size(), 3u);
  EXPECT_EQ(ev.batch_sizes, (std::vector<std::size_t>{1, 3}));
}
}  // namespace fit_objectives_test
