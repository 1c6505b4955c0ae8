/*
 * Checks how many water and ion molecules a solvent zone receives and where they go. input()
 * splices JSON fragments into a request and reads it, and the result goes to solvent_emission_zone
 * for one zone or build_emit_solvent for several. Those calls share three in-out arguments: the
 * bead list they append to, the neutralisation summary and the running molecule counter. A test
 * that reuses them therefore depends on what the previous call left behind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "kelm/cg/membrane/solvent.hpp"

namespace kelm::cg::membrane_solvent_test {
namespace {

// The arguments are raw JSON: system and environment are whole objects, membranes the inside of an
// array. Fields a test leaves out take the defaults of the normal request path, salt included,
// which is why several tests set the salt to zero themselves.
SolventBuildInput input(const std::string& system, const std::string& environment,
                        const std::string& membranes = "") {
  const std::string text = R"({"system":)" + system + R"(,"membranes":[)" + membranes +
                           R"(],"environment":)" + environment + "}";
  auto r = cg_read_build_request(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return solvent_build_input_from_request(*r);
}

const std::string kBox30 = R"({"box_size_angstrom":[30,30,30]})";

TEST(SolventCounts, MolarityAndSalt) {
  // One mol/l is about 0.6022 molecules per nm^3, so 1000 nm^3 at 55.56 mol/l holds 33459. The
  // second number of the pair divides that: 33459 / 4 = 8364.75, rounded to 8365. The next case
  // gives 90.33, rounded to 90.
  EXPECT_EQ(counts_from_molarity(1000.0, 55.56f, {{1.0f, 4.0f}}), std::vector<std::uint64_t>{8365});
  EXPECT_EQ(counts_from_molarity(1000.0, 0.15f, {{1.0f, 1.0f}}), std::vector<std::uint64_t>{90});
  const auto two = counts_from_molarity(1000.0, 55.56f, {{1.0f, 4.0f}, {2.0f, 4.0f}});
  EXPECT_NEAR(double(two[1]) / double(two[0]), 2.0, 0.01);
  // No volume, or a share of zero, still returns one entry per species, so the result can be
  // indexed in step with the input.
  EXPECT_EQ(counts_from_molarity(0.0, 55.56f, {{1.0f, 4.0f}}), std::vector<std::uint64_t>{0});
  EXPECT_EQ(counts_from_molarity(10.0, 55.56f, {{0.0f, 4.0f}}), std::vector<std::uint64_t>{0});
}

// One lipid of 12 beads, `inside` of them in the zone box (z < 15).
std::vector<PlacedBead> lipid(int inside) {
  std::vector<PlacedBead> beads;
  // The first `inside` beads sit at z = 0 and the rest at z = 100, far beyond the zone's face at
  // 15. They carry number 1, so tests that place this lipid start the counter at 2.
  for (int i = 0; i < 12; ++i)
    beads.push_back({"POPC", "C", 1, 0.0f, {0.0f, 0.0f, i < inside ? 0.0f : 100.0f}, 1.0f});
  return beads;
}

TEST(SolventZone, LipidModeCutoff) {
  auto in = input(kBox30, R"({"solvent":{"enabled":true,"solvent_per_lipid":10}})");
  in.ions.salt_molarity_mol_l = 0.0f;
  // A lipid earns water for the zone when more than half of its beads lie in it: 6 of 12 gives
  // none, 7 of 12 gives the full 10.
  for (const auto& [inside, expected] : {std::pair{6, 0u}, std::pair{7, 10u}}) {
    auto placed = lipid(inside);
    NeutralizationSummary summary;
    std::int32_t counter = 2;
    auto r = solvent_emission_zone(in, in.solvent, in.ions, std::nullopt, summary, placed, counter);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->solvent_counts.at("W"), expected) << inside;
    EXPECT_EQ(counter, 2 + static_cast<std::int32_t>(expected));
  }
}

TEST(SolventZone, DeterministicFillSpreadsOverTheZone) {
  auto in = input(kBox30, R"({"solvent":{"enabled":true},"ions":{"salt_molarity_mol_l":0}})");
  std::vector<PlacedBead> placed;
  NeutralizationSummary summary;
  std::int32_t counter = 1;
  auto r = solvent_emission_zone(in, in.solvent, in.ions, std::nullopt, summary, placed, counter);
  ASSERT_TRUE(r) << r.error();
  EXPECT_NEAR(r->box_volume_nm3, 27.0f, 1e-4f);
  EXPECT_EQ(r->target_count, 226u);  // 27 nm^3 of default water
  EXPECT_EQ(placed.size(), 226u);
  EXPECT_EQ(r->algorithm, "free_volume_count_deterministic_grid");
  // One grid layer has 11 x 11 = 121 points, so taking candidates in order would squeeze 226
  // waters into two layers. Eleven different heights show that the picks are spread over the
  // candidates.
  std::set<float> layers;
  for (const auto& b : placed) layers.insert(b.position_angstrom[2]);
  EXPECT_EQ(layers.size(), 11u);  // every z layer of the 11-point grid holds water
}

TEST(SolventZone, SlantedCellCountsItsOwnVolume) {
  auto in = input(
      R"({"box_type":"triclinic","box_size_angstrom":[30,30,30],"unit_cell_angstrom":[30,30,30,90,90,120]})",
      R"({"solvent":{"enabled":true},"ions":{"salt_molarity_mol_l":0}})");
  std::vector<PlacedBead> placed;
  NeutralizationSummary summary;
  std::int32_t counter = 1;
  auto r = solvent_emission_zone(in, in.solvent, in.ions, std::nullopt, summary, placed, counter);
  ASSERT_TRUE(r) << r.error();
  // The 120 degree angle shrinks the cell to 27 x sin(120) = 23.38 nm^3. The plain product of the
  // edges would give about 30 waters too many.
  const float volume = 27.0f * std::sin(120.0f * 0.017453292f);
  EXPECT_NEAR(r->box_volume_nm3, volume, 1e-3f);
  EXPECT_EQ(r->target_count, counts_from_molarity(r->free_volume_nm3, 55.56f, {{1.0f, 4.0f}})[0]);
}

TEST(SolventZone, SeededPlacementRepeatsAndShortageIsReported) {
  const std::string seeded =
      R"({"box_size_angstrom":[30,30,30],"placement":{"mode":"seeded","random_seed":11}})";
  auto in = input(seeded, R"({"solvent":{"enabled":true}})");
  std::vector<Vec3f> first;
  // Both rounds start from an empty list, since leftover beads would take up space and change the
  // second result. Positions are compared exactly, order included.
  for (int round = 0; round < 2; ++round) {
    std::vector<PlacedBead> placed;
    NeutralizationSummary summary;
    std::int32_t counter = 1;
    auto r = solvent_emission_zone(in, in.solvent, in.ions, std::nullopt, summary, placed, counter);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->algorithm, "free_volume_count_seeded_grid");
    std::vector<Vec3f> pos;
    for (const auto& b : placed) pos.push_back(b.position_angstrom);
    if (round == 0)
      first = pos;
    else
      EXPECT_EQ(pos, first);
  }
  // A zone too small for its molecules keeps nothing and says why.
  auto tight = input(
      kBox30,
      R"({"solvent":{"enabled":true,"molarity_mol_l":2000,"grid_spacing_angstrom":10},"ions":{"salt_molarity_mol_l":0}})");
  std::vector<PlacedBead> placed;
  NeutralizationSummary summary;
  std::int32_t counter = 1;
  // At 2000 mol/l the box asks for about 8130 molecules, while a 10 A grid offers a few dozen
  // points. On failure the bead list stays empty and the counter stays at 1, so the caller sees no
  // partly filled zone.
  auto r = solvent_emission_zone(tight, tight.solvent, tight.ions, std::nullopt, summary, placed,
                                 counter);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("environment.solvent generated ")) << r.error();
  EXPECT_TRUE(r.error().ends_with(" molecules; decrease grid spacing or solvent count"))
      << r.error();
  EXPECT_TRUE(placed.empty());
  EXPECT_EQ(counter, 1);
}

TEST(SolventZone, CountLimitsFailBeforeWork) {
  auto huge = input(R"({"box_size_angstrom":[1e6,1e6,1e6]})", R"({"solvent":{"enabled":true}})");
  std::vector<PlacedBead> placed;
  NeutralizationSummary summary;
  std::int32_t counter = 1;
  auto r =
      solvent_emission_zone(huge, huge.solvent, huge.ions, std::nullopt, summary, placed, counter);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().ends_with("molecules, more than a build can number")) << r.error();
  // With water and salt both at zero the count check has nothing to refuse, so the error must come
  // from the grid, which has tens of thousands of points along an edge.
  auto grid =
      input(R"({"box_size_angstrom":[1e5,1e5,1e5]})",
            R"({"solvent":{"enabled":true,"molarity_mol_l":0},"ions":{"salt_molarity_mol_l":0}})");
  r = solvent_emission_zone(grid, grid.solvent, grid.ions, std::nullopt, summary, placed, counter);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().ends_with("points is too large; increase grid_spacing_angstrom"))
      << r.error();
  EXPECT_TRUE(placed.empty());
  // 226 molecules fit only when the counter can still count past the last one.
  auto water = input(kBox30, R"({"solvent":{"enabled":true},"ions":{"salt_molarity_mol_l":0}})");
  // From max - 225 the 226th molecule would take max itself, and the counter would have to step
  // past it and overflow. Starting one lower, the last molecule takes max - 1 and the counter ends
  // at max. The list is reused because the failed calls left it empty.
  counter = std::numeric_limits<std::int32_t>::max() - 225;
  r = solvent_emission_zone(water, water.solvent, water.ions, std::nullopt, summary, placed,
                            counter);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "environment.solvent needs 226 molecules, more than a build can number");
  counter = std::numeric_limits<std::int32_t>::max() - 226;
  r = solvent_emission_zone(water, water.solvent, water.ions, std::nullopt, summary, placed,
                            counter);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(counter, std::numeric_limits<std::int32_t>::max());
}

TEST(SolventZone, NeutralisationResidualIsWhatIsLeft) {
  auto in = input(
      kBox30, R"({"solvent":{"enabled":true},"ions":{"neutralize":true,"salt_method":"remove"}})");
  std::vector<PlacedBead> placed;
  NeutralizationSummary summary;
  summary.enabled = true;
  summary.salt_method = "remove";
  std::int32_t counter = 1;
  // Removing 40 anions from a zone that holds fewer leaves charge behind.
  auto r = solvent_emission_zone(in, in.solvent, in.ions, 40.0f, summary, placed, counter);
  ASSERT_TRUE(r) << r.error();
  // The delta records the 40 cations asked for although the zone held fewer; the sodium count
  // stops at zero instead of wrapping round.
  EXPECT_EQ(summary.cation_delta, -40);
  const std::uint64_t na = r->solvent_counts.at("NA");
  EXPECT_EQ(na, 0u);
  // The zone held `salt` sodium ions; removing them all leaves the rest.
  const auto salt = counts_from_molarity(r->solvent_material_volume_nm3, 0.15f, {{1.0f, 1.0f}})[0];
  // With no sodium to remove, the charge check below would prove little. A full 27 nm^3 at 0.15
  // mol/l gives 2.44, so 2 ions, and an input charge of 40 would leave 38.
  ASSERT_GT(salt, 0u);
  ASSERT_TRUE(summary.residual_charge_e);
  EXPECT_NEAR(*summary.residual_charge_e,
              r->neutralization_input_charge_e - static_cast<float>(salt), 1e-4f);
}

TEST(SolventEmission, TwoZonesShareOnlyTheFirstNeutralisation) {
  auto in = input(
      kBox30,
      R"({"solvent":{"enabled":true,"zones":[{"box_size_angstrom":[30,30,15],"center_angstrom":[0,0,-7.5]},)"
      R"({"box_size_angstrom":[30,30,15],"center_angstrom":[0,0,7.5],"salt_molarity_mol_l":0}]},)"
      R"("ions":{"neutralize":true}})");
  std::vector<PlacedBead> placed;
  NeutralizationSummary summary;
  summary.enabled = true;
  std::int32_t counter = 1;
  auto r = build_emit_solvent(in, 10.0f, summary, placed, counter);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->algorithm, "multi_zone_free_volume_count_deterministic_grid");
  EXPECT_NEAR(r->box_volume_nm3, 27.0f, 1e-3f);
  EXPECT_EQ(summary.anion_delta, 10);
  EXPECT_NEAR(*summary.residual_charge_e, 0.0f, 1e-5f);
  float total = 0.0f;
  for (const auto& b : placed) total += b.charge_e;
  // The bead charges must cancel the +10 passed in. Neutralising in both zones would bring 20
  // chlorides and end at -10.
  EXPECT_NEAR(total + 10.0f, 0.0f, 1e-4f);
  EXPECT_EQ(r->solvent_counts.size(), 3u);  // W, NA and CL added up over the zones
}

TEST(SolventZone, BoundFromTheRequestHoldsTheRunsCounts) {
  // With nothing placed the bound is the run's count; beads that keep
  // solvent out only lower the run's side. Lipid mode counts the lipids given.
  for (const char* env : {R"({"solvent":{"enabled":true},"ions":{"salt_molarity_mol_l":0.6}})",
                          R"({"solvent":{"enabled":true,"solvent_per_lipid":10},)"
                          R"("ions":{"salt_molarity_mol_l":0.6}})"}) {
    auto in = input(kBox30, env);
    // With 0 the lipid lies outside the zone and its exclusion scale is zeroed, so it takes no
    // space; with 12 it lies wholly inside and keeps solvent out.
    for (int inside : {0, 12}) {
      auto placed = lipid(inside);
      for (auto& b : placed) b.exclusion_scale = inside ? 1.0f : 0.0f;
      NeutralizationSummary summary;
      std::int32_t counter = 2;
      auto r =
          solvent_emission_zone(in, in.solvent, in.ions, std::nullopt, summary, placed, counter);
      ASSERT_TRUE(r) << r.error();
      const std::uint64_t emitted = static_cast<std::uint64_t>(counter - 2);
      const SolventZoneBound b = solvent_zone_bound(in, in.solvent, in.ions, 1);
      EXPECT_FLOAT_EQ(b.volume_nm3, r->box_volume_nm3);
      EXPECT_GE(b.solvent + b.ions, emitted) << env << inside;
      if (inside == 0 && !in.solvent.solvent_per_lipid) {
        EXPECT_EQ(b.solvent + b.ions, emitted);
      }
      // The bound grants the lipid its 10 waters even when it lies outside the zone and the run
      // emits none, which is why equality is asked for in volume mode alone.
      if (in.solvent.solvent_per_lipid) {
        EXPECT_EQ(b.solvent, 10u);
      }
    }
  }
  // A zone takes the top-level policy with its own fields laid over it.
  auto zoned = input(
      kBox30,
      R"({"solvent":{"enabled":true,"zones":[{"box_size_angstrom":[30,30,15],)"
      R"("salt_molarity_mol_l":2}]}})");
  const auto [zone, ions] = solvent_zone_policy(zoned, 0);
  EXPECT_TRUE(zone.zones.empty());
  EXPECT_FLOAT_EQ(ions.salt_molarity_mol_l, 2.0f);
  EXPECT_NEAR(solvent_zone_bound(zoned, zone, ions, 0).volume_nm3, 13.5f, 1e-4f);
}

TEST(SolventPlacement, IndexedClashesMatchTheScan) {
  // A slanted periodic cell with beads across its faces.
  auto in = input(
      R"({"box_type":"triclinic","pbc":"xy","box_size_angstrom":[20,20,20],"unit_cell_angstrom":[20,20,20,90,90,60]})",
      R"({"solvent":{"enabled":true,"grid_spacing_angstrom":3}})");
  std::vector<PlacedBead> placed;
  // The row of beads runs from x = -12 to 11.8 in a 20 A cell, so beads near a face can clash with
  // candidates on the opposite side through periodic images.
  for (int i = 0; i < 40; ++i)
    placed.push_back(
        {"X", "X", i, 0.0f, {-12.0f + 0.61f * i, -9.0f + 0.47f * i, -9.5f + 0.5f * i}, 0.0f});
  auto r = solvent_place_candidates(in, placed, in.solvent, 0);
  ASSERT_TRUE(r);
  const MinImageMetric metric = MinImageMetric::of(in.system);
  const float c2 = (2.64f + 2.0f) * (2.64f + 2.0f);
  std::vector<Vec3f> beads;
  for (const auto& b : placed) beads.push_back(b.position_angstrom);
  // Reference: the plain grid filtered by a scan over every bead.
  auto all = solvent_place_candidates(in, {}, in.solvent, 0);
  ASSERT_TRUE(all);
  std::vector<Vec3f> expected;
  for (const auto& p : all->candidates)
    if (!solvent_candidate_clashes_scan(p, beads, {}, c2, metric)) expected.push_back(p);
  // If no candidate were dropped, the comparison below would pass without testing the clash
  // search.
  EXPECT_LT(expected.size(), all->candidates.size());
  EXPECT_EQ(r->candidates, expected);
}

}  // namespace
}  // namespace kelm::cg::membrane_solvent_test
