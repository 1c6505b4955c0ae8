// Reference targets, parameter bounds and names, direct assignment and the
// list builders of the bonded fits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kelm/cg/fit/bounds.hpp"
#include "kelm/cg/fit/lists.hpp"
#include "kelm/cg/fit/modes.hpp"
#include "kelm/cg/fit/targets.hpp"

namespace fit_targets_test {

using namespace kelm::cg;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Beads, members and units are the same for every kind, as these tests vary just the samples and
// the binning.
ReferenceDistributionTarget target(ReferenceTargetKind kind, std::vector<double> samples,
                                   bool periodic = false, double lo = 0.0, double hi = 3.0,
                                   double width = 0.01) {
  return build_distribution_target(kind, std::nullopt, {0, 1}, {{0, 1}}, samples, "nm", periodic,
                                   lo, hi, width);
}

}  // namespace

TEST(DistributionTarget, HistogramEdgesAndStatistics) {
  // Unusable widths fall back to 1; hi <= lo still gives one bin.
  for (double w : {0.0, -1.0, kNaN, kInf}) {
    const auto t = target(ReferenceTargetKind::Bond, {0.5}, false, 0.0, 3.0, w);
    EXPECT_EQ(t.bin_edges, (std::vector<double>{0, 1, 2, 3})) << w;
  }
  // The bin starts at lo and is one width long, so the upper limit of 1.0 is ignored.
  EXPECT_EQ(target(ReferenceTargetKind::Bond, {}, false, 2.0, 1.0, 0.5).bin_edges,
            (std::vector<double>{2.0, 2.5}));

  // The last edge counts into the last bin; above it only mean, std and domain see the sample.
  const auto t = target(ReferenceTargetKind::Bond, {1.0, 3.0, 3.5}, false, 0.0, 3.0, 1.0);
  // The sample 1.0 opens the second bin and 3.0 falls into the last. Since 3.5 is not binned, the
  // division is by 2 and not by 3, and the probabilities still add up to 1.
  EXPECT_EQ(t.probabilities, (std::vector<double>{0.0, 0.5, 0.5}));
  // All three samples count here: (1.0 + 3.0 + 3.5) / 3 = 2.5.
  EXPECT_DOUBLE_EQ(t.mean, 2.5);
  EXPECT_EQ(t.domain, (std::array<double, 2>{1.0, 3.5}));
  EXPECT_EQ(t.samples, 3u);

  // One NaN sample stays out of everything but the count.
  const auto n = target(ReferenceTargetKind::Bond, {1.0, kNaN, 2.0}, false, 0.0, 3.0, 1.0);
  EXPECT_DOUBLE_EQ(n.mean, 1.5);
  EXPECT_DOUBLE_EQ(n.std, 0.5);
  EXPECT_EQ(n.samples, 3u);
  // The set can still be written because the NaN reached neither the mean nor the deviation.
  EXPECT_TRUE(
      reference_target_set_to_json_pretty(ReferenceTargetSet{1, {}, {}, {n}, {}, {}}).has_value());

  const auto empty = target(ReferenceTargetKind::Bond, {}, false, 0.0, 3.0, 1.0);
  EXPECT_EQ(empty.probabilities, (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(empty.mean, 0.0);
  // Without samples there is no observed range, so the domain falls back to the histogram's
  // limits.
  EXPECT_EQ(empty.domain, (std::array<double, 2>{0.0, 3.0}));

  // Circular statistics.
  const auto d = target(ReferenceTargetKind::Dihedral, {-179.0, 179.0}, true, -180.0, 180.0, 1.0);
  // The mean may come out as 180 or as -180, which are the same angle. A plain average of the two
  // samples would be 0, on the opposite side.
  EXPECT_NEAR(std::fabs(d.mean), 180.0, 1e-9);
  EXPECT_GT(d.std, 1.0);
  EXPECT_LT(d.std, 1.001);
  // Circular spreads: a pair around 180, a pair around 0, and opposite
  // samples whose resultant vanishes (R floored at 1e-12).
  const std::tuple<double, double, double> spreads[] = {
      {-179.0, 179.0, 1.0000254}, {-10.0, 10.0, 10.0256}, {0.0, 180.0, 425.928}};
  // The spread is sqrt(-2 ln R), in degrees, with R the length of the mean direction vector. For
  // samples at -10 and 10, R = cos 10° = 0.98481, which gives 10.0256. For 0 and 180, the floor of
  // 1e-12 gives 425.928 where the logarithm of zero would be infinite.
  for (const auto& [a, b, sd] : spreads)
    EXPECT_NEAR(target(ReferenceTargetKind::Dihedral, {a, b}, true, -180.0, 180.0, 1.0).std, sd,
                1e-4)
        << a;
  const auto same =
      target(ReferenceTargetKind::Dihedral, {50.0, 50.0, 50.0}, true, -180.0, 180.0, 1.0);
  EXPECT_NEAR(same.mean, 50.0, 1e-9);
  // For identical samples R is 1 up to rounding. A NaN from a value just above 1 would fail this
  // comparison too.
  EXPECT_LT(same.std, 1e-6);
}

TEST(DistributionTarget, SetFromGroupedSamples) {
  GroupedSamples g;
  g.constraints.push_back({{{0, 1}}, {4.0, 4.0}, std::string("C"), {0, 1}});
  g.bonds.push_back({{{1, 2}}, {4.7, 4.9}, std::nullopt, {1, 2}});
  g.bonds.push_back({{{2, 3}}, {3.0, 5.0}, std::string("b2"), {2, 3}});
  g.angles.push_back({{{0, 1, 2}}, {104.5}, std::nullopt, {0, 1, 2}});
  g.dihedrals.push_back({{{0, 1, 2, 3}}, {10.0}, std::nullopt, {0, 1, 2, 3}});
  const ReferenceBinConfig config;
  const auto set = build_reference_target_set(g, config, {});
  EXPECT_EQ(set.bonds[0].probabilities.size(), 300u);
  EXPECT_EQ(set.angles[0].probabilities.size(), 180u);
  EXPECT_EQ(set.dihedrals[0].probabilities.size(), 360u);
  // The samples 4.7 and 4.9 are in ångström and the target is in nanometres; angles are kept in
  // degrees.
  EXPECT_DOUBLE_EQ(set.bonds[0].mean, 0.48);
  EXPECT_DOUBLE_EQ(set.angles[0].mean, 104.5);
  EXPECT_TRUE(set.dihedrals[0].periodic);

  // Transforms act on the nm samples of constraints and bonds only.
  ReferenceTransform scale;
  scale.bond_scaling = 1.1;
  // The minimum is set far above the result to show that it has no effect here: 0.47 nm comes out
  // as 0.517 nm and is not raised to 5.
  scale.min_bond_length_nm = 5.0;
  // The conversion to nanometres comes first, since the lengths in a transform are given in that
  // unit.
  const auto scaled = apply_distance_scale(reference_distances_to_nm(g), scale);
  EXPECT_DOUBLE_EQ(scaled.bonds[0].samples[0], 0.47 * 1.1);
  EXPECT_DOUBLE_EQ(scaled.constraints[0].samples[0], 0.4 * 1.1);
  EXPECT_EQ(scaled.angles[0].samples[0], 104.5);
  ReferenceTransform specific;
  // The key "B2" finds the bond labelled "b2", so the lookup ignores case. That bond's mean goes
  // from 0.4 nm to the requested 0.5 nm, while the unlabelled bond and the constraint stay as they
  // were.
  specific.specific_bond_lengths_nm["B2"] = 0.5;
  const auto s2 = apply_distance_scale(reference_distances_to_nm(g), specific);
  EXPECT_EQ(s2.bonds[0], reference_distances_to_nm(g).bonds[0]);
  EXPECT_DOUBLE_EQ((s2.bonds[1].samples[0] + s2.bonds[1].samples[1]) / 2, 0.5);
  EXPECT_EQ(s2.constraints, reference_distances_to_nm(g).constraints);
  ReferenceTransform rg_only;
  // An offset for the radius of gyration must not touch any distance.
  rg_only.rg_offset_nm = 0.2;
  EXPECT_EQ(apply_distance_scale(reference_distances_to_nm(g), rg_only),
            reference_distances_to_nm(g));

  // The stored document reads back equal; version and bin_config come first.
  const auto text = reference_target_set_to_json_pretty(set);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(0, 32), "{\n  \"version\": 1,\n  \"bin_config\"");
  const auto back = reference_target_set_from_json(*text);
  ASSERT_TRUE(back) << back.error();
  // Full equality includes the floating-point fields, so the writer has to print enough digits for
  // each number to read back unchanged.
  EXPECT_EQ(*back, set);
  // A number the reader needs must be finite to be written at all.
  auto broken = set;
  // JSON has no NaN, and the reader could not do without the mean, so writing fails as a whole.
  broken.bonds[0].mean = kNaN;
  EXPECT_FALSE(reference_target_set_to_json_pretty(broken));
}

TEST(DistributionTarget, KindNames) {
  // Two spellings are read: a plain string, or an object whose single key is the kind. Matching is
  // case-sensitive, as the refusal of "Bond" shows.
  EXPECT_EQ(read_reference_target_kind(R"("angle")"), ReferenceTargetKind::Angle);
  EXPECT_EQ(read_reference_target_kind(R"({"dihedral": null})"), ReferenceTargetKind::Dihedral);
  const auto bad = read_reference_target_kind(R"("Bond")");
  ASSERT_FALSE(bad);
  EXPECT_NE(
      bad.error().find(
          "unknown variant `Bond`, expected one of `constraint`, `bond`, `angle`, `dihedral`"),
      std::string::npos);
  EXPECT_EQ(reference_target_kind_to_json(ReferenceTargetKind::Constraint),
            kelm::common::JsonValue("constraint"));
}

TEST(ParameterBounds, StatisticsAndTargets) {
  BondedReferenceStats stats;
  // The second bond has no spread and the third a NaN spread; the third angle lies outside 0 to
  // 180. They exercise the fallbacks of the bounds below.
  stats.bonds = {{0, 1, 4.7, 0.1, 5}, {1, 2, 0.1, 0.0, 5}, {2, 3, 1.0, kNaN, 5}};
  stats.angles = {{0, 1, 2, 170.0, 2.0, 5}, {1, 2, 3, 180.0, 0.0, 5}, {0, 1, 3, 300.0, 1.0, 5}};
  stats.dihedrals = {{0, 1, 2, 3, -179.0, 50.0, 5}};
  const auto b = bonded_parameter_bounds(stats);
  // Seven terms give two bounds each, the value at the even index and the force after it.
  ASSERT_EQ(b.size(), 14u);
  struct Row {
    std::size_t i;
    const char* name;
    double min, max;
  };
  // The half-width is four deviations with a floor: 4.7 ± 0.4 for the first bond, ± 0.2 where the
  // spread is zero or NaN, ± 20 degrees for angles. Lengths stop at 0.01 and angles at 180. The
  // angle of 300 gets a sliver above 180 so that its range is not empty. The dihedral reaches -179
  // + 200 = 21 and is cut at -180, not wrapped.
  const Row rows[] = {
      {0, "bond_0_1_length_angstrom", 4.3, 5.1},
      {1, "bond_0_1_force", 1.0, 5000.0},
      {2, "bond_1_2_length_angstrom", 0.01, 0.3},
      {4, "bond_2_3_length_angstrom", 0.8, 1.2},
      {6, "angle_0_1_2_angle_deg", 150.0, 180.0},
      {7, "angle_0_1_2_force", 1.0, 500.0},
      {8, "angle_1_2_3_angle_deg", 160.0, 180.0},
      {10, "angle_0_1_3_angle_deg", 180.0, 180.000001},
      {12, "dihedral_0_1_2_3_phase_deg", -180.0, 21.0},
      {13, "dihedral_0_1_2_3_force", 0.1, 100.0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(b[r.i].name, r.name);
    EXPECT_NEAR(b[r.i].min, r.min, 1e-12) << r.name;
    EXPECT_NEAR(b[r.i].max, r.max, 1e-12) << r.name;
  }

  ReferenceDistributionTarget bond;
  bond.kind = ReferenceTargetKind::Bond;
  bond.beads = {0, 1};
  bond.units = "nm";
  bond.mean = 0.47;
  bond.std = 0.01;
  auto vb = cg_target_value_bound(bond);
  EXPECT_EQ(vb.name, "bond_0_1_length_nm");
  // Four deviations would be 0.04, so the floor of 0.08 applies: 0.47 ± 0.08.
  EXPECT_NEAR(vb.min, 0.39, 1e-12);
  EXPECT_NEAR(vb.max, 0.55, 1e-12);
  bond.units = "A";
  EXPECT_EQ(cg_target_value_bound(bond).name, "bond_0_1_length_angstrom");
  // 0.02 - 0.08 is negative, so the lower bound stops at 0.01; the upper one is 0.02 + 0.08. The
  // unit changes the suffix of the name and not these limits.
  bond.mean = 0.02;
  EXPECT_NEAR(cg_target_value_bound(bond).min, 0.01, 1e-15);
  EXPECT_NEAR(cg_target_value_bound(bond).max, 0.1, 1e-15);
  // A label replaces both the kind and the bead numbers in the name, and the spelled-out unit
  // still gives the suffix "nm".
  bond.label = "C1-C2 bond";
  bond.units = "Nanometers";
  EXPECT_EQ(cg_target_value_bound(bond).name, "C1-C2_bond_length_nm");
  EXPECT_EQ(cg_target_force_bound(bond).name, "C1-C2_bond_force");

  ReferenceTargetSet set;
  auto c = bond;
  c.kind = ReferenceTargetKind::Constraint;
  c.label.reset();
  set.constraints = {c, c};
  set.bonds = {bond};
  const auto tb = target_parameter_bounds(set);
  // Each constraint adds a length alone and the bond a length and a force, 1 + 1 + 2. Two
  // constraints of the same name are both kept.
  ASSERT_EQ(tb.size(), 4u);
  EXPECT_EQ(tb[0].name, "constraint_0_1_length_nm");
  EXPECT_EQ(tb[3].name, "C1-C2_bond_force");
  EXPECT_NEAR(tb[3].max, 4.0 * kCgFitKt / (0.01 * 0.01), 1e-6);  // std 0.01 nm
  // Force bounds reach a quarter of a narrow target's width: 4 kT / std^2,
  // capped; a wide or unknown width keeps the kind's bound.
  const std::tuple<ReferenceTargetKind, double, double, double> widths[] = {
      {ReferenceTargetKind::Bond, 0.2, 0.002, 4.0 * kCgFitKt / (0.002 * 0.002)},
      {ReferenceTargetKind::Bond, 0.2, 0.1, 5000.0},
      {ReferenceTargetKind::Bond, 0.2, 1e-9, 1e7},
      {ReferenceTargetKind::Bond, 0.2, NAN, 5000.0},
      {ReferenceTargetKind::Angle, 90.0, 2.0, 4.0 * kCgFitKt / std::pow(2.0 * M_PI / 180.0, 2)},
      {ReferenceTargetKind::Angle, 120.0, 30.0, 500.0},
      {ReferenceTargetKind::Dihedral, 0.0, 5.0, 4.0 * kCgFitKt / std::pow(5.0 * M_PI / 180.0, 2)},
      {ReferenceTargetKind::Constraint, 0.2, 0.002, 0.0}};
  // For the bond of width 0.1, 4 kT / std^2 is 400 kT, which lies below the kind's 5000, so 5000
  // stands. For the width of 1e-9 the formula would explode and the cap of 1e7 holds. A constraint
  // has no force to fit, and its tolerance here is zero.
  for (const auto& [kind, mean, std, hi] : widths) {
    auto t = bond;
    t.kind = kind;
    t.mean = mean;
    t.std = std;
    EXPECT_NEAR(cg_target_force_bound(t).max, hi, 1e-6 * hi) << mean << " " << std;
    // The width of that force constant is the one asked for.
    if (hi > 5000.0 && hi < 1e7) {
      // A quarter of the bound is kT / std^2, whose thermal width is std again. The condition
      // leaves out the fixed limits of 5000 and 1e7, which do not come from the width.
      EXPECT_NEAR(cg_thermal_width(kind, t.units, mean, hi / 4.0), std, 1e-9 * std);
    }
  }
  // kT / k is 0.0001 nm^2, so the width is 0.01 nm, returned in the target's unit as 0.1 Å.
  EXPECT_NEAR(cg_thermal_width(ReferenceTargetKind::Bond, "A", 2.0, kCgFitKt / 0.0001), 0.1, 1e-12);

  // Bonds held within 2 % of their length become constraints, in order.
  ReferenceTargetSet narrow;
  narrow.bonds = {bond, bond, bond};
  // The widths are 1.95 %, 2.05 % and 0.25 % of the lengths, so the first and third bonds move and
  // the middle one stays.
  narrow.bonds[0].mean = 0.2, narrow.bonds[0].std = 0.0039;
  narrow.bonds[1].mean = 0.2, narrow.bonds[1].std = 0.0041;
  narrow.bonds[2].mean = 0.4, narrow.bonds[2].std = 0.001;
  narrow.bonds[2].members = {{1, 2}};
  EXPECT_TRUE(cg_constrain_narrow_bonds(narrow));
  ASSERT_EQ(narrow.constraints.size(), 2u);
  // The third bond has its own members so that this can show the order was kept.
  EXPECT_EQ(narrow.constraints[1].members, (std::vector<std::vector<std::uint64_t>>{{1, 2}}));
  EXPECT_EQ(narrow.constraints[0].kind, ReferenceTargetKind::Constraint);
  ASSERT_EQ(narrow.bonds.size(), 1u);
  EXPECT_EQ(narrow.bonds[0].std, 0.0041);
  // The result says whether any bond moved, so a second call on the same set reports false.
  EXPECT_FALSE(cg_constrain_narrow_bonds(narrow));

  const std::pair<const char*, const char*> ids[] = {{"bond.C1-C2", "bond.C1-C2"},
                                                     {"bond C1/C2", "bond_C1_C2"},
                                                     {"a  b", "a_b"},
                                                     {"a_ b", "a__b"},
                                                     {"  x  ", "x"},
                                                     {"\xc3\xa9", "bonded_class"},
                                                     {"", "bonded_class"}};
  // A run of replaced characters becomes one underscore, but an underscore already in the label is
  // kept beside it, hence "a__b". Replacements at the ends are dropped. If nothing usable remains,
  // as with a non-ASCII letter alone, the fixed name is used.
  for (const auto& [in, out] : ids) EXPECT_EQ(cg_label_identifier(in), out) << in;
  EXPECT_TRUE(bonded_parameter_bounds({}).empty());
}

TEST(DirectAssignment, ForceConstantsAndReports) {
  const std::tuple<ReferenceTargetKind, double, double> cases[] = {
      {ReferenceTargetKind::Bond, 0.1, 100.0},     {ReferenceTargetKind::Bond, 0.01, 2500.0},
      {ReferenceTargetKind::Bond, 2.0, 1.0},       {ReferenceTargetKind::Bond, kNaN, 2500.0},
      {ReferenceTargetKind::Angle, 2.0, 500.0},    {ReferenceTargetKind::Angle, 10.0, 100.0},
      {ReferenceTargetKind::Dihedral, 0.5, 100.0}, {ReferenceTargetKind::Dihedral, 200.0, 0.1},
      {ReferenceTargetKind::Constraint, 1.0, 0.0},
  };
  // The bond rows follow 1 / spread^2: 0.1 gives 100, and 2.0 would give 0.25 but is raised to 1.
  // The spreads 0.01 and NaN both give 2500, the value for a spread of 0.02.
  for (const auto& [kind, spread, k] : cases)
    EXPECT_NEAR(target_force_constant(kind, spread), k, 1e-9) << spread;

  FittingSettings settings;
  settings.objective = "obj";
  BondedReferenceStats stats;
  stats.bonds = {{0, 1, 0.47, 0.1, 3}};
  stats.angles = {{0, 1, 2, 190.0, 10.0, 3}};
  const auto r = assign_direct_statistics(stats, settings);
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.method, "direct_statistics");
  ASSERT_EQ(r.best_parameters.size(), 4u);
  // The mean of 190 degrees is cut to 180 before it is assigned. Index 2 is the angle's value,
  // after the bond's length and force.
  EXPECT_EQ(r.best_parameters[2], (std::pair<std::string, double>{"angle_0_1_2_angle_deg", 180.0}));
  EXPECT_EQ(r.bounds.size(), 4u);
  EXPECT_EQ(r.message,
            "Assigned bonded parameters directly from mapped AA statistics; no BO/PSO optimization "
            "was run.");
  const auto skipped = assign_direct_statistics({}, settings);
  // Empty input counts as converged although nothing was assigned.
  EXPECT_EQ(skipped.status, "skipped");
  EXPECT_TRUE(skipped.converged);
  EXPECT_EQ(skipped.message,
            "No bonded reference statistics were available for direct parameter assignment.");

  // Two targets of one name: two pairs, one appended bound with the first value.
  ReferenceDistributionTarget c;
  c.kind = ReferenceTargetKind::Constraint;
  c.label = "dup";
  c.units = "nm";
  c.mean = 0.3;
  ReferenceTargetSet set;
  set.constraints = {c, c};
  set.constraints[1].mean = 0.4;
  const auto t = assign_target_statistics(set, settings);
  // The parameters are a list of pairs, so the values 0.3 and 0.4 both survive under one name.
  EXPECT_EQ(t.best_parameters.size(), 2u);
  EXPECT_EQ(t.bounds.size(), 2u);  // both value bounds share the name already
  EXPECT_EQ(assign_target_statistics({}, settings).message,
            "No grouped reference targets were available for direct parameter assignment.");
}

TEST(ListBuilders, WalkInOrder) {
  const auto stats = bond_stats_from_samples(
      std::vector<SampledBond>{{0, 1, {1.0, 3.0}}, {1, 2, {}}, {2, 3, {5.0}}});
  // The entry without samples is dropped and does not appear with a zero mean. The samples 1 and 3
  // give a mean of 2 and a population deviation of 1; a single sample has a deviation of 0.
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0], (BondStatistic{0, 1, 2.0, 1.0, 2}));
  EXPECT_EQ(stats[1], (BondStatistic{2, 3, 5.0, 0.0, 1}));
  ReferenceDistributionTarget one, three;
  one.beads = {4};
  three.beads = {1, 2, 3};
  three.mean = 0.5;
  // A target with fewer than two beads is skipped, and from a longer one the first two are taken.
  // The count of 0 comes from the target, which holds no samples.
  EXPECT_EQ(bond_stats_from_targets(std::vector{one, three}),
            (std::vector<BondStatistic>{{1, 2, 0.5, 0.0, 0}}));
  // Picks the distances of term 1 and doubles them, so the 2.0 that belongs to term 2 is left out.
  // A term without distances gives an empty list.
  EXPECT_EQ(scaled_term_distances(std::vector<TermDistance>{{1.0, 1}, {2.0, 2}, {3.0, 1}}, 1, 2.0),
            (std::vector<double>{2.0, 6.0}));
  EXPECT_TRUE(scaled_term_distances(std::vector<TermDistance>{{1.0, 1}}, 3, 2.0).empty());
  const std::vector<std::string> requested{"a", "B", "a"};
  const auto unknown = unknown_class_labels(requested, {"b"});
  // "B" is reported although "b" is known, so this comparison is case-sensitive. Order and repeats
  // of the request are kept.
  EXPECT_EQ(std::vector<std::string>(unknown.begin(), unknown.end()), requested);
  EXPECT_EQ(unknown_initial_parameter_names({{"z", 1.0}, {"a", 1.0}}, {{"a", 0.0}}),
            std::vector<std::string>{"z"});
  const std::vector<std::vector<std::uint64_t>> members{{1, 2, 3}, {1, 2, 3, 4, 5}, {7}};
  // Rows that are too short are skipped and longer ones cut: two rows have at least three members,
  // and only the row of five can give a quadruple, its first four.
  EXPECT_EQ(leading_member_triples(members).size(), 2u);
  EXPECT_EQ(leading_member_quadruples(members),
            (std::vector<std::array<std::uint64_t, 4>>{{1, 2, 3, 4}}));
}
}  // namespace fit_targets_test
