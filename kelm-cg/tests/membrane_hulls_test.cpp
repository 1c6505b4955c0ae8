#include <gtest/gtest.h>

#include <cmath>

#include "kelm/cg/membrane/hulls.hpp"
#include "kelm/cg/membrane/ring_measures.hpp"

namespace kelm::cg {
namespace {

TEST(RingMeasures, SignedAreaOfClosedRings) {
    const std::vector<Point2d> ccw{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}};
    EXPECT_EQ(closed_ring_signed_area(ccw), 1.0);
    EXPECT_EQ(closed_ring_signed_area({ccw.rbegin(), ccw.rend()}), -1.0);
    EXPECT_EQ(closed_ring_signed_area({ccw.begin(), ccw.end() - 1}), 0.0);  // not closed
    EXPECT_EQ(closed_ring_signed_area({{0, 0}, {0, 0}}), 0.0);
    EXPECT_EQ(closed_ring_signed_area({{NAN, 0}, {1, 0}, {1, 1}, {NAN, 0}}), 0.0);
    std::vector<Point2d> far = ccw;
    for (auto& p : far) p = {p[0] + 1e6, p[1] + 1e6};
    EXPECT_NEAR(closed_ring_signed_area(far), 1.0, 1e-9);
}

TEST(RingMeasures, DihedralAngles) {
    const Point3d p0{1, 0, 0}, p1{0, 0, 0}, p2{0, 0, 1};
    EXPECT_NEAR(dihedral_angle_degrees(p0, p1, p2, {1, 0, 1}), 0.0, 1e-12);
    EXPECT_NEAR(std::fabs(dihedral_angle_degrees(p0, p1, p2, {-1, 0, 1})), 180.0, 1e-12);
    EXPECT_NEAR(dihedral_angle_degrees(p0, p1, p2, {0, 1, 1}), 90.0, 1e-12);
    EXPECT_NEAR(dihedral_angle_degrees(p0, p1, p2, {0, -1, 1}), -90.0, 1e-12);
    EXPECT_EQ(dihedral_angle_degrees({3, 1, 2}, {1, 1, 1}, {1, 1, 1}, {5, 0, 0}), 180.0);
}

TEST(HullRings, ConvexHullRing) {
    EXPECT_TRUE(convex_hull_ring({{1, 1}}).empty());
    EXPECT_EQ(convex_hull_ring({{0, 0}, {1, 2}}), (VertexRing{{0, 0}, {1, 2}}));
    EXPECT_EQ(convex_hull_ring({{0, 0}, {1, 1}, {2, 2}, {3, 3}}), (VertexRing{{0, 0}, {3, 3}}));
    const VertexRing sq = convex_hull_ring({{0, 0}, {0, 1}, {0.5f, 0.5f}, {1, 0}, {1, 1}});
    EXPECT_EQ(sq, (VertexRing{{0, 0}, {1, 0}, {1, 1}, {0, 1}}));
    // Collinear edge points are dropped.
    EXPECT_EQ(convex_hull_ring({{0, 0}, {0, 1}, {1, 0}, {1, 0.5f}, {1, 1}}), sq);
}

TEST(HullRings, SimplePolygonRing) {
    const std::vector<Point2f> tri{{0, 0}, {2, 0}, {1, 1}};
    EXPECT_EQ(simple_polygon_ring(tri), tri);
    EXPECT_EQ(simple_polygon_ring({{0, 0}, {2, 0}, {2, 1e-6f}, {1, 1}}), tri);  // near-duplicate dropped
    EXPECT_FALSE(simple_polygon_ring({{0, 0}, {1, 1}, {1, 0}, {0, 1}}));      // bow-tie
    EXPECT_FALSE(simple_polygon_ring({{0, 0}, {1, 1}, {2, 2}}));              // area 0
    const std::vector<Point2f> cw{{0, 0}, {0, 2}, {2, 2}, {2, 0}};
    EXPECT_EQ(simple_polygon_ring(cw), cw);  // order and orientation kept
}

TEST(HullRings, EdgeCrossesChain) {
    const VertexRing chain{{0, 0}, {2, 0}, {2, 2}};
    EXPECT_TRUE(edge_crosses_chain(chain, {1, -1}, false));
    EXPECT_FALSE(edge_crosses_chain(chain, {0, 2}, false));
    EXPECT_FALSE(edge_crosses_chain(chain, {0, 0}, true));  // closing edge meets the first point only
    EXPECT_FALSE(edge_crosses_chain({{0, 0}, {1, 0}}, {0, 0}, true));
}

TEST(HullRings, ConcaveHullRing) {
    const std::vector<Point2f> three{{0, 0}, {0, 1}, {1, 0}};
    EXPECT_EQ(concave_hull_ring(three), convex_hull_ring(three));
    const std::vector<Point2f> quad{{0, 0}, {1, 1}, {2, 0}, {1, 3}};  // already simple, kept as listed
    EXPECT_EQ(concave_hull_ring(quad), quad);

    // A U shape given sorted (not a simple ring in that order): whatever the walk
    // finds, the ring is simple and holds every point.
    std::vector<Point2f> u;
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

TEST(HullRings, HullAreas) {
    EXPECT_EQ(convex_hull_area({{0, 0}, {1, 0}}), 0.0f);
    EXPECT_FLOAT_EQ(convex_hull_area({{1, 1}, {0, 0}, {0, 1}, {1, 0}, {0.5f, 0.5f}, {1, 1.000001f}}), 1.0f);
    EXPECT_EQ(dilated_convex_hull_area({}, 0.2f), 0.0f);
    EXPECT_FLOAT_EQ(dilated_convex_hull_area({{3, 4}}, 0.2f), 0.12566371f);
    EXPECT_FLOAT_EQ(dilated_convex_hull_area({{0, 0}, {1, 0}}, 0.2f), 0.5256637f);
    EXPECT_FLOAT_EQ(dilated_convex_hull_area({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 0.2f), 1.9256637f);
}


std::vector<Point2f> grid(int n, float step, Point2f origin = {0, 0}) {
    std::vector<Point2f> g;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) g.push_back({origin[0] + i * step, origin[1] + j * step});
    return g;
}

TEST(AlphaShape, AutoRadius) {
    EXPECT_FLOAT_EQ(auto_alpha_radius(grid(4, 1.0f)), 1.75f);
    EXPECT_FLOAT_EQ(auto_alpha_radius(grid(4, 0.5f)), 1.0f);
    EXPECT_EQ(auto_alpha_radius({{2, 2}, {2, 2}}), 1.0f);
    EXPECT_EQ(auto_alpha_radius({}), 1.0f);
}

TEST(AlphaShape, Rings) {
    EXPECT_FALSE(alpha_shape_rings({{0, 0}, {1, 0}, {0, 1}}, 5.0f));
    const std::vector<Point2f> sq{{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (float bad : {0.0f, -1.0f, INFINITY, NAN, 0.49f}) EXPECT_FALSE(alpha_shape_rings(sq, bad)) << bad;
    for (float a : {0.5f, 1.0f}) {
        const auto rings = alpha_shape_rings(sq, a);
        ASSERT_TRUE(rings);
        ASSERT_EQ(rings->size(), 1u);
        EXPECT_FLOAT_EQ(ring_area(rings->front()), 1.0f);
        VertexRing ccw = rings->front();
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
    EXPECT_FLOAT_EQ(ring_area(rings->front()), 36.0f - 4.0f * 5.0f + 2.0f * 0.5f);  // notch 4 x 5, its two inner corners cut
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
    EXPECT_FALSE(ring_holds_points({{0, 0}, {1, 0}, {1, 1}}, sq));
    // Equal areas go to the alpha ring, which is counter-clockwise.
    const auto same = alpha_walk_ring(sq, 0.5f);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, alpha_shape_rings(sq, 0.5f)->front());
    EXPECT_FALSE(alpha_walk_ring({}, 1.0f));
}

}  // namespace
}  // namespace kelm::cg
