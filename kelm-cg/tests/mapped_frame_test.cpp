/*
 * Checks the arithmetic done on one frame of mapped beads against small hand-computed cases. The
 * virtual site tests build sites into a coordinate list that the builder grows in place, so they
 * start from a fresh copy for every build. The metric tests cover radius of gyration, solvent
 * accessible surface, series statistics and radius lookup. The bonded tests pass value lists to
 * measuring calls that append to them, then follow such lists into labelled series and
 * member-keyed maps.
 */
#include "kelm/cg/mapped/frame.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace mapped_frame_test {

using namespace kelm::cg;
using kelm::cg::BondedTermGroup;
using kelm::cg::BondedTermGroups;
using kelm::cg::BondedVirtualSite;

namespace {

// Wraps the sites in a term set whose other groups stay empty, so nothing but the virtual sites
// can affect a result.
BondedTermGroups vsites(std::vector<BondedVirtualSite> v) {
  BondedTermGroups t;
  t.virtual_sites = std::move(v);
  return t;
}

void expect_point(const MappedPoint& p, float x, float y, float z, float tol = 1e-5f) {
  EXPECT_NEAR(p[0], x, tol);
  EXPECT_NEAR(p[1], y, tol);
  EXPECT_NEAR(p[2], z, tol);
}

}  // namespace

TEST(VirtualSites, GrowsListAndInterpolates) {
  MappedCoords c{{0, 0, 0}, {4, 0, 0}, {9, 9, 9}, {9, 9, 9}};
  // A site holds its kind, zero-based index, function, defining beads and parameters. Index 5 in a
  // four-bead list needs six entries, so the unclaimed slot 4 is filled with zeros. The site
  // itself lands at 0 + 0.25 * (4 - 0) = 1 on x.
  auto t = vsites({{"2", 5, 1, {0, 1}, {0.25}}});
  EXPECT_EQ(cg_mapped_coordinate_count(4, t), 6u);
  ASSERT_TRUE(cg_build_virtual_sites(c, t, nullptr));
  ASSERT_EQ(c.size(), 6u);
  expect_point(c[4], 0, 0, 0);
  expect_point(c[5], 1, 0, 0);
  // The count is the larger of the existing length and the highest site index plus one, so nine
  // coordinates stay nine.
  EXPECT_EQ(cg_mapped_coordinate_count(9, t), 9u);
}

TEST(VirtualSites, Constructions) {
  // i at origin, j on +x (3 Å), k on +y (2 Å).
  const MappedCoords base{{0, 0, 0}, {3, 0, 0}, {0, 2, 0}, {0, 0, 5}};
  struct Row {
    BondedVirtualSite vs;
    MappedPoint want;
  };
  // Length parameters are in nm while positions are in Å, so 0.1 moves a site by 1 Å. In the last
  // row the weights add up to 0, yet the expected point is bead 0 and not an error, so dividing by
  // their plain sum would not pass.
  const Row rows[] = {
      // 0.1 nm along i->j
      {{"2", 4, 2, {0, 1}, {0.1}}, {1, 0, 0}},
      // half of each unit vector
      {{"3", 4, 1, {0, 1, 2}, {1.0, 1.0}}, {0.5f, 0.5f, 0}},
      // v = (1-a) r_ij + a r_jk normalised, b = 0.1 nm
      {{"3", 4, 2, {0, 1, 2}, {0.0, 0.1}}, {1, 0, 0}},
      // 90 degrees, 0.1 nm: perpendicular on k's side
      {{"3", 4, 3, {0, 1, 2}, {90.0, 0.1}}, {0, 1, 0}},
      // minus c times the unit cross product
      {{"3", 4, 4, {0, 1, 2}, {0.0, 0.0, 0.1}}, {0, 0, -1}},
      {{"n", 4, 1, {0, 1, 2}, {}}, {1, 2.0f / 3.0f, 0}},
      {{"n", 4, 2, {0, 1}, {}}, {1.5f, 0, 0}},
      {{"n", 4, 3, {0, 1}, {1.0, -1.0}}, {0, 0, 0}},
  };
  for (const auto& r : rows) {
    // The build writes site 4 into the list, so every row needs its own copy of the four base
    // beads.
    MappedCoords c = base;
    auto res = cg_build_virtual_sites(c, vsites({r.vs}), nullptr);
    ASSERT_TRUE(res) << r.vs.label << "/" << r.vs.function << ": " << res.error();
    SCOPED_TRACE(r.vs.label + "/" + std::to_string(r.vs.function));
    expect_point(c[4], r.want[0], r.want[1], r.want[2]);
  }
  // 4/2: m = (a r_ik - r_ij) x (b r_il - r_ij), site = x_i - c m̂
  MappedCoords c = base;
  // Here m = (-3, 2, 0) x (-3, 0, 5) = (10, 15, 6), of length 19. Bead i is at the origin, so the
  // site's distance from it is c, 0.1 nm or 1 Å, whatever the direction of m.
  ASSERT_TRUE(
      cg_build_virtual_sites(c, vsites({{"4", 4, 2, {0, 1, 2, 3}, {1.0, 1.0, 0.1}}}), nullptr));
  EXPECT_NEAR(std::sqrt(c[4][0] * c[4][0] + c[4][1] * c[4][1] + c[4][2] * c[4][2]), 1.0, 1e-5);
  // masses weigh "n"/2
  c = base;
  // With masses the centre is (3 * 0 + 1 * 3) / 4 = 0.75; without them the same site sat at 1.5.
  std::vector<double> masses{3.0, 1.0};
  ASSERT_TRUE(cg_build_virtual_sites(c, vsites({{"n", 4, 2, {0, 1}, {}}}), &masses));
  expect_point(c[4], 0.75f, 0, 0);
}

TEST(VirtualSites, Errors) {
  // Beads 0 and 1 coincide on purpose, which gives the first row a direction that cannot be
  // normalised.
  const MappedCoords base{{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  struct Row {
    BondedVirtualSite vs;
    std::string msg;
  };
  // Messages number beads and sites from one, so index 6 reads as site 7 and bead index 9 as bead
  // 10. The coordinate count of 7 is the length after growing for the site. The "33" row shows
  // that the whole label is matched, not its first character.
  const Row rows[] = {
      {{"2", 6, 2, {0, 1}, {0.05}}, "virtual site definition uses a zero-length vector"},
      {{"3", 6, 2, {0, 2, 3}, {0.5}}, "virtual site 7 requires 2 parameters"},
      {{"3", 6, 1, {0, 1, 2, 3}, {1, 1}}, "virtual site 7 requires 3 defining beads"},
      {{"4", 6, 1, {0, 1, 2, 3}, {1, 1, 1}},
       "unsupported virtual site kind virtual_sites4 function 1"},
      {{"5", 6, 1, {0}, {}}, "unsupported virtual site kind virtual_sites5 function 1"},
      {{"33", 6, 1, {0}, {}}, "unsupported virtual site kind virtual_sites33 function 1"},
      {{"n", 6, 1, {}, {}}, "virtual site 7 requires defining beads"},
      {{"n", 6, 3, {2, 3}, {0.0, 0.0}}, "virtual site center has zero total weight"},
      {{"n", 6, 3, {2, 3}, {1.0}},
       "virtual_sitesn function 3 for site 7 requires one weight per defining bead"},
      {{"2", 6, 1, {0, 9}, {0.5}},
       "virtual site 7 uses defining bead 10 but mapped coordinate count is 7"},
  };
  for (const auto& r : rows) {
    MappedCoords c = base;
    auto res = cg_build_virtual_sites(c, vsites({r.vs}), nullptr);
    ASSERT_FALSE(res) << r.msg;
    EXPECT_EQ(res.error(), r.msg);
  }
}

TEST(VirtualSites, ListOrderAndLaterSites) {
  // site 5 reads site 6 before it is placed (zero), then site 6 is placed.
  MappedCoords c{{2, 0, 0}, {4, 0, 0}};
  // Sites are placed in list order, not sorted by dependency. Site 5 averages 2 with the zero
  // still in slot 6 and gets 1; placing site 6 first would have given 2.5. The second pass starts
  // from a fresh copy and must give the same numbers, so nothing carries over between frames.
  auto t = vsites({{"2", 5, 1, {0, 6}, {0.5}}, {"2", 6, 1, {0, 1}, {0.5}}});
  for (int frame = 0; frame < 2; ++frame) {
    MappedCoords f = c;
    ASSERT_TRUE(cg_build_virtual_sites(f, t, nullptr));
    expect_point(f[5], 1, 0, 0);
    expect_point(f[6], 3, 0, 0);
  }
  // an error keeps the sites already written
  MappedCoords f = c;
  // The second site takes its direction from bead 0 to itself and fails, after the first was
  // already placed at (2 + 4) / 2 = 3.
  auto bad = vsites({{"2", 2, 1, {0, 1}, {0.5}}, {"2", 3, 2, {0, 0}, {0.1}}});
  EXPECT_FALSE(cg_build_virtual_sites(f, bad, nullptr));
  expect_point(f[2], 3, 0, 0);
}

TEST(MappedMetrics, RadiusOfGyration) {
  MappedCoords c{{0, 0, 0}, {2, 0, 0}};
  EXPECT_DOUBLE_EQ(*cg_frame_radius_of_gyration(c, nullptr), 1.0);
  // The mass centre is at 0.5, so the mean square distance is (3 * 0.25 + 1 * 2.25) / 4 = 0.75.
  std::vector<double> m{3.0, 1.0};
  EXPECT_DOUBLE_EQ(*cg_frame_radius_of_gyration(c, &m), std::sqrt(0.75));
  // True weighting would put the centre on the second bead and give 0. The expected 1.0 is the
  // unweighted value, so this mass list falls back to equal weights.
  std::vector<double> zero_first{0.0, 1.0};
  EXPECT_DOUBLE_EQ(*cg_frame_radius_of_gyration(c, &zero_first), 1.0);
  EXPECT_FALSE(cg_frame_radius_of_gyration({}, nullptr));
  // A NaN coordinate still yields a value, and it is cg_push_finite that keeps it out of the
  // series.
  MappedCoords nan{{NAN, 0, 0}};
  std::vector<double> s;
  cg_push_finite(s, *cg_frame_radius_of_gyration(nan, nullptr));
  EXPECT_TRUE(s.empty());
}

TEST(MappedMetrics, GoldenSpiralAndSasa) {
  auto pts = cg_golden_spiral_points(960);
  ASSERT_EQ(pts.size(), 960u);
  for (const auto& p : pts) EXPECT_NEAR(p[0] * p[0] + p[1] * p[1] + p[2] * p[2], 1.0, 1e-12);
  // The points divide the y axis into 960 equal bands of height 2/960, and the first lies in the
  // middle of the top band.
  EXPECT_NEAR(pts.front()[1], 1.0 - 1.0 / 960, 1e-15);
  EXPECT_FALSE(cg_sasa_sphere_points(0));

  // Radius 0.2 plus probe 0.1 gives a sphere of 0.3, whose area is 4 * pi * 0.09. Positions here
  // share the unit of the radii, unlike the virtual site tests. With no neighbour to hide points
  // the area is exact for both point counts.
  const double single = 4.0 * M_PI * 0.09;
  MappedCoords one{{0, 0, 0}};
  for (std::size_t n : {8u, 100u})
    EXPECT_NEAR(*cg_frame_sasa(one, {0.2}, 0.1, cg_golden_spiral_points(n)), single, 1e-12);
  MappedCoords apart{{0, 0, 0}, {1, 0, 0}};
  EXPECT_NEAR(*cg_frame_sasa(apart, {0.2, 0.2}, 0.1, pts), 2 * single, 1e-12);
  // Concentric spheres of 0.1 and 0.3: the small one is fully buried and adds nothing, the large
  // one keeps its whole area.
  MappedCoords same{{0, 0, 0}, {0, 0, 0}};
  EXPECT_NEAR(*cg_frame_sasa(same, {0.1, 0.3}, 0.0, pts), single, 1e-12);
  // overlapping spheres lose area, but not all of it
  MappedCoords near{{0, 0, 0}, {0.3f, 0, 0}};
  // Two spheres of radius 0.3 at distance 0.3 each lose a cap of height 0.15, a quarter of their
  // area, so the exact total is 1.5 times a single sphere.
  double a = *cg_frame_sasa(near, {0.2, 0.2}, 0.1, pts);
  EXPECT_LT(a, 2 * single);
  EXPECT_GT(a, single);

  EXPECT_FALSE(cg_frame_sasa(apart, {-0.1, 0.2}, 0.1, pts));
  EXPECT_FALSE(cg_frame_sasa(apart, {NAN, 0.2}, 0.1, pts));
  EXPECT_FALSE(cg_frame_sasa(apart, {0.2, 0.2}, -0.1, pts));
  EXPECT_FALSE(cg_frame_sasa(apart, {0.2}, 0.1, pts));
  EXPECT_FALSE(cg_frame_sasa(apart, {0.2, 0.2}, 0.1, {}));
  // Negative zero is accepted, so the probe test must compare with zero and not look at the sign
  // bit.
  EXPECT_TRUE(cg_frame_sasa(apart, {0.2, 0.2}, -0.0, pts));
}

TEST(MappedMetrics, SeriesSummary) {
  auto s = cg_series_summary({1.0, 2.0, 3.0});
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(s->mean, 2.0);
  // The deviation divides by n, not n - 1: (1 + 0 + 1) / 3.
  EXPECT_DOUBLE_EQ(s->std, std::sqrt(2.0 / 3.0));
  EXPECT_EQ(s->count, 3u);
  EXPECT_FALSE(cg_series_summary({}));
}

TEST(MappedMetrics, VdwRadii) {
  EXPECT_EQ(cg_element_vdw_radius(" cl "), 0.175);
  EXPECT_FALSE(cg_element_vdw_radius("Cl2"));
  EXPECT_FALSE(cg_element_vdw_radius(""));
  EXPECT_FALSE(cg_element_vdw_radius("CU"));
  // With no element given, the name is first tried as a symbol, so CA gets calcium's radius. CB is
  // no symbol and falls back to carbon, and 1HB is read as hydrogen past its digit. An explicit
  // element overrides the name.
  EXPECT_EQ(cg_atom_vdw_radius("", "CA"), 0.231);
  EXPECT_EQ(cg_atom_vdw_radius("", "CB"), 0.170);
  EXPECT_EQ(cg_atom_vdw_radius("C", "CA"), 0.170);
  EXPECT_EQ(cg_atom_vdw_radius("", "1HB"), 0.120);
  EXPECT_FALSE(cg_atom_vdw_radius("", "123"));
  EXPECT_EQ(cg_bead_name_vdw_radius("Na"), 0.227);
  EXPECT_FALSE(cg_bead_name_vdw_radius("SC1"));
  EXPECT_FALSE(cg_bead_name_vdw_radius("Q5a"));
  EXPECT_FALSE(cg_bead_name_vdw_radius("  "));
}

TEST(BondedGeometry, MeasurementsAndSkips) {
  MappedCoords c{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 0, 1}, {1, 0, -1}, {1, -1, 0}, {2, 0, 0}};
  // Index 7 is past the seven beads, so that bond is skipped without a placeholder. The second
  // call appends, giving two values per call and four in total.
  std::vector<BondedTermGroup> bonds{{{{0, 1}, {3, 7}, {0, 2}}, "b"}};
  auto bv = cg_empty_value_lists(1);
  cg_measure_bonds(bv, bonds, c);
  cg_measure_bonds(bv, bonds, c);
  EXPECT_EQ(bv[0], (std::vector<double>{1.0, 1.0, 1.0, 1.0}));

  // The middle index is the vertex. The first triple has a zero-length arm and must give 0 rather
  // than NaN.
  std::vector<BondedTermGroup> angles{{{{0, 0, 1}, {0, 1, 6}, {6, 0, 1}, {2, 0, 1}}, ""}};
  auto av = cg_empty_value_lists(1);
  cg_measure_angles(av, angles, c);
  ASSERT_EQ(av[0].size(), 4u);
  EXPECT_EQ(av[0][0], 0.0);
  EXPECT_DOUBLE_EQ(av[0][1], 180.0);
  EXPECT_DOUBLE_EQ(av[0][2], 0.0);
  EXPECT_NEAR(av[0][3], 90.0, 1e-12);

  // j = 0, k = 1, i = 2: l on +z, -z, -y (trans), +y (cis)
  std::vector<BondedTermGroup> dihedrals{{{{2, 0, 1, 3}, {2, 0, 1, 4}, {2, 0, 1, 5}}, ""}};
  auto dv = cg_empty_value_lists(1);
  cg_measure_dihedrals(dv, dihedrals, c);
  ASSERT_EQ(dv[0].size(), 3u);
  EXPECT_NEAR(dv[0][0], 90.0, 1e-12);
  EXPECT_NEAR(dv[0][1], -90.0, 1e-12);
  EXPECT_NEAR(std::abs(dv[0][2]), 180.0, 1e-12);
  // zero axis: sign of r_i . r_l decides
  MappedCoords z{{0, 1, 0}, {0, 0, 0}, {0, 0, 0}, {0, 1, 1}, {0, -1, 0}};
  // Beads 1 and 2 coincide at the origin. The products are 1 for bead 3 and -1 for bead 4, which
  // give 0 and 180 degrees.
  std::vector<BondedTermGroup> zd{{{{0, 1, 2, 3}, {0, 1, 2, 4}}, ""}};
  auto zv = cg_empty_value_lists(1);
  cg_measure_dihedrals(zv, zd, z);
  EXPECT_EQ(zv[0][0], 0.0);
  EXPECT_DOUBLE_EQ(std::abs(zv[0][1]), 180.0);
}

TEST(BondedGeometry, DihedralSignFollowsIupac) {
  for (double t : {-150.0, -60.0, 0.0, 30.0, 120.0}) {
    double r = t * M_PI / 180.0;
    // Bead i points along +y and l is turned by t about the x axis, so t is the expected dihedral,
    // positive when clockwise looking from j to k. The angles stay clear of ±180, where a plain
    // difference could jump by 360.
    MappedCoords c{{0, 1, 0}, {0, 0, 0}, {1, 0, 0}, {1, float(std::cos(r)), float(std::sin(r))}};
    auto v = cg_empty_value_lists(1);
    cg_measure_dihedrals(v, {{{{0, 1, 2, 3}}, ""}}, c);
    EXPECT_NEAR(v[0][0], t, 1e-5);
  }
}

TEST(BondedGeometry, SeriesAndMemberMaps) {
  std::vector<BondedTermGroup> groups{
      {{{2, 5}}, "bond_2_5"}, {{}, "empty"}, {{{5, 2}}, ""}, {{{0, 1}, {1, 3}}, "two"}};
  // Entry n holds the values of group n. The group without values is dropped from the series, and
  // an empty label becomes no label.
  ValueLists values{{1.0}, {}, {2.0}, {3.0, 4.0}};
  auto series = cg_collect_group_series(groups, ValueLists(values));
  ASSERT_EQ(series.size(), 3u);
  EXPECT_EQ(series[0].label, "bond_2_5");
  EXPECT_FALSE(series[1].label);
  EXPECT_EQ(series[1].values, std::vector<double>{2.0});
  EXPECT_EQ(series[2].first_member, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(series[2].members.size(), 2u);

  // Bond keys are put in ascending order, so 5-2 lands on 2-5 and its value 2.0 replaces the
  // earlier 1.0. The group with two members gets no key.
  auto bonds = cg_member_value_map(MemberKeyKind::Bond, groups, ValueLists(values));
  ASSERT_EQ(bonds.size(), 1u);
  EXPECT_EQ(bonds.at({2, 5}), std::vector<double>{2.0});
  // The angle key keeps the member order as given and is not turned into 1, 2, 3.
  auto angle = cg_member_value_map(MemberKeyKind::Angle, {{{{3, 2, 1}}, ""}}, {{7.0}});
  EXPECT_EQ(angle.count({3, 2, 1}), 1u);
}
}  // namespace mapped_frame_test
