/*
 * Tests outlines of point sets: convex hulls, concave hulls from a nearest-neighbour walk, and
 * alpha shapes, along with the area and angle measures used on rings. Small shapes are compared
 * with exact vertex lists, so starting vertex and orientation are part of what is checked. For the
 * concave hull a slow, direct version of the walk is kept here and run on generated clouds, and
 * the library result must equal it vertex for vertex.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>

#include "kelm/cg/geometry/hulls.hpp"
#include "kelm/cg/geometry/ring_measures.hpp"

namespace kelm::cg::membrane_hulls_test {
namespace {

TEST(RingMeasures, SignedAreaOfClosedRings) {
  // A closed ring repeats its first point at the end; without that repeat the area is reported as
  // 0.
  const std::vector<Point2d> ccw{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}};
  EXPECT_EQ(closed_ring_signed_area(ccw), 1.0);
  // Reversing the order flips the sign, so counter-clockwise is positive.
  EXPECT_EQ(closed_ring_signed_area({ccw.rbegin(), ccw.rend()}), -1.0);
  EXPECT_EQ(closed_ring_signed_area({ccw.begin(), ccw.end() - 1}), 0.0);  // not closed
  EXPECT_EQ(closed_ring_signed_area({{0, 0}, {0, 0}}), 0.0);
  EXPECT_EQ(closed_ring_signed_area({{NAN, 0}, {1, 0}, {1, 1}, {NAN, 0}}), 0.0);
  std::vector<Point2d> far = ccw;
  // Moving the ring far from the origin must not change its area.
  for (auto& p : far) p = {p[0] + 1e6, p[1] + 1e6};
  EXPECT_NEAR(closed_ring_signed_area(far), 1.0, 1e-9);
}

TEST(RingMeasures, DihedralAngles) {
  // The axis p1 to p2 runs along z and p0 lies on +x, so the angle can be read off from where the
  // fourth point lies in the xy plane.
  const Point3d p0{1, 0, 0}, p1{0, 0, 0}, p2{0, 0, 1};
  EXPECT_NEAR(dihedral_angle_degrees(p0, p1, p2, {1, 0, 1}), 0.0, 1e-12);
  // Both 180 and -180 describe this position, so the sign is ignored.
  EXPECT_NEAR(std::fabs(dihedral_angle_degrees(p0, p1, p2, {-1, 0, 1})), 180.0, 1e-12);
  EXPECT_NEAR(dihedral_angle_degrees(p0, p1, p2, {0, 1, 1}), 90.0, 1e-12);
  EXPECT_NEAR(dihedral_angle_degrees(p0, p1, p2, {0, -1, 1}), -90.0, 1e-12);
  // The two middle points coincide, so there is no axis to turn about, and 180 is the agreed
  // answer.
  EXPECT_EQ(dihedral_angle_degrees({3, 1, 2}, {1, 1, 1}, {1, 1, 1}, {5, 0, 0}), 180.0);
}

TEST(HullRings, ConvexHullRing) {
  // Fewer than two points give no ring, two are returned as they are, and a straight line shrinks
  // to its two ends.
  EXPECT_TRUE(convex_hull_ring({{1, 1}}).empty());
  EXPECT_EQ(convex_hull_ring({{0, 0}, {1, 2}}), (VertexRing{{0, 0}, {1, 2}}));
  EXPECT_EQ(convex_hull_ring({{0, 0}, {1, 1}, {2, 2}, {3, 3}}), (VertexRing{{0, 0}, {3, 3}}));
  // The hull starts at the lowest x, then y, runs counter-clockwise and does not repeat its first
  // point. The inputs in this test are listed in ascending order.
  const VertexRing sq = convex_hull_ring({{0, 0}, {0, 1}, {0.5f, 0.5f}, {1, 0}, {1, 1}});
  EXPECT_EQ(sq, (VertexRing{{0, 0}, {1, 0}, {1, 1}, {0, 1}}));
  // Collinear edge points are dropped.
  EXPECT_EQ(convex_hull_ring({{0, 0}, {0, 1}, {1, 0}, {1, 0.5f}, {1, 1}}), sq);
}

TEST(HullRings, SimplePolygonRing) {
  const std::vector<Point2f> tri{{0, 0}, {2, 0}, {1, 1}};
  EXPECT_EQ(simple_polygon_ring(tri), tri);
  EXPECT_EQ(simple_polygon_ring({{0, 0}, {2, 0}, {2, 1e-6f}, {1, 1}}),
            tri);                                                       // near-duplicate dropped
  EXPECT_FALSE(simple_polygon_ring({{0, 0}, {1, 1}, {1, 0}, {0, 1}}));  // bow-tie
  EXPECT_FALSE(simple_polygon_ring({{0, 0}, {1, 1}, {2, 2}}));          // area 0
  const std::vector<Point2f> cw{{0, 0}, {0, 2}, {2, 2}, {2, 0}};
  EXPECT_EQ(simple_polygon_ring(cw), cw);  // order and orientation kept
}

TEST(HullRings, EdgeCrossesChain) {
  // The edge tested runs from the chain's last point, (2, 2), to the given one. Towards (1, -1) it
  // cuts the first segment near x = 1.33.
  const VertexRing chain{{0, 0}, {2, 0}, {2, 2}};
  EXPECT_TRUE(edge_crosses_chain(chain, {1, -1}, false));
  // Sharing the end point (2, 2) does not count as crossing.
  EXPECT_FALSE(edge_crosses_chain(chain, {0, 2}, false));
  EXPECT_FALSE(edge_crosses_chain(chain, {0, 0}, true));  // closing edge meets the first point only
  // The closing edge of a two-point chain retraces its one segment, and that is not a crossing
  // either.
  EXPECT_FALSE(edge_crosses_chain({{0, 0}, {1, 0}}, {0, 0}, true));
}

TEST(HullRings, ConcaveHullRing) {
  const std::vector<Point2f> three{{0, 0}, {0, 1}, {1, 0}};
  EXPECT_EQ(concave_hull_ring(three), convex_hull_ring(three));
  const std::vector<Point2f> quad{
      {0, 0}, {1, 1}, {2, 0}, {1, 3}};  // already simple, kept as listed
  EXPECT_EQ(concave_hull_ring(quad), quad);

  // A U shape given sorted (not a simple ring in that order): whatever the walk
  // finds, the ring is simple and holds every point.
  std::vector<Point2f> u;
  // A 7 by 7 lattice without columns 2 to 4 from row 2 upwards leaves 34 points.
  for (int i = 0; i <= 6; ++i)
    for (int j = 0; j <= 6; ++j)
      if (!(i >= 2 && i <= 4 && j >= 2)) u.push_back({float(i), float(j)});
  std::vector<Point2f> sorted = u;
  std::stable_sort(sorted.begin(), sorted.end());
  const VertexRing ring = concave_hull_ring(sorted);
  EXPECT_FALSE(ring_self_crossing(ring));
  for (const auto& p : u) EXPECT_TRUE(point_in_ring(p, ring)) << p[0] << "," << p[1];
  EXPECT_LE(ring_area(ring), ring_area(convex_hull_ring(sorted)));
}

// The k-nearest-neighbour walk read in full at every step, for k = 3, 4, ...:
// the plain form the concave hull must agree with.
std::optional<VertexRing> plain_walk(const std::vector<Point2f>& pts, std::size_t k) {
  // There must be at least one point, since the ring is seeded from pts[start].
  const std::size_t n = pts.size();
  std::size_t start = 0;
  // Starts at the lowest point, leftmost on a tie, which is certain to lie on the outline.
  for (std::size_t i = 1; i < n; ++i)
    if (pts[i][1] < pts[start][1] || (pts[i][1] == pts[start][1] && pts[i][0] < pts[start][0]))
      start = i;
  std::vector<char> visited(n, 0);
  visited[start] = 1;
  VertexRing ring{pts[start]};
  std::size_t current = start;
  float heading = 0.0f;
  // Each pass visits a new point, closes the ring or gives up, so the loop ends.
  while (true) {
    struct C {
      std::size_t i;
      float d, key;
    };
    std::vector<C> cands;
    const Point2f p = pts[current];
    // The start becomes a candidate again once the ring has three points; any earlier and it would
    // close without enclosing an area.
    for (std::size_t i = 0; i < n; ++i)
      if (!visited[i] || (i == start && ring.size() >= 3)) {
        const float dx = p[0] - pts[i][0], dy = p[1] - pts[i][1];
        // The key is the clockwise angle from the heading to the candidate. With heading 0, a
        // point 45 degrees to the left gets 5.50 and one 90 degrees to the left gets 4.71, so
        // sorting by largest key tries the slightest left turn first.
        float key = std::fmod(heading - std::atan2(pts[i][1] - p[1], pts[i][0] - p[0]), 6.2831855f);
        // fmod keeps the sign of its first argument, so negative results are shifted into the
        // range from 0 to a full turn.
        if (key < 0.0f) key += 6.2831855f;
        cands.push_back({i, dx * dx + dy * dy, key});
      }
    // Ties in distance fall back to the index, so the choice of the k nearest does not depend on
    // the sort implementation.
    std::sort(cands.begin(), cands.end(),
              [](const C& a, const C& b) { return a.d < b.d || (a.d == b.d && a.i < b.i); });
    cands.resize(std::min(k, cands.size()));
    // Stable, so candidates equal in angle and distance keep their index order.
    std::stable_sort(cands.begin(), cands.end(), [](const C& a, const C& b) {
      return a.key > b.key || (a.key == b.key && a.d < b.d);
    });
    const auto c = std::find_if(cands.begin(), cands.end(), [&](const C& c) {
      return !edge_crosses_chain(ring, pts[c.i], c.i == start);
    });
    // Every candidate would cross the ring: this k fails and the caller tries the next.
    if (c == cands.end()) return std::nullopt;
    // Leaves before the push, so the start is not repeated at the end of the ring.
    if (c->i == start) break;
    heading = std::atan2(pts[c->i][1] - p[1], pts[c->i][0] - p[0]);
    current = c->i;
    visited[current] = 1;
    ring.push_back(pts[current]);
  }
  // A ring that closes too early can leave points outside; it is rejected as well.
  for (const auto& q : pts)
    if (!point_in_ring(q, ring)) return std::nullopt;
  return ring;
}

TEST(HullRings, ConcaveHullMatchesThePlainWalk) {
  // Blobs, rings, lattices with notches and scattered clouds: walks that
  // close at some k and walks that never do (the convex hull then).
  std::mt19937 rng(5);
  // The engine is seeded, but the distributions may give other numbers under another standard
  // library. The test therefore compares two computations instead of stored rings.
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::normal_distribution<float> g(0.0f, 2.0f);
  int closed = 0;
  for (int set = 0; set < 24; ++set) {
    std::vector<Point2f> pts;
    switch (set % 4) {
      case 0:
        for (int b = 0; b < 3; ++b) {
          const float cx = 40.0f * u(rng), cy = 40.0f * u(rng);
          for (int j = 0; j < 30; ++j) pts.push_back({cx + g(rng), cy + g(rng)});
        }
        break;
      case 1:
        // Angles stop at 5 radians, short of a full turn, so the ring of points has a gap the walk
        // may enter.
        for (int j = 0; j < 120; ++j) {
          const float a = 5.0f * u(rng), r = 8.0f + 5.0f * u(rng);
          pts.push_back({100.0f + r * std::cos(a), -50.0f + r * std::sin(a)});
        }
        break;
      case 2:
        for (int i = 0; i < 10 + set % 5; ++i)
          for (int j = 0; j < 10; ++j)
            if (i < 3 || j < 3 || (i > 6 && j > 6)) pts.push_back({float(i), float(j)});
        break;
      default:
        for (int j = 0; j < 150; ++j) pts.push_back({30.0f * u(rng), 20.0f * u(rng)});
    }
    const std::vector<Point2f> sorted = sorted_distinct(pts);
    // The convex hull stands unless some k succeeds; the smallest such k wins, hence the break.
    VertexRing want = convex_hull_ring(sorted);
    for (std::size_t k = 3; k < sorted.size(); ++k)
      if (auto r = plain_walk(sorted, k)) {
        want = *r;
        ++closed;
        break;
      }
    EXPECT_EQ(concave_hull_ring(sorted), want) << "set " << set;
  }
  // Guards against a test that merely compares the convex fallback with itself.
  EXPECT_GT(closed, 6);
}

TEST(HullRings, HullAreas) {
  EXPECT_EQ(convex_hull_area({{0, 0}, {1, 0}}), 0.0f);
  // The input is unsorted and holds a near-duplicate corner, and neither changes the area.
  EXPECT_FLOAT_EQ(convex_hull_area({{1, 1}, {0, 0}, {0, 1}, {1, 0}, {0.5f, 0.5f}, {1, 1.000001f}}),
                  1.0f);
  EXPECT_EQ(dilated_convex_hull_area({}, 0.2f), 0.0f);
  // A lone point becomes a disc, pi * 0.04. A unit segment adds 2 * 0.2 * 1 = 0.4 to that. The
  // square gives 1 + 4 * 0.2 + 0.1257.
  EXPECT_FLOAT_EQ(dilated_convex_hull_area({{3, 4}}, 0.2f), 0.12566371f);
  EXPECT_FLOAT_EQ(dilated_convex_hull_area({{0, 0}, {1, 0}}, 0.2f), 0.5256637f);
  EXPECT_FLOAT_EQ(dilated_convex_hull_area({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 0.2f), 1.9256637f);
}

// Points come out in ascending x, then y.
std::vector<Point2f> grid(int n, float step, Point2f origin = {0, 0}) {
  std::vector<Point2f> g;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) g.push_back({origin[0] + i * step, origin[1] + j * step});
  return g;
}

TEST(AlphaShape, AutoRadius) {
  EXPECT_FLOAT_EQ(auto_alpha_radius(grid(4, 1.0f)), 1.75f);
  // Half the spacing gives 1.0 and not 0.875, so the radius does not simply scale with it.
  // Coincident points and empty input also give 1.0.
  EXPECT_FLOAT_EQ(auto_alpha_radius(grid(4, 0.5f)), 1.0f);
  EXPECT_EQ(auto_alpha_radius({{2, 2}, {2, 2}}), 1.0f);
  EXPECT_EQ(auto_alpha_radius({}), 1.0f);
}

TEST(AlphaShape, Rings) {
  EXPECT_FALSE(alpha_shape_rings({{0, 0}, {1, 0}, {0, 1}}, 5.0f));
  const std::vector<Point2f> sq{{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  // Sides of length 1 need a radius of at least 0.5 for a circle to pass through both ends, so
  // 0.49 is refused along with the non-positive and non-finite values.
  for (float bad : {0.0f, -1.0f, INFINITY, NAN, 0.49f})
    EXPECT_FALSE(alpha_shape_rings(sq, bad)) << bad;
  for (float a : {0.5f, 1.0f}) {
    const auto rings = alpha_shape_rings(sq, a);
    ASSERT_TRUE(rings);
    ASSERT_EQ(rings->size(), 1u);
    EXPECT_FLOAT_EQ(ring_area(rings->front()), 1.0f);
    VertexRing ccw = rings->front();
    // Applied to a copy: if nothing changes, the ring was already counter-clockwise.
    ring_make_counter_clockwise(ccw);
    EXPECT_EQ(ccw, rings->front());
  }
  // Two separate footprints, the larger first.
  std::vector<Point2f> two{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {10, 0}, {12, 0}, {10, 2}, {12, 2}};
  const auto rings = alpha_shape_rings(two, 1.0f);
  ASSERT_TRUE(rings);
  ASSERT_EQ(rings->size(), 2u);
  EXPECT_FLOAT_EQ(ring_area((*rings)[0]), 4.0f);
  EXPECT_FLOAT_EQ(ring_area((*rings)[1]), 1.0f);
}

TEST(AlphaShape, NotchIsFollowed) {
  std::vector<Point2f> u;
  for (const auto& p : grid(7, 1.0f))
    if (!(p[0] >= 2 && p[0] <= 4 && p[1] >= 2)) u.push_back(p);
  const auto rings = alpha_shape_rings(u, 0.75f);
  ASSERT_TRUE(rings);
  // At each inner corner a triangle with legs of 1 has circumradius 0.707, within 0.75, so it is
  // filled and adds 0.5. The total is 36 - 20 + 1 = 17.
  EXPECT_FLOAT_EQ(ring_area(rings->front()),
                  36.0f - 4.0f * 5.0f + 2.0f * 0.5f);  // notch 4 x 5, its two inner corners cut
}

TEST(AlphaShape, WalkChoosesSmallerRing) {
  const std::vector<Point2f> sq{{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  // Long steps let the walk cut the square diagonally, leaving a corner
  // outside: that triangle is no outline of the points, the square is.
  const auto tri = alpha_walk_ring(sq, 1.0f);
  ASSERT_TRUE(tri);
  EXPECT_EQ(tri->size(), 4u);
  EXPECT_FLOAT_EQ(ring_area(*tri), 1.0f);
  EXPECT_TRUE(ring_holds_points(*tri, sq));
  // This triangle leaves (0, 1) outside, which is why its smaller area must not win.
  EXPECT_FALSE(ring_holds_points({{0, 0}, {1, 0}, {1, 1}}, sq));
  // Equal areas go to the alpha ring, which is counter-clockwise.
  const auto same = alpha_walk_ring(sq, 0.5f);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, alpha_shape_rings(sq, 0.5f)->front());
  EXPECT_FALSE(alpha_walk_ring({}, 1.0f));
}

}  // namespace
}  // namespace kelm::cg::membrane_hulls_test
