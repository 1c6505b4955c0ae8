/*
 * Builds protein boundaries from JSON settings and small PDB files written to a temporary
 * directory, then checks the shape chosen, its size and the error texts. Later tests construct
 * boundary shapes directly and ask whether a bead of a given radius fits, how far it is in
 * violation and where it is moved to. Others combine the boundary with patch and hole regions, or
 * check buffered areas. The hull test on a real protein needs a fixture file and is skipped when
 * that is absent.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <fmt/format.h>

#include "kelm/cg/membrane/protein_boundary.hpp"
#include "kelm/common/json_read.hpp"
#include "sylo/testing/support.hpp"

namespace kelm::cg::membrane_protein_boundary_test {
namespace {

using common::JsonValue;

// The text must be valid JSON, as the result is dereferenced without a check.
JsonValue parse(const std::string& text) { return *common::json_parse(text); }

// A PDB of beads at the given (x, y), z = 0.
std::string write_pdb(const sylo::testing::TempDir& dir, const std::string& name,
                      const std::vector<Point2f>& pts) {
  const std::string path = (dir / name).string();
  // The stream is closed when the function returns, so the file is complete before a caller hands
  // its path to the reader.
  std::ofstream out(path);
  // PDB fields are found by column, so the widths matter. Coordinates keep three decimals, and
  // each bead gets its own serial and residue number, counted from 1.
  for (std::size_t i = 0; i < pts.size(); ++i)
    out << fmt::format(
        "ATOM  {:5d}  CA  ALA A{:4d}    {:8.3f}{:8.3f}{:8.3f}  1.00  0.00           C\n", i + 1,
        i + 1, pts[i][0], pts[i][1], 0.0);
  out << "END\n";
  return path;
}

// The name m matters: the expected error texts below quote it.
JsonValue membrane(const std::string& boundary) {
  return parse(R"({"name": "m", "protein_boundary": )" + boundary + "}");
}
// With method none, a zero centre and no rotation, the beads keep the coordinates they have in the
// file, so expected values can be read off the point lists. Doubled braces are fmt's escape for
// literal ones.
JsonValue proteins(const std::string& path, const std::string& method = "none") {
  return parse(
      fmt::format(R"([{{"name": "p", "coordinates": "{}", "placement": {{"center_method": "{}",
        "center_angstrom": [0, 0, 0], "rotate_degrees_xyz": [0, 0, 0]}}}}])",
                  path, method));
}

// Doubles as a check of the shape's kind: std::get throws if the variant holds another one, which
// fails the test. The reference points into b, so b must outlive it.
template <class T>
const T& as(const ProteinBoundary& b) {
  return std::get<T>(b.shape);
}

TEST(ProteinBoundary, CircleRules) {
  sylo::testing::TempDir dir;
  const std::string line = write_pdb(dir, "line.pdb", {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}});
  // An explicit centre and radius read no protein at all.
  auto a = build_protein_boundary(
      membrane(R"({"protein": "nobody", "center_angstrom": [1, 2], "radius_angstrom": 5,
        "buffer_angstrom": 1.5})"),
      proteins(line));
  ASSERT_TRUE(a && *a);
  // The buffer comes off the radius: 5 - 1.5 = 3.5.
  EXPECT_EQ(as<ProteinBoundary::Circle>(**a).radius, 3.5f);
  // A hull is asked for, yet a circle comes back, centred at the middle of the beads, x = 3. The
  // radius 4 - 6 would be negative and is held at 0.
  auto b = build_protein_boundary(
      membrane(R"({"geometry": "convex_hull", "radius_angstrom": 4, "buffer_angstrom": 6})"),
      proteins(line));
  EXPECT_EQ(as<ProteinBoundary::Circle>(**b).center, (Point2f{3, 0}));
  EXPECT_EQ(as<ProteinBoundary::Circle>(**b).radius, 0.0f);
  // Distances 1..5 from the origin: quantile 0.5 takes index 2.
  auto q = build_protein_boundary(
      membrane(R"({"radius_strategy": "radial_quantile", "center_angstrom": [0, 0],
        "buffer_angstrom": 0})"),
      proteins(line));
  EXPECT_EQ(as<ProteinBoundary::Circle>(**q).radius, 3.0f);
  // With no centre or radius given, the circle is centred on the beads at (3, 0) and reaches the
  // farthest ones, at x = 1 and x = 5: radius 2.
  auto o = build_protein_boundary(membrane(R"({"buffer_angstrom": 0})"), proteins(line));
  EXPECT_EQ(as<ProteinBoundary::Circle>(**o).radius, 2.0f);
  // A single bead spans no hull, so the answer is a circle of radius 0 on the bead itself.
  const std::string one = write_pdb(dir, "one.pdb", {{7, 8}});
  auto c = build_protein_boundary(membrane(R"({"geometry": "convex_hull", "buffer_angstrom": 0})"),
                                  proteins(one));
  EXPECT_EQ(as<ProteinBoundary::Circle>(**c).center, (Point2f{7, 8}));
  EXPECT_EQ(as<ProteinBoundary::Circle>(**c).radius, 0.0f);
  // A membrane without the setting is no error: the call succeeds and holds an empty optional,
  // hence the one dereference before the check.
  EXPECT_FALSE(*build_protein_boundary(parse(R"({"name": "m"})"), proteins(line)));
}

TEST(ProteinBoundary, Errors) {
  sylo::testing::TempDir dir;
  const std::string line = write_pdb(dir, "line.pdb", {{1, 0}, {2, 0}, {3, 0}});
  EXPECT_EQ(
      build_protein_boundary(membrane(R"({"protein": "q", "buffer_angstrom": 0})"), proteins(line))
          .error(),
      "membrane m protein_boundary did not match any inserted protein");
  EXPECT_EQ(
      build_protein_boundary(membrane(R"({"buffer_angstrom": 0})"), parse(R"([{"name": "p"}])"))
          .error(),
      "membrane m protein_boundary matched proteins without coordinates");
  // An unsupported centring method is reported under the protein's name, not the membrane's.
  EXPECT_EQ(
      build_protein_boundary(membrane(R"({"buffer_angstrom": 0})"), proteins(line, "com")).error(),
      "protein p placement center_method must be cog or none, got com");
  EXPECT_FALSE(build_protein_boundary(membrane(R"({"buffer_angstrom": 0})"),
                                      proteins((dir / "missing.pdb").string())));
}

TEST(ProteinBoundary, AlphaShapeVariants) {
  sylo::testing::TempDir dir;
  std::vector<Point2f> two, annulus;
  // Two 6 × 6 grids of unit spacing with a gap of 25 between them, far too wide for an alpha
  // radius of 1.5 to bridge, so they must come out as two components.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) {
      two.push_back({float(i), float(j)});
      two.push_back({float(i) + 30, float(j)});
    }
  // A 17 × 17 grid without its inner 9 × 9 points, which leaves a void bounded by the square from
  // -5 to 5.
  for (int i = -8; i <= 8; ++i)
    for (int j = -8; j <= 8; ++j)
      if (std::max(std::abs(i), std::abs(j)) >= 5) annulus.push_back({float(i), float(j)});
  const std::string alpha =
      R"({"geometry": "alpha_shape", "alpha_radius_angstrom": 1.5, "buffer_angstrom": 0.5})";
  auto c = build_protein_boundary(membrane(alpha), proteins(write_pdb(dir, "two.pdb", two)));
  ASSERT_TRUE(c && *c);
  EXPECT_EQ(as<ProteinBoundary::Components>(**c).rings.size(), 2u);
  EXPECT_EQ(as<ProteinBoundary::Components>(**c).buffer_angstrom, 0.5f);
  auto h = build_protein_boundary(membrane(alpha), proteins(write_pdb(dir, "ring.pdb", annulus)));
  ASSERT_TRUE(h && *h);
  const auto& wh = as<ProteinBoundary::PolygonWithHoles>(**h);
  // The full 16 × 16 square: the 0.5 buffer is not taken off the ring. The hole is 10 × 10 less
  // four corner triangles of 0.5 each, 98.
  EXPECT_NEAR(ring_area(wh.exterior), 256.0f, 1e-3f);
  EXPECT_NEAR(ring_area(wh.holes.at(0)), 98.0f,
              1e-3f);  // the inner square less its four corner chords
  // The same beads under a convex hull lose the hole and give a plain polygon.
  auto p = build_protein_boundary(membrane(R"({"geometry": "convex_hull", "buffer_angstrom": 0})"),
                                  proteins(write_pdb(dir, "ring2.pdb", annulus)));
  EXPECT_NEAR(ring_area(as<ProteinBoundary::Polygon>(**p).ring), 256.0f, 1e-3f);
}

TEST(ProteinBoundary, AdenylateKinaseHulls) {
  const auto pdb = sylo::testing::fixtures_dir() / "peer" / "adk_open.pdb";
  if (!std::filesystem::exists(pdb)) GTEST_SKIP() << "fixtures not found";
  const JsonValue prots =
      parse(fmt::format(R"([{{"name": "adk", "coordinates": "{}", "placement": {{
        "center_method": "cog", "center_angstrom": [40, 50, 0], "rotate_degrees_xyz": [10, 20, 30]}}}}])",
                        pdb.string()));
  // All 3341 atoms: the convex hull (the k-nearest-neighbour walk is left to
  // the C-alpha beads of the Python check, as it costs minutes here).
  for (const char* g : {"convex_hull", "circle"}) {
    auto b = build_protein_boundary(
        membrane(fmt::format(R"({{"geometry": "{}", "buffer_angstrom": 0}})", g)), prots);
    ASSERT_TRUE(b && *b) << g;
    const AxisBox box = protein_boundary_bounds(**b);
    // Placement puts the centre of geometry at (40, 50), but the middle of the bounds is set by
    // the outermost atoms, hence the wide tolerance of 15.
    EXPECT_NEAR((box.min_x + box.max_x) / 2, 40.0f, 15.0f) << g;
    EXPECT_NEAR((box.min_y + box.max_y) / 2, 50.0f, 15.0f) << g;
    EXPECT_GT((box.max_x - box.min_x) * (box.max_y - box.min_y), 500.0f) << g;
  }
  // All atoms projected lie 0.29 Å apart (median), so the automatic radius
  // is 1 Å, at which the empty discs only outline voids between atoms; the
  // radius is doubled until the outline holds every atom.
  auto convex = build_protein_boundary(
      membrane(R"({"geometry": "convex_hull", "buffer_angstrom": 0})"), prots);
  auto alpha = build_protein_boundary(
      membrane(R"({"geometry": "alpha_shape", "buffer_angstrom": 0})"), prots);
  ASSERT_TRUE(alpha && *alpha && convex && *convex);
  const VertexRing& ring = as<ProteinBoundary::Polygon>(**alpha).ring;
  const float hull = ring_area(as<ProteinBoundary::Polygon>(**convex).ring);
  EXPECT_GT(ring.size(), 20u);
  EXPECT_GT(ring_area(ring), 0.5f * hull);
  EXPECT_LT(ring_area(ring), hull);
  // These are the corners of the convex hull, not all the atoms. The outline cannot reach beyond
  // the hull, so each such corner lies on its edge at best, and the check relies on point_in_ring
  // counting edge points as inside.
  const auto& all = as<ProteinBoundary::Polygon>(**convex).ring;
  for (const auto& p : all) EXPECT_TRUE(point_in_ring(p, ring));
}

TEST(ProteinBoundaryPoints, CircleAndCellCases) {
  const ProteinBoundary c{ProteinBoundary::Circle{{0, 0}, 10}};
  EXPECT_TRUE(region_shape_contains_point(c, {9, 0}, 0));
  // The whole bead must fit: 9 + 2 = 11 is beyond the radius 10. The projection then pulls its
  // centre in to 10 - 2 = 8.
  EXPECT_FALSE(region_shape_contains_point(c, {9, 0}, 2));
  EXPECT_EQ(protein_boundary_project_point(c, {9, 0}, 2), (Point2f{8, 0}));
  // A bead as large as the circle has room only at the centre, so it is moved there. A point
  // already within 1e-7 of the centre is returned unchanged.
  EXPECT_EQ(protein_boundary_project_point(c, {3, 4}, 10), (Point2f{0, 0}));
  EXPECT_EQ(protein_boundary_project_point(c, {1e-7f, 0}, 10), (Point2f{1e-7f, 0}));
  const ProteinBoundary five{ProteinBoundary::Circle{{0, 0}, 5}};
  EXPECT_EQ(protein_boundary_violation(five, {0, 0}, 1), 0.0f);
  // The bead's far side reaches 6 + 1 = 7, which is 2 past the radius 5.
  EXPECT_EQ(protein_boundary_violation(five, {6, 0}, 1), 2.0f);
  // Without components nothing can fit, so the violation is infinite, and the bounds are inverted
  // (minimum +inf, maximum -inf). An empty ring set gives zero bounds instead.
  const ProteinBoundary none{ProteinBoundary::Components{{}, 0}};
  EXPECT_TRUE(std::isinf(protein_boundary_violation(none, {0, 0}, 1)));
  const AxisBox nb = protein_boundary_bounds(none);
  EXPECT_TRUE(std::isinf(nb.min_x) && nb.min_x > 0 && std::isinf(nb.max_x) && nb.max_x < 0);
  const AxisBox sb = protein_boundary_bounds(ProteinBoundary{ProteinBoundary::RingSet{{}, 0}});
  EXPECT_EQ(sb.min_x, 0.0f);
  EXPECT_EQ(sb.max_y, 0.0f);
  // A slanted cell with edges (10, 0) and (5, 10). Its middle, (7.5, 5), is about 4.47 from the
  // slanted sides, so radius 1 fits and radius 6 does not.
  const InPlaneCell cell{true, {0, 0}, {10, 0}, {5, 10}};
  EXPECT_TRUE(bead_fits_in_bounds({7.5f, 5, 1}, {}, true, true, cell));
  EXPECT_FALSE(bead_fits_in_bounds({7.5f, 5, 6}, {}, true, true, cell));
  // With the first flag false the box decides, not the cell: (1, 1) is just 0.45 from the cell's
  // slanted side, yet it fits, and touching x = 0 exactly is allowed. Moving it to x = 0.5 breaks
  // the margin.
  EXPECT_TRUE(bead_fits_in_bounds({1, 1, 1}, {0, 10, 0, 10}, false, true, cell));
  EXPECT_FALSE(bead_fits_in_bounds({0.5f, 1, 1}, {0, 10, 0, 10}, false, true, cell));
}

TEST(ProteinBoundaryPoints, RingsWithHolesAndSets) {
  const VertexRing outer{{0, 0}, {20, 0}, {20, 20}, {0, 20}},
      hole{{8, 8}, {12, 8}, {12, 12}, {8, 12}};
  const ProteinBoundary wh{ProteinBoundary::PolygonWithHoles{outer, {hole}, 0}};
  EXPECT_TRUE(region_shape_contains_point(wh, {4, 4}, 1));
  EXPECT_FALSE(region_shape_contains_point(wh, {10, 10}, 0));
  EXPECT_FALSE(region_shape_contains_point(wh, {7.5f, 10}, 1));  // within r of the hole
  // Projected out of the hole, away from its vertex mean, 0.01 past the margin.
  const Point2f q = protein_boundary_project_point(wh, {11, 10}, 1);
  EXPECT_NEAR(q[0], 13.01f, 1e-5f);
  EXPECT_NEAR(q[1], 10.0f, 1e-5f);
  EXPECT_NEAR(protein_boundary_violation(wh, {11, 10}, 1), 1.0f, 1e-6f);
  // Outside the hole but 0.5 from its edge, the bead of radius 1 is short by 1 - 0.5 = 0.5.
  EXPECT_NEAR(protein_boundary_violation(wh, {7.5f, 10}, 1), 0.5f, 1e-5f);
  // As a plain set of rings, a point inside both outer and hole counts as outside, so nested rings
  // act as holes without being named so.
  const ProteinBoundary set{ProteinBoundary::RingSet{{outer, hole}, 0}};
  EXPECT_TRUE(region_shape_contains_point(set, {4, 4}, 0));
  EXPECT_FALSE(region_shape_contains_point(set, {10, 10}, 0));
  // A point on the hole's edge is in conflict and is pushed out.
  const Point2f e = protein_boundary_project_point(set, {12, 10}, 0);
  EXPECT_GT(e[0], 12.0f);
  EXPECT_TRUE(region_shape_contains_point(set, e, 0));
  EXPECT_EQ(collect_region_points({outer, hole}), (std::vector<std::uint64_t>{0, 1}));
  const ProteinBoundary poly{ProteinBoundary::Polygon{outer, 0}};
  // Outside a polygon the violation is the distance to the edge, 25 - 20 = 5, without the bead
  // radius, unlike the circle above. Inside, it is the shortfall from buffer plus radius: 2 + 1 -
  // 1 = 2.
  EXPECT_EQ(protein_boundary_violation(poly, {25, 10}, 1), 5.0f);
  const ProteinBoundary padded{ProteinBoundary::Polygon{outer, 2}};
  EXPECT_NEAR(protein_boundary_violation(padded, {1, 10}, 1), 2.0f, 1e-6f);
}

TEST(ProteinBoundaryPoints, RegionAdmissionAndPull) {
  const JsonValue patch_hole = parse(R"([
        {"role": "patch", "geometry": {"shape": "circle", "center_angstrom": [0, 0], "radius_angstrom": 10}},
        {"role": "hole", "geometry": {"shape": "rectangle", "center_angstrom": [0, 0], "size_angstrom": [4, 4],
         "rotate_degrees": 0}}])");
  // The patch reaches 10 from the origin and the hole spans ±2, so x = 5 is admitted, x = 1 falls
  // in the hole and x = 12 lies beyond the patch.
  EXPECT_TRUE(regions_admit_point(patch_hole, {5, 0}));
  EXPECT_FALSE(regions_admit_point(patch_hole, {1, 0}));
  EXPECT_FALSE(regions_admit_point(patch_hole, {12, 0}));
  // With no patch listed, everything outside the holes is admitted, even the point refused above.
  const JsonValue holes_only =
      parse(R"([{"role": "hole", "geometry": {"shape": "circle", "center_angstrom": [0, 0],
        "radius_angstrom": 1}}])");
  EXPECT_TRUE(regions_admit_point(holes_only, {12, 0}));
  // A box periodic in x brings an image of x = 38 to -2, inside the hole.
  EXPECT_FALSE(
      regions_admit_point_periodic(patch_hole, {38, 0}, {-20, 20, -20, 20}, true, false, {}));
  std::vector<PositionRecord> pts{{3, 4, 0}, {30, 40, 1}};
  const JsonValue m =
      parse(R"({"name": "m", "protein_boundary": {"center_angstrom": [0, 0], "radius_angstrom": 10,
        "buffer_angstrom": 0}})");
  ASSERT_TRUE(pull_points_into_protein_boundary(pts, m, parse("[]")));
  EXPECT_EQ(pts[0].x, 3.0f);
  // From distance 50 the point is drawn along its ray to 10 - 1 = 9, the 1 being its third value:
  // 9 × 0.6 = 5.4 and 9 × 0.8 = 7.2. The first point, at distance 5, stays put.
  EXPECT_NEAR(pts[1].x, 5.4f, 1e-5f);
  EXPECT_NEAR(pts[1].y, 7.2f, 1e-5f);
  const JsonValue leaflet = parse(R"({"regions": []})");
  EXPECT_TRUE(*leaflet_position_admitted(m, leaflet, parse("[]"), {1, 1, 1}, {-20, 20, -20, 20},
                                         false, false, {}));
  // The region list is empty, so the boundary alone refuses this bead: 9.5 + 1 is more than 10.
  EXPECT_FALSE(*leaflet_position_admitted(m, leaflet, parse("[]"), {9.5f, 0, 1}, {-20, 20, -20, 20},
                                          false, false, {}));
  const JsonValue bad =
      parse(R"({"name": "m", "protein_boundary": {"protein": "x", "buffer_angstrom": 0}})");
  // Not dereferenced, unlike the two calls above: the boundary cannot be built without a matching
  // protein, and that must surface as an error rather than as a refused position.
  EXPECT_FALSE(leaflet_position_admitted(bad, leaflet, parse("[]"), {1, 1, 1}, {-20, 20, -20, 20},
                                         false, false, {}));
}

TEST(ProteinBoundary, BufferedAreas) {
  // Area plus perimeter times buffer plus a disc for the rounded corners: 4 + 8 + π. The area term
  // vanishes for a single point, leaving 4π at buffer 2, and for a two-point ring, whose perimeter
  // counts the segment both ways: 6 + π.
  EXPECT_FLOAT_EQ(buffered_rings_area({{{0, 0}, {2, 0}, {2, 2}, {0, 2}}}, 1),
                  (8.0f + 4.0f) + 3.1415927f);
  EXPECT_FLOAT_EQ(buffered_rings_area({{{0, 0}}}, 2), 4 * 3.1415927f);
  EXPECT_FLOAT_EQ(buffered_rings_area({{{0, 0}, {3, 0}}}, 1), 6.0f + 3.1415927f);
  // The second rectangle lies inside the first, yet the result is 6 + 1 = 7: areas are summed, not
  // united.
  EXPECT_EQ(buffered_rectangles_area({{0, 2, 0, 3}, {0, 1, 0, 1}}, 0), 7.0f);
  // The sign bit is tested because -0.0 compares equal to 0.0, so an equality check could not tell
  // the two apart.
  EXPECT_TRUE(std::signbit(buffered_rings_area({}, 1)));
}

}  // namespace
}  // namespace kelm::cg::membrane_protein_boundary_test
