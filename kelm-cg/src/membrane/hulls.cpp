/*
 * Builds rings around sets of 2D points and measures areas from them. For a concave ring the input
 * order is tried as a polygon first, then a nearest-neighbour walk with a growing neighbour count,
 * and the convex hull is the last resort. The two area functions pass their points through
 * sorted_distinct before convex_hull_ring, which does no sorting itself. A missing optional from
 * the polygon test or the walk means "try the next way", not an error.
 */
#include "kelm/cg/membrane/hulls.hpp"

#include <algorithm>
#include <cmath>

namespace kelm::cg {
namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kPi = 3.1415927f;

// Positive when p lies left of the line from b to m, negative on the right, 0 when collinear. With
// b (0,0), m (1,0) and p (1,1) the result is 1.
float cross_at(const Point2f& b, const Point2f& m, const Point2f& p) {
    return (m[0] - b[0]) * (p[1] - b[1]) - (m[1] - b[1]) * (p[0] - b[0]);
}

float dist_sq(const Point2f& a, const Point2f& b) {
    const float dx = a[0] - b[0], dy = a[1] - b[1];
    return dx * dx + dy * dy;
}

// Builds one side of a convex hull by keeping strict left turns. For (0,0), (1,0), (2,0) the turn
// is 0, so (1,0) is popped and collinear points do not stay in the chain.
template <class It>
VertexRing monotone_chain(It first, It last) {
    VertexRing chain;
    for (It it = first; it != last; ++it) {
        // `<= 0` is false for NaN, so a NaN turn removes nothing.
        while (chain.size() >= 2 && cross_at(chain[chain.size() - 2], chain.back(), *it) <= 0.0f) chain.pop_back();
        chain.push_back(*it);
    }
    return chain;
}


// Clockwise angle from the heading to the direction of the target, moved into one full turn
// because fmod keeps the sign of its argument. With heading 0, a target straight up gives -pi/2
// and becomes 3pi/2.
float turn_key(float heading, const Point2f& from, const Point2f& to) {
    float k = std::fmod(heading - std::atan2(to[1] - from[1], to[0] - from[0]), kTwoPi);
    if (k < 0.0f) k += kTwoPi;
    return k;
}

// Walks from the lowest point (leftmost on ties) through the k nearest unvisited points. Needs at
// least one point. Returns nothing on a dead end or when the finished ring leaves a point outside,
// which makes concave_hull_ring try a larger k.
std::optional<VertexRing> walk(const std::vector<Point2f>& pts, std::size_t k) {
    const std::size_t n = pts.size();
    std::size_t start = 0;
    for (std::size_t i = 1; i < n; ++i)
        if (pts[i][1] < pts[start][1] || (pts[i][1] == pts[start][1] && pts[i][0] < pts[start][0])) start = i;
    std::vector<char> visited(n, 0);
    visited[start] = 1;
    VertexRing ring{pts[start]};
    std::size_t current = start;
    float heading = 0.0f;
    std::vector<HullCandidate> cands;
    while (ring.size() <= n) {
        cands.clear();
        const Point2f& p = pts[current];
        // The start point is offered again only once the ring has three points, so the walk cannot
        // close on a bare edge.
        for (std::size_t i = 0; i < n; ++i)
            if (!visited[i] || (i == start && ring.size() >= 3))
                cands.push_back({i, dist_sq(p, pts[i]), turn_key(heading, p, pts[i])});
        const std::size_t keep = std::min(k, cands.size());
        // Ordering by (distance, index) is total, so a partial pick equals the
        // stable full sort's first `keep`.
        const auto by_dist = [](const HullCandidate& a, const HullCandidate& b) {
            if (a.distance_sq < b.distance_sq) return true;
            if (b.distance_sq < a.distance_sq) return false;
            return a.index < b.index;
        };
        std::partial_sort(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(keep), cands.end(), by_dist);
        cands.resize(keep);
        // The largest key comes first, so a left turn of 10 degrees (key 350) is tried before one
        // of 90 degrees (key 270). Ties go to the nearer point.
        std::stable_sort(cands.begin(), cands.end(), [](const HullCandidate& a, const HullCandidate& b) {
            if (a.turn_key > b.turn_key) return true;
            if (b.turn_key > a.turn_key) return false;
            return a.distance_sq < b.distance_sq;
        });
        const HullCandidate* chosen = nullptr;
        for (const auto& c : cands)
            if (!edge_crosses_chain(ring, pts[c.index], c.index == start)) {
                chosen = &c;
                break;
            }
        if (!chosen) return std::nullopt;
        // Leaves before the push, so the ring does not repeat its first point at the end.
        if (chosen->index == start) break;
        const Point2f& q = pts[chosen->index];
        heading = std::atan2(q[1] - p[1], q[0] - p[0]);
        current = chosen->index;
        visited[current] = 1;
        ring.push_back(q);
    }
    if (ring.size() > n || ring.size() < 3) return std::nullopt;
    for (const auto& q : pts)
        if (!point_in_ring(q, ring)) return std::nullopt;
    return ring;
}

}  // namespace

// Sorts a copy by x, then y, and drops a point when both its coordinates lie within 1e-5 of the
// last one kept.
std::vector<Point2f> sorted_distinct(const std::vector<Point2f>& points) {
    std::vector<Point2f> s = points;
    std::stable_sort(s.begin(), s.end(), [](const Point2f& a, const Point2f& b) {
        if (a[0] < b[0]) return true;
        if (b[0] < a[0]) return false;
        return a[1] < b[1];
    });
    std::vector<Point2f> out;
    for (const auto& p : s)
        if (out.empty() || !(std::fabs(p[0] - out.back()[0]) < 1e-5f && std::fabs(p[1] - out.back()[1]) < 1e-5f))
            out.push_back(p);
    return out;
}

// Expects points ordered by x, then y. Each chain gives up its last point because the other chain
// begins with it: (0,0), (1,1), (2,0) gives the ring (0,0), (2,0), (1,1). A single point gives an
// empty ring.
VertexRing convex_hull_ring(const std::vector<Point2f>& pts) {
    VertexRing lower = monotone_chain(pts.begin(), pts.end());
    VertexRing upper = monotone_chain(pts.rbegin(), pts.rend());
    VertexRing ring;
    if (!lower.empty()) ring.insert(ring.end(), lower.begin(), lower.end() - 1);
    if (!upper.empty()) ring.insert(ring.end(), upper.begin(), upper.end() - 1);
    return ring;
}

// Takes the points in their given order as a polygon, without those within 1e-5 of an earlier one.
// Three remaining points skip the crossing test, since a triangle cannot cross itself.
std::optional<VertexRing> simple_polygon_ring(const std::vector<Point2f>& points) {
    VertexRing kept;
    for (const auto& p : points) {
        const bool dup = std::any_of(kept.begin(), kept.end(), [&](const Point2f& q) { return dist_sq(p, q) <= 1e-10f; });
        if (!dup) kept.push_back(p);
    }
    if (kept.size() < 3 || ring_area(kept) <= 1e-6f) return std::nullopt;
    if (kept.size() == 3) return kept;
    if (ring_self_crossing(kept)) return std::nullopt;
    return kept;
}

// Tests the segment from the chain's last point to q against the chain's edges, passing over edges
// that share an endpoint with it. The early return also protects n - 3 from wrapping below zero
// when a two-point chain is closed.
bool edge_crosses_chain(const VertexRing& chain, const Point2f& q, bool closing) {
    const std::size_t n = chain.size();
    if (n < 2 || (closing && n == 2)) return false;
    const Point2f& l = chain.back();
    const std::size_t last = closing ? n - 3 : n - 2;
    for (std::size_t i = 0; i <= last; ++i) {
        const Point2f &a = chain[i], &b = chain[i + 1];
        if (dist_sq(a, l) <= 1e-10f || dist_sq(a, q) <= 1e-10f || dist_sq(b, l) <= 1e-10f || dist_sq(b, q) <= 1e-10f)
            continue;
        if (segments_cross(a, b, l, q)) return true;
    }
    return false;
}

VertexRing concave_hull_ring(const std::vector<Point2f>& points) {
    if (points.size() < 4) return convex_hull_ring(points);
    if (auto r = simple_polygon_ring(points)) return *r;
    for (std::size_t k = 3; k < points.size(); ++k)
        if (auto r = walk(points, k)) return *r;
    return convex_hull_ring(points);
}

float convex_hull_area(const std::vector<Point2f>& points) {
    const auto s = sorted_distinct(points);
    return s.size() < 3 ? 0.0f : ring_area(convex_hull_ring(s));
}

// Area of the hull grown outwards by r: hull area, plus perimeter times r, plus one full disc for
// the corners. A unit square with r = 1 gives 1 + 4 + pi. Two points 3 apart give a capsule, pi +
// 6.
float dilated_convex_hull_area(const std::vector<Point2f>& points, float r) {
    const auto s = sorted_distinct(points);
    const float disc = kPi * r * r;
    if (s.empty()) return 0.0f;
    if (s.size() == 1) return disc;
    if (s.size() == 2) return disc + 2.0f * r * std::sqrt(dist_sq(s[0], s[1]));
    const VertexRing hull = convex_hull_ring(s);
    return disc + (ring_area(hull) + ring_perimeter(hull) * r);
}

}  // namespace kelm::cg
