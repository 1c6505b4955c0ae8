/*
 * Checks how sampled bonds, angles and dihedrals are reduced to a mean, a spread and a count, how
 * those records are written as JSON, and how angles and dihedrals are derived from a bond list.
 * Bonds and angles use ordinary statistics, while dihedrals are averaged on the circle because
 * their values wrap at 180 degrees.
 */
#include "kelm/cg/records/bonded_stats.hpp"
#include "kelm/cg/topology/bonded_groups.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace bonded_stats_test {

using namespace kelm::cg;

TEST(BondedStats, SummariesSortedAndCircular) {
  // Keys are given out of order to show that the summary sorts them, and the entry without samples
  // must disappear.
  BondSamples bonds{{{3, 4}, {0.3, 0.5}}, {{1, 2}, {0.47}}, {{0, 9}, {}}};
  AngleSamples angles{{{2, 5, 7}, {1.0}}, {{2, 3, 9}, {100.0, 110.0, 120.0}}};
  DihedralSamples dih{{{0, 1, 2, 3}, {170.0, -170.0}},
                      {{0, 1, 2, 4}, {60.0}},
                      {{1, 2, 3, 4}, {0.0, 90.0, 180.0, 270.0}},
                      {{2, 3, 4, 5}, {}}};
  auto s = cg_summarize_bonded_samples(std::move(bonds), std::move(angles), std::move(dih));
  ASSERT_EQ(s.bonds.size(), 2u);
  EXPECT_EQ(s.bonds[0].bead_i, 1u);
  EXPECT_NEAR(s.bonds[1].mean, 0.4, 1e-15);
  // The spread divides by the sample count, not by the count less one: 0.3 and 0.5 give 0.1.
  // Likewise the angles below give the root of 200/3.
  EXPECT_NEAR(s.bonds[1].std, 0.1, 1e-15);
  ASSERT_EQ(s.angles.size(), 2u);
  EXPECT_EQ(s.angles[0], (AngleStatistic{2, 3, 9, 110.0, std::sqrt(200.0 / 3.0), 3}));
  ASSERT_EQ(s.dihedrals.size(), 3u);
  // A plain average of 170 and -170 would be 0, the opposite direction. Rounding may put the
  // circular mean at either 180 or -180, hence the absolute value.
  EXPECT_NEAR(std::abs(s.dihedrals[0].mean_deg), 180.0, 1e-9);
  // The mean vector has length cos 10 degrees, about 0.985, and sqrt(-2 ln 0.985) in degrees is
  // about 10.03.
  EXPECT_NEAR(s.dihedrals[0].std_deg, 10.03, 0.01);
  EXPECT_NEAR(s.dihedrals[1].mean_deg, 60.0, 1e-12);
  EXPECT_NEAR(s.dihedrals[1].std_deg, 0.0, 1e-6);
  // Four evenly spaced directions cancel to a vector of length zero. The length is held at 1e-12
  // so the logarithm stays finite.
  EXPECT_NEAR(s.dihedrals[2].std_deg, std::sqrt(-2.0 * std::log(1e-12)) * 57.29577951308232, 1e-9);
}

TEST(BondedStats, JsonForms) {
  // JSON has no NaN, so an undefined spread is written as null.
  BondStatistic b{0, 1, 0.47, NAN, 3};
  EXPECT_EQ(kelm::common::json_write_compact(bond_stat_to_json(b)),
            R"({"bead_i":0,"bead_j":1,"mean":0.47,"samples":3,"std":null})");
  std::string direct;
  bond_stat_write_json(b, direct);
  // The direct writer puts std before samples, unlike the alphabetical order of the value form
  // above.
  EXPECT_LT(direct.find("\"std\""), direct.find("\"samples\""));
  AngleStatistic a{0, 1, 2, 110.0, 8.5, 3};
  EXPECT_EQ(kelm::common::json_write_compact(angle_stat_to_json(a)),
            R"({"bead_i":0,"bead_j":1,"bead_k":2,"mean_deg":110.0,"samples":3,"std_deg":8.5})");
  DihedralStatistic d{0, 1, 2, 3, -60.0, 1.0, 2};
  EXPECT_EQ(
      kelm::common::json_write_compact(dihedral_stat_to_json(d)),
      R"({"bead_i":0,"bead_j":1,"bead_k":2,"bead_l":3,"mean_deg":-60.0,"samples":2,"std_deg":1.0})");
}

TEST(BondedStats, DerivedAnglesAndDihedrals) {
  using kelm::cg::cg_derive_angles_and_dihedrals;
  using A3 = std::array<std::size_t, 3>;
  using A4 = std::array<std::size_t, 4>;
  auto chain = cg_derive_angles_and_dihedrals(4, {{0, 1}, {1, 2}, {2, 3}});
  EXPECT_EQ(chain.first, (std::vector<A3>{{0, 1, 2}, {1, 2, 3}}));
  EXPECT_EQ(chain.second, (std::vector<A4>{{0, 1, 2, 3}}));
  // Direction, order and repetition of bonds must not change the result.
  EXPECT_EQ(cg_derive_angles_and_dihedrals(4, {{3, 2}, {2, 1}, {1, 0}, {1, 0}}), chain);
  auto branch = cg_derive_angles_and_dihedrals(4, {{1, 0}, {1, 2}, {1, 3}});
  EXPECT_EQ(branch.first, (std::vector<A3>{{0, 1, 2}, {0, 1, 3}, {2, 1, 3}}));
  auto ring = cg_derive_angles_and_dihedrals(4, {{0, 1}, {1, 2}, {2, 3}, {3, 0}});
  EXPECT_EQ(ring.first.size(), 4u);
  ASSERT_EQ(ring.second.size(), 4u);
  // A dihedral read backwards is the same one, so each is listed once, from its lower end.
  for (const auto& d : ring.second) EXPECT_LT(d[0], d[3]);
  auto triangle = cg_derive_angles_and_dihedrals(3, {{0, 1}, {1, 2}, {2, 0}});
  EXPECT_EQ(triangle.first.size(), 3u);
  // Three bonds in a row round a triangle return to the first bead, so no four distinct beads
  // exist.
  EXPECT_TRUE(triangle.second.empty());
  auto none = cg_derive_angles_and_dihedrals(0, {{0, 1}});
  EXPECT_TRUE(none.first.empty() && none.second.empty());
}
}  // namespace bonded_stats_test
