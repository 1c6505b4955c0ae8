/*
 * Checks the area left when a protein boundary is shrunk inward by its buffer, together with the
 * flag saying whether that area is exact. The first test compares simple shapes with areas worked
 * out by hand; the second uses shapes that end in an estimate, and there the tolerances are wide
 * or only the flag is checked.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kelm/cg/membrane/protein_inset.hpp"

namespace kelm::cg::membrane_protein_inset_test {
namespace {

using B = ProteinBoundary;

// Corners run counter-clockwise. Holes in the tables are built with it too, so they wind the same
// way as their outlines.
VertexRing square(float x0, float y0, float x1, float y1) {
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

TEST(ProteinInset, TableOfShapes) {
  struct Case {
    const char* what;
    ProteinBoundary shape;
    float area;
    bool exact;
  };
  // A square of side 10 with buffer 2 keeps (10 - 4)² = 36, and with buffer 6 nothing, still
  // exactly. A hole grows while the outline shrinks: 18² - (4 + 8 + π) = 308.858, where 8 is the
  // strips along its sides and π its rounded corners. Nested rings alternate: 400 - 100 + 16 = 316
  // without a buffer.
  const std::vector<Case> cases{
      {"circle", {B::Circle{{0, 0}, 10}}, 314.15927f, true},
      {"circle 0", {B::Circle{{0, 0}, 0}}, 0.0f, true},
      {"square b 2", {B::Polygon{square(0, 0, 10, 10), 2}}, 36.0f, true},
      {"square b 0", {B::Polygon{square(0, 0, 10, 10), 0}}, 100.0f, true},
      {"square b 6", {B::Polygon{square(0, 0, 10, 10), 6}}, 0.0f, true},
      {"two vertices", {B::Polygon{{{0, 0}, {5, 0}}, 1}}, 0.0f, false},
      {"triangle b 1",
       {B::Polygon{{{0, 0}, {12, 0}, {0, 12}}, 1}},
       0.5f * (12 - 2 - std::sqrt(2.0f)) * (12 - 2 - std::sqrt(2.0f)),
       true},
      {"apart squares",
       {B::Components{{square(0, 0, 10, 10), square(30, 0, 40, 10)}, 2}},
       72.0f,
       true},
      {"overlapping squares",
       {B::Components{{square(0, 0, 10, 10), square(5, 0, 15, 10)}, 0}},
       150.0f,
       true},
      {"hole b 1",
       {B::PolygonWithHoles{square(0, 0, 20, 20), {square(9, 9, 11, 11)}, 1}},
       308.8584f,
       true},
      {"hole b 0",
       {B::PolygonWithHoles{square(0, 0, 20, 20), {square(9, 9, 11, 11)}, 0}},
       396.0f,
       true},
      {"nested b 0",
       {B::RingSet{{square(0, 0, 20, 20), square(5, 5, 15, 15), square(8, 8, 12, 12)}, 0}},
       316.0f,
       true},
      {"nested b 1",
       {B::RingSet{{square(0, 0, 20, 20), square(5, 5, 15, 15), square(8, 8, 12, 12)}, 1}},
       184.85841f,
       true},
  };
  for (const auto& c : cases) {
    const InsetArea a = protein_inset_area(c.shape);
    EXPECT_NEAR(a.area, c.area, 1e-3f) << c.what;
    EXPECT_EQ(a.exact, c.exact) << c.what;
  }
}

TEST(ProteinInset, FallbacksAreEstimates) {
  // A hole 1 Å inside its parent leaves no room for b = 1: every exact
  // method declines.
  const InsetArea tight =
      protein_inset_area({B::RingSet{{square(0, 0, 20, 20), square(1, 1, 10, 10)}, 1}});
  EXPECT_FALSE(tight.exact);
  // Touching convex pieces with a buffer go to the sampling grid.
  std::vector<VertexRing> many;
  for (int i = 0; i < 25; ++i) many.push_back(square(i * 20.0f, 0, i * 20.0f + 10, 10));
  const InsetArea apart = protein_inset_area({B::Components{many, 2}});
  EXPECT_TRUE(apart.exact);
  EXPECT_NEAR(apart.area, 25 * 36.0f, 1e-2f);
  // This square fills the gap between the first two, sharing a side with both.
  many.push_back(square(10, 0, 20, 10));
  const InsetArea touching = protein_inset_area({B::Components{many, 2}});
  EXPECT_FALSE(touching.exact);
  // Shrinking every square separately gives 26 * 36 = 936; treating the three touching ones as a
  // 30 by 10 block gives 984. The tolerance admits both.
  EXPECT_NEAR(touching.area, 25 * 36.0f + 36.0f, 60.0f);
  // A concave outline with a hole: the overlay's inset difference.
  const VertexRing ell{{0, 0}, {20, 0}, {20, 8}, {8, 8}, {8, 20}, {0, 20}};
  const InsetArea hole = protein_inset_area({B::PolygonWithHoles{ell, {square(2, 2, 4, 4)}, 1}});
  EXPECT_FALSE(hole.exact);
  // The L shrinks to an 18 by 6 and a 6 by 12 rectangle, 180 together, and the grown hole takes
  // 15.14. The inner corner adds about 0.2, well within the tolerance.
  EXPECT_NEAR(hole.area, (18 * 6 + 6 * 12) - (4 + 8 + 3.1416f) + 0.0f, 1.0f);
}

}  // namespace
}  // namespace kelm::cg::membrane_protein_inset_test
