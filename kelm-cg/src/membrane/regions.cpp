/*
 * Turns a JSON region description into a RegionGeometry and answers questions about it: whether a
 * point lies inside, how far it is from the outline, and where it lands when folded into the
 * periodic box. Ellipses and rectangles are tested in a frame turned back by the shape's angle,
 * which a circle does not need. Polygons are first expanded to scaled and rotated vertices, which
 * the ring routines then read. Nothing is cached, so those vertices are rebuilt on each
 * containment or distance call.
 */
#include "kelm/cg/membrane/regions.hpp"

#include <algorithm>
#include <cmath>

namespace kelm::cg {
namespace {

using common::JsonArray;
using common::JsonValue;

constexpr float kDegToRad = 0.017453292f;

// A number may be stored as a double, an unsigned integer or a negative integer, so the three are
// tried in turn; a null pointer or another kind of value gives the fallback.
float f32(const JsonValue* v, float fallback = 0.0f) {
    if (!v) return fallback;
    if (const auto* d = std::get_if<double>(&v->storage())) return static_cast<float>(*d);
    if (const auto* u = std::get_if<std::uint64_t>(&v->storage())) return static_cast<float>(*u);
    if (const auto* i = std::get_if<common::JsonNegInt>(&v->storage())) return static_cast<float>(i->value);
    return fallback;
}

Point2f pair_of(const JsonValue* v) {
    Point2f out{};
    if (const auto* a = v ? std::get_if<JsonArray>(&v->storage()) : nullptr)
        for (std::size_t i = 0; i < 2 && i < a->size(); ++i) out[i] = f32(&(*a)[i]);
    return out;
}

// The offset of p from c turned back by the shape's angle.
Point2f local(const RegionGeometry& g, const Point2f& p) {
    // The minus sign undoes the shape's rotation: at 90 degrees an offset of (0, 1) comes back as
    // (1, 0), on the shape's own first axis.
    const float phi = g.rotate_degrees * -kDegToRad;
    const float c = std::cos(phi), s = std::sin(phi);
    const float dx = p[0] - g.center_angstrom[0], dy = p[1] - g.center_angstrom[1];
    return {c * dx - s * dy, s * dx + c * dy};
}

// The smaller of two values; a NaN loses.
float min_ignoring_nan(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::min(a, b);
}

Point2f nearest_on_edge(const Point2f& p, const Point2f& a, const Point2f& b) {
    const float ex = b[0] - a[0], ey = b[1] - a[1];
    const float len = ex * ex + ey * ey;
    // len is the squared length and divides below, so an edge of almost no length answers with its
    // start. For p (3, 4) and an edge from (0, 0) to (10, 0), t is 30 / 100 and the result (3, 0);
    // the clamp stops t at the ends.
    if (len <= 1.1920929e-7f) return a;
    const float t = std::clamp(((p[0] - a[0]) * ex + (p[1] - a[1]) * ey) / len, 0.0f, 1.0f);
    return {a[0] + t * ex, a[1] + t * ey};
}

}  // namespace

RegionGeometry region_geometry_from_value(const JsonValue& v) {
    RegionGeometry g;
    const JsonValue* shape = v.find("shape");
    const std::string_view s = (shape && shape->is_string()) ? std::get<std::string>(shape->storage()) : "";
    g.center_angstrom = pair_of(v.find("center_angstrom"));
    g.rotate_degrees = f32(v.find("rotate_degrees"));
    if (s == "circle") {
        g.shape = RegionGeometry::Shape::Circle;
        g.radius_angstrom = {f32(v.find("radius_angstrom")), 0.0f};
    } else if (s == "ellipse") {
        g.shape = RegionGeometry::Shape::Ellipse;
        g.radius_angstrom = pair_of(v.find("radius_angstrom"));
    } else if (s == "rectangle") {
        g.shape = RegionGeometry::Shape::Rectangle;
        g.size_angstrom = pair_of(v.find("size_angstrom"));
    } else {
        // Other shape texts, a missing one included, land here; without points such a polygon
        // contains nothing.
        g.shape = RegionGeometry::Shape::Polygon;
        if (const auto* pts = v.find("points_angstrom"); pts && pts->is_array())
            for (const auto& p : std::get<JsonArray>(pts->storage())) g.points_angstrom.push_back(pair_of(&p));
        if (const auto* sc = v.find("scale_xy"); sc && sc->is_array()) g.scale_xy = pair_of(sc);
    }
    return g;
}

std::vector<Point2f> region_polygon_vertices(const RegionGeometry& g) {
    std::vector<Point2f> out;
    if (g.shape != RegionGeometry::Shape::Polygon || g.points_angstrom.empty()) return out;
    float lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    for (const auto& p : g.points_angstrom)
        for (int k = 0; k < 2; ++k) {
            if (p[k] < lo[k]) lo[k] = p[k];
            if (p[k] > hi[k]) hi[k] = p[k];
        }
    // Points are scaled and then rotated about the middle of their bounding box. For a box from
    // (0, 0) to (4, 2), scale (2, 1) and 90 degrees, the corner (4, 0) has the scaled offset (4,
    // -1) and ends at (3, 5).
    const float cx = (lo[0] + hi[0]) * 0.5f, cy = (lo[1] + hi[1]) * 0.5f;
    const Point2f s = g.scale_xy.value_or(Point2f{1.0f, 1.0f});
    const float phi = g.rotate_degrees * kDegToRad, c = std::cos(phi), sn = std::sin(phi);
    for (const auto& p : g.points_angstrom) {
        const float dx = s[0] * (p[0] - cx), dy = s[1] * (p[1] - cy);
        out.push_back({cx + dx * c - dy * sn, cy + dx * sn + dy * c});
    }
    return out;
}

bool point_in_ring_even_odd(const Point2f& p, const std::vector<Point2f>& ring) {
    bool inside = false;
    const std::size_t n = ring.size();
    for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
        const Point2f &a = ring[i], &b = ring[j];
        // An edge counts when one end is above p and the other is not, so a ray through a shared
        // vertex is not counted twice and a horizontal edge never reaches the division. In the
        // square from (0, 0) to (4, 4), point (1, 2) crosses just the edge at x = 4 and is inside.
        if ((a[1] > p[1]) != (b[1] > p[1]) && p[0] < (p[1] - a[1]) * (b[0] - a[0]) / (b[1] - a[1]) + a[0])
            inside = !inside;
    }
    return inside;
}

float polygon_boundary_distance(const Point2f& p, const std::vector<Point2f>& ring) {
    if (ring.size() < 2) return 0.0f;
    float best = INFINITY;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        // The edge into vertex 0 starts at the last vertex, which closes the ring.
        const Point2f& a = ring[i == 0 ? ring.size() - 1 : i - 1];
        const Point2f q = nearest_on_edge(p, a, ring[i]);
        const float d = std::hypot(p[0] - q[0], p[1] - q[1]);
        best = min_ignoring_nan(best, d);
    }
    return best;
}

bool region_contains_point(const RegionGeometry& g, const Point2f& p) {
    switch (g.shape) {
        case RegionGeometry::Shape::Circle: {
            const float dx = p[0] - g.center_angstrom[0], dy = p[1] - g.center_angstrom[1];
            const float r = g.radius_angstrom[0];
            return dx * dx + dy * dy <= r * r;
        }
        case RegionGeometry::Shape::Ellipse: {
            const Point2f l = local(g, p);
            // A zero radius gives infinity or NaN here, and both fail the comparison, so such an
            // ellipse contains nothing.
            const float u = l[0] / g.radius_angstrom[0], v = l[1] / g.radius_angstrom[1];
            return u * u + v * v <= 1.0f;
        }
        case RegionGeometry::Shape::Rectangle: {
            const Point2f l = local(g, p);
            return std::fabs(l[0]) <= g.size_angstrom[0] * 0.5f && std::fabs(l[1]) <= g.size_angstrom[1] * 0.5f;
        }
        case RegionGeometry::Shape::Polygon: {
            const auto ring = region_polygon_vertices(g);
            return ring.size() >= 3 && point_in_ring_even_odd(p, ring);
        }
    }
    return false;
}

float region_boundary_distance(const RegionGeometry& g, const Point2f& p) {
    switch (g.shape) {
        case RegionGeometry::Shape::Circle:
            return std::fabs(std::hypot(p[0] - g.center_angstrom[0], p[1] - g.center_angstrom[1]) -
                             g.radius_angstrom[0]);
        case RegionGeometry::Shape::Ellipse: {
            const Point2f l = local(g, p);
            const float a = g.radius_angstrom[0], b = g.radius_angstrom[1];
            const float u = l[0] / a, v = l[1] / b;
            // An estimate that is exact along the short axis and low along the long one. With
            // radii 20 and 10, (0, 15) gives 10 * 0.5 = 5, the true gap; (30, 0) also gives 5,
            // where the gap is 10.
            return min_ignoring_nan(a, b) * std::fabs(std::sqrt(u * u + v * v) - 1.0f);
        }
        case RegionGeometry::Shape::Rectangle: {
            const Point2f l = local(g, p);
            return min_ignoring_nan(std::fabs(std::fabs(l[0]) - g.size_angstrom[0] * 0.5f),
                                    std::fabs(std::fabs(l[1]) - g.size_angstrom[1] * 0.5f));
        }
        case RegionGeometry::Shape::Polygon: return polygon_boundary_distance(p, region_polygon_vertices(g));
    }
    return 0.0f;
}

Point2f wrap_point_periodic(const Point2f& p, const AxisBox& box, bool px, bool py, const InPlaneCell& cell) {
    if (px && py && cell.present) {
        // Solves for the point in units of the cell vectors and drops the whole periods. With a
        // (10, 0), b (5, 10) and origin (0, 0), point (17, 12) has u 1.1 and v 1.2, which become
        // 0.1 and 0.2 and give (2, 2).
        const float ex = p[0] - cell.origin[0], ey = p[1] - cell.origin[1];
        const float det = cell.a[0] * cell.b[1] - cell.a[1] * cell.b[0];
        float u = std::fmod((ex * cell.b[1] - ey * cell.b[0]) / det, 1.0f);
        float v = std::fmod((cell.a[0] * ey - cell.a[1] * ex) / det, 1.0f);
        if (u < 0.0f) u += 1.0f;
        if (v < 0.0f) v += 1.0f;
        return {cell.origin[0] + u * cell.a[0] + v * cell.b[0], cell.origin[1] + u * cell.a[1] + v * cell.b[1]};
    }
    const auto axis = [](float x, bool periodic, float lo, float hi) {
        if (!periodic || !std::isfinite(x) || lo >= hi) return x;
        // fmod keeps the sign of its first argument, hence the shift of a negative r. Over -50 to
        // 50, x = -70 gives -20, then 80, and ends at 30.
        float r = std::fmod(x - lo, hi - lo);
        if (r < 0.0f) r += std::fabs(hi - lo);
        return lo + r;
    };
    return {axis(p[0], px, box.min_x, box.max_x), axis(p[1], py, box.min_y, box.max_y)};
}

}  // namespace kelm::cg
