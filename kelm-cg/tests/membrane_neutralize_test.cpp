/*
 * Checks how many ions are needed to cancel a net charge and how they are shared among ion
 * species. build_neutralize_counts works from the policy's single cation and anion, while
 * zone_neutralize_counts takes lists of species for one zone. Both return changes to the ion
 * counts, which may be negative, and distribute_ion_delta spreads such a change over the species
 * by ratio. The last test reads the default policy and placement options back from their JSON
 * form.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kelm/cg/membrane/neutralize.hpp"
#include "kelm/cg/records/build.hpp"

namespace kelm::cg::membrane_neutralize_test {
namespace {

TEST(Neutralize, BuildCounts) {
  struct Case {
    float q;
    const char* method;
    std::int32_t anion_charge;
    const char* counterion;
    std::uint64_t count;
    std::int64_t cation_delta, anion_delta;
    float residual;
  };
  // The residual is the charge plus each delta times its ion charge. For "mean" at +3, one cation
  // is removed and two anions are added: 3 - 1 - 2 = 0. Counts are rounded up, so the charge can
  // change sign: 2.5 with ions of -2 needs 2, which leaves 2.5 - 4 = -1.5, and 1.00001 already
  // asks for a second ion.
  for (const Case& c : std::initializer_list<Case>{
           {-3.0f, "add", -1, "Na+", 3, 3, 0, 0.0f},
           {3.0f, "mean", -1, "Cl-", 3, -1, 2, 0.0f},
           {-3.0f, "remove", -1, "Na+", 3, 0, -3, 0.0f},
           {2.5f, "add", -2, "Cl-", 2, 0, 2, -1.5f},
           {1.00001f, "add", -1, "Cl-", 2, 0, 2, -0.99999f},
       }) {
    IonPolicy p;
    p.neutralize = true;
    p.salt_method = c.method;
    p.anion_charge_e = c.anion_charge;
    const auto s = build_neutralize_counts(p, c.q);
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.salt_method, c.method);
    EXPECT_EQ(s.counterion.value_or(""), c.counterion) << c.q;
    EXPECT_EQ(s.counterion_count, c.count) << c.q;
    EXPECT_EQ(s.cation_delta, c.cation_delta) << c.q;
    EXPECT_EQ(s.anion_delta, c.anion_delta) << c.q;
    EXPECT_NEAR(*s.residual_charge_e, c.residual, 1e-5f) << c.q;
  }
  IonPolicy off;
  auto s = build_neutralize_counts(off, 4.0f);
  EXPECT_FALSE(s.enabled);
  // Even when switched off, the result reports the charge that remains, so a caller can show it
  // without asking for ions.
  EXPECT_EQ(s.residual_charge_e, 4.0f);
  EXPECT_FALSE(s.counterion);
  off.neutralize = true;
  s = build_neutralize_counts(off, std::nullopt);
  EXPECT_TRUE(s.enabled);
  // With an unknown charge the residual is left unset and not put at zero, so it cannot be
  // mistaken for a neutral system.
  EXPECT_FALSE(s.residual_charge_e);
  s = build_neutralize_counts(off, 0.0f);
  EXPECT_EQ(s.residual_charge_e, 0.0f);
  EXPECT_FALSE(s.counterion_charge_e);
  // An infinite charge asks for nothing rather than an endless count.
  s = build_neutralize_counts(off, -INFINITY);
  EXPECT_EQ(s.counterion_count, 0u);
}

TEST(Neutralize, ZoneCountsAndDistribution) {
  IonPolicy p;
  const std::vector<IonComponent> cations{{"NA", 1.0f, 1}}, anions{{"CL", 1.0f, -1}};
  // The policy's neutralize flag is still off here, yet the zone function returns ions further
  // down, so the decision to call it rests with the caller. A charge of 0.000005 is treated as
  // zero, while 0.00002 already costs a whole ion.
  EXPECT_EQ(zone_neutralize_counts(p, cations, anions, 0.000005f).cation_delta, 0);
  EXPECT_FALSE(zone_neutralize_counts(p, cations, anions, 0.000005f).counterion_charge_e);
  const auto z = zone_neutralize_counts(p, cations, anions, -0.00002f);
  EXPECT_EQ(z.cation_delta, 1);
  EXPECT_EQ(z.counterion.value_or(""), "NA");
  const std::vector<IonComponent> divalent{{"MG", 1.0f, 2}};
  // Five charges need 5 / 2 = 2.5 divalent ions, rounded up to 3, which leaves the zone at +1.
  EXPECT_EQ(zone_neutralize_counts(p, divalent, anions, -5.0f).cation_delta, 3);

  // Units go to the larger shortfall: second, first, second, second.
  const std::vector<IonComponent> mix{{"A", 1.0f, 1}, {"B", 3.0f, 1}};
  std::vector<std::int64_t> counts{0, 0};
  std::vector<std::vector<std::int64_t>> steps;
  // Targets are taken for the total after the new unit, split 1 to 3. For the second unit they are
  // 0.5 and 1.5 against counts 0 and 1, a tie that goes to the earlier species; for the third they
  // are 0.75 and 2.25, so B is further behind.
  for (int u = 0; u < 4; ++u) {
    distribute_ion_delta(counts, mix, 1);
    steps.push_back(counts);
  }
  EXPECT_EQ(steps, (std::vector<std::vector<std::int64_t>>{{0, 1}, {1, 1}, {1, 2}, {1, 3}}));
  counts = {0, 0};
  // One call with 4 must end where four calls with 1 did, so callers may batch their changes.
  distribute_ion_delta(counts, mix, 4);
  EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 3}));
  distribute_ion_delta(counts, mix, -2);  // removes from the larger excess
  EXPECT_EQ(counts[0] + counts[1], 2);
  std::vector<std::int64_t> single{5};
  // With no species given, the whole change goes to the single count, 5 - 7 = -2, and it is not
  // stopped at zero.
  distribute_ion_delta(single, std::span<const IonComponent>{}, -7);
  EXPECT_EQ(single[0], -2);  // the caller clamps at zero
}

}  // namespace
}  // namespace kelm::cg::membrane_neutralize_test

namespace kelm::cg::membrane_neutralize_test {
namespace {

using common::JsonValue;

TEST(BuildDefaults, IonPolicyAndPlacement) {
  // The defaults are read through the same parser as a request, so a key that the two sides spell
  // differently would show up here.
  const IonPolicy p = ion_policy_from_value(default_ion_policy());
  EXPECT_FALSE(p.neutralize);
  EXPECT_EQ(p.salt_method, "add");
  EXPECT_FLOAT_EQ(p.salt_molarity_mol_l, 0.15f);
  EXPECT_EQ(p.cation, "Na+");
  EXPECT_EQ(p.anion, "Cl-");
  EXPECT_EQ(p.cation_charge_e, 1);
  EXPECT_EQ(p.anion_charge_e, -1);
  EXPECT_TRUE(p.cations.empty() && p.anions.empty());
  const JsonValue placement = default_placement_options();
  EXPECT_EQ(*placement.find("mode"), JsonValue("deterministic"));
  EXPECT_EQ(*placement.find("candidate_source"), JsonValue("grid"));
  EXPECT_EQ(*placement.find("max_steps"), JsonValue(std::uint64_t{100}));
  EXPECT_EQ(*placement.find("relaxation"), JsonValue(true));
  // std::get<double> throws if the value is held as another type, so this checks how the number is
  // stored as well as its size.
  EXPECT_FLOAT_EQ(
      static_cast<float>(std::get<double>(placement.find("edge_push_multiplier")->storage())),
      0.5f);
}

}  // namespace
}  // namespace kelm::cg::membrane_neutralize_test
