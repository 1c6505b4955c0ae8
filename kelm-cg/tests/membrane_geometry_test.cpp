/*
 * Pins down the numeric ground rules that membrane building rests on: seeded random streams, cell
 * vectors and periodic distances, candidate points inside a cell, ion names and in-plane wrapping.
 * Streams are checked against fixed values because the same seed, label and subject must keep
 * giving the same layout. The cell tests go from resolving the vectors to margins, and from
 * margins to grid and random points, which depend on both.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numeric>
#include <vector>

#include "kelm/cg/membrane/cell.hpp"
#include "kelm/cg/membrane/ions.hpp"
#include "kelm/cg/geometry/streams.hpp"
#include "sylo/core/splitmix.hpp"
#include "kelm/cg/geometry/regions.hpp"

namespace kelm::cg::membrane_geometry_test {
namespace {

TEST(SeededStream, KnownStatesAndDraws) {
  // Evaluated at compile time, so both functions must stay constexpr and a changed constant breaks
  // the build.
  static_assert(sylo::core::splitmix64_mix(0x9e3779b97f4a7c15ull) == 0xe220a8397b1dcdafull);
  static_assert(seeded_stream_state(1, "leaflet_random_candidates", "m:l", 3) ==
                0xa0db0eaaf9d62db6ull);
  // Only the concatenation of label and subject matters.
  EXPECT_EQ(seeded_stream_state(9, "ab", "c", 4), seeded_stream_state(9, "a", "bc", 4));
  EXPECT_NE(seeded_stream_state(9, "x", "m:l1", 4), seeded_stream_state(9, "x", "m:l2", 4));
  auto s = SeededStream::start(7, "solvent", "z", 2);
  EXPECT_EQ(s.next_u64(), 0x834fb717356171ffull);
  EXPECT_EQ(s.next_u64(), 0x2eccdc028fe86301ull);
  // The range is half-open: 1.0 itself must not be drawn.
  for (int i = 0; i < 1000; ++i) {
    const double u = s.next_unit();
    ASSERT_TRUE(u >= 0.0 && u < 1.0);
  }
}

TEST(SeededStream, ChainedShuffle) {
  // Reference orders from an independent big-integer model.
  std::vector<int> v(6), w(6), x(5);
  std::iota(v.begin(), v.end(), 0);
  std::iota(w.begin(), w.end(), 0);
  std::iota(x.begin(), x.end(), 0);
  seeded_chained_shuffle<int>(v, 0);  // zero state is taken as 1
  seeded_chained_shuffle<int>(w, 1);
  seeded_chained_shuffle<int>(x, 12345);
  EXPECT_EQ(v, (std::vector<int>{0, 2, 1, 4, 3, 5}));
  EXPECT_EQ(v, w);
  EXPECT_EQ(x, (std::vector<int>{2, 0, 1, 3, 4}));
  // A single element has nothing to swap with and must come back unchanged.
  std::vector<int> one{7};
  seeded_chained_shuffle<int>(one, 3);
  EXPECT_EQ(one, std::vector<int>{7});
}

// The box size and the unit cell describe the same cube, so a test can drop the unit cell and
// expect equal answers from the box path.
BuildSystem cubic_system(std::string pbc) {
  BuildSystem s;
  s.pbc = std::move(pbc);
  s.box_size_angstrom = {10.0f, 10.0f, 10.0f};
  s.unit_cell_angstrom = std::array<float, 6>{10, 10, 10, 90, 90, 90};
  return s;
}

TEST(BuildCell, Resolution) {
  auto s = cubic_system("xyz");
  auto cell = build_resolved_cell(s);
  ASSERT_TRUE(cell);
  EXPECT_FLOAT_EQ((*cell)[0][0], 10.0f);
  // Not compared exactly, because the cosine of 90 degrees does not come out as exactly zero in
  // floating point.
  EXPECT_NEAR((*cell)[1][0], 0.0f, 1e-5f);
  EXPECT_FLOAT_EQ((*cell)[2][2], 10.0f);
  // At gamma 180 the first two vectors are antiparallel and span no area.
  s.unit_cell_angstrom = std::array<float, 6>{10, 10, 10, 90, 90, 180};
  EXPECT_FALSE(build_resolved_cell(s));
  // The third vector's x and y parts, as fractions of its length, are about -0.985 and 0.985.
  // Their squares sum to 1.94, above 1, so the squared height is negative.
  s.unit_cell_angstrom = std::array<float, 6>{10, 10, 10, 10, 170, 90};  // no height left
  EXPECT_FALSE(build_resolved_cell(s));
  // No cell: the box size is the extent; box vectors win over a unit cell.
  s.box_size_angstrom = {12.0f, 13.0f, 14.0f};
  // The unit cell set above is still present and cannot be resolved, so this goes through the
  // fallback.
  EXPECT_EQ(build_cell_extents(s), (Vec3f{12.0f, 13.0f, 14.0f}));
  s.box_vectors_angstrom = Mat3f{Vec3f{10, 0, 0}, Vec3f{-5, 8, 0}, Vec3f{0, 0, 6}};
  // Along x the corners run from -5 to 10, giving an extent of 15 rather than the first vector's
  // length.
  EXPECT_EQ(build_cell_extents(s), (Vec3f{15.0f, 8.0f, 6.0f}));
  // 10 * 8 * 6; the shear of the second vector adds no volume.
  EXPECT_FLOAT_EQ(cell_volume(*build_resolved_cell(s)), 480.0f);
}

TEST(BuildCell, MinimumImage) {
  const Vec3f p{0.5f, 0.5f, 0.5f};
  struct Case {
    const char* pbc;
    Vec3f q;
    float d2;
  };
  // A difference of 9 in a box of 10 wraps to 1 if that axis is periodic and stays 9, squared 81,
  // if not. A difference of exactly half the box, 5, gives 25 from either side.
  for (const Case& c :
       {Case{"xy", {9.5f, 0.5f, 0.5f}, 1.0f}, Case{"xy", {0.5f, 0.5f, 9.5f}, 81.0f},
        Case{"none", {9.5f, 0.5f, 0.5f}, 81.0f}, Case{"xyz", {5.5f, 0.5f, 0.5f}, 25.0f}}) {
    auto s = cubic_system(c.pbc);
    EXPECT_NEAR(placement_min_image_distance_sq(p, c.q, s), c.d2, 1e-3f) << c.pbc;
    s.unit_cell_angstrom.reset();  // the orthorhombic box path
    EXPECT_NEAR(placement_min_image_distance_sq(p, c.q, s), c.d2, 1e-3f) << c.pbc;
  }
  // A box axis that is not positive is never wrapped.
  BuildSystem s;
  s.box_size_angstrom = {0.0f, 10.0f, 10.0f};
  EXPECT_FLOAT_EQ(placement_min_image_distance_sq({0, 0, 0}, {9, 0, 0}, s), 81.0f);
}

TEST(BuildCell, MarginsInsideAndGrid) {
  const Mat3f cube{Vec3f{10, 0, 0}, Vec3f{0, 10, 0}, Vec3f{0, 0, 10}};
  const Vec3f centre{5, 5, 5};
  EXPECT_EQ(*cell_fractional_margins(cube, 0.0f), (Vec3f{0, 0, 0}));
  // A buffer of 2 on a side of 10 is a fraction of 0.2.
  EXPECT_EQ(*cell_fractional_margins(cube, 2.0f), (Vec3f{0.2f, 0.2f, 0.2f}));
  EXPECT_FALSE(
      cell_fractional_margins(Mat3f{Vec3f{10, 0, 0}, Vec3f{0, 0, 0}, Vec3f{0, 0, 10}}, 1.0f));
  // The cell is centred on its given point, so it spans 0 to 10 and the buffer leaves 2 to 8.
  EXPECT_TRUE(placement_point_inside_cell({2.5f, 5, 5}, centre, cube, 2.0f));
  EXPECT_FALSE(placement_point_inside_cell({1.5f, 5, 5}, centre, cube, 2.0f));
  // A margin of 0.6 from both sides leaves no interior, so even the centre is rejected.
  EXPECT_FALSE(placement_point_inside_cell({5, 5, 5}, centre, cube, 6.0f));

  const std::array<Vec3f, 1> zero{Vec3f{0, 0, 0}};
  // Spacing 5 on a side of 10 gives two steps per axis with middles at 2.5 and 7.5, hence 2 * 2 *
  // 2 points.
  auto g = placement_grid_candidates_in_cell(centre, cube, 0.0f, 5.0f, zero);
  ASSERT_EQ(g.size(), 8u);  // a fastest, then b, then c
  EXPECT_EQ(g[0], (Vec3f{2.5f, 2.5f, 2.5f}));
  EXPECT_EQ(g[1], (Vec3f{7.5f, 2.5f, 2.5f}));
  EXPECT_EQ(g[2], (Vec3f{2.5f, 7.5f, 2.5f}));
  EXPECT_EQ(g[4], (Vec3f{2.5f, 2.5f, 7.5f}));
  // A margin of exactly one half collapses every axis onto its middle plane.
  g = placement_grid_candidates_in_cell(centre, cube, 5.0f, 5.0f, zero);
  // The eight coinciding points are not merged.
  ASSERT_EQ(g.size(), 8u);
  for (const auto& p : g) EXPECT_EQ(p, centre);
  EXPECT_TRUE(placement_grid_candidates_in_cell(centre, cube, 5.5f, 5.0f, zero).empty());
  // Points come from the offset list, so an empty list yields none.
  EXPECT_TRUE(placement_grid_candidates_in_cell(centre, cube, 0.0f, 5.0f, {}).empty());
  // Raw fractions of exactly 1 are kept, above 1 skipped.
  const std::array<Vec3f, 2> half{Vec3f{0.5f, 0.5f, 0.5f}, Vec3f{0.6f, 0.0f, 0.0f}};
  // Spacing 20 leaves a single step with its middle at 0.5. Adding 0.5 gives 1.0 and the far
  // corner; adding 0.6 gives 1.1, which is dropped.
  g = placement_grid_candidates_in_cell(centre, cube, 0.0f, 20.0f, half);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0], (Vec3f{10, 10, 10}));
}

TEST(BuildCell, RandomPointDrawsOnlyOpenAxes) {
  const Mat3f cell{Vec3f{10, 0, 0}, Vec3f{0, 10, 0}, Vec3f{0, 0, 4}};
  const Vec3f centre{0, 0, 0};
  auto s = SeededStream::start(3, "solvent", "w", 1);
  // A copy taken before the call replays the same draws independently.
  auto ref = s;
  // Buffer 2 gives margins 0.2, 0.2, 0.5: two draws, z fixed at the middle.
  const Vec3f p = placement_random_point_in_cell(centre, cell, 2.0f, s);
  // The open span is 1 - 2 * 0.2 = 0.6, starting at 0.2, so x and y fall between -3 and 3.
  const float fa = static_cast<float>(ref.next_unit()) * 0.6f + 0.2f;
  const float fb = static_cast<float>(ref.next_unit()) * 0.6f + 0.2f;
  EXPECT_FLOAT_EQ(p[0], fa * 10.0f - 5.0f);
  EXPECT_FLOAT_EQ(p[1], fb * 10.0f - 5.0f);
  EXPECT_FLOAT_EQ(p[2], 0.0f);
  // Equal states show that the closed z axis consumed no draw, which would shift every later one.
  EXPECT_EQ(s.state, ref.state);
  // A flat cell gives the centre without drawing.
  const auto before = s.state;
  EXPECT_EQ(placement_random_point_in_cell({1, 2, 3}, Mat3f{}, 0.0f, s), (Vec3f{1, 2, 3}));
  EXPECT_EQ(s.state, before);
}

TEST(IonSpecies, Resolution) {
  struct Case {
    const char* name;
    const char* molecule;
    const char* atom;
    int charge;
    int nominal;
  };
  // The list type is spelled out because the bare braced rows give the compiler nothing to deduce
  // from. Case matters in the input: "Na" yields atom "Na+" but "na" yields "NA". For "Mg" the
  // charge is 2 while the nominal charge stays 1.
  for (const Case& c : std::initializer_list<Case>{
           {"Na", "NA", "Na+", 1, 1},
           {" Na ", "NA", "Na+", 1, 1},
           {"na", "NA", "NA", 1, 1},
           {"Na_", "NA", "NA", 1, 1},
           {"na+", "NA", "Na+", 1, 1},
           {"Cl", "CL", "Cl-", -1, -1},
           {"cl", "CL", "CL", -1, -1},
           {"cl-", "CL", "Cl-", -1, -1},
           {"Mg", "MG", "MG", 2, 1},
           {"Ca+", "CA+", "CA+", 1, 1},
           {"nc3", "NC3+", "NC3", 1, 1},
           {"NC3+", "NC3+", "NC3", 1, 1},
           {"ACE", "ACE", "CL", -1, -1},
           {"ClO4", "CLO4", "CLO", -1, -1},
           {"clo4-", "CLO4", "CLO", -1, -1},
           {"NaW", "NaW", "NaW", 1, 1},
           {"iod", "IOD", "ID", -1, -1},
       }) {
    const auto ion = resolve_ion_species(c.name);
    ASSERT_TRUE(ion) << c.name;
    EXPECT_EQ(ion->molecule_name, c.molecule) << c.name;
    EXPECT_EQ(ion->atom_name, c.atom) << c.name;
    EXPECT_EQ(ion->charge_e, c.charge) << c.name;
    EXPECT_EQ(ion->nominal_charge_e, c.nominal) << c.name;
  }
  // Charges written with a digit are not recognised, nor are names without letters.
  for (const char* none : {"Mg2+", "Ca2+", "", "+-", "Sodium"})
    EXPECT_FALSE(resolve_ion_species(none)) << none;
  // The result is upper-cased and cut to five characters; with no usable character left it becomes
  // "ION".
  EXPECT_EQ(fallback_ion_residue_name("Sodium-22"), "SODIU");
  EXPECT_EQ(fallback_ion_residue_name("+-"), "ION");
  EXPECT_EQ(normalize_molecule_key("po-dg"), "PODG");
}

}  // namespace
}  // namespace kelm::cg::membrane_geometry_test

namespace kelm::cg::membrane_geometry_test {
namespace {

TEST(RegionWrap, PeriodicAxes) {
  const AxisBox box{0, 10, 0, 10};
  const InPlaneCell none;
  EXPECT_EQ(wrap_point_periodic({-1, 5}, box, true, true, none), (Point2f{9, 5}));
  // The upper edge maps to the lower one, so a wrapped coordinate is never equal to the high
  // bound.
  EXPECT_EQ(wrap_point_periodic({10, 5}, box, true, true, none), (Point2f{0, 5}));
  EXPECT_EQ(wrap_point_periodic({-1, -1}, box, false, false, none), (Point2f{-1, -1}));
  // The x range has zero width and is left alone instead of being divided by.
  EXPECT_EQ(wrap_point_periodic({-1, 5}, AxisBox{5, 5, 0, 10}, true, true, none), (Point2f{-1, 5}));
  // An active cell takes precedence over the box, which would have wrapped the same point to (8,
  // 2).
  const InPlaneCell oblique{true, {0, 0}, {10, 0}, {5, 10}};
  const Point2f w = wrap_point_periodic({-2, 12}, box, true, true, oblique);
  EXPECT_NEAR(w[0], 3.0f, 1e-5f);  // (-2, 12) = -0.8 a + 1.2 b -> 0.2 a + 0.2 b
  EXPECT_NEAR(w[1], 2.0f, 1e-5f);
}

}  // namespace
}  // namespace kelm::cg::membrane_geometry_test
