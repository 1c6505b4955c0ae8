/*
 * Checks how lipid beads, given as x, y and radius, are kept inside a membrane boundary and a
 * leaflet's patches and outside its holes. Inputs are written as JSON text and handed to the
 * confinement call, which corrects the points in place and reports failure through its result. The
 * diagnostics call takes the same inputs but measures violations instead of moving anything.
 * Expected positions are worked out by hand from the shape, the bead radius and the margin, so a
 * change to the margin or to a tie rule shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kelm/cg/membrane/confinement.hpp"
#include "kelm/common/json_read.hpp"

namespace kelm::cg::membrane_confinement_test {
namespace {

using common::JsonValue;

// The parse result is dereferenced unchecked, so the text passed in must be valid JSON.
JsonValue parse(const std::string& text) { return *common::json_parse(text); }

const AxisBox kBounds{-50, 50, -50, 50};
const JsonValue kNoBoundary = parse(R"({"name": "m"})");
const JsonValue kNoProteins = parse("[]");

// The regions text is spliced in raw and has to be a complete JSON array. The name "up" reappears
// in the error message expected by the failure test.
JsonValue leaflet(const std::string& regions) {
  return parse(R"({"name": "up", "regions": )" + regions + "}");
}

// The point at (100, 100) lies outside kBounds and still stays put: the bounds alone are not a
// constraint on relaxed points.
TEST(Confinement, NothingToKeepLeavesPointsAlone) {
  std::vector<PositionRecord> pts{{100, 100, 1}, {0, 0, 1}};
  ASSERT_TRUE(confine_relaxed_lipid_points(pts, kNoBoundary, leaflet("[]"), kNoProteins, kBounds,
                                           false, false, {}));
  EXPECT_EQ(pts[0].x, 100.0f);
  const auto d = build_leaflet_geometry_diagnostics(kNoBoundary, leaflet("[]"), kNoProteins, pts,
                                                    kBounds, false, false, {});
  EXPECT_EQ(d->constraint_count, 0u);
  EXPECT_EQ(d->violation_count, 0u);
  EXPECT_EQ(d->tolerance_angstrom, 0.001f);
  EXPECT_EQ(d->max_violation_angstrom, 0.0f);
}

TEST(Confinement, HolesPushPointsOut) {
  const JsonValue hole =
      leaflet(R"([{"role": "hole", "geometry": {"shape": "circle", "center_angstrom": [1, 2],
        "radius_angstrom": 5}}])");
  // Offset (3, 4) from the centre has length 5, so its direction is (0.6, 0.8) and the bead ends
  // near (4.601, 6.801). The second point sits on the centre, where no direction exists, and is
  // expected to leave along +x.
  std::vector<PositionRecord> pts{{4, 6, 1}, {1, 2, 1}, {20, 20, 1}};
  ASSERT_TRUE(
      confine_relaxed_lipid_points(pts, kNoBoundary, hole, kNoProteins, kBounds, false, false, {}));
  const float k = 5 + 1 + 0.001f;  // the hole's radius, the bead's, and the margin
  EXPECT_NEAR(pts[0].x, 1 + k * 0.6f, 1e-5f);
  EXPECT_NEAR(pts[0].y, 2 + k * 0.8f, 1e-5f);
  EXPECT_NEAR(pts[1].x, 1 + k, 1e-5f);
  EXPECT_EQ(pts[1].y, 2.0f);
  EXPECT_EQ(pts[2].x, 20.0f);  // already fine
  const JsonValue rect =
      leaflet(R"([{"role": "hole", "geometry": {"shape": "rectangle", "center_angstrom": [0, 0],
        "size_angstrom": [10, 10], "rotate_degrees": 0}}])");
  // Both x = 5 and y = 5 are 3 away from (2, 2), which makes this a tie between two edges.
  std::vector<PositionRecord> sq{{2, 2, 0.5f}};
  ASSERT_TRUE(
      confine_relaxed_lipid_points(sq, kNoBoundary, rect, kNoProteins, kBounds, false, false, {}));
  // The vertical edge wins the tie: (5, 2), then 0.501 further from the centre.
  const float len = std::sqrt(29.0f);
  // With len about 5.385 the bead ends near (5.465, 2.186): the push follows the ray from the
  // centre, not the edge normal, so y changes too.
  EXPECT_NEAR(sq[0].x, 5 + 0.501f * 5 / len, 1e-5f);
  EXPECT_NEAR(sq[0].y, 2 + 0.501f * 2 / len, 1e-5f);
}

TEST(Confinement, PatchesAndBoundaryPullPointsIn) {
  const JsonValue patch =
      leaflet(R"([{"role": "patch", "geometry": {"shape": "ellipse", "center_angstrom": [0, 0],
        "radius_angstrom": [10, 5], "rotate_degrees": 0}}])");
  std::vector<PositionRecord> pts{{20, 0, 1}};
  ASSERT_TRUE(confine_relaxed_lipid_points(pts, kNoBoundary, patch, kNoProteins, kBounds, false,
                                           false, {}));
  // A patch insets the bead by its radius plus the 0.001 margin.
  EXPECT_NEAR(pts[0].x, 10 - 1.001f, 1e-5f);
  const JsonValue disc = parse(R"({"name": "m", "protein_boundary": {"center_angstrom": [0, 0],
        "radius_angstrom": 10, "buffer_angstrom": 0}})");
  std::vector<PositionRecord> out{{30, 0, 2}};
  ASSERT_TRUE(confine_relaxed_lipid_points(out, disc, leaflet("[]"), kNoProteins, kBounds, false,
                                           false, {}));
  // The boundary insets by the bead radius alone, 10 - 2; an extra 0.001 would fail the 1e-5
  // tolerance.
  EXPECT_NEAR(out[0].x, 8.0f, 1e-5f);
}

TEST(Confinement, GridSearchAndFailure) {
  // Two touching holes: the push out of one lands in the other, so the
  // grid finds the nearest free cell; steps of max(r/4, 0.5).
  const JsonValue holes = leaflet(R"([
        {"role": "hole", "geometry": {"shape": "rectangle", "center_angstrom": [0, 0], "size_angstrom": [4, 40],
         "rotate_degrees": 0}},
        {"role": "hole", "geometry": {"shape": "rectangle", "center_angstrom": [4, 0], "size_angstrom": [4, 40],
         "rotate_degrees": 0}},
        {"role": "hole", "geometry": {"shape": "rectangle", "center_angstrom": [-4, 0], "size_angstrom": [4, 40],
         "rotate_degrees": 0}}])");
  // Together the rectangles cover x from -6 to 6. For radius 1 the step is max(0.25, 0.5) = 0.5.
  std::vector<PositionRecord> pts{{0.5f, 0, 1}};
  ASSERT_TRUE(confine_relaxed_lipid_points(pts, kNoBoundary, holes, kNoProteins, kBounds, false,
                                           false, {}));
  EXPECT_TRUE(regions_admit_point(*holes.find("regions"), {pts[0].x, pts[0].y}));
  // The remainder is zero only if the grid is anchored at the starting point. Multiples of 0.5 are
  // exact in float, so an exact comparison works.
  EXPECT_EQ(std::fmod(pts[0].x - 0.5f, 0.5f), 0.0f);
  // Within these bounds the holes leave strips 4 wide on either side, too narrow for the bead of
  // radius 10. Points are handled in order and an error does not roll back earlier ones.
  std::vector<PositionRecord> big{{0, 0, 0.1f}, {0, 0, 10}};
  const auto r = confine_relaxed_lipid_points(big, kNoBoundary, holes, kNoProteins,
                                              {-10, 10, -10, 10}, false, false, {});
  EXPECT_EQ(r.error(), "leaflet up could not keep relaxed lipid point inside requested regions");
  EXPECT_NE(big[0].x, 0.0f);  // the first point kept its correction
}

TEST(Confinement, DiagnosticsCountViolationsAboveTolerance) {
  const JsonValue regions = leaflet(R"([
        {"role": "patch", "geometry": {"shape": "circle", "center_angstrom": [0, 0], "radius_angstrom": 10}},
        {"name": "pore", "role": "hole", "geometry": {"shape": "circle", "center_angstrom": [0, 0], "radius_angstrom": 2}},
        {"role": "hole", "geometry": {"shape": "rectangle", "center_angstrom": [5, 5], "size_angstrom": [1, 1],
         "rotate_degrees": 0}}])");
  const JsonValue disc = parse(R"({"name": "m", "protein_boundary": {"center_angstrom": [0, 0],
        "radius_angstrom": 9, "buffer_angstrom": 0}})");
  // Radii are 0, so distances are measured from the bare points. Boundary: 1.0005 and 3 too far
  // out. Patch: 0.0005 and 2. Pore: 1 and 2 too deep. Rectangle: 0.5 too deep.
  const std::vector<PositionRecord> pts{
      {10.0005f, 0, 0}, {12, 0, 0}, {1, 0, 0}, {0, 0, 0}, {5, 5, 0}};
  const auto d = build_leaflet_geometry_diagnostics(disc, regions, kNoProteins, pts, kBounds, false,
                                                    false, {});
  ASSERT_TRUE(d);
  // The boundary comes first, then the patches, then the holes in listed order. The checks below
  // index by that order.
  ASSERT_EQ(d->constraint_count, 4u);
  EXPECT_EQ(d->constraints[0].name, "protein_boundary");
  EXPECT_EQ(d->constraints[0].violation_count, 2u);
  EXPECT_NEAR(d->constraints[0].max_violation_angstrom, 3.0f, 1e-5f);
  EXPECT_EQ(d->constraints[1].name, "patch_union");
  EXPECT_EQ(d->constraints[1].violation_count, 1u);  // 0.0005 beyond the edge is within tolerance
  EXPECT_EQ(d->constraints[2].name, "pore");
  EXPECT_EQ(d->constraints[2].kind, "circle");
  EXPECT_EQ(d->constraints[2].violation_count, 2u);
  // A hole without a name is reported by its role.
  EXPECT_EQ(d->constraints[3].name, "hole");
  EXPECT_EQ(d->constraints[3].kind, "rectangle");
  // The total adds up the constraints, 2 + 1 + 2 + 1, so the point (12, 0) counts twice: once for
  // the boundary and once for the patch.
  EXPECT_EQ(d->violation_count, 6u);
  EXPECT_NEAR(d->max_violation_angstrom, 3.0f, 1e-5f);
}

}  // namespace
}  // namespace kelm::cg::membrane_confinement_test
