// Build quality checks: junction limits, clash scan, minimum distance, verdicts.
#include <gtest/gtest.h>

#include "kelm/build/qc.hpp"

#include <map>
#include <random>
#include <set>

namespace qc_test {

using namespace kelm::build;

namespace {

// Checks build_qc_report on hand-placed atoms, build_qc_failure_message on the resulting reports,
// and build_qc_exclusions against a slow reference. The report takes atoms, bonds and a context of
// expected junctions, and yields clash counts, the shortest nonbonded distance and junction
// violations; the message step turns it into success or a first error. Atoms made by this helper
// have coordinates and otherwise default fields.
std::vector<BuiltAtom> at(const std::vector<std::array<float, 3>>& pts) {
  std::vector<BuiltAtom> out;
  for (const auto& p : pts) {
    BuiltAtom a;
    a.coords = p;
    out.push_back(a);
  }
  return out;
}

using Bonds = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

}  // namespace

TEST(BuildQc, MinimumDistanceCases) {
  const BuildQcContext ctx;
  // The one pair is bonded and therefore excluded, so no distance is set at all.
  EXPECT_FALSE(
      build_qc_report(at({{0, 0, 0}, {1, 0, 0}}), {{0, 1}}, ctx).min_nonbonded_distance_angstrom);
  EXPECT_EQ(build_qc_report(at({{0, 0, 0}, {1.5f, 0, 0}, {20, 0, 0}}), {{0, 1}}, ctx)
                .min_nonbonded_distance_angstrom,
            4.0f);
  EXPECT_EQ(build_qc_report(at({{1, 1, 1}, {6, 1, 1}}), {}, ctx).min_nonbonded_distance_angstrom,
            5.0f);
  EXPECT_EQ(build_qc_report(at({{1, 1, 1}, {10, 1, 1}}), {}, ctx).min_nonbonded_distance_angstrom,
            4.0f);
  // The clash limit is exclusive: a pair at exactly 0.8 Å is measured but not counted.
  const auto edge = build_qc_report(at({{0, 0, 0}, {0.8f, 0, 0}}), {}, ctx);
  EXPECT_EQ(edge.severe_nonbonded_clash_count, 0u);
  EXPECT_FLOAT_EQ(*edge.min_nonbonded_distance_angstrom, 0.8f);
  // A 1-3 pair is never a clash.
  EXPECT_EQ(build_qc_report(at({{0, 0, 0}, {1, 0, 0}, {0.1f, 0, 0}}), {{0, 1}, {1, 2}}, ctx)
                .severe_nonbonded_clash_count,
            0u);
  EXPECT_FALSE(build_qc_report({}, {}, ctx).min_nonbonded_distance_angstrom);
}

TEST(BuildQc, JunctionLimitsAndVerdicts) {
  BuildQcContext ctx;
  ctx.junction_bonds.push_back({"e1", "C1", "N1", 1, 2, 0, 1, 1.5f});
  ctx.junction_bonds.push_back(
      {"bad", "C1", "N1", 1, 2, 0, 7, 1.5f});  // index outside the chain: skipped
  // The report copies this number instead of counting junctions, which is why it reads 1 with two
  // entries in the list.
  ctx.inter_residue_bond_count = 1;
  // With 1.5 Å expected, 3.5 Å still passes and 3.51 Å is a violation, so the limit itself is
  // allowed.
  const auto ok = build_qc_report(at({{0, 0, 0}, {3.5f, 0, 0}}), {}, ctx);
  EXPECT_TRUE(ok.severe_bond_violations.empty());
  EXPECT_EQ(ok.inter_residue_bond_count, 1u);
  EXPECT_TRUE(build_qc_failure_message(ok));
  const auto bad = build_qc_report(at({{0, 0, 0}, {3.51f, 0, 0}}), {}, ctx);
  ASSERT_EQ(bad.severe_bond_violations.size(), 1u);
  EXPECT_EQ(build_qc_failure_message(bad).error().to_string(),
            "invalid config: build QC failed: inter-residue bond 'e1' measured 3.510 A; expected "
            "1.500 A");

  // Ten clashes: all counted, eight examples with 1-based indices; the bond violation still wins.
  std::vector<std::array<float, 3>> pts;
  // Partners are 0.5 Å apart and pairs start 10 Å apart, so nothing clashes across pairs and the
  // total is exactly ten.
  for (int k = 0; k < 10; ++k) {
    pts.push_back({10.0f * static_cast<float>(k), 0, 0});
    pts.push_back({10.0f * static_cast<float>(k) + 0.5f, 0, 0});
  }
  BuildQcContext none;
  const auto clashes = build_qc_report(at(pts), {}, none);
  EXPECT_EQ(clashes.severe_nonbonded_clash_count, 10u);
  ASSERT_EQ(clashes.severe_clash_examples.size(), 8u);
  EXPECT_EQ(clashes.severe_clash_examples[0].atom_a, 1u);
  EXPECT_EQ(clashes.severe_clash_examples[0].atom_b, 2u);
  EXPECT_EQ(build_qc_failure_message(clashes).error().message(),
            "build QC failed: severe nonbonded clash between atoms 1 and 2 at 0.500 A");
  BuildQcContext both = ctx;
  // Drops the entry "bad". Its index 7 was outside the two-atom chain above but is valid among
  // these 20 atoms, so it would add a second violation.
  both.junction_bonds.resize(1);
  both.junction_bonds[0].child_atom_index = 2;  // 10 Å away
  EXPECT_TRUE(build_qc_failure_message(build_qc_report(at(pts), {}, both))
                  .error()
                  .message()
                  .find("inter-residue bond") != std::string::npos);
}

// Exclusions against a plain set-of-pairs reference: random bond lists with
// repeats, self-bonds and indices past n.
TEST(BuildQc, ExclusionsMatchSetReference) {
  // The fixed seed gives the same bond lists on each run, so a failure can be repeated from the
  // printed n and round.
  std::mt19937_64 rng(11);
  for (const std::size_t n : {0u, 1u, 5u, 40u, 300u}) {
    for (int round = 0; round < 4; ++round) {
      Bonds bonds;
      // Both ends are included, so indices n, n + 1 and n + 2 occur, and with n = 0 each index is
      // out of range.
      std::uniform_int_distribution<std::uint64_t> idx(0, n + 2);
      for (std::size_t k = 0; k < 2 * n + 3; ++k) bonds.emplace_back(idx(rng), idx(rng));
      if (!bonds.empty()) bonds.push_back(bonds.front());
      std::set<std::pair<std::uint64_t, std::uint64_t>> ref;
      std::map<std::uint64_t, std::vector<std::uint64_t>> nbrs;
      for (const auto& [a, b] : bonds) {
        // Pairs are stored with the smaller index first, so a bond and its reverse count once.
        ref.emplace(std::min(a, b), std::max(a, b));
        nbrs[a].push_back(b);
        nbrs[b].push_back(a);
      }
      // Two neighbours of the same atom form a 1-3 pair. A repeated bond lists a neighbour twice
      // and so adds that atom paired with itself, which the reference keeps.
      for (const auto& [atom, l] : nbrs)
        for (std::size_t p = 0; p < l.size(); ++p)
          for (std::size_t q = p + 1; q < l.size(); ++q)
            ref.emplace(std::min(l[p], l[q]), std::max(l[p], l[q]));
      std::vector<std::size_t> offsets(n + 1, 0);
      std::vector<std::uint64_t> partners;
      // The set iterates by first and then second index, so partners arrive grouped by atom and
      // ascending. A pair whose smaller index is n or more gets no row, though it still counts in
      // pair_count.
      for (const auto& [a, b] : ref)
        if (a < n) ++offsets[a + 1], partners.push_back(b);
      // Turns counts into row starts: counts 2, 0, 1 are held as 0, 2, 0, 1 and become 0, 2, 2, 3,
      // so atom 1 has an empty row.
      for (std::size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
      const QcExclusions x = build_qc_exclusions(n, bonds);
      EXPECT_EQ(x.pair_count, ref.size()) << n << " " << round;
      EXPECT_EQ(x.offsets, offsets) << n << " " << round;
      EXPECT_EQ(x.partners, partners) << n << " " << round;
    }
  }
}
}  // namespace qc_test
