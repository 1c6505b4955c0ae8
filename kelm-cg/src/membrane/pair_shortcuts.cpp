#include "pair_shortcuts.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kelm/cg/membrane/exact_union.hpp"

namespace kelm::cg::pair_shortcuts {
namespace {

using Shape = RegionGeometry::Shape;
using Kind = RegionFacts::Kind;

bool finite(float v) { return std::isfinite(v); }
bool finite_box(const AxisBox& b) { return finite(b.min_x) && finite(b.max_x) && finite(b.min_y) && finite(b.max_y); }

// Range of n·x over the shape, n a unit vector.
struct Span {
    double lo, hi;
};

Span shape_span(const RegionFacts& f, double nx, double ny) {
    const double c = nx * f.cx + ny * f.cy;
    const double nu = nx * f.ux + ny * f.uy, nv = -nx * f.uy + ny * f.ux;
    switch (f.kind) {
        case Kind::Circle:
        case Kind::Ellipse: {
            const double h = std::sqrt((f.a * nu) * (f.a * nu) + (f.b * nv) * (f.b * nv));
            return {c - h, c + h};
        }
        case Kind::Rectangle: {
            const double h = f.a * std::fabs(nu) + f.b * std::fabs(nv);
            return {c - h, c + h};
        }
        default: {
            double lo = INFINITY, hi = -INFINITY;
            for (const auto& p : f.ring) {
                const double t = nx * p[0] + ny * p[1];
                lo = std::min(lo, t), hi = std::max(hi, t);
            }
            return {lo, hi};
        }
    }
}

Span box_span(const AxisBox& b, double nx, double ny) {
    const double x0 = nx * b.min_x, x1 = nx * b.max_x, y0 = ny * b.min_y, y1 = ny * b.max_y;
    return {std::min(x0, x1) + std::min(y0, y1), std::max(x0, x1) + std::max(y0, y1)};
}

// How far apart the two shapes' parts inside the box lie along n, either
// way round (negative when their ranges meet).
double gap_along(const RegionFacts& p, const RegionFacts& q, const AxisBox& box, double nx, double ny) {
    const Span sp = shape_span(p, nx, ny), sq = shape_span(q, nx, ny), sb = box_span(box, nx, ny);
    const double p_lo = std::max(sp.lo, sb.lo), p_hi = std::min(sp.hi, sb.hi);
    const double q_lo = std::max(sq.lo, sb.lo), q_hi = std::min(sq.hi, sb.hi);
    return std::max(q_lo - p_hi, p_lo - q_hi);
}
double gap_at_angle(const RegionFacts& p, const RegionFacts& q, const AxisBox& box, double t) {
    return gap_along(p, q, box, std::cos(t), std::sin(t));
}

// Room the exact kernels need to see two shapes as apart: their single
// precision coordinates and crossings carry errors well below it.
double separation_margin(const RegionFacts& p, const RegionFacts& q) {
    const double scale = std::max({std::fabs(p.cx), std::fabs(p.cy), std::fabs(q.cx), std::fabs(q.cy), p.a, p.b, q.a,
                                   q.b, 1.0});
    return 2e-3 + 2e-5 * scale;
}

constexpr int kFan = 24;
constexpr double kFanStep = 2.0 * std::numbers::pi / kFan;

// Unit vectors of a half-turn fan (each direction tests both ways round).
const std::array<std::array<double, 2>, kFan / 2>& fan() {
    static const auto table = [] {
        std::array<std::array<double, 2>, kFan / 2> t{};
        for (int k = 0; k < kFan / 2; ++k) t[k] = {std::cos(kFanStep * k), std::sin(kFanStep * k)};
        return t;
    }();
    return table;
}

// A direction along which the parts inside the box stand apart by more than
// the margin: the line of centres, the rings' edge normals, a coarse fan of
// directions, then a golden-section refinement about the best of them.
bool separated(const RegionFacts& p, const RegionFacts& q, const AxisBox& box) {
    const double margin = separation_margin(p, q);
    const double dx = q.cx - p.cx, dy = q.cy - p.cy, d = std::sqrt(dx * dx + dy * dy);
    if (d > 0.0 && gap_along(p, q, box, dx / d, dy / d) > margin) return true;
    for (const RegionFacts* f : {&p, &q}) {
        const auto& r = f->ring;
        for (std::size_t i = 0; i < r.size(); ++i) {
            const auto &s = r[i], &e = r[(i + 1) % r.size()];
            const double ex = e[0] - s[0], ey = e[1] - s[1], len = std::sqrt(ex * ex + ey * ey);
            if (len > 0.0 && gap_along(p, q, box, ey / len, -ex / len) > margin) return true;
        }
    }
    double best = -INFINITY;
    int best_k = 0;
    for (int k = 0; k < kFan / 2; ++k) {
        const double g = gap_along(p, q, box, fan()[k][0], fan()[k][1]);
        if (g > margin) return true;
        if (g > best) best = g, best_k = k;
    }
    // The gap along a direction and its opposite is the same, so a half
    // turn about the best fan direction covers the rest.
    double lo = kFanStep * (best_k - 1), hi = kFanStep * (best_k + 1);
    constexpr double kGolden = 0.6180339887498949;
    double t1 = hi - kGolden * (hi - lo), t2 = lo + kGolden * (hi - lo);
    double g1 = gap_at_angle(p, q, box, t1), g2 = gap_at_angle(p, q, box, t2);
    for (int it = 0; it < 20; ++it) {
        if (std::max(g1, g2) > margin) return true;
        if (g1 < g2) {
            lo = t1, t1 = t2, g1 = g2;
            t2 = lo + kGolden * (hi - lo), g2 = gap_at_angle(p, q, box, t2);
        } else {
            hi = t2, t2 = t1, g2 = g1;
            t1 = hi - kGolden * (hi - lo), g1 = gap_at_angle(p, q, box, t1);
        }
    }
    return std::max(g1, g2) > margin;
}

// How deep a point lies inside the shape: a lower bound on its distance to
// the boundary, negative outside.
double depth(const RegionFacts& f, double x, double y) {
    const double dx = x - f.cx, dy = y - f.cy;
    switch (f.kind) {
        case Kind::Circle: return f.a - std::sqrt(dx * dx + dy * dy);
        case Kind::Ellipse: {
            // The ellipse maps the unit disc by axes a and b, so a disc of
            // radius 1 − ρ about the mapped point maps onto one holding a
            // disc of radius min(a, b)·(1 − ρ).
            const double u = (dx * f.ux + dy * f.uy) / f.a, v = (-dx * f.uy + dy * f.ux) / f.b;
            return std::min(f.a, f.b) * (1.0 - std::sqrt(u * u + v * v));
        }
        case Kind::Rectangle: {
            const double u = dx * f.ux + dy * f.uy, v = -dx * f.uy + dy * f.ux;
            return std::min(f.a - std::fabs(u), f.b - std::fabs(v));
        }
        default: {
            bool inside = false;
            double d2 = INFINITY;
            const auto& r = f.ring;
            for (std::size_t i = 0, j = r.size() - 1; i < r.size(); j = i++) {
                const auto &s = r[j], &e = r[i];
                if ((e[1] > y) != (s[1] > y) && x < (y - e[1]) * (s[0] - e[0]) / (s[1] - e[1]) + e[0]) inside = !inside;
                const double ex = e[0] - s[0], ey = e[1] - s[1], len2 = ex * ex + ey * ey;
                const double w = len2 > 0.0 ? std::clamp(((x - s[0]) * ex + (y - s[1]) * ey) / len2, 0.0, 1.0) : 0.0;
                const double qx = s[0] + w * ex - x, qy = s[1] + w * ey - y;
                d2 = std::min(d2, qx * qx + qy * qy);
            }
            const double d = std::sqrt(d2);
            return inside ? d : -d;
        }
    }
}

// How deep a point lies inside both shapes and the box.
struct CommonDepth {
    const RegionFacts &p, &q;
    const AxisBox& box;
    double operator()(double x, double y) const {
        const double in_box = std::min({x - box.min_x, box.max_x - x, y - box.min_y, box.max_y - y});
        return std::min({depth(p, x, y), depth(q, x, y), in_box});
    }
};

bool convex_kind(const RegionFacts& f) { return f.kind != Kind::Polygon || f.convex; }

// Whether the two overlap inside the box by ten times the disjointness
// tolerance (1e-5 of their joint area) or more, with its rounding left far
// behind. The deepest common point is sought along the line of centres and,
// with `search`, by a pattern search from the best of those; a disc about it
// may already hold the area. Otherwise, for convex shapes, whose common part
// is convex, the fan of triangles from that point to where rays leave the
// common part lies inside it.
bool overlap_proven(const RegionFacts& p, const RegionFacts& q, const AxisBox& box, bool search) {
    const double need = 1e-4 * std::max(p.area + q.area, 1.0);
    const double need_radius = std::sqrt(need / std::numbers::pi);
    const CommonDepth common{p, q, box};
    double bx = p.cx, by = p.cy, best = -INFINITY;
    for (double w : {0.5, 0.0, 1.0, 0.25, 0.75}) {
        const double x = p.cx + w * (q.cx - p.cx), y = p.cy + w * (q.cy - p.cy);
        const double v = common(x, y);
        if (v >= need_radius) return true;
        if (v > best) best = v, bx = x, by = y;
    }
    if (!search) return false;
    static constexpr double kR = 0.70710678118654752;
    static constexpr double kDirs[8][2] = {{1, 0}, {kR, kR}, {0, 1}, {-kR, kR}, {-1, 0}, {-kR, -kR}, {0, -1}, {kR, -kR}};
    const double dx = q.cx - p.cx, dy = q.cy - p.cy;
    double step = 0.25 * std::max(std::sqrt(dx * dx + dy * dy), 4.0 * need_radius);
    for (int it = 0; it < 48 && step > 0.05 * need_radius; ++it) {
        double nx = bx, ny = by, nv = best;
        for (const auto& d : kDirs) {
            const double x = bx + step * d[0], y = by + step * d[1];
            const double v = common(x, y);
            if (v > nv) nv = v, nx = x, ny = y;
        }
        if (nv > best) {
            best = nv, bx = nx, by = ny;
            if (best >= need_radius) return true;
        } else {
            step *= 0.5;
        }
    }
    if (!(best > 0.0) || !convex_kind(p) || !convex_kind(q)) return false;
    // Along each ray the common depth is concave, so it stays positive up
    // to a single exit, found by bisection (keeping the inner end).
    const double reach = std::sqrt((box.max_x - box.min_x) * (box.max_x - box.min_x) +
                                   (box.max_y - box.min_y) * (box.max_y - box.min_y));
    double ends[8][2];
    for (int k = 0; k < 8; ++k) {
        double lo = 0.0, hi = reach;
        for (int it = 0; it < 14; ++it) {
            const double mid = 0.5 * (lo + hi);
            (common(bx + mid * kDirs[k][0], by + mid * kDirs[k][1]) > 0.0 ? lo : hi) = mid;
        }
        ends[k][0] = lo * kDirs[k][0], ends[k][1] = lo * kDirs[k][1];
    }
    double twice = 0.0;
    for (int k = 0; k < 8; ++k) twice += ends[k][0] * ends[(k + 1) % 8][1] - ends[(k + 1) % 8][0] * ends[k][1];
    return 0.5 * twice >= need;
}

bool clipped_bounds_nonempty(const std::vector<std::array<double, 2>>& ring, const AxisBox& box) {
    float lo_x = INFINITY, hi_x = -INFINITY, lo_y = INFINITY, hi_y = -INFINITY;
    for (const auto& p : ring) {
        lo_x = std::min(lo_x, static_cast<float>(p[0])), hi_x = std::max(hi_x, static_cast<float>(p[0]));
        lo_y = std::min(lo_y, static_cast<float>(p[1])), hi_y = std::max(hi_y, static_cast<float>(p[1]));
    }
    return std::max(lo_x, box.min_x) < std::min(hi_x, box.max_x) && std::max(lo_y, box.min_y) < std::min(hi_y, box.max_y);
}

// Whether the pair methods measure two such shapes at all, as the first
// method of the chain that takes them would decide it.
bool pair_measured(const RegionFacts& p, const RegionFacts& q, const AxisBox& box) {
    const RegionFacts& s = p.kind <= q.kind ? p : q;
    const RegionFacts& t = p.kind <= q.kind ? q : p;
    const bool curve = s.kind == Kind::Circle || s.kind == Kind::Ellipse;
    if (curve && (t.kind == Kind::Circle || t.kind == Kind::Ellipse)) {
        if (s.kind != Kind::Ellipse || s.aligned == t.aligned) return true;
        // One ellipse turned and one not: only the similar-ellipse and
        // separated-bounds methods take them.
        const RegionList pair{p.g, q.g};
        const Rect4f r{box.min_x, box.max_x, box.min_y, box.max_y};
        return region_try_similar_oriented_ellipse_union_area(pair, r) || region_try_disjoint_ellipse_union_area(pair, r);
    }
    if (curve && t.kind == Kind::Rectangle) {
        if (t.aligned) {
            const AxisBox rc = rectangle_clipped(*t.g, box);
            return rc.max_x - rc.min_x > 0.0f && rc.max_y - rc.min_y > 0.0f;
        }
        return s.in_box && t.in_box;
    }
    if (curve) {
        if (t.convex) return true;
        if (!t.clips_simply) t.clips_simply = clip_simple_polygon_region_to_box(*t.g, box).has_value();
        return *t.clips_simply;
    }
    // Straight-edged pairs: convex ones by inclusion-exclusion, the others by
    // the slab sweep, which wants each ring's clipped bounds.
    if (s.convex && t.convex) return true;
    return s.bounds_in_box && t.bounds_in_box;
}

}  // namespace

AxisBox rectangle_clipped(const RegionGeometry& g, const AxisBox& box) {
    const float cx = g.center_angstrom[0], cy = g.center_angstrom[1];
    const float hw = g.size_angstrom[0] / 2.0f, hh = g.size_angstrom[1] / 2.0f;
    return {std::max(cx - hw, box.min_x), std::min(cx + hw, box.max_x), std::max(cy - hh, box.min_y),
            std::min(cy + hh, box.max_y)};
}

bool curve_in_box(const RegionGeometry& g, const AxisBox& box) {
    const auto bb = region_bounding_box(g);
    if (!bb) return false;
    const auto nan_min = [](float a, float b) { return std::isnan(b) ? a : (std::isnan(a) ? b : std::min(a, b)); };
    const auto nan_max = [](float a, float b) { return std::isnan(b) ? a : (std::isnan(a) ? b : std::max(a, b)); };
    const AxisBox c{nan_max(bb->min_x, box.min_x), nan_min(bb->max_x, box.max_x), nan_max(bb->min_y, box.min_y),
                    nan_min(bb->max_y, box.max_y)};
    return c.max_x - c.min_x > 0.0f && c.max_y - c.min_y > 0.0f && c.min_x == bb->min_x && c.max_x == bb->max_x &&
           c.min_y == bb->min_y && c.max_y == bb->max_y;
}

bool rect_in_box(const RegionGeometry& g, const AxisBox& box) {
    const auto r = region_convex_polygon(g);
    return r && ring_inside_box(*r, box);
}

RegionFacts region_facts(const RegionGeometry& g, const AxisBox& box) {
    RegionFacts f;
    f.g = &g;
    const double phi = static_cast<double>(g.rotate_degrees) * std::numbers::pi / 180.0;
    f.cx = g.center_angstrom[0], f.cy = g.center_angstrom[1], f.ux = std::cos(phi), f.uy = std::sin(phi);
    const bool sound = finite(g.center_angstrom[0]) && finite(g.center_angstrom[1]) && finite(g.rotate_degrees);
    switch (g.shape) {
        case Shape::Circle:
            f.a = f.b = g.radius_angstrom[0];
            f.ux = 1.0, f.uy = 0.0;
            if (sound && finite(g.radius_angstrom[0]) && f.a > 0.0) {
                f.kind = Kind::Circle;
                f.area = std::numbers::pi * f.a * f.a;
                f.in_box = curve_in_box(g, box);
            }
            break;
        case Shape::Ellipse: {
            f.a = g.radius_angstrom[0], f.b = g.radius_angstrom[1];
            if (!(sound && finite(g.radius_angstrom[0]) && finite(g.radius_angstrom[1]) && f.a > 0.0 && f.b > 0.0))
                break;
            f.kind = Kind::Ellipse;
            f.area = std::numbers::pi * f.a * f.b;
            f.aligned = rotation_is_axis_aligned(g.rotate_degrees);
            f.in_box = curve_in_box(g, box);
            const AxisBox e = *region_bounding_box(g);
            f.no_clipped_area = finite_box(box) && !(std::min(e.max_x, box.max_x) > std::max(e.min_x, box.min_x) &&
                                  std::min(e.max_y, box.max_y) > std::max(e.min_y, box.min_y));
            break;
        }
        case Shape::Rectangle: {
            f.a = 0.5 * g.size_angstrom[0], f.b = 0.5 * g.size_angstrom[1];
            if (!(sound && finite(g.size_angstrom[0]) && finite(g.size_angstrom[1]) && f.a > 0.0 && f.b > 0.0)) break;
            f.kind = Kind::Rectangle;
            f.area = 4.0 * f.a * f.b;
            f.aligned = rotation_is_axis_aligned(g.rotate_degrees);
            f.in_box = rect_in_box(g, box);
            const auto corners = region_convex_polygon(g);
            for (const auto& p : *corners) f.ring.push_back({p[0], p[1]});
            f.bounds_in_box = clipped_bounds_nonempty(f.ring, box);
            break;
        }
        case Shape::Polygon: {
            const VertexRing r = region_polygon_vertices(g);
            const bool convex = region_convex_polygon(g).has_value();
            const bool crossing = r.size() > 3 && ring_self_crossing(r);
            // region_clipped_area measures convex rings, else simple rings
            // wholly inside the box.
            if (!convex && (r.size() < 3 || !ring_inside_box(r, box) || crossing)) f.no_clipped_area = true;
            if (r.size() < 3 || crossing) break;
            double mx = 0.0, my = 0.0, twice = 0.0;
            bool ok = sound;
            for (std::size_t i = 0; i < r.size(); ++i) {
                const auto &p = r[i], &q = r[(i + 1) % r.size()];
                ok = ok && finite(p[0]) && finite(p[1]);
                mx += p[0], my += p[1];
                twice += static_cast<double>(p[0]) * q[1] - static_cast<double>(q[0]) * p[1];
                f.ring.push_back({p[0], p[1]});
            }
            if (!ok || !(std::fabs(twice) > 0.0)) break;
            f.kind = Kind::Polygon;
            f.convex = convex;
            f.area = 0.5 * std::fabs(twice);
            f.cx = mx / static_cast<double>(r.size()), f.cy = my / static_cast<double>(r.size());
            f.ux = 1.0, f.uy = 0.0;
            f.bounds_in_box = clipped_bounds_nonempty(f.ring, box);
            break;
        }
    }
    return f;
}

std::optional<bool> settle_pair(const RegionFacts& p, const RegionFacts& q, const AxisBox& box) {
    // The pair proof needs both clipped areas, then a pair method.
    if (p.no_clipped_area || q.no_clipped_area) return false;
    if (p.kind == Kind::Other || q.kind == Kind::Other || !finite_box(box)) return std::nullopt;
    if (!pair_measured(p, q, box)) return false;
    if (overlap_proven(p, q, box, false)) return false;
    if (separated(p, q, box)) return true;
    if (overlap_proven(p, q, box, true)) return false;
    return std::nullopt;
}

}  // namespace kelm::cg::pair_shortcuts
